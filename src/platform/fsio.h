// The file-system seam: the small set of POSIX file calls that durable
// writing, the repository storage engine and the local-state helpers go
// through, so that tests can put a fault-injecting implementation in between
// (disk full, I/O errors, short writes, a crash after the Nth write).
//
// Contract of every implementation:
//  - Calls are thin and POSIX-shaped: descriptors are plain ints, paths are
//    byte strings, "dir_fd" is a directory descriptor or AT_FDCWD, exactly as
//    for the *at() family.
//  - Failures are thrown as SystemError carrying errno and the path (for
//    descriptor-only calls the path is empty; callers that know the path
//    rethrow with it). EINTR is retried inside the implementation and never
//    seen by callers.
//  - read/pread/write/pwrite may transfer fewer bytes than asked, like the
//    system calls; use read_full/write_all below when all bytes are needed.
//  - Every descriptor opened through the seam is close-on-exec, so child
//    processes (remote shell, user commands) never inherit it.
//
// How writers of on-disk state use it: take current_fs() (never call the
// system directly), write with write_all(), make data durable with
// fdatasync()/fsync() and new or renamed directory entries with sync_dir()
// (platform/durable.h); small files are replaced with SaveFile. Tests install
// testing::FaultFs (tests/support/fault_fs.h) with a ScopedFileSystem to
// fail or "crash" at any of these calls.
//
// The installed implementation is a process-wide setting, changed only
// while no other thread uses the seam. The default implementation may be
// called from several threads at once (the backup's read-ahead workers
// do); an implementation installed for such code must be as well.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform {

// One entry of a directory listing ("." and ".." are never included).
struct DirEntry {
  std::string name;
  ino_t inode = 0;            // 0 when the file system did not report one
  unsigned char d_type = 0;   // DT_REG, DT_DIR, ... or DT_UNKNOWN
};

// Space of the file system holding a path, in bytes.
struct FreeSpace {
  std::uint64_t available = 0;  // usable by an unprivileged process
  std::uint64_t total = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2)/openat(2); O_CLOEXEC is always added. Returns the descriptor,
  // which the caller owns (close it through the same seam).
  virtual int open(const std::string& path, int flags, mode_t mode = 0666, int dir_fd = AT_FDCWD) = 0;
  virtual void close(int fd) = 0;

  virtual std::size_t read(int fd, void* buf, std::size_t count) = 0;
  virtual std::size_t pread(int fd, void* buf, std::size_t count, off_t offset) = 0;
  // pread(2) that never waits for the disk: reads only bytes that are in
  // the page cache (preadv2 with RWF_NOWAIT). Nothing when the bytes at
  // `offset` are not cached or the system cannot tell (the default: an
  // implementation that cannot tell makes callers read normally).
  virtual std::optional<std::size_t> pread_cached(int fd, void* buf, std::size_t count, off_t offset);
  virtual std::size_t write(int fd, const void* buf, std::size_t count) = 0;
  virtual std::size_t pwrite(int fd, const void* buf, std::size_t count, off_t offset) = 0;
  virtual off_t lseek(int fd, off_t offset, int whence) = 0;

  virtual void fsync(int fd) = 0;
  // Data-only sync; falls back to fsync where the system has no fdatasync.
  virtual void fdatasync(int fd) = 0;
  virtual void ftruncate(int fd, off_t length) = 0;

  // renameat(2): atomic replacement of `to` when both are on one file system.
  virtual void rename(const std::string& from, const std::string& to, int dir_fd = AT_FDCWD) = 0;
  // linkat(2): a second name `to` for the existing file `from` (symbolic
  // links are not followed); EEXIST when `to` exists.
  virtual void link(const std::string& from, const std::string& to, int dir_fd = AT_FDCWD) = 0;
  // unlinkat(2) of a non-directory.
  virtual void unlink(const std::string& path, int dir_fd = AT_FDCWD) = 0;
  virtual void mkdir(const std::string& path, mode_t mode, int dir_fd = AT_FDCWD) = 0;
  virtual void rmdir(const std::string& path, int dir_fd = AT_FDCWD) = 0;

  // fstatat(2); symbolic links are followed only when asked.
  virtual struct stat stat(const std::string& path, bool follow_symlinks = true, int dir_fd = AT_FDCWD) = 0;
  virtual struct stat fstat(int fd) = 0;
  // statvfs(2) of the file system holding `path`.
  virtual FreeSpace free_space(const std::string& path) = 0;

  // All entries of a directory, in the order the system returns them.
  virtual std::vector<DirEntry> list_dir(const std::string& path) = 0;
  // Same for an open directory descriptor; the descriptor stays open and
  // owned by the caller, its position untouched. A descriptor opened with
  // O_NOATIME is read without updating the directory's access time.
  virtual std::vector<DirEntry> list_dir(int dir_fd) = 0;
};

// The plain POSIX implementation (a process-lifetime singleton).
FileSystem& default_fs();

// The implementation currently installed: default_fs() unless a
// ScopedFileSystem is active. All production code calls through this.
FileSystem& current_fs();

// Installs `fs` as current_fs() for the lifetime of this object and restores
// the previous one afterwards. Scopes must nest (destroy in reverse order).
// `fs` must outlive the scope. Meant for tests.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& fs);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

// Writes all of `data`, looping over short writes. Throws SystemError (with
// `path` as the file name when given) on failure; how much was written before
// a failure is unspecified.
void write_all(FileSystem& fs, int fd, std::string_view data, const std::string& path = {});
// Reads until `count` bytes or end of file; returns the bytes read. `count`
// is a limit, not an allocation: memory grows with what the file holds, so a
// generous limit on a small file costs nothing.
std::string read_full(FileSystem& fs, int fd, std::size_t count, const std::string& path = {});

// A descriptor owned by the current scope, closed through the seam it was
// opened with. Closing in the destructor ignores errors; call close() to see
// them.
class UniqueFd {
 public:
  UniqueFd() = default;
  UniqueFd(int fd, FileSystem& fs) : fd_(fd), fs_(&fs) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()), fs_(other.fs_) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; throws SystemError when the system reports a failure (the
  // descriptor is released either way).
  void close();

 private:
  int fd_ = -1;
  FileSystem* fs_ = nullptr;
};

}  // namespace vorn::platform
