// File flags in the BSD bit layout.
//
// Item records keep flags as BSD st_flags bits whatever the platform, so
// archives move between systems. On Linux the inode attribute flags
// (FS_IOC_GETFLAGS, what lsattr shows) are translated:
//   nodump (d)     <-> UF_NODUMP
//   immutable (i)  <-> UF_IMMUTABLE (SF_IMMUTABLE is accepted when setting)
//   append (a)     <-> UF_APPEND    (SF_APPEND likewise)
//   compressed (c) <-> UF_COMPRESSED
// Other Linux flags are neither reported nor touched.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace vorn::platform {

inline constexpr std::uint32_t UF_NODUMP = 0x00000001;
inline constexpr std::uint32_t UF_IMMUTABLE = 0x00000002;
inline constexpr std::uint32_t UF_APPEND = 0x00000004;
inline constexpr std::uint32_t UF_OPAQUE = 0x00000008;
inline constexpr std::uint32_t UF_NOUNLINK = 0x00000010;
inline constexpr std::uint32_t UF_COMPRESSED = 0x00000020;
inline constexpr std::uint32_t UF_HIDDEN = 0x00008000;
inline constexpr std::uint32_t SF_ARCHIVED = 0x00010000;
inline constexpr std::uint32_t SF_IMMUTABLE = 0x00020000;
inline constexpr std::uint32_t SF_APPEND = 0x00040000;
inline constexpr std::uint32_t SF_NOUNLINK = 0x00100000;

// The BSD flags of the object at `path` (status `st`), read through `fd`
// when it is >= 0, never following symbolic links. Objects that cannot carry
// flags (symbolic links, devices, FIFOs, sockets), files that cannot be
// opened and file systems without flag support give 0. Other failures throw
// SystemError.
std::uint32_t get_flags(const std::string& path, const struct stat& st, int fd = -1);

// Sets the BSD flags `bsd_flags` (the translatable ones; other Linux flags
// of the file are kept) on `path` or `fd`, never following symbolic links
// (a symbolic link is left alone). Nothing is done when the flags already
// match. Throws SystemError (e.g. ENOTTY/ENOTSUP where the file system has no
// flags, EPERM for immutable/append without privilege).
void set_flags(const std::string& path, std::uint32_t bsd_flags, int fd = -1);

// The translation itself (exposed for tests).
std::uint32_t linux_to_bsd_flags(int linux_flags);
int bsd_to_linux_flags(std::uint32_t bsd_flags);
// The Linux flags the translation covers.
int translated_linux_flags();

}  // namespace vorn::platform
