// vorn with-lock and vorn break-lock on real repositories, through the
// built binary.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cli_fixture.h"
#include "support/files.h"
#include "support/run.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;
namespace stdfs = std::filesystem;
using test::write_file;

class WithLockTest : public test::CliFixture {
 protected:
  void SetUp() override {
    CliFixture::SetUp();
    ok({"init", "-e", "none", repo()});
    write_file(src() + "/file", "some content");
    ok({"create", repo() + "::first", "src"});
  }

  // Waits (at most 60 s) until `path` exists.
  static bool wait_for(const std::string& path) {
    for (int i = 0; i < 1200; ++i) {
      if (stdfs::exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The highest transaction id N of the "index.N" files.
  int transaction_id() const {
    int best = -1;
    for (const auto& name : test::names_in(repo()))
      if (name.rfind("index.", 0) == 0) best = std::max(best, std::stoi(name.substr(6)));
    return best;
  }

  test::EnvVars background_env() const {
    test::EnvVars env = base_env();
    env["VORN_SELFTEST"] = "disabled";
    return env;
  }
};

TEST_F(WithLockTest, HoldsTheExclusiveLockWhileTheCommandRuns) {
  const std::string started = dir_ / "started";
  const std::string go = dir_ / "go";
  stdfs::create_directories(dir_ / "bg");
  test::BackgroundVorn holder({"with-lock", repo(), "sh", "-c",
                               "touch '" + started + "'; while [ ! -e '" + go + "' ]; do sleep 0.05; done; exit 5"},
                              background_env(), dir_.path(), dir_ / "bg");
  ASSERT_TRUE(wait_for(started)) << holder.err();

  auto writer = vorn({"--lock-wait", "1", "create", repo() + "::second", "src"});
  EXPECT_EQ(writer.exit_code, 73) << writer.err;  // LockTimeout
  EXPECT_THAT(writer.err, HasSubstr("Failed to create/acquire the lock"));
  auto reader = vorn({"--lock-wait", "1", "list", repo()});
  EXPECT_EQ(reader.exit_code, 73) << reader.err;

  write_file(go, "");
  // The command's status is the candidate exit code (5 is of the error class).
  EXPECT_EQ(holder.wait(), 5) << holder.err();
  EXPECT_FALSE(stdfs::exists(repo() + "/lock.exclusive"));
  EXPECT_FALSE(stdfs::exists(repo() + "/lock.roster"));
  ok({"create", repo() + "::second", "src"});
  ok({"check", repo()});
}

TEST_F(WithLockTest, CopyMadeUnderTheLockChecksClean) {
  const std::string copy = dir_ / "copy";
  ok({"with-lock", repo(), "cp", "-a", repo(), copy});
  // The copy carries the lock of the with-lock process, which has ended:
  // on this host it is taken over as stale.
  auto check = vorn({"check", copy});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  auto list = vorn({"list", "--short", copy}, {{"VORN_RELOCATED_REPO_ACCESS_IS_OK", "yes"}});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out, "first\n");
  auto extract = vorn({"extract", "--dry-run", copy + "::first"}, {{"VORN_RELOCATED_REPO_ACCESS_IS_OK", "yes"}});
  EXPECT_EQ(extract.exit_code, 0) << extract.err;
}

TEST_F(WithLockTest, ExitStatusOfTheCommandAndItsEnvironment) {
  struct Case {
    std::string script;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0},
      {"exit 1", 1},
      {"exit 3", 3},
      {"exit 101", 101},
      // Ended by a signal: 128 + the signal's number, as for vorn itself.
      {"kill -9 $$", 128 + SIGKILL},
      // The passphrase is never handed on; the version is.
      {"test -z \"$VORN_PASSPHRASE\" && test -n \"$VORN_VERSION\"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const int before = transaction_id();
    auto r = vorn({"with-lock", repo(), "sh", "-c", c.script}, {{"VORN_PASSPHRASE", "secret"}});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // Committed in every case: a new transaction.
    EXPECT_GT(transaction_id(), before);
  }
  // Arguments reach the command word by word, options included.
  auto words = vorn({"with-lock", repo(), "printf", "%s|", "a b", "--info", ""});
  EXPECT_EQ(words.exit_code, 0) << words.err;
  EXPECT_EQ(words.out, "a b|--info||");
  ok({"check", repo()});
}

TEST_F(WithLockTest, CommandThatCannotStartIsACommandErrorAndStillCommits) {
  const int before = transaction_id();
  auto r = vorn({"with-lock", repo(), "no-such-program-for-vorn", "arg"});
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Command Error: Error while trying to run 'no-such-program-for-vorn': "
                               "[Errno 2] No such file or directory"));
  EXPECT_GT(transaction_id(), before);
  EXPECT_FALSE(stdfs::exists(repo() + "/lock.exclusive"));

  write_file(dir_ / "not-executable", "#!/bin/sh\n");
  auto denied = vorn({"with-lock", repo(), "./not-executable"});
  EXPECT_EQ(denied.exit_code, 4) << denied.err;
  EXPECT_THAT(denied.err, HasSubstr("Permission denied"));
  ok({"check", repo()});
}

TEST_F(WithLockTest, BreakLockRemovesRepositoryAndCacheLocksOfLiveHolders) {
  const std::string started = dir_ / "started";
  stdfs::create_directories(dir_ / "bg");
  test::BackgroundVorn holder(
      {"with-lock", repo(), "sh", "-c", "echo $$ > '" + started + ".tmp'; mv '" + started + ".tmp' '" + started + "'; exec sleep 60"},
      background_env(), dir_.path(), dir_ / "bg");
  ASSERT_TRUE(wait_for(started)) << holder.err();
  const pid_t sleeper = std::stoi(test::read_file(started));
  ASSERT_TRUE(stdfs::exists(repo() + "/lock.exclusive"));

  // A cache lock of another machine, which no stale detection may remove.
  const std::string id = ok({"config", "--bypass-lock", repo(), "id"}).out.substr(0, 64);
  std::string cache_dir;
  for (const auto& entry : stdfs::recursive_directory_iterator(home()))
    // (The security directory of the repository has the same name.)
    if (entry.is_directory() && entry.path().filename() == id && stdfs::exists(entry.path() / "config") &&
        !stdfs::exists(entry.path() / "key-type"))
      cache_dir = entry.path();
  ASSERT_FALSE(cache_dir.empty());
  stdfs::create_directories(cache_dir + "/lock.exclusive");
  write_file(cache_dir + "/lock.exclusive/otherhost.5-0", "");
  write_file(cache_dir + "/lock.roster", "{\"exclusive\": [[\"otherhost\", 5, 0]]}");

  ok({"break-lock", repo()});
  EXPECT_FALSE(stdfs::exists(repo() + "/lock.exclusive"));
  EXPECT_FALSE(stdfs::exists(repo() + "/lock.roster"));
  EXPECT_FALSE(stdfs::exists(cache_dir + "/lock.exclusive"));
  EXPECT_FALSE(stdfs::exists(cache_dir + "/lock.roster"));
  holder.signal(SIGKILL);
  holder.wait();
  ::kill(sleeper, SIGKILL);
  ok({"--lock-wait", "1", "create", repo() + "::after", "src"});
}

}  // namespace
}  // namespace vorn
