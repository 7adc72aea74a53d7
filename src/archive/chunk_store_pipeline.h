// Storing chunks with compression and encryption on worker threads.
//
// Storing a new chunk costs its id hash, the cache lookup, compression,
// encryption with the MAC, and the repository write. Only compression and
// encryption can move elsewhere: the id decides deduplication, and the
// cache and the repository belong to the backup's own thread. So the
// pipeline looks each chunk up on the caller's thread; a new chunk gets its
// counters reserved there (KeyBase::reserve_encryption) and is compressed
// and encrypted on a worker (or on the caller's thread while it waits), and
// its envelope is stored on the caller's thread, in the order the chunks
// came, once it is ready.
//
// store() returns the chunk's list entry at once. For a chunk handed to a
// worker the entry is a placeholder: its stored size is 0 (no envelope is
// empty) until the chunk is stored; only then is it in the repository and
// the cache, with its reference. Chunks are numbered in the order they are
// handed off (submitted()); a chunk is stored once settled() has passed its
// number. complete() fills the stored sizes of placeholders in a list whose
// chunks are stored. A placeholder belongs to the list it was returned for:
// a later twin of a chunk in flight waits for it and is then only one more
// reference, so no two lists share a placeholder.
//
// What runs where is the only difference from storing chunk by chunk: every
// chunk is stored exactly once per repository, and the statistics and
// reference counts come out the same.
//
// Small chunks, and compressors whose output may be far larger than the data
// (obfuscation, which would reserve counters for the largest object each
// time), are stored on the caller's thread at once: a hand-off would cost
// more than it saves.
//
// Failures: a chunk that cannot be encrypted or stored makes the pipeline
// fail for good: that call and every later one throw that first error
// again, as itself (so its kind, a full disk say, decides how the command
// ends), since lists holding its placeholder can never be completed.
//
// Threads: one owner thread calls everything. Destruction drops the work not
// yet settled (waiting for the jobs running): those chunks were neither
// stored nor entered, and the counters reserved for them stay unused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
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
  // `key`, `cache` and `repository` (whose pending answers are collected
  // after every stored chunk, without waiting) must outlive the pipeline.
  // `threads` workers (0: everything on the caller's thread; none is
  // started before the first chunk that goes to one).
  ChunkStorePipeline(KeyBase& key, CacheBase& cache, RepositoryInterface& repository, std::size_t threads);
  ~ChunkStorePipeline();
  ChunkStorePipeline(const ChunkStorePipeline&) = delete;
  ChunkStorePipeline& operator=(const ChunkStorePipeline&) = delete;

  // The list entry of `chunk`: complete for a known chunk (one reference
  // more) and for one stored at once, a placeholder for one handed to a
  // worker. `stats` (which must live until the chunk is settled) gets the
  // chunk's sizes when it is referenced or stored. The chunk's data must
  // stay valid until the call returns; data kept longer is shared through
  // Chunk::keep or copied. Stores the chunks whose encryption finished
  // meanwhile, and waits for the oldest when too much is in flight. Throws
  // what hashing, the cache, the key and the repository throw (Error "chunk
  // has same id ..." among them).
  ChunkListEntry store(const Chunk& chunk, Statistics& stats);

  // Stores the chunks in flight whose encryption is done (in order, without
  // waiting), or all of them.
  void settle_ready();
  void settle_all();

  // Chunks handed off so far, and how many of them are stored.
  std::uint64_t submitted() const { return submitted_; }
  std::uint64_t settled() const { return settled_; }

  // Fills the stored size of every placeholder in `entries` (std::logic_error
  // when one of them is still in flight or unknown). Each placeholder is
  // completed once: its size is forgotten afterwards.
  void complete(ChunkList& entries);
  // Whether the placeholder of `id` is stored and not completed yet.
  bool stored(const std::string& id) const { return stored_sizes_.count(id) != 0; }
  // Forgets the stored size of a placeholder that will not be completed
  // (its list was given up).
  void forget(const std::string& id) { stored_sizes_.erase(id); }
  // Nothing in flight and no placeholder waiting to be completed.
  bool idle() const { return in_flight_.empty() && stored_sizes_.empty(); }

 private:
  struct InFlight {
    std::string id;
    std::uint64_t size;
    Statistics* stats;
  };

  void start_workers();
  void settle_one();
  void check_usable() const;

  KeyBase& key_;
  CacheBase& cache_;
  RepositoryInterface& repository_;
  std::size_t threads_;
  std::vector<std::unique_ptr<Encryptor>> encryptors_;
  // Oldest first, the order of the executor's results.
  std::deque<InFlight> in_flight_;
  std::unordered_set<std::string> in_flight_ids_;
  std::size_t in_flight_bytes_ = 0;
  std::uint64_t submitted_ = 0;
  std::uint64_t settled_ = 0;
  // Stored sizes of settled placeholders not completed yet.
  std::unordered_map<std::string, std::uint64_t> stored_sizes_;
  std::exception_ptr failure_;
  // Last: destroyed first, so that no job runs while the rest goes.
  std::unique_ptr<OrderedExecutor<std::string>> executor_;
};

}  // namespace vorn
