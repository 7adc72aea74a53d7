// A FileSystem for tests that wraps another one (normally the real POSIX
// one) and can inject failures:
//  - fail the Nth call of a kind (write, sync, rename, ...) with an errno,
//    optionally only for paths containing a given text;
//  - fail calls chosen by an arbitrary predicate (injector);
//  - make writes short (at most N bytes per call);
//  - simulate a crash after the Nth write or sync: the call that reaches
//    the count completes, then SimulatedCrash is thrown and every later call
//    throws it too. Descriptors opened through the seam are closed as the
//    process would lose them. Optionally data written since a file's last
//    sync is dropped (the file is cut back to its size at that sync — an
//    approximation that fits append-only writers, not in-place overwrites).
// Every call is recorded for assertions on call order.
//
// Install with platform::ScopedFileSystem; not thread-safe.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fsio.h"

namespace vorn::testing {

enum class FsOp {
  Open, Close, Read, Write, Seek, Sync, Truncate, Rename, Link, Unlink, Mkdir, Rmdir, Stat, FreeSpace, ListDir
};

const char* fs_op_name(FsOp op);

struct FsCall {
  FsCall(FsOp op_, std::string path_, std::string path2_ = {}, int flags_ = 0, std::size_t size_ = 0)
      : op(op_), path(std::move(path_)), path2(std::move(path2_)), flags(flags_), size(size_) {}
  FsOp op;
  std::string path;   // the path, or the path an fd was opened with ("" if unknown)
  std::string path2;  // rename or link target
  int flags = 0;      // open flags
  std::size_t size = 0;  // bytes asked for (read/write), length (truncate)
  bool data_only = false;  // fdatasync rather than fsync
};

class SimulatedCrash : public std::exception {
 public:
  const char* what() const noexcept override { return "simulated crash"; }
};

class FaultFs : public platform::FileSystem {
 public:
  explicit FaultFs(platform::FileSystem& inner = platform::default_fs()) : inner_(inner) {}

  // The `n`th call (1-based, counted from now) of `op` whose path contains
  // `path_filter` fails with `err`, once.
  void fail_nth(FsOp op, int n, int err, std::string path_filter = {});
  // Every such call fails from now on.
  void fail_always(FsOp op, int err, std::string path_filter = {});
  // Return an errno to fail the call, 0 to let it through. Consulted after
  // the rules above.
  void set_injector(std::function<int(const FsCall&)> injector) { injector_ = std::move(injector); }
  // Every write/pwrite transfers at most `max` bytes (0: no limit).
  void set_max_write(std::size_t max) { max_write_ = max; }
  // Crash after the `n`th successful call of `op` (Write or Sync).
  void crash_after(FsOp op, int n, bool drop_unsynced = false);
  // Pretend the file systems have this many bytes available.
  void set_free_space(std::optional<std::uint64_t> available) { free_space_ = available; }

  bool crashed() const { return crashed_; }
  const std::vector<FsCall>& calls() const { return calls_; }
  void clear_calls() { calls_.clear(); }
  int count(FsOp op) const;
  // The calls as text lines ("write /x/y 10", "rename /a -> /b", ...).
  std::vector<std::string> call_log() const;

  // (Default arguments repeat those of FileSystem.)
  int open(const std::string& path, int flags, mode_t mode = 0666, int dir_fd = AT_FDCWD) override;
  void close(int fd) override;
  std::size_t read(int fd, void* buf, std::size_t count) override;
  std::size_t pread(int fd, void* buf, std::size_t count, off_t offset) override;
  std::size_t write(int fd, const void* buf, std::size_t count) override;
  std::size_t pwrite(int fd, const void* buf, std::size_t count, off_t offset) override;
  off_t lseek(int fd, off_t offset, int whence) override;
  void fsync(int fd) override;
  void fdatasync(int fd) override;
  void ftruncate(int fd, off_t length) override;
  void rename(const std::string& from, const std::string& to, int dir_fd = AT_FDCWD) override;
  void link(const std::string& from, const std::string& to, int dir_fd = AT_FDCWD) override;
  void unlink(const std::string& path, int dir_fd = AT_FDCWD) override;
  void mkdir(const std::string& path, mode_t mode, int dir_fd = AT_FDCWD) override;
  void rmdir(const std::string& path, int dir_fd = AT_FDCWD) override;
  struct stat stat(const std::string& path, bool follow_symlinks = true, int dir_fd = AT_FDCWD) override;
  struct stat fstat(int fd) override;
  platform::FreeSpace free_space(const std::string& path) override;
  std::vector<platform::DirEntry> list_dir(const std::string& path) override;
  std::vector<platform::DirEntry> list_dir(int dir_fd) override;

 private:
  struct Rule {
    FsOp op;
    int n;  // 0: always
    int err;
    std::string filter;
    int seen = 0;
    bool spent = false;
  };
  struct OpenFile {
    std::string path;
    bool writable = false;
    bool dirty = false;
    off_t synced_size = 0;
  };

  // Records the call and throws what is injected for it.
  void before(const FsCall& call);
  // Counts a completed write/sync towards a pending crash.
  void after(FsOp op);
  std::string path_of(int fd) const;
  std::string resolve(const std::string& path, int dir_fd) const;
  void synced(int fd);

  platform::FileSystem& inner_;
  std::vector<Rule> rules_;
  std::function<int(const FsCall&)> injector_;
  std::size_t max_write_ = 0;
  std::optional<std::uint64_t> free_space_;
  std::optional<FsOp> crash_op_;
  int crash_n_ = 0;
  int crash_seen_ = 0;
  bool crash_drop_ = false;
  bool crashed_ = false;
  std::vector<FsCall> calls_;
  std::map<int, OpenFile> open_;
  // The program may read a file on a helper thread while its own thread
  // writes: every call is serialized.
  mutable std::mutex mutex_;
};

}  // namespace vorn::testing
