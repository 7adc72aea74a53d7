// Remote repositories without a network: a remote-shell script that ignores
// the host and runs the remote command (the built `vorn serve`) as a local
// child, the way ssh would run it on the server.
#pragma once

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "helpers/parseformat/location.h"
#include "remote/remote_repository.h"

namespace vorn::test {

// Writes the script into `dir` and returns its path. `extra` words are
// appended to the remote command line (e.g. restrictions of a forced
// command); `pid_file`, when set, receives the pid of the server.
inline std::string write_local_rsh(const std::string& dir, const std::string& name = "rsh",
                                   const std::string& extra = {}, const std::string& pid_file = {}) {
  const std::string path = dir + "/" + name;
  std::ofstream f(path);
  f << "#!/bin/sh\n"
       "# usage: rsh [-p PORT] HOST COMMAND...\n"
       "[ \"$1\" = -p ] && shift 2\n"
       "shift\n"
       "VORN_SELFTEST=disabled; export VORN_SELFTEST\n";
  if (!pid_file.empty()) f << "echo $$ > '" << pid_file << "'\n";
  // Unquoted like ssh, which joins the words with blanks for the remote shell.
  f << "exec $@ " << extra << "\n";
  f.close();
  ::chmod(path.c_str(), 0755);
  return path;
}

inline RemoteOptions local_remote_options(const std::string& rsh) {
  // Writes to a server that went away must fail with EPIPE, not end the tests.
  std::signal(SIGPIPE, SIG_IGN);
  RemoteOptions o;
  o.rsh = rsh;
  o.remote_path = VORN_BINARY;
  return o;
}

// The ssh location of a local path.
inline Location remote_location(const std::string& path) { return Location("ssh://localhost" + path); }

}  // namespace vorn::test
