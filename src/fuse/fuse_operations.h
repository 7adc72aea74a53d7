// The read-only FUSE file system over a FuseBackend, bound to the libfuse 3
// low-level interface and served by a single worker.
//
// File contents are read chunk by chunk: data chunks come from a
// least-recently-used map of decrypted chunks (capacity
// VORN_MOUNT_DATA_CACHE_ENTRIES, default the number of usable processors,
// at least 1), else straight from the repository (not through the object
// cache) and decrypted. A chunk read only partly stays in the map; one read
// up to its end leaves it. For each of the 4 most recently used handles the
// chunk where its last read began is remembered, so sequential reads do not
// walk the chunk list from the start.
//
// A read that ends in a chunk has the next READ_AHEAD chunks of the file
// fetched and decrypted on helper threads meanwhile (local repositories
// only, through their detached reads; each helper has a decryptor of its
// own), so a sequential reader finds them ready. Requests are still served
// by the single worker; only this work runs beside it.
//
// Every operation answers: a failure while decoding a record or reading
// data is logged and answered with EIO, never taken down the process.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuse/fuse_backend.h"
#include "item.h"
#include "lrucache.h"

struct fuse_session;

namespace vorn {

class KeyBase;
class RepositoryInterface;

class FuseOperations {
 public:
  static constexpr double TIMEOUT = 300.0;
  static constexpr std::size_t HANDLE_POSITIONS = 4;
  static constexpr std::size_t READ_AHEAD = 4;

  // `object_cache_stats` (may be empty) logs the object cache's counters
  // for the statistics signal. Everything given must outlive the object.
  FuseOperations(FuseBackend& backend, RepositoryInterface& repository, KeyBase& key,
                 std::function<void()> object_cache_stats = {});
  ~FuseOperations();
  FuseOperations(const FuseOperations&) = delete;
  FuseOperations& operator=(const FuseOperations&) = delete;

  // Creates the session with `options` (each one "-o" option for libfuse)
  // and mounts it at `mountpoint`. RTError "FUSE mount failed" when
  // libfuse refuses the options or the mount.
  void mount(const std::string& mountpoint, const std::vector<std::string>& options);

  // Serves requests until the file system is unmounted or a signal ends
  // the loop. SIGUSR1 logs statistics at debug level. The mount is
  // unmounted when the loop ended normally, or by SIGINT with
  // `foreground`; after any other signal or a failure the session is
  // closed without unmounting (a background process interrupted must not
  // unmount under a running reader).
  void run(bool foreground);

  // Logs the statistics (what SIGUSR1 asks for).
  void log_statistics();

  // ---- the operations (public for the libfuse callbacks) ----
  FuseBackend& backend() { return backend_; }
  // Whether opendir may leave directories to the kernel (it can open them
  // without asking; learnt when the session starts).
  bool zero_message_opendir() const { return zero_message_opendir_; }
  void set_zero_message_opendir(bool on) { zero_message_opendir_ = on; }
  // One piece of a read: `size` bytes at `offset` of a decrypted chunk.
  struct Piece {
    std::shared_ptr<const std::string> chunk;
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  // The bytes of the file `inode` in [offset, offset + size), fewer at its
  // end, as pieces of its chunks in order (handed to the kernel without
  // another copy when there is one); throws what fetching and decrypting
  // throw.
  std::vector<Piece> read(std::uint64_t handle, std::uint64_t inode, std::uint64_t offset, std::size_t size);

 private:
  std::shared_ptr<const std::string> data_chunk(const std::string& id, bool keep);
  void read_ahead(const ChunkList& chunks, std::size_t from);

  FuseBackend& backend_;
  RepositoryInterface& repository_;
  KeyBase& key_;
  std::function<void()> object_cache_stats_;
  LRUCache<std::string, std::shared_ptr<const std::string>> data_cache_;
  // handle -> (chunk index, offset of that chunk's start).
  LRUCache<std::uint64_t, std::pair<std::size_t, std::uint64_t>> handle_positions_{HANDLE_POSITIONS};
  // Chunks being fetched ahead, by id (dropping one waits for its helper).
  LRUCache<std::string, std::shared_future<std::shared_ptr<const std::string>>> ahead_{2 * READ_AHEAD};
  struct fuse_session* session_ = nullptr;
  bool mounted_ = false;
  bool zero_message_opendir_ = false;
};

// The capacity of the data-chunk map (see above).
std::size_t data_cache_entries();

}  // namespace vorn
