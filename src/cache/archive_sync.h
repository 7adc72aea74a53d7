// Rebuilding the cache's chunks index from the repository's archives.
//
// The chunks index must count exactly the references the archives hold:
// one for each archive's metadata object, one for each of its item-stream
// chunks and one for every entry of every item's chunk list. When the
// manifest changed since the cache was committed (another client wrote, a
// run died between the repository's and the cache's commit, the cache was
// wiped), the synchronization recomputes the whole index.
//
// Per-archive indexes ("chunks.archive.d/ID.compact" with a detached
// integrity record, ID being the archive metadata id in hex) keep the cost
// of a resynchronization proportional to the archives added since the last
// one. They are written only when complete (ID.tmp renamed), deleted when
// their archive left the repository, and rebuilt when corrupt (with a
// warning exit code). VORN_USE_CHUNKS_ARCHIVE=no (the cache's do_cache()
// false) builds the index straight from all archives and keeps no files.
#pragma once

#include <cstdint>
#include <string>

#include "hashindex.h"

namespace vorn {

class KeyBase;
class LocalCache;
class ObjectCache;
class RepositoryInterface;

// Counters of one synchronization (debug output and tests).
struct SyncCounters {
  std::uint64_t archives = 0;
  std::uint64_t cached = 0;     // archives whose index was read from disk
  std::uint64_t built = 0;      // archives whose index was fetched and built
  std::uint64_t removed = 0;    // per-archive indexes of archives that are gone
  std::uint64_t metadata_bytes = 0;
  std::uint64_t metadata_chunks = 0;
  std::uint64_t fetched_chunks = 0;  // fetched to learn stored sizes
  std::uint64_t fetched_bytes = 0;
  std::uint64_t compact_saved = 0;
};

// Begins a cache transaction and replaces cache.chunks() by the merged
// index of every archive of cache.manifest(); the caller commits. Throws
// the manifest's feature error when reading is not supported, and the
// repository's and key's errors (missing or damaged objects): a repository
// that cannot be read completely cannot give correct counts. Called through
// LocalCache::sync().
void sync_chunks_index(LocalCache& cache, SyncCounters& counters);

// Adds the references of one archive (metadata object `archive_id`) to
// `index`: (1, plaintext size, stored size) for the metadata object and
// each item-stream chunk, and every chunk-list entry of every item. Error
// "Unknown archive metadata version" for a version other than 1.
// `reader` is a decrypting object cache (ObjectCacheOptions::decrypted_cache
// = &key) over the repository; the item-stream chunks are requested
// together. The overload with a repository opens such a reader itself.
void add_archive_references(ObjectCache& reader, KeyBase& key, const std::string& archive_id, ChunkIndex& index,
                            std::uint64_t* metadata_bytes = nullptr, std::uint64_t* metadata_chunks = nullptr);
void add_archive_references(RepositoryInterface& repository, KeyBase& key, const std::string& archive_id,
                            ChunkIndex& index, std::uint64_t* metadata_bytes = nullptr,
                            std::uint64_t* metadata_chunks = nullptr);

}  // namespace vorn
