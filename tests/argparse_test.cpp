/*
 * Builds small parsers, feeds them argument vectors and compares either the values in the
 * resulting record or the exact text of the usage error. Accepted and refused command lines can
 * share one table because usage_error turns both outcomes into a string. The later tests nest
 * parsers into a command tree and register the common options on it. There the order matters: the
 * options are added to each parser first, then the line is parsed, and only then does resolve
 * merge what the levels stored.
 */
#include <gtest/gtest.h>

#include "archiver/argparse.h"
#include "archiver/common_options.h"
#include "helpers/errors.h"

namespace vorn {
namespace {

// Gives the error text, or the marker "<no error>" when parse returns normally, so a case that
// should pass is compared like one that should fail. Only UsageError is caught; an exception of
// another type leaves the helper and fails the test that called it.
std::string usage_error(const ArgumentParser& p, const std::vector<std::string>& argv) {
  try {
    p.parse(argv);
  } catch (const UsageError& e) {
    return e.what();
  }
  return "<no error>";
}

// One parser with a sample of each option shape, built anew for every test since gtest constructs
// a fixture object per test. --exclude and --exclude-from share a prefix deliberately: the
// abbreviation test depends on it.
class ParserTest : public ::testing::Test {
 protected:
  ParserTest() : p("vorn create") {
    p.flag({"-s", "--stats"}, "stats", "print statistics");
    p.flag({"-n", "--dry-run"}, "dry_run", "do nothing");
    // The converter's result is stored as a long long, which is the type readers must ask for. The
    // last argument is the type name that appears in "invalid int value: 'x'".
    p.option({"--lock-wait"}, "lock_wait", "SECONDS", "wait", convert_int, "int");
    p.append_option({"-e", "--exclude"}, "excludes", "PATTERN", "exclude");
    p.append_option({"--exclude-from"}, "exclude_files", "FILE", "exclude from file");
    ArgDef filter;
    filter.flags = {"--filter"};
    filter.dest = "output_filter";
    // With this action a second use of the option is an error, whichever way its value is
    // attached: "--filter A --filter=M" is refused.
    filter.action = Action::Highlander;
    filter.metavar = "STATUSCHARS";
    p.add(filter);
    ArgDef comp;
    comp.flags = {"-C", "--compression"};
    comp.dest = "compression";
    comp.choices = {"lz4", "zstd"};
    p.add(comp);
    // Declaration order decides who gets which word: the first free word becomes the location and
    // the later ones the paths.
    p.positional("location", NArgs::One, "ARCHIVE", "archive");
    p.positional("paths", NArgs::ZeroOrMore, "PATH", "paths");
  }
  ArgumentParser p;
};

TEST_F(ParserTest, OptionsAndPositionalsIntermixed) {
  // "-ey" is -e with the value y attached, while "-sn" is two flags in one word. The three
  // spellings of exclude add to one list in command line order, giving x, y, z. The paths p1 and
  // p2 are collected although an option stands between them.
  Args a = p.parse({"-s", "repo::a", "p1", "--exclude", "x", "p2", "-ey", "--exclude=z", "--lock-wait=5", "-sn"});
  EXPECT_TRUE(a.flag("stats"));
  EXPECT_TRUE(a.flag("dry_run"));
  EXPECT_EQ(a.get<std::string>("location"), "repo::a");
  EXPECT_EQ(a.get<std::vector<std::string>>("paths"), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(a.get<std::vector<std::string>>("excludes"), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(std::any_cast<long long>(a.values().at("lock_wait")), 5);
}

TEST_F(ParserTest, DoubleDashEndsOptions) {
  // After "--" even "-e", which would otherwise demand a value, is an ordinary path.
  Args a = p.parse({"r::a", "--", "--stats", "-e"});
  EXPECT_FALSE(a.flag("stats"));
  EXPECT_EQ(a.get<std::vector<std::string>>("paths"), (std::vector<std::string>{"--stats", "-e"}));
}

TEST_F(ParserTest, UniquePrefixesAreAccepted) {
  Args a = p.parse({"--stat", "--dry", "r::a"});
  EXPECT_TRUE(a.flag("stats"));
  EXPECT_TRUE(a.flag("dry_run"));
  // "--exclude-f" fits only --exclude-from, but "--excl" fits two options and is refused with both
  // named. The full word --exclude is also a prefix of --exclude-from, yet an exact match is not
  // ambiguous, as the other tests use it freely.
  EXPECT_EQ(usage_error(p, {"--exclude-f=x", "r::a"}), "<no error>");
  EXPECT_EQ(usage_error(p, {"--excl", "x", "r::a"}),
            "ambiguous option: --excl could match --exclude, --exclude-from");
}

TEST_F(ParserTest, UsageErrors) {
  // Messages name an option by all its flags joined with "/", and a positional by its metavar. The
  // empty command line reports ARCHIVE alone, because paths is satisfied by zero words.
  struct Case {
    std::vector<std::string> argv;
    const char* message;
  } cases[] = {
      {{}, "the following arguments are required: ARCHIVE"},
      {{"r::a", "--bogus"}, "unrecognized arguments: --bogus"},
      {{"r::a", "--lock-wait"}, "argument --lock-wait: expected one argument"},
      {{"r::a", "--lock-wait", "x"}, "argument --lock-wait: invalid int value: 'x'"},
      {{"r::a", "--filter", "A", "--filter=M"}, "argument --filter: There can be only one."},
      {{"r::a", "-C", "gzip"}, "argument -C/--compression: invalid choice: 'gzip' (choose from 'lz4', 'zstd')"},
      {{"r::a", "--stats=yes"}, "argument -s/--stats: ignored explicit argument 'yes'"},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_error(p, c.argv), c.message);
}

TEST_F(ParserTest, WordsWithABlankAreValuesUnlessTheyStartWithAnOption) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> excludes;
    std::vector<std::string> paths;
  } cases[] = {
      // The value of an option may begin with "-" when it contains a blank.
      {{"r::a", "--exclude", "- /tmp"}, {"- /tmp"}, {}},
      {{"r::a", "-e", "- x y", "p"}, {"- x y"}, {"p"}},
      {{"r::a", "--exclude", "-x y"}, {"-x y"}, {}},
      // So may a positional argument.
      {{"r::a", "- p", "-q r"}, {}, {"- p", "-q r"}},
      // Attached values keep working, blanks or not.
      {{"r::a", "--exclude=- a b"}, {"- a b"}, {}},
      {{"r::a", "-e- a b"}, {"- a b"}, {}},
  };
  for (const auto& c : cases) {
    Args a = p.parse(c.argv);
    // The fallback to an empty list lets cases that never give the option use the same comparison.
    EXPECT_EQ(a.get_or<std::vector<std::string>>("excludes", {}), c.excludes) << c.argv.back();
    EXPECT_EQ(a.get_or<std::vector<std::string>>("paths", {}), c.paths) << c.argv.back();
  }
  EXPECT_EQ(p.parse({"r::a", "--exclude-f=x y"}).get<std::vector<std::string>>("exclude_files"),
            std::vector<std::string>{"x y"});
  // A word without a blank that begins with "-" stays an option.
  EXPECT_EQ(usage_error(p, {"r::a", "-e", "-x"}), "argument -e/--exclude: expected one argument");
}

TEST(Parser, TextDefaultOfAnOptionalPositionalGoesThroughItsType) {
  ArgumentParser p("vorn list");
  std::vector<std::string> converted;
  // The converter logs each text it is handed, so the test can tell when it ran as well as what it
  // returned.
  p.positional("location", NArgs::Optional, "REPOSITORY", "", [&](const std::string& t) -> std::any {
     converted.push_back(t);
     if (t.empty()) throw ArgumentTypeError("Invalid location format: \"\"");
     return std::string("<" + t + ">");
   }).default_value = std::any(std::string());
  EXPECT_EQ(p.parse({"r"}).get<std::string>("location"), "<r>");
  EXPECT_EQ(usage_error(p, {}), "argument REPOSITORY: Invalid location format: \"\"");
  // Exactly two calls: "r" from the first parse, where the default is not converted because a word
  // was given, and the empty default from the second.
  EXPECT_EQ(converted, (std::vector<std::string>{"r", ""}));
  // A default that is not text is stored as it is.
  ArgumentParser q("vorn x");
  q.positional("count", NArgs::Optional, "N", "", convert_int).default_value = std::any(7LL);
  EXPECT_EQ(q.parse({}).get<long long>("count"), 7);
}

TEST(Parser, OptionWithAnOptionalValueTakesOnlyAChoice) {
  ArgumentParser p("vorn recreate");
  // The definition is completed through the returned reference, so these settings reach the parser
  // itself.
  ArgDef& mode = p.option({"--recompress"}, "recompress", "MODE", "");
  mode.nargs = NArgs::Optional;
  mode.choices = {"never", "if-different", "always"};
  // Used when the option appears without a value; default_value applies when it does not appear at
  // all.
  mode.const_value = std::any(std::string("if-different"));
  mode.default_value = std::any(std::string("never"));
  p.flag({"-s"}, "stats", "");
  p.positional("location", NArgs::Optional, "ARCHIVE", "").default_value = std::any(std::string());
  p.positional("paths", NArgs::ZeroOrMore, "PATH", "");
  struct Case {
    // In "--recompress r::a" the next word is not one of the choices, so it is left for the
    // location and the mode becomes "if-different". With "always r::a" the first word is a choice
    // and is consumed.
    std::vector<std::string> argv;
    const char* mode;
    const char* location;
  };
  const Case cases[] = {
      {{"r::a"}, "never", "r::a"},
      {{"--recompress", "r::a"}, "if-different", "r::a"},
      {{"--recompress", "always", "r::a"}, "always", "r::a"},
      {{"r::a", "--recompress"}, "if-different", "r::a"},
      {{"--recompress", "-s", "r::a"}, "if-different", "r::a"},
      {{"--recompress=never", "r::a"}, "never", "r::a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.front());
    Args a = p.parse(c.argv);
    EXPECT_EQ(a.get<std::string>("recompress"), c.mode);
    EXPECT_EQ(a.get<std::string>("location"), c.location);
  }
  // A value attached with "=" cannot be handed on to a positional, so a wrong one is an error.
  EXPECT_NE(usage_error(p, {"--recompress=sometimes", "r::a"}).find("invalid choice"), std::string::npos);
}

TEST(Parser, PositionalCountsShareTokens) {
  ArgumentParser p("vorn diff");
  p.positional("location", NArgs::One, "REPO::ARCHIVE1", "");
  p.positional("archive2", NArgs::One, "ARCHIVE2", "");
  p.positional("paths", NArgs::ZeroOrMore, "PATH", "");
  // The two single positionals are served first, r::a and b, and paths takes the remaining x and
  // y.
  Args a = p.parse({"r::a", "b", "x", "y"});
  EXPECT_EQ(a.get<std::string>("archive2"), "b");
  EXPECT_EQ(a.get<std::vector<std::string>>("paths").size(), 2u);
  EXPECT_EQ(usage_error(p, {"r::a"}), "the following arguments are required: ARCHIVE2");

  ArgumentParser q("vorn with-lock");
  q.positional("location", NArgs::One, "REPOSITORY", "");
  q.positional("command", NArgs::One, "COMMAND", "");
  // Takes everything after the command word unparsed, so "-x" and "--y" pass through although this
  // parser does not define them. The -v before the repository is still read as an option.
  q.positional("args", NArgs::Remainder, "ARGS", "");
  q.flag({"-v"}, "verbose", "");
  Args b = q.parse({"-v", "repo", "cmd", "-x", "--y", "z"});
  EXPECT_TRUE(b.flag("verbose"));
  EXPECT_EQ(b.get<std::string>("command"), "cmd");
  EXPECT_EQ(b.get<std::vector<std::string>>("args"), (std::vector<std::string>{"-x", "--y", "z"}));
}

TEST(Parser, ConverterErrorsBecomeUsageErrors) {
  ArgumentParser p("vorn x");
  // The return type has to be written out: the body only throws, so it would otherwise be deduced
  // as void.
  p.positional("location", NArgs::One, "REPOSITORY", "", [](const std::string& t) -> std::any {
    throw ArgumentTypeError("\"" + t + "\": No archive specified");
  });
  EXPECT_EQ(usage_error(p, {"r"}), "argument REPOSITORY: \"r\": No archive specified");
}

TEST(Parser, SubcommandsAndMutuallyExclusiveOptions) {
  ArgumentParser main("vorn");
  main.flag({"--info"}, "info", "");
  main.add_subparsers("command", "required arguments", "<command>");
  ArgumentParser& key = main.add_parser("key", "manage repository key", "Manage a keyfile");
  key.add_subparsers("subcommand", "required arguments", "<command>");
  ArgumentParser& exp = key.add_parser("export", "export repository key for backup", "Export");
  // Options holding the same group number exclude each other. The error is reported for the one
  // given second and names the first.
  int mx = exp.add_mutually_exclusive_group();
  exp.flag({"--paper"}, "paper", "").mutex = mx;
  exp.flag({"--qr-html"}, "qr", "").mutex = mx;
  // All levels write into one record: info comes from the top parser, paper from the innermost.
  Args a = main.parse({"--info", "key", "export", "--paper"});
  EXPECT_TRUE(a.flag("info"));
  EXPECT_EQ(a.get<std::string>("subcommand"), "export");
  EXPECT_TRUE(a.flag("paper"));
  EXPECT_EQ(usage_error(main, {"key", "export", "--paper", "--qr-html"}),
            "argument --qr-html: not allowed with argument --paper");
  EXPECT_EQ(usage_error(main, {"nope"}), "argument <command>: invalid choice: 'nope' (choose from 'key')");
  try {
    main.parse({"key", "export", "--bogus"});
  } catch (const UsageError& e) {
    // The error carries the parser that refused the line, and its prog holds the whole command
    // path.
    EXPECT_EQ(e.parser()->prog(), "vorn key export");
  }
  const std::string help = main.format_help();
  EXPECT_NE(help.find("required arguments:\n  <command>\n"), std::string::npos) << help;
  EXPECT_NE(help.find("    key"), std::string::npos);
}

TEST(CommonOptions, NumericValuesOutOfTheirRangeAreUsageErrors) {
  ArgumentParser p("vorn");
  CommonOptions common;
  common.add_to(p, OptionLevel::Main);
  // "-1" after an option is taken as its value: the expected messages complain about the number,
  // not about a missing argument.
  struct Case {
    std::vector<std::string> argv;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{"--lock-wait", "0"}, nullptr},
      {{"--lock-wait", "-1"}, "argument --lock-wait: must not be negative: '-1'"},
      {{"--upload-ratelimit", "0"}, nullptr},
      {{"--upload-ratelimit", "-5"}, "argument --upload-ratelimit: must not be negative: '-5'"},
      {{"--remote-ratelimit", "-5"}, "argument --remote-ratelimit: must not be negative: '-5'"},
      // Any octal number is a umask; the system uses its permission bits.
      {{"--umask", "0777"}, nullptr},
      {{"--umask", "1777"}, nullptr},
      {{"--umask", "8"}, "argument --umask: invalid octal value: '8'"},
      {{"--umask", "-1"}, "argument --umask: invalid octal value: '-1'"},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_error(p, c.argv), c.error ? c.error : "<no error>") << c.argv[1];
  Args a = p.parse({"--umask", "1777"});
  // Before resolve runs, a value is kept under a name with its level's suffix. The number is
  // stored whole, 01777 and not cut to 0777.
  EXPECT_EQ(std::any_cast<long long>(a.values().at("umask_maincommand")), 01777);
}

TEST(CommonOptions, MostSpecificLevelWinsAndTopicsConcatenate) {
  CommonOptions common;
  ArgumentParser main("vorn");
  common.add_to(main, OptionLevel::Main);
  main.add_subparsers("", "required arguments", "<command>");
  ArgumentParser& key = main.add_parser("key", "", "");
  common.add_to(key, OptionLevel::Mid);
  key.add_subparsers("", "required arguments", "<command>");
  ArgumentParser& exp = key.add_parser("export", "", "");
  common.add_to(exp, OptionLevel::Sub);

  // Each level sets something different. The log level is given twice and the innermost --warning
  // beats --info; the topics a and b are joined from the outer level inwards; the lock wait of 7
  // survives because no lower level gives one.
  Args a = main.parse({"--info", "--debug-topic", "a", "--lock-wait", "7", "key", "--debug-topic", "b", "export",
                       "--warning", "--umask", "0022"});
  common.resolve(a);
  EXPECT_EQ(a.get<std::string>("log_level"), "warning");
  EXPECT_EQ(a.get<std::vector<std::string>>("debug_topics"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.get<long long>("lock_wait"), 7);
  EXPECT_EQ(a.get<long long>("umask"), 022);
  // The lock entry exists only when --bypass-lock was given, and is then false, so readers must
  // test for its presence first.
  EXPECT_FALSE(a.has("lock"));
  // Resolving also removes the suffixed names, leaving only the merged ones.
  EXPECT_FALSE(a.has("log_level_maincommand"));
  EXPECT_FALSE(a.has("log_level_subcommand"));

  // With no options given, resolve supplies the defaults: warning, 1 and octal 077.
  Args b = main.parse({"key", "export"});
  common.resolve(b);
  EXPECT_EQ(b.get<std::string>("log_level"), "warning");
  EXPECT_EQ(b.get<long long>("lock_wait"), 1);
  EXPECT_EQ(b.get<long long>("umask"), 077);
  EXPECT_FALSE(b.flag("progress"));

  Args c = main.parse({"--progress", "key", "export", "--bypass-lock", "--info"});
  common.resolve(c);
  EXPECT_TRUE(c.flag("progress"));
  EXPECT_EQ(c.get<std::string>("log_level"), "info");
  EXPECT_TRUE(c.has("lock"));
  EXPECT_FALSE(c.get<bool>("lock"));
  // The lower levels' help shows the real default.
  EXPECT_NE(exp.format_help().find("(default: 1)"), std::string::npos);
}

}  // namespace
}  // namespace vorn
