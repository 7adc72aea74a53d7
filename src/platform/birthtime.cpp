/*
 * Chooses at compile time whether `st` supplies the birth time, and makes no system call.
 */
#include "platform/birthtime.h"

namespace vorn::platform {

std::optional<std::int64_t> get_birthtime_ns(const struct stat& st, const std::string& path, int fd) {
  (void)path;
  (void)fd;
#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__)
  // The cast keeps the multiplication in 64 bits: 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(st.st_birthtimespec.tv_sec) * 1000000000 + st.st_birthtimespec.tv_nsec;
#else
  (void)st;
  return std::nullopt;
#endif
}

}  // namespace vorn::platform
