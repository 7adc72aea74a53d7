#include "platform/flags.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "helpers/errors.h"
#include "platform/fsio.h"

namespace vorn::platform {

namespace {

struct Pair {
  unsigned int linux_flag;
  std::uint64_t bsd_flag;   // reported
  std::uint64_t bsd_alias;  // also accepted when setting
};

constexpr Pair kMap[] = {
    {FS_NODUMP_FL, UF_NODUMP, 0},
    {FS_IMMUTABLE_FL, UF_IMMUTABLE, SF_IMMUTABLE},
    {FS_APPEND_FL, UF_APPEND, SF_APPEND},
    {FS_COMPR_FL, UF_COMPRESSED, 0},
    {FS_SECRM_FL, linux_only_flag(FS_SECRM_FL), 0},
    {FS_UNRM_FL, linux_only_flag(FS_UNRM_FL), 0},
    {FS_SYNC_FL, linux_only_flag(FS_SYNC_FL), 0},
    {FS_NOATIME_FL, linux_only_flag(FS_NOATIME_FL), 0},
    {FS_NOCOMP_FL, linux_only_flag(FS_NOCOMP_FL), 0},
    {FS_JOURNAL_DATA_FL, linux_only_flag(FS_JOURNAL_DATA_FL), 0},
    {FS_NOTAIL_FL, linux_only_flag(FS_NOTAIL_FL), 0},
    {FS_DIRSYNC_FL, linux_only_flag(FS_DIRSYNC_FL), 0},
    {FS_TOPDIR_FL, linux_only_flag(FS_TOPDIR_FL), 0},
    {FS_NOCOW_FL, linux_only_flag(FS_NOCOW_FL), 0},
    {FS_DAX_FL, linux_only_flag(FS_DAX_FL), 0},
    {FS_PROJINHERIT_FL, linux_only_flag(FS_PROJINHERIT_FL), 0},
    {FS_CASEFOLD_FL, linux_only_flag(FS_CASEFOLD_FL), 0},
};

// Set after all others: while they are on, the file system refuses to
// change the other flags.
constexpr unsigned int kSetLast = FS_IMMUTABLE_FL | FS_APPEND_FL;

bool unsupported(int err) { return err == ENOTTY || err == ENOTSUP || err == EINVAL || err == ENOSYS; }

// Opens an object for the flag ioctls without following links and without
// blocking; -1 (errno set) on failure.
int open_for_flags(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
}

// FS_IOC_GETFLAGS / FS_IOC_SETFLAGS; 0 or the error number.
int read_linux_flags(int fd, unsigned int& flags) { return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : errno; }
int write_linux_flags(int fd, unsigned int flags) { return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 ? 0 : errno; }

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

std::uint64_t linux_to_bsd_flags(unsigned int linux_flags) {
  std::uint64_t bsd = 0;
  for (const auto& p : kMap) {
    if (linux_flags & p.linux_flag) bsd |= p.bsd_flag;
  }
  return bsd;
}

unsigned int bsd_to_linux_flags(std::uint64_t bsd_flags) {
  unsigned int lx = 0;
  for (const auto& p : kMap) {
    if (bsd_flags & (p.bsd_flag | p.bsd_alias)) lx |= p.linux_flag;
  }
  return lx;
}

unsigned int translated_linux_flags() {
  unsigned int all = 0;
  for (const auto& p : kMap) all |= p.linux_flag;
  return all;
}

std::uint64_t get_flags(const std::string& path, const struct stat& st, int fd) {
  int own_fd = -1;
  if (fd < 0) {
    // Only regular files and directories carry inode flags; opening other
    // objects could block (FIFOs) or have side effects (devices).
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return 0;
    own_fd = open_for_flags(path);
    if (own_fd < 0) return 0;
    fd = own_fd;
  }
  FdCloser closer(own_fd);
  unsigned int lx = 0;
  if (int err = read_linux_flags(fd, lx)) {
    if (unsupported(err)) return 0;
    throw SystemError(err, path);
  }
  return linux_to_bsd_flags(lx);
}

void set_flags(const std::string& path, std::uint64_t bsd_flags, int fd) {
  int own_fd = -1;
  if (fd < 0) {
    struct stat st = current_fs().stat(path, false);
    if (S_ISLNK(st.st_mode)) return;
    own_fd = open_for_flags(path);
    if (own_fd < 0) throw SystemError(errno, path);
    fd = own_fd;
  }
  FdCloser closer(own_fd);
  const unsigned int translated = translated_linux_flags();
  const unsigned int wanted = bsd_to_linux_flags(bsd_flags);
  unsigned int current = 0;
  if (int err = read_linux_flags(fd, current)) {
    // Without flag support nothing needs doing as long as no flag is asked for.
    if (unsupported(err) && wanted == 0) return;
    throw SystemError(err, path);
  }
  const unsigned int target = (current & ~translated) | wanted;
  if (target == current) return;

  int first_error = 0;
  auto apply = [&](unsigned int flags) {
    const int err = write_linux_flags(fd, flags);
    if (err == 0) {
      current = flags;
    } else if (first_error == 0) {
      first_error = err;
    }
    return err == 0;
  };
  // 1. Everything but immutable and append-only (which are cleared here
  // when set, as they would block the change).
  const unsigned int first_step = target & ~kSetLast;
  if (first_step != current && !apply(first_step)) {
    // One refused flag must not cost the others: take them one by one,
    // starting from the flags that are to stay.
    apply(current & first_step);
    for (const auto& p : kMap) {
      if ((first_step & p.linux_flag) && !(current & p.linux_flag)) apply(current | p.linux_flag);
    }
  }
  // 2. Immutable and append-only.
  if (target != current) {
    for (unsigned int last : {target & kSetLast, static_cast<unsigned int>(FS_IMMUTABLE_FL),
                              static_cast<unsigned int>(FS_APPEND_FL)}) {
      if ((target & last) && (current & last) != (target & last)) apply(current | (target & last));
    }
  }
  // The file system may drop flags it does not keep without an error:
  // what counts is what it reports now.
  unsigned int now = 0;
  if (int err = read_linux_flags(fd, now)) throw SystemError(err, path);
  if ((now & translated) != (target & translated)) throw SystemError(first_error != 0 ? first_error : ENOTSUP, path);
}

}  // namespace vorn::platform
