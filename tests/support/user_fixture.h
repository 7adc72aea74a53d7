// A fixture for tests that use vorn's per-user state (home, cache, keys,
// security records) inside the test process.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "helpers/workarounds.h"
#include "support/env.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vorn::test {

// The test's own directory (see fresh_test_dir) holds the per-user state
// (isolated_user_env, workarounds reloaded from it); logging is captured
// at DEBUG. TearDown restores logging and the environment and removes the
// directory: derived fixtures close what they opened there first and call
// it last.
class UserStateFixture : public ::testing::Test {
 protected:
  // `parent` and `prefix` place the test's directory.
  UserStateFixture(std::filesystem::path parent, std::string prefix)
      : parent_(std::move(parent)), prefix_(std::move(prefix)) {}

  void SetUp() override {
    base_ = fresh_test_dir(parent_, prefix_);
    env_ = isolated_user_env(base_);
    reload_workarounds();
    log_ = std::make_unique<LogCapture>();
  }

  void TearDown() override {
    log_.reset();
    env_.reset();
    reload_workarounds();
    std::filesystem::remove_all(base_);
  }

  // What was logged since the previous call (all of it the first time).
  std::string new_log() { return log_->new_text(); }

  std::filesystem::path parent_;
  std::string prefix_;
  std::filesystem::path base_;
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<LogCapture> log_;
};

}  // namespace vorn::test
