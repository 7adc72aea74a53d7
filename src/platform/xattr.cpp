/*
 * Reads and writes the extended attributes of a path or an open descriptor, singly or as a whole
 * map. Reads go through one process-wide buffer that call_with_growing_buffer enlarges until the
 * kernel's answer fits, so a size reached by one call serves the later ones. The single-attribute
 * functions throw SystemError on failure; get_all and set_all are built on them and turn a failure
 * on one attribute into a warning so that the rest still get through.
 */
#include "platform/xattr.h"

#include <sys/xattr.h>

#include <cerrno>
#include <vector>

#include "helpers/errors.h"
#include "logger.h"

namespace vorn::platform {

namespace {

const LoggerHandle logger = create_logger("vorn.platform.xattr");

std::vector<char>& shared_buffer() {
  // Built on first use and kept for the life of the process, so growth carries over from one call
  // to the next.
  static std::vector<char> buffer(XATTR_BUFFER_INITIAL);
  return buffer;
}

// UTF-8 text with every undecodable byte replaced by U+FFFD, for messages.
std::string decode_replace(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives 4. A
    // stray continuation byte such as 0x80 gives 0 and is replaced.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // reject overlong forms, surrogates and values beyond U+10FFFF
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // Lead bytes 0xC0 and 0xC1 could only encode values below 0x80, which belong in a single
      // byte.
      if (len == 2) ok = c >= 0xC2;
      if (len == 3) ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
      if (len == 4) ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90) && c <= 0xF4;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moving on by one byte keeps a valid character that follows a bad lead byte: C3 41 becomes
      // U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

std::vector<std::string> split_names(const std::string& raw) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    // The kernel ends each name with a NUL, so "a\0b\0" gives "a" and "b"; an empty stretch
    // between two NULs yields no name.
    if (end > start) names.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

}  // namespace

bool is_acl_xattr(std::string_view name) {
  return name == "system.posix_acl_access" || name == "system.posix_acl_default";
}

std::string FileRef::display() const { return is_fd() ? "<FD " + std::to_string(fd_) + ">" : path_; }

namespace detail {

std::string call_with_growing_buffer(const std::function<ssize_t(char*, std::size_t)>& native,
                                     const std::string& display) {
  std::vector<char>& buf = shared_buffer();
  for (;;) {
    ssize_t n = native(buf.data(), buf.size());
    bool too_small = false;
    if (n < 0) {
      // errno is copied at once, before another library call can overwrite it.
      int err = errno;
      if (err != ERANGE) throw SystemError(err, display);
      too_small = true;
    } else if (static_cast<std::size_t>(n) >= buf.size()) {
      // A result that fills the buffer may have been cut off.
      too_small = true;
    }
    if (!too_small) return std::string(buf.data(), static_cast<std::size_t>(n));
    // Doubling from 4096 reaches the 16 MiB limit after 12 steps; the step that would ask for 32
    // MiB throws.
    std::size_t wanted = buf.size() * 2;
    if (wanted > XATTR_BUFFER_LIMIT) throw BufferMemoryLimitExceeded(wanted, XATTR_BUFFER_LIMIT);
    // The old contents need not survive, because the native call is repeated from the start with
    // the larger buffer.
    buf.assign(wanted, '\0');
  }
}

std::size_t xattr_buffer_size() { return shared_buffer().size(); }

void reset_xattr_buffer() {
  shared_buffer().assign(XATTR_BUFFER_INITIAL, '\0');
  shared_buffer().shrink_to_fit();
}

}  // namespace detail

std::vector<std::string> listxattr(const FileRef& file, bool follow_symlinks) {
  std::string raw = detail::call_with_growing_buffer(
      [&](char* buf, std::size_t size) -> ssize_t {
        if (file.is_fd()) return ::flistxattr(file.fd(), buf, size);
        if (follow_symlinks) return ::listxattr(file.path().c_str(), buf, size);
        return ::llistxattr(file.path().c_str(), buf, size);
      },
      file.display());
  return split_names(raw);
}

std::string getxattr(const FileRef& file, const std::string& name, bool follow_symlinks) {
  return detail::call_with_growing_buffer(
      [&](char* buf, std::size_t size) -> ssize_t {
        if (file.is_fd()) return ::fgetxattr(file.fd(), name.c_str(), buf, size);
        if (follow_symlinks) return ::getxattr(file.path().c_str(), name.c_str(), buf, size);
        return ::lgetxattr(file.path().c_str(), name.c_str(), buf, size);
      },
      file.display());
}

void setxattr(const FileRef& file, const std::string& name, std::string_view value, bool follow_symlinks) {
  int rc;
  if (file.is_fd()) {
    rc = ::fsetxattr(file.fd(), name.c_str(), value.data(), value.size(), 0);
  } else if (follow_symlinks) {
    rc = ::setxattr(file.path().c_str(), name.c_str(), value.data(), value.size(), 0);
  } else {
    rc = ::lsetxattr(file.path().c_str(), name.c_str(), value.data(), value.size(), 0);
  }
  if (rc != 0) throw SystemError(errno, file.display());
}

XattrMap get_all(const FileRef& file, bool follow_symlinks) {
  XattrMap result;
  std::vector<std::string> names;
  try {
    names = listxattr(file, follow_symlinks);
  } catch (const SystemError& e) {
    if (e.errnum() == ENOTSUP || e.errnum() == EPERM) return result;
    throw;
  }
  for (const auto& name : names) {
    if (is_acl_xattr(name)) continue;
    try {
      std::string value = getxattr(file, name, follow_symlinks);
      if (value.empty()) {
        result[name] = std::nullopt;
      } else {
        result[name] = std::move(value);
      }
    } catch (const OsError& e) {
      // Catching OsError also covers a value that outgrows the buffer limit, which then costs this
      // one attribute and not the whole map.
      if (e.errnum() == ENOATTR_ERRNO) continue;  // removed meanwhile
      logger.warning("when getting extended attribute %s: %s", decode_replace(name), e.os_message());
    }
  }
  return result;
}

bool set_all(const FileRef& file, const XattrMap& xattrs, bool follow_symlinks) {
  bool warning = false;
  for (const auto& [name, value] : xattrs) {
    if (is_acl_xattr(name)) continue;
    std::string_view v = value ? std::string_view(*value) : std::string_view();
    try {
      setxattr(file, name, v, follow_symlinks);
    } catch (const OsError& e) {
      warning = true;
      std::string err;
      if (e.errnum() == E2BIG) {
        err = pformat("too big for this filesystem (%s)", e.os_message());
      } else if (e.errnum() == ENOSPC) {
        // ENOSPC can mean a full disk or a value larger than the file system allows for
        // attributes, so the length is logged to help tell them apart.
        err = pformat("fs full or xattr too big? [xattr len = %d] (%s)", v.size(), e.os_message());
      } else {
        err = e.os_message();
      }
      logger.warning("when setting extended attribute %s: %s", decode_replace(name), err);
    }
  }
  return warning;
}

}  // namespace vorn::platform
