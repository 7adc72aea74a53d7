/*
 * Checks the progress indicators mainly by the exact text they put on standard error, as terminal
 * lines and as JSON, and the width helpers that cut and pad text. A typical fixture test calls
 * setup() to choose the mode and the level of the progress logger, sets COLUMNS if the width
 * matters, then starts the capture, drives an indicator and compares. The indicators share one
 * logger and one operation counter, so state left by one test would show in the next unless it is
 * reset.
 */
#include "helpers/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "logger.h"

namespace vorn {
namespace {

using ::testing::MatchesRegex;

// Indicators write to standard error; the fixture captures it and controls
// the terminal width through COLUMNS.
class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* cols = std::getenv("COLUMNS");
    if (cols) saved_columns_ = cols;
    unsetenv("COLUMNS");
    // Operation ids count up from one indicator to the next; the JSON test can expect 1, 2 and 3
    // only from a fresh count.
    ProgressIndicatorBase::reset_operation_counter_for_tests();
  }
  void TearDown() override {
    // The optional tells an unset COLUMNS from one set to the empty string, so either is restored
    // as it was.
    if (saved_columns_)
      setenv("COLUMNS", saved_columns_->c_str(), 1);
    else
      unsetenv("COLUMNS");
    reset_logging_for_tests();
  }
  void setup(bool json, LogLevel progress_level = LogLevel::INFO) {
    reset_logging_for_tests();
    setup_logging(stderr, {}, "VORN_LOGGING_CONF", LogLevel::WARNING, false, json);
    get_logger("vorn.output.progress").set_level(progress_level);
  }
  std::optional<std::string> saved_columns_;
};

TEST_F(ProgressTest, PercentTriggersEveryStep) {
  setup(false);
  ProgressIndicatorPercent pi(200, 5);
  std::vector<int> shown_at;
  for (int i = 0; i < 200; ++i)
    if (auto pct = pi.progress()) {
      shown_at.push_back(i);
      EXPECT_DOUBLE_EQ(*pct, i * 100.0 / 200);
    }
  std::vector<int> expected;
  // A step of 5 % of 200 is 10 calls, so the hits are 0, 10, ... 190. The last call is at 199, or
  // 99.5 %, so 100 is not reported.
  for (int i = 0; i < 200; i += 10) expected.push_back(i);
  EXPECT_EQ(shown_at, expected);  // 0 %, 5 %, 10 %, ... not at every call
  EXPECT_EQ(pi.counter(), 200);
}

TEST_F(ProgressTest, PercentWithExplicitCurrentAndEmptyTotal) {
  setup(false);
  ProgressIndicatorPercent pi(1000, 10);
  EXPECT_EQ(pi.progress(0), 0.0);
  EXPECT_FALSE(pi.progress(50).has_value());
  EXPECT_EQ(pi.progress(100), 10.0);
  EXPECT_EQ(pi.progress(500), 50.0);
  // An explicit position replaces the counter, and the call then still adds one, so 500 becomes
  // 501.
  EXPECT_EQ(pi.counter(), 501);
  ProgressIndicatorPercent empty(0);
  EXPECT_EQ(empty.progress(), 100.0);  // no division by zero
}

TEST_F(ProgressTest, TextModeLinesEndWithCarriageReturnAndArePadded) {
  setup(false);
  setenv("COLUMNS", "20", 1);
  ProgressIndicatorPercent pi(200, 5, 0, "%3.0f%%", std::string("extract"));
  ::testing::internal::CaptureStderr();
  pi.show();   // 0 %
  pi.show();   // nothing
  pi.show(10); // 5 %
  pi.finish();
  std::string err = ::testing::internal::GetCapturedStderr();
  // Each text takes 4 cells and is padded to the 20 of COLUMNS, so it covers whatever the row held
  // before. The second show() stands at 0.5 % and prints nothing; finish() wipes the row with 20
  // blanks.
  EXPECT_EQ(err, "  0%                \r  5%                \r" + std::string(20, ' ') + "\r");
}

TEST_F(ProgressTest, TextModeShowsNothingBelowInfo) {
  setup(false, LogLevel::WARNING);
  ProgressIndicatorMessage pm;
  ::testing::internal::CaptureStderr();
  pm.output("hidden");
  pm.finish();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ProgressTest, InfoTextIsTruncatedToTheTerminal) {
  setup(false);
  setenv("COLUMNS", "30", 1);
  ProgressIndicatorPercent pi(100, 5, 0, "%3.0f%% %s %s");
  ::testing::internal::CaptureStderr();
  pi.show(std::nullopt, 1, std::vector<std::string>{"Extracting:", "a/very/long/path/name/that/does/not/fit"});
  std::string err = ::testing::internal::GetCapturedStderr();
  // "  0% Extracting: " takes 17 cells, 13 are left for the path.
  EXPECT_EQ(err, "  0% Extracting: a/v...not/fit\r");
  EXPECT_EQ(err.size(), 31u);
}

TEST_F(ProgressTest, JsonLinesHaveTheKeysInOrder) {
  setup(true);
  setenv("COLUMNS", "10", 1);  // no effect on JSON: nothing is padded or shortened
  ::testing::internal::CaptureStderr();
  {
    ProgressIndicatorPercent pi(200, 5, 0, "%3.0f%%", std::string("extract"));
    pi.show(10);
    pi.finish();
  }
  {
    ProgressIndicatorPercent pi(200, 5, 0, "%3.0f%% %s");
    pi.show(20, 1, std::vector<std::string>{"a/long/f\xc3\xa4ll/name"});
  }
  {
    ProgressIndicatorMessage pm(std::string("check"));
    pm.output("Checking segments");
    pm.finish();
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string t = "[0-9]+(\\.[0-9]+)?(e[+-]?[0-9]+)?";
  // The whole capture has to match, so an extra line or key fails too. A finished line carries no
  // message and no position.
  EXPECT_THAT(err, MatchesRegex(
                       "\\{\"message\": \"  5%\", \"current\": 10, \"total\": 200, \"info\": null, \"operation\": 1, "
                       "\"msgid\": \"extract\", \"type\": \"progress_percent\", \"finished\": false, \"time\": " +
                       t +
                       "\\}\n"
                       "\\{\"operation\": 1, \"msgid\": \"extract\", \"type\": \"progress_percent\", \"finished\": "
                       "true, \"time\": " +
                       t +
                       "\\}\n"
                       "\\{\"message\": \" 10% a/long/f\\\\u00e4ll/name\", \"current\": 20, \"total\": 200, \"info\": "
                       "\\[\"a/long/f\\\\u00e4ll/name\"\\], \"operation\": 2, \"msgid\": null, \"type\": "
                       "\"progress_percent\", \"finished\": false, \"time\": " +
                       t +
                       "\\}\n"
                       "\\{\"message\": \"Checking segments\", \"operation\": 3, \"msgid\": \"check\", \"type\": "
                       "\"progress_message\", \"finished\": false, \"time\": " +
                       t +
                       "\\}\n"
                       "\\{\"operation\": 3, \"msgid\": \"check\", \"type\": \"progress_message\", \"finished\": true, "
                       "\"time\": " +
                       t + "\\}\n"));
}

TEST_F(ProgressTest, JsonOnlyWhenTheLevelIsExactlyInfo) {
  setup(true, LogLevel::DEBUG);
  ProgressIndicatorMessage pm;
  ::testing::internal::CaptureStderr();
  // DEBUG lies below INFO, so a check for "INFO or lower" would print here; the empty capture
  // demands an equal level.
  pm.output("x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ProgressTest, HandlerIsAttachedOnceAndDetachedByItsOwner) {
  setup(false);
  Logger& l = get_logger("vorn.output.progress");
  l.set_level(LogLevel::NOTSET);
  EXPECT_FALSE(l.has_handlers());
  {
    ProgressIndicatorMessage outer;
    EXPECT_EQ(l.handlers().size(), 1u);
    EXPECT_FALSE(l.propagate);
    EXPECT_EQ(l.level(), LogLevel::WARNING);
    {
      // The inner indicator finds a handler in place and adds none, so its end must not remove it;
      // the outer one would lose its output halfway.
      ProgressIndicatorMessage inner;
      EXPECT_EQ(l.handlers().size(), 1u);
      EXPECT_EQ(inner.operation_id(), outer.operation_id() + 1);
    }
    EXPECT_EQ(l.handlers().size(), 1u);
  }
  EXPECT_FALSE(l.has_handlers());
}

TEST_F(ProgressTest, EndlessPrintsADotEveryStep) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ProgressIndicatorEndless pe(3, f);
  // Ten calls fill the step of 3 three times. A dot on the first call as well would make four.
  for (int i = 0; i < 10; ++i) pe.show();
  pe.finish();
  std::rewind(f);
  char buf[16] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf, f);
  EXPECT_EQ(std::string(buf, n), "...\n");
  std::fclose(f);
}

// The limit counts cells, not bytes, and a negative one takes them from the end.
TEST(ConsoleText, SwidthSlice) {
  EXPECT_EQ(swidth_slice("abcdef", 3), "abc");
  EXPECT_EQ(swidth_slice("abcdef", -2), "ef");
  EXPECT_EQ(swidth_slice("abc", 10), "abc");
  EXPECT_EQ(swidth_slice("abc", 0), "");
  // Never splits a multi-byte character.
  EXPECT_EQ(swidth_slice("\xc3\xa4\xc3\xb6\xc3\xbc", 2), "\xc3\xa4\xc3\xb6");
  EXPECT_EQ(swidth_slice("\xc3\xa4\xc3\xb6\xc3\xbc", -1), "\xc3\xbc");
}

TEST(ConsoleText, EllipsisTruncate) {
  struct Case {
    std::string text;
    long space;
    std::string expected;
  };
  // Space 10 is split into 2 characters, the dots and 5 characters; the extra cell of 11 goes to
  // the tail. At 7 no text is left and blanks fill the field, and at 2 the dots alone exceed the
  // space.
  for (const auto& c : std::vector<Case>{
           {"abcdefghij", 7, "...    "},
           {"abcdefghij", 2, "..."},
           {"abcdefghijklmnop", 10, "ab...lmnop"},
           {"abcdefghijklmnop", 11, "ab...klmnop"},
           {"short", 10, "short     "},
           // wider than space - 3 is shortened even though it would fit
           {"eightchr", 10, "ei...htchr"},
           {"seven77", 10, "seven77   "},
       }) {
    EXPECT_EQ(ellipsis_truncate(c.text, c.space), c.expected) << c.text << " " << c.space;
  }
}

TEST(ConsoleText, JustifyToTerminalSize) {
  const char* cols = std::getenv("COLUMNS");
  std::optional<std::string> saved = cols ? std::optional<std::string>(cols) : std::nullopt;
  setenv("COLUMNS", "8", 1);
  EXPECT_EQ(justify_to_terminal_size("abc"), "abc     ");
  EXPECT_EQ(justify_to_terminal_size("abcdefghij"), "abcdefghij");
  if (saved)
    setenv("COLUMNS", saved->c_str(), 1);
  else
    unsetenv("COLUMNS");
}

}  // namespace
}  // namespace vorn
