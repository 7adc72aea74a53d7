/*
 * Finds and creates the program's own directories, works on paths as plain text, and opens, lists,
 * tags, erases and unmounts things on disk. Environment variables decide the directories first,
 * with the password database as the last resort. Most file access goes through the object returned
 * by current_fs(), while dash_open uses C streams and umount runs external helpers. The path
 * functions look only at the characters, so they need no existing file. Failures of system calls
 * mostly surface as SystemError, and several functions catch it to retry another way or to treat
 * an entry as absent.
 */
#include "helpers/fs.h"
#include "helpers/workarounds.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "constants.h"
#include "helpers/errors.h"
#include "helpers/process.h"
#include "logger.h"
#include "platform/durable.h"

namespace vorn {

using platform::current_fs;
using platform::DirEntry;
using platform::FileSystem;
using platform::UniqueFd;

namespace {

const LoggerHandle logger = create_logger("vorn.helpers.fs");

// The value of an environment variable that is set and not empty.
std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Fills `buf` with bytes from the kernel's random source.
void fill_random(char* buf, std::size_t len) {
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // advances by what arrived and goes on until the buffer is full.
  while (len > 0) {
    ssize_t n = ::getrandom(buf, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "getrandom");
    }
    buf += n;
    len -= static_cast<std::size_t>(n);
  }
}

// Looks up by name when `user` is given and ignores `uid` then; a null `user` selects the lookup
// by uid. A failed lookup, an unknown user and an empty home directory all give nullopt, so the
// caller can try its next source.
std::optional<std::string> home_of(const char* user, uid_t uid) {
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  int rc = user ? ::getpwnam_r(user, &pw, buf.data(), buf.size(), &result)
                : ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
  if (rc != 0 || result == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0') return std::nullopt;
  return std::string(pw.pw_dir);
}

// The directory for XDG-style NAME_HOME: VORN_BASE_DIR/.SUB, or XDG_NAME_HOME
// when that is set and VORN_BASE_DIR is not.
std::string xdg_home(const char* xdg_var, const char* sub) {
  if (!env_nonempty("VORN_BASE_DIR")) {
    if (auto xdg = env_nonempty(xdg_var)) return *xdg;
  }
  // get_base_dir looks at VORN_BASE_DIR first, so this covers both remaining cases. With neither
  // variable set and HOME=/home/u, ".config" gives /home/u/.config.
  return path_join(get_base_dir(), sub);
}

// Writes the tag only when stat on it fails, so an existing tag is kept whatever it contains. The
// directory must exist already.
void ensure_cache_tag(const std::string& cache_dir) {
  std::string tag = path_join(cache_dir, std::string(CACHE_TAG_NAME));
  try {
    current_fs().stat(tag, true);
    return;
  } catch (const SystemError&) {
    // missing (or unreadable): (re)write it below
  }
  platform::SaveFile f(tag);
  f.write(cache_tag_contents());
  f.commit();
}

// Orders entries by inode number, which on many file systems is close to the on-disk order and
// saves seeks when the files are visited. Entries whose inode stays unknown follow at the end,
// sorted by name. `where` serves to build paths and log messages; a `dir_fd` of 0 or more makes
// stat work relative to that descriptor instead.
std::vector<DirEntry> sort_inorder(std::vector<DirEntry> entries, const std::string& where, int dir_fd) {
  std::vector<DirEntry> known;
  std::vector<DirEntry> unknown;
  FileSystem& fs = current_fs();
  for (auto& e : entries) {
    // Inode 0 means the listing did not supply one. If stat fails too, the entry is logged and
    // kept, so that a vanished or unreadable file still reaches the caller.
    if (e.inode == 0) {
      try {
        e.inode = dir_fd >= 0 ? fs.stat(e.name, false, dir_fd).st_ino : fs.stat(path_join(where, e.name), false).st_ino;
      } catch (const SystemError& err) {
        logger.debug("scandir_inorder: Unable to stat %s: %s", path_join(where, e.name), err.os_message());
      }
    }
    (e.inode != 0 ? known : unknown).push_back(std::move(e));
  }
  // Hard links in one directory share an inode, so the name breaks the tie and keeps the order the
  // same from run to run.
  std::sort(known.begin(), known.end(), [](const DirEntry& a, const DirEntry& b) {
    return a.inode != b.inode ? a.inode < b.inode : a.name < b.name;
  });
  std::sort(unknown.begin(), unknown.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  known.insert(known.end(), std::make_move_iterator(unknown.begin()), std::make_move_iterator(unknown.end()));
  return known;
}

// Starts `argv` (looked up in PATH) and waits for it. Returns the exit
// status (128 + signal for a killed child), or -errno when it cannot start.
int spawn_and_wait(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // The pointers refer to the strings inside `argv` and `env`, so both must outlive the spawn
  // call. Both arrays need a closing null pointer, and `argv` must hold at least the program name.
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), cenv.data());
  // posix_spawnp returns the error number instead of setting errno. Negating it keeps it apart
  // from exit statuses, which are never negative.
  if (rc != 0) return -rc;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw_errno(errno, argv[0]);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return EXIT_SIGNAL_BASE + WTERMSIG(status);
  return EXIT_ERROR;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lexical path helpers

std::string path_dirname(const std::string& path) {
  // "a/b" gives "a", "a//b" gives "a", "/a" gives "/", and a name without a slash gives ".". A
  // trailing slash counts as a separator, so "a/b/" gives "a/b".
  std::size_t pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  std::string head = path.substr(0, pos + 1);
  if (head.find_first_not_of('/') == std::string::npos) return head.substr(0, 1) == "/" ? "/" : head;
  while (!head.empty() && head.back() == '/') head.pop_back();
  return head;
}

// Returns what follows the last slash, which is empty for a path ending in one.
std::string path_basename(const std::string& path) {
  std::size_t pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// An absolute `b` replaces `a` completely. An empty `b` leaves a trailing slash: "a" and "" give
// "a/".
std::string path_join(const std::string& a, const std::string& b) {
  if (!b.empty() && b[0] == '/') return b;
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

// Resolves "." and ".." without asking the file system, so the result can name another file when a
// component is a symbolic link. "/a/../../b" becomes "/b", "a/../../b" becomes "../b", and an
// empty path becomes ".". The parts are views into `path`, which stays alive for the whole call.
std::string normpath_lexical(const std::string& path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view comp = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      // A ".." cancels the component before it, unless that is itself a kept "..". With nothing to
      // cancel it is dropped in an absolute path, since the parent of the root is the root, and
      // kept in a relative one.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(comp);
      }
      continue;
    }
    parts.push_back(comp);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// ---------------------------------------------------------------------------
// The program's directories

std::string get_base_dir() {
  // The first source that yields a non-empty value wins: VORN_BASE_DIR, HOME, the home of the user
  // named in USER, then the home of the process's real uid.
  if (auto v = env_nonempty("VORN_BASE_DIR")) return *v;
  if (auto v = env_nonempty("HOME")) return *v;
  if (auto user = env_nonempty("USER")) {
    if (auto home = home_of(user->c_str(), 0)) return *home;
  }
  if (auto home = home_of(nullptr, ::getuid())) return *home;
  throw Error("Cannot determine the home directory: set VORN_BASE_DIR or HOME.");
}

// VORN_CONFIG_DIR is used exactly as given, with no "vorn" appended. Without `create` the path is
// only computed and may not exist.
std::string get_config_dir(bool create) {
  std::string dir;
  if (auto v = env_nonempty("VORN_CONFIG_DIR")) {
    dir = *v;
  } else {
    dir = path_join(xdg_home("XDG_CONFIG_HOME", ".config"), "vorn");
  }
  if (create) ensure_dir(dir);
  return dir;
}

std::string get_cache_dir(bool create) {
  std::string dir;
  if (auto v = env_nonempty("VORN_CACHE_DIR")) {
    dir = *v;
  } else {
    dir = path_join(xdg_home("XDG_CACHE_HOME", ".cache"), "vorn");
  }
  if (create) {
    // The directory has to be there before the tag can be written into it.
    ensure_dir(dir);
    ensure_cache_tag(dir);
  }
  return dir;
}

std::string get_keys_dir(bool create) {
  std::string dir;
  if (auto v = env_nonempty("VORN_KEYS_DIR")) {
    dir = *v;
  } else {
    // Passing `create` on also creates the configuration directory. With VORN_KEYS_DIR set, that
    // directory is not touched.
    dir = path_join(get_config_dir(create), "keys");
  }
  if (create) ensure_dir(dir);
  return dir;
}

std::string get_security_dir(const std::optional<std::string>& repository_id, bool create) {
  std::string dir;
  if (auto v = env_nonempty("VORN_SECURITY_DIR")) {
    dir = *v;
  } else {
    dir = path_join(get_config_dir(create), "security");
  }
  if (repository_id) {
    // Allowing only hex digits keeps the id a single component below `dir`; path_join would return
    // an id starting with "/" unchanged and drop `dir`.
    if (repository_id->empty() || repository_id->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      throw std::invalid_argument("repository id is not hexadecimal: " + *repository_id);
    }
    dir = path_join(dir, *repository_id);
  }
  if (create) ensure_dir(dir);
  return dir;
}

// Tries the directory itself first and climbs only on ENOENT. For /a/b/c with only /a present, c
// fails, b is created, then c is tried again. `mode` applies to the parents created on the way as
// well. An existing directory is fine, also through a symbolic link, but any other existing file
// raises EEXIST. With `pretty_deadly`, a SystemError becomes an Error carrying just its message.
void ensure_dir(const std::string& path, mode_t mode, bool pretty_deadly) {
  FileSystem& fs = current_fs();
  // Creates `p`; on ENOENT creates its parents first.
  auto make = [&](auto&& self, const std::string& p) -> void {
    try {
      fs.mkdir(p, mode);
      return;
    } catch (const SystemError& e) {
      if (e.errnum() == EEXIST) {
        struct stat st = fs.stat(p, true);
        if (S_ISDIR(st.st_mode)) return;
        throw;
      }
      if (e.errnum() != ENOENT) throw;
    }
    std::string parent = path_dirname(p);
    // Ends the climb: there is nothing further up that could be created, so the ENOENT is reported
    // for `p`.
    if (parent == p || parent == "." || parent == "/") throw SystemError(ENOENT, p);
    self(self, parent);
    try {
      fs.mkdir(p, mode);
    } catch (const SystemError& e) {
      // created meanwhile by someone else: fine if it is a directory
      if (e.errnum() != EEXIST || !S_ISDIR(fs.stat(p, true).st_mode)) throw;
    }
  };
  try {
    // Without this, path_dirname("a/b/") would return "a/b", the same directory, as the parent.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    make(make, p);
  } catch (const SystemError& e) {
    if (pretty_deadly) throw Error(e.os_message());
    throw;
  }
}

std::string cache_tag_contents() {
  return std::string(CACHE_TAG_CONTENTS) +
         "\n"
         "# This file is a cache directory tag created by Vorn.\n"
         "# For information about cache directory tags, see:\n"
         "#       https://bford.info/cachedir/\n";
}

// ---------------------------------------------------------------------------
// Tags

bool dir_is_cachedir(const std::string& path, int dir_fd) {
  FileSystem& fs = current_fs();
  try {
    // Non-blocking, so that a FIFO named like the tag cannot hang the walk;
    // without updating the tag's access time, like every read of the walk.
    const std::string name(CACHE_TAG_NAME);
    int fd = os_open(O_RDONLY | O_NONBLOCK | O_NOCTTY, path_join(path, name), dir_fd, name, /*noatime=*/true);
    UniqueFd guard(fd, fs);
    return read_full(fs, fd, CACHE_TAG_CONTENTS.size()) == CACHE_TAG_CONTENTS;
  } catch (const SystemError&) {
    return false;
  }
}

// Returns the names of the tags found, the cache tag first; an empty result means the directory is
// not tagged. For `exclude_if_present` mere existence is enough, and since stat follows links, a
// dangling symbolic link does not count.
std::vector<std::string> dir_is_tagged(const std::string& path, bool exclude_caches,
                                       const std::vector<std::string>& exclude_if_present, int dir_fd) {
  std::vector<std::string> tags;
  if (exclude_caches && dir_is_cachedir(path, dir_fd)) tags.emplace_back(CACHE_TAG_NAME);
  FileSystem& fs = current_fs();
  for (const auto& name : exclude_if_present) {
    try {
      if (dir_fd >= 0) {
        fs.stat(name, true, dir_fd);
      } else {
        fs.stat(path_join(path, name), true);
      }
      tags.push_back(name);
    } catch (const SystemError&) {
    }
  }
  return tags;
}

// ---------------------------------------------------------------------------
// Archived paths

std::string make_path_safe(const std::string& path) {
  std::size_t i = 0;
  for (;;) {
    if (i < path.size() && path[i] == '/') {
      while (i < path.size() && path[i] == '/') ++i;
    } else if (path.compare(i, 3, "../") == 0) {
      // Skips just the two dots and leaves the slashes to the loop below. "/../../etc/x" shrinks
      // to "../../etc/x", then "../etc/x", then "etc/x".
      i += 2;
      while (i < path.size() && path[i] == '/') ++i;
    } else {
      break;
    }
  }
  std::string out = path.substr(i);
  return out.empty() ? "." : out;
}

// Everything before the first "/./" is the prefix to strip: "/srv/./data" gives "/srv/". The
// search starts at index 1, so a path that merely begins with "/./" has no prefix from that spot.
std::optional<std::string> get_strip_prefix(const std::string& path) {
  std::size_t pos = path.find("/./", 1);
  if (pos == std::string::npos) return std::nullopt;
  std::string prefix = normpath_lexical(path.substr(0, pos));
  // normpath_lexical never returns an empty string, so back() is valid. The root already ends in a
  // slash and must not get a second one.
  if (prefix.back() != '/') prefix += '/';
  return prefix;
}

// Directories, symbolic links and sockets are the types that give false.
bool hardlinkable(mode_t mode) { return S_ISREG(mode) || S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode); }

// ---------------------------------------------------------------------------
// Listing, open and stat

std::vector<DirEntry> scandir_inorder(const std::string& path) {
  return sort_inorder(current_fs().list_dir(path), path, -1);
}

std::vector<DirEntry> scandir_inorder(int dir_fd) {
  // The "<FD n>" text only labels log messages; missing inodes are looked up through the
  // descriptor.
  return sort_inorder(current_fs().list_dir(dir_fd), "<FD " + std::to_string(dir_fd) + ">", dir_fd);
}

// Opens `name` relative to `parent_fd` when both are given, otherwise `path`. `noatime` is a wish,
// not a demand: if the system refuses the flag, the file is opened again without it, and an error
// from that second attempt goes to the caller.
int os_open(int flags, const std::string& path, int parent_fd, const std::string& name, bool noatime) {
  bool relative = parent_fd >= 0 && !name.empty();
  const std::string& fname = relative ? name : path;
  int dir_fd = relative ? parent_fd : AT_FDCWD;
  FileSystem& fs = current_fs();
  if (!noatime) return fs.open(fname, flags, 0, dir_fd);
  try {
    return fs.open(fname, flags | O_NOATIME_FLAG, 0, dir_fd);
  } catch (const SystemError& e) {
    if (e.errnum() == EPERM || e.errnum() == EACCES) {
      // Only the owner (or a privileged process) may use O_NOATIME.
      if (O_NOATIME_FLAG == 0) throw;
    } else if (e.errnum() == EROFS && workaround_enabled("retry_erofs")) {
      // Some read-only file systems refuse O_NOATIME with EROFS.
    } else {
      throw;
    }
  }
  return fs.open(fname, flags & ~O_NOATIME_FLAG, 0, dir_fd);
}

struct stat os_stat(const std::string& path, int parent_fd, const std::string& name, bool follow_symlinks) {
  if (parent_fd >= 0 && !name.empty()) return current_fs().stat(name, follow_symlinks, parent_fd);
  return current_fs().stat(path, follow_symlinks);
}

// ---------------------------------------------------------------------------
// Deleting

void secure_erase(const std::string& path, bool avoid_collateral_damage) {
  // Overwrites a regular file with random bytes, flushes it and then removes it. Other file types
  // are just unlinked, and so is a file with several hard links when `avoid_collateral_damage` is
  // set, because overwriting would also destroy the content seen under its other names.
  FileSystem& fs = current_fs();
  struct stat st = fs.stat(path, false);
  if (!S_ISREG(st.st_mode) || (avoid_collateral_damage && st.st_nlink > 1)) {
    fs.unlink(path);
    return;
  }
  // Opened without O_TRUNC, since truncating would release the old blocks instead of writing over
  // them.
  UniqueFd fd(fs.open(path, O_WRONLY | O_NOFOLLOW), fs);
  off_t remaining = fs.fstat(fd.get()).st_size;
  std::string block;
  while (remaining > 0) {
    // Works in blocks of at most 1 MiB to bound memory: a file of 2.5 MiB takes two full blocks
    // and one of half that size.
    std::size_t n = static_cast<std::size_t>(std::min<off_t>(remaining, 1 << 20));
    block.resize(n);
    fill_random(block.data(), n);
    write_all(fs, fd.get(), block, path);
    remaining -= static_cast<off_t>(n);
  }
  try {
    // The flush must come before the unlink, because the kernel need not write out cached data of
    // a file that is already gone.
    fs.fsync(fd.get());
    fd.close();
  } catch (const SystemError& e) {
    // Errors on a bare descriptor may carry no file name, so the path is added for the message.
    if (e.filename().empty()) throw SystemError(e.errnum(), path, e.strerror_text());
    throw;
  }
  fs.unlink(path);
}

void safe_unlink(const std::string& path) {
  FileSystem& fs = current_fs();
  try {
    fs.unlink(path);
    return;
  } catch (const SystemError& e) {
    if (e.errnum() != ENOSPC) throw;
    // Kept because the attempt below may fail with an error of its own, while the caller should
    // see the first one.
    std::exception_ptr original = std::current_exception();
    // A full file system (btrfs, say) may need space to delete; freeing the
    // file's blocks first usually helps. Only for a sole link to a regular
    // file: truncating a file that has other names would destroy their data.
    bool truncated = false;
    try {
      struct stat st = fs.stat(path, false);
      if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
        UniqueFd fd(fs.open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK), fs);
        fs.ftruncate(fd.get(), 0);
        fd.close();
        truncated = true;
      }
    } catch (const SystemError&) {
    }
    if (!truncated) std::rethrow_exception(original);
  }
  // Reached only after a successful truncation. If this unlink fails as well, its error goes to
  // the caller and the file remains, but empty.
  fs.unlink(path);
}

// ---------------------------------------------------------------------------
// dash_open

DashFile& DashFile::operator=(DashFile&& o) noexcept {
  // Closes the stream held so far if it is owned, then takes over the other one. Clearing o.f_
  // keeps the stream from being closed twice.
  if (this != &o) {
    if (f_ && owned_) std::fclose(f_);
    f_ = o.f_;
    owned_ = o.owned_;
    o.f_ = nullptr;
  }
  return *this;
}

// Errors are ignored here, so a writer that must know whether its data got out has to call close()
// first.
DashFile::~DashFile() {
  if (f_ == nullptr) return;
  if (owned_) {
    std::fclose(f_);
  } else {
    std::fflush(f_);
  }
}

void DashFile::close() {
  if (f_ == nullptr) return;
  std::FILE* f = f_;
  // Cleared before fclose, because the stream is unusable afterwards even if fclose fails. A
  // second close() and the destructor then do nothing.
  f_ = nullptr;
  if (owned_) {
    if (std::fclose(f) != 0) throw_errno(errno, "");
  } else if (std::fflush(f) != 0) {
    throw_errno(errno, "");
  }
}

DashFile dash_open(const std::string& path, const std::string& mode) {
  bool reading = mode.find('r') != std::string::npos;
  bool writing = mode.find_first_of("wax") != std::string::npos;
  // Exactly one direction is allowed: "rb" and "w" pass, while "rw", "r+" and "b" are rejected.
  if (mode.find('+') != std::string::npos || reading == writing ||
      mode.find_first_not_of("rwaxbt") != std::string::npos) {
    throw std::invalid_argument("dash_open: unsupported mode '" + mode + "'");
  }
  // The standard streams are not owned, so DashFile flushes them but leaves them open for the rest
  // of the process.
  if (path == "-") return DashFile(reading ? stdin : stdout, false);
  std::string m;
  for (char c : mode) {
    if (c != 't') m += c;  // text and binary are the same on POSIX
  }
  m += 'e';  // close-on-exec
  std::FILE* f = std::fopen(path.c_str(), m.c_str());
  if (f == nullptr) throw_errno(errno, path);
  return DashFile(f, true);
}

// ---------------------------------------------------------------------------
// mkstemp_mode

TempFile mkstemp_mode(const std::string& suffix, const std::string& prefix, const std::string& dir, mode_t mode) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  static constexpr int kAttempts = 100;
  std::string d = dir;
  if (d.empty()) d = env_nonempty("TMPDIR").value_or("/tmp");
  // A relative directory is made absolute, so the returned path stays valid if the process later
  // changes its working directory.
  if (d[0] != '/') {
    std::vector<char> cwd(4096);
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      // ERANGE means the buffer was too small, so it doubles from 4096 to 8192 and so on; other
      // errors are final.
      if (errno != ERANGE) throw_errno(errno, ".");
      cwd.resize(cwd.size() * 2);
    }
    d = path_join(cwd.data(), d);
  }
  d = normpath_lexical(d);
  FileSystem& fs = current_fs();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    unsigned char rnd[8];
    fill_random(reinterpret_cast<char*>(rnd), sizeof rnd);
    std::string name = prefix;
    // sizeof counts the closing NUL, hence the -1, which leaves 37 characters. A random byte of 40
    // gives 40 % 37 = 3, the letter "d".
    for (unsigned char r : rnd) name += kChars[r % (sizeof kChars - 1)];
    name += suffix;
    std::string full = path_join(d, name);
    try {
      // O_EXCL makes the check and the creation one step, so an existing file is never opened;
      // EEXIST just leads to a new name. The caller receives the open descriptor along with the
      // path and has to close it.
      int fd = fs.open(full, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
      return TempFile{fd, full};
    } catch (const SystemError& e) {
      if (e.errnum() != EEXIST) throw;
    }
  }
  throw SystemError(EEXIST, "", "No usable temporary file name found");
}

// ---------------------------------------------------------------------------
// umount

int umount(const std::string& mountpoint) {
  std::vector<std::string> env;
  for (const auto& [key, value] : prepare_subprocess_env(true)) env.push_back(key + "=" + value);
  // Moves on to the next helper only when the program was not found. A helper that ran and failed
  // has given the answer, and its exit status is recorded with set_ec and returned.
  int rc = spawn_and_wait({"fusermount", "-u", mountpoint}, env);
  // libfuse 3 systems may only have the renamed helper.
  if (rc == -ENOENT) rc = spawn_and_wait({"fusermount3", "-u", mountpoint}, env);
  if (rc == -ENOENT) rc = spawn_and_wait({"umount", mountpoint}, env);
  if (rc < 0) throw SystemError(-rc, "umount");
  set_ec(rc);
  return rc;
}

}  // namespace vorn
