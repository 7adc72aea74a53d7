// File flags in the BSD bit layout.
//
// Item records keep flags as BSD st_flags bits whatever the platform, so
// archives move between systems. On Linux the inode attribute flags
// (FS_IOC_GETFLAGS, what lsattr shows) are translated:
//   nodump (d)     <-> UF_NODUMP
//   immutable (i)  <-> UF_IMMUTABLE (SF_IMMUTABLE is accepted when setting)
//   append (a)     <-> UF_APPEND    (SF_APPEND likewise)
//   compressed (c) <-> UF_COMPRESSED
// The other flags a user can set on Linux have no BSD counterpart. They are
// stored as their Linux FS_*_FL value shifted into the upper 32 bits
// (linux_only_flag()): in the lower half their values would clash with BSD
// bits of other meanings (FS_TOPDIR_FL is SF_IMMUTABLE's value, FS_SECRM_FL
// UF_NODUMP's), and BSD systems define no flags up there:
//   secure deletion (s), undelete (u), synchronous updates (S),
//   no access time updates (A), no compression (m), data journalling (j),
//   no tail merging (t), synchronous directory updates (D), top of a
//   directory hierarchy (T), no copy on write (C), direct access (x),
//   project id inheritance (P), case-insensitive lookups (F).
// Flags that only report a state (extents, inline data, encryption,
// verity, indexed directory, ...) are neither reported nor touched.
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

// The stored value of a Linux inode flag without a BSD counterpart.
inline constexpr std::uint64_t linux_only_flag(unsigned long linux_flag) {
  return static_cast<std::uint64_t>(linux_flag) << 32;
}

// The stored flags of the object at `path` (status `st`), read through
// `fd` when it is >= 0, never following symbolic links. Objects that cannot
// carry flags (symbolic links, devices, FIFOs, sockets), files that cannot
// be opened and file systems without flag support give 0. Other failures
// throw SystemError.
std::uint64_t get_flags(const std::string& path, const struct stat& st, int fd = -1);

// Sets the stored flags `bsd_flags` on `path` or `fd`, never following
// symbolic links (a symbolic link is left alone). Only the translated Linux
// flags change; the file's other flags are kept. Immutable and append-only
// are set last, in a second step, so that they cannot block the others;
// a flag the file system refuses does not keep the others from being set.
// Nothing is done when the flags already match. Throws SystemError when a
// flag could not be set or cleared (ENOTTY/ENOTSUP where the file system
// has no such flag, EPERM for immutable/append without privilege), after
// setting all the others.
void set_flags(const std::string& path, std::uint64_t bsd_flags, int fd = -1);

// The translation itself (exposed for tests). Stored bits that have no
// Linux counterpart are dropped.
std::uint64_t linux_to_bsd_flags(unsigned int linux_flags);
unsigned int bsd_to_linux_flags(std::uint64_t bsd_flags);
// The Linux flags the translation covers.
unsigned int translated_linux_flags();

}  // namespace vorn::platform
