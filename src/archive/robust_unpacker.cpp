#include "archive/robust_unpacker.h"

#include <algorithm>
#include <utility>

namespace vorn {

namespace {

enum class Looks { No, NeedMore, Yes };

// valid_msgpacked_dict with a third answer: the bytes seen so far agree
// but are too few to decide.
Looks looks_like_dict(std::string_view data, const std::vector<std::string>& keys) {
  if (data.empty()) return Looks::NeedMore;
  const auto first = static_cast<unsigned char>(data[0]);
  std::size_t at;
  // A fixmap header (0x80 to 0x8f) is one byte, so the first key starts at 1; map16 is 0xde plus a
  // two-byte count, so it starts at 3.
  if ((first & 0xf0) == 0x80)
    at = 1;
  else if (first == 0xde)
    at = 3;
  else
    return Looks::No;
  if (data.size() <= at) return Looks::NeedMore;
  const auto key_start = static_cast<unsigned char>(data[at]);
  if ((key_start & 0xe0) != 0xa0 && key_start != 0xd9 && key_start != 0xda && key_start != 0xdb) return Looks::No;
  const std::string_view rest = data.substr(at);
  bool need_more = false;
  for (const std::string& key : keys) {
    if (rest.size() >= key.size()) {
      if (rest.substr(0, key.size()) == key) return Looks::Yes;
    } else if (std::string_view(key).substr(0, rest.size()) == rest) {
      // For the key bytes a4 70 61 74 68, data ending after a4 70 may still become a match; a4 71
      // cannot.
      need_more = true;
    }
  }
  return need_more ? Looks::NeedMore : Looks::No;
}

}  // namespace

bool valid_msgpacked_dict(std::string_view data, const std::vector<std::string>& serialized_keys) {
  if (data.empty()) return false;
  return looks_like_dict(data, serialized_keys) == Looks::Yes;
}

RobustUnpacker::RobustUnpacker(Validator validator, std::vector<std::string> serialized_keys,
                               msgpack::UnpackOptions options, bool keep_packed)
    : validator_(std::move(validator)),
      keys_(std::move(serialized_keys)),
      options_(options),
      keep_packed_(keep_packed),
      unpacker_(options, keep_packed) {}

void RobustUnpacker::resync() {
  unpacker_ = ItemUnpacker(options_, keep_packed_);
  collected_.clear();
  settled_ = 0;
  resync_ = true;
}

void RobustUnpacker::feed(std::string_view data) {
  if (resync_)
    collected_.append(data);
  else
    unpacker_.feed(data);
}

std::optional<UnpackedRecord> RobustUnpacker::next() {
  if (!resync_) return unpacker_.next();
  // Candidates are fed in pieces: the unpacker holds no more than its
  // buffer limit, and a record with a long chunk list takes more.
  const std::size_t piece = std::max<std::size_t>(1, options_.max_buffer_size / 2);
  bool all_settled = true;  // every position before `pos` is ruled out for good
  for (std::size_t pos = settled_; pos < collected_.size(); ++pos) {
    const std::string_view view = std::string_view(collected_).substr(pos);
    const Looks looks = looks_like_dict(view, keys_);
    bool settled = looks == Looks::No;
    if (looks == Looks::Yes) {
      ItemUnpacker fresh(options_, keep_packed_);
      try {
        std::optional<UnpackedRecord> record;
        std::size_t fed = 0;
        while (!record && fed < view.size()) {
          const std::string_view part = view.substr(fed, piece);
          fresh.feed(part);
          fed += part.size();
          record = fresh.next();
        }
        if (record) {
          if (validator_(record->value)) {
            resync_ = false;
            unpacker_ = std::move(fresh);
            for (std::size_t at = fed; at < view.size(); at += piece) unpacker_.feed(view.substr(at, piece));
            collected_.clear();
            settled_ = 0;
            return record;
          }
          settled = true;  // a complete record that is no item
        }
      } catch (const msgpack::Error&) {
        settled = true;  // malformed from here on, or larger than a record can be
      }
    }
    if (all_settled && settled)
      settled_ = pos + 1;
    else
      all_settled = false;
  }
  // Positions ruled out for good never need to be looked at again.
  if (settled_ > 0) {
    collected_.erase(0, settled_);
    settled_ = 0;
  }
  return std::nullopt;
}

}  // namespace vorn
