#include "archive/item_unpacker.h"

#include <algorithm>
#include <cstring>

#include "helpers/errors.h"

namespace vorn {

namespace {

std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

bool is_chunk_list_key(const msgpack::Value& key) {
  return key.is_bytes() && (key.as_bytes() == "chunks" || key.as_bytes() == "chunks_healthy");
}

// Header of a map or an array at the start of `data`: its length and the
// number of elements (pairs for maps); nothing when more bytes are needed.
struct Header {
  std::size_t length;
  std::uint64_t count;
};
std::optional<Header> container_header(std::string_view data, bool map) {
  const auto b = static_cast<unsigned char>(data[0]);
  const unsigned char fix = map ? 0x80 : 0x90;
  const unsigned char c16 = map ? 0xde : 0xdc;
  if ((b & 0xf0) == fix) return Header{1, static_cast<std::uint64_t>(b & 0x0f)};
  const std::size_t width = b == c16 ? 2 : 4;
  if (data.size() < 1 + width) return std::nullopt;
  return Header{1 + width, big_endian(data.substr(1, width))};
}

bool is_map_header(unsigned char b) { return (b & 0xf0) == 0x80 || b == 0xde || b == 0xdf; }
bool is_array_header(unsigned char b) { return (b & 0xf0) == 0x90 || b == 0xdc || b == 0xdd; }

// The type byte the packer writes an integer with: the shortest form,
// unsigned for every value from 0 on (see msgpack-cxx's pack_int64).
unsigned char packer_int_type(std::int64_t v, bool above_int64) {
  if (above_int64) return 0xcf;
  if (v >= 0) {
    if (v < 0x80) return static_cast<unsigned char>(v);
    if (v < 0x100) return 0xcc;
    if (v < 0x10000) return 0xcd;
    if (v < 0x100000000LL) return 0xce;
    return 0xcf;
  }
  if (v >= -32) return static_cast<unsigned char>(v);
  if (v >= -0x80) return 0xd0;
  if (v >= -0x8000) return 0xd1;
  if (v >= -0x80000000LL) return 0xd2;
  return 0xd3;
}

// Whether a map or array header is the one the packer writes for its
// count.
bool packer_header(const Header& h, unsigned char type, bool map) {
  if (h.count < 16) return (type & 0xf0) == (map ? 0x80 : 0x90);
  if (h.count < 0x10000) return type == (map ? 0xde : 0xdc);
  return type == (map ? 0xdf : 0xdd);
}

// Bytes of a record kept in the buffer at most for its packed form; the
// bytes of longer records (long chunk lists) leave it as they are read.
constexpr std::size_t KEEP_RECORD_BYTES = std::size_t{256} << 10;

// Entries of a chunk list reserved ahead at most, whatever its header says.
constexpr std::size_t MAX_RESERVE = std::size_t{1} << 16;

// The item keys (all shorter than 16 bytes) as two words of their bytes,
// zero-padded, for comparing a key in a few integer operations.
struct PackedKey {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::size_t size = 0;
};

PackedKey pack_key(std::string_view k) {
  PackedKey p;
  p.size = k.size();
  for (std::size_t i = 0; i < k.size() && i < 16; ++i) {
    const std::uint64_t byte = static_cast<unsigned char>(k[i]);
    (i < 8 ? p.low : p.high) |= byte << (8 * (i % 8));
  }
  return p;
}

const std::vector<PackedKey>& packed_item_keys() {
  static const std::vector<PackedKey> keys = [] {
    std::vector<PackedKey> out;
    for (const std::string& k : item_keys()) out.push_back(pack_key(k));
    return out;
  }();
  return keys;
}

// Position of `key` among the item keys, or -1 for any other key.
int item_key_index(const msgpack::Value& key) {
  if (!key.is_bytes()) return -1;
  const std::string& k = key.as_bytes();
  if (k.size() >= 16) return -1;
  const PackedKey p = pack_key(k);
  const std::vector<PackedKey>& keys = packed_item_keys();
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i].low == p.low && keys[i].high == p.high && keys[i].size == p.size) return static_cast<int>(i);
  return -1;
}

}  // namespace

Item UnpackedRecord::item() && {
  if (list_error) throw IntegrityError(*list_error);
  if (!value.is_map()) throw IntegrityError("Item: expected a map, got " + std::string(value.type_name()));
  return Item(std::move(value.as_map()), std::move(lists));
}

ItemUnpacker::ItemUnpacker(msgpack::UnpackOptions options, bool keep_packed)
    : options_(std::move(options)), keep_packed_(keep_packed) {}

void ItemUnpacker::fail(const std::string& message) {
  failure_ = message;
  throw msgpack::UnpackException(message);
}

void ItemUnpacker::feed(std::string_view data) {
  const std::size_t held = buf_.size() - pos_;
  if (data.size() > options_.max_buffer_size || held > options_.max_buffer_size - data.size()) {
    throw msgpack::UnpackException("unpacker buffer full: " + std::to_string(held) + " bytes held, " +
                                   std::to_string(data.size()) + " more would exceed the limit of " +
                                   std::to_string(options_.max_buffer_size));
  }
  if (data.empty()) return;
  // Bytes already read are dropped before the buffer grows, but for those
  // of a record being read that may be handed on as its packed form (while
  // it is small).
  std::size_t drop = pos_;
  if (keep_packed_ && state_ != State::Start && packer_form_ && record_start_ >= base_ &&
      base_ + pos_ - record_start_ <= KEEP_RECORD_BYTES)
    drop = static_cast<std::size_t>(record_start_ - base_);
  if (drop > 0 && (drop >= buf_.size() / 2 || buf_.size() + data.size() > buf_.capacity())) {
    buf_.erase(0, drop);
    base_ += drop;
    pos_ -= drop;
  }
  buf_.append(data);
  fed_ += data.size();
}

void ItemUnpacker::consume(std::size_t n) {
  pos_ += n;
  scanning_ = false;
}

std::optional<std::size_t> ItemUnpacker::value_length() {
  const std::string_view data = view();
  if (!scanning_) {
    scanning_ = true;
    scan_off_ = 0;
    scan_left_ = 1;
  }
  while (scan_left_ > 0) {
    if (scan_off_ >= data.size()) return std::nullopt;
    const auto b = static_cast<unsigned char>(data[scan_off_]);
    const std::size_t avail = data.size() - scan_off_;
    std::size_t head = 1;      // bytes of the header
    std::uint64_t body = 0;    // bytes of payload after it
    std::uint64_t children = 0;
    auto sized = [&](std::size_t width) -> bool {
      head = 1 + width;
      if (avail < head) return false;
      body = big_endian(data.substr(scan_off_ + 1, width));
      return true;
    };
    if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) {
    } else if ((b & 0xf0) == 0x80 || (b & 0xf0) == 0x90 || b == 0xdc || b == 0xdd || b == 0xde || b == 0xdf) {
      const bool map = is_map_header(b);
      const std::optional<Header> h = container_header(data.substr(scan_off_), map);
      if (!h) return std::nullopt;
      head = h->length;
      children = map ? 2 * h->count : h->count;
    } else if ((b & 0xe0) == 0xa0) {
      body = b & 0x1f;
    } else if (b == 0xc4 || b == 0xd9) {
      if (!sized(1)) return std::nullopt;
    } else if (b == 0xc5 || b == 0xda) {
      if (!sized(2)) return std::nullopt;
    } else if (b == 0xc6 || b == 0xdb) {
      if (!sized(4)) return std::nullopt;
    } else if (b == 0xca) {
      body = 4;
    } else if (b == 0xcb) {
      body = 8;
    } else if (b == 0xcc || b == 0xd0) {
      body = 1;
    } else if (b == 0xcd || b == 0xd1) {
      body = 2;
    } else if (b == 0xce || b == 0xd2) {
      body = 4;
    } else if (b == 0xcf || b == 0xd3) {
      body = 8;
    } else if (b == 0xc1) {
      fail("invalid MessagePack data (unknown type byte 0xc1)");
    } else {
      fail("MessagePack ext types are not supported");
    }
    if ((b & 0xe0) == 0xa0 || b == 0xd9 || b == 0xda || b == 0xdb || b == 0xc4 || b == 0xc5 || b == 0xc6) {
      // Refused before its bytes are waited for.
      const bool bin = b == 0xc4 || b == 0xc5 || b == 0xc6;
      const std::size_t limit = bin ? options_.max_bin_len : options_.max_str_len;
      if (body > limit) {
        fail(std::string(bin ? "bin value" : "raw string") + " of " + std::to_string(body) +
             " bytes exceeds the limit of " + std::to_string(limit));
      }
    } else if (children > 0) {
      const std::uint64_t n = is_map_header(b) ? children / 2 : children;
      const std::size_t limit = is_map_header(b) ? options_.max_map_len : options_.max_array_len;
      if (n > limit) {
        fail(std::string(is_map_header(b) ? "map of " : "array of ") + std::to_string(n) +
             (is_map_header(b) ? " pairs" : " elements") + " exceeds the limit of " + std::to_string(limit));
      }
    }
    if (avail < head || avail - head < body) return std::nullopt;
    scan_off_ += head + static_cast<std::size_t>(body);
    scan_left_ = scan_left_ - 1 + children;
    if (scan_left_ > options_.max_values) {
      fail("value holds more than " + std::to_string(options_.max_values) + " elements");
    }
  }
  scanning_ = false;
  return scan_off_;
}

bool ItemUnpacker::take_scalar(msgpack::Value& out) {
  // Only a value wholly present, so that falling back to the general path
  // leaves nothing half done. (A scan of this value that value_length()
  // began while its bytes were arriving ends with consume().)
  const std::string_view d = view();
  if (d.empty() || options_.max_values == 0) return false;
  const auto b = static_cast<unsigned char>(d[0]);
  std::size_t head = 1;
  std::size_t body = 0;
  enum class Kind { Raw, Unsigned, Signed, Other } kind = Kind::Other;
  if (b <= 0x7f) {
    out = msgpack::Value(static_cast<std::int64_t>(b));
  } else if (b >= 0xe0) {
    out = msgpack::Value(static_cast<std::int64_t>(static_cast<std::int8_t>(b)));
  } else if ((b & 0xe0) == 0xa0) {
    kind = Kind::Raw;
    body = b & 0x1f;
  } else if (b == 0xc0) {
    out = msgpack::Value();
  } else if (b == 0xc2 || b == 0xc3) {
    out = msgpack::Value(b == 0xc3);
  } else if (b == 0xd9 || b == 0xda || b == 0xdb) {
    kind = Kind::Raw;
    head = b == 0xd9 ? 2 : b == 0xda ? 3 : 5;
    if (d.size() < head) return false;
    body = static_cast<std::size_t>(big_endian(d.substr(1, head - 1)));
  } else if (b >= 0xcc && b <= 0xcf) {
    kind = Kind::Unsigned;
    body = std::size_t{1} << (b - 0xcc);
  } else if (b >= 0xd0 && b <= 0xd3) {
    kind = Kind::Signed;
    body = std::size_t{1} << (b - 0xd0);
  } else {
    // Containers, bin values, floats and anything malformed: the general
    // path.
    return false;
  }
  // A string beyond the limit is refused by the general path.
  if (kind == Kind::Raw && body > options_.max_str_len) return false;
  if (d.size() - head < body) return false;
  const std::string_view payload = d.substr(head, body);
  if (kind == Kind::Raw) {
    out = msgpack::Value(std::string(payload));
    // fixraw, raw16, raw32 by length; never str8.
    if (b == 0xd9 || (b == 0xda && body < 32) || (b == 0xdb && body < 0x10000)) packer_form_ = false;
  } else if (kind == Kind::Unsigned) {
    const std::uint64_t u = big_endian(payload);
    out = msgpack::Value(u);
    if (packer_int_type(static_cast<std::int64_t>(u), u > 0x7fffffffffffffffULL) != b) packer_form_ = false;
  } else if (kind == Kind::Signed) {
    const std::uint64_t u = big_endian(payload);
    const unsigned shift = static_cast<unsigned>(64 - 8 * body);
    const std::int64_t v = static_cast<std::int64_t>(u << shift) >> shift;
    out = msgpack::Value(v);
    if (packer_int_type(v, false) != b) packer_form_ = false;
  }
  const std::size_t length = head + body;
  record_bytes_ += length;
  if (record_bytes_ > options_.max_buffer_size) {
    fail("item record holds more than " + std::to_string(options_.max_buffer_size) +
         " bytes besides its chunk lists");
  }
  consume(length);
  return true;
}

std::optional<msgpack::Value> ItemUnpacker::take_general() {
  const std::optional<std::size_t> length = value_length();
  if (!length) return std::nullopt;
  packer_form_ = false;
  return take_value(*length, true);
}

msgpack::Value ItemUnpacker::take_value(std::size_t length, bool count_for_record) {
  if (count_for_record) {
    record_bytes_ += length;
    if (record_bytes_ > options_.max_buffer_size) {
      fail("item record holds more than " + std::to_string(options_.max_buffer_size) +
           " bytes besides its chunk lists");
    }
  }
  std::size_t consumed = 0;
  msgpack::Value v;
  try {
    v = msgpack::unpack_prefix(view().substr(0, length), consumed, options_);
  } catch (const msgpack::UnpackException& e) {
    fail(e.what());
  }
  consume(length);
  return v;
}

bool ItemUnpacker::take_entry() {
  const std::string_view d = view();
  if (d.empty()) return false;
  // The form every writer uses: fixarray 3, a 32-byte raw string, two
  // unsigned integers. Anything else is read as a value and checked.
  if (static_cast<unsigned char>(d[0]) == 0x93 && d.size() >= 2) {
    const auto t = static_cast<unsigned char>(d[1]);
    std::size_t id_at = 0;
    if (t == 0xda) id_at = 4;                   // raw16
    else if (t == 0xd9 || t == 0xc4) id_at = 3;  // str8, bin8
    if (id_at != 0) {
      if (d.size() < id_at) return false;
      const bool len32 = id_at == 4 ? big_endian(d.substr(2, 2)) == ChunkList::ID_SIZE
                                    : static_cast<unsigned char>(d[2]) == ChunkList::ID_SIZE;
      if (len32) {
        std::size_t at = id_at + ChunkList::ID_SIZE;
        std::uint64_t sizes[2];
        unsigned char types[2];
        bool fast = true;
        for (std::size_t n = 0; n < 2; ++n) {
          std::uint64_t& s = sizes[n];
          if (d.size() <= at) return false;
          const auto h = static_cast<unsigned char>(d[at]);
          types[n] = h;
          std::size_t w;
          if (h <= 0x7f) {
            s = h;
            at += 1;
            continue;
          }
          if (h == 0xcc) w = 1;
          else if (h == 0xcd) w = 2;
          else if (h == 0xce) w = 4;
          else if (h == 0xcf) w = 8;
          else {
            fast = false;
            break;
          }
          if (d.size() < at + 1 + w) return false;
          s = big_endian(d.substr(at + 1, w));
          at += 1 + w;
        }
        if (fast) {
          // The packer writes ids (32 bytes) as raw16.
          if (t != 0xda) packer_form_ = false;
          for (std::size_t n = 0; n < 2; ++n)
            if (packer_int_type(static_cast<std::int64_t>(sizes[n]), sizes[n] > 0x7fffffffffffffffULL) != types[n])
              packer_form_ = false;
          lists_[list_index_].second.append(d.substr(id_at, ChunkList::ID_SIZE), sizes[0], sizes[1]);
          consume(at);
          return true;
        }
      }
    }
  }
  const std::optional<std::size_t> length = value_length();
  if (!length) return false;
  packer_form_ = false;
  record_bytes_ += *length;  // unusual entries count against the record's limit
  if (record_bytes_ > options_.max_buffer_size) {
    fail("item record holds more than " + std::to_string(options_.max_buffer_size) +
         " bytes besides its chunk lists");
  }
  const msgpack::Value v = take_value(*length, false);
  try {
    lists_[list_index_].second.push_back(ChunkListEntry::from_value(v));
  } catch (const IntegrityError& e) {
    // The record is read to its end all the same, so the stream stays in
    // step; the item is refused then.
    if (!list_error_) {
      list_error_ = "Item." + lists_[list_index_].first + ": " +
                    (e.args().empty() ? std::string("invalid chunk list entry") : e.args()[0].str());
    }
  }
  return true;
}

UnpackedRecord ItemUnpacker::finish() {
  // Nothing to merge when every key was a distinct item key; else repeated
  // keys are merged (the last value wins).
  if (options_.stable_maps || !distinct_item_keys_) map_.finish_append();
  UnpackedRecord record{msgpack::Value(std::move(map_)), std::move(lists_), std::move(list_error_), std::nullopt};
  if (keep_packed_ && packer_form_ && distinct_item_keys_ && !options_.stable_maps && record_start_ >= base_)
    record.packed = buf_.substr(record_start_ - base_, base_ + pos_ - record_start_);
  // finish_append merged repeated keys (last value wins); a chunk list
  // read twice under one key keeps the last one too.
  for (std::size_t i = 0; i < record.lists.size(); ++i) {
    for (std::size_t j = i + 1; j < record.lists.size(); ++j) {
      if (record.lists[i].first == record.lists[j].first) {
        record.lists.erase(record.lists.begin() + static_cast<std::ptrdiff_t>(i));
        --i;
        break;
      }
    }
  }
  // A key whose last value was no chunk list read apart is a plain value.
  std::erase_if(record.lists, [&](const auto& l) {
    const msgpack::Value* v = record.value.as_map().find(std::string_view(l.first));
    return v == nullptr || !v->is_nil();
  });
  map_ = msgpack::Map();
  lists_.clear();
  list_error_.reset();
  key_.reset();
  state_ = State::Start;
  told_ = base_ + pos_;
  return record;
}

std::optional<UnpackedRecord> ItemUnpacker::next() {
  if (failure_) throw msgpack::UnpackException(*failure_);
  for (;;) {
    switch (state_) {
      case State::Start: {
        const std::string_view d = view();
        if (d.empty()) return std::nullopt;
        const auto b = static_cast<unsigned char>(d[0]);
        if (!is_map_header(b)) {
          // Not an item; read as a whole for the caller to refuse.
          const std::optional<std::size_t> length = value_length();
          if (!length) return std::nullopt;
          UnpackedRecord record{take_value(*length, false), {}, {}, std::nullopt};
          told_ = base_ + pos_;
          return record;
        }
        const std::optional<Header> h = container_header(d, true);
        if (!h) return std::nullopt;
        if (h->count > options_.max_map_len) {
          fail("map of " + std::to_string(h->count) + " pairs exceeds the limit of " +
               std::to_string(options_.max_map_len));
        }
        map_ = options_.stable_maps ? msgpack::Map::stable() : msgpack::Map();
        map_.reserve(std::min<std::size_t>(h->count, 64));
        seen_keys_ = 0;
        distinct_item_keys_ = true;
        packer_form_ = packer_header(*h, b, true);
        record_start_ = base_ + pos_;
        pairs_left_ = h->count;
        record_bytes_ = h->length;
        consume(h->length);
        state_ = State::Pairs;
        break;
      }
      case State::Pairs: {
        if (pairs_left_ == 0) return finish();
        if (!key_) {
          msgpack::Value key;
          if (take_scalar(key)) {
            key_ = std::move(key);
          } else {
            key_ = take_general();
            if (!key_) return std::nullopt;
          }
          const int index = item_key_index(*key_);
          if (index < 0 || (seen_keys_ >> index) & 1u) distinct_item_keys_ = false;
          if (index >= 0) seen_keys_ |= std::uint64_t{1} << index;
        }
        const std::string_view d = view();
        if (d.empty()) return std::nullopt;
        if (is_chunk_list_key(*key_) && is_array_header(static_cast<unsigned char>(d[0]))) {
          const std::optional<Header> h = container_header(d, false);
          if (!h) return std::nullopt;
          if (!packer_header(*h, static_cast<unsigned char>(d[0]), false)) packer_form_ = false;
          consume(h->length);
          record_bytes_ += h->length;
          lists_.emplace_back(key_->as_bytes(), ChunkList());
          lists_.back().second.reserve(std::min<std::size_t>(h->count, MAX_RESERVE));
          list_index_ = lists_.size() - 1;
          map_.append_unchecked(std::move(*key_), msgpack::Value());
          key_.reset();
          entries_left_ = h->count;
          state_ = State::Entries;
          break;
        }
        msgpack::Value value;
        if (!take_scalar(value)) {
          std::optional<msgpack::Value> general = take_general();
          if (!general) return std::nullopt;
          value = std::move(*general);
        }
        map_.append_unchecked(std::move(*key_), std::move(value));
        key_.reset();
        --pairs_left_;
        break;
      }
      case State::Entries: {
        while (entries_left_ > 0) {
          if (!take_entry()) return std::nullopt;
          --entries_left_;
        }
        --pairs_left_;
        state_ = State::Pairs;
        break;
      }
    }
  }
}

}  // namespace vorn
