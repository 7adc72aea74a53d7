// Typed records over MessagePack maps with fixed text keys: file-system
// items, archive metadata, the manifest and the key records.
//
// A record holds the map it is packed from (`as_dict`) and is built either
// from named values (the typed setters) or from an unpacked map
// (`internal_dict`, byte-string keys). Text values (paths, names) are byte
// strings exactly as they are stored: the raw bytes of a path, which are
// UTF-8 for valid text and keep any other byte unchanged, so paths survive
// unchanged (decode with safe_decode for display).
//
// Data from outside the process is checked when a record is built from it:
// every known key must hold a value of its type (chunk lists must be
// [32-byte id, size, csize] triples, times integers or the wide-integer
// byte form, ...); anything else throws IntegrityError naming the record,
// the key and the types. Keys the record does not know are kept as they
// are (newer writers may add item keys; the manifest lists those in use)
// and packed again unchanged; `invalid_keys` lists them for the checker.
// Programmatic use of a key the record does not have is a programming
// error (std::invalid_argument).
//
// Typed access, for a key K of type T:
//   T K() const             the value; RecordKeyError when absent
//   T get_K(T default) const the value, or the default when absent
//   void set_K(T)           stores the value
// and, for any key: contains(), erase(), get_value()/set_value(), update().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/errors.h"
#include "helpers/msgpack.h"

namespace vorn {

// Reading a key that the record does not hold.
class RecordKeyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// One chunk of a file: its 32-byte id, plaintext size and stored size.
// Stored as the plain array [id, size, csize].
struct ChunkListEntry {
  std::string id;
  std::uint64_t size = 0;
  std::uint64_t csize = 0;

  msgpack::Value to_value() const;
  // IntegrityError unless `v` is [32-byte bytes, int >= 0, int >= 0].
  static ChunkListEntry from_value(const msgpack::Value& v);
  bool operator==(const ChunkListEntry&) const = default;
};

// The chunk list of a file, held compactly: 48 bytes per entry (the id and
// both sizes, nothing allocated per entry), close to the 45 bytes an entry
// takes when packed. Entries live in blocks of BLOCK entries, so a long
// list grows without reallocating (and briefly doubling) all it holds. Files of tens of millions of
// chunks are ordinary (a disk image cut into 4 KiB blocks), so every
// holder of a chunk list (items, hard-link maps, the writers) uses this
// form.
//
// Elements are read as ChunkListEntry values (operator[], iteration); they
// are changed through set() and set_csize(). Every id must be 32 bytes
// (std::invalid_argument otherwise: ids come from id_hash or from a
// checked stored list).
class ChunkList {
 public:
  static constexpr std::size_t ID_SIZE = 32;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = ChunkListEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = ChunkListEntry;

    const_iterator() = default;
    const_iterator(const ChunkList* list, std::size_t pos) : list_(list), pos_(pos) {}
    ChunkListEntry operator*() const { return (*list_)[pos_]; }
    ChunkListEntry operator[](difference_type n) const { return (*list_)[pos_ + static_cast<std::size_t>(n)]; }
    const_iterator& operator++() { ++pos_; return *this; }
    const_iterator operator++(int) { const_iterator t = *this; ++pos_; return t; }
    const_iterator& operator--() { --pos_; return *this; }
    const_iterator operator--(int) { const_iterator t = *this; --pos_; return t; }
    const_iterator& operator+=(difference_type n) { pos_ = static_cast<std::size_t>(static_cast<difference_type>(pos_) + n); return *this; }
    const_iterator& operator-=(difference_type n) { return *this += -n; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.pos_) - static_cast<difference_type>(b.pos_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.pos_ == b.pos_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.pos_ <=> b.pos_; }
    std::size_t position() const { return pos_; }

   private:
    friend class ChunkList;
    const ChunkList* list_ = nullptr;
    std::size_t pos_ = 0;
  };
  using iterator = const_iterator;
  using value_type = ChunkListEntry;
  using size_type = std::size_t;

  ChunkList() = default;
  ChunkList(std::initializer_list<ChunkListEntry> entries);
  // The entries [first, last) of another list.
  ChunkList(const_iterator first, const_iterator last);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Reserves within the first block only (a hint for short lists).
  void reserve(std::size_t n);
  void clear() {
    blocks_.clear();
    size_ = 0;
  }

  ChunkListEntry operator[](std::size_t i) const;
  // std::out_of_range beyond the end.
  ChunkListEntry at(std::size_t i) const;
  ChunkListEntry front() const { return (*this)[0]; }
  ChunkListEntry back() const { return (*this)[size() - 1]; }
  // Views of one entry's fields without making an entry.
  std::string_view id(std::size_t i) const { return {reinterpret_cast<const char*>(entry(i).id), ID_SIZE}; }
  std::uint64_t size_of(std::size_t i) const { return entry(i).size; }
  std::uint64_t csize_of(std::size_t i) const { return entry(i).csize; }

  void push_back(const ChunkListEntry& entry) { append(entry.id, entry.size, entry.csize); }
  void append(std::string_view id, std::uint64_t size, std::uint64_t csize);
  void set(std::size_t i, const ChunkListEntry& entry);
  void set_csize(std::size_t i, std::uint64_t csize) { entry(i).csize = csize; }

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // The ids, in order.
  std::vector<std::string> ids() const;

  friend bool operator==(const ChunkList& a, const ChunkList& b);

 private:
  struct Entry {
    unsigned char id[ID_SIZE];
    std::uint64_t size;
    std::uint64_t csize;
  };
  static_assert(sizeof(Entry) == 48);
  static constexpr std::size_t BLOCK = std::size_t{1} << 15;
  const Entry& entry(std::size_t i) const { return blocks_[i / BLOCK][i % BLOCK]; }
  Entry& entry(std::size_t i) { return blocks_[i / BLOCK][i % BLOCK]; }
  void push(const Entry& e);
  std::vector<std::vector<Entry>> blocks_;
  std::size_t size_ = 0;
};

// Extended attributes: name -> value, both byte strings, sorted by name.
using XattrMap = std::map<std::string, std::string>;
using TextList = std::vector<std::string>;

// The value types of record keys.
enum class PropType {
  Text,       // byte string
  OptText,    // byte string or nil
  Int,        // integer (int64)
  Time,       // nanoseconds since the epoch: integer, or the wide-integer byte form
  Bool,
  Bytes,
  ChunkList,  // list of [id, size, csize]
  XattrMap,   // map bytes -> bytes; nil reads as empty
  Map,        // any map
  List,       // any list
  TextList,   // list of byte strings
  IdList,     // list of 32-byte ids
};

struct PropSpec {
  std::string_view key;
  PropType type;
};

// The shared machinery of the records.
class PropDict {
 public:
  virtual ~PropDict() = default;
  // Declared, since the virtual destructor would suppress the moves: a
  // record holding a long chunk list must move, not copy.
  PropDict(const PropDict&) = default;
  PropDict(PropDict&&) noexcept = default;
  PropDict& operator=(const PropDict&) = default;
  PropDict& operator=(PropDict&&) noexcept = default;

  // Name of the record type ("Item", "ArchiveItem", ...).
  virtual std::string_view record_name() const = 0;
  // All keys the record knows, and the ones a complete record must have.
  virtual const std::vector<PropSpec>& specs() const = 0;
  virtual const std::vector<std::string_view>& required_keys() const = 0;
  bool is_valid_key(std::string_view key) const;

  bool contains(std::string_view key) const { return dict_.contains(key); }
  // The stored value; RecordKeyError when absent. Chunk lists are not held
  // as values (see chunk_list()): std::logic_error for their keys.
  const msgpack::Value& get_value(std::string_view key) const;
  // nullptr when absent; std::logic_error for a chunk-list key.
  const msgpack::Value* find(std::string_view key) const;
  // The value of a chunk-list key; nullptr when absent.
  const ChunkList* chunk_list(std::string_view key) const;
  // Stores a value after checking it against the key's type
  // (IntegrityError); unknown keys: std::invalid_argument.
  void set_value(std::string_view key, msgpack::Value value);
  // Removes the key; false when absent.
  bool erase(std::string_view key);
  // Sets every entry of `d` (byte-string keys, values checked as for data
  // from outside; unknown keys kept).
  void update(const msgpack::Map& d);

  // The map to pack: keys in insertion order, or sorted (a StableDict) for
  // anything that is hashed or authenticated. Chunk lists are built as
  // values here: costly for large lists; pack() avoids that.
  msgpack::Map as_dict(bool sorted = false) const;
  // Packs the map of as_dict() (insertion order) onto `packer` without
  // building it: chunk lists go out entry by entry. `spill`, if given, is
  // called after every PACK_SPILL_ENTRIES entries of a chunk list, so that
  // the caller may move the bytes packed so far elsewhere (clearing the
  // packer).
  void pack(msgpack::Packer& packer, const std::function<void()>& spill = {}) const;
  static constexpr std::size_t PACK_SPILL_ENTRIES = 4096;
  // The map held: values of chunk-list keys are nil there (chunk_list()
  // has them); the keys keep their positions.
  const msgpack::Map& internal_dict() const { return dict_; }

  // Keys present that the record does not know.
  std::vector<std::string> invalid_keys() const;
  // Required keys that are absent.
  std::vector<std::string> missing_required_keys() const;
  // IntegrityError "<Record>: missing required keys: a, b" when any is
  // absent.
  void check_required_keys() const;

  bool operator==(const PropDict& other) const;

 protected:
  PropDict() = default;
  // Call from the derived constructor (the key table is virtual).
  void init_from(const msgpack::Map& d) { update(d); }
  // From a map whose chunk-list values were read apart (`d` holds nil for
  // each key of `lists`, at its position); checks as update() does.
  void init_from(msgpack::Map d, std::vector<std::pair<std::string, ChunkList>> lists);

  const PropSpec* spec_of(std::string_view key) const;
  void validate(std::string_view key, PropType type, const msgpack::Value& value) const;
  [[noreturn]] void fail(std::string_view key, const std::string& what) const;

  std::string value_text(std::string_view key) const;
  std::optional<std::string> value_opt_text(std::string_view key) const;
  std::int64_t value_int(std::string_view key) const;
  std::int64_t value_time(std::string_view key) const;
  bool value_bool(std::string_view key) const;
  const ChunkList& value_chunks(std::string_view key) const;
  XattrMap value_xattrs(std::string_view key) const;
  msgpack::Map value_map(std::string_view key) const;
  msgpack::Array value_list(std::string_view key) const;
  TextList value_text_list(std::string_view key) const;

  void put(std::string_view key, msgpack::Value value);
  void store_text(std::string_view key, std::string v) { put(key, msgpack::Value(std::move(v))); }
  void store_opt_text(std::string_view key, std::optional<std::string> v);
  void store_int(std::string_view key, std::int64_t v) { put(key, msgpack::Value(v)); }
  // Every int64 but the minimum fits the integer form (int_to_bigint).
  void store_time(std::string_view key, std::int64_t v) {
    put(key, v == std::numeric_limits<std::int64_t>::min() ? msgpack::int_to_bigint(v) : msgpack::Value(v));
  }
  void store_bool(std::string_view key, bool v) { put(key, msgpack::Value(v)); }
  void store_chunks(std::string_view key, ChunkList v);
  void store_xattrs(std::string_view key, const XattrMap& v);
  void store_map(std::string_view key, msgpack::Map v) { put(key, msgpack::Value(std::move(v))); }
  void store_list(std::string_view key, msgpack::Array v) { put(key, msgpack::Value(std::move(v))); }
  void store_text_list(std::string_view key, const TextList& v);

  msgpack::Map dict_;

 private:
  ChunkList* chunk_list_mut(std::string_view key);
  // Values of ChunkList keys, held compactly (dict_ holds nil in their
  // place, so that the order of keys is kept).
  std::vector<std::pair<std::string, ChunkList>> lists_;
};

#define VORN_PROP(T, NAME, GET, SET)                                                      \
  T NAME() const { return GET(#NAME); }                                                   \
  T get_##NAME(T default_value) const { return contains(#NAME) ? GET(#NAME) : default_value; } \
  void set_##NAME(T value) { SET(#NAME, std::move(value)); }

// A file-system object of an archive.
class Item : public PropDict {
 public:
  Item() = default;
  // From an unpacked map; IntegrityError for values of the wrong type.
  explicit Item(const msgpack::Map& internal_dict) { init_from(internal_dict); }
  // From a map whose chunk lists were read apart (item-stream unpacking):
  // `internal_dict` holds nil for each key of `lists`. IntegrityError as
  // above.
  Item(msgpack::Map internal_dict, std::vector<std::pair<std::string, ChunkList>> lists) {
    init_from(std::move(internal_dict), std::move(lists));
  }
  // From any unpacked value: IntegrityError unless it is a map holding the
  // required keys with values of the right types.
  static Item from_value(const msgpack::Value& value);
  // The record standing for a path missing on one side of a comparison:
  // `path`, mode 0, an empty chunk list, and is_deleted() true (not packed).
  static Item create_deleted(const std::string& path);

  std::string_view record_name() const override { return "Item"; }
  const std::vector<PropSpec>& specs() const override;
  const std::vector<std::string_view>& required_keys() const override;

  VORN_PROP(std::string, path, value_text, store_text)
  VORN_PROP(std::string, source, value_text, store_text)
  VORN_PROP(std::int64_t, rdev, value_int, store_int)
  // Chunk lists are handed out by reference (they may be large).
  const ChunkList& chunks() const { return value_chunks("chunks"); }
  ChunkList get_chunks(ChunkList default_value) const { return contains("chunks") ? chunks() : default_value; }
  void set_chunks(ChunkList value) { store_chunks("chunks", std::move(value)); }
  const ChunkList& chunks_healthy() const { return value_chunks("chunks_healthy"); }
  ChunkList get_chunks_healthy(ChunkList default_value) const {
    return contains("chunks_healthy") ? chunks_healthy() : default_value;
  }
  void set_chunks_healthy(ChunkList value) { store_chunks("chunks_healthy", std::move(value)); }
  // Absent means true (see is_hardlink_master()).
  VORN_PROP(bool, hardlink_master, value_bool, store_bool)
  VORN_PROP(std::int64_t, mode, value_int, store_int)
  VORN_PROP(std::optional<std::string>, user, value_opt_text, store_opt_text)
  VORN_PROP(std::optional<std::string>, group, value_opt_text, store_opt_text)
  VORN_PROP(std::int64_t, uid, value_int, store_int)
  VORN_PROP(std::int64_t, gid, value_int, store_int)
  VORN_PROP(std::int64_t, mtime, value_time, store_time)
  VORN_PROP(std::int64_t, atime, value_time, store_time)
  VORN_PROP(std::int64_t, ctime, value_time, store_time)
  VORN_PROP(std::int64_t, birthtime, value_time, store_time)
  VORN_PROP(std::int64_t, size, value_int, store_int)
  VORN_PROP(XattrMap, xattrs, value_xattrs, store_xattrs)
  VORN_PROP(std::int64_t, bsdflags, value_int, store_int)
  VORN_PROP(std::string, acl_nfs4, value_text, store_text)
  VORN_PROP(std::string, acl_access, value_text, store_text)
  VORN_PROP(std::string, acl_default, value_text, store_text)
  VORN_PROP(std::string, acl_extended, value_text, store_text)
  VORN_PROP(std::int64_t, part, value_int, store_int)

  bool is_hardlink_master() const { return get_hardlink_master(true); }
  bool is_deleted() const { return deleted_; }

  // Looks up a hard-link master's chunk list by the master's path; null
  // when the path is no master or its list is unknown.
  using HardlinkMasters = std::function<const ChunkList*(const std::string& master_path)>;
  // The item's size: the stored `size` unless `compressed` or `from_chunks`;
  // else the sum of the chunk entries' size (csize when `compressed`) over
  // `chunks`, or over the master's list for a hard-link slave without
  // chunks; else 0. `memorize` stores a sum taken over a chunk list as
  // `size` (std::logic_error together with `compressed`).
  std::uint64_t get_size(const HardlinkMasters& hardlink_masters = {}, bool memorize = false,
                         bool compressed = false, bool from_chunks = false);

 private:
  bool deleted_ = false;
};

// The metadata object of an archive.
class ArchiveItem : public PropDict {
 public:
  ArchiveItem() = default;
  explicit ArchiveItem(const msgpack::Map& internal_dict) { init_from(internal_dict); }
  static ArchiveItem from_value(const msgpack::Value& value);

  std::string_view record_name() const override { return "ArchiveItem"; }
  const std::vector<PropSpec>& specs() const override;
  const std::vector<std::string_view>& required_keys() const override;

  VORN_PROP(std::int64_t, version, value_int, store_int)
  VORN_PROP(std::string, name, value_text, store_text)
  // Item-stream chunk ids (32 bytes each), in stream order.
  VORN_PROP(TextList, items, value_text_list, store_text_list)
  VORN_PROP(TextList, cmdline, value_text_list, store_text_list)
  VORN_PROP(std::string, hostname, value_text, store_text)
  VORN_PROP(std::string, username, value_text, store_text)
  VORN_PROP(std::string, time, value_text, store_text)
  VORN_PROP(std::string, time_end, value_text, store_text)
  VORN_PROP(std::string, comment, value_text, store_text)
  VORN_PROP(msgpack::Array, chunker_params, value_list, store_list)
  VORN_PROP(TextList, recreate_cmdline, value_text_list, store_text_list)
  VORN_PROP(std::string, recreate_source_id, value_text, store_text)
  VORN_PROP(msgpack::Array, recreate_args, value_list, store_list)
  VORN_PROP(msgpack::Array, recreate_partial_chunks, value_list, store_list)
  VORN_PROP(std::int64_t, size, value_int, store_int)
  VORN_PROP(std::int64_t, csize, value_int, store_int)
  VORN_PROP(std::int64_t, nfiles, value_int, store_int)
  VORN_PROP(std::int64_t, size_parts, value_int, store_int)
  VORN_PROP(std::int64_t, csize_parts, value_int, store_int)
  VORN_PROP(std::int64_t, nfiles_parts, value_int, store_int)
};

// The manifest object (without its authentication map).
class ManifestItem : public PropDict {
 public:
  ManifestItem() = default;
  explicit ManifestItem(const msgpack::Map& internal_dict) { init_from(internal_dict); }
  static ManifestItem from_value(const msgpack::Value& value);

  std::string_view record_name() const override { return "ManifestItem"; }
  const std::vector<PropSpec>& specs() const override;
  const std::vector<std::string_view>& required_keys() const override;

  VORN_PROP(std::int64_t, version, value_int, store_int)
  VORN_PROP(msgpack::Map, archives, value_map, store_map)
  VORN_PROP(std::string, timestamp, value_text, store_text)
  VORN_PROP(msgpack::Map, config, value_map, store_map)
  VORN_PROP(TextList, item_keys, value_text_list, store_text_list)
};

// The plaintext key record.
class Key : public PropDict {
 public:
  Key() = default;
  explicit Key(const msgpack::Map& internal_dict) { init_from(internal_dict); }
  static Key from_value(const msgpack::Value& value);

  std::string_view record_name() const override { return "Key"; }
  const std::vector<PropSpec>& specs() const override;
  const std::vector<std::string_view>& required_keys() const override;

  VORN_PROP(std::int64_t, version, value_int, store_int)
  VORN_PROP(std::string, repository_id, value_text, store_text)
  VORN_PROP(std::string, enc_key, value_text, store_text)
  VORN_PROP(std::string, enc_hmac_key, value_text, store_text)
  VORN_PROP(std::string, id_key, value_text, store_text)
  VORN_PROP(std::int64_t, chunk_seed, value_int, store_int)
  VORN_PROP(bool, tam_required, value_bool, store_bool)
};

// The passphrase-encrypted key record.
class EncryptedKey : public PropDict {
 public:
  EncryptedKey() = default;
  explicit EncryptedKey(const msgpack::Map& internal_dict) { init_from(internal_dict); }
  static EncryptedKey from_value(const msgpack::Value& value);

  std::string_view record_name() const override { return "EncryptedKey"; }
  const std::vector<PropSpec>& specs() const override;
  const std::vector<std::string_view>& required_keys() const override;

  VORN_PROP(std::int64_t, version, value_int, store_int)
  VORN_PROP(std::string, salt, value_text, store_text)
  VORN_PROP(std::int64_t, iterations, value_int, store_int)
  VORN_PROP(std::string, algorithm, value_text, store_text)
  VORN_PROP(std::string, hash, value_text, store_text)
  VORN_PROP(std::string, data, value_text, store_text)
};

#undef VORN_PROP

// The built-in key sets (Item keys are the manifest's initial item_keys).
const std::set<std::string>& item_keys();
const std::set<std::string>& required_item_keys();
const std::set<std::string>& archive_keys();
const std::set<std::string>& required_archive_keys();

// Interface version of the item records, compared by the start-up checks.
std::string_view item_api_version();

}  // namespace vorn
