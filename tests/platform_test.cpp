// The platform layer against the real system: durable writing (with faults
// injected through the file-system seam), extended attributes set and read
// with setfattr/getfattr, ACLs with setfacl/getfacl, file flags with
// chattr/lsattr, display width.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "constants.h"
#include "helpers/errors.h"
#include "helpers/shellwords.h"
#include "logger.h"
#include "platform/acl.h"
#include "platform/base.h"
#include "platform/birthtime.h"
#include "platform/durable.h"
#include "platform/flags.h"
#include "platform/fsio.h"
#include "platform/swidth.h"
#include "platform/xattr.h"
#include "support/fault_fs.h"
#include "support/files.h"
#include "support/shell.h"

namespace vorn::platform {
namespace {

using testing::FaultFs;
using testing::FsOp;
using testing::SimulatedCrash;
namespace stdfs = std::filesystem;
using test::names_in;
using test::read_file;
using test::read_stream;
using test::sh_output;
using test::write_file;

// A fresh directory below `base`, removed with its contents afterwards.
class TempDir {
 public:
  // mkdtemp overwrites the six X characters in place, so it needs the writable buffer behind
  // tmpl.data(). path_ is taken from tmpl after the call and therefore holds the real name. On
  // failure the constructor throws, the destructor does not run, and there is nothing to remove.
  explicit TempDir(const std::string& base = "/tmp") {
    std::string tmpl = base + "/vorn-platform-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + base);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // immutable/append-only flags would block removal
    std::string cmd = "chattr -R -i -a '" + path_ + "' >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
    // The error_code overload reports a failed removal through ec. The throwing overload could let
    // an exception leave the destructor, which would end the whole test program.
    stdfs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Turns each byte into two lowercase digits, high half first, behind the 0x prefix that setfattr
// reads as a hex value. The bytes FF 0A become 0xff0a. Looping over unsigned char keeps bytes from
// 0x80 up from becoming negative indexes into digits.
std::string hex(const std::string& data) {
  static const char* digits = "0123456789abcdef";
  std::string out = "0x";
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// PREFIX, random characters, ".tmp".
bool is_temp_name(const std::string& name, const std::string& prefix) {
  // rfind with position 0 matches at the start of the name and nowhere else. The length must cover
  // the prefix, four characters for .tmp and at least six random ones: a seven-character prefix
  // such as config- needs 17 or more. Checking this first also keeps the substr positions below in
  // range.
  if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 4 + 6) return false;
  if (name.substr(name.size() - 4) != ".tmp") return false;
  std::string mid = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  // A slash, a dot or a capital letter in the middle part makes the name fail, so a path in a
  // deeper directory is not accepted as a sibling of the target.
  return mid.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
}

// Sets the umask for one scope. The mask belongs to the whole process, so without the restoring
// destructor later tests would create files with the wrong permissions.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, so a single call both installs the new value and saves the
  // old one.
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Captures log output in a temporary stream.
class LogCapture {
 public:
  LogCapture() : stream_(std::tmpfile()) { setup_logging(stream_, {}, "VORN_LOGGING_CONF_UNUSED", LogLevel::DEBUG); }
  ~LogCapture() {
    // Logging has to be moved back to stderr before the stream is closed; in the other order the
    // logger would be left with a closed FILE.
    setup_logging(stderr, {}, "VORN_LOGGING_CONF", LogLevel::DEBUG);
    std::fclose(stream_);
  }
  std::string text() { return read_stream(stream_); }

 private:
  std::FILE* stream_;
};

// Base of the fixtures below. GoogleTest builds a new fixture object for each test, so dir_ starts
// out empty every time and is removed when the test ends, including after a failed assertion.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { setup_logging(stderr, {}, "VORN_LOGGING_CONF", LogLevel::DEBUG); }
  TempDir dir_;
};

// ---------------------------------------------------------------------------
// Identification

TEST(PlatformBase, VersionAndOperatingSystem) {
  EXPECT_EQ(API_VERSION, vorn::API_VERSION);
  EXPECT_EQ(API_VERSION, "1.4_01");
  EXPECT_TRUE(is_linux);
  EXPECT_FALSE(is_win32 || is_darwin || is_freebsd);
  // errno is set by hand, so the expected value does not depend on a system call failing first.
  errno = ENOSPC;
  EXPECT_EQ(get_errno(), ENOSPC);
}

TEST(PlatformBase, NoBirthTimeOnLinux) {
  struct stat st {};
  ASSERT_EQ(::stat("/", &st), 0);
  // The stat data is valid and the path exists, so the empty result means that no birth time is
  // offered here, not that the lookup failed.
  EXPECT_FALSE(get_birthtime_ns(st, "/").has_value());
}

TEST(PlatformSwidth, CountsTerminalCells) {
  struct Case {
    std::string text;
    std::size_t width;
  };
  // Widths are terminal cells, not bytes or characters. The three ideographs take nine bytes but 3
  // * 2 = 6 cells, the accented word takes five bytes but 4 cells, and the combining accent adds
  // nothing to its base letter.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 6},  // three CJK ideographs
      {"e\xCC\x81", 1},                              // e + combining acute accent
      {"\xEF\xBC\xA1x", 3},                          // fullwidth A, then x
      {"caf\xC3\xA9", 4},
      {"\xFF\xFE", 2},                               // undecodable bytes: one cell each
      {"a\tb", 3},                                   // control character counts one
      {"\xE2\x82", 2},                               // truncated sequence
  };
  // The text is printed as hex on failure because some cases are not valid UTF-8 and would garble
  // the message.
  for (const auto& c : cases) EXPECT_EQ(swidth(c.text), c.width) << hex(c.text);
}

// ---------------------------------------------------------------------------
// File-system seam

TEST_F(PlatformTest, SeamReportsErrnoAndPath) {
  FileSystem& fs = default_fs();
  try {
    fs.open(dir_ / "missing", O_RDONLY);
    FAIL() << "open of a missing file succeeded";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.errnum(), ENOENT);
    EXPECT_EQ(e.filename(), dir_ / "missing");
  }
  int fd = fs.open(dir_ / "f", O_WRONLY | O_CREAT | O_EXCL, 0600);
  // The open call above does not pass O_CLOEXEC, so the flag found here was added by the seam
  // itself. Without it, descriptors would leak into child processes such as the shell commands
  // these tests start.
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  write_all(fs, fd, "hello");
  fs.close(fd);
  fs.mkdir(dir_ / "sub", 0700);
  auto entries = fs.list_dir(dir_.path());
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Directory order is up to the file system, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f", "sub"}));
  int dfd = fs.open(dir_.path(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(fs.list_dir(dfd).size(), 2u);
  EXPECT_EQ(fs.list_dir(dfd).size(), 2u);  // the caller's descriptor is not consumed
  // The bare name f is resolved against dfd rather than the working directory. The size 5 is the
  // length of the word hello written above.
  EXPECT_EQ(fs.stat("f", true, dfd).st_size, 5);
  fs.close(dfd);
  EXPECT_GT(fs.free_space(dir_.path()).total, 0u);
}

// The current file system is compared by address, because both FaultFs objects look alike from
// outside. Leaving a scope must bring back the one that was active before it, so the inner scope
// returns to outer and not straight to the default.
TEST_F(PlatformTest, ScopedFileSystemNestsAndRestores) {
  FaultFs outer, inner;
  EXPECT_EQ(&current_fs(), &default_fs());
  {
    ScopedFileSystem a(outer);
    EXPECT_EQ(&current_fs(), &outer);
    {
      ScopedFileSystem b(inner);
      EXPECT_EQ(&current_fs(), &inner);
    }
    EXPECT_EQ(&current_fs(), &outer);
  }
  EXPECT_EQ(&current_fs(), &default_fs());
}

TEST_F(PlatformTest, FaultFsCrashStopsEverythingAndDropsUnsyncedData) {
  FaultFs fs;
  // The crash comes with the third write. By then aaaa is written and synced while bbbb is written
  // but not synced, so the file is cut back to its first four bytes, as the last check shows.
  fs.crash_after(FsOp::Write, 3, true);
  int fd = fs.open(dir_ / "log", O_WRONLY | O_CREAT | O_APPEND, 0600);
  write_all(fs, fd, "aaaa");
  fs.fdatasync(fd);
  write_all(fs, fd, "bbbb");
  EXPECT_THROW(write_all(fs, fd, "cccc"), SimulatedCrash);
  EXPECT_TRUE(fs.crashed());
  // After the crash, calls that have nothing to do with the log file must throw too, including
  // close. Otherwise cleanup code could go on changing the disk after the simulated process is
  // dead.
  EXPECT_THROW(fs.stat(dir_.path()), SimulatedCrash);
  EXPECT_THROW(fs.open(dir_ / "other", O_RDONLY), SimulatedCrash);
  EXPECT_THROW(fs.close(fd), SimulatedCrash);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // gone with the "process"
  EXPECT_EQ(read_file(dir_ / "log"), "aaaa");
}

// ---------------------------------------------------------------------------
// SyncFile

TEST_F(PlatformTest, SyncFileRefusesExistingPath) {
  write_file(dir_ / "x", "old");
  try {
    SyncFile f(dir_ / "x");
    FAIL() << "SyncFile opened an existing file";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.errnum(), EEXIST);
  }
  // Checks that the refused open did not truncate the file on its way to EEXIST.
  EXPECT_EQ(read_file(dir_ / "x"), "old");
}

TEST_F(PlatformTest, SyncFileOrdersWritesSyncsAndDirectorySync) {
  FaultFs fs;
  ScopedFileSystem scope(fs);
  std::string path = dir_ / "data";
  {
    // The mask makes the expected mode independent of the caller's environment: 0666 without the
    // bits of 022 is 0644.
    ScopedUmask um(022);
    SyncFile f(path);
    f.write("first ");
    f.sync();
    f.write("second");
    f.close();
    f.close();  // idempotent
    EXPECT_TRUE(f.closed());
  }
  EXPECT_EQ(read_file(path), "first second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The exact sequence matters. The first six bytes are synced by sync(), the second six by
  // close(), and then the parent directory is synced so that the new name survives a power loss as
  // well. The second close() in the block above adds no entry.
  std::vector<std::string> expected = {
      "open " + path,           "write " + path + " 6", "datasync " + path, "write " + path + " 6",
      "datasync " + path,       "close " + path,        "open " + dir_.path(),  "sync " + dir_.path(),
      "close " + dir_.path(),
  };
  EXPECT_EQ(fs.call_log(), expected);
}

TEST_F(PlatformTest, SyncFileTakesOpenDescriptorAndLargeWrites) {
  std::string path = dir_ / "big";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string big(300000, 'z');
  // One differing byte serves as a position mark. In a run of equal letters a shifted block would
  // go unnoticed, whereas here the letter must end up at offset 12346, one further on because of
  // the x written first.
  big[12345] = 'a';
  {
    SyncFile f(path, fd);
    // Small writes on both sides of the large one show whether the order is kept when short and
    // long pieces are mixed. The file must end up with 1 + 300000 + 1 bytes.
    f.write("x");
    f.write(big);
    f.write("y");
    f.close();
  }
  EXPECT_EQ(read_file(path), "x" + big + "y");
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed by SyncFile
}

TEST_F(PlatformTest, SyncFileCrashKeepsWhatWasSynced) {
  FaultFs fs;
  // sync() causes the first write and close() the second, which is where the crash strikes. The
  // second f.write does not throw, because a short piece stays buffered until a sync or close
  // sends it to the file system.
  fs.crash_after(FsOp::Write, 2, true);
  std::string path = dir_ / "segment";
  {
    ScopedFileSystem scope(fs);
    SyncFile f(path);
    f.write("committed data;");
    f.sync();
    f.write("not yet synced");
    EXPECT_THROW(f.close(), SimulatedCrash);
  }
  EXPECT_EQ(read_file(path), "committed data;");
}

// Without an explicit close(), leaving the scope has to write out the buffered bytes. Callers that
// need to hear about errors call close() themselves, as the failure tests do.
TEST_F(PlatformTest, SyncFileDestructorClosesWithData) {
  std::string path = dir_ / "scoped";
  {
    SyncFile f(path);
    f.write("kept");
  }
  EXPECT_EQ(read_file(path), "kept");
}

TEST_F(PlatformTest, SyncFileSurvivesShortWrites) {
  FaultFs fs;
  // Each write call accepts at most 7 bytes, so the 1000 bytes need at least 143 calls (142 * 7 =
  // 994, and 6 remain). The writer has to continue after each short count instead of taking it for
  // success.
  fs.set_max_write(7);
  ScopedFileSystem scope(fs);
  std::string data(1000, 'q');
  // The alphabet repeats every 26 bytes, which is no multiple of 7, so a lost or repeated 7-byte
  // piece changes the content and is noticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  SyncFile f(dir_ / "short");
  f.write(data);
  f.close();
  EXPECT_EQ(read_file(dir_ / "short"), data);
  EXPECT_GE(fs.count(FsOp::Write), 143);
}

// read_full's count is a limit: it returns min(size, limit) bytes whether
// the file is much smaller than the limit (the common case: rosters,
// integrity records under a 16 MiB bound) or larger, across buffer growth.
TEST_F(PlatformTest, ReadFullStopsAtLimitOrEndOfFile) {
  struct Case {
    std::size_t size;
    std::size_t limit;
  };
  // The sizes sit on and just beside the edges: empty file, limit zero, exact fit, one byte over
  // the limit, and files that need several reads. For size 300000 and limit 131073 the result is
  // the first 131073 bytes.
  const Case cases[] = {{0, 0},           {0, 16 << 20},           {10, 5},          {10, 16 << 20},
                        {65536, 65536},   {65537, 65536},          {65537, 16 << 20}, {300000, 131073},
                        {300000, 300000}, {300000, 16 << 20}};
  for (const Case& c : cases) {
    std::string data(c.size, '\0');
    // With i * 7 alone the data would repeat every 256 bytes. The slowly growing i / 251 prevents
    // that: bytes 65536 apart differ by 5 or 6, so a block copied to the wrong place is detected.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    const std::string p = dir_ / "read-full";
    {
      // The inner scope closes the stream, which flushes it. Without that, the reader below could
      // see a file that is still too short.
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    UniqueFd fd(default_fs().open(p, O_RDONLY), default_fs());
    const std::string got = read_full(default_fs(), fd.get(), c.limit, p);
    EXPECT_EQ(got, data.substr(0, std::min(c.size, c.limit))) << c.size << " limit " << c.limit;
  }
}

TEST_F(PlatformTest, SyncFileSyncFailureStillClosesAndReportsPath) {
  FaultFs fs;
  // The first sync is the data sync inside close(). Its failure must reach the caller with the
  // file's path, yet the descriptor still has to be closed. A count of one Close also shows that
  // the directory step, which would open and close a second descriptor, was not reached.
  fs.fail_nth(FsOp::Sync, 1, EIO);
  ScopedFileSystem scope(fs);
  std::string path = dir_ / "f";
  SyncFile f(path);
  f.write("abc");
  try {
    f.close();
    FAIL() << "close did not report the failed sync";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.errnum(), EIO);
    EXPECT_EQ(e.filename(), path);
  }
  EXPECT_TRUE(f.closed());
  EXPECT_EQ(fs.count(FsOp::Close), 1);
}

TEST_F(PlatformTest, SyncDirToleratesEinvalOnly) {
  {
    FaultFs fs;
    // EINVAL is what fsync reports for an object that does not support syncing, and some file
    // systems say so for directories. That is ignored, while EIO below means a real loss and must
    // be thrown. In both cases the directory descriptor is closed once.
    fs.fail_always(FsOp::Sync, EINVAL);
    ScopedFileSystem scope(fs);
    EXPECT_NO_THROW(sync_dir(dir_.path()));
    EXPECT_EQ(fs.count(FsOp::Close), 1);
  }
  {
    FaultFs fs;
    fs.fail_always(FsOp::Sync, EIO);
    ScopedFileSystem scope(fs);
    try {
      sync_dir(dir_.path());
      FAIL();
    } catch (const SystemError& e) {
      EXPECT_EQ(e.errnum(), EIO);
      EXPECT_EQ(e.filename(), dir_.path());
    }
    EXPECT_EQ(fs.count(FsOp::Close), 1);
  }
  // Both fault scopes have ended, so this goes to the real file system. A directory that cannot be
  // opened is an error and is not covered by the tolerance for EINVAL.
  EXPECT_THROW(sync_dir(dir_ / "missing"), SystemError);
}

// ---------------------------------------------------------------------------
// SaveFile

TEST_F(PlatformTest, SaveFileReplacesAtomicallyWithTempBesideTarget) {
  FaultFs fs;
  ScopedFileSystem scope(fs);
  ScopedUmask um(027);
  std::string target = dir_ / "config";
  write_file(target, "old content");
  {
    SaveFile f(target);
    // The temp file has to lie in the target's own directory, since rename replaces a file
    // atomically only within one file system.
    EXPECT_TRUE(is_temp_name(f.tmp_path(), dir_ / "config-")) << f.tmp_path();
    f.write("new ");
    // write() and file().write() feed the same temp file, so the pieces join in call order to give
    // new content.
    f.file().write("content");
    EXPECT_EQ(read_file(target), "old content");  // untouched until commit
    f.commit();
    // A second commit is a misuse and raises logic_error, which keeps it apart from the
    // SystemError of a failed disk operation.
    EXPECT_THROW(f.commit(), std::logic_error);
  }
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"config"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // 0666 reduced by the umask
  // The data is synced before the rename, and the directory after it.
  auto log = fs.call_log();
  // Gives the index of the first log entry with this prefix, or the log's length if there is none.
  // A missing data sync would thus rank after the rename and fail the comparison.
  auto pos = [&](const std::string& prefix) {
    return std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }) -
           log.begin();
  };
  // Finds the last directory sync by searching backwards. base() points one past the entry found,
  // so an entry at index 9 gives 10 - 1 = 9. With no such entry the result is -1, which fails the
  // check against the rename.
  auto last_sync = std::find(log.rbegin(), log.rend(), "sync " + dir_.path()).base() - log.begin() - 1;
  EXPECT_LT(pos("datasync " + dir_.path() + "/config-"), pos("rename "));
  EXPECT_GT(last_sync, pos("rename "));
}

TEST_F(PlatformTest, SaveFileCreatesNewTargetAndRelativePaths) {
  std::string cwd = stdfs::current_path();
  // A name without a slash must get its temp file in the working directory. That directory is
  // process-wide state, so it is put back before the checks and before dir_ is deleted.
  stdfs::current_path(dir_.path());
  {
    SaveFile f("plain");
    f.write("x");
    f.commit();
  }
  stdfs::current_path(cwd);
  EXPECT_EQ(read_file(dir_ / "plain"), "x");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"plain"});
}

TEST_F(PlatformTest, SaveFileWithoutCommitDiscards) {
  std::string target = dir_ / "state";
  write_file(target, "old");
  try {
    SaveFile f(target);
    f.write("half written");
    // Unwinding destroys f without a commit. Its destructor has to remove the temp file and leave
    // the target alone, which is the path taken when the code producing the content fails.
    throw std::runtime_error("failure while producing the content");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"state"});
  {
    SaveFile f(target);
    f.write("dropped");
    f.discard();
    // discard() may be repeated, but it is final: the commit that follows finds nothing to rename
    // and must refuse with logic_error.
    f.discard();
    EXPECT_THROW(f.commit(), std::logic_error);
  }
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"state"});
}

// Every failure on the way leaves the old target and no temp file.
TEST_F(PlatformTest, SaveFileFailuresLeaveTargetUnchanged) {
  struct Case {
    const char* what;
    FsOp op;
    int nth;
    int err;
    std::size_t size;  // content size (large content is written before commit)
  };
  // The cases follow the steps of a save: write, data sync, close, rename. EXDEV is among them
  // because a refused rename must be reported, not replaced by a copy that could leave a
  // half-written target.
  const Case cases[] = {
      {"disk full on write", FsOp::Write, 1, ENOSPC, 10},
      {"disk full on a later write", FsOp::Write, 2, ENOSPC, 200000},
      {"I/O error on write", FsOp::Write, 1, EIO, 10},
      {"I/O error on data sync", FsOp::Sync, 1, EIO, 10},
      {"I/O error on close", FsOp::Close, 1, EIO, 10},
      {"rename refused", FsOp::Rename, 1, EXDEV, 10},
      {"rename without permission", FsOp::Rename, 1, EACCES, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string target = dir_ / "index.5";
    write_file(target, "previous");
    FaultFs fs;
    // The filter text ends in a dash, so it matches the temp file index.5-... but not the target
    // or the directory. The fault thus hits the save itself and not the later sync of the
    // directory.
    fs.fail_nth(c.op, c.nth, c.err, "index.5-");
    ScopedFileSystem scope(fs);
    try {
      SaveFile f(target);
      // Feeds the content in pieces of at most 1000 bytes: size 10 gives one piece of 10, size
      // 200000 gives 200 pieces. The long content outgrows the buffer, so a second write to the
      // file system takes place for the fault to hit.
      for (std::size_t done = 0; done < c.size; done += 1000) f.write(std::string(std::min<std::size_t>(1000, c.size - done), 'n'));
      f.commit();
      FAIL() << "commit succeeded";
    } catch (const SystemError& e) {
      EXPECT_EQ(e.errnum(), c.err);
      EXPECT_NE(e.filename().find("index.5"), std::string::npos) << e.filename();
    }
    EXPECT_EQ(read_file(target), "previous");
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"index.5"});
  }
}

TEST_F(PlatformTest, SaveFileCrashKeepsOldTarget) {
  std::string target = dir_ / "hints.3";
  write_file(target, "old hints");
  FaultFs fs;
  // The very first write crashes, so nothing of the new content has been synced. Unlike the plain
  // failures above, even the destructor cannot delete the temp file any more, which is why two
  // names are expected afterwards.
  fs.crash_after(FsOp::Write, 1, true);
  {
    ScopedFileSystem scope(fs);
    EXPECT_THROW(
        {
          SaveFile f(target);
          f.write(std::string(100000, 'h'));
          f.commit();
        },
        SimulatedCrash);
  }
  EXPECT_TRUE(fs.crashed());
  EXPECT_EQ(read_file(target), "old hints");
  // The temp file stays as a crash would leave it, cut back to what was synced.
  auto names = names_in(dir_.path());
  ASSERT_EQ(names.size(), 2u);
  // Picks the name that is not the target: index 1 if hints.3 comes first, else index 0.
  EXPECT_EQ(stdfs::file_size(dir_ / names[1 - (names[0] == "hints.3" ? 0 : 1)]), 0u);
}

TEST_F(PlatformTest, ConcurrentSaveFilesLastRenameWins) {
  std::string target = dir_ / "manifest";
  SaveFile a(target);
  SaveFile b(target);
  // Separate temp names keep two savers of one target from mixing their data. The result is one
  // complete content, and since a commits after b, it is the one from a.
  EXPECT_NE(a.tmp_path(), b.tmp_path());
  a.write("from a");
  b.write("from b");
  b.commit();
  a.commit();
  EXPECT_EQ(read_file(target), "from a");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"manifest"});
}

// ---------------------------------------------------------------------------
// Extended attributes

class XattrTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // The attribute buffer outlives single calls and keeps the size it has grown to. Resetting it
    // here makes a test independent of what ran before.
    detail::reset_xattr_buffer();
    file_ = dir_ / "file";
    write_file(file_, "content");
    int rc = 0;
    // Tries out whether attributes can be set at all; a missing setfattr command leads to a skip
    // as well. The probe is removed again because the tests compare complete attribute maps.
    sh_output("setfattr -n user.probe -v 1 " + shell_quote(file_), &rc);
    if (rc != 0) GTEST_SKIP() << "user extended attributes are not supported in " << dir_.path();
    sh_output("setfattr -x user.probe " + shell_quote(file_));
  }
  std::string file_;
};

TEST_F(XattrTest, ReadsAttributesSetBySetfattr) {
  sh_output("setfattr -n user.greeting -v hello " + shell_quote(file_));
  sh_output("setfattr -n user.empty " + shell_quote(file_));
  sh_output("setfattr -n user.binary -v 0x00ff0a " + shell_quote(file_));
  XattrMap all = get_all(file_);
  // In a map an empty value appears as nullopt, while getxattr below returns an empty string for
  // the same attribute. The binary value needs an explicit length of 3, since it starts with a
  // zero byte that would end a C string.
  XattrMap expected = {
      {"user.binary", std::string("\0\xff\n", 3)},
      {"user.empty", std::nullopt},
      {"user.greeting", std::string("hello")},
  };
  EXPECT_EQ(all, expected);

  auto names = listxattr(file_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"user.binary", "user.empty", "user.greeting"}));
  EXPECT_EQ(getxattr(file_, "user.greeting"), "hello");
  EXPECT_EQ(getxattr(file_, "user.empty"), "");
  try {
    getxattr(file_, "user.missing");
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.errnum(), ENOATTR_ERRNO);
    EXPECT_EQ(e.filename(), file_);
  }

  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(get_all(FileRef::from_fd(fd)), expected);
  try {
    getxattr(FileRef::from_fd(fd), "user.missing");
    FAIL();
  } catch (const SystemError& e) {
    // A descriptor has no path to report, so the error names it by number, for example <FD 5>.
    EXPECT_EQ(e.filename(), "<FD " + std::to_string(fd) + ">");
  }
  ::close(fd);
}

TEST_F(XattrTest, WrittenAttributesAreSeenByGetfattr) {
  XattrMap attrs = {
      {"user.text", std::string("some value")},
      {"user.empty", std::nullopt},
      {"user.nul", std::string("a\0b", 3)},
  };
  // set_all returns true if something could not be set and false if all went well, so false is the
  // good result here. A nullopt value is written as an attribute that exists and is empty.
  EXPECT_FALSE(set_all(file_, attrs));
  int rc = 0;
  EXPECT_EQ(sh_output("getfattr --only-values -n user.text " + shell_quote(file_), &rc), "some value");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(sh_output("getfattr --only-values -n user.empty " + shell_quote(file_), &rc), "");
  EXPECT_EQ(rc, 0);  // present, with an empty value
  EXPECT_EQ(sh_output("getfattr -e hex --only-values -n user.nul " + shell_quote(file_)), std::string("a\0b", 3));
  EXPECT_EQ(get_all(file_), attrs);

  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  // Setting an attribute goes by the permissions of the inode, not by the open mode, so a
  // descriptor opened for reading is enough.
  setxattr(FileRef::from_fd(fd), "user.viafd", "x");
  ::close(fd);
  EXPECT_EQ(sh_output("getfattr --only-values -n user.viafd " + shell_quote(file_)), "x");
}

TEST_F(XattrTest, SymbolicLinksFollowedOnlyWhenAsked) {
  sh_output("setfattr -n user.target -v t " + shell_quote(file_));
  std::string link = dir_ / "link";
  ASSERT_EQ(::symlink(file_.c_str(), link.c_str()), 0);
  EXPECT_TRUE(get_all(link).empty());  // Linux keeps no user.* attributes on links
  EXPECT_EQ(get_all(link, true), (XattrMap{{"user.target", std::string("t")}}));
  // Writing through a link without following it is refused and reported.
  LogCapture logs;
  // The kernel refuses user.* attributes on a symbolic link with EPERM, which is errno 1. set_all
  // logs that and returns true instead of throwing; the getfattr call below shows that the target
  // did not receive the attribute in its place.
  EXPECT_TRUE(set_all(link, {{"user.x", std::string("1")}}));
  EXPECT_NE(logs.text().find("when setting extended attribute user.x: [Errno 1] "), std::string::npos)
      << logs.text();
  EXPECT_EQ(sh_output("getfattr --only-values -n user.x " + shell_quote(file_)), "");
}

TEST_F(XattrTest, MissingFileListingErrorPropagates) {
  // Failing to list attributes means that nothing is known about the file, so it is thrown. This
  // differs from set_all, which logs a failure for a single attribute and goes on.
  try {
    get_all(dir_ / "missing");
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.errnum(), ENOENT);
  }
}

TEST_F(XattrTest, SetAllExplainsTooBigValues) {
  LogCapture logs;
  // Linux limits an attribute value to 65536 bytes, so 70000 fail on any file system with E2BIG,
  // which is errno 7. That makes this test independent of where the temp directory lies.
  XattrMap attrs = {
      {"user.huge", std::string(70000, 'h')},  // beyond what Linux accepts at all
      {"user.ok", std::string("fine")},
  };
  EXPECT_TRUE(set_all(file_, attrs));
  std::string text = logs.text();
  EXPECT_NE(text.find("when setting extended attribute user.huge: too big for this filesystem ([Errno 7] "),
            std::string::npos)
      << text;
  EXPECT_EQ(getxattr(file_, "user.ok"), "fine");  // the others are still written
}

TEST_F(XattrTest, SetAllExplainsFullFileSystem) {
  // ext4 without large-attribute support keeps values in one block: a
  // 5000-byte value does not fit and the system says ENOSPC.
  int rc = 0;
  sh_output("setfattr -n user.big -v " + hex(std::string(5000, 'b')) + " " + shell_quote(file_), &rc);
  if (rc == 0) GTEST_SKIP() << "this file system stores large attribute values";
  LogCapture logs;
  // The same value that setfattr could not store is tried again through set_all. ENOSPC may mean a
  // full disk or an oversized value, so the message names both and adds the length.
  EXPECT_TRUE(set_all(file_, {{"user.big", std::string(5000, 'b')}}));
  EXPECT_NE(logs.text().find("when setting extended attribute user.big: fs full or xattr too big? "
                             "[xattr len = 5000] ([Errno 28] "),
            std::string::npos)
      << logs.text();
}

TEST_F(PlatformTest, LargeAttributeValuesGrowTheBuffer) {
  // tmpfs keeps large values; ext4 usually does not.
  std::unique_ptr<TempDir> shm;
  // TempDir throws if it cannot create its directory, which becomes a skip here. The unique_ptr
  // lets the object be built inside the try block and still live until the test ends.
  try {
    shm = std::make_unique<TempDir>("/dev/shm");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no /dev/shm";
  }
  std::string file = *shm / "f";
  write_file(file, "");
  std::string big(20000, 'v');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  std::string exact(XATTR_BUFFER_INITIAL, 'e');  // fills the initial buffer exactly
  int rc1 = 0, rc2 = 0;
  sh_output("setfattr -n user.big -v " + hex(big) + " " + shell_quote(file), &rc1);
  sh_output("setfattr -n user.exact -v " + hex(exact) + " " + shell_quote(file), &rc2);
  if (rc1 != 0 || rc2 != 0) GTEST_SKIP() << "large user attributes not supported on /dev/shm";
  detail::reset_xattr_buffer();
  EXPECT_EQ(getxattr(file, "user.exact"), exact);
  // A result that fills the buffer to the last byte is not accepted as complete; the call is
  // repeated with double the size. So a value of 4096 bytes leaves a buffer of 8192.
  EXPECT_EQ(detail::xattr_buffer_size(), 2 * XATTR_BUFFER_INITIAL);
  detail::reset_xattr_buffer();
  XattrMap all = get_all(file);
  EXPECT_EQ(all["user.big"], big);
  EXPECT_EQ(all["user.exact"], exact);
  // Reading 20000 bytes takes the buffer from 4096 through 8192 and 16384 to 32768, the first size
  // that holds them. The smaller attribute needs no further growth.
  EXPECT_EQ(detail::xattr_buffer_size(), 32768u);
  // and the other direction
  std::string written(30000, 'w');
  EXPECT_FALSE(set_all(file, {{"user.written", written}}));
  EXPECT_EQ(sh_output("getfattr --only-values -n user.written " + shell_quote(file)), written);
}

TEST(XattrBuffer, GrowsByDoublingUpToTheLimit) {
  detail::reset_xattr_buffer();
  std::vector<std::size_t> sizes;
  // Pretends the result needs 100000 bytes.
  auto needs = [&](std::size_t want) {
    // Stands in for the system call: it fails with ERANGE while the buffer is too small and
    // records each size it was offered. want is captured by value because the outer lambda has
    // returned by the time this one runs.
    return [&sizes, want](char* buf, std::size_t size) -> ssize_t {
      sizes.push_back(size);
      if (size < want) {
        errno = ERANGE;
        return -1;
      }
      std::fill(buf, buf + want, 'x');
      return static_cast<ssize_t>(want);
    };
  };
  EXPECT_EQ(detail::call_with_growing_buffer(needs(100000), "f"), std::string(100000, 'x'));
  // Starting at 4096, each retry doubles the size until it reaches the first one not below 100000,
  // which is 131072.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 8192, 16384, 32768, 65536, 131072}));

  sizes.clear();
  try {
    // One byte more than the limit cannot be served. The attempt with 16777216 bytes still takes
    // place, and the next doubling to 33554432 is refused before the function is called again, so
    // the last recorded size is the limit itself.
    detail::call_with_growing_buffer(needs(XATTR_BUFFER_LIMIT + 1), "f");
    FAIL();
  } catch (const BufferMemoryLimitExceeded& e) {
    EXPECT_STREQ(e.what(), "Requested buffer size 33554432 is above the limit of 16777216.");
    const OsError& os = e;  // handlers of OS errors see it too
    EXPECT_NE(os.strerror_text().find("above the limit"), std::string::npos);
  }
  EXPECT_EQ(sizes.back(), XATTR_BUFFER_LIMIT);
  detail::reset_xattr_buffer();

  try {
    // ERANGE is the signal to try a larger buffer; another errno is thrown at once, together with
    // the name given as second argument.
    detail::call_with_growing_buffer(
        [](char*, std::size_t) -> ssize_t {
          errno = EACCES;
          return -1;
        },
        "<FD 7>");
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.errnum(), EACCES);
    EXPECT_EQ(e.filename(), "<FD 7>");
  }
}

// ---------------------------------------------------------------------------
// ACLs

class AclTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    file_ = dir_ / "file";
    write_file(file_, "x");
    int rc = 0;
    sh_output("setfacl -m u:nobody:r " + shell_quote(file_), &rc);
    if (rc != 0) GTEST_SKIP() << "ACLs are not supported in " << dir_.path() << " (or setfacl is missing)";
    // Removes the probe entry again, and the mode is then fixed to 0640. The entries user::rw-,
    // group::r-- and other::--- in the expected texts come from that mode.
    sh_output("setfacl -b " + shell_quote(file_));
    ::chmod(file_.c_str(), 0640);
  }
  // Uses lstat so that a symbolic link is described as a link. The functions under test are handed
  // this data and need it to tell links and other special objects from regular files.
  static struct stat lstat_of(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
  }
  // getfacl output without the comment header.
  static std::string facl(const std::string& p, const std::string& opts = "") {
    // The omitted header contains the file's name and owner, so without it the output of two files
    // with equal ACLs can be compared directly.
    std::string out = sh_output("getfacl --omit-header " + opts + " " + shell_quote(p));
    return out;
  }
  std::string file_;
};

TEST_F(AclTest, TrivialAclIsNotStored) {
  AclFields item;
  // An ACL that says no more than the mode bits is left out, so the item stays empty instead of
  // gaining a redundant entry.
  acl_get(file_, item, lstat_of(file_));
  EXPECT_TRUE(item.empty());
}

TEST_F(AclTest, ReadsAclSetBySetfacl) {
  sh_output("setfacl -m u:nobody:r-x,g:nogroup:rw " + shell_quote(file_));
  AclFields item;
  acl_get(file_, item, lstat_of(file_));
  ASSERT_EQ(item.count(ACL_ACCESS_KEY), 1u);
  // Named entries carry a fourth field with the numeric id, so they can still be applied where the
  // name is unknown. The mask is the union that setfacl computes: r-x, rw- and the group's r--
  // together give rwx.
  EXPECT_EQ(item[ACL_ACCESS_KEY],
            "user::rw-\nuser:nobody:r-x:65534\ngroup::r--\ngroup:nogroup:rw-:65534\nmask::rwx\nother::---");
  EXPECT_EQ(item.count(ACL_DEFAULT_KEY), 0u);

  AclFields numeric;
  acl_get(file_, numeric, lstat_of(file_), true);
  // With numeric ids the name field holds the number as well, while the fourth field stays the
  // same.
  EXPECT_EQ(numeric[ACL_ACCESS_KEY],
            "user::rw-\nuser:65534:r-x:65534\ngroup::r--\ngroup:65534:rw-:65534\nmask::rwx\nother::---");

  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  AclFields via_fd;
  acl_get(file_, via_fd, lstat_of(file_), false, fd);
  ::close(fd);
  EXPECT_EQ(via_fd, item);
}

TEST_F(AclTest, DirectoryDefaultAcl) {
  std::string d = dir_ / "d";
  ::mkdir(d.c_str(), 0750);
  sh_output("setfacl -d -m u:nobody:rwx " + shell_quote(d));
  AclFields item;
  acl_get(d, item, lstat_of(d));
  ASSERT_EQ(item.count(ACL_DEFAULT_KEY), 1u);
  EXPECT_NE(item[ACL_DEFAULT_KEY].find("user:nobody:rwx:65534"), std::string::npos);

  std::string d2 = dir_ / "d2";
  ::mkdir(d2.c_str(), 0750);
  acl_set(d2, item);
  // Default ACLs are compared with the -d option, since they are stored apart from the access ACL
  // of the directory.
  EXPECT_EQ(facl(d2, "-d"), facl(d, "-d"));
}

TEST_F(AclTest, AppliedAclIsSeenByGetfacl) {
  sh_output("setfacl -m u:nobody:r-x,g:nogroup:rw " + shell_quote(file_));
  AclFields item;
  acl_get(file_, item, lstat_of(file_));
  std::string copy = dir_ / "copy";
  write_file(copy, "y");
  acl_set(copy, item);
  EXPECT_EQ(facl(copy), facl(file_));
  EXPECT_NE(facl(copy).find("user:nobody:r-x"), std::string::npos);

  std::string viafd = dir_ / "viafd";
  write_file(viafd, "z");
  int fd = ::open(viafd.c_str(), O_RDONLY | O_CLOEXEC);
  acl_set(viafd, item, false, fd);
  ::close(fd);
  EXPECT_EQ(facl(viafd), facl(file_));
}

TEST_F(AclTest, NamesAndNumericIds) {
  struct Case {
    const char* what;
    std::string stored;
    bool numeric_ids;
    std::string expected_entry;  // as "getfacl -n" shows it
  };
  // Results are read with getfacl -n, so they show which id was really applied. In the first case
  // nobody resolves to 65534 and the stored 999 is ignored; with numeric ids 999 wins. An unknown
  // name falls back to its stored 4242. The last two cases cover text separated by commas, entries
  // without a fourth field, short tags and a trailing comment.
  const Case cases[] = {
      {"name wins over stored id", "user::rw-\nuser:nobody:rw-:999\ngroup::r--\nmask::rw-\nother::---", false,
       "user:65534:rw-"},
      {"numeric ids use the stored id", "user::rw-\nuser:nobody:rw-:999\ngroup::r--\nmask::rw-\nother::---", true,
       "user:999:rw-"},
      {"unknown name falls back to the id", "user::rw-\nuser:no-such-user-x:r--:4242\ngroup::r--\nmask::r--\nother::---",
       false, "user:4242:r--"},
      {"plain libacl text", "user::rw-,group::r--,group:nogroup:r-x,mask::r-x,other::---", false,
       "group:65534:r-x"},
      {"comments and abbreviations", "u::rw-\ng::r--\ng:4243:rw-\nm::rw-  # effective\no::---\n", true,
       "group:4243:rw-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string target = dir_ / "t";
    write_file(target, "");
    sh_output("setfacl -b " + shell_quote(target));
    acl_set(target, {{ACL_ACCESS_KEY, c.stored}}, c.numeric_ids);
    EXPECT_NE(facl(target, "-n").find(c.expected_entry), std::string::npos) << facl(target, "-n");
    ::unlink(target.c_str());
  }
}

TEST_F(AclTest, AclAttributesStayOutOfXattrMaps) {
  sh_output("setfacl -m u:nobody:rw " + shell_quote(file_));
  sh_output("setfattr -n user.other -v o " + shell_quote(file_));
  // First makes sure that the raw ACL attribute really is there; otherwise its absence from
  // get_all would prove nothing.
  ASSERT_NE(sh_output("getfattr -m - -d " + shell_quote(file_)).find("system.posix_acl_access"), std::string::npos);
  EXPECT_EQ(get_all(file_), (XattrMap{{"user.other", std::string("o")}}));
  // Raw ACL attributes from an archive are not applied over acl_set's work.
  std::string plain = dir_ / "plain";
  write_file(plain, "");
  // The ACL attribute is passed over without counting as a failure, hence false.
  EXPECT_FALSE(set_all(plain, {{"system.posix_acl_access", std::string("\x02\0\0\0", 4)}}));
  EXPECT_EQ(facl(plain).find("nobody"), std::string::npos);
}

TEST_F(AclTest, InvalidTextAndSymlinks) {
  // In order: a missing permission field, an unknown tag, an unknown name with no stored id to
  // fall back to, and a valid first line followed by a broken one. The last shows that a single
  // bad line rejects the whole text.
  for (const std::string bad : {"user:nobody", "bogus::rwx", "user:no-such-user-x:rw-", "user::rw-\nwhat"}) {
    try {
      acl_set(file_, {{ACL_ACCESS_KEY, bad}});
      FAIL() << bad;
    } catch (const SystemError& e) {
      EXPECT_EQ(e.errnum(), EINVAL) << bad;
    }
  }
  // A symbolic link is left alone; its target keeps its plain permissions.
  std::string link = dir_ / "link";
  ASSERT_EQ(::symlink(file_.c_str(), link.c_str()), 0);
  AclFields item;
  acl_get(link, item, lstat_of(link));
  EXPECT_TRUE(item.empty());
  // A call that followed the link would change file_, so the ACL of the target is what gets
  // checked afterwards.
  acl_set(link, {{ACL_ACCESS_KEY, "user::rw-\nuser:nobody:rwx:65534\ngroup::r--\nmask::rwx\nother::---"}});
  EXPECT_EQ(facl(file_).find("nobody"), std::string::npos);
  // Foreign ACL kinds are ignored here.
  EXPECT_NO_THROW(acl_set(file_, {{ACL_NFS4_KEY, "whatever"}, {ACL_EXTENDED_KEY, "x"}}));
}

// ---------------------------------------------------------------------------
// File flags

TEST(PlatformFlags, Translation) {
  EXPECT_EQ(linux_to_bsd_flags(FS_NODUMP_FL), UF_NODUMP);
  EXPECT_EQ(linux_to_bsd_flags(FS_IMMUTABLE_FL | FS_APPEND_FL), UF_IMMUTABLE | UF_APPEND);
  // The extent flag describes how the file is laid out and is not a user's choice, so it
  // translates to nothing.
  EXPECT_EQ(linux_to_bsd_flags(FS_EXTENT_FL), 0u);
  EXPECT_EQ(bsd_to_linux_flags(UF_NODUMP), FS_NODUMP_FL);
  EXPECT_EQ(bsd_to_linux_flags(SF_IMMUTABLE), FS_IMMUTABLE_FL);
  EXPECT_EQ(bsd_to_linux_flags(SF_APPEND | UF_HIDDEN), FS_APPEND_FL);
  // The UF variants are used because both UF_IMMUTABLE and SF_IMMUTABLE turn into the one Linux
  // flag, and the way back yields UF_IMMUTABLE. An SF value would not survive the round trip.
  for (std::uint32_t f : {UF_NODUMP, UF_IMMUTABLE, UF_APPEND, UF_COMPRESSED}) {
    EXPECT_EQ(linux_to_bsd_flags(bsd_to_linux_flags(f)), f);
  }
}

class FlagsTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    file_ = dir_ / "file";
    write_file(file_, "x");
    int rc = 0;
    // Nodump is a harmless flag to try out support with, unlike immutable, which would block the
    // removal of the file if the test stopped halfway.
    sh_output("chattr +d " + shell_quote(file_), &rc);
    if (rc != 0) GTEST_SKIP() << "inode flags not supported in " << dir_.path();
    sh_output("chattr -d " + shell_quote(file_));
  }
  static struct stat lstat_of(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
  }
  static std::string lsattr_flags(const std::string& p) {
    std::string out = sh_output("lsattr -d " + shell_quote(p));
    // lsattr prints the flags, a space and then the path. Cutting at the first space keeps letters
    // of the path from being taken for flags.
    return out.substr(0, out.find(' '));
  }
  std::string file_;
};

TEST_F(FlagsTest, NodumpBothWays) {
  EXPECT_EQ(get_flags(file_, lstat_of(file_)) & UF_NODUMP, 0u);
  sh_output("chattr +d " + shell_quote(file_));
  EXPECT_EQ(get_flags(file_, lstat_of(file_)), UF_NODUMP);
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(get_flags(file_, lstat_of(file_), fd), UF_NODUMP);
  ::close(fd);

  std::string other = dir_ / "other";
  write_file(other, "y");
  std::string before = lsattr_flags(other);
  set_flags(other, UF_NODUMP);
  std::string after = lsattr_flags(other);
  EXPECT_NE(after.find('d'), std::string::npos) << after;
  // flags outside the translation (like the extent flag) are kept
  for (char c : before) {
    if (c != '-') {
      EXPECT_NE(after.find(c), std::string::npos) << before << " -> " << after;
    }
  }
  set_flags(other, 0);
  // set_flags replaces the flags it can translate and leaves the others as they are, so clearing
  // with 0 restores the exact display from before.
  EXPECT_EQ(lsattr_flags(other), before);
}

TEST_F(FlagsTest, ImmutableRoundTrip) {
  set_flags(file_, UF_IMMUTABLE | UF_NODUMP);
  EXPECT_EQ(get_flags(file_, lstat_of(file_)), UF_IMMUTABLE | UF_NODUMP);
  // errno is cleared first, so that EPERM below can only come from this open.
  errno = 0;
  EXPECT_EQ(::open(file_.c_str(), O_WRONLY | O_CLOEXEC), -1);  // refused now, even to root
  EXPECT_EQ(errno, EPERM);
  set_flags(file_, 0);
  EXPECT_EQ(get_flags(file_, lstat_of(file_)), 0u);
}

TEST_F(FlagsTest, ObjectsWithoutFlags) {
  std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading waits for a writer, so the file type in the stat data has to rule
  // it out before an open that could hang.
  EXPECT_EQ(get_flags(fifo, lstat_of(fifo)), 0u);  // must not block
  std::string link = dir_ / "link";
  ASSERT_EQ(::symlink(file_.c_str(), link.c_str()), 0);
  sh_output("chattr +d " + shell_quote(file_));
  EXPECT_EQ(get_flags(link, lstat_of(link)), 0u);
  // If this followed the link, the 0 would clear the nodump flag just set on the target, which the
  // next check would reveal.
  set_flags(link, 0);  // leaves the target alone
  EXPECT_EQ(get_flags(file_, lstat_of(file_)), UF_NODUMP);
  // The stat data claims a regular file but the path is gone, as when a file vanishes between stat
  // and reading its flags. The answer is 0 and not an exception.
  EXPECT_EQ(get_flags(dir_ / "missing", lstat_of(file_)), 0u);
}

// Every flag a user can set on Linux, with the value it is stored as: the
// BSD bit where BSD has the same flag, else the Linux value in the upper
// half (where it clashes with no BSD bit).
struct SettableFlag {
  const char* name;
  char letter;  // as chattr and lsattr write it
  unsigned int linux_flag;
  // 64 bits wide, because a Linux value moved to the upper half starts at bit 32. No access time,
  // 0x80 on Linux, is stored as 0x8000000000.
  std::uint64_t stored;
  bool on_directory;  // a flag only directories take
};

const std::vector<SettableFlag>& settable_flags() {
  // The ULL suffixes are needed: shifting a 32-bit constant by 32 places is undefined. The table
  // is a function-local static, built on first use and shared by the tests that walk through it.
  static const std::vector<SettableFlag> flags = {
      {"nodump", 'd', FS_NODUMP_FL, 0x1, false},
      {"immutable", 'i', FS_IMMUTABLE_FL, 0x2, false},
      {"append-only", 'a', FS_APPEND_FL, 0x4, false},
      {"compressed", 'c', FS_COMPR_FL, 0x20, false},
      {"secure deletion", 's', FS_SECRM_FL, 0x1ULL << 32, false},
      {"undelete", 'u', FS_UNRM_FL, 0x2ULL << 32, false},
      {"synchronous updates", 'S', FS_SYNC_FL, 0x8ULL << 32, false},
      {"no access time", 'A', FS_NOATIME_FL, 0x80ULL << 32, false},
      {"no compression", 'm', FS_NOCOMP_FL, 0x400ULL << 32, false},
      {"data journalling", 'j', FS_JOURNAL_DATA_FL, 0x4000ULL << 32, false},
      {"no tail merging", 't', FS_NOTAIL_FL, 0x8000ULL << 32, false},
      {"synchronous directory updates", 'D', FS_DIRSYNC_FL, 0x10000ULL << 32, true},
      {"top of a hierarchy", 'T', FS_TOPDIR_FL, 0x20000ULL << 32, true},
      {"no copy on write", 'C', FS_NOCOW_FL, 0x800000ULL << 32, false},
      {"direct access", 'x', FS_DAX_FL, 0x2000000ULL << 32, false},
      {"project inheritance", 'P', FS_PROJINHERIT_FL, 0x20000000ULL << 32, true},
      {"case folding", 'F', FS_CASEFOLD_FL, 0x40000000ULL << 32, true},
  };
  return flags;
}

TEST(PlatformFlags, EverySettableFlagHasItsOwnStoredBit) {
  std::uint64_t seen = 0;
  for (const auto& f : settable_flags()) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(linux_to_bsd_flags(f.linux_flag), f.stored);
    EXPECT_EQ(bsd_to_linux_flags(f.stored), f.linux_flag);
    // seen collects the bits of the flags handled so far. An overlap would make two different
    // Linux flags indistinguishable once stored.
    EXPECT_EQ(seen & f.stored, 0u) << "two flags share a stored bit";
    seen |= f.stored;
    EXPECT_NE(translated_linux_flags() & f.linux_flag, 0u);
  }
  // BSD flags Linux has no counterpart for, and Linux flags that only
  // report a state, stay out of the translation.
  EXPECT_EQ(bsd_to_linux_flags(UF_OPAQUE | UF_NOUNLINK | UF_HIDDEN | SF_ARCHIVED | SF_NOUNLINK), 0u);
  // These flags report a state of the file, such as its layout or encryption, so carrying them
  // over to another file would have no meaning.
  EXPECT_EQ(linux_to_bsd_flags(FS_EXTENT_FL | FS_INLINE_DATA_FL | FS_ENCRYPT_FL | FS_INDEX_FL | FS_VERITY_FL), 0u);
}

TEST_F(FlagsTest, EverySettableFlagSurvivesBothWays) {
  std::vector<std::string> refused;
  for (const auto& f : settable_flags()) {
    SCOPED_TRACE(f.name);
    const std::string target = dir_ / (std::string("obj-") + f.letter);
    // Some flags are accepted only on directories, so the object is created to match the flag
    // being tried.
    if (f.on_directory) {
      ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    } else {
      write_file(target, "content");
    }
    // Does this file system take the flag at all?
    int rc = 0;
    sh_output(std::string("chattr +") + f.letter + " " + shell_quote(target), &rc);
    // Success of chattr is not enough, since a file system may accept the request and not keep the
    // flag. Only a letter that lsattr shows afterwards counts as taken.
    const bool taken = rc == 0 && lsattr_flags(target).find(f.letter) != std::string::npos;
    sh_output(std::string("chattr -") + f.letter + " " + shell_quote(target));
    if (!taken) {
      refused.push_back(std::string(1, f.letter) + " (" + f.name + ")");
      // Where the system does not take a flag, set_flags must say so with an exception instead of
      // losing it silently.
      EXPECT_THROW(set_flags(target, f.stored), SystemError);
      continue;
    }
    ASSERT_EQ(get_flags(target, lstat_of(target)), 0u);
    // Set together with others (nodump beside each, immutable last), read
    // back by a tool that knows nothing of the stored layout, and cleared.
    ASSERT_NO_THROW(set_flags(target, f.stored | UF_NODUMP));
    const std::string shown = lsattr_flags(target);
    EXPECT_NE(shown.find(f.letter), std::string::npos) << shown;
    EXPECT_NE(shown.find('d'), std::string::npos) << shown;
    // Equality, not just a bit test, also catches extra flags that the translation might add. For
    // nodump itself the two bits are the same and the expected value is simply 0x1.
    EXPECT_EQ(get_flags(target, lstat_of(target)), f.stored | UF_NODUMP);
    ASSERT_NO_THROW(set_flags(target, 0));
    EXPECT_EQ(get_flags(target, lstat_of(target)), 0u);
    EXPECT_EQ(lsattr_flags(target).find(f.letter), std::string::npos);
  }
  // Refused flags do not fail the test, so they are listed to show which ones this run left
  // untested.
  if (!refused.empty()) {
    std::string list;
    for (const auto& r : refused) list += (list.empty() ? "" : ", ") + r;
    std::cout << "[   NOTE   ] flags this file system refuses (not checked): " << list << std::endl;
  }
}

TEST_F(FlagsTest, ImmutableIsSetLastAndARefusedFlagCostsNoOther) {
  // Immutable with a flag set beside it: the other change must happen
  // before the file is immutable. Then the other way round, from an
  // immutable file.
  const std::uint64_t noatime = linux_only_flag(FS_NOATIME_FL);
  ASSERT_NO_THROW(set_flags(file_, UF_IMMUTABLE | noatime | UF_NODUMP));
  EXPECT_EQ(get_flags(file_, lstat_of(file_)), UF_IMMUTABLE | noatime | UF_NODUMP);
  // The file is immutable at this point, so that flag has to be lifted before the others can
  // change.
  ASSERT_NO_THROW(set_flags(file_, UF_APPEND | UF_NODUMP));
  EXPECT_EQ(get_flags(file_, lstat_of(file_)), UF_APPEND | UF_NODUMP);
  // The kernel refuses any other change while the file stays immutable.
  ASSERT_NO_THROW(set_flags(file_, UF_IMMUTABLE));
  // Immutable before and after, with a change in between: the flag must be taken off, the new one
  // set, and immutable put back. The check below confirms that the file did not stay unlocked.
  ASSERT_NO_THROW(set_flags(file_, UF_IMMUTABLE | noatime));
  EXPECT_EQ(get_flags(file_, lstat_of(file_)), UF_IMMUTABLE | noatime);
  ASSERT_NO_THROW(set_flags(file_, 0));

  // A flag ext4 does not keep for regular files (directory sync), asked for
  // together with ones it keeps: the others are set, the failure reported.
  const std::uint64_t dirsync = linux_only_flag(FS_DIRSYNC_FL);
  // The exception does not mean that nothing happened. The flags the file system accepts are set
  // first or regardless, and immutable must still be among them, as the next line checks.
  EXPECT_THROW(set_flags(file_, dirsync | noatime | UF_IMMUTABLE), SystemError);
  EXPECT_EQ(get_flags(file_, lstat_of(file_)), noatime | UF_IMMUTABLE);
  ASSERT_NO_THROW(set_flags(file_, 0));
}

}  // namespace
}  // namespace vorn::platform
