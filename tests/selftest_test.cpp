// The start-up self-check: the real suite passes with exactly the required
// number of checks, problems are reported with the right texts, the count
// rule catches a suite that changed size, and the environment switch skips
// everything. The binary is also started once to see it wired into start-up.
#include "selftest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "logger.h"
#include "support/env.h"
#include "support/log_capture.h"
#include "support/run.h"

namespace vorn {
namespace {

class SelfTest : public ::testing::Test {
 protected:
  std::string log_text() { return log_.all_text(); }

  LoggerHandle logger_{"vorn.selftest"};
  test::LogCapture log_;
  test::ScopedEnv env_{{{"VORN_SELFTEST", std::nullopt}}};
};

TEST_F(SelfTest, RealSuitePassesWithTheRequiredCount) {
  const SelfTestResult result = run_selftest_suite(selftest_suite());
  for (const auto& [label, text] : result.failures) ADD_FAILURE() << label << ": " << text;
  for (const auto& [label, text] : result.errors) ADD_FAILURE() << label << ": " << text;
  EXPECT_TRUE(result.skipped.empty());
  EXPECT_EQ(static_cast<int>(result.successes.size()), SELFTEST_COUNT);

  ASSERT_TRUE(run_selftest(logger_));
  EXPECT_NE(log_text().find("33 self tests completed in "), std::string::npos);
}

SelfTestCheck passing(const std::string& name) {
  return {"g", name, "", [] {}};
}

TEST_F(SelfTest, ProblemsAreReportedAndFailTheRun) {
  const std::vector<SelfTestCheck> suite = {
      passing("fine"),
      {"g", "wrong", "a wrong result", [] { throw SelfTestFailure("expected 1, got 2"); }},
      {"g", "broken", "", [] { throw std::runtime_error("boom"); }},
      {"g", "skipped", "", [] { throw SelfTestSkip("no such feature"); }},
      {"g", "surprise", "", [] {}, /*expected_failure=*/true},
  };
  const SelfTestResult result = run_selftest_suite(suite);
  EXPECT_EQ(result.successes, std::vector<std::string>{"fine"});
  ASSERT_EQ(result.failures.size(), 1u);
  EXPECT_EQ(result.failures[0].first, "a wrong result");  // the description wins over the name
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0].first, "broken");
  EXPECT_EQ(result.skipped.size(), 1u);
  EXPECT_EQ(result.unexpected_successes.size(), 1u);

  EXPECT_FALSE(run_selftest(logger_, suite, 1));
  const std::string log = log_text();
  EXPECT_NE(log.find("self test a wrong result FAILED:\nexpected 1, got 2"), std::string::npos) << log;
  EXPECT_NE(log.find("self test broken FAILED:\nboom"), std::string::npos);
  EXPECT_NE(log.find("self test surprise FAILED:"), std::string::npos);
  EXPECT_NE(log.find("self test skipped skipped: no such feature"), std::string::npos);
  EXPECT_NE(log.find("self test failed\nCould be a bug either in Vorn"), std::string::npos);
}

// A check added (or lost, or skipped) without changing the required count
// fails every run, even though each check passed.
TEST_F(SelfTest, CountMismatchFails) {
  const std::vector<SelfTestCheck> suite = {passing("a"), passing("b"), passing("c")};
  EXPECT_FALSE(run_selftest(logger_, suite, 2));
  EXPECT_NE(log_text().find("self test count (3 != 2) mismatch, either test discovery is broken"),
            std::string::npos);

  const std::vector<SelfTestCheck> with_skip = {passing("a"), {"g", "s", "", [] { throw SelfTestSkip("x"); }}};
  EXPECT_FALSE(run_selftest(logger_, with_skip, 2));
  EXPECT_TRUE(run_selftest(logger_, suite, 3));
}

TEST_F(SelfTest, DisabledByEnvironmentRunsNothing) {
  test::ScopedEnv disabled({{"VORN_SELFTEST", "disabled"}});
  bool ran = false;
  const std::vector<SelfTestCheck> suite = {{"g", "x", "", [&] {
                                               ran = true;
                                               throw SelfTestFailure("must not run");
                                             }}};
  EXPECT_TRUE(run_selftest(logger_, suite, 1));
  EXPECT_FALSE(ran);
  EXPECT_NE(log_text().find("vorn selftest disabled via VORN_SELFTEST env variable"), std::string::npos);
}

// Every start runs the suite: with debug logging its completion line
// appears before the command's output.
TEST(SelfTestStartup, RunsOnEveryStart) {
  test::RunOptions opts;
  opts.env["VORN_SELFTEST"] = std::nullopt;
  const auto r = test::run_vorn({"--debug", "version"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("33 self tests completed in "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vorn
