// vorn export-tar and vorn import-tar, run as users run them, with GNU tar
// and bsdtar as the other side: what either tar makes of an exported stream
// must equal what vorn extract makes of the archive, and an imported tar
// stream must extract like the tar's own extraction of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/tar_filter.h"
#include "helpers/json.h"
#include "helpers/shellwords.h"
#include "support/cli_fixture.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/shell.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::BackgroundVorn;
using test::RunResult;
using test::sh;
using test::sh_output;
using test::write_file;

std::string q(const std::string& path) { return shell_quote(path); }

TEST(TarFilter, ChosenByTheEndOfTheFileName) {
  test::LogCapture log;
  struct Case {
    const char* name;
    std::optional<std::string> command;  // for export; import appends " -d"
  };
  const Case cases[] = {
      {"a.tar.gz", "gzip"},   {"a.tgz", "gzip"},     {"a.tar.bz2", "bzip2"}, {"a.tbz", "bzip2"},
      {"a.tar.xz", "xz"},     {"a.txz", "xz"},       {"a.tar.lz4", "lz4"},   {"a.tar.zstd", "zstd"},
      {"a.tar.zst", "zstd"},  {"a.tar", std::nullopt}, {"-", std::nullopt},   {"a.gz", std::nullopt},
      {"a.tar.gz.part", std::nullopt}, {"dir.tgz/a.tar", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_tar_filter(c.name, false), c.command);
    EXPECT_EQ(get_tar_filter(c.name, true), c.command ? std::optional<std::string>(*c.command + " -d") : std::nullopt);
    EXPECT_EQ(resolve_tar_filter("auto", c.name, false), c.command);
    EXPECT_EQ(resolve_tar_filter("cat -u", c.name, true), "cat -u");
  }
  log.new_text();
  get_tar_filter("b.tgz", true);
  get_tar_filter("b.tar", false);
  const std::string logged = log.new_text();
  EXPECT_NE(logged.find("Automatically determined tar filter: gzip -d"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Automatically determined tar filter: None"), std::string::npos) << logged;
}

bool have(const std::string& program) { return sh("command -v " + program + " >/dev/null").first == 0; }

// What a tar stream builder makes of a tree.
struct TarMaker {
  const char* name;
  // Command run in the test directory, creating t.tar from src.
  const char* command;
  // Whether the format holds names and link targets of any length.
  bool long_names;
};

class TarTest : public test::CliFixture {
 protected:
  // A tree of every object type a tar member can hold, with set-id and
  // sticky bits, foreign owners, fractional times, hard links, and (when
  // `long_names`) names and link targets longer than a tar header holds.
  void make_tree(bool long_names) {
    const std::string s = src();
    write_file(s + "/plain.txt", "plain content\n");
    write_file(s + "/dir/nested/deep.bin", std::string(300000, 'q') + "end");
    write_file(s + std::string("/odd-\xff\xfe-name"), "not utf-8 name");
    write_file(s + "/empty", "");
    ASSERT_EQ(sh("ln " + q(s + "/plain.txt") + " " + q(s + "/dir/hardlink")).first, 0);
    ASSERT_EQ(sh("ln " + q(s + "/plain.txt") + " " + q(s + "/hardlink2")).first, 0);
    ASSERT_EQ(sh("ln -s plain.txt " + q(s + "/symlink")).first, 0);
    // Holes, for the sparse member forms.
    ASSERT_EQ(sh("truncate -s 3000000 " + q(s + "/sparse") + " && printf tail >> " + q(s + "/sparse")).first, 0);
    ASSERT_EQ(sh("mkfifo -m 0640 " + q(s + "/fifo")).first, 0);
    ASSERT_EQ(sh("mkdir " + q(s + "/sticky") + " " + q(s + "/setgid") + " && chmod 1777 " + q(s + "/sticky") +
                 " && chmod 2750 " + q(s + "/setgid") + " && chmod 4755 " + q(s + "/plain.txt") + " && chmod 0600 " +
                 q(s + "/empty"))
                  .first,
              0);
    if (long_names) {
      const std::string a(150, 'a'), b(120, 'b');
      write_file(s + "/" + a + "/" + b + "/long-file", "in a long path");
      ASSERT_EQ(sh("ln -s " + q(a + "/" + b + "/long-file") + " " + q(s + "/longlink")).first, 0);
      ASSERT_EQ(sh("ln " + q(s + "/" + a + "/" + b + "/long-file") + " " + q(s + "/" + a + "/hard")).first, 0);
    }
    ASSERT_EQ(sh("touch -d '2001-02-03 04:05:06.123456789' " + q(s + "/plain.txt") + " " + q(s + "/dir/nested/deep.bin"))
                  .first,
              0);
    if (::geteuid() == 0) {
      ASSERT_EQ(sh("mknod " + q(s + "/chardev") + " c 1 3 && mknod " + q(s + "/blockdev") + " b 7 200").first, 0);
      // Owner numbers beyond the octal fields of ustar headers with long
      // names (the formats that hold both).
      const std::string big_owner = long_names ? "2000000:2100000" : "2000000:2000001";
      ASSERT_EQ(sh("chown 1234:2345 " + q(s + "/empty") + " && chown " + big_owner + " " + q(s + "/dir/nested/deep.bin"))
                    .first,
                0);
    }
  }

  // One line per object below `root`: name, type, mode, owner, device
  // numbers and link target; for non-directories also size, link count and
  // the modification time (in seconds, or with nanoseconds when
  // `nanoseconds`); content compared separately.
  std::string stat_tree(const std::string& root, bool nanoseconds) {
    const std::string time = nanoseconds ? "%y" : "%Y";
    return sh("cd " + q(root) +
              " && find . -mindepth 1 | LC_ALL=C sort | while read -r f; do stat -c '%n %F %a %u:%g %t,%T %N' \"$f\"; "
              "[ -d \"$f\" ] || [ -L \"$f\" ] || stat -c '%n %s %h " + time + "' \"$f\"; done")
        .second;
  }

  // Differences of contents and link targets (special files only named).
  std::string diff_trees(const std::string& a, const std::string& b) {
    return sh("diff -r --no-dereference " + q(a) + " " + q(b) +
              " | grep -vE '^File .* is a (fifo|character special file|block special file) while file .* is a \\1$'")
        .second;
  }

  std::string extract_with_vorn(const std::string& archive, const std::string& where) {
    fs::create_directories(dir_ / where);
    RunResult r = vorn({"extract", repo() + "::" + archive}, {}, {}, dir_ / where);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return dir_ / where;
  }

  std::vector<std::string> archive_names() {
    RunResult r = ok({"list", "--short", repo()});
    return test::lines_of(r.out);
  }

  void init() { ASSERT_EQ(vorn({"init", "-e", "none", repo()}).exit_code, 0); }
};

TEST_F(TarTest, ExportReadByGnuTarAndBsdtarLikeVornExtract) {
  if (!have("bsdtar")) GTEST_SKIP() << "bsdtar (libarchive-tools) is not installed";
  make_tree(/*long_names=*/true);
  init();
  ok({"create", repo() + "::a", "src"});
  ok({"export-tar", repo() + "::a", "a.tar"});
  // The stream ends in whole 10240-byte records.
  EXPECT_EQ(fs::file_size(dir_ / "a.tar") % 10240, 0u);

  const std::string by_vorn = extract_with_vorn("a", "vorn") + "/src";
  const std::string expected = stat_tree(by_vorn, /*nanoseconds=*/false);
  EXPECT_NE(expected.find("./plain.txt 14 3 981173106"), std::string::npos) << expected;
  EXPECT_NE(expected.find("./sticky directory 1777"), std::string::npos) << expected;
  for (const char* tar : {"tar --numeric-owner", "bsdtar --numeric-owner"}) {
    SCOPED_TRACE(tar);
    const std::string out = dir_ / (std::string(tar).substr(0, std::string(tar).find(' ')));
    fs::create_directories(out);
    ASSERT_EQ(sh(std::string(tar) + " -xpf " + q(dir_ / "a.tar") + " -C " + q(out)).first, 0);
    EXPECT_EQ(stat_tree(out + "/src", false), expected);
    EXPECT_EQ(diff_trees(by_vorn, out + "/src"), "");
    EXPECT_EQ(sh("stat -c %i " + q(out + "/src/plain.txt")).second,
              sh("stat -c %i " + q(out + "/src/dir/hardlink")).second);
  }
  // Member times are whole seconds, also for a file stored with a fraction.
  EXPECT_NE(sh_output("tar --full-time -tvf " + q(dir_ / "a.tar")).find("2001-02-03 04:05:06 src/plain.txt"),
            std::string::npos);
  ::chmod((src() + "/setgid").c_str(), 0755);
}

TEST_F(TarTest, StreamsOfGnuTarAndBsdtarImportLikeTheirOwnExtraction) {
  if (!have("bsdtar")) GTEST_SKIP() << "bsdtar (libarchive-tools) is not installed";
  const TarMaker makers[] = {
      {"gnu-gnu", "tar --format=gnu -cf t.tar src", true},
      {"gnu-ustar", "tar --format=ustar -cf t.tar src", false},
      {"gnu-pax", "tar --format=pax -cf t.tar src", true},
      {"gnu-gnu-sparse", "tar --format=gnu --sparse -cf t.tar src", true},
      {"gnu-pax-sparse", "tar --format=pax --sparse -cf t.tar src", true},
      {"bsd-gnutar", "bsdtar --format gnutar -cf t.tar src", true},
      {"bsd-ustar", "bsdtar --format ustar -cf t.tar src", false},
      {"bsd-pax", "bsdtar --format pax -cf t.tar src", true},
      {"bsd-pax-sparse", "bsdtar --format pax --read-sparse -cf t.tar src", true},
  };
  init();
  for (const bool long_names : {false, true}) {
    fs::remove_all(src());
    make_tree(long_names);
    for (const TarMaker& maker : makers) {
      if (long_names != maker.long_names) continue;
      SCOPED_TRACE(maker.name);
      ASSERT_EQ(sh("cd " + q(dir_.path()) + " && " + maker.command).first, 0);
      ok({"import-tar", repo() + "::" + maker.name, "t.tar"});
      const std::string by_vorn = extract_with_vorn(maker.name, std::string(maker.name) + "-vorn") + "/src";
      const std::string by_tar = dir_ / (std::string(maker.name) + "-tar");
      fs::create_directories(by_tar);
      const std::string tar = std::string(maker.command).substr(0, std::string(maker.command).find(' '));
      ASSERT_EQ(sh(tar + " --numeric-owner -xpf " + q(dir_ / "t.tar") + " -C " + q(by_tar)).first, 0);
      EXPECT_EQ(stat_tree(by_vorn, /*nanoseconds=*/true), stat_tree(by_tar + "/src", true));
      EXPECT_EQ(diff_trees(by_tar + "/src", by_vorn), "");
      ::chmod((by_vorn + "/setgid").c_str(), 0755);
      ::chmod((by_tar + "/src/setgid").c_str(), 0755);
    }
  }
  ::chmod((src() + "/setgid").c_str(), 0755);
}

TEST_F(TarTest, FiltersChosenByNameGivenOrOnStandardStreams) {
  struct Case {
    const char* file;
    const char* check;  // reads the file, writes the plain tar stream
  };
  const Case cases[] = {
      {"x.tar.gz", "gzip -dc"},  {"x.tgz", "gzip -dc"},   {"x.tar.bz2", "bzip2 -dc"}, {"x.tbz", "bzip2 -dc"},
      {"x.tar.xz", "xz -dc"},    {"x.txz", "xz -dc"},     {"x.tar.lz4", "lz4 -dc"},   {"x.tar.zstd", "zstd -dc"},
      {"x.tar.zst", "zstd -dc"}, {"x.tar", "cat"},
  };
  write_file(src() + "/one", "first file");
  write_file(src() + "/sub/two", std::string(50000, 'z'));
  init();
  ok({"create", repo() + "::a", "src"});
  // Directory members end in "/"; stored paths never do.
  const std::string members = "src/\nsrc/one\nsrc/sub/\nsrc/sub/two\n";
  const std::string paths = "src\nsrc/one\nsrc/sub\nsrc/sub/two\n";
  // The stored paths of an archive, sorted: the order of a backup follows
  // inode numbers, which the file system chooses.
  auto sorted_paths = [this](const std::string& archive) {
    std::vector<std::string> lines = test::lines_of(ok({"list", "--format", "{path}{NL}", repo() + "::" + archive}).out);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string program = std::string(c.check).substr(0, std::string(c.check).find(' '));
    if (!have(program)) continue;
    ok({"export-tar", repo() + "::a", c.file});
    EXPECT_EQ(sh_output(std::string(c.check) + " < " + q(dir_ / c.file) + " | tar -tf - | LC_ALL=C sort"), members);
    // The same name chooses the decompressing filter on import.
    const std::string name = std::string("back-") + c.file;
    ok({"import-tar", repo() + "::" + name, c.file});
    EXPECT_EQ(sorted_paths(name), paths);
  }

  // A given filter wins over the name; "-" is standard output and input.
  ok({"export-tar", "--tar-filter", "gzip -1", repo() + "::a", "plain.tar"});
  EXPECT_EQ(sh_output("gzip -dc < " + q(dir_ / "plain.tar") + " | tar -tf - | LC_ALL=C sort"), members);
  const RunResult to_stdout = ok({"export-tar", repo() + "::a", "-"});
  write_file(dir_ / "stdout.tar", to_stdout.out);
  EXPECT_EQ(sh_output("tar -tf " + q(dir_ / "stdout.tar") + " | LC_ALL=C sort"), members);
  ok({"import-tar", repo() + "::from-stdin", "-"}, {}, to_stdout.out);
  EXPECT_EQ(sorted_paths("from-stdin"), paths);
  ok({"import-tar", "--tar-filter", "cat", repo() + "::given", "stdout.tar"});
  EXPECT_EQ(sorted_paths("given"), paths);
}

TEST_F(TarTest, FailingFiltersEndTheCommandAndLeaveNoArchive) {
  write_file(src() + "/one", "first file");
  init();
  ok({"create", repo() + "::a", "src"});
  ok({"export-tar", repo() + "::a", "good.tar"});
  // An archive whose tar stream is far larger than any pipe buffer: a
  // filter that reads none of it cannot have the stream sit in the pipe
  // until it exits, so writing it must fail.
  std::string noise(8 << 20, '\0');
  unsigned x = 4711;
  for (auto& ch : noise) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  write_file(src() + "/big", noise);
  ok({"create", repo() + "::big", "src/big"});
  struct Case {
    const char* command;  // export-tar or import-tar
    const char* filter;
    const char* message;
    const char* archive = "a";  // exported
  };
  const Case cases[] = {
      {"export-tar", "sh -c 'cat >/dev/null; exit 3'", "filter sh -c 'cat >/dev/null; exit 3' failed, rc=3"},
      {"export-tar", "no-such-filter-program -9", "filter no-such-filter-program -9: process creation failed"},
      {"export-tar", "sh -c 'exit 0'", "tar stream:", "big"},
      // A filter that delivered a complete stream but failed.
      {"import-tar", "sh -c 'cat; exit 4'", "filter sh -c 'cat; exit 4' failed, rc=4"},
      {"import-tar", "sh -c 'cat >/dev/null; exit 5'", "filter sh -c 'cat >/dev/null; exit 5' failed, rc=5"},
      {"import-tar", "no-such-filter-program -d", "filter no-such-filter-program -d: process creation failed"},
      // The stream breaks off: the reader's error, and the filter is killed.
      {"import-tar", "head -c 1000", "tar stream: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.filter);
    const bool is_export = std::string(c.command) == "export-tar";
    const RunResult r = is_export ? vorn({c.command, "--tar-filter", c.filter, repo() + "::" + c.archive, "out.tar"})
                                  : vorn({c.command, "--tar-filter", c.filter, repo() + "::imported", "good.tar"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
    EXPECT_EQ(archive_names(), (std::vector<std::string>{"a", "big"}));
  }
  EXPECT_EQ(ok({"check", repo()}).exit_code, 0);
}

// An export onto a disk that fills up ends with the system's own error
// (from vorn, or from the filter that writes the file) and leaves no
// truncated stream under the file's name.
TEST_F(TarTest, ExportOntoAFullDiskEndsWithTheErrorAndLeavesNoFile) {
  std::string noise(3 << 20, '\0');
  unsigned x = 12345;
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  write_file(src() + "/big", noise);
  init();
  ok({"create", repo() + "::a", "src"});
  const std::string disk = dir_ / "disk";
  fs::create_directories(disk);
  if (std::system(("mount -t tmpfs -o size=1m vorn-tar-disk " + q(disk) + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a file system here";
  struct Unmount {
    std::string where;
    ~Unmount() { (void)std::system(("umount " + q(where)).c_str()); }
  } unmount{disk};
  const std::string out = disk + "/out.tar";
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  const Case cases[] = {
      {{}, "[Errno 28] No space left on device: '" + out + "'"},
      // The filter fails and goes away; the export then fails writing to
      // it, and that is what ends the command (the filter's own message is
      // on standard error).
      {{"--tar-filter", "cat"}, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"export-tar"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(repo() + "::a");
    args.push_back(out);
    const RunResult r = vorn(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Local Exception"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
  // With room, the same export is complete.
  ok({"export-tar", repo() + "::a", dir_ / "room.tar"});
  EXPECT_EQ(sh("tar -tf " + q(dir_ / "room.tar")).second, "src/\nsrc/big\n");
}

TEST_F(TarTest, HardLinkSlavesOfUnselectedMastersCarryTheContent) {
  write_file(src() + "/a/master", "shared content");
  ASSERT_EQ(sh("mkdir " + q(src() + "/b") + " && ln " + q(src() + "/a/master") + " " + q(src() + "/b/first") +
               " && ln " + q(src() + "/a/master") + " " + q(src() + "/b/second"))
                .first,
            0);
  init();
  ok({"create", repo() + "::a", "src"});
  // The walk goes by inode numbers, so which of the three names comes first
  // (and holds the content in the archive) depends on the file system; the
  // export follows the archive's order: the first exported name of the
  // group carries the content, the later ones link to it.
  std::vector<std::string> order;
  for (const std::string& path : test::lines_of(ok({"list", "--short", repo() + "::a"}).out))
    if (path == "src/a/master" || path == "src/b/first" || path == "src/b/second") order.push_back(path);
  ASSERT_EQ(order.size(), 3u);
  auto group = [&order](bool only_b, bool strip) {
    std::vector<std::string> lines;
    std::string first;
    for (std::string path : order) {
      if (only_b && path.rfind("src/b/", 0) != 0) continue;
      if (strip) path = path.substr(4);
      if (first.empty()) {
        first = path;
        lines.push_back(path + " 14");
      } else {
        lines.push_back(path + " link to " + first);
      }
    }
    return lines;
  };
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> paths;
    // "tar -tvf" entries: name and what the member is.
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{}, {}, group(false, false)},
      {{}, {"src/b"}, group(true, false)},
      {{"--strip-components", "1"}, {"src/b"}, group(true, true)},
      {{"--strip-components", "1"}, {}, group(false, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options) + ::testing::PrintToString(c.paths));
    std::vector<std::string> args = {"export-tar"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(repo() + "::a");
    args.push_back("h.tar");
    args.insert(args.end(), c.paths.begin(), c.paths.end());
    ok(args);
    // Size (regular members) or link target, per member of a file.
    const std::string listing = sh_output(
        "tar -tvf " + q(dir_ / "h.tar") +
        " | awk '$1 !~ /^d/ { if ($1 ~ /^h/) print $6, $7, $8, $9; else print $6, $3 }'");
    std::string expected;
    for (const auto& line : c.expected) expected += line + "\n";
    EXPECT_EQ(listing, expected);
    // GNU tar makes one inode with the content of it.
    fs::remove_all(dir_ / "x");
    fs::create_directories(dir_ / "x");
    ASSERT_EQ(sh("tar -xf " + q(dir_ / "h.tar") + " -C " + q(dir_ / "x")).first, 0);
    const std::string last = dir_ / "x/" + c.expected.back().substr(0, c.expected.back().find(' '));
    EXPECT_EQ(test::read_file(last), "shared content");
  }
}

TEST_F(TarTest, ImportStatusesStatisticsAndOptions) {
  if (::geteuid() != 0) GTEST_SKIP() << "device nodes need root";
  write_file(src() + "/f1", "one");
  write_file(src() + "/d/f2", "two two");
  ASSERT_EQ(sh("cd " + q(src()) + " && ln f1 d/hl && ln -s f1 sl && mkfifo fi && mknod cd c 1 3 && mknod bd b 7 1")
                .first,
            0);
  ASSERT_EQ(sh("cd " + q(dir_.path()) + " && tar -cf t.tar src").first, 0);
  init();

  RunResult r = ok({"import-tar", "--list", "--json", "--comment", "from tar", "--timestamp", "2020-05-06T07:08:09",
                    repo() + "::t", "t.tar"});
  const Json stats = Json::parse(r.out);
  // Two regular files; the hard link counts as no file of its own.
  EXPECT_EQ(stats["archive"]["stats"]["nfiles"], 2);
  const std::string info = ok({"info", repo() + "::t"}).out;
  EXPECT_NE(info.find("Comment: from tar"), std::string::npos) << info;
  EXPECT_NE(info.find("2020-05-06"), std::string::npos) << info;
  std::vector<std::string> statuses;
  for (const auto& line : test::lines_of(r.err)) statuses.push_back(line);
  for (const char* line : {"d src", "A src/f1", "A src/d/f2", "h src/d/hl", "s src/sl", "f src/fi", "c src/cd",
                           "b src/bd", "d src/d"}) {
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), line), statuses.end()) << line << "\n" << r.err;
  }
  r = ok({"import-tar", "--list", "--filter", "A", "--stats", repo() + "::t2", "t.tar"});
  EXPECT_NE(r.err.find("A src/f1"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("d src/d"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Number of files: 2"), std::string::npos) << r.err;

  // The names of checkpoints are refused, as by create.
  r = vorn({"import-tar", repo() + "::t.checkpoint", "t.tar"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(archive_names(), (std::vector<std::string>{"t", "t2"}));

  // Concatenated streams: the second is read only with --ignore-zeros.
  write_file(dir_ / "other/late", "late");
  ASSERT_EQ(sh("cd " + q(dir_.path()) + " && tar -cf u.tar other && cat t.tar u.tar > both.tar").first, 0);
  ok({"import-tar", repo() + "::first", "both.tar"});
  ok({"import-tar", "--ignore-zeros", repo() + "::both", "both.tar"});
  EXPECT_EQ(ok({"list", "--format", "{path}{NL}", repo() + "::first", "other"}).out, "");
  EXPECT_EQ(ok({"list", "--format", "{path}{NL}", repo() + "::both", "other"}).out, "other\nother/late\n");
}

TEST_F(TarTest, ImportWritesCheckpointsAndStopsAtTheFirstSigint) {
  ASSERT_EQ(sh("mkdir " + q(src()) + " && head -c 12000000 /dev/urandom > " + q(src() + "/big") + " && cd " +
               q(dir_.path()) + " && tar -cf t.tar src")
                .first,
            0);
  init();
  // The stream pauses for longer than the checkpoint interval in the middle
  // of the file: part files and a checkpoint are written, and the checkpoint
  // goes once the archive is saved.
  RunResult r = ok({"import-tar", "-c", "1", "--tar-filter", "sh -c 'head -c 4000000; sleep 2; cat'",
                    repo() + "::cp", "t.tar"});
  EXPECT_EQ(test::lines_of(ok({"list", "--short", "--consider-checkpoints", repo()}).out),
            std::vector<std::string>{"cp"});
  EXPECT_NE(ok({"list", "--short", "--consider-part-files", repo() + "::cp"}).out.find("src/big.vorn_part_1"),
            std::string::npos);
  fs::create_directories(dir_ / "x");
  ASSERT_EQ(vorn({"extract", repo() + "::cp"}, {}, {}, dir_ / "x").exit_code, 0);
  EXPECT_EQ(sh("cmp " + q(src() + "/big") + " " + q(dir_ / "x/src/big")).first, 0);

  // The first Ctrl-C writes a checkpoint at the next opportunity and ends
  // the import without saving the archive.
  const std::string started = dir_ / "started";
  auto env = base_env();
  env["VORN_EXIT_CODES"] = std::nullopt;
  fs::create_directories(dir_ / "o");
  {
    BackgroundVorn run({"import-tar", "--tar-filter",
                        "sh -c 'touch " + started + "; head -c 4000000; sleep 3; cat'", repo() + "::sig", "t.tar"},
                       env, dir_.path(), dir_ / "o");
    for (int i = 0; i < 600 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 2) << run.err();
    EXPECT_NE(run.err().find("Got Ctrl-C / SIGINT."), std::string::npos) << run.err();
  }
  EXPECT_EQ(test::lines_of(ok({"list", "--short", "--consider-checkpoints", repo()}).out),
            (std::vector<std::string>{"cp", "sig.checkpoint"}));
  EXPECT_EQ(ok({"check", repo()}).exit_code, 0);
}

// Hand-made tar headers for hostile streams.
std::string header(const std::string& name, const std::string& size_field, char type = '0',
                   const std::string& link = {}, bool good_checksum = true) {
  std::string h(512, '\0');
  h.replace(0, std::min<std::size_t>(name.size(), 100), name.substr(0, 100));
  h.replace(100, 8, std::string("0000644\0", 8));
  h.replace(108, 8, std::string("0000000\0", 8));
  h.replace(116, 8, std::string("0000000\0", 8));
  h.replace(124, 12, size_field);
  h.replace(136, 12, std::string("00000000000\0", 12));
  h[156] = type;
  h.replace(157, std::min<std::size_t>(link.size(), 100), link.substr(0, 100));
  h.replace(257, 8, std::string("ustar  \0", 8));
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char field[9];
  std::snprintf(field, sizeof field, "%06o", good_checksum ? sum : sum + 1);
  h.replace(148, 7, std::string(field, 6) + '\0');
  return h;
}

std::string octal_size(std::size_t n) {
  char field[13];
  std::snprintf(field, sizeof field, "%011zo", n);
  return std::string(field, 11) + '\0';
}

std::string padded(const std::string& data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }

std::string file_member(const std::string& name, const std::string& data) {
  return header(name, octal_size(data.size())) + padded(data);
}

const std::string END_OF_ARCHIVE(1024, '\0');

TEST_F(TarTest, HostileStreamsEndWithAClearErrorOrImportSafely) {
  init();
  write_file(dir_ / "outside/.keep", "");
  const std::string huge_octal = std::string("77777777777") + '\0';
  struct Case {
    const char* name;
    std::string stream;
    // Error text for a refused stream; empty when the import succeeds.
    const char* error;
    // Warning on success, or empty.
    const char* warning;
  };
  const Case cases[] = {
      {"truncated", header("f", octal_size(1000)) + std::string(100, 'x'), "Truncated tar archive", ""},
      {"bad-checksum", header("f", octal_size(5), '0', {}, false) + padded("hello") + END_OF_ARCHIVE, "tar stream:",
       ""},
      {"negative-size", header("f", std::string(12, '\xff')) + END_OF_ARCHIVE, "negative size", ""},
      {"huge-size", header("f", huge_octal) + padded("abc") + END_OF_ARCHIVE, "Truncated tar archive", ""},
      {"huge-base256-size", header("f", std::string("\x80\x7f") + std::string(10, '\xff')) + END_OF_ARCHIVE,
       "tar stream:", ""},
      {"huge-pax-header", header("././@PaxHeader", huge_octal, 'x') + padded("30 path=x\n") + END_OF_ARCHIVE,
       "tar stream:", ""},
      {"huge-long-name", header("././@LongLink", huge_octal, 'L') + padded("abc") + END_OF_ARCHIVE, "tar stream:",
       ""},
      {"absurd-pax-record",
       header("././@PaxHeader", octal_size(40), 'x') + padded("99999999999999 path=x\n" + std::string(18, 'y')) +
           file_member("f", "abc") + END_OF_ARCHIVE,
       "", "f: Rejecting pax extended attribute"},
      {"dot-dot-and-absolute",
       file_member("../../outside/evil", "abc") + file_member("/abs/file", "def") +
           header("/abs/hard", octal_size(0), '1', "/abs/file") + END_OF_ARCHIVE,
       "", ""},
      {"dot-dot-inside",
       file_member("a/../../b", "abc") + header("hl", octal_size(0), '1', "x/../..") + file_member("ok", "1") +
           END_OF_ARCHIVE,
       "", "a/../../b: path with \"..\" elements, skipped"},
      {"symlink-then-member-below",
       header("ln", octal_size(0), '2', dir_ / "outside") + file_member("ln/evil", "abc") +
           END_OF_ARCHIVE,
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_ / "h.tar", c.stream);
    const RunResult r = vorn({"import-tar", repo() + "::" + c.name, "h.tar"});
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    const std::vector<std::string> names = archive_names();
    const bool saved = std::find(names.begin(), names.end(), c.name) != names.end();
    if (*c.error) {
      EXPECT_EQ(r.exit_code, 2) << r.err;
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      EXPECT_FALSE(saved);
    } else {
      EXPECT_EQ(r.exit_code, *c.warning ? 1 : 0) << r.err;
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
      EXPECT_TRUE(saved);
    }
  }
  EXPECT_EQ(ok({"list", "--format", "{path}{NL}", repo() + "::dot-dot-and-absolute"}).out,
            "outside/evil\nabs/file\nabs/hard\n");
  // The hard link names its master by the stored (safe) path.
  fs::create_directories(dir_ / "y");
  EXPECT_EQ(vorn({"extract", repo() + "::dot-dot-and-absolute"}, {}, {}, dir_ / "y").exit_code, 0);
  EXPECT_EQ(test::read_file(dir_ / "y/abs/hard"), "def");
  EXPECT_EQ(sh("stat -c %i " + q(dir_ / "y/abs/hard")).second, sh("stat -c %i " + q(dir_ / "y/abs/file")).second);
  EXPECT_EQ(ok({"list", "--format", "{path}{NL}", repo() + "::dot-dot-inside"}).out, "ok\n");
  // Extraction of the link and the member below it writes nothing through
  // the link.
  fs::create_directories(dir_ / "x");
  vorn({"extract", repo() + "::symlink-then-member-below"}, {}, {}, dir_ / "x");
  EXPECT_FALSE(fs::exists(dir_ / "outside/evil"));
  EXPECT_EQ(ok({"check", repo()}).exit_code, 0);
}

}  // namespace
}  // namespace vorn
