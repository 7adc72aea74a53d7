// vorn extract, run as users run it: a tree of every object type backed up
// and extracted again, compared with tools that know nothing of vorn.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "helpers/shellwords.h"
#include "support/cli_fixture.h"
#include "support/files.h"
#include "support/shell.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::sh;
using test::write_file;

// The many paths of the command lines below, quoted for sh.
std::string q(const std::string& path) { return shell_quote(path); }

class ExtractTest : public test::CliFixture {
 protected:
  // A tree with every object type the archive keeps.
  void make_tree() {
    const std::string s = dir_ / "src";
    write_file(s + "/plain.txt", "plain content\n");
    write_file(s + "/dir/nested/deep.bin", std::string(100000, 'q'));
    write_file(s + std::string("/odd-\xff\xfe-name"), "not utf-8 name");
    write_file(s + "/empty", "");
    ASSERT_EQ(sh("ln " + q(s + "/plain.txt") + " " + q(s + "/dir/hardlink")).first, 0);
    ASSERT_EQ(sh("ln " + q(s + "/plain.txt") + " " + q(s + "/hardlink2")).first, 0);
    ASSERT_EQ(sh("ln -s plain.txt " + q(s + "/symlink")).first, 0);
    ASSERT_EQ(sh("ln -s /nonexistent/target " + q(s + "/dangling")).first, 0);
    ASSERT_EQ(sh("mkfifo -m 0640 " + q(s + "/fifo")).first, 0);
    // 30 MiB of zeros and one byte: whole all-zero chunks become holes.
    ASSERT_EQ(sh("truncate -s 31457280 " + q(s + "/sparse") + " && printf x >> " + q(s + "/sparse")).first, 0);
    ASSERT_EQ(sh("setfattr -n user.comment -v hello " + q(s + "/plain.txt")).first, 0);
    ASSERT_EQ(sh("setfattr -n user.empty " + q(s + "/dir")).first, 0);
    has_acl_ = sh("setfacl -m u:nobody:r-x " + q(s + "/dir/nested/deep.bin") + " && setfacl -d -m g:nogroup:rwx " +
                  q(s + "/dir")).first == 0;
    ASSERT_EQ(sh("chmod 0751 " + q(s + "/dir/nested") + " && chmod 0600 " + q(s + "/empty") + " && chmod 0555 " +
                 q(s + "/dir")).first, 0);
    ASSERT_EQ(sh("touch -h -d '2001-02-03 04:05:06.123456789' " + q(s + "/symlink") + " " + q(s + "/plain.txt") +
                 " " + q(s + "/dir/nested")).first, 0);
    ASSERT_EQ(sh("touch -d '2002-02-03 04:05:06.987654321' " + q(s + "/dir")).first, 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(sh("mknod " + q(s + "/chardev") + " c 1 3 && mknod " + q(s + "/blockdev") + " b 7 200").first, 0);
      ASSERT_EQ(sh("chown 1234:2345 " + q(s + "/empty") + " && chown -h 4321:5432 " + q(s + "/symlink")).first, 0);
    }
  }

  // "stat" lines of every object below `root`: type, mode, owner, size,
  // link count, modification time with nanoseconds (not for directories,
  // whose time may change when the tree is walked), device numbers.
  std::string stat_tree(const std::string& root) {
    return sh("cd " + q(root) +
              " && find . -mindepth 1 | LC_ALL=C sort | while read -r f; do stat -c '%n %F %a %u:%g %t,%T' \"$f\"; "
              "[ -d \"$f\" ] || stat -c '%n %s %h %y' \"$f\"; done")
        .second;
  }

  bool has_acl_ = false;
};

TEST_F(ExtractTest, RoundTripOfEveryObjectTypeComparedIndependently) {
  make_tree();
  ASSERT_EQ(vorn({"init", "-e", "none", repo()}).exit_code, 0);
  RunResult r = vorn({"create", repo() + "::a", "src"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  fs::create_directories(dir_ / "out");
  r = vorn({"extract", "--sparse", repo() + "::a"}, {}, {}, dir_ / "out");
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::string src = dir_ / "src", out = dir_ / "out/src";
  // diff compares contents and link targets; it only names special files,
  // which must be of the same type on both sides.
  const std::string diff_out =
      sh("diff -r --no-dereference " + q(src) + " " + q(out) +
         " | grep -vE '^File .* is a (fifo|character special file|block special file) while file .* is a \\1$'")
          .second;
  EXPECT_EQ(diff_out, "");
  const std::string src_stat = stat_tree(src);
  EXPECT_NE(src_stat.find("./symlink symbolic link 777"), std::string::npos) << src_stat;
  EXPECT_EQ(stat_tree(out), src_stat);
  // Directory times, set after their contents were written.
  EXPECT_EQ(sh("stat -c '%y %a' " + q(out + "/dir") + " " + q(out + "/dir/nested")).second,
            sh("stat -c '%y %a' " + q(src + "/dir") + " " + q(src + "/dir/nested")).second);
  EXPECT_EQ(sh("cd " + q(out) + " && getfattr -h -R -d . | LC_ALL=C sort").second,
            sh("cd " + q(src) + " && getfattr -h -R -d . | LC_ALL=C sort").second);
  if (has_acl_) {
    EXPECT_EQ(sh("cd " + q(out) + " && getfacl -R -P . 2>/dev/null").second,
              sh("cd " + q(src) + " && getfacl -R -P . 2>/dev/null").second);
    EXPECT_NE(sh("getfacl " + q(out + "/dir/nested/deep.bin")).second.find("user:nobody:r-x"), std::string::npos);
  }
  // Hard links share one inode again.
  EXPECT_EQ(sh("stat -c %i " + q(out + "/plain.txt")).second, sh("stat -c %i " + q(out + "/dir/hardlink")).second);
  EXPECT_EQ(sh("stat -c %i " + q(out + "/plain.txt")).second, sh("stat -c %i " + q(out + "/hardlink2")).second);
  // The zero runs became holes.
  struct stat st {};
  ASSERT_EQ(::stat((out + "/sparse").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 31457281);
  EXPECT_LT(st.st_blocks * 512, 16 * 1024 * 1024);
  ::chmod((src + "/dir").c_str(), 0755);
  ::chmod((out + "/dir").c_str(), 0755);
}

TEST_F(ExtractTest, ZeroRunsWithoutSparseComeBackAsAllocatedZeros) {
  // Data, a long zero run (whole all-zero chunks), one byte, a short zero
  // run at the end: without --sparse the file has every byte and all its
  // blocks, however the zeros were made.
  const std::string f = dir_ / "src/zeros";
  fs::create_directories(dir_ / "src");
  ASSERT_EQ(sh("head -c 300000 /dev/urandom > " + q(f) + " && truncate -s 20971520 " + q(f) + " && printf x >> " +
               q(f) + " && truncate -s 21000000 " + q(f)).first,
            0);
  ASSERT_EQ(vorn({"init", "-e", "none", repo()}).exit_code, 0);
  ASSERT_EQ(vorn({"create", repo() + "::a", "src"}).exit_code, 0);
  fs::create_directories(dir_ / "out");
  RunResult r = vorn({"extract", repo() + "::a"}, {}, {}, dir_ / "out");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string out = dir_ / "out/src/zeros";
  EXPECT_EQ(sh("cmp " + q(f) + " " + q(out) + " && echo same").second, "same\n");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 21000000);
  EXPECT_GE(st.st_blocks * 512, st.st_size);
}

TEST_F(ExtractTest, SelectionStrippingHardLinkSlavesAndWarnings) {
  const std::string s = dir_ / "src";
  write_file(s + "/a/master", "linked content");
  write_file(s + "/a/other", "other");
  write_file(s + "/b/c/file", "deep");
  ASSERT_EQ(sh("ln " + q(s + "/a/master") + " " + q(s + "/b/slave1") + " && ln " + q(s + "/a/master") + " " +
               q(s + "/b/slave2")).first, 0);
  ASSERT_EQ(vorn({"init", "-e", "none", repo()}).exit_code, 0);
  ASSERT_EQ(vorn({"create", repo() + "::a", "src"}).exit_code, 0);

  {
    SCOPED_TRACE("only the slaves of an unselected master, one of them an include path that never matches");
    fs::create_directories(dir_ / "o1");
    RunResult r = vorn({"extract", "--list", repo() + "::a", "src/b", "src/nothing-here"}, {}, {}, dir_ / "o1");
    EXPECT_EQ(r.exit_code, 101) << r.err;  // the never-matched include path
    EXPECT_NE(r.err.find("Include pattern 'src/nothing-here' never matched."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("src/b/slave1"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "o1/src/a"));
    EXPECT_EQ(test::read_file(dir_ / "o1/src/b/slave1"), "linked content");
    EXPECT_TRUE(fs::equivalent(dir_ / "o1/src/b/slave1", dir_ / "o1/src/b/slave2"));
  }
  {
    SCOPED_TRACE("strip two elements: one-element results are written, shorter paths skipped");
    fs::create_directories(dir_ / "o2");
    RunResult r = vorn({"extract", "--strip-components", "2", repo() + "::a"}, {}, {}, dir_ / "o2");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir_ / "o2/master"));
    EXPECT_TRUE(fs::exists(dir_ / "o2/c/file"));
    EXPECT_TRUE(fs::equivalent(dir_ / "o2/master", dir_ / "o2/slave1"));
    EXPECT_FALSE(fs::exists(dir_ / "o2/src"));
    EXPECT_FALSE(fs::exists(dir_ / "o2/a"));
  }
  {
    SCOPED_TRACE("exclusion, dry run and stdout write nothing");
    fs::create_directories(dir_ / "o3");
    RunResult r = vorn({"extract", "--dry-run", "--progress", "--numeric-owner", repo() + "::a"}, {}, {}, dir_ / "o3");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("% Extracting: src/"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"--numeric-owner\" has been deprecated"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(dir_ / "o3"));
    r = vorn({"extract", "--stdout", repo() + "::a", "src/b/c/file", "src/a/other"}, {}, {}, dir_ / "o3");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The files come out in archive order, which follows the inode order
    // of the walk, not the order they are named in.
    EXPECT_TRUE(r.out == "otherdeep" || r.out == "deepother") << r.out;
    EXPECT_TRUE(fs::is_empty(dir_ / "o3"));
    r = vorn({"extract", "-e", "src/a", repo() + "::a"}, {}, {}, dir_ / "o3");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "o3/src/a"));
    EXPECT_TRUE(fs::exists(dir_ / "o3/src/b/slave2"));
  }
  {
    SCOPED_TRACE("an archive that does not exist");
    RunResult r = vorn({"extract", repo() + "::nope"}, {}, {}, dir_ / "o3");
    EXPECT_EQ(r.exit_code, 31) << r.err;
  }
}

TEST_F(ExtractTest, EveryFileFlagTheFileSystemTakesComesBack) {
  const std::string s = dir_ / "src";
  fs::create_directories(s);
  // Immutable and append-only objects cannot be removed by the fixture.
  struct Unfreeze {
    std::string root;
    ~Unfreeze() { sh("chattr -R -i -a " + shell_quote(root) + " >/dev/null 2>&1"); }
  } unfreeze{dir_.path()};
  struct Case {
    char letter;
    bool directory;
  };
  // Every flag a user can set (lsattr letters), on the kind of object that
  // takes it; the last ones are combined with others, immutable and
  // append-only among them, on files and on a directory with contents.
  const std::vector<std::pair<std::string, Case>> singles = {
      {"d", {'d', false}}, {"c", {'c', false}}, {"s", {'s', false}}, {"u", {'u', false}}, {"S", {'S', false}},
      {"A", {'A', false}}, {"m", {'m', false}}, {"j", {'j', false}}, {"t", {'t', false}}, {"C", {'C', false}},
      {"x", {'x', false}}, {"D", {'D', true}},  {"T", {'T', true}},  {"P", {'P', true}},  {"F", {'F', true}},
      {"i", {'i', false}}, {"a", {'a', false}}};
  auto flags_of = [](const std::string& p) {
    const std::string line = sh("lsattr -d " + q(p)).second;
    return line.substr(0, line.find(' '));
  };
  std::vector<std::string> objects, refused;
  for (const auto& [name, c] : singles) {
    const std::string p = s + "/flag-" + name + (c.directory ? "-dir" : "");
    if (c.directory) {
      fs::create_directories(p);
    } else {
      write_file(p, "content of " + name);
    }
    if (sh(std::string("chattr +") + c.letter + " " + q(p)).first != 0 ||
        flags_of(p).find(c.letter) == std::string::npos) {
      refused.push_back(name);
      continue;
    }
    objects.push_back(p);
  }
  write_file(s + "/combined", "several flags");
  write_file(s + "/frozen-dir/inside", "written before the directory froze");
  ASSERT_EQ(sh("chattr +A +S +d +i " + q(s + "/combined") + " && chattr +A +D +a " + q(s + "/frozen-dir")).first, 0);
  objects.push_back(s + "/combined");
  objects.push_back(s + "/frozen-dir");
  if (!refused.empty()) {
    std::string list;
    for (const auto& r : refused) list += " " + r;
    std::cout << "[   NOTE   ] flags this file system refuses (not checked):" << list << std::endl;
  }

  ASSERT_EQ(vorn({"init", "-e", "none", repo()}).exit_code, 0);
  RunResult r = vorn({"create", repo() + "::a", "src"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  fs::create_directories(dir_ / "out");
  r = vorn({"extract", repo() + "::a"}, {}, {}, dir_ / "out");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const auto& p : objects) {
    const std::string rel = p.substr(s.size());
    EXPECT_EQ(flags_of(dir_ / "out/src" + rel), flags_of(p)) << rel;
  }
  EXPECT_EQ(test::read_file(dir_ / "out/src/frozen-dir/inside"), "written before the directory froze");

  // --noflags leaves them all off.
  fs::create_directories(dir_ / "plain");
  r = vorn({"extract", "--noflags", repo() + "::a"}, {}, {}, dir_ / "plain");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const auto& p : objects) {
    const std::string rel = p.substr(s.size());
    const std::string shown = flags_of(dir_ / "plain/src" + rel);
    for (char letter : std::string("dcsuSAmjtCxDTPFia")) EXPECT_EQ(shown.find(letter), std::string::npos) << rel;
  }
}

}  // namespace
}  // namespace vorn
