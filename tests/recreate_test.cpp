// vorn recreate, run as users run it: what a rebuilt archive extracts to,
// what the repository keeps, and what an interrupted run leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_recreater.h"
#include "helpers/shellwords.h"
#include "support/cli_fixture.h"
#include "support/files.h"
#include "support/run.h"
#include "support/shell.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::BackgroundVorn;
using test::RunResult;
using test::sh;
using test::sh_output;
using test::write_file;

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string q(const std::string& path) { return shell_quote(path); }

TEST(RecreateNames, WorkingArchivesAndTheirCheckpointsAreTemporary) {
  struct Case {
    const char* name;
    bool temporary;
  };
  const Case cases[] = {
      {"a.recreate", true},
      {"a.recreate.checkpoint", true},
      {"a.recreate.checkpoint.3", true},
      {".recreate", true},
      {"a", false},
      {"a.checkpoint", false},
      {"a.recreated", false},
      {"a.recreate.checkpointx", false},
      {"a.recreate.checkpoint.", false},
      {"a.recreate.checkpoint.1x", false},
      {"a.recreate.x.checkpoint", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_temporary_archive(c.name), c.temporary) << c.name;
}

class RecreateTest : public test::CliFixture {
 protected:
  void SetUp() override {
    CliFixture::SetUp();
    ASSERT_EQ(vorn({"init", "-e", "none", repo()}).exit_code, 0);
  }

  // Incompressible and compressible files, a hard link and a symlink.
  void make_tree() {
    fs::create_directories(src() + "/keep/sub");
    fs::create_directories(src() + "/drop");
    write_file(src() + "/keep/random", noise(3 * 1024 * 1024, 1));
    std::string text;
    for (int i = 0; i < 200000; ++i) text += "line " + std::to_string(i) + "\n";
    write_file(src() + "/keep/sub/text", text);
    write_file(src() + "/keep/empty", "");
    write_file(src() + "/drop/big", noise(2 * 1024 * 1024, 2));
    fs::create_hard_link(src() + "/keep/random", src() + "/keep/sub/link");
    fs::create_symlink("random", src() + "/keep/sym");
  }

  void create(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"create"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(repo() + "::" + name);
    args.push_back("src");
    ok(args);
  }

  // Extracts `name` into a fresh directory and returns it.
  std::string extract(const std::string& name) {
    const std::string out = dir_ / ("x-" + name + std::to_string(extractions_++));
    fs::create_directories(out);
    EXPECT_EQ(vorn({"extract", repo() + "::" + name}, {}, {}, out).exit_code, 0);
    return out;
  }

  void expect_same_tree(const std::string& a, const std::string& b) {
    const auto [status, out] = sh("diff -r --no-dereference " + q(a) + " " + q(b) + " 2>&1");
    EXPECT_EQ(status, 0) << out;
  }

  // check with every chunk read and its id verified; the archive check
  // also compares the reference counts with those the archives hold.
  void expect_check_clean() {
    RunResult r = vorn({"check", "--verify-data", repo()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

  std::vector<std::string> archive_names() {
    RunResult r = ok({"list", "--short", repo()});
    return test::lines_of(r.out);
  }

  std::string listing(const std::string& name) {
    return ok({"list", "--format", "{mode} {path} {num_chunks}{NL}", repo() + "::" + name}).out;
  }

  std::string info_json() { return ok({"info", "--json", repo()}).out; }

  int extractions_ = 0;
};

TEST_F(RecreateTest, RechunkingAndRecompressionKeepEveryFile) {
  make_tree();
  create("a");
  const std::string before = extract("a");
  expect_same_tree(src(), before + "/src");
  const std::string chunks_before = listing("a");

  struct Step {
    const char* what;
    std::vector<std::string> args;
    bool content_changes_chunks;
  };
  const Step steps[] = {
      {"re-chunk", {"--chunker-params", "fixed,65536"}, true},
      {"recompress always", {"--recompress", "always", "-C", "zstd,3"}, false},
      {"recompress if-different", {"--recompress", "-C", "zlib,6"}, false},
      {"back to default chunking", {"--chunker-params", "default", "--recompress=always", "-C", "lzma,1"}, true},
  };
  std::string chunks_prev = chunks_before;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::vector<std::string> args = {"recreate"};
    args.insert(args.end(), step.args.begin(), step.args.end());
    args.push_back(repo() + "::a");
    ok(args);
    EXPECT_EQ(archive_names(), std::vector<std::string>{"a"});
    const std::string out = extract("a");
    expect_same_tree(src(), out + "/src");
    expect_check_clean();
    const std::string chunks_now = listing("a");
    if (step.content_changes_chunks)
      EXPECT_NE(chunks_now, chunks_prev);
    else
      EXPECT_EQ(chunks_now, chunks_prev);
    chunks_prev = chunks_now;
  }
  // Back on the default parameters, the chunks are the original ones.
  EXPECT_EQ(chunks_prev, chunks_before);
}

TEST_F(RecreateTest, SameChunkerParamsOrCompressionRewriteNothing) {
  make_tree();
  create("a", {"-C", "zstd,3"});
  const std::string chunks = listing("a");
  const std::string segments_before = sh_output("du -sb " + q(repo() + "/data") + " | cut -f1");
  // The stored parameters are the defaults: nothing to cut anew, and so
  // nothing to do.
  RunResult same = vorn({"recreate", "--debug", "--chunker-params", "default", repo() + "::a"});
  EXPECT_EQ(same.exit_code, 4) << same.err;
  EXPECT_EQ(same.err.find("Rechunking archive"), std::string::npos) << same.err;
  EXPECT_NE(same.err.find("Nothing to do"), std::string::npos) << same.err;
  // The chunks carry zstd already: if-different rewrites none of them
  // (the level does not count).
  ok({"recreate", "--recompress", "-C", "zstd,9", repo() + "::a"});
  const std::string segments_after = sh_output("du -sb " + q(repo() + "/data") + " | cut -f1");
  EXPECT_EQ(listing("a"), chunks);
  // Only the new metadata and item streams were written.
  EXPECT_LT(std::stoll(segments_after) - std::stoll(segments_before), 200 * 1024)
      << segments_before << " -> " << segments_after;
  RunResult rechunk = ok({"recreate", "--debug", "--chunker-params", "fixed,4096", repo() + "::a"});
  EXPECT_NE(rechunk.err.find("Rechunking archive from buzhash,19,23,21,4095 to fixed,4096,0"), std::string::npos)
      << rechunk.err;
  expect_check_clean();
}

TEST_F(RecreateTest, DroppingADirectoryFreesItsChunks) {
  make_tree();
  create("a");
  const std::string full = info_json();
  for (const std::vector<std::string>& how :
       {std::vector<std::string>{"-e", "src/drop"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(how.empty() ? "PATH" : "exclude");
    create("b");
    std::vector<std::string> args = {"recreate", "--list", repo() + "::b"};
    args.insert(args.end(), how.begin(), how.end());
    if (how.empty()) args.push_back("src/keep");
    RunResult r = ok(args);
    EXPECT_NE(r.err.find("x src/drop/big"), std::string::npos) << r.err;
    EXPECT_EQ(listing("b").find("src/drop"), std::string::npos);
    expect_check_clean();
    // Archive "a" still holds the dropped file; deleting it frees its chunks.
    ok({"delete", repo() + "::b"});
  }
  ok({"recreate", repo() + "::a", "-e", "src/drop"});
  const std::string out = extract("a");
  EXPECT_FALSE(fs::exists(out + "/src/drop"));
  expect_same_tree(src() + "/keep", out + "/src/keep");
  expect_check_clean();
  const std::string after = info_json();
  auto unique_csize = [](const std::string& json) {
    const std::size_t at = json.find("\"unique_csize\": ");
    return std::stoll(json.substr(at + 16));
  };
  EXPECT_LT(unique_csize(after), unique_csize(full) - 2 * 1024 * 1024 + 64 * 1024) << full << after;
}

TEST_F(RecreateTest, MasterExcludedTwoSlavesKept) {
  fs::create_directories(src() + "/a");
  fs::create_directories(src() + "/b");
  write_file(src() + "/a/master", noise(100000, 3));
  fs::create_hard_link(src() + "/a/master", src() + "/b/one");
  fs::create_hard_link(src() + "/a/master", src() + "/b/two");
  create("a");
  ok({"recreate", repo() + "::a", "src/b"});
  const std::string out = extract("a");
  EXPECT_FALSE(fs::exists(out + "/src/a/master"));
  struct stat one {}, two {};
  ASSERT_EQ(::stat((out + "/src/b/one").c_str(), &one), 0);
  ASSERT_EQ(::stat((out + "/src/b/two").c_str(), &two), 0);
  EXPECT_EQ(one.st_ino, two.st_ino);
  EXPECT_EQ(test::read_file(out + "/src/b/two"), noise(100000, 3));
  expect_check_clean();
}

TEST_F(RecreateTest, CacheTagsAndTagFiles) {
  const std::string sig = "Signature: 8a477f597d28d172789f06886806bc55";
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"exclude-caches",
       {"--exclude-caches"},
       {"src/plain/f", "src/fake/CACHEDIR.TAG", "src/fake/f"},
       {"src/cache", "src/cache/f", "src/cache/CACHEDIR.TAG"}},
      {"keep tags",
       {"--exclude-caches", "--keep-exclude-tags"},
       {"src/cache/CACHEDIR.TAG", "src/fake/f"},
       {"src/cache/f"}},
      {"exclude-if-present", {"--exclude-if-present", ".nobackup"}, {"src/cache/f"}, {"src/plain/f", "src/plain"}},
  };
  fs::create_directories(src() + "/cache");
  fs::create_directories(src() + "/fake");
  fs::create_directories(src() + "/plain");
  write_file(src() + "/cache/CACHEDIR.TAG", sig + "\nmore");
  write_file(src() + "/cache/f", "cached");
  write_file(src() + "/fake/CACHEDIR.TAG", "Signature: not the one");
  write_file(src() + "/fake/f", "kept");
  write_file(src() + "/plain/f", "plain");
  write_file(src() + "/plain/.nobackup", "");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "a" + std::to_string(n++);
    create(name);
    std::vector<std::string> args = {"recreate", repo() + "::" + name};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ok(args);
    const std::vector<std::string> paths = test::lines_of(ok({"list", "--short", repo() + "::" + name}).out);
    for (const auto& p : c.present) EXPECT_NE(std::find(paths.begin(), paths.end(), p), paths.end()) << p;
    for (const auto& p : c.absent) EXPECT_EQ(std::find(paths.begin(), paths.end(), p), paths.end()) << p;
  }
  expect_check_clean();
}

TEST_F(RecreateTest, NamesCommentsTimesAndRefusals) {
  make_tree();
  create("a", {"--comment", "old"});
  const std::string id_before = ok({"info", "--json", repo() + "::a"}).out;

  // Only a comment: same chunks, new comment, new id, same times.
  ok({"recreate", "--comment", "new", repo() + "::a"});
  const std::string info_after = ok({"info", "--json", repo() + "::a"}).out;
  EXPECT_NE(info_after.find("\"comment\": \"new\""), std::string::npos) << info_after;
  auto field = [](const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\": \"");
    if (at == std::string::npos) return std::string();
    const std::size_t start = at + key.size() + 5;
    return json.substr(start, json.find('"', start) - start);
  };
  EXPECT_NE(field(info_after, "id"), field(id_before, "id"));
  EXPECT_EQ(field(info_after, "start"), field(id_before, "start"));

  // --target keeps the source; a taken target name is refused.
  ok({"recreate", "--target", "copy", repo() + "::a", "src/keep"});
  EXPECT_EQ(archive_names(), (std::vector<std::string>{"a", "copy"}));
  RunResult taken = vorn({"recreate", "--target", "copy", repo() + "::a", "src/keep"});
  EXPECT_NE(taken.exit_code, 0);
  EXPECT_NE(taken.err.find("already exists"), std::string::npos) << taken.err;

  // --timestamp sets the creation time.
  ok({"recreate", "--comment", "dated", "--timestamp", "2020-01-02T03:04:05", repo() + "::copy"});
  EXPECT_NE(ok({"info", "--json", repo() + "::copy"}).out.find("2020-01-02T"), std::string::npos);

  struct Refusal {
    std::vector<std::string> args;
    const char* message;
  };
  const Refusal refusals[] = {
      {{"recreate", repo() + "::a"}, "Nothing to do. Archive was not processed."},
      {{"recreate", "--target", "x", repo(), "src"}, "--target: Need to specify single archive"},
      {{"recreate", repo() + "::a.recreate", "src"}, "Refusing to work on temporary archive of prior recreate: a.recreate"},
      {{"recreate", "--target", "x.checkpoint", repo() + "::a", "src"}, "checkpoint"},
      {{"recreate", "--recompress=sometimes", repo() + "::a"}, "invalid choice"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.message);
    RunResult res = vorn(r.args);
    EXPECT_NE(res.exit_code, 0);
    EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
  }

  // Without an archive every archive is processed, except leftovers of
  // interrupted runs.
  ok({"recreate", "--target", "left.recreate", repo() + "::a", "src/keep"});
  RunResult all = ok({"recreate", "--comment", "all", repo()});
  // Sorted by start time: "copy" was dated back to 2020.
  EXPECT_EQ(all.out, "Processing copy\nProcessing a\n");
  // A working archive of "a" whose replacement of "a" was lost (what a
  // crash between saving it and the final commit leaves) is rebuilt by the
  // next run over "a"; "left.recreate" was made from an older "a" and stays.
  ok({"recreate", "--target", "a.recreate", repo() + "::a", "src/keep"});
  RunResult again = ok({"recreate", "--info", "--comment", "again", repo() + "::a"});
  EXPECT_NE(again.err.find("Deleting a.recreate, left behind by an interrupted recreate of a"), std::string::npos)
      << again.err;
  std::vector<std::string> names = archive_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "copy", "left.recreate"}));
  expect_check_clean();
  // An archive that only bears the working name is not a leftover: it
  // blocks the run until it is deleted.
  create("a.recreate");
  RunResult blocked = vorn({"recreate", "--comment", "blocked", repo() + "::a"});
  EXPECT_EQ(blocked.exit_code, 30) << blocked.err;
  EXPECT_NE(blocked.err.find("Archive a.recreate already exists"), std::string::npos) << blocked.err;
  ok({"delete", repo() + "::a.recreate"});
  ok({"recreate", "--comment", "again", repo() + "::a"});
  expect_check_clean();
}

// The statistics block is about this run: it started when the recreate
// started and ended now, whatever times the rebuilt archive records.
TEST_F(RecreateTest, StatsShowTheRunsOwnTimes) {
  make_tree();
  create("a");
  auto local_now = [] {
    const std::time_t t = std::time(nullptr);
    std::tm tm {};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  // "Time (start): Sun, 2027-01-03 17:41:10" -> "2027-01-03 17:41:10"
  auto shown = [](const std::string& err, const std::string& label) {
    const std::size_t at = err.find(label);
    if (at == std::string::npos) return std::string();
    const std::size_t comma = err.find(", ", at);
    return err.substr(comma + 2, 19);
  };
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--timestamp", "2020-01-02T03:04:05"}}) {
    SCOPED_TRACE(extra.empty() ? "own times" : "--timestamp");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::string before = local_now();
    std::vector<std::string> args = {"recreate", "--stats", "--comment", "c" + std::to_string(extra.size())};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(repo() + "::a");
    RunResult r = ok(args);
    const std::string after = local_now();
    const std::string start = shown(r.err, "Time (start): ");
    const std::string end = shown(r.err, "Time (end):   ");
    EXPECT_LE(before, start) << r.err;
    EXPECT_LE(start, end) << r.err;
    EXPECT_LE(end, after) << r.err;
  }
  // The archive itself records the given time.
  EXPECT_NE(ok({"info", "--json", repo() + "::a"}).out.find("\"start\": \"2020-01-02T"), std::string::npos);
}

TEST_F(RecreateTest, DryRunChangesNothing) {
  make_tree();
  create("a");
  const std::string info = ok({"info", "--json", repo() + "::a"}).out;
  RunResult r = ok({"recreate", "-n", "--list", "--recompress", "always", repo() + "::a", "src/keep"});
  EXPECT_NE(r.err.find("- src/keep/random"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("x src/drop/big"), std::string::npos) << r.err;
  EXPECT_EQ(ok({"info", "--json", repo() + "::a"}).out, info);
  EXPECT_EQ(archive_names(), std::vector<std::string>{"a"});
}

// The first Ctrl-C stops after a checkpoint of the working archive; later
// runs over all archives leave that checkpoint alone.
TEST_F(RecreateTest, CtrlCLeavesACheckpointThatLaterRunsSkip) {
  fs::create_directories(src());
  for (int i = 0; i < 8; ++i) write_file(src() + "/f" + std::to_string(i), noise(2 * 1024 * 1024, 40 + i));
  create("a");
  const std::string original = extract("a");
  const std::string out = dir_ / "bg";
  fs::create_directories(out);
  {
    BackgroundVorn run({"recreate", "--list", "--recompress", "always", "-C", "lzma,9", "--chunker-params",
                        "fixed,4096", repo() + "::a"},
                       base_env(), dir_.path(), out);
    // Once the first file was rebuilt.
    for (int i = 0; i < 600 && run.err().find("A src/f1") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 2) << run.err();
    EXPECT_NE(run.err().find("Got Ctrl-C / SIGINT."), std::string::npos) << run.err();
  }
  const std::vector<std::string> names = test::lines_of(ok({"list", "--short", "--consider-checkpoints", repo()}).out);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a.recreate.checkpoint"}));
  expect_same_tree(original, extract("a"));
  expect_check_clean();
  RunResult refused = vorn({"recreate", "--comment", "x", repo() + "::a.recreate.checkpoint"});
  EXPECT_NE(refused.err.find("Refusing to work on temporary archive of prior recreate"), std::string::npos)
      << refused.err;
  // A dry run neither trips over the checkpoint nor drops it.
  RunResult dry = ok({"recreate", "-n", "--info", "--comment", "dry", repo() + "::a"});
  EXPECT_NE(dry.err.find("Would delete a.recreate.checkpoint, left behind by an interrupted recreate of a"),
            std::string::npos)
      << dry.err;
  EXPECT_EQ(test::lines_of(ok({"list", "--short", "--consider-checkpoints", repo()}).out), names);
  RunResult all = ok({"recreate", "--comment", "later", repo()});
  EXPECT_EQ(all.out, "Processing a\n");
  // The run over "a" dropped the checkpoint of the interrupted one.
  EXPECT_EQ(test::lines_of(ok({"list", "--short", "--consider-checkpoints", repo()}).out),
            std::vector<std::string>{"a"});
  expect_check_clean();
}

// The checkpoint of an interrupted run with --target is dropped by the next
// run with the same source and target.
TEST_F(RecreateTest, TheCheckpointOfAnInterruptedTargetIsDroppedByTheNextRun) {
  fs::create_directories(src());
  for (int i = 0; i < 8; ++i) write_file(src() + "/f" + std::to_string(i), noise(2 * 1024 * 1024, 80 + i));
  create("a");
  {
    BackgroundVorn run({"recreate", "--list", "--target", "t", "--recompress", "always", "-C", "lzma,9",
                        "--chunker-params", "fixed,4096", repo() + "::a"},
                       base_env(), dir_.path(), dir_.path());
    for (int i = 0; i < 600 && run.err().find("A src/f1") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 2) << run.err();
  }
  auto all_names = [this] {
    std::vector<std::string> names = test::lines_of(ok({"list", "--short", "--consider-checkpoints", repo()}).out);
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(all_names(), (std::vector<std::string>{"a", "t.checkpoint"}));
  ok({"recreate", "--target", "t", "--comment", "done", repo() + "::a"});
  EXPECT_EQ(all_names(), (std::vector<std::string>{"a", "t"}));
  expect_check_clean();
}

// Interrupted at a random point, with checkpoints written every second, a
// recreate leaves the source as it was; the next run finishes the job
// without any help, drops what the interrupted one left, and its result is
// that of a run never interrupted.
TEST_F(RecreateTest, TheNextRunFinishesAnInterruptedOne) {
  fs::create_directories(src() + "/drop");
  for (int i = 0; i < 12; ++i) write_file(src() + "/f" + std::to_string(i), noise(1024 * 1024, 60 + i));
  write_file(src() + "/drop/big", noise(1024 * 1024, 59));
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "row " + std::to_string(i) + "\n";
  write_file(src() + "/text", text);
  auto args_for = [this](const std::string& name) {
    return std::vector<std::string>{"recreate", "-c", "1", "--recompress", "always", "-C", "lzma,6",
                                    "--chunker-params", "fixed,16384", repo() + "::" + name, "-e", "src/drop"};
  };
  create("a");
  const std::string original = extract("a");
  create("ref");
  const auto t0 = std::chrono::steady_clock::now();
  ok(args_for("ref"));
  const auto duration = std::chrono::steady_clock::now() - t0;
  const std::string expected = extract("ref");
  ASSERT_FALSE(fs::exists(expected + "/src/drop"));

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> when(0.05, 0.95);
  for (int k = 0; k < 4; ++k) {
    const int signo = k % 2 ? SIGKILL : SIGINT;
    const double at = when(rng);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(k) + ", signal " +
                 std::to_string(signo) + " at " + std::to_string(at));
    int rc = -1;
    {
      const std::string out = dir_ / ("bg" + std::to_string(k));
      fs::create_directories(out);
      BackgroundVorn run(args_for("a"), base_env(), dir_.path(), out);
      std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(duration * at));
      run.signal(signo);
      rc = run.wait();
    }
    expect_check_clean();
    // Unless the run got to its end before the signal, "a" is the original.
    if (rc != 0) expect_same_tree(original, extract("a"));
    ok(args_for("a"));
    expect_same_tree(expected, extract("a"));
    std::vector<std::string> names = test::lines_of(ok({"list", "--short", "--consider-checkpoints", repo()}).out);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "ref"}));
    expect_check_clean();
    // A fresh source for the next round.
    ok({"delete", repo() + "::a"});
    create("a");
  }
}

// Interrupted at any point, a recreate leaves the source readable and the
// repository consistent; the next run works once the leftover is gone.
TEST_F(RecreateTest, InterruptionKeepsTheSource) {
  fs::create_directories(src());
  for (int i = 0; i < 12; ++i) write_file(src() + "/f" + std::to_string(i), noise(1024 * 1024, 10 + i));
  create("a");
  const std::string original = extract("a");
  const std::vector<std::string> args = {"recreate", "--recompress", "always", "-C", "lzma,6",
                                         "--chunker-params", "fixed,8192", repo() + "::a"};
  const auto t0 = std::chrono::steady_clock::now();
  ok({"recreate", "--target", "timing", "--recompress", "always", "-C", "lzma,6", "--chunker-params", "fixed,8192",
      repo() + "::a"});
  const auto duration = std::chrono::steady_clock::now() - t0;
  ok({"delete", repo() + "::timing"});

  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE("interruption " + std::to_string(k));
    const int signo = k % 2 ? SIGKILL : SIGINT;
    {
      const std::string out = dir_ / ("run" + std::to_string(k));
      fs::create_directories(out);
      BackgroundVorn run(args, base_env(), dir_.path(), out);
      std::this_thread::sleep_for(duration * (k + 1) / 8);
      run.signal(signo);
      run.wait();
    }
    expect_check_clean();
    const std::vector<std::string> names = archive_names();
    ASSERT_NE(std::find(names.begin(), names.end(), "a"), names.end());
    expect_same_tree(original, extract("a"));
    // Whatever the run left, deleted by hand here (the next run over "a"
    // would do it itself).
    for (const auto& n : names)
      if (n != "a") ok({"delete", repo() + "::" + n});
  }
  ok(args);
  expect_same_tree(original, extract("a"));
  expect_check_clean();
}

}  // namespace
}  // namespace vorn
