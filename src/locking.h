// Shared and exclusive locks on a path, for processes on one or several
// hosts sharing a file system.
//
// A Lock on path P is made of two objects beside each other:
//  - P + ".exclusive", a directory that exists while someone holds the
//    exclusive lock (and for the short moment of every roster update). It
//    holds one empty file per holder, named by the holder's unique name
//    "HOST.PID-THREAD" (see LockId). Mutual exclusion rests on one atomic
//    operation only: renaming a freshly made, non-empty directory onto the
//    lock path, which fails when a non-empty lock directory is there.
//  - P + ".roster", a JSON object {"shared": [...], "exclusive": [...]} of
//    holder identities [host, pid, thread], read and written only while the
//    exclusive-lock directory is held. It is rewritten in place, so that
//    holders can leave and stale entries can be taken over on a full file
//    system.
//
// Holders that died leave stale entries. Entries of processes on this host
// (same host id) that no longer exist are removed automatically; entries of
// other hosts cannot be checked and stay until `break_lock`.
//
// Every file-system call goes through platform::current_fs(), so tests can
// inject faults. Single-threaded: all threads of a process share one
// identity (thread id 0).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "helpers/errors.h"
#include "platform/identity.h"

namespace vorn {

// Holder identity: (host id, process id, thread id).
using LockId = platform::ProcessId;

// Strict order of identities, so that sets of them can be kept.
struct LockIdLess {
  bool operator()(const LockId& a, const LockId& b) const;
};
using LockIdSet = std::set<LockId, LockIdLess>;

// "HOST.PID-THREAD" with the thread in lower-case hex ("%s.%d-%x").
std::string lock_unique_name(const LockId& id);
// The inverse: splits at the last "-" and then at the last "."; absent when
// the name does not have that shape (no separators, non-numeric parts).
std::optional<LockId> parse_lock_unique_name(std::string_view name);

// Polling deadline for lock acquisition.
class TimeoutTimer {
 public:
  // `timeout` in seconds, absent: never time out. `sleep` in seconds
  // between attempts; negative: do not sleep; absent: 1 s without a timeout,
  // else min(60 s, timeout / 10). A negative timeout throws
  // std::invalid_argument "timeout must be >= 0".
  explicit TimeoutTimer(std::optional<double> timeout = std::nullopt, std::optional<double> sleep = std::nullopt);

  // Records the start (and, with a timeout, the end) time. Returns *this.
  TimeoutTimer& start();
  // True when there is an end time and it has been reached.
  bool timed_out() const;
  // Seconds left until the end time (0 once reached); absent without a
  // timeout.
  std::optional<double> remaining() const;
  // True when timed out; otherwise sleeps one interval (unless negative)
  // and returns false.
  bool timed_out_or_sleep() const;

  std::optional<double> timeout() const { return timeout_; }
  double sleep_interval() const { return sleep_; }

 private:
  using Clock = std::chrono::steady_clock;
  std::optional<double> timeout_;
  double sleep_;
  Clock::time_point start_{};
  std::optional<Clock::time_point> end_;
};

// The exclusive-lock directory. Acquisition polls until the timeout;
// re-acquiring a lock the same holder already holds succeeds at once.
class ExclusiveLock {
 public:
  // `path` is made absolute (lexically, against the working directory).
  // `id` defaults to platform::get_process_id().
  explicit ExclusiveLock(const std::string& path, std::optional<double> timeout = std::nullopt,
                         std::optional<double> sleep = std::nullopt, std::optional<LockId> id = std::nullopt);

  // Throws LockTimeout (path) when the lock stays taken until the timeout,
  // LockFailed (path, error text) when the lock cannot be created at all
  // (no permission, no parent directory, ...). Arguments override the
  // construction values for this call.
  ExclusiveLock& acquire(std::optional<double> timeout = std::nullopt, std::optional<double> sleep = std::nullopt);
  // NotLocked when the lock directory does not exist, NotMyLock when our
  // holder file is not in it. Other operating-system failures: SystemError.
  void release();
  // The lock directory exists.
  bool is_locked() const;
  // Our holder file exists in the lock directory.
  bool by_me() const;
  // Removes holder files of dead processes of this host and then the
  // directory, if it became empty. True when the directory was removed.
  // Malformed or live holders stop it (false); problems are logged.
  bool kill_stale_lock();
  // Removes the lock directory with whatever holder files it contains.
  void break_lock();
  // Moves ownership to `new_id` (after daemonizing). The current id must
  // be `old_id` (std::logic_error otherwise). A held lock gets the new
  // holder file before the old one is deleted.
  void migrate_lock(const LockId& old_id, const LockId& new_id);

  const std::string& path() const { return path_; }
  const LockId& id() const { return id_; }
  const std::string& unique_name() const { return unique_name_; }
  const std::string& unique_path() const { return unique_path_; }

 private:
  void set_id(const LockId& id);

  std::string path_;
  std::optional<double> timeout_;
  std::optional<double> sleep_;
  LockId id_;
  std::string unique_name_;
  std::string unique_path_;
  bool stale_warning_printed_ = false;
};

// Scoped use of an ExclusiveLock (or Lock): acquires on construction,
// releases on destruction. Release failures in the destructor are logged,
// not thrown; call release() to see them.
template <typename L>
class ScopedLock {
 public:
  explicit ScopedLock(L& lock) : lock_(&lock) { lock_->acquire(); }
  ~ScopedLock();
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;
  void release() {
    L* l = lock_;
    lock_ = nullptr;
    if (l) l->release();
  }

 private:
  L* lock_;
};

// The roster file: who holds the lock shared and who exclusively. Every
// operation that reads or writes the file must run while the caller holds
// the exclusive-lock directory beside it: that is what keeps readers from
// seeing an update half done and updates from interleaving.
class LockRoster {
 public:
  enum class Op { ADD, REMOVE, REMOVE2 };
  using Map = std::map<std::string, LockIdSet>;

  // `path` is the roster file itself (P + ".roster").
  explicit LockRoster(std::string path, std::optional<LockId> id = std::nullopt);

  // The roster; missing or unparsable: empty. Entries of "shared" and
  // "exclusive" whose process is known dead are dropped (with one warning
  // per entry and roster object) unless pruning is suspended during migrate_lock. The pruned map
  // is only returned; it reaches the file with the next save.
  Map load();
  // Rewrites the roster file in place with `data` (creating it if needed).
  // Needs no new space unless the roster grows beyond the blocks the file
  // already has, so a holder can leave and a stale entry can be replaced
  // by one of similar size on a full file system. A failure or a crash at
  // any point leaves the old or the new roster, never a torn one. Throws
  // SystemError (then the file holds the old roster).
  void save(const Map& data);
  // Deletes the roster file; a missing file is fine.
  void remove();
  LockIdSet get(const std::string& key);
  // True when every given key has no identities.
  bool empty(std::initializer_list<std::string_view> keys);
  // ADD inserts our identity under `key`, REMOVE discards it if present,
  // REMOVE2 removes it and throws std::out_of_range when it is absent.
  void modify(const std::string& key, Op op);
  // The same with the operation by name ("add", "remove", "remove2");
  // other names throw std::invalid_argument "Unknown LockRoster op 'x'".
  void modify(const std::string& key, std::string_view op);
  // Moves our entry under `key` from `old_id` to `new_id` (current id must
  // be `old_id`), without pruning, so a dead old process still counts.
  void migrate_lock(const std::string& key, const LockId& old_id, const LockId& new_id);

  const std::string& path() const { return path_; }
  const LockId& id() const { return id_; }

 private:
  void write_in_place(const std::string& text);

  std::string path_;
  LockId id_;
  bool prune_ = true;
  // Stale entries already reported: the pruned map reaches the file only
  // with the next save, so the same entry is dropped by several loads.
  std::set<std::pair<std::string, std::string>> reported_stale_;  // (key, unique name)
};

// A lock held shared (many readers) or exclusively (one writer, no
// readers) on path P (P itself is not created).
class Lock {
 public:
  // `sleep`: seconds between attempts while waiting for readers to leave
  // (default 0.2). `timeout`: seconds to wait in total (absent: forever).
  // The exclusive-lock directory is retried every tenth of the timeout,
  // at least once a second, so a freed lock is noticed promptly however
  // long the wait.
  explicit Lock(const std::string& path, bool exclusive = false, std::optional<double> sleep = std::nullopt,
                std::optional<double> timeout = std::nullopt, std::optional<LockId> id = std::nullopt);

  // Takes the lock in the given mode (default: the construction mode).
  // `remove`: a roster key to drop our identity from at the same time (for
  // upgrade and downgrade). Throws LockTimeout (P) when readers do not leave
  // in time, and whatever the exclusive-lock directory throws. The timeout
  // bounds the whole call, waiting for the exclusive-lock directory
  // included. On failure the lock stays as it was (unlocked, or held in the
  // previous mode) and a lock that was not held leaves the files untouched.
  Lock& acquire(std::optional<bool> exclusive = std::nullopt, std::optional<std::string> remove = std::nullopt,
                std::optional<double> sleep = std::nullopt);
  // Leaves the lock in the current mode; the last holder deletes the
  // roster file. A lock that is not held (never acquired, failed to
  // acquire, or released already) gives NotLocked (P) and touches nothing.
  void release();
  // Shared to exclusive: waits until we are the only reader.
  void upgrade();
  // Exclusive to shared.
  void downgrade();
  bool got_exclusive_lock() const;
  // Deletes the roster and the exclusive-lock directory, whoever holds them.
  void break_lock();
  void migrate_lock(const LockId& old_id, const LockId& new_id);

  bool is_exclusive() const { return is_exclusive_; }
  // Held shared or exclusively by this object.
  bool is_held() const { return held_; }
  const std::string& path() const { return path_; }
  const LockId& id() const { return id_; }
  LockRoster& roster() { return roster_; }
  ExclusiveLock& exclusive_lock() { return lock_; }

 private:
  std::string path_;
  bool is_exclusive_;
  bool held_ = false;
  std::optional<double> sleep_;
  std::optional<double> timeout_;
  LockId id_;
  LockRoster roster_;
  ExclusiveLock lock_;
};

namespace detail {
void log_release_failure(const std::string& what);
}

template <typename L>
ScopedLock<L>::~ScopedLock() {
  if (!lock_) return;
  try {
    lock_->release();
  } catch (const std::exception& e) {
    detail::log_release_failure(e.what());
  }
}

}  // namespace vorn
