// Work spread over threads, results taken back in submission order.
//
// The program itself runs on one thread; CPU-heavy, self-contained steps
// (opening envelopes: MAC, decryption, decompression, id hash) are handed to
// an OrderedExecutor so that they overlap with the owner's I/O. The owner
// submits jobs and takes their results strictly in the order it submitted
// them, so nothing about the program's order of effects changes.
//
// Threads: one owner thread calls submit(), next(), next_ready(), pending()
// and the destructor; the jobs run on the worker threads or, while the owner
// waits in next(), on the owner's thread. A job receives the index of the thread
// running it (0 .. threads(), the owner's being threads()), so that it can
// use per-thread state such as its own cipher context without locking.
//
// Errors: an exception thrown by a job is stored and rethrown by the next()
// that takes that job's result; later jobs are unaffected.
//
// Signals are blocked on the worker threads: the owner's thread receives
// them and turns them into exceptions at its own safe points.
//
// Destruction waits for the jobs that are running and drops the others
// (and any result not taken). Whatever the jobs refer to must outlive the
// executor.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace vorn {

// Worker threads worth starting next to the owner's thread: one fewer than
// the CPUs the process may use (platform::usable_cpus(): its affinity mask
// and its control group's CPU quota, not the machine's CPU count), at most
// `cap`. The CPU count is found once per process; the first call logs it
// at DEBUG on "vorn.helpers.ordered_executor".
std::size_t default_worker_threads(std::size_t cap = 3);

// Tunes the C library's allocator for buffers of a few MiB that are made on
// one thread and freed on another (opened chunks). By default glibc serves
// such sizes with fresh mappings or gives the memory back to the kernel as
// soon as it is freed on a worker's heap, so every buffer costs page faults
// again; keeping freed memory up to about a hundred MiB in one shared heap
// avoids that. Called
// once, when the first worker threads start; process-wide and idempotent.
void tune_allocator_for_worker_threads();

template <class Result>
class OrderedExecutor {
 public:
  using Job = std::function<Result(std::size_t thread_index)>;

  // `threads` workers (0: every job runs on the owner's thread, in next()).
  explicit OrderedExecutor(std::size_t threads) {
    if (threads > 0) tune_allocator_for_worker_threads();
    workers_.reserve(threads);
    try {
      for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this, i] { work(i); });
    } catch (...) {
      stop_and_join();
      throw;
    }
  }

  ~OrderedExecutor() { stop_and_join(); }

  OrderedExecutor(const OrderedExecutor&) = delete;
  OrderedExecutor& operator=(const OrderedExecutor&) = delete;

  std::size_t threads() const { return workers_.size(); }

  // Jobs submitted and not yet taken by next().
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }

  // Whether next() would return at once: the oldest pending job is done.
  bool next_ready() const {
    std::lock_guard lock(mutex_);
    return !slots_.empty() && slots_.front().done;
  }

  void submit(Job job) {
    {
      std::lock_guard lock(mutex_);
      slots_.push_back(Slot{std::move(job), {}, {}, false});
    }
    work_ready_.notify_one();
  }

  // The result of the oldest job not yet taken, waiting for it (and working
  // on queued jobs meanwhile); rethrows that job's exception.
  // std::logic_error when nothing is pending.
  Result next() {
    std::unique_lock lock(mutex_);
    if (slots_.empty()) throw std::logic_error("OrderedExecutor::next: nothing pending");
    while (!slots_.front().done) {
      if (started_ < slots_.size()) {
        // Rather than idle, run the oldest job nobody has started.
        run_one(lock, workers_.size());
        continue;
      }
      job_done_.wait(lock);
    }
    Slot slot = std::move(slots_.front());
    slots_.pop_front();
    --started_;
    lock.unlock();
    if (slot.error) std::rethrow_exception(slot.error);
    return std::move(*slot.result);
  }

 private:
  struct Slot {
    Job job;
    std::optional<Result> result;
    std::exception_ptr error;
    bool done;
  };

  // Runs the oldest unstarted job with the lock released; returns locked.
  // Slots live in a deque that only grows at the back and shrinks at the
  // front, and a slot is not taken before it is done, so the reference
  // stays valid while the lock is released.
  void run_one(std::unique_lock<std::mutex>& lock, std::size_t thread_index) {
    Slot& slot = slots_[started_++];
    Job job = std::move(slot.job);
    lock.unlock();
    std::optional<Result> result;
    std::exception_ptr error;
    try {
      result.emplace(job(thread_index));
    } catch (...) {
      error = std::current_exception();
    }
    job = nullptr;  // captured data freed outside the lock
    lock.lock();
    slot.result = std::move(result);
    slot.error = error;
    slot.done = true;
    job_done_.notify_all();
  }

  void work(std::size_t index) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [this] { return stopping_ || started_ < slots_.size(); });
      if (stopping_) return;
      run_one(lock, index);
    }
  }

  void stop_and_join() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : workers_) {
      if (t.joinable()) t.join();
    }
    workers_.clear();
  }

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  // Submitted jobs not yet taken, oldest first; the first `started_` of
  // them are running or done.
  std::deque<Slot> slots_;
  std::size_t started_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace vorn
