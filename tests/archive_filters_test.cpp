/*
 * Runs argument lists through two parsers, one with the full archive filter group and one
 * restricted to name filters, and compares stored values, exact error messages and help text.
 * Values are looked up by destination name and type, so the tests pin both the conversion of the
 * option text and the type it is stored as. The last test carries parsed arguments on into
 * `Archives::list_considering` and checks which archives come back and in what order.
 */
#include "archiver/archive_filters.h"

#include <gtest/gtest.h>

#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/parseformat/location.h"

namespace vorn {
namespace {

// Turns a refused command line into its message so that tables can compare plain strings. Only
// UsageError is caught; another exception, such as the placeholder error, leaves the helper and
// fails the calling test.
std::string parse_error(const ArgumentParser& p, const std::vector<std::string>& argv) {
  try {
    p.parse(argv);
  } catch (const UsageError& e) {
    return e.what();
  }
  return "<no error>";
}

// A command with the full group (list, check, info, delete, mount) and one
// with the name filters only (prune).
class ArchiveFiltersTest : public ::testing::Test {
 protected:
  ArchiveFiltersTest() : full("vorn list"), names_only("vorn prune") {
    add_archive_filter_options(full);
    add_consider_checkpoints_option(full);
    add_archive_filter_options(names_only, ArchiveFilterSet::NameFiltersOnly);
  }
  ArgumentParser full;
  ArgumentParser names_only;
};

TEST_F(ArchiveFiltersTest, Defaults) {
  const Args a = full.parse({});
  EXPECT_FALSE(a.has("prefix"));
  EXPECT_FALSE(a.has("glob_archives"));
  EXPECT_EQ(a.get<std::string>("sort_by"), "ts");
  // Zero can only be the default here, because an explicit `--first 0` is refused below. Code
  // reading the value can therefore take 0 as "not given".
  EXPECT_EQ(a.get<long long>("first"), 0);
  EXPECT_EQ(a.get<long long>("last"), 0);
  EXPECT_EQ(a.get<bool>("consider_checkpoints"), false);

  // Options left out of the group leave no entry at all, not even a default. Code shared by both
  // kinds of command has to ask `has()` before `get()`.
  const Args p = names_only.parse({});
  EXPECT_FALSE(p.has("sort_by"));
  EXPECT_FALSE(p.has("first"));
  EXPECT_FALSE(p.has("consider_checkpoints"));
}

TEST_F(ArchiveFiltersTest, ValuesAsStored) {
  struct Case {
    std::vector<std::string> argv;
    const char* dest;
    std::string text;  // for text values
    long long number;  // for --first / --last
  };
  const Case cases[] = {
      {{"--prefix", "host-"}, "prefix", "host-", 0},
      {{"-P", "x"}, "prefix", "x", 0},
      {{"-a", "*-daily"}, "glob_archives", "*-daily", 0},
      {{"--glob-archives={vornmajor}-*"}, "glob_archives", "1-*", 0},  // placeholders expanded
      {{"--prefix", "{{x}}"}, "prefix", "{x}", 0},
      {{"--sort-by", "timestamp"}, "sort_by", "ts", 0},
      {{"--sort-by", "archive"}, "sort_by", "name", 0},
      {{"--sort-by", "timestamp,name,id,archive"}, "sort_by", "ts,name,id,name", 0},
      {{"--first", "3"}, "first", "", 3},
      {{"--last=1"}, "last", "", 1},
      {{"--first", "+7"}, "first", "", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.front());
    const Args a = full.parse(c.argv);
    // The counts are stored as `long long` and the other destinations as text, so the getter has
    // to be chosen by destination. The unused member of the case is just filler.
    if (std::string(c.dest) == "first" || std::string(c.dest) == "last")
      EXPECT_EQ(a.get<long long>(c.dest), c.number);
    else
      EXPECT_EQ(a.get<std::string>(c.dest), c.text);
  }
  EXPECT_TRUE(full.parse({"--consider-checkpoints"}).get<bool>("consider_checkpoints"));
}

TEST_F(ArchiveFiltersTest, RefusedCombinationsAndValues) {
  struct Case {
    std::vector<std::string> argv;
    const char* error;
  };
  const Case cases[] = {
      {{"--sort-by", "size"}, "argument --sort-by: Invalid sort key: size"},
      {{"--sort-by", "timestamp,"}, "argument --sort-by: Invalid sort key: "},
      {{"--sort-by", "ts"}, "argument --sort-by: Invalid sort key: ts"},  // only the user-facing names
      {{"--first", "0"}, "argument --first: A positive integer is required: 0"},
      {{"--last", "-2"}, "argument --last: A positive integer is required: -2"},
      {{"--first", "two"}, "argument --first: invalid int value: 'two'"},
      {{"--first", "2x"}, "argument --first: invalid int value: '2x'"},
      {{"--first", "99999999999999999999"}, "argument --first: invalid int value: '99999999999999999999'"},
      {{"--first", "1", "--last", "1"}, "argument --last: not allowed with argument --first"},
      {{"-P", "a", "-a", "b*"}, "argument -a/--glob-archives: not allowed with argument -P/--prefix"},
      {{"-a", "b*", "--prefix", "a"}, "argument -P/--prefix: not allowed with argument -a/--glob-archives"},
      {{"-P", "a", "-P", "b"}, "argument -P/--prefix: There can be only one."},
      {{"-a", "a*", "--glob-archives", "b*"}, "argument -a/--glob-archives: There can be only one."},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(full, c.argv), c.error);
  // prune knows the name filters only.
  EXPECT_EQ(parse_error(names_only, {"-P", "a", "-a", "b"}),
            "argument -a/--glob-archives: not allowed with argument -P/--prefix");
  // Only the fact of a refusal is checked here, not its wording: the sentinel means that parsing
  // succeeded.
  EXPECT_NE(parse_error(names_only, {"--first", "1"}), "<no error>");
  EXPECT_NE(parse_error(names_only, {"--consider-checkpoints"}), "<no error>");
  // An unknown placeholder is the placeholder error, not a usage error.
  EXPECT_THROW(full.parse({"-a", "{nosuchthing}"}), InvalidPlaceholder);
}

TEST_F(ArchiveFiltersTest, HelpShowsTheGroup) {
  const std::string help = full.format_help();
  EXPECT_NE(help.find("Archive filters:"), std::string::npos) << help;
  EXPECT_NE(help.find("Archive filters can be applied to repository targets."), std::string::npos);
  EXPECT_NE(help.find("--consider-checkpoints"), std::string::npos);
  const std::string prune_help = names_only.format_help();
  EXPECT_NE(prune_help.find("--glob-archives"), std::string::npos);
  EXPECT_EQ(prune_help.find("--sort-by"), std::string::npos);
}

// From the command line to the selected archives.
TEST_F(ArchiveFiltersTest, ParsedOptionsSelectArchives) {
  // The filters themselves define no positional argument, so the test adds the location, converted
  // to a Location while parsing. `list_considering` is thereby given the same kind of arguments as
  // a command that takes a repository.
  full.positional("location", NArgs::Optional, "REPOSITORY", "repository",
                  [](const std::string& t) { return std::any(Location(t)); });
  Archives archives;
  // Entries go in out of order, and db-1 and web-1 share a timestamp, so insertion order cannot
  // pass for sorting. By id the order is db-1, web-2, web-1, web-3.checkpoint, which differs from
  // the order by time.
  archives.set("web-2", std::string(32, '2'), parse_timestamp("2026-01-02T00:00:00"));
  archives.set("db-1", std::string(32, '1'), parse_timestamp("2026-01-01T00:00:00"));
  archives.set("web-1", std::string(32, '3'), parse_timestamp("2026-01-01T00:00:00"));
  archives.set("web-3.checkpoint", std::string(32, '4'), parse_timestamp("2026-01-03T00:00:00"));
  // Takes `argv` by value because it puts the repository in front of the options. The names are
  // returned in the order of the listing, so each comparison below checks sorting as well as
  // selection.
  auto selected = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), "/repo");
    std::vector<std::string> out;
    for (const ArchiveInfo& i : archives.list_considering(full.parse(argv))) out.push_back(i.name);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(selected({}), (V{"db-1", "web-1", "web-2"}));
  EXPECT_EQ(selected({"--consider-checkpoints"}), (V{"db-1", "web-1", "web-2", "web-3.checkpoint"}));
  EXPECT_EQ(selected({"-P", "web"}), (V{"web-1", "web-2"}));
  EXPECT_EQ(selected({"-a", "*-1", "--sort-by", "archive"}), (V{"db-1", "web-1"}));
  // Sorting comes before the cut: by time and then id the order is db-1, web-1, web-2, and the
  // last two of that remain in ascending order. The id breaks the tie of January 1, '1' before
  // '3'.
  EXPECT_EQ(selected({"--sort-by", "timestamp,id", "--last", "2"}), (V{"web-1", "web-2"}));
  EXPECT_EQ(selected({"--sort-by", "id", "--first", "1"}), (V{"db-1"}));
  // A location that already names one archive contradicts a filter over many, which is refused
  // when listing, not when parsing.
  EXPECT_THROW(archives.list_considering(full.parse({"/repo::web-1", "--first", "1"})), Error);
}

}  // namespace
}  // namespace vorn
