/*
 * Drives the yes/no prompt and the stricter confirmation of dangerous actions, checking both the
 * returned answer and the exact text written. Answers come from a string stream or from an
 * override variable in the environment, and the output is read back from a temporary file or from
 * captured standard error. The environment and the logging setup belong to the whole process, so
 * the fixture resets both before and after each test.
 */
#include "helpers/yes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "logger.h"
#include "support/files.h"

namespace vorn {
namespace {

// Also shows up as the msgid of JSON messages when no msgid is set.
constexpr const char* kVar = "VORN_TEST_YES_OVERRIDE";

// Answers come from a string stream; text-mode messages go to a temporary
// file, JSON messages to the captured standard error.
class YesTest : public ::testing::Test {
 protected:
  // The variable may be set in the environment the tests were started from, and would then answer
  // in place of the stream.
  void SetUp() override {
    unsetenv(kVar);
    reset_logging_for_tests();
    setup_logging(stderr, {}, "VORN_LOGGING_CONF", LogLevel::WARNING);
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override {
    unsetenv(kVar);
    std::fclose(out_);
    reset_logging_for_tests();
  }
  // Loads the answers and returns options that point at in_ and out_. Call it again after
  // replacing out_, or the options keep a pointer to a closed file.
  YesOptions options(const std::string& answers) {
    in_.str(answers);
    // str() replaces the text but leaves the stream's state flags, so an end of file reached
    // earlier would make the next read fail.
    in_.clear();
    YesOptions o;
    o.msg = "Continue? ";
    o.true_msg = "ok";
    o.false_msg = "aborted";
    o.default_msg = "default";
    o.invalid_msg = "invalid";
    o.retry_msg = "Again? ";
    o.env_var_override = kVar;
    o.ofile = out_;
    o.input = &in_;
    return o;
  }
  std::string written() { return test::read_stream(out_); }
  std::istringstream in_;
  std::FILE* out_ = nullptr;
};

TEST_F(YesTest, OverrideAnswersWithoutReading) {
  setenv(kVar, "YES", 1);
  auto o = options("n\n");
  EXPECT_TRUE(yes(o));
  EXPECT_EQ(written(), std::string("Continue? YES (from ") + kVar + ")\nok\n");
  // The "n" line must still be there, and it would have given the opposite answer.
  std::string rest;
  EXPECT_TRUE(std::getline(in_, rest)) << "input must not be read";
}

TEST_F(YesTest, InvalidOverrideWithRetryReadsTheInput) {
  setenv(kVar, "maybe", 1);
  // Three answers are judged in turn: "maybe" from the variable and "what" from the input are
  // invalid and lead to a retry each, then "y" is accepted.
  auto o = options("what\ny\n");
  EXPECT_TRUE(yes(o));
  // The override is consulted once; then the input is read, the invalid
  // answer asks again.
  EXPECT_EQ(written(), std::string("Continue? maybe (from ") + kVar + ")\ninvalid\nAgain? invalid\nAgain? ok\n");
}

TEST_F(YesTest, AnswersAndDefaults) {
  struct Case {
    std::string input;
    bool default_answer;
    bool retry;
    bool expected;
    std::string output;
  };
  // The default is returned in three situations that print differently: an empty line or "D"
  // prints the default message, end of input prints the message of the resulting answer, and an
  // invalid answer without retry prints only "invalid". Blanks are not trimmed, so " y" is
  // invalid.
  const std::vector<Case> cases = {
      {"y\n", false, true, true, "Continue? ok\n"},
      {"no\n", true, true, false, "Continue? aborted\n"},
      {"\n", true, true, true, "Continue? default\n"},
      {"D\n", false, true, false, "Continue? default\n"},
      {"", true, true, true, "Continue? ok\n"},        // end of input, default true
      {"", false, true, false, "Continue? aborted\n"}, // end of input, default false
      {"error\n", true, false, true, "Continue? invalid\n"},
      {"\xff\xfe\n", false, false, false, "Continue? invalid\n"},
      {" y\n", false, false, false, "Continue? invalid\n"},
      {"x\n\xc3\n0\n", true, true, false, "Continue? invalid\nAgain? invalid\nAgain? aborted\n"},
  };
  for (const auto& c : cases) {
    // Each case gets an empty file, so written() returns the output of that case alone; TearDown
    // closes the last one.
    std::fclose(out_);
    out_ = std::tmpfile();
    auto o = options(c.input);
    o.default_answer = c.default_answer;
    o.retry = c.retry;
    EXPECT_EQ(yes(o), c.expected) << c.input;
    EXPECT_EQ(written(), c.output) << c.input;
  }
}

TEST_F(YesTest, NoPromptReturnsTheDefault) {
  auto o = options("n\n");
  o.prompt = false;
  // The opposite of the waiting "n", so a true result can only come from the default. The question
  // is still written, but no message follows it.
  o.default_answer = true;
  EXPECT_TRUE(yes(o));
  EXPECT_EQ(written(), "Continue? ");
}

TEST_F(YesTest, JsonMessages) {
  // SetUp has already configured logging for text, so it is reset before being set up again for
  // JSON.
  reset_logging_for_tests();
  setup_logging(stderr, {}, "VORN_LOGGING_CONF", LogLevel::WARNING, false, true);
  setenv(kVar, "maybe", 1);
  // The first line is a non-ASCII letter, which is one more invalid answer after the override
  // "maybe"; "YES" then ends the loop. That makes two invalid-answer and two retry messages.
  auto o = options("\xc3\xa4\nYES\n");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(yes(o));
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string v = kVar;
  EXPECT_EQ(err,
            "{\"type\": \"question_prompt\", \"msgid\": \"" + v + "\", \"message\": \"Continue? \"}\n"
            "{\"env_var\": \"" + v + "\", \"type\": \"question_env_answer\", \"msgid\": \"" + v +
            "\", \"message\": \"maybe (from " + v + ")\"}\n"
            "{\"type\": \"question_invalid_answer\", \"msgid\": \"" + v + "\", \"message\": \"invalid\"}\n"
            "{\"type\": \"question_prompt_retry\", \"msgid\": \"" + v + "\", \"message\": \"Again? \"}\n"
            "{\"type\": \"question_invalid_answer\", \"msgid\": \"" + v + "\", \"message\": \"invalid\"}\n"
            "{\"type\": \"question_prompt_retry\", \"msgid\": \"" + v + "\", \"message\": \"Again? \"}\n"
            "{\"type\": \"question_accepted_true\", \"msgid\": \"" + v + "\", \"message\": \"ok\"}\n");
  EXPECT_EQ(written(), "") << "nothing goes to ofile in JSON mode";

  // The variable is still "maybe", but without an override name it is not consulted and "n" is
  // read. Without msg there is no question_prompt either, so the only message is the final one,
  // under the explicit msgid.
  o = options("n\n");
  o.msgid = "check.confirm";
  o.env_var_override.reset();
  o.msg.reset();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(yes(o));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "{\"type\": \"question_accepted_false\", \"msgid\": \"check.confirm\", \"message\": \"aborted\"}\n");
}

// Only the exact "YES" lets a dangerous action go on; every other answer
// stops it at once, with the message that tells the user why.
TEST_F(YesTest, DangerousActionNeedsExactlyYES) {
  const std::string question = std::string("Danger ahead.\n") + DANGEROUS_ACTION_PROMPT;
  struct Case {
    const char* what;
    std::optional<std::string> env;
    std::string input;
    bool expected;
    std::string output;  // after the question
  };
  // Several cases carry a valid "YES" that must not be reached: on the second input line after
  // "y", and in the input when the variable holds "yes" or "NO". There is thus neither a retry nor
  // a fallback from the variable to the input. A "no", an empty line and end of input abort
  // without being called invalid.
  const std::vector<Case> cases = {
      {"typed YES", std::nullopt, "YES\n", true, ""},
      {"YES without a line end", std::nullopt, "YES", true, ""},
      {"lower case is not enough", std::nullopt, "yes\n", false, "Invalid answer, aborting.\n"},
      {"nor is y", std::nullopt, "y\nYES\n", false, "Invalid answer, aborting.\n"},
      {"YES with a blank", std::nullopt, "YES \n", false, "Invalid answer, aborting.\n"},
      {"no", std::nullopt, "no\n", false, "Aborting.\n"},
      {"the empty answer", std::nullopt, "\n", false, "Aborting.\n"},
      {"end of input", std::nullopt, "", false, "Aborting.\n"},
      {"YES from the environment", "YES", "no\n", true, std::string("YES (from ") + kVar + ")\n"},
      {"yes from the environment", "yes", "YES\n", false,
       std::string("yes (from ") + kVar + ")\nInvalid answer, aborting.\n"},
      {"NO from the environment", "NO", "YES\n", false, std::string("NO (from ") + kVar + ")\nAborting.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Setting or removing the variable for every case keeps the value of one case from answering
    // the next.
    if (c.env)
      setenv(kVar, c.env->c_str(), 1);
    else
      unsetenv(kVar);
    std::fclose(out_);
    out_ = std::tmpfile();
    std::istringstream in(c.input);
    EXPECT_EQ(confirm_dangerous_action("Danger ahead.\n", kVar, &in, out_), c.expected);
    // The full question, prompt included, is expected even when the variable supplies the answer.
    EXPECT_EQ(written(), question + c.output);
  }
}

}  // namespace
}  // namespace vorn
