#include "archive/chunk_store_pipeline.h"

#include <stdexcept>
#include <utility>

#include "archive/chunks_processor.h"
#include "helpers/errors.h"
#include "helpers/text.h"
#include "repository/interface.h"

namespace vorn {

ChunkStorePipeline::ChunkStorePipeline(KeyBase& key, CacheBase& cache, RepositoryInterface& repository,
                                       std::size_t threads)
    : key_(key), cache_(cache), repository_(repository), threads_(threads) {}

ChunkStorePipeline::~ChunkStorePipeline() {
  // The executor waits for running jobs; they use the encryptors.
  executor_.reset();
}

void ChunkStorePipeline::check_usable() const {
  // The first failure, as itself: a full disk must reach the command as a
  // full disk, not as a consequence of it.
  if (failure_) std::rethrow_exception(failure_);
}

void ChunkStorePipeline::start_workers() {
  executor_ = std::make_unique<OrderedExecutor<std::string>>(threads_);
  // One encryptor per thread that may run a job, the caller's included.
  encryptors_.reserve(threads_ + 1);
  for (std::size_t i = 0; i <= threads_; ++i) encryptors_.push_back(key_.encryptor());
}

ChunkListEntry ChunkStorePipeline::store(const Chunk& chunk, Statistics& stats) {
  check_usable();
  HashedChunk hashed = cached_hash(chunk, key_);
  // A twin still in flight is not in the cache yet: store it first, so that
  // this one only references it.
  if (in_flight_ids_.count(hashed.id)) settle_all();
  const std::uint64_t size = hashed.data.size();
  if (cache_.seen_chunk(hashed.id, size)) {
    ChunkListEntry entry = cache_.chunk_incref(hashed.id, stats);
    settle_ready();
    return entry;
  }
  const bool hand_off = threads_ > 0 && size >= PARALLEL_STORE_MIN_SIZE &&
                        key_.compressor().max_compressed_size(size) <= size + size / 8 + 4096;
  if (!hand_off) {
    ChunkListEntry entry;
    try {
      entry = cache_.add_chunk(hashed.id, hashed.data, stats, /*overwrite=*/false, /*wait=*/false);
      repository_.async_response(/*wait=*/false);
    } catch (...) {
      // As for a chunk stored from a worker: the repository refused it, and
      // what it refuses next would only hide this reason.
      failure_ = std::current_exception();
      throw;
    }
    settle_ready();
    return entry;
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
  ChunkListEntry placeholder{hashed.id, size, 0};
  in_flight_.push_back(InFlight{hashed.id, size, &stats});
  in_flight_ids_.insert(std::move(hashed.id));
  in_flight_bytes_ += size;
  ++submitted_;
  executor_->submit([this, keep = std::move(keep), data, reservation](std::size_t thread) {
    return encryptors_[thread]->encrypt(data, reservation);
  });
  settle_ready();
  const std::size_t max_jobs = 4 * (threads_ + 1);
  while (in_flight_.size() > 1 &&
         (in_flight_bytes_ > PARALLEL_STORE_MAX_INFLIGHT_BYTES || in_flight_.size() > max_jobs))
    settle_one();
  return placeholder;
}

void ChunkStorePipeline::settle_one() {
  InFlight oldest = std::move(in_flight_.front());
  in_flight_.pop_front();
  in_flight_bytes_ -= oldest.size;
  in_flight_ids_.erase(oldest.id);
  try {
    const std::string envelope = executor_->next();
    const ChunkListEntry stored =
        cache_.add_encrypted_chunk(oldest.id, oldest.size, envelope, *oldest.stats, /*wait=*/false);
    stored_sizes_[oldest.id] = stored.csize;
    ++settled_;
    repository_.async_response(/*wait=*/false);
  } catch (...) {
    // The lists waiting for this chunk can never be completed.
    failure_ = std::current_exception();
    throw;
  }
}

void ChunkStorePipeline::settle_ready() {
  check_usable();
  while (!in_flight_.empty() && executor_->next_ready()) settle_one();
}

void ChunkStorePipeline::settle_all() {
  check_usable();
  while (!in_flight_.empty()) settle_one();
}

void ChunkStorePipeline::complete(ChunkList& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries.csize_of(i) != 0) continue;
    const std::string id(entries.id(i));
    const auto found = stored_sizes_.find(id);
    if (found == stored_sizes_.end())
      throw std::logic_error("chunk " + bin_to_hex(id) + " is not stored yet");
    entries.set_csize(i, found->second);
    stored_sizes_.erase(found);
  }
}

}  // namespace vorn
