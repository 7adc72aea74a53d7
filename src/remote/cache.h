// The client-side object cache: operations that read the same metadata
// objects repeatedly (cache synchronization, the archive check's reference
// rebuild, the mount view) fetch each object through an ObjectCache for the
// duration of one operation.
//
// For a remote repository (or when forced) the wrapper is a RepositoryCache:
// objects fetched over the connection are kept, one file per object named by
// its lower-case hex id, in a fresh temporary directory "vorn-cache-*" that
// lives exactly as long as the wrapper; it never grows beyond a quarter of
// the free space of its file system (at most 2 GiB) and, when it overflows,
// sheds entries until it is back at 90% of that limit. A full disk while
// caching is not an error: the object is returned uncached. For a local
// repository the wrapper is a RepositoryNoCache that passes every request
// straight through (the local repository reads as fast as a cache would).
//
// With a key as `decrypted_cache`, values are the decrypted plaintext, and
// cache files hold the record
//     u32 stored size (native byte order) | XXH64 of the rest (8 bytes) |
//     the plaintext compressed with the lz4 compressor (with its header)
// so that an object is decrypted and authenticated once per operation; a
// damaged cache file is IntegrityError "detected corrupted data in metadata
// cache" and is not retried.
//
// Errors of the repository (missing objects, connection failures) pass
// through unchanged. Wrappers are used from one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "repository/interface.h"

namespace vorn {

class Decryptor;
class KeyBase;

namespace platform {
class FileSystem;
}

// What a cache wrapper yields per id.
struct CachedObject {
  // The size of the object as stored in the repository (its envelope).
  std::uint64_t stored_size = 0;
  // The transformed value: the raw stored object by default, the plaintext
  // with a decrypting cache.
  std::string data;
};

// Values of one get_many, lazily, in the order of the ids asked for. next()
// throws what a single get would throw for the id at hand.
class CachedObjectStream {
 public:
  virtual ~CachedObjectStream() = default;
  virtual std::optional<CachedObject> next() = 0;
};

// A scoped wrapper of a repository for one operation. close() also runs in
// the destructor; the wrapper must not be used after it.
class ObjectCache {
 public:
  virtual ~ObjectCache() = default;
  // The value for one id; served from the cache when present, but never
  // added to it (a single object is not worth a file).
  CachedObject get(const std::string& id);
  // The values for `ids` in their order (an id listed twice yields twice).
  // With `cache` false nothing is written to the cache. The stream must be
  // consumed or dropped before the next call on this wrapper.
  virtual std::unique_ptr<CachedObjectStream> get_many(std::vector<std::string> ids, bool cache = true) = 0;
  // Logs the counters (at debug level) and removes every cache file.
  virtual void close() = 0;
  virtual void log_instrumentation() = 0;
};

struct ObjectCacheOptions {
  // When set, values are the decrypted plaintext (pack/unpack/transform are
  // then supplied by the cache and must not be given as well). The key must
  // outlive the wrapper.
  const KeyBase* decrypted_cache = nullptr;
  // Value -> bytes of a cache file, and back; identity by default.
  std::function<std::string(const CachedObject&)> pack = {};
  std::function<CachedObject(std::string)> unpack = {};
  // (id, stored object) -> value; by default the object unchanged.
  std::function<CachedObject(const std::string& id, std::string data)> transform = {};
  // Cache even for a local repository.
  bool force_cache = false;
};

// A RepositoryCache when `repo` is remote or `force_cache` is set, else a
// RepositoryNoCache. std::invalid_argument ("decrypted_cache and
// pack/unpack/transform are incompatible") when a key and any of the three
// functions are given together.
std::unique_ptr<ObjectCache> cache_if_remote(RepositoryInterface& repo, ObjectCacheOptions options = {});

// The pass-through wrapper: get_many fetches through the repository's own
// get_many (pipelined when remote) and yields the transform of each object.
class RepositoryNoCache : public ObjectCache {
 public:
  using Transform = std::function<CachedObject(const std::string& id, std::string data)>;
  RepositoryNoCache(RepositoryInterface& repo, Transform transform);
  ~RepositoryNoCache() override;

  std::unique_ptr<CachedObjectStream> get_many(std::vector<std::string> ids, bool cache = true) override;
  void close() override {}
  void log_instrumentation() override {}

 protected:
  RepositoryInterface& repo_;
  Transform transform_;
};

// The caching wrapper (see the file comment).
class RepositoryCache : public RepositoryNoCache {
 public:
  using Pack = std::function<std::string(const CachedObject&)>;
  using Unpack = std::function<CachedObject(std::string)>;

  // Creates the cache directory under the temporary directory ($TMPDIR or
  // /tmp); SystemError when that fails. File writes go through `fs`.
  RepositoryCache(RepositoryInterface& repo, Pack pack, Unpack unpack, Transform transform,
                  platform::FileSystem& fs);
  ~RepositoryCache() override;

  std::unique_ptr<CachedObjectStream> get_many(std::vector<std::string> ids, bool cache = true) override;
  void close() override;
  void log_instrumentation() override;

  struct Counters {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t slow_misses = 0;
    double slow_lat = 0.0;  // seconds spent fetching slow misses
    std::uint64_t evictions = 0;
    std::uint64_t enospc = 0;
  };
  const Counters& counters() const { return counters_; }
  std::size_t items() const { return entries_.size(); }
  std::uint64_t total_size() const { return size_; }
  std::uint64_t size_limit() const { return size_limit_; }
  // Empty once closed.
  const std::string& directory() const { return basedir_; }

 private:
  class Stream;
  friend class Stream;

  std::string path_of(const std::string& id) const;
  bool cached(const std::string& id) const { return entries_.count(id) != 0; }
  CachedObject read_entry(const std::string& id);
  CachedObject add_entry(const std::string& id, std::string data, bool cache);
  void backoff();
  std::uint64_t query_size_limit();

  Pack pack_;
  Unpack unpack_;
  platform::FileSystem& fs_;
  std::string basedir_;
  std::unordered_map<std::string, std::uint64_t> entries_;  // id -> file size
  std::uint64_t size_ = 0;
  std::uint64_t size_limit_ = 0;
  Counters counters_;
};

}  // namespace vorn
