#include "platform/identity.h"

#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

namespace vorn::platform {

namespace {

constexpr std::uint64_t MULTICAST_BIT = 0x010000000000ULL;
constexpr std::uint64_t LOCAL_ADMIN_BIT = 0x020000000000ULL;

std::string gethostname_string() {
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

// The hardware address of the first non-loopback interface that has one.
// Universally administered addresses come first, then those of interfaces
// that are up: virtual devices (bridges, containers, ifb) often carry
// locally administered addresses that are random on every boot, and a host
// id that changes on reboot would make this host's stale locks look like
// another host's.
std::optional<std::uint64_t> interface_mac() {
  struct ifaddrs* ifa = nullptr;
  if (::getifaddrs(&ifa) != 0) return std::nullopt;
  std::optional<std::uint64_t> best;
  int best_rank = -1;
  for (struct ifaddrs* p = ifa; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_PACKET || (p->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(p->ifa_addr);
    if (ll->sll_halen != 6) continue;
    std::uint64_t mac = 0;
    for (int i = 0; i < 6; ++i) mac = (mac << 8) | ll->sll_addr[i];
    if (mac == 0 || (mac & MULTICAST_BIT)) continue;
    const int rank = !(mac & LOCAL_ADMIN_BIT) ? 2 : (p->ifa_flags & IFF_UP) ? 1 : 0;
    if (rank > best_rank) {
      best = mac;
      best_rank = rank;
    }
  }
  ::freeifaddrs(ifa);
  return best;
}

// A stable substitute when the machine has no hardware address: 48 bits of
// the machine id (or of gethostid()), with the multicast bit set so that it
// can never equal a real interface address.
std::uint64_t fallback_node() {
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(file);
    std::string id;
    if (in >> id && id.size() >= 12) {
      char* end = nullptr;
      const std::string head = id.substr(0, 12);
      const unsigned long long v = std::strtoull(head.c_str(), &end, 16);
      if (end && *end == '\0') return (v & 0xffffffffffffULL) | MULTICAST_BIT;
    }
  }
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(::gethostid())) & 0xffffffffffffULL) | MULTICAST_BIT;
}

std::string compute_fqdn(const std::string& name) {
  std::string host = name;
  if (host.empty() || host == "0.0.0.0") host = gethostname_string();
  struct addrinfo hints {};
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return host;
  std::string result = host;
  for (struct addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_canonname && *p->ai_canonname) {
      result = p->ai_canonname;
      break;
    }
  }
  ::freeaddrinfo(res);
  return result;
}

// getpw*_r / getgr*_r want a caller buffer; grow it while they ask for more.
template <typename Fn>
bool with_buffer(Fn&& fn) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 1024;
  for (;;) {
    std::vector<char> buf(size);
    const int rc = fn(buf.data(), buf.size());
    if (rc != ERANGE) return rc == 0;
    if (size >= (1u << 24)) return false;
    size *= 2;
  }
}

// Lookups are cached for the run: extraction and archiving ask for the same
// few ids over and over, and name service calls can be slow.
std::mutex cache_mutex;
std::map<uid_t, std::optional<std::string>> uid_cache;
std::map<std::string, std::optional<uid_t>> user_cache;
std::map<gid_t, std::optional<std::string>> gid_cache;
std::map<std::string, std::optional<gid_t>> group_cache;

}  // namespace

const std::string& hostname() {
  static const std::string name = [] {
    std::string h = gethostname_string();
    return h.substr(0, h.find('.'));
  }();
  return name;
}

const std::string& fqdn() {
  static const std::string name = compute_fqdn(gethostname_string());
  return name;
}

const std::string& hostid() {
  static const std::string id = [] {
    const char* env = std::getenv("VORN_HOST_ID");
    if (env && *env) return std::string(env);
    const std::optional<std::uint64_t> mac = interface_mac();
    const std::uint64_t node = mac ? *mac : fallback_node();
    return fqdn() + "@" + std::to_string(node);
  }();
  return id;
}

ProcessId get_process_id() { return ProcessId{hostid(), static_cast<long>(::getpid()), 0}; }

bool process_alive(const std::string& host, long pid, long /*thread*/) {
  if (host != hostid()) return true;
  return local_pid_alive(pid);
}

bool local_pid_alive(long pid) {
  // kill() gives 0 and -1 special meanings (process group, all processes),
  // and an id outside pid_t cannot be any process: none of these is alive.
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // EPERM: it exists but belongs to someone else.
  return errno != ESRCH;
}

std::optional<std::string> uid2user(uid_t uid) {
  std::lock_guard lock(cache_mutex);
  auto it = uid_cache.find(uid);
  if (it != uid_cache.end()) return it->second;
  std::optional<std::string> name;
  with_buffer([&](char* buf, std::size_t len) {
    struct passwd pw, *res = nullptr;
    const int rc = ::getpwuid_r(uid, &pw, buf, len, &res);
    if (rc == 0 && res) name = res->pw_name;
    return rc;
  });
  uid_cache.emplace(uid, name);
  return name;
}

std::optional<uid_t> user2uid(const std::optional<std::string>& name) {
  if (!name || name->empty() || name->find('\0') != std::string::npos) return std::nullopt;
  std::lock_guard lock(cache_mutex);
  auto it = user_cache.find(*name);
  if (it != user_cache.end()) return it->second;
  std::optional<uid_t> uid;
  with_buffer([&](char* buf, std::size_t len) {
    struct passwd pw, *res = nullptr;
    const int rc = ::getpwnam_r(name->c_str(), &pw, buf, len, &res);
    if (rc == 0 && res) uid = res->pw_uid;
    return rc;
  });
  user_cache.emplace(*name, uid);
  return uid;
}

std::optional<std::string> gid2group(gid_t gid) {
  std::lock_guard lock(cache_mutex);
  auto it = gid_cache.find(gid);
  if (it != gid_cache.end()) return it->second;
  std::optional<std::string> name;
  with_buffer([&](char* buf, std::size_t len) {
    struct group gr, *res = nullptr;
    const int rc = ::getgrgid_r(gid, &gr, buf, len, &res);
    if (rc == 0 && res) name = res->gr_name;
    return rc;
  });
  gid_cache.emplace(gid, name);
  return name;
}

std::optional<gid_t> group2gid(const std::optional<std::string>& name) {
  if (!name || name->empty() || name->find('\0') != std::string::npos) return std::nullopt;
  std::lock_guard lock(cache_mutex);
  auto it = group_cache.find(*name);
  if (it != group_cache.end()) return it->second;
  std::optional<gid_t> gid;
  with_buffer([&](char* buf, std::size_t len) {
    struct group gr, *res = nullptr;
    const int rc = ::getgrnam_r(name->c_str(), &gr, buf, len, &res);
    if (rc == 0 && res) gid = res->gr_gid;
    return rc;
  });
  group_cache.emplace(*name, gid);
  return gid;
}

std::string getosusername() {
  const uid_t uid = ::getuid();
  return uid2user(uid).value_or(std::to_string(uid));
}

}  // namespace vorn::platform
