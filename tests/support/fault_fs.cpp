/*
 * Wraps another file system, inner_, and lets a test make chosen operations fail or stop
 * everything as if the process had died. Each operation takes mutex_, passes a description to
 * before(), which logs it and may throw, and then calls inner_. Writes and syncs also end in
 * after(), which carries out a planned crash. open_ tracks the path of each descriptor opened here
 * and, for writable files, the length last synced, so that a crash can take back unsynced data.
 */
#include "support/fault_fs.h"

#include <unistd.h>

#include "helpers/errors.h"

namespace vorn::testing {

const char* fs_op_name(FsOp op) {
  switch (op) {
    case FsOp::Open: return "open";
    case FsOp::Close: return "close";
    case FsOp::Read: return "read";
    case FsOp::Write: return "write";
    case FsOp::Seek: return "seek";
    case FsOp::Sync: return "sync";
    case FsOp::Truncate: return "truncate";
    case FsOp::Rename: return "rename";
    case FsOp::Link: return "link";
    case FsOp::Unlink: return "unlink";
    case FsOp::Mkdir: return "mkdir";
    case FsOp::Rmdir: return "rmdir";
    case FsOp::Stat: return "stat";
    case FsOp::FreeSpace: return "free_space";
    case FsOp::ListDir: return "list_dir";
  }
  return "?";
}

// Counts only calls that match both op and path_filter, from the moment the rule is added, and
// fails once: with n = 2 the first passes, the second throws err and the third passes again. An
// empty filter matches every path.
void FaultFs::fail_nth(FsOp op, int n, int err, std::string path_filter) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{op, n, err, std::move(path_filter)});
}

// An n of 0 marks a rule that fires on each match and is never spent.
void FaultFs::fail_always(FsOp op, int err, std::string path_filter) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{op, 0, err, std::move(path_filter)});
}

// Replaces an earlier plan and restarts the count, so n counts from this call on.
void FaultFs::crash_after(FsOp op, int n, bool drop_unsynced) {
  std::lock_guard lock(mutex_);
  crash_op_ = op;
  crash_n_ = n;
  crash_seen_ = 0;
  crash_drop_ = drop_unsynced;
}

// Includes calls that were made to fail, since before() logs them first.
int FaultFs::count(FsOp op) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& c : calls_) n += c.op == op;
  return n;
}

std::vector<std::string> FaultFs::call_log() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    std::string line = fs_op_name(c.op);
    if (c.op == FsOp::Sync && c.data_only) line = "datasync";
    line += " " + c.path;
    if (c.op == FsOp::Rename || c.op == FsOp::Link) line += " -> " + c.path2;
    if (c.op == FsOp::Write || c.op == FsOp::Read || c.op == FsOp::Truncate) line += " " + std::to_string(c.size);
    out.push_back(line);
  }
  return out;
}

std::string FaultFs::path_of(int fd) const {
  auto it = open_.find(fd);
  return it == open_.end() ? std::string() : it->second.path;
}

// Gives names for the log and the filters only; inner_ receives the original path and dir_fd. With
// dir_fd opened as /r/data, the path 0/17 becomes /r/data/0/17. A descriptor not in open_ leaves
// the path as it is.
std::string FaultFs::resolve(const std::string& path, int dir_fd) const {
  if (dir_fd == AT_FDCWD || (!path.empty() && path[0] == '/')) return path;
  std::string base = path_of(dir_fd);
  if (base.empty()) return path;
  return path == "." ? base : base + "/" + path;
}

void FaultFs::before(const FsCall& call) {
  if (crashed_) throw SimulatedCrash();
  calls_.push_back(call);
  // The first rule that fires throws, so the rules after it do not count this call.
  for (auto& r : rules_) {
    if (r.spent || r.op != call.op) continue;
    if (!r.filter.empty() && call.path.find(r.filter) == std::string::npos &&
        call.path2.find(r.filter) == std::string::npos) {
      continue;
    }
    ++r.seen;
    if (r.n == 0) throw SystemError(r.err, call.path);
    if (r.seen == r.n) {
      r.spent = true;
      throw SystemError(r.err, call.path);
    }
  }
  // Asked only when no rule fired; 0 lets the call go ahead.
  if (injector_) {
    int err = injector_(call);
    if (err != 0) throw SystemError(err, call.path);
  }
}

void FaultFs::after(FsOp op) {
  if (!crash_op_ || *crash_op_ != op) return;
  if (++crash_seen_ < crash_n_) return;
  crashed_ = true;
  for (auto& [fd, f] : open_) {
    // Only the length is put back: 100 bytes synced and 50 appended leaves 100. Errors are
    // swallowed so that the remaining descriptors are still handled.
    if (crash_drop_ && f.writable && f.dirty) {
      try {
        inner_.ftruncate(fd, f.synced_size);
      } catch (...) {
      }
    }
    try {
      inner_.close(fd);
    } catch (...) {
    }
  }
  open_.clear();
  throw SimulatedCrash();
}

void FaultFs::synced(int fd) {
  auto it = open_.find(fd);
  if (it == open_.end()) return;
  it->second.dirty = false;
  // Asks inner_ directly, so this fstat is neither logged nor open to injected failures.
  it->second.synced_size = inner_.fstat(fd).st_size;
}

int FaultFs::open(const std::string& path, int flags, mode_t mode, int dir_fd) {
  std::lock_guard lock(mutex_);
  std::string full = resolve(path, dir_fd);
  before(FsCall{FsOp::Open, full, {}, flags, 0});
  int fd = inner_.open(path, flags, mode, dir_fd);
  OpenFile f;
  f.path = full;
  f.writable = (flags & O_ACCMODE) != O_RDONLY;
  // What the file held when opened counts as synced; with O_TRUNC nothing does.
  if (f.writable) f.synced_size = (flags & O_TRUNC) ? 0 : inner_.fstat(fd).st_size;
  open_[fd] = f;
  return fd;
}

void FaultFs::close(int fd) {
  std::lock_guard lock(mutex_);
  try {
    before(FsCall{FsOp::Close, path_of(fd)});
  } catch (const SystemError&) {
    // Like the real call: the descriptor is gone even when close fails.
    open_.erase(fd);
    inner_.close(fd);
    throw;
  }
  open_.erase(fd);
  inner_.close(fd);
}

std::size_t FaultFs::read(int fd, void* buf, std::size_t count) {
  std::lock_guard lock(mutex_);
  before(FsCall{FsOp::Read, path_of(fd), {}, 0, count});
  return inner_.read(fd, buf, count);
}

std::size_t FaultFs::pread(int fd, void* buf, std::size_t count, off_t offset) {
  std::lock_guard lock(mutex_);
  before(FsCall{FsOp::Read, path_of(fd), {}, 0, count});
  return inner_.pread(fd, buf, count, offset);
}

std::size_t FaultFs::write(int fd, const void* buf, std::size_t count) {
  std::lock_guard lock(mutex_);
  before(FsCall{FsOp::Write, path_of(fd), {}, 0, count});
  // A max_write_ of 0 means no limit. Otherwise the caller gets a short write, while the log keeps
  // the size asked for.
  if (max_write_ && count > max_write_) count = max_write_;
  std::size_t n = inner_.write(fd, buf, count);
  // Marked before after() runs, or a crash on this very write would keep its bytes.
  if (auto it = open_.find(fd); it != open_.end()) it->second.dirty = true;
  after(FsOp::Write);
  return n;
}

std::size_t FaultFs::pwrite(int fd, const void* buf, std::size_t count, off_t offset) {
  std::lock_guard lock(mutex_);
  before(FsCall{FsOp::Write, path_of(fd), {}, 0, count});
  if (max_write_ && count > max_write_) count = max_write_;
  std::size_t n = inner_.pwrite(fd, buf, count, offset);
  if (auto it = open_.find(fd); it != open_.end()) it->second.dirty = true;
  after(FsOp::Write);
  return n;
}

off_t FaultFs::lseek(int fd, off_t offset, int whence) {
  std::lock_guard lock(mutex_);
  before(FsCall{FsOp::Seek, path_of(fd)});
  return inner_.lseek(fd, offset, whence);
}

void FaultFs::fsync(int fd) {
  std::lock_guard lock(mutex_);
  before(FsCall{FsOp::Sync, path_of(fd)});
  inner_.fsync(fd);
  // The new length must be recorded before after(), so that a crash right after the sync keeps the
  // data. A failure injected in before() skips this and leaves a dirty file dirty.
  synced(fd);
  after(FsOp::Sync);
}

void FaultFs::fdatasync(int fd) {
  std::lock_guard lock(mutex_);
  FsCall call{FsOp::Sync, path_of(fd)};
  // Rules, crashes and count() treat this as a Sync like any other; call_log() shows it as
  // datasync.
  call.data_only = true;
  before(call);
  inner_.fdatasync(fd);
  synced(fd);
  after(FsOp::Sync);
}

void FaultFs::ftruncate(int fd, off_t length) {
  std::lock_guard lock(mutex_);
  before(FsCall{FsOp::Truncate, path_of(fd), {}, 0, static_cast<std::size_t>(length)});
  inner_.ftruncate(fd, length);
  // synced_size stays as it was, since the new length does not count as durable until the next
  // sync.
  if (auto it = open_.find(fd); it != open_.end()) it->second.dirty = true;
}

void FaultFs::rename(const std::string& from, const std::string& to, int dir_fd) {
  std::lock_guard lock(mutex_);
  // A filter may match either name. Descriptors already open keep the path they were opened with
  // in open_.
  before(FsCall{FsOp::Rename, resolve(from, dir_fd), resolve(to, dir_fd)});
  inner_.rename(from, to, dir_fd);
}

void FaultFs::link(const std::string& from, const std::string& to, int dir_fd) {
  std::lock_guard lock(mutex_);
  before(FsCall{FsOp::Link, resolve(from, dir_fd), resolve(to, dir_fd)});
  inner_.link(from, to, dir_fd);
}

void FaultFs::unlink(const std::string& path, int dir_fd) {
  std::lock_guard lock(mutex_);
  before(FsCall{FsOp::Unlink, resolve(path, dir_fd)});
  inner_.unlink(path, dir_fd);
}

void FaultFs::mkdir(const std::string& path, mode_t mode, int dir_fd) {
  std::lock_guard lock(mutex_);
  before(FsCall{FsOp::Mkdir, resolve(path, dir_fd)});
  inner_.mkdir(path, mode, dir_fd);
}

void FaultFs::rmdir(const std::string& path, int dir_fd) {
  std::lock_guard lock(mutex_);
  before(FsCall{FsOp::Rmdir, resolve(path, dir_fd)});
  inner_.rmdir(path, dir_fd);
}

struct stat FaultFs::stat(const std::string& path, bool follow_symlinks, int dir_fd) {
  std::lock_guard lock(mutex_);
  before(FsCall{FsOp::Stat, resolve(path, dir_fd)});
  return inner_.stat(path, follow_symlinks, dir_fd);
}

struct stat FaultFs::fstat(int fd) {
  std::lock_guard lock(mutex_);
  before(FsCall{FsOp::Stat, path_of(fd)});
  return inner_.fstat(fd);
}

platform::FreeSpace FaultFs::free_space(const std::string& path) {
  std::lock_guard lock(mutex_);
  before(FsCall{FsOp::FreeSpace, path});
  platform::FreeSpace fs = inner_.free_space(path);
  // Only the available space is replaced; anything else in fs stays as inner_ reported it.
  if (free_space_) fs.available = *free_space_;
  return fs;
}

std::vector<platform::DirEntry> FaultFs::list_dir(const std::string& path) {
  std::lock_guard lock(mutex_);
  before(FsCall{FsOp::ListDir, path});
  return inner_.list_dir(path);
}

std::vector<platform::DirEntry> FaultFs::list_dir(int dir_fd) {
  std::lock_guard lock(mutex_);
  before(FsCall{FsOp::ListDir, path_of(dir_fd)});
  return inner_.list_dir(dir_fd);
}

}  // namespace vorn::testing
