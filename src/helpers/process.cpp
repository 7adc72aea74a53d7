/*
 * Delivers signals to ordinary code and runs child processes, filters and background processes.
 * Signal handlers merely set flags and write to a wake-up pipe; check_signals() later runs the
 * recorded actions in normal context, where they may log, allocate or throw. The file-level flag
 * arrays, action table and orphan list are shared by the handler scopes, the sleep and the daemon
 * handshake, so scopes must end in reverse order of creation. Children start through one
 * fork-and-exec path that reports exec failures over a pipe; filters build on it. Detaching forks
 * twice, and the background process signals its start result to the waiting foreground.
 */
#include "helpers/process.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "constants.h"
#include "helpers/parseformat/sizes.h"
#include "helpers/shellwords.h"
#include "logger.h"

extern char** environ;

namespace vorn {

namespace {

LoggerHandle& logger() {
  static LoggerHandle l = create_logger("vorn.helpers.process");
  return l;
}

// ---------------------------------------------------------------------------
// State shared with the signal handlers. Written by the handlers with
// async-signal-safe stores only; everything else is main-thread only.
// ---------------------------------------------------------------------------

static_assert(std::atomic<int>::is_always_lock_free);
// A handler may interrupt the very code that is using one of these atomics; an implementation with
// a hidden lock could then deadlock.
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// Flags by signal number, not counters: several arrivals of one signal before the next
// check_signals() lead to a single call of its action.
volatile std::sig_atomic_t g_pending[NSIG];
volatile std::sig_atomic_t g_ignore_on_receipt[NSIG];
// Summary flag that spares callers a scan of the array. It may be set with nothing left to do,
// which costs one empty pass; it must not stay clear while something is recorded.
volatile std::sig_atomic_t g_any_pending = 0;

// Deferred parts of the installed recording handlers, by signal number.
std::shared_ptr<const SignalAction> g_actions[NSIG];
// Signals recorded by a scope that ended before they were acted upon.
std::vector<std::pair<int, std::shared_ptr<const SignalAction>>> g_orphans;

// Interrupt manager state.
std::atomic<int> g_si_entered{0};
// Set by the first SIGINT and kept until the next enter(); the "action" pair below tracks the
// reaction to it separately.
std::atomic<int> g_si_triggered{0};
std::atomic<int> g_si_action_triggered{0};
std::atomic<int> g_si_action_done{0};
std::atomic<std::int64_t> g_si_last{0};
// Set by a later SIGINT; check_signals() turns it into a KeyboardInterrupt.
std::atomic<int> g_si_raise{0};
// The disposition found by enter(). It is put back by whoever changes g_si_entered from 1 to 0,
// either leave() or the handler, so it is restored once.
struct sigaction g_si_prev;
struct sigaction g_si_norestart;

// Write end of the wake-up pipe, or -1 before it exists.
volatile std::sig_atomic_t g_wakeup_w = -1;
// Read end; a value of 0 or more also tells that the pipe exists.
int g_wakeup_r = -1;

// Called from handlers, so it is limited to write(). The byte's value carries no meaning; readers
// learn what happened from the flags.
void wake_up() {
  int fd = g_wakeup_w;
  if (fd >= 0) {
    char c = 0;
    ssize_t ignored = write(fd, &c, 1);  // a full pipe already wakes the reader
    (void)ignored;
  }
}

// Both ends are non-blocking: a handler must not hang on a full pipe, and the draining loop needs
// read() to fail once the pipe is empty. Later calls return at once.
void ensure_wakeup_pipe() {
  if (g_wakeup_r >= 0) return;
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("pipe");
  g_wakeup_r = p[0];
  g_wakeup_w = p[1];
}

// The monotonic clock does not jump when the system time is set, so debouncing and sleep deadlines
// stay correct. clock_gettime() may also be called from a handler.
std::int64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The handler behind deferred actions. It saves errno because it can run between a failing system
// call and the code that reads its error. With ignore_on_receipt it switches the signal to
// "ignore" right here, so that repeats are dropped even before the action runs.
extern "C" void record_signal(int signo) {
  int saved_errno = errno;
  if (g_ignore_on_receipt[signo]) {
    struct sigaction ign;
    std::memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(signo, &ign, nullptr);
  }
  // The signal's own flag is set before the summary flag, and both before the wake-up, so that a
  // reader who sees the later one also finds the earlier.
  g_pending[signo] = 1;
  g_any_pending = 1;
  wake_up();
  errno = saved_errno;
}

// The first SIGINT sets the flags that the program polls to stop in an orderly way. One that
// follows within debounce_interval of the first is dropped, as a single key press may deliver
// several. A later one restores the previous disposition and requests a KeyboardInterrupt.
extern "C" void sigint_manager_handler(int) {
  int saved_errno = errno;
  std::int64_t now = monotonic_ns();
  if (!g_si_triggered.load()) {
    g_si_last.store(now);
    g_si_triggered.store(1);
    g_si_action_triggered.store(1);
    // From now on a SIGINT is meant to stop the program: let it interrupt
    // blocking calls.
    sigaction(SIGINT, &g_si_norestart, nullptr);
  } else if (now - g_si_last.load() >= SigIntManager::debounce_interval) {
    // exchange() makes sure that the handler and leave() do not both restore: restoring a second
    // time could overwrite a handler installed since.
    if (g_si_entered.exchange(0)) sigaction(SIGINT, &g_si_prev, nullptr);
    g_si_raise.store(1);
    g_any_pending = 1;
  }
  wake_up();
  errno = saved_errno;
}

// The number is used as an index into the NSIG-sized arrays, so this has to run before install()
// touches them.
void check_signo(int signo) {
  if (signo <= 0 || signo >= NSIG) throw SystemError(EINVAL, "signal " + std::to_string(signo));
}

// Translates an action into the kernel's form. All signals are masked while the handler runs, so
// one recording handler is not interrupted by another.
struct sigaction make_sigaction(const SignalAction& action) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigfillset(&sa.sa_mask);
  switch (action.kind) {
    case SignalAction::Kind::Default:
      sa.sa_handler = SIG_DFL;
      break;
    case SignalAction::Kind::Ignore:
      sa.sa_handler = SIG_IGN;
      break;
    case SignalAction::Kind::Deferred:
      sa.sa_handler = record_signal;
      // With SA_RESTART, many interrupted system calls resume by themselves; without it they fail
      // with EINTR, which gives the caller a chance to look at the recorded signals.
      if (action.restart) sa.sa_flags |= SA_RESTART;
      break;
  }
  return sa;
}

// Blocks all signals for its lifetime.
class BlockAllSignals {
 public:
  BlockAllSignals() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old_);
  }
  ~BlockAllSignals() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  // The mask in force before; ppoll() needs it to let signals in during the wait.
  const sigset_t& old() const { return old_; }

 private:
  sigset_t old_;
};

// Sets a signal to "ignore" for its lifetime.
class IgnoreSignal {
 public:
  explicit IgnoreSignal(int signo) : signo_(signo) {
    struct sigaction ign;
    std::memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ok_ = sigaction(signo, &ign, &old_) == 0;
  }
  // Restores only what was really replaced; after a failed sigaction() old_ holds nothing usable.
  ~IgnoreSignal() {
    if (ok_) sigaction(signo_, &old_, nullptr);
  }

 private:
  int signo_;
  bool ok_;
  struct sigaction old_;
};

struct SignalName {
  const char* name;
  int signo;
};

// Aliases such as SIGIOT map to the same number as their main name. Names that the platform lacks
// are left out, so looking them up gives no result instead of a wrong number.
const SignalName kSignalNames[] = {
    {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},       {"SIGQUIT", SIGQUIT},   {"SIGILL", SIGILL},
    {"SIGTRAP", SIGTRAP}, {"SIGABRT", SIGABRT},     {"SIGIOT", SIGABRT},    {"SIGBUS", SIGBUS},
    {"SIGFPE", SIGFPE},   {"SIGKILL", SIGKILL},     {"SIGUSR1", SIGUSR1},   {"SIGSEGV", SIGSEGV},
    {"SIGUSR2", SIGUSR2}, {"SIGPIPE", SIGPIPE},     {"SIGALRM", SIGALRM},   {"SIGTERM", SIGTERM},
    {"SIGCHLD", SIGCHLD}, {"SIGCONT", SIGCONT},     {"SIGSTOP", SIGSTOP},   {"SIGTSTP", SIGTSTP},
    {"SIGTTIN", SIGTTIN}, {"SIGTTOU", SIGTTOU},     {"SIGURG", SIGURG},     {"SIGXCPU", SIGXCPU},
    {"SIGXFSZ", SIGXFSZ}, {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF},   {"SIGWINCH", SIGWINCH},
    {"SIGIO", SIGIO},     {"SIGSYS", SIGSYS},
#ifdef SIGPOLL
    {"SIGPOLL", SIGPOLL},
#endif
#ifdef SIGPWR
    {"SIGPWR", SIGPWR},
#endif
#ifdef SIGSTKFLT
    {"SIGSTKFLT", SIGSTKFLT},
#endif
#ifdef SIGINFO
    {"SIGINFO", SIGINFO},
#endif
#ifdef SIGEMT
    {"SIGEMT", SIGEMT},
#endif
};

std::optional<CurrentItem> g_current_item;

// Rethrows in order to learn the type. ErrorBase comes first so that its own message text is used
// rather than what().
std::string describe_exception(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const ErrorBase& e) {
    return e.get_message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Forgets a signal in both places where it may be recorded, the flag and the orphan list.
// g_any_pending is left alone, because other signals may still rely on it.
void discard_recorded(int signo) {
  g_pending[signo] = 0;
  g_orphans.erase(std::remove_if(g_orphans.begin(), g_orphans.end(), [&](const auto& o) { return o.first == signo; }),
                  g_orphans.end());
}

}  // namespace

// ---------------------------------------------------------------------------
// Signal handlers
// ---------------------------------------------------------------------------

std::optional<int> signal_number(std::string_view name) {
  // Case is folded for ASCII letters alone, independent of the locale. "term" becomes "TERM", then
  // "SIGTERM", and is found; "15" becomes "SIG15" and is not.
  std::string upper;
  for (char c : name) upper += static_cast<char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
  if (upper.rfind("SIG", 0) != 0) upper = "SIG" + upper;
  for (const auto& s : kSignalNames)
    if (upper == s.name) return s.signo;
  return std::nullopt;
}

// What restore() needs to bring back: the kernel's disposition and this file's two table entries
// for the signal.
struct ScopedSignalHandler::Saved {
  struct sigaction old_sa;
  std::shared_ptr<const SignalAction> old_action;
  std::sig_atomic_t old_ignore = 0;
};

ScopedSignalHandler::ScopedSignalHandler(int signo, SignalAction action) : signo_(signo) {
  check_signo(signo);
  install(std::move(action));
}

ScopedSignalHandler::ScopedSignalHandler(std::string_view name, SignalAction action) {
  auto n = signal_number(name);
  // A name unknown on this platform leaves the object inactive, and restore() then does nothing.
  // This lets callers ask for optional signals without conditional code.
  if (!n) return;
  signo_ = *n;
  install(std::move(action));
}

// Makes `action` current for the signal and keeps the former state in saved_. The tables are
// filled before sigaction(), because the new handler can run immediately afterwards and reads
// g_ignore_on_receipt.
void ScopedSignalHandler::install(SignalAction action) {
  ensure_wakeup_pipe();
  auto saved = std::make_unique<Saved>();
  auto shared = std::make_shared<const SignalAction>(std::move(action));
  struct sigaction sa = make_sigaction(*shared);
  // A signal recorded for the handler we replace keeps that handler's
  // deferred part.
  if (g_pending[signo_]) {
    g_pending[signo_] = 0;
    g_orphans.emplace_back(signo_, g_actions[signo_]);
    g_any_pending = 1;
  }
  saved->old_action = g_actions[signo_];
  saved->old_ignore = g_ignore_on_receipt[signo_];
  // Default and Ignore have no deferred part, so the entry is cleared; otherwise the outer scope's
  // action would appear to belong to this one.
  g_actions[signo_] = shared->kind == SignalAction::Kind::Deferred ? shared : nullptr;
  g_ignore_on_receipt[signo_] = shared->kind == SignalAction::Kind::Deferred && shared->ignore_on_receipt;
  // The kernel refuses some signals, for example SIGKILL. The tables are rolled back by hand here,
  // since the destructor does not run for an object whose constructor throws.
  if (sigaction(signo_, &sa, &saved->old_sa) != 0) {
    int err = errno;
    g_actions[signo_] = saved->old_action;
    g_ignore_on_receipt[signo_] = saved->old_ignore;
    throw SystemError(err, "signal " + std::to_string(signo_));
  }
  saved_ = std::move(saved);
  active_ = true;
}

// May be called repeatedly; active_ lets it work once. The kernel's disposition goes back first,
// so that this scope's handler records nothing more, and then a signal already recorded is moved
// to the orphans with this scope's action, before the table entry is overwritten.
void ScopedSignalHandler::restore() {
  if (!active_) return;
  active_ = false;
  sigaction(signo_, &saved_->old_sa, nullptr);
  if (g_pending[signo_]) {
    g_pending[signo_] = 0;
    g_orphans.emplace_back(signo_, g_actions[signo_]);
    g_any_pending = 1;
  }
  g_actions[signo_] = saved_->old_action;
  g_ignore_on_receipt[signo_] = saved_->old_ignore;
}

ScopedSignalHandler::~ScopedSignalHandler() { restore(); }

bool signals_pending() { return g_any_pending != 0; }

// A descriptor for poll loops: it becomes readable when a handler has run. After waking, callers
// drain it and call check_signals().
int signal_wakeup_fd() {
  ensure_wakeup_pipe();
  return g_wakeup_r;
}

void drain_signal_wakeup_fd() {
  if (g_wakeup_r < 0) return;
  char buf[64];
  while (read(g_wakeup_r, buf, sizeof buf) > 0) {
  }
}

// Runs the deferred parts of all recorded signals in the caller's context; an action may throw,
// and the exception passes to the caller. Order: the interrupt manager's request, then orphans in
// order of recording, then current signals by ascending number.
void check_signals() {
  while (g_any_pending) {
    // Cleared before looking, not after: a signal that arrives during the pass sets it again and
    // causes another pass, whereas clearing afterwards would lose it.
    g_any_pending = 0;
    // Until a full pass finds nothing, later calls must look again (an
    // action may throw half-way).
    if (g_si_raise.exchange(0)) {
      g_any_pending = 1;
      throw KeyboardInterrupt();
    }
    while (!g_orphans.empty()) {
      // The entry is copied out and removed before its action runs. A throwing action is thus not
      // repeated, and an action that changes the list itself does no harm.
      auto [signo, action] = g_orphans.front();
      g_orphans.erase(g_orphans.begin());
      g_any_pending = 1;
      if (action && action->deferred) action->deferred(signo);
    }
    for (int signo = 1; signo < NSIG; ++signo) {
      if (!g_pending[signo]) continue;
      g_pending[signo] = 0;
      g_any_pending = 1;
      // This copy of the shared pointer keeps the action alive even if the call replaces the
      // handler for its own signal.
      auto action = g_actions[signo];
      if (action && action->deferred) action->deferred(signo);
    }
  }
}

// Sleeps for `seconds` while still acting on signals; an exception from a deferred action ends the
// sleep early. Signals whose action returns normally do not shorten it.
void interruptible_sleep(double seconds) {
  // Written as a negation so that NaN is also caught here. Even a zero sleep handles the signals
  // already recorded.
  if (!(seconds > 0)) {
    check_signals();
    return;
  }
  // A fixed deadline keeps the total right however often the wait is interrupted.
  const std::int64_t deadline = monotonic_ns() + static_cast<std::int64_t>(seconds * 1e9);
  for (;;) {
    check_signals();
    std::int64_t remaining = deadline - monotonic_ns();
    if (remaining <= 0) return;
    // Blocking all signals between the check and the wait, and unblocking
    // them atomically inside ppoll, makes sure a signal that arrives right
    // after the check still ends the wait.
    BlockAllSignals block;
    // A signal slipped in after check_signals(). Leaving the iteration destroys `block`, which
    // restores the mask, and the next round acts on the signal.
    if (g_any_pending) continue;
    struct timespec ts;
    // With 2.5 s left, remaining is 2500000000, giving 2 seconds and 500000000 nanoseconds;
    // tv_nsec must stay below one second.
    ts.tv_sec = remaining / 1000000000;
    ts.tv_nsec = remaining % 1000000000;
    // The result is not needed: after a timeout or an interruption alike, the loop checks signals
    // and computes the remaining time again.
    ppoll(nullptr, 0, &ts, &block.old());
  }
}

// ---------------------------------------------------------------------------
// Interrupt manager
// ---------------------------------------------------------------------------

SigIntManager sig_int;

// Starts managing SIGINT with fresh flags. Entering twice is refused, because g_si_prev would then
// hold the manager's own handler and the original disposition would be lost.
void SigIntManager::enter() {
  if (g_si_entered.load()) throw std::logic_error("SigIntManager entered twice");
  ensure_wakeup_pipe();
  g_si_triggered.store(0);
  g_si_action_triggered.store(0);
  g_si_action_done.store(0);
  g_si_last.store(0);
  std::memset(&g_si_norestart, 0, sizeof g_si_norestart);
  g_si_norestart.sa_handler = sigint_manager_handler;
  sigfillset(&g_si_norestart.sa_mask);
  struct sigaction sa = g_si_norestart;
  sa.sa_flags = SA_RESTART;  // the first SIGINT only sets flags
  // g_si_entered is set before installing: the handler may run right after.
  g_si_entered.store(1);
  if (sigaction(SIGINT, &sa, &g_si_prev) != 0) {
    g_si_entered.store(0);
    throw_errno("SIGINT");
  }
}

// Does nothing if a second SIGINT has already restored the previous disposition.
void SigIntManager::leave() {
  if (g_si_entered.exchange(0)) sigaction(SIGINT, &g_si_prev, nullptr);
}

SigIntManager::operator bool() const { return g_si_triggered.load() != 0; }
bool SigIntManager::action_triggered() const { return g_si_action_triggered.load() != 0; }
bool SigIntManager::action_done() const { return g_si_action_done.load() != 0; }
// Reports that the reaction to the first SIGINT is finished. operator bool stays true, so the
// program still knows that it was asked to stop.
void SigIntManager::action_completed() {
  g_si_action_triggered.store(0);
  g_si_action_done.store(1);
}

namespace {
bool g_sigint_ignored_at_startup = false;
}  // namespace

// With a null new action, sigaction() just reads the disposition. This has to run before a SIGINT
// handler is installed, or it would see that handler instead of what the parent process passed on.
void record_startup_sigint() {
  struct sigaction current;
  std::memset(&current, 0, sizeof current);
  if (sigaction(SIGINT, nullptr, &current) == 0) g_sigint_ignored_at_startup = current.sa_handler == SIG_IGN;
}

bool sigint_ignored_at_startup() { return g_sigint_ignored_at_startup; }

// Also used in a forked child, so it keeps to async-signal-safe calls. An ignored signal stays
// ignored across exec, which is how the setting reaches the started program.
void ignore_sigint() {
  struct sigaction ign;
  std::memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGINT, &ign, nullptr);
}

// ---------------------------------------------------------------------------
// SIGUSR1 / SIGUSR2
// ---------------------------------------------------------------------------

PublishedItem::PublishedItem(CurrentItem item) : previous_(std::move(g_current_item)) {
  // The outer item has been moved to previous_ and returns with the destructor, so publications
  // nest and must end in reverse order.
  g_current_item = std::move(item);
}

PublishedItem::~PublishedItem() { g_current_item = std::move(previous_); }

// Changes the item published last, which is the innermost one; with nothing published it has no
// effect.
void PublishedItem::set_fd(int fd) {
  if (g_current_item) g_current_item->fd = fd;
}

void PublishedItem::set_size(std::optional<std::int64_t> size) {
  if (g_current_item) g_current_item->size = size;
}

const std::optional<CurrentItem>& current_item() { return g_current_item; }

std::optional<std::string> current_item_info() {
  if (!g_current_item) return std::nullopt;
  const CurrentItem& item = *g_current_item;
  std::int64_t pos = 0;
  if (item.fd >= 0) {
    off_t p = lseek(item.fd, 0, SEEK_CUR);
    // lseek() fails on pipes and other unseekable descriptors; the position then stays 0.
    if (p >= 0) pos = p;
  }
  const std::string position = format_file_size(static_cast<double>(pos));
  if (item.kind == CurrentItem::Kind::Extract) return item.path + " " + position + "/???";
  return item.path + " " + position + "/" + format_file_size(static_cast<double>(item.size.value_or(0)));
}

void sig_info_handler(int signo) {
  // Repeats that arrive while the message is written are dropped instead of being queued for
  // another message.
  IgnoreSignal ignore(signo);
  if (auto info = current_item_info()) logger().info("%s", *info);
}

void sig_trace_handler(int) {
  std::time_t now = std::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(stderr, "\nReceived SIGUSR2 at %s, dumping trace...\n", when);
  // backtrace_symbols_fd() writes straight to the descriptor, past the stdio buffer, so the
  // heading has to be flushed first to appear above the frames.
  std::fflush(stderr);
  void* frames[128];
  int n = backtrace(frames, 128);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

ProgramSignalHandlers::ProgramSignalHandlers() {
  scopes_.push_back(std::make_unique<ScopedSignalHandler>(SIGINT, raising_signal_handler<KeyboardInterrupt>()));
  scopes_.push_back(std::make_unique<ScopedSignalHandler>(SIGHUP, raising_signal_handler<SigHup>()));
  scopes_.push_back(std::make_unique<ScopedSignalHandler>(SIGTERM, raising_signal_handler<SigTerm>()));
  scopes_.push_back(std::make_unique<ScopedSignalHandler>(SIGUSR1, SignalAction::deferred_call(sig_info_handler)));
  // Given by name because SIGINFO does not exist everywhere; where it is missing this scope stays
  // inactive.
  scopes_.push_back(std::make_unique<ScopedSignalHandler>("SIGINFO", SignalAction::deferred_call(sig_info_handler)));
  scopes_.push_back(std::make_unique<ScopedSignalHandler>(SIGUSR2, SignalAction::deferred_call(sig_trace_handler)));
}

// Pops from the back to guarantee restoring in reverse order; the vector's own destructor does not
// promise an order.
ProgramSignalHandlers::~ProgramSignalHandlers() {
  while (!scopes_.empty()) scopes_.pop_back();
}

// ---------------------------------------------------------------------------
// Environment
// ---------------------------------------------------------------------------

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c". Entries without
    // "=" are skipped.
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    env.emplace(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
  }
  return env;
}

// Builds a child's environment from `env`, or from the current one when absent. With `system`, a
// saved LD_LIBRARY_PATH_ORIG replaces LD_LIBRARY_PATH; without a saved value that variable is left
// as it is.
Environment prepare_subprocess_env(bool system, std::optional<Environment> env) {
  Environment result = env ? std::move(*env) : current_environment();
  if (system) {
    if (auto it = result.find("LD_LIBRARY_PATH_ORIG"); it != result.end()) result["LD_LIBRARY_PATH"] = it->second;
  }
  // Removed even from an environment that the caller supplied, so the passphrase is not handed to
  // the child this way.
  result.erase("VORN_PASSPHRASE");
  result["VORN_VERSION"] = std::string(VORN_VERSION_STRING);
  return result;
}

bool is_terminal(int fd) { return fd >= 0 && isatty(fd) == 1; }
bool is_terminal(std::FILE* stream) { return stream && is_terminal(fileno(stream)); }

// ---------------------------------------------------------------------------
// Child processes
// ---------------------------------------------------------------------------

namespace {

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    // Marking it closed matters: the number may soon belong to another file, which a second close
    // would hit.
    fd = -1;
  }
}

// An exit with 3 gives 3; death by SIGKILL, signal 9, gives -9. Negative codes therefore mean a
// signal.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

// Owns descriptors until released; closes them on scope exit.
struct FdList {
  std::vector<int> fds;
  ~FdList() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  int add(int fd) {
    fds.push_back(fd);
    return fd;
  }
  // Hands responsibility to someone else by blanking the entry, which the destructor then skips.
  void release(int fd) {
    for (int& f : fds)
      if (f == fd) f = -1;
  }
};

// The candidate paths for a program name, searched like execvp does, in
// the PATH of the given environment.
std::vector<std::string> exec_candidates(const std::string& program, const Environment& env) {
  // A name with a slash is used as it stands, without a search.
  if (program.find('/') != std::string::npos) return {program};
  std::string path = "/bin:/usr/bin";
  if (auto it = env.find("PATH"); it != env.end()) path = it->second;
  std::vector<std::string> result;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty element means the current directory: "gzip" with PATH "/usr/bin::/opt" gives
    // "/usr/bin/gzip", "./gzip" and "/opt/gzip".
    if (dir.empty()) dir = ".";
    result.push_back(dir + "/" + program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return result;
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, int stdin_fd, int stdout_fd, int stderr_fd)
    : pid_(pid), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd) {}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      stdin_fd_(std::exchange(o.stdin_fd_, -1)),
      stdout_fd_(std::exchange(o.stdout_fd_, -1)),
      stderr_fd_(std::exchange(o.stderr_fd_, -1)),
      returncode_(std::exchange(o.returncode_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The process held so far is dealt with first. Closing its pipes before waiting lets a child
    // that reads until end of input finish by itself.
    close_fds();
    reap_in_destructor();
    pid_ = std::exchange(o.pid_, -1);
    stdin_fd_ = std::exchange(o.stdin_fd_, -1);
    stdout_fd_ = std::exchange(o.stdout_fd_, -1);
    stderr_fd_ = std::exchange(o.stderr_fd_, -1);
    returncode_ = std::exchange(o.returncode_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  close_fds();
  reap_in_destructor();
}

void ChildProcess::close_fds() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }
void ChildProcess::close_stdout() { close_fd(stdout_fd_); }
void ChildProcess::close_stderr() { close_fd(stderr_fd_); }

// Avoids leaving a zombie without waiting forever: it polls for about a second, sends SIGTERM,
// polls for another second, then sends SIGKILL. A destructor that runs while the child is busy can
// therefore take two seconds or more.
void ChildProcess::reap_in_destructor() noexcept {
  if (pid_ <= 0 || returncode_) return;
  auto try_reap = [&](int wait_ms) {
    for (int waited = 0;; waited += 10) {
      int status;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      // ECHILD means that there is no such child left to wait for. Its exit code is unknown then
      // and is recorded as -1.
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        returncode_ = r == pid_ ? decode_status(status) : -1;
        return true;
      }
      if (waited >= wait_ms) return false;
      struct timespec ts{0, 10000000};
      nanosleep(&ts, nullptr);
    }
  };
  if (try_reap(1000)) return;
  ::kill(pid_, SIGTERM);
  if (try_reap(1000)) return;
  ::kill(pid_, SIGKILL);
  int status;
  pid_t r;
  // SIGKILL cannot be caught or ignored, so a blocking wait is acceptable here.
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  returncode_ = r == pid_ ? decode_status(status) : -1;
}

// Asks without blocking. The result is kept, because the kernel reports a child's exit status just
// once.
std::optional<int> ChildProcess::poll() {
  if (returncode_ || pid_ <= 0) return returncode_;
  int status;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) returncode_ = decode_status(status);
  return returncode_;
}

int ChildProcess::wait() {
  if (returncode_) return *returncode_;
  if (pid_ <= 0) throw std::logic_error("ChildProcess::wait without a process");
  int status;
  pid_t r = retry_on_eintr([&] { return waitpid(pid_, &status, 0); });
  if (r < 0) throw_errno("waitpid");
  returncode_ = decode_status(status);
  return *returncode_;
}

void ChildProcess::send_signal(int signo) {
  // Once the child is reaped its number may be given to an unrelated process, so nothing is sent
  // after that.
  if (pid_ > 0 && !returncode_) ::kill(pid_, signo);
}

// Closes the pipes and forgets the process without waiting; the destructor then leaves it alone.
// The callers in this file have already reaped the child themselves.
void ChildProcess::detach() {
  close_fds();
  pid_ = -1;
}

// Turns the failures a user can cause (bad quoting, empty command, program missing or not
// permitted) into a log message and an empty result. Other system errors pass on to the caller.
std::optional<ChildProcess> popen_with_error_handling(std::string_view cmd_line, std::string_view log_prefix,
                                                      StartOptions options) {
  const std::string prefix(log_prefix);
  std::vector<std::string> words;
  try {
    words = shell_split(cmd_line);
  } catch (const ShellSplitError& e) {
    logger().error("%s%s", prefix, e.what());
    return std::nullopt;
  }
  if (words.empty()) {
    logger().error("%s%s", prefix, "an empty command line is not permitted");
    return std::nullopt;
  }
  if (options.log_command_line) logger().debug("%scommand line: %s", prefix, std::string(cmd_line));
  try {
    // `words` is passed as a copy, so words[0] is still there for the messages below.
    return start_program(words, std::move(options));
  } catch (const SystemError& e) {
    if (e.errnum() == ENOENT || e.errnum() == ENOTDIR) {
      logger().error("%sexecutable not found: %s", prefix, words[0]);
      return std::nullopt;
    }
    if (e.errnum() == EACCES) {
      logger().error("%spermission denied: %s", prefix, words[0]);
      return std::nullopt;
    }
    throw;
  }
}

// Forks and executes words[0], and returns once exec has succeeded or failed. A failure in the
// child is thus thrown here as SystemError with the child's errno, instead of showing up later as
// a puzzling exit code.
ChildProcess start_program(std::vector<std::string> words, StartOptions options) {
  if (words.empty()) throw std::invalid_argument("an empty command line is not permitted");
  Environment env = options.env ? std::move(*options.env) : current_environment();
  const std::vector<std::string> candidates = exec_candidates(words[0], env);

  // Everything the child needs is prepared before forking: between fork and
  // exec only async-signal-safe calls are made.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken once env_strings is complete; growing the vector afterwards could move the
  // strings and leave them dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<const char*> cand_ptrs;
  for (const auto& c : candidates) cand_ptrs.push_back(c.c_str());
  const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;
  long open_max = sysconf(_SC_OPEN_MAX);
  const int max_fd = static_cast<int>(open_max > 0 && open_max < 65536 ? open_max : 65536);

  FdList fds;
  // In both arrays -1 means nothing to set up: the child inherits that stream, or the parent has
  // no pipe end for it.
  int child_fd[3] = {-1, -1, -1};
  int parent_fd[3] = {-1, -1, -1};
  const StdioSpec* specs[3] = {&options.stdin_spec, &options.stdout_spec, &options.stderr_spec};
  for (int i = 0; i < 3; ++i) {
    switch (specs[i]->kind) {
      case StdioSpec::Kind::Inherit:
        break;
      case StdioSpec::Kind::Fd:
        // The caller's descriptor is not added to fds, so it stays open in this process.
        child_fd[i] = specs[i]->fd;
        break;
      case StdioSpec::Kind::DevNull: {
        int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0) throw_errno("/dev/null");
        child_fd[i] = fds.add(fd);
        break;
      }
      case StdioSpec::Kind::Pipe: {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) throw_errno("pipe");
        fds.add(p[0]);
        fds.add(p[1]);
        // stdin: the child reads, we write; stdout/stderr the other way.
        child_fd[i] = i == 0 ? p[0] : p[1];
        parent_fd[i] = i == 0 ? p[1] : p[0];
        break;
      }
    }
  }
  int errpipe[2];
  // Close-on-exec is the success signal: a working exec closes the write end and the parent reads
  // end of file, while a failed one leaves the child able to send its errno.
  if (pipe2(errpipe, O_CLOEXEC) != 0) throw_errno("pipe");
  fds.add(errpipe[0]);
  fds.add(errpipe[1]);

  // Text still buffered here is written now, so that it comes out ahead of the child's output.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw_errno("fork");
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    if (options.ignore_sigint) ignore_sigint();
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // exec resets caught signals but keeps ignored ones. Without this, a child could inherit an
    // ignored SIGPIPE and keep writing to a closed pipe.
    sigaction(SIGPIPE, &dfl, nullptr);
    sigaction(SIGXFSZ, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask also survives exec, so the child would otherwise start with whatever was
    // blocked here.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // For a swap, with stdout taken from 2 and stderr from 1, both sources are first copied to 3
    // or above; the dup2 calls then put them on 1 and 2 without overwriting each other.
    int src[3] = {child_fd[0], child_fd[1], child_fd[2]};
    // Move sources that sit on a standard descriptor they are not meant for
    // out of the way first, so that no dup2 clobbers a later source.
    for (int i = 0; i < 3; ++i)
      if (src[i] >= 0 && src[i] < 3 && src[i] != i) src[i] = fcntl(src[i], F_DUPFD_CLOEXEC, 3);
    for (int i = 0; i < 3; ++i) {
      if (src[i] < 0) continue;
      // dup2() onto the same number changes nothing and would leave close-on-exec set, so the flag
      // is cleared directly. A real dup2 copy comes without the flag.
      if (src[i] == i)
        fcntl(i, F_SETFD, 0);
      else
        dup2(src[i], i);
    }
    int err = 0;
    if (cwd && chdir(cwd) != 0) {
      err = errno;
    } else {
      // No descriptor of this program leaks into the child.
      if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Used where close_range() is not available. Descriptors are marked rather than closed,
        // since errpipe[1] is still needed if exec fails.
        for (int fd = 3; fd < max_fd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      int saved = 0;
      for (const char* cand : cand_ptrs) {
        execve(cand, argv.data(), envp.data());
        err = errno;
        // execve() returns only on failure. The first error other than "not found" is remembered:
        // EACCES in one directory followed by ENOENT in the next is reported as EACCES.
        if (err != ENOENT && err != ENOTDIR && saved == 0) saved = err;
      }
      if (saved) err = saved;
    }
    ssize_t ignored = write(errpipe[1], &err, sizeof err);
    (void)ignored;
    // _exit() skips exit handlers and stdio buffers, which are copies of the parent's and must not
    // run or be written twice.
    _exit(127);
  }

  // Parent.
  ::close(errpipe[1]);
  // The parent's write end must be closed before the read below, which would otherwise not see end
  // of file. Releasing it keeps FdList from closing the same number again.
  fds.release(errpipe[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(errpipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  // The parent's pipe ends now belong to `child`; the child's ends and the error pipe are still
  // closed by FdList on return.
  for (int i = 0; i < 3; ++i) fds.release(parent_fd[i]);
  ChildProcess child(pid, parent_fd[0], parent_fd[1], parent_fd[2]);
  if (n != static_cast<ssize_t>(sizeof child_errno)) return child;  // exec succeeded
  // Exec failed: reap the child now, then report.
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Already reaped above, so the destructor must not wait for this pid or signal it.
  child.detach();
  throw SystemError(child_errno, words[0]);
}

// ---------------------------------------------------------------------------
// Filter processes
// ---------------------------------------------------------------------------

FilterProcess::FilterProcess(std::optional<std::string> cmd, int stream, bool close_stream, bool inbound)
    : cmd_(std::move(cmd)), stream_(stream), close_stream_(close_stream), inbound_(inbound) {
  // Without a command the filter is a plain pass-through, and callers use the stream itself
  // through fd().
  if (!cmd_ || cmd_->empty()) {
    cmd_.reset();
    fd_ = stream_;
    return;
  }
  StartOptions opts;
  // Inbound: the filter reads the stream and we read its output. Outbound: we write to the filter
  // and it writes to the stream.
  if (inbound_) {
    opts.stdin_spec = StdioSpec::from_fd(stream_);
    opts.stdout_spec = StdioSpec::pipe();
  } else {
    opts.stdin_spec = StdioSpec::pipe();
    opts.stdout_spec = StdioSpec::from_fd(stream_);
  }
  opts.env = prepare_subprocess_env(true);
  // Ctrl-C at a terminal reaches the whole foreground process group; the filter must outlive it so
  // that this program can still finish the stream.
  opts.ignore_sigint = true;
  proc_ = popen_with_error_handling(*cmd_, "filter-process: ", std::move(opts));
  if (!proc_) throw Error("filter " + *cmd_ + ": process creation failed");
  fd_ = inbound_ ? proc_->stdout_fd() : proc_->stdin_fd();
}

FilterProcess::~FilterProcess() {
  if (finished_) return;
  try {
    finish(false);
  } catch (...) {
    // Destruction without close() means a failure is already on its way.
  }
}

void FilterProcess::close() { finish(true); }

void FilterProcess::finish(bool success) {
  if (finished_) return;
  // Set first, so that an exception below does not make the destructor run this a second time.
  finished_ = true;
  if (!proc_) {
    if (close_stream_ && stream_ >= 0) ::close(stream_);
    return;
  }
  if (!success) {
    logger().debug("Exception, killing the filter...");
    // Killed before its pipe is closed: an outbound filter would otherwise take the closed pipe
    // for a normal end of input and complete its output.
    proc_->kill();
  }
  // Closing our end lets an outbound filter see the end of its input.
  if (inbound_)
    proc_->close_stdout();
  else
    proc_->close_stdin();
  logger().debug("Done, waiting for filter to die...");
  int rc;
  // The pipe is closed by now, since an outbound filter waits for end of input and waiting first
  // would deadlock. If wait() throws, the filter is killed and the stream closed before the
  // exception goes on.
  if (success) {
    try {
      rc = proc_->wait();
    } catch (...) {
      proc_->kill();
      if (close_stream_ && stream_ >= 0) ::close(stream_);
      throw;
    }
  } else {
    int status;
    pid_t r;
    do {
      r = waitpid(proc_->pid(), &status, 0);
    } while (r < 0 && errno == EINTR);
    rc = r == proc_->pid() ? decode_status(status) : -1;
    proc_->detach();
  }
  logger().debug("filter cmd exited with code %d", rc);
  if (close_stream_ && stream_ >= 0) ::close(stream_);
  // After a failure the exit code merely reflects the kill, so it is logged but not raised.
  if (success && rc != 0) throw Error(pformat("filter %s failed, rc=%d", *cmd_, rc));
}

void create_filter_process(const std::optional<std::string>& cmd, int stream, bool close_stream, bool inbound,
                           const std::function<void(int fd)>& body) {
  FilterProcess filter(cmd, stream, close_stream, inbound);
  // If this throws, close() is skipped and the destructor kills the filter. An inbound body should
  // read to the end, or the filter may fail while writing to the closed pipe.
  body(filter.fd());
  filter.close();
}

// ---------------------------------------------------------------------------
// Detaching
// ---------------------------------------------------------------------------

namespace {

void redirect_to_devnull(std::initializer_list<int> targets) {
  int fd = ::open("/dev/null", O_RDWR);
  if (fd < 0) return;
  for (int t : targets) dup2(fd, t);
  // If a standard descriptor was closed, open() may have returned 0, 1 or 2; closing that would
  // undo the redirection.
  if (fd > 2) ::close(fd);
}

// Second half of detaching, in the child of the first fork: new session,
// second fork, and the background process's new surroundings.
void become_background() {
  if (setsid() < 0) {
    logger().error("Daemonizing: setsid failed: %s", std::strerror(errno));
    _exit(EXIT_ERROR);
  }
  // The session leader exits and its child goes on. Not being a leader, it cannot acquire a
  // controlling terminal by opening one.
  pid_t pid = fork();
  if (pid < 0) {
    logger().error("Daemonizing: fork failed: %s", std::strerror(errno));
    _exit(EXIT_ERROR);
  }
  if (pid > 0) _exit(0);
  if (chdir("/") != 0) {
    // "/" always exists; nothing sensible to do otherwise.
  }
  // stderr stays connected for now, so that messages during the start are still seen; the callers
  // redirect it afterwards.
  redirect_to_devnull({STDIN_FILENO, STDOUT_FILENO});
}

[[noreturn]] void foreground_exit(const platform::ProcessId& id, int code) {
  logger().debug("Daemonizing: Foreground process (%s, %s, %s) is now dying.", id.host, id.pid, id.thread);
  std::fflush(stderr);
  // No destructors or exit handlers run, because they could clean up things the background process
  // still uses.
  _exit(code);
}

}  // namespace

// Detaches without a handshake: the foreground exits with 0 at once, and the function returns in
// the background process alone. The old identity is read before forking, as the pid changes.
std::pair<platform::ProcessId, platform::ProcessId> daemonize() {
  const platform::ProcessId old_id = platform::get_process_id();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw_errno("fork");
  if (pid > 0) foreground_exit(old_id, 0);
  become_background();
  const platform::ProcessId new_id = platform::get_process_id();
  redirect_to_devnull({STDERR_FILENO});
  return {old_id, new_id};
}

// Detaches but keeps the foreground waiting up to `timeout` seconds while the background process
// runs `body`. Success is reported by SIGTERM and failure by SIGHUP, which set the foreground's
// exit code. Returns, or rethrows the failure of `body`, in the background process.
std::pair<platform::ProcessId, platform::ProcessId> daemonizing(
    double timeout,
    const std::function<void(const platform::ProcessId& old_id, const platform::ProcessId& new_id)>& body) {
  const platform::ProcessId old_id = platform::get_process_id();
  // The foreground's handlers are installed before forking: a background
  // process that starts quickly may signal before the foreground would
  // otherwise have had its handlers in place, and the default action of
  // SIGTERM would then kill the foreground instead of ending it with 0.
  auto h_int = std::make_unique<ScopedSignalHandler>(SIGINT, raising_signal_handler<KeyboardInterrupt>());
  auto h_hup = std::make_unique<ScopedSignalHandler>(SIGHUP, raising_signal_handler<SigHup>());
  auto h_term = std::make_unique<ScopedSignalHandler>(SIGTERM, raising_signal_handler<SigTerm>());
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw_errno("fork");
  if (pid > 0) {
    logger().debug("Daemonizing: Foreground process (%s, %s, %s) is waiting for background process...", old_id.host,
                   old_id.pid, old_id.thread);
    int code;
    try {
      // The expected ways out are exceptions thrown by the deferred handlers; a normal return
      // means that no answer came in time.
      interruptible_sleep(timeout);
      logger().warning("Daemonizing: Background process did not respond (timeout). Is it alive?");
      code = EXIT_WARNING;
    } catch (const SigTerm&) {
      code = EXIT_SUCCESS_CODE;
    } catch (const SigHup&) {
      code = EXIT_WARNING;
    } catch (const KeyboardInterrupt&) {
      logger().debug("Daemonizing: Foreground process (%s, %s, %s) received SIGINT.", old_id.host, old_id.pid,
                     old_id.thread);
      code = EXIT_SIGNAL_BASE + SIGINT;
    } catch (...) {
      logger().warning("Daemonizing: Foreground process received an exception while waiting:\n%s",
                       describe_exception(std::current_exception()));
      code = EXIT_WARNING;
    }
    foreground_exit(old_id, code);
  }
  // Child: the handshake handlers belong to the foreground.
  for (int s : {SIGINT, SIGHUP, SIGTERM}) discard_recorded(s);
  h_term.reset();
  h_hup.reset();
  h_int.reset();
  // Needed again: restoring a scope turns a signal recorded in the meantime into an orphan, which
  // would later throw in the background process.
  for (int s : {SIGINT, SIGHUP, SIGTERM}) discard_recorded(s);
  become_background();
  const platform::ProcessId new_id = platform::get_process_id();
  logger().debug("Daemonizing: Background process (%s, %s, %s) is starting...", new_id.host, new_id.pid,
                 new_id.thread);
  int sig = SIGTERM;
  std::exception_ptr failure;
  try {
    body(old_id, new_id);
    logger().debug("Daemonizing: Background process (%s, %s, %s) has started.", new_id.host, new_id.pid,
                   new_id.thread);
  } catch (...) {
    failure = std::current_exception();
    logger().warning("Daemonizing: Background process raised an exception while starting:\n%s",
                     describe_exception(failure));
    sig = SIGHUP;
  }
  // Uses the saved pid, not getppid(): after the second fork the parent is the intermediate
  // process or whichever process adopted this one.
  if (::kill(static_cast<pid_t>(old_id.pid), sig) != 0) {
    logger().error("Daemonizing: Trying to kill the foreground process raised an exception:\n%s",
                   describe_exception(std::make_exception_ptr(SystemError(errno))));
  }
  // Done after the last start messages, and before rethrowing, so that both outcomes leave the
  // terminal released.
  redirect_to_devnull({STDERR_FILENO});
  if (failure) std::rethrow_exception(failure);
  return {old_id, new_id};
}

}  // namespace vorn
