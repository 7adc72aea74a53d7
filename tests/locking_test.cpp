// Locks: timers, holder names, the exclusive-lock directory, the roster and
// shared/exclusive locks, exercised with real child processes.
#include "locking.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers/json.h"
#include "logger.h"
#include "platform/identity.h"
#include "support/cli_fixture.h"
#include "support/fault_fs.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/run.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;
namespace stdfs = std::filesystem;
using test::CaptureHandler;
using test::names_in;
using test::read_file;
using test::write_file;

// A pid that surely does not exist now: a child that has exited and been
// reaped.
long dead_pid() {
  pid_t pid = fork();
  // _exit skips exit handlers and stdio flushing, which belong to the parent's test run.
  if (pid == 0) _exit(0);
  int status = 0;
  // Reaping matters: until it is waited for, an exited child keeps its pid as a zombie and would
  // still look alive to a signal check.
  waitpid(pid, &status, 0);
  return pid;
}

// A child process that runs `body` and then waits for the parent's word
// before exiting. `body` reports readiness by returning; a failure in the
// child exits with status 1, which the parent sees in finish().
class Child {
 public:
  // `hold`: after body, wait for resume() before running `after` and
  // exiting. Without `after` the child simply exits (locks left behind).
  Child(std::function<void()> body, std::function<void()> after = {}) {
    // `ready` carries one byte from child to parent, `go` one byte back. Using pipes makes both
    // sides block until the other has reached its point, with no sleeps.
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The child must not keep a write end of its own `go` pipe, or its read could not see end of
      // file if the parent vanished.
      close(go[1]);
      int rc = 0;
      try {
        body();
        char c = 'r';
        // Sent only after body() has returned, so the parent can rely on the child's lock being in
        // place.
        if (write(ready[1], &c, 1) != 1) _exit(3);
        // Holds the child here, still alive with its lock, until finish() writes or the pipe
        // closes.
        if (read(go[0], &c, 1) != 1) _exit(4);
        if (after) after();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child failed: %s\n", e.what());
        rc = 1;
      }
      // Ends the child without returning into the test framework, which would otherwise run the
      // remaining tests twice.
      _exit(rc);
    }
    // With this copy closed, the child holds the write end; if it dies early, the read below gets
    // end of file instead of blocking.
    close(ready[1]);
    close(go[0]);
    ready_fd_ = ready[0];
    go_fd_ = go[1];
    char c;
    // Blocks until body() is done. One byte means ready, zero means that the child ended first.
    ready_ok_ = read(ready_fd_, &c, 1) == 1;
  }
  ~Child() {
    // Makes sure that a test that returns early, as after a failed ASSERT, leaves no waiting child
    // or zombie behind.
    if (pid_ > 0 && !finished_) finish();
    close(ready_fd_);
  }
  bool ready() const { return ready_ok_; }
  long pid() const { return pid_; }
  // Lets the child go on and waits for its exit status.
  int finish() {
    char c = 'g';
    // The descriptor is set to -1 once closed, so the byte is sent at most once.
    if (go_fd_ >= 0) {
      (void)!write(go_fd_, &c, 1);
      close(go_fd_);
      go_fd_ = -1;
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    finished_ = true;
    // A child killed by a signal gives 128 plus the signal number, as shells do, so it cannot look
    // like a clean 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int ready_fd_ = -1;
  int go_fd_ = -1;
  // Kept from the constructor's read, because the byte can be read only once.
  bool ready_ok_ = false;
  // Tells the destructor that the child has already been reaped.
  bool finished_ = false;
};

// A child process that holds a shared lock on `path` from its start until
// finish(), releasing it with the same Lock object that took it.
Child reader_child(const std::string& path) {
  auto lock = std::make_shared<std::optional<Lock>>();
  return Child([=] { lock->emplace(path).acquire(); }, [=] { (*lock)->release(); });
}

// Gives each test its own directory for the lock files and captures what the locking code logs, so
// stale-lock warnings can be counted.
class LockingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // DEBUG lets messages of lower levels through as well, so the checks for no messages at all
    // mean something.
    setup_logging(stderr, {}, "VORN_LOGGING_CONF", LogLevel::DEBUG);
    capture_ = std::make_shared<CaptureHandler>();
    get_logger("vorn.locking").add_handler(capture_);
    lock_path_ = dir_ / "lock";
  }
  // The logger outlives the fixture, so the handler has to be taken off or it would collect
  // messages from later tests.
  void TearDown() override { get_logger("vorn.locking").remove_handler(capture_); }

  // The two names a Lock derives from its base path: a directory for the exclusive lock and a JSON
  // file for the roster.
  std::string excl_path() const { return lock_path_ + ".exclusive"; }
  std::string roster_path() const { return lock_path_ + ".roster"; }
  Json roster_json() const { return Json::parse(read_file(roster_path())); }
  // The roster's identities under `key` as "host.pid-thread" names.
  std::vector<std::string> roster_names(const std::string& key) const {
    std::vector<std::string> names;
    Json j = roster_json();
    // A missing key reads as no holders. The file itself must exist, though, since read_file comes
    // first.
    if (!j.contains(key)) return names;
    // Each entry is an array of host, pid and thread, in that order.
    for (const auto& e : j[key]) {
      names.push_back(lock_unique_name(LockId{e[0].get<std::string>(), e[1].get<long>(), e[2].get<long>()}));
    }
    // Sorted so that comparisons do not depend on the order of entries in the file.
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_;
  // Base path without suffix. It is handed to Lock as it is, while ExclusiveLock and LockRoster
  // get the suffixed forms.
  std::string lock_path_;
  std::shared_ptr<CaptureHandler> capture_;
};

// ---------------------------------------------------------------------------
// Timer and names

TEST_F(LockingTest, TimerDefaultsAndDeadlines) {
  try {
    TimeoutTimer t(-1.0);
    FAIL() << "negative timeout accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "timeout must be >= 0");
  }
  EXPECT_DOUBLE_EQ(TimeoutTimer().sleep_interval(), 1.0);
  // The default pause is a tenth of the timeout, but at most 60 seconds: for 3600 a tenth would be
  // 360. With no timeout it is one second, and an explicit value wins.
  EXPECT_DOUBLE_EQ(TimeoutTimer(1.0).sleep_interval(), 0.1);
  EXPECT_DOUBLE_EQ(TimeoutTimer(3600.0).sleep_interval(), 60.0);
  EXPECT_DOUBLE_EQ(TimeoutTimer(1.0, 0.5).sleep_interval(), 0.5);

  TimeoutTimer forever;
  // Without a timeout the timer never expires, however long it runs.
  forever.start();
  EXPECT_FALSE(forever.timed_out());

  // A timeout of zero has expired as soon as the timer starts, which allows a single attempt and
  // no waiting.
  TimeoutTimer zero(0.0, -1.0);
  zero.start();
  EXPECT_TRUE(zero.timed_out());
  EXPECT_TRUE(zero.timed_out_or_sleep());

  // Negative sleep: no sleeping at all, so a short-timeout loop spins.
  TimeoutTimer spin(0.05, -1.0);
  spin.start();
  int rounds = 0;
  while (!spin.timed_out_or_sleep()) ++rounds;
  // Any default pause would use up a good part of the 0.05 seconds; without one the loop gets
  // round many times.
  EXPECT_GT(rounds, 1);
}

TEST_F(LockingTest, UniqueNamesRoundTrip) {
  EXPECT_EQ(lock_unique_name(LockId{"host.example.org@123", 42, 0}), "host.example.org@123.42-0");
  // The thread is written in hexadecimal, the pid in decimal: 255 becomes `ff`.
  EXPECT_EQ(lock_unique_name(LockId{"h", 7, 255}), "h.7-ff");

  struct Case {
    std::string name;
    bool ok;
    std::string host;
    long pid;
    long thread;
  };
  // Names are split from the right, at the last dash and the last dot before it, because host
  // names may hold both: `my-host.lan.99-1f` gives `my-host.lan`, 99 and 31. An empty host is
  // accepted; an empty or non-numeric pid or thread is not.
  const std::vector<Case> cases = {
      {"host.example.org@123.42-0", true, "host.example.org@123", 42, 0},
      {"my-host.lan.99-1f", true, "my-host.lan", 99, 31},
      {".5-0", true, "", 5, 0},
      {"nodash", false, "", 0, 0},
      {"nodot-0", false, "", 0, 0},
      {"host.12x-0", false, "", 0, 0},
      {"host.12-zz", false, "", 0, 0},
      {"host.-0", false, "", 0, 0},
      {"host.1-", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    auto id = parse_lock_unique_name(c.name);
    ASSERT_EQ(id.has_value(), c.ok) << c.name;
    // A rejected name has no value to look at, so the checks below would read an empty optional.
    if (!c.ok) continue;
    EXPECT_EQ(id->host, c.host) << c.name;
    EXPECT_EQ(id->pid, c.pid) << c.name;
    EXPECT_EQ(id->thread, c.thread) << c.name;
  }
}

// ---------------------------------------------------------------------------
// ExclusiveLock

TEST_F(LockingTest, ExclusiveLockAcquireReleaseAndReentry) {
  ExclusiveLock lock(excl_path(), 1.0);
  EXPECT_FALSE(lock.is_locked());
  lock.acquire();
  EXPECT_TRUE(lock.is_locked());
  EXPECT_TRUE(lock.by_me());
  // The lock is a directory, and the file inside it carries the holder's name. Other processes
  // learn from that name whom they are waiting for.
  EXPECT_EQ(names_in(excl_path()), std::vector<std::string>{lock.unique_name()});
  // Without an explicit id the lock takes the identity of the current process.
  EXPECT_EQ(lock.unique_name(), lock_unique_name(platform::get_process_id()));

  // Re-entry succeeds at once and leaves no temporary directory behind.
  lock.acquire();
  EXPECT_EQ(names_in(excl_path()), std::vector<std::string>{lock.unique_name()});
  // Acquiring prepares a temporary directory first, which has to be removed when the lock turns
  // out to be ours already.
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"lock.exclusive"});

  lock.release();
  EXPECT_FALSE(lock.is_locked());
  // Release removes the directory and not only the holder file inside.
  EXPECT_TRUE(names_in(dir_.path()).empty());

  try {
    // Re-entry is not counted: two acquires were undone by one release, so this second release
    // finds nothing to let go.
    lock.release();
    FAIL() << "released twice";
  } catch (const NotLocked& e) {
    EXPECT_EQ(e.get_message(), "Failed to release the lock " + excl_path() + " (was not locked).");
  }
}

TEST_F(LockingTest, ReleasingSomeoneElsesLockIsNotMyLock) {
  ExclusiveLock mine(excl_path(), 0.0);
  // An explicit id lets one process play two holders. Without it both objects would share an
  // identity and `theirs` would count as ours.
  ExclusiveLock theirs(excl_path(), 0.0, std::nullopt, LockId{"otherhost", 1, 0});
  theirs.acquire();
  try {
    mine.release();
    FAIL() << "released a foreign lock";
  } catch (const NotMyLock& e) {
    EXPECT_EQ(e.get_message(), "Failed to release the lock " + excl_path() + " (was/is locked, but not by me).");
    EXPECT_EQ(e.exit_mcode(), 75);
  }
  // The refused release must not have touched the other holder's file.
  EXPECT_TRUE(theirs.by_me());
}

TEST_F(LockingTest, RelativePathsAreMadeAbsolute) {
  const auto old_cwd = stdfs::current_path();
  // The relative path has to be resolved when the lock is built, as the working directory changes
  // before acquire() runs. Resolved any later, it would point to the wrong place.
  stdfs::current_path(dir_.path());
  ExclusiveLock lock("rel.exclusive");
  stdfs::current_path(old_cwd);
  EXPECT_EQ(lock.path(), dir_ / "rel.exclusive");
  lock.acquire();
  EXPECT_TRUE(stdfs::exists(dir_ / "rel.exclusive"));
  lock.release();
}

TEST_F(LockingTest, EmptyLockDirLeftByCrashIsTakenOver) {
  // This is the state left by a crash after the holder file was removed but before the directory
  // was.
  stdfs::create_directory(excl_path());
  ExclusiveLock lock(excl_path(), 0.0);
  // On POSIX a directory can be renamed over an empty one, so the leftover does not stand in the
  // way even with a zero timeout.
  lock.acquire();
  EXPECT_TRUE(lock.by_me());
  // An empty directory names no holder, so there is no stale lock to warn about.
  EXPECT_TRUE(capture_->messages.empty());
  lock.release();
}

TEST_F(LockingTest, StaleHolderOfDeadLocalProcessIsKilled) {
  // The host matches ours, so the pid can be checked on this machine and found dead.
  const LockId dead{platform::hostid(), dead_pid(), 0};
  ExclusiveLock stale(excl_path(), 0.0, std::nullopt, dead);
  stale.acquire();

  testing::FaultFs calls;  // records the calls, injects nothing
  // Installed after the stale lock was taken, so that its rename is not counted below.
  platform::ScopedFileSystem scope(calls);
  // The pause of zero and the long timeout leave the number of attempts, not the clock, to decide
  // the result.
  ExclusiveLock lock(excl_path(), 30.0, 0.0);
  lock.acquire();
  EXPECT_EQ(calls.count(testing::FsOp::Rename), 2);  // cleared and taken within one retry
  EXPECT_EQ(names_in(excl_path()), std::vector<std::string>{lock.unique_name()});
  EXPECT_EQ(capture_->count_containing("WARNING Killed stale lock " + lock_unique_name(dead) + "."), 1);
  lock.release();
}

TEST_F(LockingTest, ForeignHostHolderIsKeptUntilBroken) {
  // The pid is dead here as well, but under another host's id that proves nothing, and the holder
  // has to be respected.
  ExclusiveLock foreign(excl_path(), 0.0, std::nullopt, LockId{"otherhost@1", dead_pid(), 0});
  foreign.acquire();

  ExclusiveLock lock(excl_path(), 0.2);
  try {
    lock.acquire();
    FAIL() << "took a lock held on another host";
  } catch (const LockTimeout& e) {
    EXPECT_EQ(e.get_message(), "Failed to create/acquire the lock " + excl_path() + " (timeout).");
    EXPECT_EQ(e.exit_mcode(), 73);
  }
  // A timed-out attempt must leave the other holder in place.
  EXPECT_TRUE(foreign.by_me());
  EXPECT_EQ(capture_->count_containing("Killed stale lock"), 0);
  // Only the temporary directory of the failed attempt is gone again.
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"lock.exclusive"});

  // break_lock does not ask who holds the lock. It is the manual way out when a holder cannot be
  // checked.
  lock.break_lock();
  EXPECT_FALSE(lock.is_locked());
  lock.acquire();
  lock.release();
}

TEST_F(LockingTest, MalformedHolderNameBlocksUntilTimeout) {
  stdfs::create_directory(excl_path());
  // A holder file whose name cannot be parsed gives no host or pid to check, so it cannot be
  // called stale.
  write_file(excl_path() + "/garbage", "");
  ExclusiveLock lock(excl_path(), 0.3, 0.05);
  EXPECT_THROW(lock.acquire(), LockTimeout);
  // The message is logged on each attempt. With 0.3 seconds and pauses of 0.05 there is time for
  // several, and two are enough here.
  EXPECT_GE(capture_->count_containing("ERROR Found malformed lock garbage in " + excl_path() +
                                       ". Please check/fix manually."),
            2);
  // The unknown file is left for a person to look at and is not deleted.
  EXPECT_TRUE(stdfs::exists(excl_path() + "/garbage"));
}

TEST_F(LockingTest, CreationFailureIsLockFailed) {
  // A missing parent directory cannot be cured by waiting, so this has its own error type and exit
  // code, distinct from a timeout.
  ExclusiveLock lock(dir_ / "missing/sub/lock.exclusive", 0.0);
  try {
    lock.acquire();
    FAIL() << "created a lock in a missing directory";
  } catch (const LockFailed& e) {
    EXPECT_THAT(e.get_message(),
                HasSubstr("Failed to create/acquire the lock " + (dir_ / "missing/sub/lock.exclusive") + " ("));
    EXPECT_THAT(e.get_message(), HasSubstr("No such file or directory"));
    EXPECT_EQ(e.exit_mcode(), 72);
  }
}

TEST_F(LockingTest, InjectedFaultsLeaveNoTemporaryDirectory) {
  testing::FaultFs faults;
  platform::ScopedFileSystem scope(faults);
  // The holder file cannot be created: LockFailed, temp dir removed.
  faults.fail_nth(testing::FsOp::Open, 1, EIO, ".tmp/");
  ExclusiveLock lock(excl_path(), 0.0);
  EXPECT_THROW(lock.acquire(), LockFailed);
  // The failed attempt has to clean up after itself, or each failure would leave another directory
  // behind.
  EXPECT_TRUE(names_in(dir_.path()).empty());
  // The rename fails with something other than "taken": LockFailed at
  // once, not a wait until the timeout.
  faults.fail_nth(testing::FsOp::Rename, 1, EACCES);
  // The long timeout makes the difference visible: treating this error as a held lock would retry
  // instead of throwing LockFailed.
  ExclusiveLock patient(excl_path(), 30.0);
  EXPECT_THROW(patient.acquire(), LockFailed);
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(LockingTest, ExclusiveLockMigrationMovesHolderFile) {
  const LockId old_id = platform::get_process_id();
  // The new pid need not belong to a real process, since migration only renames the holder.
  const LockId new_id{old_id.host, old_id.pid + 100000, 0};
  ExclusiveLock lock(excl_path(), 0.0, std::nullopt, old_id);
  lock.acquire();
  lock.migrate_lock(old_id, new_id);
  EXPECT_EQ(names_in(excl_path()), std::vector<std::string>{lock_unique_name(new_id)});
  // The object takes on the new identity as well. If only the file moved, it could no longer
  // release its own lock.
  EXPECT_TRUE(lock.by_me());
  // The lock no longer belongs to `old_id`, so repeating the same migration is a programming
  // error.
  EXPECT_THROW(lock.migrate_lock(old_id, new_id), std::logic_error);
  lock.release();
}

// Holders in other processes: the lock excludes them and is free again as
// soon as they release.
TEST_F(LockingTest, ExclusiveLockHeldByChildProcess) {
  const std::string path = excl_path();
  // Acquire and release use two separate temporary objects. This works because the state lives in
  // the file system and the identity is the process, and because destroying a lock object does not
  // release it.
  Child child([&] { ExclusiveLock(path).acquire(); }, [&] { ExclusiveLock(path).release(); });
  ASSERT_TRUE(child.ready());
  ExclusiveLock lock(path, 0.3);
  EXPECT_THROW(lock.acquire(), LockTimeout);
  EXPECT_EQ(child.finish(), 0);
  // The earlier timeout must not spoil the object: the same lock can be tried again.
  lock.acquire();
  lock.release();
}

// Many processes incrementing a counter under the lock: no update is lost.
TEST_F(LockingTest, ContendingProcessesAreMutuallyExclusive) {
  const std::string counter = dir_ / "counter";
  write_file(counter, "0");
  // 4 processes with 25 rounds each must bring the counter to exactly 100.
  constexpr int kProcs = 4, kRounds = 25;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      int rc = 0;
      // Exceptions must not leave this block, or the child would carry on inside the parent's
      // test.
      try {
        for (int i = 0; i < kRounds; ++i) {
          // The pause of one millisecond keeps the contest tight, while 60 seconds leave enough
          // time for a slow machine.
          Lock lock(lock_path_, /*exclusive=*/true, 0.001, 60.0);
          lock.acquire();
          const int value = std::stoi(read_file(counter));
          // Widens the gap between reading and writing. If two processes were inside together,
          // both would read the same value and one increment would be lost.
          usleep(200);
          write_file(counter, std::to_string(value + 1));
          lock.release();
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child failed: %s\n", e.what());
        rc = 1;
      }
      _exit(rc);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    // All children are waited for before the counter is read, so no write is still to come.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(read_file(counter), std::to_string(kProcs * kRounds));
  // The last release clears away both the roster and the directory, even after heavy contention.
  EXPECT_FALSE(stdfs::exists(roster_path()));
  EXPECT_FALSE(stdfs::exists(excl_path()));
}

// ---------------------------------------------------------------------------
// Roster

TEST_F(LockingTest, RosterFileFormatAndOperations) {
  const LockId me{"host-a", 10, 0};
  LockRoster roster(roster_path(), me);
  // No file exists yet, which reads as an empty roster and not as an error.
  EXPECT_TRUE(roster.load().empty());
  roster.modify("shared", LockRoster::Op::ADD);
  // The exact text is fixed because other processes read the same file: each holder is host, pid
  // and thread under its kind of lock.
  EXPECT_EQ(read_file(roster_path()), R"({"shared": [["host-a", 10, 0]]})");
  EXPECT_EQ(roster.get("shared"), (LockIdSet{me}));
  EXPECT_FALSE(roster.empty({"shared"}));
  // A key that the file does not contain counts as having no holders.
  EXPECT_TRUE(roster.empty({"exclusive"}));

  roster.modify("shared", "add");  // a set: no duplicate
  EXPECT_EQ(roster.get("shared").size(), 1u);
  roster.modify("shared", "remove");
  roster.modify("shared", "remove");  // absent: fine
  // `remove` tolerates a missing entry, while `remove2` insists on one and throws.
  EXPECT_THROW(roster.modify("shared", "remove2"), std::out_of_range);
  try {
    roster.modify("shared", "frobnicate");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown LockRoster op 'frobnicate'");
  }
  EXPECT_TRUE(roster.empty({"shared", "exclusive"}));
  roster.remove();
  // Removing an absent file is allowed, so the caller need not check first.
  roster.remove();
  EXPECT_FALSE(stdfs::exists(roster_path()));
}

TEST_F(LockingTest, CorruptRosterCountsAsEmpty) {
  LockRoster roster(roster_path(), LockId{"h", 1, 0});
  // Covers an empty file, broken JSON, valid JSON of the wrong shape and an entry with a wrong
  // type. None may throw, or one damaged file would block each later lock.
  for (const std::string text : {"", "{", "[1, 2]", "null", R"({"shared": 5})", R"({"shared": [["h", "x", 0]]})"}) {
    write_file(roster_path(), text);
    EXPECT_TRUE(roster.empty({"shared", "exclusive"})) << text;
  }
  // Well-formed entries survive beside malformed ones.
  write_file(roster_path(), R"({"shared": [["otherhost", 5, 0], 17, ["x"]]})");
  EXPECT_EQ(roster.get("shared"), (LockIdSet{LockId{"otherhost", 5, 0}}));
}

TEST_F(LockingTest, RosterPrunesDeadLocalHolders) {
  // Two dead pids, one for each kind of lock, so the two warnings can be told apart.
  const long dead1 = dead_pid(), dead2 = dead_pid();
  const std::string host = platform::hostid();
  // Three shared holders: a dead local one, the same pid on another host, and this live process.
  // Only the first can be shown to be stale.
  Json j = {{"shared", Json::array({Json::array({host, dead1, 0}), Json::array({"otherhost", dead1, 0}),
                                    Json::array({host, (long)getpid(), 0})})},
            {"exclusive", Json::array({Json::array({host, dead2, 0})})}};
  write_file(roster_path(), j.dump());
  LockRoster roster(roster_path(), LockId{host, getpid(), 0});
  // Pruning happens while the roster is loaded for the change. This process is listed already, so
  // the add itself changes nothing.
  roster.modify("shared", LockRoster::Op::ADD);
  EXPECT_EQ(capture_->count_containing("WARNING Removed stale shared roster lock for host " + host + " pid " +
                                       std::to_string(dead1) + " thread 0."),
            1);
  EXPECT_EQ(capture_->count_containing("WARNING Removed stale exclusive roster lock for host " + host + " pid " +
                                       std::to_string(dead2) + " thread 0."),
            1);
  EXPECT_EQ(capture_->count_containing("Removed stale"), 2);
  // The entry from the other host stays although its pid is dead here, because pids mean something
  // only on their own host.
  EXPECT_EQ(roster.get("shared"), (LockIdSet{LockId{"otherhost", dead1, 0}, LockId{host, getpid(), 0}}));
  EXPECT_TRUE(roster.empty({"exclusive"}));
}

TEST_F(LockingTest, RosterSaveIsAtomicUnderWriteFailure) {
  LockRoster roster(roster_path(), LockId{"h", 1, 0});
  roster.modify("shared", LockRoster::Op::ADD);
  const std::string before = read_file(roster_path());
  testing::FaultFs faults;
  platform::ScopedFileSystem scope(faults);
  // ENOSPC on the first write imitates a full disk in the middle of saving.
  faults.fail_nth(testing::FsOp::Write, 1, ENOSPC);
  LockRoster other(roster_path(), LockId{"h", 2, 0});
  EXPECT_THROW(other.modify("shared", LockRoster::Op::ADD), SystemError);
  // The new content goes to a temporary file first, so a failed write cannot damage the holders
  // already listed.
  EXPECT_EQ(read_file(roster_path()), before);
  // The unfinished temporary file has to be gone as well.
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"lock.roster"});
}

TEST_F(LockingTest, RosterRewrittenInPlaceIsNeverTorn) {
  // Identities of another host: never pruned, so what is read back is
  // exactly what the file holds.
  const LockId a{"otherhost", 1, 0}, b{"otherhost", 200000, 0};
  const LockRoster::Map one{{"shared", {a}}};
  const LockRoster::Map two{{"shared", {a, b}}, {"exclusive", {}}};
  struct Direction {
    const char* name;
    LockRoster::Map before, after;
  };
  enum class Fault { FailWrite, CrashAfterWrite, FailTruncate };
  // "create": no roster before; one that cannot be written is not left behind.
  for (const Direction& d : {Direction{"grow", one, two}, Direction{"shrink", two, one}, Direction{"create", {}, one}}) {
    for (Fault fault : {Fault::FailWrite, Fault::CrashAfterWrite, Fault::FailTruncate}) {
      for (int n = 1; n <= 3; ++n) {
        const char* fault_name[] = {"failing write", "crash after write", "failing truncate"};
        SCOPED_TRACE(std::string(d.name) + ", " + fault_name[static_cast<int>(fault)] + " " + std::to_string(n));
        if (d.before.empty()) {
          stdfs::remove(roster_path());
        } else {
          LockRoster(roster_path(), a).save(d.before);
        }
        enum { Returned, Failed, Crashed } outcome = Returned;
        {
          testing::FaultFs faults;
          platform::ScopedFileSystem scope(faults);
          if (fault == Fault::FailWrite) faults.fail_nth(testing::FsOp::Write, n, ENOSPC);
          if (fault == Fault::CrashAfterWrite) faults.crash_after(testing::FsOp::Write, n);
          if (fault == Fault::FailTruncate) faults.fail_nth(testing::FsOp::Truncate, n, EIO);
          try {
            LockRoster(roster_path(), a).save(d.after);
          } catch (const SystemError&) {
            outcome = Failed;
          } catch (const testing::SimulatedCrash&) {
            outcome = Crashed;
          }
          // In place: no second file, no rename.
          EXPECT_EQ(faults.count(testing::FsOp::Rename), 0);
        }
        if (d.before.empty() && outcome == Failed) {
          EXPECT_TRUE(names_in(dir_.path()).empty());
        } else if (outcome != Crashed || !d.before.empty()) {
          EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"lock.roster"});
        }
        // A torn roster would read as empty: a writer could then get in
        // beside the readers it lists.
        LockRoster::Map read = LockRoster(roster_path(), a).load();
        if (outcome == Returned) {
          EXPECT_EQ(read, d.after);
        } else if (outcome == Failed) {
          EXPECT_EQ(read, d.before);
        } else {
          EXPECT_TRUE(read == d.before || read == d.after);
        }
      }
    }
  }
  // Without faults the file holds exactly the new roster.
  LockRoster(roster_path(), a).save(one);
  EXPECT_EQ(read_file(roster_path()), R"({"shared": [["otherhost", 1, 0]]})");
}

// ---------------------------------------------------------------------------
// Lock

TEST_F(LockingTest, SharedLocksCoexistAndLastReleaseDeletesRoster) {
  Lock a(lock_path_, false, std::nullopt, 1.0, LockId{platform::hostid(), getpid(), 0});
  // A foreign id gives the second reader its own roster entry; with the same id both would
  // collapse into one.
  Lock b(lock_path_, false, std::nullopt, 1.0, LockId{"otherhost", 77, 0});
  a.acquire();
  b.acquire();
  // Readers hold the exclusive directory only while they edit the roster. Keeping it would shut
  // out the next reader.
  EXPECT_FALSE(stdfs::exists(excl_path()));
  EXPECT_EQ(roster_names("shared").size(), 2u);
  EXPECT_FALSE(a.got_exclusive_lock());
  a.release();
  // The first release takes out its own entry only; the file stays while another reader is listed.
  EXPECT_EQ(roster_names("shared"), std::vector<std::string>{"otherhost.77-0"});
  b.release();
  EXPECT_FALSE(stdfs::exists(roster_path()));
  EXPECT_FALSE(stdfs::exists(excl_path()));
}

TEST_F(LockingTest, ExclusiveWaitsForReadersInOtherProcesses) {
  const std::string path = lock_path_;
  Child r1 = reader_child(path);
  Child r2 = reader_child(path);
  ASSERT_TRUE(r1.ready() && r2.ready());
  EXPECT_EQ(roster_names("shared").size(), 2u);

  Lock writer(path, true, 0.02, 0.3);
  try {
    writer.acquire();
    FAIL() << "writer got in beside readers";
  } catch (const LockTimeout& e) {
    // Names the lock itself, not its exclusive-lock directory.
    EXPECT_EQ(e.get_message(), "Failed to create/acquire the lock " + path + " (timeout).");
  }
  EXPECT_FALSE(stdfs::exists(excl_path()));
  EXPECT_EQ(r1.finish(), 0);
  EXPECT_EQ(r2.finish(), 0);
  writer.acquire();
  EXPECT_TRUE(writer.got_exclusive_lock());
  EXPECT_EQ(roster_names("exclusive"), std::vector<std::string>{lock_unique_name(platform::get_process_id())});

  // Readers now wait for the writer. (A reader in this process would share
  // the writer's identity, so it gets another host's.)
  Lock reader(path, false, std::nullopt, 0.2, LockId{"otherhost", 1, 0});
  EXPECT_THROW(reader.acquire(), LockTimeout);
  writer.release();
  EXPECT_FALSE(stdfs::exists(roster_path()));
  reader.acquire();
  reader.release();
}

TEST_F(LockingTest, ReaderDyingWithoutReleaseIsPruned) {
  const std::string path = lock_path_;
  {
    // No second function is given, so the child exits without releasing and its entry stays in the
    // roster.
    Child reader([&] { Lock(path).acquire(); });
    ASSERT_TRUE(reader.ready());
    // finish() also reaps the child. As a zombie it would still look alive, and the writer would
    // wait for it.
    EXPECT_EQ(reader.finish(), 0);  // exits holding the shared lock
  }
  Lock writer(path, true, 0.02, 2.0);
  // The writer loads the roster, finds the dead reader and drops it, so it gets in without using
  // up its 2 seconds.
  writer.acquire();
  EXPECT_EQ(capture_->count_containing("Removed stale shared roster lock"), 1);
  writer.release();
}

TEST_F(LockingTest, UpgradeAndDowngrade) {
  const std::string me = lock_unique_name(platform::get_process_id());
  // Timeout 0: any waiting would end in LockTimeout.
  Lock lock(lock_path_, false, std::nullopt, 0.0);
  lock.acquire();
  EXPECT_EQ(roster_names("shared"), std::vector<std::string>{me});

  // With no other reader the upgrade moves our own entry from shared to exclusive. Our shared
  // entry must not count as a reader to wait for.
  lock.upgrade();
  EXPECT_TRUE(lock.is_exclusive());
  EXPECT_TRUE(lock.got_exclusive_lock());
  EXPECT_TRUE(roster_names("shared").empty());
  EXPECT_EQ(roster_names("exclusive"), std::vector<std::string>{me});

  lock.downgrade();
  EXPECT_FALSE(lock.is_exclusive());
  // Going back to shared gives up the directory, so other readers can get in again.
  EXPECT_FALSE(stdfs::exists(excl_path()));
  // The entry is moved back without a moment in which we are not listed at all, which would let
  // another writer in.
  EXPECT_EQ(roster_names("shared"), std::vector<std::string>{me});
  EXPECT_TRUE(roster_names("exclusive").empty());

  lock.release();
  EXPECT_FALSE(stdfs::exists(roster_path()));
}

TEST_F(LockingTest, UpgradeWaitsForOtherReader) {
  const std::string path = lock_path_;
  Child other = reader_child(path);
  ASSERT_TRUE(other.ready());
  Lock lock(path, false, 0.02, 0.3);
  lock.acquire();
  EXPECT_THROW(lock.upgrade(), LockTimeout);
  // The failed upgrade left us a reader.
  EXPECT_FALSE(lock.is_exclusive());
  EXPECT_EQ(roster_names("shared").size(), 2u);
  EXPECT_EQ(other.finish(), 0);
  lock.upgrade();
  EXPECT_TRUE(lock.got_exclusive_lock());
  lock.release();
}

TEST_F(LockingTest, BreakLockRemovesEverything) {
  // Held under another host's id, so it cannot be found stale and blocks until it is broken.
  Lock foreign(lock_path_, true, std::nullopt, 0.0, LockId{"otherhost", 5, 0});
  foreign.acquire();
  ASSERT_TRUE(stdfs::exists(roster_path()));
  Lock lock(lock_path_, true, std::nullopt, 0.1);
  EXPECT_THROW(lock.acquire(), LockTimeout);
  // Both files have to go: a leftover roster entry would keep later writers waiting even with the
  // directory free.
  lock.break_lock();
  EXPECT_FALSE(stdfs::exists(roster_path()));
  EXPECT_FALSE(stdfs::exists(excl_path()));
  lock.acquire();
  lock.release();
  lock.break_lock();  // nothing there: fine
}

TEST_F(LockingTest, MigrateSharedLockAfterOldProcessDied) {
  const std::string host = platform::hostid();
  // The old process is already dead at migration time, as when a daemon's parent exits before the
  // child takes over the lock.
  const LockId old_id{host, dead_pid(), 0};
  const LockId new_id = platform::get_process_id();
  Lock lock(lock_path_, false, std::nullopt, 1.0, old_id);
  lock.acquire();
  lock.migrate_lock(old_id, new_id);
  EXPECT_EQ(lock.id(), new_id);
  EXPECT_EQ(roster_names("shared"), std::vector<std::string>{lock_unique_name(new_id)});
  EXPECT_FALSE(stdfs::exists(excl_path()));
  // Loading the roster in the normal way would prune the dead old holder before it could be
  // renamed. Zero warnings show that migration leaves this check out.
  EXPECT_EQ(capture_->count_containing("Removed stale"), 0);
  lock.release();
  // Release works under the new identity, so the roster ends up empty and is deleted.
  EXPECT_FALSE(stdfs::exists(roster_path()));
}

TEST_F(LockingTest, MigrateExclusiveLock) {
  const LockId old_id{platform::hostid(), dead_pid(), 0};
  const LockId new_id = platform::get_process_id();
  Lock lock(lock_path_, true, std::nullopt, 1.0, old_id);
  lock.acquire();
  lock.migrate_lock(old_id, new_id);
  EXPECT_TRUE(lock.got_exclusive_lock());
  // For an exclusive lock the new name has to appear in two places, the holder file and the
  // roster, or release would fail in one of them.
  EXPECT_EQ(names_in(excl_path()), std::vector<std::string>{lock_unique_name(new_id)});
  EXPECT_EQ(roster_names("exclusive"), std::vector<std::string>{lock_unique_name(new_id)});
  lock.release();
  EXPECT_FALSE(stdfs::exists(roster_path()));
  EXPECT_FALSE(stdfs::exists(excl_path()));
}

TEST_F(LockingTest, ScopedLockReleasesOnException) {
  Lock lock(lock_path_, true, std::nullopt, 1.0);
  try {
    // The guard acquires on construction and releases when the stack unwinds, so the throw below
    // is enough to free the lock.
    ScopedLock<Lock> guard(lock);
    EXPECT_TRUE(lock.got_exclusive_lock());
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(stdfs::exists(excl_path()));
  EXPECT_FALSE(stdfs::exists(roster_path()));
}

TEST_F(LockingTest, LockNotHeldIsNotReleased) {
  // Whoever loses (or never tries) must leave the files as the holder has
  // them: the roster may only be written under the exclusive-lock
  // directory, which the holder may own right now.
  const LockId holder_id{"otherhost", 5, 0};
  struct Case {
    const char* name;
    bool holder_exclusive;
    bool loser_exclusive;
    bool loser_tries;
  };
  for (const Case& c : {Case{"reader behind a writer", true, false, true},
                        Case{"writer behind a reader", false, true, true},
                        Case{"reader that never tried", false, false, false},
                        Case{"writer that never tried", true, true, false}}) {
    SCOPED_TRACE(c.name);
    Lock holder(lock_path_, c.holder_exclusive, std::nullopt, 0.0, holder_id);
    holder.acquire();
    const std::string roster_before = read_file(roster_path());
    const std::vector<std::string> dir_before = stdfs::exists(excl_path()) ? names_in(excl_path())
                                                                           : std::vector<std::string>{};
    Lock loser(lock_path_, c.loser_exclusive, 0.02, 0.2);
    if (c.loser_tries) {
      EXPECT_THROW(loser.acquire(), LockTimeout);
    }
    EXPECT_FALSE(loser.is_held());
    EXPECT_FALSE(loser.got_exclusive_lock());
    try {
      loser.release();
      ADD_FAILURE() << "released a lock it does not hold";
    } catch (const NotLocked& e) {
      EXPECT_EQ(e.get_message(), "Failed to release the lock " + lock_path_ + " (was not locked).");
    }
    EXPECT_EQ(read_file(roster_path()), roster_before);
    EXPECT_EQ(stdfs::exists(excl_path()), c.holder_exclusive);
    if (c.holder_exclusive) {
      EXPECT_EQ(names_in(excl_path()), dir_before);
    }
    holder.release();
    EXPECT_FALSE(stdfs::exists(roster_path()));
    EXPECT_FALSE(stdfs::exists(excl_path()));
  }
  // Released once, a lock is not held any more.
  Lock lock(lock_path_, false, std::nullopt, 0.0);
  lock.acquire();
  lock.release();
  EXPECT_THROW(lock.release(), NotLocked);
}

TEST_F(LockingTest, TimeoutBoundsTheWholeExclusiveAcquisition) {
  // A reader keeps the writer retrying; late in its wait another host takes
  // the exclusive-lock directory. The writer must give up when its own
  // timeout runs out, not wait a fresh full timeout for the directory.
  Lock reader(lock_path_, false, std::nullopt, 0.0, LockId{"otherhost", 3, 0});
  reader.acquire();
  const double timeout = 1.0;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  bool planted = false;
  testing::FaultFs faults;
  faults.set_injector([&](const testing::FsCall& call) {
    if (!planted && call.op == testing::FsOp::Rename && call.path2 == excl_path() && elapsed() >= 0.7 * timeout) {
      planted = true;
      ::mkdir(excl_path().c_str(), 0700);
      ::close(::open((excl_path() + "/otherhost.9-0").c_str(), O_WRONLY | O_CREAT, 0600));
    }
    return 0;
  });
  {
    platform::ScopedFileSystem scope(faults);
    Lock writer(lock_path_, true, 0.02, timeout);
    EXPECT_THROW(writer.acquire(), LockTimeout);
  }
  EXPECT_TRUE(planted);
  // Loose: a second full wait would end near 1.7 s.
  EXPECT_LT(elapsed(), 1.45);
  ExclusiveLock(excl_path()).break_lock();
  reader.release();
}

TEST_F(LockingTest, LongLockWaitNoticesAFreedLockPromptly) {
  // Clients taking turns on one repository wait with a long lock wait
  // (--lock-wait 600). A lock freed after a moment must be taken within
  // about a second, not at the next poll a tenth of the wait later. Both a
  // writer and a reader wait here for a writer of another host.
  for (const bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "writer waits" : "reader waits");
    Lock holder(lock_path_, true, std::nullopt, 0.0, LockId{"otherhost", 5, 0});
    holder.acquire();
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      holder.release();
    });
    Lock waiter(lock_path_, exclusive, std::nullopt, 600.0);
    const auto start = std::chrono::steady_clock::now();
    try {
      waiter.acquire();
    } catch (...) {
      releaser.join();
      throw;
    }
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    releaser.join();
    EXPECT_LT(waited, 5.0);
    waiter.release();
    EXPECT_FALSE(stdfs::exists(excl_path()));
    EXPECT_FALSE(stdfs::exists(roster_path()));
  }
}

// A small tmpfs over a directory, for full-disk cases; unmounted at the end.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& dir) : dir_(dir) {
    stdfs::create_directories(dir);
    mounted_ = ::mount("vorn-test", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Writes a filler file until the file system has no block left.
  void fill() {
    const std::string filler = dir_ + "/filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    // Nothing that needs a new block fits any more.
    ASSERT_THROW(write_file(dir_ + "/probe", "x"), std::exception);
    std::error_code ec;
    stdfs::remove(dir_ + "/probe", ec);
  }
  void unfill() { stdfs::remove(dir_ + "/filler"); }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST_F(LockingTest, FullFileSystemLetsHoldersLeaveAndStaleLocksBeTakenOver) {
  SmallTmpfs tmpfs(dir_ / "mnt");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a file system here";
  const std::string path = dir_ / "mnt/lock";
  const std::string roster = path + ".roster";
  const std::string me = lock_unique_name(platform::get_process_id());
  auto shared_names = [&] {
    std::vector<std::string> names;
    const Json j = Json::parse(read_file(roster));
    for (const auto& e : j["shared"])
      names.push_back(lock_unique_name(LockId{e[0].get<std::string>(), e[1].get<long>(), e[2].get<long>()}));
    return names;
  };

  // Readers leave one by one, the last one deleting the roster.
  {
    Lock mine(path, false, std::nullopt, 1.0);
    Lock other(path, false, std::nullopt, 1.0, LockId{"otherhost", 7, 0});
    mine.acquire();
    other.acquire();
    tmpfs.fill();
    mine.release();
    EXPECT_EQ(shared_names(), std::vector<std::string>{"otherhost.7-0"});
    other.release();
    EXPECT_FALSE(stdfs::exists(roster));
    EXPECT_FALSE(stdfs::exists(path + ".exclusive"));
    tmpfs.unfill();
  }
  // A writer leaves.
  {
    Lock writer(path, true, std::nullopt, 1.0);
    writer.acquire();
    tmpfs.fill();
    writer.release();
    EXPECT_FALSE(stdfs::exists(roster));
    EXPECT_FALSE(stdfs::exists(path + ".exclusive"));
    tmpfs.unfill();
  }
  // A writer and a reader that died holding the lock are taken over by a
  // writer and a reader: each stale entry is replaced by the new one.
  for (bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "stale writer" : "stale reader");
    {
      Child dead([&] { Lock(path, exclusive).acquire(); });
      ASSERT_TRUE(dead.ready());
      EXPECT_EQ(dead.finish(), 0);
    }
    ASSERT_TRUE(stdfs::exists(roster));
    tmpfs.fill();
    Lock lock(path, exclusive, 0.02, 2.0);
    lock.acquire();
    EXPECT_EQ(lock.got_exclusive_lock(), exclusive);
    const Json j = Json::parse(read_file(roster));
    const Json entries = j[exclusive ? "exclusive" : "shared"];
    ASSERT_EQ(entries.size(), 1u) << j.dump();
    EXPECT_EQ(lock_unique_name(LockId{entries[0][0].get<std::string>(), entries[0][1].get<long>(),
                                      entries[0][2].get<long>()}),
              me);
    lock.release();
    EXPECT_FALSE(stdfs::exists(roster));
    EXPECT_FALSE(stdfs::exists(path + ".exclusive"));
    tmpfs.unfill();
  }
  EXPECT_EQ(capture_->count_containing("Killed stale lock"), 1);
  EXPECT_EQ(capture_->count_containing("Removed stale"), 2);
}

// ---------------------------------------------------------------------------
// Host identity from VORN_HOST_ID, across real processes: a separate
// program run (this test binary, running only the helper below) takes the
// lock under the host id it is given and exits without releasing it.

std::string self_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) std::abort();
  // readlink does not add a terminating zero, so the length it returned is used to build the
  // string.
  return std::string(buf, n);
}

// Not a check in itself but the body of the second process. The DISABLED_ prefix keeps it out of
// normal runs, and the test below asks for it by name.
TEST(LockingHelper, DISABLED_TakeLockAndExit) {
  const char* path = std::getenv("VORN_TEST_LOCK_PATH");
  // Without the variable it was not started by the test below, so there is no lock to take.
  if (!path) GTEST_SKIP();
  setup_logging(stderr, {}, "VORN_LOGGING_CONF", LogLevel::WARNING);
  // The temporary object is destroyed without releasing, so the lock outlives this process.
  Lock(path, true, std::nullopt, 5.0).acquire();
  // Printed for the parent, which checks that the host id it passed in was really used.
  std::printf("HOLDER %s\n", lock_unique_name(platform::get_process_id()).c_str());
}

TEST_F(LockingTest, HostIdFromEnvironmentDecidesStaleness) {
  // Runs this binary again as a separate program with the given host id and returns once it has
  // exited, leaving the lock behind. A fresh process is needed so that the id is read from its own
  // environment.
  auto take = [&](const std::string& host_id) {
    test::RunOptions opts;
    opts.executable = self_exe();
    opts.env["VORN_HOST_ID"] = host_id;
    opts.env["VORN_TEST_LOCK_PATH"] = lock_path_;
    auto r = test::run_vorn({"--gtest_also_run_disabled_tests", "--gtest_filter=LockingHelper.DISABLED_TakeLockAndExit"},
                            opts);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The dot after the host id ends it, so an id that merely starts with the same text does not
    // match.
    EXPECT_THAT(r.out, HasSubstr("HOLDER " + host_id + "."));
  };

  // Another host's holder: cannot be checked, so it blocks.
  take("some.other.host@1234");
  EXPECT_EQ(roster_names("exclusive").size(), 1u);
  Lock lock(lock_path_, true, 0.02, 0.3);
  // The holder is dead by now, but its id names another host, so the lock is respected until the
  // timeout.
  EXPECT_THROW(lock.acquire(), LockTimeout);
  // Clears the blocked state, so the second run can take the lock under the other id.
  lock.break_lock();

  // The same host id as ours: the dead holder is recognised and removed.
  take(platform::hostid());
  lock.acquire();
  // The message is matched up to the host id only, since the pid of the finished process is not
  // known here.
  EXPECT_EQ(capture_->count_containing("Killed stale lock " + platform::hostid() + "."), 1);
  EXPECT_EQ(roster_names("exclusive"), std::vector<std::string>{lock_unique_name(platform::get_process_id())});
  lock.release();
}

// ---------------------------------------------------------------------------
// The lock wait of a command, through the real program

class LockWaitCliTest : public test::CliFixture {};

TEST_F(LockWaitCliTest, LoserWaitsOnceAndLeavesTheLockAlone) {
  ok({"init", "-e", "none", repo()});
  const std::string path = repo() + "/lock";
  struct Case {
    const char* name;
    bool holder_exclusive;
    std::vector<std::string> args;
  };
  for (const Case& c : {Case{"reader behind a writer", true, {"--lock-wait", "3", "list", repo()}},
                        Case{"writer behind a reader", false, {"--lock-wait", "3", "compact", repo()}}}) {
    SCOPED_TRACE(c.name);
    Lock holder(path, c.holder_exclusive, std::nullopt, 0.0, LockId{"otherhost", 5, 0});
    holder.acquire();
    const std::string roster_before = read_file(path + ".roster");
    const bool dir_before = stdfs::exists(path + ".exclusive");
    const auto start = std::chrono::steady_clock::now();
    const test::RunResult r = vorn(c.args);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_code, 73) << r.err;
    EXPECT_THAT(r.err, HasSubstr("(timeout)"));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("release")));
    // One wait, not a second one on the way out (a loose bound: a second
    // wait would take the run past twice the lock wait).
    EXPECT_LT(seconds, 5.5);
    EXPECT_EQ(read_file(path + ".roster"), roster_before);
    EXPECT_EQ(stdfs::exists(path + ".exclusive"), dir_before);
    if (dir_before) {
      EXPECT_EQ(names_in(path + ".exclusive"), std::vector<std::string>{"otherhost.5-0"});
    }
    holder.release();
  }
  // Once the holder is gone the same commands get in.
  ok({"--lock-wait", "3", "list", repo()});
  EXPECT_FALSE(stdfs::exists(path + ".roster"));
}

}  // namespace
}  // namespace vorn
