/*
 * Fills an Item from a stat result the caller already holds, then from further platform queries.
 * Every time passes through timespec_ns and safe_ns before it is stored. The flag, xattr and ACL
 * queries each run inside their own backup_io call, so a failure carries the name of the step that
 * raised it.
 */
#include "archive/metadata_collector.h"

#include <cerrno>
#include <limits>

#include "archive/backup_io.h"
#include "helpers/time.h"
#include "platform/acl.h"
#include "platform/birthtime.h"
#include "platform/flags.h"
#include "platform/identity.h"
#include "platform/xattr.h"

namespace vorn {

std::int64_t timespec_ns(const struct timespec& ts) {
  std::int64_t ns = 0;
  // Both steps need a check: 9223372036 s still fits after the multiplication, but adding
  // 854775808 ns goes one past the int64 maximum. The sign of tv_sec then picks the limit.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(ts.tv_sec), std::int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(ts.tv_nsec), &ns))
    return ts.tv_sec < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return ns;
}

void MetadataCollector::stat_simple_attrs(Item& item, const struct stat& st, const std::string& path, int fd) const {
  item.set_mode(static_cast<std::int64_t>(st.st_mode));
  item.set_uid(static_cast<std::int64_t>(st.st_uid));
  item.set_gid(static_cast<std::int64_t>(st.st_gid));
  item.set_mtime(safe_ns(timespec_ns(st.st_mtim)));
  if (!noatime) item.set_atime(safe_ns(timespec_ns(st.st_atim)));
  if (!noctime) item.set_ctime(safe_ns(timespec_ns(st.st_ctim)));
  if (!nobirthtime) {
    // Without a birth time the key stays unset, whereas unknown owner names below are set to null.
    if (auto birthtime = platform::get_birthtime_ns(st, path, fd)) item.set_birthtime(safe_ns(*birthtime));
  }
  if (numeric_ids) {
    item.set_user(std::nullopt);
    item.set_group(std::nullopt);
  } else {
    item.set_user(platform::uid2user(st.st_uid));
    item.set_group(platform::gid2group(st.st_gid));
  }
}

void MetadataCollector::stat_ext_attrs(Item& item, const struct stat& st, const std::string& path, int fd) const {
  if (!noflags) {
    const std::uint64_t flags = backup_io("extended stat (flags)", [&] { return platform::get_flags(path, st, fd); });
    // Zero flags leave the key out of the record.
    if (flags != 0) item.set_bsdflags(static_cast<std::int64_t>(flags));
  }
  if (!noxattrs) {
    const platform::XattrMap attrs = backup_io("extended stat (xattrs)", [&] {
      return platform::get_all(fd >= 0 ? platform::FileRef::from_fd(fd) : platform::FileRef(path), false);
    });
    if (!attrs.empty()) {
      // An empty value is carried as absent by the platform layer and as an
      // empty byte string in the record.
      XattrMap xattrs;
      for (const auto& [name, value] : attrs) xattrs.emplace(name, value.value_or(std::string()));
      item.set_xattrs(xattrs);
    }
  }
  if (!noacls) {
    platform::AclFields acls;
    // The catch sits inside the callback so that an unsupported ACL query ends normally; other
    // errors are rethrown into backup_io.
    backup_io("extended stat (ACLs)", [&] {
      try {
        platform::acl_get(path, acls, st, numeric_ids, fd);
      } catch (const OsError& e) {
        // A file system without ACLs: nothing to store.
        if (e.errnum() != ENOTSUP && e.errnum() != EOPNOTSUPP) throw;
      }
    });
    for (const auto& [key, text] : acls) item.set_value(key, msgpack::Value(text));
  }
}

// If the extended part throws, the item already holds the simple attributes.
void MetadataCollector::stat_attrs(Item& item, const struct stat& st, const std::string& path, int fd) const {
  stat_simple_attrs(item, st, path, fd);
  stat_ext_attrs(item, st, path, fd);
}

}  // namespace vorn
