// The command line as users type it: locations, option values, archive
// names and what the program writes back, checked against the built binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cli_fixture.h"
#include "support/files.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::write_file;

// Fixture for tests that work in a scratch directory with their own repositories. It narrows the
// inherited environment and adds helpers that set up a repository and read back its state, so
// tests can check what a command left behind as well as what it printed.
class CommandLineTest : public test::CliFixture {
 protected:
  // A `nullopt` value stands for a variable that is unset in the child. Without these entries,
  // settings from the shell that starts the tests could supply a default repository or change the
  // files cache. A test that needs one of them passes it with the single run.
  test::EnvVars base_env() const override {
    test::EnvVars env = CliFixture::base_env();
    env["VORN_REPO"] = std::nullopt;
    env["VORN_FILES_CACHE_TTL"] = std::nullopt;
    env["VORN_FILES_CACHE_SUFFIX"] = std::nullopt;
    return env;
  }

  // Leaves a repository with exactly one archive, `a`, that holds `src/file`. Tests rely on this
  // when they compare the complete archive list afterwards.
  void make_repository() {
    write_file(dir_ / "src/file", "content");
    ok({"init", "-e", "none", repo()});
    ok({"create", repo() + "::a", "src"});
  }

  // Checkpoint archives are listed as well, so a refused command that still left one behind would
  // show up in the comparison.
  std::vector<std::string> archives() const {
    return test::lines_of(ok({"list", "--short", "--consider-checkpoints", repo()}).out);
  }

  // The config file of the only cache below home().
  std::string cache_config() const {
    // A match has the form `.../vorn/<directory>/config`: the name is checked on the file and on
    // its grandparent, which keeps out other files called `config`. The search ends at the first
    // hit, so a test with several caches can't use it.
    for (const auto& e : fs::recursive_directory_iterator(home()))
      if (e.path().filename() == "config" && e.path().parent_path().parent_path().filename() == "vorn")
        return test::read_file(e.path());
    // This text contains no `previous_location`, so the caller's search fails and prints it, which
    // tells a missing cache from a wrong entry.
    return "<no cache>";
  }
};

TEST_F(CommandLineTest, MissingOrInvalidRepositoryLocationIsAUsageError) {
  // None of these command lines names a repository, so the location under test can come only from
  // `VORN_REPO`.
  const std::vector<std::vector<std::string>> commands = {
      {"list"},          {"info"},   {"check"},
      {"compact"},       {"delete"}, {"prune", "--keep-last", "1"},
      {"init", "-e", "none"},        {"upgrade", "--tam"},
      {"key", "change-passphrase"},  {"key", "migrate-to-repokey"},
  };
  // An unset variable has to be reported like an empty location, hence the empty quotes in the
  // first message.
  const std::vector<std::pair<std::optional<std::string>, std::string>> settings = {
      {std::nullopt, "Invalid location format: \"\""},
      {"::garbage::", "Invalid location format: \"::garbage::\""},
  };
  for (const auto& [vorn_repo, message] : settings) {
    for (const auto& command : commands) {
      const RunResult r = vorn(command, {{"VORN_REPO", vorn_repo}});
      const std::string what = command.front() + " with VORN_REPO " + vorn_repo.value_or("unset");
      EXPECT_EQ(r.exit_code, 2) << what << "\n" << r.err;
      // Only the first word is compared. For the two `key` commands the match is `usage: vorn
      // key`, which leaves the subcommand unchecked.
      EXPECT_NE(r.err.find("usage: vorn " + command.front()), std::string::npos) << what << "\n" << r.err;
      EXPECT_NE(r.err.find(": error: argument "), std::string::npos) << what << "\n" << r.err;
      EXPECT_NE(r.err.find(message), std::string::npos) << what << "\n" << r.err;
      // The message has to arrive as a usage error, not inside the report of an exception that
      // escaped the argument handling.
      EXPECT_EQ(r.err.find("Local Exception"), std::string::npos) << what << "\n" << r.err;
    }
  }
  // VORN_REPO still stands in for a missing location.
  make_repository();
  EXPECT_EQ(ok({"list", "--short"}, {{"VORN_REPO", repo()}}).out, "a\n");
}

TEST_F(CommandLineTest, InvalidValuesAreRefusedBeforeAnythingIsOpened) {
  // The repository does not exist: had it been opened first, the command
  // would fail with "Repository ... does not exist" (exit code 13).
  write_file(dir_ / "src/file", "content");
  const std::string missing = repo("missing");
  // `env` applies to the one run only, so a bad value from one case can't reach the next.
  struct Case {
    std::vector<std::string> args;
    test::EnvVars env;
    std::string message;
  } cases[] = {
      {{"create", "--chunker-params", "buzhash,23,10,15,4095", missing + "::a", "src"},
       {},
       "argument --chunker-params: required: chunk_min <= chunk_mask <= chunk_max"},
      {{"create", missing + "::a", "src"},
       {{"VORN_FILES_CACHE_TTL", "-5"}},
       "VORN_FILES_CACHE_TTL must be an integer of 0 or more, got '-5'"},
      {{"create", missing + "::a", "src"},
       {{"VORN_FILES_CACHE_SUFFIX", "a/b"}},
       "VORN_FILES_CACHE_SUFFIX must not contain \"/\", got 'a/b'"},
      {{"compact", "--threshold", "200", missing}, {}, "argument --threshold: PERCENT must be between 0 and 100"},
      {{"compact", "--threshold", "-5", missing}, {}, "argument --threshold: PERCENT must be between 0 and 100"},
      {{"create", "--upload-ratelimit", "-5", missing + "::a", "src"},
       {},
       "argument --upload-ratelimit: must not be negative: '-5'"},
      {{"list", "--lock-wait", "-1", missing}, {}, "argument --lock-wait: must not be negative: '-1'"},
  };
  for (const auto& c : cases) {
    const RunResult r = vorn(c.args, c.env);
    EXPECT_EQ(r.exit_code, 2) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Local Exception"), std::string::npos) << r.err;
    // This is the check on the order of steps: a complaint about the missing repository would mean
    // that it was looked up before the value was validated.
    EXPECT_EQ(r.err.find("does not exist"), std::string::npos) << r.err;
  }
  // The refused `create` runs must not have made the repository directory either.
  EXPECT_FALSE(fs::exists(missing));

  // Values at the edges of their ranges work.
  make_repository();
  // The range of the threshold includes both ends: 0 and 100 pass, while -5 and 200 are refused
  // above.
  ok({"compact", "--threshold", "0", repo()});
  ok({"compact", "--threshold", "100", repo()});
  // Zero is the smallest accepted value for the wait, the rate limit and the TTL, next to the
  // refused -1 and -5. The suffix may contain a dot but no slash.
  ok({"create", "--lock-wait", "0", "--upload-ratelimit", "0", repo() + "::b", "src"},
     {{"VORN_FILES_CACHE_TTL", "0"}, {"VORN_FILES_CACHE_SUFFIX", "x.y"}});
  // 1077 is octal and has a bit above the nine permission bits; it still has to be accepted as a
  // umask.
  ok({"--umask", "1077", "create", repo() + "::c", "src"});
  EXPECT_EQ(archives(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(CommandLineTest, NamesReservedForCheckpointsAreRefused) {
  make_repository();
  const std::string reserved = "reserved for checkpoints";
  // `name` is the part of the expanded name that is known beforehand. The user name varies, so
  // that case looks for `.checkpoint` alone. In the timestamp case the raw text isn't reserved and
  // becomes so only once `{now:%Y}` turns into digits, so the check has to run after placeholders
  // are replaced.
  struct Case {
    std::vector<std::string> args;
    std::string name;
  } cases[] = {
      {{"create", repo() + "::mybackup.checkpoint", "src"}, "mybackup.checkpoint"},
      {{"create", repo() + "::mybackup.checkpoint.2", "src"}, "mybackup.checkpoint.2"},
      {{"create", repo() + "::{user}.checkpoint", "src"}, ".checkpoint"},
      {{"create", "--timestamp", "2020-05-06", repo() + "::x.checkpoint.{now:%Y}", "src"}, "x.checkpoint.20"},
      {{"rename", repo() + "::a", "a.checkpoint"}, "a.checkpoint"},
      {{"rename", repo() + "::a", "a.checkpoint.17"}, "a.checkpoint.17"},
  };
  for (const auto& c : cases) {
    const RunResult r = vorn(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.name << "\n" << r.err;
    // The message is matched in pieces because the full archive name between the quotes isn't
    // known for every case.
    EXPECT_NE(r.err.find("Invalid archive name: \""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.name), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\" (names ending in \".checkpoint\" or \".checkpoint.N\" are "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(reserved), std::string::npos) << r.err;
  }
  // Neither a `create` nor a `rename` may have taken effect: the original archive is still there
  // under its old name, and alone.
  EXPECT_EQ(archives(), std::vector<std::string>{"a"});

  // Names that only resemble a checkpoint's are ordinary names.
  ok({"create", repo() + "::b.checkpointer", "src"});
  // The suffix `1x` isn't a plain number, so the name doesn't have the `.checkpoint.N` form.
  ok({"rename", repo() + "::a", "a.checkpoint.1x"});
  auto names = archives();
  // Sorting makes the comparison independent of the order in which the archives are listed after
  // the rename.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.checkpoint.1x", "b.checkpointer"}));
}

TEST_F(CommandLineTest, ValuesThatBeginWithADashAndHoldABlank) {
  // The tree gives each exclusion something of its own to remove: `skip me` for the pattern, `-w
  // y` for `-e`, and `tagged` for the tag file. `src/keep` and `- lone` have to survive.
  write_file(dir_ / "src/keep", "k");
  write_file(dir_ / "src/skip me/f", "s");
  write_file(dir_ / "src/tagged/-tag file", "");
  write_file(dir_ / "src/tagged/inside", "t");
  write_file(dir_ / "- lone/f", "l");
  write_file(dir_ / "-w y/f", "w");
  ok({"init", "-e", "none", repo()});
  ok({"create", "--pattern", "- src/skip me", "-e", "-w y", "--exclude-if-present", "-tag file", repo() + "::a",
      "src", "- lone", "-w y"});
  const auto paths = test::lines_of(ok({"list", "--short", repo() + "::a"}).out);
  // A missing exclusion would show up as an extra path. The directory `src/tagged` disappears as a
  // whole, including `inside` and the tag file itself. `- lone` shows that a root may look like an
  // option or a pattern and still be stored.
  EXPECT_EQ(paths, (std::vector<std::string>{"src", "src/keep", "- lone", "- lone/f"}));
}

TEST_F(CommandLineTest, RepositoryIsNamedByItsCanonicalLocation) {
  write_file(dir_ / "src/file", "content");
  fs::create_directories(dir_ / "elsewhere");
  const std::string absolute = repo("r1");
  // The repository is created through a relative path, yet every later check expects the absolute
  // one.
  ok({"init", "-e", "none", "r1"});
  ok({"create", "r1::a", "src"});
  EXPECT_NE(cache_config().find("previous_location = " + absolute + "\n"), std::string::npos) << cache_config();

  // The location is the third argument in every entry, which the failure message below relies on.
  // The spellings cover a parent directory, a `..` in the middle, a trailing slash, an archive
  // suffix and a run that writes.
  struct Run {
    std::vector<std::string> args;
    std::string cwd;
  } runs[] = {
      {{"list", "--json", "r1"}, dir_.path()},
      {{"list", "--json", "../r1"}, dir_ / "elsewhere"},
      {{"list", "--json", "./elsewhere/../r1/"}, dir_.path()},
      {{"info", "--json", "../r1"}, dir_ / "elsewhere"},
      {{"info", "--json", "r1::a"}, dir_.path()},
      {{"create", "--json", "../r1::b", "../src"}, dir_ / "elsewhere"},
  };
  for (const auto& run : runs) {
    // The last argument is the directory in which the program runs, and relative locations are
    // resolved against it. The exit code is asserted first because parsing the output of a failed
    // run would throw and hide the error text.
    const RunResult r = vorn(run.args, {}, {}, run.cwd);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["repository"]["location"], absolute) << run.args[0] << " " << run.args[2] << " in " << run.cwd;
  }
  // The cache records the same location whatever text reached it.
  EXPECT_NE(cache_config().find("previous_location = " + absolute + "\n"), std::string::npos) << cache_config();
  const RunResult info = vorn({"info", "../r1"}, {}, {}, dir_ / "elsewhere");
  EXPECT_NE(info.out.find("Location: " + absolute + "\n"), std::string::npos) << info.out;
}

TEST_F(CommandLineTest, ExtractProgressAnnouncesTheSizePassWithoutInfo) {
  make_repository();
  fs::create_directories(dir_ / "out");
  // Extraction writes below the current directory, so running in `out` puts the file at
  // `out/src/file` and leaves the source tree alone.
  const RunResult r = vorn({"extract", "--progress", repo() + "::a"}, {}, {}, dir_ / "out");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Calculating total archive size for the progress indicator (might take long for large "
                       "archives)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(test::read_file(dir_ / "out/src/file"), "content");
  // Without --progress, nothing of it.
  fs::remove_all(dir_ / "out/src");
  // The extracted tree was removed first, so both runs start from the same state. Without the
  // option, standard error has to be empty.
  EXPECT_EQ(vorn({"extract", repo() + "::a"}, {}, {}, dir_ / "out").err, "");
}

TEST_F(CommandLineTest, UndecodableBytesReachStandardErrorAsQuestionMarks) {
  make_repository();
  // A root that does not exist is reported with its name.
  const RunResult r = vorn({"create", repo() + "::b", "src/\xff\xfegone"});
  // Each of the two bytes becomes one question mark and the text around them stays readable.
  EXPECT_NE(r.err.find("src/??gone"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\xff'), std::string::npos) << r.err;
  // Also before logging is set up: a usage error that quotes the argument.
  const RunResult usage = vorn({"create", repo() + "::b\xff/c", "src"});
  // The slash in the archive name makes the location invalid, so the error quotes it along with
  // the undecodable byte.
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_NE(usage.err.find("::b?/c"), std::string::npos) << usage.err;
  EXPECT_EQ(usage.err.find('\xff'), std::string::npos) << usage.err;
}

}  // namespace
}  // namespace vorn
