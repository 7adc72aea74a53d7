// Remote repositories through a real sshd on 127.0.0.1: what users meet
// with an ssh location, and an administrator's forced command that confines
// a key to one directory whatever the client asks for.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/cli_fixture.h"
#include "support/files.h"
#include "support/sshd.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

class SshdTest : public test::CliFixture {
 protected:
  void SetUp() override {
    CliFixture::SetUp();
    // The server side needs no start-up self-check in tests; sshd hands the
    // session a fresh environment, so the remote path carries it.
    remote_path_ = "env VORN_SELFTEST=disabled VORN_BASE_DIR=" + home() + " " + std::string(VORN_BINARY);
    sshd_.emplace("env VORN_SELFTEST=disabled " + std::string(VORN_BINARY) + " serve --restrict-to-path " +
                  (dir_ / "allowed"));
    if (!sshd_->failure().empty()) GTEST_SKIP() << "cannot run sshd: " << sshd_->failure();
    fs::create_directories(dir_ / "allowed");
  }
  std::vector<std::string> over_ssh(std::vector<std::string> args, bool forced = false) const {
    std::vector<std::string> out = {"--rsh", sshd_->rsh(forced), "--remote-path", remote_path_};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  std::string remote_path_;
  std::optional<test::Sshd> sshd_;
};

TEST_F(SshdTest, BackupRestoreAndCheckOverSsh) {
  fs::create_directories(src());
  test::write_file(fs::path(src()) / "file", std::string(3000000, 'v') + "end");
  const std::string loc = sshd_->location(repo());
  ok(over_ssh({"init", "-e", "repokey", loc}), {{"VORN_PASSPHRASE", "secret"}});
  ok(over_ssh({"create", "--stats", loc + "::one", "src"}), {{"VORN_PASSPHRASE", "secret"}});
  ok(over_ssh({"create", loc + "::two", "src"}), {{"VORN_PASSPHRASE", "secret"}});
  RunResult listed = ok(over_ssh({"list", "--short", loc}), {{"VORN_PASSPHRASE", "secret"}});
  EXPECT_EQ(listed.out, "one\ntwo\n");
  fs::create_directories(dir_ / "x");
  RunResult extracted = vorn(over_ssh({"extract", loc + "::two"}), {{"VORN_PASSPHRASE", "secret"}}, {}, dir_ / "x");
  EXPECT_EQ(extracted.exit_code, 0) << extracted.err;
  EXPECT_EQ(test::read_file(dir_ / "x/src/file"), test::read_file(fs::path(src()) / "file"));
  ok(over_ssh({"delete", loc + "::one"}), {{"VORN_PASSPHRASE", "secret"}});
  ok(over_ssh({"compact", loc}), {{"VORN_PASSPHRASE", "secret"}});
  ok(over_ssh({"check", "--verify-data", loc}), {{"VORN_PASSPHRASE", "secret"}});
  EXPECT_EQ(ok(over_ssh({"version", loc})).out, "1.4.1 / 1.4.1\n");
}

TEST_F(SshdTest, ForcedCommandKeepsTheClientInsideItsDirectory) {
  // The client asks for a server without restrictions; the key's forced
  // command decides.
  const std::string inside = sshd_->location(dir_ / "allowed/repo");
  ok(over_ssh({"init", "-e", "none", inside}, true));
  fs::create_directories(src());
  test::write_file(fs::path(src()) / "f", "data");
  ok(over_ssh({"create", inside + "::a", "src"}, true));
  for (const std::string& path : {dir_ / "allowed2", dir_ / "allowed/../outside", repo()}) {
    RunResult r = vorn(over_ssh({"init", "-e", "none", sshd_->location(path)}, true));
    EXPECT_EQ(r.exit_code, 83) << path << ": " << r.err;
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  EXPECT_EQ(ok(over_ssh({"list", "--short", inside}, true)).out, "a\n");
}

}  // namespace
}  // namespace vorn
