// The debug and benchmark commands, run as users run them on a small
// encrypted repository.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "helpers/json.h"
#include "support/cli_fixture.h"
#include "support/files.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// SetUp passes this as VORN_NEW_PASSPHRASE when the repository is created, and base_env passes it
// as VORN_PASSPHRASE to the commands after that. Both must carry the same value, or the later
// commands could not open the encrypted repository.
constexpr const char* PASSPHRASE = "pw";

// Every file below `dir` with its content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keyed by path in a sorted map, so two snapshots are equal only when the same files hold the
  // same bytes. Empty directories and file times do not count.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().string()] = test::read_file(e.path());
  return files;
}

// Splits at each newline and drops it. "a\nb" and "a\nb\n" both give two lines, an empty line in
// the middle is kept as an empty string, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  // Text after the last newline still counts as a line; when the text ends in a newline, start
  // equals its size and nothing is added.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// GoogleTest builds a new fixture and runs SetUp for each test, so each one starts from a
// repository holding the single archive "first" with the directory src and its two files. Tests
// may therefore delete objects or damage segments freely.
class DebugCommandTest : public test::CliFixture {
 protected:
  // The exact exit codes the tests compare, 4 and 2, are the ones expected under
  // VORN_EXIT_CODES=modern, so changing that value can break those checks.
  test::EnvVars base_env() const override {
    return {{"VORN_BASE_DIR", home()}, {"VORN_EXIT_CODES", "modern"}, {"VORN_PASSPHRASE", PASSPHRASE}};
  }

  void SetUp() override {
    test::CliFixture::SetUp();
    test::write_file(src() + "/greeting", "hello secret world\n");
    // The letter x is byte 0x78, the term of the one-byte search later, so that search meets an
    // object with a long run of matches.
    test::write_file(src() + "/other", std::string(3000, 'x'));
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a
    // repository that was not created.
    ASSERT_EQ(vorn({"init", "-e", "repokey", repo()}, {{"VORN_NEW_PASSPHRASE", PASSPHRASE}}).exit_code, 0);
    // The source is given as a relative path, and the tests compare the stored paths as "src" and
    // "src/greeting".
    ok({"create", repo() + "::first", "src"});
  }

  // The ids of all current objects, from a dump in a fresh directory.
  std::vector<std::string> object_ids() {
    const std::string where = dir_ / "ids";
    fs::remove_all(where);
    fs::create_directories(where);
    EXPECT_EQ(vorn({"debug", "dump-repo-objs", repo()}, {}, {}, where).exit_code, 0);
    std::vector<std::string> ids;
    for (const auto& name : test::names_in(where)) ids.push_back(name.substr(9, 64));
    fs::remove_all(where);
    return ids;
  }

  // This works because the 19-byte greeting is stored as a single chunk, so hashing the whole file
  // gives the id of that chunk. at(0) throws when the command prints nothing, instead of reading
  // past the end.
  std::string data_id() {
    // The id of the chunk holding the greeting file's content.
    return lines_of(ok({"debug", "id-hash", repo(), src() + "/greeting"}).out).at(0);
  }
};

TEST_F(DebugCommandTest, MalformedIdsAreRefusedWithoutTouchingTheRepository) {
  const std::string good = data_id();
  struct Case {
    std::string id;
    std::string reason;
  };
  // Each id breaks one rule. 62 digits make 31 bytes and 66 make 33, while 63 digits are reported
  // as odd rather than as a wrong length. The "zz" id keeps all 64 characters, so only the digit
  // check can reject it. The empty id is even in length and counts as 0 bytes.
  const Case cases[] = {
      {good.substr(0, 62), "Expected 32 bytes (64 hex digits), got 31 bytes."},
      {good + "00", "Expected 32 bytes (64 hex digits), got 33 bytes."},
      {good.substr(0, 63), "Odd number of hex digits"},
      {"zz" + good.substr(2), "Non-hexadecimal digit found at position 0"},
      {"", "Expected 32 bytes (64 hex digits), got 0 bytes."},
  };
  // The same file is the output path for get-obj and the input for put-obj. Its unchanged content
  // at the end shows that a refused get-obj does not overwrite its target.
  test::write_file(dir_ / "payload", "not an object");
  const auto before = snapshot(repo());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    for (const char* command : {"get-obj", "put-obj"}) {
      const auto r = vorn({"debug", command, repo(), c.id, dir_ / "payload"});
      EXPECT_EQ(r.exit_code, 4) << r.err;  // CommandError
      EXPECT_NE(r.err.find("object id " + c.id + " is invalid [" + c.reason), std::string::npos) << r.err;
    }
    // Unlike get-obj and put-obj, delete-obj and refcount-obj take several ids, so a bad one is
    // reported on standard output and the command carries on to its end.
    const auto del = ok({"debug", "delete-obj", repo(), c.id});
    EXPECT_EQ(del.out, "object id " + c.id + " is invalid.\nDone.\n");
    const auto ref = ok({"debug", "refcount-obj", repo(), c.id});
    EXPECT_EQ(ref.out, "object id " + c.id + " is invalid.\n");
  }
  EXPECT_EQ(test::read_file(dir_ / "payload"), "not an object");
  EXPECT_EQ(snapshot(repo()), before);
}

TEST_F(DebugCommandTest, GetDeletePutRoundTripAndReferenceCounts) {
  const std::string id = data_id();
  // Well formed at 64 hex digits but not in the repository, so it must be reported as not found
  // rather than invalid.
  const std::string missing(64, 'e');
  EXPECT_EQ(ok({"debug", "refcount-obj", repo(), id, missing}).out,
            "object " + id + " has 1 referrers [info from chunks cache].\nobject " + missing +
                " not found [info from chunks cache].\n");
  EXPECT_EQ(ok({"debug", "get-obj", repo(), id, dir_ / "obj"}).out, "object " + id + " fetched.\n");
  const std::string stored = test::read_file(dir_ / "obj");
  EXPECT_FALSE(stored.empty());

  // One malformed and one existing id: the existing one goes, and it is
  // committed.
  const auto del = ok({"debug", "delete-obj", repo(), "nothex", id, id});
  // The id is passed twice: the first mention deletes the object, and the second, in the same run,
  // already finds it gone.
  EXPECT_EQ(del.out, "object id nothex is invalid.\nobject " + id + " deleted.\nobject " + id +
                         " not found.\nDone.\n");
  // A fresh output path is used so that the check below can tell that a failed fetch creates no
  // file.
  const auto gone = vorn({"debug", "get-obj", repo(), id, dir_ / "again"});
  EXPECT_EQ(gone.exit_code, 2) << gone.err;
  EXPECT_NE(gone.err.find("object " + id + " not found."), std::string::npos) << gone.err;
  EXPECT_FALSE(fs::exists(dir_ / "again"));
  // The archive still refers to the deleted chunk, so the check has to fail until the object is
  // put back.
  EXPECT_NE(vorn({"check", repo()}).exit_code, 0);

  EXPECT_EQ(ok({"debug", "put-obj", repo(), id, dir_ / "obj"}).out, "object " + id + " put.\n");
  ok({"check", repo()});
  const std::string out_dir = dir_ / "out";
  fs::create_directories(out_dir);
  // Extracting into a new directory shows that the restored object can be decrypted and yields the
  // original content, beyond merely being present.
  ASSERT_EQ(vorn({"extract", repo() + "::first"}, {}, {}, out_dir).exit_code, 0);
  EXPECT_EQ(test::read_file(fs::path(out_dir) / "src/greeting"), "hello secret world\n");
}

TEST_F(DebugCommandTest, DumpsOfManifestArchiveAndHintsAreJson) {
  const auto manifest = Json::parse(ok({"debug", "dump-manifest", repo(), "-"}).out);
  // Archive ids are not UTF-8: U+007F and hex.
  const std::string meta_id = manifest["archives"]["first"]["id"].get<std::string>();
  EXPECT_EQ(meta_id.substr(0, 1), "\x7f");
  // One marker character plus 64 hex digits.
  EXPECT_EQ(meta_id.size(), 65u);

  ok({"debug", "dump-archive", repo() + "::first", dir_ / "archive.json"});
  const auto archive = Json::parse(test::read_file(dir_ / "archive.json"));
  EXPECT_EQ(archive["_name"], "first");
  EXPECT_EQ(archive["_manifest_entry"]["id"], meta_id);
  EXPECT_EQ(archive["_meta"]["name"], "first");
  std::vector<std::string> paths;
  for (const auto& item : archive["_items"]) paths.push_back(item["path"].get<std::string>());
  // The directory first, its files in the walk's (inode) order.
  ASSERT_EQ(paths.size(), 3u);
  // Sorting starts after the first element, so the directory must still come first while its two
  // files may come in either order. The size assertion above keeps begin() + 1 valid.
  std::sort(paths.begin() + 1, paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"src", "src/greeting", "src/other"}));
  const auto unknown = vorn({"debug", "dump-archive", repo() + "::nope", "-"});
  EXPECT_NE(unknown.exit_code, 0);
  EXPECT_NE(unknown.err.find("nope"), std::string::npos) << unknown.err;

  const std::string items_dir = dir_ / "items";
  fs::create_directories(items_dir);
  const auto items = vorn({"debug", "dump-archive-items", repo() + "::first"}, {}, {}, items_dir);
  ASSERT_EQ(items.exit_code, 0) << items.err;
  const auto names = test::names_in(items_dir);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("000000_[0-9a-f]{64}\\.items")));
  // The path is readable in the dumped file although the repository is encrypted, so the items are
  // written out decrypted.
  EXPECT_NE(test::read_file(fs::path(items_dir) / names[0]).find("src/greeting"), std::string::npos);

  // Taken just before dump-hints, to prove that reading the hints leaves every repository file as
  // it was.
  const auto before = snapshot(repo());
  const auto hints = Json::parse(ok({"debug", "dump-hints", repo(), "-"}).out);
  for (const char* key : {"segments", "compact", "storage_quota_use", "shadow_index"})
    EXPECT_TRUE(hints.contains(key)) << key;
  EXPECT_GT(hints["storage_quota_use"].get<long long>(), 0);
  EXPECT_EQ(snapshot(repo()), before);
}

TEST_F(DebugCommandTest, SearchFindsTermsWithinObjects) {
  const auto r = ok({"debug", "search-repo-objs", repo(), "str:secret"});
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  // The line shows the bytes before the match, the match and the bytes after it, first in hex and
  // then as text: "hello " is 68656c6c6f20. The four backslashes reach the regex as two, which
  // match the one backslash printed for the newline.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("[0-9]+ [0-9a-f]{64} #1: 68656c6c6f20 736563726574 "
                                                    "20776f726c640a == b'hello ' b'secret' b' world\\\\n'")))
      << lines[0];
  EXPECT_EQ(lines[1], "Done.");
  // One byte: occurrences within objects only, one line per object.
  const auto one = ok({"debug", "search-repo-objs", repo(), "hex:78"});
  for (const auto& line : lines_of(one.out)) EXPECT_EQ(line.find(" | "), std::string::npos) << line;
  // No prefix, digits that are not hex, and an empty term after each of the two prefixes.
  for (const char* bad : {"secret", "hex:xyz", "hex:", "str:"}) {
    const auto b = vorn({"debug", "search-repo-objs", repo(), bad});
    EXPECT_EQ(b.exit_code, 4) << bad;
    EXPECT_NE(b.err.find("search term needs to be hex:123abc or str:foobar style"), std::string::npos) << b.err;
  }
}

// --ghost reads every segment entry; damaged segments are reported and the
// rest of them skipped, the others still dumped.
TEST_F(DebugCommandTest, GhostDumpOfDamagedSegmentsDumpsTheRest) {
  // A second archive adds more segments, so there is something left to dump after three are
  // damaged.
  ok({"create", repo() + "::second", "src"});
  std::vector<fs::path> segments;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(repo()) / "data"))
    if (e.is_regular_file() && fs::file_size(e.path()) > 100) segments.push_back(e.path());
  // Directory iteration has no fixed order, so sorting makes the choice of damaged segments
  // repeatable.
  std::sort(segments.begin(), segments.end());
  ASSERT_GE(segments.size(), 3u);
  {
    std::string data = test::read_file(segments[0]);  // a flipped bit in an entry
    // Flips the lowest bit of the middle byte; the length stays the same, so only the content is
    // wrong.
    data[data.size() / 2] ^= 1;
    test::write_file(segments[0], data);
  }
  {
    std::string data = test::read_file(segments[1]);  // cut in the middle of an entry
    test::write_file(segments[1], data.substr(0, data.size() / 2 + 3));
  }
  test::write_file(segments[2], std::string(300, '\xee'));  // not a segment at all

  const std::string where = dir_ / "ghost";
  fs::create_directories(where);
  const auto r = vorn({"debug", "dump-repo-objs", "--ghost", repo()}, {}, {}, where);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Done."), std::string::npos);
  const auto names = test::names_in(where);
  EXPECT_GT(names.size(), 3u);
  // Collected over all names, since each kind of entry has to turn up at least once but no single
  // file shows all three.
  bool put = false, del = false, commit = false;
  for (const auto& name : names) {
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9]{8}_[0-9]+_[0-9]+_(put_[0-9a-f]{64}|del_[0-9a-f]{64}|commit)\\.obj")))
        << name;
    put |= name.find("_put_") != std::string::npos;
    del |= name.find("_del_") != std::string::npos;
    commit |= name.find("_commit") != std::string::npos;
  }
  EXPECT_TRUE(put && del && commit);

  // Limited to one intact segment.
  const std::string seg = segments.back().filename().string();
  const std::string one = dir_ / "one";
  fs::create_directories(one);
  ASSERT_EQ(vorn({"debug", "dump-repo-objs", "--ghost", "--segment", seg, repo()}, {}, {}, one).exit_code, 0);
  // The name starts with an eight-digit counter and an underscore, so the segment number begins at
  // offset 9. Including the underscore after it keeps segment 17 from matching 171.
  for (const auto& name : test::names_in(one)) EXPECT_EQ(name.substr(9, seg.size() + 1), seg + "_") << name;
}

TEST_F(DebugCommandTest, ConvertProfileWritesTheFigures) {
  ok({"--debug-profile", dir_ / "list.prof", "list", repo()});
  const auto r = ok({"debug", "convert-profile", dir_ / "list.prof", "-"});
  for (const char* key : {"wall_time ", "user_time ", "system_time ", "max_rss_kib "})
    EXPECT_NE(r.out.find(key), std::string::npos) << r.out;
  // Input that is not a profile has to make the conversion fail without leaving an output file
  // behind.
  test::write_file(dir_ / "junk", "\xc1\xc1");
  EXPECT_NE(vorn({"debug", "convert-profile", dir_ / "junk", dir_ / "junk.txt"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(dir_ / "junk.txt"));
}

TEST_F(DebugCommandTest, BenchmarkCrudWithTestSets) {
  fs::create_directories(dir_ / "scratch");
  const auto r = ok({"benchmark", "crud", repo(), dir_ / "scratch"}, {{"_VORN_BENCHMARK_CRUD_TEST", "yes"}});
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 8u) << r.out;
  // All four operations on the all-zero files come first, then the same four on random files,
  // which is why the loop below takes indexes under 4 as all-zero.
  const char* expected[] = {"C-Z-TEST", "R-Z-TEST", "U-Z-TEST", "D-Z-TEST",
                            "C-R-TEST", "R-R-TEST", "U-R-TEST", "D-R-TEST"};
  for (std::size_t i = 0; i < 8; ++i) {
    const std::string kind = i < 4 ? "all-zero" : "random";
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(std::string(expected[i]) +
                                                      " +[0-9]+\\.[0-9]{2} MB/s \\(1 \\* 1 B " + kind +
                                                      " files: [0-9]+\\.[0-9]{2}s\\)")))
        << lines[i];
    // The rate is right-aligned to end at column 22: an 8-character name and a rate such as 12.34
    // leave 9 spaces between them.
    EXPECT_EQ(lines[i].find(" MB/s"), 22u) << lines[i];
  }
  // The benchmark has to remove both its data directory and its own archives, leaving just "first"
  // in the repository.
  EXPECT_TRUE(test::names_in(dir_ / "scratch").empty());
  EXPECT_EQ(lines_of(ok({"list", "--short", repo()}).out), std::vector<std::string>{"first"});
  const auto missing = vorn({"benchmark", "crud", dir_ / "nothing", dir_ / "scratch"},
                            {{"_VORN_BENCHMARK_CRUD_TEST", "yes"}});
  EXPECT_NE(missing.exit_code, 0);
  // A data directory that cannot be made, or one that is already there
  // (and so not the benchmark's to remove), is a plain error, not a crash.
  const auto no_path = vorn({"benchmark", "crud", repo(), dir_ / "absent"}, {{"_VORN_BENCHMARK_CRUD_TEST", "yes"}});
  EXPECT_EQ(no_path.exit_code, 2) << no_path.err;
  EXPECT_NE(no_path.err.find("No such file or directory"), std::string::npos) << no_path.err;
  EXPECT_EQ(no_path.err.find("Local Exception"), std::string::npos) << no_path.err;
  // This is the directory name the benchmark wants for its own data, so it must stop with an error
  // and leave the file inside alone.
  fs::create_directories(dir_ / "scratch/vorn-test-data");
  test::write_file(dir_ / "scratch/vorn-test-data/keep", "mine");
  const auto taken = vorn({"benchmark", "crud", repo(), dir_ / "scratch"}, {{"_VORN_BENCHMARK_CRUD_TEST", "yes"}});
  EXPECT_EQ(taken.exit_code, 2) << taken.err;
  EXPECT_EQ(test::read_file(dir_ / "scratch/vorn-test-data/keep"), "mine");
}

}  // namespace
}  // namespace vorn
