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
  int linux_flag;
  std::uint32_t bsd_flag;   // reported
  std::uint32_t bsd_alias;  // also accepted when setting
};

constexpr Pair kMap[] = {
    {FS_NODUMP_FL, UF_NODUMP, 0},
    {FS_IMMUTABLE_FL, UF_IMMUTABLE, SF_IMMUTABLE},
    {FS_APPEND_FL, UF_APPEND, SF_APPEND},
    {FS_COMPR_FL, UF_COMPRESSED, 0},
};

bool unsupported(int err) { return err == ENOTTY || err == ENOTSUP || err == EINVAL || err == ENOSYS; }

// Opens an object for the flag ioctls without following links and without
// blocking; -1 (errno set) on failure.
int open_for_flags(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
}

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

std::uint32_t linux_to_bsd_flags(int linux_flags) {
  std::uint32_t bsd = 0;
  for (const auto& p : kMap) {
    if (linux_flags & p.linux_flag) bsd |= p.bsd_flag;
  }
  return bsd;
}

int bsd_to_linux_flags(std::uint32_t bsd_flags) {
  int lx = 0;
  for (const auto& p : kMap) {
    if (bsd_flags & (p.bsd_flag | p.bsd_alias)) lx |= p.linux_flag;
  }
  return lx;
}

int translated_linux_flags() {
  int all = 0;
  for (const auto& p : kMap) all |= p.linux_flag;
  return all;
}

std::uint32_t get_flags(const std::string& path, const struct stat& st, int fd) {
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
  int lx = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &lx) != 0) {
    if (unsupported(errno)) return 0;
    throw SystemError(errno, path);
  }
  return linux_to_bsd_flags(lx);
}

void set_flags(const std::string& path, std::uint32_t bsd_flags, int fd) {
  int own_fd = -1;
  if (fd < 0) {
    struct stat st = current_fs().stat(path, false);
    if (S_ISLNK(st.st_mode)) return;
    own_fd = open_for_flags(path);
    if (own_fd < 0) throw SystemError(errno, path);
    fd = own_fd;
  }
  FdCloser closer(own_fd);
  int wanted = bsd_to_linux_flags(bsd_flags);
  int current = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &current) != 0) {
    // Without flag support nothing needs doing as long as no flag is asked for.
    if (unsupported(errno) && wanted == 0) return;
    throw SystemError(errno, path);
  }
  int updated = (current & ~translated_linux_flags()) | wanted;
  if (updated == current) return;
  if (::ioctl(fd, FS_IOC_SETFLAGS, &updated) != 0) throw SystemError(errno, path);
}

}  // namespace vorn::platform
