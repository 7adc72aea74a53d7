// The client-side cache of one repository: the chunks index (reference
// count, plaintext size and stored size of every object, so that writers
// deduplicate without asking the repository), the files cache (to skip
// unchanged files) and a configuration tying both to one repository and
// manifest state. Writers store chunks only through the cache, which keeps
// the reference counts.
//
// Cache directory (by default the repository id in hex inside the cache base
// directory):
//   README, config (CacheConfig), chunks (ChunkIndex, integrity-checked),
//   files or files.SUFFIX (FilesCache, integrity-checked), chunks.archive.d
//   (per-archive indexes of the synchronization), pre12-meta (JSON map),
//   lock (the cache lock), txn.active / txn.tmp (transaction copies).
//
// Transactions: every change happens inside one. begin_txn copies config,
// chunks and the files cache into "txn.tmp" and renames it to "txn.active";
// commit writes the new files and then renames "txn.active" away; rollback
// copies the saved files back. A crash at any point therefore leaves either
// the old state (restored by the rollback of the next open) or the new one,
// never a mix. All file-system calls go through platform::current_fs().
//
// Threads: one thread; the cache lock keeps other processes out.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/statistics.h"
#include "cache/cache_config.h"
#include "cache/archive_sync.h"
#include "cache/files_cache.h"
#include "cache/security_manager.h"
#include "hashindex.h"
#include "helpers/json.h"
#include "item.h"

namespace vorn {

class KeyBase;
class Manifest;
class RepositoryInterface;

// Options of opening a cache.
struct CacheOptions {
  // The cache directory; absent: get_cache_dir()/REPOSITORY-ID-HEX.
  std::optional<std::string> path = std::nullopt;
  // Bring the chunks index up to date when the manifest changed.
  bool sync = true;
  bool warn_if_unencrypted = true;
  // Progress messages of transactions.
  bool progress = false;
  // Seconds to wait for the cache lock; absent: for ever.
  std::optional<double> lock_wait = std::nullopt;
  // Files cache mode letters (see files_cache.h); commands other than
  // create use "d".
  std::string cache_mode = "d";
  bool consider_part_files = false;
  // Binary size units in the text form.
  bool iec = false;
  // The repository's canonical location, recorded as previous_location.
  std::optional<std::string> location = std::nullopt;
  // Cache::open only: an out-of-date (or missing) local cache is not
  // synchronized; an AdHocCache is used instead (create --no-cache-sync).
  bool permit_adhoc_cache = false;
};

// Totals of the cache (stats()).
struct CacheSummary {
  std::uint64_t total_size = 0;
  std::uint64_t total_csize = 0;
  std::uint64_t unique_size = 0;
  std::uint64_t unique_csize = 0;
  std::uint64_t total_unique_chunks = 0;
  std::uint64_t total_chunks = 0;
  bool operator==(const CacheSummary&) const = default;
};

// The operations every cache kind offers.
class CacheBase {
 public:
  virtual ~CacheBase() = default;

  // Stores a chunk unless it is known: encrypts `chunk` (the plaintext)
  // with the key, puts it into the repository (`wait` passed on) and enters
  // it with one reference; a known chunk only gets one reference more
  // (unless `overwrite`, which stores it again: recompression). Updates
  // `stats`. Begins a transaction when none is active.
  virtual ChunkListEntry add_chunk(const std::string& id, std::string_view chunk, Statistics& stats,
                                   bool overwrite = false, bool wait = true) = 0;
  // add_chunk for a chunk encrypted elsewhere: `envelope` is the key's
  // envelope (an Encryptor's) of `size` plaintext bytes named `id`. Stored
  // and entered with one reference, unless the chunk is known by now, which
  // then only gets one reference more and `envelope` is dropped.
  virtual ChunkListEntry add_encrypted_chunk(const std::string& id, std::uint64_t size, const std::string& envelope,
                                             Statistics& stats, bool wait = true) = 0;
  // The reference count (0: unknown). Error "chunk has same id [%r], but
  // different size (stored: %d new: %d)!" when `size` differs from the
  // recorded size.
  virtual std::uint32_t seen_chunk(const std::string& id, std::optional<std::uint64_t> size = std::nullopt) = 0;
  // One reference more (HashIndexKeyError for an unknown id); updates
  // `stats` with the recorded sizes, not unique.
  virtual ChunkListEntry chunk_incref(const std::string& id, Statistics& stats,
                                      std::optional<std::uint64_t> size = std::nullopt, bool part = false) = 0;
  // One reference less; at zero the entry goes and the object is deleted
  // from the repository (`wait` passed on); `stats` gets the negated sizes
  // (unique when deleted).
  virtual void chunk_decref(const std::string& id, Statistics& stats, bool wait = true, bool part = false) = 0;

  // Files cache lookup and update (see FilesCache).
  virtual FileLookup file_known_and_unchanged(std::string_view hashed_path, const PathHasher& path_hash,
                                              const struct stat& st) = 0;
  virtual void memorize_file(std::string_view hashed_path, const PathHasher& path_hash, const struct stat& st,
                             const std::vector<std::string>& chunk_ids) = 0;
  // Whether file_known_and_unchanged answers "unknown" for every file it
  // is asked about, until memorize_file adds one: there is no files cache
  // (disabled, ad-hoc cache), rechunking is enforced, or it is empty (a
  // first backup). A query that counts and changes nothing; false when
  // unsure.
  virtual bool files_cache_knows_nothing() const { return false; }
  // The same with the ids of a chunk list (without a copy of them all).
  virtual void memorize_file(std::string_view hashed_path, const PathHasher& path_hash, const struct stat& st,
                             const ChunkList& chunks) {
    memorize_file(hashed_path, path_hash, st, chunks.ids());
  }

  virtual void begin_txn() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;

  virtual CacheSummary stats() = 0;
  virtual std::uint64_t chunks_stored_size() = 0;
  // The four-line summary (see LocalCache::text()).
  virtual std::string text() = 0;

  // Releases the cache without committing. Idempotent; never throws
  // (failures are logged).
  virtual void close() noexcept = 0;
};

class LocalCache : public CacheBase {
 public:
  // Opens (creating when needed) the cache directory and locks it. A
  // missing or unreadable configuration, chunks index or files cache costs
  // a rebuild (warnings), nothing more. Throws Error "%s Does not look like
  // a Vorn cache" for a path that is not a directory, the version error of
  // CacheConfig, LockTimeout,
  // the errors of synchronizing (see archive_sync.h) and those of the
  // security checks (see security_manager.h); on any error nothing stays locked. `repository`, `key` and
  // `manifest` must outlive the cache.
  LocalCache(RepositoryInterface& repository, KeyBase& key, Manifest& manifest, CacheOptions options = {});
  // close(), without committing.
  ~LocalCache() override;
  LocalCache(const LocalCache&) = delete;
  LocalCache& operator=(const LocalCache&) = delete;

  ChunkListEntry add_chunk(const std::string& id, std::string_view chunk, Statistics& stats, bool overwrite = false,
                           bool wait = true) override;
  ChunkListEntry add_encrypted_chunk(const std::string& id, std::uint64_t size, const std::string& envelope,
                                     Statistics& stats, bool wait = true) override;
  std::uint32_t seen_chunk(const std::string& id, std::optional<std::uint64_t> size = std::nullopt) override;
  ChunkListEntry chunk_incref(const std::string& id, Statistics& stats, std::optional<std::uint64_t> size = std::nullopt,
                              bool part = false) override;
  void chunk_decref(const std::string& id, Statistics& stats, bool wait = true, bool part = false) override;

  FileLookup file_known_and_unchanged(std::string_view hashed_path, const PathHasher& path_hash,
                                      const struct stat& st) override;
  void memorize_file(std::string_view hashed_path, const PathHasher& path_hash, const struct stat& st,
                     const std::vector<std::string>& chunk_ids) override;
  void memorize_file(std::string_view hashed_path, const PathHasher& path_hash, const struct stat& st,
                     const ChunkList& chunks) override;
  bool files_cache_knows_nothing() const override;

  void begin_txn() override;
  // Writes files cache, chunks and configuration (recording the manifest)
  // and ends the transaction. Without an active transaction it only records
  // a manifest that changed since the cache was opened in step with it;
  // otherwise nothing.
  void commit() override;
  // Restores the state of the last commit and reloads everything.
  void rollback() override;

  // The index totals, with total size and stored size replaced by the sums
  // over the archives' statistics (pre12-meta) when those are known for
  // every archive of the manifest.
  CacheSummary stats() override;
  std::uint64_t chunks_stored_size() override;
  // "All archives:", sizes; empty line; chunk header; "Chunk index:" counts.
  std::string text() override;
  void close() noexcept override;

  // Discards the cache contents (index, files cache, per-archive indexes,
  // recorded manifest and features) and saves that state.
  void wipe_cache();
  // Begins a transaction and rebuilds the chunks index from the
  // repository's archives (see archive_sync.h); the caller commits.
  void sync();
  // Counters of the last sync() of this cache (debug output and tests).
  const SyncCounters& sync_counters() const { return sync_counters_; }
  SecurityManager& security() { return *security_; }

  // ---- for synchronizers, commands and tests ----
  const std::string& path() const { return path_; }
  ChunkIndex& chunks() { return chunks_; }
  FilesCache* files() { return files_ ? &*files_ : nullptr; }
  CacheConfig& config() { return *config_; }
  bool txn_active() const { return txn_active_; }
  bool do_cache() const { return do_cache_; }
  const std::string& cache_mode() const { return options_.cache_mode; }
  RepositoryInterface& repository() { return repository_; }
  KeyBase& key() { return key_; }
  Manifest& manifest() { return manifest_; }
  // archive id hex -> raw statistics, saved to "pre12-meta" on close.
  Json& pre12_meta() { return pre12_meta_; }
  const std::string& files_cache_name() const { return files_name_; }

 private:
  void create();
  void open();
  void do_open();
  void check_cache_compatibility_and_update();
  void write_chunks_and_files(bool write_files);
  void save_pre12_meta() noexcept;

  RepositoryInterface& repository_;
  KeyBase& key_;
  Manifest& manifest_;
  CacheOptions options_;
  std::string path_;
  std::string files_name_;
  std::int64_t ttl_;
  std::unique_ptr<CacheConfig> config_;
  ChunkIndex chunks_;
  std::optional<FilesCache> files_;
  bool txn_active_ = false;
  // The recorded manifest was the repository's when the cache was opened
  // (after any synchronization).
  bool in_sync_ = false;
  bool do_cache_ = false;
  Json pre12_meta_ = Json::object();
  std::unique_ptr<SecurityManager> security_;
  SyncCounters sync_counters_;
  bool closed_ = false;
};

// The facade commands open.
class Cache {
 public:
  // A LocalCache, brought up to date with the repository when needed.
  // With options.permit_adhoc_cache: the LocalCache only when its
  // configuration exists and records the current manifest (read under the
  // cache lock), else an AdHocCache (see adhoc_cache.h).
  static std::unique_ptr<CacheBase> open(RepositoryInterface& repository, KeyBase& key, Manifest& manifest,
                                         CacheOptions options = {});
  // The default cache directory of a repository.
  static std::string default_path(const RepositoryInterface& repository);
  // Breaks the cache lock, whoever holds it.
  static void break_lock(const RepositoryInterface& repository, std::optional<std::string> path = std::nullopt);
  // Removes the configuration file, then the whole directory; nothing when
  // there is no configuration file.
  static void destroy(const RepositoryInterface& repository, std::optional<std::string> path = std::nullopt);
};

}  // namespace vorn
