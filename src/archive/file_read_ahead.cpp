#include "archive/file_read_ahead.h"

#include <fcntl.h>

#include <algorithm>
#include <exception>

#include "helpers/fs.h"

namespace vorn {

namespace {

// Enough for most small files in one read.
constexpr std::size_t SCRATCH_SIZE = 64 * 1024;
// Workers per usable CPU, and in all.
constexpr std::size_t THREADS_PER_CPU = 4;
constexpr std::size_t MAX_THREADS = 16;

}  // namespace

FileReadAhead::FileReadAhead(std::size_t threads, platform::FileSystem& fs, std::size_t max_files,
                             std::size_t max_bytes)
    : fs_(fs), max_files_(max_files), max_bytes_(max_bytes) {
  // Without O_NOATIME a read ahead could change access times that the
  // backup itself leaves alone.
  if (O_NOATIME_FLAG == 0) threads = 0;
  workers_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  } catch (...) {
    // No thread to spare is no reason to fail a backup: fewer workers (or
    // none) read ahead.
  }
}

FileReadAhead::~FileReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

std::size_t FileReadAhead::threads_for(std::size_t cpus) {
  return std::clamp<std::size_t>(cpus * THREADS_PER_CPU, THREADS_PER_CPU, MAX_THREADS);
}

bool FileReadAhead::worth_it() {
  if (cached_score_.load(std::memory_order_relaxed) < CACHED_SCORE_PAUSE) return true;
  // Only a sample, to notice when the files stop being cached.
  return ++since_sample_ % SAMPLE_EVERY == 0;
}

bool FileReadAhead::may_submit(off_t size) const {
  if (workers_.empty() || size < 0 || size > SMALL_FILE_MAX) return false;
  std::lock_guard lock(mutex_);
  if (pending_.size() >= max_files_) return false;
  // One file always fits, however large the budget's rest.
  return pending_.empty() || pending_bytes_ + static_cast<std::size_t>(size) <= max_bytes_;
}

std::uint64_t FileReadAhead::submit(int dir_fd, const std::string& name, const struct stat& st) {
  Request request{0, dir_fd, name, st.st_ino, st.st_dev, st.st_size};
  {
    std::lock_guard lock(mutex_);
    request.ticket = next_ticket_++;
    pending_.emplace_back(request.ticket, st.st_size);
    pending_bytes_ += static_cast<std::size_t>(st.st_size);
    queue_.push_back(std::move(request));
  }
  return next_ticket_ - 1;
}

bool FileReadAhead::hungry() const {
  if (workers_.empty()) return false;
  std::lock_guard lock(mutex_);
  return pending_.size() <= max_files_ / 2 && pending_bytes_ <= max_bytes_ / 2;
}

void FileReadAhead::start() {
  std::size_t queued = 0;
  {
    std::lock_guard lock(mutex_);
    queued = queue_.size();
  }
  // As many workers as there is work for.
  if (queued >= workers_.size()) {
    wake_.notify_all();
  } else {
    for (std::size_t i = 0; i < queued; ++i) wake_.notify_one();
  }
}

void FileReadAhead::passed(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  passed_ = std::max(passed_, ticket);
  while (!pending_.empty() && pending_.front().first <= passed_) {
    pending_bytes_ -= static_cast<std::size_t>(pending_.front().second);
    pending_.pop_front();
  }
}

void FileReadAhead::forget() {
  std::unique_lock lock(mutex_);
  queue_.clear();
  passed_ = next_ticket_ - 1;
  pending_.clear();
  pending_bytes_ = 0;
  idle_.wait(lock, [this] { return running_ == 0; });
}

void FileReadAhead::wait_idle() {
  std::unique_lock lock(mutex_);
  if (workers_.empty()) return;
  idle_.wait(lock, [this] { return running_ == 0 && queue_.empty(); });
}

std::uint64_t FileReadAhead::files_read() const {
  std::lock_guard lock(mutex_);
  return files_read_;
}

void FileReadAhead::work() {
  std::vector<char> scratch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Request request = std::move(queue_.front());
    queue_.pop_front();
    // The walk got there first: its own read brings the blocks in.
    if (request.ticket <= passed_) {
      if (running_ == 0 && queue_.empty()) idle_.notify_all();
      continue;
    }
    ++running_;
    lock.unlock();
    bool read = false;
    try {
      if (scratch.empty()) scratch.resize(SCRATCH_SIZE);
      read = warm(request, scratch);
    } catch (...) {
      // Dropped: the walk meets the same problem and reports it.
    }
    lock.lock();
    --running_;
    if (read) ++files_read_;
    if (running_ == 0) idle_.notify_all();  // forget() and wait_idle()
  }
}

bool FileReadAhead::warm(const Request& request, std::vector<char>& scratch) {
  const int fd = fs_.open(request.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_NOATIME_FLAG, 0,
                          request.dir_fd);
  platform::UniqueFd guard(fd, fs_);
  const struct stat st = fs_.fstat(fd);
  // Replaced by something else meanwhile (possibly a FIFO or a device that
  // a read would block on or disturb), or grown beyond what was named:
  // left to the walk.
  if (!S_ISREG(st.st_mode) || st.st_ino != request.ino || st.st_dev != request.dev) return false;
  off_t left = std::min(st.st_size, request.size);
  // Already in the page cache (a tree read recently): nothing to do, and
  // the walk hears that reading ahead does not pay at the moment.
  const std::size_t probe = std::min(scratch.size(), static_cast<std::size_t>(left));
  if (const auto cached = fs_.pread_cached(fd, scratch.data(), probe, 0); cached && *cached == probe) {
    if (cached_score_.load(std::memory_order_relaxed) < CACHED_SCORE_MAX)
      cached_score_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // A cached file is now and then reported as not cached (the read would
  // start the next read-ahead of the page cache): one miss weighs as much
  // as several hits, but does not undo them all.
  if (cached_score_.fetch_sub(CACHED_MISS_WEIGHT, std::memory_order_relaxed) < CACHED_MISS_WEIGHT)
    cached_score_.store(0, std::memory_order_relaxed);
  while (left > 0) {
    const std::size_t want = std::min(scratch.size(), static_cast<std::size_t>(left));
    const std::size_t got = fs_.read(fd, scratch.data(), want);
    if (got == 0) break;
    left -= static_cast<off_t>(got);
  }
  return true;
}

}  // namespace vorn
