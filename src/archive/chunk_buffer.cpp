#include "archive/chunk_buffer.h"

#include <optional>

#include "archive/statistics.h"
#include "cache/cache.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/strformat.h"
#include "item.h"
#include "repository/interface.h"

namespace vorn {

ChunkBuffer::ChunkBuffer(const KeyBase& key, const ChunkerParams& chunker_params)
    : chunker_(get_chunker(chunker_params, static_cast<std::uint32_t>(key.chunk_seed()), false)) {}

ChunkBuffer::~ChunkBuffer() = default;

void ChunkBuffer::add(const Item& item) {
  // A record may be far larger than the buffer (the chunk list of a file
  // of millions of chunks): its bytes are moved to the buffer, and the
  // buffer flushed, while it is packed, so neither the record as a value
  // nor its whole packed form is ever held. The bytes, and so the cut
  // points, are the same as if it had been packed in one piece.
  const auto spill = [this] {
    buffer_.append(packer_.data());
    packer_.clear();
    if (is_full()) flush();
  };
  item.pack(packer_, spill);
  spill();
}

void ChunkBuffer::add(const Item& item, std::string_view packed) {
  // add() moves the bytes to the buffer, and may flush, after every
  // PACK_SPILL_ENTRIES entries of a chunk list, and once at the end.
  for (const char* key : {"chunks", "chunks_healthy"}) {
    const ChunkList* list = item.chunk_list(key);
    if (list && list->size() >= PropDict::PACK_SPILL_ENTRIES) {
      add(item);
      return;
    }
  }
  add_packed(packed);
}

void ChunkBuffer::add_packed(std::string_view packed) {
  buffer_.append(packed);
  if (is_full()) flush();
}

void ChunkBuffer::flush(bool flush) {
  if (buffer_.empty()) return;
  // The chunker hands out views into its own buffer, valid until the next
  // chunk is asked for: every chunk is copied before moving on, and written
  // only once the next one shows that it is not the last.
  const std::string data = std::move(buffer_);
  buffer_.clear();
  MemoryInputStream input(data);
  std::optional<std::string> pending;
  for (const Chunk& chunk : chunker_->chunkify(input)) {
    std::string bytes;
    switch (chunk.meta.allocation) {
      case CH_DATA:
        bytes.assign(chunk.data);
        break;
      case CH_ALLOC:
      case CH_HOLE:
        bytes.assign(chunk.meta.size, '\0');
        break;
      default:
        throw Error(pformat("chunk allocation has unsupported value of %r", chunk.meta.allocation));
    }
    if (pending) chunks.push_back(write_chunk(*pending));
    pending = std::move(bytes);
  }
  if (!pending) return;
  if (flush)
    chunks.push_back(write_chunk(*pending));
  else
    buffer_ = std::move(*pending);
}

CacheChunkBuffer::CacheChunkBuffer(CacheBase& cache, RepositoryInterface& repository, const KeyBase& key,
                                   Statistics& stats, const ChunkerParams& chunker_params)
    : ChunkBuffer(key, chunker_params), cache_(cache), repository_(repository), key_(key), stats_(stats) {}

std::string CacheChunkBuffer::write_chunk(std::string_view chunk) {
  std::string id = key_.id_hash(chunk);
  cache_.add_chunk(id, chunk, stats_, false, /*wait=*/false);
  while (repository_.async_response(/*wait=*/false)) {
  }
  return id;
}

}  // namespace vorn
