#include "repository/segment_log.h"

#include <fcntl.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "algorithms/checksums.h"
#include "constants.h"
#include "helpers/errors.h"
#include "helpers/fs.h"
#include "helpers/ordered_executor.h"
#include "logger.h"
#include "platform/fsio.h"

namespace vorn {

namespace {

const LoggerHandle logger = create_logger("vorn.repository");

const std::string MANIFEST_ID(32, '\0');

// Built byte by byte, so neither host byte order nor alignment matters. The unsigned cast keeps
// bytes above 0x7f from being sign-extended: 10 27 00 00 (hex) gives 10000.
std::uint32_t load_le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t(u[0]) | std::uint32_t(u[1]) << 8 | std::uint32_t(u[2]) << 16 | std::uint32_t(u[3]) << 24;
}

void append_le32(std::string& out, std::uint32_t v) {
  char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
               static_cast<char>(v >> 24)};
  out.append(b, 4);
}

std::string where(std::uint32_t segment, std::uint64_t offset) {
  return "[segment " + std::to_string(segment) + ", offset " + std::to_string(offset) + "]";
}

IntegrityError too_small(std::uint32_t size, std::uint32_t segment, std::uint64_t offset) {
  return IntegrityError("Invalid segment entry size " + std::to_string(size) + " - too small " +
                        where(segment, offset));
}

// Whether an entry of this tag and size can be read back at all: one of
// the three tags, and PUT and DELETE long enough for their key.
bool readable_entry(std::uint8_t tag, std::uint32_t size) {
  if (size > MAX_OBJECT_SIZE) return false;
  if (tag == TAG_COMMIT) return size >= ENTRY_HEADER_SIZE;
  return (tag == TAG_PUT || tag == TAG_DELETE) && size >= ENTRY_PUT_HEADER_SIZE;
}

// Decimal digits only, fitting a segment number.
std::optional<std::uint32_t> parse_number(const std::string& name) {
  // Ten digits are enough for any 32-bit number and cannot overflow the 64-bit accumulator, so the
  // range check can wait until after the loop.
  if (name.empty() || name.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > MAX_SEGMENT_INDEX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// ENOTDIR counts as missing because a plain file may stand where a directory is expected, for
// instance when listing the entries of "data".
bool is_missing(const SystemError& e) { return e.errnum() == ENOENT || e.errnum() == ENOTDIR; }

// A file read front to back in large blocks, up to AHEAD of them read
// ahead of the consumer on a worker thread. One owner thread calls read();
// the file must stay open while the reader lives.
class SequentialBlockReader {
 public:
  static constexpr std::size_t BLOCK = std::size_t{4} << 20;
  static constexpr std::size_t AHEAD = 4;

  explicit SequentialBlockReader(int fd)
      : fd_(fd),
        size_hint_(static_cast<std::uint64_t>(platform::current_fs().fstat(fd).st_size)),
        blocks_(default_worker_threads(1)) {
    fill();
  }

  // Hands the bytes [pos, pos + n) of the file, in one or more pieces, to
  // `sink`; fewer at the end of the file. Returns the number handed. `pos`
  // must not lie before the end of the bytes of the previous call.
  template <class Sink>
  std::size_t read(std::uint64_t pos, std::size_t n, Sink&& sink) {
    std::size_t done = 0;
    while (done < n) {
      const std::uint64_t at = pos + done;
      while (at >= current_offset_ + current_length_) {
        if (!advance()) return done;
      }
      const std::size_t in = static_cast<std::size_t>(at - current_offset_);
      const std::size_t take = std::min(n - done, current_length_ - in);
      sink(std::string_view(current_.data() + in, take));
      done += take;
    }
    return done;
  }

 private:
  struct Block {
    std::string buffer;  // BLOCK bytes long; the first `length` are the file's
    std::size_t length = 0;
  };

  void fill() {
    while (!end_submitted_ && blocks_.pending() < AHEAD) {
      std::string buffer;
      if (!spare_.empty()) {
        buffer = std::move(spare_.back());
        spare_.pop_back();
      }
      const int fd = fd_;
      const std::uint64_t offset = next_offset_;
      blocks_.submit([fd, offset, buffer = std::move(buffer)](std::size_t) mutable {
        Block block{std::move(buffer), 0};
        block.buffer.resize(BLOCK);
        platform::FileSystem& fs = platform::current_fs();
        while (block.length < BLOCK) {
          const std::size_t r = fs.pread(fd, block.buffer.data() + block.length, BLOCK - block.length,
                                         static_cast<off_t>(offset + block.length));
          if (r == 0) break;
          block.length += r;
        }
        // Read once: the pages need not stay cached.
        platform::safe_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(block.length), POSIX_FADV_DONTNEED);
        return block;
      });
      next_offset_ += BLOCK;
      // Blocks beyond the size the file had are not asked for; should the
      // file have grown meanwhile, the last block comes back full and
      // reading goes on.
      if (next_offset_ >= size_hint_) end_submitted_ = true;
    }
  }

  // Moves on to the next block; false at the end of the file.
  bool advance() {
    if (at_end_) return false;
    current_offset_ += current_length_;
    Block block = blocks_.next();
    if (!current_.empty()) spare_.push_back(std::move(current_));
    current_ = std::move(block.buffer);
    current_length_ = block.length;
    if (current_length_ < BLOCK) {
      at_end_ = true;
    } else if (end_submitted_ && blocks_.pending() == 0) {
      end_submitted_ = false;
      size_hint_ = next_offset_ + 1;
    }
    fill();
    return true;
  }

  int fd_;
  std::uint64_t size_hint_;
  std::uint64_t next_offset_ = 0;
  bool end_submitted_ = false;
  bool at_end_ = false;
  std::string current_;
  std::uint64_t current_offset_ = 0;
  std::size_t current_length_ = 0;
  std::vector<std::string> spare_;
  // Declared last: destroyed (its thread stopped) before the buffers.
  OrderedExecutor<Block> blocks_;
};

}  // namespace

// ---------------------------------------------------------------------------
// SegmentEntryIterator

bool SegmentEntryIterator::next(SegmentEntry& out) {
  // End of file and any exception both set done_, so after a failure the iterator reports the end
  // instead of rereading the damaged place.
  if (done_) return false;
  try {
    LoggedIO& io = *io_;
    if (!started_) {
      started_ = true;
      // A start offset other than 0 skips the magic check and must be the exact start of an entry,
      // since later positions are found only by adding entry sizes.
      if (offset_ == 0) {
        int fd = io.get_fd(segment_);
        std::string magic = io.pread_exact(fd, 0, SEGMENT_MAGIC_SIZE);
        if (magic != SEGMENT_MAGIC)
          throw IntegrityError("Invalid segment magic [segment " + std::to_string(segment_) + ", offset 0]");
        offset_ = SEGMENT_MAGIC_SIZE;
      }
    }
    // The handle is fetched afresh for every entry: the cache may have
    // closed it while the consumer was busy.
    bool at_end = false;
    // Only the short header is requested, because a COMMIT has no key; read_entry_at() then takes
    // the key of a PUT or DELETE from the bytes after it. file_size_ carries the known file size
    // from entry to entry to save fstat calls.
    out = io.read_entry(segment_, offset_, ENTRY_HEADER_SIZE, read_data_, false, &at_end, &file_size_, include_data_);
    if (at_end) {
      done_ = true;
      return false;
    }
    if (!include_data_) out.data.clear();
    // The size field counts the header too: an entry at 100 with size 50 is followed by one at
    // 150. check_header() refuses sizes below the header, so the offset always advances.
    offset_ += out.size;
    return true;
  } catch (...) {
    done_ = true;
    throw;
  }
}

// ---------------------------------------------------------------------------
// SegmentFile, DetachedRead

SegmentFile::~SegmentFile() {
  if (fd_ < 0) return;
  // Must come before close(), as the advice needs an open descriptor. A length of 0 means up to
  // the end of the file.
  platform::safe_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
  try {
    platform::current_fs().close(fd_);
  } catch (...) {
    // A read handle has nothing to lose.
  }
}

// Touches no LoggedIO state: it has its own scratch buffer, and file_ keeps the descriptor open
// even after the cache has dropped it. The header read by detached_read() is passed in, so only
// the data is read here, followed by the CRC, tag and id checks.
std::string DetachedRead::operator()() const {
  std::string scratch;
  return LoggedIO::read_put_at(file_->fd(), scratch, segment_, offset_, id_, &header_);
}

// ---------------------------------------------------------------------------
// LoggedIO

LoggedIO::LoggedIO(std::string path, std::uint64_t limit, std::uint32_t segments_per_dir,
                   std::size_t fd_cache_capacity)
    : path_(std::move(path)),
      limit_(limit),
      segments_per_dir_(segments_per_dir == 0 ? 1 : segments_per_dir),
      // A dropped handle closes its file unless a detached read still
      // holds it.
      fds_(fd_cache_capacity, [](ReadHandle& h) { h.file.reset(); }),
      fds_cleaned_(std::chrono::steady_clock::now()) {}

LoggedIO::~LoggedIO() {
  try {
    close();
  } catch (...) {
    // close_segment() takes the file out of write_file_ before closing it, so one is left here
    // only if the failure came earlier. Exceptions must not leave a destructor.
    if (write_file_) write_file_->abandon();
  }
}

void LoggedIO::close() {
  fds_.clear();
  close_segment();
}

// With 1000 segments per directory, segment 2345 is "data/2/2345".
std::string LoggedIO::segment_filename(std::uint32_t segment) const {
  return path_ + "/data/" + std::to_string(segment / segments_per_dir_) + "/" + std::to_string(segment);
}

void LoggedIO::check_writable() const {
  if (broken_)
    throw Error("A write to the segment log failed earlier; the transaction must be rolled back before writing again.");
}

// On return write_file_ is open on segment_ and offset_ is where the next entry goes. `no_new`
// overrides both a full segment and `want_new`. The limit is tested before appending, so one entry
// may cross it: with limit 500 and offset 480, a 100-byte entry still fits in and the next call
// moves on.
void LoggedIO::get_write_fd(bool no_new, bool want_new, bool raise_full) {
  check_writable();
  if (write_file_ && !no_new && (want_new || offset_ > limit_)) {
    // Thrown before anything is closed, so the segment and its offset are unchanged and the caller
    // can repeat the write without `raise_full`.
    if (raise_full) throw SegmentFull();
    close_segment();
  }
  if (write_file_) return;
  platform::FileSystem& fs = platform::current_fs();
  std::string dir = path_ + "/data/" + std::to_string(segment_ / segments_per_dir_);
  bool dir_exists = true;
  try {
    fs.stat(dir);
  } catch (const SystemError& e) {
    if (!is_missing(e)) throw;
    dir_exists = false;
  }
  if (!dir_exists) {
    // Segment numbers only grow, so a missing directory is new (or was
    // removed as empty): create it and make its entry durable.
    fs.mkdir(dir, 0777);
    platform::sync_dir(data_dir());
  }
  std::string fn = segment_filename(segment_);
  try {
    auto f = std::make_unique<platform::SyncFile>(fn);
    f->write(SEGMENT_MAGIC);
    write_file_ = std::move(f);
  } catch (...) {
    // The file may exist with part of its magic, so nothing more may be written under this number.
    broken_ = true;
    throw;
  }
  offset_ = SEGMENT_MAGIC_SIZE;
  // A cached read handle for this number would still refer to whatever file was there before.
  drop_fd(segment_);
}

void LoggedIO::write_entry(std::string_view bytes) {
  try {
    write_file_->write(bytes);
  } catch (...) {
    // What reached the file is unknown: this segment is torn.
    broken_ = true;
    throw;
  }
  // Advanced only after a complete write, so offset_ matches the file's length as long as broken_
  // is unset.
  offset_ += bytes.size();
}

// Returns the position to be stored in the index. The entry is CRC (4 bytes), size (4), tag (1),
// id (32) and data, so 100 bytes of data give a size field of 141. Both argument checks come
// before get_write_fd(), so a refused call neither opens nor closes a segment.
std::pair<std::uint32_t, std::uint32_t> LoggedIO::write_put(std::string_view id, std::string_view data,
                                                            bool raise_full) {
  if (data.size() > MAX_DATA_SIZE)
    throw IntegrityError("More than allowed put data [" + std::to_string(data.size()) + " > " +
                         std::to_string(MAX_DATA_SIZE) + "]");
  if (id.size() != ENTRY_KEY_SIZE) throw std::invalid_argument("object id must be 32 bytes");
  // A manifest entry asks for a new segment, so it is the first entry in its file; an open segment
  // is closed even if it has room.
  get_write_fd(false, id == MANIFEST_ID, raise_full);
  const std::uint32_t size = static_cast<std::uint32_t>(data.size() + ENTRY_PUT_HEADER_SIZE);
  std::string entry;
  entry.reserve(size);
  // Placeholder for the CRC, which covers all that follows it, size and tag included, and is
  // filled in once those bytes exist.
  entry.append(4, '\0');
  append_le32(entry, size);
  entry.push_back(static_cast<char>(TAG_PUT));
  entry.append(id);
  entry.append(data);
  std::uint32_t crc = crc32(std::string_view(entry).substr(4));
  std::string crcb;
  append_le32(crcb, crc);
  std::memcpy(entry.data(), crcb.data(), 4);
  // Read after get_write_fd(), which may have started a new segment, and before write_entry(),
  // which moves offset_ past this entry.
  const auto offset = static_cast<std::uint32_t>(offset_);
  write_entry(entry);
  return {segment_, offset};
}

// Unlike write_put(), the second value returned is the entry's size, not its offset. The entry is
// a header and key without data.
std::pair<std::uint32_t, std::uint32_t> LoggedIO::write_delete(std::string_view id, bool raise_full) {
  if (id.size() != ENTRY_KEY_SIZE) throw std::invalid_argument("object id must be 32 bytes");
  get_write_fd(false, id == MANIFEST_ID, raise_full);
  std::string entry;
  entry.append(4, '\0');
  append_le32(entry, ENTRY_PUT_HEADER_SIZE);
  entry.push_back(static_cast<char>(TAG_DELETE));
  entry.append(id);
  std::uint32_t crc = crc32(std::string_view(entry).substr(4));
  std::string crcb;
  append_le32(crcb, crc);
  std::memcpy(entry.data(), crcb.data(), 4);
  write_entry(entry);
  return {segment_, ENTRY_PUT_HEADER_SIZE};
}

// An intermediate COMMIT stays in the open segment, even one over the limit; a final one gets a
// segment of its own. With data in segment 7, the first returns 7, while the second closes 7,
// writes the COMMIT to 8 and returns 8. Either way the segment is closed, so later writes start a
// new one.
std::uint32_t LoggedIO::write_commit(bool intermediate) {
  get_write_fd(intermediate, !intermediate, false);
  if (intermediate) {
    // The COMMIT must never reach the disk before the data it covers.
    try {
      // Needed only here, where data and COMMIT share a file. For a final commit get_write_fd()
      // has already closed the segment with the data.
      write_file_->sync();
    } catch (...) {
      broken_ = true;
      throw;
    }
  }
  write_entry(COMMIT_ENTRY);
  // Saved first because close_segment() increments segment_.
  const std::uint32_t segment = segment_;
  close_segment();
  return segment;
}

void LoggedIO::close_segment() {
  if (!write_file_) return;
  // The file is detached and the number advanced before close() can throw, so a segment whose
  // close failed is never reopened or closed twice.
  std::unique_ptr<platform::SyncFile> f = std::move(write_file_);
  ++segment_;
  offset_ = 0;
  try {
    f->close();
  } catch (...) {
    // Not durable: whatever follows must not commit on top of it.
    broken_ = true;
    throw;
  }
}

// ---- reading ----

int LoggedIO::get_fd(std::uint32_t segment) { return get_file(segment)->fd(); }

std::shared_ptr<const SegmentFile> LoggedIO::get_file(std::uint32_t segment) {
  const auto now = std::chrono::steady_clock::now();
  if (now - fds_cleaned_ > std::chrono::seconds(FD_MAX_AGE / 8)) {
    std::vector<std::uint32_t> old;
    for (const auto& [seg, h] : fds_) {
      if (now - h.last_use > std::chrono::seconds(FD_MAX_AGE)) old.push_back(seg);
    }
    for (auto seg : old) fds_.erase(seg);
    fds_cleaned_ = now;
  }
  if (ReadHandle* h = fds_.find(segment)) {
    h->last_use = now;
    return h->file;
  }
  int fd = -1;
  try {
    fd = platform::current_fs().open(segment_filename(segment), O_RDONLY);
  } catch (const SystemError& e) {
    // The index or the bookkeeping names a segment that is gone: the
    // repository is damaged, not the program.
    if (is_missing(e))
      throw IntegrityError("Segment " + std::to_string(segment) + " is missing (" + segment_filename(segment) +
                           "); run \"vorn check\"");
    throw;
  }
  auto file = std::make_shared<const SegmentFile>(fd);
  fds_.insert(segment, ReadHandle{now, file});
  return file;
}

void LoggedIO::drop_fd(std::uint32_t segment) { fds_.erase(segment); }

// pread may deliver less than asked, so it is repeated until n bytes are there or it returns 0 at
// end of file. `buf` is cut to what arrived; callers detect a short read by its size. Its capacity
// is reused between calls.
void LoggedIO::pread_into(int fd, std::uint64_t offset, std::size_t n, std::string& buf) {
  platform::FileSystem& fs = platform::current_fs();
  buf.resize(n);
  std::size_t got = 0;
  while (got < n) {
    std::size_t r = fs.pread(fd, buf.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r == 0) break;
    got += r;
  }
  buf.resize(got);
}

// Returns fewer than n bytes at end of file instead of throwing: with 10 bytes left, a request for
// 41 yields 10. Callers must check the size.
std::string LoggedIO::pread_exact(int fd, std::uint64_t offset, std::size_t n) {
  platform::FileSystem& fs = platform::current_fs();
  std::string buf(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    std::size_t r = fs.pread(fd, buf.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r == 0) break;
    got += r;
  }
  buf.resize(got);
  return buf;
}

SegmentEntry LoggedIO::read_entry(std::uint32_t segment, std::uint64_t offset, std::uint32_t header_size,
                                  bool read_data, bool put_only, bool* at_end, std::optional<std::uint64_t>* file_size,
                                  bool keep_data) {
  return read_entry_at(get_fd(segment), scratch_, segment, offset, header_size, read_data, put_only, at_end,
                       file_size, keep_data);
}

SegmentEntry LoggedIO::check_header(const std::string& hdr, std::uint32_t segment, std::uint64_t offset,
                                    std::uint32_t header_size) {
  if (hdr.size() < header_size)
    throw IntegrityError("Invalid segment entry header " + where(segment, offset) + ": expected " +
                         std::to_string(header_size) + ", got " + std::to_string(hdr.size()) + " bytes");
  SegmentEntry e;
  e.offset = static_cast<std::uint32_t>(offset);
  e.size = load_le32(hdr.data() + 4);
  e.tag = static_cast<std::uint8_t>(hdr[8]);
  if (e.size > MAX_OBJECT_SIZE)
    throw IntegrityError("Invalid segment entry size " + std::to_string(e.size) + " - too big " +
                         where(segment, offset));
  if (e.size < header_size) throw too_small(e.size, segment, offset);
  return e;
}

SegmentEntry LoggedIO::read_entry_at(int fd, std::string& scratch, std::uint32_t segment, std::uint64_t offset,
                                     std::uint32_t header_size, bool read_data, bool put_only, bool* at_end,
                                     std::optional<std::uint64_t>* file_size, bool keep_data,
                                     const std::string* known_header) {
  // The bytes present from `from` on, at most `want`. The size is taken from
  // the caller's cache when that shows enough, else asked for afresh (the
  // file may have grown).
  const auto available = [&](std::uint64_t from, std::uint64_t want) -> std::uint64_t {
    if (file_size && *file_size && **file_size >= from + want) return want;
    const auto size = static_cast<std::uint64_t>(platform::current_fs().fstat(fd).st_size);
    if (file_size) *file_size = size;
    return size > from ? std::min(want, size - from) : 0;
  };
  const std::string hdr = known_header ? *known_header : pread_exact(fd, offset, header_size);
  if (at_end && hdr.empty()) {
    *at_end = true;
    return {};
  }
  SegmentEntry e = check_header(hdr, segment, offset, header_size);
  const std::uint32_t stored_crc = load_le32(hdr.data());
  const bool keyed = e.tag == TAG_PUT || e.tag == TAG_DELETE;
  const std::uint64_t rest = e.size - header_size;
  if (read_data) {
    // A damaged size must not make us allocate and clear up to
    // MAX_OBJECT_SIZE bytes for data that is not there.
    if (file_size && available(offset + header_size, rest) < rest)
      throw IntegrityError("Segment entry data short read " + where(segment, offset) + ": expected " +
                           std::to_string(rest) + ", got " +
                           std::to_string(available(offset + header_size, rest)) + " bytes");
    // The data goes straight into the entry when all of it is wanted there;
    // otherwise into a buffer that is reused from entry to entry, so that
    // checking a segment neither allocates nor copies per entry.
    const bool direct = keep_data && header_size == ENTRY_PUT_HEADER_SIZE;
    std::string& data = direct ? e.data : scratch;
    pread_into(fd, offset + header_size, rest, data);
    if (data.size() < rest)
      throw IntegrityError("Segment entry data short read " + where(segment, offset) + ": expected " +
                           std::to_string(rest) + ", got " + std::to_string(data.size()) + " bytes");
    std::uint32_t crc = crc32(std::string_view(hdr).substr(4));
    crc = crc32(data, crc);
    if (crc != stored_crc) throw IntegrityError("Segment entry checksum mismatch " + where(segment, offset));
    // An intact PUT or DELETE too short for its key cannot be used.
    if (keyed && e.size < ENTRY_PUT_HEADER_SIZE) throw too_small(e.size, segment, offset);
    if (keyed) {
      if (header_size == ENTRY_PUT_HEADER_SIZE) {
        e.key = hdr.substr(ENTRY_HEADER_SIZE, ENTRY_KEY_SIZE);
      } else {
        e.key.assign(data, 0, ENTRY_KEY_SIZE);
        if (keep_data) e.data.assign(data, ENTRY_KEY_SIZE);
      }
    }
    if (scratch.capacity() > SCRATCH_KEEP) std::string().swap(scratch);
  } else {
    // Without the CRC to tell a damaged size from a short entry, a PUT or
    // DELETE without room for its key is simply too small.
    if (keyed && e.size < ENTRY_PUT_HEADER_SIZE) throw too_small(e.size, segment, offset);
    std::uint64_t data_start = offset + header_size;
    std::uint64_t to_skip = rest;
    if (keyed) {
      if (header_size == ENTRY_PUT_HEADER_SIZE) {
        e.key = hdr.substr(ENTRY_HEADER_SIZE, ENTRY_KEY_SIZE);
      } else {
        e.key = pread_exact(fd, data_start, ENTRY_KEY_SIZE);
        if (e.key.size() < ENTRY_KEY_SIZE)
          throw IntegrityError("Segment entry key short read " + where(segment, offset) + ": expected " +
                               std::to_string(ENTRY_KEY_SIZE) + ", got " + std::to_string(e.key.size()) + " bytes");
        data_start += ENTRY_KEY_SIZE;
        to_skip -= ENTRY_KEY_SIZE;
      }
    }
    const std::uint64_t got = available(data_start, to_skip);
    if (got < to_skip)
      throw IntegrityError("Segment entry data short seek " + where(segment, offset) + ": expected " +
                           std::to_string(to_skip) + ", got " + std::to_string(got) + " bytes");
  }
  const bool acceptable = put_only ? e.tag == TAG_PUT : (keyed || e.tag == TAG_COMMIT);
  if (!acceptable)
    throw IntegrityError("Invalid segment entry header, did not get acceptable tag " + where(segment, offset));
  return e;
}

std::string LoggedIO::read(std::uint32_t segment, std::uint32_t offset, std::string_view id) {
  if (segment == segment_ && write_file_) write_file_->sync();
  return read_put_at(get_fd(segment), scratch_, segment, offset, id);
}

// Accepts only a PUT, and compares its key as well: an intact entry of another object would pass
// the CRC, so this is what catches a wrong index position.
std::string LoggedIO::read_put_at(int fd, std::string& scratch, std::uint32_t segment, std::uint32_t offset,
                                  std::string_view id, const std::string* known_header) {
  SegmentEntry e = read_entry_at(fd, scratch, segment, offset, ENTRY_PUT_HEADER_SIZE, true, true, nullptr, nullptr,
                                 true, known_header);
  if (e.key != id)
    throw IntegrityError("Invalid segment entry header, is not for wanted id " + where(segment, offset));
  // The explicit move is needed because a member of a local is not moved implicitly on return.
  return std::move(e.data);
}

// The sync, the opening of the file and the header's length checks happen now; the later read does
// no sync of its own.
DetachedRead LoggedIO::detached_read(std::uint32_t segment, std::uint32_t offset, std::string_view id) {
  if (segment == segment_ && write_file_) write_file_->sync();
  std::shared_ptr<const SegmentFile> file = get_file(segment);
  std::string hdr = pread_exact(file->fd(), offset, ENTRY_PUT_HEADER_SIZE);
  const std::uint32_t size = check_header(hdr, segment, offset, ENTRY_PUT_HEADER_SIZE).size;
  return DetachedRead(std::move(file), segment, offset, std::string(id), size, std::move(hdr));
}

// Returns the size of the whole entry, header and key included, so 141 for 100 bytes of data. The
// data is not read and its CRC not verified.
std::uint32_t LoggedIO::read_size(std::uint32_t segment, std::uint32_t offset, std::string_view id) {
  if (segment == segment_ && write_file_) write_file_->sync();
  SegmentEntry e = read_entry(segment, offset, ENTRY_PUT_HEADER_SIZE, false, true);
  if (e.key != id)
    throw IntegrityError("Invalid segment entry header, is not for wanted id " + where(segment, offset));
  return e.size;
}

SegmentEntryIterator LoggedIO::iter_objects(std::uint32_t segment, std::uint32_t offset, bool include_data,
                                            bool read_data) {
  if (include_data && !read_data) throw std::invalid_argument("iter_objects: include_data requires read_data");
  // Done once, when the iterator is created; its next() does not sync again.
  if (segment == segment_ && write_file_) write_file_->sync();
  return SegmentEntryIterator(*this, segment, offset, include_data, read_data);
}

// Holds the whole segment with its data in memory. A damaged entry throws, and the entries before
// it are not returned.
std::vector<SegmentEntry> LoggedIO::read_all(std::uint32_t segment) {
  std::vector<SegmentEntry> out;
  SegmentEntryIterator it = iter_objects(segment, 0, true, true);
  SegmentEntry e;
  while (it.next(e)) out.push_back(std::move(e));
  return out;
}

std::vector<SegmentEntry> LoggedIO::read_checked_entries(std::uint32_t segment) {
  if (segment == segment_ && write_file_) write_file_->sync();
  // Held for the whole walk: the cache may close its own handle meanwhile.
  const std::shared_ptr<const SegmentFile> file = get_file(segment);
  SequentialBlockReader reader(file->fd());
  std::string head;
  auto append_head = [&head](std::string_view piece) { head.append(piece); };
  reader.read(0, SEGMENT_MAGIC_SIZE, append_head);
  if (head != SEGMENT_MAGIC)
    throw IntegrityError("Invalid segment magic [segment " + std::to_string(segment) + ", offset 0]");
  std::vector<SegmentEntry> out;
  std::uint64_t offset = SEGMENT_MAGIC_SIZE;
  for (;;) {
    head.clear();
    reader.read(offset, ENTRY_HEADER_SIZE, append_head);
    if (head.empty()) break;
    SegmentEntry e = check_header(head, segment, offset, ENTRY_HEADER_SIZE);
    const std::uint32_t stored_crc = load_le32(head.data());
    const bool keyed = e.tag == TAG_PUT || e.tag == TAG_DELETE;
    const std::uint64_t rest = e.size - ENTRY_HEADER_SIZE;
    std::uint32_t crc = crc32(std::string_view(head).substr(4));
    const std::size_t got = reader.read(offset + ENTRY_HEADER_SIZE, rest, [&](std::string_view piece) {
      crc = crc32(piece, crc);
      if (keyed && e.key.size() < ENTRY_KEY_SIZE) e.key.append(piece.substr(0, ENTRY_KEY_SIZE - e.key.size()));
    });
    if (got < rest)
      throw IntegrityError("Segment entry data short read " + where(segment, offset) + ": expected " +
                           std::to_string(rest) + ", got " + std::to_string(got) + " bytes");
    if (crc != stored_crc) throw IntegrityError("Segment entry checksum mismatch " + where(segment, offset));
    if (keyed && e.size < ENTRY_PUT_HEADER_SIZE) throw too_small(e.size, segment, offset);
    if (!keyed && e.tag != TAG_COMMIT)
      throw IntegrityError("Invalid segment entry header, did not get acceptable tag " + where(segment, offset));
    offset += e.size;
    out.push_back(std::move(e));
  }
  return out;
}

// Not validated: the result may be wrong or, for a truncated file, short, so the caller has to
// compare it.
std::string LoggedIO::get_segment_magic(std::uint32_t segment) {
  int fd = get_fd(segment);
  return pread_exact(fd, 0, SEGMENT_MAGIC_SIZE);
}

bool LoggedIO::segment_exists(std::uint32_t segment) {
  try {
    struct stat st = platform::current_fs().stat(segment_filename(segment));
    // An empty file counts as absent, since it lacks even the magic.
    return S_ISREG(st.st_mode) && st.st_size > 0;
  } catch (const SystemError& e) {
    if (is_missing(e)) return false;
    throw;
  }
}

std::uint64_t LoggedIO::segment_size(std::uint32_t segment) {
  return static_cast<std::uint64_t>(platform::current_fs().stat(segment_filename(segment)).st_size);
}

// ---- enumeration and maintenance ----

std::vector<std::pair<std::uint32_t, std::string>> LoggedIO::segment_iterator(std::optional<std::uint32_t> start,
                                                                              bool reverse) {
  // The full list is built before returning, so callers may delete segments while walking it.
  // Directories and files are sorted by number, not by name, which puts 9 before 10.
  platform::FileSystem& fs = platform::current_fs();
  std::vector<std::pair<std::uint32_t, std::string>> dirs;
  try {
    for (const auto& e : fs.list_dir(data_dir())) {
      if (auto n = parse_number(e.name)) dirs.emplace_back(*n, data_dir() + "/" + e.name);
    }
  } catch (const SystemError& e) {
    if (is_missing(e)) return {};
    throw;
  }
  std::sort(dirs.begin(), dirs.end());
  if (reverse) std::reverse(dirs.begin(), dirs.end());
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (const auto& [dn, dpath] : dirs) {
    // Directory dn normally holds segments dn*spd .. (dn+1)*spd-1.
    if (start) {
      // Computed in 64 bits because the product may exceed 32. With 1000 per directory, directory
      // 2 spans 2000 to 2999: a forward walk from 3000 skips it, as does a reverse walk from 1999.
      const std::uint64_t lo = std::uint64_t(dn) * segments_per_dir_;
      const std::uint64_t hi = lo + segments_per_dir_ - 1;
      if (!reverse && hi < *start) continue;
      if (reverse && lo > *start) continue;
    }
    std::vector<std::pair<std::uint32_t, std::string>> files;
    std::vector<platform::DirEntry> entries;
    try {
      entries = fs.list_dir(dpath);
    } catch (const SystemError& e) {
      if (is_missing(e)) continue;  // not a directory, or removed meanwhile
      throw;
    }
    for (const auto& e : entries) {
      auto n = parse_number(e.name);
      if (!n) continue;
      // Some filesystems do not report entry types, so DT_UNKNOWN has to be let through.
      if (e.d_type != DT_REG && e.d_type != DT_UNKNOWN) continue;
      // `start` itself is included in both directions.
      if (start && (reverse ? *n > *start : *n < *start)) continue;
      files.emplace_back(*n, dpath + "/" + e.name);
    }
    std::sort(files.begin(), files.end());
    if (reverse) std::reverse(files.begin(), files.end());
    out.insert(out.end(), files.begin(), files.end());
  }
  return out;
}

std::optional<std::uint32_t> LoggedIO::get_latest_segment() {
  auto segs = segment_iterator(std::nullopt, true);
  if (segs.empty()) return std::nullopt;
  return segs.front().first;
}

std::optional<std::uint32_t> LoggedIO::get_segments_transaction_id() {
  // Walks from the newest segment down, so the first committed one found is the highest.
  for (const auto& [seg, path] : segment_iterator(std::nullopt, true)) {
    if (is_committed_segment(seg)) return seg;
  }
  return std::nullopt;
}

bool LoggedIO::is_committed_segment(std::uint32_t segment) {
  platform::FileSystem& fs = platform::current_fs();
  std::string tail;
  std::uint64_t size = 0;
  try {
    platform::UniqueFd fd(fs.open(segment_filename(segment), O_RDONLY), fs);
    size = static_cast<std::uint64_t>(fs.fstat(fd.get()).st_size);
    if (size < ENTRY_HEADER_SIZE) return false;
    tail = pread_exact(fd.get(), size - ENTRY_HEADER_SIZE, ENTRY_HEADER_SIZE);
  } catch (const SystemError& e) {
    if (is_missing(e)) return false;
    throw;
  }
  // Walks the entries: committed when a COMMIT comes and nothing but
  // COMMITs follows it. Bytes after the last COMMIT that are no entry at
  // all cannot be a transaction in progress (a COMMIT always ends its
  // segment), so they do not undo the commit: they are reported and left
  // for the repair to cut.
  enum class Shape { uncommitted, committed, trailing_garbage };
  std::uint64_t commits_end = 0;
  const auto walk = [&](bool read_data) {
    commits_end = 0;
    bool seen_commit = false;
    try {
      SegmentEntryIterator it = iter_objects(segment, 0, false, read_data);
      SegmentEntry e;
      while (it.next(e)) {
        if (e.tag == TAG_COMMIT) {
          seen_commit = true;
          commits_end = std::uint64_t(e.offset) + e.size;
        } else if (seen_commit) {
          return Shape::uncommitted;
        }
      }
    } catch (const IntegrityError&) {
      return seen_commit ? Shape::trailing_garbage : Shape::uncommitted;
    }
    return seen_commit ? Shape::committed : Shape::uncommitted;
  };
  if (tail != COMMIT_ENTRY) {
    // Usually an interrupted transaction: a look at the headers alone
    // tells whether there is any COMMIT worth verifying.
    bool any_commit = false;
    try {
      SegmentEntryIterator it = iter_objects(segment, 0, false, false);
      SegmentEntry e;
      while (!any_commit && it.next(e)) any_commit = e.tag == TAG_COMMIT;
    } catch (const IntegrityError&) {
    }
    if (!any_commit) return false;
  }
  const Shape shape = walk(true);
  if (shape == Shape::trailing_garbage && warned_garbage_.insert(segment).second) {
    logger.warning("Segment %d has %d bytes of unreadable data after its last commit; \"vorn check --repair\" "
                   "removes them.",
                   segment, size - commits_end);
  }
  return shape != Shape::uncommitted;
}

// Puts the log back to just after the given transaction, or to empty without one. For transaction
// 12 with segments 13 to 15 present, it deletes 15, 14 and 13 and the next write goes to 13.
void LoggedIO::cleanup(std::optional<std::uint32_t> transaction_id) {
  if (write_file_) {
    write_file_->abandon();
    write_file_.reset();
  }
  offset_ = 0;
  // Writing is allowed again because the torn segment is given up together with the other
  // uncommitted ones.
  broken_ = false;
  segment_ = transaction_id ? *transaction_id + 1 : 0;
  int count = 0;
  // Deleting from the highest number down means that an interruption leaves no gap among the
  // remaining segments, and the loop can stop at the first one to keep.
  for (const auto& [seg, path] : segment_iterator(std::nullopt, true)) {
    if (transaction_id && seg <= *transaction_id) break;
    delete_segment(seg);
    ++count;
  }
  logger.debug("Cleaned up %d uncommitted segment files (== everything after segment %d).", count,
               transaction_id ? std::int64_t(*transaction_id) : std::int64_t(-1));
}

void LoggedIO::delete_segment(std::uint32_t segment) {
  // A cached handle would keep the deleted file readable under this number.
  drop_fd(segment);
  try {
    safe_unlink(segment_filename(segment));
  } catch (const SystemError& e) {
    if (e.errnum() != ENOENT) throw;
  }
}

void LoggedIO::clear_empty_dirs() {
  platform::FileSystem& fs = platform::current_fs();
  std::vector<platform::DirEntry> entries;
  try {
    entries = fs.list_dir(data_dir());
  } catch (const SystemError& e) {
    if (is_missing(e)) return;
    throw;
  }
  for (const auto& e : entries) {
    if (!parse_number(e.name)) continue;
    // rmdir removes only empty directories, so it is simply tried on each one instead of listing
    // them first.
    try {
      fs.rmdir(data_dir() + "/" + e.name);
    } catch (const SystemError&) {
      // Not empty (or not a directory): it stays.
    }
  }
  platform::sync_dir(data_dir());
}

void LoggedIO::recover_segment(std::uint32_t segment, const std::string& path) {
  logger.info("attempting to recover " + path);
  drop_fd(segment);
  platform::FileSystem& fs = platform::current_fs();
  std::string content;
  {
    platform::UniqueFd fd(fs.open(path, O_RDONLY), fs);
    const auto size = static_cast<std::size_t>(fs.fstat(fd.get()).st_size);
    content = platform::read_full(fs, fd.get(), size, path);
  }
  platform::SaveFile out(path);
  out.write(SEGMENT_MAGIC);
  if (content.size() >= COMMIT_ONLY_SEGMENT_SIZE) {
    // Slide over the old bytes (its magic included) and keep every span
    // that is a complete entry with a matching CRC.
    std::size_t pos = 0;
    while (content.size() - pos >= ENTRY_HEADER_SIZE) {
      const char* p = content.data() + pos;
      const std::uint32_t size = load_le32(p + 4);
      const auto tag = static_cast<std::uint8_t>(p[8]);
      if (size <= MAX_OBJECT_SIZE && tag <= MAX_TAG_ID && size >= ENTRY_HEADER_SIZE &&
          size <= content.size() - pos &&
          crc32(std::string_view(p + 4, size - 4)) == load_le32(p)) {
        // An intact entry that no reader accepts (unknown tag, no room for
        // its key) would fail every later read of the salvaged segment, so
        // that the repair could never finish: it is dropped.
        if (readable_entry(tag, size)) {
          out.write(std::string_view(p, size));
        } else {
          logger.warning("dropping unreadable entry (tag %d, size %d) at offset %d of segment %d", tag, size, pos,
                         segment);
        }
        pos += size;
      } else {
        ++pos;
      }
    }
  }
  out.commit();
}

}  // namespace vorn
