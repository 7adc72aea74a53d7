// The item-stream buffer of an archive being written.
//
// Item records are packed one after the other into a memory buffer; when it
// holds more than BUFFER_SIZE bytes it is cut into chunks by the
// content-defined item-stream chunker (ITEMS_CHUNKER_PARAMS, seeded with
// the key's chunk seed) and the chunks are stored like file data. Because
// the cut points depend on the content only, unchanged runs of items
// deduplicate against earlier archives. The ids of the stored chunks, in
// stream order, become the archive metadata's `items` list; a reader
// concatenates them and unpacks the records again (a record may span
// chunk borders).
//
// The end of the buffer is not a real cut point (more items may follow), so
// a plain flush keeps the last chunk in the buffer; only the final flush
// (flush(true)) writes it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chunker.h"
#include "helpers/msgpack.h"

namespace vorn {

class CacheBase;
class Item;
class KeyBase;
class RepositoryInterface;
class Statistics;

class ChunkBuffer {
 public:
  // Bytes above which add() flushes.
  static constexpr std::size_t BUFFER_SIZE = 8388608;

  // `key` (its chunk seed) must outlive the buffer. std::invalid_argument
  // for chunker parameters the chunker rejects.
  explicit ChunkBuffer(const KeyBase& key, const ChunkerParams& chunker_params = ITEMS_CHUNKER_PARAMS);
  virtual ~ChunkBuffer();
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;

  // Appends the packed item (its map in insertion order); flushes when the
  // buffer then holds more than BUFFER_SIZE bytes.
  void add(const Item& item);
  // Appends already packed bytes (one or more whole records).
  void add_packed(std::string_view packed);
  // add(item) for an item whose packed form is known: `packed` must be the
  // bytes item.pack() gives. The same bytes and the same flushes as
  // add(item); the item is not packed again unless one of its chunk lists
  // is long enough for add() to flush in the middle of it.
  void add(const Item& item, std::string_view packed);

  // Cuts the buffered bytes into chunks and writes them (appending their
  // ids to `chunks`). Unless `flush`, the last chunk is not written but
  // stays in the buffer. Nothing happens on an empty buffer. Errors of
  // write_chunk propagate; the bytes of the chunk being written and of
  // those after it are lost then (the archive cannot be finished anyway).
  void flush(bool flush = false);

  bool is_full() const { return buffer_.size() > BUFFER_SIZE; }
  // Bytes waiting in the buffer.
  std::size_t buffered() const { return buffer_.size(); }
  const std::string& buffer() const { return buffer_; }

  // Ids of the chunks written so far, in stream order.
  std::vector<std::string> chunks;

 protected:
  // Stores one chunk and returns its id.
  virtual std::string write_chunk(std::string_view chunk) = 0;

 private:
  std::string buffer_;
  msgpack::Packer packer_;
  std::unique_ptr<Chunker> chunker_;
};

// Stores the chunks through the cache (deduplicated and reference counted
// like file data) without waiting for the repository's answers; answers
// that have already arrived are collected after each chunk, so a remote
// repository's errors surface early. Sizes go into `stats`.
class CacheChunkBuffer : public ChunkBuffer {
 public:
  // All references must outlive the buffer.
  CacheChunkBuffer(CacheBase& cache, RepositoryInterface& repository, const KeyBase& key, Statistics& stats,
                   const ChunkerParams& chunker_params = ITEMS_CHUNKER_PARAMS);

 protected:
  std::string write_chunk(std::string_view chunk) override;

 private:
  CacheBase& cache_;
  RepositoryInterface& repository_;
  const KeyBase& key_;
  Statistics& stats_;
};

}  // namespace vorn
