/*
 * Checks the helpers that split a command line into words and quote words back into one. A table
 * drives shell_split() through blanks, quotes, escapes and characters it must leave alone, then
 * broken input must throw ShellSplitError. The last test ties both directions together: what
 * shell_join() writes, shell_split() must read back as the same words.
 */
#include "helpers/shellwords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn {
namespace {

struct SplitCase {
  std::string text;
  std::vector<std::string> words;
};

class ShellSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ShellSplitTest, SplitsLikeAPosixShell) {
  const auto& c = GetParam();
  EXPECT_EQ(shell_split(c.text), c.words) << "text: " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellSplitTest,
    ::testing::Values(
        SplitCase{"", {}}, SplitCase{"   \t\n ", {}}, SplitCase{"ls", {"ls"}},
        SplitCase{"  tar  -cf   -  dir ", {"tar", "-cf", "-", "dir"}},
        SplitCase{"a\tb\nc", {"a", "b", "c"}},
        // single quotes: everything literal, backslash included
        SplitCase{"echo 'a b' 'c\\d' '\"'", {"echo", "a b", "c\\d", "\""}},
        // double quotes: backslash special only before $ ` \" \\ and newline
        SplitCase{R"(echo "a \"b\" \$x \`y\` \\ \n \q")", {"echo", R"(a "b" $x `y` \ \n \q)"}},
        SplitCase{"echo \"line\\\ncontinued\"", {"echo", "linecontinued"}},
        // outside quotes a backslash takes the next character literally
        SplitCase{R"(a\ b c\'d \\ \")", {"a b", "c'd", "\\", "\""}},
        SplitCase{"one\\\ntwo", {"onetwo"}},
        // quotes join with adjacent text; empty quotes give empty words
        SplitCase{R"(pre'mid'"post" '' "")", {"premidpost", "", ""}},
        SplitCase{"x=''", {"x="}},
        // no expansion and no operators
        SplitCase{"echo $HOME `id` ~ *.txt a|b c;d # e", {"echo", "$HOME", "`id`", "~", "*.txt", "a|b", "c;d", "#", "e"}},
        // bytes outside ASCII pass through
        SplitCase{"cat 'f\xc3\xa4ll\xff'", {"cat", "f\xc3\xa4ll\xff"}}));

TEST(ShellSplit, RejectsUnterminatedInput) {
  // In the third text the backslash escapes the last quote, so the double quotes stay open; in the
  // fourth the backslash has no character to take.
  for (const char* bad : {"echo 'abc", "echo \"abc", "echo \"abc\\\"", "trailing\\", "'"}) {
    try {
      shell_split(bad);
      ADD_FAILURE() << "no error for: " << bad;
    } catch (const ShellSplitError& e) {
      // Either message passes for each text, so the test does not tie a message to its input.
      std::string what = e.what();
      EXPECT_TRUE(what == "No closing quotation" || what == "No escaped character") << what;
    }
  }
  EXPECT_THROW(shell_split("x\\"), ShellSplitError);
}

TEST(ShellQuote, RoundTripsThroughSplit) {
  const std::vector<std::string> words = {"",      "plain", "a b",       "it's",          "\"q\"", "$HOME",
                                          "back\\", "new\nline", "f\xc3\xa4ll", "--opt=x,y:z", "*",     "'"};
  // The empty word has to be written as a pair of quotes or the split would lose it, and the words
  // holding a quote show that quoting copes with its own delimiter.
  EXPECT_EQ(shell_split(shell_join(words)), words);
  EXPECT_EQ(shell_quote("plain-word_1.2/x"), "plain-word_1.2/x");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("a b"), "'a b'");
}

}  // namespace
}  // namespace vorn
