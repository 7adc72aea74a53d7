/*
 * Turns failed POSIX file calls into exceptions behind the FileSystem interface and builds
 * whole-buffer transfers and owned descriptors on top of it. PosixFileSystem passes almost every
 * operation through retry(), so EINTR disappears there and other failures leave as errors carrying
 * a path, which is empty for calls that know only a descriptor. current_fs() picks between that
 * implementation and one installed by ScopedFileSystem through the shared pointer g_current.
 * write_all() and read_full() loop over short transfers on whichever FileSystem they are given and
 * add the missing path to errors. UniqueFd closes through the FileSystem it was built with, not
 * the current one.
 */
#include "platform/fsio.h"

#include <dirent.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "helpers/errors.h"

namespace vorn::platform {

namespace {

// Runs a system call, retrying on EINTR; throws SystemError on failure.
template <typename F>
auto retry(F&& call, const std::string& path) {
  for (;;) {
    // The callable runs afresh on each round, so it must be repeatable. A negative result means
    // failure, which fits the int, ssize_t and off_t returns used here; zero is a success.
    auto rc = call();
    if (rc >= 0) return rc;
    if (errno == EINTR) continue;
    throw_errno(errno, path);
  }
}

std::vector<DirEntry> read_entries(DIR* dir, const std::string& path) {
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir() returns null both at the end and on failure, and only errno tells them apart. It
    // is cleared on every round because the work in between may leave a stale value behind.
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) throw_errno(errno, path);
      break;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    // The name is copied into the entry, since the next readdir() may overwrite the buffer it
    // points to.
    entries.push_back(DirEntry{ent->d_name, ent->d_ino, ent->d_type});
  }
  return entries;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

class PosixFileSystem final : public FileSystem {
 public:
  int open(const std::string& path, int flags, mode_t mode, int dir_fd) override {
    // Adding O_CLOEXEC in the open call itself leaves no moment in which another thread could fork
    // and exec with the descriptor inheritable.
    return retry([&] { return ::openat(dir_fd, path.c_str(), flags | O_CLOEXEC, mode); }, path);
  }

  void close(int fd) override {
    // Linux releases the descriptor even when close reports EINTR, so it
    // must not be retried; any error is still worth reporting (NFS reports
    // delayed write errors here).
    if (::close(fd) != 0 && errno != EINTR) throw_errno(errno, std::string());
  }

  std::size_t read(int fd, void* buf, std::size_t count) override {
    // The cast cannot turn -1 into a huge count, because retry() returns only non-negative
    // results.
    return static_cast<std::size_t>(retry([&] { return ::read(fd, buf, count); }, {}));
  }
  std::size_t pread(int fd, void* buf, std::size_t count, off_t offset) override {
    return static_cast<std::size_t>(retry([&] { return ::pread(fd, buf, count, offset); }, {}));
  }
  std::optional<std::size_t> pread_cached(int fd, void* buf, std::size_t count, off_t offset) override {
#ifdef RWF_NOWAIT
    struct iovec iov {buf, count};
    for (;;) {
      const ssize_t n = ::preadv2(fd, &iov, 1, offset, RWF_NOWAIT);
      // Zero is a real answer, such as end of file, and differs from nullopt. The count may also
      // be short when only the first part of the range is cached.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      // EAGAIN: not cached; EOPNOTSUPP, ENOSYS: cannot tell.
      if (errno == EAGAIN || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return std::nullopt;
      throw_errno(errno, {});
    }
#else
    return FileSystem::pread_cached(fd, buf, count, offset);
#endif
  }
  std::size_t write(int fd, const void* buf, std::size_t count) override {
    return static_cast<std::size_t>(retry([&] { return ::write(fd, buf, count); }, {}));
  }
  std::size_t pwrite(int fd, const void* buf, std::size_t count, off_t offset) override {
    return static_cast<std::size_t>(retry([&] { return ::pwrite(fd, buf, count, offset); }, {}));
  }
  off_t lseek(int fd, off_t offset, int whence) override {
    return retry([&] { return ::lseek(fd, offset, whence); }, {});
  }

  void fsync(int fd) override { retry([&] { return ::fsync(fd); }, {}); }
  void fdatasync(int fd) override {
#if defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
    retry([&] { return ::fdatasync(fd); }, {});
#else
    retry([&] { return ::fsync(fd); }, {});
#endif
  }
  void ftruncate(int fd, off_t length) override { retry([&] { return ::ftruncate(fd, length); }, {}); }

  void rename(const std::string& from, const std::string& to, int dir_fd) override {
    // Both names are resolved against the same dir_fd, and an error names only the source.
    retry([&] { return ::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()); }, from);
  }
  void link(const std::string& from, const std::string& to, int dir_fd) override {
    retry([&] { return ::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0); }, from);
  }
  void unlink(const std::string& path, int dir_fd) override {
    retry([&] { return ::unlinkat(dir_fd, path.c_str(), 0); }, path);
  }
  void mkdir(const std::string& path, mode_t mode, int dir_fd) override {
    retry([&] { return ::mkdirat(dir_fd, path.c_str(), mode); }, path);
  }
  void rmdir(const std::string& path, int dir_fd) override {
    retry([&] { return ::unlinkat(dir_fd, path.c_str(), AT_REMOVEDIR); }, path);
  }

  struct stat stat(const std::string& path, bool follow_symlinks, int dir_fd) override {
    struct stat st {};
    retry([&] { return ::fstatat(dir_fd, path.c_str(), &st, follow_symlinks ? 0 : AT_SYMLINK_NOFOLLOW); }, path);
    return st;
  }
  struct stat fstat(int fd) override {
    struct stat st {};
    retry([&] { return ::fstat(fd, &st); }, {});
    return st;
  }
  FreeSpace free_space(const std::string& path) override {
    struct statvfs sv {};
    retry([&] { return ::statvfs(path.c_str(), &sv); }, path);
    // The block count is widened before multiplying, so the product is computed in 64 bits: 1000
    // available blocks of 4096 bytes give 4096000.
    return FreeSpace{static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize,
                     static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize};
  }

  std::vector<DirEntry> list_dir(const std::string& path) override {
    int fd = open(path, O_RDONLY | O_DIRECTORY, 0, AT_FDCWD);
    // On success the stream owns fd and closedir() closes it. On failure ownership stays here, so
    // fd is closed by hand, after saving errno, which close() could overwrite.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
      int err = errno;
      ::close(fd);
      throw_errno(err, path);
    }
    return read_entries(dir.get(), path);
  }

  std::vector<DirEntry> list_dir(int dir_fd) override {
    // fdopendir takes over the descriptor it is given, so work on a fresh
    // open of the same directory and leave the caller's descriptor (and its
    // position) alone. Reading a directory updates its access time unless
    // it is read through a descriptor opened with O_NOATIME: the fresh open
    // carries that flag over from the caller's descriptor.
    int extra = 0;
#ifdef O_NOATIME
    const int caller_flags = ::fcntl(dir_fd, F_GETFL);
    // If fcntl() fails, extra stays 0 and the directory is opened the ordinary way.
    if (caller_flags >= 0 && (caller_flags & O_NOATIME)) extra = O_NOATIME;
#endif
    int fd = -1;
    try {
      // Opening "." relative to dir_fd creates a separate open file description with its own
      // position; dup() would share the caller's.
      fd = open(".", O_RDONLY | O_DIRECTORY | extra, 0, dir_fd);
    } catch (const SystemError& e) {
      // Only the owner (or a privileged process) may use O_NOATIME.
      if (extra == 0 || (e.errnum() != EPERM && e.errnum() != EACCES)) throw;
      // The first open threw before assigning fd, so there is nothing to close before this second
      // try. A failure here goes to the caller.
      fd = open(".", O_RDONLY | O_DIRECTORY, 0, dir_fd);
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
      int err = errno;
      ::close(fd);
      throw_errno(err, "<FD " + std::to_string(dir_fd) + ">");
    }
    return read_entries(dir.get(), "<FD " + std::to_string(dir_fd) + ">");
  }
};

// Null stands for default_fs(). The pointer does not own its target and is read and written
// without a lock.
FileSystem* g_current = nullptr;

}  // namespace

std::optional<std::size_t> FileSystem::pread_cached(int, void*, std::size_t, off_t) { return std::nullopt; }

FileSystem& default_fs() {
  // Built on first use, which the language makes thread-safe, so it is ready even for calls made
  // during static initialization.
  static PosixFileSystem fs;
  return fs;
}

FileSystem& current_fs() { return g_current ? *g_current : default_fs(); }

// Each scope remembers what it replaced, forming a stack: with A then B installed, B's end
// restores A, and A's end restores null, meaning the default. Ending A first would leave B's end
// reinstalling A.
ScopedFileSystem::ScopedFileSystem(FileSystem& fs) : previous_(g_current) { g_current = &fs; }
ScopedFileSystem::~ScopedFileSystem() { g_current = previous_; }

void write_all(FileSystem& fs, int fd, std::string_view data, const std::string& path) {
  try {
    while (!data.empty()) {
      std::size_t n = fs.write(fd, data.data(), data.size());
      // A zero-byte result for non-empty data would otherwise repeat forever. After a short write
      // the view just shrinks: 10 bytes with 4 written leaves 6 for the next round.
      if (n == 0) throw SystemError(EIO, path, "write made no progress");
      data.remove_prefix(n);
    }
  } catch (const SystemError& e) {
    // Descriptor-only calls throw without a file name, so the caller's path is filled in while the
    // error number and text are kept. An error that already has a name passes through unchanged.
    if (!path.empty() && e.filename().empty()) throw SystemError(e.errnum(), path, e.strerror_text());
    throw;
  }
}

std::string read_full(FileSystem& fs, int fd, std::size_t count, const std::string& path) {
  // Start small and double: callers pass upper bounds of many MiB for files
  // that usually hold a few hundred bytes (lock rosters, integrity records).
  constexpr std::size_t kFirstRead = 64 * 1024;
  std::string out(std::min(count, kFirstRead), '\0');
  std::size_t got = 0;
  try {
    while (got < count) {
      // The buffer grows only once it is full and never beyond count: a limit of 200 KiB gives 64,
      // 128, then 200 KiB. The size is never zero here, because a count of 0 skips the loop, so
      // doubling always makes room.
      if (got == out.size()) out.resize(std::min(count, out.size() * 2));
      std::size_t n = fs.read(fd, out.data() + got, out.size() - got);
      if (n == 0) break;
      got += n;
    }
  } catch (const SystemError& e) {
    if (!path.empty() && e.filename().empty()) throw SystemError(e.errnum(), path, e.strerror_text());
    throw;
  }
  // Cuts off the unused zero bytes: a 300-byte file read with a large limit returns exactly 300
  // bytes.
  out.resize(got);
  return out;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check, self-assignment would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (valid()) {
      try {
        // Closing uses the old fs_, so it has to come before fs_ is overwritten. Errors are
        // swallowed because an exception leaving this noexcept function would terminate the
        // program.
        fs_->close(fd_);
      } catch (...) {
      }
    }
    fs_ = other.fs_;
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (valid()) {
    try {
      // Destructors are noexcept by default, so a close error must not escape here either.
      fs_->close(fd_);
    } catch (...) {
    }
  }
}

void UniqueFd::close() {
  if (!valid()) return;
  // Ownership is given up before the call that may throw; otherwise the destructor would close the
  // same number again, which by then might belong to another file. A second close() does nothing.
  int fd = release();
  fs_->close(fd);
}

}  // namespace vorn::platform
