// A private sshd on 127.0.0.1 for end-to-end tests of remote repositories:
// its own host key, configuration and authorized keys in a temporary
// directory, listening on a non-standard port, run in the foreground by the
// test and stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace vorn::test {

class Sshd {
 public:
  // Generates the keys: `user_key` logs in with a normal shell,
  // `forced_key` only runs `forced_command` (ssh's command= option).
  explicit Sshd(const std::string& forced_command);
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  // Empty when running; else why sshd could not be started.
  const std::string& failure() const { return failure_; }
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  // The --rsh value that logs in with the user key or the forced key.
  std::string rsh(bool forced = false) const;
  // "ssh://USER@127.0.0.1:PORT" + path.
  std::string location(const std::string& path) const;
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string failure_;
  std::string user_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vorn::test
