// Reading small files ahead for the backup walk: the workers only warm the
// page cache, never read what the walk will not read, never block on or
// disturb a non-regular file, drop their failures; and the walk makes
// exactly the same calls to its processors with and without them.

#include "archive/file_read_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/backup_io.h"
#include "archiver/archiver.h"
#include "archiver/create_walk.h"
#include "helpers/errors.h"
#include "helpers/fs.h"
#include "patterns.h"
#include "platform/fsio.h"
#include "support/fault_fs.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vorn {
namespace {

using testing::FaultFs;
using testing::FsOp;
using test::TempDir;

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out.good()) << path;
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The paths the workers read from (Read calls through the seam).
std::multiset<std::string> reads_of(const FaultFs& ffs) {
  std::multiset<std::string> out;
  for (const auto& call : ffs.calls())
    if (call.op == FsOp::Read) out.insert(call.path);
  return out;
}

class FileReadAheadTest : public ::testing::Test {
 protected:
  TempDir dir;
};

// What a worker does with a file that was regular when it was named and
// is something else, or another file, when the worker gets to it.
TEST_F(FileReadAheadTest, ReadsOnlyTheRegularFileThatWasNamed) {
  struct Case {
    std::string name;
    // Done between naming the file and the worker's open.
    std::function<void(const std::string& path)> change;
    bool read;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const std::string&) {}, true},
      {"fifo", [](const std::string& p) { ::unlink(p.c_str()); ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"replaced", [](const std::string& p) {
         write_file(p + ".new", "other contents");
         ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
       }, false},
      {"symlink", [](const std::string& p) { ::unlink(p.c_str()); ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       false},
      {"vanished", [](const std::string& p) { ::unlink(p.c_str()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    write_file(path, std::string(3000, 'x'));
    const struct stat st = lstat_of(path);
    c.change(path);
    FaultFs ffs;
    {
      FileReadAhead ahead(2, ffs);
      ASSERT_TRUE(ahead.enabled());
      ASSERT_TRUE(ahead.may_submit(st.st_size));
      ahead.submit(AT_FDCWD, path, st);
      ahead.start();
      ahead.wait_idle();  // a FIFO opened for reading would hang here
      EXPECT_EQ(ahead.files_read(), c.read ? 1u : 0u);
    }
    EXPECT_EQ(reads_of(ffs).count(path), c.read ? 1u : 0u);
    for (const auto& call : ffs.calls()) {
      if (call.op != FsOp::Open) continue;
      EXPECT_EQ(call.flags & (O_ACCMODE | O_NOFOLLOW | O_NONBLOCK | O_NOATIME),
                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOATIME);
    }
  }
}

TEST_F(FileReadAheadTest, LeavesAccessTimesAlone) {
  const std::string path = dir / "file";
  write_file(path, std::string(5000, 'a'));
  const struct timespec times[2] = {{1000000, 0}, {2000000000, 0}};  // atime long before mtime
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  {
    FileReadAhead ahead(1, platform::current_fs());
    ahead.submit(AT_FDCWD, path, lstat_of(path));
    ahead.start();
    ahead.wait_idle();
    EXPECT_EQ(ahead.files_read(), 1u);
  }
  EXPECT_EQ(lstat_of(path).st_atim.tv_sec, 1000000);
}

// Failures of the seam (the walk meets them again and reports them) are
// dropped: nothing is thrown, the other files are read.
TEST_F(FileReadAheadTest, DropsFailures) {
  std::vector<std::string> paths;
  for (const char* name : {"good1", "eacces", "eio", "good2"}) {
    paths.push_back(dir / name);
    write_file(paths.back(), "data of " + std::string(name));
  }
  FaultFs ffs;
  ffs.fail_always(FsOp::Open, EACCES, "eacces");
  ffs.fail_always(FsOp::Read, EIO, "eio");
  FileReadAhead ahead(3, ffs);
  for (const auto& p : paths) ahead.submit(AT_FDCWD, p, lstat_of(p));
  ahead.start();
  ahead.wait_idle();
  EXPECT_EQ(ahead.files_read(), 2u);
  const auto reads = reads_of(ffs);
  EXPECT_EQ(reads.count(paths[0]), 1u);
  EXPECT_EQ(reads.count(paths[3]), 1u);
}

TEST_F(FileReadAheadTest, BoundsWhatIsNamedAndNotPassed) {
  FileReadAhead off(0, platform::current_fs());
  EXPECT_FALSE(off.enabled());
  EXPECT_FALSE(off.may_submit(1));
  EXPECT_FALSE(off.hungry());

  // Names that do not exist: the workers drop them.
  FileReadAhead ahead(1, platform::current_fs(), /*max_files=*/3, /*max_bytes=*/10000);
  struct stat st {};
  auto name = [&](off_t size) {
    st.st_size = size;
    return ahead.submit(AT_FDCWD, dir / "missing", st);
  };
  EXPECT_FALSE(ahead.may_submit(FileReadAhead::SMALL_FILE_MAX + 1));
  EXPECT_TRUE(ahead.may_submit(FileReadAhead::SMALL_FILE_MAX));  // one always fits
  EXPECT_TRUE(ahead.hungry());
  const auto t1 = name(6000);
  EXPECT_FALSE(ahead.hungry());  // more than half the bytes
  EXPECT_TRUE(ahead.may_submit(4000));
  EXPECT_FALSE(ahead.may_submit(4001));
  const auto t2 = name(4000);
  ahead.passed(t1);
  EXPECT_TRUE(ahead.may_submit(6000));
  name(1);
  name(1);
  EXPECT_FALSE(ahead.may_submit(1));  // three files
  ahead.passed(t2);
  EXPECT_TRUE(ahead.may_submit(1));
  ahead.forget();
  EXPECT_TRUE(ahead.may_submit(10000));
  EXPECT_TRUE(ahead.hungry());
}

// Records every call the walk makes, reading each file's contents as the
// backup does (through the seam).
class RecordingProcessors final : public WalkProcessors {
 public:
  explicit RecordingProcessors(bool reads_every_file) : reads_every_file_(reads_every_file) {}

  std::vector<std::string> log;
  std::set<std::string> files_read;
  // Called before a file is processed (to change the tree meanwhile).
  std::function<void(const std::string& path)> before_file;

  Status process_file(const std::string& path, int parent_fd, const std::string& name, const struct stat& st,
                      int flags, const std::optional<std::string>&) override {
    if (before_file) before_file(path);
    OsOpen file(flags, path, parent_fd, name, true);
    const struct stat current = backup_io("fstat", [&] { return platform::current_fs().fstat(file.fd()); });
    stat_update_check(st, current);
    const std::string data = backup_io("read", [&] {
      return platform::read_full(platform::current_fs(), file.fd(), 1 << 24);
    });
    files_read.insert(path);
    log.push_back("file " + path + " " + std::to_string(data.size()) + " " +
                  std::to_string(std::hash<std::string>{}(data)));
    return "A";
  }
  Status process_dir(const std::string& path, int, const std::string&, const struct stat&,
                     const std::optional<std::string>&) override {
    log.push_back("dir " + path);
    return "d";
  }
  Status process_dir_with_fd(const std::string& path, int, const struct stat&,
                             const std::optional<std::string>&) override {
    log.push_back("dir " + path);
    return "d";
  }
  Status process_symlink(const std::string& path, int, const std::string&, const struct stat&,
                         const std::optional<std::string>&) override {
    log.push_back("symlink " + path);
    return "s";
  }
  Status process_fifo(const std::string& path, int, const std::string&, const struct stat&,
                      const std::optional<std::string>&) override {
    log.push_back("fifo " + path);
    return "f";
  }
  Status process_dev(const std::string& path, int, const std::string&, const struct stat&, char dev_type,
                     const std::optional<std::string>&) override {
    log.push_back(std::string("dev ") + dev_type + " " + path);
    return std::string(1, dev_type);
  }
  void process_pipe(const std::string&, int, mode_t, const std::string&, const std::string&) override {}
  bool reads_every_file() const override { return reads_every_file_; }

 private:
  bool reads_every_file_;
};

class WalkReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "tree";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  }
  void TearDown() override { get_reset_ec(); }

  // A tree of many small files (more than the read-ahead takes at once),
  // with a subdirectory among them and every other kind of entry.
  void make_tree() {
    for (int i = 0; i < 700; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%04d", i);
      write_file(root + "/" + name, std::string(static_cast<std::size_t>(i * 7 % 4096), static_cast<char>('a' + i % 26)));
      if (i == 350) {
        ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
        for (int k = 0; k < 40; ++k) write_file(root + "/sub/g" + std::to_string(k), std::string(100 + k, 'g'));
      }
    }
    write_file(root + "/empty", "");
    write_file(root + "/excluded.tmp", "excluded contents");
    write_file(root + "/unreadable", "secret");
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("f0001", (root + "/link").c_str()), 0);
    ASSERT_EQ(::link((root + "/f0002").c_str(), (root + "/hardlink").c_str()), 0);
    // Sparse and larger than what is read ahead.
    const int fd = ::open((root + "/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "end", 3, 3 << 20), 3);
    ::close(fd);
  }

  struct Result {
    std::vector<std::string> log;
    std::set<std::string> files_read;
    std::uint64_t excluded_matches = 0;
    std::set<std::string> opened;  // paths opened through the seam
    std::vector<std::string> calls;
    std::string output;  // status lines and warnings
  };

  // One walk over the tree; the seam fails opens of "unreadable" with
  // EACCES and, while processing f0100, the tree changes further on.
  Result walk(std::size_t threads, bool reads_every_file, bool change_tree) {
    Result result;
    FaultFs ffs;
    ffs.fail_always(FsOp::Open, EACCES, "/unreadable");
    platform::ScopedFileSystem scope(ffs);
    Archiver archiver;
    archiver.output_list = true;
    PatternMatcher matcher(true);
    std::vector<CmdTuple> patterns;
    patterns.push_back(parse_exclude_pattern("*.tmp"));
    matcher.add_inclexcl(patterns);
    RecordingProcessors processors(reads_every_file);
    if (change_tree) {
      processors.before_file = [this](const std::string& path) {
        if (path != root + "/f0100") return;
        // Replaced by another file, by a FIFO, and gone.
        write_file(root + "/f0105.new", "new contents of f0105");
        ::rename((root + "/f0105.new").c_str(), (root + "/f0105").c_str());
        ::unlink((root + "/f0110").c_str());
        ::mkfifo((root + "/f0110").c_str(), 0600);
        ::unlink((root + "/f0115").c_str());
      };
    }
    WalkOptions options;
    options.paths = {root};
    options.read_ahead_threads = threads;
    CreateWalk(archiver, matcher, options, &processors).run();
    result.output = log_.new_text();
    result.log = processors.log;
    result.files_read = processors.files_read;
    result.excluded_matches = patterns[0].pattern()->match_count();
    for (const auto& call : ffs.calls()) {
      if (call.op == FsOp::Open) result.opened.insert(call.path);
      result.calls.push_back(std::string(testing::fs_op_name(call.op)) + " " + call.path);
    }
    return result;
  }

  TempDir dir;
  std::string root;
  test::LogCapture log_{LogLevel::INFO};
};

// A file system of its own for the tree: on a fresh tmpfs with a bounded
// inode count, inode numbers are handed out in creation order, so a tree
// made again is walked in the same order.
class TreeMount {
 public:
  explicit TreeMount(const std::string& path) : path_(path) {
    mounted_ = std::system(("mount -t tmpfs -o size=64m,nr_inodes=10000,inode64 vorn-test '" + path +
                            "' 2>/dev/null").c_str()) == 0;
  }
  ~TreeMount() {
    if (mounted_ && std::system(("umount '" + path_ + "'").c_str()) != 0) ADD_FAILURE() << "umount " << path_;
  }
  TreeMount(const TreeMount&) = delete;
  TreeMount& operator=(const TreeMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST_F(WalkReadAheadTest, SameWalkWithAndWithoutReadAhead) {
  for (const bool change_tree : {false, true}) {
    SCOPED_TRACE(change_tree ? "tree changing meanwhile" : "tree unchanged");
    Result plain;
    if (!change_tree) {
      make_tree();
      plain = walk(0, true, change_tree);
    } else {
      // Files are replaced during the walk: the second walk needs the
      // tree made again, in the same inode order.
      TreeMount mount(root);
      if (!mount.mounted()) GTEST_SKIP() << "cannot mount a file system here";
      make_tree();
      plain = walk(0, true, change_tree);
    }
    std::optional<TreeMount> mount;
    if (change_tree) {
      mount.emplace(root);
      ASSERT_TRUE(mount->mounted());
      make_tree();
    }
    const Result ahead = walk(8, true, change_tree);

    EXPECT_EQ(ahead.log, plain.log);
    EXPECT_EQ(ahead.output, plain.output);
    if (change_tree) {
      EXPECT_NE(std::find(plain.log.begin(), plain.log.end(), "fifo " + root + "/f0110"), plain.log.end());
      EXPECT_NE(plain.output.find("f0115: stat: [Errno 2]"), std::string::npos);
    }
    // The files were read ahead indeed.
    EXPECT_GT(ahead.calls.size(), plain.calls.size() + 500);
    EXPECT_NE(plain.output.find("unreadable"), std::string::npos);
    EXPECT_EQ(ahead.files_read, plain.files_read);
    EXPECT_EQ(ahead.excluded_matches, 1u);
    EXPECT_EQ(plain.excluded_matches, 1u);
    EXPECT_EQ(plain.files_read.count(root + "/unreadable"), 0u);
    EXPECT_EQ(plain.files_read.count(root + "/f0115"), change_tree ? 0u : 1u);
    EXPECT_NE(std::find(plain.log.begin(), plain.log.end(), "fifo " + root + "/fifo"), plain.log.end());
    // Nothing is opened ahead that the walk does not read (a file replaced
    // by a FIFO, or removed, meanwhile was regular when it was looked at).
    for (const auto& path : ahead.opened) {
      if (plain.opened.count(path) || plain.files_read.count(path)) continue;
      EXPECT_TRUE(change_tree && (path == root + "/f0110" || path == root + "/f0115")) << path;
    }
    for (const char* never : {"/excluded.tmp", "/fifo", "/link", "/sparse", "/hardlink", "/f0002", "/empty"}) {
      const std::string path = root + never;
      const auto opens = [&](const Result& r) {
        return std::count(r.calls.begin(), r.calls.end(), "open " + path);
      };
      EXPECT_EQ(opens(ahead), opens(plain)) << path;
    }
  }
}

// When the processors may skip files (a files cache that knows some), the
// walk's calls through the seam are exactly those without read-ahead.
TEST_F(WalkReadAheadTest, NoReadAheadWhenFilesMaySkip) {
  make_tree();
  const Result plain = walk(0, false, false);
  const Result ahead = walk(8, false, false);
  EXPECT_EQ(ahead.log, plain.log);
  EXPECT_EQ(ahead.output, plain.output);
  EXPECT_EQ(ahead.calls, plain.calls);
}

}  // namespace
}  // namespace vorn
