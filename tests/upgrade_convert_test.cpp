// vorn upgrade converting repositories of the predecessor Tolva and of
// early 0.xx versions. No predecessor program is at hand, so its
// repositories are made by writing a current one and turning it back: the
// magics of segments and hash indexes, the key file's first line and the
// places of key file and cache are what differ.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "helpers/fs.h"
#include "locking.h"
#include "platform/fsio.h"
#include "support/cli_fixture.h"
#include "support/fault_fs.h"
#include "support/files.h"
#include "upgrader/upgrader.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

constexpr const char* PASSPHRASE = "secret";

std::string head(const fs::path& path, std::size_t n = 8) { return test::read_file(path).substr(0, n); }

void set_head(const fs::path& path, std::string_view magic) {
  std::string data = test::read_file(path);
  ASSERT_GE(data.size(), magic.size()) << path;
  data.replace(0, magic.size(), magic);
  test::write_file(path, data);
}

std::vector<fs::path> segment_files(const fs::path& repo) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(repo / "data")) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && !name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
      out.push_back(e.path());
  }
  return out;
}

class UpgradeConvertTest : public test::CliFixture {
 protected:
  test::EnvVars base_env() const override {
    return {{"VORN_BASE_DIR", home()}, {"VORN_EXIT_CODES", "modern"}, {"VORN_PASSPHRASE", PASSPHRASE}};
  }

  fs::path keys_dir() const { return fs::path(home()) / ".config/vorn/keys"; }
  fs::path cache_root() const { return fs::path(home()) / ".cache/vorn"; }
  fs::path tolva_keys() const { return fs::path(home()) / ".tolva/keys"; }
  fs::path tolva_cache() const { return fs::path(home()) / ".cache/tolva"; }

  std::string repo_id() const {
    const std::string cfg = test::read_file(fs::path(repo()) / "config");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(cfg, m, std::regex("id = ([0-9a-f]{64})")));
    return m[1];
  }

  // A key-file repository with `archives` archives of the source tree,
  // each in its own transaction (so in segments of its own).
  void make_current(int archives = 2) {
    test::write_file(src() + "/a.txt", "alpha\n");
    test::write_file(src() + "/sub/b.bin", std::string(5000, 'b'));
    ASSERT_EQ(vorn({"init", "-e", "keyfile", repo()}, {{"VORN_NEW_PASSPHRASE", PASSPHRASE}}).exit_code, 0);
    for (int i = 1; i <= archives; ++i) ok({"create", repo() + "::a" + std::to_string(i), "src"});
  }

  // Turns the repository, its key file and its cache into Tolva's.
  void make_tolva() {
    const fs::path r = repo();
    for (const auto& seg : segment_files(r)) set_head(seg, TOLVA_SEGMENT_MAGIC);
    for (const auto& e : fs::directory_iterator(r)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("index.", 0) == 0) set_head(e.path(), TOLVA_INDEX_MAGIC);
      // Tolva kept no integrity data.
      if (name.rfind("integrity.", 0) == 0) fs::remove(e.path());
    }
    test::write_file(r / "README", "This is a Tolva repository\n");
    const std::string id = repo_id();
    fs::create_directories(tolva_keys());
    for (const auto& e : fs::directory_iterator(keys_dir())) {
      std::string text = test::read_file(e.path());
      ASSERT_EQ(text.rfind("VORN_KEY ", 0), 0u);
      text.replace(0, 8, "TOLVA KEY");
      test::write_file(tolva_keys() / e.path().filename(), text);
      fs::remove(e.path());
    }
    fs::create_directories(tolva_cache());
    fs::rename(cache_root() / id, tolva_cache() / id);
    set_head(tolva_cache() / id / "chunks", TOLVA_INDEX_MAGIC);
    const fs::path cfg = tolva_cache() / id / "config";
    test::write_file(cfg, std::regex_replace(test::read_file(cfg), std::regex("\\[integrity\\][^\\[]*"), ""));
    fs::remove_all(fs::path(home()) / ".config/vorn/security");
  }

  // The repository is a current one with its archives intact.
  void expect_usable() {
    const auto list = ok({"list", repo()});
    EXPECT_NE(list.out.find("a1"), std::string::npos) << list.out;
    const auto check = ok({"check", repo()});
    const std::string out_dir = dir_ / "out";
    fs::create_directories(out_dir);
    ASSERT_EQ(vorn({"extract", repo() + "::a1"}, {}, {}, out_dir).exit_code, 0);
    EXPECT_EQ(test::read_file(fs::path(out_dir) / "src/a.txt"), "alpha\n");
    EXPECT_EQ(test::read_file(fs::path(out_dir) / "src/sub/b.bin"), std::string(5000, 'b'));
    fs::remove_all(out_dir);
  }

  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().rfind("repo.before-upgrade-", 0) == 0) out.push_back(e.path());
    return out;
  }
};

TEST_F(UpgradeConvertTest, TolvaRepositoryBecomesCurrentAndBackupKeepsOldMagics) {
  make_current();
  make_tolva();
  // The program refuses the predecessor's repository until it is converted.
  EXPECT_NE(vorn({"list", repo()}).exit_code, 0);
  const std::string id = repo_id();
  const auto r = ok({"upgrade", "--info", repo()});
  EXPECT_NE(r.err.find("making a hardlink copy in"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("converting keyfile"), std::string::npos) << r.err;

  for (const auto& seg : segment_files(repo())) EXPECT_EQ(head(seg), SEGMENT_MAGIC) << seg;
  const auto saved = backups();
  ASSERT_EQ(saved.size(), 1u);
  const auto old_segments = segment_files(saved[0]);
  ASSERT_FALSE(old_segments.empty());
  for (const auto& seg : old_segments) EXPECT_EQ(head(seg), TOLVA_SEGMENT_MAGIC) << seg;
  EXPECT_EQ(test::read_file(saved[0] / "README"), "This is a Tolva repository\n");
  EXPECT_NE(test::read_file(fs::path(repo()) / "README").find("Vorn Backup repository"), std::string::npos);
  EXPECT_EQ(head(cache_root() / id / "chunks"), "VORN_IDX");
  EXPECT_EQ(head(tolva_cache() / id / "chunks"), TOLVA_INDEX_MAGIC);
  ASSERT_EQ(test::names_in(keys_dir()).size(), 1u);
  EXPECT_EQ(head(keys_dir() / test::names_in(keys_dir())[0], 9), "VORN_KEY ");

  expect_usable();
  // A new archive on the converted repository works too.
  ok({"create", repo() + "::after", "src"});

  // Running again changes nothing that matters.
  const auto again = vorn({"upgrade", "--inplace", repo()});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  EXPECT_EQ(backups().size(), 1u);
  expect_usable();
}

TEST_F(UpgradeConvertTest, InplaceMakesNoBackupAndDryRunOnlyRewritesReadme) {
  make_current(1);
  make_tolva();
  const std::string id = repo_id();

  const auto dry = ok({"upgrade", "--dry-run", repo()});
  EXPECT_TRUE(backups().empty());
  for (const auto& seg : segment_files(repo())) EXPECT_EQ(head(seg), TOLVA_SEGMENT_MAGIC) << seg;
  EXPECT_FALSE(fs::exists(cache_root() / id / "config"));
  EXPECT_FALSE(fs::exists(keys_dir()) && !test::names_in(keys_dir()).empty());
  EXPECT_NE(test::read_file(fs::path(repo()) / "README").find("Vorn Backup repository"), std::string::npos);

  // Without a chunks file in Tolva's cache: a warning, the rest goes on.
  fs::remove(tolva_cache() / id / "chunks");
  const auto r = ok({"upgrade", "--inplace", repo()});
  EXPECT_NE(r.err.find("no chunks cache file found in"), std::string::npos) << r.err;
  EXPECT_TRUE(backups().empty());
  for (const auto& seg : segment_files(repo())) EXPECT_EQ(head(seg), SEGMENT_MAGIC) << seg;
  EXPECT_FALSE(fs::exists(cache_root() / id / "chunks"));
  expect_usable();
}

TEST_F(UpgradeConvertTest, EarlyVersionKeyFileIsMovedOnlyForItsRepository) {
  make_current(1);
  const std::string key_name = test::names_in(keys_dir())[0];
  const fs::path old_keys = fs::path(home()) / ".vorn/keys";
  fs::create_directories(old_keys);
  // A key file of another repository comes first in name order and stays.
  const std::string other = "VORN_KEY " + std::string(64, 'a') + "\nAAAA\n";
  test::write_file(old_keys / "0-other", other);
  fs::rename(keys_dir() / key_name, old_keys / key_name);
  EXPECT_NE(vorn({"list", repo()}).exit_code, 0);

  const auto r = ok({"upgrade", repo()});
  // Not a Tolva repository: its key file is not found there.
  EXPECT_NE(r.err.find("no key file found for repository"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(keys_dir() / key_name));
  EXPECT_FALSE(fs::exists(old_keys / key_name));
  EXPECT_EQ(test::read_file(old_keys / "0-other"), other);
  EXPECT_FALSE(fs::exists(keys_dir() / "0-other"));
  expect_usable();

  // A current key file of that name is never replaced by an old one (its
  // passphrase may have been changed since).
  const std::string current = test::read_file(keys_dir() / key_name);
  const std::string stale = current.substr(0, current.find('\n') + 1) + "c3RhbGU=\n";
  test::write_file(old_keys / key_name, stale);
  const auto again = ok({"upgrade", "--inplace", repo()});
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  EXPECT_EQ(test::read_file(keys_dir() / key_name), current);
  EXPECT_EQ(test::read_file(old_keys / key_name), stale);
}

// The conversion is killed (SIGKILL) while it rewrites segments, at several
// points: before the first rename of a rewritten segment, and halfway
// through writing the second one. Every segment must then still be there,
// whole, with either magic, and a second run must finish the conversion.
TEST_F(UpgradeConvertTest, KilledDuringSegmentStepIsFinishedByASecondRun) {
  make_current(3);
  make_tolva();
  ASSERT_GE(segment_files(repo()).size(), 3u);
  const fs::path pristine = dir_ / "pristine";
  fs::copy(repo(), pristine, fs::copy_options::recursive);

  struct KillPoint {
    const char* name;
    testing::FsOp op;
    int nth;
    const char* filter;
  };
  const KillPoint points[] = {
      {"before the first rename", testing::FsOp::Rename, 1, "/data/"},
      {"while writing the second copy", testing::FsOp::Write, 3, ".tmp"},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    fs::remove_all(repo());
    fs::copy(pristine, repo(), fs::copy_options::recursive);
    const std::vector<fs::path> before = segment_files(repo());

    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      ::setenv("VORN_BASE_DIR", home().c_str(), 1);
      testing::FaultFs faults;
      int seen = 0;
      faults.set_injector([&](const testing::FsCall& call) {
        if (call.op == point.op && call.path.find(point.filter) != std::string::npos && ++seen == point.nth)
          ::raise(SIGKILL);
        return 0;
      });
      platform::ScopedFileSystem scoped(faults);
      try {
        TolvaRepositoryUpgrader(repo()).upgrade(false, /*inplace=*/false, false);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // Every segment is there, whole; some are converted, some not yet.
    const std::vector<fs::path> after = segment_files(repo());
    ASSERT_EQ(after, before);
    int converted = 0;
    for (const auto& seg : after) {
      const std::string magic = head(seg);
      EXPECT_TRUE(magic == SEGMENT_MAGIC || magic == TOLVA_SEGMENT_MAGIC) << seg << ": " << magic;
      converted += magic == SEGMENT_MAGIC;
      const auto original = test::read_file(pristine / fs::relative(seg, repo()));
      EXPECT_EQ(test::read_file(seg).substr(8), original.substr(8)) << seg;
    }
    EXPECT_LT(converted, static_cast<int>(after.size()));

    const auto second = vorn({"upgrade", "--inplace", repo()});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    for (const auto& seg : segment_files(repo())) EXPECT_EQ(head(seg), SEGMENT_MAGIC) << seg;
    expect_usable();
    for (const auto& b : backups()) fs::remove_all(b);
  }
}

TEST_F(UpgradeConvertTest, BusyRepositoryIsLeftAloneAndRemoteOnesAreNotConverted) {
  make_current(1);
  make_tolva();
  const auto before = test::read_file(segment_files(repo()).front());
  {
    // Another process holds the repository: the conversion gives up soon.
    Lock other(repo() + "/lock", /*exclusive=*/true);
    other.acquire();
    const auto r = vorn({"upgrade", "--inplace", repo()});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("Failed to create/acquire the lock"), std::string::npos) << r.err;
    other.release();
  }
  EXPECT_EQ(test::read_file(segment_files(repo()).front()), before);

  const auto remote = vorn({"upgrade", "ssh://example.invalid/srv/repo"});
  EXPECT_EQ(remote.exit_code, 1) << remote.err;
  std::size_t warnings = 0;
  for (std::size_t p = 0; (p = remote.err.find("warning: converting a remote repository is not implemented", p)) !=
                          std::string::npos;
       ++p)
    ++warnings;
  EXPECT_EQ(warnings, 2u) << remote.err;
}

TEST(ReplaceMagic, LeavesOtherFilesAloneAndKeepsHardLinksOld) {
  test::TempDir dir;
  const std::string a = dir / "a";
  test::write_file(a, "TOLVASEGpayload");
  fs::create_hard_link(a, dir / "link");
  EXPECT_TRUE(replace_magic(a, "TOLVASEG", "VORN_SEG", /*inplace=*/false));
  EXPECT_EQ(test::read_file(a), "VORN_SEGpayload");
  EXPECT_EQ(test::read_file(dir / "link"), "TOLVASEGpayload");
  EXPECT_FALSE(fs::exists(a + ".tmp"));
  // Already converted, or something else: untouched.
  EXPECT_FALSE(replace_magic(a, "TOLVASEG", "VORN_SEG", false));
  test::write_file(dir / "short", "TOL");
  EXPECT_FALSE(replace_magic(dir / "short", "TOLVASEG", "VORN_SEG", true));
  EXPECT_EQ(test::read_file(dir / "short"), "TOL");
  // In place: the hard link sees the change.
  EXPECT_TRUE(replace_magic(dir / "link", "TOLVASEG", "VORN_SEG", true));
  EXPECT_EQ(test::read_file(dir / "link"), "VORN_SEGpayload");
}

}  // namespace
}  // namespace vorn
