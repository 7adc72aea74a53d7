/*
 * Checks the archive level of a repository and, with the repair option, mends it: the manifest,
 * the archives' item streams, their file chunk lists and the reference counts. check() sets up the
 * Run state and works in a fixed order: fill the object table, find the key, optionally verify the
 * data, load or rebuild the manifest, recount references archive by archive, look for unreferenced
 * objects, commit. The table chunks_ links these steps, as a chunk dropped from it early counts as
 * missing later. Without repair the rewriting still runs in memory, but nothing is stored, deleted
 * or committed.
 */
#include "archive/checker.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "archive/chunk_buffer.h"
#include "archive/download_pipeline.h"
#include "archive/read_ahead.h"
#include "archive/robust_unpacker.h"
#include "constants.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/msgpack.h"
#include "helpers/ordered_executor.h"
#include "helpers/progress.h"
#include "helpers/strformat.h"
#include "helpers/text.h"
#include "logger.h"
#include "remote/cache.h"
#include "repository/interface.h"

namespace vorn {

namespace {

const LoggerHandle logger = create_logger("vorn.archive");

// Ids are listed in pages of this many, and scanned (with their data) in
// pages of SCAN_PAGE.
constexpr std::size_t LIST_PAGE = LIST_SCAN_LIMIT;
constexpr std::size_t SCAN_PAGE = 100;
// Objects tried when looking for one that yields the key.
constexpr std::size_t KEY_PROBE_LIMIT = 999;

// The keys in packed form, so that callers can match them against raw bytes without unpacking the
// data first.
std::vector<std::string> serialized_keys(const std::set<std::string>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const std::string& k : keys) out.push_back(msgpack::packb(msgpack::Value(k)));
  return out;
}

// Damaged records can hold keys of another type than bytes; those are shown through repr(), so
// that an error message can be built for them too.
std::string key_text(const msgpack::Value& key) {
  return key.is_bytes() ? remove_surrogates(safe_decode(key.as_bytes())) : key.repr();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string display(std::string_view bytes) { return remove_surrogates(safe_decode(bytes)); }

// Why an unpacked record is not an item, or nothing when it is one.
std::optional<std::string> invalid_item_reason(const msgpack::Value& record, const std::set<std::string>& item_keys) {
  if (!record.is_map()) return std::string("not a dictionary");
  const msgpack::Map& map = record.as_map();
  std::vector<std::string> missing;
  for (const std::string& k : required_item_keys())
    if (!map.contains(std::string_view(k))) missing.push_back(k);
  if (!missing.empty()) {
    // Sorted so that the same damage gives the same message whatever order the keys came in.
    std::sort(missing.begin(), missing.end());
    return "missing required keys: " + join(missing, ", ");
  }
  std::vector<std::string> invalid;
  for (const auto& [key, value] : map) {
    (void)value;
    // "acl" is a legacy key that older writers left in items.
    if (key.is_bytes() && (key.as_bytes() == "acl" || item_keys.count(key.as_bytes()))) continue;
    invalid.push_back(key_text(key));
  }
  if (!invalid.empty()) {
    std::sort(invalid.begin(), invalid.end());
    return "invalid keys: " + join(invalid, ", ");
  }
  return std::nullopt;
}

// Whether an unpacked record is plainly an item, in one pass over its keys:
// a map with the required keys and only keys out of `allowed`. Records
// that are not are judged (and explained) by invalid_item_reason.
bool plainly_valid_item(const msgpack::Value& record, const std::unordered_set<std::string_view>& allowed) {
  // Builds no lists or messages, since it runs once for each record of an item stream. The
  // caller's `allowed` set must already hold the legacy "acl" key, or records carrying it would
  // take the slower path through invalid_item_reason.
  if (!record.is_map()) return false;
  const msgpack::Map& map = record.as_map();
  for (const std::string& k : required_item_keys())
    if (!map.contains(std::string_view(k))) return false;
  for (const auto& entry : map.entries())
    if (!entry.first.is_bytes() || !allowed.contains(std::string_view(entry.first.as_bytes()))) return false;
  return true;
}

}  // namespace

// State of one check() call.
struct ArchiveChecker::Run {
  Run(RepositoryInterface& repo, const Location& location, const ArchiveCheckOptions& o)
      : repository(&repo), options(o), key_repository{&repo, location} {}
  RepositoryInterface* repository;
  ArchiveCheckOptions options;
  KeyRepository key_repository;
  // Null until identify_key has run; the steps after it dereference it without a test.
  std::shared_ptr<KeyBase> key;
  std::unique_ptr<Manifest> manifest;
  // Ids that the rewriting may leave without a reference: old metadata blocks, old item chunks and
  // replacement chunks of healed files. If they end with a count of 0, orphan_chunks_check treats
  // them as expected leftovers and not as an error.
  std::unordered_set<std::string> possibly_superseded;
  // False when only some archives are selected. Chunks of the unselected ones then keep a count of
  // 0, so the counts say nothing about orphans.
  bool check_all = true;
  // Stored sizes of all-zero replacement chunks made in this run.
  std::unordered_map<std::uint64_t, ChunkListEntry> replacements;
  // Item-stream reads of the reference rebuild; keeps what a remote
  // repository sent for the rest of the rebuild.
  std::unique_ptr<ObjectCache> objects;
};

namespace {

// The rewritten item stream of one archive: every chunk it cuts is counted
// as a reference (and stored when new and repairing).
//
// An archive that is intact is rewritten to the chunks it had, and the id
// of a chunk is the id hash of its bytes: a chunk whose bytes equal those
// of an old chunk (whose id was verified against them when it was read)
// takes that chunk's id without hashing again. The plaintexts of the old
// chunks read lately are kept for that, in stream order, until the
// rewritten stream has passed them or more than KEEP_BYTES are held.
class CheckerChunkBuffer : public ChunkBuffer {
 public:
  using AddReference = std::function<void(const std::string& id, std::string_view chunk)>;
  CheckerChunkBuffer(const KeyBase& key, AddReference add) : ChunkBuffer(key), key_(key), add_(std::move(add)) {}

  // The plaintext of the old chunk `number` of the stream, whose id `id`
  // was verified against it.
  void read_chunk(std::size_t number, const std::string& id, std::string plaintext) {
    kept_bytes_ += plaintext.size();
    // A plaintext larger than KEEP_BYTES empties the queue, itself included. That costs a hash
    // later but changes no result, because write_chunk falls back to hashing.
    read_.push_back(ReadChunk{number, id, std::move(plaintext)});
    while (kept_bytes_ > KEEP_BYTES) drop_oldest();
  }

 protected:
  std::string write_chunk(std::string_view chunk) override {
    // The count of ids collected so far is the stream position of the chunk being written, the
    // same numbering that read_chunk gets from the reader.
    std::string id = known_id(chunks.size(), chunk);
    if (id.empty()) id = key_.id_hash(chunk);
    add_(id, chunk);
    return id;
  }

 private:
  // Room for the buffer's lag behind the reading (a flush's worth and the
  // chunk it keeps) with some to spare.
  static constexpr std::size_t KEEP_BYTES = 4 * ChunkBuffer::BUFFER_SIZE;
  struct ReadChunk {
    std::size_t number;
    std::string id;
    std::string plaintext;
  };

  // Needs a non-empty queue. The size is subtracted before the pop, while the entry still exists,
  // so that kept_bytes_ stays the sum of the plaintexts held.
  void drop_oldest() {
    kept_bytes_ -= read_.front().plaintext.size();
    read_.pop_front();
  }

  // The id of the old chunk at stream position `position` if `chunk` has
  // its bytes, else nothing (empty).
  std::string known_id(std::size_t position, std::string_view chunk) {
    while (!read_.empty() && read_.front().number < position) drop_oldest();
    // Position and bytes must both match. If old chunk 1 was missing, the queue's front has number
    // 2 when position 1 is written, so nothing matches and the new chunk is hashed. The byte
    // comparison is what makes reusing the id correct; the position merely saves searching the
    // queue.
    if (read_.empty() || read_.front().number != position || read_.front().plaintext != chunk) return {};
    std::string id = std::move(read_.front().id);
    drop_oldest();
    return id;
  }

  const KeyBase& key_;
  AddReference add_;
  std::deque<ReadChunk> read_;
  std::size_t kept_bytes_ = 0;
};

}  // namespace

ArchiveChecker::ArchiveChecker() = default;
ArchiveChecker::~ArchiveChecker() = default;

// Presence in the table stands for presence in the repository, so ids removed by verify_data or
// after a corrupted manifest count as absent from then on.
bool ArchiveChecker::in_table(const std::string& id) { return chunks_.contains(id); }

void ArchiveChecker::mark_superseded(const std::string& id) { run_->possibly_superseded.insert(id); }

bool ArchiveChecker::check(RepositoryInterface& repository, const Location& location,
                           const ArchiveCheckOptions& options) {
  // A fresh state for each call. The helper methods dereference run_, so it has to exist before
  // the first of them is called.
  run_ = std::make_unique<Run>(repository, location, options);
  Run& r = *run_;
  r.check_all = !options.archive && options.first == 0 && options.last == 0 && !options.glob;
  error_found_ = false;

  logger.info("Starting archive consistency check...");
  init_chunks();
  // The one early return: it yields false even with repair, as there is no object from which a key
  // could be made.
  if (chunks_.empty()) {
    logger.error("Repository contains no apparent data at all, cannot continue check/repair.");
    return false;
  }
  identify_key();
  // Runs before the manifest is looked up because, with repair, it takes defective objects out of
  // chunks_. A defective manifest is then found absent below and rebuilt in the same run.
  if (options.verify_data) verify_data();
  if (!chunks_.contains(MANIFEST_ID)) {
    logger.error("Repository manifest not found!");
    error_found_ = true;
    rebuild_manifest();
  } else {
    try {
      auto loaded = Manifest::load(r.key_repository, {Manifest::Operation::CHECK}, r.key);
      r.manifest = std::make_unique<Manifest>(std::move(loaded.first));
    } catch (const IntegrityError& e) {
      logger.error("Repository manifest is corrupted: %s", e.get_message());
      error_found_ = true;
      // Dropped from the table so that rebuild_manifest, which goes through the ids of chunks_,
      // does not try the corrupted manifest as an archive candidate.
      chunks_.pop(MANIFEST_ID, ChunkIndexEntry{});
      rebuild_manifest();
    }
  }
  // The order matters: orphans can be judged only after the references are counted, and the commit
  // in finish() must follow the last store and delete.
  rebuild_refcounts();
  orphan_chunks_check();
  finish();
  if (error_found_)
    logger.error("Archive consistency check complete, problems found.");
  else
    logger.info("Archive consistency check complete, no problems found.");
  // With repair the result is true even if problems were found, as they have been dealt with;
  // without repair a single problem makes it false.
  return options.repair || !error_found_;
}

void ArchiveChecker::init_chunks() {
  RepositoryInterface& repo = *run_->repository;
  const std::uint64_t count = repo.size();
  // Ten percent above the reported object count, for example 1100 usable entries for 1000 objects,
  // leaving room for chunks that the rewriting adds.
  chunks_ = ChunkIndex::with_usable(static_cast<double>(count) * 1.1);
  std::optional<std::string> marker;
  for (;;) {
    std::vector<std::string> ids = repo.list(LIST_PAGE, marker);
    if (ids.empty()) break;
    // Counts and sizes start at 0, so at this point the table records presence alone. The
    // reference count is built up later from the archives, and a stored size of 0 means "not
    // known" to replacement_chunk.
    for (const std::string& id : ids) chunks_.set(id, ChunkIndexEntry{0, 0, 0});
    // The last id of a page is where the next listing continues; the loop ends at the first empty
    // page, not at a short one.
    marker = ids.back();
  }
}

void ArchiveChecker::identify_key() {
  Run& r = *run_;
  std::size_t tried = 0;
  // Any object names the key kind by its first byte; objects of kinds this
  // program does not know are skipped.
  std::vector<std::string> candidates;
  // The ids are copied out first, and no more than KEY_PROBE_LIMIT of them, so that a large
  // repository without a usable object does not have each of its objects fetched.
  for (const auto& item : chunks_.iteritems()) {
    if (candidates.size() >= KEY_PROBE_LIMIT) break;
    candidates.emplace_back(item.key);
  }
  if (candidates.empty()) throw IntegrityError("make_key: repository has no chunks at all!");
  // A damaged object may name a kind whose key storage this repository
  // does not use (a key file that does not exist, say): go on with the
  // next one, and report that failure only when no object yields a key.
  std::exception_ptr key_storage_error;
  for (const std::string& id : candidates) {
    ++tried;
    std::string data;
    // An object that is damaged or gone says nothing about the key, so the next candidate is
    // tried. Other failures, such as a lost connection, leave the method.
    try {
      data = r.repository->get(id);
    } catch (const IntegrityError&) {
      continue;
    } catch (const RepositoryObjectNotFound&) {
      continue;
    }
    try {
      r.key = std::shared_ptr<KeyBase>(key_factory(r.key_repository, data));
      return;
    } catch (const UnsupportedPayloadError&) {
    } catch (const IntegrityError&) {
      // Not an envelope this kind can open (a damaged object).
    } catch (const KeyfileNotFoundError&) {
      // The first key storage failure is kept, and later ones do not replace it. It is thrown
      // after the loop in preference to the general "failed to create the key" error, because it
      // tells the user what is missing.
      if (!key_storage_error) key_storage_error = std::current_exception();
    } catch (const KeyfileInvalidError&) {
      if (!key_storage_error) key_storage_error = std::current_exception();
    } catch (const KeyfileMismatchError&) {
      if (!key_storage_error) key_storage_error = std::current_exception();
    } catch (const RepoKeyNotFoundError&) {
      if (!key_storage_error) key_storage_error = std::current_exception();
    }
  }
  if (key_storage_error) std::rethrow_exception(key_storage_error);
  throw IntegrityError(pformat("make_key: failed to create the key (tried %d chunks)", tried));
}

void ArchiveChecker::verify_data() {
  Run& r = *run_;
  RepositoryInterface& repo = *r.repository;
  KeyBase& key = *r.key;
  logger.info("Starting cryptographic data integrity verification...");
  const std::uint64_t count_index = chunks_.len();
  std::uint64_t count_segments = 0;
  std::uint64_t errors = 0;
  std::vector<std::string> defect;
  // The manifest's storage id is no hash of its contents.
  auto verify_id = [](const std::string& id) -> std::optional<std::string> {
    if (id == MANIFEST_ID) return std::nullopt;
    return id;
  };
  ProgressIndicatorPercent pi(static_cast<std::int64_t>(count_index), 0.01, 0, "Verifying data %6.2f%%",
                              "check.verify_data");
  // This thread reads the objects; opening them (MAC, decryption,
  // decompression, id hash) runs on worker threads and, while it waits, on
  // this one. Results are settled in read order, so the messages come in
  // the order of a sequential run.
  const std::size_t threads = default_worker_threads();
  std::vector<std::unique_ptr<Decryptor>> decryptors;
  // One more than the number of workers, because the calling thread also runs jobs while it waits.
  // With 4 threads there are 5 decryptors, and a job picks its own by the thread index, so no two
  // threads share one.
  for (std::size_t i = 0; i <= threads; ++i) decryptors.push_back(key.decryptor());
  OrderedExecutor<bool> opener(threads);
  const std::size_t max_inflight = ReadAhead::inflight_limit(threads);
  constexpr std::size_t MAX_INFLIGHT_BYTES = ReadAhead::MAX_INFLIGHT_BYTES;
  std::deque<std::pair<std::string, std::size_t>> inflight;  // id, stored size
  std::size_t inflight_bytes = 0;
  // Takes the result of the oldest submitted job. `inflight` and the executor must hold the same
  // jobs in the same order, so the entry is removed before next(), which may throw; otherwise a
  // failed chunk would be left at the front and later errors would be logged under the wrong id.
  auto settle_one = [&] {
    const std::string id = std::move(inflight.front().first);
    inflight_bytes -= inflight.front().second;
    inflight.pop_front();
    try {
      opener.next();
    } catch (const IntegrityError& e) {
      error_found_ = true;
      ++errors;
      logger.error("chunk %s, integrity error: %s", bin_to_hex(id), e.get_message());
      defect.push_back(id);
    }
  };
  // Each page's scan is asked for ahead of the objects of the page before
  // it, and those objects are announced as soon as their ids are known: a
  // remote repository then has the next page's ids and objects on the way
  // while this page is verified, instead of waiting a round trip for the
  // scan and another for the first object at every page.
  std::vector<std::string> ids = repo.scan(SCAN_PAGE, std::nullopt);
  std::unique_ptr<PendingIds> next_page;
  if (!ids.empty()) {
    next_page = repo.scan_ahead(SCAN_PAGE, ids.back());
    repo.preload(ids);
  }
  while (!ids.empty()) {
    count_segments += ids.size();
    // next_page is set whenever `ids` is not empty: it is requested for the first page above and
    // for each following page below. After the last page `next_ids` is empty, no further scan is
    // requested, and the loop ends when `ids` takes it over.
    std::vector<std::string> next_ids = next_page->take();
    next_page.reset();
    if (!next_ids.empty()) {
      next_page = repo.scan_ahead(SCAN_PAGE, next_ids.back());
      repo.preload(next_ids);
    }
    std::size_t next = 0;
    std::unique_ptr<ObjectStream> stream = repo.get_many(ids, /*is_preloaded=*/true);
    while (next < ids.size()) {
      pi.show();
      const std::string& id = ids[next++];
      std::optional<std::string> data;
      try {
        data = stream->next();
        if (!data) throw RepositoryObjectNotFound(bin_to_hex(id), r.key_repository.location_text());
      } catch (const ErrorBase& e) {
        const bool integrity = dynamic_cast<const IntegrityError*>(&e) != nullptr;
        // Damaged and missing objects are findings to report; any other error, such as a failed
        // connection, ends the check.
        if (!integrity && dynamic_cast<const RepositoryObjectNotFound*>(&e) == nullptr) throw;
        while (!inflight.empty()) settle_one();
        // The jobs in flight were settled first, so this message appears after those of the
        // objects read earlier.
        error_found_ = true;
        ++errors;
        logger.error("chunk %s: %s", bin_to_hex(id), e.get_message());
        // A missing object is not put on the defect list, since there is nothing to read again or
        // delete.
        if (integrity) defect.push_back(id);
        // The failure ended the stream: fetch the rest anew.
        if (next < ids.size())
          stream = repo.get_many(std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(next), ids.end()));
        continue;
      }
      while (!inflight.empty() && (inflight.size() >= max_inflight || inflight_bytes >= MAX_INFLIGHT_BYTES))
        settle_one();
      inflight.emplace_back(id, data->size());
      inflight_bytes += data->size();
      // The job owns its id and data, because `ids` and `data` are gone or replaced before a
      // worker may get to it. `decryptors` is taken by reference and is declared before the
      // executor, so it outlives it.
      opener.submit([&decryptors, id = verify_id(id), data = std::move(*data)](std::size_t thread) mutable {
        // The plaintext is not needed: opening it checks everything.
        decryptors[thread]->decrypt_owned(id, std::move(data));
        return true;
      });
    }
    ids = std::move(next_ids);
  }
  while (!inflight.empty()) settle_one();
  pi.finish();
  if (count_index != count_segments) {
    logger.error("Repo/Chunks index object count vs. segment files object count mismatch.");
    logger.error("Repo/Chunks index: %d objects != segment files: %d objects", count_index, count_segments);
  }
  if (!defect.empty()) {
    if (r.options.repair) {
      logger.warning(
          "Found defect chunks. They will be deleted now, so affected files can get repaired now and maybe healed "
          "later.");
      // Each suspect is read and decrypted once more, and is deleted only if it fails again, so a
      // passing read or memory error does not cost a good chunk. Taking it out of chunks_ as well
      // lets the later steps see it as missing and put a replacement in the files that use it.
      for (const std::string& id : defect) {
        bool failed = false;
        bool gone = false;
        try {
          key.decrypt(verify_id(id), repo.get(id));
        } catch (const RepositoryObjectNotFound&) {
          gone = true;
        } catch (const IntegrityError&) {
          failed = true;
        }
        if (gone) {
          chunks_.pop(id, ChunkIndexEntry{});
        } else if (failed) {
          chunks_.pop(id, ChunkIndexEntry{});
          repo.delete_(id);
          logger.debug("chunk %s deleted.", bin_to_hex(id));
        } else {
          logger.warning("chunk %s not deleted, did not consistently fail.", bin_to_hex(id));
        }
      }
    } else {
      logger.warning(
          "Found defect chunks. With --repair, they would get deleted, so affected files could get repaired then "
          "and maybe healed later.");
      for (const std::string& id : defect) logger.debug("chunk %s is defect.", bin_to_hex(id));
    }
  }
  const std::string done =
      pformat("Finished cryptographic data integrity verification, verified %d chunks with %d integrity errors.",
              count_segments, errors);
  if (errors)
    logger.error("%s", done);
  else
    logger.info("%s", done);
}

void ArchiveChecker::rebuild_manifest() {
  Run& r = *run_;
  RepositoryInterface& repo = *r.repository;
  KeyBase& key = *r.key;
  logger.info("Rebuilding missing manifest, this might take some time...");
  r.manifest = std::make_unique<Manifest>(r.key, repo);
  const std::vector<std::string> archive_keys_serialized = serialized_keys(archive_keys());
  // In msgpack 0xa7 opens a string of 7 bytes, so these 1 + 7 + 1 = 9 bytes are the key "version"
  // followed by the integer 1. The length is given explicitly because the text is compared as raw
  // bytes.
  static const std::string version_1("\xa7version\x01", 9);
  std::vector<std::string> ids;
  ids.reserve(chunks_.len());
  for (const auto& item : chunks_.iteritems()) ids.emplace_back(item.key);
  ProgressIndicatorPercent pi(static_cast<std::int64_t>(ids.size()), 0.01, 0, "Rebuilding manifest %6.2f%%",
                              "check.rebuild_manifest");
  for (const std::string& id : ids) {
    pi.show();
    std::string data;
    try {
      data = key.decrypt(id, repo.get(id));
    } catch (const IntegrityError& e) {
      logger.error("Skipping corrupted chunk: %s", e.get_message());
      error_found_ = true;
      continue;
    }
    // Almost any object may turn up here, file contents included, so the tests go from cheap to
    // costly: the start of a packed map with a known key, then two byte searches, and only then a
    // full unpack, the required keys and the authentication.
    if (!valid_msgpacked_dict(data, archive_keys_serialized)) continue;
    if (data.find("cmdline") == std::string::npos || data.find(version_1) == std::string::npos) continue;
    msgpack::Value unpacked;
    try {
      unpacked = msgpack::unpackb(data, msgpack::limited_unpack_options("archive"));
    } catch (const msgpack::Error&) {
      continue;
    }
    if (!unpacked.is_map()) continue;
    bool complete = true;
    for (const std::string& k : required_archive_keys())
      if (!unpacked.as_map().contains(std::string_view(k))) complete = false;
    if (!complete) continue;
    // Both results are dereferenced without a null test, so the required keys checked above must
    // include "name" and "time".
    const msgpack::Value* name_value = unpacked.as_map().find("name");
    const msgpack::Value* time_value = unpacked.as_map().find("time");
    if (!name_value->is_bytes() || !time_value->is_bytes()) continue;
    const std::string name = safe_decode(name_value->as_bytes());
    try {
      // An archive that fails authentication is left out of the manifest. Nothing then refers to
      // its chunks, so in a full check with repair orphan_chunks_check deletes those that no other
      // archive uses.
      key.unpack_and_verify_archive(data, /*force_tam_not_required=*/false);
    } catch (const IntegrityError& e) {
      logger.error("Archive TAM authentication issue for archive %s: %s", display(name_value->as_bytes()),
                   e.get_message());
      logger.error("This archive will *not* be added to the rebuilt manifest! It will be deleted.");
      error_found_ = true;
      continue;
    }
    logger.info("Found archive %s", remove_surrogates(name));
    std::string stored_name = name;
    if (r.manifest->archives().contains(name)) {
      // Tries suffixes until one is free: a second "docs" becomes "docs.1", a third "docs.2".
      // Without this, set() would be called again for a name already in use and two archives would
      // compete for one entry.
      for (std::size_t i = 1;; ++i) {
        stored_name = name + "." + std::to_string(i);
        if (!r.manifest->archives().contains(stored_name)) break;
      }
      logger.warning("Duplicate archive name %s, storing as %s", remove_surrogates(name),
                     remove_surrogates(stored_name));
    }
    try {
      // The stored time comes from unpacked data and may be malformed; such an archive is skipped
      // and counted as an error, and the rebuild goes on.
      r.manifest->archives().set(stored_name, id, std::string_view(time_value->as_bytes()));
    } catch (const std::invalid_argument& e) {
      logger.error("Skipping corrupted chunk: %s: invalid archive time (%s)", bin_to_hex(id), e.what());
      error_found_ = true;
    }
  }
  pi.finish();
  logger.info("Manifest rebuild complete.");
  if (!r.options.repair) logger.warning("The rebuilt manifest will only be committed when using --repair!");
}

// For ids already tested with in_table. It has no data to store, so an absent id is a programming
// error and not damage in the repository.
void ArchiveChecker::add_reference(const std::string& id) {
  if (chunks_.contains(id)) {
    chunks_.incref(id);
    return;
  }
  throw std::logic_error("add_reference of an id that is not in the object table");
}

// For content that may be new. A present chunk just gains a reference. An absent one is stored
// when repairing, and enters the table with a count of 1 in both modes, so that a run without
// repair finds it present the next time.
ChunkListEntry ArchiveChecker::add_reference(const std::string& id, const std::string& data) {
  Run& r = *run_;
  if (chunks_.contains(id)) {
    const ChunkIndexEntry now = chunks_.incref(id);
    return ChunkListEntry{id, data.size(), now.csize};
  }
  std::uint64_t csize = 0;
  if (r.options.repair) {
    const std::string cdata = r.key->encrypt(data);
    csize = cdata.size();
    r.repository->put(id, cdata, /*wait=*/false);
    // Collects the replies that have already arrived without blocking; finish() waits for the rest
    // before it commits.
    while (r.repository->async_response(/*wait=*/false)) {
    }
  }
  chunks_.set(id, ChunkIndexEntry{1, static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(csize)});
  return ChunkListEntry{id, data.size(), csize};
}

ChunkListEntry ArchiveChecker::replacement_chunk(std::uint64_t size) {
  Run& r = *run_;
  const std::string zeros(size, '\0');
  // The id is derived from the zeros themselves, so equal sizes share one chunk: three missing
  // chunks of the same size give one stored object with a count of 3.
  ChunkListEntry entry = add_reference(r.key->id_hash(zeros), zeros);
  if (entry.csize == 0) {
    // An all-zero chunk that was already stored: its stored size is that
    // of the object (the table knows only the ids of stored objects).
    auto known = r.replacements.find(size);
    // Remembered by length, so the object is fetched at most once for its size when many chunks of
    // the same length are replaced and that size is known.
    if (known != r.replacements.end()) {
      entry.csize = known->second.csize;
    } else if (r.options.repair) {
      try {
        entry.csize = r.repository->get(entry.id).size();
      } catch (const ErrorBase&) {
        // Sizes are informational; a damaged object is found elsewhere.
      }
    }
  }
  r.replacements[size] = entry;
  return entry;
}

// Counts the file's references and repairs its chunk list. It returns true only if the item was
// left as it was, which lets check_archive reuse the packed bytes; false means that the item must
// be packed anew.
bool ArchiveChecker::verify_file_chunks(const std::string& archive_name, Item& item) {
  const bool repair = run_->options.repair;
  // The common case, a file whose chunks are all present and that was never
  // repaired: only the references are counted (its lists stay as they are).
  if (!item.contains("chunks_healthy")) {
    const ChunkList& list = item.chunks();
    std::size_t present = 0;
    std::uint64_t chunks_size = 0;
    while (present < list.size() && in_table(list[present].id)) {
      chunks_size += list.size_of(present);
      ++present;
    }
    if (present == list.size()) {
      // Counting starts only once the whole list is known to be present. Were references added
      // during the search, a file with a missing last chunk would have its earlier chunks counted
      // here and again in the loop below.
      for (std::size_t i = 0; i < list.size(); ++i) chunks_.incref(list[i].id);
      if (item.contains("size")) {
        const std::int64_t size = item.size();
        if (size < 0 || static_cast<std::uint64_t>(size) != chunks_size)
          logger.warning("%s", pformat("%s: %s: size inconsistency detected: size %d, chunks size %d",
                                       remove_surrogates(archive_name), display(item.path()), size, chunks_size));
      }
      return true;
    }
  }
  const std::string path = display(item.path());
  const std::string prefix = remove_surrogates(archive_name) + ": " + path + ": ";
  if (item.contains("chunks_healthy") && item.chunks_healthy().size() != item.chunks().size()) {
    if (repair)
      logger.warning("%s", prefix + "Invalid chunks_healthy metadata removed!");
    else
      logger.warning("%s", prefix + "Invalid chunks_healthy metadata would be removed with --repair!");
    // The loop below reads both lists with the same index, so lists of different length cannot be
    // paired up. Without the healthy list the current chunks are taken as the wanted ones.
    item.erase("chunks_healthy");
  }
  // References, not copies (a file's list may be long); they are not used
  // once the item's lists change below.
  const ChunkList& current = item.chunks();
  const bool has_healthy = item.contains("chunks_healthy");
  const ChunkList& healthy = has_healthy ? item.chunks_healthy() : current;
  ChunkList new_list;
  new_list.reserve(current.size());
  bool replaced = false;
  std::uint64_t offset = 0;
  // Compares the wanted chunk (`good`) with the one in use (`cur`). Wanted one absent and in use:
  // newly missing, so a zero chunk is put in. Absent, with another in use: the earlier replacement
  // stays, or is made again if it is gone. Present and in use: counted. Present, with another in
  // use: the file is healed. Each branch adds one entry and one reference, so the list keeps its
  // length.
  for (std::size_t i = 0; i < current.size(); ++i) {
    const ChunkListEntry& cur = current[i];
    const ChunkListEntry& good = healthy[i];
    // The end is exclusive: chunks of 4096 and 1000 bytes are reported as "Byte 0-4096" and "Byte
    // 4096-5096". The lambda reads `offset` when called, so it must be used before the offset
    // advances at the end of the loop body.
    auto where = [&] { return pformat("Byte %d-%d, Chunk %s", offset, offset + good.size, bin_to_hex(good.id)); };
    if (!in_table(good.id)) {
      if (cur.id == good.id) {
        logger.error("%s", prefix + "New missing file chunk detected (" + where() + "). " +
                               (repair ? "Replacing with all-zero chunk." : "Would replace it with all-zero chunk with --repair."));
        error_found_ = true;
        replaced = true;
        new_list.push_back(replacement_chunk(good.size));
      } else {
        logger.info("%s", prefix + "Previously missing file chunk is still missing (" + where() +
                              "). It has an all-zero replacement chunk already.");
        if (in_table(cur.id)) {
          add_reference(cur.id);
          new_list.push_back(cur);
        } else {
          logger.warning("%s", prefix + "Missing all-zero replacement chunk detected (" + where() + "). " +
                                   (repair ? "Generating new replacement chunk." : "Would generate new replacement chunk with --repair."));
          error_found_ = true;
          replaced = true;
          new_list.push_back(replacement_chunk(good.size));
        }
      }
    } else if (cur.id == good.id) {
      add_reference(good.id);
      new_list.push_back(good);
    } else {
      logger.info("%s", prefix + (repair ? "Healed previously missing file chunk!" : "Missing file chunk would be healed with --repair!") +
                            " (" + where() + ")");
      add_reference(good.id);
      // The zero chunk may have had this file as its last user; marking it keeps it from being
      // reported as an orphan.
      mark_superseded(cur.id);
      new_list.push_back(good);
    }
    offset += good.size;
  }
  // Must come before set_chunks, since `current` refers to the item's own list. For chunks [A, B]
  // with B missing, [A, B] is saved as the healthy list and the item then gets [A, Z], where Z is
  // zeros of B's length. An existing healthy list is kept, because `current` already holds
  // replacements in that case.
  if (replaced && !has_healthy) item.set_chunks_healthy(current);
  // Once the rebuilt list equals the healthy one, no replacement is left and the second list has
  // served its purpose.
  if (has_healthy && new_list == healthy) {
    logger.info("%s", prefix + (repair ? "Completely healed previously damaged file!" : "Would completely heal damaged file with --repair!"));
    item.erase("chunks_healthy");
  }
  item.set_chunks(std::move(new_list));
  // Replacements have the length of the chunk they stand for, so a difference here does not come
  // from the repair. It is logged as a warning and does not count as an error.
  if (item.contains("size")) {
    const ChunkList& list = item.chunks();
    std::uint64_t chunks_size = 0;
    for (std::size_t i = 0; i < list.size(); ++i) chunks_size += list.size_of(i);
    const std::int64_t size = item.size();
    if (size < 0 || static_cast<std::uint64_t>(size) != chunks_size)
      logger.warning("%s", pformat("%s: %s: size inconsistency detected: size %d, chunks size %d",
                                   remove_surrogates(archive_name), path, size, chunks_size));
  }
  return false;
}

void ArchiveChecker::rebuild_refcounts() {
  Run& r = *run_;
  Manifest& manifest = *r.manifest;
  // No archive refers to the manifest, so its count would stay 0 and orphan_chunks_check would
  // delete it along with the unused objects.
  chunks_.pop(MANIFEST_ID, ChunkIndexEntry{});
  std::vector<ArchiveInfo> selected;
  if (r.options.archive) {
    std::optional<ArchiveInfo> info = manifest.archives().get(*r.options.archive);
    if (!info) {
      logger.error("Archive '%s' not found.", remove_surrogates(*r.options.archive));
      error_found_ = true;
      return;
    }
    selected.push_back(*info);
  } else {
    ArchiveFilter filter;
    filter.sort_by = r.options.sort_by;
    filter.glob = r.options.glob;
    // Zero means "no limit" in the options, so the filter's field is left unset in that case.
    if (r.options.first) filter.first = r.options.first;
    if (r.options.last) filter.last = r.options.last;
    selected = manifest.list(filter);
    if (r.options.glob && selected.empty())
      logger.warning("--glob-archives %s does not match any archives", *r.options.glob);
    if (r.options.first && selected.size() < r.options.first)
      logger.warning("--first %d archives: only found %d archives", r.options.first, selected.size());
    else if (!r.options.first && r.options.last && selected.size() < r.options.last)
      logger.warning("--last %d archives: only found %d archives", r.options.last, selected.size());
  }
  ProgressIndicatorPercent pi(static_cast<std::int64_t>(selected.size()), 0.1, 0, "Checking archives %3.1f%%",
                              "check.rebuild_refcounts");
  r.objects = cache_if_remote(*r.repository);
  std::size_t number = 0;
  for (const ArchiveInfo& info : selected) {
    pi.show();
    check_archive(info, ++number, selected.size());
  }
  pi.finish();
  // Released here because the cached item chunks are of no use after the last archive.
  r.objects.reset();
}

void ArchiveChecker::check_archive(const ArchiveInfo& info, std::size_t number, std::size_t count) {
  Run& r = *run_;
  RepositoryInterface& repo = *r.repository;
  KeyBase& key = *r.key;
  Manifest& manifest = *r.manifest;
  const bool repair = r.options.repair;
  const std::string shown = remove_surrogates(info.name);
  logger.info("%s", pformat("Analyzing archive %s (%d/%d)", shown, number, count));
  const std::string hex_id = bin_to_hex(info.id);
  // An archive whose metadata is missing or cannot be used is taken off the manifest in memory,
  // here and in the failure branches below. This becomes permanent only when finish() writes the
  // manifest, which needs repair.
  if (!in_table(info.id)) {
    logger.error("Archive metadata block %s is missing!", hex_id);
    error_found_ = true;
    manifest.archives().erase(info.name);
    return;
  }
  // The metadata may be stored under a new id at the end, leaving this one unused. If it comes out
  // unchanged, the reference added then keeps the block.
  mark_superseded(info.id);
  std::string data;
  try {
    data = key.decrypt(info.id, repo.get(info.id));
  } catch (const IntegrityError& e) {
    logger.error("Archive metadata block %s is corrupted: %s", hex_id, e.get_message());
    error_found_ = true;
    manifest.archives().erase(info.name);
    return;
  }
  msgpack::Map meta;
  // Kept only if the authentication was verified, and handed back when the metadata is packed
  // again. A new salt would change the authentication tag, and with it the id of an archive that
  // is otherwise intact.
  std::optional<std::string> salt;
  try {
    auto [map, verified, tam_salt] = key.unpack_and_verify_archive(data, /*force_tam_not_required=*/false);
    meta = std::move(map);
    if (verified) salt = std::move(tam_salt);
  } catch (const IntegrityError& e) {
    logger.error("Archive TAM authentication issue for archive %s: %s", shown, e.get_message());
    if (repair)
      logger.error("This archive will be *removed* from the manifest! It will be deleted.");
    else
      logger.error("This archive would be *removed* / *deleted* when using --repair!");
    error_found_ = true;
    manifest.archives().erase(info.name);
    return;
  }
  const msgpack::Value* version = meta.find("version");
  // An unknown version ends the whole check: its layout cannot be interpreted, so rewriting the
  // archive could destroy it.
  if (!version || !version->is_int() || version->as_int() != 1) throw Error("Unknown archive metadata version");
  std::vector<std::string> old_items;
  try {
    old_items = ArchiveItem(meta).get_items({});
  } catch (const IntegrityError& e) {
    logger.error("Archive metadata block %s is corrupted: %s", hex_id, e.get_message());
    error_found_ = true;
    manifest.archives().erase(info.name);
    return;
  }

  // The rewritten item stream.
  CheckerChunkBuffer buffer(key, [this](const std::string& id, std::string_view chunk) {
    // Chunks cut by the buffer go through the overload that takes data, so an unchanged chunk
    // gains a reference and a new one is also stored when repairing.
    add_reference(id, std::string(chunk));
  });
  const std::set<std::string>& item_keys = manifest.item_keys();
  // The item keys and the legacy "acl", which items may hold.
  std::unordered_set<std::string_view> allowed_keys(item_keys.begin(), item_keys.end());
  allowed_keys.insert("acl");
  RobustUnpacker unpacker(
      [](const msgpack::Value& v) { return v.is_map() && v.as_map().contains("path"); },
      serialized_keys(item_keys), item_stream_unpack_options(), /*keep_packed=*/true);
  std::size_t chunk_number = 0;
  // `chunk_number` is captured by reference, so it has to be the position of the chunk at fault
  // when this is called. Position 3 is shown as "[chunk: 000003_" followed by the hex id.
  auto report = [&](const std::string& message, const std::string& chunk_id) {
    error_found_ = true;
    logger.error("%s", message + pformat(" [chunk: %06d_%s]", chunk_number, bin_to_hex(chunk_id)));
  };

  std::size_t i = 0;
  bool after_gap = false;
  // Splits the list into runs of present chunks, so that a run can be requested as one stream. For
  // present, present, missing, present the runs are 0-1 and 3, with the gap reported as chunk 2. A
  // run has at least one chunk, because the test above has found chunk i present.
  while (i < old_items.size()) {
    if (!in_table(old_items[i])) {
      report("item metadata chunk missing", old_items[i]);
      ++chunk_number;
      ++i;
      after_gap = true;
      continue;
    }
    std::size_t end = i;
    while (end < old_items.size() && in_table(old_items[end])) ++end;
    std::vector<std::string> run(old_items.begin() + static_cast<std::ptrdiff_t>(i),
                                 old_items.begin() + static_cast<std::ptrdiff_t>(end));
    i = end;
    // The record cut off by the gap cannot be completed. Without a resync its first part would be
    // joined to unrelated bytes of the next run.
    if (after_gap) unpacker.resync();
    after_gap = false;
    std::unique_ptr<CachedObjectStream> stream = r.objects->get_many(run);
    for (std::size_t k = 0; k < run.size(); ++k, ++chunk_number) {
      const std::string& id = run[k];
      // Each item with the bytes it was read from when packing it gives
      // them back.
      std::vector<std::pair<Item, std::optional<std::string>>> found;
      // `found` is declared outside this block, so items unpacked before a failure in the same
      // chunk are still checked and written below.
      try {
        std::optional<CachedObject> cdata;
        // The inner block only restores the stream for the chunks after k and throws the error on;
        // the outer handlers decide whether it is a finding or ends the check. For the last chunk
        // of a run no new stream is needed.
        try {
          cdata = stream->next();
          if (!cdata) throw RepositoryObjectNotFound(bin_to_hex(id), r.key_repository.location_text());
        } catch (const ErrorBase&) {
          // The failure ended the stream: fetch the rest anew.
          stream.reset();
          if (k + 1 < run.size())
            stream = r.objects->get_many(
                std::vector<std::string>(run.begin() + static_cast<std::ptrdiff_t>(k + 1), run.end()));
          throw;
        }
        std::string plain = key.decrypt(id, cdata->data);
        try {
          unpacker.feed(plain);
          // Comes after feed(), as the plaintext is moved away here. The id has just been verified
          // against it by decrypt(), which known_id relies on.
          buffer.read_chunk(chunk_number, id, std::move(plain));
          while (std::optional<UnpackedRecord> record = unpacker.next()) {
            if (!plainly_valid_item(record->value, allowed_keys))
              if (std::optional<std::string> reason = invalid_item_reason(record->value, item_keys)) {
                report("Did not get expected metadata dict when unpacking item metadata (" + *reason + ")", id);
                continue;
              }
            try {
              // Taken out first, because the next line consumes the record.
              std::optional<std::string> packed = std::move(record->packed);
              found.emplace_back(std::move(*record).item(), std::move(packed));
            } catch (const IntegrityError& e) {
              report(e.get_message(), id);
            }
          }
        } catch (const msgpack::Error&) {
          report("Unpacker crashed while unpacking item metadata, trying to resync...", id);
          unpacker.resync();
        }
      } catch (const IntegrityError& e) {
        // A damaged chunk: what it held is lost; look for the next item
        // after it.
        report(e.get_message(), id);
        unpacker.resync();
      } catch (const RepositoryObjectNotFound& e) {
        report(e.get_message(), id);
        unpacker.resync();
      } catch (const std::exception&) {
        report("Exception while decrypting or unpacking item metadata", id);
        throw;
      }
      for (auto& [item, packed] : found) {
        // Items without a chunk list, such as directories, have nothing to verify and count as
        // unchanged. An unchanged item is written with its original bytes, which saves packing and
        // helps an intact archive come out with the chunks it had.
        const bool unchanged = !item.contains("chunks") || verify_file_chunks(info.name, item);
        if (unchanged && packed)
          buffer.add(item, *packed);
        else
          buffer.add(item);
      }
    }
  }
  // Writes out the remainder, so that buffer.chunks is complete before the new item list is made
  // from it.
  buffer.flush(/*flush=*/true);

  // Old item chunks that the new stream no longer uses end with a count of 0; marked here, they
  // are deleted as superseded and not reported as orphans. Those still in use are protected by
  // their references.
  for (const std::string& id : old_items) mark_superseded(id);
  msgpack::Array new_items;
  new_items.reserve(buffer.chunks.size());
  for (const std::string& id : buffer.chunks) new_items.emplace_back(id);
  meta.set(msgpack::Value("items"), msgpack::Value(std::move(new_items)));
  meta.make_stable();
  const std::string packed = key.pack_and_authenticate_metadata(meta, "archive", salt);
  const std::string new_id = key.id_hash(packed);
  // The metadata block needs a reference like any other chunk. For an unchanged archive this
  // brings the old block back to a count above 0, so it is not deleted.
  add_reference(new_id, packed);
  if (new_id != info.id) logger.debug("Archive %s: metadata rewritten as %s", shown, bin_to_hex(new_id));
  // The name and the time stay the same; only the id may differ.
  manifest.archives().set(info.name, new_id, info.ts);
}

void ArchiveChecker::orphan_chunks_check() {
  Run& r = *run_;
  if (!r.check_all) {
    logger.info("Orphaned objects check skipped (needs all archives checked).");
    return;
  }
  // The ids are collected first because the deletion below removes entries from chunks_, which
  // must not happen while it is being iterated.
  std::vector<std::string> unused;
  for (const auto& item : chunks_.iteritems())
    if (item.value.refcount == 0) unused.emplace_back(item.key);
  std::size_t orphaned = 0;
  // With 5 unused ids of which 2 are marked, 3 are orphans and count as an error, while the other
  // 2 are expected results of the rewriting. Repair deletes all 5.
  for (const std::string& id : unused)
    if (!r.possibly_superseded.count(id)) ++orphaned;
  if (orphaned) {
    logger.error("%d orphaned objects found!", orphaned);
    error_found_ = true;
  }
  if (r.options.repair && !unused.empty()) {
    logger.info("Deleting %d orphaned and %d superseded objects...", orphaned, unused.size() - orphaned);
    for (const std::string& id : unused) {
      // Sent without waiting for the answer, which saves a round trip for each object on a remote
      // repository; the loop below picks up the answers that have arrived.
      r.repository->delete_(id, /*wait=*/false);
      while (r.repository->async_response(/*wait=*/false)) {
      }
      chunks_.pop(id, ChunkIndexEntry{});
    }
    logger.info("Finished deleting orphaned/superseded objects.");
  }
}

void ArchiveChecker::finish() {
  Run& r = *run_;
  if (!r.options.repair) return;
  logger.info("Writing Manifest.");
  // The manifest is written last, when the archives' new ids are in it and the objects they name
  // have been sent to the repository.
  r.manifest->write();
  logger.info("Committing repo.");
  // Waits for the outstanding answers to the earlier stores and deletes, so that a failure among
  // them surfaces here and prevents the commit.
  while (r.repository->async_response(/*wait=*/true)) {
  }
  r.repository->commit(r.options.save_space, /*compact=*/false);
}

}  // namespace vorn
