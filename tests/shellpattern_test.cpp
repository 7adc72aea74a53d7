// Glob translation, escaped-code-point decoding and the compiled
// expressions behind path patterns and archive-name globs.
#include "shellpattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/errors.h"

namespace vorn {
namespace {

TEST(ShellPatternDecode, EscapesEveryByteThatIsNotPartOfAWellFormedSequence) {
  struct Case {
    std::string bytes;
    std::u32string expected;
  };
  const char32_t E = ESCAPED_BYTE_BASE;
  const std::vector<Case> cases = {
      {"", U""},
      {"abc/", U"abc/"},
      {"caf\xc3\xa9", U"caf\u00e9"},
      {"\xe2\x82\xac", U"\u20ac"},
      {"\xf0\x9f\x98\x80", U"\U0001F600"},
      {"caf\xe9", std::u32string(U"caf") + char32_t(E + 0xe9)},
      // truncated sequence followed by ASCII: each byte escaped on its own
      {"\xe2\x82" "A", std::u32string{E + 0xe2, E + 0x82, U'A'}},
      // overlong "/" must not become a separator
      {"\xc0\xaf", std::u32string{E + 0xc0, E + 0xaf}},
      // encoded surrogate and a code point above U+10FFFF are not text
      {"\xed\xa0\x80", std::u32string{E + 0xed, E + 0xa0, E + 0x80}},
      {"\xf4\x90\x80\x80", std::u32string{E + 0xf4, E + 0x90, E + 0x80, E + 0x80}},
      {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_escaped(c.bytes), c.expected) << c.bytes;
}

struct GlobCase {
  std::string glob;
  std::string subject;
  bool expected;
};

TEST(ShellPatternTranslate, MatchesLikeAShellGlobWithinComponents) {
  const std::vector<GlobCase> cases = {
      {"*", "abc", true},
      {"*", "", true},
      {"*", "a/b", false},
      {"**", "a/b", false},  // "**" not followed by "/" is "*"
      {"**/*.iso", "c.iso", true},
      {"**/*.iso", "a/b/c.iso", true},
      {"**/*.iso", "a/b/c.isox", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a/**", "a/x", true},
      {"a/**", "a/x/y", false},
      {"?", "a", true},
      {"?", "/", false},
      {"?", "", false},
      {"?", "\xc3\xa9", true},  // one character, two bytes
      {"?", "\xff", true},      // one undecodable byte is one character
      {"caf?", "caf\xc3\xa9", true},
      {"caf?", "caf\xe9", true},
      {"[ab]", "a", true},
      {"[ab]", "c", false},
      {"[!ab]", "c", true},
      {"[!ab]", "a", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[]a]", "]", true},
      {"[!]a]", "]", false},
      {"[!]a]", "b", true},
      {"[z-a]", "z", false},   // a reversed range is empty
      {"[!z-a]", "q", true},
      {"[^a]", "^", true},     // "^" is literal inside a set
      {"[^a]", "b", false},
      {"[\\]", "\\", true},    // backslash is literal in a set
      {"a\\*", "a\\xyz", true},  // and outside one
      {"a\\*", "a*", false},
      {"[", "[", true},        // no closing bracket: literal
      {"a[b", "a[b", true},
      {"a[b", "ab", false},
      {"[\xc3\xa9\xc3\xa8]", "\xc3\xa8", true},
      {"[\xc3\xa9\xc3\xa8]", "\xc3", false},
      {"[\xe9]", "\xe9", true},
      {"[\xe9]", "\xc3\xa9", false},
      {"\xff*", "\xff" "abc", true},
      {"\xff*", "\xfe" "abc", false},
      {"a.b", "axb", false},  // expression metacharacters are literal
      {"a+b(c)|$^{1}", "a+b(c)|$^{1}", true},
      {"*", "a\nb", true},    // a line break is an ordinary character
      {"a?b", "a\nb", true},
      {"A*", "abc", false},   // case matters
  };
  for (const auto& c : cases) {
    Regex re(translate(c.glob));
    EXPECT_EQ(re.search(c.subject), c.expected) << "glob '" << c.glob << "' on '" << c.subject << "' via "
                                                << translate(c.glob);
  }
}

TEST(ShellPatternTranslate, OutputIsPlainAsciiAndAnchoredWithTheGivenEnd) {
  const std::string t = translate("caf\xc3\xa9-\xff-*");
  for (char c : t) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << t;
  EXPECT_EQ(t.rfind("\\A", 0), 0u);
  EXPECT_EQ(t.substr(t.size() - 2), "\\z");

  // Archive globs accept an optional checkpoint suffix through match_end.
  Regex re(translate("host-*", "(?:\\.checkpoint(?:\\.\\d+)?)?\\z"));
  EXPECT_TRUE(re.search(std::string_view("host-2024")));
  EXPECT_TRUE(re.search(std::string_view("host-2024.checkpoint")));
  EXPECT_TRUE(re.search(std::string_view("host-2024.checkpoint.3")));
  EXPECT_FALSE(re.search(std::string_view("xhost-2024")));
  // Default end: nothing may follow, not even a line break.
  EXPECT_FALSE(Regex(translate("a")).search(std::string_view("a\n")));
}

TEST(ShellPatternFnmatch, StarAndQuestionMarkCrossSeparators) {
  const std::vector<GlobCase> cases = {
      {"*", "a/b", true},
      {"?", "/", true},
      {"home/*/junk", "home/user/subdir/junk", true},
      {"*.o", "x.o", true},
      {"*.o", "x.odt", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbYcZ", false},
      {"a*b*c", "abcbc", true},
      {"*ab*ab", "xabyab", true},
      {"*ab*ab", "abab", true},
      {"*ab*ab", "aba", false},
      {"[!a]", "/", true},
      {"[!z-a]x", "\nx", true},
      {"\\", "\\", true},
      {"caf?", "caf\xe9", true},
      {"", "", true},
      {"", "a", false},
      {"x", "X", false},
  };
  for (const auto& c : cases) {
    Regex re(fnmatch_translate(c.glob));
    EXPECT_EQ(re.search(c.subject), c.expected) << "glob '" << c.glob << "' on '" << c.subject << "' via "
                                                << fnmatch_translate(c.glob);
  }
}

TEST(ShellPatternFnmatch, ManyStarsDoNotBacktrackExponentially) {
  // Without the atomic groups this exceeds the engine's backtracking limit
  // (and search would throw).
  Regex re(fnmatch_translate("*a*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_FALSE(re.search(std::string(200, 'a')));
  EXPECT_TRUE(re.search(std::string(200, 'a') + "b"));
}

TEST(ShellPatternRegex, AcceptsCommonPerlSyntax) {
  struct Case {
    std::string expression;
    std::string subject;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"^home/[a-z]+/\\.cache", "home/user/.cache/x", true},
      {"^home/[a-z]+/\\.cache", "x/home/user/.cache", false},
      {"\\.(tmp|swp)$", "a/b.swp", true},
      {"\\.(tmp|swp)$", "a/b.swpx", false},
      {"a.*?b", "aXXb", true},
      {"foo(?=bar)", "xfoobar", true},
      {"foo(?!bar)", "foobar", false},
      {"(?<=/)x", "a/x", true},
      {"(?P<d>[0-9])(?P=d)", "a11", true},
      {"\\bword\\b", "a word here", true},
      {"[[:digit:]]{4}", "log-2024", true},
      {"^caf\\w$", "caf\xc3\xa9", true},        // \w knows Unicode letters
      {"(?i)^CAF\xc3\x89$", "caf\xc3\xa9", true},  // caseless beyond ASCII
      {"^caf.$", "caf\xe9", true},              // "." takes one undecodable byte
      {"\xe9$", "caf\xe9", true},               // a raw byte matches the same byte
      {"\xe9$", "caf\xc3\xa9", false},
      {"\\x{e9}$", "caf\xc3\xa9", true},        // \x{..} is a code point
      {"^$", "", true},
  };
  for (const auto& c : cases) {
    Regex re(c.expression);
    EXPECT_EQ(re.search(std::string_view(c.subject)), c.expected) << c.expression << " on " << c.subject;
  }
}

TEST(ShellPatternRegex, InvalidExpressionsAreReportedWithTheEngineMessage) {
  for (const std::string bad : {"(", "a)", "[a", "*a", "a{2,1}", "(?<=a+)b", "\\", "(*UTF)abc"}) {
    try {
      Regex re(bad);
      ADD_FAILURE() << "compiled: " << bad;
    } catch (const RegexError& e) {
      EXPECT_FALSE(std::string(e.what()).empty()) << bad;
    }
  }
  try {
    Regex re("ab(c");
  } catch (const RegexError& e) {
    EXPECT_EQ(std::string(e.what()), "missing closing parenthesis");
    EXPECT_EQ(e.offset(), 4u);
  }
}

TEST(ShellPatternRegex, EngineLimitIsAnErrorNotASilentMiss) {
  Regex re("(a|aa)+$");
  try {
    (void)re.search(std::string(60, 'a') + "b");
    ADD_FAILURE() << "expected the backtracking limit to be hit";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("(a|aa)+$"), std::string::npos) << e.what();
  }
  // The object stays usable.
  EXPECT_TRUE(re.search(std::string_view("aaa")));
}

TEST(ShellPatternRegex, IsMovable) {
  Regex a("x+");
  Regex b(std::move(a));
  EXPECT_TRUE(b.search(std::string_view("axxb")));
  Regex c("y");
  c = std::move(b);
  EXPECT_EQ(c.expression(), "x+");
  EXPECT_TRUE(c.search(std::string_view("x")));
}

}  // namespace
}  // namespace vorn
