// Running the built vorn binary from tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn::test {

struct RunResult {
  int exit_code = -1;     // exit status, or 128 + signal when killed
  std::string out;        // standard output
  std::string err;        // standard error
};

struct RunOptions {
  // Variables to set (a value) or remove (nullopt) on top of a clean
  // environment that keeps PATH and HOME only.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;                      // fed to standard input
  std::optional<std::string> argv0;       // program name (e.g. a vornfs link)
  std::optional<std::string> executable;  // defaults to the built vorn
  std::optional<std::string> cwd;
};

// Runs the program with `args` and waits for it. VORN_SELFTEST is
// "disabled" and VORN_BASE_DIR a fresh temporary directory unless `opts`
// set them.
RunResult run_vorn(const std::vector<std::string>& args, const RunOptions& opts = {});

// A temporary directory removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Splits text into lines (without the line ends).
std::vector<std::string> lines_of(const std::string& text);

}  // namespace vorn::test
