// An archive of a repository: the stream of item records of one backup run
// plus one authenticated metadata object entered into the manifest.
//
// Writing (create = true): items are appended to the item-stream buffer
// (see chunk_buffer.h), which stores the stream's chunks through the cache;
// save() stores the metadata object and commits manifest, repository and
// cache, in that order. A crash (or an exception) before the repository
// commit leaves no trace of the archive once the caller rolls back; a crash
// between the repository commit and the cache commit is healed by the
// cache's rollback and resynchronization at its next open. Checkpoints
// (write_checkpoint) commit the stream so far under a checkpoint name that
// the next checkpoint or the final save removes again.
//
// Stored metadata object (an ArchiveItem packed with sorted keys and a TAM
// of context "archive"): version 1, name, comment, items (stream chunk
// ids), cmdline, hostname, username, time and time_end (naive UTC
// "%Y-%m-%dT%H:%M:%S.%f"), chunker_params, the raw statistics size, csize,
// nfiles, size_parts, csize_parts, nfiles_parts, plus any additional
// metadata the caller gives (the recreate_* keys).
//
// Loading (create = false): the metadata object named in the manifest is
// read, decrypted with its id checked and its TAM verified without
// requiring one (tam_verified() records the outcome; a present but wrong
// TAM fails). Reading the item stream is the reader's business.
//
// Ownership: the repository, key, manifest and cache belong to the caller
// and must outlive the archive. The archive is neither copyable nor
// movable (its item-stream buffer refers to its statistics).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/chunk_buffer.h"
#include "archive/statistics.h"
#include "chunker.h"
#include "helpers/errors.h"
#include "helpers/json.h"
#include "helpers/msgpack.h"
#include "helpers/time.h"
#include "item.h"

namespace vorn {

class CacheBase;
class KeyBase;
class Manifest;
class RepositoryInterface;

// Options of an Archive (the file-metadata switches are read by the file
// processors and the extraction).
struct ArchiveOptions {
  // Seconds between checkpoints (the file processors ask for them).
  double checkpoint_interval = 1800;
  bool numeric_ids = false;
  bool noatime = false;
  bool noctime = false;
  bool nobirthtime = false;
  bool noflags = false;
  bool noacls = false;
  bool noxattrs = false;
  // Show the progress line while items are added.
  bool progress = false;
  // The file chunker parameters, recorded in the metadata.
  ChunkerParams chunker_params = CHUNKER_PARAMS;
  // Start time and the monotonic clock read with it: both or neither
  // (std::logic_error otherwise); absent: now.
  std::optional<Instant> start = std::nullopt;
  std::optional<std::chrono::steady_clock::time_point> start_monotonic = std::nullopt;
  // End time; absent: now (save() sets it again).
  std::optional<Instant> end = std::nullopt;
  // JSON progress lines, binary size units.
  bool log_json = false;
  bool iec = false;
  // The recorded command line (program name first, arguments as the user
  // typed them, raw bytes); absent: process_argv().
  std::optional<std::vector<std::string>> cmdline = std::nullopt;
  // Whether readers see the items of part files.
  bool consider_part_files = false;
};

class ReadAhead;

class Archive {
 public:
  using AlreadyExists = ArchiveAlreadyExists;
  using DoesNotExist = ArchiveDoesNotExist;
  using IncompatibleFilesystemEncodingError = ArchiveIncompatibleFilesystemEncodingError;
  using MonotonicClock = std::chrono::steady_clock;
  // (inode, device) of a file with several links -> archive path of its
  // first occurrence.
  using HardLinks = std::map<std::pair<ino_t, dev_t>, std::string>;

  // `name` is text (UTF-8, undecodable bytes carried as escaped code
  // points; raw bytes are accepted too).
  //
  // create = true: a new archive, written through `cache` (required:
  // std::invalid_argument when null). Throws AlreadyExists when the
  // manifest holds the name; std::logic_error when only one of
  // options.start and options.start_monotonic is given.
  //
  // create = false: loads the archive; `cache` may be null (then set_meta
  // and rename are unavailable). Throws DoesNotExist when the manifest does
  // not hold the name; Repository.ObjectNotFound, IntegrityError (damaged
  // object, wrong id, ArchiveTAMInvalid, malformed metadata) and Error
  // "Unknown archive metadata version" for what the stored object holds.
  //
  // Both: SystemError when the current directory cannot be determined.
  Archive(RepositoryInterface& repository, KeyBase& key, Manifest& manifest, std::string name, CacheBase* cache,
          bool create, ArchiveOptions options = {});
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // ---- writing ----

  // Appends an item to the stream. With `show_progress` and the progress
  // option, the progress line of `stats` (default: the archive's) is shown
  // at most every 0.2 seconds first. std::logic_error unless creating.
  void add_item(const Item& item, bool show_progress = true, Statistics* stats = nullptr);

  // Commits the state so far as the archive checkpoint_name(), removes
  // that name from the in-memory manifest again and drops the cache's
  // reference to its metadata object, so that the next checkpoint or the
  // final save writes a manifest without it and deletes the object. Throws
  // what save() throws.
  void write_checkpoint();

  // Finishes the archive under `name` (default: the archive's name):
  // flushes the item stream completely; sets the times (without
  // `timestamp`: end = now, start = end - measured duration; with it:
  // start = timestamp, end = timestamp + measured duration); stores the
  // metadata (raw statistics from `stats`, default the archive's; the keys
  // of `additional_metadata` merged in) through the cache; waits for every
  // pending repository answer; enters the archive into the manifest, writes
  // it, commits the repository without compaction and commits the cache.
  //
  // Throws AlreadyExists when the manifest holds the name (nothing is
  // written then); Error "<text> - archive too big (issue #1473)!" when the
  // metadata object exceeds the largest object; otherwise what the cache,
  // repository and manifest throw. After a failure before the repository
  // commit the caller must roll back repository and cache (leaving their
  // scopes does). A failure of the cache commit, after the repository
  // commit, passes on as well, after a warning that the archive is safe.
  void save(std::optional<std::string> name = std::nullopt, std::optional<std::string> comment = std::nullopt,
            std::optional<Instant> timestamp = std::nullopt, const Statistics* stats = nullptr,
            const msgpack::Map& additional_metadata = msgpack::Map());

  // Rewrites one field of the saved metadata: reloads the object (its TAM
  // must not be invalid), sets `key` to `value`, packs and authenticates it
  // again (fresh salt), stores it through the cache, points the manifest
  // entry of the archive's name at the new id (time kept), drops the
  // reference to the old object and takes the new id. The caller writes
  // the manifest and commits. std::logic_error without a cache or before
  // the archive was saved or loaded; IntegrityError for a value of the
  // wrong type for the key.
  void set_meta(std::string_view key, msgpack::Value value);

  // Renames the archive: AlreadyExists when the manifest holds `new_name`;
  // otherwise the name is taken, set_meta("name", ...) enters it under the
  // new name and the old entry is removed. The caller writes the manifest
  // and commits.
  void rename(const std::string& new_name);

  // Deletes the archive: drops one reference (through the cache, which
  // deletes an object from the repository when its last reference goes) of
  // every item-stream chunk, of every chunk listed by its items and of the
  // metadata object, and removes its manifest entry. The caller writes the
  // manifest and commits repository and cache (or rolls both back).
  // `stats` receives the negated sizes of the dropped references (part
  // files into the part counters unless the consider_part_files option is
  // set). `progress` shows "Decrementing references %3.0f%%" per stream
  // chunk.
  //
  // Throws ChunksIndexError for a chunk missing from the cache's index (at
  // every force level: the index cannot be trusted). At `forced` 0, a
  // missing object (Repository.ObjectNotFound), an item-stream chunk that
  // does not decrypt or unpack and a record that is not a valid item are
  // raised; at 1 or more they are logged as errors (a bad record is
  // skipped, a bad stream or a missing object ends the scan), the rest of
  // the deletion goes on, and the warnings "forced deletion succeeded, but
  // the deleted archive was corrupted." and "vorn check --repair is
  // required to free all space." are logged and counted (warning exit
  // code). std::logic_error without a cache or without loaded metadata.
  void delete_(Statistics& stats, bool progress = false, int forced = 0);

  // ---- summary ----

  // {"name", "id" (hex), "start", "end" (local time, ISO 8601 text),
  //  "duration" (seconds), "stats" (as_dict), "limits":
  //  {"max_archive_size": stored size of the metadata object /
  //  MAX_DATA_SIZE}, "command_line" (list)}; a loaded archive adds
  // "hostname", "username", "comment" and "chunker_params" (normalized
  // list, "" when absent). Statistics: the run's while creating; for a
  // loaded archive `computed` (the caller's statistics computed over the
  // archive) or, when absent, the counts stored in the metadata.
  Json info(const Statistics* computed = nullptr) const;
  // The eight summary lines (no final newline): "Repository: " +
  // `location` (canonical), "Archive name: ", "Archive fingerprint: ",
  // "Time (start): ", "Time (end):   ", "Duration: ", "Number of files: ",
  // "Utilization of max. archive size: " (whole percent).
  std::string info_text(std::string_view location, const Statistics* computed = nullptr) const;

  // Start and end time: from the metadata once saved or loaded, else the
  // run's.
  Instant ts() const;
  Instant ts_end() const;
  // The metadata id in hex ("" before the archive was saved).
  std::string fpr() const;
  // end - start of the run (creating), or of the stored times (loaded).
  // Format with format_timedelta.
  std::chrono::nanoseconds duration() const;
  // time_end - time of the metadata; std::logic_error without metadata.
  std::chrono::nanoseconds duration_from_meta() const;

  // ---- accessors ----

  const std::string& name() const { return name_; }
  // The 32-byte metadata object id; empty before the first save.
  const std::string& id() const { return id_; }
  const std::string& checkpoint_name() const { return checkpoint_name_; }
  // Empty when no comment was given or stored.
  const std::string& comment() const { return comment_; }
  bool creating() const { return create_; }
  bool has_metadata() const { return metadata_.has_value(); }
  // The saved or loaded metadata; std::logic_error before either.
  const ArchiveItem& metadata() const;
  // Whether the loaded metadata's TAM verified (true after saving).
  bool tam_verified() const { return tam_verified_; }
  // The recorded command line: the arguments being recorded while
  // creating, the stored ones after loading, as text (undecodable bytes
  // carried as escaped code points).
  std::vector<std::string> cmdline() const;
  // Stored (enveloped) size of the metadata object; 0 before saving.
  std::uint64_t metadata_stored_size() const { return metadata_csize_; }
  Instant start() const { return start_; }
  Instant end() const { return end_; }
  const ArchiveOptions& options() const { return options_; }
  ChunkBuffer* items_buffer() { return items_buffer_.get(); }
  RepositoryInterface& repository() const { return repository_; }
  KeyBase& key() const { return key_; }
  Manifest& manifest() const { return manifest_; }
  CacheBase* cache() const { return cache_; }

  // Keys merged into the metadata of every checkpoint of this archive
  // (recreate marks its working archives with the id of their source, so
  // that a later run can tell its own leftovers from other archives).
  msgpack::Map checkpoint_metadata;

  // The times the summary (info, info_text) shows for an archive being
  // written; save() sets them from the run, a caller reporting on the run
  // afterwards may set what it measured.
  void set_run_times(Instant start, Instant end) {
    start_ = start;
    end_ = end;
  }

  // The run's statistics (sizes of the chunks referenced while writing).
  Statistics stats;
  // See HardLinks; filled by the file processors.
  HardLinks hard_links;
  // The current directory at construction (bytes): the extraction
  // destination.
  std::string cwd;

  // The read-ahead that every reader of this archive's content shares, so
  // that what one announces (extraction's item stream) another takes (the
  // extractor). Made on first use.
  const std::shared_ptr<ReadAhead>& read_ahead() const;

 private:
  // Reads, decrypts and verifies the metadata object `id` and returns it
  // with whether its TAM verified and its stored size.
  struct LoadedMeta {
    ArchiveItem metadata;
    bool verified;
    std::uint64_t stored_size;
  };
  LoadedMeta load_meta(const std::string& id) const;
  void load(const std::string& id);
  void require_creating(const char* what) const;
  Statistics summary_stats(const Statistics* computed) const;

  RepositoryInterface& repository_;
  KeyBase& key_;
  Manifest& manifest_;
  CacheBase* cache_;
  bool create_;
  ArchiveOptions options_;
  std::string name_;
  std::string checkpoint_name_;
  std::string comment_;
  std::string id_;
  std::vector<std::string> cmdline_;  // raw bytes
  std::optional<ArchiveItem> metadata_;
  bool tam_verified_ = false;
  std::uint64_t metadata_csize_ = 0;
  Instant start_;
  MonotonicClock::time_point start_monotonic_;
  Instant end_;
  std::unique_ptr<CacheChunkBuffer> items_buffer_;
  mutable std::shared_ptr<ReadAhead> read_ahead_;
};

}  // namespace vorn
