/*
 * Measures what the process uses between two points and writes the result as one MessagePack map.
 * The constructor takes a baseline of the clock and the kernel's resource counters; write() takes
 * a second reading and stores the differences. Since write() leaves the baseline alone, a second
 * call would again cover the whole time since construction.
 */
#include "archiver/profile.h"

#include <cerrno>
#include <cstdio>

#include "helpers/errors.h"
#include "helpers/msgpack.h"

namespace vorn {

ExecutionProfiler::ExecutionProfiler() : start_(std::chrono::steady_clock::now()), usage_start_{} {
  getrusage(RUSAGE_SELF, &usage_start_);
}

// Joins whole seconds and microseconds: 2 s and 500000 us give 2.5.
static double seconds(const struct timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

void ExecutionProfiler::write(const std::string& path) const {
  struct rusage now {};
  getrusage(RUSAGE_SELF, &now);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // Counters are stored as differences from the baseline, but max_rss_kib is the peak as reported,
  // because a peak cannot be subtracted.
  const std::string buf = msgpack::packb(msgpack::StableDict({
      {"format", "vorn-rusage-1"},
      {"wall_time", wall},
      {"user_time", seconds(now.ru_utime) - seconds(usage_start_.ru_utime)},
      {"system_time", seconds(now.ru_stime) - seconds(usage_start_.ru_stime)},
      {"max_rss_kib", static_cast<std::int64_t>(now.ru_maxrss)},
      {"major_faults", static_cast<std::int64_t>(now.ru_majflt - usage_start_.ru_majflt)},
      {"minor_faults", static_cast<std::int64_t>(now.ru_minflt - usage_start_.ru_minflt)},
      {"block_io", static_cast<std::int64_t>(now.ru_inblock - usage_start_.ru_inblock + now.ru_oublock -
                                             usage_start_.ru_oublock)},
      {"context_switches", static_cast<std::int64_t>(now.ru_nvcsw - usage_start_.ru_nvcsw + now.ru_nivcsw -
                                                     usage_start_.ru_nivcsw)},
  }));
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw_errno(path);
  const bool ok = std::fwrite(buf.data(), 1, buf.size(), f) == buf.size();
  // Saved before fclose, which may overwrite errno and hide the reason of a short write.
  const int err = errno;
  // fclose comes first in the condition so the file is closed even after a failed write. Its own
  // result matters too, because buffered data may reach the disk only here; a full disk can show
  // up at this point.
  if (std::fclose(f) != 0 || !ok) throw_errno(ok ? errno : err, path);
}

}  // namespace vorn
