#include "item.h"

#include <algorithm>
#include <limits>

#include "constants.h"

namespace vorn {

namespace {

constexpr std::size_t ID_SIZE = 32;

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

std::set<std::string> key_set(const std::vector<PropSpec>& specs) {
  std::set<std::string> keys;
  for (const auto& s : specs) keys.emplace(s.key);
  return keys;
}

std::set<std::string> key_set(const std::vector<std::string_view>& keys) { return {keys.begin(), keys.end()}; }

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
const std::vector<std::string_view> ITEM_REQUIRED = {"path", "mtime"};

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

const std::vector<std::string_view> NONE_REQUIRED = {};

template <typename R>
R record_from_value(const msgpack::Value& value) {
  if (!value.is_map()) {
    R empty;
    throw IntegrityError(std::string(empty.record_name()) + ": expected a map, got " +
                         std::string(value.type_name()));
  }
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
  auto bad = [&](const std::string& what) -> IntegrityError {
    return IntegrityError("invalid chunk list entry " + v.repr().substr(0, 200) + ": " + what);
  };
  if (!v.is_array() || v.as_array().size() != 3) throw bad("expected [id, size, csize]");
  const auto& a = v.as_array();
  if (!a[0].is_bytes() || a[0].as_bytes().size() != ID_SIZE) throw bad("id must be 32 bytes");
  if (!a[1].is_int() || !a[2].is_int()) throw bad("sizes must be integers");
  ChunkListEntry e;
  e.id = a[0].as_bytes();
  try {
    e.size = a[1].as_uint();
    e.csize = a[2].as_uint();
  } catch (const msgpack::TypeError&) {
    throw bad("sizes must not be negative");
  }
  return e;
}

// ---------------------------------------------------------------------------
// PropDict

const PropSpec* PropDict::spec_of(std::string_view key) const {
  for (const auto& s : specs()) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

bool PropDict::is_valid_key(std::string_view key) const { return spec_of(key) != nullptr; }

void PropDict::fail(std::string_view key, const std::string& what) const {
  throw IntegrityError(std::string(record_name()) + "." + std::string(key) + ": " + what);
}

void PropDict::validate(std::string_view key, PropType type, const msgpack::Value& value) const {
  auto expect = [&](bool ok, std::string_view wanted) {
    if (!ok) fail(key, "expected " + std::string(wanted) + ", got " + std::string(value.type_name()));
  };
  switch (type) {
    case PropType::Text:
    case PropType::Bytes:
      expect(value.is_bytes(), "bytes");
      break;
    case PropType::OptText:
      expect(value.is_bytes() || value.is_nil(), "bytes or nil");
      break;
    case PropType::Int:
      expect(value.is_int(), "int");
      try {
        (void)value.as_int();
      } catch (const msgpack::TypeError&) {
        fail(key, "integer out of range");
      }
      break;
    case PropType::Time: {
      expect(value.is_int() || value.is_bytes(), "int");
      msgpack::Int128 t = 0;
      try {
        t = msgpack::bigint_to_int(value);
      } catch (const msgpack::Error&) {
        fail(key, "integer out of range");
      }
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
        try {
          (void)ChunkListEntry::from_value(e);
        } catch (const IntegrityError& err) {
          fail(key, err.args().empty() ? "invalid chunk list entry" : err.args()[0].str());
        }
      }
      break;
    case PropType::XattrMap:
      expect(value.is_map() || value.is_nil(), "map");
      if (value.is_map()) {
        for (const auto& [k, v] : value.as_map()) {
          if (!k.is_bytes() || !v.is_bytes()) fail(key, "names and values must be bytes");
        }
      }
      break;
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

const msgpack::Value& PropDict::get_value(std::string_view key) const {
  const msgpack::Value* v = dict_.find(key);
  if (!v) throw RecordKeyError(std::string(record_name()) + " has no " + std::string(key));
  return *v;
}

void PropDict::set_value(std::string_view key, msgpack::Value value) {
  const PropSpec* specifier = spec_of(key);
  if (!specifier) throw std::invalid_argument(std::string(record_name()) + " has no key " + std::string(key));
  validate(key, specifier->type, value);
  dict_.set(msgpack::Value(key), std::move(value));
}

void PropDict::put(std::string_view key, msgpack::Value value) { dict_.set(msgpack::Value(key), std::move(value)); }

void PropDict::update(const msgpack::Map& d) {
  // Check everything before changing anything.
  for (const auto& [k, v] : d) {
    if (!k.is_bytes()) {
      throw IntegrityError(std::string(record_name()) + ": key " + k.repr().substr(0, 100) + " is not a string");
    }
    if (const PropSpec* specifier = spec_of(k.as_bytes())) validate(specifier->key, specifier->type, v);
  }
  for (const auto& [k, v] : d) dict_.set(k, v);
}

msgpack::Map PropDict::as_dict(bool sorted) const {
  msgpack::Map out = dict_;
  if (sorted) out.make_stable();
  return out;
}

std::vector<std::string> PropDict::invalid_keys() const {
  std::vector<std::string> keys;
  for (const auto& [k, v] : dict_) {
    if (!k.is_bytes() || !is_valid_key(k.as_bytes())) keys.push_back(k.is_bytes() ? k.as_bytes() : k.repr());
  }
  return keys;
}

std::vector<std::string> PropDict::missing_required_keys() const {
  std::vector<std::string> keys;
  for (auto k : required_keys()) {
    if (!contains(k)) keys.emplace_back(k);
  }
  return keys;
}

void PropDict::check_required_keys() const {
  const auto missing = missing_required_keys();
  if (!missing.empty()) throw IntegrityError(std::string(record_name()) + ": missing required keys: " + join(missing));
}

std::string PropDict::value_text(std::string_view key) const { return get_value(key).as_bytes(); }

std::optional<std::string> PropDict::value_opt_text(std::string_view key) const {
  const auto& v = get_value(key);
  if (v.is_nil()) return std::nullopt;
  return v.as_bytes();
}

std::int64_t PropDict::value_int(std::string_view key) const { return get_value(key).as_int(); }

std::int64_t PropDict::value_time(std::string_view key) const {
  return static_cast<std::int64_t>(msgpack::bigint_to_int(get_value(key)));
}

bool PropDict::value_bool(std::string_view key) const { return get_value(key).as_bool(); }

ChunkList PropDict::value_chunks(std::string_view key) const {
  const auto& list = get_value(key).as_array();
  ChunkList out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(ChunkListEntry::from_value(e));
  return out;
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

TextList PropDict::value_text_list(std::string_view key) const {
  TextList out;
  for (const auto& e : get_value(key).as_array()) out.push_back(e.as_bytes());
  return out;
}

void PropDict::store_opt_text(std::string_view key, std::optional<std::string> v) {
  put(key, v ? msgpack::Value(std::move(*v)) : msgpack::Value());
}

void PropDict::store_chunks(std::string_view key, const ChunkList& v) {
  msgpack::Array list;
  list.reserve(v.size());
  for (const auto& e : v) list.push_back(e.to_value());
  put(key, msgpack::Value(std::move(list)));
}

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
  if (memorize && compressed) throw std::logic_error("get_size: memorize and compressed exclude each other");
  if (!from_chunks && !compressed && contains("size")) {
    const std::int64_t size = this->size();
    return size < 0 ? 0 : static_cast<std::uint64_t>(size);
  }
  const ChunkList* list = nullptr;
  ChunkList own;
  if (contains("chunks")) {
    own = chunks();
    list = &own;
  } else if (hardlink_masters && contains("source")) {
    list = hardlink_masters(source());
  }
  if (!list) return 0;
  std::uint64_t sum = 0;
  for (const auto& e : *list) sum += compressed ? e.csize : e.size;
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
