// Unpacking item streams whose records may be far larger than any buffer.
//
// An item is one MessagePack map in the item stream. Its chunk lists
// ("chunks", "chunks_healthy": arrays of [id, size, csize]) grow with the
// file: 45 bytes per entry, so a disk image cut into 4 KiB blocks gives an
// item of hundreds of megabytes, more than an unpacker may buffer. The
// ItemUnpacker reads such a map incrementally: entries of a chunk list go
// straight into a compact ChunkList as their bytes arrive and leave the
// buffer at once; everything else of the record (every other value, and
// all of them together) is held under the limits of the unpack options,
// the buffer limit included. The bytes read are exactly those a plain
// unpacker reads, so every stored archive reads as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/msgpack.h"
#include "item.h"

namespace vorn {

// One record of an item stream.
struct UnpackedRecord {
  // The record. In a map, each key of `lists` holds nil at its position.
  msgpack::Value value;
  // The chunk lists read apart, by key.
  std::vector<std::pair<std::string, ChunkList>> lists;
  // Set when a chunk list held an entry that is no [32-byte id, size,
  // csize] triple: the message of the IntegrityError that item() throws.
  std::optional<std::string> list_error;
  // The record's bytes as read, when the item made of it packs back to
  // exactly these bytes (PropDict::pack): every key and value was in the
  // form the packer writes (raw strings, integers in their shortest form,
  // nil, booleans and chunk lists of [raw id, size, csize]; anything else
  // counts as another form) and no key came twice, if the unpacker was
  // asked to keep them. Absent otherwise, and
  // for records too long to be kept whole (those whose chunk lists hold
  // thousands of entries) that arrived in several feeds.
  std::optional<std::string> packed;

  // The record as an Item, without checking for required keys.
  // IntegrityError when it is not a map, for a malformed chunk list and
  // for values of the wrong type (as the Item constructor).
  Item item() &&;
};

class ItemUnpacker {
 public:
  // With `keep_packed`, records in the packer's form come with their bytes
  // (UnpackedRecord::packed); without, `packed` is always absent.
  explicit ItemUnpacker(msgpack::UnpackOptions options, bool keep_packed = false);

  // Appends bytes. UnpackException ("unpacker buffer full", nothing
  // appended) when the bytes held would exceed the buffer limit; bytes of
  // chunk-list entries already read are not held.
  void feed(std::string_view data);
  // The next complete record, or nothing until more data is fed.
  // UnpackException for malformed data or exceeded limits; the stream is
  // unusable after that (every later call throws the same error).
  std::optional<UnpackedRecord> next();

  // Bytes fed after the end of the last record returned (those of a
  // record partly read included): non-zero at the end of a stream means
  // that it ends inside a record.
  std::size_t buffered() const { return fed_ - told_; }

 private:
  enum class State { Start, Pairs, Entries };

  std::string_view view() const { return std::string_view(buf_).substr(pos_); }
  void consume(std::size_t n);
  // Length of the complete value at the read position, or nothing when
  // more bytes are needed. Resumes where the last call stopped.
  std::optional<std::size_t> value_length();
  // Unpacks the complete value of `length` bytes at the read position.
  msgpack::Value take_value(std::size_t length, bool count_for_record);
  // The common case of value_length() and take_value(.., true) in one
  // step: a raw string, an integer, nil or a boolean wholly present at the
  // read position is decoded straight into `out` (the Value the general
  // path makes of it) and counted for the record. False, with nothing
  // read, for anything else: the caller takes the general path.
  bool take_scalar(msgpack::Value& out);
  // take_value() and value_length() for a key or value of the record:
  // the general path, whose forms count as not the packer's.
  std::optional<msgpack::Value> take_general();
  // One chunk-list entry; false when more bytes are needed.
  bool take_entry();
  UnpackedRecord finish();
  void fail(const std::string& message);

  msgpack::UnpackOptions options_;
  bool keep_packed_ = false;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t fed_ = 0;   // bytes fed in total
  std::size_t told_ = 0;  // stream offset after the last record returned
  std::size_t base_ = 0;  // stream offset of buf_[0]
  std::optional<std::string> failure_;

  // The resumable scan of value_length().
  std::size_t scan_off_ = 0;
  std::uint64_t scan_left_ = 0;
  bool scanning_ = false;

  // The record being read.
  State state_ = State::Start;
  msgpack::Map map_;
  std::vector<std::pair<std::string, ChunkList>> lists_;
  std::optional<std::string> list_error_;
  std::optional<msgpack::Value> key_;
  std::uint64_t pairs_left_ = 0;
  // Item keys met so far in the record (bits by item_key_index), and
  // whether every key was one of them, met once.
  std::uint64_t seen_keys_ = 0;
  bool distinct_item_keys_ = true;
  // Whether everything read of the record so far was in the packer's
  // form, and the stream offset where the record began.
  bool packer_form_ = true;
  std::size_t record_start_ = 0;
  std::uint64_t entries_left_ = 0;
  std::size_t list_index_ = 0;
  std::size_t record_bytes_ = 0;
};

}  // namespace vorn
