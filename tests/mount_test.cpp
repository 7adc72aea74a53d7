// vorn mount / vornfs / vorn umount, mounted for real through /dev/fuse and
// looked at with tools that know nothing of vorn.
//
// Every mount a test makes is unmounted in TearDown (lazily as a last
// resort), and every wait for a mount to appear or go has a time limit, so
// a mount process that dies cannot hang the suite. The test process is the
// child subreaper of its mount processes, so it can reap a killed
// background mount (a zombie would still count as a running lock holder).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/shellwords.h"
#include "support/cli_fixture.h"
#include "support/files.h"
#include "support/remote_fixture.h"
#include "support/repo_fixture.h"
#include "support/shell.h"
#include "fuse/fuse_backend.h"
#include "fuse/item_cache.h"
#include "helpers/msgpack.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::sh;
using test::write_file;

std::string q(const std::string& path) { return shell_quote(path); }

bool fuse_device_usable() {
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Whether `path` is a mount point (as /proc/self/mountinfo lists it).
bool is_mounted(const std::string& path) {
  std::error_code ec;
  const std::string canonical = fs::weakly_canonical(path, ec).string();
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devs, root, point;
    fields >> id >> parent >> devs >> root >> point;
    if (point == canonical || point == path) return true;
  }
  return false;
}

bool wait_until(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void reap_children() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// The mounts of one test and their clean-up.
class Mounts {
 public:
  // Remembers `point` for the clean-up and waits for it to be mounted.
  bool wait_mounted(const std::string& point) {
    points_.push_back(point);
    return wait_until([&] { return is_mounted(point); }, 30);
  }
  void cleanup() {
    for (const std::string& p : points_) {
      if (!is_mounted(p)) continue;
      sh("fusermount3 -u " + q(p) + " 2>/dev/null || umount " + q(p) + " 2>/dev/null");
      if (!wait_until([&] { return !is_mounted(p); }, 10)) sh("umount -l " + q(p) + " 2>/dev/null");
    }
    points_.clear();
    reap_children();
    // Later tests in this process get their orphans reaped by init again.
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

 private:
  std::vector<std::string> points_;
};

class MountTest : public test::CliFixture {
 protected:
  void SetUp() override {
    if (!fuse_device_usable()) GTEST_SKIP() << "no FUSE device: /dev/fuse cannot be opened";
    test::CliFixture::SetUp();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  void TearDown() override { mounts_.cleanup(); }

  // Mounts (in the background unless the arguments say otherwise) and
  // waits for the mount point to appear.
  void mount(const std::vector<std::string>& args, const std::string& point) {
    fs::create_directories(point);
    std::vector<std::string> all = {"mount"};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = vorn(all);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(mounts_.wait_mounted(point)) << "not mounted: " << point;
  }
  void umount(const std::string& point) {
    RunResult r = vorn({"umount", point});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(wait_until([&] { return !is_mounted(point); }, 10));
  }

  // A tree with every object type the archive keeps.
  void make_tree() {
    const std::string s = src();
    write_file(s + "/plain.txt", "plain content\n");
    write_file(s + "/dir/nested/deep.bin", test::random_bytes(3000000, 7));
    write_file(s + std::string("/odd-\xff\xfe-name"), "not utf-8 name");
    write_file(s + "/empty", "");
    ASSERT_EQ(sh("ln " + q(s + "/plain.txt") + " " + q(s + "/dir/hardlink")).first, 0);
    ASSERT_EQ(sh("ln " + q(s + "/plain.txt") + " " + q(s + "/hardlink2")).first, 0);
    ASSERT_EQ(sh("ln -s plain.txt " + q(s + "/symlink")).first, 0);
    ASSERT_EQ(sh("ln -s /nonexistent/target " + q(s + "/dangling")).first, 0);
    ASSERT_EQ(sh("mkfifo -m 0640 " + q(s + "/fifo")).first, 0);
    ASSERT_EQ(sh("truncate -s 4194304 " + q(s + "/sparse") + " && printf x >> " + q(s + "/sparse")).first, 0);
    ASSERT_EQ(sh("setfattr -n user.comment -v hello " + q(s + "/plain.txt")).first, 0);
    ASSERT_EQ(sh("setfattr -n user.empty " + q(s + "/dir")).first, 0);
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

  // "stat" lines of every object below `root`: name, type, mode, owner,
  // device numbers, inode-independent link count, size and mtime in
  // nanoseconds (directories' times separately).
  std::string stat_tree(const std::string& root) {
    return sh("cd " + q(root) +
              " && find . -mindepth 1 | LC_ALL=C sort | while read -r f; do stat -c '%n %F %a %u:%g %t,%T' \"$f\"; "
              "[ -d \"$f\" ] || stat -c '%n %s %h %y' \"$f\"; done")
        .second;
  }

  Mounts mounts_;
};

TEST_F(MountTest, MountedArchiveEqualsTheOriginalTree) {
  make_tree();
  ok({"init", "-e", "none", repo()});
  ok({"create", repo() + "::a", "src"});
  const std::string mnt = dir_ / "mnt";
  mount({repo() + "::a", mnt}, mnt);

  const std::string orig = src(), seen = mnt + "/src";
  EXPECT_EQ(sh("diff -r --no-dereference " + q(orig) + " " + q(seen) +
               " | grep -vE '^File .* is a (fifo|character special file|block special file) while file .* is a "
               "\\1$'")
                .second,
            "");
  const std::string orig_stat = stat_tree(orig);
  EXPECT_NE(orig_stat.find("./plain.txt 14 3 2001-02-03 04:05:06.123456789"), std::string::npos) << orig_stat;
  EXPECT_EQ(stat_tree(seen), orig_stat);
  EXPECT_EQ(sh("stat -c '%y %a' " + q(seen + "/dir") + " " + q(seen + "/dir/nested")).second,
            sh("stat -c '%y %a' " + q(orig + "/dir") + " " + q(orig + "/dir/nested")).second);
  EXPECT_EQ(sh("cd " + q(seen) + " && getfattr -h -R -d . 2>&1 | LC_ALL=C sort").second,
            sh("cd " + q(orig) + " && getfattr -h -R -d . 2>&1 | LC_ALL=C sort").second);
  // One hard-link group: one inode with a link count of three.
  const std::string inode = sh("stat -c '%i %h' " + q(seen + "/plain.txt")).second;
  EXPECT_EQ(sh("stat -c '%i %h' " + q(seen + "/dir/hardlink")).second, inode);
  EXPECT_EQ(sh("stat -c '%i %h' " + q(seen + "/hardlink2")).second, inode);
  // A stored attribute without a value reads as an empty value.
  char value[16];
  EXPECT_EQ(::getxattr((seen + "/dir").c_str(), "user.empty", value, sizeof value), 0);
  EXPECT_EQ(::getxattr((seen + "/plain.txt").c_str(), "user.missing", value, sizeof value), -1);
  EXPECT_EQ(errno, ENODATA);
  // Nothing but blocks of 512 bytes, and no free space.
  EXPECT_EQ(sh("stat -f -c '%S %b %f %a %c %l' " + q(mnt)).second, "512 0 0 0 0 255\n");
  umount(mnt);
  ::chmod((orig + "/dir").c_str(), 0755);
}

// With the temporary directory full, the directories stay in memory: the
// mount shows the whole tree all the same.
TEST_F(MountTest, AFullTemporaryDirectoryLeavesTheTreeWhole) {
  make_tree();
  ok({"init", "-e", "none", repo()});
  ok({"create", repo() + "::a", "src"});
  const std::string tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  if (sh("mount -t tmpfs -o size=4k vorn-test " + q(tmp) + " 2>/dev/null").first != 0)
    GTEST_SKIP() << "cannot mount a file system here";
  sh("dd if=/dev/zero of=" + q(tmp + "/fill") + " bs=4096 count=4 2>/dev/null");
  const std::string mnt = dir_ / "mnt";
  fs::create_directories(mnt);
  const RunResult r = vorn({"mount", repo() + "::a", mnt}, {{"TMPDIR", tmp}});
  const bool mounted = mounts_.wait_mounted(mnt);
  EXPECT_TRUE(mounted) << r.err;
  EXPECT_NE(r.err.find("directories kept in memory"), std::string::npos) << r.err;
  if (mounted) {
    EXPECT_EQ(stat_tree(mnt + "/src"), stat_tree(src()));
    EXPECT_EQ(test::read_file(mnt + "/src/dir/nested/deep.bin"), test::read_file(src() + "/dir/nested/deep.bin"));
    umount(mnt);
  }
  sh("umount " + q(tmp));
}

TEST_F(MountTest, RepositoryViewVersionsUmaskAndSelections) {
  ok({"init", "-e", "none", repo()});
  write_file(src() + "/a/b.txt", "first\n");
  write_file(src() + "/a/same", "same\n");
  ok({"create", "--timestamp", "2020-01-01T00:00:00", repo() + "::one", "src"});
  write_file(src() + "/a/b.txt", "second\n");
  ok({"create", repo() + "::two", "src"});
  ok({"create", repo() + "::three", "src"});
  ASSERT_EQ(sh("ln " + q(src() + "/a/same") + " " + q(src() + "/a/linked")).first, 0);
  ok({"init", "-e", "none", dir_ / "links"});
  ok({"create", dir_ / "links::l", "src"});

  // One directory per archive, start time as mtime,
  // loaded when entered; umask=077 clears group and other bits everywhere.
  const std::string mnt = dir_ / "mnt";
  mount({"-o", "umask=077", repo(), mnt}, mnt);
  EXPECT_EQ(sh("ls " + q(mnt)).second, "one\nthree\ntwo\n");
  // Listing is enough to enter an archive directory.
  EXPECT_EQ(sh("ls " + q(mnt + "/three")).second, "src\n");
  EXPECT_EQ(sh("TZ=UTC stat -c '%y' " + q(mnt + "/one")).second, "2020-01-01 00:00:00.000000000 +0000\n");
  EXPECT_EQ(test::read_file(mnt + "/one/src/a/b.txt"), "first\n");
  EXPECT_EQ(test::read_file(mnt + "/two/src/a/b.txt"), "second\n");
  EXPECT_EQ(sh("find " + q(mnt) + " -perm /077 | wc -l").second, "0\n");
  umount(mnt);

  // The versions view: the content that changed shows two versions, the
  // unchanged file one.
  mount({"-o", "versions", "--glob-archives", "t*", repo(), mnt}, mnt);
  EXPECT_EQ(sh("cd " + q(mnt) + " && find . -type f | LC_ALL=C sort").second,
            "./src/a/b.txt/b.00001.txt\n./src/a/same/same.00001\n");
  umount(mnt);
  mount({"-o", "versions", repo(), mnt}, mnt);
  EXPECT_EQ(sh("cd " + q(mnt) + " && find . -type f | LC_ALL=C sort").second,
            "./src/a/b.txt/b.00001.txt\n./src/a/b.txt/b.00002.txt\n./src/a/same/same.00001\n");
  EXPECT_EQ(test::read_file(mnt + "/src/a/b.txt/b.00001.txt"), "first\n");
  EXPECT_EQ(test::read_file(mnt + "/src/a/b.txt/b.00002.txt"), "second\n");
  umount(mnt);
  RunResult r = vorn({"mount", "-o", "versions", repo() + "::one", mnt});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("for versions view, do not specify a single archive"), std::string::npos) << r.err;
  r = vorn({"mount", "-o", "versions=maybe", repo(), mnt});
  EXPECT_NE(r.err.find("unsupported value in option: versions=maybe"), std::string::npos) << r.err;

  // A PATH selecting only a hard-link slave shows the master's content;
  // --strip-components shortens as extract does.
  mount({dir_ / "links::l", mnt, "src/a/linked"}, mnt);
  EXPECT_EQ(sh("cd " + q(mnt) + " && find . | LC_ALL=C sort").second, ".\n./src\n./src/a\n./src/a/linked\n");
  EXPECT_EQ(test::read_file(mnt + "/src/a/linked"), "same\n");
  umount(mnt);
  mount({"--strip-components", "2", dir_ / "links::l", mnt}, mnt);
  EXPECT_EQ(sh("cd " + q(mnt) + " && find . | LC_ALL=C sort").second, ".\n./b.txt\n./linked\n./same\n");
  EXPECT_EQ(sh("stat -c '%i %h' " + q(mnt + "/linked")).second, sh("stat -c '%i %h' " + q(mnt + "/same")).second);
  umount(mnt);
}

TEST_F(MountTest, TheMountIsReadOnlyAndTheRepositoryStaysUnchanged) {
  ok({"init", "-e", "none", repo()});
  write_file(src() + "/file", "content");
  fs::create_directories(src() + "/dir");
  ok({"create", repo() + "::a", "src"});
  const std::string before = sh("cd " + q(repo()) + " && find . -type f | LC_ALL=C sort | xargs md5sum").second;
  const std::string mnt = dir_ / "mnt";
  mount({repo() + "::a", mnt}, mnt);
  const std::string f = mnt + "/src/file", d = mnt + "/src/dir";
  auto refused = [](int rc) { return rc == -1 && (errno == EROFS || errno == EPERM); };
  EXPECT_TRUE(refused(::open(f.c_str(), O_WRONLY)));
  EXPECT_TRUE(refused(::open(f.c_str(), O_RDWR | O_APPEND)));
  EXPECT_TRUE(refused(::open((d + "/new").c_str(), O_WRONLY | O_CREAT, 0644)));
  EXPECT_TRUE(refused(::truncate(f.c_str(), 0)));
  EXPECT_TRUE(refused(::rename(f.c_str(), (d + "/moved").c_str())));
  EXPECT_TRUE(refused(::unlink(f.c_str())));
  EXPECT_TRUE(refused(::rmdir(d.c_str())));
  EXPECT_TRUE(refused(::mkdir((d + "/sub").c_str(), 0755)));
  EXPECT_TRUE(refused(::chmod(f.c_str(), 0777)));
  EXPECT_TRUE(refused(::chown(f.c_str(), 1, 1)));
  EXPECT_TRUE(refused(::symlink("x", (d + "/link").c_str())));
  EXPECT_TRUE(refused(::link(f.c_str(), (d + "/hard").c_str())));
  EXPECT_TRUE(refused(::setxattr(f.c_str(), "user.x", "1", 1, 0)));
  EXPECT_TRUE(refused(::removexattr(f.c_str(), "user.x")));
  EXPECT_EQ(test::read_file(f), "content");
  umount(mnt);
  EXPECT_EQ(sh("cd " + q(repo()) + " && find . -type f | LC_ALL=C sort | xargs md5sum").second, before);
}

TEST_F(MountTest, ConcurrentReadersGetTheOriginalBytes) {
  ok({"init", "-e", "repokey-blake2", repo()}, {{"VORN_PASSPHRASE", "pw"}});
  const std::string one = test::random_bytes(9000000, 1), two = test::random_bytes(7000000, 2);
  write_file(src() + "/one", one);
  write_file(src() + "/two", two);
  const test::EnvVars env = {{"VORN_PASSPHRASE", "pw"}};
  ok({"create", "--chunker-params", "buzhash,16,20,18,4095", repo() + "::a", "src"}, env);
  const std::string mnt = dir_ / "mnt";
  fs::create_directories(mnt);
  // In the foreground, so that whatever goes wrong in the mount process
  // (its chunks are decrypted ahead on helper threads) shows in its status.
  test::EnvVars mount_env = base_env();
  mount_env["VORN_PASSPHRASE"] = "pw";
  test::BackgroundVorn process({"mount", "-f", repo() + "::a", mnt}, mount_env, dir_.path(), dir_.path());
  ASSERT_TRUE(mounts_.wait_mounted(mnt)) << process.err();

  // Readers 0 and 1 read the two files at random offsets, 2 reads the first
  // backwards, 3 reads it forwards in odd pieces.
  std::vector<pid_t> readers;
  for (int r = 0; r < 4; ++r) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string& want = r == 1 ? two : one;
      int fd = ::open((mnt + (r == 1 ? "/src/two" : "/src/one")).c_str(), O_RDONLY | O_DIRECT);
      if (fd < 0) fd = ::open((mnt + (r == 1 ? "/src/two" : "/src/one")).c_str(), O_RDONLY);
      if (fd < 0) ::_exit(2);
      std::mt19937_64 rng(static_cast<unsigned>(r) + 100);
      std::string buf(300000, '\0');
      const std::size_t total = want.size();
      std::size_t forward = 0, backward = total;
      for (int i = 0; i < 60; ++i) {
        std::size_t off = 0, len = 0;
        if (r < 2) {
          off = rng() % total;
          len = 1 + rng() % buf.size();
        } else if (r == 2) {
          len = std::min<std::size_t>(backward, 1 + rng() % buf.size());
          backward -= len;
          off = backward;
        } else {
          len = 1 + rng() % 250000;
          off = forward;
          forward = std::min(total, forward + len);
        }
        const ssize_t n = ::pread(fd, buf.data(), len, static_cast<off_t>(off));
        const std::size_t expected = off >= total ? 0 : std::min(len, total - off);
        if (n < 0 || static_cast<std::size_t>(n) != expected) ::_exit(3);
        if (buf.compare(0, expected, want, off, expected) != 0) ::_exit(4);
      }
      ::_exit(0);
    }
    readers.push_back(pid);
  }
  for (const pid_t pid : readers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader status " << status;
  }
  EXPECT_EQ(test::read_file(mnt + "/src/one"), one);
  umount(mnt);
  EXPECT_EQ(process.wait(), 0) << process.err();
}

TEST_F(MountTest, KilledMountLeavesNoLockBehindAndUnmountsAfterwards) {
  ok({"init", "-e", "none", repo()});
  write_file(src() + "/file", "content");
  ok({"create", repo() + "::a", "src"});
  const std::string mnt = dir_ / "mnt";
  mount({repo() + "::a", mnt}, mnt);
  // The lock now belongs to the background process that serves the mount.
  const std::string roster = test::read_file(repo() + "/lock.roster");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(roster, m, std::regex("\"shared\": \\[\\[\"[^\"]*\", ([0-9]+), 0\\]\\]"))) << roster;
  const pid_t pid = static_cast<pid_t>(std::stol(m[1].str()));
  ASSERT_EQ(::kill(pid, 0), 0) << "the lock holder is not the running mount process";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ::waitpid(pid, nullptr, 0);
  write_file(src() + "/file2", "more");
  RunResult r = vorn({"create", "--lock-wait", "5", repo() + "::b", "src"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  umount(mnt);
}

// A repository reached over ssh mounts too (the process goes to the
// background after the connection is made) and serves the same bytes.
TEST_F(MountTest, RemoteRepositoryMountsAndServesItsFiles) {
  const std::string rsh = test::write_local_rsh(dir_.path());
  const std::vector<std::string> remote = {"--rsh", rsh, "--remote-path", VORN_BINARY};
  const std::string location = "ssh://localhost" + repo();
  auto with_remote = [&](std::vector<std::string> args) {
    args.insert(args.begin(), remote.begin(), remote.end());
    return args;
  };
  ok(with_remote({"init", "-e", "repokey", location}), {{"VORN_PASSPHRASE", "pw"}});
  write_file(src() + "/file", "remote content");
  write_file(src() + "/big", test::random_bytes(2500000, 3));
  ok(with_remote({"create", location + "::a", "src"}), {{"VORN_PASSPHRASE", "pw"}});
  const std::string mnt = dir_ / "mnt";
  fs::create_directories(mnt);
  RunResult r = vorn(with_remote({"mount", location, mnt}), {{"VORN_PASSPHRASE", "pw"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(mounts_.wait_mounted(mnt));
  EXPECT_EQ(test::read_file(mnt + "/a/src/file"), "remote content");
  EXPECT_EQ(test::read_file(mnt + "/a/src/big"), test::read_file(src() + "/big"));
  umount(mnt);
}

TEST_F(MountTest, VornfsTakesTheMountCommandLineAndUmountReportsFailures) {
  ok({"init", "-e", "none", repo()});
  write_file(src() + "/file", "content");
  ok({"create", repo() + "::a", "src"});
  const std::string mnt = dir_ / "mnt";
  fs::create_directories(mnt);
  test::RunOptions o;
  o.env = base_env();
  o.argv0 = "vornfs";
  o.cwd = dir_.path();
  RunResult r = test::run_vorn({repo() + "::a", mnt, "-o", "allow_damaged_files,uid=0x10,gid=17"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(mounts_.wait_mounted(mnt));
  EXPECT_EQ(sh("stat -c '%u:%g' " + q(mnt + "/src/file")).second, "16:17\n");
  umount(mnt);
  // Unmounting what is not mounted fails with the helper's status.
  r = vorn({"umount", mnt});
  EXPECT_NE(r.exit_code, 0);
  // A mount point that is no directory, and no FUSE interface.
  r = vorn({"mount", repo() + "::a", dir_ / "src/file"});
  EXPECT_NE(r.err.find("Mount point must be a writable directory"), std::string::npos) << r.err;
  r = vorn({"mount", repo() + "::a", mnt}, {{"VORN_FUSE_IMPL", "none"}});
  EXPECT_NE(r.err.find("vorn mount not available: no FUSE support, VORN_FUSE_IMPL=none."), std::string::npos) << r.err;
  r = vorn({"mount", repo() + "::a", mnt}, {{"VORN_FUSE_IMPL", "libfuse3,bogus"}});
  EXPECT_NE(r.err.find("unknown fuse implementation in VORN_FUSE_IMPL: 'libfuse3,bogus'"), std::string::npos)
      << r.err;
}

// Archives written through the library, with records no backup makes.
class MountCraftedTest : public test::RepoFixture {
 protected:
  void SetUp() override {
    if (!fuse_device_usable()) GTEST_SKIP() << "no FUSE device: /dev/fuse cannot be opened";
    test::RepoFixture::SetUp();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  void TearDown() override {
    mounts_.cleanup();
    test::RepoFixture::TearDown();
  }
  // Runs vorn with the fixture's per-user state (the variables are set in
  // this process) in the foreground, as a background process.
  std::unique_ptr<test::BackgroundVorn> mount_foreground(const std::vector<std::string>& args,
                                                        const std::string& point) {
    fs::create_directories(point);
    std::vector<std::string> all = {"mount", "-f", "--debug"};
    all.insert(all.end(), args.begin(), args.end());
    test::EnvVars env;
    for (const char* name : {"VORN_BASE_DIR", "VORN_CACHE_DIR", "VORN_KEYS_DIR", "VORN_SECURITY_DIR",
                             "VORN_PASSPHRASE"})
      if (const char* v = std::getenv(name)) env[name] = v;
    auto process = std::make_unique<test::BackgroundVorn>(all, env, base_.string(), base_.string());
    EXPECT_TRUE(mounts_.wait_mounted(point)) << process->err();
    return process;
  }
  Item dir_item(const std::string& path) {
    Item item = test::file_item(path);
    item.set_mode(S_IFDIR | 0755);
    return item;
  }
  Mounts mounts_;
};

TEST_F(MountCraftedTest, CraftedPathsStayInsideTheTree) {
  const ChunkListEntry c = store("secret data");
  std::vector<Item> items = {test::file_item("../escape", {c}),       test::file_item("/etc/absolute", {c}),
                             test::file_item("a//empty-element", {c}), test::file_item("a/./dot", {c}),
                             test::file_item("a/../up", {c}),          test::file_item("..", {c}),
                             test::file_item("", {c}),                  test::file_item("fine", {c}),
                             test::file_item("fine/below-a-file", {c})};
  Item slave = test::file_item("slave");
  slave.set_source("../escape");
  items.push_back(slave);
  write_archive("crafted", items);
  close_all();
  const std::string mnt = (base_ / "mnt").string();
  auto process = mount_foreground({repo_path_ + "::crafted", mnt}, mnt);
  // Only proper names are reachable; the names that would climb or
  // restart from the root are not linked anywhere.
  EXPECT_EQ(sh("cd " + q(mnt) + " && find . | LC_ALL=C sort").second, ".\n./a\n./fine\n./fine/below-a-file\n");
  EXPECT_EQ(sh("ls -a " + q(mnt + "/a")).second, ".\n..\n");
  EXPECT_FALSE(fs::exists(base_ / "escape"));
  EXPECT_EQ(test::read_file(mnt + "/fine/below-a-file"), "secret data");
  EXPECT_EQ(sh("stat -c %F " + q(mnt + "/fine")).second, "directory\n");
  process->signal(SIGINT);
  EXPECT_EQ(process->wait(), 0) << process->err();
  EXPECT_FALSE(is_mounted(mnt));
}

TEST_F(MountCraftedTest, CheckpointArchivesOnlyWhenAsked) {
  write_archive("done", {test::file_item("f")});
  write_archive("partial.checkpoint", {test::file_item("f")});
  close_all();
  const std::string mnt = (base_ / "mnt").string();
  auto process = mount_foreground({repo_path_, mnt}, mnt);
  EXPECT_EQ(sh("ls " + q(mnt)).second, "done\n");
  process->signal(SIGINT);
  EXPECT_EQ(process->wait(), 0);
  process = mount_foreground({"--consider-checkpoints", repo_path_, mnt}, mnt);
  EXPECT_EQ(sh("ls " + q(mnt)).second, "done\npartial.checkpoint\n");
  process->signal(SIGINT);
  EXPECT_EQ(process->wait(), 0);
}

// SIGUSR1 logs statistics; SIGINT in the foreground unmounts (see the
// tests above); any other signal ends the process without unmounting, and
// umount clears the dead mount afterwards.
TEST_F(MountCraftedTest, SignalsOfAForegroundMount) {
  std::vector<Item> items;
  for (int i = 0; i < 5; ++i) items.push_back(test::file_item("f" + std::to_string(i), {store("x")}));
  write_archive("a", items);
  close_all();
  const std::string mnt = (base_ / "mnt").string();
  auto process = mount_foreground({repo_path_ + "::a", mnt}, mnt);
  process->signal(SIGUSR1);
  EXPECT_TRUE(wait_until([&] { return process->err().find("fuse: item table: 0 direct and 5 indirect entries") !=
                                      std::string::npos; }, 10))
      << process->err();
  EXPECT_EQ(sh("ls " + q(mnt)).second, "f0\nf1\nf2\nf3\nf4\n");
  process->signal(SIGTERM);
  process->wait();
  EXPECT_TRUE(is_mounted(mnt));
  test::RunOptions o;
  o.cwd = base_.string();
  EXPECT_EQ(test::run_vorn({"umount", mnt}, o).exit_code, 0);
  EXPECT_FALSE(is_mounted(mnt));
}

TEST_F(MountCraftedTest, DamagedFilesAndMissingItemChunks) {
  const ChunkListEntry c = store("replacement zeros");
  Item damaged = test::file_item("damaged", {c});
  damaged.set_chunks_healthy(ChunkList{store("the original")});
  // A file whose later chunks are gone from the repository (as a damaged
  // repository before check --repair): reading them fails, the mount stays.
  const ChunkListEntry lost = store(test::random_bytes(100000, 3));
  write_archive("damaged", {damaged, test::file_item("healthy", {c}),
                            test::file_item("lost", {c, lost, store(test::random_bytes(100000, 4))})});
  repo_->delete_(lost.id);
  // An archive whose item stream lost a chunk.
  std::vector<Item> many;
  for (int i = 0; i < 3000; ++i) many.push_back(test::file_item("f" + std::to_string(i), {c}));
  auto broken = write_archive("broken", many);
  const std::vector<std::string> stream = broken->metadata().items();
  broken.reset();
  ASSERT_GE(stream.size(), 1u);
  repo_->delete_(stream.back());
  repo_->commit();
  close_all();

  const std::string mnt = (base_ / "mnt").string();
  auto process = mount_foreground({repo_path_, mnt}, mnt);
  EXPECT_EQ(test::read_file(mnt + "/damaged/healthy"), "replacement zeros");
  const int fd = ::open((mnt + "/damaged/damaged").c_str(), O_RDONLY);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EIO);
  {
    // Direct reads: the kernel's read-ahead would take the lost chunk into
    // the first read as well (and fail it as a whole, rightly).
    const int lost_fd = ::open((mnt + "/damaged/lost").c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(lost_fd, 0);
    char buf[65536];
    EXPECT_EQ(::pread(lost_fd, buf, 17, 0), 17);
    EXPECT_EQ(std::string(buf, 17), "replacement zeros");
    EXPECT_EQ(::pread(lost_fd, buf, sizeof buf, 17), -1);
    EXPECT_EQ(errno, EIO);
    ::close(lost_fd);
  }
  // Entering the broken archive reports the missing chunk and the mount
  // keeps serving.
  sh("ls " + q(mnt + "/broken") + " >/dev/null 2>&1");
  EXPECT_EQ(test::read_file(mnt + "/damaged/healthy"), "replacement zeros");
  process->signal(SIGINT);
  EXPECT_EQ(process->wait(), 0);
  const std::string err = process->err();
  EXPECT_NE(err.find("File has damaged (all-zero) chunks. Try running vorn check --repair."), std::string::npos)
      << err;
  EXPECT_NE(err.find("fuse: reading archive broken failed"), std::string::npos) << err;

  process = mount_foreground({"-o", "allow_damaged_files", repo_path_ + "::damaged", mnt}, mnt);
  EXPECT_EQ(test::read_file(mnt + "/damaged"), "replacement zeros");
  process->signal(SIGINT);
  EXPECT_EQ(process->wait(), 0);
}

// The item table over an item stream cut at arbitrary places: records
// inside one chunk and records spanning chunk borders come back whole.
TEST(ItemCacheTest, RecordsInsideAndAcrossChunksComeBack) {
  std::vector<Item> items;
  msgpack::Packer packer;
  for (int i = 0; i < 40; ++i) {
    Item item = test::file_item("dir/file-" + std::to_string(i) + std::string(static_cast<std::size_t>(i * 7), 'x'));
    if (i % 3 == 0) item.set_xattrs({{"user.n", std::string(static_cast<std::size_t>(i * 11), 'v')}});
    item.pack(packer);
    items.push_back(item);
  }
  const std::string stream = packer.take();
  // Pieces of 1 to 97 bytes: most records cross at least one border.
  std::vector<std::string> ids, pieces;
  std::mt19937 rng(5);
  for (std::size_t pos = 0; pos < stream.size();) {
    const std::size_t n = std::min<std::size_t>(stream.size() - pos, 1 + rng() % 97);
    pieces.push_back(stream.substr(pos, n));
    std::string id(32, 'p');
    std::memcpy(id.data(), &pos, sizeof pos);
    ids.push_back(id);
    pos += n;
  }
  // One very large piece holding many whole records.
  ids.push_back(std::string(32, 'L'));
  msgpack::Packer tail;
  for (const Item& item : items) item.pack(tail);
  pieces.push_back(tail.take());

  std::map<std::string, std::string> objects;
  for (std::size_t i = 0; i < ids.size(); ++i) objects[ids[i]] = pieces[i];
  std::size_t fetches = 0;
  ItemCache cache([&](const std::string& id) { ++fetches; return objects.at(id); },
                  [&](std::vector<std::string> want) {
                    auto pos = std::make_shared<std::size_t>(0);
                    return std::function<std::optional<std::string>()>(
                        [&objects, want, pos]() -> std::optional<std::string> {
                          if (*pos == want.size()) return std::nullopt;
                          return objects.at(want[(*pos)++]);
                        });
                  });
  std::vector<std::uint64_t> inodes;
  std::vector<Item> kept;
  cache.iter_archive_items(
      ids, [](const Item& item) { return item.path().find("file-1") == std::string::npos; }, false,
      [&](std::uint64_t inode, Item& item) {
        inodes.push_back(inode);
        kept.push_back(item);
      });
  ASSERT_EQ(kept.size(), 2 * (items.size() - 11));
  EXPECT_GT(cache.direct_entries(), 0u);
  EXPECT_GT(cache.indirect_entries(), 0u);
  EXPECT_EQ(cache.direct_entries() + cache.indirect_entries(), kept.size());
  EXPECT_GE(inodes.front(), ItemCache::INODE_BASE + ItemCache::ID_BYTES);
  // Backwards and forwards, so both the chunk map and fetching are used.
  for (std::size_t i = inodes.size(); i-- > 0;) EXPECT_TRUE(cache.get(inodes[i]) == kept[i]) << kept[i].path();
  for (std::size_t i = 0; i < inodes.size(); ++i) EXPECT_TRUE(cache.get(inodes[i]) == kept[i]) << kept[i].path();
  EXPECT_GT(fetches, 0u);
  // Items known to have no extended attributes are told apart from the
  // others without decoding (xattr requests rely on it).
  const std::size_t before = fetches;
  for (std::size_t i = 0; i < inodes.size(); ++i)
    EXPECT_EQ(cache.may_have_xattrs(inodes[i]), kept[i].contains("xattrs")) << kept[i].path();
  EXPECT_EQ(fetches, before);
  EXPECT_TRUE(cache.may_have_xattrs(5));
  EXPECT_THROW(cache.get(5), Error);
  EXPECT_THROW(cache.get(ItemCache::INODE_BASE + 1), Error);
}

// Directories small and large (hash-indexed) keep insertion order, find
// every name, and a name linked again keeps its place with the new inode.
TEST(FuseDirectoryTest, LookupOrderAndRelinkingAcrossTheIndexThreshold) {
  for (const std::size_t n : {std::size_t{3}, std::size_t{15}, std::size_t{16}, std::size_t{5000}}) {
    FuseBackend::Directory dir;
    for (std::size_t i = 0; i < n; ++i) dir.link("name-" + std::to_string(i), 100 + i);
    for (std::size_t i = 0; i < n; i += 2) dir.link("name-" + std::to_string(i), 900000 + i);
    ASSERT_EQ(dir.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(dir.name(i), "name-" + std::to_string(i));
      EXPECT_EQ(dir.find("name-" + std::to_string(i)), std::optional<std::uint64_t>(i % 2 ? 100 + i : 900000 + i));
    }
    EXPECT_EQ(dir.find("name-" + std::to_string(n)), std::nullopt);
    EXPECT_EQ(dir.find(""), std::nullopt);
  }
}

// A directory sealed into the temporary file answers exactly as it did in
// the heap: every name found, absent ones not (also names that share a
// length or a prefix), listing from any index in insertion order, and
// opened again it keeps its order and takes further names.
TEST(FuseDirectoryTest, SealedDirectoriesAnswerAsTheOpenOnes) {
  ItemCache file([](const std::string&) -> std::string { throw Error("no chunks here"); },
                 [](std::vector<std::string>) { return std::function<std::optional<std::string>()>(); });
  // Something before, so that positions within the file matter.
  file.append(std::string(1001, 'j'));
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{700}}) {
    FuseBackend::Directory dir;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n; ++i) {
      // Lengths vary; one name in seven is just its index.
      names.push_back(i % 7 ? std::string(i % 13, 'n') + "-" + std::to_string(i) : std::to_string(i));
      dir.link(names.back(), 100 + i);
    }
    const auto [bytes, slots] = dir.seal();
    const FuseBackend::SealedDirectory sealed{file.append(bytes), static_cast<std::uint32_t>(n), slots};
    for (std::size_t i = 0; i < n; ++i)
      EXPECT_EQ(sealed.find(file, names[i]), std::optional<std::uint64_t>(100 + i)) << n << " " << names[i];
    for (const std::string& absent :
         std::vector<std::string>{"", "-1", "n-1x", std::to_string(n), std::string(4, 'n') + "-5"})
      EXPECT_EQ(sealed.find(file, absent), std::nullopt) << n << " " << absent;
    for (const std::size_t from : {std::size_t{0}, std::size_t{1}, n / 2, n > 0 ? n - 1 : 0, n, n + 3}) {
      std::vector<std::pair<std::string, std::uint64_t>> listed;
      sealed.for_each(file, from, [&](std::string_view name, std::uint64_t inode) {
        listed.emplace_back(name, inode);
        return true;
      });
      ASSERT_EQ(listed.size(), from < n ? n - from : 0) << n << " from " << from;
      for (std::size_t k = 0; k < listed.size(); ++k) {
        EXPECT_EQ(listed[k].first, names[from + k]);
        EXPECT_EQ(listed[k].second, 100 + from + k);
      }
    }
    // Stopping early stops.
    std::size_t calls = 0;
    sealed.for_each(file, 0, [&](std::string_view, std::uint64_t) { return ++calls < 3; });
    EXPECT_EQ(calls, std::min<std::size_t>(n, 3));

    FuseBackend::Directory reopened = sealed.open(file);
    ASSERT_EQ(reopened.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(reopened.name(i), names[i]);
    reopened.link("added", 7);
    if (n > 0) reopened.link(names[0], 8);
    EXPECT_EQ(reopened.size(), n + 1);
    EXPECT_EQ(reopened.name(n), "added");
    if (n > 0) {
      EXPECT_EQ(reopened.find(names[0]), std::optional<std::uint64_t>(8));
    }
  }
}

}  // namespace
}  // namespace vorn
