// End-to-end tests of the program frame: they run the built binary.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/run.h"

namespace vorn {
namespace {

using test::run_vorn;
using test::RunOptions;

// A bare call counts as a request for help, not as a usage error: the text goes to standard output
// and the exit code is 0.
TEST(Cli, NoArgumentsPrintsMainHelp) {
  auto r = run_vorn({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("usage: vorn"), std::string::npos);
  EXPECT_NE(r.out.find("Vorn - Deduplicated Backups"), std::string::npos);
  // The newline and the two blanks belong to the match, so this also pins the layout: `<command>`
  // has to come first under its heading.
  EXPECT_NE(r.out.find("required arguments:\n  <command>"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("display vorn client version / vorn server version"), std::string::npos);
}

TEST(Cli, VersionOptionAndCommand) {
  auto v = run_vorn({"-V"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "vorn 1.4.1\n");
  auto c = run_vorn({"version"});
  EXPECT_EQ(c.exit_code, 0) << c.err;
  EXPECT_EQ(c.out, "1.4.1 / 1.4.1\n");
  // The directory holds no repository that this test made, so the command has to answer from the
  // location alone. For a local path both halves of the output are the same version.
  test::TempDir dir;
  auto local = run_vorn({"version", dir.path()});
  EXPECT_EQ(local.out, "1.4.1 / 1.4.1\n");
  RunOptions repo_env;
  repo_env.env["VORN_REPO"] = dir.path();
  // The location taken from the environment has to give the same output as the positional argument
  // above.
  EXPECT_EQ(run_vorn({"version"}, repo_env).out, "1.4.1 / 1.4.1\n");
}

TEST(Cli, GroupsWithoutSubcommandPrintTheirHelp) {
  for (const char* group : {"debug"}) {
    auto r = run_vorn({group});
    EXPECT_EQ(r.exit_code, 0) << group << r.err;
    EXPECT_NE(r.out.find(std::string("usage: vorn ") + group), std::string::npos) << r.out;
  }
}

TEST(Cli, UsageErrorsExitWith2) {
  // `tail` is searched for anywhere in standard error, because the usage text is printed there
  // too. In the case with `a` and `b`, the first value fills the single positional, so only `b` is
  // reported as left over.
  struct Case {
    std::vector<std::string> args;
    const char* tail;
  } cases[] = {
      {{"nonsense"}, "vorn: error: argument <command>: invalid choice: 'nonsense'"},
      {{"version", "--bogus"}, "vorn version: error: unrecognized arguments: --bogus"},
      {{"version", "a", "b"}, "vorn version: error: unrecognized arguments: b"},
      {{"version", "h:path::a/b"}, "vorn version: error: argument REPOSITORY: Invalid location format: \"h:path::a/b\""},
      {{"--lock-wait", "soon", "version"}, "vorn: error: argument --lock-wait: invalid int value: 'soon'"},
  };
  for (const auto& c : cases) {
    auto r = run_vorn(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("usage: vorn"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.tail), std::string::npos) << r.err;
  }
}

TEST(Cli, BypassLockIsRefusedForOtherCommands) {
  // Unlike the errors in the next test, this refusal exits with 2 under both schemes. Standard
  // error is compared as a whole, so neither usage text nor a log line may accompany the message.
  for (const char* scheme : {"legacy", "modern"}) {
    RunOptions o;
    o.env["VORN_EXIT_CODES"] = scheme;
    auto r = run_vorn({"version", "--bypass-lock"}, o);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "Error: Not allowed to bypass locking mechanism for chosen command\n");
  }
}

TEST(Cli, ErrorsDuringTheRunAndBothExitCodeSchemes) {
  // An invalid placeholder is a user-facing error with its own modern code.
  RunOptions modern;
  modern.env["VORN_EXIT_CODES"] = "modern";
  auto m = run_vorn({"version", "/tmp/{nosuchplaceholder}"}, modern);
  EXPECT_EQ(m.exit_code, 6) << m.err;
  EXPECT_NE(m.err.find("Invalid placeholder \"nosuchplaceholder\" in string: /tmp/{nosuchplaceholder}"),
            std::string::npos)
      << m.err;
  // The same failure without the `modern` options ends in the general error code 2 instead of 6.
  auto l = run_vorn({"version", "/tmp/{nosuchplaceholder}"});
  EXPECT_EQ(l.exit_code, 2);
  // An Error raised by the handler: logged, its own code (modern) or 2.
  auto r = run_vorn({"--rsh", "false", "version", "ssh://host/repo"}, modern);
  // `--rsh false` puts the standard `false` program in place of the remote shell. It exits at once
  // without output, so the connection closes without any network or server being involved.
  EXPECT_EQ(r.exit_code, 81);
  EXPECT_NE(r.err.find("Connection closed by remote host. Is vorn working on the server?"), std::string::npos)
      << r.err;
  EXPECT_EQ(run_vorn({"--rsh", "false", "version", "ssh://host/repo"}).exit_code, 2);
}

TEST(Cli, ShowRcAndShowVersion) {
  auto ok = run_vorn({"--show-rc", "--show-version", "version"});
  EXPECT_EQ(ok.exit_code, 0);
  // Equality on the whole stream fixes the order as well: the version line comes first and the
  // return code line last.
  EXPECT_EQ(ok.err, "vornbackup version 1.4.1\nterminating with success status, rc 0\n");
  // Here `--show-rc` follows the command, while the run above has it in front; both positions have
  // to work.
  auto bad = run_vorn({"--rsh", "false", "version", "ssh://h/r", "--show-rc"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("terminating with error status, rc 2\n"), std::string::npos) << bad.err;
}

TEST(Cli, LogJsonLines) {
  auto r = run_vorn({"--log-json", "--show-rc", "--rsh", "false", "version", "ssh://h/r"});
  EXPECT_EQ(r.exit_code, 2);
  auto lines = test::lines_of(r.err);
  // The assertion stops the test before `front()` and `back()` are used on an empty vector. Two
  // lines are the minimum: the error record and the return code record.
  ASSERT_GE(lines.size(), 2u) << r.err;
  auto first = nlohmann::ordered_json::parse(lines.front());
  EXPECT_EQ(first["type"], "log_message");
  EXPECT_EQ(first["levelname"], "ERROR");
  EXPECT_EQ(first["name"], "vorn.archiver");
  EXPECT_EQ(first["msgid"], "ConnectionClosedWithHint");
  auto last = nlohmann::ordered_json::parse(lines.back());
  EXPECT_EQ(last["name"], "vorn.output.show-rc");
  EXPECT_FALSE(last.contains("msgid"));
  for (const auto& line : lines) EXPECT_NO_THROW(nlohmann::json::parse(line)) << line;
}

TEST(Cli, LogLevelsOfTheThreeOptionLevels) {
  // The leaf level wins: --debug at the main level is overridden.
  auto quiet = run_vorn({"--debug", "version", "--warning", "--debug-topic", "x"});
  // The topic announcement is below warning level, so with `--warning` at the leaf nothing at all
  // may be printed.
  EXPECT_EQ(quiet.err, "");
  auto loud = run_vorn({"--warning", "version", "--debug", "--debug-topic", "x"});
  EXPECT_NE(loud.err.find("Enabling debug topic vorn.debug.x"), std::string::npos) << loud.err;
}

TEST(Cli, DeprecatedSpellingsAreAnnouncedAndStillWork) {
  auto r = run_vorn({"--remote-ratelimit", "100", "version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("Warning: \"--remote-ratelimit\" has been deprecated. Use --upload-ratelimit instead."),
            std::string::npos);
}

TEST(Cli, BrokenStdoutIsNotACrash) {
  // Writing the help into a closed pipe must not kill the process.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The read end is closed before the fork, so neither process holds a reader and writes to the
  // pipe fail with SIGPIPE or EPIPE.
  close(fds[0]);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    // Set after the fork, so only the child's environment changes and the other tests in this
    // process are unaffected.
    setenv("VORN_SELFTEST", "disabled", 1);
    execl(VORN_BINARY, "vorn", static_cast<char*>(nullptr));
    // Reached only if `execl` fails. `_exit` skips the exit handlers and stream buffers copied
    // from the test process, and 127 makes the last check fail.
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  // `WEXITSTATUS` has a meaning only for a normal exit, so death by a signal has to end the test
  // here.
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Cli, UmaskIsApplied) {
  // The umask set by --umask is the one the handler runs with; checked via
  // the profile file the frame writes with default permissions.
  test::TempDir dir;
  auto r = run_vorn({"--umask", "0027", "--debug-profile", dir / "prof", "version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto perms = std::filesystem::status(dir / "prof").permissions();
  // A file created with mode 0666 under umask 0027 gets 0666 & ~0027 = 0640. The mask 0777 leaves
  // only the nine permission bits for the comparison.
  EXPECT_EQ(static_cast<int>(perms) & 0777, 0640);
}

}  // namespace
}  // namespace vorn
