// Reading tar streams (GNU, POSIX ustar and PAX forms) member by member.
//
// The stream is untrusted input: every failure to parse it (truncation,
// bad header checksums, sizes that do not fit, malformed extended headers)
// is an Error naming what went wrong, never a crash; memory use is bounded
// by the reader's own buffers whatever sizes the headers claim. Names and
// link names are handed out as the raw bytes of the stream; making them
// safe is the caller's business.
//
// Single-threaded; the descriptor must outlive the reader, which does not
// close it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "chunker.h"

struct archive;

namespace vorn {

// One member's header, as the stream gives it.
struct TarMember {
  enum class Type { Regular, HardLink, Directory, Symlink, BlockDevice, CharDevice, Fifo, Other };
  Type type = Type::Other;
  // File-type bits of the member as the reader saw them (for messages
  // about unsupported types).
  mode_t type_bits = 0;
  std::string name;
  // Target of a symbolic or hard link.
  std::string linkname;
  // Permission bits including set-id and sticky bits.
  mode_t mode = 0;
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::string uname;
  std::string gname;
  // Modification time: seconds and nanoseconds within the second.
  std::int64_t mtime = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t size = 0;
  unsigned devmajor = 0;
  unsigned devminor = 0;
  // What the reader found odd but could read past (a malformed extended
  // header record it ignored, a text it could not convert); empty if none.
  std::string warning;
};

class TarReader {
 public:
  // Reads from `fd`. With `ignore_zeros`, zero-filled blocks inside the
  // stream do not end it, so that concatenated streams are read whole.
  TarReader(int fd, bool ignore_zeros);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next member's header (its content, if any, is then read with
  // data()), or false at the end of the stream. Content left unread of the
  // previous member is skipped. Throws Error "tar stream: ..." for a stream
  // that cannot be read.
  bool next(TarMember& member);

  // The content of the current member, until its end. Read failures throw
  // Error as next() does. Valid until the next call of next().
  InputStream& data();

 private:
  class Data;
  [[noreturn]] void fail() const;
  struct archive* a_ = nullptr;
  std::unique_ptr<Data> data_;
};

}  // namespace vorn
