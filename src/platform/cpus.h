// How many CPUs this process may really use: the CPUs of its affinity mask
// (taskset, cpusets), further limited by the CPU bandwidth quota of its
// control group (container CPU limits). Sizes the worker pools, so that a
// process confined to two CPUs does not start threads, and set aside their
// buffers, for fifteen.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::platform {

// The CPUs this process may use: the smaller of the calling thread's
// affinity mask (sched_getaffinity) and the control-group quota below,
// at least 1. Computed afresh on each call (a few small file reads).
std::size_t usable_cpus();

// The number of CPUs in the calling thread's affinity mask; absent when the
// mask cannot be read.
std::optional<std::size_t> affinity_cpus();

// The CPU limit of a cgroup v2 "cpu.max" text ("QUOTA PERIOD", or "max
// PERIOD" for no limit): QUOTA / PERIOD rounded up, at least 1. Absent for
// no limit and for text of another form.
std::optional<std::size_t> parse_cgroup2_cpu_max(std::string_view text);

// The same for the cgroup v1 files "cpu.cfs_quota_us" and
// "cpu.cfs_period_us" (a quota of -1 means no limit).
std::optional<std::size_t> parse_cgroup1_quota(std::string_view quota, std::string_view period);

// The CPU limit of the control group named in `proc_self_cgroup` (the text
// of /proc/self/cgroup) under the cgroup file systems mounted at
// `cgroup_root` (normally "/sys/fs/cgroup"): the smallest limit of the
// group and its ancestors, as the kernel enforces every one of them.
// cgroup v2 ("0::PATH", files PATH/cpu.max) and cgroup v1 (a line naming
// the "cpu" controller, files in the "cpu" or "cpu,cpuacct" hierarchy) are
// read; a group path that is not visible (a container sees its own group as
// the root) falls back to the files at the hierarchy's root. Absent when no
// limit is found.
std::optional<std::size_t> cgroup_cpu_limit(const std::string& cgroup_root, std::string_view proc_self_cgroup);

}  // namespace vorn::platform
