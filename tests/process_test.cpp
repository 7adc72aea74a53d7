/*
 * These tests drive the process helpers end to end: signal scopes, child programs, filter
 * processes and daemonizing, using real signals, pipes and forks. Signals are recorded when
 * delivered and acted upon only when check_signals or an interruptible wait runs, so the tests
 * alternate kill calls with such safe points and look at the state between them. Tests whose
 * outcome ends a process run it in a forked child, which turns the result or exception into an
 * exit code that the parent checks. Parent and child synchronise over two pipes, one for readiness
 * and one for permission to go on. Log output is checked through a collecting handler that the
 * fixture attaches to the root logger for each test.
 */
#include "helpers/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "logger.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;

// Keeps a copy of every record it is handed, so a test can search them later. The vector is public
// because some tests clear it between cases, to be sure a match stems from the current case.
class CollectingHandler : public LogHandler {
 public:
  void emit(const LogRecord& r) override { records.push_back(r); }
  std::vector<LogRecord> records;
  // Both level and text must be equal, not merely similar, so callers have to pass the whole
  // message including its prefix, such as "PFX: " or "test: ".
  bool contains(LogLevel level, const std::string& message) const {
    for (const auto& r : records)
      if (r.level == level && r.message == message) return true;
    return false;
  }
};

// Runs `fn` in a forked child of the test and returns its wait status.
// The child never returns into the test framework.
pid_t fork_child(const std::function<int()>& fn) {
  // Unwritten stdio buffers are copied by fork; without this flush the same text could be printed
  // by both parent and child.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = fn();
    } catch (const KeyboardInterrupt&) {
      code = 130;
    } catch (const SignalException& e) {
      // Follows the shell convention: a SIGTERM exception, signal 15, becomes exit code 143.
      code = 128 + e.signal_number();
    } catch (...) {
      code = 98;
    }
    // _exit skips the stdio flush and the exit handlers, so the child's own output has to be
    // flushed by hand here.
    std::fflush(nullptr);
    _exit(code);
  }
  return pid;
}
// Blocks until the child ends and reaps it. A normal exit gives 0 to 255 and death by a signal
// gives 1000 plus its number, for example 1009 for SIGKILL, so the two ranges cannot be confused.
int wait_exit_code(pid_t pid) {
  int status = 0;
  // A signal arriving in the parent may interrupt the wait; it is simply started again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 1000 + WTERMSIG(status);
}
// Waits up to `seconds` for the child; nothing if it is still running.
std::optional<int> wait_exit_code_for(pid_t pid, double seconds) {
  // The steady clock keeps the deadline right even if the wall clock is changed meanwhile.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child is running. Once the pid is returned the
    // child has been reaped, so the caller must not wait for it again.
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child has not been reaped at this point; the caller still has to wait for it, if need be
  // after killing it.
  return std::nullopt;
}

// Gives each test fresh logging, a collector on the root logger and a private temporary directory,
// which is deleted afterwards.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_logging_for_tests();
    setup_logging(stderr, {}, "VORN_LOGGING_CONF", LogLevel::DEBUG);
    collector_ = std::make_shared<CollectingHandler>();
    root_logger().add_handler(collector_);
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vorn-process-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    root_logger().remove_handler(collector_);
    reset_logging_for_tests();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Reads until end of file, which on a pipe comes only when every copy of the write end is
  // closed. A write end left open in this process would make it hang.
  static std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }

  static void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  // Passing a null new action makes sigaction report the present handler without changing it.
  static struct sigaction current_disposition(int signo) {
    struct sigaction sa;
    sigaction(signo, nullptr, &sa);
    return sa;
  }

  std::shared_ptr<CollectingHandler> collector_;
  std::string dir_;
};

// ---------------------------------------------------------------------------
// Signal scopes (in this process)
// ---------------------------------------------------------------------------

TEST_F(ProcessTest, RaisingHandlerRecordsAndRaisesAtSafePointThenRestores) {
  const auto before = current_disposition(SIGTERM).sa_handler;
  {
    auto scope = signal_handler("SIGTERM", raising_signal_handler<SigTerm>());
    ASSERT_EQ(scope.signo(), SIGTERM);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);  // delivered before kill returns
    EXPECT_TRUE(signals_pending());
    // The handler set its signal to "ignore" on receipt.
    EXPECT_EQ(current_disposition(SIGTERM).sa_handler, SIG_IGN);
    // The first check raises the recorded signal and uses it up, so the second one finds nothing
    // left to do.
    EXPECT_THROW(check_signals(), SigTerm);
    EXPECT_NO_THROW(check_signals());
    EXPECT_FALSE(signals_pending());
  }
  EXPECT_EQ(current_disposition(SIGTERM).sa_handler, before);
}

TEST_F(ProcessTest, UnknownSignalNameMakesTheScopeDoNothing) {
  auto scope = signal_handler("SIGINFO", SignalAction::ignore());
#ifndef SIGINFO
  EXPECT_FALSE(scope.signo().has_value());
#endif
  EXPECT_FALSE(signal_number("SIGNOSUCH").has_value());
  EXPECT_EQ(signal_number("SIGUSR1"), SIGUSR1);
  // Names are accepted in lower case and without the SIG prefix.
  EXPECT_EQ(signal_number("term"), SIGTERM);
}

TEST_F(ProcessTest, NestedScopesRestoreInReverseAndKeepSignalsRecordedByAnEndedScope) {
  int outer_calls = 0, inner_calls = 0;
  auto outer = signal_handler(SIGUSR1, SignalAction::deferred_call([&](int) { ++outer_calls; }));
  {
    auto inner = signal_handler(SIGUSR1, SignalAction::deferred_call([&](int) { ++inner_calls; }));
    kill(getpid(), SIGUSR1);
    // Nothing runs in the handler itself.
    EXPECT_EQ(inner_calls, 0);
  }
  // The inner scope ended before the safe point: its action still runs.
  check_signals();
  // The action belongs to the scope that was active on delivery, not on the safe point: the first
  // signal counts for inner only, and the next one, sent after inner has ended, for outer only.
  EXPECT_EQ(inner_calls, 1);
  EXPECT_EQ(outer_calls, 0);
  kill(getpid(), SIGUSR1);
  check_signals();
  EXPECT_EQ(outer_calls, 1);
  EXPECT_EQ(inner_calls, 1);
}

TEST_F(ProcessTest, InterruptibleSleepEndsOnARecordedSignal) {
  auto scope = signal_handler(SIGHUP, raising_signal_handler<SigHup>());
  kill(getpid(), SIGHUP);  // recorded before the sleep starts: must not be missed
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(interruptible_sleep(30), SigHup);
  // The limit lies far below the 30 seconds asked for, so a sleep that ran its full time is told
  // apart from one on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(ProcessTest, SigIntManagerFlagsAndDebounceInProcess) {
  // The "previous" handler the manager restores on the second SIGINT.
  auto outer = signal_handler(SIGINT, SignalAction::ignore());
  {
    auto scope = sig_int.scope();
    EXPECT_FALSE(static_cast<bool>(sig_int));
    kill(getpid(), SIGINT);
    EXPECT_TRUE(static_cast<bool>(sig_int));
    EXPECT_TRUE(sig_int.action_triggered());
    EXPECT_FALSE(sig_int.action_done());
    kill(getpid(), SIGINT);  // well within 20 ms: ignored
    EXPECT_NO_THROW(check_signals());
    // Completing the action moves the manager from triggered to done, while its boolean value
    // stays true because a SIGINT has been seen.
    sig_int.action_completed();
    EXPECT_FALSE(sig_int.action_triggered());
    EXPECT_TRUE(sig_int.action_done());
    EXPECT_TRUE(static_cast<bool>(sig_int));
    // Lets the 20 ms debounce interval pass, so that the next SIGINT counts as the second one
    // instead of being dropped.
    sleep_ms(40);
    kill(getpid(), SIGINT);
    // The second stage restored the previous handler at once.
    EXPECT_EQ(current_disposition(SIGINT).sa_handler, SIG_IGN);
    EXPECT_THROW(check_signals(), KeyboardInterrupt);
  }
  EXPECT_EQ(current_disposition(SIGINT).sa_handler, SIG_IGN);
}

// ---------------------------------------------------------------------------
// Signals sent to a real child process of the test
// ---------------------------------------------------------------------------

struct Pipe {
  // The value -1 marks an end that is closed or was never opened, so both close methods may be
  // called repeatedly and after a failed pipe call.
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (pipe(p) == 0) {
      r = p[0];
      w = p[1];
    }
  }
  ~Pipe() {
    close_r();
    close_w();
  }
  void close_r() {
    if (r >= 0) close(r);
    // Forgetting the number matters: the system may reuse it for another file, which a second
    // close would then hit.
    r = -1;
  }
  void close_w() {
    if (w >= 0) close(w);
    w = -1;
  }
};

// Waits until `fd` is readable, acting on signals as they arrive: the
// pattern of the program's event loops.
void wait_readable(int fd) {
  for (;;) {
    // Acts on signals recorded before the wait or during the previous round; this call may throw
    // out of the loop.
    check_signals();
    // The wakeup descriptor closes the gap between the check above and poll: a signal landing
    // there leaves it readable, so poll returns at once instead of blocking for ever.
    struct pollfd p[2] = {{fd, POLLIN, 0}, {signal_wakeup_fd(), POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno != EINTR) return;
    // Draining comes before the next check_signals. In the reverse order, a signal arriving
    // between the two would lose its wakeup and stay unnoticed during the next poll.
    drain_signal_wakeup_fd();
    // Any event counts, including the hang-up reported when the last write end closes, so closing
    // the "go" pipe also ends this wait.
    if (r > 0 && p[0].revents) {
      // A signal that arrived together with the data is still acted upon before returning.
      check_signals();
      return;
    }
  }
}

// The child enters the interrupt manager, reports readiness and waits for
// the "go" pipe. Exit codes: 130 KeyboardInterrupt; 0 one SIGINT seen and
// the action requested; 1 anything else.
pid_t start_sigint_child(Pipe& ready, Pipe& go) {
  pid_t pid = fork_child([&] {
    ready.close_r();
    // The child drops its own copy of the write end; otherwise it would never see the pipe close
    // when the parent closes its copy.
    go.close_w();
    // Must be in place before readiness is reported, since the parent may send SIGINT as soon as
    // it has read that byte.
    auto scope = sig_int.scope();
    char c = 'r';
    if (write(ready.w, &c, 1) != 1) return 2;
    wait_readable(go.r);
    return (static_cast<bool>(sig_int) && sig_int.action_triggered()) ? 0 : 1;
  });
  // The parent keeps only the ends it uses. With its copy of this write end gone, a child that
  // dies early gives end of file in wait_ready instead of a hang.
  ready.close_w();
  go.close_r();
  return pid;
}

void wait_ready(int fd) {
  char c;
  // Zero bytes means the child ended before it was ready, which fails the assertion.
  ASSERT_EQ(read(fd, &c, 1), 1);
}

TEST_F(ProcessTest, TwoSigIntsFiveMsApartCountAsOne) {
  // The gap is measured on this side; a loaded machine may stretch it past
  // the debounce interval, in which case the attempt is repeated.
  for (int attempt = 0; attempt < 5; ++attempt) {
    Pipe ready, go;
    pid_t pid = start_sigint_child(ready, go);
    wait_ready(ready.r);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, SIGINT), 0);
    sleep_ms(5);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    // Taken after the second kill, so it covers any delay of the sleep as well as both calls.
    auto gap = std::chrono::steady_clock::now() - t0;
    // Gives the child time to handle the second signal before the "go" byte lets it finish and
    // report.
    sleep_ms(50);
    char c = 'g';
    ASSERT_EQ(write(go.w, &c, 1), 1);
    int code = wait_exit_code(pid);
    // The 15 ms limit leaves a margin below the 20 ms interval: a gap of 6 ms is judged, one of 17
    // ms is tried again. The child has already been reaped, so repeating leaves nothing behind.
    if (gap >= std::chrono::milliseconds(15)) continue;
    EXPECT_EQ(code, 0) << "the second SIGINT within 20 ms must be ignored";
    return;
  }
  GTEST_SKIP() << "could not send two signals within 15 ms";
}

TEST_F(ProcessTest, TwoSigIntsOneSecondApartInterruptAtOnce) {
  Pipe ready, go;
  pid_t pid = start_sigint_child(ready, go);
  wait_ready(ready.r);
  ASSERT_EQ(kill(pid, SIGINT), 0);
  // Well past the debounce interval, so the next SIGINT is taken as a separate one.
  sleep_ms(1000);
  // The first SIGINT alone does not end the child.
  ASSERT_FALSE(wait_exit_code_for(pid, 0.01).has_value());
  ASSERT_EQ(kill(pid, SIGINT), 0);
  // The child is waiting; the second SIGINT must end the wait at once.
  auto code = wait_exit_code_for(pid, 20);
  if (!code) {
    // Closing the pipe ends the child's wait, so that it can be reaped before the failure is
    // reported.
    go.close_w();
    code = wait_exit_code(pid);
    FAIL() << "blocking read was not interrupted; exit code " << *code;
  }
  EXPECT_EQ(*code, 130);
}

TEST_F(ProcessTest, SigTermAndSigHupAreRecordedAndRaisedAtTheSafePoint) {
  struct Case {
    int signo;
    int expected;
  };
  // The expected codes come from the SignalException branch of fork_child: 143 for SIGTERM and 129
  // for SIGHUP.
  for (Case c : {Case{SIGTERM, 128 + SIGTERM}, Case{SIGHUP, 128 + SIGHUP}}) {
    Pipe ready, go;
    pid_t pid = fork_child([&]() -> int {
      ready.close_r();
      go.close_w();
      // Installed before the ready byte is written; a signal sent earlier would meet the default
      // action and kill the child, giving 1000 plus the signal number.
      ProgramSignalHandlers handlers;
      char b = 'r';
      if (write(ready.w, &b, 1) != 1) return 2;
      // Ends early only when the signal raises at a safe point.
      interruptible_sleep(60);
      return 3;
    });
    ready.close_w();
    go.close_r();
    wait_ready(ready.r);
    ASSERT_EQ(kill(pid, c.signo), 0);
    auto code = wait_exit_code_for(pid, 20);
    if (!code) {
      // SIGKILL cannot be caught or ignored, so the blocking wait that follows is sure to end.
      kill(pid, SIGKILL);
      wait_exit_code(pid);
      FAIL() << "signal " << c.signo << " was not acted upon";
    }
    EXPECT_EQ(*code, c.expected) << "signal " << c.signo;
  }
}

// ---------------------------------------------------------------------------
// SIGUSR1 / SIGUSR2
// ---------------------------------------------------------------------------

TEST_F(ProcessTest, InfoHandlerLogsThePublishedItemAtTheSafePoint) {
  const std::string path = dir_ + "/data";
  {
    std::ofstream f(path);
    f << std::string(5000, 'x');
  }
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The file offset serves as the progress figure: 1234 bytes are shown as "1.23 kB", and the
  // published size of 999999 is rounded to "1.00 MB".
  ASSERT_EQ(lseek(fd, 1234, SEEK_SET), 1234);
  EXPECT_FALSE(current_item_info().has_value());
  {
    PublishedItem item(CurrentItem{CurrentItem::Kind::Backup, "home/u/data", fd, 999999});
    EXPECT_EQ(current_item_info(), "home/u/data 1.23 kB/1.00 MB");
    auto scope = signal_handler(SIGUSR1, SignalAction::deferred_call(sig_info_handler));
    kill(getpid(), SIGUSR1);
    // Delivery alone must not log anything; the message appears only after check_signals.
    EXPECT_FALSE(collector_->contains(LogLevel::INFO, "home/u/data 1.23 kB/1.00 MB"));
    check_signals();
    EXPECT_TRUE(collector_->contains(LogLevel::INFO, "home/u/data 1.23 kB/1.00 MB"));
    {
      PublishedItem inner(CurrentItem{CurrentItem::Kind::Extract, "etc/x", -1, std::nullopt});
      EXPECT_EQ(current_item_info(), "etc/x 0 B/???");
    }
    EXPECT_EQ(current_item_info(), "home/u/data 1.23 kB/1.00 MB");
    item.set_fd(-1);
    item.set_size(std::nullopt);
    // For the Backup item a missing size is shown as 0 B, unlike the Extract item above.
    EXPECT_EQ(current_item_info(), "home/u/data 0 B/0 B");
  }
  EXPECT_FALSE(current_item_info().has_value());
  close(fd);
}

TEST_F(ProcessTest, TraceHandlerPrintsHeaderAndStack) {
  auto scope = signal_handler(SIGUSR2, SignalAction::deferred_call(sig_trace_handler));
  ::testing::internal::CaptureStderr();
  // Both the signal and the safe point must come after the capture has begun, because the trace is
  // printed by check_signals.
  kill(getpid(), SIGUSR2);
  check_signals();
  std::string err = ::testing::internal::GetCapturedStderr();
  // The expression has to match the whole output, and its last group demands at least one
  // character of trace after the header.
  EXPECT_THAT(err, ::testing::MatchesRegex(
                       "\nReceived SIGUSR2 at [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}, dumping "
                       "trace...\n(.|\n)+"));
}

// ---------------------------------------------------------------------------
// Child programs
// ---------------------------------------------------------------------------

TEST_F(ProcessTest, ChildEnvironmentLacksThePassphraseAndCarriesTheVersion) {
  Environment base = {{"PATH", "/usr/bin:/bin"}, {"VORN_PASSPHRASE", "secret"}, {"KEEP", "me"}};
  StartOptions opts;
  opts.stdout_spec = StdioSpec::pipe();
  opts.env = prepare_subprocess_env(false, base);
  auto child = popen_with_error_handling("env", "test: ", opts);
  ASSERT_TRUE(child.has_value());
  // Read to the end before waiting: a child whose output fills the pipe would block, and a wait
  // started first would never return.
  std::string out = read_all(child->stdout_fd());
  EXPECT_EQ(child->wait(), 0);
  EXPECT_THAT(out, HasSubstr("VORN_VERSION=1.4.1\n"));
  EXPECT_THAT(out, HasSubstr("KEEP=me\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("VORN_PASSPHRASE")));
  EXPECT_TRUE(collector_->contains(LogLevel::DEBUG, "test: command line: env"));

  // Default: this process's environment.
  setenv("VORN_PASSPHRASE", "secret", 1);
  Environment own = prepare_subprocess_env(false);
  // Removes the variable again so that later tests and their children do not inherit it.
  unsetenv("VORN_PASSPHRASE");
  EXPECT_EQ(own.count("VORN_PASSPHRASE"), 0u);
  EXPECT_EQ(own.at("VORN_VERSION"), "1.4.1");

  // System programs get the original library path back.
  Environment lib = {{"LD_LIBRARY_PATH", "/bundle/lib"}, {"LD_LIBRARY_PATH_ORIG", "/usr/local/lib"}};
  // With true, meant for system programs, the saved _ORIG value replaces the library path; with
  // false the path is left as it is.
  EXPECT_EQ(prepare_subprocess_env(true, lib).at("LD_LIBRARY_PATH"), "/usr/local/lib");
  EXPECT_EQ(prepare_subprocess_env(false, lib).at("LD_LIBRARY_PATH"), "/bundle/lib");
}

TEST_F(ProcessTest, ChildGetsItsArgumentsUnsplitByAShellAndIgnoresSigInt) {
  StartOptions opts;
  opts.stdout_spec = StdioSpec::pipe();
  auto child = popen_with_error_handling("printf '%s|' 'a b' \"$HOME\" c\\ d '*'", "", opts);
  ASSERT_TRUE(child.has_value());
  // The program printf repeats its format for each argument, so every bar closes one argument.
  // Quotes and the backslash group words, while $HOME and * arrive literally because no shell
  // expands them.
  EXPECT_EQ(read_all(child->stdout_fd()), "a b|$HOME|c d|*|");
  EXPECT_EQ(child->wait(), 0);

  auto sleeper = popen_with_error_handling("sleep 30", "");
  ASSERT_TRUE(sleeper.has_value());
  std::string status = read_file("/proc/" + std::to_string(sleeper->pid()) + "/status");
  // Wait until the child has exec'd (its name is then "sleep").
  for (int i = 0; i < 200 && status.find("Name:\tsleep") == std::string::npos; ++i) {
    sleep_ms(5);
    status = read_file("/proc/" + std::to_string(sleeper->pid()) + "/status");
  }
  auto pos = status.find("SigIgn:\t");
  ASSERT_NE(pos, std::string::npos);
  // The field holds a hexadecimal mask of ignored signals, starting after the 8 characters of
  // "SigIgn:" and the tab. Signal n is bit n-1, so SIGINT, number 2, is tested with the mask 2.
  unsigned long long ignored = std::stoull(status.substr(pos + 8, 16), nullptr, 16);
  EXPECT_TRUE(ignored & (1ULL << (SIGINT - 1))) << status.substr(pos, 25);
  kill(sleeper->pid(), SIGINT);
  sleep_ms(50);
  EXPECT_FALSE(sleeper->poll().has_value()) << "SIGINT must not end the child";
  sleeper->kill();
  // Death by a signal is reported as its negative number, here -9.
  EXPECT_EQ(sleeper->wait(), -SIGKILL);
}

TEST_F(ProcessTest, StartFailuresAreLoggedAndGiveNoProcess) {
  const std::string noexec = dir_ + "/noexec";
  {
    std::ofstream f(noexec);
    f << "#!/bin/sh\n";
  }
  // Without any execute bit the start is refused even for root, so the case does not depend on who
  // runs the test.
  chmod(noexec.c_str(), 0644);
  struct Case {
    std::string cmd;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"", "PFX: an empty command line is not permitted"},
      {"   ", "PFX: an empty command line is not permitted"},
      {"echo 'unterminated", "PFX: No closing quotation"},
      {"/nonexistent/prog arg", "PFX: executable not found: /nonexistent/prog"},
      {"vorn-test-no-such-program-xyz", "PFX: executable not found: vorn-test-no-such-program-xyz"},
      {noexec, "PFX: permission denied: " + noexec},
  };
  for (const auto& c : cases) {
    // Several cases expect the same text, so older records must go or they could satisfy the
    // check.
    collector_->records.clear();
    auto child = popen_with_error_handling(c.cmd, "PFX: ");
    EXPECT_FALSE(child.has_value()) << c.cmd;
    EXPECT_TRUE(collector_->contains(LogLevel::ERROR, c.logged)) << c.cmd;
  }
}

// ---------------------------------------------------------------------------
// Filter processes
// ---------------------------------------------------------------------------

TEST_F(ProcessTest, FilterOutboundAndInbound) {
  const std::string out_path = dir_ + "/out";
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  // Outbound direction: the body writes to the filter's input and the filter writes to `out`. The
  // file can be read right after the call because the filter has exited by then.
  create_filter_process("tr a-z A-Z", out, true, false, [](int fd) {
    const std::string data = "hello filter\n";
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  });
  EXPECT_EQ(read_file(out_path), "HELLO FILTER\n");
  // F_GETFD fails with -1 on a descriptor that is not open, which makes it a cheap test for
  // closing.
  EXPECT_EQ(fcntl(out, F_GETFD), -1) << "the caller's stream is closed when asked";
  EXPECT_TRUE(collector_->contains(LogLevel::DEBUG, "filter cmd exited with code 0"));

  int in = open(out_path.c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  std::string got;
  // Inbound direction: the filter reads from `in` and the body gets the filter's output, which it
  // reads to the end.
  create_filter_process("tr A-Z a-z", in, false, true, [&](int fd) { got = read_all(fd); });
  EXPECT_EQ(got, "hello filter\n");
  EXPECT_NE(fcntl(in, F_GETFD), -1) << "kept open when not asked to close";
  close(in);

  // No command: the stream itself.
  int fd_seen = -1;
  // The number 42 need not be an open descriptor: the body only notes it, and closing was not
  // requested.
  create_filter_process(std::nullopt, 42, false, true, [&](int fd) { fd_seen = fd; });
  EXPECT_EQ(fd_seen, 42);
}

TEST_F(ProcessTest, FilterFailures) {
  int devnull = open("/dev/null", O_WRONLY);
  ASSERT_GE(devnull, 0);
  // The filter fails after a successful export.
  const std::string failing = "sh -c 'cat >/dev/null; exit 1'";
  try {
    // The filter's cat consumes its input before the exit with 1, so the write succeeds and the
    // exit code is the only failure.
    create_filter_process(failing, devnull, false, false, [](int fd) { ASSERT_EQ(write(fd, "x", 1), 1); });
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.get_message(), "Error: filter " + failing + " failed, rc=1");
  }
  // The work fails: the filter is killed and only the work's failure is
  // passed on (a "sleep 300" filter would otherwise hold the test).
  collector_->records.clear();
  EXPECT_THROW(create_filter_process("sleep 300", devnull, false, false,
                                     [](int) { throw std::runtime_error("export failed"); }),
               std::runtime_error);
  EXPECT_TRUE(collector_->contains(LogLevel::DEBUG, "Exception, killing the filter..."));
  // The code -9 shows that the filter was ended by SIGKILL and had been waited for before the
  // exception reached the caller.
  EXPECT_TRUE(collector_->contains(LogLevel::DEBUG, "filter cmd exited with code -9"));
  // The filter cannot be started.
  try {
    FilterProcess f("vorn-test-no-such-filter", devnull, false, false);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.get_message(), "Error: filter vorn-test-no-such-filter: process creation failed");
  }
  EXPECT_TRUE(collector_->contains(LogLevel::ERROR, "filter-process: executable not found: vorn-test-no-such-filter"));
  close(devnull);
}

// ---------------------------------------------------------------------------
// Daemonizing (in a forked child: the foreground part ends its process)
// ---------------------------------------------------------------------------

class DaemonizingTest : public ProcessTest {
 protected:
  // Runs daemonizing(timeout, body) in a child whose standard error goes to
  // a file; returns the foreground's exit code.
  int run(double timeout, const std::function<void()>& body) {
    // Set before the fork, so that parent and child both know the path; a change made in the child
    // would not reach the parent.
    err_path_ = dir_ + "/stderr";
    pid_t pid = fork_child([&] {
      int fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, STDERR_FILENO);
      close(fd);
      try {
        daemonizing(timeout, [&](const platform::ProcessId& old_id, const platform::ProcessId& new_id) {
          // Throwing here counts as a failed start, so unchanged identities would turn the
          // foreground's exit code into 1.
          if (old_id.pid == new_id.pid) throw std::runtime_error("identity did not change");
          body();
        });
      } catch (...) {
      }
      // The value ends the background process through _exit in fork_child, so it never runs on
      // into the test framework.
      return 0;  // background only
    });
    // Waits for the foreground process only; the background one is not a child of the test and may
    // still be running.
    return wait_exit_code(pid);
  }
  std::string err_path_;
};

TEST_F(DaemonizingTest, SuccessfulStartEndsTheForegroundWithZero) {
  const std::string marker = dir_ + "/started";
  EXPECT_EQ(run(30, [&] {
              char cwd[4096];
              // Writes the working directory and then 1 or 0 for being a session leader. The
              // foreground exits only after the body has finished, so the file can be read once
              // run returns.
              std::ofstream(marker) << (getcwd(cwd, sizeof cwd) ? cwd : "?") << " " << (getsid(0) == getpid());
            }),
            0);
  EXPECT_EQ(read_file(marker), "/ 0") << "working directory \"/\", not a session leader after the second fork";
  std::string err = read_file(err_path_);
  EXPECT_THAT(err, HasSubstr("is waiting for background process..."));
  EXPECT_THAT(err, HasSubstr("has started."));
  EXPECT_THAT(err, HasSubstr("is now dying."));
}

TEST_F(DaemonizingTest, FailedStartEndsTheForegroundWithOneAndShowsTheFailure) {
  // The exception leaves the body in the background process, and its text must reach the shared
  // error file while the foreground exits with 1.
  EXPECT_EQ(run(30, [] { throw Error("cannot move the lock"); }), 1);
  std::string err = read_file(err_path_);
  EXPECT_THAT(err, HasSubstr("Daemonizing: Background process raised an exception while starting:\n"));
  EXPECT_THAT(err, HasSubstr("cannot move the lock"));
}

TEST_F(DaemonizingTest, SilentBackgroundEndsTheForegroundWithOneAfterTheTimeout) {
  // The body sleeps 1.5 s, so the 0.3 s timeout runs out well before the background could report a
  // start.
  EXPECT_EQ(run(0.3, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }), 1);
  EXPECT_THAT(read_file(err_path_),
              HasSubstr("Daemonizing: Background process did not respond (timeout). Is it alive?"));
}

}  // namespace
}  // namespace vorn
