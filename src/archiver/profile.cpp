#include "archiver/profile.h"

#include <cerrno>
#include <cstdio>
#include <msgpack.hpp>

#include "helpers/errors.h"

namespace vorn {

ExecutionProfiler::ExecutionProfiler() : start_(std::chrono::steady_clock::now()), usage_start_{} {
  getrusage(RUSAGE_SELF, &usage_start_);
}

static double seconds(const struct timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

void ExecutionProfiler::write(const std::string& path) const {
  struct rusage now {};
  getrusage(RUSAGE_SELF, &now);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  pk.pack_map(9);
  pk.pack(std::string("format"));
  pk.pack(std::string("vorn-rusage-1"));
  pk.pack(std::string("wall_time"));
  pk.pack(wall);
  pk.pack(std::string("user_time"));
  pk.pack(seconds(now.ru_utime) - seconds(usage_start_.ru_utime));
  pk.pack(std::string("system_time"));
  pk.pack(seconds(now.ru_stime) - seconds(usage_start_.ru_stime));
  pk.pack(std::string("max_rss_kib"));
  pk.pack(static_cast<long long>(now.ru_maxrss));
  pk.pack(std::string("major_faults"));
  pk.pack(static_cast<long long>(now.ru_majflt - usage_start_.ru_majflt));
  pk.pack(std::string("minor_faults"));
  pk.pack(static_cast<long long>(now.ru_minflt - usage_start_.ru_minflt));
  pk.pack(std::string("block_io"));
  pk.pack(static_cast<long long>(now.ru_inblock - usage_start_.ru_inblock + now.ru_oublock - usage_start_.ru_oublock));
  pk.pack(std::string("context_switches"));
  pk.pack(static_cast<long long>(now.ru_nvcsw - usage_start_.ru_nvcsw + now.ru_nivcsw - usage_start_.ru_nivcsw));
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw_errno(path);
  const bool ok = std::fwrite(buf.data(), 1, buf.size(), f) == buf.size();
  const int err = errno;
  if (std::fclose(f) != 0 || !ok) throw_errno(ok ? errno : err, path);
}

}  // namespace vorn
