// Storing the chunks of one file with compression and encryption on worker
// threads.
//
// Storing a new chunk costs its id hash, the cache lookup, compression,
// encryption with the MAC, and the repository write. Only compression and
// encryption can move elsewhere: the id decides deduplication, and the
// cache and the repository belong to the backup's own thread. So the
// pipeline hashes and looks up each chunk on the caller's thread; a new
// chunk gets its counters reserved there (KeyBase::reserve_encryption) and
// is compressed and encrypted on a worker (or on the caller's thread while
// it waits), and its envelope is stored on the caller's thread, in the order
// the chunks came, when it is ready.
//
// The chunk list of the file is appended to at once, in order. The entry of
// a chunk that is being encrypted is a placeholder (its stored size still 0)
// until settle_all() (or a later store()) has stored it; only then is the
// chunk in the repository and the cache, with its reference. So the owner of
// the list settles before it uses the list (adding the item, a part file)
// and, when a failure ends the file, releases only the settled entries.
//
// What runs where is the only difference from storing chunk by chunk: every
// chunk is still stored exactly once per repository, duplicates within the
// file included (a chunk whose twin is still being encrypted waits for it),
// and the statistics and reference counts come out the same.
//
// Small chunks, and compressors whose output may be far larger than the data
// (obfuscation, which would reserve counters for the largest object each
// time), are stored on the caller's thread at once: a hand-off would cost
// more than it saves.
//
// Threads: one owner thread calls everything. Destruction drops the work not
// yet settled (waiting for the jobs running): those chunks were neither
// stored nor entered, and the counters reserved for them stay unused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/statistics.h"
#include "cache/cache.h"
#include "chunker.h"
#include "crypto/key.h"
#include "helpers/ordered_executor.h"
#include "item.h"

namespace vorn {

class RepositoryInterface;

// Chunks smaller than this are stored on the caller's thread.
inline constexpr std::size_t PARALLEL_STORE_MIN_SIZE = 64 * 1024;
// Plaintext bytes handed to workers and not yet stored, at most (one chunk
// more when a single chunk is larger).
inline constexpr std::size_t PARALLEL_STORE_MAX_INFLIGHT_BYTES = 16 * 1024 * 1024;

class ChunkStorePipeline {
 public:
  // `key`, `cache`, `repository` (whose pending answers are collected after
  // every stored chunk, without waiting), `stats` and `entries` must outlive
  // the pipeline. `threads` workers (0: everything on the caller's thread;
  // none is started before the first chunk that goes to one).
  ChunkStorePipeline(KeyBase& key, CacheBase& cache, RepositoryInterface& repository, Statistics& stats,
                     ChunkList& entries, std::size_t threads);
  ~ChunkStorePipeline();
  ChunkStorePipeline(const ChunkStorePipeline&) = delete;
  ChunkStorePipeline& operator=(const ChunkStorePipeline&) = delete;

  // Appends the entry of `chunk` to the list: complete for a known chunk
  // (one reference more) and for one stored at once, a placeholder for one
  // handed to a worker. The chunk's data must stay valid until the next
  // call; data the pipeline keeps longer is shared through Chunk::keep or
  // copied. Stores the chunks whose encryption finished meanwhile, and
  // waits for the oldest when too much is in flight. Throws what hashing,
  // the cache, the key and the repository throw (Error "chunk has same id
  // ..." among them); the list then holds the entries appended so far.
  void store(const Chunk& chunk);

  // Stores every chunk still in flight, in order, completing its entry.
  // Throws what encryption or storing throws; the entries not stored then
  // stay placeholders.
  void settle_all();

  // Whether entry `index` of the list is a placeholder not yet stored.
  bool unsettled(std::size_t index) const;

 private:
  struct InFlight {
    std::size_t index;
    std::string id;
    std::uint64_t size;
  };

  void start_workers();
  void settle_one();
  void settle_ready();

  KeyBase& key_;
  CacheBase& cache_;
  RepositoryInterface& repository_;
  Statistics& stats_;
  ChunkList& entries_;
  std::size_t threads_;
  std::vector<std::unique_ptr<Encryptor>> encryptors_;
  // Oldest first, the order of the executor's results.
  std::deque<InFlight> in_flight_;
  std::unordered_set<std::string> in_flight_ids_;
  std::size_t in_flight_bytes_ = 0;
  // Last: destroyed first, so that no job runs while the rest goes.
  std::unique_ptr<OrderedExecutor<std::string>> executor_;
};

}  // namespace vorn
