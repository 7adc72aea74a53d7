#include "archiver/main.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archiver/archiver.h"
#include "helpers/errors.h"
#include "helpers/process.h"
#include "helpers/text.h"
#include "logger.h"
#include "remote/protocol.h"

namespace vorn {

namespace {

#if !defined(__SANITIZE_ADDRESS__)
// Writes the call stack to standard error on a fatal signal, then lets the
// default action end the process (and dump core where enabled).
void crash_handler(int signo) {
  const char msg[] = "Fatal signal received, call stack:\n";
  (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}
#endif

void install_crash_handler() {
#if !defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer its own reports are more useful; keep them.
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::signal(s, crash_handler);
#endif
  // Load the unwinder now: it must not allocate inside the crash handler.
  void* frames[1];
  backtrace(frames, 1);
}

// Standard output and error are line-buffered text streams that survive a
// reader going away: with SIGPIPE ignored a broken pipe makes writes fail
// with EPIPE, which the program treats as written and ignores, instead of
// dying in the middle of an operation on the repository.
void setup_std_streams() {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
}

std::vector<std::string> split_sysinfo_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string diagnostic_report(const std::string& description) { return description + "\n" + sysinfo(); }

// Messages written before logging is set up. Standard error takes text, so
// undecodable bytes (from an argument, say) are written as "?", as the log
// handlers do.
void write_stderr(const std::string& text) {
  const std::string shown = remove_surrogates(text);
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fflush(stderr);
}

void print_usage_error(const UsageError& e) {
  std::string usage = e.parser() ? e.parser()->format_usage() : std::string();
  std::string prog = e.parser() ? e.parser()->prog() : std::string("vorn");
  write_stderr(usage + prog + ": error: " + e.what() + "\n");
}

int report_show_rc(int rc) {
  auto logger = create_logger("vorn.output.show-rc");
  std::string cls;
  LogLevel level = LogLevel::ERROR;
  try {
    cls = classify_ec(rc);
    if (cls == "success") level = LogLevel::INFO;
    if (cls == "warning") level = LogLevel::WARNING;
  } catch (const std::invalid_argument&) {
    cls = "abnormal";
  }
  logger.log(level, "terminating with %s status, rc %d", {FormatArg(cls), FormatArg(rc)});
  return rc;
}

}  // namespace

int archiver_main(int argc, char** argv) {
  setup_std_streams();
  install_crash_handler();
  record_startup_sigint();
  ProgramSignalHandlers signal_handlers;

  std::vector<std::string> arguments(argv + 1, argv + argc);
  set_sysinfo_argv(std::vector<std::string>(argv, argv + argc));
  std::string prog = argc > 0 ? argv[0] : "vorn";
  if (auto slash = prog.rfind('/'); slash != std::string::npos) prog = prog.substr(slash + 1);
  Archiver archiver(prog);

  // Failures while parsing: logging is not set up yet, so everything goes
  // directly to standard error.
  Args args;
  try {
    const char* forced = std::getenv("SSH_ORIGINAL_COMMAND");
    args = archiver.get_args(arguments, forced ? std::optional<std::string>(forced) : std::nullopt);
  } catch (const ParserExit& e) {
    std::fwrite(e.text().data(), 1, e.text().size(), stdout);
    std::fflush(stdout);
    return 0;
  } catch (const UsageError& e) {
    print_usage_error(e);
    return EXIT_ERROR;
  } catch (const ErrorBase& e) {
    if (!e.user_facing()) {
      write_stderr("Local Exception\n" + diagnostic_report(e.get_message()));
      return EXIT_ERROR;
    }
    write_stderr(e.get_message() + "\n");
    if (e.traceback()) write_stderr(diagnostic_report(e.get_message()));
    return e.exit_code();
  } catch (const ArgumentTypeError& e) {
    write_stderr(std::string(e.what()) + "\n");
    return modern_exit_codes() ? 4 : EXIT_ERROR;
  } catch (const std::exception& e) {
    write_stderr("Local Exception\n" + diagnostic_report(e.what()));
    return EXIT_ERROR;
  }

  std::string msg;
  std::string msgid;
  std::string tb;
  LogLevel tb_level = LogLevel::DEBUG;
  int exit_code = 0;
  try {
    auto scope = sig_int.scope();
    exit_code = archiver.run(args);
    check_signals();
  } catch (const UsageError& e) {
    // Usage errors found by a handler's own argument checks.
    print_usage_error(e);
    return EXIT_ERROR;
  } catch (const remote::RPCError& e) {
    // An error of the server that this client does not know by class: its
    // own text, and the server's system information marked as such.
    msg = e.traceback() ? e.exception_full() : e.get_message();
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    msgid = std::string(e.exception_class());
    tb_level = LogLevel::ERROR;
    for (const auto& line : split_sysinfo_lines(e.sysinfo())) tb += "Vorn server: " + line + "\n";
    if (!tb.empty()) tb.pop_back();
    exit_code = EXIT_ERROR;
  } catch (const ErrorBase& e) {
    if (e.user_facing()) {
      msg = e.get_message();
      msgid = std::string(e.msgid());
      tb_level = e.traceback() ? LogLevel::ERROR : LogLevel::DEBUG;
      tb = diagnostic_report(msg);
      exit_code = e.exit_code();
    } else {
      msg = "Local Exception";
      msgid = "Exception";
      tb_level = LogLevel::ERROR;
      tb = diagnostic_report(std::string(e.msgid()) + ": " + e.get_message());
      exit_code = EXIT_ERROR;
    }
  } catch (const KeyboardInterrupt&) {
    msg = "Keyboard interrupt";
    tb_level = LogLevel::DEBUG;
    tb = diagnostic_report("KeyboardInterrupt");
    exit_code = EXIT_SIGNAL_BASE + SIGINT;
  } catch (const SigTerm&) {
    msg = "Received SIGTERM";
    msgid = "Signal.SIGTERM";
    tb_level = LogLevel::DEBUG;
    tb = diagnostic_report("SigTerm");
    exit_code = EXIT_SIGNAL_BASE + SIGTERM;
  } catch (const SigHup&) {
    msg = "Received SIGHUP.";
    msgid = "Signal.SIGHUP";
    exit_code = EXIT_SIGNAL_BASE + SIGHUP;
  } catch (const SystemError& e) {
    // An operating-system failure that ends the command (a full disk, a
    // file system gone read-only) is a condition for the user to fix, not
    // a fault of the program: its own text says what happened and where.
    msg = e.os_message();
    msgid = "OSError";
    tb_level = LogLevel::DEBUG;
    tb = diagnostic_report(e.what());
    exit_code = EXIT_ERROR;
  } catch (const std::exception& e) {
    msg = "Local Exception";
    msgid = "Exception";
    tb_level = LogLevel::ERROR;
    tb = diagnostic_report(e.what());
    exit_code = EXIT_ERROR;
  }
  if (!logging_is_set_up()) setup_logging();
  if (!msg.empty()) {
    auto logger = create_logger("vorn.archiver");
    logger.log(LogLevel::ERROR, msg, {}, msgid);
    if (!tb.empty()) log_multi(logger, {tb}, tb_level);
  }
  if (args.flag("show_rc")) report_show_rc(exit_code);
  return exit_code;
}

}  // namespace vorn
