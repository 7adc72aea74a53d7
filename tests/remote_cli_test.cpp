// Remote repositories end to end through the real binary: `vorn serve` as
// it meets its clients, and the commands on ssh locations through a
// remote-shell script that runs the server as a local child (the real sshd
// is exercised in sshd_test.cpp).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/cli_fixture.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/remote_fixture.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

// Runs a xorshift generator whose state comes from the seed alone, so one n and seed pair gives
// the same bytes on each run. Different seeds give unrelated data that neither compresses nor
// deduplicates, which the tests need when they count on how much is really sent or stored.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The + 1 keeps the state from being zero when seed is 0. A xorshift state of zero would stay
  // zero and fill the string with null bytes.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// Gives each test two views of one repository: repo() is its local path and loc() the same
// directory as an ssh location. Tests change it through remote() and then inspect it with local
// commands or by reading its files.
class RemoteCliTest : public test::CliFixture {
 protected:
  void SetUp() override {
    CliFixture::SetUp();
    rsh_ = test::write_local_rsh(dir_.path());
  }
  // The tests reach one repository both locally and over ssh, which the
  // security check sees as a relocation.
  test::EnvVars base_env() const override {
    // The base environment is copied and extended, so the settings of CliFixture stay in force for
    // local and remote runs alike.
    test::EnvVars env = CliFixture::base_env();
    env["VORN_RELOCATED_REPO_ACCESS_IS_OK"] = "yes";
    return env;
  }
  // A remote-shell script whose server gets `extra` on its command line.
  std::string rsh_with(const std::string& name, const std::string& extra, const std::string& pid_file = {}) {
    // With a pid_file, tests read the server's process id from that file, which lets them signal
    // the server without touching the client.
    return test::write_local_rsh(dir_.path(), name, extra, pid_file);
  }
  // Puts the connection options in front of the command, so remote({"list", loc()}) becomes --rsh,
  // the script, --remote-path, the tested binary, list, and the location. An empty rsh selects the
  // default script from SetUp; tests that need a special server pass their own.
  std::vector<std::string> remote(std::vector<std::string> args, const std::string& rsh = {}) const {
    std::vector<std::string> out = {"--rsh", rsh.empty() ? rsh_ : rsh, "--remote-path", VORN_BINARY};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  // The path is appended directly after the host, so repo(name) has to start with a slash for the
  // result to be a valid ssh location.
  std::string loc(const std::string& name = "repo") const { return "ssh://localhost" + repo(name); }
  // The seed is fixed at 7, so "big" has the same content for a given size. Only "small" and files
  // a test adds itself change between backups.
  void make_source(std::size_t size = 3000000) {
    fs::create_directories(src());
    test::write_file(fs::path(src()) / "small", "hello\n");
    test::write_file(fs::path(src()) / "big", random_bytes(size, 7));
  }
  std::string rsh_;
};

TEST_F(RemoteCliTest, ServeEndsCleanlyOrRefusesGarbage) {
  RunResult r = vorn({"serve"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Vorn 1.4.1: Got connection close before repository was opened.\n"), std::string::npos) << r.err;
  // The hex escape ends at "g", which is no hex digit, so the literal is the byte 0xC1 followed by
  // seven letters. That makes the 8 bytes given as the length.
  r = vorn({"serve"}, {}, std::string("\xc1garbage", 8));
  EXPECT_EQ(r.exit_code, 85) << r.err;
  EXPECT_NE(r.err.find("Vorn 1.4.1: Got unexpected RPC data format from client."), std::string::npos) << r.err;
  r = vorn({"serve", "--storage-quota", "5M"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("quota is too small (5M). At least 10M are required."), std::string::npos) << r.err;
}

TEST_F(RemoteCliTest, CommandsWorkOnEveryLocationForm) {
  make_source();
  ok(remote({"init", "-e", "none", loc()}));
  ok(remote({"create", loc() + "::a1", "src"}));
  // user@host:path, ssh://user@host:port/path and "~" paths name the same
  // repository (the server's base directory is the test's home).
  fs::create_directories(home());
  // Neither deep nor deep/er exists yet, so this init depends on --make-parent-dirs. The config
  // file looked for under home() below shows where the server resolved "~".
  ok(remote({"init", "-e", "none", "--make-parent-dirs", "localhost:~/deep/er/repo"}));
  // Other spellings of one location are a relocation to the security check.
  const test::EnvVars relocated = {{"VORN_RELOCATED_REPO_ACCESS_IS_OK", "yes"}};
  ok(remote({"create", "ssh://me@localhost:2222/~/deep/er/repo::h1", "src"}), relocated);
  RunResult listed = ok(remote({"list", "--short", "me@localhost:~/deep/er/repo"}), relocated);
  EXPECT_EQ(listed.out, "h1\n");
  EXPECT_TRUE(fs::exists(fs::path(home()) / "deep/er/repo/config"));

  RunResult version = ok(remote({"version", loc()}));
  EXPECT_EQ(version.out, "1.4.1 / 1.4.1\n");
  ok(remote({"create", loc() + "::a2", "src"}));
  ok(remote({"rename", loc() + "::a2", "a3"}));
  RunResult info = ok(remote({"info", loc()}));
  EXPECT_NE(info.out.find("Location: " + loc()), std::string::npos) << info.out;
  // Extraction runs in its own directory, so the restored src lands beside the original instead of
  // over it and the two copies of "big" can be compared.
  fs::create_directories(dir_ / "x");
  RunResult extracted = vorn(remote({"extract", loc() + "::a3"}), {}, {}, dir_ / "x");
  EXPECT_EQ(extracted.exit_code, 0) << extracted.err;
  EXPECT_EQ(test::read_file(dir_ / "x/src/big"), test::read_file(fs::path(src()) / "big"));
  // From here the archive set shrinks to one: a1 and a3 exist, a1 is deleted, and prune keeps the
  // single newest, a3. Compact, check and repair must leave it alone, as the listing after them
  // confirms.
  ok(remote({"delete", loc() + "::a1"}));
  ok(remote({"prune", "--keep-last", "1", loc()}));
  ok(remote({"compact", loc()}));
  ok(remote({"check", "--verify-data", loc()}));
  ok(remote({"check", "--repair", loc()}), {{"VORN_CHECK_I_KNOW_WHAT_I_AM_DOING", "YES"}});
  ok(remote({"check", "--repository-only", "--max-duration", "10", loc()}));
  EXPECT_EQ(ok(remote({"list", "--short", loc()})).out, "a3\n");
  // The repository is a normal local one as well.
  ok({"check", repo()});

  ok(remote({"init", "-e", "repokey", loc("enc")}), {{"VORN_PASSPHRASE", "pw"}});
  ok(remote({"create", loc("enc") + "::e", "src"}), {{"VORN_PASSPHRASE", "pw"}});
  // The old passphrase opens the key and the second variable supplies its replacement. The two
  // commands that follow use only pw2, so they fail if the change did not reach the repository.
  ok(remote({"key", "change-passphrase", loc("enc")}), {{"VORN_PASSPHRASE", "pw"}, {"VORN_NEW_PASSPHRASE", "pw2"}});
  ok(remote({"upgrade", "--tam", loc("enc")}), {{"VORN_PASSPHRASE", "pw2"}});
  ok(remote({"list", loc("enc")}), {{"VORN_PASSPHRASE", "pw2"}});

  // The error has to name the location as the user typed it, in ssh form, not the path the server
  // resolved.
  RunResult missing = vorn(remote({"list", loc("missing")}));
  EXPECT_EQ(missing.exit_code, 13) << missing.err;
  EXPECT_NE(missing.err.find("Repository " + loc("missing") + " does not exist."), std::string::npos) << missing.err;
}

// The commands that rework, compare, browse and share archives, and the
// administration and benchmark commands, work over ssh as locally.
TEST_F(RemoteCliTest, ReworkBrowseAndAdministerOverSsh) {
  make_source(200000);
  ok(remote({"init", "-e", "repokey", loc()}), {{"VORN_PASSPHRASE", "pw"}});
  const test::EnvVars pw = {{"VORN_PASSPHRASE", "pw"}};
  ok(remote({"create", loc() + "::a", "src"}), pw);
  // Only "small" differs between archives a and b. The content diff must therefore list it and
  // leave out "big".
  test::write_file(fs::path(src()) / "small", "changed\n");
  ok(remote({"create", loc() + "::b", "src"}), pw);
  const RunResult diff = ok(remote({"diff", "--content-only", loc() + "::a", "b"}), pw);
  EXPECT_NE(diff.out.find("src/small"), std::string::npos) << diff.out;
  EXPECT_EQ(diff.out.find("src/big"), std::string::npos) << diff.out;
  // Recreate rewrites archive a in place without the excluded file, so the listing holds just the
  // directory and "big".
  ok(remote({"recreate", "--exclude", "src/small", loc() + "::a"}), pw);
  EXPECT_EQ(ok(remote({"list", "--short", loc() + "::a"}), pw).out, "src\nsrc/big\n");
  ok(remote({"export-tar", loc() + "::b", dir_ / "b.tar"}), pw);
  ok(remote({"import-tar", loc() + "::from-tar", dir_ / "b.tar"}), pw);
  // Archive b went out to a tar file and came back as from-tar. An empty diff means the file
  // contents survived the round trip.
  EXPECT_EQ(ok(remote({"diff", "--content-only", loc() + "::b", "from-tar"}), pw).out, "");

  // A lock left by a process of another machine stays until break-lock.
  // with-lock holds the repository's exclusive lock while its command runs.
  ok(remote({"with-lock", loc(), "test", "-d", repo() + "/lock.exclusive"}), pw);
  fs::create_directories(repo() + "/lock.exclusive");
  test::write_file(repo() + "/lock.exclusive/otherhost@12345.6-0", "");
  // The wait is limited to one second so that the blocked list gives up quickly instead of holding
  // up the test.
  EXPECT_NE(vorn(remote({"list", "--lock-wait", "1", loc()}), pw).exit_code, 0);
  ok(remote({"break-lock", loc()}), pw);
  EXPECT_FALSE(fs::exists(repo() + "/lock.exclusive"));
  ok(remote({"list", loc()}), pw);

  fs::create_directories(dir_ / "scratch");
  const RunResult bench = ok(remote({"benchmark", "crud", loc(), dir_ / "scratch"}),
                             {{"VORN_PASSPHRASE", "pw"}, {"_VORN_BENCHMARK_CRUD_TEST", "yes"}});
  EXPECT_EQ(test::lines_of(bench.out).size(), 8u) << bench.out;
  ok(remote({"check", loc()}), pw);
}

TEST_F(RemoteCliTest, RemoteShellFailuresAndServerOutput) {
  // The program false exits at once without speaking the protocol, so the client sees its
  // connection end before any answer.
  RunResult r = vorn({"--rsh", "false", "list", loc()});
  EXPECT_EQ(r.exit_code, 81) << r.err;
  EXPECT_NE(r.err.find("Connection closed by remote host. Is vorn working on the server?"), std::string::npos)
      << r.err;
  r = vorn({"--rsh", "/nonexistent/ssh", "list", loc()});
  EXPECT_EQ(r.exit_code, 81) << r.err;

  const std::string fake = dir_ / "fake";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before it is made executable and run.
  std::ofstream(fake) << test::FAKE_SERVER;
  ::chmod(fake.c_str(), 0755);
  r = vorn({"--rsh", fake, "--info", "list", "ssh://fake/repo"}, {{"FAKE_MODE", "stderr"}});
  // A line split over two reads is shown once, whole; log lines keep their
  // level and logger.
  EXPECT_NE(r.err.find("Remote: hello world\n"), std::string::npos) << r.err;
  // A client that printed each read as it arrived would end a line after "hello wo", so this
  // fragment must not appear.
  EXPECT_EQ(r.err.find("Remote: hello wo\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Remote: from the log\n"), std::string::npos) << r.err;
}

TEST_F(RemoteCliTest, ServerLogsAndDebugReachTheClient) {
  make_source(1000);
  ok(remote({"init", "-e", "none", loc()}));
  // The short topic name "repository" is expected on the server's command line with its full
  // prefix, as vorn.debug.repository.
  RunResult r = ok(remote({"--debug", "--debug-topic", "repository", "list", loc()}));
  EXPECT_NE(r.err.find("SSH command line: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("serve --debug --debug-topic=vorn.debug.repository"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Remote: Resolved repository path to "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("RemoteRepository: "), std::string::npos) << r.err;
  r = ok(remote({"--log-json", "--debug", "list", loc()}));
  EXPECT_NE(r.err.find("\"message\":\"Remote: Resolved repository path to"), std::string::npos) << r.err;
}

TEST_F(RemoteCliTest, AppendOnlyServerLosesNothingAndTheAdministratorCanGoBack) {
  make_source(200000);
  ok({"init", "-e", "none", repo()});
  const std::string ao = rsh_with("rsh-ao", "--append-only");
  ok(remote({"create", loc() + "::a1", "src"}, ao));
  test::write_file(fs::path(src()) / "more", random_bytes(300000, 9));
  ok(remote({"create", loc() + "::a2", "src"}, ao));
  // This copy of the transaction log marks the state right after a2. The rollback further down
  // takes its target from it.
  const std::string log_before = test::read_file(fs::path(repo()) / "transactions");
  std::set<std::string> segments_before;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(repo()) / "data"))
    if (e.is_regular_file()) segments_before.insert(e.path().string());
  // An append-only server accepts these commands and the archives vanish from the listing, but the
  // old segment files must remain, even after compact.
  ok(remote({"delete", loc() + "::a1"}, ao));
  ok(remote({"prune", "--keep-last", "1", loc()}, ao));
  ok(remote({"delete", loc() + "::a2"}, ao));
  ok(remote({"compact", loc()}, ao));
  EXPECT_EQ(ok(remote({"list", "--short", loc()}, ao)).out, "");
  // Every segment is still there.
  for (const auto& s : segments_before) EXPECT_TRUE(fs::exists(s)) << s;
  // Deleting the whole repository would remove the segments themselves, so unlike deleting an
  // archive it must be refused, even with the confirmation given.
  RunResult destroy = vorn(remote({"delete", loc()}, ao), {{"VORN_DELETE_I_KNOW_WHAT_I_AM_DOING", "YES"}});
  EXPECT_NE(destroy.exit_code, 0);
  EXPECT_TRUE(fs::exists(fs::path(repo()) / "config"));

  // Going back to the state after a2: drop what later transactions wrote
  // and the index files, as the administrator would.
  const std::string log = test::read_file(fs::path(repo()) / "transactions");
  EXPECT_GT(std::count(log.begin(), log.end(), '\n'), std::count(log_before.begin(), log_before.end(), '\n'));
  // The search starts before the final newline and runs backwards to the start of the last entry.
  // For a last line beginning "transaction 42", last_line starts there, substr(12) skips the word
  // and its space, and stol reads 42 and stops at the first non-digit.
  const std::string last_line = log_before.substr(log_before.rfind("transaction ", log_before.size() - 2));
  const long keep = std::stol(last_line.substr(12));
  // Segment files are named by number, so every one numbered above keep was written after a2 and
  // has to go. With keep at 42, file 42 stays and 43 is removed.
  for (const auto& e : fs::recursive_directory_iterator(fs::path(repo()) / "data"))
    if (e.is_regular_file() && std::stol(e.path().filename().string()) > keep) fs::remove(e.path());
  for (const auto& e : fs::directory_iterator(repo())) {
    const std::string n = e.path().filename().string();
    // Comparing rfind(prefix, 0) with 0 tests for a prefix. These files describe the repository
    // after the later transactions and would contradict the shortened set of segments.
    if (n.rfind("index.", 0) == 0 || n.rfind("hints.", 0) == 0 || n.rfind("integrity.", 0) == 0) fs::remove(e.path());
  }
  // The client's own cache and security records also date from after the rollback point, so they
  // are cleared before the older state is opened.
  fs::remove_all(fs::path(home()) / ".cache");
  fs::remove_all(fs::path(home()) / ".config/vorn/security");
  EXPECT_EQ(ok({"list", "--short", repo()}).out, "a1\na2\n");
  ok({"check", repo()});
}

TEST_F(RemoteCliTest, StorageQuotaOfTheServer) {
  make_source(15000000);
  const std::string quota = rsh_with("rsh-quota", "--storage-quota 10M");
  ok(remote({"init", "-e", "none", loc()}, quota));
  // The source holds 15 MB of random data, which cannot shrink below the 10 MB limit, so the
  // upload must break off partway. The check that follows shows that the repository stays
  // consistent.
  RunResult r = vorn(remote({"create", loc() + "::big", "src"}, quota));
  EXPECT_EQ(r.exit_code, 20) << r.err;
  EXPECT_NE(r.err.find("The storage quota (10.00 MB) has been exceeded"), std::string::npos) << r.err;
  ok({"check", repo()});
  // Smaller backups fit; deleting and compacting gives the space back.
  fs::remove(fs::path(src()) / "big");
  test::write_file(fs::path(src()) / "mid", random_bytes(6000000, 3));
  ok(remote({"create", loc() + "::m1", "src"}, quota));
  // A new seed makes this content share nothing with m1. Storing it would need about 6 + 6 = 12
  // MB, over the limit, although each backup fits alone.
  test::write_file(fs::path(src()) / "mid", random_bytes(6000000, 4));
  r = vorn(remote({"create", loc() + "::m2", "src"}, quota));
  EXPECT_EQ(r.exit_code, 20) << r.err;
  ok(remote({"delete", loc() + "::m1"}, quota));
  // The order matters: deleting m1 only drops the reference, and compact frees its 6 MB. Then m3,
  // with the same data that failed as m2, fits.
  ok(remote({"compact", loc()}, quota));
  ok(remote({"create", loc() + "::m3", "src"}, quota));
  ok({"check", repo()});
  // A quota set by init is stored into the repository.
  ok(remote({"init", "-e", "none", "--storage-quota", "12M", loc("q2")}));
  // The M suffix is decimal, so 12M is stored as 12000000 bytes.
  EXPECT_NE(test::read_file(fs::path(repo("q2")) / "config").find("storage_quota = 12000000"), std::string::npos);
}

TEST_F(RemoteCliTest, RestrictionsOfAForcedCommandRefuseAndCreateNothing) {
  fs::create_directories(dir_ / "allowed");
  const std::string restricted = rsh_with("rsh-r", "--restrict-to-path " + dir_ / "allowed");
  ok(remote({"init", "-e", "none", "ssh://localhost" + dir_ / "allowed/repo"}, restricted));
  // Three ways out of the allowed directory: a sibling whose name merely begins with the same
  // text, a path that starts inside but climbs out with "..", and an unrelated directory. A plain
  // string prefix comparison would let the first two through.
  for (const std::string& path : {dir_ / "allowed2", dir_ / "allowed/../elsewhere", dir_ / "elsewhere"}) {
    RunResult r = vorn(remote({"init", "-e", "none", "ssh://localhost" + path}, restricted));
    EXPECT_EQ(r.exit_code, 83) << path << r.err;
    EXPECT_NE(r.err.find("Repository path not allowed: "), std::string::npos) << r.err;
  }
  // The ".." path and the plain one lead to the same directory, so two checks cover all three
  // refused attempts.
  EXPECT_FALSE(fs::exists(dir_ / "allowed2"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(RemoteCliTest, DyingConnectionLeavesTheLastCommit) {
  make_source(4000000);
  ok(remote({"init", "-e", "none", loc()}));
  ok(remote({"create", loc() + "::first", "src"}));
  for (int i = 0; i < 3; ++i) test::write_file(fs::path(src()) / ("new" + std::to_string(i)), random_bytes(2000000, 20 + i));
  ok(remote({"create", loc() + "::second", "src"}));
  // This gives the third backup 3,000,000 new bytes to upload, so the connection can be cut while
  // they are still being sent.
  test::write_file(fs::path(src()) / "newer", random_bytes(3000000, 30));
  // The server's input ends after some reads of what the client sends (dd
  // passes each read on at once), in the middle of the upload of create and
  // of what prune and delete send.
  struct Case {
    std::vector<std::string> args;
    // The number of reads dd makes before it stops, kept as text because it is pasted into the
    // script.
    std::string reads;
  };
  // Each case must fail without changing the archives, so the next one starts again from first and
  // second. For create, 40 reads of at most 65536 bytes pass at most 2,621,440 bytes, less than
  // the new file alone.
  for (const Case& c : {Case{{"create", loc() + "::third", "src"}, "40"},
                        Case{{"prune", "--keep-last", "1", loc()}, "4"},
                        Case{{"delete", loc() + "::first"}, "5"}}) {
    const std::string cut = dir_ / "rsh-cut";
    {
      std::ofstream f(cut);
      // The script drops an optional "-p port" pair and then the host name, so what remains in $@
      // is the server command. Its input comes through dd, and the server sees end of input once
      // dd has made its reads.
      f << "#!/bin/sh\n[ \"$1\" = -p ] && shift 2\nshift\nVORN_SELFTEST=disabled; export VORN_SELFTEST\n"
        << "dd bs=65536 count=" << c.reads << " status=none | $@\n";
    }
    ::chmod(cut.c_str(), 0755);
    RunResult r = vorn(remote(c.args, cut));
    EXPECT_TRUE(r.exit_code == 80 || r.exit_code == 87) << c.args[0] << " " << r.exit_code << r.err;
    EXPECT_EQ(ok({"list", "--short", repo()}).out, "first\nsecond\n") << c.args[0];
    ok({"check", repo()});
  }
  // The server killed while it works.
  const std::string pid_file = dir_ / "server.pid";
  // The backed-up command creates this file as its first step, which tells the test that create
  // has got as far as reading content.
  const std::string started = dir_ / "started";
  const std::string tracked = rsh_with("rsh-pid", "", pid_file);
  const std::string out = dir_ / "bg";
  fs::create_directories(out);
  {
    // The command produces 100 blocks of 65536 bytes with a pause of 0.05 seconds after each, so
    // it runs for at least five seconds.
    test::BackgroundVorn run(remote({"create", "--content-from-command", loc() + "::killed", "--", "sh", "-c",
                                     "touch '" + started +
                                         "'; i=0; while [ $i -lt 100 ]; do head -c 65536 /dev/urandom; sleep 0.05; "
                                         "i=$((i+1)); done"},
                                    tracked),
                             base_env(), dir_.path(), out);
    // Waits at most 600 times 25 ms, or 15 seconds. The further 700 ms let some data flow, and the
    // kill still lands well before the command can finish.
    for (int i = 0; i < 600 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ::kill(std::stoi(test::read_file(pid_file)), SIGKILL);
    const int rc = run.wait();
    EXPECT_TRUE(rc == 80 || rc == 87) << rc << run.err();
  }
  ok({"check", repo()});
  // Checkpoints are included in this listing to show that the killed create left no partial
  // archive either.
  EXPECT_EQ(ok({"list", "--short", "--consider-checkpoints", repo()}).out, "first\nsecond\n");
  // A new backup over ssh must succeed right after the kill, so nothing left by the dead server
  // may block the repository.
  ok(remote({"create", loc() + "::after", "src"}));
  ok(remote({"check", loc()}));

  // The server killed while it compacts (wherever the kill lands): the
  // archives stay as they were, and the next compact finishes the job.
  ok(remote({"delete", loc() + "::first"}));
  ok(remote({"delete", loc() + "::second"}));
  // The old file still holds the id of the server killed above. Without removing it, the loop
  // below would end at once and the signal would go to a stale process id.
  fs::remove(pid_file);
  {
    test::BackgroundVorn run(remote({"compact", loc()}, tracked), base_env(), dir_.path(), out);
    // Polls in short steps, for at most 400 times 5 ms or two seconds, so that the kill can come
    // soon after the server starts.
    for (int i = 0; i < 400 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ::kill(std::stoi(test::read_file(pid_file)), SIGKILL);
    const int rc = run.wait();
    // Finished, connection closed, or broken.
    EXPECT_TRUE(rc == 0 || rc == 80 || rc == 81 || rc == 87) << rc << run.err();
  }
  ok({"check", repo()});
  EXPECT_EQ(ok({"list", "--short", repo()}).out, "after\n");
  ok(remote({"compact", loc()}));
  ok(remote({"check", "--verify-data", loc()}));
}

TEST_F(RemoteCliTest, InterruptAtTheTerminalShutsDownInOrder) {
  std::string run_err_;
  ok(remote({"init", "-e", "none", loc()}));
  const std::string started = dir_ / "started";
  const std::string pid_file = dir_ / "server.pid";
  const std::string tracked = rsh_with("rsh-pid", "", pid_file);
  // At 60 blocks with 0.05 seconds between them the command lasts at least three seconds, which
  // leaves time for the signals sent below.
  std::vector<std::string> args = remote({"create", "--content-from-command", loc() + "::slow", "--", "sh", "-c",
                                          "touch '" + started +
                                              "'; i=0; while [ $i -lt 60 ]; do head -c 65536 /dev/urandom; "
                                              "sleep 0.05; i=$((i+1)); done"},
                                         tracked);
  auto env = base_env();
  // An empty optional stands for a variable that is not set, as opposed to one set to an empty
  // string. The exit status 2 expected below belongs to this setting.
  env["VORN_EXIT_CODES"] = std::nullopt;
  const std::string out = dir_ / "bg";
  fs::create_directories(out);
  {
    test::BackgroundVorn run(args, env, dir_.path(), out);
    for (int i = 0; i < 600 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Ctrl-C reaches every process of the terminal's group: the server
    // ignores it, the client writes a checkpoint and stops.
    const int server = std::stoi(test::read_file(pid_file));
    ::kill(server, SIGINT);
    // The pause lets the first signal be delivered before the second is sent, since identical
    // pending signals can merge into one. The server must survive both.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(server, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The client is interrupted last and still needs a running server to store its checkpoint and
    // release the lock.
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 2) << run.err();
    run_err_ = run.err();
  }
  // The backup was not completed, so its data is found under the checkpoint name and there is no
  // archive called "slow".
  EXPECT_EQ(ok({"list", "--short", "--consider-checkpoints", repo()}).out, "slow.checkpoint\n");
  EXPECT_FALSE(fs::exists(fs::path(repo()) / "lock.exclusive"));
  ok({"check", repo()});
}

}  // namespace
}  // namespace vorn
