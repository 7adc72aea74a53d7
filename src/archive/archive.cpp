/*
 * Writes, loads, edits and summarizes one archive of a repository. While writing, items flow into
 * the item-stream buffer, and save() flushes it, packs the metadata object, stores it through the
 * cache, enters its id in the manifest and commits. A checkpoint is a save() under another name
 * whose entry is then taken back. Loading goes the other way, from the manifest entry to the
 * decrypted object and the fields the summaries read. The metadata id ties these paths together:
 * each store, load or rewrite replaces it, and the reference to a superseded object is dropped
 * through the cache.
 */
#include "archive/archive.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "archive/read_ahead.h"
#include "cache/cache.h"
#include "constants.h"
#include "crypto/key.h"
#include "helpers/manifest.h"
#include "helpers/strformat.h"
#include "helpers/text.h"
#include "logger.h"
#include "platform/identity.h"
#include "repository/interface.h"

namespace vorn {

namespace {

auto logger = create_logger("vorn.archive");

// Seconds between two progress lines while items are added.
constexpr double PROGRESS_INTERVAL = 0.2;

// getcwd reports ERANGE when the path does not fit, so the buffer doubles from 4096 bytes until it
// does; other errors are thrown. The result is cut at the terminating null, since the buffer is
// longer than the path.
std::string current_directory() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) throw_errno(".");
    buf.resize(buf.size() * 2);
  }
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// The stored chunker parameters as a JSON list, "" when absent or
// unreadable (the summary shows what it can).
Json chunker_params_json(const ArchiveItem& md) {
  // Values are normalized before they are listed; an entry that is neither bytes nor an integer,
  // like a failed normalization, ends in the empty string instead of failing the whole summary.
  const msgpack::Value* stored = md.find("chunker_params");
  if (!stored) return "";
  try {
    Json list = Json::array();
    for (const msgpack::Value& v : normalize_chunker_params(*stored).to_msgpack()) {
      if (v.is_bytes())
        list.push_back(v.as_bytes());
      else
        list.push_back(v.as_int());
    }
    return list;
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

// `stats` is declared before `options_`, so it is initialized from `options` before that is moved
// away. Keep this order when adding members.
Archive::Archive(RepositoryInterface& repository, KeyBase& key, Manifest& manifest, std::string name,
                 CacheBase* cache, bool create, ArchiveOptions options)
    : stats(options.log_json, options.iec),
      repository_(repository),
      key_(key),
      manifest_(manifest),
      cache_(cache),
      create_(create),
      options_(std::move(options)),
      name_(std::move(name)) {
  if (options_.start.has_value() != options_.start_monotonic.has_value())
    throw std::logic_error("Archive: start and start_monotonic must be given together");
  cwd = current_directory();
  // Loading ends here: the item buffer, the checkpoint name and the run clocks are set up for
  // writing only.
  if (!create_) {
    const std::optional<ArchiveInfo> info = manifest_.archives().get(name_);
    if (!info) throw DoesNotExist(name_);
    load(info->id);
    return;
  }
  if (!cache_) throw std::invalid_argument("Archive: an archive is written through a cache");
  items_buffer_ = std::make_unique<CacheChunkBuffer>(*cache_, repository_, key_, stats);
  if (manifest_.archives().contains(name_)) throw AlreadyExists(name_);
  checkpoint_name_ = name_ + ".checkpoint";
  // Takes the first free name: for "a" this tries "a.checkpoint", then "a.checkpoint.1",
  // "a.checkpoint.2" and so on, so an entry left by another run is not overwritten.
  for (int i = 1; manifest_.archives().contains(checkpoint_name_); ++i)
    checkpoint_name_ = name_ + ".checkpoint." + std::to_string(i);
  // Two clocks are kept: the wall clock gives the time to show, the monotonic one measures the
  // duration without being disturbed by clock changes.
  if (options_.start) {
    start_ = *options_.start;
    start_monotonic_ = *options_.start_monotonic;
  } else {
    start_ = utcnow();
    start_monotonic_ = MonotonicClock::now();
  }
  end_ = options_.end ? *options_.end : utcnow();
  cmdline_ = options_.cmdline ? *options_.cmdline : process_argv();
}

Archive::~Archive() = default;

const std::shared_ptr<ReadAhead>& Archive::read_ahead() const {
  if (!read_ahead_) read_ahead_ = std::make_shared<ReadAhead>(repository_, key_);
  return read_ahead_;
}

// `what` is the calling method's name, which gives messages such as "Archive::save: the archive is
// not being written".
void Archive::require_creating(const char* what) const {
  if (!create_) throw std::logic_error(std::string("Archive::") + what + ": the archive is not being written");
}

Archive::LoadedMeta Archive::load_meta(const std::string& id) const {
  const std::string stored = repository_.get(id);
  const std::string data = key_.decrypt(id, stored);
  // Ordinary loading records whether the TAM verified; a missing TAM is
  // no error here (the archive check demands it), a wrong one is.
  auto [map, verified, salt] = key_.unpack_and_verify_archive(data, /*force_tam_not_required=*/true);
  (void)salt;
  ArchiveItem metadata = ArchiveItem::from_value(msgpack::Value(std::move(map)));
  if (metadata.version() != 1) throw Error("Unknown archive metadata version");
  // The size reported is that of the object as stored, before decryption, because the size limit
  // shown in the summaries is measured against it.
  return LoadedMeta{std::move(metadata), verified, stored.size()};
}

void Archive::load(const std::string& id) {
  LoadedMeta loaded = load_meta(id);
  id_ = id;
  tam_verified_ = loaded.verified;
  metadata_csize_ = loaded.stored_size;
  metadata_ = std::move(loaded.metadata);
  name_ = safe_decode(metadata_->name());
  comment_ = safe_decode(metadata_->get_comment(""));
  cmdline_ = metadata_->get_cmdline({});
  // ts() and ts_end() read `metadata_`, so it must be assigned before this point.
  try {
    start_ = ts();
    end_ = ts_end();
  } catch (const std::invalid_argument& e) {
    // Stored data, not a programming error: report it as damage.
    throw IntegrityError(pformat("Archive %s: invalid time in metadata: %s", remove_surrogates(name_), e.what()));
  }
}

void Archive::add_item(const Item& item, bool show_progress, Statistics* stats_) {
  require_creating("add_item");
  if (show_progress && options_.progress) {
    // `stats_` only selects whose counters the progress line shows; the item goes to the same
    // buffer either way.
    Statistics& s = stats_ ? *stats_ : stats;
    s.show_progress(&item, false, stderr, PROGRESS_INTERVAL);
  }
  items_buffer_->add(item);
}

void Archive::write_checkpoint() {
  require_creating("write_checkpoint");
  // save() leaves `id_` at the checkpoint's metadata object, which is the one released below. The
  // erase touches the manifest in memory only, so the committed checkpoint stays in the repository
  // until a later commit replaces the manifest. The buffer keeps its chunk list, and the next save
  // therefore covers the whole stream again.
  save(checkpoint_name_, std::nullopt, std::nullopt, nullptr, checkpoint_metadata);
  manifest_.archives().erase(checkpoint_name_);
  cache_->chunk_decref(id_, stats);
  logger.debug("checkpoint %s saved", checkpoint_name_);
}

void Archive::save(std::optional<std::string> name, std::optional<std::string> comment,
                   std::optional<Instant> timestamp, const Statistics* run_stats,
                   const msgpack::Map& additional_metadata) {
  require_creating("save");
  const std::string archive_name = name ? *name : name_;
  // Checked before the flush, so a name already taken fails without storing anything.
  if (manifest_.archives().contains(archive_name)) throw AlreadyExists(archive_name);
  items_buffer_->flush(/*flush=*/true);
  // For a run of 90 seconds, a timestamp of 12:00:00 gives an end of 12:01:30; without one,
  // finishing at 12:01:30 gives a start of 12:00:00. Either way the stored times differ by the
  // measured duration.
  const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(MonotonicClock::now() - start_monotonic_);
  if (timestamp) {
    start_ = *timestamp;
    end_ = *timestamp + duration;
  } else {
    end_ = utcnow();
    start_ = end_ - duration;
  }
  // These counters are copied into the metadata before the metadata object itself is added with
  // `stats`, so the recorded sizes do not include that object.
  const Statistics& s = run_stats ? *run_stats : stats;
  ArchiveItem md;
  md.set_version(1);
  md.set_name(safe_encode(archive_name));
  md.set_comment(safe_encode(comment.value_or("")));
  md.set_items(items_buffer_->chunks);
  md.set_cmdline(cmdline_);
  md.set_hostname(platform::hostname());
  md.set_username(platform::getosusername());
  md.set_time(isoformat_time(start_));
  md.set_time_end(isoformat_time(end_));
  md.set_chunker_params(options_.chunker_params.to_msgpack());
  md.set_size(s.osize);
  md.set_csize(s.csize);
  md.set_nfiles(s.nfiles);
  md.set_size_parts(s.osize_parts);
  md.set_csize_parts(s.csize_parts);
  md.set_nfiles_parts(s.nfiles_parts);
  md.update(additional_metadata);

  const std::string data = key_.pack_and_authenticate_metadata(md.as_dict(true), "archive");
  // The id is computed over the packed plaintext including its authentication, so the metadata
  // must be complete by now.
  const std::string id = key_.id_hash(data);
  ChunkListEntry entry;
  try {
    // The compressor refuses oversized data before the repository could,
    // with an error that would not tell the user what happened: refuse
    // here as the repository does.
    if (data.size() > MAX_DATA_SIZE)
      throw IntegrityError(pformat("More than allowed put data [%d > %d]", data.size(), MAX_DATA_SIZE));
    entry = cache_->add_chunk(id, data, stats);
  } catch (const IntegrityError& e) {
    // The refusal is recognized by its message text, which has to match the one thrown above;
    // other integrity errors pass through unchanged.
    const std::string text = e.get_message();
    if (text.find("More than allowed put data") != std::string::npos)
      throw Error(pformat("%s - archive too big (issue #1473)!", text));
    throw;
  }
  // Everything sent without waiting must have arrived before the manifest
  // names the archive.
  while (repository_.async_response(/*wait=*/true)) {
  }
  id_ = id;
  comment_ = comment.value_or("");
  metadata_csize_ = entry.csize;
  tam_verified_ = true;
  // `md` is still needed for its time here, so it is moved into `metadata_` only afterwards. The
  // manifest must be written before the commit that makes the entry and the chunks durable
  // together.
  manifest_.archives().set(archive_name, id, md.time());
  metadata_ = std::move(md);
  manifest_.write();
  repository_.commit(/*save_space=*/false, /*compact=*/false);
  try {
    cache_->commit();
  } catch (...) {
    // Nothing of the archive is lost: the cache only lags behind the
    // repository, and its next open rolls it back and brings it up to date.
    // The user must not take the failure for a failed backup.
    logger.warning("Archive %s is safe: it was committed to the repository. The local cache could not be saved; "
                   "the next command that uses it brings it up to date.",
                   FormatArg(archive_name).repr());
    throw;
  }
  logger.debug("archive %s saved as %s", archive_name, bin_to_hex(id));
}

void Archive::set_meta(std::string_view key, msgpack::Value value) {
  if (!cache_) throw std::logic_error("Archive::set_meta: the archive was opened without a cache");
  if (id_.empty()) throw std::logic_error("Archive::set_meta: the archive has no metadata object yet");
  // Works on a freshly loaded copy, so `metadata_` keeps its old value if a later step throws.
  ArchiveItem md = load_meta(id_).metadata;
  md.set_value(key, std::move(value));
  const std::string data = key_.pack_and_authenticate_metadata(md.as_dict(true), "archive");
  const std::string new_id = key_.id_hash(data);
  // The new object is stored before the entry is switched and the old reference dropped. If
  // storing throws, the manifest entry, `id_` and the old object's reference are still as they
  // were.
  const ChunkListEntry entry = cache_->add_chunk(new_id, data, stats);
  manifest_.archives().set(name_, new_id, md.time());
  cache_->chunk_decref(id_, stats);
  id_ = new_id;
  metadata_csize_ = entry.csize;
  tam_verified_ = true;
  comment_ = safe_decode(md.get_comment(""));
  metadata_ = std::move(md);
}

void Archive::rename(const std::string& new_name) {
  if (manifest_.archives().contains(new_name)) throw AlreadyExists(new_name);
  // set_meta() enters the object under `name_`, so the new name has to be in place before the call
  // and is put back if it throws. The old entry goes last; until then both names are in the
  // manifest. Renaming to the current name fails as already existing.
  const std::string old_name = name_;
  name_ = new_name;
  try {
    set_meta("name", msgpack::Value(safe_encode(new_name)));
  } catch (...) {
    name_ = old_name;
    throw;
  }
  manifest_.archives().erase(old_name);
}

const ArchiveItem& Archive::metadata() const {
  if (!metadata_) throw std::logic_error("Archive::metadata: the archive was neither saved nor loaded");
  return *metadata_;
}

std::vector<std::string> Archive::cmdline() const {
  std::vector<std::string> out;
  out.reserve(cmdline_.size());
  for (const std::string& arg : cmdline_) out.push_back(safe_decode(arg));
  return out;
}

Instant Archive::ts() const {
  // Once metadata is there it takes precedence over `start_`, even for an archive being written.
  if (metadata_) return parse_timestamp(metadata_->time());
  return start_;
}

Instant Archive::ts_end() const {
  if (metadata_) {
    if (metadata_->contains("time_end")) return parse_timestamp(metadata_->time_end());
    // Metadata without an end time yields the start time, and so a duration of zero.
    return ts();
  }
  return end_;
}

std::string Archive::fpr() const { return bin_to_hex(id_); }

std::chrono::nanoseconds Archive::duration() const {
  // Uses the run's fields even after save(), so that times given through set_run_times() count.
  if (create_) return end_ - start_;
  return duration_from_meta();
}

std::chrono::nanoseconds Archive::duration_from_meta() const {
  if (!metadata_) throw std::logic_error("Archive::duration_from_meta: the archive has no metadata");
  return ts_end() - ts();
}

Statistics Archive::summary_stats(const Statistics* computed) const {
  // The order matters: an archive being written reports its own counters and ignores `computed`; a
  // loaded one prefers `computed` and falls back to the stored counts, with 0 for a field that is
  // absent.
  if (create_) return stats;
  if (computed) return *computed;
  Statistics s(options_.log_json, options_.iec);
  if (metadata_) {
    s.osize = metadata_->get_size(0);
    s.csize = metadata_->get_csize(0);
    s.nfiles = metadata_->get_nfiles(0);
    s.osize_parts = metadata_->get_size_parts(0);
    s.csize_parts = metadata_->get_csize_parts(0);
    s.nfiles_parts = metadata_->get_nfiles_parts(0);
  }
  return s;
}

Json Archive::info(const Statistics* computed) const {
  // ts() would switch to the stored times after save() and hide what set_run_times() set, so the
  // run's fields are read directly.
  const Instant start = create_ ? start_ : ts();
  const Instant end = create_ ? end_ : ts_end();
  Json j = Json::object();
  // Byte strings go to JSON as they are: the writer escapes undecodable
  // bytes as code points, so nothing is lost.
  j["name"] = safe_encode(name_);
  j["id"] = fpr();
  j["start"] = OutputTimestamp(start).isoformat();
  j["end"] = OutputTimestamp(end).isoformat();
  j["duration"] = seconds(end - start);
  j["stats"] = summary_stats(computed).as_dict();
  // A fraction, not a percentage: an object of half the maximum size gives 0.5 here and "50%" in
  // info_text().
  j["limits"] = Json{{"max_archive_size", static_cast<double>(metadata_csize_) / static_cast<double>(MAX_DATA_SIZE)}};
  Json command_line = Json::array();
  for (const std::string& arg : cmdline_) command_line.push_back(arg);
  j["command_line"] = std::move(command_line);
  // An archive being written leaves these keys out even after save() has given it metadata.
  if (!create_ && metadata_) {
    j["hostname"] = metadata_->get_hostname("");
    j["username"] = metadata_->get_username("");
    j["comment"] = metadata_->get_comment("");
    j["chunker_params"] = chunker_params_json(*metadata_);
  }
  return j;
}

std::string Archive::info_text(std::string_view location, const Statistics* computed) const {
  const Instant start = create_ ? start_ : ts();
  const Instant end = create_ ? end_ : ts_end();
  const double ratio = static_cast<double>(metadata_csize_) / static_cast<double>(MAX_DATA_SIZE);
  std::string out;
  out += "Repository: " + std::string(location) + "\n";
  out += "Archive name: " + remove_surrogates(name_) + "\n";
  out += "Archive fingerprint: " + fpr() + "\n";
  out += "Time (start): " + OutputTimestamp(start).str() + "\n";
  out += "Time (end):   " + OutputTimestamp(end).str() + "\n";
  out += "Duration: " + format_timedelta(end - start) + "\n";
  out += "Number of files: " + std::to_string(summary_stats(computed).nfiles) + "\n";
  out += pformat("Utilization of max. archive size: %.0f%%", ratio * 100);
  return out;
}

}  // namespace vorn
