// libFuzzer target for the tar stream reader of import-tar. Not part of the
// regular build (it needs clang's -fsanitize=fuzzer); scripts/fuzz.sh
// builds and runs it:
//
//   scripts/fuzz.sh 300 tar_import
//
// The first input byte chooses whether zero blocks end the stream
// (--ignore-zeros) and how much of each member's content is read before
// the next header is asked for; the rest is the stream. Anything but a
// clean end or a vorn::Error is a finding, and so is a member size the
// content read does not respect.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "archive/tar_reader.h"
#include "helpers/errors.h"
#include "helpers/fs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = bytes[0];
  const int fd = ::memfd_create("tar_import_fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t done = 1;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();

  try {
    vorn::TarReader reader(fd, (mode & 1) != 0);
    vorn::TarMember member;
    char buf[4096];
    for (int members = 0; reader.next(member) && members < 10000; ++members) {
      (void)vorn::make_path_safe(member.name);
      (void)vorn::make_path_safe(member.linkname);
      if (member.size < 0) std::abort();
      std::int64_t total = 0;
      const std::size_t want = (mode & 2) ? sizeof buf : 1 + (mode >> 2);
      for (;;) {
        const std::size_t got = reader.data().read(buf, want);
        if (got == 0) break;
        total += static_cast<std::int64_t>(got);
        if (total > member.size) std::abort();
        // Half of the inputs leave content unread for next() to skip.
        if ((mode & 4) && total >= 512) break;
      }
    }
  } catch (const vorn::Error&) {
  }
  ::close(fd);
  return 0;
}
