#include "archive/chunk_store_pipeline.h"

#include <algorithm>
#include <utility>

#include "archive/chunks_processor.h"
#include "repository/interface.h"

namespace vorn {

ChunkStorePipeline::ChunkStorePipeline(KeyBase& key, CacheBase& cache, RepositoryInterface& repository,
                                       Statistics& stats, ChunkList& entries, std::size_t threads)
    : key_(key), cache_(cache), repository_(repository), stats_(stats), entries_(entries), threads_(threads) {}

ChunkStorePipeline::~ChunkStorePipeline() {
  // The executor waits for running jobs; they use the encryptors.
  executor_.reset();
}

void ChunkStorePipeline::start_workers() {
  executor_ = std::make_unique<OrderedExecutor<std::string>>(threads_);
  // One encryptor per thread that may run a job, the caller's included.
  encryptors_.reserve(threads_ + 1);
  for (std::size_t i = 0; i <= threads_; ++i) encryptors_.push_back(key_.encryptor());
}

void ChunkStorePipeline::store(const Chunk& chunk) {
  HashedChunk hashed = cached_hash(chunk, key_);
  // A twin still in flight is not in the cache yet: store it first, so that
  // this one only references it.
  if (in_flight_ids_.count(hashed.id)) settle_all();
  const std::uint64_t size = hashed.data.size();
  if (cache_.seen_chunk(hashed.id, size)) {
    entries_.push_back(cache_.chunk_incref(hashed.id, stats_));
    settle_ready();
    return;
  }
  const bool hand_off = threads_ > 0 && size >= PARALLEL_STORE_MIN_SIZE &&
                        key_.compressor().max_compressed_size(size) <= size + size / 8 + 4096;
  if (!hand_off) {
    entries_.push_back(cache_.add_chunk(hashed.id, hashed.data, stats_, /*overwrite=*/false, /*wait=*/false));
    repository_.async_response(/*wait=*/false);
    settle_ready();
    return;
  }
  if (!executor_) start_workers();
  // Zero runs view the process-wide zero buffer; other data must outlive
  // the job: shared when the source owns it, else copied.
  std::shared_ptr<const std::string> keep;
  std::string_view data = hashed.data;
  if (chunk.meta.allocation == CH_DATA) {
    keep = chunk.keep ? chunk.keep : std::make_shared<const std::string>(data);
    if (!chunk.keep) data = *keep;
  }
  const EncryptionReservation reservation = key_.reserve_encryption(size);
  entries_.push_back(ChunkListEntry{hashed.id, size, 0});
  in_flight_.push_back(InFlight{entries_.size() - 1, hashed.id, size});
  in_flight_ids_.insert(std::move(hashed.id));
  in_flight_bytes_ += size;
  executor_->submit([this, keep = std::move(keep), data, reservation](std::size_t thread) {
    return encryptors_[thread]->encrypt(data, reservation);
  });
  settle_ready();
  const std::size_t max_jobs = 4 * (threads_ + 1);
  while (in_flight_.size() > 1 &&
         (in_flight_bytes_ > PARALLEL_STORE_MAX_INFLIGHT_BYTES || in_flight_.size() > max_jobs))
    settle_one();
}

void ChunkStorePipeline::settle_one() {
  const InFlight& oldest = in_flight_.front();
  const std::string envelope = executor_->next();
  const ChunkListEntry stored = cache_.add_encrypted_chunk(oldest.id, oldest.size, envelope, stats_, /*wait=*/false);
  entries_[oldest.index].csize = stored.csize;
  in_flight_bytes_ -= oldest.size;
  in_flight_ids_.erase(oldest.id);
  in_flight_.pop_front();
  repository_.async_response(/*wait=*/false);
}

void ChunkStorePipeline::settle_ready() {
  while (!in_flight_.empty() && executor_->next_ready()) settle_one();
}

void ChunkStorePipeline::settle_all() {
  while (!in_flight_.empty()) settle_one();
}

bool ChunkStorePipeline::unsettled(std::size_t index) const {
  return std::any_of(in_flight_.begin(), in_flight_.end(), [index](const InFlight& f) { return f.index == index; });
}

}  // namespace vorn
