// The repository interface: what everything above the storage layer uses,
// offered alike by the local Repository and (later) by a remote repository
// reached over the RPC protocol, so callers need not know where the
// repository lives.
//
// Keys are 32-byte object ids (byte strings); values are byte strings of at
// most MAX_DATA_SIZE bytes. Changes form a transaction that `commit` makes
// durable and `rollback` (or an error that escapes the repository's scope)
// discards.
//
// `wait` flags, `async_response`, `preload` and `is_preloaded` exist so that
// local and remote repositories are interchangeable: a remote repository
// may answer later and report errors through `async_response`; locally every
// call completes before it returns.
//
// Errors are the Repository* kinds of helpers/errors.h (ObjectNotFound,
// StorageQuotaExceeded, ...), IntegrityError for damaged data and
// SystemError for operating-system failures.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace vorn {

// Lazily produced objects of get_many, in the order of the ids asked for.
class ObjectStream {
 public:
  virtual ~ObjectStream() = default;
  // The next object's data, or nothing after the last one. Throws what a
  // single get would throw.
  virtual std::optional<std::string> next() = 0;
};

// A scan asked for ahead of the moment its ids are needed (scan_ahead).
class PendingIds {
 public:
  virtual ~PendingIds() = default;
  // The ids the scan found; throws what the scan threw. Called at most once.
  virtual std::vector<std::string> take() = 0;
};

class RepositoryInterface {
 public:
  virtual ~RepositoryInterface() = default;

  // ---- life cycle ----

  // Opens (and with `lock`, locks shared or exclusive; absent `exclusive`
  // means shared now, upgraded at the first write) the repository. Waits up
  // to `lock_wait` seconds for the lock (absent: for ever).
  virtual void open(std::optional<bool> exclusive, std::optional<double> lock_wait, bool lock) = 0;
  // Closes and unlocks. Safe to call when not open.
  virtual void close() = 0;
  // Scoped use (see RepositoryScope): enter creates (if asked at
  // construction) and opens; leave closes, rolling back first when
  // `error` is set.
  virtual void enter() = 0;
  virtual void leave(std::exception_ptr error) = 0;

  // ---- transactions ----

  // Makes the current transaction durable. `compact` reclaims the space of
  // sparse segments whose freeable share exceeds `threshold`.
  virtual void commit(bool save_space = false, bool compact = true, double threshold = 0.1,
                      bool cleanup_commits = false) = 0;
  virtual void rollback() = 0;
  // Deletes the whole repository.
  virtual void destroy() = 0;
  // Low-level check (and repair) of the stored data; true when fine or
  // repaired. `max_duration` seconds (0: full check) for a partial check.
  virtual bool check(bool repair = false, bool save_space = false, int max_duration = 0) = 0;

  // ---- objects ----

  virtual std::string get(const std::string& id) = 0;
  virtual std::unique_ptr<ObjectStream> get_many(std::vector<std::string> ids, bool is_preloaded = false) = 0;
  // get(id) prepared on this thread to run on another one (readers that open
  // objects on worker threads): `read` returns what get() would have
  // returned when it was prepared and throws what it would, and may run
  // while this repository is used meanwhile, also for writes and commits
  // (recreate stores new chunks while the old ones are read ahead): the read
  // holds the segment file it needs and touches nothing else. `size` is
  // the object's stored size plus at most a small header, for accounting.
  // Nothing when the repository cannot offer it (the default, and remote
  // repositories) or does not know `id`: then get() it. An object read this
  // way counts as fetched (get_many with is_preloaded) for the preload
  // contract.
  struct DetachedGet {
    std::uint64_t size = 0;
    std::function<std::string()> read;
  };
  virtual std::optional<DetachedGet> detached_get(const std::string& id) {
    (void)id;
    return std::nullopt;
  }
  virtual void put(const std::string& id, const std::string& data, bool wait = true) = 0;
  // `delete` of the interface (a reserved word in C++).
  virtual void delete_(const std::string& id, bool wait = true) = 0;
  // Up to `limit` ids (absent: all) in index order after `marker`.
  virtual std::vector<std::string> list(std::optional<std::size_t> limit = std::nullopt,
                                        std::optional<std::string> marker = std::nullopt) = 0;
  // Up to `limit` ids (absent: all) in on-disk order after `marker`.
  virtual std::vector<std::string> scan(std::optional<std::size_t> limit = std::nullopt,
                                        std::optional<std::string> marker = std::nullopt) = 0;
  // scan(limit, marker), asked for now and taken later. A remote repository
  // sends the request at once, ahead of the object requests preloaded after
  // this call, so that a walk in pages learns its next page while the
  // current one is still being fetched. What take() returns or throws is
  // what scan() would have at this call. Default: scans at once (the
  // repository must not change between this call and take()).
  virtual std::unique_ptr<PendingIds> scan_ahead(std::optional<std::size_t> limit,
                                                 std::optional<std::string> marker);
  // Object count and membership.
  virtual std::uint64_t size() = 0;
  virtual bool contains(const std::string& id) = 0;
  // A hint that no object will be looked up for a while (a backup's walk
  // over files whose chunks are mostly known): a local repository outside
  // a transaction drops its in-memory index, which the next operation that
  // needs it loads again from the same committed files, as after a commit.
  // Nothing a caller can observe changes but memory. Default: nothing.
  virtual void release_index() {}

  // ---- key, nonce, lock ----

  virtual void save_key(const std::string& keydata) = 0;
  // Empty when the repository holds no key.
  virtual std::string load_key() = 0;
  virtual std::optional<std::uint64_t> get_free_nonce() = 0;
  virtual void commit_nonce_reservation(std::uint64_t next_unreserved, std::optional<std::uint64_t> start_nonce) = 0;
  virtual void break_lock() = 0;

  // ---- remote-compatibility hooks ----

  // Result of an earlier call made without waiting; always absent locally.
  // Errors of such calls are thrown from here.
  virtual std::optional<std::string> async_response(bool wait = true) = 0;
  // Announces objects that will be asked for with get_many(is_preloaded).
  virtual void preload(const std::vector<std::string>& ids) = 0;

  // ---- identity ----

  // The 32-byte repository id and its lower-case hex form.
  virtual const std::string& id() const = 0;
  virtual std::string id_str() const = 0;
  // The repository's canonical location: for a local repository its
  // absolute, normalised path, whatever the working directory and the text
  // it was reached by; for a remote one "ssh://[USER@]HOST[:PORT]PATH". It
  // names the repository in JSON results, cache configurations and the
  // security database.
  virtual std::string canonical_location() const = 0;
  // True for a repository reached over the RPC protocol: callers that read
  // the same objects repeatedly then keep a client-side copy of them.
  virtual bool is_remote() const { return false; }
};

inline std::unique_ptr<PendingIds> RepositoryInterface::scan_ahead(std::optional<std::size_t> limit,
                                                                   std::optional<std::string> marker) {
  // The scan runs now; an error waits for take(), where a remote one shows.
  class Done : public PendingIds {
   public:
    std::vector<std::string> ids;
    std::exception_ptr error;
    std::vector<std::string> take() override {
      if (error) std::rethrow_exception(error);
      return std::move(ids);
    }
  };
  auto done = std::make_unique<Done>();
  try {
    done->ids = scan(limit, std::move(marker));
  } catch (...) {
    done->error = std::current_exception();
  }
  return done;
}

// Holds a repository open for a scope: enter() on construction, leave() on
// destruction, which rolls back when the scope is left by an exception.
// Prefer with_repository(), which also tells the repository which error it
// was (a full disk makes it clean up the partial transaction).
class RepositoryScope {
 public:
  explicit RepositoryScope(RepositoryInterface& repo) : repo_(repo), exceptions_(std::uncaught_exceptions()) {
    repo_.enter();
  }
  ~RepositoryScope() {
    const bool failing = std::uncaught_exceptions() > exceptions_;
    try {
      repo_.leave(failing ? std::make_exception_ptr(std::runtime_error("scope left by an exception")) : nullptr);
    } catch (...) {
      // Destructors must not throw; release failures are not more important
      // than the error that is already on its way.
    }
  }
  RepositoryScope(const RepositoryScope&) = delete;
  RepositoryScope& operator=(const RepositoryScope&) = delete;

 private:
  RepositoryInterface& repo_;
  int exceptions_;
};

// Runs `fn` with the repository entered; on every outcome the repository is
// left (rolled back first when `fn` throws) and `fn`'s exception continues.
template <typename Fn>
decltype(auto) with_repository(RepositoryInterface& repo, Fn&& fn) {
  repo.enter();
  auto fail = [&repo](std::exception_ptr error) {
    try {
      repo.leave(error);
    } catch (...) {
      // The original error is the one to report.
    }
    std::rethrow_exception(error);
  };
  if constexpr (std::is_void_v<decltype(fn())>) {
    try {
      fn();
    } catch (...) {
      fail(std::current_exception());
    }
    repo.leave(nullptr);
  } else {
    std::optional<decltype(fn())> result;
    try {
      result.emplace(fn());
    } catch (...) {
      fail(std::current_exception());
    }
    repo.leave(nullptr);
    return std::move(*result);
  }
}

}  // namespace vorn
