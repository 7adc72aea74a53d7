#include "archive/archive_recreater.h"

#include <sys/stat.h>

#include <deque>
#include <map>
#include <memory>
#include <utility>

#include "archive/archive.h"
#include "archive/archive_reader.h"
#include "archive/backup_io.h"
#include "archive/chunks_processor.h"
#include "archive/download_pipeline.h"
#include "cache/cache.h"
#include "compress.h"
#include "constants.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/process.h"
#include "logger.h"
#include "repository/interface.h"

namespace vorn {

namespace {

const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.archive");
  return l;
}

// The content of an item as one stream, for cutting it anew.
class ItemContentStream : public InputStream {
 public:
  explicit ItemContentStream(ChunkIteratorFileWrapper& reader) : reader_(reader) {}
  std::size_t read(char* buf, std::size_t n) override {
    const std::string piece = reader_.read(n);
    std::copy(piece.begin(), piece.end(), buf);
    return piece.size();
  }

 private:
  ChunkIteratorFileWrapper& reader_;
};

std::string last_element(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::optional<ChunkerParams> stored_params(const Archive& archive) {
  const msgpack::Value* stored = archive.metadata().find("chunker_params");
  if (!stored) return std::nullopt;
  try {
    return normalize_chunker_params(*stored);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

struct HardlinkEntry {
  std::optional<ChunkList> chunks;
  std::optional<ChunkList> chunks_healthy;
  std::optional<std::string> new_master;
};

}  // namespace

bool is_temporary_archive(std::string_view name) {
  auto ends_with = [](std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
  };
  if (ends_with(name, TEMPORARY_ARCHIVE_SUFFIX)) return true;
  // The checkpoints of a working archive: NAME.recreate.checkpoint and
  // NAME.recreate.checkpoint.N.
  const std::size_t dot = name.rfind(".checkpoint");
  if (dot == std::string_view::npos) return false;
  const std::string_view rest = name.substr(dot + 11);
  const bool checkpoint_suffix =
      rest.empty() || (rest.size() > 1 && rest[0] == '.' &&
                       rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos);
  return checkpoint_suffix && ends_with(name.substr(0, dot), TEMPORARY_ARCHIVE_SUFFIX);
}

std::string file_status(std::int64_t mode) {
  const auto m = static_cast<mode_t>(mode);
  if (S_ISREG(m)) return "A";
  if (S_ISDIR(m)) return "d";
  if (S_ISBLK(m)) return "b";
  if (S_ISCHR(m)) return "c";
  if (S_ISLNK(m)) return "s";
  if (S_ISFIFO(m)) return "f";
  return "?";
}

ArchiveRecreater::ArchiveRecreater(RepositoryInterface& repository_, Manifest& manifest_, KeyBase& key_,
                                   CacheBase& cache_, PatternMatcher matcher_)
    : repository(repository_), manifest(manifest_), key(key_), cache(cache_), matcher(std::move(matcher_)) {}

void ArchiveRecreater::add_tagged_dirs(Archive& source) {
  std::vector<std::pair<std::shared_ptr<PatternBase>, IECommand>> added;
  auto exclude_dir = [this, &added](const std::string& tag_path) {
    const std::string dir = parent_of(tag_path);
    if (keep_exclude_tags) {
      added.emplace_back(make_pattern(PatternClass::PathPrefixPattern, tag_path, false), IECommand::Include);
      added.emplace_back(make_pattern(PatternClass::FnmatchPattern, dir + "/", false), IECommand::ExcludeNoRecurse);
    } else {
      added.emplace_back(make_pattern(PatternClass::PathPrefixPattern, dir, false), IECommand::ExcludeNoRecurse);
    }
  };

  // A CACHEDIR.TAG that is a hard-link slave carries no content: its
  // master's is read.
  std::map<std::string, std::optional<Item>> tag_masters;
  if (exclude_caches) {
    auto items = iter_items(source);
    while (std::optional<Item> item = items->next()) {
      if (last_element(item->path()) == CACHE_TAG_NAME && item->contains("mode") && S_ISREG(item->mode()) &&
          !item->contains("chunks") && item->contains("source"))
        tag_masters[item->source()] = std::nullopt;
    }
  }
  auto items = iter_items(source, [this](const Item& item) {
    return last_element(item.path()) == CACHE_TAG_NAME || matcher.match(item.path()).value_or(false);
  });
  while (std::optional<Item> item = items->next()) {
    const std::string path = item->path();
    if (auto it = tag_masters.find(path); it != tag_masters.end()) it->second = *item;
    const std::string name = last_element(path);
    if (std::find(exclude_if_present.begin(), exclude_if_present.end(), name) != exclude_if_present.end()) {
      exclude_dir(path);
      continue;
    }
    if (!exclude_caches || name != CACHE_TAG_NAME || !item->contains("mode") || !S_ISREG(item->mode())) continue;
    const Item* content = &*item;
    if (!item->contains("chunks") && item->contains("source")) {
      auto it = tag_masters.find(item->source());
      if (it == tag_masters.end() || !it->second) continue;
      content = &*it->second;
    }
    if (!content->contains("chunks")) continue;
    std::unique_ptr<ChunkIteratorFileWrapper> reader = open_item(source, *content);
    if (reader->read(CACHE_TAG_CONTENTS.size()) == CACHE_TAG_CONTENTS) exclude_dir(path);
  }
  for (auto& [pattern, cmd] : added) matcher.add({pattern}, cmd);
}

namespace {

bool is_checkpoint_of(std::string_view name, std::string_view archive) {
  const std::string prefix = std::string(archive) + ".checkpoint";
  if (name.substr(0, prefix.size()) != prefix) return false;
  const std::string_view rest = name.substr(prefix.size());
  return rest.empty() || (rest.size() > 1 && rest[0] == '.' &&
                          rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos);
}

// Items of the source as the rebuild sees them, a bounded distance ahead of
// the one being rebuilt. Each item is classified when it is read (excluded,
// or kept with the hard-link slave of an excluded master turned into the
// new master), and the content of every kept item that will be re-read is
// announced to the read-ahead at that moment, so that its chunks are read
// and opened while earlier items are still being rebuilt. Classification
// depends only on items before it, so doing it early changes nothing of the
// outcome; the status lines are still printed as items are rebuilt.
class LookaheadItems {
 public:
  struct Entry {
    Item item;
    bool accepted = false;
    // The content was announced: fetch it with is_preloaded.
    bool announced = false;
  };
  using Classify = std::function<Entry(Item item)>;

  LookaheadItems(std::unique_ptr<ItemStream> stream, DownloadPipeline& pipeline, Classify classify)
      : stream_(std::move(stream)), pipeline_(pipeline), classify_(std::move(classify)) {}

  std::optional<Entry> next() {
    fill();
    if (queue_.empty()) return std::nullopt;
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    if (e.announced) announced_chunks_ -= e.item.chunks().size();
    return e;
  }

 private:
  // Like extraction's read-ahead: a few hundred items, and no more announced
  // chunks than this (but always one item).
  static constexpr std::size_t QUEUED_ITEMS = 256;
  static constexpr std::size_t QUEUED_CHUNKS = 8192;

  void fill() {
    while (!ended_ && queue_.size() < QUEUED_ITEMS && (queue_.empty() || announced_chunks_ < QUEUED_CHUNKS)) {
      std::optional<Item> item = stream_->next();
      if (!item) {
        ended_ = true;
        return;
      }
      Entry e = classify_(std::move(*item));
      if (e.announced) {
        pipeline_.preload(e.item.chunks());
        announced_chunks_ += e.item.chunks().size();
      }
      queue_.push_back(std::move(e));
    }
  }

  std::unique_ptr<ItemStream> stream_;
  DownloadPipeline& pipeline_;
  Classify classify_;
  std::deque<Entry> queue_;
  std::size_t announced_chunks_ = 0;
  bool ended_ = false;
};

}  // namespace

void ArchiveRecreater::remove_leftovers(const Archive& source, const std::string& name, bool working_name) {
  std::vector<std::string> leftovers;
  for (const std::string& n : manifest.archives().names()) {
    if (!(working_name && n == name) && !is_checkpoint_of(n, name)) continue;
    std::optional<Archive> candidate;
    try {
      candidate.emplace(repository, key, manifest, n, &cache, /*create=*/false);
    } catch (const Error& e) {
      // Not readable: not known to be ours (the working name then stays
      // taken, and `delete` or `check` is the way out).
      logger().warning("%s: not checked for being left behind by an interrupted recreate: %s", n, e.get_message());
      continue;
    }
    const msgpack::Value* marker = candidate->metadata().find("recreate_source_id");
    // Only what a rebuild of exactly this source left behind: an archive of
    // that name made otherwise, or from an older state of the source, is
    // not ours to drop.
    if (!marker || !marker->is_bytes() || marker->as_bytes() != source.id()) continue;
    leftovers.push_back(n);
  }
  for (const std::string& n : leftovers) {
    if (dry_run) {
      logger().info("Would delete %s, left behind by an interrupted recreate of %s", n, source.name());
      // Only the in-memory manifest: a dry run writes nothing.
      manifest.archives().erase(n);
      continue;
    }
    logger().info("Deleting %s, left behind by an interrupted recreate of %s", n, source.name());
    ArchiveOptions o;
    o.consider_part_files = true;
    Archive leftover(repository, key, manifest, n, &cache, /*create=*/false, o);
    Statistics stats;
    leftover.delete_(stats, progress);
  }
}

bool ArchiveRecreater::recreate(const std::string& archive_name, std::optional<std::string> comment,
                                std::optional<std::string> target_name) {
  ArchiveOptions source_options;
  source_options.consider_part_files = false;
  Archive source(repository, key, manifest, archive_name, &cache, /*create=*/false, source_options);

  const std::string name = target_name.value_or(archive_name + std::string(TEMPORARY_ARCHIVE_SUFFIX));
  const std::optional<ChunkerParams> source_params = stored_params(source);
  const bool rechunk = rechunkify && (!source_params || *source_params != chunker_params);
  const bool recompressing = recompress != RecompressMode::Never;
  if (rechunk)
    logger().debug("Rechunking archive from %s to %s",
                   source_params ? source_params->to_string() : std::string("(unknown)"), chunker_params.to_string());

  if (!exclude_if_present.empty() || exclude_caches) add_tagged_dirs(source);
  if (matcher.empty() && !recompressing && !rechunk && !comment && !target_name) return false;

  // An earlier run over this source that was interrupted left its working
  // archive or checkpoints behind: they are rebuilt from scratch now. The
  // deletion becomes durable together with the new archive's first
  // checkpoint or its save, so that a crash before leaves them as they are.
  remove_leftovers(source, name, /*working_name=*/!target_name);

  ArchiveOptions options;
  options.checkpoint_interval = dry_run ? 0 : checkpoint_interval;
  options.progress = progress;
  options.chunker_params = rechunk ? chunker_params : source_params.value_or(CHUNKER_PARAMS);
  options.log_json = log_json;
  options.iec = iec;
  if (cmdline) options.cmdline = cmdline;
  Archive target(repository, key, manifest, name, &cache, /*create=*/true, options);
  {
    ArchiveItem marker;
    marker.set_recreate_source_id(source.id());
    target.checkpoint_metadata = marker.as_dict(true);
  }
  const Instant run_start = target.start();

  auto status = [this](const std::string& letter, const std::string& path) {
    if (print_file_status) print_file_status(letter, path);
  };

  ChunksProcessor chunks_processor(
      key, cache, repository,
      [&target](Item& item, bool show_progress, Statistics* stats) { target.add_item(item, show_progress, stats); },
      [&target] { target.write_checkpoint(); }, options.checkpoint_interval, rechunk);

  // Stores one chunk of the rebuilt content: every id once per run, and
  // rewritten only when the compression asks for it.
  ChunkProcessor store_chunk = [this, &target](const Chunk& chunk) -> ChunkListEntry {
    const HashedChunk hashed = cached_hash(chunk, key);
    if (seen_chunks.count(hashed.id)) return cache.chunk_incref(hashed.id, target.stats, hashed.data.size());
    bool overwrite = recompress != RecompressMode::Never;
    if (recompress == RecompressMode::IfDifferent && cache.seen_chunk(hashed.id, hashed.data.size()) > 0) {
      const std::string payload = key.decrypt(hashed.id, repository.get(hashed.id), /*decompress=*/false);
      if (Compressor::detect(payload).name == key.compressor().decide(hashed.data).name) overwrite = false;
    }
    ChunkListEntry entry = cache.add_chunk(hashed.id, hashed.data, target.stats, overwrite, /*wait=*/false);
    while (repository.async_response(/*wait=*/false)) {
    }
    seen_chunks.insert(hashed.id);
    return entry;
  };

  std::unique_ptr<Chunker> chunker;
  if (rechunk) chunker = get_chunker(chunker_params, key.chunk_seed(), /*sparse=*/false);
  DownloadPipeline pipeline = pipeline_of(source);
  const bool reads_content = !dry_run && (recompressing || rechunk);

  const bool partial = !matcher.empty();
  std::map<std::string, HardlinkEntry> hardlinks;
  auto classify = [&](Item item) {
    LookaheadItems::Entry e;
    const std::string path = item.path();
    const bool linkable = item.contains("mode") && hardlinkable(item.mode());
    if (!matcher.match(path).value_or(false)) {
      if (partial && linkable && item.is_hardlink_master() && !item.contains("source")) {
        HardlinkEntry entry;
        if (item.contains("chunks")) entry.chunks = item.chunks();
        if (item.contains("chunks_healthy")) entry.chunks_healthy = item.chunks_healthy();
        hardlinks[path] = std::move(entry);
      }
      e.item = std::move(item);
      return e;
    }
    e.accepted = true;
    if (partial && linkable && item.contains("source")) {
      auto it = hardlinks.find(item.source());
      if (it != hardlinks.end()) {
        if (!it->second.new_master) {
          if (it->second.chunks) item.set_chunks(*it->second.chunks);
          if (it->second.chunks_healthy) item.set_chunks_healthy(*it->second.chunks_healthy);
          item.erase("source");
          it->second.new_master = path;
        } else {
          item.set_source(*it->second.new_master);
        }
      }
    }
    e.announced = reads_content && item.contains("chunks");
    e.item = std::move(item);
    return e;
  };
  LookaheadItems items(iter_items(source), pipeline, classify);
  while (std::optional<LookaheadItems::Entry> next = items.next()) {
    check_signals();
    Item& item = next->item;
    const std::string path = item.path();
    if (!next->accepted) {
      status("x", path);
      continue;
    }
    if (dry_run) {
      status("-", path);
      continue;
    }
    const std::string letter = item.contains("mode") ? file_status(item.mode()) : "?";
    if (item.contains("chunks")) {
      status(letter, path);
      if (!next->announced) {
        ChunkList kept;
        kept.reserve(item.chunks().size());
        for (const ChunkListEntry& c : item.chunks()) kept.push_back(cache.chunk_incref(c.id, target.stats, c.size));
        item.set_chunks(std::move(kept));
      } else {
        const ChunkList old_chunks = item.chunks();
        std::unique_ptr<ChunkDataStream> data = pipeline.fetch_many(old_chunks, /*is_preloaded=*/true);
        if (rechunk) {
          ChunkIteratorFileWrapper reader([&data] { return data->next(); });
          ItemContentStream stream(reader);
          chunks_processor.process_file_chunks(item, cache, target.stats, progress,
                                               backup_io_iter(chunker->chunkify(stream)), store_chunk);
        } else {
          ChunkSource blocks = [&data]() -> std::optional<Chunk> {
            std::optional<std::string> block = data->next();
            if (!block) return std::nullopt;
            auto keep = std::make_shared<const std::string>(std::move(*block));
            Chunk chunk;
            chunk.data = *keep;
            chunk.meta.size = keep->size();
            chunk.keep = keep;
            return chunk;
          };
          chunks_processor.process_file_chunks(item, cache, target.stats, progress, blocks, store_chunk);
        }
      }
      target.stats.nfiles += 1;
      chunks_processor.add_item_in_order(item, progress, &target.stats);
    } else {
      chunks_processor.add_item_in_order(item, progress, &target.stats);
      status(letter, path);
    }
    if (sig_int) {
      // As with create: what was rebuilt so far stays in a checkpoint of the
      // target; the source is untouched.
      chunks_processor.flush_items();
      if (sig_int.action_triggered() && !sig_int.action_done()) {
        logger().info("checkpoint requested: starting checkpoint creation...");
        target.write_checkpoint();
        sig_int.action_completed();
        logger().info("checkpoint requested: finished checkpoint creation!");
      }
      throw Error("Got Ctrl-C / SIGINT.");
    }
  }
  chunks_processor.flush_items();
  if (progress) target.stats.show_progress(nullptr, /*final=*/true);
  if (dry_run) return true;

  const ArchiveItem& md = source.metadata();
  ArchiveItem extra;
  extra.set_cmdline(md.get_cmdline({}));
  extra.set_recreate_cmdline(cmdline.value_or(process_argv()));
  extra.set_recreate_source_id(source.id());
  if (!timestamp) {
    extra.set_time(md.time());
    extra.set_time_end(md.get_time_end(md.time()));
  }
  target.save(std::nullopt, comment.value_or(source.comment()), timestamp, nullptr, extra.as_dict(true));
  // The manifest lists the archive under the start time it records.
  if (!timestamp) manifest.archives().set(name, target.id(), md.time());
  if (!target_name) {
    Statistics delete_stats;
    source.delete_(delete_stats, progress);
    target.rename(archive_name);
  }
  // The summary is of this run: from its start until now.
  target.set_run_times(run_start, utcnow());
  if (on_saved) on_saved(target);
  return true;
}

}  // namespace vorn
