// Writing a tar stream in GNU format (long names and link names as GNU
// long-name members, numbers too large for octal fields in base 256).
//
// The stream is written through the file-system seam (platform/fsio.h),
// so that a full disk or an I/O error can be injected; a failed write ends
// the writer with that very SystemError.
//
// Single-threaded; the descriptor must outlive the writer, which does not
// close it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "archive/tar_reader.h"

struct archive;
struct archive_entry;

namespace vorn {

class TarWriter {
 public:
  // Writes to `fd` in records of 10240 bytes. With `path` (the file `fd`
  // writes to) a failed write is that file's SystemError; without (a pipe),
  // Error "tar stream: ...". Throws Error "tar stream: ..." when the writer
  // cannot be set up.
  explicit TarWriter(int fd, std::string path = {});
  // Without close() (a failed export) nothing more is written.
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Starts a member: its header is written from `member` (type, name, link
  // name, permission and set-id bits, owner numbers and names, mtime in
  // whole seconds, device numbers, and for regular members the size; the
  // content then follows through write_data). Throws the SystemError of a
  // failed write to the named file (see the constructor), Error "tar
  // stream: ..." for other failures of the writer.
  void begin(const TarMember& member);
  // Content of the current regular member; at most its header's size is
  // taken. Throws like begin().
  void write_data(std::string_view data);
  // Ends the current member; missing content is filled with zeros.
  void end();
  // Writes the end-of-archive blocks and fills the last record.
  void close();

 private:
  // What the write callback needs; it keeps the failure of a write (or a
  // signal's exception raised inside it) for check_sink() to pass on, since
  // nothing may be thrown through the library.
  struct Sink {
    int fd;
    std::string path;
    std::exception_ptr error;
    // Drop everything (the end of a failed export).
    bool discard = false;
  };
  [[noreturn]] void fail();
  // Throws the failure of a write the last call made.
  void check_sink();
  static ssize_t write_block(struct archive* a, void* client, const void* buf, size_t n);
  std::unique_ptr<Sink> sink_;
  struct archive* a_ = nullptr;
  struct archive_entry* entry_ = nullptr;
  bool closed_ = false;
};

}  // namespace vorn
