// Temporary directories for tests.
#pragma once

#include <filesystem>
#include <string>

namespace vorn::test {

// A fresh directory below the system's temporary directory, removed with
// its contents on destruction (errors on removal are ignored).
class TempDir {
 public:
  // Throws std::runtime_error when the directory cannot be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Where tests that write much put their files: /dev/shm when it is a
// writable directory (memory is faster than a shared disk), else the
// system's temporary directory.
std::filesystem::path scratch_dir();

// The directory of the running test below `parent`: "PREFIX-PID-TEST",
// any "/" of the test's name (parameterized tests have one) written as
// "_". Whatever an earlier run left there is removed, then the directory is
// created; removing it at the end is the caller's. Throws
// std::filesystem::filesystem_error when that fails.
std::filesystem::path fresh_test_dir(const std::filesystem::path& parent, const std::string& prefix);

}  // namespace vorn::test
