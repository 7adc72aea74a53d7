// Capturing what a test logs: the whole logging set-up into a temporary
// file, or the records of chosen loggers through a handler.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "logger.h"
#include "support/files.h"

namespace vorn::test {

// Logging for a test, written to an anonymous temporary file so that tests
// can assert on what was logged. Set up at construction (after resetting
// any earlier set-up), reset at destruction.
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
  std::string all_text() { return read_stream(file_); }

  // What was logged since the previous call of new_text() (all of it the
  // first time).
  std::string new_text() {
    std::string s = read_stream(file_, pos_);
    pos_ += s.size();
    return s;
  }

 private:
  std::FILE* file_ = nullptr;
  std::size_t pos_ = 0;
};

// A handler that keeps every record it is given as "LEVEL message"
// (e.g. "WARNING Killed stale lock ..."). Add it to the loggers of
// interest (get_logger(NAME).add_handler) and remove it when done.
class CaptureHandler : public LogHandler {
 public:
  void emit(const LogRecord& record) override {
    messages.push_back(std::string(level_name(record.level)) + " " + record.message);
  }
  // How many messages contain `text`.
  int count_containing(const std::string& text) const {
    int n = 0;
    for (const auto& m : messages) n += m.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> messages;
};

}  // namespace vorn::test
