#include "platform/acl.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "helpers/errors.h"
#include "platform/fsio.h"
#include "platform/identity.h"

namespace vorn::platform {

namespace {

struct AclDeleter {
  void operator()(void* p) const { ::acl_free(p); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclDeleter>;

std::optional<unsigned long> parse_id(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  unsigned long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > 0xFFFFFFFFul) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

// The stored text form of an ACL (see the header).
std::string acl_to_stored_text(acl_t acl, bool numeric_ids, const std::string& path) {
  std::string out;
  acl_entry_t entry;
  int which = ACL_FIRST_ENTRY;
  for (;;) {
    int rc = ::acl_get_entry(acl, which, &entry);
    which = ACL_NEXT_ENTRY;
    if (rc == 0) break;
    if (rc < 0) throw SystemError(errno, path);
    acl_tag_t tag;
    acl_permset_t perms;
    if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &perms) != 0) throw SystemError(errno, path);
    std::string p;
    p += ::acl_get_perm(perms, ACL_READ) == 1 ? 'r' : '-';
    p += ::acl_get_perm(perms, ACL_WRITE) == 1 ? 'w' : '-';
    p += ::acl_get_perm(perms, ACL_EXECUTE) == 1 ? 'x' : '-';
    std::string line;
    switch (tag) {
      case ACL_USER_OBJ: line = "user::" + p; break;
      case ACL_GROUP_OBJ: line = "group::" + p; break;
      case ACL_MASK: line = "mask::" + p; break;
      case ACL_OTHER: line = "other::" + p; break;
      case ACL_USER:
      case ACL_GROUP: {
        void* q = ::acl_get_qualifier(entry);
        if (q == nullptr) throw SystemError(errno, path);
        unsigned long id = tag == ACL_USER ? *static_cast<uid_t*>(q) : *static_cast<gid_t*>(q);
        ::acl_free(q);
        std::optional<std::string> name;
        if (!numeric_ids) name = tag == ACL_USER ? uid2user(static_cast<uid_t>(id)) : gid2group(static_cast<gid_t>(id));
        std::string ids = std::to_string(id);
        line = std::string(tag == ACL_USER ? "user:" : "group:") + name.value_or(ids) + ":" + p + ":" + ids;
        break;
      }
      default:
        throw SystemError(EINVAL, path, "unknown ACL entry type");
    }
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Turns stored text into libacl's text form with numeric qualifiers, mapping
// names to ids as described at acl_set.
std::string stored_text_to_numeric(const std::string& text, bool numeric_ids, const std::string& path) {
  std::string out;
  for (std::string_view line : split(text, '\n')) {
    std::size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    // libacl's own text may separate entries by commas as well
    for (std::string_view entry : split(line, ',')) {
      entry = trim(entry);
      if (entry.empty()) continue;
      std::vector<std::string_view> f = split(entry, ':');
      if (f.size() < 3 || f.size() > 4) throw SystemError(EINVAL, path, "invalid ACL entry: " + std::string(entry));
      std::string_view tag = trim(f[0]);
      std::string qual(trim(f[1]));
      std::string_view perms = trim(f[2]);
      bool is_user = tag == "user" || tag == "u";
      bool is_group = tag == "group" || tag == "g";
      if (!is_user && !is_group && tag != "mask" && tag != "m" && tag != "other" && tag != "o") {
        throw SystemError(EINVAL, path, "invalid ACL entry: " + std::string(entry));
      }
      if (!qual.empty()) {
        if (!is_user && !is_group) throw SystemError(EINVAL, path, "invalid ACL entry: " + std::string(entry));
        std::optional<unsigned long> stored = f.size() == 4 ? parse_id(trim(f[3])) : std::nullopt;
        std::optional<unsigned long> id;
        if (numeric_ids) {
          id = stored ? stored : parse_id(qual);
        } else {
          if (is_user) {
            if (auto uid = user2uid(qual)) id = *uid;
          } else if (auto gid = group2gid(qual)) {
            id = *gid;
          }
          if (!id) id = stored ? stored : parse_id(qual);
        }
        if (!id) throw SystemError(EINVAL, path, "unknown ACL qualifier: " + qual);
        qual = std::to_string(*id);
      }
      if (!out.empty()) out += ',';
      out += std::string(tag) + ":" + qual + ":" + std::string(perms);
    }
  }
  return out;
}

AclPtr parse_acl(const std::string& stored, bool numeric_ids, const std::string& path) {
  std::string text = stored_text_to_numeric(stored, numeric_ids, path);
  acl_t acl = text.empty() ? ::acl_init(0) : ::acl_from_text(text.c_str());
  if (acl == nullptr) throw SystemError(errno ? errno : EINVAL, path);
  return AclPtr(acl);
}

// Whether the file behind `fd` certainly has no ACL of the kind stored in
// the extended attribute `name` ("system.posix_acl_access" or
// "system.posix_acl_default", the form in which Linux keeps POSIX ACLs).
// Asking for the attribute's size settles the common case, no ACL
// (ENODATA), with one call; libacl would add a status call to build the
// minimal ACL from the mode, and for the default ACL needs a path. Every
// other answer (present, or an error like ENOTSUP) goes on to libacl, which
// reads or reports it.
bool acl_attribute_absent(int fd, const char* name) {
  return ::fgetxattr(fd, name, nullptr, 0) < 0 && errno == ENODATA;
}

}  // namespace

void acl_get(const std::string& path, AclFields& item, const struct stat& st, bool numeric_ids, int fd) {
  if (S_ISLNK(st.st_mode)) return;
  if (fd < 0 || !acl_attribute_absent(fd, "system.posix_acl_access")) {
    AclPtr access(fd >= 0 ? ::acl_get_fd(fd) : ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
    if (!access) throw SystemError(errno, path);
    // An ACL that says no more than the permission bits is not stored.
    if (::acl_equiv_mode(access.get(), nullptr) != 0) {
      item[ACL_ACCESS_KEY] = acl_to_stored_text(access.get(), numeric_ids, path);
    }
  }
  if (S_ISDIR(st.st_mode) && (fd < 0 || !acl_attribute_absent(fd, "system.posix_acl_default"))) {
    // The default ACL has no descriptor call; through the descriptor's
    // /proc name the lookup does not depend on the path, which may be
    // longer than PATH_MAX or have been replaced since it was opened.
    const std::string by_fd = fd >= 0 ? "/proc/self/fd/" + std::to_string(fd) : std::string();
    AclPtr def(::acl_get_file(fd >= 0 ? by_fd.c_str() : path.c_str(), ACL_TYPE_DEFAULT));
    if (!def && fd >= 0 && errno == ENOENT) def.reset(::acl_get_file(path.c_str(), ACL_TYPE_DEFAULT));
    if (!def) throw SystemError(errno, path);
    if (::acl_entries(def.get()) > 0) item[ACL_DEFAULT_KEY] = acl_to_stored_text(def.get(), numeric_ids, path);
  }
}

void acl_set(const std::string& path, const AclFields& item, bool numeric_ids, int fd) {
  auto access = item.find(ACL_ACCESS_KEY);
  auto def = item.find(ACL_DEFAULT_KEY);
  if (access == item.end() && def == item.end()) return;
  if (fd < 0 && S_ISLNK(current_fs().stat(path, false).st_mode)) return;
  if (access != item.end()) {
    AclPtr acl = parse_acl(access->second, numeric_ids, path);
    int rc = fd >= 0 ? ::acl_set_fd(fd, acl.get()) : ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl.get());
    if (rc != 0) throw SystemError(errno, path);
  }
  if (def != item.end()) {
    AclPtr acl = parse_acl(def->second, numeric_ids, path);
    if (::acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, acl.get()) != 0) throw SystemError(errno, path);
  }
}

}  // namespace vorn::platform
