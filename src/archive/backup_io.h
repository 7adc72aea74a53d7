// Turning operating-system failures met while reading one file-system
// object into per-object backup errors, and the small open/stat helpers
// the file-system processors share.
//
// The backup walk must not stop because one file cannot be read: every
// operating-system error raised while opening, taking the status of,
// reading, reading the link of, or reading the extended metadata of an
// object is replaced by a BackupError naming the operation that failed.
// The backup command turns each into a BackupWarning and the status "E" and
// goes on with the next object.
//
// Mapping of the error number (errno) to the kind thrown:
//   EPERM, EACCES, EBUSY  -> BackupPermissionError
//   ENOENT                -> BackupFileNotFoundError
//   EIO                   -> BackupIOError
//   anything else         -> BackupOSError
// All of them are BackupOSError (and BackupError); the operation name is
// kept in op() and appears in the message ("open: [Errno 2] ...").
//
// Operation names in use: "open", "dir_open", "fstat", "fstat2", "stat",
// "read", "readlink", "flags", "scandir", "extended stat (flags)",
// "extended stat (xattrs)", "extended stat (ACLs)".
//
// Single-threaded, like the program.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "chunker.h"
#include "helpers/errors.h"
#include "helpers/fs.h"

namespace vorn {

// Throws the backup error kind for `os_error` (table above), carrying `op`.
[[noreturn]] void throw_backup_error(std::string op, const OsError& os_error);

// The process-wide guard (`backup_io`). Calling it with an operation name
// and a function runs the function; an OsError (SystemError, and kinds such
// as BufferMemoryLimitExceeded that are OS errors too) leaving it is
// replaced by the backup error for that operation. Everything else (backup
// errors of inner guards included) passes unchanged. The name of the
// operation in progress is kept for diagnostics (op()).
//
//   int fd = backup_io("open", [&] { return os_open(...); });
class BackupIO {
 public:
  template <typename F>
  decltype(auto) operator()(std::string_view op, F&& fn) {
    Scope scope(*this, op);
    try {
      return std::forward<F>(fn)();
    } catch (const OsError& e) {
      throw_backup_error(std::string(op), e);
    }
  }

  // The operation of the innermost guard in progress ("" outside any).
  const std::string& op() const { return op_; }

 private:
  // Sets the operation name for the duration of one call and restores the
  // outer one afterwards (guards may nest).
  class Scope {
   public:
    Scope(BackupIO& io, std::string_view op) : io_(io), saved_(std::exchange(io.op_, std::string(op))) {}
    ~Scope() { io_.op_ = std::move(saved_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    BackupIO& io_;
    std::string saved_;
  };
  std::string op_;
};

extern BackupIO backup_io;

// A producer of chunks: the next chunk, or nothing at the end. The chunk's
// data view is valid until the next call.
using ChunkSource = std::function<std::optional<Chunk>()>;

// The chunks of `seq`, each one produced inside backup_io("read"), so that a
// read failure of the input becomes a backup error. The chunker behind the
// sequence must outlive the returned source.
ChunkSource backup_io_iter(ChunkSequence seq);

// True for block devices, character devices and FIFOs.
bool is_special(mode_t mode);

// Compares the status taken by name before processing (`old`) with the one
// taken from the opened object (`current`) and returns `current`. Throws
// BackupRaceConditionError("file type changed (race condition), skipping
// file") when the file type differs and BackupRaceConditionError("file inode
// changed (race condition), skipping file") when the inode number differs:
// the object at that name was replaced while we looked at it.
const struct stat& stat_update_check(const struct stat& old, const struct stat& current);

// A scoped open through os_open inside backup_io(op): relative to
// `parent_fd` by `name` when both are given, else by `path`; with `noatime`
// the access time is left alone where the system allows. The descriptor is
// closed when the object is destroyed (close failures of a read-only
// descriptor are ignored). Throws the backup errors of backup_io.
class OsOpen {
 public:
  OsOpen(int flags, const std::string& path, int parent_fd = -1, const std::string& name = {}, bool noatime = false,
         std::string_view op = "open");
  ~OsOpen();
  OsOpen(const OsOpen&) = delete;
  OsOpen& operator=(const OsOpen&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace vorn
