/*
 * Checks how the text of a repository or archive location becomes its parts, and how placeholders
 * in such text are expanded. A table drives the parser over accepted and refused forms; separate
 * tests then cover VORN_REPO as the source of the repository, derived forms such as key file
 * names, and the validators that turn bad input into argument errors. The last part tests the
 * expansion functions directly, with built-in values or with a map given by the test. Environment
 * variables are process-wide state, so tests that depend on VORN_REPO or TZ pin them with a
 * ScopedEnv before they build a location or expand text.
 */
#include "support/env.h"
#include "helpers/parseformat/location.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>
#include <string>

#include "helpers/errors.h"
#include "helpers/parseformat/placeholders.h"
#include "platform/identity.h"

namespace vorn {
namespace {

using vorn::test::ScopedEnv;

using OptS = std::optional<std::string>;
using OptI = std::optional<int>;

// One row of the table: the input and what each accessor must return. When valid is false only the
// input is used, and the other fields are fillers. An empty optional means that the part is
// absent, which differs from an empty string.
struct ParseCase {
  std::string input;
  bool valid;
  std::string proto;
  OptS user;
  OptS host;  // as written
  OptI port;
  std::string path;
  OptS archive;
  std::string canonical;
};

class LocationParse : public ::testing::TestWithParam<ParseCase> {
 protected:
  // A member, so it is in force before the test body runs and for as long as the body lasts.
  ScopedEnv no_repo_{"VORN_REPO", std::nullopt};
};

TEST_P(LocationParse, Parses) {
  const ParseCase& c = GetParam();
  if (!c.valid) {
    try {
      // The constructor itself does the parsing and must throw. An exception of another type is
      // not caught here and fails the test.
      Location loc(c.input);
      FAIL() << "accepted: " << loc.repr();
    } catch (const InvalidLocation& e) {
      // The message quotes the whole input as written, not the part that was at fault.
      EXPECT_EQ(std::string(e.what()), "Invalid location format: \"" + c.input + "\"");
    }
    return;
  }
  const Location loc(c.input);
  EXPECT_EQ(loc.proto(), c.proto);
  EXPECT_EQ(loc.user(), c.user);
  // The host keeps the brackets of an IPv6 address here; host() drops them, which has a test of
  // its own below.
  EXPECT_EQ(loc.host_as_written(), c.host);
  EXPECT_EQ(loc.port(), c.port);
  EXPECT_EQ(loc.path(), c.path);
  EXPECT_EQ(loc.archive(), c.archive);
  EXPECT_EQ(loc.canonical_path(), c.canonical);
  EXPECT_EQ(loc.raw(), c.input);
  // Expansion changes text with braces, "{{" becoming "{", so processed() can equal the input only
  // where there are none. The row with "/has{{brace}}" is the one left out.
  if (c.input.find('{') == std::string::npos) {
    EXPECT_EQ(loc.processed(), c.input);
  }
}

const ParseCase kParseCases[] = {
    // The documented examples.
    {"ssh://u@h:2222/p/r::a", true, "ssh", "u", "h", 2222, "/p/r", "a", "ssh://u@h:2222/p/r"},
    {"u@h:repo", true, "ssh", "u", "h", {}, "repo", {}, "ssh://u@h/./repo"},
    {"h:~/repo", true, "ssh", {}, "h", {}, "~/repo", {}, "ssh://h/~/repo"},
    {"ssh://h/~/repo", true, "ssh", {}, "h", {}, "/~/repo", {}, "ssh://h/~/repo"},
    {"ssh://h/./rel", true, "ssh", {}, "h", {}, "/./rel", {}, "ssh://h/./rel"},
    {"ssh://[::1]:22/repo", true, "ssh", {}, "[::1]", 22, "/repo", {}, "ssh://[::1]:22/repo"},
    {"/abs/repo::a1", true, "file", {}, {}, {}, "/abs/repo", "a1", "/abs/repo"},
    {"rel/repo", true, "file", {}, {}, {}, "rel/repo", {}, "rel/repo"},
    {"/a/../b", true, "file", {}, {}, {}, "/b", {}, "/b"},
    {"a::b::c", true, "file", {}, {}, {}, "a", "b::c", "a"},
    {"file:///abs::x", true, "file", {}, {}, {}, "/abs", "x", "/abs"},
    {"h:path::a/b", false, "", {}, {}, {}, "", {}, ""},
    {"ssh://h:path", false, "", {}, {}, {}, "", {}, ""},
    // Further forms.
    {"file://srv/share/repo", true, "file", {}, {}, {}, "srv/share/repo", {}, "srv/share/repo"},
    {"[fe80::1]:repo::x", true, "ssh", {}, "[fe80::1]", {}, "repo", "x", "ssh://[fe80::1]/./repo"},
    {"user@host.example.com:/srv/repo", true, "ssh", "user", "host.example.com", {}, "/srv/repo", {},
     "ssh://user@host.example.com/srv/repo"},
    {"ssh://u@192.168.1.2/srv//x/./y/", true, "ssh", "u", "192.168.1.2", {}, "/srv/x/y", {}, "ssh://u@192.168.1.2/srv/x/y"},
    {"ssh://h/./a/../../b", true, "ssh", {}, "h", {}, "/./b", {}, "ssh://h/./b"},
    {"~/repo/../other", true, "file", {}, {}, {}, "~/repo/../other", {}, "~/repo/../other"},
    {"../up/./x", true, "file", {}, {}, {}, "../up/x", {}, "../up/x"},
    {"/", true, "file", {}, {}, {}, "/", {}, "/"},
    {".", true, "file", {}, {}, {}, ".", {}, "."},
    {"a:b:c", true, "ssh", {}, "a", {}, "b:c", {}, "ssh://a/./b:c"},
    {"a:::b", true, "file", {}, {}, {}, "a", ":b", "a"},
    {"h:", true, "file", {}, {}, {}, "h:", {}, "h:"},
    {"repo:::arch", true, "file", {}, {}, {}, "repo", ":arch", "repo"},
    {"/r::a::b", true, "file", {}, {}, {}, "/r", "a::b", "/r"},
    {"/has{{brace}}", true, "file", {}, {}, {}, "/has{brace}", {}, "/has{brace}"},
    {"repo::", false, "", {}, {}, {}, "", {}, ""},
    {"/r::a/b", false, "", {}, {}, {}, "", {}, ""},
    {"//server/share", false, "", {}, {}, {}, "", {}, ""},
    {"ssh://h/", false, "", {}, {}, {}, "", {}, ""},
    {"ssh://h", false, "", {}, {}, {}, "", {}, ""},
    {"ssh://h:0/repo", false, "", {}, {}, {}, "", {}, ""},
    {"ssh://h:65536/repo", false, "", {}, {}, {}, "", {}, ""},
    {"ssh://h:99999999999999999999/repo", false, "", {}, {}, {}, "", {}, ""},
    {"ssh://[xyz]/repo", false, "", {}, {}, {}, "", {}, ""},
    {"h::", false, "", {}, {}, {}, "", {}, ""},
    {":x", false, "", {}, {}, {}, "", {}, ""},
};

// GoogleTest names each case by its index in the table, so a row inserted in the middle renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(Table, LocationParse, ::testing::ValuesIn(kParseCases));

TEST(Location, HostOperationDropsIpv6Brackets) {
  // The bare address is what a connection needs, while brackets only serve to separate it from the
  // port in the text.
  EXPECT_EQ(Location("ssh://[::1]:22/repo").host(), "::1");
  EXPECT_EQ(Location("ssh://h/repo").host(), "h");
  EXPECT_EQ(Location("/local").host(), std::nullopt);
}

// from_path() takes a directory name that is already known, so neither braces nor "::" have a
// meaning in it. The path is still normalised.
TEST(Location, FromPathTakesThePathLiterally) {
  for (const char* path : {"/srv/backup", "/srv/{hostname}/a::b", "/srv//x/../y/"}) {
    SCOPED_TRACE(path);
    const Location loc = Location::from_path(path);
    EXPECT_EQ(loc.proto(), "file");
    EXPECT_EQ(loc.archive(), std::nullopt);
    EXPECT_EQ(loc.host_as_written(), std::nullopt);
    EXPECT_EQ(loc.canonical_path(), loc.path());
    EXPECT_EQ(loc.processed(), "file://" + loc.path());
  }
  EXPECT_EQ(Location::from_path("/srv/{hostname}/a::b").path(), "/srv/{hostname}/a::b");
  // Setting a timestamp expands placeholders anew in a parsed location. Here it must leave
  // "{hostname}" alone, as it is part of a directory name.
  EXPECT_EQ(Location::from_path("/srv/{hostname}/a::b").with_timestamp(Instant{}).path(), "/srv/{hostname}/a::b");
  EXPECT_EQ(Location::from_path("/srv//x/../y/").path(), "/srv/y");
  // Equality holds between a location made from a path and one parsed from text that names the
  // same path.
  EXPECT_EQ(Location::from_path("/srv/backup"), Location("file:///srv/backup"));
  // Only absolute paths are accepted.
  EXPECT_THROW(Location::from_path("relative"), InvalidLocation);
  EXPECT_THROW(Location::from_path(""), InvalidLocation);
}

TEST(Location, VeryLongPathParses) {
  // The length would exhaust the stack of a matcher that recurses for each character. The path
  // ends in ":b", so a single colon must also be told from the "::" that follows.
  const std::string path = "/" + std::string(100000, 'a') + ":b";
  const Location loc(path + "::arch");
  EXPECT_EQ(loc.path(), path);
  EXPECT_EQ(loc.archive(), "arch");
}

TEST(Location, ArchiveRawAndProcessedKeepPlaceholders) {
  ScopedEnv no_repo("VORN_REPO", std::nullopt);
  const Location loc("/r::{hostname}-x");
  // raw() keeps the text as given, whereas processed() and archive() show it expanded.
  EXPECT_EQ(loc.raw(), "/r::{hostname}-x");
  EXPECT_EQ(loc.processed(), "/r::" + platform::hostname() + "-x");
  EXPECT_EQ(loc.archive(), platform::hostname() + "-x");
}

TEST(Location, OverridesReplacePlaceholders) {
  PlaceholderMap overrides;
  // The first entry replaces a built-in placeholder and the second adds a new name. The integer
  // accepts a numeric format: 42 with "03d" gives "042".
  overrides.insert_or_assign("hostname", "pinned");
  overrides.insert_or_assign("extra", 42);
  const Location loc("/r::{hostname}-{extra:03d}", overrides);
  EXPECT_EQ(loc.archive(), "pinned-042");
}

// ---------------------------------------------------------------------------
// VORN_REPO
// ---------------------------------------------------------------------------

TEST(LocationEnv, RepositoryFromVornRepo) {
  ScopedEnv repo("VORN_REPO", "/r");
  // The text given by the user, and the archive, raw and processed text expected once the variable
  // has supplied the repository.
  struct Case {
    std::string text;
    OptS archive;
    std::string raw;
    std::string processed;
  };
  // "::" with nothing behind it means the repository alone, and no trailing "::" is left in raw().
  // "::x" is appended to the value of the variable: "/r" and "::x" give "/r::x".
  for (const Case& c : {Case{"", {}, "/r", "/r"}, Case{"::", {}, "/r", "/r"}, Case{"::x", "x", "/r::x", "/r::x"}}) {
    SCOPED_TRACE(c.text);
    const Location loc(c.text);
    EXPECT_EQ(loc.proto(), "file");
    EXPECT_EQ(loc.path(), "/r");
    EXPECT_EQ(loc.archive(), c.archive);
    EXPECT_EQ(loc.raw(), c.raw);
    EXPECT_EQ(loc.processed(), c.processed);
  }
}

TEST(LocationEnv, UnsetVornRepoIsInvalid) {
  ScopedEnv repo("VORN_REPO", std::nullopt);
  for (const char* text : {"", "::", "::x"}) {
    SCOPED_TRACE(text);
    try {
      Location loc(text);
      FAIL() << "accepted: " << loc.repr();
    } catch (const InvalidLocation& e) {
      // With no variable to put in front, the message shows just the text that was passed.
      EXPECT_EQ(std::string(e.what()), std::string("Invalid location format: \"") + text + "\"");
    }
  }
}

TEST(LocationEnv, VornRepoPlaceholdersAndArchiveFromText) {
  // The value holds a placeholder and an archive part: the first must be expanded, the second must
  // not be used.
  ScopedEnv repo("VORN_REPO", "ssh://u@h/srv/{hostname}::ignored");
  const Location loc("::{hostname}");
  EXPECT_EQ(loc.proto(), "ssh");
  EXPECT_EQ(loc.path(), "/srv/" + platform::hostname());
  // The archive comes from the text, never from the variable.
  EXPECT_EQ(loc.archive(), platform::hostname());
  // raw() joins the complete value of the variable and the text, so the unused "::ignored" still
  // shows up in it.
  EXPECT_EQ(loc.raw(), "ssh://u@h/srv/{hostname}::ignored::{hostname}");
  // Without an archive in the text there is none, even though the variable names one.
  EXPECT_EQ(Location("").archive(), std::nullopt);
}

TEST(LocationEnv, InvalidVornRepoOrArchiveText) {
  {
    // The inner block ends this setting before the variable is set again for the second half of
    // the test.
    ScopedEnv repo("VORN_REPO", "ssh://h:bad");
    // This line proves that an exception is thrown; the block after it only compares the message.
    EXPECT_THROW(Location("::x"), InvalidLocation);
    try {
      Location loc("::x");
    } catch (const InvalidLocation& e) {
      // When the variable is at fault, the message shows its value joined with the text, so the
      // user can see where the bad part comes from.
      EXPECT_STREQ(e.what(), "Invalid location format: \"ssh://h:bad::x\"");
    }
  }
  ScopedEnv repo("VORN_REPO", "/r");
  // The repository is valid this time and the slash in the archive name is the cause.
  EXPECT_THROW(Location("::a/b"), InvalidLocation);
}

TEST(LocationEnv, ValidatorDefaultWithoutVornRepo) {
  ScopedEnv repo("VORN_REPO", std::nullopt);
  try {
    // location_validator() returns a callable, which is then applied to the text. It reports a
    // parse failure as ArgumentTypeError and keeps the message of InvalidLocation.
    location_validator()("");
    FAIL();
  } catch (const ArgumentTypeError& e) {
    EXPECT_STREQ(e.what(), "Invalid location format: \"\"");
  }
}

// ---------------------------------------------------------------------------
// Derived forms
// ---------------------------------------------------------------------------

TEST(Location, KeyFilenames) {
  struct Case {
    std::string location;
    std::string expected;
  };
  // Remote names are the host, "__" and the path; user and scheme are left out. Each byte other
  // than a letter, digit or underscore becomes "_", so the host "fe80::1" turns into "fe80__1". A
  // two-byte character gives two underscores: "/srv/" with it and a "t" yields "srv___t". Such
  // characters at the ends of the path leave nothing behind. The result is cut at 100 characters:
  // "h__" leaves room for 97.
  const Case cases[] = {
      {"ssh://[fe80::1]/home/u/repo", "fe80__1__home_u_repo"},
      {"/home/u/repo", "home_u_repo"},
      {"/home/u/my-repo.d/", "home_u_my_repo_d"},
      {"u@host.example.com:~/repo", "host_example_com__repo"},
      {"/srv/\xc3\xa9t\xc3\xa9", "srv___t"},
      {"/" + std::string(150, 'x'), std::string(100, 'x')},
      {"ssh://h/" + std::string(150, 'y'), "h__" + std::string(97, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(Location(c.location).to_key_filename(), c.expected);
  }
}

TEST(Location, OmitArchive) {
  // Set on purpose: a location with a repository of its own must not take anything from the
  // variable.
  ScopedEnv repo("VORN_REPO", "/env/repo");
  const Location remote("ssh://u@h:22/p/r::arch");
  const Location a = remote.omit_archive();
  EXPECT_EQ(a.archive(), std::nullopt);
  // The archive is removed from the stored texts as well as from the field, so later output cannot
  // show it again.
  EXPECT_EQ(a.raw(), "ssh://u@h:22/p/r");
  EXPECT_EQ(a.processed(), "ssh://u@h:22/p/r");
  EXPECT_EQ(a.canonical_path(), remote.canonical_path());

  // Here the archive and its placeholder come from the text and the repository from the variable,
  // so the value of the variable is what remains.
  const Location from_env("::{hostname}");
  const Location b = from_env.omit_archive();
  EXPECT_EQ(b.raw(), "/env/repo");
  EXPECT_EQ(b.processed(), "/env/repo");
  EXPECT_EQ(b.path(), "/env/repo");
  EXPECT_EQ(b.archive(), std::nullopt);
}

TEST(Location, WithTimestampFixesNowAndUtcnow) {
  // A POSIX zone five hours behind UTC without daylight saving time: 05:06:07 in UTC is 00:06:07
  // local time, which tells {now} and {utcnow} apart.
  ScopedEnv tz("TZ", "EST5");
  // 2021-03-04T05:06:07.5Z
  const Instant t{1614834367, 500000000};
  // Only the first colon in a placeholder separates name and format, so the colons in "%H:%M:%S"
  // belong to the format.
  const Location base("/r::{utcnow:%Y-%m-%dT%H:%M:%S}_{now}_{hostname}");
  const Location loc = base.with_timestamp(t);
  EXPECT_EQ(loc.archive(), "2021-03-04T05:06:07_2021-03-04T00:06:07_" + platform::hostname());
  // The raw text keeps its placeholders, so the new location can itself be given another
  // timestamp.
  EXPECT_EQ(loc.raw(), base.raw());
  EXPECT_EQ(loc.path(), "/r");
}

TEST(Location, WithTimestampKeepsOtherOverrides) {
  PlaceholderMap overrides;
  overrides.insert_or_assign("hostname", "pinned");
  // The second expansion must not fall back to the real host name. Second 0 of the epoch gives the
  // year 1970.
  const Location loc = Location("/r::{hostname}-{utcnow:%Y}", overrides).with_timestamp(Instant{0, 0});
  EXPECT_EQ(loc.archive(), "pinned-1970");
}

// ---------------------------------------------------------------------------
// Validators
// ---------------------------------------------------------------------------

void expect_argument_error(const std::function<void()>& fn, const std::string& message) {
  try {
    // The call has to throw ArgumentTypeError with exactly this message. Exceptions of other types
    // pass through and fail the calling test.
    fn();
    FAIL() << "no error, expected: " << message;
  } catch (const ArgumentTypeError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(LocationValidator, ArchiveAndProtocolRequirements) {
  ScopedEnv repo("VORN_REPO", std::nullopt);
  // The first argument demands an archive when true, forbids one when false and accepts both when
  // empty. The second, if given, fixes the protocol.
  expect_argument_error([] { location_validator(true)("/r"); }, "\"/r\": No archive specified");
  expect_argument_error([] { location_validator(false)("/r::a"); }, "\"/r::a\": No archive can be specified");
  expect_argument_error([] { location_validator({}, "file")("h:repo"); }, "\"h:repo\": Repository must be local");
  expect_argument_error([] { location_validator({}, "ssh")("/r"); }, "\"/r\": Repository must be remote");
  // Text that cannot be parsed is reported as such, without the quoted argument that starts the
  // requirement messages.
  expect_argument_error([] { location_validator()("ssh://h:path"); }, "Invalid location format: \"ssh://h:path\"");
  // The message shows the argument as supplied, before expansion.
  expect_argument_error([] { location_validator(true)("/r/{hostname}"); },
                        "\"/r/{hostname}\": No archive specified");

  EXPECT_EQ(location_validator(true)("/r::a").archive(), "a");
  EXPECT_EQ(location_validator(false)("/r").path(), "/r");
  // "h:r" shows that the short remote form satisfies the ssh requirement as well as a full URL
  // does.
  EXPECT_EQ(location_validator({}, "ssh")("h:r").host(), "h");
  EXPECT_EQ(location_validator()("/r::a").archive(), "a");
  EXPECT_EQ(location_validator()("/r").archive(), std::nullopt);
}

TEST(LocationValidator, PlaceholderErrorsKeepTheirKind) {
  try {
    // An unknown name keeps its own exception type and exit code 6 and is not turned into an
    // argument error. An unclosed brace, below, is.
    location_validator()("/r::{nosuch}");
    FAIL();
  } catch (const InvalidPlaceholder& e) {
    EXPECT_EQ(e.exit_mcode(), 6);
  }
  EXPECT_THROW(location_validator()("/r::{"), ArgumentTypeError);
}

TEST(ArchiveNameValidator, ExpandsAndRejects) {
  auto v = archivename_validator();
  EXPECT_EQ(v("{hostname}-x"), platform::hostname() + "-x");
  // Doubled braces are the way to get literal ones into a name.
  EXPECT_EQ(v("{{lit}}"), "{lit}");
  expect_argument_error([&] { v(""); }, "Invalid archive name: \"\"");
  expect_argument_error([&] { v("a/b"); }, "Invalid archive name: \"a/b\"");
  // "::" separates repository and archive, so a name containing it could not be addressed again.
  expect_argument_error([&] { v("a::b"); }, "Invalid archive name: \"a::b\"");
  // An expansion to nothing is caught after expansion.
  expect_argument_error([&] { v("{hostname:.0}"); }, "Invalid archive name: \"\"");
}

TEST(ArchiveNameValidator, NewNamesMustNotBeCheckpointNames) {
  // Starts with the quote that closes the name, because the message is put together as prefix,
  // name and this rest.
  const std::string reserved = "\" (names ending in \".checkpoint\" or \".checkpoint.N\" are reserved for checkpoints)";
  struct Case {
    const char* text;
    // Differs from the text where that has doubled braces: "{{x}}.checkpoint" is reported as
    // "{x}.checkpoint", as the check comes after expansion.
    const char* refused;  // the expanded name, nullptr: accepted
  } cases[] = {
      {"a.checkpoint", "a.checkpoint"},
      {"a.checkpoint.3", "a.checkpoint.3"},
      {"{{x}}.checkpoint", "{x}.checkpoint"},
      {"a.checkpoint.1x", nullptr},
      {"a.checkpointx", nullptr},
      {"checkpoint", nullptr},
  };
  // Applies the same rule to the archive part of a full location, so each case runs through both
  // ways of naming a new archive.
  const auto location = new_archive_location_validator();
  for (const auto& c : cases) {
    if (c.refused) {
      const std::string message = "Invalid archive name: \"" + std::string(c.refused) + reserved;
      expect_argument_error([&] { validate_new_archive_name(c.text); }, message);
      expect_argument_error([&] { location(std::string("/r::") + c.text); }, message);
    } else {
      // The accepted names contain no braces, so expansion leaves them unchanged.
      // "a.checkpoint.1x" passes because its suffix is not purely a number, and "checkpoint"
      // because it lacks the dot.
      EXPECT_EQ(validate_new_archive_name(c.text), c.text);
      EXPECT_EQ(location(std::string("/r::") + c.text).archive(), c.text);
    }
  }
  // The other rules still hold, and a location still needs an archive.
  expect_argument_error([] { validate_new_archive_name("a/b"); }, "Invalid archive name: \"a/b\"");
  expect_argument_error([&] { location("/r"); }, "\"/r\": No archive specified");
  // Existing archives keep their names: the plain checks let them pass.
  EXPECT_EQ(validate_archive_name("a.checkpoint"), "a.checkpoint");
  // Without this, a checkpoint archive could not be listed or inspected by its name.
  EXPECT_EQ(location_validator(true)("/r::a.checkpoint").archive(), "a.checkpoint");
}

TEST(PathSpecValidator, RejectsEmpty) {
  expect_argument_error([] { PathSpec(""); }, "Empty strings are not accepted as paths.");
  EXPECT_EQ(PathSpec("a b"), "a b");
}

// ---------------------------------------------------------------------------
// Placeholders
// ---------------------------------------------------------------------------

TEST(Placeholders, Expansion) {
  // {now} is local time, so the expected year goes through local_datetime() and not straight from
  // UTC.
  const std::string year = format_time(local_datetime(utcnow()), "%Y");
  EXPECT_EQ(replace_placeholders("{hostname}-{now:%Y}"), platform::hostname() + "-" + year);
  EXPECT_EQ(replace_placeholders("{{x}}"), "{x}");
  EXPECT_EQ(replace_placeholders("plain text"), "plain text");
  EXPECT_EQ(replace_placeholders("{pid}"), std::to_string(::getpid()));
  // The process id has no fixed number of digits, so the padding to 12 is computed.
  EXPECT_EQ(replace_placeholders("[{pid:>12}]"), "[" + std::string(12 - std::to_string(::getpid()).size(), ' ') +
                                                     std::to_string(::getpid()) + "]");
  EXPECT_EQ(replace_placeholders("{user}"), platform::getosusername());
  // The names are cumulative: major is "1", minor "1.4" and patch "1.4.1". The expected text has
  // to follow each change of the version.
  EXPECT_EQ(replace_placeholders("{vornversion} {vornmajor} {vornminor} {vornpatch}"), "1.4.1 1 1.4 1.4.1");
  EXPECT_EQ(replace_placeholders("{fqdn}"), platform::fqdn());
  // A precision on text cuts it to that many characters.
  EXPECT_EQ(replace_placeholders("{hostname:.2}"), platform::hostname().substr(0, 2));
}

TEST(Placeholders, ReverseFqdn) {
  std::vector<std::string> parts;
  std::stringstream in(platform::fqdn());
  // Each part goes in at the front, which reverses the order: "a.b.c" gives c, b, a.
  for (std::string part; std::getline(in, part, '.');) parts.insert(parts.begin(), part);
  std::string expected;
  for (const std::string& part : parts) expected += (expected.empty() ? "" : ".") + part;
  EXPECT_EQ(replace_placeholders("{reverse-fqdn}"), expected);
  PlaceholderMap data;
  data.insert_or_assign("x", 1);
  // A map with other names adds to the built-in placeholders and does not replace them.
  EXPECT_EQ(replace_placeholders("{reverse-fqdn}", data), expected);
}

TEST(Placeholders, Uuid4IsFreshAndWellFormed) {
  const std::string a = replace_placeholders("{uuid4}");
  const std::string b = replace_placeholders("{uuid4}");
  ASSERT_EQ(a.size(), 36u);
  // The value is made anew at each expansion and not once per process.
  EXPECT_NE(a, b);
  // 32 hexadecimal digits and 4 hyphens make 36 characters, with the hyphens at these positions.
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
  EXPECT_EQ(a[14], '4');
  // Index 14 holds the version digit and index 19 the variant, which for a random UUID is one of
  // 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

TEST(Placeholders, ClockReadOnceForAllTimes) {
  // With UTC as the local zone, {now} and {utcnow} must give the same text.
  ScopedEnv tz("TZ", "UTC");
  // Two separate clock readings would differ only when a second ends between them, so one round
  // could easily miss it; repetition makes that more likely to show.
  for (int i = 0; i < 50; ++i) {
    const std::string s = replace_placeholders("{unixtime}|{utcnow}|{now}");
    const std::size_t bar1 = s.find('|'), bar2 = s.rfind('|');
    const long long unix_s = std::stoll(s.substr(0, bar1));
    const Instant utc = parse_timestamp(s.substr(bar1 + 1, bar2 - bar1 - 1));
    EXPECT_EQ(utc.sec, unix_s);
    EXPECT_EQ(s.substr(bar2 + 1), s.substr(bar1 + 1, bar2 - bar1 - 1));
  }
}

TEST(Placeholders, InvalidPlaceholders) {
  // Besides unknown names this covers forms a general formatter might accept: conversions,
  // attribute access, indexing and positional numbers. Names are case-sensitive, so "{Hostname}"
  // is unknown too.
  for (const char* text : {"{nosuch}", "{now!r}", "{hostname!s:>5}", "{now.year}", "{pid[0]}", "{0}", "{Hostname}",
                           "ok {hostname} then {bad}"}) {
    SCOPED_TRACE(text);
    try {
      replace_placeholders(text);
      FAIL();
    } catch (const InvalidPlaceholder& e) {
      EXPECT_EQ(e.exit_mcode(), 6);
      EXPECT_NE(std::string(e.what()).find(std::string("in string: ") + text), std::string::npos) << e.what();
    }
  }
  try {
    replace_placeholders("x-{nosuch}");
  } catch (const InvalidPlaceholder& e) {
    // The message gives the name without braces and then the whole text it stood in.
    EXPECT_STREQ(e.what(), "Invalid placeholder \"nosuch\" in string: x-{nosuch}");
  }
}

TEST(Placeholders, FormattingErrors) {
  // These are errors of form or of value: a field without a name, formats that do not suit the
  // type, and an unknown name nested in a format. They have exit code 5, where an unknown name at
  // the top level has 6.
  for (const char* text : {"{}", "{pid:invalid}", "{hostname:d}", "a{now:{nosuch}}"}) {
    SCOPED_TRACE(text);
    try {
      replace_placeholders(text);
      FAIL();
    } catch (const InvalidPlaceholder&) {
      FAIL() << "not a formatting error";
    } catch (const PlaceholderError& e) {
      EXPECT_EQ(e.exit_mcode(), 5);
      // Only the start is compared, since the message goes on with the placeholder values, which
      // differ between machines and runs.
      EXPECT_EQ(std::string(e.what()).rfind(std::string("Formatting Error: \"") + text + "\".format({", 0), 0u)
          << e.what();
    }
  }
  PlaceholderMap data;
  data.insert_or_assign("a", 1);
  try {
    format_line("{}", data);
    FAIL();
  } catch (const PlaceholderError& e) {
    // With a single known entry the whole message can be checked, including the Python notation of
    // the map.
    EXPECT_STREQ(e.what(), "Formatting Error: \"{}\".format({'a': 1}): ValueError(Format string contains positional fields)");
  }
}

TEST(Placeholders, MalformedTextIsInvalidValue) {
  // Unbalanced braces and broken conversions cannot be split into fields at all, so they give an
  // argument error and not a placeholder error.
  for (const char* text : {"{", "}", "a{b", "a}b", "{now!}", "{now!rr}", "{a{b}c}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(replace_placeholders(text), ArgumentTypeError);
  }
}

TEST(Placeholders, NestedFieldFormat) {
  PlaceholderMap data;
  data.insert_or_assign("w", 6);
  data.insert_or_assign("x", "ab");
  data.insert_or_assign("fmt", "%Y");
  data.insert_or_assign("t", DateTime{2021, 3, 4, 5, 6, 7, 0, {}, {}});
  // The inner field is resolved first: w is 6, the format becomes ">6", and "ab" gets four spaces
  // in front.
  EXPECT_EQ(format_line("[{x:>{w}}]", data), "[    ab]");
  EXPECT_EQ(format_line("{t:{fmt}}", data), "2021");
  EXPECT_EQ(format_line("{t}", data), "2021-03-04T05:06:07");
  // A format may contain fields, but the format of such an inner field may not contain further
  // ones.
  EXPECT_THROW(format_line("{x:{w:{w}}}", data), PlaceholderError);
}

TEST(PartialFormat, ReplacesOnlyKnownNames) {
  PlaceholderMap m;
  m.insert_or_assign("a", "x");
  m.insert_or_assign("b", 1);
  m.insert_or_assign("size", FileSize{1234, false});
  // Known names are replaced with their formats applied: {b:>3} gives "  1". Unknown fields stay
  // as they are, format included, and doubled braces stay doubled. "{ab}" is a name of its own and
  // not "{a}" with a rest.
  EXPECT_EQ(partial_format("{a} {b:>3} {{a}} {c} {c:>4} {a:} {ab}", m), "x   1 {{a}} {c} {c:>4} x {ab}");
  // The size is turned into text before the width applies: "1.23 kB" has 7 characters and gets 2
  // spaces.
  EXPECT_EQ(partial_format("{size:>9}|{size}", m), "  1.23 kB|1.23 kB");
  // An unclosed brace is passed on unchanged, whereas replace_placeholders() rejects it.
  EXPECT_EQ(partial_format("{a", m), "{a");
  EXPECT_EQ(partial_format("", m), "");
  // What is left still expands in the later pass.
  PlaceholderMap later;
  later.insert_or_assign("c", "z");
  // This is why doubled braces are kept in the first pass: the second one reduces them, and
  // "{{a}}" ends as the literal "{a}". Reduced earlier, it would be taken for a field.
  EXPECT_EQ(format_line(partial_format("{a}{c}{{a}}", m), later), "xz{a}");
  // Leniency covers unknown names only; a bad format on a known name is still an error.
  EXPECT_THROW(partial_format("{b:zz}", m), PlaceholderError);
}

}  // namespace
}  // namespace vorn
