// The seam through which a LocalCache brings its chunks index up to date
// with the repository's archives (rebuilding it from every archive's chunk
// lists, with per-archive indexes in "chunks.archive.d").
//
// Contract of sync(cache): called while the cache is open and locked, when
// the repository's manifest differs from the one the cache reflects; it
// begins a cache transaction (cache.begin_txn()), replaces cache.chunks()
// by the reference counts of all archives of cache.manifest(), and leaves
// committing to the caller. It throws to refuse (the cache is then closed
// and its transaction rolled back on the next open).
//
// When a cache is given no synchronizer, it can only follow a repository
// without archives (the correct index is then empty); for any other change
// made elsewhere it refuses with CacheOutOfSync rather than keep reference
// counts that may be wrong (a wrong count can delete data still in use).
#pragma once

#include <string_view>

#include "helpers/errors.h"

namespace vorn {

class LocalCache;

class ChunksIndexSync {
 public:
  virtual ~ChunksIndexSync() = default;
  virtual void sync(LocalCache& cache) = 0;
};

// The cache's chunks index does not reflect the repository and cannot be
// rebuilt here.
class CacheOutOfSync : public Error {
 public:
  using Error::Error;
  std::string_view msgid() const override { return "Cache.OutOfSync"; }
  std::string_view message_template() const override {
    return "The cache of repository {} does not reflect its current archives and cannot be synchronized.";
  }
  int exit_mcode() const override { return 2; }
};

}  // namespace vorn
