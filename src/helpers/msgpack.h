// The serialization conventions: every stored or transmitted record is
// MessagePack in its old "raw" form.
//
// - Text and byte strings are both packed as raw strings (fixraw, raw16,
//   raw32); the bin types and str8 are never written. Every raw string (and,
//   leniently, every bin value) unpacks as a byte string (Value::Bytes);
//   readers decode text themselves (helpers/text.h).
// - Map keys may be of any type.
// - A map is either insertion-ordered (the default, like a dict) or a
//   StableDict: a map that keeps its keys sorted (Value ordering, see
//   compare()) so that its packed form is reproducible. Anything that is
//   hashed or authenticated is packed from StableDicts.
// - Integers wider than 63 bits are stored as little-endian two's complement
//   byte strings of floor((bits + 9) / 8) bytes (int_to_bigint /
//   bigint_to_int).
// - Packing failures throw PackException, malformed input UnpackException.
//   A streaming Unpacker that runs out of data is not in error: next()
//   returns "nothing yet" and waits for more data.
// - Data from outside the process is read with a limited unpacker of one of
//   the kinds "server", "client" (RPC), "manifest", "archive", "key"
//   (get_limited_unpacker). All of them buffer at most 62914560 bytes.
//
// Decoding never trusts a length field: containers grow as their elements
// arrive (a header claiming 4 billion elements allocates nothing), the
// number of values, the nesting depth and string sizes are limited, and the
// streaming buffer is capped, so malformed or hostile input ends in an
// UnpackException rather than a crash or an unbounded allocation.
//
// The MessagePack library itself (msgpack-cxx) stays inside msgpack.cpp.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::msgpack {

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// Base of all errors of this module.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value cannot be packed (a string or container beyond the format's 2^32-1
// limit, nesting beyond 512 levels).
class PackException : public Error {
 public:
  using Error::Error;
};

// Input is not valid MessagePack, is truncated where completeness is
// required, exceeds the unpacker's limits, or holds a type this program does
// not use (ext types).
class UnpackException : public Error {
 public:
  using Error::Error;
};

// An accessor was used on a value of another type, or an integer does not
// fit the requested C++ type. The message names both types, e.g.
// "expected bytes, got int".
class TypeError : public Error {
 public:
  using Error::Error;
};

// Map::at() or Value::at() of a key that is not present.
class KeyError : public Error {
 public:
  using Error::Error;
};

// ---------------------------------------------------------------------------
// Value model
// ---------------------------------------------------------------------------

class Value;
using Bytes = std::string;
using Array = std::vector<Value>;

// A map with keys of any type.
//
// Insertion-ordered maps keep their entries in the order they were added
// (re-setting a present key replaces the value in place); lookups are linear,
// which suits the small records of this program; convert large maps into an
// index of your own before doing many lookups.
//
// Stable maps (StableDict) keep their entries sorted by key at all times, so
// iteration and packing follow key order whatever the order of insertion;
// lookups are binary searches.
class Map {
 public:
  using Entry = std::pair<Value, Value>;
  using Entries = std::vector<Entry>;
  using iterator = Entries::iterator;
  using const_iterator = Entries::const_iterator;

  Map();
  // Insertion-ordered, in the order given; a repeated key keeps its first
  // position and takes the last value.
  Map(std::initializer_list<Entry> entries);
  Map(const Map&);
  Map(Map&&) noexcept;
  Map& operator=(const Map&);
  Map& operator=(Map&&) noexcept;
  ~Map();

  // A StableDict with the given entries.
  static Map stable(std::initializer_list<Entry> entries = {});
  bool is_stable() const { return stable_; }
  // Sorts the entries now and keeps them sorted from now on.
  void make_stable();

  // (Defined after Value, which must be complete first.)
  std::size_t size() const;
  bool empty() const;
  void reserve(std::size_t n);
  void clear();

  // Iteration in map order. Keys must not be modified through iterators.
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  const Entries& entries() const;

  // nullptr when absent. A std::string_view key means the byte-string key.
  Value* find(const Value& key);
  const Value* find(const Value& key) const;
  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  Value* find(const char* key) { return find(std::string_view(key)); }
  const Value* find(const char* key) const { return find(std::string_view(key)); }
  bool contains(const Value& key) const { return find(key) != nullptr; }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  bool contains(const char* key) const { return find(std::string_view(key)) != nullptr; }

  // KeyError "key not found: b'path'" when absent.
  Value& at(const Value& key);
  const Value& at(const Value& key) const;
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  Value& at(const char* key) { return at(std::string_view(key)); }
  const Value& at(const char* key) const { return at(std::string_view(key)); }

  // Inserts or replaces; returns the stored value. References into the map
  // are invalidated by later insertions.
  Value& set(Value key, Value value);
  // set() for a key known to be absent (the caller just looked): saves the
  // second search. A present key makes a duplicate entry: do not.
  Value& add_absent(Value key, Value value);
  // The value of `key`, inserted as nil when absent.
  Value& operator[](Value key);
  // Removes the entry; false when absent.
  bool erase(const Value& key);
  bool erase(std::string_view key);
  bool erase(const char* key) { return erase(std::string_view(key)); }

  // Appends without looking for an existing key. Callers that build a map
  // from data that may repeat keys must call finish_append() afterwards.
  void append_unchecked(Value key, Value value);
  // Merges repeated keys (first position, last value) and, for a stable
  // map, sorts. O(n log n).
  void finish_append();

  // Equal as mappings: the same keys with equal values, in any order.
  friend bool operator==(const Map& a, const Map& b);

 private:
  std::size_t lower_bound(const Value& key) const;
  std::size_t lower_bound(std::string_view key) const;
  std::ptrdiff_t index_of(const Value& key) const;
  std::ptrdiff_t index_of(std::string_view key) const;

  Entries entries_;
  bool stable_ = false;
};

// The StableDict of the serialization conventions: a Map created with
// Map::stable(). Kept as a function so that call sites read like the
// conventions ("StableDict({...})").
inline Map StableDict(std::initializer_list<Map::Entry> entries = {});

// A decoded (or to-be-packed) MessagePack value.
//
// Integers are one type whatever their width on the wire: values that fit
// int64 are held as int64, larger ones as uint64, and both compare
// numerically. Integers and floats are distinct (1 != 1.0). Raw strings are
// Bytes (std::string holding arbitrary bytes).
class Value {
 public:
  enum class Type { Nil, Bool, Int, Float, Bytes, Array, Map };

  Value() noexcept : v_(std::in_place_index<0>) {}
  Value(std::nullptr_t) noexcept : v_(std::in_place_index<0>) {}
  Value(bool b) noexcept : v_(std::in_place_index<1>, b) {}
  template <std::integral T>
    requires(!std::same_as<std::remove_cv_t<T>, bool> && !std::same_as<std::remove_cv_t<T>, char>)
  Value(T i) noexcept : v_(std::in_place_index<2>, static_cast<std::int64_t>(i)) {
    if constexpr (!std::is_signed_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        set_wide_uint(static_cast<std::uint64_t>(i));
      }
    }
  }
  Value(double d) noexcept : v_(std::in_place_index<4>, d) {}
  Value(float f) noexcept : v_(std::in_place_index<4>, static_cast<double>(f)) {}
  Value(const char* s) : v_(std::in_place_index<5>, s) {}
  Value(std::string s) noexcept : v_(std::in_place_index<5>, std::move(s)) {}
  Value(std::string_view s) : v_(std::in_place_index<5>, s) {}
  Value(Array a) noexcept : v_(std::in_place_index<6>, std::move(a)) {}
  Value(Map m) noexcept : v_(std::in_place_index<7>, std::move(m)) {}
  // Out of line on purpose: inlined moves of the variant trip GCC 12's
  // -Wmaybe-uninitialized false positives at call sites.
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Type type() const;
  // "nil", "bool", "int", "float", "bytes", "array", "map".
  std::string_view type_name() const;
  static std::string_view type_name(Type type);

  bool is_nil() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v_) || std::holds_alternative<std::uint64_t>(v_); }
  bool is_float() const { return std::holds_alternative<double>(v_); }
  bool is_bytes() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_map() const { return std::holds_alternative<Map>(v_); }

  // Accessors: TypeError on a value of another type.
  bool as_bool() const;
  // TypeError also when the integer does not fit the result type.
  std::int64_t as_int() const;
  std::uint64_t as_uint() const;
  template <std::integral T>
  T as_integer() const;
  // Floats only.
  double as_float() const;
  // Integers or floats.
  double as_number() const;
  const Bytes& as_bytes() const;
  Bytes& as_bytes();
  const Array& as_array() const;
  Array& as_array();
  const Map& as_map() const;
  Map& as_map();

  // Map shortcuts (TypeError when not a map): the value of a byte-string
  // key, KeyError / nullptr when absent.
  const Value& at(std::string_view key) const { return as_map().at(key); }
  Value& at(std::string_view key) { return as_map().at(key); }
  const Value* get(std::string_view key) const { return as_map().find(key); }
  Value* get(std::string_view key) { return as_map().find(key); }
  bool contains(std::string_view key) const { return as_map().contains(key); }

  // A Python-like rendering for messages and logs: None, True, 12, 1.5,
  // b'ab\x00', [1, 2], {b'a': 1}.
  std::string repr() const;

  friend bool operator==(const Value& a, const Value& b);
  friend std::strong_ordering operator<=>(const Value& a, const Value& b);

 private:
  // Integers above INT64_MAX.
  void set_wide_uint(std::uint64_t u) noexcept;

  friend class Packer;
  friend int compare(const Value& a, const Value& b);
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Map> v_;
};

// Total order used for the keys of stable maps: first by type (nil < bool <
// int < float < bytes < array < map), then by value: integers numerically,
// floats numerically with NaN after all numbers, byte strings by unsigned
// byte comparison (shorter prefix first), arrays element by element, maps by
// their sorted entries. Returns <0, 0 or >0.
int compare(const Value& a, const Value& b);

// Writes repr() (for logs and test failure messages).
std::ostream& operator<<(std::ostream& os, const Value& v);

inline Map StableDict(std::initializer_list<Map::Entry> entries) { return Map::stable(entries); }

inline std::size_t Map::size() const { return entries_.size(); }
inline bool Map::empty() const { return entries_.empty(); }
inline void Map::reserve(std::size_t n) { entries_.reserve(n); }
inline void Map::clear() { entries_.clear(); }
inline Map::iterator Map::begin() { return entries_.begin(); }
inline Map::iterator Map::end() { return entries_.end(); }
inline Map::const_iterator Map::begin() const { return entries_.begin(); }
inline Map::const_iterator Map::end() const { return entries_.end(); }
inline const Map::Entries& Map::entries() const { return entries_; }

template <std::integral T>
T Value::as_integer() const {
  if constexpr (std::is_signed_v<T>) {
    const std::int64_t v = as_int();
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      throw TypeError("integer " + std::to_string(v) + " out of range");
    }
    return static_cast<T>(v);
  } else {
    const std::uint64_t v = as_uint();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      throw TypeError("integer " + std::to_string(v) + " out of range");
    }
    return static_cast<T>(v);
  }
}

// ---------------------------------------------------------------------------
// Packing
// ---------------------------------------------------------------------------

// Appends packed values to an internal byte buffer. Strings always go out as
// raw strings (never bin, never str8); integers in the smallest encoding;
// floats as float64; maps in map order (so StableDicts in key order).
// Besides whole Values, headers and scalars can be packed piece by piece to
// stream large records without building them as Values first.
class Packer {
 public:
  void pack(const Value& value);
  void pack_nil();
  void pack_bool(bool b);
  void pack_int(std::int64_t i);
  void pack_uint(std::uint64_t u);
  void pack_double(double d);
  // A raw string; PackException above 2^32-1 bytes.
  void pack_raw(std::string_view bytes);
  // Headers of a container whose n elements (or n key/value pairs) follow.
  void pack_array_header(std::size_t n);
  void pack_map_header(std::size_t n);

  const std::string& data() const { return buf_; }
  std::size_t size() const { return buf_.size(); }
  // Room for n bytes in all, for a caller that knows about how much it
  // will pack (a large record then holds no spare capacity).
  void reserve(std::size_t n) { buf_.reserve(n); }
  // Hands out the packed bytes and empties the buffer.
  std::string take();
  void clear() { buf_.clear(); }

 private:
  void pack_value(const Value& value, int depth);
  std::string buf_;
};

// The packed form of one value. PackException on failure.
std::string packb(const Value& value);

// ---------------------------------------------------------------------------
// Unpacking
// ---------------------------------------------------------------------------

struct UnpackOptions {
  // Streaming: most bytes held that do not belong to values already
  // returned (feed() refuses more with UnpackException).
  std::size_t max_buffer_size = std::size_t{1} << 31;
  // Largest raw string (str types) and bin value.
  std::size_t max_str_len = 0xffffffffu;
  std::size_t max_bin_len = 0xffffffffu;
  // Most elements of one array, most pairs of one map.
  std::size_t max_array_len = 0xffffffffu;
  std::size_t max_map_len = 0xffffffffu;
  // Deepest nesting of containers in one value (a top-level array is 1).
  std::size_t max_depth = 256;
  // Most values (scalars and containers, map keys included) in one
  // top-level value: bounds the memory a value may take.
  std::size_t max_values = std::size_t{1} << 28;
  // Maps come out as StableDicts (sorted by key) rather than in wire order.
  bool stable_maps = false;
};

// The options of a limited unpacker kind: "server", "client", "manifest",
// "archive" or "key". Any other kind is a programming error
// (std::invalid_argument).
//
// All kinds: at most 62914560 bytes buffered (three times the larger of
// BUFSIZE and MAX_OBJECT_SIZE), raw and bin strings of at most
// MAX_OBJECT_SIZE bytes, nesting at most 32 deep. "manifest", "archive" and
// "key" unpack maps as StableDicts. Element limits, chosen generously above
// what the program itself ever sends or stores:
//   server:   arrays/maps 100000, values 1000000 (requests are small)
//   client:   arrays/maps 2000000, values 2000000 (list/scan answers)
//   manifest: arrays/maps 1000000, values 4000000 (up to MAX_ARCHIVES
//             archives of six values each)
//   archive:  arrays 1000000, maps 100000, values 2000000 (the item-stream
//             chunk ids of one metadata object)
//   key:      arrays/maps 1000, values 10000
// Arrays are Array in every kind: the difference between immutable
// sequences (RPC kinds) and lists (the others) has no meaning in C++.
UnpackOptions limited_unpack_options(std::string_view kind);

// Streaming unpacker: feed bytes as they arrive, take complete values with
// next(). Values may span any number of feeds.
//
// After an UnpackException from next() the stream is unusable (the position
// of the next value is unknown): every later next() throws the same error.
// Start a new Unpacker to resynchronise.
class Unpacker {
 public:
  explicit Unpacker(UnpackOptions options = {});
  Unpacker(Unpacker&&) noexcept;
  Unpacker& operator=(Unpacker&&) noexcept;
  ~Unpacker();

  // Appends bytes. UnpackException (nothing appended) when the bytes held
  // for values not yet returned would exceed max_buffer_size.
  void feed(std::string_view data);
  // The next complete value, or nothing when more data is needed.
  // UnpackException for malformed data or exceeded limits.
  std::optional<Value> next();

  // Stream offset just after the last value returned by next().
  std::size_t tell() const;
  // Bytes fed but not yet part of a returned value.
  std::size_t buffered() const;
  const UnpackOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A limited streaming unpacker of the given kind (see
// limited_unpack_options; other kinds: std::invalid_argument).
Unpacker get_limited_unpacker(std::string_view kind);

// Exactly one value spanning all of `data`. UnpackException for truncated
// data ("incomplete"), trailing bytes ("extra data") and anything else
// next() refuses; max_buffer_size does not apply.
Value unpackb(std::string_view data, const UnpackOptions& options = {});
// The first value of `data`; `consumed` receives its packed length.
// Trailing bytes are allowed.
Value unpack_prefix(std::string_view data, std::size_t& consumed, const UnpackOptions& options = {});

// ---------------------------------------------------------------------------
// Wide integers
// ---------------------------------------------------------------------------

using Int128 = __int128;

// An integer as stored: unchanged when its bit length (of the absolute value,
// as Python's int.bit_length) is at most 63, else the little-endian two's
// complement byte string of floor((bits + 9) / 8) bytes.
Value int_to_bigint(Int128 value);
// The inverse: integers are returned as they are, byte strings read as
// little-endian two's complement (the empty string is 0). TypeError for other
// types; UnpackException for a byte string whose value does not fit 128 bits.
Int128 bigint_to_int(const Value& value);

// ---------------------------------------------------------------------------
// Library version
// ---------------------------------------------------------------------------

// The MessagePack library's version text, e.g. "4.1.3".
std::string library_version();
// Whether this build's MessagePack library is one the program supports
// (msgpack-cxx 4.x to 6.x, whose streaming parser and raw-string packing
// this module relies on). The start-up checks refuse to run otherwise.
bool is_supported_msgpack();

}  // namespace vorn::msgpack
