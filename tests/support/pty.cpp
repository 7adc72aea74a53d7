/*
 * Runs the program as a child on a pseudo-terminal and talks to it through the master side. What
 * the child prints goes through read_some() into one growing buffer, which expect() searches from
 * the last consumed position and wait() fills to the end. wait() comes last and works once, since
 * it reaps the child and clears the pid that the destructor would otherwise kill.
 */
#include "support/pty.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace vorn::test {

PtyVorn::PtyVorn(const std::vector<std::string>& args, const EnvVars& env, const std::string& cwd) {
  EnvVars vars = env;
  std::vector<std::string> env_strings = child_environment(vars);
  std::vector<std::string> argv_strings = {VORN_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> envp, argv;
  // The pointers refer into the string vectors, which must not change from here on. All of this is
  // built before the fork, leaving the child only chdir, execve and _exit to call.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  struct winsize ws {};
  ws.ws_row = 50;
  ws.ws_col = 200;
  pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    // The child: a new session whose controlling terminal is the pty.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

PtyVorn::~PtyVorn() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

bool PtyVorn::read_some(int timeout_ms) {
  if (eof_) return false;
  pollfd p{master_, POLLIN, 0};
  const int r = ::poll(&p, 1, timeout_ms);
  // A timeout or an interrupted poll also returns true: it means "not at the end yet", not
  // "something was read", so callers keep their own deadline.
  if (r <= 0) return true;
  char buf[4096];
  const ssize_t n = ::read(master_, buf, sizeof buf);
  if (n <= 0) {
    // EIO: every descriptor of the terminal's other side is closed.
    eof_ = true;
    return false;
  }
  output_.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool PtyVorn::expect(const std::string& text, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The search covers all unconsumed output again, so a text that arrives split, such as "Pass"
    // and then "word:", is still found. It also comes before the deadline check, so text already
    // in the buffer matches even with a timeout of 0.
    const std::size_t at = output_.find(text, consumed_);
    if (at != std::string::npos) {
      consumed_ = at + text.size();
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !read_some(static_cast<int>(left))) return false;
  }
}

void PtyVorn::send_line(const std::string& line) {
  // The Enter key sends a carriage return; the terminal turns it into a newline in its usual input
  // mode.
  const std::string data = line + "\r";
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(master_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("writing to the terminal failed");
    }
    done += static_cast<std::size_t>(n);
  }
}

void PtyVorn::send_eof() {
  struct termios t {};
  char eof = 4;  // ^D unless the terminal says otherwise
  if (::tcgetattr(master_, &t) == 0) eof = static_cast<char>(t.c_cc[VEOF]);
  if (::write(master_, &eof, 1) != 1) throw std::runtime_error("writing to the terminal failed");
}

int PtyVorn::wait(int timeout_ms) {
  if (pid_ <= 0) throw std::logic_error("PtyVorn::wait called twice");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!eof_ && std::chrono::steady_clock::now() < deadline) read_some(100);
  int status = 0;
  // A child that has not closed the terminal by the deadline is killed, which gives 128 + 9 = 137.
  if (!eof_) ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  // Makes a second wait() throw and keeps the destructor from signalling a pid the system may have
  // given to another process.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vorn::test
