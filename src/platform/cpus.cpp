/*
 * Works out how many CPUs the process may use by taking the smaller of its affinity count and its
 * control-group quota, with 1 as the floor. The quota path reads the group list line by line,
 * turns each relevant line into a chain of directories, parses the quota files found there and
 * keeps the minimum. An absent optional means "no limit known" throughout, so unreadable or
 * malformed input drops out of the minimum instead of failing. Nothing is cached between calls.
 */
#include "platform/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace vorn::platform {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  s = trim(s);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring `end` to reach the end of the text rejects trailing junk: "100 200" or "5x" gives no
  // number rather than 100 or 5.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<std::size_t> quota_cpus(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Rounds up without adding to `quota` first, which could overflow: 150000/100000 gives 1 + 1 =
  // 2, and 50000/100000 gives 0 + 1 = 1.
  const std::int64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<std::size_t>(std::max<std::int64_t>(cpus, 1));
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// Absent counts as unlimited here, so it never hides a real limit; the result is absent only when
// both sides are.
std::optional<std::size_t> smaller(std::optional<std::size_t> a, std::optional<std::size_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The directories from `group` (a path below `hierarchy`) up to the
// hierarchy's root, the group's own first; just the root when the group is
// not visible there.
std::vector<std::string> group_and_ancestors(const std::string& hierarchy, std::string_view group) {
  std::vector<std::string> dirs;
  std::string g(trim(group));
  while (!g.empty() && g.back() == '/') g.pop_back();
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing; it counts as not visible, leaving
  // just the root.
  if (!g.empty() && std::filesystem::is_directory(hierarchy + g, ec)) {
    while (!g.empty()) {
      dirs.push_back(hierarchy + g);
      const auto slash = g.rfind('/');
      // Cuts the last component: "/a/b" becomes "/a", then the empty string, which ends the loop.
      // The root itself is added once, below.
      g.resize(slash == std::string::npos ? 0 : slash);
    }
  }
  dirs.push_back(hierarchy);
  return dirs;
}

std::optional<std::size_t> v2_limit(const std::string& root, std::string_view group) {
  std::optional<std::size_t> limit;
  for (const std::string& dir : group_and_ancestors(root, group)) {
    if (const auto text = read_text(dir + "/cpu.max")) limit = smaller(limit, parse_cgroup2_cpu_max(*text));
  }
  return limit;
}

std::optional<std::size_t> v1_limit(const std::string& root, std::string_view group) {
  std::optional<std::size_t> limit;
  // The controller's mount directory may go by any of these names. One that does not exist yields
  // no files, and one reached twice cannot change a minimum.
  for (const char* name : {"/cpu", "/cpu,cpuacct", "/cpuacct,cpu"}) {
    const std::string hierarchy = root + name;
    for (const std::string& dir : group_and_ancestors(hierarchy, group)) {
      const auto quota = read_text(dir + "/cpu.cfs_quota_us");
      const auto period = read_text(dir + "/cpu.cfs_period_us");
      if (quota && period) limit = smaller(limit, parse_cgroup1_quota(*quota, *period));
    }
  }
  return limit;
}

}  // namespace

std::optional<std::size_t> parse_cgroup2_cpu_max(std::string_view text) {
  text = trim(text);
  const auto blank = text.find(' ');
  // A lone word has no period to divide by, so it sets no limit. "200000 100000" splits at the
  // blank and yields 2.
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view quota = text.substr(0, blank);
  const auto period = parse_int(text.substr(blank + 1));
  if (quota == "max" || !period) return std::nullopt;
  const auto q = parse_int(quota);
  if (!q) return std::nullopt;
  return quota_cpus(*q, *period);
}

std::optional<std::size_t> parse_cgroup1_quota(std::string_view quota, std::string_view period) {
  const auto q = parse_int(quota);
  const auto p = parse_int(period);
  if (!q || !p) return std::nullopt;
  return quota_cpus(*q, *p);
}

std::optional<std::size_t> cgroup_cpu_limit(const std::string& cgroup_root, std::string_view proc_self_cgroup) {
  std::optional<std::size_t> limit;
  bool v2_seen = false;
  std::size_t start = 0;
  while (start < proc_self_cgroup.size()) {
    auto end = proc_self_cgroup.find('\n', start);
    if (end == std::string_view::npos) end = proc_self_cgroup.size();
    const std::string_view line = proc_self_cgroup.substr(start, end - start);
    // Moves past the newline before any `continue` below, so skipped lines cannot stall the loop.
    // After an unterminated last line this exceeds the size and ends it.
    start = end + 1;
    // "ID:CONTROLLERS:PATH"; the path itself may contain colons.
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      v2_seen = true;
      limit = smaller(limit, v2_limit(cgroup_root, path));
      continue;
    }
    std::string_view rest = controllers;
    bool cpu = false;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      // Compares whole list items, so "cpu,cpuacct" matches but "cpuset" or "cpuacct" alone does
      // not.
      if (rest.substr(0, comma) == "cpu") cpu = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (cpu) limit = smaller(limit, v1_limit(cgroup_root, path));
  }
  // Without a readable group list, a cgroup v2 mount still tells the limit
  // of the group it shows as its root.
  if (!v2_seen && !limit) limit = v2_limit(cgroup_root, "");
  return limit;
}

std::optional<std::size_t> affinity_cpus() {
  // Masks wider than cpu_set_t (more than 1024 CPUs) need a larger set.
  for (std::size_t cpus = CPU_SETSIZE; cpus <= 1u << 20; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    // The kernel answers EINVAL when the set is too small for its mask, so only that error leads
    // to another round with double the size, from 1024 up to 1048576 CPUs. Each round frees its
    // set before returning or retrying.
    if (sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(count)) : std::nullopt;
    }
    CPU_FREE(set);
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::size_t usable_cpus() {
  std::optional<std::size_t> cpus = affinity_cpus();
  const auto groups = read_text("/proc/self/cgroup");
  // An unreadable group list becomes empty text, which leads to the v2 root lookup instead of
  // dropping the quota altogether.
  cpus = smaller(cpus, cgroup_cpu_limit("/sys/fs/cgroup", groups.value_or("")));
  return std::max<std::size_t>(cpus.value_or(1), 1);
}

}  // namespace vorn::platform
