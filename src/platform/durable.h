// Durable and atomic file writing.
//
// SyncFile writes a new file so that what was written before each sync()
// reaches stable storage before anything written after it, and the file's
// directory entry is durable once close() returns. SaveFile replaces a file
// atomically: readers (and a crash) see either the old or the new content,
// never a mix or a truncated file.
//
// Both are scoped objects. C++ destructors must not throw, so the outcome of
// the scope is told explicitly: SyncFile::close() and SaveFile::commit()
// report failures by throwing; a destructor only cleans up (see each class).
//
// All file-system calls go through platform::current_fs(), so tests can
// inject failures.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace vorn::platform {

// Opens `path` read-only, syncs it, closes it. File systems that cannot sync
// directories (EINVAL) are tolerated; other failures throw SystemError.
void sync_dir(const std::string& path);

// Data-only sync of `fd` (a full sync where the system lacks fdatasync).
// Throws SystemError.
void fdatasync(int fd);

// Passes page-cache advice (POSIX_FADV_DONTNEED, ...) to the kernel; any
// failure is ignored, as the advice is only a hint.
void safe_fadvise(int fd, off_t offset, off_t len, int advice);

// A file written durably. Text and binary content are the same thing on
// POSIX, so there is a single byte-oriented write().
//
// Writes are buffered in memory; sync() and close() push them to the file.
class SyncFile {
 public:
  // Creates `path` exclusively (fails with SystemError EEXIST if it exists),
  // permission bits 0666 reduced by the umask.
  explicit SyncFile(std::string path);
  // Takes ownership of `fd`, an already open, writable descriptor of `path`
  // (it is closed by close() or the destructor).
  SyncFile(std::string path, int fd);
  // If close() was not called: flushes, syncs and closes on a best-effort
  // basis, ignoring failures (call close() to learn about them).
  ~SyncFile();
  SyncFile(const SyncFile&) = delete;
  SyncFile& operator=(const SyncFile&) = delete;

  // Appends `data`. Throws SystemError (with the path) when the system
  // refuses the data, now or when the buffer is flushed.
  void write(std::string_view data);
  // Everything written before this call becomes durable before anything
  // written after it: flush, data-sync, then tell the kernel the cached pages
  // are no longer needed.
  void sync();
  // sync(), close the descriptor (even when the sync failed; its error is
  // then rethrown), then sync the containing directory so that the new
  // directory entry is durable too (unless `sync_directory` is false: for
  // a temporary name that a rename replaces, the directory is synced after
  // the rename instead). Idempotent.
  void close(bool sync_directory = true);
  // Closes the descriptor without syncing and without reporting errors;
  // buffered data is dropped. For abandoning a file that is about to be
  // deleted.
  void abandon() noexcept;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  bool closed() const { return fd_ < 0; }

 private:
  void flush();
  // Hands `data` to the system; every WRITE_BEHIND bytes it asks the system
  // to start writing the file out, so that sync() finds little left to do
  // and a large file does not reach the disk all at once at the end.
  void write_through(std::string_view data);

  std::string path_;
  int fd_ = -1;
  std::string buffer_;
  std::size_t not_started_ = 0;
};

// Atomic replacement of `path`:
//
//   SaveFile f(path);          // temp file "BASENAME-RANDOM.tmp" beside path
//   f.write(data);             // or f.file().write(...)
//   f.commit();                // sync, rename over path, sync directory
//
// commit() either replaces the target with everything written or throws,
// leaving the target unchanged and deleting the temp file. (The one
// exception: when only the final directory sync fails, the rename has
// happened and the error is still thrown, as the replacement may not survive
// a crash.) If the object is
// destroyed without a successful commit() (an exception unwound the scope),
// the temp file is deleted and the target is left as it was.
//
// Several writers may save the same target at once: the last rename wins and
// no temp file is left behind.
class SaveFile {
 public:
  // Creates the temp file in the target's directory, mode 0666 before the
  // umask. Throws SystemError when it cannot be created.
  explicit SaveFile(std::string path);
  ~SaveFile();
  SaveFile(const SaveFile&) = delete;
  SaveFile& operator=(const SaveFile&) = delete;

  SyncFile& file() { return *file_; }
  void write(std::string_view data) { file_->write(data); }
  // See the class comment. Calling it twice is a programming error
  // (std::logic_error).
  void commit();
  // Drops the temp file now without touching the target. Idempotent.
  void discard() noexcept;

  const std::string& path() const { return path_; }
  const std::string& tmp_path() const { return tmp_path_; }

 private:
  std::string path_;
  std::string dir_;
  std::string tmp_path_;
  std::unique_ptr<SyncFile> file_;  // null after commit()/discard()
  bool done_ = false;
};

}  // namespace vorn::platform
