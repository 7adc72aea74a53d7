// Path patterns: styles, parsing of pattern lines and files, and the
// matcher's decisions.
#include "patterns.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "helpers/errors.h"

namespace vorn {
namespace {

// ---------------------------------------------------------------------------
// Styles
// ---------------------------------------------------------------------------

TEST(PatternsNormpath, IsLexical) {
  // Pairs of input and result. In "a/../../b" the first ".." cancels "a" and the second has
  // nothing left to cancel, so it stays: "../b". Below the root there is nothing to climb to, so
  // "/../a" becomes "/a". The file system is not consulted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},           {".", "."},          {"/", "/"},          {"//", "/"},
      {"///a//b/", "/a/b"}, {"a/./b/.", "a/b"},  {"a/b/../c", "a/c"}, {"a/..", "."},
      {"../a", "../a"},    {"a/../../b", "../b"}, {"/../a", "/a"},   {"../../x/..", "../.."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lexical_normpath(in), out) << in;
}

TEST(PatternsStyles, PreparedForms) {
  struct Case {
    PatternClass cls;
    std::string text;
    std::string prepared;
  };
  using PC = PatternClass;
  const std::vector<Case> cases = {
      {PC::FnmatchPattern, "home/user/cache/", "home/user/cache/*/"},
      {PC::FnmatchPattern, "home/user/cache", "home/user/cache/*"},
      {PC::FnmatchPattern, "/home//user/./x", "home/user/x/*"},
      {PC::FnmatchPattern, "/", "*/"},
      {PC::FnmatchPattern, "", "./*"},
      {PC::FnmatchPattern, "a/../../b", "../b/*"},
      {PC::ShellPattern, "foo/", "foo/**/*/"},
      {PC::ShellPattern, "foo//", "foo/**/*/"},
      {PC::ShellPattern, "/foo", "foo/**/*"},
      {PC::RegexPattern, " ^a/./b//", " ^a/./b//"},
      {PC::PathPrefixPattern, "/", ""},
      {PC::PathPrefixPattern, "root/somedir///", "root/somedir/"},
      {PC::PathPrefixPattern, "../x", "../x/"},
      {PC::PathFullPattern, "/a/b/../c/", "a/c"},
      {PC::PathFullPattern, "", "."},
  };
  for (const auto& c : cases) {
    auto p = make_pattern(c.cls, c.text);
    EXPECT_EQ(p->pattern(), c.prepared) << pattern_class_prefix(c.cls) << ":" << c.text;
    // The original text has to survive the preparation, since messages such as the "never matched"
    // warning quote it.
    EXPECT_EQ(p->pattern_orig(), c.text);
    EXPECT_EQ(p->pattern_class(), c.cls);
  }
}

// Paths every style is tried against; the masks below have one column per
// path ('x' = matches).
const std::vector<std::string> STYLE_PATHS = {
    "home/user/file.o",         // 0
    "home/user/file.odt",       // 1
    "home/user/.hidden",        // 2
    "home/user/.hidden/conf",   // 3
    "home/user/junk",           // 4
    "home/user/subdir/junk",    // 5
    "home/user/importantjunk",  // 6
    "home/user/cache",          // 7
    "home/user/cache/blob",     // 8
    "home/user/../junk",        // 9  ".." is not resolved in paths
    "home//user/junk",          // 10 empty component
    "home/user/dir/",           // 11 trailing separator
    "home/user/caf\xc3\xa9",    // 12 UTF-8
    "home/user/caf\xe9",        // 13 Latin-1: not UTF-8
    "root/somedir",             // 14
    "root/somedir/f",           // 15
    "root/somedirx",            // 16
    "c.iso",                    // 17
    "a/b/c.iso/inner",          // 18
};

TEST(PatternsStyles, EveryStyleAgainstTheFixedPaths) {
  struct Case {
    std::string pattern;  // with selector
    // The columns are the indexes of STYLE_PATHS, so a path added in the middle there shifts every
    // mask below.
    std::string mask;     // 0         1
                          // 0123456789012345678
  };
  const std::vector<Case> cases = {
      {"fm:*.o", "x.................."},
      {"fm:home/*/junk", "....xx...xx........"},
      {"sh:home/*/junk", "....x.............."},
      {"fm:home/user/cache/", "........x.........."},
      {"fm:home/user/cache", ".......xx.........."},
      {"sh:home/user/cache/", "........x.........."},
      {"fm:*/.*", "..xx.....x........."},
      {"sh:home/user/.hidden", "..xx..............."},
      {"fm:home/user/[fc]*", "xx.....xx...xx....."},
      {"fm:home/user/[!.]*", "xx..xxxxx..xxx....."},
      {"sh:home/user/[!.]*", "xx..xxxxx..xxx....."},
      {"fm:home/user/..", "xxxxxxxxxxxxxx....."},
      {"fm:", "..................."},
      {"sh:**/*.iso", ".................xx"},
      {"sh:home/user/caf?", "............xx....."},
      {"sh:home/user/caf\xc3\xa9", "............x......"},
      {"fm:home/user/caf\xe9", ".............x....."},
      {"re:^home/user/caf.$", "............xx....."},
      {"re:\\.o$", "x.................."},
      {"re:^/home", "..................."},
      {"re:junk", "....xxx..xx........"},
      {"re:(?i)HOME/USER/CAF\xc3\x89$", "............x......"},
      {"re:^home/(?!user/junk)user/\\w+$", "......xx....x......"},
      {"re:^home/.*?/junk$", "....xx...xx........"},
      {"re:dir/$", "...........x......."},
      {"pp:root/somedir", "..............xx..."},
      {"pp:/", "xxxxxxxxxxxxxxxxxxx"},
      {"pp:home/./user/../user/junk", "....x.............."},
      {"pp:home/user/dir", "...........x......."},
      {"pf:root/somedir", "..............x...."},
      {"pf:/root/somedir/", "..............x...."},
      {"pf:home/user/dir/", "..................."},
      {"pf:home/user/caf\xe9", ".............x....."},
  };
  for (const auto& c : cases) {
    // A mask of the wrong length is a mistake in the table itself, so it ends the test before any
    // comparison.
    ASSERT_EQ(c.mask.size(), STYLE_PATHS.size()) << c.pattern;
    auto p = parse_pattern(c.pattern);
    std::string got;
    for (const auto& path : STYLE_PATHS) got.push_back(p->match(path) ? 'x' : '.');
    EXPECT_EQ(got, c.mask) << c.pattern << " (prepared: " << p->pattern() << ")";
    // The pattern is freshly parsed, so its count starts at zero and must rise by one per matching
    // path, here for pf as well. Inside a matcher pf patterns are not counted.
    EXPECT_EQ(p->match_count(), static_cast<std::uint64_t>(std::count(got.begin(), got.end(), 'x')));
  }
}

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------

std::string error_of(const std::function<void()>& f) {
  // Only usage errors are turned into text. Another exception type leaves the function and fails
  // the test, so a message compared here also proves the type.
  try {
    f();
  } catch (const ArgumentTypeError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(PatternsParse, SelectorRecognition) {
  struct Case {
    std::string text;
    PatternClass cls;
    std::string orig;
  };
  using PC = PatternClass;
  const std::vector<Case> cases = {
      {"fm:aa:something/*", PC::FnmatchPattern, "aa:something/*"},
      {"sh:x", PC::ShellPattern, "x"},
      {"re:", PC::RegexPattern, ""},
      {"pp:/a", PC::PathPrefixPattern, "/a"},
      {"pf:a", PC::PathFullPattern, "a"},
      {"a-:b", PC::FnmatchPattern, "a-:b"},   // "-" is not a letter
      {"ab", PC::FnmatchPattern, "ab"},
      {"a:b", PC::FnmatchPattern, "a:b"},
      {"\xc3\xa9:x", PC::FnmatchPattern, "\xc3\xa9:x"},  // two characters only
      {"\xff\xfe:x", PC::FnmatchPattern, "\xff\xfe:x"},  // undecodable bytes are no letters
  };
  for (const auto& c : cases) {
    auto p = parse_pattern(c.text);
    EXPECT_EQ(p->pattern_class(), c.cls) << c.text;
    EXPECT_EQ(p->pattern_orig(), c.orig) << c.text;
    EXPECT_TRUE(p->recurse_dir());
  }
  // The second argument is the style for text without a selector, the third sets whether an
  // excluded directory may still be entered; it is true when left out.
  EXPECT_EQ(parse_pattern("x", PatternClass::RegexPattern)->pattern_class(), PatternClass::RegexPattern);
  EXPECT_FALSE(parse_pattern("x", PatternClass::ShellPattern, false)->recurse_dir());

  // Text that has the form of a selector but names no style is an error, not a pattern in the
  // default style. Names are case-sensitive, digits count like letters, and two non-ASCII letters
  // qualify although they take six bytes.
  for (const auto& [text, msg] : std::vector<std::pair<std::string, std::string>>{
           {"aa:something/*", "Unknown pattern style: aa"},
           {"FM:x", "Unknown pattern style: FM"},
           {"1x:foo", "Unknown pattern style: 1x"},
           {"\xe6\x97\xa5\xe6\x9c\xac:x", "Unknown pattern style: \xe6\x97\xa5\xe6\x9c\xac"},
       }) {
    EXPECT_EQ(error_of([&] { parse_pattern(text); }), msg) << text;
  }
  EXPECT_EQ(error_of([] { get_pattern_class("xx"); }), "Unknown pattern style: xx");
}

TEST(PatternsParse, InvalidRegularExpressionIsAUsageErrorNamingThePattern) {
  // The expression has 15 characters, so the reported place is its end, where the parenthesis is
  // missed, and not the place where it was opened.
  const std::string msg = error_of([] { parse_pattern("re:^home/(unclosed"); });
  EXPECT_EQ(msg, "Invalid regular expression in pattern 're:^home/(unclosed': missing closing parenthesis "
                 "(at character 15)");
  // Also when re is only the default style of the context.
  EXPECT_NE(error_of([] { parse_inclexcl_command("- [z-a]", PatternClass::RegexPattern); })
                .find("pattern 're:[z-a]'"),
            std::string::npos);
}

TEST(PatternsParse, InclExclCommandLines) {
  // Which fields are checked depends on the command: root rows ignore cls and recurse, and style
  // rows ignore recurse. Those hold filler values.
  struct Case {
    std::string line;
    IECommand cmd;
    std::string value;  // root path, style prefix or pattern_orig
    PatternClass cls;   // pattern class (patterns only)
    bool recurse;
  };
  using PC = PatternClass;
  using IE = IECommand;
  // The first character is the command, and blanks after it are optional. Blanks at the end belong
  // to the value, as "foo bar " shows, since trimming lines is done elsewhere. "#" has no meaning
  // after a command. Without a selector the style is sh, and only "!" turns recursion off.
  const std::vector<Case> cases = {
      {"-foo", IE::Exclude, "foo", PC::ShellPattern, true},
      {"- foo", IE::Exclude, "foo", PC::ShellPattern, true},
      {"-\t  foo bar ", IE::Exclude, "foo bar ", PC::ShellPattern, true},
      {"! foo", IE::ExcludeNoRecurse, "foo", PC::ShellPattern, false},
      {"+ pf:a/b", IE::Include, "a/b", PC::PathFullPattern, true},
      {"+ fm:*.c", IE::Include, "*.c", PC::FnmatchPattern, true},
      {"- # not a comment", IE::Exclude, "# not a comment", PC::ShellPattern, true},
      {"R /home", IE::RootPath, "/home", PC::ShellPattern, true},
      {"r/home ", IE::RootPath, "/home ", PC::ShellPattern, true},
      {"P re", IE::PatternStyle, "re", PC::RegexPattern, true},
      {"p pp", IE::PatternStyle, "pp", PC::PathPrefixPattern, true},
  };
  for (const auto& c : cases) {
    CmdTuple t = parse_inclexcl_command(c.line);
    EXPECT_EQ(t.cmd, c.cmd) << c.line;
    // The command decides what the tuple holds, so it has to be looked at before one of the three
    // accessors is used.
    if (c.cmd == IE::RootPath) {
      EXPECT_EQ(t.root_path(), c.value) << c.line;
    } else if (c.cmd == IE::PatternStyle) {
      EXPECT_EQ(t.pattern_class(), c.cls) << c.line;
      EXPECT_EQ(pattern_class_prefix(t.pattern_class()), c.value);
    } else {
      EXPECT_EQ(t.pattern()->pattern_orig(), c.value) << c.line;
      EXPECT_EQ(t.pattern()->pattern_class(), c.cls) << c.line;
      EXPECT_EQ(t.pattern()->recurse_dir(), c.recurse) << c.line;
    }
  }
  EXPECT_EQ(parse_inclexcl_command("- foo", PC::FnmatchPattern).pattern()->pattern_class(), PC::FnmatchPattern);
}

TEST(PatternsParse, InclExclCommandErrors) {
  const std::string start = "A pattern/command must start with any of: -, !, +, R, r, P, p";
  // A blank before the command is an error at this level; pattern files accept it because their
  // lines are trimmed first. A value of blanks alone counts as missing. "P" wants exactly a style
  // name, so "fmx" and "fm:" fail, with a wording that differs from that for an unknown selector
  // in a pattern.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "A pattern/command must not be empty."},
      {"x foo", start},
      {" - foo", start},
      {"#comment", start},
      {"-", "A pattern/command must have a value part."},
      {"+ \t ", "A pattern/command must have a value part."},
      {"R", "A pattern/command must have a value part."},
      {"P xx", "Invalid pattern style: xx"},
      {"P fmx", "Invalid pattern style: fmx"},
      {"P fm:", "Invalid pattern style: fm:"},
      {"- xx:foo", "Unknown pattern style: xx"},
  };
  for (const auto& [line, msg] : cases) EXPECT_EQ(error_of([&] { parse_inclexcl_command(line); }), msg) << line;
}

TEST(PatternsParse, ExcludePatternNeverRecursesAndDefaultsToFm) {
  // Unlike a line of a pattern file, which defaults to sh, this takes the whole text as a pattern,
  // defaults to fm and sets the command that forbids descending.
  CmdTuple t = parse_exclude_pattern("*.o");
  EXPECT_EQ(t.cmd, IECommand::ExcludeNoRecurse);
  EXPECT_EQ(t.pattern()->pattern_class(), PatternClass::FnmatchPattern);
  EXPECT_FALSE(t.pattern()->recurse_dir());
  EXPECT_EQ(parse_exclude_pattern("sh:*.o").pattern()->pattern_class(), PatternClass::ShellPattern);
  EXPECT_EQ(error_of([] { parse_exclude_pattern("zz:x"); }), "Unknown pattern style: zz");
}

TEST(PatternsParse, CleanLines) {
  // Trimming comes before the test for "#", so an indented comment is dropped too, while a "#"
  // inside a line stays. Non-ASCII blanks such as the no-break space are trimmed as well, and a
  // line made only of them vanishes. Undecodable bytes are content and are kept.
  const std::vector<std::string> lines = {"  a  ",     "",      "   ",  "# comment", "   # indented comment",
                                          "b # c\r",   "\t\xc2\xa0 d \xe3\x80\x80", "\xff e \xff",
                                          "\xe2\x80\x80"};
  const std::vector<std::string> expected = {"a", "b # c", "d", "\xff e \xff"};
  EXPECT_EQ(clean_lines(lines), expected);
}

TEST(PatternsParse, PatternFileRootsStylesAndCommands) {
  std::vector<std::string> roots;
  std::vector<CmdTuple> cmds;
  // "P" changes the style for the lines after it until the next "P", and the style in force at the
  // end is returned. A selector on a line overrides it for that line only: "! sh:x/y" is sh under
  // "P fm". Roots go to their own list and add no command.
  const PatternClass end = load_pattern_file(
      {"# a comment", "", "P fm", "R /home/bobby", "  - home/bobby/junk  ", "r relative/root", "! sh:x/y",
       "+ pf:keep", "P re", "- \\.bak$"},
      roots, cmds);
  EXPECT_EQ(end, PatternClass::RegexPattern);
  EXPECT_EQ(roots, (std::vector<std::string>{"/home/bobby", "relative/root"}));
  // An ASSERT, because the checks below index the vector.
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[0].cmd, IECommand::Exclude);
  EXPECT_EQ(cmds[0].pattern()->pattern_class(), PatternClass::FnmatchPattern);
  EXPECT_EQ(cmds[0].pattern()->pattern_orig(), "home/bobby/junk");
  EXPECT_EQ(cmds[1].cmd, IECommand::ExcludeNoRecurse);
  EXPECT_EQ(cmds[1].pattern()->pattern_class(), PatternClass::ShellPattern);
  EXPECT_EQ(cmds[2].cmd, IECommand::Include);
  EXPECT_EQ(cmds[2].pattern()->pattern_class(), PatternClass::PathFullPattern);
  EXPECT_EQ(cmds[3].pattern()->pattern_class(), PatternClass::RegexPattern);

  // Every error of a single line stops the whole file.
  roots.clear();
  cmds.clear();
  EXPECT_EQ(error_of([&] { load_pattern_file({"- a", "P zz"}, roots, cmds); }), "Invalid pattern style: zz");
}

TEST(PatternsParse, ExcludeFileLinesAreAlwaysPatterns) {
  std::vector<CmdTuple> pats;
  // No line is read as a command here: "- foo", "+bar" and "R x" are patterns including their
  // first characters. Trimming, comments and selectors work as in pattern files.
  load_exclude_file({"# comment", "- foo", "+bar", "  sh:x/  ", "", "R x"}, pats);
  ASSERT_EQ(pats.size(), 4u);
  EXPECT_EQ(pats[0].pattern()->pattern_orig(), "- foo");
  EXPECT_EQ(pats[1].pattern()->pattern_orig(), "+bar");
  EXPECT_EQ(pats[2].pattern()->pattern_class(), PatternClass::ShellPattern);
  EXPECT_EQ(pats[2].pattern()->pattern(), "x/**/*/");
  EXPECT_EQ(pats[3].pattern()->pattern_orig(), "R x");
  for (const auto& p : pats) {
    EXPECT_EQ(p.cmd, IECommand::ExcludeNoRecurse);
    EXPECT_FALSE(p.pattern()->recurse_dir());
  }
  EXPECT_EQ(error_of([&] { load_exclude_file({"ok", "qq:x"}, pats); }), "Unknown pattern style: qq");
}

// ---------------------------------------------------------------------------
// Files and option actions
// ---------------------------------------------------------------------------

class PatternsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vorn-patterns-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // Binary mode keeps "\r\n" as given. The temporary stream is closed at the end of the
    // statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(PatternsFiles, ReadLinesHandlesAllLineEnds) {
  // "\n", "\r\n" and a lone "\r" each end a line. After "d" two "\r\n" follow each other and yield
  // the empty line. The last line counts without a line end, and the byte 0xff passes through
  // unchanged.
  const auto path = write("f", "a\nb\r\nc\rd\r\n\r\ne\xff\nlast");
  EXPECT_EQ(read_lines(path), (std::vector<std::string>{"a", "b", "c", "d", "", "e\xff", "last"}));
  // An empty file has no lines, and a final line end starts no further one: "x\n" is one line.
  EXPECT_EQ(read_lines(write("g", "")), std::vector<std::string>{});
  EXPECT_EQ(read_lines(write("h", "x\n")), std::vector<std::string>{"x"});
  // A "\r\n" split between two reads is one line end.
  const std::string first(65535, 'a');
  // 65535 letters and the "\r" fill exactly 65536 bytes, so a boundary at 64 KiB falls between
  // "\r" and "\n".
  EXPECT_EQ(read_lines(write("split", first + "\r\nb")), (std::vector<std::string>{first, "b"}));
  // Here the boundary falls between two "\r". The first ends the long line by itself, and the
  // second joins the "\n" to end an empty line.
  EXPECT_EQ(read_lines(write("split2", first + "\r\r\nb")), (std::vector<std::string>{first, "", "b"}));
}

TEST_F(PatternsFiles, UnreadableFileIsAnErrorWithTheSystemMessage) {
  const std::string missing = dir_ + "/missing";
  std::vector<CmdTuple> pats;
  std::vector<std::string> paths;
  // Both readers go through the same checks, so their messages and exit codes cannot drift apart.
  for (auto f : std::vector<std::function<void()>>{[&] { read_exclude_file(missing, pats); },
                                                   [&] { read_pattern_file(missing, paths, pats); }}) {
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.get_message(), "Error: [Errno 2] No such file or directory: '" + missing + "'");
      EXPECT_EQ(e.exit_mcode(), 2);
    }
  }
  // On Linux a directory can be opened for reading but not read, so a check at opening time alone
  // would not catch it.
  EXPECT_THROW(read_exclude_file(dir_, pats), Error);  // a directory
}

TEST_F(PatternsFiles, EndlessInputIsRefusedNotSwallowed) {
  std::vector<CmdTuple> pats;
  try {
    // The device delivers zero bytes without a line end, so a reader without a limit would collect
    // one line until memory ran out.
    read_exclude_file("/dev/zero", pats);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("/dev/zero: line 1 is longer than"), std::string::npos) << e.what();
  }
  // The limit applies to the text without its line end: a line of exactly MAX_PATTERN_LINE bytes
  // plus "\n" passes, and one byte more fails even with no line end.
  EXPECT_NO_THROW(read_exclude_file(write("long", std::string(MAX_PATTERN_LINE, 'a') + "\n"), pats));
  EXPECT_THROW(read_exclude_file(write("toolong", std::string(MAX_PATTERN_LINE + 1, 'a')), pats), Error);
}

TEST_F(PatternsFiles, EachPatternFileStartsAtShellStyle) {
  // The "P fm" of this file must not reach the second one. Both reads append to the same two
  // vectors, so the patterns can be compared by position.
  const auto first = write("first", "P fm\nR /home/bobby\n- home/bobby/junk\n");
  const auto second = write("second", "- home/*/junk\n");
  std::vector<std::string> paths;
  std::vector<CmdTuple> pats;
  read_pattern_file(first, paths, pats);
  read_pattern_file(second, paths, pats);
  EXPECT_EQ(paths, std::vector<std::string>{"/home/bobby"});
  ASSERT_EQ(pats.size(), 2u);
  EXPECT_EQ(pats[0].pattern()->pattern_class(), PatternClass::FnmatchPattern);
  EXPECT_EQ(pats[1].pattern()->pattern_class(), PatternClass::ShellPattern);
}

TEST_F(PatternsFiles, OptionActionsKeepCommandLineOrder) {
  // One entry is there from the start, to show that options add roots behind the given paths and
  // do not replace them.
  std::vector<std::string> paths = {"given/path"};
  std::vector<CmdTuple> pats;
  pats.push_back(parse_exclude_pattern("first"));                 // -e first
  // The style would last only for this one call, which is why "- second" is still sh and not a
  // regular expression.
  option_pattern("P re", paths, pats);                             // accepted, no effect
  option_pattern("- second", paths, pats);                         // still sh
  read_exclude_file(write("ex", "third\n# c\n\nfourth\n"), pats);  // --exclude-from
  option_pattern("R /root", paths, pats);
  read_pattern_file(write("pf", "+ fifth\nR /srv\n"), paths, pats);
  EXPECT_EQ(paths, (std::vector<std::string>{"given/path", "/root", "/srv"}));
  std::vector<std::string> names;
  for (const auto& p : pats) names.push_back(p.pattern()->pattern_orig());
  // Patterns from single options and from files end up in one list in the order of the calls. That
  // order matters because the first match decides.
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "third", "fourth", "fifth"}));
  EXPECT_EQ(pats[1].pattern()->pattern_class(), PatternClass::ShellPattern);
  EXPECT_EQ(error_of([&] { option_pattern("", paths, pats); }), "A pattern/command must not be empty.");
  EXPECT_EQ(error_of([&] { option_pattern("P xy", paths, pats); }), "Invalid pattern style: xy");
}

// ---------------------------------------------------------------------------
// Matcher
// ---------------------------------------------------------------------------

std::vector<CmdTuple> excludes(std::initializer_list<std::string> values) {
  std::vector<CmdTuple> out;
  for (const auto& v : values) out.push_back(parse_exclude_pattern(v));
  return out;
}

TEST(PatternsMatcher, ExcludeOptionsForCreate) {
  PatternMatcher m = build_create_matcher(excludes({"*.o", "home/*/junk", "home/user/cache/"}));
  // The value belongs to the latest match() call, so it is empty before the first one.
  EXPECT_FALSE(m.recurse_dir().has_value());
  struct Case {
    std::string path;
    bool included;
  };
  for (const auto& c : std::vector<Case>{{"/home/user/file.o", false},
                                         {"/home/user/file.o/inside", false},
                                         {"/home/user/file.odt", true},
                                         {"/home/user/junk", false},
                                         {"/home/user/subdir/junk", false},
                                         {"/home/user/importantjunk", true},
                                         {"/home/user/cache", true},
                                         {"/home/user/cache/x", false}}) {
    EXPECT_EQ(m.match(c.path), std::optional<bool>(c.included)) << c.path;
    // --exclude never allows descending into what it excludes.
    EXPECT_EQ(*m.recurse_dir(), c.included) << c.path;
  }
}

TEST(PatternsMatcher, ShellStyleExclusionsAllowDescentUnlessBang) {
  std::vector<std::string> roots;
  std::vector<CmdTuple> cmds;
  // "-" leaves descending allowed so that a later rule could include something deeper, while "!"
  // forbids it. The "+" line comes too late here, since the "-" above it already covers the whole
  // subtree.
  load_pattern_file({"- home/*/junk", "! home/*/trash", "+ home/*/junk/keep"}, roots, cmds);
  PatternMatcher m = build_create_matcher(cmds);
  EXPECT_EQ(m.match("home/user/junk"), false);
  EXPECT_EQ(m.recurse_dir(), true);
  EXPECT_EQ(m.match("home/user/subdir/junk"), true);  // "*" stays in one component
  EXPECT_EQ(m.match("home/user/trash"), false);
  EXPECT_EQ(m.recurse_dir(), false);
  // First match wins: the later "+" never sees what "-" already matched.
  EXPECT_EQ(m.match("home/user/junk/keep"), false);
  EXPECT_EQ(m.match("home/user/other"), true);
  // No rule matched "home/user/other", so the fallback included it and recursion takes its default
  // value.
  EXPECT_EQ(m.recurse_dir(), PatternMatcher::recurse_dir_default);
}

TEST(PatternsMatcher, FullPathPatternsWinAndTheLastOneDecides) {
  std::vector<std::string> roots;
  std::vector<CmdTuple> cmds;
  // pf entries are looked up in a table before the ordered list, so "root/file.ext" is included
  // although "fm:root" comes first. Both spellings of "root/twice" are normalised to one key, and
  // the later command replaces the earlier one.
  load_pattern_file({"- fm:root", "+ pf:root/file.ext", "- pf:root/twice", "+ pf:/root/twice/", "! pf:root/no"},
                    roots, cmds);
  PatternMatcher m;
  m.add_inclexcl(cmds);
  EXPECT_FALSE(m.empty());
  EXPECT_EQ(m.match("root/file.ext"), true);
  EXPECT_EQ(m.recurse_dir(), true);
  EXPECT_EQ(m.match("/root/file.ext"), true);
  // The table holds exact paths, so this one is not found and goes on to "fm:root", which excludes
  // it. It is the single match counted for that pattern at the end.
  EXPECT_EQ(m.match("root/file.ext2"), false);
  EXPECT_EQ(m.match("root/twice"), true);
  EXPECT_EQ(m.match("root/no"), false);
  EXPECT_EQ(m.recurse_dir(), false);
  EXPECT_EQ(m.match("elsewhere"), std::nullopt);  // no fallback
  // pf patterns decided by the map are never counted.
  EXPECT_EQ(cmds[1].pattern()->match_count(), 0u);
  EXPECT_EQ(cmds[0].pattern()->match_count(), 1u);
}

TEST(PatternsMatcher, ManyFullPathPatterns) {
  // Enough patterns to make the table grow several times; every third one
  // is given again later with the opposite command, which must replace it.
  PatternMatcher m(std::nullopt);
  // The second loop replaces 1667 of the 5000 entries, numbers 0, 3, 6 and so on. Its patterns
  // have a leading separator and must still hit the same keys.
  constexpr int N = 5000;
  for (int k = 0; k < N; ++k) m.add({parse_pattern("pf:dir/" + std::to_string(k))}, IECommand::Include);
  for (int k = 0; k < N; k += 3) m.add({parse_pattern("pf:/dir/" + std::to_string(k))}, IECommand::Exclude);
  for (int k = 0; k < N; ++k) {
    const std::string path = "dir/" + std::to_string(k);
    // ASSERT ends the test at the first wrong entry instead of printing thousands of failures. The
    // lookup with an added "x" checks that a longer path sharing the start of an entry is not
    // taken for it.
    ASSERT_EQ(m.match(path), k % 3 != 0) << path;
    ASSERT_EQ(m.match("/" + path + "x"), std::nullopt) << path;
  }
  EXPECT_EQ(m.match("dir"), std::nullopt);
  EXPECT_EQ(m.match(""), std::nullopt);
}

TEST(PatternsMatcher, LeadingSeparatorsOfPathsAreIgnored) {
  // The fallback is false, so a false below means that no include pattern matched, not that
  // something was excluded.
  PatternMatcher m(false);
  m.add({parse_pattern("re:^home/"), parse_pattern("re:^/etc")}, IECommand::Include);
  EXPECT_EQ(m.match("///home/x"), true);
  EXPECT_EQ(m.match("/etc/passwd"), false);  // "^/" can never match
}

TEST(PatternsMatcher, ReadingCommandsIncludePathsAndWarnings) {
  // extract -e home/user/secret home/user home/user/secret pf:home/other nothing/here
  PatternMatcher m = build_matcher(excludes({"home/user/secret"}),
                                   {"home/user", "home/user/secret", "pf:home/other", "nothing/here"});
  // Once include paths are given, whatever they do not cover is left out.
  EXPECT_EQ(m.fallback(), false);
  EXPECT_EQ(m.match("home/user/a"), true);
  EXPECT_EQ(m.match("home/user/secret"), false);  // options before include paths
  EXPECT_EQ(m.match("home/user/secret/b"), false);
  // An include path without a selector covers whole components, so "home/user" does not take in
  // "home/userx".
  EXPECT_EQ(m.match("home/userx"), false);
  EXPECT_EQ(m.match("etc/passwd"), false);
  EXPECT_EQ(m.include_patterns().size(), 4u);
  // "home/user" was matched by "home/user/a". "home/user/secret" counts as unmatched because the
  // exclusion decided those paths first and the include pattern was never tried.
  const auto unmatched = m.get_unmatched_include_patterns();
  ASSERT_EQ(unmatched.size(), 2u);  // pf is never counted, so never reported
  EXPECT_EQ(unmatched[0]->pattern_orig(), "home/user/secret");
  EXPECT_EQ(unmatched[1]->pattern_orig(), "nothing/here");
  const auto warnings = unmatched_include_warnings(m);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1].get_message(), "Include pattern 'nothing/here' never matched.");
  EXPECT_EQ(warnings[1].exit_mcode(), 101);
}

TEST(PatternsMatcher, WithoutPatternsOrPathsEverythingMatches) {
  PatternMatcher m = build_matcher({}, {});
  EXPECT_TRUE(m.empty());
  // With no include paths the fallback turns to true, so an empty command line selects everything.
  EXPECT_EQ(m.fallback(), true);
  EXPECT_EQ(m.match("anything"), true);
  EXPECT_EQ(m.recurse_dir(), true);
  EXPECT_TRUE(m.get_unmatched_include_patterns().empty());
}

TEST(PatternsMatcher, BadIncludePathIsAnErrorOfTheCommand) {
  // The first has an unknown selector, the second a broken expression. Both follow a good path, so
  // every path has to be checked and not just the first.
  for (const std::string bad : {"xx:foo", "re:(("}) {
    try {
      build_matcher({}, {"ok", bad});
      ADD_FAILURE() << bad;
    } catch (const ArgumentTypeError&) {
      // This handler stands before the general one, so the wrong error type is noticed even where
      // it could also be caught as Error.
      ADD_FAILURE() << "usage error for " << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.exit_mcode(), 2);
    }
  }
}

TEST(PatternsMatcher, RejectsEntriesWithoutPattern) {
  PatternMatcher m;
  // Only include and exclude commands carry a pattern. A root path or a null pattern is a caller's
  // mistake, and is refused when added rather than met later in match().
  EXPECT_THROW(m.add({parse_pattern("x")}, IECommand::RootPath), std::invalid_argument);
  EXPECT_THROW(m.add_inclexcl({parse_inclexcl_command("R /x")}), std::invalid_argument);
  EXPECT_THROW(m.add({nullptr}, IECommand::Include), std::invalid_argument);
}

TEST(PatternsMatcher, ExpressionGivingUpIsAnError) {
  PatternMatcher m(true);
  // A run of 60 letters can be split into "a" and "aa" in about 2.5 trillion ways, and the final
  // "b" makes all of them fail. The engine has to give up at some point. That must surface as an
  // error: treated as "no match", the fallback of true would include a path the rule may have
  // excluded.
  m.add({parse_pattern("re:(a|aa)+$")}, IECommand::Exclude);
  EXPECT_THROW(m.match(std::string(60, 'a') + "b"), Error);
}

// A realistic rule set: one pattern file mixing styles and roots.
const char* const WORKSTATION_PATTERNS = R"(# workstation backup
R /home
R /etc

# keep one vendored tree, drop all the others
+ home/alice/projects/keep/**/node_modules
- **/node_modules
- **/*.pyc
- home/*/.cache
! home/*/.local/share/Trash
- re:\.(tmp|swp)$

# alice's music: only the flac files
+ fm:home/alice/music/*.flac
- pp:home/alice/music

P fm
- home/*/Downloads/*.iso
+ pf:home/bob/Downloads/debian.iso
+ pp:home/bob/vm/README
! pp:home/bob/vm

P re
- ^etc/ssl/private/
- ^etc/.*\.(bak|old)$
)";

TEST_F(PatternsFiles, RealisticPatternFileForCreate) {
  std::vector<std::string> roots;
  std::vector<CmdTuple> pats;
  read_pattern_file(write("rules", WORKSTATION_PATTERNS), roots, pats);
  EXPECT_EQ(roots, (std::vector<std::string>{"/home", "/etc"}));
  // Six patterns stand in the first block, two for the music, four after "P fm" and two after "P
  // re". The R and P lines add none.
  EXPECT_EQ(pats.size(), 14u);
  PatternMatcher m = build_create_matcher(pats);

  struct Case {
    std::string path;
    bool included;
    bool recurse;
  };
  // "debian.iso" is included although the "*.iso" rule stands before it, because its pf entry is
  // looked up first. "vm/README" is included by plain order, as its line precedes the "!" rule.
  // Below "Trash" nothing matches earlier, so files there carry the same ban on descending.
  // "/srv/data" lies under no root yet is included: the roots do not limit the matcher.
  const std::vector<Case> cases = {
      {"/home", true, true},
      {"/home/alice", true, true},
      {"/home/alice/.bashrc", true, true},
      {"/home/alice/.cache", false, true},
      {"/home/alice/.cache/thumbnails/x.png", false, true},
      {"/home/alice/.local/share/Trash", false, false},
      {"/home/alice/.local/share/Trash/files/old.txt", false, false},
      {"/home/alice/.local/share/recently-used.xbel", true, true},
      {"/home/alice/projects/web/node_modules", false, true},
      {"/home/alice/projects/web/node_modules/left-pad/index.js", false, true},
      {"/home/alice/projects/web/src/app.js", true, true},
      {"/home/alice/projects/keep/node_modules", true, true},
      {"/home/alice/projects/keep/vendor/node_modules/x.js", true, true},
      {"/home/alice/projects/keep/src/main.py", true, true},
      {"/home/alice/projects/keep/src/main.pyc", false, true},
      {"/home/alice/tool.pyc", false, true},
      {"/home/alice/notes.txt.swp", false, true},
      {"/home/alice/notes.txt", true, true},
      {"/home/alice/build.tmp/output", true, true},  // "$": only the name itself
      {"/home/alice/music", false, true},
      {"/home/alice/music/song.flac", true, true},
      {"/home/alice/music/album/track01.flac", true, true},  // fm "*" crosses "/"
      {"/home/alice/music/song.mp3", false, true},
      {"/home/alice/music/cover.flac.jpg", false, true},
      {"/home/bob/Downloads/ubuntu.iso", false, true},
      {"/home/bob/Downloads/debian.iso", true, true},
      {"/home/bob/Downloads/sub/other.iso", false, true},
      {"/home/bob/Downloads/readme.txt", true, true},
      {"/home/bob/vm", false, false},
      {"/home/bob/vm/README", true, true},
      {"/home/bob/vm/disk.qcow2", false, false},
      {"/home/bob/.cache", false, true},
      {"/home/bob/.cache2", true, true},
      {"/etc", true, true},
      {"/etc/passwd", true, true},
      {"/etc/ssl/private", true, true},  // the expression wants a "/" after it
      {"/etc/ssl/private/key.pem", false, true},
      {"/etc/ssl/certs/ca.pem", true, true},
      {"/etc/fstab.bak", false, true},
      {"/etc/apt/sources.list.old", false, true},
      {"/etc/fstab.bakery", true, true},
      {"/home/carol/caf\xc3\xa9/menu.tmp", false, true},
      {"/home/carol/caf\xe9/node_modules", false, true},
      {"/home/carol/caf\xe9/.cache", true, true},
      {"/home/carol/.cache", false, true},
      {"/home/alice/projects/keep/node_modules/a.pyc", true, true},  // first match wins
      {"/home//alice/.cache", true, true},                           // paths are not normalised
      {"/home/alice/Music", true, true},                             // case matters
      {"/srv/data", true, true},
      {"home/alice/.cache", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.match(c.path), std::optional<bool>(c.included)) << c.path;
    // Recursion is checked right after the match of the same path, as the next match() overwrites
    // it.
    EXPECT_EQ(m.recurse_dir(), std::optional<bool>(c.recurse)) << c.path;
  }
}

TEST_F(PatternsFiles, RealisticPatternFileForExtract) {
  std::vector<std::string> roots;
  std::vector<CmdTuple> pats;
  read_pattern_file(write("rules", WORKSTATION_PATTERNS), roots, pats);
  // The rules of the file are tried before these three include paths. "home/alice/.cache/x" is
  // therefore excluded although it lies under an included path, and "debian.iso" is included by
  // its pf rule although no include path covers it.
  PatternMatcher m = build_matcher(pats, {"home/alice", "sh:etc/*", "home/dave"});
  const std::vector<std::pair<std::string, bool>> cases = {
      {"home/alice/notes.txt", true},   {"home/alice/.cache/x", false}, {"home/alice/music/a.flac", true},
      {"etc/passwd", true},             {"etc/ssl/certs/ca.pem", true}, {"etc/fstab.bak", false},
      {"home/bob/Downloads/debian.iso", true}, {"home/bob/notes", false}, {"srv/data", false},
  };
  for (const auto& [path, included] : cases) EXPECT_EQ(m.match(path), included) << path;
  const auto warnings = unmatched_include_warnings(m);
  // The warnings are read after the matches because they rest on the counts: the first two include
  // paths were hit by "notes.txt" and "etc/passwd", and nothing under "home/dave" was tried.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].get_message(), "Include pattern 'home/dave' never matched.");
}

}  // namespace
}  // namespace vorn
