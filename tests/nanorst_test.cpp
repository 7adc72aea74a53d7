// The help markup converter: inline markup, escapes, references, code
// blocks, directives, the terminal hook, epilog preparation and wrapping.
#include "archiver/nanorst.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace vorn {
namespace {

// Terminal attribute codes: 4 starts underlining, 1 starts bold and 0 clears both. Expected
// strings are joined from them, so they must equal byte for byte what ansi_escapes inserts.
const std::string U = "\x1b[4m";
const std::string B = "\x1b[1m";
const std::string R = "\x1b[0m";

// Runs the converter with ansi_escapes as its state hook. A bare rst_to_text call passes no hook
// and yields the text with its markup merely removed.
std::string ansi(const std::string& text, const RstReferences& refs = {}) {
  return rst_to_text(text, ansi_escapes, refs);
}

TEST(Nanorst, InlineMarkupIsRemovedOrUnderlined) {
  const std::string text = "Use *one* word and ``two`` words, `three` and **four**.";
  EXPECT_EQ(rst_to_text(text), "Use one word and two words, three and four.");
  EXPECT_EQ(ansi(text), "Use " + U + "one" + R + " word and " + U + "two" + R + " words, " + U + "three" + R +
                            " and " + B + "four" + R + ".");
  // Markup characters of another kind do not close the open state.
  EXPECT_EQ(rst_to_text("``a*b`c``"), "a*b`c");
  EXPECT_EQ(rst_to_text("**a*b**"), "a*b");
}

TEST(Nanorst, EscapedMarkupCharactersAreWrittenAsTheyAre) {
  // Once the C++ literal is read, the converter sees one backslash before each mark; it drops that
  // backslash and opens no state.
  EXPECT_EQ(rst_to_text("2 \\* 3 and \\`x\\`"), "2 * 3 and `x`");
  EXPECT_EQ(ansi("\\*not emphasis\\*"), "*not emphasis*");
  // Other backslashes stay.
  EXPECT_EQ(rst_to_text("a\\b \\n"), "a\\b \\n");
}

TEST(Nanorst, CodeBlocksAreCopiedUnchanged) {
  // The block holds a lone star and a double star that would be unmatched markup in normal text.
  // An empty line does not end the block; the first line without indentation does.
  const std::string text = "Examples::\n\n    $ vorn list '*' ``x``\n\n    $ ls **\n\nAfter *that*.\n";
  EXPECT_EQ(rst_to_text(text), "Examples:\n\n    $ vorn list '*' ``x``\n\n    $ ls **\n\nAfter that.\n");
  // No escapes inside the block; the text after it is converted again.
  EXPECT_EQ(ansi(text), "Examples:\n\n    $ vorn list '*' ``x``\n\n    $ ls **\n\nAfter " + U + "that" + R + ".\n");
  // A block may end the text; "::" inside a line is no block.
  EXPECT_EQ(rst_to_text("Run::\n\n    vorn *x*"), "Run:\n\n    vorn *x*");
  EXPECT_EQ(rst_to_text("repo::archive *a*"), "repo::archive a");
}

TEST(Nanorst, DirectivesAndComments) {
  // Each input is converted twice: plain is the result without a hook, terminal the one with
  // ansi_escapes. A comment vanishes together with its line end, so A and B stay one empty line
  // apart.
  struct Case {
    const char* text;
    std::string plain;
    std::string terminal;
  } cases[] = {
      {".. note::\n\n    Keep the key.", "Note:\n\n    Keep the key.", B + "Note:" + R + "\n\n    Keep the key."},
      {"Intro.\n\n.. warning:: Data may be lost.\nEnd", "Intro.\n\nWarning:\nData may be lost.\nEnd",
       "Intro.\n\n" + B + "Warning:" + R + "\nData may be lost.\nEnd"},
      {".. container:: experimental\n\nNew.", "++ Experimental ++\n\nNew.", B + "++ Experimental ++" + R + "\n\nNew."},
      {".. seealso::\nx", "Seealso:\nx", B + "Seealso:" + R + "\nx"},
      {"A\n\n.. a comment line\nB", "A\n\nB", "A\n\nB"},
      // Two dots elsewhere are text.
      {"Up .. down", "Up .. down", "Up .. down"},
      {"A\n.. not after an empty line", "A\n.. not after an empty line", "A\n.. not after an empty line"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rst_to_text(c.text), c.plain) << c.text;
    EXPECT_EQ(ansi(c.text), c.terminal) << c.text;
  }
}

TEST(Nanorst, InlineFillModeKeepsColumnsAligned) {
  // In fill mode the removed marks come back as spaces after the word: --a loses four backticks
  // and gains four spaces, which with the two already there makes six. Replace mode leaves just
  // the two.
  const std::string text = ".. nanorst: inline-fill\n\n``--a``  one\n*b*    two\n\n.. nanorst: inline-replace\n\n``--a``  one";
  EXPECT_EQ(rst_to_text(text), "\n--a      one\nb      two\n\n\n--a  one");
}

TEST(Nanorst, ReferencesAreSubstituted) {
  EXPECT_EQ(rst_to_text("See :ref:`vorn_patterns`.", {}, help_references()), "See \"vorn help patterns\".");
  // The line break inside the reference is dropped for the lookup, so a reference wrapped in the
  // help text still resolves.
  EXPECT_EQ(rst_to_text("See :ref:`vorn_key_\nexport` now", {}, help_references()),
            "See vorn key export --help now");
  // The literal is split before the A because a hex escape takes in every hex digit that follows,
  // and A is one.
  EXPECT_EQ(rst_to_text(":ref:`a_status_oddity`", {}, help_references()),
            "\"I am seeing \xe2\x80\x98" "A\xe2\x80\x99 (added) status for a unchanged file!?\"");
  // Only after white space.
  EXPECT_EQ(rst_to_text("x:ref:y"), "x:ref:y");
  try {
    rst_to_text("See :ref:`nowhere`.", {}, help_references());
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("nowhere"), std::string::npos) << e.what();
  }
}

TEST(Nanorst, UnmatchedMarkupIsAnError) {
  // Every input ends with a state still open. In the second and third, a single mark cannot close
  // what a double one opened.
  for (const char* text : {"a *b", "a **b*", "a ``b`", "`x"}) {
    try {
      rst_to_text(text);
      ADD_FAILURE() << "no error for " << text;
    } catch (const std::logic_error& e) {
      EXPECT_NE(std::string(e.what()).find("(This usually indicates unmatched */**)"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("Invalid final state '", 0), 0u) << e.what();
    }
  }
}

TEST(Nanorst, StateHookSeesEveryChange) {
  std::vector<std::pair<RstState, RstState>> seen;
  rst_to_text("*a* **b** x::\n\n    c\n\nd", [&](RstState o, RstState n, std::string&) { seen.emplace_back(o, n); });
  const std::vector<std::pair<RstState, RstState>> expected = {
      {RstState::Text, RstState::Emphasis}, {RstState::Emphasis, RstState::Text},
      {RstState::Text, RstState::Strong},   {RstState::Strong, RstState::Text},
      {RstState::Text, RstState::CodeBlock}, {RstState::CodeBlock, RstState::Text}};
  EXPECT_EQ(seen, expected);
}

TEST(Nanorst, EpilogsAreDedentedAndManOnlyLinesDropped) {
  // The margin is four, taken from the lines with text. The line of two spaces does not lower it
  // and comes out empty.
  EXPECT_EQ(dedent("    a\n      b\n\n    c\n  \n"), "a\n  b\n\nc\n\n");
  // The man line goes with its line end, but the empty lines around it stay, which leaves two in a
  // row before the last paragraph.
  const std::string epilog = "\n    First *line*.\n\n    .. man NOTES\n\n    Last.\n";
  FILE* devnull = std::fopen("/dev/null", "w");
  ASSERT_NE(devnull, nullptr);
  EXPECT_EQ(process_epilog(epilog, devnull).str(), "\nFirst line.\n\n\nLast.\n");
  std::fclose(devnull);
}

TEST(Nanorst, TerminalsGetTheEscapes) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal";
  // The stream takes over the descriptor: closing tty closes slave too, while master has no stream
  // and is closed by itself.
  FILE* tty = fdopen(slave, "w");
  ASSERT_NE(tty, nullptr);
  EXPECT_EQ(rst_to_terminal("a *b*", {}, tty).str(), "a " + U + "b" + R);
  FILE* pipe_end = nullptr;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pipe_end = fdopen(fds[1], "w");
  EXPECT_EQ(rst_to_terminal("a *b*", {}, pipe_end).str(), "a b");
  std::fclose(pipe_end);
  ::close(fds[0]);
  std::fclose(tty);
  ::close(master);
}

TEST(Nanorst, LongLinesAreWrappedOutsideCodeBlocks) {
  // Six words and their spaces take 29 columns; a seventh would need 34, over the limit of 30.
  const std::string words = "word word word word word word word word word word word word word word word word";
  EXPECT_EQ(wrap_help_text(words, 30), "word word word word word word\nword word word word word word\nword word word word");
  // Escapes take no room; list items hang below their text; code stays.
  const std::string marked = U + "word" + R + " word word word word " + B + "word" + R;
  // Six words again make 29 columns, exactly the width, so counting even one escape byte would
  // force a break.
  EXPECT_EQ(wrap_help_text(marked, 29), U + "word" + R + " word word word word " + B + "word" + R);
  EXPECT_EQ(wrap_help_text("- item item item item", 12), "- item item\n  item item");
  EXPECT_EQ(wrap_help_text("    code code code code", 10), "    code code code code");
  EXPECT_EQ(wrap_help_text("short\n\nlines", 10), "short\n\nlines");
}

}  // namespace
}  // namespace vorn
