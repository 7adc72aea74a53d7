/*
 * Turns lists of repository object ids into items and into file data. An item stream pulls
 * item-stream chunks in id order, decrypts them, feeds an incremental unpacker and hands out the
 * records that pass the filter. When preloading, it also announces the data chunks of the items it
 * reads to a ReadAhead shared by all copies of the pipeline. A later fetch with is_preloaded takes
 * its chunks from that ReadAhead, while other fetches ask the repository directly and decrypt as
 * they go. On top of this, a file wrapper recuts the chunk sequence into reads of the size the
 * caller wants.
 */
#include "archive/download_pipeline.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <stdexcept>
#include <utility>

#include "archive/item_unpacker.h"
#include "archive/read_ahead.h"
#include "constants.h"
#include "crypto/key.h"
#include "logger.h"
#include "repository/interface.h"

namespace vorn {

// Upper bounds on what one item stream may make the unpacker hold. The shifts are counts: 8u << 20
// permits 8388608 elements in an array, 1u << 20 permits 1048576 entries in a map.
msgpack::UnpackOptions item_stream_unpack_options() {
  msgpack::UnpackOptions o;
  o.max_buffer_size = 3 * std::max(BUFSIZE, MAX_OBJECT_SIZE);
  o.max_str_len = MAX_OBJECT_SIZE;
  o.max_bin_len = MAX_OBJECT_SIZE;
  o.max_array_len = 8u << 20;
  o.max_map_len = 1u << 20;
  o.max_depth = 32;
  o.max_values = 16u << 20;
  return o;
}

namespace {

const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.archive");
  return l;
}

class UnpackingItemStream : public ItemStream {
 public:
  UnpackingItemStream(const DownloadPipeline& pipeline, std::vector<std::string> ids, ItemFilter filter,
                      bool partial_extract, bool preload, const HardlinkMasters* hardlink_masters)
      : pipeline_(pipeline),
        ids_(std::move(ids)),
        filter_(std::move(filter)),
        partial_extract_(partial_extract),
        preload_(preload),
        hardlink_masters_(hardlink_masters),
        unpacker_(item_stream_unpack_options()) {}

  std::optional<Item> next() override {
    if (!preload_) return read_item();
    // Items are read ahead so that the data of the next ones is announced
    // (and opened on the read-ahead's workers) while the consumer is still
    // busy with this one. A failure while reading ahead is held back until
    // the items before it were handed out.
    fill();
    if (!queue_.empty()) {
      Item item = std::move(queue_.front());
      queue_.pop_front();
      // Must subtract exactly what fill() added for this item, so the item has to keep its chunk
      // list unchanged while queued. The sum is back at 0 when the queue is empty.
      queued_chunks_ -= chunk_count(item);
      return item;
    }
    // Reached only with an empty queue. The exchange clears the stored error, so one failure is
    // thrown once.
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return std::nullopt;
  }

 private:
  // Items held ahead: up to this many, and no more chunk-list entries than
  // QUEUED_CHUNKS (but always one item).
  static constexpr std::size_t QUEUED_ITEMS = 256;
  static constexpr std::size_t QUEUED_CHUNKS = 8192;

  static std::size_t chunk_count(const Item& item) { return item.contains("chunks") ? item.chunks().size() : 0; }

  void fill() {
    // Both limits are tested before an item is read, so the last one taken may overshoot: with
    // 8000 entries queued, an item of 5000 chunks still goes in, and reading ahead then pauses at
    // 13000 until enough items are handed out.
    while (!ended_ && !error_ && queue_.size() < QUEUED_ITEMS && (queue_.empty() || queued_chunks_ < QUEUED_CHUNKS)) {
      std::optional<Item> item;
      try {
        item = read_item();
      } catch (...) {
        error_ = std::current_exception();
        return;
      }
      if (!item) {
        ended_ = true;
        return;
      }
      queued_chunks_ += chunk_count(*item);
      queue_.push_back(std::move(*item));
    }
  }

  // The next kept item of the stream (announced when preloading).
  std::optional<Item> read_item() {
    // Records and chunks do not line up: one chunk may complete several records, and a record may
    // span chunks. So the unpacker is drained before the next chunk is fed, and the end of the ids
    // is a clean end only if no partial record is left in its buffer.
    for (;;) {
      while (std::optional<UnpackedRecord> v = unpacker_.next()) {
        Item item = std::move(*v).item();
        item.check_required_keys();
        // Filtering comes before announcing, so the data of rejected items is not requested on
        // their behalf.
        if (filter_ && !filter_(item)) continue;
        if (preload_) announce(item);
        return item;
      }
      if (pos_ == ids_.size()) {
        if (unpacker_.buffered() != 0) {
          throw msgpack::UnpackException("item stream ends inside a record (" +
                                         std::to_string(unpacker_.buffered()) + " bytes left)");
        }
        return std::nullopt;
      }
      // The stream is decoded as it comes, one item-stream chunk at a time;
      // the chunks are asked for together so that a remote repository keeps
      // requests in flight instead of waiting one round trip per chunk.
      if (!objects_) objects_ = pipeline_.repository().get_many(ids_);
      // pos_ advances in step with objects_, which pairs each object with its id only because both
      // follow the order of ids_.
      const std::string& id = ids_[pos_++];
      std::optional<std::string> raw = objects_->next();
      if (!raw) throw std::logic_error("repository returned fewer objects than asked for");
      const std::string data = pipeline_.key().decrypt(id, *raw);
      unpacker_.feed(data);
    }
  }

  // In a filtered partial extraction a hard link may be kept while the master holding its chunks
  // is filtered out. The first kept link then announces the master's chunks, looked up by its
  // source path; further links to the same source add nothing. Without a filter or partial
  // extraction, each item's own chunk list is enough.
  void announce(const Item& item) {
    if (filter_ && partial_extract_) {
      if (!item.contains("mode") || !hardlinkable(item.mode())) return;
      if (!item.contains("source")) {
        if (item.contains("chunks")) pipeline_.preload(item.chunks());
        // Remembered so that links to this path, which come later in the stream, do not announce
        // the same chunks again.
        if (item.is_hardlink_master()) preloaded_masters_.insert(item.path());
        return;
      }
      const std::string source = item.source();
      if (preloaded_masters_.contains(source)) return;
      // hardlink_masters_ cannot be null here: unpack_many() refuses this combination of preload,
      // filter and partial extraction without a map.
      const auto it = hardlink_masters_->find(source);
      if (it != hardlink_masters_->end() && it->second.chunks) {
        pipeline_.preload(*it->second.chunks);
      }
      preloaded_masters_.insert(source);
      return;
    }
    if (item.contains("chunks")) pipeline_.preload(item.chunks());
  }

  // A copy, so the stream does not depend on the caller's pipeline object; the copy shares the
  // same ReadAhead, which is where a later preloaded fetch looks.
  DownloadPipeline pipeline_;
  std::vector<std::string> ids_;
  std::size_t pos_ = 0;
  std::unique_ptr<ObjectStream> objects_;
  ItemFilter filter_;
  bool partial_extract_;
  bool preload_;
  // Borrowed from the caller: the map must outlive the stream.
  const HardlinkMasters* hardlink_masters_;
  ItemUnpacker unpacker_;
  std::set<std::string> preloaded_masters_;
  std::deque<Item> queue_;
  std::size_t queued_chunks_ = 0;
  bool ended_ = false;
  std::exception_ptr error_;
};

}  // namespace

// Without a map the result is an empty function, which callers must test before calling. Otherwise
// it captures the pointer and returns pointers into the map, so the map must outlive both. Null
// means the path is unknown or its entry has no chunk list.
Item::HardlinkMasters hardlink_masters_lookup(const HardlinkMasters* masters) {
  if (masters == nullptr) return {};
  return [masters](const std::string& path) -> const ChunkList* {
    const auto it = masters->find(path);
    if (it == masters->end() || !it->second.chunks) return nullptr;
    return &*it->second.chunks;
  };
}

// Tests only the file type bits: 0100644 (regular file) gives true, 0040755 (directory) false, and
// symlinks and sockets are false too.
bool hardlinkable(std::int64_t mode) {
  const auto m = static_cast<mode_t>(mode);
  return S_ISREG(m) || S_ISBLK(m) || S_ISCHR(m) || S_ISFIFO(m);
}

std::vector<std::string> chunk_ids(const ChunkList& chunks) {
  std::vector<std::string> ids;
  ids.reserve(chunks.size());
  for (const ChunkListEntry& c : chunks) ids.push_back(c.id);
  return ids;
}

// ---------------------------------------------------------------------------

ChunkDataStream::ChunkDataStream(std::unique_ptr<ObjectStream> objects, KeyBase& key, std::vector<std::string> ids)
    : objects_(std::move(objects)), key_(&key) {
  for (const std::string& id : ids) ids_.push(id);
}

ChunkDataStream::ChunkDataStream(std::shared_ptr<ReadAhead> read_ahead, std::vector<std::string> ids)
    : read_ahead_(std::move(read_ahead)) {
  for (const std::string& id : ids) ids_.push(id);
}

ChunkDataStream::ChunkDataStream(std::shared_ptr<ReadAhead> read_ahead, const ChunkList& chunks)
    : read_ahead_(std::move(read_ahead)) {
  ids_.reserve_more(chunks.size(), ChunkList::ID_SIZE);
  for (std::size_t i = 0; i < chunks.size(); ++i) ids_.push(chunks.id(i));
}

ChunkDataStream::~ChunkDataStream() = default;

// Works in one of two modes fixed by the constructor: with read_ahead_ set, the data is taken from
// there by id; otherwise the next object is pulled and decrypted here, which relies on objects
// arriving in the order of the ids.
std::optional<std::string> ChunkDataStream::next() {
  if (ids_.empty()) return std::nullopt;
  // Copied out before pop() removes the entry, since the id is still needed below.
  const std::string id(ids_.front());
  ids_.pop();
  if (read_ahead_) return read_ahead_->take(id);
  std::optional<std::string> data = objects_->next();
  if (!data) throw std::logic_error("repository returned fewer objects than asked for");
  return key_->decrypt(id, *data);
}

// ---------------------------------------------------------------------------

DownloadPipeline::DownloadPipeline(RepositoryInterface& repository, KeyBase& key,
                                   std::shared_ptr<ReadAhead> read_ahead)
    : repository_(repository),
      key_(key),
      read_ahead_(read_ahead ? std::move(read_ahead) : std::make_shared<ReadAhead>(repository, key)) {}

std::unique_ptr<ItemStream> DownloadPipeline::unpack_many(std::vector<std::string> ids, ItemFilter filter,
                                                          bool partial_extract, bool preload,
                                                          const HardlinkMasters* hardlink_masters) {
  // Checked up front, because announce() dereferences the map without testing it.
  if (preload && filter && partial_extract && hardlink_masters == nullptr) {
    throw std::invalid_argument("unpack_many: preloading a partial extraction requires a hard-link map");
  }
  logger().debug("reading the item stream (%d chunks)", static_cast<long long>(ids.size()));
  return std::make_unique<UnpackingItemStream>(*this, std::move(ids), std::move(filter), partial_extract, preload,
                                               hardlink_masters);
}

std::unique_ptr<ChunkDataStream> DownloadPipeline::fetch_many(std::vector<std::string> ids, bool is_preloaded) {
  if (is_preloaded) return std::make_unique<ChunkDataStream>(read_ahead_, std::move(ids));
  // The ids are passed to the repository before they are moved into the stream; swapping the two
  // would request an empty list.
  auto objects = repository_.get_many(ids, false);
  return std::make_unique<ChunkDataStream>(std::move(objects), key_, std::move(ids));
}

std::unique_ptr<ChunkDataStream> DownloadPipeline::fetch_many(const ChunkList& chunks, bool is_preloaded) {
  if (is_preloaded) return std::make_unique<ChunkDataStream>(read_ahead_, chunks);
  return fetch_many(chunks.ids(), false);
}

void DownloadPipeline::preload(const std::vector<std::string>& ids) const { read_ahead_->announce(ids); }

void DownloadPipeline::preload(const ChunkList& chunks) const { read_ahead_->announce(chunks); }

// ---------------------------------------------------------------------------

ChunkIteratorFileWrapper::ChunkIteratorFileWrapper(NextBlock next_block, OnPiece on_piece)
    : next_block_(std::move(next_block)), on_piece_(std::move(on_piece)) {}

// Returns n bytes, or fewer only when the blocks run out. With blocks of 5 and 3 bytes, read(6)
// returns 5 + 1 bytes and leaves pos_ at 1; the next read(6) returns the remaining 2, and the one
// after that an empty string. An empty block is skipped, not taken for the end.
std::string ChunkIteratorFileWrapper::read(std::size_t n) {
  std::string out;
  while (out.size() < n) {
    if (pos_ == block_.size()) {
      if (exhausted_) break;
      std::optional<std::string> b = next_block_();
      if (!b) {
        // Kept so that later reads do not call next_block_ again after it reported the end.
        exhausted_ = true;
        block_.clear();
        pos_ = 0;
        break;
      }
      block_ = std::move(*b);
      pos_ = 0;
      continue;
    }
    const std::size_t k = std::min(n - out.size(), block_.size() - pos_);
    if (out.empty() && k == n) {
      out.assign(block_, pos_, k);
    } else {
      out.append(block_, pos_, k);
    }
    pos_ += k;
  }
  if (on_piece_ && !out.empty()) on_piece_(out);
  return out;
}

std::string ChunkIteratorFileWrapper::read_all() {
  std::string out;
  for (;;) {
    // An empty piece can only mean the end, as read() passes over empty blocks. on_piece_ is
    // called for each piece on the way, not once for the whole.
    std::string piece = read(BUFSIZE);
    if (piece.empty()) return out;
    out += piece;
  }
}

std::unique_ptr<ChunkIteratorFileWrapper> open_item(DownloadPipeline& pipeline, const Item& item,
                                                    ChunkIteratorFileWrapper::OnPiece on_piece) {
  std::shared_ptr<ChunkDataStream> stream =
      pipeline.fetch_many(item.contains("chunks") ? item.chunks().ids() : std::vector<std::string>{}, false);
  // The lambda shares ownership of the stream, which keeps it alive as long as the wrapper and
  // leaves the lambda copyable. An item without chunks gets an empty id list and reads as an empty
  // file.
  return std::make_unique<ChunkIteratorFileWrapper>([stream]() { return stream->next(); }, std::move(on_piece));
}

}  // namespace vorn
