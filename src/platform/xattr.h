// Extended attributes.
//
// Names and values are byte strings. A value that is empty is represented
// as absent in maps (XattrMap), and an absent value is written as an empty
// one.
//
// The native calls share one growing buffer (single-threaded use only): it
// starts at XATTR_BUFFER_INITIAL bytes and doubles whenever a result does not
// fit, up to XATTR_BUFFER_LIMIT; growing beyond that throws
// BufferMemoryLimitExceeded (which is both an Error and an OsError).
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform {

// The error number for "no such attribute".
#ifdef ENOATTR
inline constexpr int ENOATTR_ERRNO = ENOATTR;
#else
inline constexpr int ENOATTR_ERRNO = ENODATA;
#endif

inline constexpr std::size_t XATTR_BUFFER_INITIAL = 4096;
inline constexpr std::size_t XATTR_BUFFER_LIMIT = 16 * 1024 * 1024;

// A file named by path, or an open descriptor (not owned). Errors about a
// descriptor show it as "<FD n>".
class FileRef {
 public:
  FileRef(std::string path) : path_(std::move(path)) {}  // NOLINT: implicit by design
  FileRef(const char* path) : path_(path) {}             // NOLINT
  static FileRef from_fd(int fd) {
    FileRef r("");
    r.fd_ = fd;
    return r;
  }
  bool is_fd() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The path, or "<FD n>".
  std::string display() const;

 private:
  std::string path_;
  int fd_ = -1;
};

using XattrMap = std::map<std::string, std::optional<std::string>>;

// The attribute names of a file. Symbolic links are followed only when asked
// (not applicable to descriptors). Throws SystemError / BufferMemoryLimitExceeded.
std::vector<std::string> listxattr(const FileRef& file, bool follow_symlinks = false);
// One attribute's value; SystemError with ENOATTR_ERRNO when it is missing.
std::string getxattr(const FileRef& file, const std::string& name, bool follow_symlinks = false);
// Sets one attribute (creating or replacing it). Throws SystemError.
void setxattr(const FileRef& file, const std::string& name, std::string_view value, bool follow_symlinks = false);

// The attributes in which Linux keeps POSIX ACLs ("system.posix_acl_access",
// "system.posix_acl_default") are left out of get_all and set_all: ACLs are
// carried by acl_get/acl_set, which map user and group names; copying the
// raw attributes would restore the source system's numeric ids over that
// mapping (and restore ACLs even when ACLs are not wanted).
bool is_acl_xattr(std::string_view name);

// All attributes of a file. Attributes that vanish meanwhile are skipped;
// other failures on one attribute are logged as warnings ("when getting
// extended attribute NAME: ERROR") and the attribute skipped. A file system
// without attribute support (ENOTSUP) or a refused listing (EPERM) gives an
// empty map; other listing failures are thrown.
XattrMap get_all(const FileRef& file, bool follow_symlinks = false);
// Writes every attribute of `xattrs` (except ACL attributes, see above). Failures are logged as warnings ("when
// setting extended attribute NAME: REASON") and do not stop the others.
// Returns true when at least one attribute could not be set.
bool set_all(const FileRef& file, const XattrMap& xattrs, bool follow_symlinks = false);

namespace detail {
// Calls `native(buffer, size)` with the shared buffer until the result fits
// (see the header comment) and returns the bytes it produced. A negative
// result with errno other than ERANGE throws SystemError naming `display`.
std::string call_with_growing_buffer(const std::function<ssize_t(char*, std::size_t)>& native,
                                     const std::string& display);
// Current size of the shared buffer, and a reset to the initial size (tests).
std::size_t xattr_buffer_size();
void reset_xattr_buffer();
}  // namespace detail

}  // namespace vorn::platform
