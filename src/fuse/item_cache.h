// The item table of a mounted file-system view: compact entries that lead
// back to the packed item records, so that the records themselves need not
// be held in memory.
//
// Layout of `meta` (one growable byte array shared by every archive loaded
// into the mount): for each item-stream chunk its 32-byte id, then one
// 9-byte entry per accepted item of that chunk:
//  - "I" (the record lies wholly inside the chunk): a 32-bit distance back
//    from the entry to the chunk id and the 32-bit offset of the record in
//    the chunk's decrypted data (both in the machine's byte order);
//  - "S" (the record spans chunk borders): the 64-bit little-endian
//    position in an anonymous temporary file to which the record's packed
//    bytes were appended.
// An item's inode number is INODE_BASE plus the position of its entry; the
// first entry lies at position 32 or later.
//
// Records are decoded again on demand; a small map of recently used
// decrypted item-stream chunks serves indirect lookups. Not thread-safe (the
// mount runs a single worker).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "item.h"
#include "lrucache.h"

namespace vorn {

class ItemCache {
 public:
  static constexpr std::uint64_t INODE_BASE = 1000000;
  // Every entry's size and the chunk id's.
  static constexpr std::size_t ENTRY_SIZE = 9;
  static constexpr std::size_t ID_BYTES = 32;
  static constexpr std::size_t GROW_BY = 2097152;
  static constexpr std::size_t CHUNK_CACHE_ENTRIES = 10;

  // The decrypted data of one item-stream chunk; throws what fetching
  // throws (Repository.ObjectNotFound, IntegrityError, ...).
  using Fetch = std::function<std::string(const std::string& id)>;
  // The decrypted data of the chunks `ids`, in order: the returned function
  // yields one after the other and nothing after the last.
  using FetchMany = std::function<std::function<std::optional<std::string>()>(std::vector<std::string> ids)>;
  // Decides whether an item is kept in the table (it may peek at it).
  using Filter = std::function<bool(const Item& item)>;
  // Receives each kept item with its inode number.
  using OnItem = std::function<void(std::uint64_t inode, Item& item)>;

  // Creates the temporary file (name prefix "vorn-tmp", removed at once, in
  // the directory TMPDIR names or /tmp). SystemError when it cannot.
  ItemCache(Fetch fetch, FetchMany fetch_many);
  ~ItemCache();
  ItemCache(const ItemCache&) = delete;
  ItemCache& operator=(const ItemCache&) = delete;

  // Walks the item stream made of the chunks `ids`; for every record that
  // is a valid item, not of a part file (unless `consider_part_files`) and
  // accepted by `filter`, stores an entry and calls `on_item`. Throws what
  // fetching throws, msgpack::UnpackException for a malformed stream (also
  // one that ends inside a record) and IntegrityError for an invalid item;
  // entries stored before stay valid.
  void iter_archive_items(const std::vector<std::string>& ids, const Filter& filter, bool consider_part_files,
                          const OnItem& on_item);

  // The item of `inode` (one returned through on_item). Error "ItemCache.get()
  // called with an invalid inode number" for an inode below the table,
  // Error "Invalid entry type in self.meta" for a position that holds no
  // entry; otherwise throws what fetching and unpacking throw.
  Item get(std::uint64_t inode);

  // False only for an inode whose item was stored without extended
  // attributes (learnt while loading), so that xattr requests for it are
  // answered without decoding the record again; true for every other
  // inode (decode to know).
  bool may_have_xattrs(std::uint64_t inode) const;

  // The temporary file also keeps other bulky state of the mount that is
  // read back on demand (so that it stays in the page cache rather than in
  // the process). `append` adds `bytes` at its end and returns their
  // position; `read_at` fills `out` with the `n` bytes at `position`
  // (Error when the file holds fewer). Both throw SystemError when the
  // file fails.
  std::uint64_t append(std::string_view bytes);
  void read_at(std::uint64_t position, void* out, std::size_t n) const;

  // Counters for the statistics signal.
  std::uint64_t direct_entries() const { return direct_entries_; }
  std::uint64_t indirect_entries() const { return indirect_entries_; }
  std::size_t meta_size() const { return write_offset_; }
  std::size_t meta_capacity() const { return meta_.size(); }
  std::uint64_t temp_file_size() const { return temp_size_; }

 private:
  void reserve(std::size_t n);
  std::uint64_t store_indirect(std::size_t chunk_id_pos, std::size_t offset);
  std::uint64_t store_direct(const std::string& bytes);
  // Up to `n` bytes at `offset` (empty at the end), in `buffer` if they
  // are not at hand elsewhere.
  using Reader = std::function<std::string_view(std::uint64_t offset, std::size_t n, std::string& buffer)>;
  // One record starting at `start`, read piece by piece up to `limit`.
  Item unpack_at(const Reader& read, std::uint64_t start, std::uint64_t limit);

  // Zero-filled anonymous memory that grows in place or is moved by the
  // kernel (no copy, no second buffer while it grows, and only the pages
  // written to become resident).
  class GrowableBytes {
   public:
    GrowableBytes() = default;
    ~GrowableBytes();
    GrowableBytes(const GrowableBytes&) = delete;
    GrowableBytes& operator=(const GrowableBytes&) = delete;
    unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    // std::bad_alloc when the memory cannot be had.
    void grow(std::size_t size);
    unsigned char operator[](std::size_t i) const { return data_[i]; }

   private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
  };

  Fetch fetch_;
  FetchMany fetch_many_;
  GrowableBytes meta_;
  std::size_t write_offset_ = 0;
  int fd_ = -1;
  std::uint64_t temp_size_ = 0;
  std::uint64_t direct_entries_ = 0;
  std::uint64_t indirect_entries_ = 0;
  LRUCache<std::string, std::shared_ptr<const std::string>> chunks_{CHUNK_CACHE_ENTRIES};
  // One bit per entry, indexed by its position divided by ENTRY_SIZE
  // (unique, as entries lie at least ENTRY_SIZE apart): set for an item
  // with extended attributes.
  std::vector<std::uint64_t> with_xattrs_;
};

}  // namespace vorn
