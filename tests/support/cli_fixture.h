// A fixture for tests that run the built vorn as users run it: a fresh
// directory per test, holding the repositories, the source trees and the
// per-user state, and the runs of vorn in it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "logger.h"
#include "support/run.h"

namespace vorn::test {

class CliFixture : public ::testing::Test {
 public:
  void SetUp() override { setup_logging(stderr, {}, "VORN_LOGGING_CONF", LogLevel::WARNING); }

  // The variables every run gets: per-user state below home(), modern exit
  // codes, unencrypted repositories accepted without asking and no
  // passphrase. Fixtures override it to run in another setting.
  virtual EnvVars base_env() const {
    return {{"VORN_BASE_DIR", home()},
            {"VORN_EXIT_CODES", "modern"},
            {"VORN_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"},
            {"VORN_PASSPHRASE", std::nullopt}};
  }

  // Runs vorn with `args` in `cwd` (the test directory by default), with
  // base_env() and `env` on top of it, `input` on its standard input.
  RunResult vorn(const std::vector<std::string>& args, const EnvVars& env = {}, const std::string& input = {},
                 const std::optional<std::string>& cwd = std::nullopt) const {
    RunOptions o;
    o.env = base_env();
    for (const auto& [k, v] : env) o.env[k] = v;
    o.input = input;
    o.cwd = cwd.value_or(dir_.path());
    return run_vorn(args, o);
  }

  // vorn() in the test directory that must succeed: another exit status
  // fails the test, which is shown the standard error.
  RunResult ok(const std::vector<std::string>& args, const EnvVars& env = {}, const std::string& input = {}) const {
    RunResult r = vorn(args, env, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
  }

  std::string repo(const std::string& name = "repo") const { return dir_ / name; }
  std::string home() const { return dir_ / "home"; }
  std::string src() const { return dir_ / "src"; }

  TempDir dir_;
};

}  // namespace vorn::test
