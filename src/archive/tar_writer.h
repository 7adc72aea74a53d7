// Writing a tar stream in GNU format (long names and link names as GNU
// long-name members, numbers too large for octal fields in base 256).
//
// Single-threaded; the descriptor must outlive the writer, which does not
// close it.
#pragma once

#include <cstdint>
#include <string_view>

#include "archive/tar_reader.h"

struct archive;
struct archive_entry;

namespace vorn {

class TarWriter {
 public:
  // Writes to `fd` in records of 10240 bytes. Throws Error "tar stream:
  // ..." when the writer cannot be set up.
  explicit TarWriter(int fd);
  // Without close() (a failed export) nothing more is written.
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Starts a member: its header is written from `member` (type, name, link
  // name, permission and set-id bits, owner numbers and names, mtime in
  // whole seconds, device numbers, and for regular members the size; the
  // content then follows through write_data). Throws Error "tar stream:
  // ..." on write failures.
  void begin(const TarMember& member);
  // Content of the current regular member; at most its header's size is
  // taken. Throws like begin().
  void write_data(std::string_view data);
  // Ends the current member; missing content is filled with zeros.
  void end();
  // Writes the end-of-archive blocks and fills the last record.
  void close();

 private:
  [[noreturn]] void fail() const;
  struct archive* a_ = nullptr;
  struct archive_entry* entry_ = nullptr;
  bool closed_ = false;
};

}  // namespace vorn
