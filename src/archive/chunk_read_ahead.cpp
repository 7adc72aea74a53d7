#include "archive/chunk_read_ahead.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "helpers/ordered_executor.h"

namespace vorn {

namespace {

// A chunk that owns its data (shared with whoever keeps the chunk).
struct OwnedChunk {
  std::shared_ptr<const std::string> data;
  ChunkMeta meta;
  std::string id;
};

class ChunkPrefetch {
 public:
  ChunkPrefetch(ChunkSequence seq, ThreadSafeIdHash id_hash) : seq_(std::move(seq)), id_hash_(std::move(id_hash)) {
    tune_allocator_for_worker_threads();
    thread_ = std::thread([this] { produce(); });
  }

  ~ChunkPrefetch() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    space_.notify_all();
    thread_.join();
  }

  ChunkPrefetch(const ChunkPrefetch&) = delete;
  ChunkPrefetch& operator=(const ChunkPrefetch&) = delete;

  // The next chunk (owning its data), nothing at the end; the
  // helper's failure at its place.
  std::optional<Chunk> next() {
    std::unique_lock lock(mutex_);
    if (queue_.empty() && !finished_) {
      consumer_waiting_ = true;
      ready_.wait(lock, [this] { return !queue_.empty() || finished_; });
      consumer_waiting_ = false;
    }
    if (queue_.empty()) {
      if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
      return std::nullopt;
    }
    OwnedChunk current = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    space_.notify_one();
    const std::string_view data = current.data ? std::string_view(*current.data) : std::string_view();
    return Chunk{data, current.meta, std::move(current.data), std::move(current.id)};
  }

 private:
  void produce() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    try {
      for (;;) {
        {
          std::unique_lock lock(mutex_);
          space_.wait(lock, [this] { return stopping_ || queue_.size() < CHUNKS_AHEAD; });
          if (stopping_) break;
        }
        std::optional<Chunk> chunk = seq_.next();
        if (!chunk) break;
        OwnedChunk owned{chunk->meta.allocation == CH_DATA ? std::make_shared<const std::string>(chunk->data) : nullptr,
                         chunk->meta, {}};
        // Naming the chunk here takes work off the consumer, unless the
        // consumer already waits for it: then it hashes the chunk itself
        // while this thread reads the next one.
        bool waiting;
        {
          std::lock_guard lock(mutex_);
          waiting = consumer_waiting_;
        }
        if (owned.data && id_hash_ && !waiting) owned.id = id_hash_(*owned.data);
        {
          std::lock_guard lock(mutex_);
          queue_.push_back(std::move(owned));
        }
        ready_.notify_one();
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      error_ = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    ready_.notify_one();
  }

  ChunkSequence seq_;
  ThreadSafeIdHash id_hash_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<OwnedChunk> queue_;
  std::exception_ptr error_;
  bool finished_ = false;
  // The consumer waits in next() for a chunk.
  bool consumer_waiting_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: started when everything above exists
};

}  // namespace

ChunkSource backup_io_iter_ahead(ChunkSequence seq, ThreadSafeIdHash id_hash) {
  auto prefetch = std::make_shared<ChunkPrefetch>(std::move(seq), std::move(id_hash));
  return [prefetch]() { return backup_io("read", [&] { return prefetch->next(); }); };
}

}  // namespace vorn
