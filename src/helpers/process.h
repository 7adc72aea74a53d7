// Signals, child programs and detaching into the background.
//
// Signals. A C++ program cannot throw from a signal handler, so every
// handler installed here only records that its signal arrived (using
// async-signal-safe means only: sig_atomic_t and lock-free atomic flags,
// clock_gettime, sigaction). The main thread turns recorded signals into
// actions at safe points: check_signals() runs the deferred part of every
// handler whose signal was recorded; for the raising handlers that part
// throws SigTerm, SigHup or KeyboardInterrupt (helpers/errors.h). Code that
// may run for long therefore calls check_signals() at its loop boundaries
// and between I/O calls, and treats EINTR from a blocking call as "check
// signals, then retry" (retry_on_eintr below does exactly that). The
// raising handlers are installed without SA_RESTART, so a blocking call
// returns EINTR when one of their signals arrives and the program reacts at
// once.
//
// The process is single-threaded; everything here is meant to be used from
// the main thread.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/errors.h"
#include "platform/identity.h"

namespace vorn {

// ---------------------------------------------------------------------------
// Signal handlers
// ---------------------------------------------------------------------------

// What happens when a signal arrives. Either a plain disposition (the
// default action or "ignore"), or a recording handler whose `deferred` part
// runs in the main thread at the next safe point (check_signals()). The
// deferred part may throw; the exception then surfaces from check_signals().
struct SignalAction {
  enum class Kind { Default, Ignore, Deferred };
  Kind kind = Kind::Default;
  // Deferred only: called with the signal number at the next safe point.
  std::function<void(int)> deferred;
  // Deferred only: the signal is set to "ignore" as soon as it arrives,
  // before anything else runs (so a repeated signal cannot interrupt the
  // clean-up that follows).
  bool ignore_on_receipt = false;
  // Deferred only: interrupted system calls are restarted (SA_RESTART)
  // instead of failing with EINTR. Right for handlers that only report
  // something; wrong for handlers that are meant to stop the program.
  bool restart = false;

  static SignalAction default_action() { return {}; }
  static SignalAction ignore() { return {Kind::Ignore, {}, false, false}; }
  // A handler that runs `fn` at the next safe point, with SA_RESTART.
  static SignalAction deferred_call(std::function<void(int)> fn) {
    return {Kind::Deferred, std::move(fn), false, true};
  }
};

// The handler that first sets its signal to "ignore" and then makes the next
// safe point throw E (SigTerm, SigHup, KeyboardInterrupt, ...). E must be
// default-constructible.
template <typename E>
SignalAction raising_signal_handler() {
  SignalAction a;
  a.kind = SignalAction::Kind::Deferred;
  a.deferred = [](int) { throw E{}; };
  a.ignore_on_receipt = true;
  a.restart = false;
  return a;
}

// The number of a signal given by name ("SIGTERM", "TERM", "sigterm"), or
// nothing when this platform has no such signal (SIGINFO on Linux).
std::optional<int> signal_number(std::string_view name);

// Scoped installation of a signal handler. Construction installs `action`
// for the signal; destruction restores the handler that was installed
// before (both the operating-system disposition and the deferred part).
// A signal recorded by this scope but not yet acted upon when the scope
// ends is not lost: its deferred part runs at the next safe point.
// A scope made for an unknown signal name does nothing at all.
// Scopes on the same signal must be left in reverse order of entering.
// Throws SystemError when the installation fails (an invalid signal number).
class ScopedSignalHandler {
 public:
  ScopedSignalHandler(int signo, SignalAction action);
  ScopedSignalHandler(std::string_view name, SignalAction action);
  ~ScopedSignalHandler();
  ScopedSignalHandler(const ScopedSignalHandler&) = delete;
  ScopedSignalHandler& operator=(const ScopedSignalHandler&) = delete;

  // The signal handled, or nothing for an unknown name.
  std::optional<int> signo() const { return active_ ? std::optional<int>(signo_) : std::nullopt; }
  // Restores the previous handler now (the destructor then does nothing).
  void restore();

 private:
  void install(SignalAction action);
  int signo_ = 0;
  bool active_ = false;
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// The spelling used throughout the program:
//   auto scope = signal_handler(SIGTERM, raising_signal_handler<SigTerm>());
inline ScopedSignalHandler signal_handler(int signo, SignalAction action) {
  return ScopedSignalHandler(signo, std::move(action));
}
inline ScopedSignalHandler signal_handler(std::string_view name, SignalAction action) {
  return ScopedSignalHandler(name, std::move(action));
}

// Runs the deferred parts of all recorded signals, in order of signal
// number (the interrupt manager's pending KeyboardInterrupt first). Cheap
// when nothing was recorded. Throws whatever a deferred part throws; the
// remaining recorded signals stay recorded for the next call.
void check_signals();

// True if any signal is recorded and waiting for check_signals().
bool signals_pending();

// Calls `fn` until it stops failing with EINTR, running check_signals()
// after every interrupted attempt. `fn` returns a value whose "failure"
// is -1 with errno set (the usual system-call convention).
// A signal that arrives just before a blocking call begins does not
// interrupt it; waits that must react to signals promptly use
// signal_wakeup_fd() in their readiness wait, or interruptible_sleep().
template <typename F>
auto retry_on_eintr(F&& fn) -> decltype(fn()) {
  for (;;) {
    auto r = fn();
    if (r == -1 && errno == EINTR) {
      check_signals();
      continue;
    }
    return r;
  }
}

// The read end of a non-blocking pipe into which every handler installed
// here writes a byte when its signal arrives. An event loop that waits for
// descriptors includes it in its readiness wait, so a signal that arrives
// just before the wait still ends it; after waking up it calls
// drain_signal_wakeup_fd() and check_signals(). Created on first use; never
// closed. Shared with forked children (a spurious wake-up is harmless).
int signal_wakeup_fd();
void drain_signal_wakeup_fd();

// Sleeps for `seconds` (nothing for 0 or less), acting on recorded signals
// whenever the sleep is interrupted; throws what check_signals() throws.
void interruptible_sleep(double seconds);

// ---------------------------------------------------------------------------
// The two-stage interrupt manager
// ---------------------------------------------------------------------------

// Lets long-running commands stop cleanly on the first Ctrl-C: the first
// SIGINT only sets flags that the command polls (it then writes a
// checkpoint and stops); a second SIGINT at least `debounce_interval` after
// the first restores the SIGINT handler that was installed before and makes
// the next safe point throw KeyboardInterrupt; a second SIGINT within the
// interval is ignored (a single key press can deliver two).
class SigIntManager {
 public:
  static constexpr std::int64_t debounce_interval = 20000000;  // nanoseconds

  SigIntManager() = default;
  SigIntManager(const SigIntManager&) = delete;
  SigIntManager& operator=(const SigIntManager&) = delete;

  // Installs the manager's SIGINT handler and clears all flags. Throws
  // std::logic_error when already entered.
  void enter();
  // Restores the previous SIGINT handler; only the first leave after an
  // enter does anything (the second SIGINT may already have restored it).
  void leave();

  // A SIGINT arrived (since the last enter).
  explicit operator bool() const;
  // A requested action (the checkpoint) is pending.
  bool action_triggered() const;
  // The requested action was carried out.
  bool action_done() const;
  // Marks the pending action as carried out.
  void action_completed();

  // RAII form of enter/leave.
  class Scope {
   public:
    explicit Scope(SigIntManager& m) : m_(m) { m_.enter(); }
    ~Scope() { m_.leave(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    SigIntManager& m_;
  };
  Scope scope() { return Scope(*this); }
};

// The process-wide interrupt manager.
extern SigIntManager sig_int;

// Sets SIGINT to "ignore". Run in every child program before it starts
// (popen_with_error_handling does so by default), so that Ctrl-C in the
// terminal reaches only this program, which can then shut down cleanly
// while still using its children. Async-signal-safe.
void ignore_sigint();

// Whether SIGINT was set to "ignore" when the program started (by a parent
// that keeps the terminal's interrupt for itself, such as the client that
// starts `vorn serve` through a remote shell). record_startup_sigint() is
// called by the entry point before it installs its own handlers.
void record_startup_sigint();
bool sigint_ignored_at_startup();

// ---------------------------------------------------------------------------
// SIGUSR1 (and SIGINFO where it exists): the item being worked on
// ---------------------------------------------------------------------------

// What the backup and extraction code is working on, for sig_info_handler.
// The path is the archived path; `fd` is the open file (or -1), read for its
// current position only; `size` is the file size from the status record.
struct CurrentItem {
  enum class Kind { Backup, Extract };
  Kind kind = Kind::Backup;
  std::string path;
  int fd = -1;
  std::optional<std::int64_t> size;
};

// Publishes the item for the lifetime of the scope and restores what was
// published before when the scope ends. The fd must stay open while
// published.
class PublishedItem {
 public:
  explicit PublishedItem(CurrentItem item);
  ~PublishedItem();
  PublishedItem(const PublishedItem&) = delete;
  PublishedItem& operator=(const PublishedItem&) = delete;
  // Updates the open file of the published item (after opening it).
  void set_fd(int fd);
  void set_size(std::optional<std::int64_t> size);

 private:
  std::optional<CurrentItem> previous_;
};

// The currently published item, if any.
const std::optional<CurrentItem>& current_item();

// The INFO line for the published item, or nothing. Backup:
// "PATH POS/SIZE"; extraction: "PATH POS/???"; sizes written by
// format_file_size, 0 when not available.
std::optional<std::string> current_item_info();

// The deferred part of the SIGUSR1/SIGINFO handler: logs current_item_info()
// at INFO. Its signal is ignored while it runs.
void sig_info_handler(int signo);

// The deferred part of the SIGUSR2 handler: writes an empty line,
// "Received SIGUSR2 at YYYY-MM-DD HH:MM:SS, dumping trace..." and the call
// stack of the (only) thread to standard error; the run continues.
void sig_trace_handler(int signo);

// The handlers the entry point keeps for the whole run: SIGINT raises
// KeyboardInterrupt, SIGHUP SigHup, SIGTERM SigTerm, SIGUSR1 and SIGINFO
// (where present) run sig_info_handler, SIGUSR2 sig_trace_handler. All are
// restored when the object is destroyed.
class ProgramSignalHandlers {
 public:
  ProgramSignalHandlers();
  ~ProgramSignalHandlers();
  ProgramSignalHandlers(const ProgramSignalHandlers&) = delete;
  ProgramSignalHandlers& operator=(const ProgramSignalHandlers&) = delete;

 private:
  std::vector<std::unique_ptr<ScopedSignalHandler>> scopes_;
};

// ---------------------------------------------------------------------------
// Child programs
// ---------------------------------------------------------------------------

using Environment = std::map<std::string, std::string>;

// This process's environment.
Environment current_environment();

// The environment for a child program: a copy of `env` (default: this
// process's own) without VORN_PASSPHRASE (the passphrase is never handed
// on) and with VORN_VERSION set to the program version. For system programs
// (`system`), LD_LIBRARY_PATH is set to LD_LIBRARY_PATH_ORIG when that is
// set (the program is not distributed as a self-contained bundle that sets
// its own library path, so nothing else is done).
Environment prepare_subprocess_env(bool system, std::optional<Environment> env = std::nullopt);

// Where a standard stream of a child program goes.
struct StdioSpec {
  enum class Kind { Inherit, Pipe, DevNull, Fd };
  Kind kind = Kind::Inherit;
  int fd = -1;  // Fd only: used as it is (not closed by the start)
  static StdioSpec inherit() { return {}; }
  static StdioSpec pipe() { return {Kind::Pipe, -1}; }
  static StdioSpec devnull() { return {Kind::DevNull, -1}; }
  static StdioSpec from_fd(int fd) { return {Kind::Fd, fd}; }
};

struct StartOptions {
  StdioSpec stdin_spec;
  StdioSpec stdout_spec;
  StdioSpec stderr_spec;
  // The child's environment; this process's own when absent.
  std::optional<Environment> env;
  // Run ignore_sigint() in the child before the program starts.
  bool ignore_sigint = true;
  // Working directory of the child; unchanged when absent.
  std::optional<std::string> cwd;
  // Log the command line at DEBUG. Off for command lines that may carry a
  // secret (a passphrase command such as "echo PASSPHRASE").
  bool log_command_line = true;
};

// A started child program. Owns the pid (until reaped) and this side's ends
// of the pipes asked for (O_CLOEXEC, blocking). Movable, not copyable.
// Destroying a child that was not waited for closes the pipes, gives it a
// second to end, then sends SIGTERM and finally SIGKILL and reaps it, so
// that no child outlives its owner unnoticed; call detach() to hand it off.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, int stdin_fd, int stdout_fd, int stderr_fd);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // This side of the pipes; -1 when not asked for or closed.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void close_stdin();
  void close_stdout();
  void close_stderr();

  // The exit status (0-255), or minus the signal number that ended it;
  // nothing while it runs. Never blocks.
  std::optional<int> poll();
  // Waits for the end and returns the status as poll() does. Acts on
  // recorded signals when the wait is interrupted (may throw what
  // check_signals() throws; the child is then still owned).
  int wait();
  // The status, once known.
  std::optional<int> returncode() const { return returncode_; }

  void send_signal(int signo);
  void terminate() { send_signal(SIGTERM); }
  void kill() { send_signal(SIGKILL); }
  // Gives up ownership of the process (it is no longer waited for).
  void detach();

 private:
  void close_fds();
  void reap_in_destructor() noexcept;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> returncode_;
};

// Starts a program without a shell. The command line is split by shell
// rules (shell_split); the first word names the program (searched in the
// PATH of the child's environment when it has no "/"). Failures are logged
// at ERROR with `log_prefix` in front and give no process:
//  - a split failure or an empty command line (the failure text, e.g.
//    "an empty command line is not permitted");
//  - "%sexecutable not found: %s" and "%spermission denied: %s" (prefix and
//    program name).
// "%scommand line: %s" is logged at DEBUG before starting. Other failures
// to start (pipes, fork, exec failing otherwise) throw SystemError.
std::optional<ChildProcess> popen_with_error_handling(std::string_view cmd_line, std::string_view log_prefix,
                                                      StartOptions options = {});

// Starts the program `argv[0]` with the arguments `argv[1..]` as they are
// (no shell, no splitting), searched in the PATH of the child's environment
// when it has no "/". Throws SystemError with the program name when it
// cannot be started (ENOENT for a missing program, EACCES for one that is
// not executable, ...) and std::invalid_argument for an empty `argv`.
// Nothing is logged.
ChildProcess start_program(std::vector<std::string> argv, StartOptions options = {});

// Whether the stream (or descriptor) is a terminal.
bool is_terminal(std::FILE* stream);
bool is_terminal(int fd);

// ---------------------------------------------------------------------------
// Filter processes
// ---------------------------------------------------------------------------

// A filter in a pipeline (tar export and import). Streams are descriptors.
//
// With no command, fd() is `stream` itself. With a command, the command is
// started by popen_with_error_handling ("filter-process: " log prefix, the
// environment for system programs, SIGINT ignored in the child):
//  - inbound: `stream` is the filter's standard input and fd() reads the
//    filter's standard output;
//  - outbound: fd() writes into the filter's standard input and the filter
//    writes to `stream`.
// A start failure throws Error("filter CMD: process creation failed").
//
// On success the user calls close(): it closes the pipe end in use, waits
// for the filter, closes `stream` when `close_stream` is set and throws
// Error("filter %s failed, rc=%d") when the filter's status is not 0.
// If the object is destroyed without close() (the work failed and an
// exception is on its way), the filter is killed and reaped, the pipe and
// (if asked) `stream` are closed, and nothing is thrown.
class FilterProcess {
 public:
  FilterProcess(std::optional<std::string> cmd, int stream, bool close_stream, bool inbound);
  ~FilterProcess();
  FilterProcess(const FilterProcess&) = delete;
  FilterProcess& operator=(const FilterProcess&) = delete;

  int fd() const { return fd_; }
  void close();

 private:
  void finish(bool success);
  std::optional<std::string> cmd_;
  int stream_;
  bool close_stream_;
  bool inbound_;
  int fd_ = -1;
  std::optional<ChildProcess> proc_;
  bool finished_ = false;
};

// The scoped form: runs `body` with the descriptor to use and finishes the
// filter as described above (killing it when `body` throws, whose
// exception is then passed on).
void create_filter_process(const std::optional<std::string>& cmd, int stream, bool close_stream, bool inbound,
                           const std::function<void(int fd)>& body);

// ---------------------------------------------------------------------------
// Detaching into the background
// ---------------------------------------------------------------------------

// Exit codes of the foreground process of daemonizing.
inline constexpr int DAEMONIZING_EXIT_STARTED = 0;
inline constexpr int DAEMONIZING_EXIT_FAILED = 1;
inline constexpr int DAEMONIZING_EXIT_INTERRUPTED = 130;

// Detaches into the background: forks; the foreground process ends at once
// with 0 (without any clean-up); the child starts a new session and forks
// again, the intermediate process ends; the background process changes to
// "/", replaces standard input, output and error by the null device and
// returns (old identity, new identity).
std::pair<platform::ProcessId, platform::ProcessId> daemonize();

// Detaches like daemonize(), but the foreground waits up to `timeout`
// seconds for the background process to report the outcome of `body`
// (called with the old and the new identity, with standard error still on
// the terminal so start-up failures are visible):
//  - body succeeds: the background sends SIGTERM, the foreground exits 0;
//  - body throws: a warning is logged, the background sends SIGHUP (the
//    foreground exits 1) and the exception is rethrown in the background;
//  - SIGINT in the foreground: it exits 130; no answer within `timeout`:
//    a warning and exit 1.
// Returns, in the background process only, the two identities; standard
// error is then the null device as well. Never returns in the foreground.
std::pair<platform::ProcessId, platform::ProcessId> daemonizing(
    double timeout, const std::function<void(const platform::ProcessId& old_id,
                                             const platform::ProcessId& new_id)>& body);

}  // namespace vorn
