/*
 * Checks the platform identity functions against values taken from libc and the kernel. A host id
 * may be computed once per process, so those tests re-execute this binary with a chosen
 * environment; PrintHostId then prints the id between markers and child_hostid cuts it out of the
 * captured output. Tests of process ids and liveness use a plain fork instead, because there the
 * inherited memory, or the child's death, is the point.
 */
#include "platform/identity.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace vorn::platform {
namespace {

// Runs this test binary again as a fresh process (so that nothing computed
// once per process is inherited) with the given VORN_HOST_ID, and returns
// the host id the child computed.
std::string child_hostid(std::optional<std::string> env_host_id) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    // An empty value still sets the variable, so "" and nullopt give the child two different
    // environments.
    if (env_host_id) {
      ::setenv("VORN_HOST_ID", env_host_id->c_str(), 1);
    } else {
      ::unsetenv("VORN_HOST_ID");
    }
    ::setenv("VORN_TEST_PRINT_HOSTID", "1", 1);
    ::execl("/proc/self/exe", "vorn_tests", "--gtest_filter=IdentityChild.PrintHostId", "--gtest_brief=1",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // End of file comes only once every write end is closed, which is why the parent closes its own
  // first. Draining before waitpid also keeps a child that fills the pipe from blocking forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // The test framework may print to the same stdout, hence the markers. For
  // "HOSTID=[backup-host-7]" at offset 0, end is 21 and 21 - 0 - 8 leaves the 13 characters of the
  // id.
  const std::size_t start = out.find("HOSTID=[");
  if (start == std::string::npos) return "<no output>";
  const std::size_t end = out.find("]\n", start);
  return out.substr(start + 8, end - start - 8);
}

// Skips itself in an ordinary run; only child_hostid sets the variable that makes it print.
TEST(IdentityChild, PrintHostId) {
  if (!std::getenv("VORN_TEST_PRINT_HOSTID")) GTEST_SKIP() << "helper for HostId tests";
  std::printf("HOSTID=[%s]\n", hostid().c_str());
  std::fflush(stdout);
}

TEST(Identity, HostNames) {
  char buf[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf), 0);
  const std::string full = buf;
  // "a.b.c" must give "a"; without a dot, find returns npos and substr keeps the whole name.
  EXPECT_EQ(hostname(), full.substr(0, full.find('.')));
  EXPECT_EQ(hostname().find('.'), std::string::npos);
  EXPECT_FALSE(fqdn().empty());
}

TEST(Identity, HostIdFromEnvironment) {
  EXPECT_EQ(child_hostid("backup-host-7"), "backup-host-7");
}

TEST(Identity, HostIdFromFqdnAndHardwareAddress) {
  // Unset and empty both mean: derive it.
  const std::string a = child_hostid(std::nullopt);
  const std::string b = child_hostid("");
  const std::size_t at = a.rfind('@');
  ASSERT_NE(at, std::string::npos) << a;
  EXPECT_EQ(a.substr(0, at), fqdn());
  const std::string node = a.substr(at + 1);
  // An empty string would pass the digit check below and make stoull throw.
  ASSERT_FALSE(node.empty());
  EXPECT_EQ(node.find_first_not_of("0123456789"), std::string::npos) << node;
  EXPECT_LT(std::stoull(node), 1ULL << 48);
  // Stable from process to process: stale-lock detection depends on it.
  EXPECT_EQ(a, b);
}

TEST(Identity, ProcessIdIsReadAnew) {
  const ProcessId me = get_process_id();
  EXPECT_EQ(me.host, hostid());
  EXPECT_EQ(me.pid, static_cast<long>(::getpid()));
  EXPECT_EQ(me.thread, 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // No exec here: the child keeps the parent's memory, so a pid remembered from the call above
  // would show up as wrong.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const long child_pid = get_process_id().pid;
    const bool ok = child_pid == static_cast<long>(::getpid()) && get_process_id().host == me.host;
    const char c = ok ? 'y' : 'n';
    (void)!::write(fds[1], &c, 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  // Starts as neither answer, so a child that dies before writing fails the last check.
  char c = 0;
  EXPECT_EQ(::read(fds[0], &c, 1), 1);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(c, 'y');
}

TEST(Identity, ProcessAlive) {
  EXPECT_TRUE(process_alive(hostid(), ::getpid(), 0));
  // A foreign host's process cannot be checked: assumed alive.
  EXPECT_TRUE(process_alive("other-host@1234", 1, 0));
  EXPECT_TRUE(local_pid_alive(1));

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Until it is reaped, an exited child is a zombie whose pid still exists, so the checks below
  // must come after this wait.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(local_pid_alive(child));
  EXPECT_FALSE(process_alive(hostid(), child, 0));
  EXPECT_TRUE(process_alive("other-host@1234", child, 0));
}

TEST(Identity, ImpossiblePidsAreNotAlive) {
  // kill() would treat 0 and -1 as "my group" / "everyone" and succeed.
  for (long pid : {0L, -1L, -12345L, static_cast<long>(INT_MAX) + 2, 1L << 40}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(local_pid_alive(pid));
    EXPECT_FALSE(process_alive(hostid(), pid, 0));
  }
}

TEST(Identity, UserAndGroupNames) {
  EXPECT_EQ(uid2user(0), "root");
  EXPECT_EQ(user2uid("root"), 0u);
  EXPECT_EQ(gid2group(0), "root");
  EXPECT_EQ(group2gid("root"), 0u);
  // Absent for unknown ids and names, and for an absent or empty name.
  EXPECT_EQ(uid2user(3999999999u), std::nullopt);
  EXPECT_EQ(gid2group(3999999999u), std::nullopt);
  EXPECT_EQ(user2uid("no-such-user-vorn"), std::nullopt);
  EXPECT_EQ(group2gid("no-such-group-vorn"), std::nullopt);
  EXPECT_EQ(user2uid(std::nullopt), std::nullopt);
  EXPECT_EQ(group2gid(std::nullopt), std::nullopt);
  EXPECT_EQ(user2uid(""), std::nullopt);
  // The explicit length keeps the bytes after the NUL; a lookup through a plain C string would ask
  // for "ro" instead.
  EXPECT_EQ(user2uid(std::string("ro\0ot", 5)), std::nullopt);
  // Repeated lookups (cached) agree.
  EXPECT_EQ(uid2user(3999999999u), std::nullopt);
  EXPECT_EQ(user2uid("root"), 0u);
}

TEST(Identity, OsUserName) {
  const std::optional<std::string> name = uid2user(::getuid());
  // A uid without a user entry falls back to its decimal form, so uid 1234 gives "1234".
  EXPECT_EQ(getosusername(), name.value_or(std::to_string(::getuid())));
}

}  // namespace
}  // namespace vorn::platform
