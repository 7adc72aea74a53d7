// Reading item streams that may be damaged.
//
// An archive's item stream is a sequence of MessagePack item maps cut into
// chunks at arbitrary byte positions. When chunks are missing or garbled,
// the records after the gap can still be found: RobustUnpacker scans
// forward byte by byte for something that looks like the start of an item
// map and unpacks from there.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/item_unpacker.h"
#include "helpers/msgpack.h"

namespace vorn {

// Whether `data` looks like the start of a packed map whose first key is
// one of `serialized_keys` (each the packed form of a key, e.g.
// packb("path")): a fixmap or map16 header, then a raw string starting
// with one of the keys. Cheap; used to skip garbage before unpacking.
bool valid_msgpacked_dict(std::string_view data, const std::vector<std::string>& serialized_keys);

// A streaming unpacker that can resynchronise after a gap.
//
// Normal mode: fed bytes go straight into an ItemUnpacker (so items of any
// number of chunks are read in bounded memory) and records come out as they
// complete; an UnpackException from next() means the
// stream is garbled: the caller reports it and calls resync().
//
// Resync mode (after resync()): fed bytes are collected; next() looks for
// the first position from which the collected bytes pass
// valid_msgpacked_dict and unpack into one record that `validator`
// accepts; that record is returned and normal mode continues with the bytes
// after it. Bytes before that position are dropped. A candidate that needs
// more bytes than have arrived is tried again after the next feed.
//
// Maps come out insertion-ordered (as they were packed), so that records
// that are packed again yield the same bytes.
class RobustUnpacker {
 public:
  using Validator = std::function<bool(const msgpack::Value&)>;

  // `serialized_keys`: packed forms of the keys an item map may begin
  // with. `options`: limits of the underlying unpacker; `keep_packed`: as
  // for ItemUnpacker.
  RobustUnpacker(Validator validator, std::vector<std::string> serialized_keys,
                 msgpack::UnpackOptions options = msgpack::UnpackOptions{}, bool keep_packed = false);

  // Drops everything buffered and starts looking for the next record.
  void resync();
  void feed(std::string_view data);
  // The next record, or nothing until more data is fed. UnpackException
  // (normal mode only) for garbled data. The validator sees the record's
  // value (chunk lists read apart are nil there).
  std::optional<UnpackedRecord> next();

  bool resyncing() const { return resync_; }

 private:
  Validator validator_;
  std::vector<std::string> keys_;
  msgpack::UnpackOptions options_;
  bool keep_packed_;
  ItemUnpacker unpacker_;
  bool resync_ = false;
  // Bytes collected since resync().
  std::string collected_;
  // Every position before this one has been ruled out for good (garbage,
  // malformed, or a complete record the validator refused); positions
  // after it may still succeed once more bytes arrive.
  std::size_t settled_ = 0;
};

}  // namespace vorn
