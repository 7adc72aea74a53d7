// Commands on a full disk, run as users run them: the repository (or the
// cache) lives on a small tmpfs that the test fills. Whatever runs out of
// space must end with the system's own no-space error (not a crash report,
// not a consequence of it), keep everything committed before, give back
// the space of the partial transaction, and leave the repository usable
// once space is freed, without any manual step.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_fixture.h"
#include "support/files.h"
#include "support/run.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::write_file;

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class FullDiskTest : public test::CliFixture {
 protected:
  static constexpr std::uint64_t DISK_SIZE = 48u << 20;

  void SetUp() override {
    CliFixture::SetUp();
    disk_ = dir_ / "disk";
    fs::create_directories(disk_);
    const std::string mount =
        "mount -t tmpfs -o size=" + std::to_string(DISK_SIZE) + " vorn-full-disk " + disk_ + " 2>/dev/null";
    if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a file system here";
    mounted_ = true;
  }

  void TearDown() override {
    if (mounted_) std::system(("umount " + disk_).c_str());
  }

  std::string disk_repo() const { return disk_ + "/repo"; }

  // A repository on the disk whose segments are small: the room a commit
  // asks for grows with the segment size, and the default would not fit on
  // a small disk at all.
  void init_disk_repo() {
    ok({"init", "-e", "none", disk_repo()});
    const std::string config_path = disk_repo() + "/config";
    std::string config = test::read_file(config_path);
    const std::string from = "max_segment_size = 524288000";
    const std::size_t at = config.find(from);
    ASSERT_NE(at, std::string::npos) << config;
    config.replace(at, from.size(), "max_segment_size = 1048576");
    write_file(config_path, config);
  }

  std::uint64_t free_bytes() const {
    struct statvfs st {};
    if (::statvfs(disk_.c_str(), &st) != 0) ADD_FAILURE() << "statvfs " << disk_;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

  // Takes the free space of the disk, all but `leave` bytes.
  void fill(std::uint64_t leave) {
    const std::uint64_t available = free_bytes();
    ASSERT_GT(available, leave) << "the disk is fuller than the test expects";
    std::ofstream out(disk_ + "/filler", std::ios::binary | std::ios::app);
    const std::string block(4096, 'f');
    for (std::uint64_t left = available - leave; left >= block.size() && out; left -= block.size())
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  void make_room() { fs::remove(disk_ + "/filler"); }

  // `n` files of `size` random bytes each below src()/`name`.
  void make_files(const std::string& name, int n, std::size_t size, unsigned seed) {
    for (int i = 0; i < n; ++i)
      write_file(src() + "/" + name + "/f" + std::to_string(i), noise(size, seed * 100000 + static_cast<unsigned>(i)));
  }

  std::set<std::string> archives(const std::string& repository, const test::EnvVars& env = {}) const {
    RunResult r = vorn({"list", "--short", repository}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::set<std::string> names;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) names.insert(line);
    return names;
  }

  // The run ended with the no-space error itself, reported as an error of
  // its own and not as a crash or as one of its consequences.
  static void expect_clear_no_space_error(const RunResult& r) {
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    for (const char* symptom : {"Local Exception", "storing chunks failed earlier", "could not release chunk",
                                "A write to the segment log failed earlier", "read: [Errno 28]"})
      EXPECT_EQ(r.err.find(symptom), std::string::npos) << symptom << " in:\n" << r.err;
  }

  std::string disk_;
  bool mounted_ = false;
};

TEST_F(FullDiskTest, CreateEndsWithTheNoSpaceErrorAndGivesTheSpaceBack) {
  init_disk_repo();
  make_files("first", 1, 1000, 1);
  ok({"create", disk_repo() + "::first", "src/first"});
  // Large incompressible files, stored through the worker threads, more
  // than the disk holds.
  make_files("big", 8, 1500000, 2);
  fill(4u << 20);
  const std::uint64_t before = free_bytes();
  RunResult r = vorn({"create", disk_repo() + "::big", "src/big"});
  expect_clear_no_space_error(r);
  EXPECT_NE(r.err.find("No space left on device, cleaning up partial transaction to free space."), std::string::npos)
      << r.err;
  // The chunks written for the failed archive are gone again.
  EXPECT_GE(free_bytes() + 64 * 1024, before);
  EXPECT_EQ(archives(disk_repo()), (std::set<std::string>{"first"}));
  ok({"check", disk_repo()});
  make_files("next", 2, 1000, 3);
  ok({"create", disk_repo() + "::next", "src/next"});
  EXPECT_EQ(archives(disk_repo()), (std::set<std::string>{"first", "next"}));
}

TEST_F(FullDiskTest, MaintenanceOnAFullDiskFailsCleanlyAndRecovers) {
  // Each command starts on a repository whose disk has a little room left:
  // enough for the lock, not for its whole transaction. It either
  // succeeds or ends with a clear error about the space; afterwards, with
  // room made, nothing committed before is lost and the repository works.
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the command, before the repository
    std::set<std::string> after_success;
  };
  const std::vector<Case> cases = {
      {"delete", {"delete"}, {"b", "c"}},
      {"prune", {"prune", "--keep-last", "1"}, {"c"}},
      {"compact", {"compact", "--threshold", "0"}, {"b", "c"}},
      {"check --repair", {"check", "--repair"}, {"b", "c"}},
  };
  const test::EnvVars env = {{"VORN_CHECK_I_KNOW_WHAT_I_AM_DOING", "YES"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(disk_repo());
    fs::remove_all(home());
    fs::remove_all(src());
    init_disk_repo();
    // Many small chunks: removing an archive writes many delete entries.
    for (const char* name : {"a", "b", "c"}) {
      make_files(name, 600, 100, static_cast<unsigned>(name[0]));
      ok({"create", disk_repo() + "::" + name, std::string("src/") + name});
    }
    std::vector<std::string> args = c.args;
    if (c.args[0] == "delete") {
      args.push_back(disk_repo() + "::a");
    } else {
      if (c.args[0] == "compact") ok({"delete", disk_repo() + "::a"});
      args.push_back(disk_repo());
    }
    fill(12 * 1024);
    const std::uint64_t before = free_bytes();
    RunResult r = vorn(args, env);
    std::set<std::string> expected = {"a", "b", "c"};
    if (c.args[0] == "compact") expected.erase("a");
    if (r.exit_code == 0) {
      expected = c.after_success;
    } else {
      for (const char* symptom : {"Local Exception", "could not release chunk",
                                  "A write to the segment log failed earlier"})
        EXPECT_EQ(r.err.find(symptom), std::string::npos) << symptom << " in:\n" << r.err;
      const bool no_space = r.err.find("No space left on device") != std::string::npos;
      const bool insufficient = r.err.find("Insufficient free space") != std::string::npos;
      EXPECT_TRUE(no_space || insufficient) << r.err;
      if (r.err.find("cleaning up partial transaction") != std::string::npos) {
        EXPECT_GE(free_bytes() + 16 * 1024, before);
      }
    }
    make_room();
    EXPECT_EQ(archives(disk_repo()), expected);
    ok({"check", disk_repo()});
    make_files("d", 1, 1000, 4);
    ok({"create", disk_repo() + "::d", "src/d"});
    expected.insert("d");
    EXPECT_EQ(archives(disk_repo()), expected);
  }
}

TEST_F(FullDiskTest, FullCacheDiskAfterTheCommitSaysTheArchiveIsSafe) {
  // The repository has room; the cache's disk holds the cache as it is but
  // not what this run adds to it, so the cache commit after the
  // repository commit fails.
  const test::EnvVars cache_on_disk = {{"VORN_CACHE_DIR", disk_ + "/cache"}};
  ok({"init", "-e", "none", repo()}, cache_on_disk);
  make_files("first", 1, 1000, 1);
  ok({"create", repo() + "::first", "src/first"}, cache_on_disk);
  std::uint64_t cache_bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(disk_ + "/cache"))
    if (entry.is_regular_file()) cache_bytes += (entry.file_size() + 4095) / 4096 * 4096;
  make_files("many", 3000, 64, 2);
  fill(cache_bytes + 64 * 1024);
  RunResult r = vorn({"create", repo() + "::many", "src/many"}, cache_on_disk);
  expect_clear_no_space_error(r);
  EXPECT_NE(r.err.find("Archive 'many' is safe"), std::string::npos) << r.err;
  EXPECT_EQ(archives(repo(), cache_on_disk), (std::set<std::string>{"first", "many"}));
  make_room();
  ok({"check", repo()}, cache_on_disk);
  make_files("next", 2, 1000, 3);
  ok({"create", repo() + "::next", "src/next"}, cache_on_disk);
  EXPECT_EQ(archives(repo(), cache_on_disk), (std::set<std::string>{"first", "many", "next"}));
  // The cache came back to the repository's state: deleting the archive
  // the failed run stored finds every one of its chunks in it.
  ok({"delete", repo() + "::many"}, cache_on_disk);
  ok({"check", repo()}, cache_on_disk);
}

TEST_F(FullDiskTest, FullCacheDiskBeforeTheCommitKeepsTheRepositoryAsItWas) {
  // No room at all for the cache: the run fails before anything is
  // committed, and nothing of it remains.
  const test::EnvVars cache_on_disk = {{"VORN_CACHE_DIR", disk_ + "/cache"}};
  ok({"init", "-e", "none", repo()}, cache_on_disk);
  make_files("first", 1, 1000, 1);
  ok({"create", repo() + "::first", "src/first"}, cache_on_disk);
  make_files("second", 4, 300000, 2);
  fill(0);
  RunResult r = vorn({"create", repo() + "::second", "src/second"}, cache_on_disk);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err.find("Local Exception"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("is safe"), std::string::npos) << r.err;
  make_room();
  EXPECT_EQ(archives(repo(), cache_on_disk), (std::set<std::string>{"first"}));
  ok({"check", repo()}, cache_on_disk);
  ok({"create", repo() + "::second", "src/second"}, cache_on_disk);
  EXPECT_EQ(archives(repo(), cache_on_disk), (std::set<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace vorn
