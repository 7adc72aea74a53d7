// Deleting an archive: taking away every reference it holds.
#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/download_pipeline.h"
#include "archive/item_unpacker.h"
#include "cache/cache.h"
#include "constants.h"
#include "crypto/key.h"
#include "hashindex.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/msgpack.h"
#include "helpers/process.h"
#include "helpers/progress.h"
#include "helpers/text.h"
#include "logger.h"
#include "repository/interface.h"

namespace vorn {

namespace {

const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.archive");
  return l;
}

}  // namespace

// Walks the item stream and drops one reference for each stream chunk, each entry of the items'
// chunk lists and finally the metadata object. With `forced` at 0 the damage met is rethrown;
// otherwise it is logged, and references that could not be read stay counted. The manifest entry
// is removed in memory only: nothing here writes the manifest or commits.
void Archive::delete_(Statistics& stats, bool progress, int forced) {
  // Both checks come before any reference is dropped, so these failures change nothing.
  if (!cache_) throw std::logic_error("Archive::delete_: the archive was opened without a cache");
  if (!metadata_ || id_.empty()) throw std::logic_error("Archive::delete_: the archive has no metadata");
  CacheBase& cache = *cache_;
  bool broken = false;

  // Drops one reference; a chunk the index does not know means the index
  // is wrong, and continuing could free chunks that are still in use.
  auto chunk_decref = [&](const std::string& id, bool part) {
    try {
      cache.chunk_decref(id, stats, /*wait=*/false, part);
    } catch (const HashIndexKeyError&) {
      throw ChunksIndexError(bin_to_hex(id));
    }
    // Collect answers to earlier deletions that have already arrived.
    while (repository_.async_response(/*wait=*/false)) {
    }
  };
  auto tolerate = [&](const char* what, const std::exception& e) {
    // The bare `throw` rethrows the exception being handled with its full type, so `tolerate` may
    // only be called from inside a catch block.
    if (forced == 0) throw;
    logger().error("%s: %s", std::string(what), std::string(e.what()));
    broken = true;
  };

  const std::vector<std::string> items = metadata_->items();
  std::unique_ptr<ProgressIndicatorPercent> pi;
  if (progress) {
    pi = std::make_unique<ProgressIndicatorPercent>(static_cast<std::int64_t>(items.size()), 1, 0,
                                                    "Decrementing references %3.0f%%", "archive.delete");
  }
  // Records need not end where a chunk ends; the unpacker keeps the unfinished tail for the next
  // `feed`.
  ItemUnpacker unpacker(item_stream_unpack_options());
  try {
    std::unique_ptr<ObjectStream> stream = repository_.get_many(items);
    for (const std::string& id : items) {
      // A second Ctrl-C (or SIGTERM) stops here; the caller's scope rolls
      // back to the last commit.
      check_signals();
      if (pi) pi->show();
      std::optional<std::string> data = stream->next();
      if (!data) throw std::logic_error("repository returned fewer objects than asked for");
      unpacker.feed(key_.decrypt(id, *data));
      // Released only once the chunk was read and decrypted; a chunk that fails there keeps its
      // reference.
      chunk_decref(id, false);
      while (std::optional<UnpackedRecord> value = unpacker.next()) {
        std::optional<Item> item;
        try {
          item = std::move(*value).item();
          item->check_required_keys();
        } catch (const IntegrityError& e) {
          tolerate("invalid item in the item stream", e);
          // The record is skipped but the stream goes on; the chunks it listed keep their
          // references.
          continue;
        } catch (const RecordKeyError& e) {
          tolerate("invalid item in the item stream", e);
          continue;
        }
        if (!item->contains("chunks")) continue;
        const bool part = item->contains("part") && !options_.consider_part_files;
        // A chunk listed twice holds two references, so repeated ids are not merged.
        for (const ChunkListEntry& c : item->chunks()) chunk_decref(c.id, part);
      }
    }
    // Thrown inside the try so that a truncated stream gets the same treatment as one that cannot
    // be unpacked.
    if (unpacker.buffered() != 0)
      throw msgpack::UnpackException("item stream ends inside a record (" + std::to_string(unpacker.buffered()) +
                                     " bytes left)");
  } catch (const msgpack::UnpackException& e) {
    tolerate("item stream cannot be unpacked", e);
  } catch (const RepositoryObjectNotFound& e) {
    tolerate("object missing", e);
  } catch (const ChunksIndexError&) {
    // Forcing does not cover a wrong index, so this bypasses `tolerate`.
    throw;
  } catch (const IntegrityError& e) {
    // An item-stream chunk that is damaged: the stream cannot be read on.
    tolerate("item stream cannot be read", e);
  }
  if (pi) pi->finish();

  try {
    chunk_decref(id_, false);
  } catch (const RepositoryObjectNotFound& e) {
    tolerate("archive metadata object missing", e);
  }
  manifest_.archives().erase(name_);
  // Wait for every outstanding deletion.
  for (;;) {
    // The try sits inside the loop so that, when forced, one missing object does not end the wait
    // for the others.
    try {
      if (!repository_.async_response(/*wait=*/true)) break;
    } catch (const RepositoryObjectNotFound& e) {
      tolerate("object missing", e);
    }
  }
  // The archive has left the manifest by now, so tolerated damage is reported as a warning and not
  // thrown.
  if (broken) {
    for (const char* text :
         {"forced deletion succeeded, but the deleted archive was corrupted.",
          "vorn check --repair is required to free all space."}) {
      add_warning(text, {}, EXIT_WARNING);
      logger().warning("%s", std::string(text));
    }
  }
}

}  // namespace vorn
