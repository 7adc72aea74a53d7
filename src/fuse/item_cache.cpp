/*
 * Stores the packed items of loaded archives and decodes them again by inode number.
 * iter_archive_items feeds the stream's chunks to one unpacker, tracks where each record begins
 * and ends, and writes an entry through store_indirect or store_direct. get turns an inode back
 * into a table position, picks a byte source by the entry's type and lets unpack_at decode from
 * it. Both directions share meta_, write_offset_ and the temporary file; entries are only ever
 * added, so inode numbers already handed out stay valid.
 */
#include "fuse/item_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "archive/download_pipeline.h"
#include "archive/item_unpacker.h"
#include "helpers/errors.h"

namespace vorn {

namespace {

// Bytes read at a time when a record is decoded again: records are
// usually small, so the first piece is too; each further piece doubles up
// to the largest (the chunk lists of large files are taken entry by entry
// by the unpacker, so no piece needs to hold a whole record).
constexpr std::size_t FIRST_PIECE = 512;
constexpr std::size_t READ_PIECE = 262144;

// Goes through memcpy because entries are 9 bytes long and packed, so their fields need not be
// aligned.
void put_u32(unsigned char* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
std::uint32_t get_u32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void put_le64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint64_t get_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

ItemCache::ItemCache(Fetch fetch, FetchMany fetch_many) : fetch_(std::move(fetch)), fetch_many_(std::move(fetch_many)) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string templ = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/vorn-tmpXXXXXX";
  // mkostemp replaces the X's inside templ itself, so the unlink below removes the name that was
  // really created. An empty TMPDIR counts as unset.
  fd_ = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd_ < 0) throw SystemError(errno, templ);
  // Anonymous: the file lives exactly as long as the descriptor.
  ::unlink(templ.c_str());
}

ItemCache::~ItemCache() {
  if (fd_ >= 0) ::close(fd_);
}

ItemCache::GrowableBytes::~GrowableBytes() {
  if (data_) ::munmap(data_, size_);
}

// mremap keeps the contents but may move them, so pointers from data() are stale after a call that
// grows. The members change only once the mapping succeeded; after bad_alloc the old memory is
// still in place.
void ItemCache::GrowableBytes::grow(std::size_t size) {
  if (size <= size_) return;
  void* p = data_ ? ::mremap(data_, size_, size, MREMAP_MAYMOVE)
                  : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<unsigned char*>(p);
  size_ = size;
}

// Makes room for n more bytes after write_offset_ in steps of GROW_BY: with 2097150 of 2097152
// bytes used, a request for 10 grows the table to 4194304. The table may move, so callers take
// their pointer into it afterwards.
void ItemCache::reserve(std::size_t n) {
  if (meta_.size() - write_offset_ >= n) return;
  std::size_t size = meta_.size();
  while (size - write_offset_ < n) size += GROW_BY;
  meta_.grow(size);
}

// With the chunk id at 0, the first entry lies at 32 and stores distance 32 (inode 1000032); the
// next lies at 41 and stores distance 41 (inode 1000041).
std::uint64_t ItemCache::store_indirect(std::size_t chunk_id_pos, std::size_t offset) {
  reserve(ENTRY_SIZE + 1);
  const std::size_t pos = write_offset_;
  unsigned char* p = meta_.data() + pos;
  p[0] = 'I';
  put_u32(p + 1, static_cast<std::uint32_t>(pos - chunk_id_pos));
  put_u32(p + 5, static_cast<std::uint32_t>(offset));
  write_offset_ += ENTRY_SIZE;
  ++indirect_entries_;
  return INODE_BASE + pos;
}

std::uint64_t ItemCache::append(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(temp_size_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemError(errno, "item cache temporary file");
    }
    done += static_cast<std::size_t>(n);
  }
  // The size advances only after every byte is written, so a failed append leaves it unchanged and
  // the next one overwrites the partial bytes.
  const std::uint64_t position = temp_size_;
  temp_size_ += bytes.size();
  return position;
}

void ItemCache::read_at(std::uint64_t position, void* out, std::size_t n) const {
  char* p = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t k = ::pread(fd_, p + done, n - done, static_cast<off_t>(position + done));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) throw SystemError(errno, "item cache temporary file");
    if (k == 0) throw Error("item cache temporary file: read beyond its end");
    done += static_cast<std::size_t>(k);
  }
}

// The record goes to the file first: if that throws, no entry points at missing bytes.
std::uint64_t ItemCache::store_direct(const std::string& bytes) {
  const std::uint64_t position = append(bytes);
  reserve(ENTRY_SIZE + 1);
  const std::size_t pos = write_offset_;
  unsigned char* p = meta_.data() + pos;
  p[0] = 'S';
  put_le64(p + 1, position);
  write_offset_ += ENTRY_SIZE;
  ++direct_entries_;
  return INODE_BASE + pos;
}

void ItemCache::iter_archive_items(const std::vector<std::string>& ids, const Filter& filter, bool consider_part_files,
                                   const OnItem& on_item) {
  ItemUnpacker unpacker(item_stream_unpack_options());
  auto chunks = fetch_many_(ids);
  std::uint64_t chunk_begin = 0;   // stream offset of the current chunk
  std::uint64_t record_start = 0;  // stream offset of the record being read
  // Packed bytes, from earlier chunks, of the record being read.
  std::string carry;
  std::size_t index = 0;
  while (std::optional<std::string> data = chunks()) {
    reserve(ID_BYTES + 1);
    // The id is written even if no item of this chunk is kept, because entries find it by their
    // distance back to this position.
    const std::size_t chunk_id_pos = write_offset_;
    const std::string& id = ids.at(index++);
    std::memcpy(meta_.data() + write_offset_, id.data(), std::min(id.size(), ID_BYTES));
    write_offset_ += ID_BYTES;

    unpacker.feed(*data);
    const std::uint64_t chunk_end = chunk_begin + data->size();
    while (std::optional<UnpackedRecord> record = unpacker.next()) {
      const std::uint64_t start = record_start;
      // What the unpacker still buffers belongs to later records, so the rest ends this one.
      // Example: chunks of 100 and 80 bytes, record from 90 to 120. In the second chunk chunk_end
      // is 180 and 60 bytes are buffered, giving end 120; 90 lies before chunk_begin 100, so the
      // record spans, and its bytes are the 10 in carry plus the first 20 here.
      const std::uint64_t end = chunk_end - unpacker.buffered();
      // Advanced before the filters below, so that a skipped item still marks where the next
      // record starts.
      record_start = end;
      const bool spans = start < chunk_begin;
      std::string spanning;
      if (spans) {
        spanning = std::move(carry);
        carry.clear();
        spanning.append(*data, 0, static_cast<std::size_t>(end - chunk_begin));
      }
      Item item = std::move(*record).item();
      item.check_required_keys();
      if (!consider_part_files && item.contains("part")) continue;
      if (filter && !filter(item)) continue;
      const std::uint64_t inode =
          spans ? store_direct(spanning) : store_indirect(chunk_id_pos, static_cast<std::size_t>(start - chunk_begin));
      if (item.contains("xattrs") && !item.xattrs().empty()) {
        const std::uint64_t bit = (inode - INODE_BASE) / ENTRY_SIZE;
        // Grows by half the present size beyond the need, so that resizing stays rare: 4 words and
        // bit 256 (word 4) give 7 words.
        if (with_xattrs_.size() <= bit / 64) with_xattrs_.resize(bit / 64 + 1 + with_xattrs_.size() / 2, 0);
        with_xattrs_[bit / 64] |= std::uint64_t{1} << (bit % 64);
      }
      on_item(inode, item);
    }
    // A record begun in an earlier chunk and still open takes this whole chunk; otherwise carry
    // restarts with the tail after the last complete record, which is empty when that record ended
    // on the border.
    if (record_start < chunk_begin)
      carry += *data;
    else
      carry.assign(*data, static_cast<std::size_t>(record_start - chunk_begin));
    chunk_begin = chunk_end;
  }
  if (unpacker.buffered() != 0)
    throw msgpack::UnpackException("item stream ends inside a record (" + std::to_string(unpacker.buffered()) +
                                   " bytes left)");
}

// Asks the unpacker first and reads only while it has no complete record, with pieces of 512, 1024
// and so on up to 262144 bytes. Pieces may run past the record into whatever follows it, since
// decoding stops at the first record.
Item ItemCache::unpack_at(const Reader& read, std::uint64_t start, std::uint64_t limit) {
  ItemUnpacker unpacker(item_stream_unpack_options());
  std::string buffer;
  std::uint64_t offset = start;
  std::size_t piece_size = FIRST_PIECE;
  for (;;) {
    if (std::optional<UnpackedRecord> record = unpacker.next()) {
      Item item = std::move(*record).item();
      item.check_required_keys();
      return item;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, limit - offset));
    piece_size = std::min(piece_size * 2, READ_PIECE);
    const std::string_view piece = want == 0 ? std::string_view() : read(offset, want, buffer);
    if (piece.empty()) throw msgpack::UnpackException("item record is incomplete");
    unpacker.feed(piece);
    offset += piece.size();
  }
}

// Answers true whenever the position cannot be matched to an entry, which costs a decode but hides
// no attributes.
bool ItemCache::may_have_xattrs(std::uint64_t inode) const {
  if (inode < INODE_BASE) return true;
  const std::uint64_t pos = inode - INODE_BASE;
  if (pos < ID_BYTES || pos + ENTRY_SIZE > write_offset_) return true;
  const unsigned char type = meta_[pos];
  if (type != 'I' && type != 'S') return true;
  const std::uint64_t bit = pos / ENTRY_SIZE;
  return bit / 64 < with_xattrs_.size() && (with_xattrs_[bit / 64] >> (bit % 64) & 1) != 0;
}

Item ItemCache::get(std::uint64_t inode) {
  if (inode < INODE_BASE) throw Error("ItemCache.get() called with an invalid inode number");
  const std::uint64_t pos = inode - INODE_BASE;
  // The first 32 bytes always hold a chunk id, and a whole entry must fit in the used part of the
  // table.
  if (pos < ID_BYTES || pos + ENTRY_SIZE > write_offset_) throw Error("Invalid entry type in self.meta");
  const unsigned char* p = meta_.data() + pos;
  if (p[0] == 'I') {
    const std::uint32_t distance = get_u32(p + 1);
    const std::uint32_t offset = get_u32(p + 5);
    if (distance > pos) throw Error("Invalid entry type in self.meta");
    const std::string id(reinterpret_cast<const char*>(meta_.data() + pos - distance), ID_BYTES);
    // Shared ownership keeps the data alive for the decoding below, independently of the map's own
    // reference.
    std::shared_ptr<const std::string> data;
    if (auto* cached = chunks_.find(id)) {
      data = *cached;
    } else {
      data = std::make_shared<const std::string>(fetch_(id));
      chunks_.insert(id, data);
    }
    return unpack_at(
        [&data](std::uint64_t off, std::size_t n, std::string&) {
          // Returns a view into the chunk without copying; buffer stays unused.
          if (off >= data->size()) return std::string_view();
          return std::string_view(*data).substr(static_cast<std::size_t>(off), n);
        },
        offset, data->size());
  }
  if (p[0] == 'S') {
    const std::uint64_t position = get_le64(p + 1);
    return unpack_at(
        [this](std::uint64_t off, std::size_t n, std::string& buffer) {
          if (buffer.size() < n) buffer.resize(n);
          for (;;) {
            // A short read is fine, as unpack_at advances by the size it receives; 0 at the file's
            // end becomes its "incomplete" error.
            const ssize_t k = ::pread(fd_, buffer.data(), n, static_cast<off_t>(off));
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) throw SystemError(errno, "item cache temporary file");
            return std::string_view(buffer.data(), static_cast<std::size_t>(k));
          }
        },
        position, temp_size_);
  }
  throw Error("Invalid entry type in self.meta");
}

}  // namespace vorn
