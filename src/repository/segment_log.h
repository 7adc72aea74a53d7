// The segment log: the append-only store under a repository's "data"
// directory.
//
// A segment is a numbered file starting with MAGIC followed by entries back
// to back. An entry is
//
//   crc u32 LE | size u32 LE | tag u8 | key (32 bytes, PUT/DELETE) | data (PUT)
//
// where crc is the CRC-32 of everything from `size` to the entry's end and
// size counts the whole entry. A COMMIT entry (9 bytes, no key) marks
// everything before it in the log as consistent. Segment N lives in
// data/(N / segments_per_dir)/N. See docs/segment-format.md.
//
// LoggedIO appends entries, reads them back by (segment, offset), iterates
// segments, finds the last committed segment, removes uncommitted segments
// and salvages damaged ones. Which entry is current for an id is the
// repository's business.
//
// Durability: entries are buffered and become durable when their segment is
// closed or synced; a COMMIT is written only after the data it covers is
// durable. Every file-system call goes through platform::current_fs().
//
// Errors: structural faults found while reading are IntegrityError with the
// messages documented at each function; operating-system failures are
// SystemError. After a failed write the log refuses further writes until
// cleanup() discards the uncommitted segments: a transaction with a torn
// entry in it must never be committed.
//
// Single-threaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lrucache.h"
#include "platform/durable.h"

namespace vorn {

inline constexpr std::string_view SEGMENT_MAGIC = "VORN_SEG";
inline constexpr std::string_view TOLVA_SEGMENT_MAGIC = "TOLVASEG";
inline constexpr std::size_t SEGMENT_MAGIC_SIZE = 8;

inline constexpr std::uint8_t TAG_PUT = 0;
inline constexpr std::uint8_t TAG_DELETE = 1;
inline constexpr std::uint8_t TAG_COMMIT = 2;
// Entries with a larger tag are garbage (used when salvaging).
inline constexpr std::uint8_t MAX_TAG_ID = 15;

// Header of a COMMIT (crc, size, tag) and of PUT/DELETE (plus the key).
inline constexpr std::uint32_t ENTRY_HEADER_SIZE = 9;
inline constexpr std::uint32_t ENTRY_PUT_HEADER_SIZE = 41;
inline constexpr std::size_t ENTRY_KEY_SIZE = 32;

// The constant COMMIT entry.
inline constexpr std::string_view COMMIT_ENTRY = std::string_view("\x40\xf4\x3c\x25\x09\x00\x00\x00\x02", 9);
// A segment holding only MAGIC and a COMMIT.
inline constexpr std::uint64_t COMMIT_ONLY_SEGMENT_SIZE = SEGMENT_MAGIC_SIZE + ENTRY_HEADER_SIZE;

// The configured segment size limit must stay below this, so that every
// offset fits 32 bits.
inline constexpr std::uint64_t MAX_SEGMENT_SIZE_LIMIT = 4273995776ULL;
inline constexpr std::uint32_t MAX_SEGMENT_INDEX = 4294967295U;
// Seconds after which an idle cached read handle is closed.
inline constexpr int FD_MAX_AGE = 240;
inline constexpr std::size_t FD_CACHE_CAPACITY = 90;

// Thrown by the write functions when asked to raise it instead of starting
// a new segment. Nothing was written; the current segment stays open.
class SegmentFull : public std::runtime_error {
 public:
  SegmentFull() : std::runtime_error("segment full") {}
};

// One entry as produced by iteration.
struct SegmentEntry {
  std::uint8_t tag = 0;
  std::string key;        // empty for COMMIT
  std::uint32_t offset = 0;
  std::uint32_t size = 0;  // whole entry size
  std::string data;       // PUT data when data was included, else empty
};

class LoggedIO;

// An open segment file, shared by the read-handle cache and reads running
// on other threads (DetachedRead); closed, after its cached pages are
// dropped, when the last holder lets go.
class SegmentFile {
 public:
  explicit SegmentFile(int fd) : fd_(fd) {}
  ~SegmentFile();
  SegmentFile(const SegmentFile&) = delete;
  SegmentFile& operator=(const SegmentFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A read of one PUT entry, prepared by LoggedIO::detached_read on the thread
// that owns the LoggedIO and run on any thread: it holds its segment file
// open and touches nothing else of the LoggedIO, so it stays valid while
// the LoggedIO is used meanwhile, even after the segment is dropped from
// the cache or deleted. Copyable; each call reads again.
class DetachedRead {
 public:
  // Whole entry size, as the entry's header (read when it was prepared)
  // says.
  std::uint32_t size() const { return size_; }
  // The entry's data, checked as LoggedIO::read checks it (CRC, tag, id),
  // with the same errors.
  std::string operator()() const;

 private:
  friend class LoggedIO;
  DetachedRead(std::shared_ptr<const SegmentFile> file, std::uint32_t segment, std::uint32_t offset, std::string id,
               std::uint32_t size, std::string header)
      : file_(std::move(file)), segment_(segment), offset_(offset), id_(std::move(id)), size_(size),
        header_(std::move(header)) {}
  std::shared_ptr<const SegmentFile> file_;
  std::uint32_t segment_;
  std::uint32_t offset_;
  std::string id_;
  std::uint32_t size_;
  std::string header_;  // the entry's header, as read when prepared
};

// Lazy iteration over one segment's entries (see LoggedIO::iter_objects).
// Borrows the LoggedIO, which must outlive it.
class SegmentEntryIterator {
 public:
  // Produces the next entry into `out`; false at the end of the segment.
  // Throws IntegrityError for a damaged entry; the iterator is finished
  // afterwards.
  bool next(SegmentEntry& out);

 private:
  friend class LoggedIO;
  SegmentEntryIterator(LoggedIO& io, std::uint32_t segment, std::uint32_t offset, bool include_data, bool read_data)
      : io_(&io), segment_(segment), offset_(offset), include_data_(include_data), read_data_(read_data) {}
  LoggedIO* io_;
  std::uint32_t segment_;
  std::uint64_t offset_;
  bool include_data_;
  bool read_data_;
  bool started_ = false;
  bool done_ = false;
  std::optional<std::uint64_t> file_size_;  // cached by read_entry
};

class LoggedIO {
 public:
  // `path` is the repository directory (segments live in path/data).
  // `limit` is the segment size limit, `segments_per_dir` at least 1.
  LoggedIO(std::string path, std::uint64_t limit, std::uint32_t segments_per_dir,
           std::size_t fd_cache_capacity = FD_CACHE_CAPACITY);
  // Closes best-effort (see close()).
  ~LoggedIO();
  LoggedIO(const LoggedIO&) = delete;
  LoggedIO& operator=(const LoggedIO&) = delete;

  // ---- writing ----

  // Appends a PUT; returns (segment, offset) of the new entry.
  // IntegrityError "More than allowed put data [N > MAX_DATA_SIZE]" for too
  // much data (nothing written); SegmentFull when `raise_full` and the write
  // would start a new segment.
  std::pair<std::uint32_t, std::uint32_t> write_put(std::string_view id, std::string_view data,
                                                    bool raise_full = false);
  // Appends a DELETE; returns (segment, 41): the segment and the entry size.
  std::pair<std::uint32_t, std::uint32_t> write_delete(std::string_view id, bool raise_full = false);
  // Appends a COMMIT and closes its segment; returns the segment number (the
  // new transaction id). A normal COMMIT always gets a segment of its own;
  // an intermediate one goes into the current segment after syncing it.
  std::uint32_t write_commit(bool intermediate = false);
  // Closes the open segment durably (sync, close, sync directory) and moves
  // on to the next number. No-op when no segment is open.
  void close_segment();
  // Closes the write segment and every cached read handle. Throws if closing
  // the write segment fails (the read handles are closed anyway).
  void close();

  // Number of the segment being written or to be written next, and the
  // write position in it (0 when none is open).
  std::uint32_t segment() const { return segment_; }
  std::uint64_t offset() const { return offset_; }
  void set_segment(std::uint32_t segment) { segment_ = segment; }
  std::uint64_t limit() const { return limit_; }

  // ---- reading ----

  // The data of the PUT at (segment, offset), which must be for `id`. CRC
  // and id are verified. Every read of a segment file that does not exist
  // (here and below) is an IntegrityError naming the segment.
  std::string read(std::uint32_t segment, std::uint32_t offset, std::string_view id);
  // Only the entry size of the PUT at (segment, offset), CRC not checked.
  std::uint32_t read_size(std::uint32_t segment, std::uint32_t offset, std::string_view id);
  // read() prepared to run elsewhere (see DetachedRead): the segment is
  // opened (or taken from the cache) and the entry's header read and its
  // size checked now; the data is read and everything else checked (CRC,
  // tag, id, in the order and with the messages of read()) when the result
  // is called.
  DetachedRead detached_read(std::uint32_t segment, std::uint32_t offset, std::string_view id);
  // Entries from `offset` (0: the start, checking the magic) to the end.
  // With `include_data` entries carry their data; with `read_data` false
  // (which requires include_data false) CRCs are not checked and data is
  // skipped: the results are informational only.
  SegmentEntryIterator iter_objects(std::uint32_t segment, std::uint32_t offset = 0, bool include_data = false,
                                    bool read_data = true);
  // All entries of a segment with data (CRC checked).
  std::vector<SegmentEntry> read_all(std::uint32_t segment);
  // All entries of a segment without their data, every CRC checked: the
  // entries iter_objects(segment, 0, false, true) produces, with the same
  // IntegrityError (message and order of checks) at the first damaged
  // one. Meant for reading whole segments: the file is read sequentially
  // in large blocks, the next ones on a worker thread (when the process
  // may use more than one CPU) while this thread checks the current one.
  // The pages read are dropped from the operating system's cache at once
  // (they are read once), rather than when the handle is closed.
  std::vector<SegmentEntry> read_checked_entries(std::uint32_t segment);

  // The first 8 bytes of a segment (fewer for a shorter file).
  std::string get_segment_magic(std::uint32_t segment);
  // The file exists and is not empty.
  bool segment_exists(std::uint32_t segment);
  // File length; SystemError when missing.
  std::uint64_t segment_size(std::uint32_t segment);

  // ---- enumeration and maintenance ----

  std::string segment_filename(std::uint32_t segment) const;
  std::string data_dir() const { return path_ + "/data"; }

  // (number, path) of the segment files in ascending order from `start`
  // (or all), or in descending order from `start` (or all) with `reverse`.
  // Only names made of decimal digits count; empty files are included.
  std::vector<std::pair<std::uint32_t, std::string>> segment_iterator(std::optional<std::uint32_t> start = {},
                                                                      bool reverse = false);
  std::optional<std::uint32_t> get_latest_segment();
  // The highest committed segment number.
  std::optional<std::uint32_t> get_segments_transaction_id();
  // Committed: its entries are intact up to a COMMIT followed only by
  // COMMITs. Unreadable bytes after that last COMMIT (appended garbage; the
  // writer never adds anything after a COMMIT) keep the segment committed
  // and are reported once as a warning.
  bool is_committed_segment(std::uint32_t segment);
  // Deletes every segment above `transaction_id` (all with none) and
  // re-arms writing after a failed write. The open write segment is
  // abandoned without syncing: it is uncommitted by definition.
  void cleanup(std::optional<std::uint32_t> transaction_id);
  void delete_segment(std::uint32_t segment);
  // Removes empty numeric directories under "data", then syncs it.
  void clear_empty_dirs();
  // Replaces a damaged segment atomically by MAGIC plus every intact entry
  // found in it (see docs/segment-format.md) that a reader accepts:
  // intact entries of unknown tags, or PUT/DELETE entries too short for a
  // key, are dropped too, so that the result always reads back cleanly.
  void recover_segment(std::uint32_t segment, const std::string& path);

 private:
  friend class SegmentEntryIterator;
  friend class DetachedRead;
  struct ReadHandle {
    std::chrono::steady_clock::time_point last_use;
    std::shared_ptr<const SegmentFile> file;
  };

  void get_write_fd(bool no_new, bool want_new, bool raise_full);
  void write_entry(std::string_view bytes);
  int get_fd(std::uint32_t segment);
  std::shared_ptr<const SegmentFile> get_file(std::uint32_t segment);
  void drop_fd(std::uint32_t segment);
  static std::string pread_exact(int fd, std::uint64_t offset, std::size_t n);
  // Reads and checks the entry at `offset` (see docs/segment-format.md for
  // the checks). With `at_end`, an offset at the end of the file sets it
  // instead of failing. `file_size`, when given, caches the file's size
  // across calls (an iteration); it is refreshed whenever an entry seems to
  // reach beyond it.
  SegmentEntry read_entry(std::uint32_t segment, std::uint64_t offset, std::uint32_t header_size,
                          bool read_data, bool put_only, bool* at_end = nullptr,
                          std::optional<std::uint64_t>* file_size = nullptr, bool keep_data = true);
  // read_entry on the open segment file `fd`, with `scratch` as the buffer
  // for data that is checked but not kept; touches no other state.
  // With `known_header`, that header (read earlier from the same place)
  // is used instead of reading it again.
  static SegmentEntry read_entry_at(int fd, std::string& scratch, std::uint32_t segment, std::uint64_t offset,
                                    std::uint32_t header_size, bool read_data, bool put_only, bool* at_end,
                                    std::optional<std::uint64_t>* file_size, bool keep_data,
                                    const std::string* known_header = nullptr);
  // The offset, size and tag of an entry header of `header_size` bytes,
  // with the size checked against the header and MAX_OBJECT_SIZE.
  static SegmentEntry check_header(const std::string& hdr, std::uint32_t segment, std::uint64_t offset,
                                   std::uint32_t header_size);
  // The data of the PUT for `id` at (segment, offset) of `fd` (read()).
  static std::string read_put_at(int fd, std::string& scratch, std::uint32_t segment, std::uint32_t offset,
                                 std::string_view id, const std::string* known_header = nullptr);
  // Reads up to n bytes at `offset` into `buf` (resized to what was read).
  static void pread_into(int fd, std::uint64_t offset, std::size_t n, std::string& buf);
  void check_writable() const;

  std::string path_;
  std::uint64_t limit_;
  std::uint32_t segments_per_dir_;
  std::uint32_t segment_ = 0;
  std::uint64_t offset_ = 0;
  std::unique_ptr<platform::SyncFile> write_file_;
  bool broken_ = false;
  LRUCache<std::uint32_t, ReadHandle> fds_;
  // Reused for entry data that is checked but not handed out; dropped
  // when an unusually large entry made it grow beyond SCRATCH_KEEP.
  static constexpr std::size_t SCRATCH_KEEP = std::size_t(4) << 20;
  std::string scratch_;
  std::chrono::steady_clock::time_point fds_cleaned_;
  // Segments already reported for garbage after their last COMMIT.
  std::set<std::uint32_t> warned_garbage_;
};

}  // namespace vorn
