/*
 * Runs file-system operations under a named guard and turns an OsError that leaves one into a
 * backup error chosen by its errno. The one global backup_io holds the name of the operation in
 * progress, and the chunk source and OsOpen both go through it, so their failures reach the caller
 * in the same form.
 */
#include "archive/backup_io.h"

#include <cerrno>

#include "platform/fsio.h"

namespace vorn {

BackupIO backup_io;

void throw_backup_error(std::string op, const OsError& os_error) {
  switch (os_error.errnum()) {
    case EPERM:
    case EACCES:
    case EBUSY:
      throw BackupPermissionError(std::move(op), os_error);
    case ENOENT:
      throw BackupFileNotFoundError(std::move(op), os_error);
    case EIO:
      throw BackupIOError(std::move(op), os_error);
    default:
      throw BackupOSError(std::move(op), os_error);
  }
}

ChunkSource backup_io_iter(ChunkSequence seq) {
  // The source owns its copy of the sequence, and mutable lets next() advance that copy from call
  // to call. The guard is entered anew for each chunk.
  return [seq]() mutable { return backup_io("read", [&] { return seq.next(); }); };
}

bool is_special(mode_t mode) { return S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode); }

const struct stat& stat_update_check(const struct stat& old, const struct stat& current) {
  if ((old.st_mode & S_IFMT) != (current.st_mode & S_IFMT))
    throw BackupRaceConditionError("file type changed (race condition), skipping file");
  if (old.st_ino != current.st_ino)
    throw BackupRaceConditionError("file inode changed (race condition), skipping file");
  return current;
}

OsOpen::OsOpen(int flags, const std::string& path, int parent_fd, const std::string& name, bool noatime,
               std::string_view op) {
  fd_ = backup_io(op, [&] { return os_open(flags, path, parent_fd, name, noatime); });
}

OsOpen::~OsOpen() {
  if (fd_ < 0) return;
  try {
    platform::current_fs().close(fd_);
  } catch (...) {
    // Nothing was written through this descriptor; a failing close loses
    // nothing.
  }
}

}  // namespace vorn
