// Running the built vorn binary from tests, in the foreground (waiting for
// it and collecting its output) or in the background (to signal it while
// it works).
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vorn::test {

// Variables to set (a value) or remove (nullopt) in a child's environment.
using EnvVars = std::map<std::string, std::optional<std::string>>;

struct RunResult {
  int exit_code = -1;     // exit status, or 128 + signal when killed
  std::string out;        // standard output
  std::string err;        // standard error
};

struct RunOptions {
  // Applied on top of a clean environment that keeps PATH, HOME, LANG,
  // TMPDIR and the sanitizers' options only.
  EnvVars env;
  std::string input;                      // fed to standard input
  std::optional<std::string> argv0;       // program name (e.g. a vornfs link)
  std::optional<std::string> executable;  // defaults to the built vorn
  std::optional<std::string> cwd;
};

// Runs the program with `args` and waits for it. VORN_SELFTEST is
// "disabled" and VORN_BASE_DIR a fresh temporary directory unless `opts`
// set them. The child runs in a session of its own, without a controlling
// terminal. Throws std::runtime_error when it cannot be started.
RunResult run_vorn(const std::vector<std::string>& args, const RunOptions& opts = {});

// The built vorn running in the background in `cwd`, in a session of its
// own, with standard input from /dev/null and its standard output and error
// going to the files "out" and "err" in `out_dir`. Its environment is the
// clean one of run_vorn() with `env` applied (without a VORN_BASE_DIR of
// its own). A process still running when the object goes is killed
// (SIGKILL) and reaped.
class BackgroundVorn {
 public:
  // Throws std::runtime_error when the process cannot be started.
  BackgroundVorn(const std::vector<std::string>& args, const EnvVars& env, const std::string& cwd,
                 const std::string& out_dir);
  ~BackgroundVorn();
  BackgroundVorn(const BackgroundVorn&) = delete;
  BackgroundVorn& operator=(const BackgroundVorn&) = delete;

  void signal(int signo);
  // Waits for the process (once); its exit status, or 128 + signal when
  // killed. Throws std::logic_error when called again.
  int wait();
  // What it wrote to standard error so far.
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::string out_;
  std::string err_;
};

// "NAME=value" strings of the clean environment of run_vorn() (PATH, HOME,
// LANG, TMPDIR, the sanitizers' options, VORN_SELFTEST disabled) with
// `vars` applied.
std::vector<std::string> child_environment(const EnvVars& vars);

// Splits text into lines (without the line ends).
std::vector<std::string> lines_of(const std::string& text);

}  // namespace vorn::test
