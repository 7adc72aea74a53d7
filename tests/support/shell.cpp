#include "support/shell.h"

#include <sys/wait.h>

#include <cstdio>

#include "support/files.h"

namespace vorn::test {

namespace {

// Runs `command` as one group whose standard error goes to `stderr_to`
// (so that it applies to every part of a list or pipeline); its exit
// status and standard output.
std::pair<int, std::string> popen_read(const std::string& command, const char* stderr_to) {
  const std::string line = "{ " + command + "\n} 2>" + stderr_to;
  std::FILE* p = ::popen(line.c_str(), "r");
  if (!p) return {-1, ""};
  std::string out = read_to_end(p);
  const int status = ::pclose(p);
  return {status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace

std::pair<int, std::string> sh(const std::string& command) { return popen_read(command, "&1"); }

std::string sh_output(const std::string& command, int* status) {
  auto [rc, out] = popen_read(command, "/dev/null");
  if (status) *status = rc;
  return out;
}

}  // namespace vorn::test
