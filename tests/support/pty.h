// The built vorn running on a pseudo-terminal, for tests of interactive
// questions: the program's standard input, output and error are the
// terminal, which is also its controlling terminal, as when a user types.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/run.h"

namespace vorn::test {

class PtyVorn {
 public:
  // Starts vorn with `args` in `cwd`, with the clean environment of
  // run_vorn() and `env` on top. Throws std::runtime_error when it cannot
  // be started.
  PtyVorn(const std::vector<std::string>& args, const EnvVars& env, const std::string& cwd);
  // Kills (SIGKILL) and reaps a process still running.
  ~PtyVorn();
  PtyVorn(const PtyVorn&) = delete;
  PtyVorn& operator=(const PtyVorn&) = delete;

  // Reads the terminal until `text` appears after what earlier expect()
  // calls consumed; true when it did, false when the program closed the
  // terminal or `timeout_ms` passed first. Consumes through `text`.
  bool expect(const std::string& text, int timeout_ms = 20000);
  // Types `line` and Enter.
  void send_line(const std::string& line);
  // Types the end-of-input character (at the start of a line: end of input).
  void send_eof();
  // Reads the rest of the output and waits for the process; its exit
  // status, or 128 + signal. Once.
  int wait(int timeout_ms = 60000);
  // Everything the terminal showed so far (typed lines are echoed).
  const std::string& output() const { return output_; }
  // What follows the last consumed position.
  std::string unconsumed() const { return output_.substr(consumed_); }

 private:
  // Reads what is available within `timeout_ms`; false at end of output.
  bool read_some(int timeout_ms);

  pid_t pid_ = -1;
  int master_ = -1;
  bool eof_ = false;
  std::string output_;
  std::size_t consumed_ = 0;
};

}  // namespace vorn::test
