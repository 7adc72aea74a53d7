// POSIX access control lists, kept in item records as text.
//
// acl_get adds the file's ACLs to a record under the keys below; acl_set
// applies such keys to a file. Every text acl_get stores is accepted by
// acl_set. On Linux only ACL_ACCESS_KEY and ACL_DEFAULT_KEY are produced
// (ACL_EXTENDED_KEY is the macOS and ACL_NFS4_KEY the FreeBSD NFSv4 form;
// acl_set ignores them here).
//
// Stored text: one entry per line, separated by "\n":
//   user::rw-            owner, group, mask and other entries as usual
//   user:NAME:rw-:ID     named entries: name (or the id where the id has no
//   group:NAME:r-x:ID    name, or with numeric_ids) and the numeric id
// acl_set also accepts the plain libacl form (entries without the id field,
// "#" comments, abbreviated tags).
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>

namespace vorn::platform {

inline constexpr const char* ACL_ACCESS_KEY = "acl_access";
inline constexpr const char* ACL_DEFAULT_KEY = "acl_default";
inline constexpr const char* ACL_EXTENDED_KEY = "acl_extended";
inline constexpr const char* ACL_NFS4_KEY = "acl_nfs4";

// The ACL fields of an item record: key (one of the above) to text. The item
// code copies them to and from its record.
using AclFields = std::map<std::string, std::string>;

// Adds the ACLs of `path` (status `st`) to `item`: the access ACL when it
// says more than the permission bits, and a directory's default ACL when it
// has one. With `numeric_ids` names are replaced by the numeric ids. With
// `fd` >= 0 the access ACL is read through the descriptor. Symbolic links
// have no ACLs (nothing is added). Throws SystemError (ENOTSUP where the file
// system has no ACLs; callers ignore that one).
void acl_get(const std::string& path, AclFields& item, const struct stat& st, bool numeric_ids = false,
             int fd = -1);

// Applies the ACL keys of `item` to `path` (the access ACL through `fd`
// when it is >= 0). Names are mapped to this system's ids, falling back to
// the stored id for unknown names; with `numeric_ids` the stored ids are used
// as they are. A symbolic link at `path` is left alone (ACL calls would act
// on its target). Throws SystemError; invalid ACL text gives EINVAL.
void acl_set(const std::string& path, const AclFields& item, bool numeric_ids = false, int fd = -1);

}  // namespace vorn::platform
