/*
 * Holds the key tables of the records and the shared code that checks, stores, reads and packs
 * them. Outside data enters through from_value or a map constructor, is checked against the
 * record's table by validate, and lands in dict_; typed setters reach the same storage through put
 * or store_chunks without that check. Chunk lists live apart in lists_ as 48-byte entries, and
 * each of them has a nil entry in dict_ that marks its position. Code that changes one container
 * has to keep the other in step, because packing, comparing and key lookups read both.
 */
#include "item.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "constants.h"

namespace vorn {

namespace {

// For code outside ChunkList, such as the entry and IdList checks. Inside ChunkList members the
// class constant of the same name hides this one, so the two must stay equal.
constexpr std::size_t ID_SIZE = 32;

// The separator goes in once out holds text, which suits key names because none of them is empty.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// Copies the names into owned strings; the result is ordered by name, not by table position.
std::set<std::string> key_set(const std::vector<PropSpec>& specs) {
  std::set<std::string> keys;
  for (const auto& s : specs) keys.emplace(s.key);
  return keys;
}

std::set<std::string> key_set(const std::vector<std::string_view>& keys) { return {keys.begin(), keys.end()}; }

// A key's type here decides what validate accepts and whether set_value and update send the value
// to lists_ (ChunkList) or to dict_. It has to agree with the getter and setter pair named for the
// key in the class, since the setters do not consult this table.
const std::vector<PropSpec> ITEM_SPECS = {
    {"path", PropType::Text},         {"source", PropType::Text},       {"rdev", PropType::Int},
    {"chunks", PropType::ChunkList},  {"chunks_healthy", PropType::ChunkList},
    {"hardlink_master", PropType::Bool},
    {"mode", PropType::Int},          {"user", PropType::OptText},      {"group", PropType::OptText},
    {"uid", PropType::Int},           {"gid", PropType::Int},           {"mtime", PropType::Time},
    {"atime", PropType::Time},        {"ctime", PropType::Time},        {"birthtime", PropType::Time},
    {"size", PropType::Int},          {"xattrs", PropType::XattrMap},   {"bsdflags", PropType::Int},
    {"acl_nfs4", PropType::Bytes},    {"acl_access", PropType::Bytes},  {"acl_default", PropType::Bytes},
    {"acl_extended", PropType::Bytes}, {"part", PropType::Int},
};
// Enforced by from_value only; the map constructors accept a record without these keys.
const std::vector<std::string_view> ITEM_REQUIRED = {"path", "mtime"};

// The times here are Text, unlike the integer times of an item. Being an IdList, items must hold
// 32-byte elements when read from outside, while cmdline takes byte strings of any length.
const std::vector<PropSpec> ARCHIVE_SPECS = {
    {"version", PropType::Int},
    {"name", PropType::Text},
    {"items", PropType::IdList},
    {"cmdline", PropType::TextList},
    {"hostname", PropType::Text},
    {"username", PropType::Text},
    {"time", PropType::Text},
    {"time_end", PropType::Text},
    {"comment", PropType::Text},
    {"chunker_params", PropType::List},
    {"recreate_cmdline", PropType::TextList},
    {"recreate_source_id", PropType::Bytes},
    {"recreate_args", PropType::List},
    {"recreate_partial_chunks", PropType::List},
    {"size", PropType::Int},
    {"csize", PropType::Int},
    {"nfiles", PropType::Int},
    {"size_parts", PropType::Int},
    {"csize_parts", PropType::Int},
    {"nfiles_parts", PropType::Int},
};
const std::vector<std::string_view> ARCHIVE_REQUIRED = {"version", "name", "items", "cmdline", "time"};

const std::vector<PropSpec> MANIFEST_SPECS = {
    {"version", PropType::Int}, {"archives", PropType::Map},       {"timestamp", PropType::Text},
    {"config", PropType::Map},  {"item_keys", PropType::TextList},
};

const std::vector<PropSpec> KEY_SPECS = {
    {"version", PropType::Int},       {"repository_id", PropType::Bytes}, {"enc_key", PropType::Bytes},
    {"enc_hmac_key", PropType::Bytes}, {"id_key", PropType::Bytes},       {"chunk_seed", PropType::Int},
    {"tam_required", PropType::Bool},
};

const std::vector<PropSpec> ENCRYPTED_KEY_SPECS = {
    {"version", PropType::Int},     {"salt", PropType::Bytes}, {"iterations", PropType::Int},
    {"algorithm", PropType::Text},  {"hash", PropType::Bytes}, {"data", PropType::Bytes},
};

// Shared by the manifest and both key records, so their from_value accepts even an empty map, and
// callers must expect RecordKeyError from a getter.
const std::vector<std::string_view> NONE_REQUIRED = {};

template <typename R>
R record_from_value(const msgpack::Value& value) {
  if (!value.is_map()) {
    // record_name is virtual, so an object is needed just to name the record in the message.
    R empty;
    throw IntegrityError(std::string(empty.record_name()) + ": expected a map, got " +
                         std::string(value.type_name()));
  }
  // The constructor checks the value types first, so a wrongly typed value is reported before a
  // missing key.
  R record(value.as_map());
  record.check_required_keys();
  return record;
}

}  // namespace

// ---------------------------------------------------------------------------
// ChunkListEntry

msgpack::Value ChunkListEntry::to_value() const {
  return msgpack::Value(msgpack::Array{msgpack::Value(id), msgpack::Value(size), msgpack::Value(csize)});
}

ChunkListEntry ChunkListEntry::from_value(const msgpack::Value& v) {
  // Builds the error and leaves the throw to the caller. The printed value is cut to 200
  // characters so that a huge entry cannot flood the message.
  auto bad = [&](const std::string& what) -> IntegrityError {
    return IntegrityError("invalid chunk list entry " + v.repr().substr(0, 200) + ": " + what);
  };
  // The shape is tested first because the lines below index elements 0 to 2.
  if (!v.is_array() || v.as_array().size() != 3) throw bad("expected [id, size, csize]");
  const auto& a = v.as_array();
  if (!a[0].is_bytes() || a[0].as_bytes().size() != ID_SIZE) throw bad("id must be 32 bytes");
  if (!a[1].is_int() || !a[2].is_int()) throw bad("sizes must be integers");
  ChunkListEntry e;
  e.id = a[0].as_bytes();
  // is_int also lets negative numbers through; as_uint refuses them, and its TypeError is turned
  // into the IntegrityError that callers such as validate catch.
  try {
    e.size = a[1].as_uint();
    e.csize = a[2].as_uint();
  } catch (const msgpack::TypeError&) {
    throw bad("sizes must not be negative");
  }
  return e;
}

// ---------------------------------------------------------------------------
// ChunkList

ChunkList::ChunkList(std::initializer_list<ChunkListEntry> entries) {
  reserve(entries.size());
  for (const ChunkListEntry& e : entries) push_back(e);
}

// Both iterators must belong to the same list, with first not after last. Entries are copied in
// their stored form, so no id string is built and no length is checked again.
ChunkList::ChunkList(const_iterator first, const_iterator last) {
  // An empty range returns before list_ is followed, since it is null in default-constructed
  // iterators.
  if (first == last) return;
  const ChunkList& from = *first.list_;
  reserve(last.position() - first.position());
  for (std::size_t i = first.position(); i < last.position(); ++i) push(from.entry(i));
}

// May leave one empty block behind while size_ stays 0, which push then fills. For n = 100000 it
// reserves 32768 entries, one block; once a second block exists it does nothing.
void ChunkList::reserve(std::size_t n) {
  if (blocks_.empty()) blocks_.emplace_back();
  if (blocks_.size() == 1) blocks_[0].reserve(std::min(n, BLOCK));
}

// Keeps each block but the last exactly full. entry() depends on this to find an index by
// division: entry 40000 is in block 1 at offset 7232.
void ChunkList::push(const Entry& e) {
  if (blocks_.empty() || blocks_.back().size() == BLOCK) {
    blocks_.emplace_back();
    // Later blocks are filled for sure: one allocation each.
    if (blocks_.size() > 1) blocks_.back().reserve(BLOCK);
  }
  blocks_.back().push_back(e);
  ++size_;
}

// Returns a copy with a newly built id string, so changing the result leaves the list as it was.
// The index is not checked here; at() does that.
ChunkListEntry ChunkList::operator[](std::size_t i) const {
  const Entry& e = entry(i);
  return ChunkListEntry{std::string(reinterpret_cast<const char*>(e.id), ID_SIZE), e.size, e.csize};
}

ChunkListEntry ChunkList::at(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("chunk list index " + std::to_string(i) + " out of range");
  return (*this)[i];
}

void ChunkList::append(std::string_view id, std::uint64_t size, std::uint64_t csize) {
  // Must come before the memcpy, which reads exactly 32 bytes whatever the view's length.
  if (id.size() != ID_SIZE) throw std::invalid_argument("chunk id of " + std::to_string(id.size()) + " bytes");
  Entry e;
  std::memcpy(e.id, id.data(), ID_SIZE);
  e.size = size;
  e.csize = csize;
  push(e);
}

// Both checks come before the first write, so a refused call leaves the entry as it was.
void ChunkList::set(std::size_t i, const ChunkListEntry& value) {
  if (value.id.size() != ID_SIZE) {
    throw std::invalid_argument("chunk id of " + std::to_string(value.id.size()) + " bytes");
  }
  if (i >= size()) throw std::out_of_range("chunk list index " + std::to_string(i) + " out of range");
  Entry& e = entry(i);
  std::memcpy(e.id, value.id.data(), ID_SIZE);
  e.size = value.size;
  e.csize = value.csize;
}

std::vector<std::string> ChunkList::ids() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back(id(i));
  return out;
}

// Reads the stored entries in place, so no id strings are built even for long lists. Order counts,
// and reserved capacity does not.
bool operator==(const ChunkList& a, const ChunkList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const ChunkList::Entry& x = a.entry(i);
    const ChunkList::Entry& y = b.entry(i);
    if (std::memcmp(x.id, y.id, ChunkList::ID_SIZE) != 0 || x.size != y.size || x.csize != y.csize) return false;
  }
  return true;
}

namespace {

// A stored chunk list (already checked by validate) in compact form.
ChunkList chunk_list_from_value(const msgpack::Value& value) {
  // Needs an array value. Both callers run validate first, so the entry checks made again in
  // from_value are not expected to fail here.
  const auto& list = value.as_array();
  ChunkList out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(ChunkListEntry::from_value(e));
  return out;
}

// Makes an array and an id string for each entry, a cost that pack avoids by writing from the
// stored form.
msgpack::Value chunk_list_to_value(const ChunkList& list) {
  msgpack::Array out;
  out.reserve(list.size());
  for (const ChunkListEntry& e : list) out.push_back(e.to_value());
  return msgpack::Value(std::move(out));
}


}  // namespace

// ---------------------------------------------------------------------------
// PropDict

const PropSpec* PropDict::spec_of(std::string_view key) const {
  // The emptiness test guards the first-byte comparison, as an empty view has no byte to read. The
  // returned pointer refers to the record's table and stays good after key is gone.
  for (const auto& s : specs()) {
    // The first byte rules out most keys before the bytes are compared.
    if (s.key.size() == key.size() && !key.empty() && s.key[0] == key[0] && s.key == key) return &s;
  }
  return nullptr;
}

bool PropDict::is_valid_key(std::string_view key) const { return spec_of(key) != nullptr; }

// The text reads like "Item.mtime: integer out of range". It never returns, so code after a call
// can rely on the check having passed.
void PropDict::fail(std::string_view key, const std::string& what) const {
  throw IntegrityError(std::string(record_name()) + "." + std::string(key) + ": " + what);
}

// Reports a bad value by throwing and changes nothing, which lets update run it over a whole map
// before storing.
void PropDict::validate(std::string_view key, PropType type, const msgpack::Value& value) const {
  auto expect = [&](bool ok, std::string_view wanted) {
    if (!ok) fail(key, "expected " + std::string(wanted) + ", got " + std::string(value.type_name()));
  };
  // There is no default case: a new PropType needs its own case here, or its values would pass
  // unchecked.
  switch (type) {
    // Both types accept raw bytes, with no test for valid UTF-8, so a path with odd bytes is kept.
    case PropType::Text:
    case PropType::Bytes:
      expect(value.is_bytes(), "bytes");
      break;
    case PropType::OptText:
      expect(value.is_bytes() || value.is_nil(), "bytes or nil");
      break;
    case PropType::Int:
      expect(value.is_int(), "int");
      // The value is read only to test its range. MessagePack can carry 9223372036854775808 as an
      // unsigned integer, one more than int64 holds, and that ends as a failure naming the key.
      try {
        (void)value.as_int();
      } catch (const msgpack::TypeError&) {
        fail(key, "integer out of range");
      }
      break;
    case PropType::Time: {
      // Byte strings are let through as the wide-integer form; whether the bytes really decode is
      // settled by the conversion below.
      expect(value.is_int() || value.is_bytes(), "int");
      msgpack::Int128 t = 0;
      try {
        t = msgpack::bigint_to_int(value);
      } catch (const msgpack::Error&) {
        fail(key, "integer out of range");
      }
      // The decoded number may be wider than 64 bits. value_time narrows it with a plain cast and
      // depends on this bound.
      if (t < std::numeric_limits<std::int64_t>::min() || t > std::numeric_limits<std::int64_t>::max()) {
        fail(key, "integer out of range");
      }
      break;
    }
    case PropType::Bool:
      expect(value.is_bool(), "bool");
      break;
    case PropType::ChunkList:
      expect(value.is_array(), "array");
      for (const auto& e : value.as_array()) {
        // The parsed entry is dropped, as only the checks matter here. The error is raised again
        // through fail so that it also names the record and the key.
        try {
          (void)ChunkListEntry::from_value(e);
        } catch (const IntegrityError& err) {
          fail(key, err.args().empty() ? "invalid chunk list entry" : err.args()[0].str());
        }
      }
      break;
    case PropType::XattrMap:
      // Nil is accepted because value_xattrs reads it as an empty map.
      expect(value.is_map() || value.is_nil(), "map");
      if (value.is_map()) {
        for (const auto& [k, v] : value.as_map()) {
          if (!k.is_bytes() || !v.is_bytes()) fail(key, "names and values must be bytes");
        }
      }
      break;
    // For Map and List only the container is checked; whoever uses the value has to check its
    // contents.
    case PropType::Map:
      expect(value.is_map(), "map");
      break;
    case PropType::List:
      expect(value.is_array(), "array");
      break;
    case PropType::TextList:
      expect(value.is_array(), "array");
      for (const auto& e : value.as_array()) {
        if (!e.is_bytes()) fail(key, "expected a list of bytes, found " + std::string(e.type_name()));
      }
      break;
    case PropType::IdList:
      expect(value.is_array(), "array");
      for (const auto& e : value.as_array()) {
        if (!e.is_bytes() || e.as_bytes().size() != ID_SIZE) fail(key, "expected a list of 32-byte ids");
      }
      break;
  }
}

// A plain scan is enough, as Item, the only record with such keys, has two of them. The pointer
// refers into lists_, so adding or erasing a list can leave it dangling.
const ChunkList* PropDict::chunk_list(std::string_view key) const {
  for (const auto& [k, list] : lists_) {
    if (k == key) return &list;
  }
  return nullptr;
}

ChunkList* PropDict::chunk_list_mut(std::string_view key) {
  for (auto& [k, list] : lists_) {
    if (k == key) return &list;
  }
  return nullptr;
}

// Asking for a chunk-list key that is present gives the logic_error of find; if it is absent,
// RecordKeyError is thrown as for other keys.
const msgpack::Value& PropDict::get_value(std::string_view key) const {
  const msgpack::Value* v = find(key);
  if (!v) throw RecordKeyError(std::string(record_name()) + " has no " + std::string(key));
  return *v;
}

const msgpack::Value* PropDict::find(std::string_view key) const {
  // Without this the caller would get the nil placeholder and take it for the real value.
  if (chunk_list(key)) throw std::logic_error(std::string(record_name()) + "." + std::string(key) + " is a chunk list");
  return dict_.find(key);
}

// Both containers are cleared of the key. The result of dict_ alone is enough, because a key in
// lists_ also has its placeholder there.
bool PropDict::erase(std::string_view key) {
  std::erase_if(lists_, [&](const auto& entry) { return entry.first == key; });
  return dict_.erase(key);
}

// The key and the value are checked before anything is stored, so a throw from either check leaves
// the old value in place.
void PropDict::set_value(std::string_view key, msgpack::Value value) {
  const PropSpec* specifier = spec_of(key);
  if (!specifier) throw std::invalid_argument(std::string(record_name()) + " has no key " + std::string(key));
  validate(key, specifier->type, value);
  if (specifier->type == PropType::ChunkList) {
    store_chunks(key, chunk_list_from_value(value));
    return;
  }
  put(key, std::move(value));
}

// Does no type check: callers pass a value that validate has accepted, one built by a typed
// setter, or one under a key the record does not know.
void PropDict::put(std::string_view key, msgpack::Value value) {
  // A list left under this key would hide the new value, because find would throw and pack would
  // write the list instead.
  if (!lists_.empty()) std::erase_if(lists_, [&](const auto& entry) { return entry.first == key; });
  // Records are built a key at a time: the search by the key's bytes is the
  // cheap one, and an absent key is then appended without a second search.
  if (msgpack::Value* held = dict_.find(key)) {
    *held = std::move(value);
    return;
  }
  dict_.add_absent(msgpack::Value(key), std::move(value));
}

void PropDict::update(const msgpack::Map& d) {
  // Check everything before changing anything.
  for (const auto& [k, v] : d) {
    if (!k.is_bytes()) {
      throw IntegrityError(std::string(record_name()) + ": key " + k.repr().substr(0, 100) + " is not a string");
    }
    // Keys without a table entry are skipped here and stored as they came by the second loop.
    if (const PropSpec* specifier = spec_of(k.as_bytes())) validate(specifier->key, specifier->type, v);
  }
  for (const auto& [k, v] : d) {
    const PropSpec* specifier = spec_of(k.as_bytes());
    // Chunk lists must not go through put, which would leave the array in dict_, where
    // value_chunks does not look.
    if (specifier && specifier->type == PropType::ChunkList) {
      store_chunks(k.as_bytes(), chunk_list_from_value(v));
    } else {
      put(k.as_bytes(), v);
    }
  }
}

// Takes over both arguments and moves them in only after the checks, so a throw leaves the record
// unchanged. Bad data gives IntegrityError, while a map and lists that do not match give
// std::invalid_argument, as that is the caller's mistake.
void PropDict::init_from(msgpack::Map d, std::vector<std::pair<std::string, ChunkList>> lists) {
  for (const auto& [k, v] : d) {
    if (!k.is_bytes()) {
      throw IntegrityError(std::string(record_name()) + ": key " + k.repr().substr(0, 100) + " is not a string");
    }
    const std::string_view name = k.as_bytes();
    const bool apart = std::any_of(lists.begin(), lists.end(), [&](const auto& l) { return l.first == name; });
    const PropSpec* specifier = spec_of(k.as_bytes());
    if (apart) {
      // A list read apart needs a known chunk-list key and nil in its place; anything else would
      // leave two values for one key.
      if (!specifier || specifier->type != PropType::ChunkList || !v.is_nil()) {
        throw std::invalid_argument(std::string(record_name()) + "." + k.as_bytes() + " is no chunk list read apart");
      }
    } else if (specifier) {
      validate(specifier->key, specifier->type, v);
    }
  }
  // pack and contains() go by the keys of dict_, so a list without an entry there would be dropped
  // from the output without notice.
  for (const auto& l : lists) {
    if (!d.contains(std::string_view(l.first))) {
      throw std::invalid_argument(std::string(record_name()) + "." + l.first + " has no place in the map");
    }
  }
  dict_ = std::move(d);
  lists_ = std::move(lists);
}

// Works on a copy. Setting an existing key replaces the nil in place, so insertion order holds
// unless sorting is asked for.
msgpack::Map PropDict::as_dict(bool sorted) const {
  msgpack::Map out = dict_;
  for (const auto& [k, list] : lists_) out.set(msgpack::Value(k), chunk_list_to_value(list));
  if (sorted) out.make_stable();
  return out;
}

void PropDict::pack(msgpack::Packer& packer, const std::function<void()>& spill) const {
  // The count is right without looking at lists_, as the placeholders are already among the
  // entries of dict_.
  packer.pack_map_header(dict_.size());
  for (const auto& [k, v] : dict_) {
    packer.pack(k);
    const ChunkList* list = k.is_bytes() ? chunk_list(k.as_bytes()) : nullptr;
    if (!list) {
      packer.pack(v);
      continue;
    }
    packer.pack_array_header(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
      packer.pack_array_header(3);
      packer.pack_raw(list->id(i));
      packer.pack_uint(list->size_of(i));
      packer.pack_uint(list->csize_of(i));
      // Runs between whole entries, never inside one. With 4096 entries per step, a list of 10000
      // spills after 4096 and 8192; the last 1808 stay in the packer for the caller to collect.
      if (spill && (i + 1) % PACK_SPILL_ENTRIES == 0) spill();
    }
  }
}

// The order within lists_ does not matter, since each list is looked up by key. Neither the record
// type nor Item's deleted_ flag takes part.
bool PropDict::operator==(const PropDict& other) const {
  if (!(dict_ == other.dict_) || lists_.size() != other.lists_.size()) return false;
  for (const auto& [k, list] : lists_) {
    const ChunkList* theirs = other.chunk_list(k);
    if (!theirs || !(*theirs == list)) return false;
  }
  return true;
}

std::vector<std::string> PropDict::invalid_keys() const {
  std::vector<std::string> keys;
  for (const auto& [k, v] : dict_) {
    // A key that is not a byte string is listed by its printed form, as it has no name to give.
    if (!k.is_bytes() || !is_valid_key(k.as_bytes())) keys.push_back(k.is_bytes() ? k.as_bytes() : k.repr());
  }
  return keys;
}

std::vector<std::string> PropDict::missing_required_keys() const {
  std::vector<std::string> keys;
  for (auto k : required_keys()) {
    // contains() sees the nil placeholders, so a chunk list counts as present, and so does a key
    // whose value is nil.
    if (!contains(k)) keys.emplace_back(k);
  }
  return keys;
}

void PropDict::check_required_keys() const {
  const auto missing = missing_required_keys();
  // The names follow the order of the required table: an empty Item gives "Item: missing required
  // keys: path, mtime".
  if (!missing.empty()) throw IntegrityError(std::string(record_name()) + ": missing required keys: " + join(missing));
}

// Serves Bytes keys as well as Text keys, since both are held as byte strings.
std::string PropDict::value_text(std::string_view key) const { return get_value(key).as_bytes(); }

// Keeps two cases apart: an absent key throws, while a stored nil gives nullopt.
std::optional<std::string> PropDict::value_opt_text(std::string_view key) const {
  const auto& v = get_value(key);
  if (v.is_nil()) return std::nullopt;
  return v.as_bytes();
}

std::int64_t PropDict::value_int(std::string_view key) const { return get_value(key).as_int(); }

// Reads both stored forms. The cast loses nothing, because validate and store_time admit only
// values that fit int64.
std::int64_t PropDict::value_time(std::string_view key) const {
  return static_cast<std::int64_t>(msgpack::bigint_to_int(get_value(key)));
}

bool PropDict::value_bool(std::string_view key) const { return get_value(key).as_bool(); }

// The reference points into lists_. One obtained from chunks() can dangle once set_chunks_healthy
// adds a second list, since the vector may move its elements.
const ChunkList& PropDict::value_chunks(std::string_view key) const {
  const ChunkList* list = chunk_list(key);
  if (!list) throw RecordKeyError(std::string(record_name()) + " has no " + std::string(key));
  return *list;
}

XattrMap PropDict::value_xattrs(std::string_view key) const {
  const auto& v = get_value(key);
  XattrMap out;
  if (v.is_nil()) return out;
  for (const auto& [k, val] : v.as_map()) out.emplace(k.as_bytes(), val.as_bytes());
  return out;
}

msgpack::Map PropDict::value_map(std::string_view key) const { return get_value(key).as_map(); }

msgpack::Array PropDict::value_list(std::string_view key) const { return get_value(key).as_array(); }

// Also reads IdList values, which are arrays of byte strings too.
TextList PropDict::value_text_list(std::string_view key) const {
  TextList out;
  for (const auto& e : get_value(key).as_array()) out.push_back(e.as_bytes());
  return out;
}

// nullopt is stored as nil, so the key stays present; erase is the way to remove it.
void PropDict::store_opt_text(std::string_view key, std::optional<std::string> v) {
  put(key, v ? msgpack::Value(std::move(*v)) : msgpack::Value());
}

void PropDict::store_chunks(std::string_view key, ChunkList v) {
  // A key already in lists_ has its placeholder, so only the list is replaced and the key keeps
  // its position.
  if (ChunkList* held = chunk_list_mut(key)) {
    *held = std::move(v);
    return;
  }
  // The key keeps (or takes) its place in the map; its value lives apart.
  dict_.set(msgpack::Value(key), msgpack::Value());
  lists_.emplace_back(std::string(key), std::move(v));
}

// An empty input is stored as an empty map, not as nil; value_xattrs reads both alike.
void PropDict::store_xattrs(std::string_view key, const XattrMap& v) {
  msgpack::Map m = msgpack::StableDict();
  for (const auto& [name, value] : v) m.set(msgpack::Value(name), msgpack::Value(value));
  put(key, msgpack::Value(std::move(m)));
}

void PropDict::store_text_list(std::string_view key, const TextList& v) {
  msgpack::Array list;
  list.reserve(v.size());
  for (const auto& e : v) list.emplace_back(e);
  put(key, msgpack::Value(std::move(list)));
}

// ---------------------------------------------------------------------------
// Records

const std::vector<PropSpec>& Item::specs() const { return ITEM_SPECS; }
const std::vector<std::string_view>& Item::required_keys() const { return ITEM_REQUIRED; }
Item Item::from_value(const msgpack::Value& value) { return record_from_value<Item>(value); }

// No mtime is set, so this record would not pass check_required_keys. The flag sits outside dict_,
// which keeps it out of as_dict and pack.
Item Item::create_deleted(const std::string& path) {
  Item item;
  item.set_path(path);
  item.set_mode(0);
  item.set_chunks({});
  item.deleted_ = true;
  return item;
}

std::uint64_t Item::get_size(const HardlinkMasters& hardlink_masters, bool memorize, bool compressed,
                             bool from_chunks) {
  // A stored `size` is later returned as the plain size, so a compressed sum must not be kept
  // there.
  if (memorize && compressed) throw std::logic_error("get_size: memorize and compressed exclude each other");
  if (!from_chunks && !compressed && contains("size")) {
    // The local variable hides the getter of the same name, hence this->. A negative stored size
    // is reported as 0 and not cast to a huge unsigned number.
    const std::int64_t size = this->size();
    return size < 0 ? 0 : static_cast<std::uint64_t>(size);
  }
  const ChunkList* list = nullptr;
  // The item's own list wins even when it is empty: the sum is then 0 and the master is not asked.
  if (contains("chunks")) {
    list = &chunks();
  } else if (hardlink_masters && contains("source")) {
    list = hardlink_masters(source());
  }
  // Returns before the memorize step, so an unknown master list does not leave a false size of 0
  // in the record.
  if (!list) return 0;
  std::uint64_t sum = 0;
  // Two entries with size 100 and 50 and csize 60 and 40 give 150, or 100 when compressed.
  for (const auto& e : *list) sum += compressed ? e.csize : e.size;
  // Later plain calls then take the early return above. Together with from_chunks this overwrites
  // a size already stored.
  if (memorize) set_size(static_cast<std::int64_t>(sum));
  return sum;
}

const std::vector<PropSpec>& ArchiveItem::specs() const { return ARCHIVE_SPECS; }
const std::vector<std::string_view>& ArchiveItem::required_keys() const { return ARCHIVE_REQUIRED; }
ArchiveItem ArchiveItem::from_value(const msgpack::Value& value) { return record_from_value<ArchiveItem>(value); }

const std::vector<PropSpec>& ManifestItem::specs() const { return MANIFEST_SPECS; }
const std::vector<std::string_view>& ManifestItem::required_keys() const { return NONE_REQUIRED; }
ManifestItem ManifestItem::from_value(const msgpack::Value& value) { return record_from_value<ManifestItem>(value); }

const std::vector<PropSpec>& Key::specs() const { return KEY_SPECS; }
const std::vector<std::string_view>& Key::required_keys() const { return NONE_REQUIRED; }
Key Key::from_value(const msgpack::Value& value) { return record_from_value<Key>(value); }

const std::vector<PropSpec>& EncryptedKey::specs() const { return ENCRYPTED_KEY_SPECS; }
const std::vector<std::string_view>& EncryptedKey::required_keys() const { return NONE_REQUIRED; }
EncryptedKey EncryptedKey::from_value(const msgpack::Value& value) { return record_from_value<EncryptedKey>(value); }

// Built on the first call and kept until the program ends, so callers may hold the reference. The
// first call must come after this file's tables are initialised, or the set is filled from an
// empty table and stays that way; the three functions below work alike.
const std::set<std::string>& item_keys() {
  static const std::set<std::string> keys = key_set(ITEM_SPECS);
  return keys;
}
const std::set<std::string>& required_item_keys() {
  static const std::set<std::string> keys = key_set(ITEM_REQUIRED);
  return keys;
}
const std::set<std::string>& archive_keys() {
  static const std::set<std::string> keys = key_set(ARCHIVE_SPECS);
  return keys;
}
const std::set<std::string>& required_archive_keys() {
  static const std::set<std::string> keys = key_set(ARCHIVE_REQUIRED);
  return keys;
}

std::string_view item_api_version() { return API_VERSION; }

}  // namespace vorn
