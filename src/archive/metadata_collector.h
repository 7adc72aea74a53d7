// Reading the metadata of a file-system object into its item record:
// permission bits and type, owner, times, and the extended metadata (file
// flags, extended attributes, ACLs).
//
// Each option switches one kind of metadata off (`--noatime`,
// `--numeric-ids`, ...). Failures of the extended metadata are backup
// errors (see backup_io.h) with the operation names "extended stat
// (flags)", "extended stat (xattrs)" and "extended stat (ACLs)"; a file
// system without ACL support is not a failure.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "item.h"

namespace vorn {

class MetadataCollector {
 public:
  MetadataCollector() = default;
  MetadataCollector(bool noatime, bool noctime, bool nobirthtime, bool numeric_ids, bool noflags, bool noacls,
                    bool noxattrs)
      : noatime(noatime),
        noctime(noctime),
        nobirthtime(nobirthtime),
        numeric_ids(numeric_ids),
        noflags(noflags),
        noacls(noacls),
        noxattrs(noxattrs) {}

  // Sets `mode`, `uid`, `gid`, `mtime`, `atime` (unless noatime), `ctime`
  // (unless noctime), `birthtime` (unless nobirthtime, and only where the
  // platform reports one), `user` and `group` (the names of uid and gid,
  // null when unknown; both null with numeric_ids). Times are nanoseconds,
  // clamped by safe_ns. `path` and `fd` (-1: none) are only used to ask for
  // the birth time on platforms that need a separate query. Does not throw
  // backup errors.
  void stat_simple_attrs(Item& item, const struct stat& st, const std::string& path, int fd = -1) const;

  // Sets `bsdflags` (unless noflags; only when not 0), `xattrs` (unless
  // noxattrs; all attributes, not following symbolic links, read through
  // `fd` when it is >= 0; only when there are any) and the ACL keys (unless
  // noacls; "not supported" is ignored). Throws the backup errors of the
  // three operations named above.
  void stat_ext_attrs(Item& item, const struct stat& st, const std::string& path, int fd = -1) const;

  // Both, simple attributes first.
  void stat_attrs(Item& item, const struct stat& st, const std::string& path, int fd = -1) const;

  bool noatime = false;
  bool noctime = false;
  bool nobirthtime = false;
  bool numeric_ids = false;
  bool noflags = false;
  bool noacls = false;
  bool noxattrs = false;
};

// Nanoseconds of a status time field, saturated at the int64 range (a file
// system may report times far outside it).
std::int64_t timespec_ns(const struct timespec& ts);

}  // namespace vorn
