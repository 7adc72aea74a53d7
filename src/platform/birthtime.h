// File birth (creation) times.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::platform {

// The birth time of a file in nanoseconds since the epoch, where the status
// information `st` carries one (macOS, FreeBSD: st_birthtimespec); else
// absent.
//
// On Linux the status information has no birth time, so this is always
// absent there and items get no "birthtime". (statx() could report btime on
// some Linux file systems, but storing it would make archives of the same
// files differ by platform version and file system, and extraction on Linux
// cannot restore it anyway.) `path` and `fd` are accepted for platforms that
// need a separate query.
std::optional<std::int64_t> get_birthtime_ns(const struct stat& st, const std::string& path, int fd = -1);

}  // namespace vorn::platform
