// File-system locations, tags and helpers, against real files and, for
// failures the machine cannot produce on demand (full disk, read-only file
// system), through the fault-injecting file system.
#include "support/env.h"
#include "helpers/fs.h"
#include "helpers/workarounds.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "constants.h"
#include "helpers/errors.h"
#include "logger.h"
#include "support/fault_fs.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vorn {
namespace {

using platform::ScopedFileSystem;
using testing::FaultFs;
using testing::FsCall;
using testing::FsOp;
namespace stdfs = std::filesystem;

using test::names_in;
using test::read_file;
using test::TempDir;
using test::write_file;
using vorn::test::ScopedEnv;

// Fixture for the tests that touch real files. GoogleTest builds a new fixture object for each
// test, so each one gets its own `dir_` and names such as "f" or "link" can be used again without
// clashing.
class FsTest : public ::testing::Test {
 protected:
  // Also runs before the tests of UmountTest, which inherits it and overrides only TearDown.
  void SetUp() override { setup_logging(stderr, {}, "VORN_LOGGING_CONF", LogLevel::DEBUG); }
  TempDir dir_;
};

// ---------------------------------------------------------------------------
// Path text

TEST(FsPaths, MakePathSafe) {
  // Leading slashes and leading "../" are taken off in turn until neither is left, while a ".."
  // further in stays: "/../..//../x/.." loses everything before "x" and ends as "x/..". When
  // nothing remains, as for "/" or "../", the result is "." and not an empty path.
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/passwd", "etc/passwd"},
      {"../../x", "x"},
      {"a/../b", "a/../b"},
      {"/", "."},
      {"", "."},
      {"///a//b", "a//b"},
      {"/../..//../x/..", "x/.."},
      {"..//..///y", "y"},
      {"..", ".."},  // no "/" after it: left for the extractor to refuse
      {"..x/y", "..x/y"},
      {"./a", "./a"},
      {"../", "."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(make_path_safe(in), out) << in;
}

TEST(FsPaths, StripPrefix) {
  // The text before the first "/./" is normalised and given a closing slash: in "/a//b/../c/./d"
  // that text is "/a//b/../c", which becomes "/a/c/". A marker at the very start has nothing
  // before it, so "/./x" has no prefix, whereas "//./x" has "/" before the marker and gives "/".
  // "./x" does not contain the marker at all.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/this/gets/stripped/./this/gets/archived", "/this/gets/stripped/"},
      {"/./x", std::nullopt},
      {"x", std::nullopt},
      {"./x", std::nullopt},
      {"rel/./x", "rel/"},
      {"/a//b/../c/./d", "/a/c/"},
      {"/a/./b/./c", "/a/"},
      {"//./x", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(get_strip_prefix(in), out) << in;
}

TEST(FsPaths, LexicalHelpers) {
  // Works on the text alone. A ".." that would climb above the root is dropped ("/../a" gives
  // "/a"), but in a relative path it must be kept, since its meaning depends on the directory it
  // is applied to: "a/../.." gives "..".
  const std::pair<std::string, std::string> norm[] = {
      {"", "."}, {"/", "/"}, {"//a//b/", "/a/b"}, {"a/./b/../c", "a/c"}, {"../a", "../a"},
      {"/../a", "/a"}, {"a/..", "."}, {"a/../..", ".."},
  };
  for (const auto& [in, out] : norm) EXPECT_EQ(normpath_lexical(in), out) << in;
  // The result is never empty here: a bare name gives ".", and a name directly below the root
  // gives "/". A run of slashes before the last component goes away as a whole, so "a//b" gives
  // "a".
  const std::pair<std::string, std::string> dirs[] = {
      {"file", "."}, {"/file", "/"}, {"a/b", "a"}, {"a//b", "a"}, {"/a/b/c", "/a/b"}, {"//x", "/"},
  };
  for (const auto& [in, out] : dirs) EXPECT_EQ(path_dirname(in), out) << in;
  EXPECT_EQ(path_basename("/a/b.c"), "b.c");
  EXPECT_EQ(path_basename("b"), "b");
  EXPECT_EQ(path_join("a", "b"), "a/b");
  EXPECT_EQ(path_join("a/", "b"), "a/b");
  // An absolute second part replaces the first one, so joining does not confine a name to the
  // directory it is joined to.
  EXPECT_EQ(path_join("a", "/b"), "/b");
}

TEST(FsPaths, Hardlinkable) {
  // The argument is a full st_mode, type and permission bits together, and the answer depends on
  // the type.
  EXPECT_TRUE(hardlinkable(S_IFREG | 0644));
  EXPECT_TRUE(hardlinkable(S_IFBLK | 0600));
  EXPECT_TRUE(hardlinkable(S_IFCHR | 0600));
  EXPECT_TRUE(hardlinkable(S_IFIFO | 0600));
  EXPECT_FALSE(hardlinkable(S_IFDIR | 0755));
  EXPECT_FALSE(hardlinkable(S_IFLNK | 0777));
  EXPECT_FALSE(hardlinkable(S_IFSOCK | 0777));
}

TEST(FsPaths, OpenFlagSets) {
  // O_RDONLY has no bit of its own on Linux, so the access mode has to be cut out with O_ACCMODE
  // and compared; testing it with a plain "&" would always give zero.
  EXPECT_EQ(flags_base & O_ACCMODE, O_RDONLY);
  EXPECT_TRUE(flags_base & O_NOCTTY);
  EXPECT_EQ(flags_special, flags_base | O_NOFOLLOW);
  EXPECT_EQ(flags_special_follow, flags_base);
  // O_NONBLOCK matters when the path turns out to be a FIFO: without it, opening for reading waits
  // until a writer appears.
  EXPECT_EQ(flags_normal, flags_base | O_NONBLOCK | O_NOFOLLOW);
  EXPECT_EQ(flags_noatime, flags_normal | O_NOATIME);
  EXPECT_EQ(flags_dir, O_DIRECTORY | O_RDONLY | O_NOFOLLOW);
}

// ---------------------------------------------------------------------------
// The program's directories

TEST_F(FsTest, DirectoryEnvironmentPrecedence) {
  const std::string B = dir_ / "base", H = dir_ / "home", X = dir_ / "xdg";
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;  // VORN_* and XDG_* variables; all others unset
    std::string config, cache, keys, security;
  };
  // Each row sets HOME, so that a fallback has a known place to end. The fourth row also sets the
  // base directory and an XDG variable, to show that the explicit directories beat both. In the
  // fifth, only the config directory moves: keys and security follow it to "cfg", while the cache
  // stays below HOME.
  const Case cases[] = {
      {"HOME only", {{"HOME", H}}, H + "/.config/vorn", H + "/.cache/vorn", H + "/.config/vorn/keys",
       H + "/.config/vorn/security"},
      {"XDG used without VORN_BASE_DIR",
       {{"HOME", H}, {"XDG_CONFIG_HOME", X + "/c"}, {"XDG_CACHE_HOME", X + "/k"}},
       X + "/c/vorn", X + "/k/vorn", X + "/c/vorn/keys", X + "/c/vorn/security"},
      {"VORN_BASE_DIR ignores XDG",
       {{"HOME", H}, {"VORN_BASE_DIR", B}, {"XDG_CONFIG_HOME", X + "/c"}, {"XDG_CACHE_HOME", X + "/k"}},
       B + "/.config/vorn", B + "/.cache/vorn", B + "/.config/vorn/keys", B + "/.config/vorn/security"},
      {"explicit directories win",
       {{"HOME", H}, {"VORN_BASE_DIR", B}, {"XDG_CACHE_HOME", X + "/k"}, {"VORN_CACHE_DIR", dir_ / "cc"},
        {"VORN_CONFIG_DIR", dir_ / "cfg"}, {"VORN_KEYS_DIR", dir_ / "ks"}, {"VORN_SECURITY_DIR", dir_ / "sec"}},
       dir_ / "cfg", dir_ / "cc", dir_ / "ks", dir_ / "sec"},
      {"keys and security below an explicit config dir", {{"HOME", H}, {"VORN_CONFIG_DIR", dir_ / "cfg"}},
       dir_ / "cfg", H + "/.cache/vorn", dir_ / "cfg/keys", dir_ / "cfg/security"},
      {"empty values count as unset",
       {{"HOME", H}, {"VORN_BASE_DIR", ""}, {"VORN_CACHE_DIR", ""}, {"XDG_CACHE_HOME", ""}},
       H + "/.config/vorn", H + "/.cache/vorn", H + "/.config/vorn/keys", H + "/.config/vorn/security"},
  };
  // Must name each variable that a row can set; one left out would carry over from row to row.
  const char* all[] = {"HOME", "VORN_BASE_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "VORN_CACHE_DIR",
                       "VORN_CONFIG_DIR", "VORN_KEYS_DIR", "VORN_SECURITY_DIR"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Everything is unset before the row's own values go in. Otherwise a VORN_KEYS_DIR from the
    // caller's environment, or from the fourth row, would spoil the keys path expected in the
    // fifth.
    ScopedEnv clear({{all[0], std::nullopt}, {all[1], std::nullopt}, {all[2], std::nullopt}, {all[3], std::nullopt},
                     {all[4], std::nullopt}, {all[5], std::nullopt}, {all[6], std::nullopt}, {all[7], std::nullopt}});
    // An empty value is set as a variable that exists but is empty, which is what the last row
    // needs; it is not the same as leaving it unset.
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    // With `false` only the path is worked out, so these checks do not depend on what exists on
    // disk.
    EXPECT_EQ(get_config_dir(false), c.config);
    EXPECT_EQ(get_cache_dir(false), c.cache);
    EXPECT_EQ(get_keys_dir(false), c.keys);
    EXPECT_EQ(get_security_dir(std::nullopt, false), c.security);
    // A repository id adds one more component below the security directory.
    EXPECT_EQ(get_security_dir(std::string("00ff"), false), c.security + "/00ff");
    // and they are created on request
    EXPECT_TRUE(stdfs::is_directory(get_security_dir(std::string("abcd"))));
    EXPECT_TRUE(stdfs::is_directory(get_keys_dir()));
    EXPECT_TRUE(stdfs::is_directory(get_cache_dir()));
  }
}

TEST_F(FsTest, SecurityDirNeedsHexRepositoryId) {
  ScopedEnv env({{"VORN_SECURITY_DIR", dir_.path()}});
  // The id becomes part of a path, so a slash or ".." in it could lead out of the security
  // directory. The empty string is refused too: it is a given but invalid id, unlike std::nullopt,
  // which asks for the parent directory itself.
  for (const std::string bad : {"", "../../etc", "ab/cd", "xyz"}) {
    EXPECT_THROW(get_security_dir(bad, false), std::invalid_argument) << bad;
  }
  // Both letter cases are accepted and kept as written.
  EXPECT_EQ(get_security_dir(std::string("DEADbeef01"), false), dir_ / "DEADbeef01");
}

TEST_F(FsTest, BaseDirFallsBackToUserDatabase) {
  {
    ScopedEnv env({{"VORN_BASE_DIR", std::nullopt}, {"HOME", std::nullopt}, {"USER", "nobody"}});
    EXPECT_EQ(get_base_dir(), "/nonexistent");  // nobody's home in the user database
  }
  {
    // Two steps fail in turn: the empty HOME counts as unset and the USER is unknown, which leaves
    // the entry for the process's own uid.
    ScopedEnv env({{"VORN_BASE_DIR", std::nullopt}, {"HOME", ""}, {"USER", "no-such-user-here"}});
    struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(get_base_dir(), pw->pw_dir);
  }
  {
    ScopedEnv env({{"VORN_BASE_DIR", dir_.path()}, {"HOME", "/elsewhere"}});
    EXPECT_EQ(get_base_dir(), dir_.path());
  }
}

TEST_F(FsTest, CacheDirGetsTagWrittenAtomically) {
  // The parent "cache" does not exist either, so both levels have to be created.
  ScopedEnv env({{"VORN_CACHE_DIR", dir_ / "cache/sub"}});
  // No failure is injected here: the calls reach the real files and are recorded, which allows the
  // renames to be counted below.
  FaultFs fs;
  std::string cache;
  {
    ScopedFileSystem scope(fs);
    cache = get_cache_dir();
  }
  EXPECT_EQ(cache, dir_ / "cache/sub");
  std::string tag = read_file(cache + "/CACHEDIR.TAG");
  EXPECT_EQ(tag,
            "Signature: 8a477f597d28d172789f06886806bc55\n"
            "# This file is a cache directory tag created by Vorn.\n"
            "# For information about cache directory tags, see:\n"
            "#       https://bford.info/cachedir/\n");
  // A temporary file left behind by the atomic write would show up in this listing.
  EXPECT_EQ(names_in(cache), std::vector<std::string>{"CACHEDIR.TAG"});
  int renames = fs.count(FsOp::Rename);
  EXPECT_EQ(renames, 1);  // written beside and renamed into place
  EXPECT_TRUE(dir_is_cachedir(cache));
  // An existing tag is left alone.
  write_file(cache + "/CACHEDIR.TAG", std::string(CACHE_TAG_CONTENTS) + " custom");
  // The tag on disk still begins with the signature, so this call has no reason to replace it.
  get_cache_dir();
  EXPECT_EQ(read_file(cache + "/CACHEDIR.TAG"), std::string(CACHE_TAG_CONTENTS) + " custom");
}

TEST_F(FsTest, EnsureDir) {
  // Clears the umask so that the modes can be compared exactly; under 077, for example, 0750 would
  // come out as 0700.
  mode_t old = ::umask(0);
  ensure_dir(dir_ / "a/b/c", 0750);
  ::umask(old);
  // The parents made on the way get the requested mode as well, not just the last directory.
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << p;
  }
  // An existing directory is success, even when written with a trailing slash.
  EXPECT_NO_THROW(ensure_dir(dir_ / "a/b/c"));
  EXPECT_NO_THROW(ensure_dir(dir_ / "a/b/c/"));

  write_file(dir_ / "file", "x");
  try {
    ensure_dir(dir_ / "file");
    FAIL();
  } catch (const Error& e) {
    // Something other than a directory is in the way, so the call fails with an Error whose text
    // is complete. 17 is EEXIST on Linux.
    EXPECT_EQ(e.get_message(), "Error: [Errno 17] File exists: '" + dir_ / "file" + "'");
  }
  try {
    // With `false` as the third argument the failure arrives as a SystemError, whose errno a
    // caller can examine. It is ENOTDIR because a regular file stands where a parent directory is
    // needed.
    ensure_dir(dir_ / "file/sub", 0777, false);
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.errnum(), ENOTDIR);
  }
}

// ---------------------------------------------------------------------------
// Tags

TEST_F(FsTest, CacheDirTagSignature) {
  struct Case {
    const char* what;
    std::string content;
    bool cachedir;
  };
  const std::string sig(CACHE_TAG_CONTENTS);
  // The signature is 43 bytes long: 11 for the label with its space and 32 hex digits. The 40-byte
  // row therefore stops three digits short, and the "one byte off" row keeps 42 bytes and ends in
  // "6" where the signature has "5". Anything after the signature is irrelevant.
  const Case cases[] = {
      {"full signature", sig, true},
      {"signature and more", sig + "\n# anything at all\n", true},
      {"first 40 bytes only", sig.substr(0, 40), false},
      {"one byte off", sig.substr(0, 42) + "6", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir_ / "CACHEDIR.TAG", c.content);
    EXPECT_EQ(dir_is_cachedir(dir_.path()), c.cachedir);
    int dfd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // When a directory descriptor is given the tag is looked up through it, and the path text
    // plays no part.
    EXPECT_EQ(dir_is_cachedir("ignored", dfd), c.cachedir);
    ::close(dfd);
  }
  ::unlink((dir_ / "CACHEDIR.TAG").c_str());
  EXPECT_FALSE(dir_is_cachedir(dir_.path()));
  ::mkdir((dir_ / "CACHEDIR.TAG").c_str(), 0700);
  EXPECT_FALSE(dir_is_cachedir(dir_.path()));
  ::rmdir((dir_ / "CACHEDIR.TAG").c_str());
  ::mkfifo((dir_ / "CACHEDIR.TAG").c_str(), 0600);
  // Nobody writes to this FIFO, so a blocking open for reading would wait without end.
  EXPECT_FALSE(dir_is_cachedir(dir_.path()));  // and does not hang
  EXPECT_FALSE(dir_is_cachedir(dir_ / "missing"));
}

TEST_F(FsTest, DirIsTagged) {
  write_file(dir_ / "CACHEDIR.TAG", std::string(CACHE_TAG_CONTENTS));
  write_file(dir_ / ".nobackup", "");
  write_file(dir_ / "target", "");
  ::symlink("target", (dir_ / "good-link").c_str());
  ::symlink("nowhere", (dir_ / "dangling").c_str());
  // A link counts only if its target exists: "good-link" is reported and "dangling" is treated
  // like "absent".
  const std::vector<std::string> names = {"good-link", "absent", "dangling", ".nobackup"};
  // The cache tag comes first, then the names that were found, in the order in which they were
  // asked for and not sorted.
  EXPECT_EQ(dir_is_tagged(dir_.path(), true, names),
            (std::vector<std::string>{"CACHEDIR.TAG", "good-link", ".nobackup"}));
  // The valid CACHEDIR.TAG is still there; `false` alone keeps it out of the result.
  EXPECT_EQ(dir_is_tagged(dir_.path(), false, names), (std::vector<std::string>{"good-link", ".nobackup"}));
  EXPECT_EQ(dir_is_tagged(dir_.path(), true, {}), std::vector<std::string>{"CACHEDIR.TAG"});
  int dfd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(dir_is_tagged("", true, names, dfd),
            (std::vector<std::string>{"CACHEDIR.TAG", "good-link", ".nobackup"}));
  ::close(dfd);
}

// ---------------------------------------------------------------------------
// Listing

TEST_F(FsTest, ScandirInodeOrder) {
  for (int i = 0; i < 40; ++i) write_file(dir_ / ("f" + std::to_string(i)), "");
  ::mkdir((dir_ / "sub").c_str(), 0700);
  auto check = [](const std::vector<platform::DirEntry>& entries) {
    // 40 files plus the directory "sub"; "." and ".." are not listed.
    EXPECT_EQ(entries.size(), 41u);
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](const auto& a, const auto& b) { return a.inode < b.inode; }));
  };
  check(scandir_inorder(dir_.path()));
  int dfd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(scandir_inorder(dfd));
  // Reading a directory moves the offset of its open description, so a second listing through the
  // same descriptor would come back empty if the first had left the offset at the end.
  check(scandir_inorder(dfd));
  ::close(dfd);
  EXPECT_THROW(scandir_inorder(dir_ / "missing"), SystemError);
}

// A listing whose entries carry no inode numbers: they are looked up, and
// those that cannot be looked up come last, by name.
class NoInodeFs : public FaultFs {
 public:
  std::vector<platform::DirEntry> list_dir(const std::string& path) override {
    auto entries = FaultFs::list_dir(path);
    // Zero stands for "not known" and makes scandir_inorder ask for the number with a stat call.
    for (auto& e : entries) e.inode = 0;
    return entries;
  }
};

TEST_F(FsTest, ScandirEntriesWithoutInodeComeLast) {
  for (const char* n : {"b", "a", "d", "c"}) write_file(dir_ / n, "");
  NoInodeFs fs;
  // The injector sees full paths below the scratch directory, so it matches on the ending. The
  // size check keeps the subtraction from wrapping round on a path shorter than two characters.
  fs.set_injector([](const FsCall& c) {
    bool unstatable = c.path.size() >= 2 && (c.path.substr(c.path.size() - 2) == "/d" ||
                                             c.path.substr(c.path.size() - 2) == "/a");
    return c.op == FsOp::Stat && unstatable ? EACCES : 0;
  });
  ScopedFileSystem scope(fs);
  auto entries = scandir_inorder(dir_.path());
  ASSERT_EQ(entries.size(), 4u);
  // "a" and "d" could not be looked up and follow by name. "b" and "c" come first by inode number;
  // which of the two leads is up to the file system, so only their numbers are compared.
  EXPECT_EQ(entries[2].name, "a");
  EXPECT_EQ(entries[3].name, "d");
  EXPECT_LT(entries[0].inode, entries[1].inode);
  EXPECT_NE(entries[0].inode, 0u);
}

// ---------------------------------------------------------------------------
// os_open / os_stat

TEST_F(FsTest, OsOpenRelativeToParentAndStat) {
  write_file(dir_ / "f", "abc");
  ::symlink("f", (dir_ / "l").c_str());
  int dfd = os_open(flags_dir, dir_.path());
  // The parent descriptor and the name decide what is opened. The path does not exist, so the open
  // could not succeed if it were used.
  int fd = os_open(flags_normal, "/nonexistent/ignored", dfd, "f", true);
  char buf[4] = {};
  EXPECT_EQ(::read(fd, buf, 3), 3);
  EXPECT_STREQ(buf, "abc");
  ::close(fd);
  try {
    // flags_normal contains O_NOFOLLOW, which makes the kernel answer ELOOP for a link as the last
    // component.
    os_open(flags_normal, "", dfd, "l");
    FAIL() << "followed a symbolic link";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.errnum(), ELOOP);
  }
  // Links are not followed unless the last argument is true, so the first call describes the link
  // and the second its target.
  EXPECT_TRUE(S_ISLNK(os_stat("", dfd, "l").st_mode));
  EXPECT_TRUE(S_ISREG(os_stat("", dfd, "l", true).st_mode));
  EXPECT_TRUE(S_ISLNK(os_stat(dir_ / "l").st_mode));
  // -1 and an empty name mean that there is no parent descriptor. 3 is the length of "abc"; the
  // link itself would report 1, the length of its target text "f".
  EXPECT_EQ(os_stat(dir_ / "l", -1, "", true).st_size, 3);
  ::close(dfd);
}

TEST_F(FsTest, OsOpenNoatimeFallsBackForOtherOwnersFiles) {
  // The test runs as root, who may use O_NOATIME on anything; a child that
  // became "nobody" may not.
  struct passwd* pw = ::getpwnam("nobody");
  if (::geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and a user 'nobody'";
  std::string file = dir_ / "roots";
  // The modes set next let "nobody" search the directory and read the file, so that the refusal
  // checked in the child is about ownership, which O_NOATIME demands, and not about read
  // permission.
  write_file(file, "data");
  ::chmod(file.c_str(), 0644);
  ::chmod(dir_.path().c_str(), 0755);
  uid_t nobody = pw->pw_uid;
  gid_t nogroup = pw->pw_gid;
  // Giving up root cannot be undone within a process, so it happens in a child. The child leaves
  // through _exit, which skips the exit handlers and stdio buffers copied from the parent, and its
  // status tells which step failed.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group has to change first: after setuid the process no longer has the right to change
    // it.
    if (::setgid(nogroup) != 0 || ::setuid(nobody) != 0) ::_exit(10);
    // the plain flag is refused ...
    if (::open(file.c_str(), O_RDONLY | O_NOATIME) >= 0 || errno != EPERM) ::_exit(11);
    // ... and os_open falls back to opening without it
    try {
      int fd = os_open(flags_normal, file, -1, "", true);
      char buf[5] = {};
      if (::read(fd, buf, 4) != 4 || std::string(buf) != "data") ::_exit(12);
      // Reading the data is not enough; the flags of the descriptor show that the open that
      // succeeded was the one without O_NOATIME.
      if (::fcntl(fd, F_GETFL) & O_NOATIME) ::_exit(13);
    } catch (...) {
      ::_exit(14);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FsTest, OsOpenReadOnlyFileSystemWorkaround) {
  write_file(dir_ / "f", "x");
  FaultFs fs;
  // Fails just those opens that carry O_NOATIME, so a second try without the flag reaches the real
  // file and succeeds.
  fs.set_injector([](const FsCall& c) { return c.op == FsOp::Open && (c.flags & O_NOATIME) ? EROFS : 0; });
  ScopedFileSystem scope(fs);
  {
    ScopedEnv env({{"VORN_WORKAROUNDS", std::nullopt}});
    // Follows each change of the variable, so that os_open works with the new list.
    reload_workarounds();
    try {
      os_open(flags_normal, dir_ / "f", -1, "", true);
      FAIL();
    } catch (const SystemError& e) {
      // Without the workaround EROFS is reported as it is, unlike the EPERM of the test above,
      // which leads to a second try by default.
      EXPECT_EQ(e.errnum(), EROFS);
    }
  }
  {
    // The variable is a comma-separated list, and the entry is found although it is not the first.
    ScopedEnv env({{"VORN_WORKAROUNDS", "something,retry_erofs"}});
    reload_workarounds();
    int fd = os_open(flags_normal, dir_ / "f", -1, "", true);
    EXPECT_GE(fd, 0);
    ::close(fd);
  }
  {
    // An entry has to match as a whole; one that merely begins with the right name turns nothing
    // on.
    ScopedEnv env({{"VORN_WORKAROUNDS", "retry_erofsx"}});
    reload_workarounds();
    EXPECT_THROW(os_open(flags_normal, dir_ / "f", -1, "", true), SystemError);
  }
  // other failures are not retried
  fs.set_injector([](const FsCall& c) { return c.op == FsOp::Open ? EIO : 0; });
  // Forgets the opens made above, so that a count of 1 proves there was no second attempt.
  fs.clear_calls();
  EXPECT_THROW(os_open(flags_normal, dir_ / "f", -1, "", true), SystemError);
  EXPECT_EQ(fs.count(FsOp::Open), 1);
}

// ---------------------------------------------------------------------------
// Deleting

TEST_F(FsTest, SecureEraseOverwritesThenDeletes) {
  std::string secret(300000, 's');
  write_file(dir_ / "config.old", secret);
  FaultFs fs;
  {
    ScopedFileSystem scope(fs);
    secure_erase(dir_ / "config.old", true);
  }
  EXPECT_FALSE(stdfs::exists(dir_ / "config.old"));
  // The file is gone by now, so the recorded calls are the only evidence of the overwriting. Sizes
  // are added up because it may take several writes.
  std::size_t written = 0;
  for (const auto& c : fs.calls()) {
    if (c.op == FsOp::Write) written += c.size;
  }
  EXPECT_EQ(written, secret.size());
  auto log = fs.call_log();
  // The unlink is the last call, so the sync found below came before it. Without that sync the new
  // bytes might never reach the disk before the file is deleted.
  EXPECT_EQ(log.back(), "unlink " + dir_ / "config.old");
  EXPECT_NE(std::find(log.begin(), log.end(), "sync " + dir_ / "config.old"), log.end());
}

TEST_F(FsTest, SecureEraseSparesOtherLinksAndLinkTargets) {
  write_file(dir_ / "a", "shared");
  ASSERT_EQ(::link((dir_ / "a").c_str(), (dir_ / "b").c_str()), 0);
  // `true` asks to avoid collateral damage: "a" has two links, and overwriting it would destroy
  // the content seen through "b". Only the name is removed.
  secure_erase(dir_ / "a", true);
  EXPECT_FALSE(stdfs::exists(dir_ / "a"));
  EXPECT_EQ(read_file(dir_ / "b"), "shared");

  write_file(dir_ / "target", "precious");
  ::symlink("target", (dir_ / "link").c_str());
  // Even with `false`, it is the link that is removed; writing through it would have hit "target".
  secure_erase(dir_ / "link", false);
  EXPECT_FALSE(stdfs::is_symlink(dir_ / "link"));
  EXPECT_EQ(read_file(dir_ / "target"), "precious");

  // without collateral-damage avoidance the shared content is overwritten
  ASSERT_EQ(::link((dir_ / "b").c_str(), (dir_ / "c").c_str()), 0);
  secure_erase(dir_ / "b", false);
  // Still 6 bytes, the length of "shared": the content is overwritten in place, neither cut nor
  // extended.
  EXPECT_EQ(read_file(dir_ / "c").size(), 6u);
  EXPECT_NE(read_file(dir_ / "c"), "shared");
}

TEST_F(FsTest, SafeUnlinkOnFullFileSystem) {
  // One link: truncated, then deleted.
  write_file(dir_ / "segment", std::string(5000, 'x'));
  {
    FaultFs fs;
    // Only the first unlink fails. Truncating the file to zero frees its space, and the second
    // unlink goes through, hence the count of 2 below.
    fs.fail_nth(FsOp::Unlink, 1, ENOSPC);
    ScopedFileSystem scope(fs);
    safe_unlink(dir_ / "segment");
    auto log = fs.call_log();
    EXPECT_NE(std::find(log.begin(), log.end(), "truncate " + dir_ / "segment" + " 0"), log.end());
    EXPECT_EQ(fs.count(FsOp::Unlink), 2);
  }
  EXPECT_FALSE(stdfs::exists(dir_ / "segment"));

  // Two links: left alone and the failure reported.
  write_file(dir_ / "one", "keep me");
  ASSERT_EQ(::link((dir_ / "one").c_str(), (dir_ / "two").c_str()), 0);
  {
    // Truncation acts on the content and not on the name, so with a second link it would empty
    // "two" as well. The failed unlink is reported instead.
    FaultFs fs;
    fs.fail_nth(FsOp::Unlink, 1, ENOSPC);
    ScopedFileSystem scope(fs);
    try {
      safe_unlink(dir_ / "one");
      FAIL();
    } catch (const SystemError& e) {
      EXPECT_EQ(e.errnum(), ENOSPC);
    }
    EXPECT_EQ(fs.count(FsOp::Truncate), 0);
  }
  EXPECT_EQ(read_file(dir_ / "one"), "keep me");
  EXPECT_EQ(read_file(dir_ / "two"), "keep me");

  // Truncation fails too: the deletion's failure is reported.
  {
    FaultFs fs;
    fs.fail_nth(FsOp::Unlink, 1, ENOSPC);
    // "two" is removed before the attempt, so that "one" has a single link and truncation is tried
    // at all. That direct ::unlink does not pass through the fault-injecting file system and so
    // does not use up the injected failure.
    fs.fail_nth(FsOp::Truncate, 1, EIO);
    ScopedFileSystem scope(fs);
    ::unlink((dir_ / "two").c_str());
    try {
      safe_unlink(dir_ / "one");
      FAIL();
    } catch (const SystemError& e) {
      // ENOSPC from the unlink and not EIO from the truncation: the caller asked for a deletion
      // and learns why that failed.
      EXPECT_EQ(e.errnum(), ENOSPC);
    }
  }
  // A symbolic link is never truncated through: its target keeps its data.
  write_file(dir_ / "target", "precious");
  ::symlink("target", (dir_ / "link").c_str());
  {
    FaultFs fs;
    fs.fail_nth(FsOp::Unlink, 1, ENOSPC);
    ScopedFileSystem scope(fs);
    // Truncating by path would follow the link and empty "target".
    EXPECT_THROW(safe_unlink(dir_ / "link"), SystemError);
  }
  EXPECT_EQ(read_file(dir_ / "target"), "precious");
  // Other failures pass through untouched.
  try {
    safe_unlink(dir_ / "missing");
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.errnum(), ENOENT);
  }
  safe_unlink(dir_ / "one");
  EXPECT_FALSE(stdfs::exists(dir_ / "one"));
}

// ---------------------------------------------------------------------------
// dash_open

TEST_F(FsTest, DashOpen) {
  {
    DashFile in = dash_open("-", "rb");
    EXPECT_EQ(in.get(), stdin);
    EXPECT_TRUE(in.is_std());
    DashFile out = dash_open("-", "w");
    EXPECT_EQ(out.get(), stdout);
    out.close();
  }
  // The explicit close of `out` and the end of the scope for both objects must leave descriptors 0
  // and 1 usable for the rest of the process.
  EXPECT_NE(::fcntl(0, F_GETFD), -1);  // standard streams stay open
  EXPECT_NE(::fcntl(1, F_GETFD), -1);

  {
    DashFile f = dash_open(dir_ / "out", "wb");
    EXPECT_FALSE(f.is_std());
    EXPECT_TRUE(::fcntl(::fileno(f.get()), F_GETFD) & FD_CLOEXEC);
    // Nothing is closed by hand: the end of the scope closes the file and so flushes the buffered
    // text, which the read below relies on.
    std::fputs("written", f.get());
  }
  EXPECT_EQ(read_file(dir_ / "out"), "written");
  {
    DashFile f = dash_open(dir_ / "out", "r");
    char buf[8] = {};
    EXPECT_EQ(std::fread(buf, 1, 7, f.get()), 7u);
    EXPECT_STREQ(buf, "written");
  }
  // Reading and writing at once is refused, as are empty and unknown modes. The mode is checked
  // even for "-", where no file is opened.
  for (const char* bad : {"r+", "w+b", "rw", "", "q"}) {
    EXPECT_THROW(dash_open("-", bad), std::invalid_argument) << bad;
  }
  try {
    dash_open(dir_ / "missing/x", "rb");
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.errnum(), ENOENT);
    EXPECT_EQ(e.filename(), dir_ / "missing/x");
  }
}

// ---------------------------------------------------------------------------
// mkstemp_mode

TEST_F(FsTest, MkstempMode) {
  // With the umask cleared, the modes seen below are those that mkstemp_mode asked for.
  mode_t old = ::umask(0);
  TempFile t = mkstemp_mode(".tmp", "key-", dir_.path());
  // The arguments are suffix, prefix, directory and mode; without a mode the file is private to
  // its owner, 0600.
  TempFile u = mkstemp_mode("", "tmp", dir_.path(), 0640);
  ::umask(old);
  // rfind with position 0 can match only at the start, so this is a "begins with" test.
  EXPECT_EQ(t.name.rfind(dir_ / "key-", 0), 0u) << t.name;
  EXPECT_EQ(t.name.substr(t.name.size() - 4), ".tmp");
  EXPECT_NE(t.name, u.name);
  struct stat st {};
  ASSERT_EQ(::fstat(t.fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::fstat(u.fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(::fcntl(t.fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(::fcntl(t.fd, F_GETFL) & O_ACCMODE, O_RDWR);
  ::close(t.fd);
  ::close(u.fd);

  // relative directories give absolute names
  std::string cwd = stdfs::current_path();
  // The working directory belongs to the whole process, so it is put back right after the call.
  stdfs::current_path(dir_.path());
  TempFile r = mkstemp_mode("", "rel", ".");
  stdfs::current_path(cwd);
  ::close(r.fd);
  // The name has to remain valid after the change back, which a name relative to "." would not.
  EXPECT_EQ(r.name.rfind(dir_ / "rel", 0), 0u) << r.name;
}

TEST_F(FsTest, MkstempModeGivesUpAfterCollisions) {
  FaultFs fs;
  // Makes it look as if every candidate name were taken.
  fs.fail_always(FsOp::Open, EEXIST);
  ScopedFileSystem scope(fs);
  try {
    mkstemp_mode("", "x", dir_.path());
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.errnum(), EEXIST);
    EXPECT_EQ(e.strerror_text(), "No usable temporary file name found");
  }
  // The search is bounded: after 100 names it ends with EEXIST and a text of its own.
  EXPECT_EQ(fs.count(FsOp::Open), 100);
  // a symbolic link planted at a candidate name is never followed
  EXPECT_TRUE(fs.calls().front().flags & O_NOFOLLOW);
  // O_EXCL makes creation fail if the name exists in any form, so a file that is already there is
  // not opened by mistake.
  EXPECT_TRUE(fs.calls().front().flags & O_EXCL);
}

// ---------------------------------------------------------------------------
// umount

class UmountTest : public FsTest {
 protected:
  // A fake program NAME in the scratch bin directory that records its
  // arguments and the passphrase/version variables, then exits with `rc`.
  void fake(const std::string& name, int rc) {
    std::string path = dir_ / ("bin/" + name);
    stdfs::create_directories(dir_ / "bin");
    // "${VORN_PASSPHRASE-unset}" prints "unset" only if the variable is absent; an empty one would
    // print nothing. Appending to "calls" means that a second program run by mistake would add its
    // own lines.
    write_file(path, "#!/bin/sh\necho \"" + name + " $*\" >> " + dir_ / "calls" +
                         "\necho \"pass=${VORN_PASSPHRASE-unset} version=$VORN_VERSION\" >> " + dir_ / "calls" +
                         "\nexit " + std::to_string(rc) + "\n");
    ::chmod(path.c_str(), 0755);
  }
  // umount records its result in the process-wide exit code; resetting it keeps a failure staged
  // here out of later tests.
  void TearDown() override { init_ec_warnings(); }
};

TEST_F(UmountTest, RunsFusermountWithCleanEnvironment) {
  fake("fusermount", 0);
  fake("umount", 0);
  init_ec_warnings();
  // PATH holds nothing but the fakes, so the system's own programs cannot be run by accident.
  ScopedEnv env({{"PATH", dir_ / "bin"}, {"VORN_PASSPHRASE", "secret"}, {"VORN_VERSION", "0.0"}});
  EXPECT_EQ(umount("/mnt/point with space"), 0);
  // One call only, although a fake umount is there too. The passphrase is withheld from the child,
  // and the "0.0" set above is replaced by the program's own version.
  EXPECT_EQ(read_file(dir_ / "calls"), "fusermount -u /mnt/point with space\npass=unset version=1.4.1\n");
  EXPECT_EQ(get_ec(), 0);
}

TEST_F(UmountTest, FallsBackToUmountAndMergesExitStatus) {
  fake("umount", 1);
  init_ec_warnings();
  ScopedEnv env({{"PATH", dir_ / "bin"}});
  // The status of the program is both returned and merged into the exit code.
  EXPECT_EQ(umount("/mnt/x"), 1);
  EXPECT_EQ(read_file(dir_ / "calls"), "umount /mnt/x\npass=unset version=1.4.1\n");
  EXPECT_EQ(get_ec(), 1);
}

TEST_F(UmountTest, UsesFuse3HelperWhenOnlyThatExists) {
  // The real choice is between fusermount3 and umount, and the FUSE helper is preferred.
  fake("fusermount3", 0);
  fake("umount", 0);
  ScopedEnv env({{"PATH", dir_ / "bin"}});
  EXPECT_EQ(umount("/mnt/y"), 0);
  EXPECT_EQ(read_file(dir_ / "calls"), "fusermount3 -u /mnt/y\npass=unset version=1.4.1\n");
}

TEST_F(UmountTest, KilledProgramCountsAsSignal) {
  stdfs::create_directories(dir_ / "bin");
  // "$$" is the shell's own process id, so the fake program ends by a signal and has no exit
  // status of its own.
  write_file(dir_ / "bin/fusermount", "#!/bin/sh\nkill -TERM $$\n");
  ::chmod((dir_ / "bin/fusermount").c_str(), 0755);
  init_ec_warnings();
  ScopedEnv env({{"PATH", dir_ / "bin"}});
  // A death by signal is reported the way shells do it, 128 plus the signal number: 143 for
  // SIGTERM, which is 15.
  EXPECT_EQ(umount("/mnt/z"), 128 + SIGTERM);
  EXPECT_EQ(get_ec(), 128 + SIGTERM);
}

TEST_F(UmountTest, NoProgramAtAll) {
  // The directory exists but is empty, so the search through PATH ends without a match for any of
  // the programs and the failure is reported as ENOENT.
  stdfs::create_directories(dir_ / "bin");
  ScopedEnv env({{"PATH", dir_ / "bin"}});
  try {
    umount("/mnt/x");
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.errnum(), ENOENT);
  }
}

}  // namespace
}  // namespace vorn
