// The cache of `create --no-cache-sync`: no synchronization, nothing kept
// on disk.
//
// At the first chunk operation it lists every object id of the repository
// (only ids, about 34 bytes each, never contents) and gives each one the
// entry (MAX_VALUE references, size 0, stored size 0): such a chunk is
// known, so it is never stored again, and its reference count can never
// reach zero, so deleting through this cache never deletes a chunk that
// existed before the run. Chunks stored during the run are counted
// exactly. Sizes of pre-existing chunks are learnt from the caller where it
// knows them (seen_chunk with a size); their stored size stays 0, which the
// next synchronization of a local cache fills in from the repository.
//
// The files cache is not available: every file is read again.
// commit() records manifest and key with the security manager and writes
// nothing else. One thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cache/cache.h"

namespace vorn {

struct AdHocCacheOptions {
  bool warn_if_unencrypted = true;
  std::optional<double> lock_wait = std::nullopt;
  bool consider_part_files = false;
  bool iec = false;
};

class AdHocCache : public CacheBase {
 public:
  // Runs the security checks (assert_secure) and warns that the feature is
  // experimental. `repository`, `key` and `manifest` must outlive it.
  AdHocCache(RepositoryInterface& repository, KeyBase& key, Manifest& manifest, AdHocCacheOptions options = {});

  // Overwriting is a programming error (std::logic_error): recreate needs
  // a local cache.
  ChunkListEntry add_chunk(const std::string& id, std::string_view chunk, Statistics& stats, bool overwrite = false,
                           bool wait = true) override;
  ChunkListEntry add_encrypted_chunk(const std::string& id, std::uint64_t size, const std::string& envelope,
                                     Statistics& stats, bool wait = true) override;
  // Records `size` for a known chunk whose size is not known yet.
  std::uint32_t seen_chunk(const std::string& id, std::optional<std::uint64_t> size = std::nullopt) override;
  // The size is the recorded one, or `size` when none is recorded (one of
  // them must be non-zero: std::logic_error otherwise).
  ChunkListEntry chunk_incref(const std::string& id, Statistics& stats, std::optional<std::uint64_t> size = std::nullopt,
                              bool part = false) override;
  void chunk_decref(const std::string& id, Statistics& stats, bool wait = true, bool part = false) override;

  // Always "not known"; memorizing does nothing.
  FileLookup file_known_and_unchanged(std::string_view hashed_path, const PathHasher& path_hash,
                                      const struct stat& st) override;
  // It has no files cache.
  bool files_cache_knows_nothing() const override { return true; }
  void memorize_file(std::string_view hashed_path, const PathHasher& path_hash, const struct stat& st,
                     const std::vector<std::string>& chunk_ids) override;

  // Downloads the repository's list of ids.
  void begin_txn() override;
  void commit() override;
  void rollback() override;

  // Totals over the index; a chunk that existed before the run (whose
  // reference count is unknown) counts as one reference.
  CacheSummary stats() override;
  std::uint64_t chunks_stored_size() override;
  // "All archives:" with three "unknown" fields; empty line; chunk header;
  // "Chunk index:" with the unique chunks and "unknown".
  std::string text() override;
  void close() noexcept override {}

  // For tests: the index of this run (empty before the first operation).
  ChunkIndex& chunks() { return chunks_; }

 private:
  RepositoryInterface& repository_;
  KeyBase& key_;
  Manifest& manifest_;
  AdHocCacheOptions options_;
  std::unique_ptr<SecurityManager> security_;
  ChunkIndex chunks_;
  bool txn_active_ = false;
};

}  // namespace vorn
