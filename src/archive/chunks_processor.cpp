#include "archive/chunks_processor.h"

#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>

#include "constants.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/ordered_executor.h"
#include "helpers/process.h"
#include "helpers/text.h"
#include "logger.h"
#include "repository/interface.h"

namespace vorn {

namespace {

const LoggerHandle logger = create_logger("vorn.archive");

}  // namespace

// ---------------------------------------------------------------------------
// Zero runs
// ---------------------------------------------------------------------------

std::string_view zeros() {
  // calloc hands out fresh anonymous pages for a block this large, so the
  // buffer costs no memory until it is read, and reading only maps the
  // system's shared zero page. It lives as long as the process.
  static const char* const buffer = [] {
    void* p = std::calloc(MAX_DATA_SIZE, 1);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<const char*>(p);
  }();
  return {buffer, MAX_DATA_SIZE};
}

std::size_t ZeroChunkKeyHash::operator()(const std::pair<std::string, std::size_t>& k) const noexcept {
  return std::hash<std::string>()(k.first) ^ (std::hash<std::size_t>()(k.second) * 0x9E3779B97F4A7C15ULL);
}

ZeroChunkIds& zero_chunk_ids() {
  static ZeroChunkIds ids(ZERO_CHUNK_IDS_ENTRIES);
  return ids;
}

HashedChunk cached_hash(const Chunk& chunk, const IdHashFunction& id_hash, std::string_view id_function_name) {
  const int allocation = chunk.meta.allocation;
  if (allocation == CH_DATA) return {id_hash(chunk.data), chunk.data};
  if (allocation != CH_ALLOC && allocation != CH_HOLE)
    throw std::logic_error("unexpected allocation type " + std::to_string(allocation));
  const std::size_t size = chunk.meta.size;
  if (size > MAX_DATA_SIZE)
    throw std::logic_error("zero chunk of " + std::to_string(size) + " bytes exceeds MAX_DATA_SIZE");
  const std::string_view data = zeros().substr(0, size);
  ZeroChunkIds& ids = zero_chunk_ids();
  const std::pair<std::string, std::size_t> key(std::string(id_function_name), size);
  if (const std::string* id = ids.find(key)) return {*id, data};
  std::string id = id_hash(data);
  ids.insert(key, id);
  return {std::move(id), data};
}

HashedChunk cached_hash(const Chunk& chunk, const KeyBase& key) {
  const IdHashFunction id_hash = [&key](std::string_view data) { return key.id_hash(data); };
  if (chunk.meta.allocation == CH_DATA) return {chunk.id.empty() ? key.id_hash(chunk.data) : chunk.id, chunk.data};
  return cached_hash(chunk, id_hash, key.id_hash(std::string_view()));
}

// ---------------------------------------------------------------------------
// ChunksProcessor
// ---------------------------------------------------------------------------

ChunksProcessor::ChunksProcessor(KeyBase& key, CacheBase& cache, RepositoryInterface& repository, AddItem add_item,
                                 WriteCheckpoint write_checkpoint, double checkpoint_interval, bool rechunkify)
    : key(key),
      cache(cache),
      repository(repository),
      add_item(std::move(add_item)),
      write_checkpoint(std::move(write_checkpoint)),
      checkpoint_interval(checkpoint_interval),
      last_checkpoint(Clock::now()),
      rechunkify(rechunkify),
      store_threads(default_worker_threads()) {}

ChunksProcessor::~ChunksProcessor() = default;

bool ChunksProcessor::checkpoint_due(bool forced) const {
  if (forced || sig_int.action_triggered()) return true;
  if (checkpoint_interval <= 0) return false;
  const std::chrono::duration<double> elapsed = Clock::now() - last_checkpoint;
  return elapsed.count() > checkpoint_interval;
}

std::pair<std::size_t, int> ChunksProcessor::write_part_file(Item& item, std::size_t from_chunk, int number) {
  // The checkpoint must hold every item added before the part.
  flush_items();
  Item part = item;
  static const ChunkList none;
  const ChunkList& all = item.contains("chunks") ? item.chunks() : none;
  const std::size_t length = all.size();
  // The part holds only the chunks read since the previous part.
  part.set_chunks(from_chunk < length ? ChunkList(all.begin() + static_cast<std::ptrdiff_t>(from_chunk), all.end())
                                      : ChunkList());
  // A recreated item may carry the size of the whole file; a part is only a
  // piece of it.
  part.get_size({}, /*memorize=*/true, /*compressed=*/false, /*from_chunks=*/true);
  part.set_path(part.path() + std::string(PART_FILE_SUFFIX) + std::to_string(number));
  part.set_part(number);
  add_item(part, false, nullptr);
  write_checkpoint();
  return {length, number + 1};
}

std::pair<std::size_t, int> ChunksProcessor::maybe_checkpoint(Item& item, std::size_t from_chunk, int part_number,
                                                              bool forced) {
  const bool sig_int_triggered = sig_int.action_triggered();
  if (!(forced || sig_int_triggered || checkpoint_due(false))) return {from_chunk, part_number};
  if (sig_int_triggered) logger.info("checkpoint requested: starting checkpoint creation...");
  auto result = write_part_file(item, from_chunk, part_number);
  last_checkpoint = Clock::now();
  if (sig_int_triggered) {
    sig_int.action_completed();
    logger.info("checkpoint requested: finished checkpoint creation!");
  }
  return result;
}

std::exception_ptr ChunksProcessor::release(CacheBase& cache, Statistics& stats, const ChunkList& entries,
                                            std::size_t from_chunk) noexcept {
  std::exception_ptr failure;
  if (pipeline_) {
    // Placeholders must be stored before they can be released. A pipeline
    // that fails here has failed for good; what it stored is released all
    // the same.
    try {
      pipeline_->settle_all();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  for (std::size_t i = from_chunk; i < entries.size(); ++i) {
    const ChunkListEntry& entry = entries[i];
    if (entry.csize == 0) {
      // A placeholder: stored (then released like the others) unless the
      // pipeline failed before it.
      if (!pipeline_ || !pipeline_->stored(entry.id)) continue;
      pipeline_->forget(entry.id);
    }
    try {
      cache.chunk_decref(entry.id, stats);
    } catch (...) {
      // The repository refused a write (a full disk, say): it refuses the
      // others the same way, so trying them only repeats the failure. A
      // reference left behind costs space until the next check.
      return failure ? failure : std::current_exception();
    }
  }
  return failure;
}

ChunkStorePipeline& ChunksProcessor::store_pipeline() {
  if (!pipeline_) pipeline_ = std::make_unique<ChunkStorePipeline>(key, cache, repository, store_threads);
  return *pipeline_;
}

void ChunksProcessor::complete(ChunkList& entries) {
  if (!pipeline_) return;
  flush_items();
  pipeline_->complete(entries);
}

void ChunksProcessor::add_item_in_order(Item& item, bool show_progress, Statistics* stats) {
  if (pending_items_.empty() && (!pipeline_ || pipeline_->idle())) {
    add_item(item, show_progress, stats);
    return;
  }
  pending_items_.push_back(PendingItem{item, show_progress, stats, pipeline_->submitted()});
  flush_ready_items();
  // Items wait only for chunks in flight, a bounded amount of work; this
  // bounds the queue should the workers be slow.
  if (pending_items_.size() > MAX_PENDING_ITEMS) flush_items();
}

void ChunksProcessor::flush_ready_items() {
  if (!pipeline_) return;
  pipeline_->settle_ready();
  while (!pending_items_.empty() && pipeline_->settled() >= pending_items_.front().after) {
    PendingItem pending = std::move(pending_items_.front());
    pending_items_.pop_front();
    if (pending.item.contains("chunks")) {
      ChunkList entries = pending.item.get_chunks({});
      pipeline_->complete(entries);
      pending.item.set_chunks(entries);
    }
    add_item(pending.item, pending.show_progress, pending.stats);
  }
}

void ChunksProcessor::flush_items() {
  if (!pipeline_) return;
  pipeline_->settle_all();
  flush_ready_items();
}

void ChunksProcessor::process_file_chunks(Item& item, CacheBase& cache, Statistics& stats, bool show_progress,
                                          const ChunkSource& chunks, const ChunkProcessor& chunk_processor) {
  // Without a processor of the caller's, chunks of this processor's cache
  // go through the pipeline; their entries may be placeholders, completed
  // when the item is added in order (add_item_in_order) or a part file
  // needs them.
  ChunkProcessor store = chunk_processor;
  ChunkStorePipeline* pipeline = nullptr;
  if (!store) {
    if (&cache == &this->cache) {
      pipeline = &store_pipeline();
    } else {
      store = [this, &cache, &stats](const Chunk& chunk) {
        const HashedChunk hashed = cached_hash(chunk, key);
        ChunkListEntry entry = cache.add_chunk(hashed.id, hashed.data, stats, /*overwrite=*/false, /*wait=*/false);
        repository.async_response(/*wait=*/false);
        return entry;
      };
    }
  }

  // The list is kept here and handed to the item whenever it must be
  // complete (a part file, the end): re-packing it per chunk would cost
  // quadratic time on large files.
  ChunkList entries;
  item.set_chunks(entries);
  // Re-chunked data no longer matches a list of healthy chunks kept for a
  // repaired item.
  if (rechunkify) item.erase("chunks_healthy");
  std::size_t from_chunk = 0;
  int part_number = 1;
  // The item will not be added after a failure: drop the references taken
  // for it, or those chunks would stay referenced by nothing for ever.
  // Chunks before from_chunk belong to part files already in the archive.
  //
  // Which failure passes on: a failure of this file alone (a BackupError:
  // the backup goes on with the next object) gives way to a failure to
  // release, since the repository that refused the release will refuse
  // the next file too and that refusal, not the file's, must end the
  // backup. Any other failure ends the run as itself; a release failing
  // after it is its consequence and is not reported as a new error.
  auto guarded = [&](auto&& step) {
    try {
      step();
    } catch (...) {
      const std::exception_ptr cause = std::current_exception();
      const std::exception_ptr release_failure = release(cache, stats, entries, from_chunk);
      if (release_failure) {
        bool file_failure = false;
        try {
          std::rethrow_exception(cause);
        } catch (const BackupError&) {
          file_failure = true;
        } catch (...) {
        }
        if (file_failure) std::rethrow_exception(release_failure);
        try {
          std::rethrow_exception(release_failure);
        } catch (const std::exception& e) {
          logger.debug("could not release the chunks of an incomplete file: %s", e.what());
        } catch (...) {
        }
      }
      throw;
    }
  };
  for (;;) {
    bool done = false;
    guarded([&] {
      std::optional<Chunk> chunk = chunks();
      if (!chunk) {
        done = true;
        return;
      }
      entries.push_back(pipeline ? pipeline->store(*chunk, stats) : store(*chunk));
      // A safe point per chunk: a second Ctrl-C (or SIGTERM) must stop a
      // run inside a large file now, not when the file is done.
      check_signals();
    });
    if (done) break;
    if (show_progress) stats.show_progress(&item, false, stderr, 0.2);
    if (checkpoint_due(false)) {
      guarded([&] { complete(entries); });
      item.set_chunks(entries);
      std::tie(from_chunk, part_number) = maybe_checkpoint(item, from_chunk, part_number, false);
    }
  }
  if (part_number > 1) guarded([&] { complete(entries); });
  // Moved, not copied: the list of a large file is large.
  item.set_chunks(std::move(entries));
  if (part_number > 1) {
    const ChunkList& all = item.chunks();
    // The rest of the file goes into a last part, so that the parts
    // together are the whole file.
    if (all.size() > from_chunk)
      std::tie(from_chunk, part_number) = maybe_checkpoint(item, from_chunk, part_number, true);
    // Every chunk is referenced by a part file already; the complete item
    // references it once more.
    for (std::size_t i = 0; i < all.size(); ++i)
      cache.chunk_incref(std::string(all.id(i)), stats, all.size_of(i), /*part=*/true);
    stats.nfiles_parts += part_number - 1;
  }
}

}  // namespace vorn
