// The program's own directories, cache-directory and exclusion tags, path
// sanitising, and the open/stat/delete primitives the backup and storage
// code build on.
//
// Paths are byte strings. Functions that touch the file system go through
// platform::current_fs() (see platform/fsio.h) unless noted, and report
// failures as SystemError unless noted.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/fsio.h"

namespace vorn {

// ---------------------------------------------------------------------------
// Open-flag sets. O_CLOEXEC is added by the file-system seam to every open.

#ifdef O_NOATIME
inline constexpr int O_NOATIME_FLAG = O_NOATIME;
#else
inline constexpr int O_NOATIME_FLAG = 0;
#endif

inline constexpr int flags_base = O_RDONLY | O_NOCTTY;
// Device files and FIFOs read as data (--read-special).
inline constexpr int flags_special = flags_base | O_NOFOLLOW;
// The target of a followed symbolic link with --read-special.
inline constexpr int flags_special_follow = flags_base;
// Regular files during the backup.
inline constexpr int flags_normal = flags_base | O_NONBLOCK | O_NOFOLLOW;
inline constexpr int flags_noatime = flags_normal | O_NOATIME_FLAG;
// Directories during the walk.
inline constexpr int flags_dir = O_DIRECTORY | O_RDONLY | O_NOFOLLOW;

// ---------------------------------------------------------------------------
// Lexical path helpers (no file-system access).

// The directory part of `path` ("." when there is none, "/" for the root).
std::string path_dirname(const std::string& path);
// The last component of `path` (after the last "/").
std::string path_basename(const std::string& path);
// `a` and `b` joined with one "/"; an absolute `b` replaces `a`.
std::string path_join(const std::string& a, const std::string& b);
// Lexical normalisation: repeated separators collapsed, "." components
// dropped, a component followed by ".." removed together with it (".." at the
// root is dropped, leading ".." of a relative path kept), trailing separators
// dropped, an empty result turned into ".".
std::string normpath_lexical(const std::string& path);

// ---------------------------------------------------------------------------
// The program's directories. Every one is created with all missing parents
// when `create` is set (see ensure_dir). Environment variables that are set
// but empty count as not set.

// VORN_BASE_DIR; else HOME; else the home directory of the user named by
// USER; else the current user's home directory. Throws Error when none of
// these gives a directory.
std::string get_base_dir();
// VORN_CONFIG_DIR; else CONFIG_HOME/vorn, where CONFIG_HOME is BASE/.config,
// or XDG_CONFIG_HOME when that is set and VORN_BASE_DIR is not.
std::string get_config_dir(bool create = true);
// VORN_CACHE_DIR; else CACHE_HOME/vorn (as for the config dir, with .cache
// and XDG_CACHE_HOME). When creating, also writes the cache-directory tag
// CACHEDIR.TAG (atomically) if it is missing.
std::string get_cache_dir(bool create = true);
// VORN_KEYS_DIR; else CONFIG/keys.
std::string get_keys_dir(bool create = true);
// VORN_SECURITY_DIR; else CONFIG/security; with a repository id, its
// subdirectory of that name. The id must be hexadecimal text
// (std::invalid_argument otherwise: it names a directory).
std::string get_security_dir(const std::optional<std::string>& repository_id = std::nullopt, bool create = true);

// Creates `path` and all missing parents with permission bits `mode`
// (reduced by the umask); an existing directory is fine. An operating-system
// failure (also: something that is not a directory is in the way) raises
// Error with the system's error text when `pretty_deadly`, else SystemError.
void ensure_dir(const std::string& path, mode_t mode = 0777, bool pretty_deadly = true);

// The full content written into CACHEDIR.TAG.
std::string cache_tag_contents();

// ---------------------------------------------------------------------------
// Tags

// True when PATH/CACHEDIR.TAG exists and starts with the 43-byte signature.
// Any operating-system error gives false. With `dir_fd` >= 0 the tag is
// looked up relative to that directory handle and `path` is not used.
bool dir_is_cachedir(const std::string& path, int dir_fd = -1);
// The tag names found in the directory: "CACHEDIR.TAG" first (if
// `exclude_caches` and dir_is_cachedir), then each name of
// `exclude_if_present`, in order, that exists there (a symbolic link counts
// only when its target exists). `dir_fd` as for dir_is_cachedir.
std::vector<std::string> dir_is_tagged(const std::string& path, bool exclude_caches,
                                       const std::vector<std::string>& exclude_if_present, int dir_fd = -1);

// ---------------------------------------------------------------------------
// Archived paths

// Removes every leading run of "/" and "../" groups ("..", then one or more
// "/"); "." when nothing remains. "a/../b" and ".." stay as they are
// (extraction rejects ".." elements).
std::string make_path_safe(const std::string& path);
// For a recursion root containing "/./" after its first character: the part
// before it, normalised, with a trailing "/". Otherwise absent.
std::optional<std::string> get_strip_prefix(const std::string& path);
// Regular files, block and character devices and FIFOs.
bool hardlinkable(mode_t mode);

// ---------------------------------------------------------------------------
// Directory listing, open and stat

// All entries of a directory (by path, or by an open directory handle that
// stays owned by the caller), sorted by inode number. Entries whose inode
// number cannot be obtained come last, sorted by name.
std::vector<platform::DirEntry> scandir_inorder(const std::string& path);
std::vector<platform::DirEntry> scandir_inorder(int dir_fd);

// Opens a file-system object and returns the descriptor (owned by the
// caller). With `parent_fd` >= 0 and a non-empty `name`, `name` is opened
// relative to the handle and `path` is not used; otherwise `path` is opened.
// With `noatime` the open is first tried with O_NOATIME; a permission failure
// (only the owner may use the flag) repeats it without; a read-only file
// system repeats it without only when "retry_erofs" is listed in
// VORN_WORKAROUNDS (comma-separated). Other failures throw SystemError.
int os_open(int flags, const std::string& path, int parent_fd = -1, const std::string& name = {},
            bool noatime = false);
// Status of an object, relative to `parent_fd` when it and `name` are given.
// Symbolic links are followed only when asked.
struct stat os_stat(const std::string& path, int parent_fd = -1, const std::string& name = {},
                    bool follow_symlinks = false);

// ---------------------------------------------------------------------------
// Deleting

// Overwrites the file once with random bytes (its whole current size),
// syncs it, then deletes it. With `avoid_collateral_damage` a file with more
// than one hard link is only deleted (the other names would see the random
// bytes). Something that is not a regular file (a symbolic link, say) is
// only deleted: its target is never overwritten.
void secure_erase(const std::string& path, bool avoid_collateral_damage);
// Deletes a file. If that fails because the file system is full (ENOSPC)
// and the object is a regular file with exactly one link, it is truncated to
// 0 bytes and the deletion retried; with more links, or when truncation
// fails, the original failure is thrown.
void safe_unlink(const std::string& path);

// ---------------------------------------------------------------------------
// "-" as standard input/output

// A stdio stream from dash_open. Streams it opened itself are closed by
// close() or the destructor; stdin/stdout are never closed (only flushed).
class DashFile {
 public:
  DashFile(std::FILE* f, bool owned) : f_(f), owned_(owned) {}
  DashFile(DashFile&& o) noexcept : f_(o.f_), owned_(o.owned_) { o.f_ = nullptr; }
  DashFile& operator=(DashFile&& o) noexcept;
  ~DashFile();
  DashFile(const DashFile&) = delete;
  DashFile& operator=(const DashFile&) = delete;

  std::FILE* get() const { return f_; }
  // True for the process's standard input or output.
  bool is_std() const { return !owned_; }
  // Flushes, and closes an owned stream. Throws SystemError on failure.
  void close();

 private:
  std::FILE* f_;
  bool owned_;
};

// "-" is standard input for reading modes ("r", "rb") and standard output
// for writing modes ("w", "wb", "a", "ab", "x", "xb"); any other path is
// opened with fopen. Modes that both read and write ("+") are refused with
// std::invalid_argument. Open failures throw SystemError.
DashFile dash_open(const std::string& path, const std::string& mode);

// ---------------------------------------------------------------------------
// Temporary files

struct TempFile {
  int fd;            // owned by the caller
  std::string name;  // absolute path
};

// Creates and opens (read-write) a new file DIR/PREFIX+RANDOM+SUFFIX,
// exclusively, not following symbolic links, close-on-exec, with permission
// bits `mode` (reduced by the umask). An empty `dir` means TMPDIR or /tmp.
// On name collisions other names are tried, up to 100 times, after which it
// fails with SystemError EEXIST "No usable temporary file name found".
// (There is no text/binary switch: both are the same on POSIX.)
TempFile mkstemp_mode(const std::string& suffix = {}, const std::string& prefix = "tmp", const std::string& dir = {},
                      mode_t mode = 0600);

// ---------------------------------------------------------------------------
// Unmounting

// Runs "fusermount -u MOUNTPOINT", or, when there is no fusermount,
// "umount MOUNTPOINT" (no shell; environment prepared for system programs:
// no VORN_PASSPHRASE, VORN_VERSION set). The exit status (128 + signal for a
// killed child) is merged into the process exit code with set_ec and
// returned. Throws SystemError when neither program can be started.
int umount(const std::string& mountpoint);

}  // namespace vorn
