// vorn create, run as users run it, and the pieces of its walk.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "archiver/create_walk.h"
#include "helpers/errors.h"
#include "support/run.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::RunResult;
using test::TempDir;

// ---------------------------------------------------------------------------
// iter_separated

struct SeparatedCase {
  std::string name;
  std::string input;
  std::string separator;
  std::size_t piece;
  std::vector<std::string> expected;
};

TEST(IterSeparated, SplitsAtEverySeparatorWhateverThePieceSize) {
  const std::vector<SeparatedCase> cases = {
      {"newlines", "a\nb\nc\n", "\n", 4096, {"a", "b", "c"}},
      {"no final separator", "a\nb", "\n", 4096, {"a", "b"}},
      {"empty entries kept", "a\n\nb\n\n", "\n", 4096, {"a", "", "b", ""}},
      {"only separators", "\n\n", "\n", 4096, {"", ""}},
      {"empty input", "", "\n", 4096, {}},
      {"not trimmed", " a \n\tb\t", "\n", 4096, {" a ", "\tb\t"}},
      {"nul", std::string("x\0y\0", 4), std::string("\0", 1), 4096, {"x", "y"}},
      {"one byte pieces", "ab\ncd\n", "\n", 1, {"ab", "cd"}},
      // A separator of several bytes that straddles two pieces.
      {"long separator across pieces", "one<->two<->three", "<->", 2, {"one", "two", "three"}},
      {"long separator, piece 4", "one<->two<->", "<->", 4, {"one", "two"}},
      {"overlapping candidates", "aab", "ab", 1, {"a"}},
      {"undecodable bytes kept", "\xff\xfe\n\xc3\n", "\n", 3, {"\xff\xfe", "\xc3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t pos = 0;
    std::size_t reads = 0;
    auto read = [&](char* buf, std::size_t n) -> std::size_t {
      ++reads;
      EXPECT_LE(n, c.piece);
      const std::size_t k = std::min(n, c.input.size() - pos);
      std::memcpy(buf, c.input.data() + pos, k);
      pos += k;
      return k;
    };
    std::vector<std::string> got;
    iter_separated(read, c.separator, [&](std::string e) { got.push_back(std::move(e)); }, c.piece);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(IterSeparated, YieldsEntriesBeforeTheInputEnds) {
  // A slow producer: the first entry must be handed over before the
  // second piece is even asked for.
  std::vector<std::string> pieces = {"first\nsec", "ond\n"};
  std::size_t next = 0;
  std::vector<std::string> got;
  auto read = [&](char* buf, std::size_t) -> std::size_t {
    if (next == 1) {
      EXPECT_EQ(got, std::vector<std::string>{"first"});
    }
    if (next == pieces.size()) return 0;
    std::memcpy(buf, pieces[next].data(), pieces[next].size());
    return pieces[next++].size();
  };
  iter_separated(read, "\n", [&](std::string e) { got.push_back(std::move(e)); }, 64);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

TEST(IterSeparated, RefusesEmptySeparatorAndEndlessEntries) {
  auto none = [](char*, std::size_t) -> std::size_t { return 0; };
  EXPECT_THROW(iter_separated(none, "", [](std::string) {}), std::invalid_argument);
  // A stream without separators stops at the limit instead of growing.
  std::size_t total = 0;
  auto endless = [&](char* buf, std::size_t n) -> std::size_t {
    std::memset(buf, 'a', n);
    total += n;
    return n;
  };
  EXPECT_THROW(iter_separated(endless, "\n", [](std::string) {}, 4096, 100000), Error);
  EXPECT_LT(total, 200000u);
}

// ---------------------------------------------------------------------------
// The command, end to end

// One "--list" line: status letter and path.
using Listed = std::vector<std::pair<std::string, std::string>>;

Listed listed(const std::string& err) {
  Listed out;
  for (const auto& line : test::lines_of(err)) {
    if (line.size() >= 3 && line[1] == ' ' && std::string("AMUCEdbchsfi-x").find(line[0]) != std::string::npos)
      out.emplace_back(line.substr(0, 1), line.substr(2));
  }
  return out;
}

std::map<std::string, std::string> by_path(const Listed& l) {
  std::map<std::string, std::string> m;
  for (const auto& [s, p] : l) m[p] += s;
  return m;
}

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

const std::string CACHE_TAG = "Signature: 8a477f597d28d172789f06886806bc55";

class CreateTest : public ::testing::Test {
 protected:
  RunResult vorn(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {},
                 const std::string& input = {}, std::optional<std::string> cwd = std::nullopt) {
    RunOptions o;
    o.env = base_env();
    for (auto& [k, v] : env) o.env[k] = v;
    o.input = input;
    o.cwd = cwd ? cwd : std::optional<std::string>(dir_.path());
    return test::run_vorn(args, o);
  }
  std::map<std::string, std::optional<std::string>> base_env() const {
    return {{"VORN_BASE_DIR", dir_ / "home"},
            {"VORN_EXIT_CODES", "modern"},
            {"VORN_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"},
            {"VORN_PASSPHRASE", std::nullopt}};
  }
  std::string repo() const { return dir_ / "repo"; }
  std::string src() const { return dir_ / "src"; }

  TempDir dir_;
};

TEST_F(CreateTest, DryRunListsWhatWouldBeStoredAndOpensNoRepository) {
  write_file(fs::path(src()) / "a.txt", "a");
  write_file(fs::path(src()) / "sub/b.o", "b");
  write_file(fs::path(src()) / "sub/c.txt", "c");
  write_file(fs::path(src()) / "cache/CACHEDIR.TAG", CACHE_TAG + "\n");
  write_file(fs::path(src()) / "cache/junk", "j");
  write_file(fs::path(src()) / "tagged/.nobackup", "");
  write_file(fs::path(src()) / "tagged/inside", "i");
  ::symlink("a.txt", (fs::path(src()) / "link").c_str());
  ASSERT_EQ(::mkfifo((fs::path(src()) / "fifo").c_str(), 0600), 0);

  // The repository does not exist and must not be created.
  RunResult r = vorn({"create", "--dry-run", "--list", "--stats", "-e", "*.o", "--exclude-caches",
                      "--exclude-if-present", ".nobackup", repo() + "::a", "src"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(repo()));
  EXPECT_NE(r.err.find("Ignoring --stats. It is not supported when using --dry-run."), std::string::npos);
  const auto m = by_path(listed(r.err));
  const std::map<std::string, std::string> expected = {
      {"src", "-"},       {"src/a.txt", "-"}, {"src/sub", "-"},    {"src/sub/b.o", "x"}, {"src/sub/c.txt", "-"},
      {"src/cache", "x"}, {"src/link", "-"},  {"src/fifo", "-"},   {"src/tagged", "x"},
  };
  EXPECT_EQ(m, expected) << r.err;
  // A directory's line comes after the lines of its entries.
  const Listed l = listed(r.err);
  EXPECT_EQ(l.back(), (std::pair<std::string, std::string>{"-", "src"}));

  // With --keep-exclude-tags the tagged directories' tags are listed (and
  // would be stored), their other contents not.
  RunResult k = vorn({"create", "-n", "--list", "--exclude-caches", "--exclude-if-present", ".nobackup",
                      "--keep-exclude-tags", repo() + "::a", "src"});
  ASSERT_EQ(k.exit_code, 0) << k.err;
  const auto mk = by_path(listed(k.err));
  EXPECT_EQ(mk.at("src/cache/CACHEDIR.TAG"), "-");
  EXPECT_EQ(mk.at("src/cache"), "x");
  EXPECT_EQ(mk.at("src/tagged/.nobackup"), "-");
  EXPECT_EQ(mk.count("src/cache/junk"), 0u);
  EXPECT_EQ(mk.count("src/tagged/inside"), 0u);

  // --filter shows only the letters asked for.
  RunResult f = vorn({"create", "-n", "--list", "--filter=x", "-e", "*.o", repo() + "::a", "src"});
  ASSERT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(listed(f.err), (Listed{{"x", "src/sub/b.o"}}));
}

TEST_F(CreateTest, DryRunStripPrefixesAndRepeatedRoots) {
  write_file(fs::path(src()) / "data/f", "f");
  write_file(fs::path(src()) / "g", "g");
  const std::string s = src();
  // /srv/./data: everything below src is stored without the prefix; the
  // root written as /srv/./ is itself not stored.
  RunResult r = vorn({"create", "-n", "--list", repo() + "::a", s + "/./"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto m = by_path(listed(r.err));
  EXPECT_EQ(m.at(s), "x");
  EXPECT_EQ(m.at(s + "/data"), "-");
  EXPECT_EQ(m.at(s + "/data/f"), "-");
  EXPECT_EQ(m.at(s + "/g"), "-");

  // A root given twice, and a root inside an earlier one, are walked once.
  RunResult twice = vorn({"create", "-n", "--list", repo() + "::a", "src", "src", "src/data", "./src", "src/data/f"});
  ASSERT_EQ(twice.exit_code, 0) << twice.err;
  std::map<std::string, int> seen;
  for (const auto& [status, path] : listed(twice.err)) seen[path]++;
  EXPECT_EQ(seen, (std::map<std::string, int>{{"src", 1}, {"src/data", 1}, {"src/data/f", 1}, {"src/g", 1}}));

  // A root that does not exist: a warning, no line, the others go on.
  RunResult missing = vorn({"create", "-n", "--list", repo() + "::a", "nothere", "src/g"});
  EXPECT_EQ(missing.exit_code, 107) << missing.err;
  EXPECT_NE(missing.err.find("nothere: stat: "), std::string::npos) << missing.err;
  EXPECT_EQ(listed(missing.err), (Listed{{"-", "src/g"}}));
}

TEST_F(CreateTest, DryRunOfTheInputModes) {
  write_file(fs::path(src()) / "one", "1");
  write_file(fs::path(src()) / "sub/two", "2");
  // Paths from standard input: each object alone, no recursion, no
  // patterns; empty entries are skipped.
  const std::string list = std::string("src/one\0src/sub\0\0src/./sub/two\0", 30);
  RunResult r = vorn({"create", "-n", "--list", "--paths-from-stdin", "--paths-delimiter", "\\0", "-e", "src/one",
                      repo() + "::a"},
                     {}, list);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(listed(r.err), (Listed{{"-", "src/one"}, {"-", "src/sub"}, {"-", "src/sub/two"}}));

  // Paths from a command, delimiter newline.
  RunResult c = vorn({"create", "-n", "--list", "--paths-from-command", repo() + "::a", "--", "sh", "-c",
                      "echo src/one; echo src/sub/two"});
  ASSERT_EQ(c.exit_code, 0) << c.err;
  EXPECT_EQ(listed(c.err), (Listed{{"-", "src/one"}, {"-", "src/sub/two"}}));
  // A failing paths command fails the run, also in a dry run.
  RunResult bad = vorn({"create", "-n", "--paths-from-command", repo() + "::a", "--", "sh", "-c", "exit 3"});
  EXPECT_EQ(bad.exit_code, 4) << bad.err;
  EXPECT_NE(bad.err.find("Command 'sh' exited with status 3"), std::string::npos) << bad.err;

  // Content from a command is not run in a dry run.
  const std::string marker = dir_ / "ran";
  RunResult content = vorn({"create", "-n", "--list", "--content-from-command", "--stdin-name", "dump.sql",
                            repo() + "::a", "--", "touch", marker});
  ASSERT_EQ(content.exit_code, 0) << content.err;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(listed(content.err), (Listed{{"-", "dump.sql"}}));

  // Standard input as a root.
  RunResult dash = vorn({"create", "-n", "--list", repo() + "::a", "-"}, {}, "data");
  ASSERT_EQ(dash.exit_code, 0) << dash.err;
  EXPECT_EQ(listed(dash.err), (Listed{{"-", "stdin"}}));
}

TEST_F(CreateTest, CommandLineRules) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  const std::string a = repo() + "::a";
  const std::vector<Case> cases = {
      {{"create", a}, 2, "Need at least one PATH argument."},
      {{"create", "--paths-from-stdin", a, "x"}, 2, "Must not pass PATH with ``--paths-from-stdin``."},
      {{"create", "--content-from-command", a}, 2, "No command given."},
      {{"create", "--paths-from-command", a}, 2, "No command given."},
      {{"create", "--filter", "AM", "--filter", "E", a, "x"}, 2, "There can be only one."},
      {{"create", "--files-cache", "ctime,foo", a, "x"}, 2, "cache mode must be a comma-separated list of"},
      {{"create", "--files-cache", "ctime,mtime", a, "x"}, 2, "cache mode short must be one of: cis,ims,cs,ms,cr,mr,d,s"},
      {{"create", "--chunker-params", "buzhash,10,24,16,4095", a, "x"}, 2, "max. chunk size exponent"},
      {{"create", "--chunker-params", "default", "--chunker-params", "default", a, "x"}, 2, "There can be only one."},
      {{"create", "--stdin-mode", "99", a, "-"}, 2, "--stdin-mode"},
      {{"create", "--paths-delimiter", "", "--paths-from-stdin", a}, 2, "the paths delimiter must not be empty"},
      {{"create", repo(), "x"}, 2, "No archive specified"},
      {{"create", "--bypass-lock", a, "x"}, 2, "Not allowed to bypass locking mechanism for chosen command"},
      {{"create", "-e", "zz:foo", a, "x"}, 2, "Unknown pattern style: zz"},
      {{"create", "--pattern", "?foo", a, "x"}, 4, "A pattern/command must start with any of"},
      {{"create", a, ""}, 2, "Empty strings are not accepted as paths."},
      {{"create", "--comment", "{nope}", a, "x"}, 6, "Invalid placeholder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.at(1));
    RunResult r = vorn(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(repo()));
  }
  // Deprecated spellings still work, with a notice.
  write_file(fs::path(src()) / "f", "f");
  RunResult old = vorn({"create", "-n", "--numeric-owner", "--nobsdflags", "--noatime", a, "src"});
  EXPECT_EQ(old.exit_code, 0) << old.err;
  EXPECT_NE(old.err.find("Use --numeric-ids instead."), std::string::npos);
  EXPECT_NE(old.err.find("Use --noflags instead."), std::string::npos);
}

}  // namespace
}  // namespace vorn
