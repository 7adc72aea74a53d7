// Several vorn processes on one repository at once, through the built
// binary: writers take turns through the exclusive lock, readers share it,
// and the lock of a process that was killed is taken over as stale.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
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

class ConcurrencyTest : public test::CliFixture {
 protected:
  std::set<std::string> archives() const {
    std::set<std::string> names;
    for (const auto& line : test::lines_of(ok({"list", "--short", repo()}).out)) names.insert(line);
    return names;
  }
};

TEST_F(ConcurrencyTest, WritersTakeTurnsWhileReadersReadAndKilledHoldersAreTakenOver) {
  ok({"init", "-e", "none", repo()});
  for (int i = 0; i < 5; ++i)
    write_file(src() + "/dir" + std::to_string(i % 2) + "/f" + std::to_string(i),
               std::string(1000 + i * 3000, static_cast<char>('a' + i)));
  ok({"create", repo() + "::base", "src"});

  constexpr int WRITERS = 4;
  constexpr int ROUNDS = 2;
  constexpr int MAX_READS = 15;
  std::vector<std::vector<test::RunResult>> written(WRITERS);
  std::vector<std::vector<test::RunResult>> read(2);
  std::atomic<bool> writing{true};
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < ROUNDS; ++r) {
        // Every writer changes the tree a little, so each run stores data.
        const std::string name = "w" + std::to_string(w) + "-" + std::to_string(r);
        write_file(dir_ / ("src-" + name + "/own"), name);
        written[w].push_back(vorn({"--lock-wait", "600", "create", repo() + "::" + name, "src", "src-" + name}));
      }
    });
  }
  std::vector<std::thread> readers;
  for (int k = 0; k < 2; ++k) {
    readers.emplace_back([&, k] {
      const std::string target = dir_ / ("extract" + std::to_string(k));
      for (int i = 0; i < MAX_READS && writing; ++i) {
        if (k == 0) {
          read[k].push_back(vorn({"--lock-wait", "600", "list", repo()}));
        } else {
          stdfs::remove_all(target);
          stdfs::create_directories(target);
          read[k].push_back(vorn({"--lock-wait", "600", "extract", repo() + "::base"}, {}, {}, target));
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : readers) t.join();

  std::set<std::string> expected{"base"};
  for (int w = 0; w < WRITERS; ++w) {
    ASSERT_EQ(written[w].size(), static_cast<std::size_t>(ROUNDS));
    for (int r = 0; r < ROUNDS; ++r) {
      EXPECT_EQ(written[w][r].exit_code, 0) << written[w][r].err;
      expected.insert("w" + std::to_string(w) + "-" + std::to_string(r));
    }
  }
  for (int k = 0; k < 2; ++k) {
    EXPECT_FALSE(read[k].empty());
    for (const auto& r : read[k]) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      if (k == 0) {
        EXPECT_THAT(r.out, HasSubstr("base"));
      }
    }
  }
  EXPECT_EQ(test::read_file(dir_ / "extract1/src/dir1/f3"), std::string(10000, 'd'));
  // No archive lost: every writer's runs are in the manifest.
  EXPECT_EQ(archives(), expected);

  // A writer killed while it holds the lock (its content command is still
  // running) leaves its lock behind...
  const std::string started = dir_ / "started";
  stdfs::create_directories(dir_ / "bg");
  test::EnvVars env = base_env();
  env["VORN_SELFTEST"] = "disabled";
  test::BackgroundVorn victim(
      {"--lock-wait", "600", "create", repo() + "::victim", "--content-from-command", "--", "sh", "-c",
       "echo $$ > '" + started + ".tmp'; mv '" + started + ".tmp' '" + started + "'; exec sleep 60"},
      env, dir_.path(), dir_ / "bg");
  bool running = false;
  for (int i = 0; i < 1200 && !running; ++i) {
    running = stdfs::exists(started);
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(running) << victim.err();
  const pid_t sleeper = std::stoi(test::read_file(started));
  ASSERT_TRUE(stdfs::exists(repo() + "/lock.exclusive"));
  victim.signal(SIGKILL);
  victim.wait();
  ::kill(sleeper, SIGKILL);
  ASSERT_FALSE(test::names_in(repo() + "/lock.exclusive").empty());

  // ...which the next process on this host takes over as stale.
  auto next = vorn({"--lock-wait", "600", "create", repo() + "::after-kill", "src"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_THAT(next.err, HasSubstr("Killed stale lock"));
  expected.insert("after-kill");
  EXPECT_EQ(archives(), expected);
  EXPECT_FALSE(stdfs::exists(repo() + "/lock.exclusive"));
  EXPECT_FALSE(stdfs::exists(repo() + "/lock.roster"));
  ok({"check", repo()});
}

}  // namespace
}  // namespace vorn
