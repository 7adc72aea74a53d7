// The start-up self-check: a fixed suite of fast checks of the hash index,
// the low-level cryptography and the chunker, run before every command (the
// server included). It catches a binary that was built or packaged wrongly,
// or a platform that computes wrongly, before any repository is touched.
//
// Every check works in memory; the whole suite takes a few milliseconds in
// an optimised build.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "logger.h"

namespace vorn {

// The number of checks that must succeed. Adding a check without raising
// it makes every run fail with the count-mismatch message: the count is
// what proves that no check was silently dropped from the suite.
inline constexpr int SELFTEST_COUNT = 33;

// One check. `run` returns normally on success and throws SelfTestFailure
// when a result is wrong, SelfTestSkip when it cannot run here; any other
// exception is an error of the check.
struct SelfTestCheck {
  std::string group;
  std::string name;
  std::string description;  // short text for the log; `name` when empty
  std::function<void()> run;
  // Marks a check expected to fail: its success is an "unexpected success".
  bool expected_failure = false;

  const std::string& label() const { return description.empty() ? name : description; }
};

class SelfTestFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SelfTestSkip : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Outcome of a run: the labels of the successful checks, and (label,
// text) pairs of the others.
struct SelfTestResult {
  std::vector<std::string> successes;
  std::vector<std::pair<std::string, std::string>> failures;
  std::vector<std::pair<std::string, std::string>> errors;
  std::vector<std::pair<std::string, std::string>> unexpected_successes;
  std::vector<std::pair<std::string, std::string>> skipped;

  bool was_successful() const { return failures.empty() && errors.empty() && unexpected_successes.empty(); }
};

// The program's suite, in its fixed order: hash index data (2), hash index
// reference counting (12), hash index (6), cryptography (10), chunker (3).
const std::vector<SelfTestCheck>& selftest_suite();

// Runs `suite` in order and collects the outcomes; never throws.
SelfTestResult run_selftest_suite(const std::vector<SelfTestCheck>& suite);

// Runs `suite` (unless VORN_SELFTEST is "disabled"), logs every problem on
// `logger` and returns whether the program may go on: false when a check
// failed, erred or unexpectedly succeeded, or when the number of successes
// is not `expected_count`.
bool run_selftest(const LoggerHandle& logger, const std::vector<SelfTestCheck>& suite = selftest_suite(),
                  int expected_count = SELFTEST_COUNT);

// What the program calls at start: run_selftest(), and on failure the end
// of the program with exit code 2 (nothing has been opened yet).
void selftest(const LoggerHandle& logger);

}  // namespace vorn
