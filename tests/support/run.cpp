/*
 * Starts the program without a terminal, either to completion with its output collected through
 * pipes, or in the background with its output in files. Both ways go through spawn(), which builds
 * the environment with child_environment(), and through wait_for(), which turns the wait status
 * into one number. A background process may be waited for once; its destructor kills and reaps it
 * if that has not happened.
 */
#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/files.h"

namespace vorn::test {

// Builds the environment from nothing: a short list of inherited variables, then `vars` on top.
// Other variables of the test process do not reach the child.
std::vector<std::string> child_environment(const EnvVars& vars) {
  std::map<std::string, std::string> env;
  for (const char* keep : {"PATH", "HOME", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "TMPDIR"})
    if (const char* v = std::getenv(keep)) env[keep] = v;
  // Set before `vars` is applied, so a caller can still replace it, or remove it with nullopt.
  env["VORN_SELFTEST"] = "disabled";
  for (const auto& [k, v] : vars) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> strings;
  for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
  return strings;
}

namespace {

// Null-terminated pointers into `strings`, which must outlive them.
std::vector<char*> c_array(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts `exe` with argv[0] `argv0`, `args`, the environment `env` and the
// file actions `fa`, in a new session without a controlling terminal: the
// program must never find the developer's terminal (passphrase prompts read
// /dev/tty). Returns the child's pid.
pid_t spawn(const std::string& exe, const std::string& argv0, const std::vector<std::string>& args,
            const EnvVars& env, const posix_spawn_file_actions_t* fa) {
  std::vector<std::string> env_strings = child_environment(env);
  std::vector<std::string> argv_strings = {argv0};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> envp = c_array(env_strings);
  std::vector<char*> argv = c_array(argv_strings);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The new session is what detaches the child from the terminal the tests were started from.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so the message is made from `rc` and not from
  // errno.
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  return pid;
}

// Waits for `pid`; its exit status, or 128 + signal when killed.
int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by SIGTERM (15) gives 143, for example.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// A final newline does not add an empty line, but empty lines in between are kept: "a\n\nb\n"
// gives "a", "" and "b", and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

RunResult run_vorn(const std::vector<std::string>& args, const RunOptions& opts) {
  // Lives until the function returns, so the child has been waited for before its base directory
  // goes away.
  TempDir base;
  EnvVars env = {{"VORN_BASE_DIR", base.path()}};
  // Applied after the default, so the caller can point VORN_BASE_DIR elsewhere, for instance to
  // share state between several runs.
  for (const auto& [k, v] : opts.env) env[k] = v;
  const std::string exe = opts.executable.value_or(VORN_BINARY);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child, which gets only the copies made
  // by dup2 as 0, 1 and 2. If it inherited in[1], it would never see the end of its own input.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());
  pid_t pid = -1;
  try {
    pid = spawn(exe, opts.argv0.value_or(exe), args, env, &fa);
  } catch (...) {
    posix_spawn_file_actions_destroy(&fa);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    throw;
  }
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copies of the child's ends: while it held out[1] or err[1] open,
  // reading those pipes would never reach the end.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  RunResult result;
  std::size_t written = 0;
  if (opts.input.empty()) {
    // With nothing to send, the child sees end of input at once.
    close(in[1]);
    in[1] = -1;
  }
  // A child may exit without reading all its input. The write then fails with EPIPE, handled below
  // by closing the pipe, where the signal would end the test process. The setting stays in force
  // after the return.
  signal(SIGPIPE, SIG_IGN);
  // Both outputs are read in the same loop, so a child that fills one pipe is not stuck while the
  // other is being awaited. A closed descriptor becomes -1 and drops out of the next poll.
  while (out[0] >= 0 || err[0] >= 0) {
    std::vector<pollfd> fds;
    if (out[0] >= 0) fds.push_back({out[0], POLLIN, 0});
    if (err[0] >= 0) fds.push_back({err[0], POLLIN, 0});
    if (in[1] >= 0) fds.push_back({in[1], POLLOUT, 0});
    if (poll(fds.data(), fds.size(), 60000) <= 0) break;
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in[1]) {
        ssize_t n = write(in[1], opts.input.data() + written, opts.input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // Closing after the last byte gives the child its end of input. A failed write ends the
        // sending too, while the outputs are still read.
        if (n < 0 || written == opts.input.size()) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        close(p.fd);
        (p.fd == out[0] ? out[0] : err[0]) = -1;
        continue;
      }
      (p.fd == out[0] ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  if (in[1] >= 0) close(in[1]);
  result.exit_code = wait_for(pid);
  return result;
}

BackgroundVorn::BackgroundVorn(const std::vector<std::string>& args, const EnvVars& env, const std::string& cwd,
                               const std::string& out_dir)
    : out_(out_dir + "/out"), err_(out_dir + "/err") {
  // File actions run in the order they are added, so the output files are opened before the change
  // of directory and a relative `out_dir` refers to the caller's directory. Writing to files also
  // means nobody has to drain a pipe while the process runs.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  try {
    pid_ = spawn(VORN_BINARY, VORN_BINARY, args, env, &fa);
  } catch (...) {
    posix_spawn_file_actions_destroy(&fa);
    throw;
  }
  posix_spawn_file_actions_destroy(&fa);
}

BackgroundVorn::~BackgroundVorn() {
  // After wait() the pid is -1 and nothing is left to kill.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

void BackgroundVorn::signal(int signo) { ::kill(pid_, signo); }

int BackgroundVorn::wait() {
  if (pid_ <= 0) throw std::logic_error("the background process was already waited for");
  const int status = wait_for(pid_);
  // Marks the child as reaped, so that a second wait() throws and the destructor does nothing.
  pid_ = -1;
  return status;
}

// Reads the file afresh on each call, so during the run it gives what has been written so far.
std::string BackgroundVorn::err() const { return read_file(err_); }

}  // namespace vorn::test
