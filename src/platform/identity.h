// Identity of this host and process, and user and group names.
//
// Host names and the host id are computed once, on first use, and then kept
// for the life of the process; the process id triple is read anew on every
// call because it changes when the process daemonizes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace vorn::platform {

// The host name up to its first dot.
const std::string& hostname();
// The canonical (fully qualified) host name, from resolving the host name
// with a canonical-name request; the host name itself when that fails.
const std::string& fqdn();
// VORN_HOST_ID when set and not empty; otherwise fqdn, "@" and the 48-bit
// hardware address of the machine as a decimal integer. Lock owners and the
// daemonizing handshake name processes by it.
const std::string& hostid();

struct ProcessId {
  std::string host;
  long pid;
  long thread;  // always 0: the program is single-threaded
  bool operator==(const ProcessId&) const = default;
};
// (hostid(), getpid(), 0), read anew on each call.
ProcessId get_process_id();

// False only when the process is known to be gone: `host` is this host's id
// and no process `pid` exists here. True otherwise (a foreign host's process
// cannot be checked).
bool process_alive(const std::string& host, long pid, long thread);
bool local_pid_alive(long pid);

// Name lookups; absent for unknown ids and names (and for an absent name).
std::optional<std::string> uid2user(uid_t uid);
std::optional<uid_t> user2uid(const std::optional<std::string>& name);
std::optional<std::string> gid2group(gid_t gid);
std::optional<gid_t> group2gid(const std::optional<std::string>& name);
// The operating-system user name of the process, or the numeric uid as text
// when the uid has no name.
std::string getosusername();

}  // namespace vorn::platform
