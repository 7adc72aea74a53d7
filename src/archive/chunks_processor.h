// Storing the contents of one file as chunks, with part files and
// checkpoints that protect long files, and the id cache for runs of zeros.
//
// A file's data arrives as a sequence of chunks (chunker.h). Each chunk is
// named by the key's id_hash and stored through the cache (deduplicated,
// compressed, encrypted); the item record collects the list of chunk
// entries. While a long file is read, the archive may have to be
// checkpointed (every `checkpoint_interval` seconds, or when the user
// pressed Ctrl-C once): the chunks read since the previous part are then
// written as a part file item named PATH.vorn_part_N and the archive saves
// a checkpoint, so that an interrupted backup keeps what it has read. The
// part files of one file partition its chunk list; concatenated they give
// the data read so far.
//
// The archive's operations arrive as callbacks (AddItem, WriteCheckpoint),
// so that create, recreate and tar import can all use this.
//
// Called on the backup's thread; compression and encryption of larger
// chunks may run on worker threads (chunk_store_pipeline.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "archive/backup_io.h"
#include "archive/chunk_store_pipeline.h"
#include "archive/statistics.h"
#include "cache/cache.h"
#include "chunker.h"
#include "item.h"
#include "lrucache.h"

namespace vorn {

class KeyBase;
class RepositoryInterface;

// ---------------------------------------------------------------------------
// Ids of chunks, with all-zero runs hashed once per length
// ---------------------------------------------------------------------------

// Entries of zero_chunk_ids().
inline constexpr std::size_t ZERO_CHUNK_IDS_ENTRIES = 10;

// MAX_DATA_SIZE zero bytes, shared by the whole process (allocated on first
// use without touching memory: the pages stay the system's zero page).
std::string_view zeros();

// A function computing chunk ids (the key's id_hash).
using IdHashFunction = std::function<std::string(std::string_view data)>;

struct ZeroChunkKeyHash {
  std::size_t operator()(const std::pair<std::string, std::size_t>& k) const noexcept;
};
// The process-wide id cache of all-zero runs: (id function name, length) ->
// id, the ZERO_CHUNK_IDS_ENTRIES most recently used lengths.
using ZeroChunkIds = LRUCache<std::pair<std::string, std::size_t>, std::string, ZeroChunkKeyHash>;
ZeroChunkIds& zero_chunk_ids();

// A chunk's id and its data.
struct HashedChunk {
  std::string id;
  // The chunk's own data, or, for CH_ALLOC and CH_HOLE chunks, a run of
  // meta.size zero bytes out of zeros(). Valid as long as the chunk's data
  // (and the process).
  std::string_view data;
};

// CH_DATA: id_hash of the data. CH_ALLOC and CH_HOLE: the data is
// meta.size zero bytes and the id is taken from zero_chunk_ids() under
// (`id_function_name`, size), or computed and remembered there.
// `id_function_name` must name `id_hash` uniquely among the id functions
// used in the process (two functions giving different ids must not share a
// name). Throws std::logic_error for an unknown allocation kind or a zero
// run longer than MAX_DATA_SIZE.
HashedChunk cached_hash(const Chunk& chunk, const IdHashFunction& id_hash, std::string_view id_function_name);
// The same with the key's id_hash, taking a data chunk's id from the chunk
// when its source named it (Chunk::id). The key is named by the id it gives the
// empty input, which tells keyed id functions apart (a key's address would
// not: a later key may live at the same address).
HashedChunk cached_hash(const Chunk& chunk, const KeyBase& key);

// ---------------------------------------------------------------------------
// Chunks processor
// ---------------------------------------------------------------------------

// The archive's add_item: appends `item` to the item stream, showing
// progress when `show_progress` (and the archive shows progress) with
// `stats`, or the archive's own statistics when null.
using AddItem = std::function<void(Item& item, bool show_progress, Statistics* stats)>;
// The archive's write_checkpoint: saves the current state as a checkpoint
// archive (committing repository and cache).
using WriteCheckpoint = std::function<void()>;
// Stores one chunk and returns its chunk list entry.
using ChunkProcessor = std::function<ChunkListEntry(const Chunk& chunk)>;

// Suffix of part file names, followed by the part number.
inline constexpr std::string_view PART_FILE_SUFFIX = ".vorn_part_";

class ChunksProcessor {
 public:
  using Clock = std::chrono::steady_clock;

  // `key`, `cache` and `repository` (whose pending asynchronous answers are
  // collected after every stored chunk) must outlive the processor.
  // `checkpoint_interval` in seconds; 0 disables timed checkpoints.
  // `rechunkify`: items are re-chunked (recreate), so a `chunks_healthy`
  // list no longer describes them. The checkpoint timer starts now.
  ChunksProcessor(KeyBase& key, CacheBase& cache, RepositoryInterface& repository, AddItem add_item,
                  WriteCheckpoint write_checkpoint, double checkpoint_interval = 0, bool rechunkify = false);
  // Drops items not yet added and chunks not yet stored (a failed run).
  ~ChunksProcessor();
  ChunksProcessor(const ChunksProcessor&) = delete;
  ChunksProcessor& operator=(const ChunksProcessor&) = delete;

  // Stores every chunk `chunks` delivers with `chunk_processor` and sets the
  // item's `chunks` to the entries, in order. The default (for the
  // processor's own `cache`) is the processor's ChunkStorePipeline with
  // `store_threads` workers: cached_hash with the key, add_chunk without
  // waiting for the repository, compression and encryption of larger new
  // chunks on the workers. Its entries may be placeholders (stored size 0)
  // while chunks are in flight: such an item must be added through
  // add_item_in_order, which completes it. With `show_progress` the
  // progress line of `stats` is refreshed at most every 0.2 seconds.
  // `stats` must live until the item is added. Writes part files and
  // checkpoints as they fall due (maybe_checkpoint). When part files were
  // written, the rest of the chunks goes into a final part file, every chunk
  // of the complete item is referenced once more (as part data: each is
  // referenced by a part file and by the item) and stats.nfiles_parts grows
  // by the number of part files.
  //
  // A chunk processor returns an entry that holds one reference to its
  // chunk (add_chunk or chunk_incref).
  //
  // Whatever `chunks` or `chunk_processor` throw passes on; the item is then
  // incomplete and must not be added. The references taken for its chunks
  // since the last part file are dropped again first (part files already
  // written stay in the archive with theirs: that is what an interrupted
  // backup keeps). When dropping them fails after a BackupError of the
  // source, the failure to drop them passes on instead: the repository no
  // longer takes writes, which ends the backup. Failures of checkpoints
  // pass on as they are.
  void process_file_chunks(Item& item, CacheBase& cache, Statistics& stats, bool show_progress,
                           const ChunkSource& chunks, const ChunkProcessor& chunk_processor = {});

  // Adds `item` to the archive (add_item) in the order of these calls, once
  // the chunks handed off before the call are stored: at once when nothing
  // is in flight, else later, from this or a later call, flush_items() or
  // a checkpoint; placeholders are completed then. Every item of a run must
  // come through here (or through add_item only while nothing is in flight
  // and nothing waits), so that the archive keeps the order of the walk.
  // Throws what storing the chunks in flight throws.
  void add_item_in_order(Item& item, bool show_progress, Statistics* stats);
  // Stores every chunk in flight and adds every waiting item. Called before
  // the archive is saved or checkpointed (write_part_file does it itself).
  void flush_items();

  // Writes a part file for the chunks of `item` from `from_chunk` on if
  // `forced`, if the interrupt manager (sig_int) reports a checkpoint
  // request, or if more than checkpoint_interval seconds passed since the
  // last checkpoint. A Ctrl-C request is logged at INFO ("checkpoint
  // requested: starting checkpoint creation..." and "checkpoint requested:
  // finished checkpoint creation!") and marked completed, which makes the
  // backup walk stop. Returns the new (from_chunk, part_number), unchanged
  // when nothing was written. `item` must hold the chunk list read so far,
  // complete.
  std::pair<std::size_t, int> maybe_checkpoint(Item& item, std::size_t from_chunk, int part_number,
                                               bool forced = false);

  // Adds a copy of `item` holding the chunks from `from_chunk` on, with the
  // size of those chunks, PART_FILE_SUFFIX and `number` appended to the path
  // and `part` = number, to the archive (no progress) after every waiting
  // item, then writes a checkpoint. Returns (length of the item's chunk
  // list, number + 1).
  std::pair<std::size_t, int> write_part_file(Item& item, std::size_t from_chunk, int number);

  KeyBase& key;
  CacheBase& cache;
  RepositoryInterface& repository;
  AddItem add_item;
  WriteCheckpoint write_checkpoint;
  double checkpoint_interval;
  Clock::time_point last_checkpoint;
  bool rechunkify;
  // Worker threads of the default chunk storing (default_worker_threads());
  // read when the first chunk is stored.
  std::size_t store_threads;

 private:
  // Items waiting for chunks in flight, at most (beyond, all are stored).
  static constexpr std::size_t MAX_PENDING_ITEMS = 10000;

  struct PendingItem {
    Item item;
    bool show_progress;
    Statistics* stats;
    // The item is added once this many handed-off chunks are stored.
    std::uint64_t after;
  };

  bool checkpoint_due(bool forced) const;
  ChunkStorePipeline& store_pipeline();
  // Stores everything in flight, adds the waiting items and completes the
  // placeholders of `entries`.
  void complete(ChunkList& entries);
  // Adds the waiting items whose chunks are stored.
  void flush_ready_items();
  // Drops one reference of each of entries[from_chunk:], storing the
  // chunks in flight first (placeholders the pipeline could not store hold
  // no reference). Stops at the first reference the cache cannot drop.
  // Returns the first failure of storing the chunks in flight or of
  // dropping a reference, null when all went.
  std::exception_ptr release(CacheBase& cache, Statistics& stats, const ChunkList& entries,
                             std::size_t from_chunk) noexcept;

  std::unique_ptr<ChunkStorePipeline> pipeline_;
  std::deque<PendingItem> pending_items_;
};

}  // namespace vorn
