// The hash index: open-addressing hash tables with fixed-size keys and
// unsigned 32-bit values, and their file format.
//
//  - NSIndex: 32-byte object id -> (segment, offset) of the object's current
//    PUT in the repository's segment log.
//  - ChunkIndex: 32-byte chunk id -> (refcount, size, csize), the client
//    cache's chunk reference counts with saturating arithmetic.
//  - FuseVersionsIndex: 16-byte path hash -> (version, 16-byte contents
//    hash), used by the versioned view of the mount.
//
// Layout. A table is an array of buckets; a bucket is the key followed by
// the values as little-endian u32, as in the file. The first value of a
// bucket doubles as its state marker: EMPTY_MARKER (empty bucket: zero key,
// other values 0) or DELETED_MARKER (deleted bucket: key and later values
// kept). Real first values are therefore limited to MAX_VALUE. In memory
// the array is sparse: the buckets form groups of 64, each with a bit per
// bucket telling whether it is in use (an entry or deleted) and one packed
// allocation holding only the used buckets, in bucket order. Empty buckets
// cost one bit, so memory per entry is the bucket size plus a few bytes
// whatever the load factor; writing expands the groups back into the
// file's full array (empty buckets written canonically).
//
// Probing. The home bucket of a key is its first four bytes as a
// little-endian u32 modulo the bucket count; collisions probe linearly,
// wrapping at the end. A relocating lookup (every non-const lookup below)
// that passes deleted buckets before finding its key moves the entry into
// the first of them and marks the old bucket deleted, so that frequently
// used keys drift back towards their home bucket.
//
// Growth. A new table has INITIAL_BUCKETS (1031) buckets. When the used
// buckets (entries plus deleted) would exceed MAX_LOAD_FACTOR of the table,
// it is rebuilt with about twice as many buckets as entries (a prime count);
// when deletions bring the entries below MIN_LOAD_FACTOR of a table larger
// than it was created, it is rebuilt smaller, never below its created size
// (INITIAL_BUCKETS unless a capacity was asked for). A grown table that is
// emptied again therefore writes its initial size. Growth and shrinking keep
// no deleted buckets.
//
// Compaction. compact() squeezes out empty and deleted buckets, keeping
// the order, for storing per-archive indexes (read back with
// permit_compact). A compacted table still supports iteration, length,
// merging from it and writing. Any lookup or change first rebuilds it into a
// hashed table (const lookups on it scan linearly instead).
//
// Errors. A missing key is HashIndexKeyError; a first value above MAX_VALUE
// or a decref of a zero refcount is HashIndexAssertionError (a programming
// error; nothing is stored); a negative or wider than 32-bit number where
// the interface takes a signed count is std::overflow_error. A damaged,
// truncated or foreign file is HashIndexFormatError (an IntegrityError, so
// callers that rebuild on integrity failures also rebuild on these);
// operating-system failures of the path functions are SystemError.
//
// Threads: a table is used by one thread at a time; even lookups may
// reorganise it (the relocating ones) and must not overlap iteration of the
// same table: use the const `peek` while iterating.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/errors.h"

namespace vorn {

// Interface version of this component, compared by the start-up checks.
std::string_view hashindex_api_version();

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// A key that is not in the index.
class HashIndexKeyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// A programming error: a value the table cannot represent, a wrong key
// length, a decref below zero.
class HashIndexAssertionError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A hash index file (or item stream fed to CacheSynchronizer) that is not
// well-formed. Constructed with one text argument that names the file and
// the defect; shown as "Data integrity error: TEXT".
class HashIndexFormatError : public IntegrityError {
 public:
  using IntegrityError::IntegrityError;
  std::string_view msgid() const override { return "HashIndexFormatError"; }
};

// ---------------------------------------------------------------------------
// Byte sinks and sources for the file format
// ---------------------------------------------------------------------------

// Where `write` puts the file. An integrity-checked file adapts itself to
// this interface; plain files and memory buffers are provided below.
class HashIndexSink {
 public:
  virtual ~HashIndexSink() = default;
  // Writes all n bytes or throws.
  virtual void write(const void* data, std::size_t n) = 0;
  // Checkpoint for integrity-checked files, called with "HashHeader" right
  // after the header. Plain sinks ignore it.
  virtual void hash_part(std::string_view name) { (void)name; }
};

// Where `read` takes the file from.
class HashIndexSource {
 public:
  virtual ~HashIndexSource() = default;
  // Reads up to n bytes; returns fewer only at the end of the data. Throws
  // on I/O errors.
  virtual std::size_t read(void* data, std::size_t n) = 0;
  // Checkpoint for integrity-checked files (see HashIndexSink); may throw
  // FileIntegrityError.
  virtual void hash_part(std::string_view name) { (void)name; }
  // Bytes left from the current position, when known. Lets the reader
  // reject a header that promises more (or less) data than there is before
  // allocating anything; without it the reader allocates only as data
  // actually arrives.
  virtual std::optional<std::uint64_t> remaining() const { return std::nullopt; }
  // Name used in error messages (the file's path).
  virtual std::string name() const { return "<hash index>"; }
};

// Appends to a string owned by the caller (which must outlive the sink).
class StringSink : public HashIndexSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void write(const void* data, std::size_t n) override;

 private:
  std::string& out_;
};

// Reads from bytes owned by the caller (which must outlive the source).
class StringSource : public HashIndexSource {
 public:
  explicit StringSource(std::string_view data, std::string name = "<memory>")
      : data_(data), name_(std::move(name)) {}
  // A temporary string would be gone before the first read.
  StringSource(std::string&& data, std::string name = "<memory>") = delete;
  std::size_t read(void* data, std::size_t n) override;
  std::optional<std::uint64_t> remaining() const override { return data_.size() - pos_; }
  std::string name() const override { return name_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  std::string name_;
};

// Writes to an open file descriptor (not owned; not synced). `path` is
// used in error messages only.
class FdSink : public HashIndexSink {
 public:
  FdSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void write(const void* data, std::size_t n) override;

 private:
  int fd_;
  std::string path_;
};

// Reads from an open file descriptor (not owned) from its current position.
// For a regular file the remaining size is known from fstat.
class FdSource : public HashIndexSource {
 public:
  FdSource(int fd, std::string path);
  std::size_t read(void* data, std::size_t n) override;
  std::optional<std::uint64_t> remaining() const override;
  std::string name() const override { return path_; }

 private:
  int fd_;
  std::string path_;
  std::optional<std::uint64_t> remaining_;
};

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

// A borrowed view of a key of exactly N bytes. Constructing it from bytes
// of another length is a HashIndexAssertionError.
template <std::size_t N>
class KeyRef {
 public:
  KeyRef(std::string_view s) : p_(reinterpret_cast<const unsigned char*>(s.data())) { check(s.size()); }
  KeyRef(const std::string& s) : KeyRef(std::string_view(s)) {}
  KeyRef(std::span<const unsigned char> s) : p_(s.data()) { check(s.size()); }
  KeyRef(const std::array<unsigned char, N>& a) : p_(a.data()) {}
  const unsigned char* data() const { return p_; }

 private:
  void check(std::size_t n) const {
    if (n != N)
      throw HashIndexAssertionError("hash index key must be " + std::to_string(N) + " bytes, got " +
                                    std::to_string(n));
  }
  const unsigned char* p_;
};

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

struct NSIndexEntry {
  std::uint32_t segment = 0;
  std::uint32_t offset = 0;
  bool operator==(const NSIndexEntry&) const = default;
};

struct ChunkIndexEntry {
  std::uint32_t refcount = 0;
  std::uint32_t size = 0;   // plaintext size
  std::uint32_t csize = 0;  // stored size
  bool operator==(const ChunkIndexEntry&) const = default;
};

struct FuseVersionsIndexEntry {
  std::uint32_t version = 0;
  std::array<unsigned char, 16> hash{};  // hash of the version's chunk ids
  bool operator==(const FuseVersionsIndexEntry&) const = default;
};

// Totals of a ChunkIndex (summarize, stats_against). The non-unique
// figures are weighted by reference count; sums that would exceed 2^64 - 1
// saturate there.
struct ChunkIndexSummary {
  std::uint64_t size = 0;
  std::uint64_t csize = 0;
  std::uint64_t unique_size = 0;
  std::uint64_t unique_csize = 0;
  std::uint64_t unique_chunks = 0;
  std::uint64_t chunks = 0;
  bool operator==(const ChunkIndexSummary&) const = default;
};

namespace hashindex_detail {

inline constexpr std::uint32_t EMPTY_MARKER = 4294967295u;
inline constexpr std::uint32_t DELETED_MARKER = 4294967294u;
// Largest first value. Odd, so that two halves of it sum to one less. The
// 1024 values between it and the markers are kept free for future markers.
inline constexpr std::uint32_t MAX_VALUE = 4294966271u;
inline constexpr std::uint32_t INITIAL_BUCKETS = 1031;
inline constexpr double MAX_LOAD_FACTOR = 0.75;
inline constexpr double MIN_LOAD_FACTOR = 0.25;
inline constexpr std::size_t HEADER_SIZE = 18;
inline constexpr std::string_view MAGIC = "VORN_IDX";

inline std::uint32_t load_le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline void store_le32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// The untyped table: KeySize-byte keys, ValueSize bytes of values whose
// first little-endian u32 is the marker slot. Instantiated in hashindex.cpp
// for the three index kinds.
template <std::size_t KeySize, std::size_t ValueSize>
class Table {
 public:
  static constexpr std::size_t KEY_SIZE = KeySize;
  static constexpr std::size_t VALUE_SIZE = ValueSize;
  static constexpr std::size_t BUCKET_SIZE = KeySize + ValueSize;
  static constexpr std::uint32_t NONE = 0xffffffffu;

  // A table with at least `capacity` buckets (never fewer than
  // INITIAL_BUCKETS). Throws std::length_error beyond the format's limit.
  explicit Table(std::uint64_t capacity = 0);
  Table(const Table& other);
  Table& operator=(const Table& other);
  Table(Table&&) noexcept;
  Table& operator=(Table&&) noexcept;
  ~Table();

  std::uint32_t len() const { return num_entries_; }
  std::uint32_t num_buckets() const { return num_buckets_; }
  bool compacted() const { return compact_; }

  // Value bytes of the key or null. Relocating (see the file comment).
  unsigned char* lookup(const unsigned char* key);
  // Value bytes of the key or null, without changing the table.
  const unsigned char* peek(const unsigned char* key) const;
  // Bucket index of the key or NONE, without changing the table.
  std::uint32_t index_of(const unsigned char* key) const;
  // Finds the key or inserts it with `value` (ValueSize bytes, first value
  // at most MAX_VALUE). Returns the value bytes and whether it was inserted.
  std::pair<unsigned char*, bool> find_or_insert(const unsigned char* key, const unsigned char* value);
  // Hint: the key's home bucket will be probed soon.
  void prefetch(const unsigned char* key) const;
  // Removes the key; false when absent.
  bool erase(const unsigned char* key);
  void clear();
  // Drops empty and deleted buckets keeping the order; returns the bytes
  // the file shrinks by.
  std::uint64_t compact();

  // Bytes `write` produces.
  std::uint64_t file_size() const { return HEADER_SIZE + std::uint64_t(num_buckets_) * BUCKET_SIZE; }
  // Bytes of memory held (the groups, their used buckets, the table object).
  std::uint64_t memory_usage() const;
  void write(HashIndexSink& sink) const;
  // The file the compacted table would write.
  void write_compacted(HashIndexSink& sink) const;
  static Table read(HashIndexSource& source, bool permit_compact);

  // Index of the first bucket at or after `from` holding an entry, or
  // num_buckets() when there is none.
  std::uint32_t next_entry(std::uint32_t from) const;
  // The bytes of bucket i, which must be in use (an entry, or deleted):
  // valid until the table next changes shape (an insertion into an empty
  // bucket, a rebuild).
  const unsigned char* bucket(std::uint32_t i) const { return slot(i); }
  unsigned char* bucket(std::uint32_t i) { return slot(i); }

 private:
  // The file header for a table of `buckets` buckets holding the entries.
  void write_header(HashIndexSink& sink, std::uint32_t buckets) const;
  static constexpr unsigned GROUP_BITS = 6;
  static constexpr std::uint32_t GROUP = 1u << GROUP_BITS;  // buckets per group
  // One group of GROUP buckets: bit b of `used` is set when bucket b is in
  // use; `data` holds the used buckets in order, with room for
  // capacity(popcount(used)) buckets (malloc'd, null when none).
  struct Group {
    std::uint64_t used = 0;
    unsigned char* data = nullptr;
  };
  // Buckets allocated for n used ones: rounded up to a multiple of 4 so
  // that insertions reallocate only every fourth time.
  static std::size_t capacity(unsigned n) { return (std::size_t(n) + 3) & ~std::size_t(3); }

  // Bucket i, or null when it is empty.
  const unsigned char* slot(std::uint32_t i) const {
    const Group& g = groups_[i >> GROUP_BITS];
    const std::uint64_t bit = std::uint64_t(1) << (i & (GROUP - 1));
    if (!(g.used & bit)) return nullptr;
    return g.data + std::size_t(__builtin_popcountll(g.used & (bit - 1))) * BUCKET_SIZE;
  }
  unsigned char* slot(std::uint32_t i) { return const_cast<unsigned char*>(std::as_const(*this).slot(i)); }
  bool in_use(std::uint32_t i) const {
    return (groups_[i >> GROUP_BITS].used >> (i & (GROUP - 1))) & 1;
  }
  // Makes the empty bucket i used and returns its (uninitialised) bytes.
  // Throws std::bad_alloc with the table unchanged.
  unsigned char* insert_slot(std::uint32_t i);
  // Releases all groups' memory (the group array stays).
  void free_groups() noexcept;

  struct Uninitialized {};
  Table(Uninitialized) {}
  void allocate(std::uint32_t buckets);
  void set_limits();
  std::uint32_t home(const unsigned char* key) const;
  std::uint32_t buckets_for(std::uint64_t entries) const;
  void rebuild(std::uint32_t buckets);
  void uncompact();
  void validate_layout(const std::string& name) const;

  std::vector<Group> groups_;  // ceil(num_buckets_ / GROUP) groups
  std::uint32_t num_buckets_ = 0;
  std::uint32_t num_entries_ = 0;
  std::uint32_t num_deleted_ = 0;
  std::uint32_t min_buckets_ = INITIAL_BUCKETS;  // never shrinks below this
  std::uint32_t upper_limit_ = 0;  // most used buckets before growing
  std::uint32_t lower_limit_ = 0;  // fewest entries before shrinking
  std::uint64_t fastmod_m_ = 0;    // reciprocal for the home-bucket modulo
  bool compact_ = false;
};

extern template class Table<32, 8>;
extern template class Table<32, 12>;
extern template class Table<16, 20>;

}  // namespace hashindex_detail

// ---------------------------------------------------------------------------
// The typed index
// ---------------------------------------------------------------------------

// Common interface of the three index kinds. `Traits` gives the key size,
// the value type and its encoding.
template <typename Traits>
class HashIndex {
 protected:
  using Table = hashindex_detail::Table<Traits::KEY_SIZE, Traits::VALUE_SIZE>;

 public:
  using Value = typename Traits::Value;
  using Key = KeyRef<Traits::KEY_SIZE>;
  static constexpr std::size_t KEY_SIZE = Traits::KEY_SIZE;
  static constexpr std::size_t VALUE_SIZE = Traits::VALUE_SIZE;
  static constexpr std::uint32_t MAX_VALUE = hashindex_detail::MAX_VALUE;
  static constexpr double MAX_LOAD_FACTOR = hashindex_detail::MAX_LOAD_FACTOR;

  // One (key, value) pair of the iteration. The key views the table's
  // memory: valid until the table next changes.
  struct Item {
    std::string_view key;
    Value value;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Item;
    const_iterator() = default;
    const_iterator(const Table* t, std::uint32_t i) : t_(t), i_(i) {}
    Item operator*() const {
      const unsigned char* b = t_->bucket(i_);
      return Item{std::string_view(reinterpret_cast<const char*>(b), KEY_SIZE), Traits::decode(b + KEY_SIZE)};
    }
    const_iterator& operator++() {
      i_ = t_->next_entry(i_ + 1);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const Table* t_ = nullptr;
    std::uint32_t i_ = 0;
  };

  struct Range {
    const_iterator b, e;
    const_iterator begin() const { return b; }
    const_iterator end() const { return e; }
  };

  // A new table of INITIAL_BUCKETS buckets.
  HashIndex() = default;

  std::uint32_t len() const { return table_.len(); }
  bool empty() const { return table_.len() == 0; }
  std::uint32_t num_buckets() const { return table_.num_buckets(); }
  std::uint64_t memory_usage() const { return table_.memory_usage(); }
  bool compacted() const { return table_.compacted(); }

  bool contains(Key key) { return table_.lookup(key.data()) != nullptr; }
  // Throws HashIndexKeyError when absent.
  Value get(Key key) { return Traits::decode(require(key)); }
  Value get(Key key, const Value& dflt) {
    const unsigned char* v = table_.lookup(key.data());
    return v ? Traits::decode(v) : dflt;
  }
  std::optional<Value> find(Key key) {
    const unsigned char* v = table_.lookup(key.data());
    return v ? std::optional<Value>(Traits::decode(v)) : std::nullopt;
  }
  // Lookup without relocation; safe during iteration and on const tables.
  std::optional<Value> peek(Key key) const {
    const unsigned char* v = table_.peek(key.data());
    return v ? std::optional<Value>(Traits::decode(v)) : std::nullopt;
  }
  // Stores or replaces. HashIndexAssertionError when the first value is
  // above MAX_VALUE (nothing is stored then).
  void set(Key key, const Value& value) {
    unsigned char buf[VALUE_SIZE];
    encode_checked(value, buf);
    auto [v, inserted] = table_.find_or_insert(key.data(), buf);
    if (!inserted) std::copy(buf, buf + VALUE_SIZE, v);
  }
  // Stores `value` when the key is absent; returns the value now stored.
  Value setdefault(Key key, const Value& value) {
    unsigned char buf[VALUE_SIZE];
    encode_checked(value, buf);
    return Traits::decode(table_.find_or_insert(key.data(), buf).first);
  }
  // Removes the key and returns its value; HashIndexKeyError when absent.
  Value pop(Key key) {
    Value v = get(key);
    table_.erase(key.data());
    return v;
  }
  Value pop(Key key, const Value& dflt) {
    std::optional<Value> v = find(key);
    if (!v) return dflt;
    table_.erase(key.data());
    return *v;
  }
  // Removes the key; HashIndexKeyError when absent.
  void remove(Key key) {
    if (!table_.erase(key.data())) throw_key_error(key);
  }
  // Removes everything and returns to INITIAL_BUCKETS buckets.
  void clear() { table_.clear(); }

  // All pairs in bucket order.
  Range iteritems() const { return Range{begin(), end()}; }
  // The pairs after `marker` in bucket order; HashIndexKeyError when the
  // marker is not in the index.
  Range iteritems(Key marker) const {
    std::uint32_t i = table_.index_of(marker.data());
    if (i == Table::NONE) throw_key_error(marker);
    return Range{const_iterator(&table_, table_.next_entry(i + 1)), end()};
  }
  const_iterator begin() const { return const_iterator(&table_, table_.next_entry(0)); }
  const_iterator end() const { return const_iterator(&table_, table_.num_buckets()); }

  // Bytes `write` will produce.
  std::uint64_t size() const { return table_.file_size(); }
  // Drops empty and deleted buckets (see the file comment); returns the
  // bytes saved.
  std::uint64_t compact() { return table_.compact(); }

  // Writes the file format to the sink, calling hash_part("HashHeader")
  // after the header.
  void write(HashIndexSink& sink) const { table_.write(sink); }
  // Writes what compact() followed by write(sink) would, leaving the table
  // as it is (no compacted copy is made).
  void write_compacted(HashIndexSink& sink) const { table_.write_compacted(sink); }
  // The bytes compact() would report as saved now.
  std::uint64_t compact_saving() const { return size() - hashindex_detail::HEADER_SIZE - std::uint64_t(len()) * (KEY_SIZE + VALUE_SIZE); }
  // Creates or truncates the file at `path` and writes the index to it. Not
  // atomic and not synced: callers that need durability write to a
  // temporary name and sync and rename it themselves.
  void write(const std::string& path) const;
  // The file format as bytes.
  std::string to_bytes() const;

 protected:
  explicit HashIndex(Table&& t) : table_(std::move(t)) {}
  explicit HashIndex(std::uint64_t capacity) : table_(capacity) {}
  static Table read_table(HashIndexSource& source, bool permit_compact) {
    return Table::read(source, permit_compact);
  }
  static Table read_table(const std::string& path, bool permit_compact);

  unsigned char* require(Key key) {
    unsigned char* v = table_.lookup(key.data());
    if (!v) throw_key_error(key);
    return v;
  }
  static void encode_checked(const Value& value, unsigned char* out) {
    Traits::encode(value, out);
    if (hashindex_detail::load_le32(out) > MAX_VALUE)
      throw HashIndexAssertionError("hash index value " + std::to_string(hashindex_detail::load_le32(out)) +
                                    " is above the maximum " + std::to_string(MAX_VALUE));
  }
  [[noreturn]] static void throw_key_error(Key key);

  Table table_;
};

struct NSIndexTraits {
  static constexpr std::size_t KEY_SIZE = 32;
  static constexpr std::size_t VALUE_SIZE = 8;
  using Value = NSIndexEntry;
  static void encode(const Value& v, unsigned char* p) {
    hashindex_detail::store_le32(p, v.segment);
    hashindex_detail::store_le32(p + 4, v.offset);
  }
  static Value decode(const unsigned char* p) {
    return Value{hashindex_detail::load_le32(p), hashindex_detail::load_le32(p + 4)};
  }
};

struct ChunkIndexTraits {
  static constexpr std::size_t KEY_SIZE = 32;
  static constexpr std::size_t VALUE_SIZE = 12;
  using Value = ChunkIndexEntry;
  static void encode(const Value& v, unsigned char* p) {
    hashindex_detail::store_le32(p, v.refcount);
    hashindex_detail::store_le32(p + 4, v.size);
    hashindex_detail::store_le32(p + 8, v.csize);
  }
  static Value decode(const unsigned char* p) {
    return Value{hashindex_detail::load_le32(p), hashindex_detail::load_le32(p + 4),
                 hashindex_detail::load_le32(p + 8)};
  }
};

struct FuseVersionsIndexTraits {
  static constexpr std::size_t KEY_SIZE = 16;
  static constexpr std::size_t VALUE_SIZE = 20;
  using Value = FuseVersionsIndexEntry;
  static void encode(const Value& v, unsigned char* p) {
    hashindex_detail::store_le32(p, v.version);
    std::copy(v.hash.begin(), v.hash.end(), p + 4);
  }
  static Value decode(const unsigned char* p) {
    Value v;
    v.version = hashindex_detail::load_le32(p);
    std::copy(p + 4, p + 20, v.hash.begin());
    return v;
  }
};

// Object id -> (segment, offset) of the repository's current PUT. The
// segment is limited to MAX_VALUE.
class NSIndex : public HashIndex<NSIndexTraits> {
 public:
  NSIndex() = default;
  // Room for `capacity` buckets (at least INITIAL_BUCKETS).
  static NSIndex with_capacity(double capacity);

  // Reads the file format. A compacted file is accepted only with
  // permit_compact. HashIndexFormatError for a malformed file.
  static NSIndex read(HashIndexSource& source, bool permit_compact = false);
  static NSIndex read(const std::string& path, bool permit_compact = false);

 private:
  using HashIndex::HashIndex;
};

// Chunk id -> (refcount, size, csize). Reference counts saturate at
// MAX_VALUE: a count that reaches it stays there through incref and decref
// (the true count is unknown from then on, so the chunk is never freed).
class ChunkIndex : public HashIndex<ChunkIndexTraits> {
 public:
  ChunkIndex() = default;
  // Room for `capacity` buckets (at least INITIAL_BUCKETS); fractional
  // counts are rounded up.
  static ChunkIndex with_capacity(double capacity);
  // Room for `usable` entries without growing.
  static ChunkIndex with_usable(double usable);

  static ChunkIndex read(HashIndexSource& source, bool permit_compact = false);
  static ChunkIndex read(const std::string& path, bool permit_compact = false);

  // One reference more; returns the new entry. HashIndexKeyError when
  // absent.
  ChunkIndexEntry incref(Key key);
  // One reference less; returns the new entry. HashIndexKeyError when
  // absent, HashIndexAssertionError when the refcount is 0.
  ChunkIndexEntry decref(Key key);
  // Adds `refcount` references (saturating) and replaces the sizes; a new
  // key starts from 0. std::overflow_error for a negative or wider than
  // 32-bit number.
  void add(Key key, std::int64_t refcount, std::int64_t size, std::int64_t csize);
  // add() of every entry of `other` (which may be compacted).
  void merge(const ChunkIndex& other);
  // Totals over this index.
  ChunkIndexSummary summarize() const;
  // Totals over this index (an archive's chunks) where "unique" counts the
  // chunks whose refcount in `master` (the cache's index of all archives)
  // equals this one's: those referenced by no other archive.
  // HashIndexKeyError when a key of this index is missing from master.
  ChunkIndexSummary stats_against(const ChunkIndex& master) const;
  // Keys whose csize is 0, in bucket order.
  std::vector<std::string> zero_csize_ids() const;

 private:
  using HashIndex::HashIndex;
};

// 16-byte path hash -> (version, contents hash), for the versioned mount.
class FuseVersionsIndex : public HashIndex<FuseVersionsIndexTraits> {
 public:
  FuseVersionsIndex() = default;
};

extern template class HashIndex<NSIndexTraits>;
extern template class HashIndex<ChunkIndexTraits>;
extern template class HashIndex<FuseVersionsIndexTraits>;

// ---------------------------------------------------------------------------
// CacheSynchronizer
// ---------------------------------------------------------------------------

// Streams the decrypted chunks of an archive's item stream (a sequence of
// MessagePack item maps, cut anywhere) into a ChunkIndex: every entry
// [id, size, csize] of every item's "chunks" list adds (1, size, csize).
// Items whose "mode" is a regular file are counted as files; those with a
// non-zero "part" also count as part files. Sizes are the sums of their
// chunk-list entries. Memory stays bounded by a small parse stack; nothing
// of the stream is buffered beyond the current token.
//
// A malformed stream raises HashIndexFormatError; the synchronizer then
// refuses further input. The index must outlive the synchronizer.
class CacheSynchronizer {
 public:
  explicit CacheSynchronizer(ChunkIndex& index);

  // Processes more of the stream. Items may straddle calls.
  void feed(std::string_view data);
  // True when the data fed so far ends between two items.
  bool at_item_boundary() const;

  std::uint64_t num_files_totals() const { return num_files_totals_; }
  std::uint64_t num_files_parts() const { return num_files_parts_; }
  std::uint64_t size_totals() const { return size_totals_; }
  std::uint64_t size_parts() const { return size_parts_; }
  std::uint64_t csize_totals() const { return csize_totals_; }
  std::uint64_t csize_parts() const { return csize_parts_; }

 private:
  enum class Role : unsigned char { Top, Item, Chunks, Entry, Skip };
  enum class KeyKind : unsigned char { Other, Chunks, Part, Mode };
  struct Frame {
    Role role;
    std::uint64_t remaining;  // elements left (maps count keys and values)
    std::uint64_t position;   // elements seen
  };
  enum class Kind : unsigned char { Nil, Bool, UInt, NegInt, Float, Raw, Ext, Array, Map };

  void fail(const std::string& what);
  void on_token(Kind kind, std::uint64_t value);
  void on_raw_complete();
  void value_done();
  void finish_frame(const Frame& f);
  void push(Role role, std::uint64_t count);

  ChunkIndex& index_;
  std::vector<Frame> stack_;
  // Token being assembled.
  unsigned char hdr_[9];
  unsigned hdr_len_ = 0;
  unsigned hdr_need_ = 0;
  // Payload of a raw/ext value being consumed; captured when it is a key or
  // a chunk id.
  std::uint64_t payload_left_ = 0;
  bool in_payload_ = false;
  bool capture_ = false;
  bool payload_is_raw_ = false;
  unsigned char cap_[32];
  unsigned char entry_id_[32];
  unsigned cap_len_ = 0;
  std::uint64_t raw_len_ = 0;
  bool failed_ = false;
  // Current item and chunk-list entry.
  KeyKind pending_key_ = KeyKind::Other;
  bool item_is_file_ = false;
  bool item_has_mode_ = false;
  bool item_has_chunks_ = false;
  bool item_is_part_ = false;
  std::uint64_t item_size_ = 0;
  std::uint64_t item_csize_ = 0;
  std::uint64_t entry_size_ = 0;
  std::uint64_t entry_csize_ = 0;

  std::uint64_t num_files_totals_ = 0;
  std::uint64_t num_files_parts_ = 0;
  std::uint64_t size_totals_ = 0;
  std::uint64_t size_parts_ = 0;
  std::uint64_t csize_totals_ = 0;
  std::uint64_t csize_parts_ = 0;
};

}  // namespace vorn
