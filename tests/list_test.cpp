// vorn list and vorn info, run as users run them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helpers/text.h"
#include "support/cli_fixture.h"
#include "support/files.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::write_file;

// Every test but the key kinds one starts from make_repository(). Runs go through ok() where
// output is examined, and through vorn() where a test expects a nonzero exit code.
class ListTest : public test::CliFixture {
 protected:
  test::EnvVars base_env() const override {
    // Starts from the base fixture's environment and changes one variable, so the times vorn
    // prints do not depend on the time zone of the machine.
    test::EnvVars env = CliFixture::base_env();
    env["TZ"] = "UTC";
    return env;
  }

  // A tree with a file, a hard link to it, a symbolic link, an empty file
  // and a directory; archives "first" and "second" of it.
  void make_repository() {
    // The text is 11 bytes long. The size column, the JSON sizes and the digests in later tests
    // depend on this exact content.
    write_file(dir_ / "src/d/file", "hello world");
    write_file(dir_ / "src/d/empty", "");
    // ASSERT_EQ can only be used in a function returning void, so this helper and
    // make_checkpoint() return nothing.
    ASSERT_EQ(::link((dir_ / "src/d/file").c_str(), (dir_ / "src/d/hard").c_str()), 0);
    // The target is relative to the link, so listings show "src/d/sym -> file" and not a path from
    // the root of the tree.
    fs::create_symlink("file", dir_ / "src/d/sym");
    ok({"init", "-e", "none", repo()});
    // The order of the two creates matters: --first 1 must give "first" and --last 1 "second".
    // Only this archive gets a comment, and the relative "src" makes all item paths begin with
    // "src".
    ok({"create", "--comment", "the first", repo() + "::first", "src"});
    ok({"create", repo() + "::second", "src"});
  }

  // The checkpoint archive NAME.checkpoint, left as users get one: by a
  // create interrupted with Ctrl-C (the content command signals vorn, its
  // parent, in the middle of its output).
  void make_checkpoint(const std::string& name) {
    // The command writes some data before it signals, so there is content to keep. The pause gives
    // vorn time to act on the signal before the command ends by itself.
    const RunResult r = vorn({"create", "--content-from-command", repo() + "::" + name, "--", "sh", "-c",
                              "printf data; kill -INT $PPID; sleep 0.2; printf more"});
    // Exit code and message are both checked, so that a create which failed for another reason is
    // not taken for an interrupted one.
    ASSERT_EQ(r.exit_code, 2) << r.err;
    ASSERT_NE(r.err.find("Got Ctrl-C / SIGINT."), std::string::npos) << r.err;
  }
};

// Counts and exact outputs rest on three archives made in this order: first, second,
// third.checkpoint.
TEST_F(ListTest, ArchiveListFormatsFiltersAndCheckpoints) {
  make_repository();
  make_checkpoint("third");

  const auto lines = test::lines_of(ok({"list", repo()}).out);
  ASSERT_EQ(lines.size(), 2u) << "checkpoints are hidden by default";
  // The name is padded to 36 characters and followed by one space: 5 for "first", 31 spaces, then
  // the separator, 37 in all.
  EXPECT_EQ(lines[0].substr(0, 37), "first" + std::string(31, ' ') + " ");
  // After the 37 characters of the name column come 24 for the time, 2 for the opening of the
  // bracket, 64 for the id and 1 for the closing bracket: 128.
  EXPECT_EQ(lines[0].size(), 37u + 24 + 2 + 64 + 1);
  EXPECT_EQ(lines[0].back(), ']');
  EXPECT_EQ(lines[1].rfind("second ", 0), 0u);

  EXPECT_EQ(ok({"list", "--short", repo()}).out, "first\nsecond\n");
  // Creation order puts the checkpoint last, once the option lets it appear at all.
  EXPECT_EQ(ok({"list", "--short", "--consider-checkpoints", repo()}).out, "first\nsecond\nthird.checkpoint\n");
  // The explicit length is needed because a string built from the bare literal would stop at the
  // first NUL: 6 bytes for "first" and its NUL, 7 for "second" and its NUL, 13 in all.
  EXPECT_EQ(ok({"list", "--format", "{barchive}{NUL}", repo()}).out, std::string("first\0second\0", 13));
  EXPECT_EQ(ok({"list", "--short", "--last", "1", repo()}).out, "second\n");
  EXPECT_EQ(ok({"list", "--short", "--first", "1", repo()}).out, "first\n");
  EXPECT_EQ(ok({"list", "--short", "-a", "s*", repo()}).out, "second\n");
  // The limit applies after sorting and after checkpoints are let in: by name the order is first,
  // second, third.checkpoint, and the last one is kept.
  EXPECT_EQ(ok({"list", "--short", "--sort-by", "name", "--consider-checkpoints", "--last", "1", repo()}).out,
            "third.checkpoint\n");

  // Keys from the archive metadata.
  const std::string meta = ok({"list", "--format", "{name}|{comment}|{tam}|{hostname}|{username}|{command_line}{NL}",
                               "--first", "1", repo()})
                               .out;
  const auto parts = test::lines_of(meta);
  ASSERT_EQ(parts.size(), 1u);
  // Host and user name differ between machines, so only the fields in front of them are compared.
  EXPECT_EQ(parts[0].rfind("first|the first|verified|", 0), 0u) << meta;
  // The command line is stored with shell quoting: the comment contains a space and so comes back
  // in single quotes.
  EXPECT_NE(parts[0].find("create --comment 'the first' " + repo() + "::first src"), std::string::npos) << meta;

  // Times take strftime patterns; start and end of one quick run agree to
  // the minute.
  const auto times = test::lines_of(ok({"list", "--format", "{start:%Y}-{end:%Y} {time:%H:%M}{NL}", repo()}).out);
  ASSERT_EQ(times.size(), 2u);
  // The line begins like "2021-2021": the start year is at 0, the hyphen at 4 and the end year at
  // 5.
  EXPECT_EQ(times[0].substr(0, 4), times[0].substr(5, 4));

  RunResult bad = vorn({"list", "--format", "{nosuch}", repo()});
  // An unknown key in the format has its own exit code, and the message must name the key.
  EXPECT_EQ(bad.exit_code, 6) << bad.err;
  EXPECT_NE(bad.err.find("nosuch"), std::string::npos);
}

TEST_F(ListTest, ArchiveListAsJson) {
  make_repository();
  const RunResult r = ok({"list", "--json", "--format", "{comment}{end}", repo()});
  // Layout and leading key are checked on the raw text, because nlohmann::json sorts object keys
  // and drops whitespace when it parses.
  EXPECT_EQ(r.out.rfind("{\n    \"archives\": [", 0), 0u) << r.out;
  const auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j.at("archives").size(), 2u);
  const auto& a = j.at("archives").at(0);
  // Only "comment" and "end" were asked for in the format; the other six keys are there by
  // default. "hostname" was not requested and must stay absent.
  for (const char* key : {"name", "archive", "barchive", "id", "time", "start", "comment", "end"})
    EXPECT_TRUE(a.contains(key)) << key;
  EXPECT_FALSE(a.contains("hostname"));
  EXPECT_EQ(a.at("comment"), "the first");
  EXPECT_EQ(a.at("id").get<std::string>().size(), 64u);
  // ISO 8601 times.
  EXPECT_EQ(a.at("time").get<std::string>().size(), 26u);
  // The 26 characters are 10 for the date, the "T" at index 10, 8 for the time of day and 7 for
  // the point and six fractional digits.
  EXPECT_EQ(a.at("time").get<std::string>()[10], 'T');
  EXPECT_EQ(j.at("encryption").at("mode"), "none");
  EXPECT_EQ(j.at("repository").at("location"), repo());
  EXPECT_TRUE(j.at("repository").contains("last_modified"));
  EXPECT_FALSE(j.contains("cache"));
}

// Each of the two options belongs to one kind of target. Besides the exit code, an empty standard
// output shows that the refusal comes before the listing starts, so a consumer never gets half a
// document.
TEST_F(ListTest, JsonOptionsOnTheWrongTargetFailBeforeAnyOutput) {
  make_repository();
  RunResult r = vorn({"list", "--json", repo() + "::first"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("The --json option is only valid for listing archives, not archive contents."),
            std::string::npos)
      << r.err;
  r = vorn({"list", "--json-lines", repo()});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("The --json-lines option is only valid for listing archive contents, not archives."),
            std::string::npos)
      << r.err;
  // The repository exists here and only the archive does not, which has an exit code of its own.
  // The info command gives the same code.
  r = vorn({"list", repo() + "::nosuch"});
  EXPECT_EQ(r.exit_code, 31) << r.err;
  EXPECT_NE(r.err.find("Archive nosuch does not exist"), std::string::npos) << r.err;
}

TEST_F(ListTest, ItemListShowsLinksAndSelectsByPattern) {
  make_repository();
  const auto lines = test::lines_of(ok({"list", repo() + "::first"}).out);
  std::map<std::string, std::string> by_path;
  for (const auto& line : lines) {
    // The columns in front of the path vary with user and time, so the path is found by its
    // leading "src". The key keeps what follows the path too, such as " -> file" or " link to
    // src/d/file".
    const auto pos = line.find(" src");
    ASSERT_NE(pos, std::string::npos) << line;
    by_path[line.substr(pos + 1)] = line;
  }
  // Six items: src, src/d, and in it file, hard, empty and sym.
  ASSERT_EQ(by_path.size(), 6u) << ::testing::PrintToString(lines);
  // The first name of the two links is the master, the other its slave.
  std::string master = "src/d/file", slave = "src/d/hard";
  // Which name becomes the master depends on the order in which the directory walk met them. If
  // the expected pairing is not listed, the roles are swapped and the next assertion tests the
  // other one.
  if (!by_path.count(slave + " link to " + master)) std::swap(master, slave);
  ASSERT_TRUE(by_path.count(slave + " link to " + master)) << ::testing::PrintToString(lines);
  EXPECT_EQ(by_path[slave + " link to " + master][0], 'h');
  EXPECT_EQ(by_path[master].substr(0, 10), "-rw-r--r--");
  // The size is right-aligned, so the spaces in front belong to the match and keep it from hitting
  // an 11 elsewhere, for instance in the time.
  EXPECT_NE(by_path[master].find("      11 "), std::string::npos) << by_path[master];
  ASSERT_TRUE(by_path.count("src/d/sym -> file"));
  EXPECT_EQ(by_path["src/d/sym -> file"][0], 'l');
  EXPECT_EQ(by_path["src/d"][0], 'd');

  // The short form prints the bare path, without the target of the link. A path argument selects
  // that item alone and not its parent directories.
  EXPECT_EQ(ok({"list", "--short", repo() + "::first", "src/d/sym"}).out, "src/d/sym\n");
  // The pattern matches what is below src/d but not src/d itself, so both directories remain.
  EXPECT_EQ(ok({"list", "--short", "--exclude", "src/d/*", repo() + "::first"}).out, "src\nsrc/d\n");
  EXPECT_EQ(ok({"list", "--short", repo() + "::first", "src/nothing"}).out, "");
  // 11 characters of path and the NUL make 12.
  EXPECT_EQ(ok({"list", "--format", "{bpath}{NUL}", repo() + "::first", "src/d/empty"}).out,
            std::string("src/d/empty\0", 12));
}

TEST_F(ListTest, ItemDigestsCacheKeysAndJsonLines) {
  make_repository();
  // The "pf:" prefix matches one full path. "pf:src/d" therefore selects the directory without its
  // children, and three selectors give three lines.
  const std::string sums =
      ok({"list", "--format", "{path} {sha256} {md5} {num_chunks} {dsize} {unique_chunks}{NL}", repo() + "::first",
          "pf:src/d/file", "pf:src/d/empty", "pf:src/d"})
          .out;
  std::map<std::string, std::string> by_path;
  for (const auto& line : test::lines_of(sums)) by_path[line.substr(0, line.find(' '))] = line;
  ASSERT_EQ(by_path.size(), 3u) << sums;
  // A directory has no digests, but their separators stay: the three spaces surround two empty
  // fields. The counts are 0.
  EXPECT_EQ(by_path["src/d"], "src/d   0 0 0");
  // An empty file has an empty chunk list: the digests of empty content.
  EXPECT_EQ(by_path["src/d/empty"],
            "src/d/empty e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 "
            "d41d8cd98f00b204e9800998ecf8427e 0 0 0");
  // The content is in both archives: not unique to this one. (When the
  // walk met the other name first, this one is its hard-link slave and
  // holds no chunks of its own.)
  if (by_path["src/d/file"] != "src/d/file   0 0 0") {
    // One chunk in the file, but 0 deduplicated bytes and 0 unique chunks, as the second archive
    // refers to the same chunk.
    EXPECT_EQ(by_path["src/d/file"],
              "src/d/file b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9 "
              "5eb63bbbe01eeed093cb22bb8f5acdc3 1 0 0")
        << sums;
  }

  // A file only one archive holds has unique chunks.
  write_file(dir_ / "src/d/new", "only in the third archive");
  ok({"create", repo() + "::third", "src"});
  // The text written above is 25 bytes long and fits in one chunk, which no other archive refers
  // to.
  EXPECT_EQ(ok({"list", "--format", "{dsize} {unique_chunks}", repo() + "::third", "src/d/new"}).out, "25 1");

  const RunResult jl = ok({"list", "--json-lines", "--format", "{sha1}{bpath}", repo() + "::first", "src/d/file",
                           "src/d/sym"});
  const auto jlines = test::lines_of(jl.out);
  ASSERT_EQ(jlines.size(), 2u) << jl.out;
  for (const auto& line : jlines) {
    // The ordered variant keeps keys as they stand in the line; the plain one would sort them and
    // the comparison below could not check their order.
    const auto j = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // The requested "sha1" comes after the default keys, while "bpath" adds no key although the
    // format names it.
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "mode", "user", "group", "uid", "gid", "path", "healthy",
                                             "source", "linktarget", "flags", "sha1"}));
  }
  // The order of the two items is not assumed; the link is recognised by its path.
  const auto sym = nlohmann::json::parse(jlines[0].find("sym") != std::string::npos ? jlines[0] : jlines[1]);
  EXPECT_EQ(sym.at("source"), "file");
  EXPECT_EQ(sym.at("sha1"), "");
}

TEST_F(ListTest, ArchiveNamesWithBracesInItemFormats) {
  make_repository();
  // Braces in a location are placeholders: doubled, they are the name.
  ok({"create", repo() + "::we{{ir}}d", "src"});
  // The name substituted for {archivename} has braces of its own. It must not be expanded again,
  // or "{ir}" would be read as a placeholder.
  EXPECT_EQ(ok({"list", "--format", "{archivename}:{path}{NL}", repo() + "::we{{ir}}d", "src/d/sym"}).out,
            "we{ir}d:src/d/sym\n");
  // The width counts the name with single braces: "we{ir}d" has 7 characters, so 3 spaces fill it
  // up to 10.
  EXPECT_EQ(ok({"list", "--format", "{archivename:>10}|", repo() + "::we{{ir}}d", "src/d/sym"}).out,
            "   we{ir}d|");
}

TEST_F(ListTest, RepositoryInformation) {
  make_repository();
  const RunResult r = ok({"info", repo()});
  const auto lines = test::lines_of(r.out);
  ASSERT_EQ(lines.size(), 11u) << r.out;
  EXPECT_EQ(lines[0].rfind("Repository ID: ", 0), 0u);
  // The label takes 15 characters and the id 64.
  EXPECT_EQ(lines[0].size(), 15u + 64);
  EXPECT_EQ(lines[1], "Location: " + repo());
  EXPECT_EQ(lines[2], "Encrypted: No");
  // Cache and security directory must lie in the home directory inside the test's own tree; what
  // follows is not pinned.
  EXPECT_EQ(lines[3].rfind("Cache: " + (dir_ / "home"), 0), 0u);
  EXPECT_EQ(lines[4].rfind("Security dir: " + (dir_ / "home"), 0), 0u);
  EXPECT_EQ(lines[5], std::string(78, '-'));
  EXPECT_EQ(lines[6], "                       Original size      Compressed size    Deduplicated size");
  EXPECT_EQ(lines[7].rfind("All archives:   ", 0), 0u);
  // The label takes 16 characters, then come three columns of 20 with two separators: 78, the
  // width of the dashed rule above.
  EXPECT_EQ(lines[7].size(), 16u + 20 * 3 + 2);
  EXPECT_EQ(lines[8], "");
  EXPECT_EQ(lines[9], "                       Unique chunks         Total chunks");
  EXPECT_EQ(lines[10].rfind("Chunk index:    ", 0), 0u);

  const auto j = nlohmann::json::parse(ok({"info", "--json", repo()}).out);
  for (const char* key : {"repository", "encryption", "cache", "security_dir"}) EXPECT_TRUE(j.contains(key)) << key;
  // The JSON totals must be plain integers, unlike the text table, where sizes carry a unit.
  for (const char* key : {"total_chunks", "total_csize", "total_size", "total_unique_chunks", "unique_csize",
                          "unique_size"})
    EXPECT_TRUE(j.at("cache").at("stats").at(key).is_number_integer()) << key;
  EXPECT_TRUE(j.at("cache").contains("path"));
  EXPECT_FALSE(j.contains("archives"));
}

TEST_F(ListTest, RepositoryInformationOfKeyKinds) {
  // The passphrase goes to init and to info alike, since info has to open the key that init
  // protected.
  const std::map<std::string, std::optional<std::string>> pw = {{"VORN_PASSPHRASE", "secret"}};
  ok({"init", "-e", "authenticated-blake2", dir_ / "auth"}, pw);
  EXPECT_EQ(test::lines_of(ok({"info", dir_ / "auth"}, pw).out).at(2), "Encrypted: No");
  ok({"init", "-e", "keyfile", dir_ / "kf"}, pw);
  const auto lines = test::lines_of(ok({"info", dir_ / "kf"}, pw).out);
  EXPECT_EQ(lines.at(2), "Encrypted: Yes (key file)");
  // A key file adds a line at index 3, where a repository without one shows its cache.
  EXPECT_EQ(lines.at(3).rfind("Key file: " + (dir_ / "home"), 0), 0u) << lines.at(3);
  const auto j = nlohmann::json::parse(ok({"info", "--json", dir_ / "kf"}, pw).out);
  EXPECT_EQ(j.at("encryption").at("mode"), "keyfile");
  EXPECT_TRUE(j.at("encryption").contains("keyfile"));
}

TEST_F(ListTest, ArchiveInformation) {
  make_repository();
  const RunResult r = ok({"info", repo() + "::first"});
  const auto lines = test::lines_of(r.out);
  // The fixed count lets the checks below go by index, and the two-archive case further down
  // builds on it.
  ASSERT_EQ(lines.size(), 18u) << r.out;
  EXPECT_EQ(lines[0], "Archive name: first");
  EXPECT_EQ(lines[1].rfind("Archive fingerprint: ", 0), 0u);
  EXPECT_EQ(lines[2], "Comment: the first");
  EXPECT_EQ(lines[3].rfind("Hostname: ", 0), 0u);
  EXPECT_EQ(lines[4].rfind("Username: ", 0), 0u);
  EXPECT_EQ(lines[5].rfind("Time (start): ", 0), 0u);
  EXPECT_EQ(lines[6].rfind("Time (end): ", 0), 0u);
  EXPECT_EQ(lines[7].rfind("Duration: ", 0), 0u);
  EXPECT_NE(lines[7].find(" seconds"), std::string::npos);
  // Two files: the master and its hard-link slave; the empty file.
  EXPECT_EQ(lines[8], "Number of files: 3");
  EXPECT_NE(lines[9].find("create --comment 'the first' " + repo() + "::first src"), std::string::npos);
  EXPECT_EQ(lines[10], "Utilization of maximum supported archive size: 0%");
  EXPECT_EQ(lines[11], std::string(78, '-'));
  EXPECT_EQ(lines[13].rfind("This archive:   ", 0), 0u);
  // 11 bytes of content, shared with the second archive.
  EXPECT_EQ(lines[13].substr(16, 20), std::string(16, ' ') + "11 B");
  EXPECT_EQ(lines[14].rfind("All archives:   ", 0), 0u);

  // Filters select several archives, separated by an empty line; the
  // newest may be a checkpoint.
  make_checkpoint("third");
  // Unlike list, info needs no --consider-checkpoints to count the checkpoint among the archives.
  const auto last = test::lines_of(ok({"info", "--last", "1", repo()}).out);
  EXPECT_EQ(last.at(0), "Archive name: third.checkpoint");
  const auto both = test::lines_of(ok({"info", "--first", "2", repo()}).out);
  // Two reports of 18 lines and the empty line between them make 37, so the second report starts
  // at index 19. An archive made without a comment has as many lines as one with it.
  ASSERT_EQ(both.size(), 37u);
  EXPECT_EQ(both[18], "");
  EXPECT_EQ(both[19], "Archive name: second");

  const auto j = nlohmann::json::parse(ok({"info", "--json", repo() + "::first"}).out);
  ASSERT_EQ(j.at("archives").size(), 1u);
  const auto& a = j.at("archives").at(0);
  EXPECT_EQ(a.at("name"), "first");
  EXPECT_EQ(a.at("comment"), "the first");
  // The hard-link slave counts as a file but adds nothing to the size: 3 files, 11 bytes.
  EXPECT_EQ(a.at("stats").at("nfiles"), 3);
  EXPECT_EQ(a.at("stats").at("original_size"), 11);
  EXPECT_TRUE(a.at("duration").is_number());
  EXPECT_TRUE(a.at("command_line").is_array());
  EXPECT_TRUE(a.at("limits").at("max_archive_size").is_number());
  EXPECT_TRUE(j.contains("cache"));
  EXPECT_TRUE(j.contains("repository"));

  // Unique sizes: the content of "new" is stored only for the archive that
  // holds it.
  std::string noise;
  // A small generator with a fixed seed, so each run stores the same bytes. Unsigned arithmetic
  // wraps around by definition, and the top byte of each state is used. The noise compresses
  // badly, which keeps the stored size large.
  std::uint32_t x = 12345;
  for (int i = 0; i < 5000; ++i) noise += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  write_file(dir_ / "src/d/new", noise);
  ok({"create", repo() + "::fourth", "src"});
  const auto j4 = nlohmann::json::parse(ok({"info", "--json", repo() + "::fourth"}).out);
  const auto j1 = nlohmann::json::parse(ok({"info", "--json", repo() + "::first"}).out);
  // The files of "first" are shared with the later archives, whereas "fourth" alone holds the 5000
  // bytes of noise. Only the order of the two sizes is tested, not their values.
  EXPECT_GT(j4.at("archives").at(0).at("stats").at("deduplicated_size").get<std::int64_t>(),
            j1.at("archives").at(0).at("stats").at("deduplicated_size").get<std::int64_t>());

  RunResult missing = vorn({"info", repo() + "::nosuch"});
  EXPECT_EQ(missing.exit_code, 31);
}

}  // namespace
}  // namespace vorn
