// Logging for a test, written to an anonymous temporary file so that tests
// can assert on what was logged. Set up at construction (after resetting
// any earlier set-up), reset at destruction.
#pragma once

#include <cstdio>
#include <string>

#include "logger.h"

namespace vorn::test {

class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::DEBUG) {
    reset_logging_for_tests();
    file_ = std::tmpfile();
    setup_logging(file_, {}, "VORN_LOGGING_CONF", level);
  }
  ~LogCapture() {
    reset_logging_for_tests();
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string all_text() { return read_from(0); }

  // What was logged since the previous call of new_text() (all of it the
  // first time).
  std::string new_text() {
    std::string s = read_from(pos_);
    pos_ += s.size();
    return s;
  }

 private:
  std::string read_from(std::size_t pos) {
    std::fflush(file_);
    std::fseek(file_, static_cast<long>(pos), SEEK_SET);
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return s;
  }

  std::FILE* file_ = nullptr;
  std::size_t pos_ = 0;
};

}  // namespace vorn::test
