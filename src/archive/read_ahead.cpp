#include "archive/read_ahead.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "helpers/text.h"
#include "logger.h"
#include "repository/interface.h"

namespace vorn {

namespace {

const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.archive");
  return l;
}

// Reads one announced object the way the announcement promised the
// repository it would be read.
std::string read_announced(RepositoryInterface& repository, const std::string& id) {
  std::optional<std::string> data = repository.get_many({id}, /*is_preloaded=*/true)->next();
  if (!data) throw std::logic_error("repository returned fewer objects than asked for");
  return std::move(*data);
}

}  // namespace

ReadAhead::ReadAhead(RepositoryInterface& repository, KeyBase& key, std::size_t threads)
    : repository_(repository),
      key_(key),
      threads_(threads),
      max_inflight_(inflight_limit(threads)) {}

ReadAhead::~ReadAhead() = default;

void ReadAhead::start() {
  for (std::size_t i = 0; i <= threads_; ++i) decryptors_.push_back(key_.decryptor());
  executor_ = std::make_unique<OrderedExecutor<std::string>>(threads_);
}

void ReadAhead::announce(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  repository_.preload(ids);
  for (const std::string& id : ids) announced_.push(id);
}

void ReadAhead::announce(const ChunkList& chunks) {
  // The repository hears of them in batches, in order: the same as one
  // announcement of all of them.
  constexpr std::size_t BATCH = 4096;
  if (chunks.size() > BATCH) announced_.reserve_more(chunks.size(), ChunkList::ID_SIZE);
  std::vector<std::string> batch;
  for (std::size_t i = 0; i < chunks.size(); i += BATCH) {
    batch.clear();
    for (std::size_t k = i; k < std::min(chunks.size(), i + BATCH); ++k) batch.emplace_back(chunks.id(k));
    announce(batch);
  }
}

void ReadAhead::top_up() {
  if (!executor_) start();
  while (!announced_.empty() &&
         (inflight_.empty() || (inflight_.size() < max_inflight_ && inflight_bytes_ < MAX_INFLIGHT_BYTES))) {
    std::string id(announced_.front());
    announced_.pop();
    if (id == last_queued_id_) {
      // A repetition is the plaintext of the one before it: the repository
      // is asked for it only as the announcement promised (a detached read
      // need not run), and nothing is opened.
      Inflight entry{std::move(id), 0, std::nullopt, nullptr};
      entry.repeat = true;
      try {
        if (!repository_.detached_get(entry.id)) (void)read_announced(repository_, entry.id);
      } catch (...) {
        entry.error = std::current_exception();
      }
      inflight_.push_back(std::move(entry));
      continue;
    }
    last_queued_id_ = id;
    // Where the repository allows it, a large object is read on the worker
    // that opens it too: copying it out of the page cache is a good part of
    // the cost.
    std::optional<RepositoryInterface::DetachedGet> detached;
    std::string data;
    std::exception_ptr error;
    try {
      if (threads_ > 0) detached = repository_.detached_get(id);
      if (!detached || detached->size < HANDOFF_MIN_SIZE)
        data = detached ? detached->read() : read_announced(repository_, id);
    } catch (...) {
      error = std::current_exception();
    }
    const bool read_by_worker = !error && detached && detached->size >= HANDOFF_MIN_SIZE;
    const std::size_t size = read_by_worker ? static_cast<std::size_t>(detached->size) : data.size();
    Inflight entry{std::move(id), size, std::nullopt, error};
    auto* decryptors = &decryptors_;
    if (read_by_worker) {
      executor_->submit([decryptors, id = entry.id, read = std::move(detached->read)](std::size_t thread) {
        return (*decryptors)[thread]->decrypt_owned(id, read());
      });
      entry.submitted = true;
    } else if (!error && (threads_ == 0 || size >= HANDOFF_MIN_SIZE)) {
      executor_->submit([decryptors, id = entry.id, data = std::move(data)](std::size_t thread) mutable {
        return (*decryptors)[thread]->decrypt_owned(id, std::move(data));
      });
      entry.submitted = true;
    } else if (!error) {
      entry.data = std::move(data);
    }
    inflight_.push_back(std::move(entry));
    inflight_bytes_ += size;
  }
}

std::string ReadAhead::take(const std::string& id) {
  top_up();
  if (inflight_.empty() || inflight_.front().id != id) {
    if (!out_of_step_logged_) {
      logger().debug("read-ahead: %s was not the next announced object; reading it directly", bin_to_hex(id));
      out_of_step_logged_ = true;
    }
    return key_.decrypt(id, repository_.get(id));
  }
  Inflight entry = std::move(inflight_.front());
  inflight_.pop_front();
  inflight_bytes_ -= entry.size;
  if (entry.error) {
    run_plain_.reset();
    std::rethrow_exception(entry.error);
  }
  std::string plain;
  const bool from_run = entry.repeat && run_plain_ && run_plain_->first == entry.id;
  if (!entry.repeat)
    plain = entry.submitted ? executor_->next() : decryptors_.back()->decrypt_owned(entry.id, std::move(*entry.data));
  else if (!from_run)
    // The object before it failed: this one fails or succeeds on its own.
    plain = key_.decrypt(entry.id, repository_.get(entry.id));
  // Keep the workers busy while the owner uses this object.
  top_up();
  const bool run_goes_on = !inflight_.empty() && inflight_.front().repeat;
  if (from_run)
    plain = run_goes_on ? run_plain_->second : std::move(run_plain_->second);
  else if (run_goes_on)
    run_plain_.emplace(entry.id, plain);
  if (!run_goes_on) run_plain_.reset();
  return plain;
}

}  // namespace vorn
