/*
 * Converts between an in-memory Value tree and MessagePack bytes. Packing walks a Value
 * recursively and appends to a string buffer; unpacking lets msgpack-cxx parse the bytes and drive
 * a Builder, which assembles Values on a stack and enforces the limits in UnpackOptions. Map keeps
 * its entries in a flat vector, in insertion order or, when stable, sorted by compare(), the
 * ordering that also finds duplicates and decides equality. Bulk fills use append_unchecked() and
 * need finish_append() before lookups. Unpacker handles a stream arriving in pieces,
 * unpack_prefix() a single buffer, and the last helpers carry 128-bit integers as an int or a byte
 * string.
 */
#include "helpers/msgpack.h"

#include <msgpack.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <ostream>

#include "constants.h"

namespace vorn::msgpack {

namespace mp = ::msgpack;

// ---------------------------------------------------------------------------
// Map
// ---------------------------------------------------------------------------

Map::Map() = default;
// Map holds Values and a Value can hold a Map directly, so these members need both types complete,
// which they are here. Copying a Map copies the whole tree below it.
Map::Map(const Map&) = default;
Map::Map(Map&&) noexcept = default;
Map& Map::operator=(const Map&) = default;
Map& Map::operator=(Map&&) noexcept = default;
Map::~Map() = default;

// Repeated keys in the list are merged by finish_append(): the first position stays and the last
// value wins.
Map::Map(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  for (const Entry& e : entries) entries_.push_back(e);
  finish_append();
}

Map Map::stable(std::initializer_list<Entry> entries) {
  Map m;
  // The flag has to be set before finish_append(), which reads it to decide whether to sort.
  m.stable_ = true;
  m.entries_.reserve(entries.size());
  for (const Entry& e : entries) m.entries_.push_back(e);
  m.finish_append();
  return m;
}

// Sorts the existing entries by key and merges duplicates, so the insertion order is lost. From
// then on lookups use binary search.
void Map::make_stable() {
  stable_ = true;
  finish_append();
}

// Adds a pair without looking for a duplicate or keeping the sort order. Until finish_append()
// runs, a stable map may be unsorted and its binary searches can miss keys that are present.
void Map::append_unchecked(Value key, Value value) { entries_.emplace_back(std::move(key), std::move(value)); }

// Restores the rules the other methods rely on after a bulk fill: keys are unique, and a stable
// map is sorted by compare(). Maps with fewer than two entries meet both rules already.
void Map::finish_append() {
  const std::size_t n = entries_.size();
  if (n < 2) return;
  // A stable map skips this shortcut even when it is small, because it must be sorted whether or
  // not a key repeats.
  if (!stable_ && n <= 16) {
    // Typical records: a quadratic scan is cheaper than sorting.
    bool repeated = false;
    for (std::size_t i = 1; i < n && !repeated; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (compare(entries_[i].first, entries_[j].first) == 0) {
          repeated = true;
          break;
        }
      }
    }
    if (!repeated) return;
  }
  // Order the positions by key, ties by position, to find repeated keys.
  std::vector<std::size_t> order(n);
  // Positions are sorted instead of entries, so an unsorted map can still be rebuilt in its
  // original order afterwards.
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return compare(entries_[a].first, entries_[b].first) < 0; });
  bool repeated = false;
  std::vector<bool> drop(n, false);
  // Walks runs of equal keys. For a=1, b=2, a=3 the order is 0, 2, 1; the run covering positions 0
  // and 2 moves the value 3 into entry 0 and drops entry 2, which leaves a=3, b=2.
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && compare(entries_[order[i]].first, entries_[order[j]].first) == 0) ++j;
    if (j - i > 1) {
      // First position keeps the last value; the others go.
      repeated = true;
      // order[j - 1] is the last appended entry of the run because the sort kept ties in position
      // order. That entry is dropped just below, so moving its value out loses nothing.
      entries_[order[i]].second = std::move(entries_[order[j - 1]].second);
      for (std::size_t k = i + 1; k < j; ++k) drop[order[k]] = true;
    }
    i = j;
  }
  if (stable_) {
    // Following order while skipping dropped positions gives unique keys in ascending order, as
    // lower_bound() requires.
    Entries sorted;
    sorted.reserve(n);
    for (std::size_t idx : order) {
      if (!drop[idx]) sorted.push_back(std::move(entries_[idx]));
    }
    entries_ = std::move(sorted);
  } else if (repeated) {
    // Without the stable flag the survivors are copied over by position, so insertion order is
    // kept.
    Entries kept;
    kept.reserve(n);
    for (std::size_t idx = 0; idx < n; ++idx) {
      if (!drop[idx]) kept.push_back(std::move(entries_[idx]));
    }
    entries_ = std::move(kept);
  }
}

namespace {

// Gives the sign compare() would give for key against a byte string, without building a temporary
// Value. It must stay in step with the type ranking in compare(), or string lookups in stable maps
// would search the wrong half.
int compare_bytes_key(const Value& key, std::string_view bytes) {
  // Byte strings rank after nil, bool, int and float and before containers.
  if (!key.is_bytes()) {
    return key.is_array() || key.is_map() ? 1 : -1;
  }
  const int c = std::string_view(key.as_bytes()).compare(bytes);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// Finds the first position whose key is not less than the given one, or the entry count if there
// is none. The result has meaning only while the entries are sorted, so callers check stable_
// first.
std::size_t Map::lower_bound(const Value& key) const {
  auto it = std::partition_point(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return compare(e.first, key) < 0; });
  return static_cast<std::size_t>(it - entries_.begin());
}

std::size_t Map::lower_bound(std::string_view key) const {
  auto it = std::partition_point(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return compare_bytes_key(e.first, key) < 0; });
  return static_cast<std::size_t>(it - entries_.begin());
}

// Returns the entry's position or -1. Stable maps use binary search and then confirm equality,
// since lower_bound() also returns a position for an absent key; other maps are scanned from the
// front.
std::ptrdiff_t Map::index_of(const Value& key) const {
  if (stable_) {
    const std::size_t i = lower_bound(key);
    return i < entries_.size() && compare(entries_[i].first, key) == 0 ? static_cast<std::ptrdiff_t>(i) : -1;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (compare(entries_[i].first, key) == 0) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// Matches byte string keys only: an int key 1 is not found by the text "1".
std::ptrdiff_t Map::index_of(std::string_view key) const {
  if (stable_) {
    const std::size_t i = lower_bound(key);
    return i < entries_.size() && compare_bytes_key(entries_[i].first, key) == 0 ? static_cast<std::ptrdiff_t>(i)
                                                                                 : -1;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Value& k = entries_[i].first;
    if (k.is_bytes() && k.as_bytes() == key) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// The returned pointer refers into the entry vector, so inserting or erasing entries can
// invalidate it. An absent key gives nullptr.
Value* Map::find(const Value& key) {
  const auto i = index_of(key);
  return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].second;
}
const Value* Map::find(const Value& key) const {
  const auto i = index_of(key);
  return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].second;
}
Value* Map::find(std::string_view key) {
  const auto i = index_of(key);
  return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].second;
}
const Value* Map::find(std::string_view key) const {
  const auto i = index_of(key);
  return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].second;
}

namespace {
[[noreturn]] void throw_key_error(const Value& key) { throw KeyError("key not found: " + key.repr()); }
}  // namespace

// Like find(), but an absent key throws KeyError with the key's repr() in the message.
Value& Map::at(const Value& key) {
  Value* v = find(key);
  if (v == nullptr) throw_key_error(key);
  return *v;
}
const Value& Map::at(const Value& key) const {
  const Value* v = find(key);
  if (v == nullptr) throw_key_error(key);
  return *v;
}
Value& Map::at(std::string_view key) {
  Value* v = find(key);
  // The key is wrapped in a Value only on the failure path, so successful lookups allocate nothing
  // for it.
  if (v == nullptr) throw_key_error(Value(key));
  return *v;
}
const Value& Map::at(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr) throw_key_error(Value(key));
  return *v;
}

// Replaces the value if the key exists, leaving the entry where it is, and inserts otherwise. The
// returned reference lasts until the entries are next moved by an insertion or removal.
Value& Map::set(Value key, Value value) {
  if (stable_) {
    const std::size_t i = lower_bound(key);
    if (i < entries_.size() && compare(entries_[i].first, key) == 0) {
      entries_[i].second = std::move(value);
      return entries_[i].second;
    }
    // Inserting at the lower bound keeps the vector sorted. Later entries shift by one, so filling
    // a large stable map this way costs more than append_unchecked() followed by one
    // finish_append().
    auto it = entries_.emplace(entries_.begin() + static_cast<std::ptrdiff_t>(i), std::move(key), std::move(value));
    return it->second;
  }
  const auto i = index_of(key);
  if (i >= 0) {
    entries_[static_cast<std::size_t>(i)].second = std::move(value);
    return entries_[static_cast<std::size_t>(i)].second;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  return entries_.back().second;
}

// Skips the linear duplicate scan, so for an unsorted map the caller must know that the key is
// absent. Otherwise two entries would share a key and lookups would see just the first. Stable
// maps go through set(), which needs the search for the position anyway.
Value& Map::add_absent(Value key, Value value) {
  if (stable_) return set(std::move(key), std::move(value));
  entries_.emplace_back(std::move(key), std::move(value));
  return entries_.back().second;
}

// An absent key is inserted with a nil value, so reading through this operator can grow the map.
// Use find() or at() for a pure lookup.
Value& Map::operator[](Value key) {
  Value* v = find(key);
  if (v != nullptr) return *v;
  return set(std::move(key), Value());
}

bool Map::erase(const Value& key) {
  const auto i = index_of(key);
  if (i < 0) return false;
  // Later entries move down by one and keep their relative order, so a stable map stays sorted.
  entries_.erase(entries_.begin() + i);
  return true;
}

bool Map::erase(std::string_view key) {
  const auto i = index_of(key);
  if (i < 0) return false;
  entries_.erase(entries_.begin() + i);
  return true;
}

namespace {

// Entries sorted by key, for order-independent comparison.
std::vector<const Map::Entry*> sorted_entries(const Map& m) {
  // Holds pointers into the map, so the result must not outlive it or any change to its entries.
  // Stable maps are in key order already and skip the sort.
  std::vector<const Map::Entry*> out;
  out.reserve(m.size());
  for (const auto& e : m) out.push_back(&e);
  if (!m.is_stable()) {
    std::sort(out.begin(), out.end(),
              [](const Map::Entry* a, const Map::Entry* b) { return compare(a->first, b->first) < 0; });
  }
  return out;
}

// Compares pairwise in key order: the smallest keys first, then their values, then the next pair.
// {a:1, b:2} sorts before {a:1, c:0} because b is less than c. If one map is a prefix of the
// other, the smaller one comes first.
int compare_maps(const Map& a, const Map& b) {
  const auto ea = sorted_entries(a);
  const auto eb = sorted_entries(b);
  const std::size_t n = std::min(ea.size(), eb.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compare(ea[i]->first, eb[i]->first); c != 0) return c;
    if (int c = compare(ea[i]->second, eb[i]->second); c != 0) return c;
  }
  return ea.size() < eb.size() ? -1 : (ea.size() > eb.size() ? 1 : 0);
}

}  // namespace

// Different sizes settle the answer before either map has to be sorted. Neither insertion order
// nor the stable flag affects equality.
bool operator==(const Map& a, const Map& b) { return a.size() == b.size() && compare_maps(a, b) == 0; }

// ---------------------------------------------------------------------------
// Value
// ---------------------------------------------------------------------------

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// Selects the variant alternative by index: 3 is the std::uint64_t one. compare() and as_int()
// rely on it being used only for values above INT64_MAX, with the rest in the signed alternative.
void Value::set_wide_uint(std::uint64_t u) noexcept { v_.emplace<3>(u); }

// Maps the variant index to the public type. Signed and wide unsigned integers are both Int, so
// the order of the variant's alternatives must match these case labels.
Value::Type Value::type() const {
  switch (v_.index()) {
    case 0: return Type::Nil;
    case 1: return Type::Bool;
    case 2:
    case 3: return Type::Int;
    case 4: return Type::Float;
    case 5: return Type::Bytes;
    case 6: return Type::Array;
    default: return Type::Map;
  }
}

std::string_view Value::type_name(Type type) {
  switch (type) {
    case Type::Nil: return "nil";
    case Type::Bool: return "bool";
    case Type::Int: return "int";
    case Type::Float: return "float";
    case Type::Bytes: return "bytes";
    case Type::Array: return "array";
    case Type::Map: return "map";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

std::string_view Value::type_name() const { return type_name(type()); }

namespace {
[[noreturn]] void throw_type(std::string_view expected, const Value& got) {
  throw TypeError("expected " + std::string(expected) + ", got " + std::string(got.type_name()));
}
}  // namespace

bool Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  throw_type("bool", *this);
}

// A wide unsigned value is an Int but does not fit the return type, so it gets an "out of range"
// message instead of a type mismatch. The accessors below do no conversion between types.
std::int64_t Value::as_int() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    throw TypeError("integer " + std::to_string(*u) + " out of range");
  }
  throw_type("int", *this);
}

// Accepts both integer alternatives and refuses negatives: 5 is returned as 5, while -1 throws.
std::uint64_t Value::as_uint() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) {
    if (*i < 0) throw TypeError("integer " + std::to_string(*i) + " out of range");
    return static_cast<std::uint64_t>(*i);
  }
  throw_type("int", *this);
}

double Value::as_float() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  throw_type("float", *this);
}

// Accepts either integer form as well as float. Integers beyond 2^53 may be rounded by the
// conversion to double.
double Value::as_number() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  throw_type("int or float", *this);
}

const Bytes& Value::as_bytes() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  throw_type("bytes", *this);
}
// Returns a reference to the stored string itself, so edits change this Value. The same holds for
// the mutable array and map accessors below.
Bytes& Value::as_bytes() {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  throw_type("bytes", *this);
}
const Array& Value::as_array() const {
  if (const auto* a = std::get_if<Array>(&v_)) return *a;
  throw_type("array", *this);
}
Array& Value::as_array() {
  if (auto* a = std::get_if<Array>(&v_)) return *a;
  throw_type("array", *this);
}
const Map& Value::as_map() const {
  if (const auto* m = std::get_if<Map>(&v_)) return *m;
  throw_type("map", *this);
}
Map& Value::as_map() {
  if (auto* m = std::get_if<Map>(&v_)) return *m;
  throw_type("map", *this);
}

namespace {

// Writes a Python-style bytes literal. Double quotes are chosen only when the text has a single
// quote and no double quote, so it's becomes b"it's"; otherwise a quote inside that matches the
// outer one is escaped.
void repr_bytes(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  out += 'b';
  out += quote;
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += quote;
}

void repr_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
  } else if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
  } else {
    // Shortest text that reads back to the same double.
    char buf[64];
    // Tries growing precision until the text parses back to the same value; 17 significant digits
    // are enough for a double. 1.5 prints as "2" at precision 1, which fails the check, and as
    // "1.5" at precision 2, which passes.
    for (int precision = 1; precision <= 17; ++precision) {
      std::snprintf(buf, sizeof buf, "%.*g", precision, d);
      if (std::strtod(buf, nullptr) == d) break;
    }
    out += buf;
    // Text without a point or exponent would look like an integer, so 2.0 is written "2.0". A
    // value printed as "1e+02" is left alone.
    if (std::strpbrk(buf, ".eE") == nullptr) out += ".0";
  }
}

void repr_value(std::string& out, const Value& v, int depth) {
  // Bounds the recursion: containers below depth 64 are cut to "..." so a deeply nested value can
  // still be printed in an error message.
  if (depth > 64) {
    out += "...";
    return;
  }
  switch (v.type()) {
    case Value::Type::Nil: out += "None"; break;
    case Value::Type::Bool: out += v.as_bool() ? "True" : "False"; break;
    case Value::Type::Int:
      // as_int() throws for a value above INT64_MAX, and the handler then prints it through
      // as_uint().
      try {
        out += std::to_string(v.as_int());
      } catch (const TypeError&) {
        out += std::to_string(v.as_uint());
      }
      break;
    case Value::Type::Float: repr_double(out, v.as_float()); break;
    case Value::Type::Bytes: repr_bytes(out, v.as_bytes()); break;
    case Value::Type::Array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        repr_value(out, e, depth + 1);
      }
      out += ']';
      break;
    }
    case Value::Type::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        repr_value(out, k, depth + 1);
        out += ": ";
        repr_value(out, e, depth + 1);
      }
      out += '}';
      break;
    }
  }
}

// The declaration order of Value::Type is the sort order between types. Reordering the enumerators
// would change the order of stable maps, and with it their packed bytes, and would break
// compare_bytes_key().
int rank(Value::Type t) { return static_cast<int>(t); }

template <typename T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

std::string Value::repr() const {
  std::string out;
  repr_value(out, *this, 0);
  return out;
}

// Defines the ordering behind map keys, equality and the comparison operators. Values of different
// types are ranked by type alone, so the int 1 and the float 1.0 are unequal and can both be keys
// in one map.
int compare(const Value& a, const Value& b) {
  const Value::Type ta = a.type();
  const Value::Type tb = b.type();
  if (ta != tb) return three_way(rank(ta), rank(tb));
  switch (ta) {
    case Value::Type::Nil: return 0;
    case Value::Type::Bool: return three_way(a.as_bool(), b.as_bool());
    case Value::Type::Int: {
      // uint64 alternatives only hold values above INT64_MAX.
      const auto* ua = std::get_if<std::uint64_t>(&a.v_);
      const auto* ub = std::get_if<std::uint64_t>(&b.v_);
      if (ua && ub) return three_way(*ua, *ub);
      if (ua) return 1;
      if (ub) return -1;
      return three_way(std::get<std::int64_t>(a.v_), std::get<std::int64_t>(b.v_));
    }
    case Value::Type::Float: {
      const double x = a.as_float();
      const double y = b.as_float();
      const bool nx = std::isnan(x);
      const bool ny = std::isnan(y);
      // NaN counts as equal to NaN and greater than other floats. With plain floating-point
      // comparison a NaN key would break the ordering that sorting and binary search depend on.
      if (nx || ny) return nx == ny ? 0 : (nx ? 1 : -1);
      return three_way(x, y);
    }
    case Value::Type::Bytes: {
      const int c = a.as_bytes().compare(b.as_bytes());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Value::Type::Array: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      const std::size_t n = std::min(x.size(), y.size());
      // Lexicographic: the first differing element decides, and after equal prefixes the shorter
      // array comes first, so [1, 2] is less than [1, 2, 0].
      for (std::size_t i = 0; i < n; ++i) {
        if (int c = compare(x[i], y[i]); c != 0) return c;
      }
      return three_way(x.size(), y.size());
    }
    case Value::Type::Map: return compare_maps(a.as_map(), b.as_map());
  }
  return 0;
}

bool operator==(const Value& a, const Value& b) { return compare(a, b) == 0; }

std::ostream& operator<<(std::ostream& os, const Value& v) { return os << v.repr(); }

std::strong_ordering operator<=>(const Value& a, const Value& b) {
  const int c = compare(a, b);
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// ---------------------------------------------------------------------------
// Packing
// ---------------------------------------------------------------------------

namespace {

// Stream adaptor for msgpack-cxx's packer.
struct StringSink {
  // Not owned. It points at the Packer's buffer, so each packer built on it appends to the bytes
  // already there.
  std::string* out;
  void write(const char* data, std::size_t n) { out->append(data, n); }
};

// Limits recursion in pack_value(). The top value has depth 0, so a scalar inside 512 nested
// arrays is still packed and one level more throws.
constexpr int kMaxPackDepth = 512;

// MessagePack length fields have at most 32 bits. Checking first keeps the casts to std::uint32_t
// in the callers from silently cutting a length short.
void check_size(std::size_t n, const char* what) {
  if (n > 0xffffffffu) {
    throw PackException(std::string(what) + " of " + std::to_string(n) + " exceeds the MessagePack limit of 4294967295");
  }
}

}  // namespace

void Packer::pack_nil() {
  StringSink sink{&buf_};
  mp::packer<StringSink>(sink).pack_nil();
}

void Packer::pack_bool(bool b) {
  StringSink sink{&buf_};
  mp::packer<StringSink> pk(sink);
  if (b) {
    pk.pack_true();
  } else {
    pk.pack_false();
  }
}

// msgpack-cxx picks the shortest encoding for the value, so 5 takes one byte despite the 64-bit
// parameter.
void Packer::pack_int(std::int64_t i) {
  StringSink sink{&buf_};
  mp::packer<StringSink>(sink).pack_int64(i);
}

void Packer::pack_uint(std::uint64_t u) {
  StringSink sink{&buf_};
  mp::packer<StringSink>(sink).pack_uint64(u);
}

void Packer::pack_double(double d) {
  // Always float64. (msgpack-cxx's pack_double writes integral values such
  // as 2.0 as integers, which would change the type on the way back.)
  std::uint64_t bits = 0;
  static_assert(sizeof bits == sizeof d);
  std::memcpy(&bits, &d, sizeof bits);
  char out[9];
  out[0] = static_cast<char>(0xcb);
  // Writes the bits most significant byte first, as MessagePack requires, after the float64 marker
  // 0xcb. The shift runs from 56 down to 0, so the result does not depend on the host's byte
  // order.
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<char>((bits >> (56 - 8 * i)) & 0xff);
  buf_.append(out, sizeof out);
}

// Byte strings share one wire form whether they hold text or binary data. A 40-byte string gets a
// three-byte raw16 header, since fixraw stops at 31 bytes and str8 is not used.
void Packer::pack_raw(std::string_view bytes) {
  check_size(bytes.size(), "raw string");
  StringSink sink{&buf_};
  mp::packer<StringSink> pk(sink);
  // The pre-2013 raw family (fixraw, raw16, raw32): never str8, never bin.
  pk.pack_v4raw(static_cast<std::uint32_t>(bytes.size()));
  pk.pack_v4raw_body(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// Writes only the element count. The caller must follow with exactly n packed values, or n key and
// value pairs for a map header, or the output cannot be parsed as intended.
void Packer::pack_array_header(std::size_t n) {
  check_size(n, "array");
  StringSink sink{&buf_};
  mp::packer<StringSink>(sink).pack_array(static_cast<std::uint32_t>(n));
}

void Packer::pack_map_header(std::size_t n) {
  check_size(n, "map");
  StringSink sink{&buf_};
  mp::packer<StringSink>(sink).pack_map(static_cast<std::uint32_t>(n));
}

// Appends one complete value after whatever the buffer already holds. The rollback covers this
// call alone; direct calls to the pack_ methods are not undone.
void Packer::pack(const Value& value) {
  // On failure, drop whatever part of this value was already written.
  const std::size_t mark = buf_.size();
  try {
    pack_value(value, 0);
  } catch (...) {
    buf_.resize(mark);
    throw;
  }
}

void Packer::pack_value(const Value& value, int depth) {
  if (depth > kMaxPackDepth) throw PackException("value nested deeper than " + std::to_string(kMaxPackDepth));
  switch (value.type()) {
    case Value::Type::Nil: pack_nil(); break;
    case Value::Type::Bool: pack_bool(value.as_bool()); break;
    case Value::Type::Int:
      // Reads the variant directly to choose the signed or unsigned writer, which avoids the
      // exception as_int() raises for wide values.
      if (const auto* i = std::get_if<std::int64_t>(&value.v_)) {
        pack_int(*i);
      } else {
        pack_uint(value.as_uint());
      }
      break;
    case Value::Type::Float: pack_double(value.as_float()); break;
    case Value::Type::Bytes: pack_raw(value.as_bytes()); break;
    case Value::Type::Array: {
      const Array& a = value.as_array();
      pack_array_header(a.size());
      for (const Value& e : a) pack_value(e, depth + 1);
      break;
    }
    case Value::Type::Map: {
      const Map& m = value.as_map();
      pack_map_header(m.size());
      // Pairs are written in entry order. A stable map therefore packs in key order regardless of
      // how it was filled, while other maps reflect their insertion order.
      for (const auto& [k, v] : m) {
        pack_value(k, depth + 1);
        pack_value(v, depth + 1);
      }
      break;
    }
  }
}

// Hands over the bytes and leaves the buffer empty, so the Packer can be used again for a new
// output.
std::string Packer::take() {
  std::string out;
  out.swap(buf_);
  return out;
}

std::string packb(const Value& value) {
  Packer packer;
  packer.pack(value);
  return packer.take();
}

// ---------------------------------------------------------------------------
// Unpacking
// ---------------------------------------------------------------------------

namespace {

// Builds Values from the parser's events. Containers are kept on an
// explicit stack and grow as their elements arrive; nothing is reserved on
// the word of a length field beyond a small amount.
class Builder {
 public:
  explicit Builder(const UnpackOptions& options) : options_(options) {}

  // Parser interface (msgpack-cxx visitor). Returning false is never used:
  // every refusal throws with a precise message instead.
  void init() {
    stack_.clear();
    result_.reset();
    values_ = 0;
  }
  bool visit_nil() { return add(Value()); }
  bool visit_boolean(bool v) { return add(Value(v)); }
  bool visit_positive_integer(std::uint64_t v) { return add(Value(v)); }
  bool visit_negative_integer(std::int64_t v) { return add(Value(v)); }
  bool visit_float32(float v) { return add(Value(v)); }
  bool visit_float64(double v) { return add(Value(v)); }
  // The limit is checked before the bytes are copied. The copy makes the Value independent of the
  // parser's input buffer.
  bool visit_str(const char* v, std::uint32_t size) {
    if (size > options_.max_str_len) {
      throw UnpackException("raw string of " + std::to_string(size) + " bytes exceeds the limit of " +
                            std::to_string(options_.max_str_len));
    }
    return add(Value(std::string(v, size)));
  }
  // A bin value becomes the same byte string type as a raw string, so the distinction is not kept:
  // packing it again writes the raw form.
  bool visit_bin(const char* v, std::uint32_t size) {
    if (size > options_.max_bin_len) {
      throw UnpackException("bin value of " + std::to_string(size) + " bytes exceeds the limit of " +
                            std::to_string(options_.max_bin_len));
    }
    return add(Value(std::string(v, size)));
  }
  bool visit_ext(const char*, std::uint32_t) { throw UnpackException("MessagePack ext types are not supported"); }

  bool start_array(std::uint32_t n) {
    if (n > options_.max_array_len) {
      throw UnpackException("array of " + std::to_string(n) + " elements exceeds the limit of " +
                            std::to_string(options_.max_array_len));
    }
    open(Frame::Kind::Array, n);
    return true;
  }
  bool start_array_item() { return true; }
  bool end_array_item() { return true; }
  bool end_array() { return close(); }

  bool start_map(std::uint32_t n) {
    if (n > options_.max_map_len) {
      throw UnpackException("map of " + std::to_string(n) + " pairs exceeds the limit of " +
                            std::to_string(options_.max_map_len));
    }
    open(Frame::Kind::Map, n);
    return true;
  }
  // Marks the parent frame so that place() stores the next finished value as the key. The flag
  // lives in the frame, so a container used as a key or value can open frames above without
  // disturbing it.
  bool start_map_key() {
    stack_.back().in_key = true;
    return true;
  }
  bool end_map_key() { return true; }
  bool start_map_value() {
    stack_.back().in_key = false;
    return true;
  }
  bool end_map_value() { return true; }
  bool end_map() {
    Frame& top = stack_.back();
    // Pairs were added with append_unchecked(), so duplicates are merged and stable maps are
    // sorted here, before the map is passed to its parent.
    top.node.as_map().finish_append();
    return close();
  }

  void parse_error(std::size_t, std::size_t) {
    throw UnpackException("invalid MessagePack data (unknown type byte 0xc1)");
  }
  // Only one-shot parsing reports this; streaming waits for more data.
  void insufficient_bytes(std::size_t, std::size_t) {
    throw UnpackException("incomplete MessagePack data (" + std::to_string(bytes_seen_) + " bytes)");
  }
  // Used only in the message of insufficient_bytes(). One-shot parsing sets it to the input size.
  void set_bytes_seen(std::size_t n) { bytes_seen_ = n; }
  bool referenced() const { return false; }
  void set_referenced(bool) {}

  // The finished top-level value, if the last parse step completed one.
  std::optional<Value> take_result() {
    std::optional<Value> out = std::move(result_);
    // Moving out of an optional leaves it engaged with a moved-from value, so it has to be cleared
    // explicitly. The element count restarts too, giving each top-level value its own allowance.
    result_.reset();
    values_ = 0;
    return out;
  }

 private:
  struct Frame {
    enum class Kind { Array, Map };
    Kind kind;
    Value node;
    Value key;
    bool in_key = false;
  };

  // Small enough that a lying length field costs little, large enough to
  // avoid most regrowth for ordinary records.
  static constexpr std::size_t kMaxReserve = 1024;

  // Counts scalars, keys and containers within one top-level value: [1, 2] counts as 3, as does
  // {a: 1}. This bounds the total even when many small containers each respect their own length
  // limit.
  void count_value() {
    if (++values_ > options_.max_values) {
      throw UnpackException("value holds more than " + std::to_string(options_.max_values) + " elements");
    }
  }

  void open(Frame::Kind kind, std::uint32_t n) {
    count_value();
    // The new frame is not on the stack yet, so with max_depth 32 the 32nd open container is
    // accepted and the 33rd refused.
    if (stack_.size() >= options_.max_depth) {
      throw UnpackException("data nested deeper than " + std::to_string(options_.max_depth) + " levels");
    }
    Frame f{kind, Value(), Value(), false};
    // The announced length n is only a hint for reserving. An array claiming 1,000,000 elements
    // starts with room for 1024 and grows as elements arrive.
    const std::size_t reserve = std::min<std::size_t>(n, kMaxReserve);
    if (kind == Frame::Kind::Array) {
      Array a;
      a.reserve(reserve);
      f.node = Value(std::move(a));
    } else {
      Map m = options_.stable_maps ? Map::stable() : Map();
      m.reserve(reserve);
      f.node = Value(std::move(m));
    }
    stack_.push_back(std::move(f));
  }

  // The frame is popped before the finished container is placed, so that place() sees the parent
  // on top, or an empty stack for a top-level value.
  bool close() {
    Value done = std::move(stack_.back().node);
    stack_.pop_back();
    return place(std::move(done));
  }

  bool add(Value v) {
    count_value();
    return place(std::move(v));
  }

  // Delivers a finished value: to result_ at top level, to the end of an open array, or to the
  // pending key or value of an open map. For {a: [1]}, "a" goes to key, 1 into the inner array,
  // and closing that array appends the pair to the map.
  bool place(Value v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.kind == Frame::Kind::Array) {
      top.node.as_array().push_back(std::move(v));
    } else if (top.in_key) {
      top.key = std::move(v);
    } else {
      top.node.as_map().append_unchecked(std::move(top.key), std::move(v));
      top.key = Value();
    }
    return true;
  }

  // Held by reference, so the options must outlive the Builder and stay at the same address.
  const UnpackOptions& options_;
  std::vector<Frame> stack_;
  std::optional<Value> result_;
  std::size_t values_ = 0;
  std::size_t bytes_seen_ = 0;
};

struct NoReferenceHook {
  void operator()(char*) const {}
};

// msgpack-cxx's resumable streaming parser driving a Builder.
class StreamParser : public mp::parser<StreamParser, NoReferenceHook> {
  using Base = mp::parser<StreamParser, NoReferenceHook>;

 public:
  // The base class is constructed before the members, so the hook passed to it is static instead
  // of an ordinary member. The Builder keeps a reference to the options, which the owner must keep
  // alive.
  explicit StreamParser(const UnpackOptions& options) : Base(hook_, kInitialBuffer), builder_(options) {}

  Builder& visitor() { return builder_; }
  bool referenced() const { return false; }
  void set_referenced(bool) {}

 private:
  // Small: unpackers are created often (one per resynchronisation attempt)
  // and the buffer grows to the size of what is fed anyway.
  static constexpr std::size_t kInitialBuffer = 8 * 1024;
  // The hook is only called for buffers that values still reference, which
  // never happens: Builder copies every string.
  static NoReferenceHook hook_;
  Builder builder_;
};

NoReferenceHook StreamParser::hook_;

}  // namespace

struct Unpacker::Impl {
  // options must be declared before parser: members are built in declaration order, and the
  // parser's Builder refers to this copy, not to the argument. As Impl lives on the heap, moving
  // an Unpacker leaves that reference valid.
  explicit Impl(UnpackOptions o) : options(std::move(o)), parser(options) {}

  UnpackOptions options;
  StreamParser parser;
  std::size_t fed = 0;     // bytes fed in total
  std::size_t told = 0;    // stream offset after the last returned value
  std::optional<std::string> failure;  // set once next() failed
};

Unpacker::Unpacker(UnpackOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Unpacker::Unpacker(Unpacker&&) noexcept = default;
Unpacker& Unpacker::operator=(Unpacker&&) noexcept = default;
// Impl is complete only in this source file, so the members that may destroy it are defined here.
// A moved-from Unpacker has no Impl left and may only be assigned to or destroyed.
Unpacker::~Unpacker() = default;

// Appends bytes to the parser's buffer without parsing them. When the limit would be exceeded it
// throws before changing anything, so the caller can drain values with next() and offer the same
// data again.
void Unpacker::feed(std::string_view data) {
  Impl& s = *impl_;
  const std::size_t pending = s.fed - s.told;
  // The first test ensures the subtraction in the second cannot wrap, and no sum is formed that
  // could overflow. With a limit of 100 and 60 bytes pending, 40 more are accepted and 50 are
  // refused.
  if (data.size() > s.options.max_buffer_size || pending > s.options.max_buffer_size - data.size()) {
    throw UnpackException("unpacker buffer full: " + std::to_string(pending) + " bytes held, " +
                          std::to_string(data.size()) + " more would exceed the limit of " +
                          std::to_string(s.options.max_buffer_size));
  }
  if (data.empty()) return;
  // Reserving can replace the parser's buffer, so buffer() must be asked for afterwards.
  // buffer_consumed() then tells the parser how many of the copied bytes are new.
  s.parser.reserve_buffer(data.size());
  std::memcpy(s.parser.buffer(), data.data(), data.size());
  s.parser.buffer_consumed(data.size());
  s.fed += data.size();
}

// Returns the next complete value, or nullopt when the fed bytes end inside one; the partial state
// is kept and parsing resumes after the next feed(). Call it repeatedly after each feed(), since
// one chunk may hold several values.
std::optional<Value> Unpacker::next() {
  Impl& s = *impl_;
  // After a failure the parser and Builder may have stopped in the middle of a value. Further
  // calls therefore repeat the recorded error instead of resuming from that state.
  if (s.failure) throw UnpackException(*s.failure);
  bool done = false;
  try {
    done = s.parser.next();
  } catch (const UnpackException& e) {
    s.failure = e.what();
    throw;
  } catch (const mp::unpack_error& e) {
    s.failure = std::string("invalid MessagePack data: ") + e.what();
    throw UnpackException(*s.failure);
  } catch (const std::bad_alloc&) {
    s.failure = "out of memory while unpacking";
    throw UnpackException(*s.failure);
  }
  if (!done) return std::nullopt;
  // Advances only when a value is complete, so bytes of a half-parsed value still count as pending
  // in feed() and buffered().
  s.told = s.parser.parsed_size();
  return s.parser.visitor().take_result();
}

std::size_t Unpacker::tell() const { return impl_->told; }
// Includes bytes the parser has already read for an unfinished value, as well as whole values not
// yet returned by next().
std::size_t Unpacker::buffered() const { return impl_->fed - impl_->told; }
const UnpackOptions& Unpacker::options() const { return impl_->options; }

// Chooses limits by the kind of data expected. Size and depth limits are shared, while element
// counts differ: a "server" map may have 100000 pairs, which with scalar contents count as 200001
// values, under its limit of 1000000. The kinds that set stable_maps get maps sorted by key. An
// unknown kind throws std::invalid_argument.
UnpackOptions limited_unpack_options(std::string_view kind) {
  UnpackOptions o;
  o.max_buffer_size = 3 * std::max(BUFSIZE, MAX_OBJECT_SIZE);
  o.max_str_len = MAX_OBJECT_SIZE;
  o.max_bin_len = MAX_OBJECT_SIZE;
  o.max_depth = 32;
  if (kind == "server") {
    o.max_array_len = o.max_map_len = 100000;
    o.max_values = 1000000;
  } else if (kind == "client") {
    o.max_array_len = o.max_map_len = 2000000;
    o.max_values = 2000000;
  } else if (kind == "manifest") {
    o.max_array_len = o.max_map_len = 1000000;
    o.max_values = 4000000;
    o.stable_maps = true;
  } else if (kind == "archive") {
    o.max_array_len = 1000000;
    o.max_map_len = 100000;
    o.max_values = 2000000;
    o.stable_maps = true;
  } else if (kind == "key") {
    o.max_array_len = o.max_map_len = 1000;
    o.max_values = 10000;
    o.stable_maps = true;
  } else {
    throw std::invalid_argument("kind must be \"server\", \"client\", \"manifest\", \"archive\" or \"key\", not \"" +
                                std::string(kind) + "\"");
  }
  return o;
}

Unpacker get_limited_unpacker(std::string_view kind) { return Unpacker(limited_unpack_options(kind)); }

// Parses one value from the start of data and reports in consumed how many bytes it took; bytes
// after it are allowed. consumed is written only on success, and empty or truncated input throws.
Value unpack_prefix(std::string_view data, std::size_t& consumed, const UnpackOptions& options) {
  // One-shot parsing straight from the caller's bytes, no copy.
  Builder builder(options);
  builder.set_bytes_seen(data.size());
  std::size_t off = 0;
  bool complete = false;
  try {
    complete = mp::parse(data.data(), data.size(), off, builder);
  } catch (const UnpackException&) {
    throw;
  } catch (const mp::unpack_error& e) {
    throw UnpackException(std::string("invalid MessagePack data: ") + e.what());
  } catch (const std::bad_alloc&) {
    throw UnpackException("out of memory while unpacking");
  }
  std::optional<Value> v = builder.take_result();
  if (!complete || !v) throw UnpackException("incomplete MessagePack data (" + std::to_string(data.size()) + " bytes)");
  consumed = off;
  return std::move(*v);
}

// Strict form of unpack_prefix(): the value must fill the input exactly, and even one trailing
// byte is an error.
Value unpackb(std::string_view data, const UnpackOptions& options) {
  std::size_t consumed = 0;
  Value v = unpack_prefix(data, consumed, options);
  if (consumed != data.size()) {
    throw UnpackException("extra data: " + std::to_string(data.size() - consumed) + " bytes after the value");
  }
  return v;
}

// ---------------------------------------------------------------------------
// Wide integers
// ---------------------------------------------------------------------------

namespace {

// Number of bits in the absolute value, with 0 giving 0 and -128 giving 8. Adding 1 before
// negating keeps the most negative Int128 from overflowing; the 1 is put back in unsigned
// arithmetic.
int bit_length(Int128 value) {
  unsigned __int128 magnitude =
      value < 0 ? static_cast<unsigned __int128>(-(value + 1)) + 1 : static_cast<unsigned __int128>(value);
  int bits = 0;
  while (magnitude != 0) {
    ++bits;
    magnitude >>= 1;
  }
  return bits;
}

}  // namespace

// Values whose magnitude fits 63 bits stay plain ints; the rest become little-endian two's
// complement byte strings. bigint_to_int() reverses both forms.
Value int_to_bigint(Int128 value) {
  const int bits = bit_length(value);
  if (bits <= 63) return Value(static_cast<std::int64_t>(value));
  // Leaves room for the sign bit above the magnitude. 2^63 has 64 bits and gets (64 + 9) / 8 = 9
  // bytes: seven of 0x00, then 0x80, then 0x00, where the last byte keeps it from reading as
  // negative.
  const int length = (bits + 9) / 8;
  std::string out(static_cast<std::size_t>(length), '\0');
  // Two's complement, sign-extended past 16 bytes if needed.
  const auto u = static_cast<unsigned __int128>(value);
  const char fill = value < 0 ? static_cast<char>(0xff) : '\0';
  for (int i = 0; i < length; ++i) {
    // Magnitudes of 127 or 128 bits need 17 bytes. Shifting a 128-bit value by 128 would be
    // undefined, so the 17th byte comes from fill.
    out[static_cast<std::size_t>(i)] = i < 16 ? static_cast<char>(static_cast<unsigned char>(u >> (8 * i))) : fill;
  }
  return Value(std::move(out));
}

// Accepts plain ints of either sign as well as byte strings of any length whose value fits 128
// bits. An empty string reads as 0.
Int128 bigint_to_int(const Value& value) {
  if (value.is_int()) {
    try {
      return value.as_int();
    } catch (const TypeError&) {
      return static_cast<Int128>(value.as_uint());
    }
  }
  if (!value.is_bytes()) throw TypeError("expected int or bytes, got " + std::string(value.type_name()));
  const std::string& b = value.as_bytes();
  if (b.empty()) return 0;
  // The string is little-endian, so the sign is the top bit of its last byte: {0x80} is -128,
  // while {0x80, 0x00} is 128.
  const bool negative = (static_cast<unsigned char>(b.back()) & 0x80) != 0;
  // Bytes beyond the 16th must be pure sign extension, and the 16th byte's
  // sign bit must agree with it.
  if (b.size() > 16) {
    const unsigned char fill = negative ? 0xff : 0x00;
    for (std::size_t i = 16; i < b.size(); ++i) {
      if (static_cast<unsigned char>(b[i]) != fill) {
        throw UnpackException("integer of " + std::to_string(b.size()) + " bytes does not fit 128 bits");
      }
    }
    // Without this check 2^127, stored as 17 bytes with 0x80 in the 16th and 0x00 in the 17th,
    // would pass the loop above and come out negative.
    if (((static_cast<unsigned char>(b[15]) & 0x80) != 0) != negative) {
      throw UnpackException("integer of " + std::to_string(b.size()) + " bytes does not fit 128 bits");
    }
  }
  // Starting from all ones for a negative number provides the sign extension; the loop then
  // overwrites just the bytes present. For {0xfe} the low byte becomes 0xfe below ones, giving -2.
  unsigned __int128 u = negative ? ~static_cast<unsigned __int128>(0) : 0;
  const std::size_t n = std::min<std::size_t>(b.size(), 16);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned __int128 mask = static_cast<unsigned __int128>(0xff) << (8 * i);
    u = (u & ~mask) | (static_cast<unsigned __int128>(static_cast<unsigned char>(b[i])) << (8 * i));
  }
  return static_cast<Int128>(u);
}

// ---------------------------------------------------------------------------
// Library version
// ---------------------------------------------------------------------------

std::string library_version() { return msgpack_version(); }

// Looks only at the major version: 4, 5 and 6 are accepted with any minor version or revision.
bool is_supported_msgpack() {
  const int major = msgpack_version_major();
  return major >= 4 && major <= 6;
}

}  // namespace vorn::msgpack
