/*
 * Creates the directories that tests write to: one owned by an object, or one named after the
 * running test.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace vorn::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
  // mkdtemp() replaces the X's in the buffer itself, so it needs a writable string, which then
  // holds the real name.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path scratch_dir() {
  if (::access("/dev/shm", W_OK) == 0 && std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

std::filesystem::path fresh_test_dir(const std::filesystem::path& parent, const std::string& prefix) {
  // current_test_info() is null when no test is running, so this must be called from a test or its
  // fixture.
  std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(test.begin(), test.end(), '/', '_');
  const std::filesystem::path dir = parent / (prefix + "-" + std::to_string(::getpid()) + "-" + test);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace vorn::test
