// libFuzzer target for the segment log reader: the input is (after one
// option byte) the content of a segment file, which LoggedIO then iterates
// (with and without checking data), reads entry by entry, judges for being
// committed, and salvages. Build and run through scripts/fuzz.sh.
//
// Option byte: bit 0 puts the segment magic in front of the data (so the
// fuzzer starts past it), bits 1-7 pick the segment number.
//
// Findings: anything but IntegrityError escaping a reader, a PUT that
// iterates cleanly but cannot be read back with the same data, a segment
// judged committed that does not iterate cleanly, or a salvaged segment
// that holds a damaged entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/errors.h"
#include "logger.h"
#include "repository/segment_log.h"

namespace {

using vorn::IntegrityError;
using vorn::LoggedIO;
using vorn::SegmentEntry;
using vorn::SegmentEntryIterator;

constexpr std::uint32_t SEGMENTS_PER_DIR = 16;

// A repository directory of this process, on a memory file system when
// there is one.
const std::string& repo_dir() {
  static const std::string dir = [] {
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string d = std::string(base) + "/vorn-segment-fuzz-" + std::to_string(::getpid());
    ::mkdir(d.c_str(), 0700);
    ::mkdir((d + "/data").c_str(), 0700);
    for (int i = 0; i < 8; ++i) ::mkdir((d + "/data/" + std::to_string(i)).c_str(), 0700);
    return d;
  }();
  return dir;
}

void write_file(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) std::abort();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// Every entry of the segment, or the entries before the first error.
std::vector<SegmentEntry> entries_of(LoggedIO& io, std::uint32_t segment, bool read_data, bool* clean) {
  std::vector<SegmentEntry> out;
  *clean = true;
  try {
    SegmentEntryIterator it = io.iter_objects(segment, 0, read_data, read_data);
    SegmentEntry e;
    while (it.next(e)) out.push_back(std::move(e));
  } catch (const IntegrityError&) {
    *clean = false;
  }
  return out;
}

bool salvaged_error_is_acceptable(const IntegrityError& e) {
  // Salvaging keeps every entry with a good CRC and a tag up to MAX_TAG_ID;
  // keyed entries shorter than a key and unknown tags still fail reading.
  const std::string_view what = e.what();
  return what.find("did not get acceptable tag") != std::string_view::npos ||
         what.find("too small") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::FILE* null = std::fopen("/dev/null", "w");
  vorn::setup_logging(null ? null : stderr, {}, "VORN_FUZZ_LOGGING_CONF", vorn::LogLevel::CRITICAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const unsigned options = bytes[0];
  std::string content;
  if (options & 1) content = vorn::SEGMENT_MAGIC;
  content.append(reinterpret_cast<const char*>(bytes + 1), size - 1);
  const std::uint32_t segment = (options >> 1) % (8 * SEGMENTS_PER_DIR);

  LoggedIO io(repo_dir(), 1 << 20, SEGMENTS_PER_DIR);
  const std::string path = io.segment_filename(segment);
  write_file(path, content);

  bool clean = false;
  const std::vector<SegmentEntry> checked = entries_of(io, segment, true, &clean);
  for (const SegmentEntry& e : checked) {
    if (e.tag != vorn::TAG_PUT) continue;
    if (io.read(segment, e.offset, e.key) != e.data) std::abort();
    if (io.read_size(segment, e.offset, e.key) != e.size) std::abort();
  }
  bool skimmed_clean = false;
  const std::vector<SegmentEntry> skimmed = entries_of(io, segment, false, &skimmed_clean);
  // Skimming checks less, so it gets at least as far.
  if (skimmed.size() < checked.size()) std::abort();
  for (const SegmentEntry& e : skimmed) {
    if (e.tag != vorn::TAG_PUT) continue;
    try {
      (void)io.read(segment, e.offset, e.key);
    } catch (const IntegrityError&) {
    }
  }
  if (io.is_committed_segment(segment) && !clean) std::abort();
  (void)io.get_segments_transaction_id();
  (void)io.segment_exists(segment);

  io.recover_segment(segment, path);
  try {
    SegmentEntryIterator it = io.iter_objects(segment, 0, true, true);
    SegmentEntry e;
    while (it.next(e)) {
    }
  } catch (const IntegrityError& e) {
    if (!salvaged_error_is_acceptable(e)) std::abort();
  }
  io.close();
  ::unlink(path.c_str());  // the next input starts with an empty log
  return 0;
}
