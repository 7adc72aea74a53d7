// Reading archives back: the item stream with read-ahead of file data, and
// sequential access to stored objects and to the content of one item.
//
// The item stream of an archive is the concatenation of its item-stream
// chunks (metadata `items`); a record may span chunk borders, so the
// chunks are fed one after the other into one streaming unpacker. Only one
// item-stream chunk is held at a time.
//
// Read-ahead: the data chunks of the items read may be announced (`preload`)
// so that they are read and opened (on worker threads, see ReadAhead) while
// earlier ones are processed, and so that a remote repository streams them.
// Every id announced must afterwards be fetched with
// fetch_many(..., is_preloaded = true), in the order announced, or the
// answers accumulate. Which ids are announced is a contract with the
// consumer (see unpack_many).
//
// Lifetime: the repository and key given to a DownloadPipeline must outlive
// it and every stream it returns.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/datastruct.h"
#include "helpers/msgpack.h"
#include "item.h"

namespace vorn {

class KeyBase;
class ObjectStream;
class ReadAhead;
class RepositoryInterface;

// One entry of the hard-link map: the content of a hard-link master as far
// as the reader knows it. `chunks`: the master's chunk list (taken from the
// stream when the master itself was not selected); `path`: where that
// content now exists on disk (set once a copy was written).
struct HardlinkMaster {
  std::optional<ChunkList> chunks;
  std::optional<std::string> path;
};
// Archive path of a master (as stored, before any stripping) -> entry.
using HardlinkMasters = std::map<std::string, HardlinkMaster>;

// An adapter for Item::get_size: the master's chunk list from `masters`.
// `masters` must outlive the returned function; null map: no masters.
Item::HardlinkMasters hardlink_masters_lookup(const HardlinkMasters* masters);

// Decides whether the reader keeps an item; may peek at it (and record
// what it needs, e.g. into a hard-link map) before answering.
using ItemFilter = std::function<bool(const Item& item)>;

// Whether items of `mode` can have several hard links in an archive
// (regular files, block and character devices, FIFOs).
bool hardlinkable(std::int64_t mode);

// Limits of an unpacker reading an item stream (every reader of item
// streams uses these, through ItemUnpacker). The chunk lists of a record
// are read entry by entry and bounded by none of them; everything else of
// one record (many extended attributes, a long path) is never larger than
// what the buffer may hold; nesting is shallow; the value count bounds the
// memory one value may take after unpacking.
msgpack::UnpackOptions item_stream_unpack_options();

// The decrypted, decompressed data of objects, in the order asked for.
class ChunkDataStream {
 public:
  // Objects read from `objects` and opened with `key` as they are asked for.
  ChunkDataStream(std::unique_ptr<ObjectStream> objects, KeyBase& key, std::vector<std::string> ids);
  // Objects announced to `read_ahead`, taken from it.
  ChunkDataStream(std::shared_ptr<ReadAhead> read_ahead, std::vector<std::string> ids);
  ChunkDataStream(std::shared_ptr<ReadAhead> read_ahead, const ChunkList& chunks);
  ~ChunkDataStream();
  ChunkDataStream(const ChunkDataStream&) = delete;
  ChunkDataStream& operator=(const ChunkDataStream&) = delete;
  // The next object's data, or nothing after the last one. Throws what the
  // repository's get throws (Repository.ObjectNotFound, ...) and
  // IntegrityError for a damaged object or one whose content does not
  // match its id.
  std::optional<std::string> next();

 private:
  std::unique_ptr<ObjectStream> objects_;
  KeyBase* key_ = nullptr;
  std::shared_ptr<ReadAhead> read_ahead_;
  // Ids still to be handed out (the list of a large file is long).
  IdQueue ids_;
};

// The kept items of an item stream, produced as they are read.
class ItemStream {
 public:
  virtual ~ItemStream() = default;
  // The next kept item, or nothing at the end of the stream. Throws what
  // fetching the stream's chunks throws, msgpack::UnpackException for a
  // malformed stream (also for one that ends inside a record) and
  // IntegrityError for a record that is not a valid item.
  virtual std::optional<Item> next() = 0;
};

// Copies of a pipeline share its read-ahead (see ReadAhead): announced
// objects are read ahead and opened on worker threads, and fetched with
// fetch_many(..., is_preloaded = true) from there.
class DownloadPipeline {
 public:
  // `read_ahead` (made here when null) is shared with whoever else reads
  // what this pipeline announces; it must belong to the same repository
  // and key.
  DownloadPipeline(RepositoryInterface& repository, KeyBase& key, std::shared_ptr<ReadAhead> read_ahead = nullptr);

  // The items of the item-stream chunks `ids`, in stored order, for which
  // `filter` (if any) is true. Each record becomes an Item with its chunk
  // lists checked.
  //
  // With `preload` the stream reads up to a few hundred kept items ahead of
  // the one handed out, and announces the data chunks of each kept item as
  // it reads it (in stream order, so the consumer sees the same sequence as
  // if each were announced when handed out):
  //  - with a filter and `partial_extract` (then `hardlink_masters` is
  //    required: std::invalid_argument otherwise), for items of hard-linkable
  //    types only: an item without `source` announces its own chunks (and a
  //    master among them is remembered as announced); a hard-link slave
  //    whose master was not yet announced announces the master's chunks from
  //    `hardlink_masters` (if the map holds a list for it) and the master
  //    counts as announced from then on. Directories and symlinks announce
  //    nothing.
  //  - otherwise every kept item with chunks announces them.
  // `hardlink_masters` (may be null otherwise) is read when each item is
  // read, right after the filter saw it, so a filter that fills it sees its
  // entries used; the consumer may change entries of masters that were
  // already announced. An error met while reading ahead is thrown once the
  // items before it were handed out.
  // The stream keeps references to the map and the filter's captures;
  // they must outlive it.
  std::unique_ptr<ItemStream> unpack_many(std::vector<std::string> ids, ItemFilter filter = {},
                                          bool partial_extract = false, bool preload = false,
                                          const HardlinkMasters* hardlink_masters = nullptr);

  // The decrypted data of the objects `ids`, in that order (see
  // ChunkDataStream). `is_preloaded`: the ids were announced with preload.
  std::unique_ptr<ChunkDataStream> fetch_many(std::vector<std::string> ids, bool is_preloaded = false);
  // The same for the chunks of a chunk list.
  std::unique_ptr<ChunkDataStream> fetch_many(const ChunkList& chunks, bool is_preloaded = false);

  // Announces the ids (see the read-ahead contract above).
  void preload(const std::vector<std::string>& ids) const;
  void preload(const ChunkList& chunks) const;

  RepositoryInterface& repository() const { return repository_; }
  KeyBase& key() const { return key_; }

 private:
  RepositoryInterface& repository_;
  KeyBase& key_;
  std::shared_ptr<ReadAhead> read_ahead_;
};

// The chunk ids of a chunk list, in order.
std::vector<std::string> chunk_ids(const ChunkList& chunks);

// A readable stream over a sequence of byte blocks (for instance the data of
// an item's chunks). read(n) returns exactly n bytes, taken across block
// borders, or fewer once the blocks run out; an empty result after
// everything was read. `on_piece`, if given, receives every piece returned
// (for progress displays). Errors of `next_block` propagate.
class ChunkIteratorFileWrapper {
 public:
  using NextBlock = std::function<std::optional<std::string>()>;
  using OnPiece = std::function<void(std::string_view piece)>;
  explicit ChunkIteratorFileWrapper(NextBlock next_block, OnPiece on_piece = {});
  std::string read(std::size_t n);
  // Reads everything that is left.
  std::string read_all();

 private:
  NextBlock next_block_;
  OnPiece on_piece_;
  std::string block_;
  std::size_t pos_ = 0;
  bool exhausted_ = false;
};

// A sequential reader over the content of `item` (its `chunks`, fetched
// without read-ahead). The pipeline must outlive the reader.
std::unique_ptr<ChunkIteratorFileWrapper> open_item(DownloadPipeline& pipeline, const Item& item,
                                                    ChunkIteratorFileWrapper::OnPiece on_piece = {});

}  // namespace vorn
