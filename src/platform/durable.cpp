#include "platform/durable.h"

#include <fcntl.h>

#include <cerrno>
#include <stdexcept>

#include "helpers/errors.h"
#include "helpers/fs.h"
#include "platform/fsio.h"

namespace vorn::platform {

namespace {

// Writes are collected up to this size before they go to the system.
constexpr std::size_t kWriteBuffer = 64 * 1024;

// Rethrows a descriptor-level SystemError with the file's path.
[[noreturn]] void rethrow_with_path(const SystemError& e, const std::string& path) {
  if (e.filename().empty()) throw SystemError(e.errnum(), path, e.strerror_text());
  throw e;
}

}  // namespace

void sync_dir(const std::string& path) {
  FileSystem& fs = current_fs();
  UniqueFd fd(fs.open(path, O_RDONLY | O_DIRECTORY), fs);
  try {
    fs.fsync(fd.get());
  } catch (const SystemError& e) {
    // Some file systems cannot sync directories; their entries are as
    // durable as they get.
    if (e.errnum() != EINVAL) rethrow_with_path(e, path);
  }
  try {
    fd.close();
  } catch (const SystemError& e) {
    rethrow_with_path(e, path);
  }
}

void fdatasync(int fd) { current_fs().fdatasync(fd); }

void safe_fadvise(int fd, off_t offset, off_t len, int advice) {
#if defined(POSIX_FADV_DONTNEED)
  (void)::posix_fadvise(fd, offset, len, advice);
#else
  (void)fd, (void)offset, (void)len, (void)advice;
#endif
}

// ---------------------------------------------------------------------------
// SyncFile

SyncFile::SyncFile(std::string path) : path_(std::move(path)) {
  fd_ = current_fs().open(path_, O_WRONLY | O_CREAT | O_EXCL, 0666);
}

SyncFile::SyncFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

SyncFile::~SyncFile() {
  if (closed()) return;
  try {
    close();
  } catch (...) {
    abandon();
  }
}

void SyncFile::write(std::string_view data) {
  if (closed()) throw std::logic_error("SyncFile::write on a closed file");
  if (buffer_.size() + data.size() <= kWriteBuffer) {
    buffer_.append(data);
    return;
  }
  flush();
  if (data.size() >= kWriteBuffer) {
    write_through(data);
  } else {
    buffer_.assign(data);
  }
}

void SyncFile::flush() {
  if (buffer_.empty()) return;
  // Whatever happens, the buffered bytes are handed to the system only once:
  // after a failure the file content is unknown anyway and the caller is
  // expected to give the file up.
  std::string pending;
  pending.swap(buffer_);
  write_through(pending);
}

void SyncFile::write_through(std::string_view data) {
  write_all(current_fs(), fd_, data, path_);
  not_started_ += data.size();
  constexpr std::size_t WRITE_BEHIND = 8u << 20;
  if (not_started_ < WRITE_BEHIND) return;
  not_started_ = 0;
#if defined(SYNC_FILE_RANGE_WRITE)
  // Only a hint: starts write-out of the dirty pages without waiting for
  // it. Durability still comes from sync() alone.
  (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

void SyncFile::sync() {
  if (closed()) throw std::logic_error("SyncFile::sync on a closed file");
  flush();
  try {
    current_fs().fdatasync(fd_);
  } catch (const SystemError& e) {
    rethrow_with_path(e, path_);
  }
  safe_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
}

void SyncFile::close(bool sync_directory) {
  if (closed()) return;
  FileSystem& fs = current_fs();
  try {
    sync();
  } catch (...) {
    abandon();
    throw;
  }
  int fd = fd_;
  fd_ = -1;
  try {
    fs.close(fd);
  } catch (const SystemError& e) {
    rethrow_with_path(e, path_);
  }
  if (sync_directory) sync_dir(path_dirname(path_));
}

void SyncFile::abandon() noexcept {
  buffer_.clear();
  if (closed()) return;
  int fd = fd_;
  fd_ = -1;
  try {
    current_fs().close(fd);
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// SaveFile

SaveFile::SaveFile(std::string path) : path_(std::move(path)), dir_(path_dirname(path_)) {
  TempFile tmp = mkstemp_mode(".tmp", path_basename(path_) + "-", dir_, 0666);
  tmp_path_ = tmp.name;
  file_ = std::make_unique<SyncFile>(tmp_path_, tmp.fd);
}

SaveFile::~SaveFile() { discard(); }

void SaveFile::discard() noexcept {
  if (done_) return;
  done_ = true;
  if (file_) {
    file_->abandon();
    file_.reset();
  }
  try {
    current_fs().unlink(tmp_path_);
  } catch (...) {
  }
}

void SaveFile::commit() {
  if (done_) throw std::logic_error("SaveFile::commit after commit or discard");
  try {
    // The temporary name needs no durable entry of its own: the directory
    // is synced once, after the rename, which makes the final name (for
    // the synced contents) durable.
    file_->close(/*sync_directory=*/false);
  } catch (...) {
    // The temp file may hold anything; it must not stay behind.
    discard();
    throw;
  }
  file_.reset();
  done_ = true;
  FileSystem& fs = current_fs();
  try {
    fs.rename(tmp_path_, path_);
  } catch (...) {
    try {
      fs.unlink(tmp_path_);
    } catch (...) {
    }
    try {
      sync_dir(dir_);
    } catch (...) {
    }
    throw;
  }
  sync_dir(dir_);
}

}  // namespace vorn::platform
