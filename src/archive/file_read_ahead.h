// Warming the page cache with the contents of the next small files of a
// backup walk, on worker threads.
//
// A first backup of many small files from disk spends most of its time
// waiting for one file's blocks after the other: the walk opens a file,
// reads it (the disk seeks), cuts and stores it, then goes on to the next.
// A disk (and even more so an SSD or a RAID) serves several reads at once
// much faster than the same reads one by one. So the walk's thread names
// the regular files it is about to read, in its own order, and a few worker
// threads read them ahead into a scratch buffer and throw the bytes away:
// when the walk's thread comes to a file, its blocks are in the page cache.
//
// Contract:
//  - Nothing a worker does is seen by the backup except through the page
//    cache: the walk's thread opens, checks, reads and reports every file
//    itself, exactly as without read-ahead, so the items, their order, the
//    messages and the handling of files that change meanwhile are those of
//    the one-threaded walk. A failure of a worker (a file that vanished or
//    cannot be opened, a read error) is dropped; the walk meets it again
//    when it gets there and reports it in its place.
//  - Workers never change what they read ahead: they open with O_NOATIME
//    only (a file they may not open so is left alone, so that no access
//    time changes where the backup itself would not change it), with
//    O_NOFOLLOW and O_NONBLOCK, and read only a regular file that is still
//    the inode and size the caller named (fstat after the open). They never
//    write anything.
//  - The caller names only files the backup will read (it decides, on its
//    own thread, from the exclusions and the files cache); a worker never
//    looks at anything else.
//  - Bounds: at most `max_files` files and `max_bytes` bytes named and not
//    yet passed by the walk (see may_submit); only files of at most
//    SMALL_FILE_MAX bytes are taken. Each worker holds one scratch buffer.
//  - The directory descriptor of a request must stay open until forget()
//    (or the destructor) returns: forget() drops what was not started and
//    waits for the reads in progress.
//  - File-system calls go through the FileSystem given to the constructor
//    (normally platform::current_fs()), from the workers' threads: it must
//    be safe to call from several threads (the default one is).
//
// Used by one thread (the walk's); the workers are private.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fsio.h"

namespace vorn {

class FileReadAhead {
 public:
  // Files above this size are read ahead chunk by chunk by the chunk
  // read-ahead of the file processor; they are left alone here.
  static constexpr off_t SMALL_FILE_MAX = 1 << 20;
  static constexpr std::size_t DEFAULT_MAX_BYTES = 16 << 20;
  static constexpr std::size_t DEFAULT_MAX_FILES = 256;
  // How much the files read ahead lately were found in the page cache
  // already: each one found adds 1 (up to CACHED_SCORE_MAX), each one not
  // found takes CACHED_MISS_WEIGHT; from CACHED_SCORE_PAUSE on, reading
  // ahead pauses but for a sample of one in SAMPLE_EVERY (see worth_it).
  static constexpr int CACHED_SCORE_MAX = 64;
  static constexpr int CACHED_SCORE_PAUSE = 48;
  static constexpr int CACHED_MISS_WEIGHT = 8;
  static constexpr std::uint64_t SAMPLE_EVERY = 32;

  // `threads` workers (0: none; submit then does nothing).
  FileReadAhead(std::size_t threads, platform::FileSystem& fs, std::size_t max_files = DEFAULT_MAX_FILES,
                std::size_t max_bytes = DEFAULT_MAX_BYTES);
  // Drops what was not started and waits for the workers.
  ~FileReadAhead();
  FileReadAhead(const FileReadAhead&) = delete;
  FileReadAhead& operator=(const FileReadAhead&) = delete;

  // The number of workers for reading ahead on a machine where this
  // process may use `cpus` CPUs: reads wait on the disk, not on a CPU, so
  // several per CPU, bounded.
  static std::size_t threads_for(std::size_t cpus);

  bool enabled() const { return !workers_.empty(); }

  // Whether a file should be read ahead at all. While the files read ahead
  // lately were (nearly) all in the page cache already (a tree read recently, where
  // reading ahead only costs time), only one in SAMPLE_EVERY is taken, to
  // notice when that ends. Call once per file the caller could submit, in
  // order, before looking at it further; a file it answers false for is
  // left to the walk.
  bool worth_it();
  // Whether one more file of `size` bytes fits into the bounds of what is
  // named and not yet passed. Always false when disabled or for a file
  // larger than SMALL_FILE_MAX.
  bool may_submit(off_t size) const;
  // Whether so little is named and not yet passed (half the bounds or
  // less) that the caller should name more files now. Naming them in
  // batches, each followed by start(), wakes the workers once per batch
  // rather than once per file.
  bool hungry() const;
  // Names the regular file `name` in the open directory `dir_fd`, with the
  // status `st` the caller took by name (lstat), as the next file the walk
  // will read after those named before. Returns its ticket (> 0), to be
  // passed to passed() when the walk reaches the file. Call only when
  // may_submit(st.st_size). Workers start on it at the next start().
  std::uint64_t submit(int dir_fd, const std::string& name, const struct stat& st);
  // Wakes the workers for what was named since.
  void start();
  // The walk has reached (or gone past) the file of `ticket`: it no longer
  // counts against the bounds, and a worker that has not started on it
  // does not read it.
  void passed(std::uint64_t ticket);
  // Drops every request not started and waits for those in progress: their
  // directory descriptors may be closed afterwards.
  void forget();

  // Waits until the workers have taken up (read or dropped) everything
  // named so far.
  void wait_idle();

  // Files read ahead completely by the workers so far (for tests and
  // debugging output).
  std::uint64_t files_read() const;

 private:
  struct Request {
    std::uint64_t ticket;
    int dir_fd;
    std::string name;
    ino_t ino;
    dev_t dev;
    off_t size;
  };
  void work();
  // Whether the file was read.
  bool warm(const Request& request, std::vector<char>& scratch);

  platform::FileSystem& fs_;
  const std::size_t max_files_;
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // workers: a request or stop
  std::condition_variable idle_;  // forget(): a worker finished a request
  std::deque<Request> queue_;
  // Tickets named and not yet passed, with their sizes (the bounds).
  std::deque<std::pair<std::uint64_t, off_t>> pending_;
  std::size_t pending_bytes_ = 0;
  std::uint64_t next_ticket_ = 1;
  std::uint64_t passed_ = 0;  // every ticket up to this one was passed
  std::size_t running_ = 0;
  std::uint64_t files_read_ = 0;
  bool stop_ = false;
  // See CACHED_SCORE_MAX; written by the workers, read by the walk's
  // thread. Never below 0 for long (a race of two misses may take it
  // below for a moment; it reads as "not cached" then, which is safe).
  std::atomic<int> cached_score_{0};
  std::uint64_t since_sample_ = 0;  // the walk's thread only
  std::vector<std::thread> workers_;
};

}  // namespace vorn
