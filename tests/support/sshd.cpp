/*
 * Brings up an sshd for the lifetime of one object and hands out the strings that reach it. The
 * constructor works in a fixed order: look for the tools, generate keys, write authorized_keys and
 * the configuration, fork, then poll until the port accepts. Missing tools, a failed ssh-keygen
 * and a server that does not come up end in failure_ rather than an exception, so callers check
 * failure() before they use rsh() or location(). The destructor stops the child that pid_ names.
 */
#include "support/sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vorn::test {

namespace {

int run_quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A port nobody listens on yet.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick an unused port, which getsockname() reads back; the result stays
  // 0 when bind() or getsockname() fails.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Sshd::Sshd(const std::string& forced_command) {
  const std::string sshd = "/usr/sbin/sshd";
  if (::access(sshd.c_str(), X_OK) != 0 || run_quiet("command -v ssh") != 0 || run_quiet("command -v ssh-keygen") != 0) {
    failure_ = "sshd, ssh or ssh-keygen is not installed";
    return;
  }
  if (const passwd* pw = ::getpwuid(::getuid())) user_ = pw->pw_name;
  const std::string d = dir_.path();
  for (const char* k : {"host_key", "user_key", "forced_key"}) {
    if (run_quiet("ssh-keygen -q -t ed25519 -N '' -C vorn-test -f '" + d + "/" + k + "'") != 0) {
      failure_ = std::string("ssh-keygen failed for ") + k;
      return;
    }
  }
  {
    std::ofstream keys(d + "/authorized_keys");
    keys << slurp(d + "/user_key.pub");
    // slurp() keeps the newline that ends the .pub file, so this entry starts on its own line. The
    // command goes between the double quotes as it is: a double quote inside it must arrive
    // escaped.
    keys << "command=\"" << forced_command << "\",restrict " << slurp(d + "/forced_key.pub");
  }
  ::chmod((d + "/authorized_keys").c_str(), 0600);
  // Debian's sshd insists on its privilege separation directory.
  if (::geteuid() == 0) std::filesystem::create_directories("/run/sshd");
  port_ = free_port();
  {
    std::ofstream cfg(d + "/sshd_config");
    cfg << "Port " << port_ << "\n"
        << "ListenAddress 127.0.0.1\n"
        << "HostKey " << d << "/host_key\n"
        << "PidFile " << d << "/sshd.pid\n"
        << "AuthorizedKeysFile " << d << "/authorized_keys\n"
        << "StrictModes no\n"
        << "PermitRootLogin prohibit-password\n"
        << "PasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\n"
        << "UsePAM no\n"
        << "PrintMotd no\n"
        << "AcceptEnv LANG LC_*\n"
        << "Subsystem sftp internal-sftp\n";
  }
  // With -D sshd does not detach, so pid_ is the server itself and waitpid() and kill() reach it.
  pid_ = ::fork();
  if (pid_ == 0) {
    const std::string log = d + "/sshd.log";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    const std::string cfg = d + "/sshd_config";
    ::execl(sshd.c_str(), sshd.c_str(), "-D", "-e", "-f", cfg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Up to 200 tries 25 ms apart, about five seconds. Asking waitpid() in between ends the wait
  // early when sshd has exited, for instance over a bad configuration.
  for (int i = 0; i < 200; ++i) {
    if (accepts(port_)) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Already reaped: the destructor must not signal a number the system may give to another
      // process.
      pid_ = -1;
      failure_ = "sshd ended at once: " + slurp(d + "/sshd.log");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  failure_ = "sshd does not accept connections: " + slurp(d + "/sshd.log");
}

Sshd::~Sshd() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string Sshd::rsh(bool forced) const {
  return "ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR -i " +
         dir() + (forced ? "/forced_key" : "/user_key");
}

std::string Sshd::location(const std::string& path) const {
  return "ssh://" + user_ + "@127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace vorn::test
