// The CPUs a process may use: affinity mask and control-group quota, and
// the worker pools sized from them.
#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/cpus.h"
#include "support/cli_fixture.h"
#include "support/files.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using platform::cgroup_cpu_limit;
using platform::parse_cgroup1_quota;
using platform::parse_cgroup2_cpu_max;

TEST(UsableCpus, QuotasRoundUpToWholeCpus) {
  struct Case {
    const char* text;
    std::optional<std::size_t> cpus;
  };
  const std::vector<Case> v2 = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2}, {"150000 100000", 2}, {"50000 100000\n", 1},
      {"100000 100000", 1},           {"1 1000000", 1},       {"0 100000", std::nullopt},
      {"", std::nullopt},             {"max", std::nullopt},  {"abc 100000", std::nullopt},
      {"100000 0", std::nullopt},     {"100000 x", std::nullopt},
  };
  for (const auto& c : v2) EXPECT_EQ(parse_cgroup2_cpu_max(c.text), c.cpus) << c.text;
  EXPECT_EQ(parse_cgroup1_quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(parse_cgroup1_quota("250000\n", "100000\n"), 3u);
  EXPECT_EQ(parse_cgroup1_quota("100000", "100000"), 1u);
  EXPECT_EQ(parse_cgroup1_quota("", "100000"), std::nullopt);
}

// Control-group file systems laid out in a directory, as the kernel shows
// them below /sys/fs/cgroup.
TEST(UsableCpus, ControlGroupLimitOfTheGroupAndItsAncestors) {
  test::TempDir root;
  const fs::path r = root.path();
  auto put = [&](const std::string& rel, const std::string& text) { test::write_file(r / rel, text); };
  // cgroup v2: the group's own limit, its parent's smaller one, none above.
  put("v2/cpu.max", "max 100000\n");
  put("v2/a/cpu.max", "300000 100000\n");
  put("v2/a/b/cpu.max", "max 100000\n");
  put("v2/a/b/c/cpu.max", "450000 100000\n");
  // cgroup v1, cpu and cpuacct in one hierarchy.
  put("v1/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  put("v1/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  put("v1/cpu,cpuacct/docker/x/cpu.cfs_quota_us", "150000\n");
  put("v1/cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n");
  put("v1/cpu,cpuacct/free/cpu.cfs_quota_us", "-1\n");
  put("v1/cpu,cpuacct/free/cpu.cfs_period_us", "100000\n");
  // A container sees its own group as the root of the hierarchy.
  put("own/cpu.max", "200000 100000\n");

  struct Case {
    const char* root;
    const char* proc_self_cgroup;
    std::optional<std::size_t> cpus;
  };
  const std::vector<Case> cases = {
      {"v2", "0::/a/b/c\n", 3},
      {"v2", "0::/a\n", 3},
      {"v2", "0::/\n", std::nullopt},
      {"v2", "", std::nullopt},
      {"own", "0::/machine.slice/not/visible\n", 2},
      {"own", "", 2},
      {"v1", "4:memory:/docker/x\n3:cpu,cpuacct:/docker/x\n0::/\n", 2},
      {"v1", "3:cpu,cpuacct:/free\n", std::nullopt},
      {"v1", "3:cpuacct,cpu:/\n", std::nullopt},
      {"v1", "4:memory:/docker/x\n", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cgroup_cpu_limit((r / c.root).string(), c.proc_self_cgroup), c.cpus)
        << c.root << " " << c.proc_self_cgroup;
}

TEST(UsableCpus, FollowTheAffinityMask) {
  const auto all = platform::affinity_cpus();
  ASSERT_TRUE(all);
  EXPECT_GE(platform::usable_cpus(), 1u);
  EXPECT_LE(platform::usable_cpus(), *all);
  // The mask is per thread: confine a thread of our own to one CPU.
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  std::size_t seen = 0, usable = 0;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    seen = platform::affinity_cpus().value_or(0);
    usable = platform::usable_cpus();
  });
  t.join();
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(usable, 1u);
}

// The worker pools of a backup follow taskset, not the machine's CPU count.
class UsableCpusCli : public test::CliFixture {};

TEST_F(UsableCpusCli, BackupUnderTasksetStartsWorkersForItsCpusOnly) {
  const std::string taskset = test::sh_output("command -v taskset");
  if (taskset.empty()) GTEST_SKIP() << "taskset is not installed";
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE && cpus.size() < 2; ++i)
    if (CPU_ISSET(i, &mine)) cpus.push_back(i);
  if (cpus.size() < 2) GTEST_SKIP() << "fewer than two CPUs available";
  test::write_file(fs::path(src()) / "f", "data");
  ASSERT_EQ(vorn({"init", "-e", "none", repo()}).exit_code, 0);

  test::RunOptions o;
  o.env = base_env();
  o.cwd = dir_.path();
  o.executable = taskset.substr(0, taskset.find('\n'));
  o.argv0 = "taskset";
  const std::string list = std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
  test::RunResult r = test::run_vorn({"-c", list, VORN_BINARY, "--debug", "create", repo() + "::a", "src"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("2 usable CPUs: up to 1 worker threads"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vorn
