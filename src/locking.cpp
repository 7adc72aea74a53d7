#include "locking.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <stdexcept>
#include <thread>

#include "helpers/fs.h"
#include "helpers/json.h"
#include "logger.h"
#include "platform/fsio.h"

namespace vorn {

namespace {

const LoggerHandle logger = create_logger("vorn.locking");

// Rosters are tiny (a few dozen bytes per holder); anything much larger is
// not a roster and is treated like unparsable content.
constexpr std::size_t MAX_ROSTER_SIZE = 16 * 1024 * 1024;

platform::FileSystem& fs() { return platform::current_fs(); }

// Made absolute once, when a lock is constructed, so that a later change of working directory
// cannot point the same object at another lock.
std::string abspath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return normpath_lexical(path);
  std::string cwd;
  std::vector<char> buf(4096);
  // ERANGE means the buffer was too small, so it doubles (4096, 8192, ...) until the directory
  // fits; other errors are thrown.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) throw_errno(path);
    buf.resize(buf.size() * 2);
  }
  cwd = buf.data();
  return normpath_lexical(path_join(cwd, path));
}

// Just ENOENT and ENOTDIR count as absence. Other errors, such as a permission failure, propagate,
// because answering false would make a lock that cannot be inspected look free.
bool exists(const std::string& path) {
  try {
    fs().stat(path, false);
    return true;
  } catch (const SystemError& e) {
    if (e.errnum() == ENOENT || e.errnum() == ENOTDIR) return false;
    throw;
  }
}

std::string random_suffix() {
  static std::random_device rd;
  // Seeded once per process, mixing in the pid and the time, so that processes started together
  // still diverge if the random device gives them equal values.
  static std::mt19937_64 gen(rd() ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
                             static_cast<std::uint64_t>(std::time(nullptr)));
  // Sixteen hex digits plus the terminating null.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
  return buf;
}

void sleep_seconds(double seconds) {
  if (seconds <= 0) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Errors of removing a directory that mean "someone else is using it" or
// "already gone": never fatal for a lock.
bool benign_rmdir_error(int err) { return err == ENOTEMPTY || err == EEXIST || err == ENOENT; }

// Writes all of `data` at `offset`, looping over short writes.
void pwrite_all(int fd, std::string_view data, off_t offset, const std::string& path) {
  try {
    while (!data.empty()) {
      const std::size_t n = fs().pwrite(fd, data.data(), data.size(), offset);
      if (n == 0) throw SystemError(EIO, path, "write made no progress");
      data.remove_prefix(n);
      offset += static_cast<off_t>(n);
    }
  } catch (const SystemError& e) {
    if (e.filename().empty()) throw SystemError(e.errnum(), path, e.strerror_text());
    throw;
  }
}

}  // namespace

namespace detail {
// Logs instead of throwing, so that a release which fails during error handling does not replace
// the exception already on its way to the caller.
void log_release_failure(const std::string& what) { logger.error("Failed to release lock: %s", what); }
}  // namespace detail

// ---------------------------------------------------------------------------
// Identities

bool LockIdLess::operator()(const LockId& a, const LockId& b) const {
  // Compares host, then pid, then thread; two ids are equivalent only if all three match, so
  // threads of one process remain distinct holders.
  if (a.host != b.host) return a.host < b.host;
  if (a.pid != b.pid) return a.pid < b.pid;
  return a.thread < b.thread;
}

// Builds the holder file name that parse_lock_unique_name takes apart again: host "h1", pid 42,
// thread 31 gives "h1.42-1f". The pid is decimal and the thread hexadecimal; changing either side
// alone would make existing locks look malformed.
std::string lock_unique_name(const LockId& id) {
  char buf[64];
  std::snprintf(buf, sizeof buf, ".%ld-%lx", id.pid, static_cast<unsigned long>(id.thread));
  return id.host + buf;
}

std::optional<LockId> parse_lock_unique_name(std::string_view name) {
  // Splitting from the right lets the host itself contain dots and dashes: "my-host.lan.42-1f"
  // yields host "my-host.lan", pid 42 and thread 31.
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view host_pid = name.substr(0, dash);
  const std::string_view thread = name.substr(dash + 1);
  const auto dot = host_pid.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view host = host_pid.substr(0, dot);
  const std::string_view pid = host_pid.substr(dot + 1);
  LockId id{std::string(host), 0, 0};
  auto parse = [](std::string_view text, int base, long& out) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out, base);
    // The whole field must be consumed and be non-negative, so "42x", an empty field, an
    // overflowing number and "-5" are all rejected.
    return ec == std::errc() && ptr == end && out >= 0;
  };
  if (!parse(pid, 10, id.pid) || !parse(thread, 16, id.thread)) return std::nullopt;
  return id;
}

// ---------------------------------------------------------------------------
// TimeoutTimer

TimeoutTimer::TimeoutTimer(std::optional<double> timeout, std::optional<double> sleep) : timeout_(timeout) {
  // NaN needs its own test because it compares false with everything and would slip past the range
  // check.
  if (timeout && (*timeout < 0 || std::isnan(*timeout))) throw std::invalid_argument("timeout must be >= 0");
  if (sleep) {
    sleep_ = *sleep;
  } else if (!timeout) {
    sleep_ = 1.0;
  } else {
    // A tenth of the timeout, capped at a minute: a timeout of 1 s polls every 0.1 s, and 1000 s
    // polls every 60 s rather than every 100 s.
    sleep_ = std::min(60.0, *timeout / 10.0);
  }
}

TimeoutTimer& TimeoutTimer::start() {
  start_ = Clock::now();
  if (timeout_) {
    end_ = start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout_));
  } else {
    end_.reset();
  }
  return *this;
}

// Without a timeout end_ stays empty and this is false forever, so the waiting loops run until
// they get the lock.
bool TimeoutTimer::timed_out() const { return end_ && Clock::now() >= *end_; }

std::optional<double> TimeoutTimer::remaining() const {
  if (!end_) return std::nullopt;
  return std::max(0.0, std::chrono::duration<double>(*end_ - Clock::now()).count());
}

// Meant for the end of a polling loop: true means give up, false means the pause is over and
// another try is due. A zero or negative interval retries without pausing.
bool TimeoutTimer::timed_out_or_sleep() const {
  if (timed_out()) return true;
  if (sleep_ >= 0) sleep_seconds(sleep_);
  return false;
}

// ---------------------------------------------------------------------------
// ExclusiveLock

ExclusiveLock::ExclusiveLock(const std::string& path, std::optional<double> timeout, std::optional<double> sleep,
                             std::optional<LockId> id)
    : path_(abspath(path)), timeout_(timeout), sleep_(sleep) {
  set_id(id ? *id : platform::get_process_id());
}

// Sets the id, the holder file name and its path together; by_me() and release() look only at
// unique_path_, so it must not lag behind id_.
void ExclusiveLock::set_id(const LockId& id) {
  id_ = id;
  unique_name_ = lock_unique_name(id_);
  unique_path_ = path_join(path_, unique_name_);
}

// Prepares a private directory with the holder file in it, then tries to rename it to path_ until
// that succeeds, the lock proves to be ours, or time runs out. Arguments left out fall back to the
// constructor's values. With a timeout of 0 there is exactly one rename attempt.
ExclusiveLock& ExclusiveLock::acquire(std::optional<double> timeout, std::optional<double> sleep) {
  if (!timeout) timeout = timeout_;
  if (!sleep) sleep = sleep_;
  const std::string parent = path_dirname(path_);
  const std::string base = path_basename(path_);

  // A fresh directory with our holder file inside: renamed into place, it
  // never exists without an owner.
  std::string temp_path;
  bool holder_created = false;
  try {
    for (int attempt = 0;; ++attempt) {
      // Created in the same parent as the lock, since a rename cannot cross file systems.
      temp_path = path_join(parent, base + "." + random_suffix() + ".tmp");
      try {
        fs().mkdir(temp_path, 0777);
        break;
      } catch (const SystemError& e) {
        // A name collision just draws a new suffix, up to a hundred times; any other error ends
        // the attempt at once.
        if (e.errnum() != EEXIST || attempt >= 100) throw;
      }
    }
    platform::UniqueFd fd(fs().open(path_join(temp_path, unique_name_), O_WRONLY | O_CREAT | O_EXCL, 0666), fs());
    holder_created = true;
    fd.close();
  } catch (const SystemError& e) {
    if (!temp_path.empty()) {
      if (holder_created) {
        try {
          fs().unlink(path_join(temp_path, unique_name_));
        } catch (const SystemError&) {
        }
      }
      try {
        fs().rmdir(temp_path);
      } catch (const SystemError&) {
      }
    }
    throw LockFailed(path_, e.what());
  }

  bool moved = false;
  // Removes the temporary directory unless it has become the lock. This also covers the re-entrant
  // exit, where moved stays false: the lock we already hold is kept and the unused directory is
  // deleted. Errors are swallowed so they cannot hide the real outcome.
  auto cleanup = [&] {
    if (moved) return;
    try {
      fs().unlink(path_join(temp_path, unique_name_));
    } catch (const SystemError&) {
    }
    try {
      fs().rmdir(temp_path);
    } catch (const SystemError&) {
    }
  };
  try {
    TimeoutTimer timer(timeout, sleep);
    timer.start();
    while (true) {
      try {
        // Replaces an empty directory (left by a crash), fails on a
        // non-empty one: the only mutual-exclusion step.
        fs().rename(temp_path, path_);
        moved = true;
        break;
      } catch (const SystemError& e) {
        // Either code may report a non-empty target, meaning the lock is held. Anything else will
        // not be cured by waiting and fails immediately.
        if (e.errnum() != ENOTEMPTY && e.errnum() != EEXIST) throw LockFailed(path_, e.what());
      }
      if (by_me()) break;  // re-entrant: the lock is already ours
      kill_stale_lock();
      if (timer.timed_out_or_sleep()) throw LockTimeout(path_);
    }
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
  return *this;
}

// There is no nesting count: a single release frees the lock however many times acquire succeeded
// re-entrantly.
void ExclusiveLock::release() {
  if (!is_locked()) throw NotLocked(path_);
  if (!by_me()) throw NotMyLock(path_);
  fs().unlink(unique_path_);
  try {
    fs().rmdir(path_);
  } catch (const SystemError& e) {
    // Once the holder file is gone the directory is empty, so another process may rename its own
    // over it before the rmdir. The directory then belongs to that process, and the failure is
    // expected.
    if (!benign_rmdir_error(e.errnum())) throw;
  }
}

// True even for an empty directory left by a crash, which acquire() can still replace; ownership
// is answered by by_me().
bool ExclusiveLock::is_locked() const { return exists(path_); }

bool ExclusiveLock::by_me() const { return exists(unique_path_); }

bool ExclusiveLock::kill_stale_lock() {
  std::vector<platform::DirEntry> names;
  bool listed = true;
  try {
    names = fs().list_dir(path_);
  } catch (const SystemError& e) {
    if (e.errnum() != ENOENT && e.errnum() != ENOTDIR) {
      logger.error("Failed to list lock dir %s: %s", path_, e.what());
      return false;
    }
    listed = false;  // the lock went away meanwhile
  }
  if (listed) {
    for (const auto& entry : names) {
      const auto holder = parse_lock_unique_name(entry.name);
      if (!holder) {
        logger.error("Found malformed lock %s in %s. Please check/fix manually.", entry.name, path_);
        return false;
      }
      if (platform::process_alive(holder->host, holder->pid, holder->thread)) return false;
      try {
        fs().unlink(path_join(path_, entry.name));
        logger.warning("Killed stale lock %s.", entry.name);
      } catch (const SystemError& e) {
        if (e.errnum() != ENOENT) {  // gone already: someone else cleaned up
          if (!stale_warning_printed_) {
            logger.error("Found stale lock %s, but cannot delete due to %s", entry.name, e.what());
            stale_warning_printed_ = true;
          }
          return false;
        }
      }
    }
  }
  try {
    fs().rmdir(path_);
  } catch (const SystemError& e) {
    if (benign_rmdir_error(e.errnum())) return false;
    logger.error("Failed to remove lock dir: %s", e.what());
    return false;
  }
  return true;
}

// Removes the lock whoever holds it, without checking owner or liveness. Entries that vanish
// meanwhile are ignored.
void ExclusiveLock::break_lock() {
  if (!is_locked()) return;
  std::vector<platform::DirEntry> names;
  try {
    names = fs().list_dir(path_);
  } catch (const SystemError& e) {
    if (e.errnum() == ENOENT) return;
    throw;
  }
  for (const auto& entry : names) {
    try {
      fs().unlink(path_join(path_, entry.name));
    } catch (const SystemError& e) {
      if (e.errnum() != ENOENT) throw;
    }
  }
  try {
    fs().rmdir(path_);
  } catch (const SystemError& e) {
    if (e.errnum() != ENOENT) throw;
  }
}

void ExclusiveLock::migrate_lock(const LockId& old_id, const LockId& new_id) {
  if (!(id_ == old_id)) throw std::logic_error("migrate_lock: the lock is not owned by the old id");
  const std::string new_unique_path = path_join(path_, lock_unique_name(new_id));
  if (is_locked() && by_me()) {
    // The new holder file is created before the old one is deleted. In the reverse order the
    // directory would be empty for a moment, and a waiting process could rename its own over it.
    platform::UniqueFd fd(fs().open(new_unique_path, O_WRONLY | O_CREAT, 0666), fs());
    fd.close();
    fs().unlink(unique_path_);
  }
  set_id(new_id);
}

// ---------------------------------------------------------------------------
// LockRoster

LockRoster::LockRoster(std::string path, std::optional<LockId> id)
    : path_(std::move(path)), id_(id ? *id : platform::get_process_id()) {}

namespace {

// Parses one identity [host, pid, thread]; absent when malformed.
std::optional<LockId> id_from_json(const Json& j) {
  if (!j.is_array() || j.size() != 3) return std::nullopt;
  if (!j[0].is_string() || !j[1].is_number_integer() || !j[2].is_number_integer()) return std::nullopt;
  return LockId{j[0].get<std::string>(), j[1].get<long>(), j[2].get<long>()};
}

std::optional<std::string> read_roster_text(const std::string& path) {
  platform::UniqueFd fd;
  try {
    fd = platform::UniqueFd(fs().open(path, O_RDONLY), fs());
  } catch (const SystemError& e) {
    if (e.errnum() == ENOENT || e.errnum() == ENOTDIR) return std::nullopt;
    throw;
  }
  // Asks for one byte beyond the limit so that a file of exactly the maximum size can be told from
  // a larger one.
  std::string text = platform::read_full(fs(), fd.get(), MAX_ROSTER_SIZE + 1, path);
  if (text.size() > MAX_ROSTER_SIZE) return std::nullopt;
  return text;
}

}  // namespace

LockRoster::Map LockRoster::load() {
  Map data;
  std::optional<std::string> text;
  try {
    text = read_roster_text(path_);
  } catch (const SystemError& e) {
    // Unreadable counts as empty, like corrupt content.
    logger.debug("Could not read lock roster %s: %s", path_, e.what());
  }
  if (text) {
    Json j = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!it.value().is_array()) continue;
        LockIdSet& ids = data[it.key()];
        for (const auto& element : it.value()) {
          if (auto id = id_from_json(element)) ids.insert(*id);
        }
      }
    }
  }
  if (prune_) {
    for (const char* key : {"shared", "exclusive"}) {
      auto found = data.find(key);
      if (found == data.end()) continue;
      LockIdSet alive;
      for (const auto& id : found->second) {
        if (platform::process_alive(id.host, id.pid, id.thread)) {
          alive.insert(id);
        } else if (reported_stale_.emplace(key, lock_unique_name(id)).second) {
          logger.warning("Removed stale %s roster lock for host %s pid %d thread %d.", key, id.host, id.pid,
                         id.thread);
        }
      }
      found->second = std::move(alive);
    }
  }
  return data;
}

void LockRoster::save(const Map& data) {
  Json j = Json::object();
  for (const auto& [key, ids] : data) {
    Json list = Json::array();
    for (const auto& id : ids) list.push_back(Json::array({id.host, id.pid, id.thread}));
    j[key] = std::move(list);
  }
  write_in_place(json_dumps_compact(j));
}

// The roster is rewritten in place, never through a second file: on a full
// file system there is no room for a new file, and a holder that cannot
// update the roster cannot leave, nor can anyone take over a stale entry.
// Overwriting bytes the file already has needs no new blocks, and neither
// does truncating it; growing it needs room only for the extra bytes.
//
// No state of the file along the way is torn, whether a call fails or the
// process dies between two calls. JSON allows trailing white space, so:
//  - growing: blanks are first appended after the old content (still the
//    old roster; on failure the file is cut back), then the new text
//    overwrites the whole file;
//  - shrinking: the new text, padded with blanks to the old size,
//    overwrites the file, which is then cut to the text (a failed cut
//    leaves the new roster with trailing blanks, which is harmless).
// The overwrite is one write call; for a roster up to a page, as rosters
// are, the kernel applies it whole. Readers and writers of the roster all
// hold the exclusive-lock directory, so none sees the file mid-update.
void LockRoster::write_in_place(const std::string& text) {
  // A roster this call creates is removed again when it cannot be written,
  // as if the call had not happened.
  bool created = false;
  platform::UniqueFd fd;
  try {
    fd = platform::UniqueFd(fs().open(path_, O_WRONLY), fs());
  } catch (const SystemError& e) {
    if (e.errnum() != ENOENT) throw;
    fd = platform::UniqueFd(fs().open(path_, O_WRONLY | O_CREAT | O_EXCL, 0666), fs());
    created = true;
  }
  try {
    const auto old_size = static_cast<std::size_t>(fs().fstat(fd.get()).st_size);
    std::string content = text;
    if (content.size() > old_size) {
      try {
        pwrite_all(fd.get(), std::string(content.size() - old_size, ' '), static_cast<off_t>(old_size), path_);
      } catch (...) {
        if (!created) {
          try {
            fs().ftruncate(fd.get(), static_cast<off_t>(old_size));
          } catch (const SystemError&) {
          }
        }
        throw;
      }
    } else {
      content.append(old_size - content.size(), ' ');
    }
    pwrite_all(fd.get(), content, 0, path_);
    if (content.size() > text.size()) {
      try {
        fs().ftruncate(fd.get(), static_cast<off_t>(text.size()));
      } catch (const SystemError& e) {
        logger.debug("Could not cut lock roster %s to size: %s", path_, e.what());
      }
    }
  } catch (...) {
    if (created) {
      try {
        fs().unlink(path_);
      } catch (const SystemError&) {
      }
    }
    throw;
  }
  fd.close();
}

void LockRoster::remove() {
  try {
    fs().unlink(path_);
  } catch (const SystemError& e) {
    if (e.errnum() != ENOENT) throw;
  }
}

LockIdSet LockRoster::get(const std::string& key) {
  Map data = load();
  auto found = data.find(key);
  return found == data.end() ? LockIdSet{} : found->second;
}

// A missing key and an empty list both count as empty, and dead holders have been pruned by
// load(), so a crashed reader does not block a writer for good.
bool LockRoster::empty(std::initializer_list<std::string_view> keys) {
  Map data = load();
  for (auto key : keys) {
    auto found = data.find(std::string(key));
    if (found != data.end() && !found->second.empty()) return false;
  }
  return true;
}

// The load and save are not atomic together: two simultaneous callers could each write a map
// lacking the other's change, so the caller must hold the exclusive lock.
void LockRoster::modify(const std::string& key, Op op) {
  Map data = load();
  LockIdSet& ids = data[key];
  switch (op) {
    case Op::ADD:
      ids.insert(id_);
      break;
    case Op::REMOVE:
      ids.erase(id_);
      break;
    case Op::REMOVE2:
      // Throws before save(), leaving the file untouched; migrate_lock relies on this to learn
      // whether the entry existed.
      if (ids.erase(id_) == 0) throw std::out_of_range("lock roster: " + lock_unique_name(id_) + " not in " + key);
      break;
  }
  save(data);
}

void LockRoster::modify(const std::string& key, std::string_view op) {
  if (op == "add") return modify(key, Op::ADD);
  if (op == "remove") return modify(key, Op::REMOVE);
  if (op == "remove2") return modify(key, Op::REMOVE2);
  throw std::invalid_argument(percent_format("Unknown LockRoster op %r", {FormatArg(op)}));
}

void LockRoster::migrate_lock(const std::string& key, const LockId& old_id, const LockId& new_id) {
  if (!(id_ == old_id)) throw std::logic_error("migrate_lock: the roster entry is not owned by the old id");
  // With pruning on, load() could discard the old id as dead before REMOVE2 looks for it, and the
  // entry would be lost instead of moved. Both exits switch pruning back on.
  prune_ = false;
  try {
    bool had_entry = true;
    try {
      modify(key, Op::REMOVE2);
    } catch (const std::out_of_range&) {
      had_entry = false;
    }
    // modify() works on id_, so the switch has to fall between removing the old entry and adding
    // the new one.
    id_ = new_id;
    if (had_entry) modify(key, Op::ADD);
  } catch (...) {
    prune_ = true;
    throw;
  }
  prune_ = true;
}

// ---------------------------------------------------------------------------
// Lock

namespace {

// How often a Lock retries its exclusive-lock directory: a tenth of the
// timeout (0.1 s for the usual lock wait of 1 s), but at least once a
// second. Writers hold the directory for their whole command and every
// reader takes it to join or leave, so with a long lock wait (several
// clients taking turns with --lock-wait 600) a tenth of the timeout would
// leave a waiter asleep for up to a minute after the lock became free, and
// a reader that only wants to leave would hold up everyone behind it.
std::optional<double> directory_poll_interval(std::optional<double> timeout) {
  if (!timeout) return 1.0;
  return std::min(1.0, *timeout / 10.0);
}

}  // namespace

Lock::Lock(const std::string& path, bool exclusive, std::optional<double> sleep, std::optional<double> timeout,
           std::optional<LockId> id)
    : path_(abspath(path)),
      is_exclusive_(exclusive),
      sleep_(sleep),
      timeout_(timeout),
      id_(id ? *id : platform::get_process_id()),
      roster_(path_ + ".roster", id_),
      lock_(path_ + ".exclusive", timeout, directory_poll_interval(timeout), id_) {}

Lock& Lock::acquire(std::optional<bool> exclusive, std::optional<std::string> remove, std::optional<double> sleep) {
  const bool want_exclusive = exclusive.value_or(is_exclusive_);
  const double sleep_interval = sleep ? *sleep : sleep_.value_or(0.2);
  if (want_exclusive) {
    TimeoutTimer timer(timeout_, sleep_interval);
    timer.start();
    // The directory's own polling interval follows the whole timeout, as
    // at construction; only its deadline is what remains of ours, so that
    // the timeout bounds the whole acquisition.
    const std::optional<double> dir_sleep = directory_poll_interval(timeout_);
    while (true) {
      lock_.acquire(timer.remaining(), dir_sleep);
      try {
        if (remove) roster_.modify(*remove, LockRoster::Op::REMOVE);
        if (roster_.empty({"shared"})) break;  // keep the exclusive lock
        if (remove) roster_.modify(*remove, LockRoster::Op::ADD);
      } catch (...) {
        lock_.release();
        throw;
      }
      lock_.release();
      if (timer.timed_out_or_sleep()) throw LockTimeout(path_);
    }
    try {
      roster_.modify("exclusive", LockRoster::Op::ADD);
    } catch (...) {
      try {
        lock_.release();
      } catch (const std::exception& e) {
        detail::log_release_failure(e.what());
      }
      throw;
    }
  } else {
    ScopedLock<ExclusiveLock> guard(lock_);
    if (remove) roster_.modify(*remove, LockRoster::Op::REMOVE);
    roster_.modify("shared", LockRoster::Op::ADD);
    guard.release();
  }
  is_exclusive_ = want_exclusive;
  held_ = true;
  return *this;
}

void Lock::release() {
  // Only a holder may touch the files: a lock that was never taken (or
  // whose acquisition failed) has no entry to remove, and the roster may
  // be written only under an exclusive-lock directory that someone else
  // may hold right now.
  if (!held_) throw NotLocked(path_);
  if (is_exclusive_) {
    // The lock directory is released even when the roster cannot be
    // updated: a leftover roster entry of ours is pruned once we are gone,
    // a leftover directory would block everyone until then. Either way
    // this object no longer holds the lock.
    held_ = false;
    try {
      roster_.modify("exclusive", LockRoster::Op::REMOVE);
      if (roster_.empty({"exclusive", "shared"})) roster_.remove();
    } catch (...) {
      try {
        lock_.release();
      } catch (const std::exception& e) {
        detail::log_release_failure(e.what());
      }
      throw;
    }
    lock_.release();
  } else {
    // Until the roster no longer lists us we still hold the lock, so a
    // failed release can be retried.
    ScopedLock<ExclusiveLock> guard(lock_);
    roster_.modify("shared", LockRoster::Op::REMOVE);
    held_ = false;
    if (roster_.empty({"exclusive", "shared"})) roster_.remove();
    guard.release();
  }
}

void Lock::upgrade() {
  if (!is_exclusive_) acquire(true, std::string("shared"));
}

void Lock::downgrade() {
  if (is_exclusive_) acquire(false, std::string("exclusive"));
}

bool Lock::got_exclusive_lock() const { return held_ && is_exclusive_ && lock_.is_locked() && lock_.by_me(); }

void Lock::break_lock() {
  roster_.remove();
  lock_.break_lock();
}

void Lock::migrate_lock(const LockId& old_id, const LockId& new_id) {
  if (!(id_ == old_id)) throw std::logic_error("migrate_lock: the lock is not owned by the old id");
  id_ = new_id;
  if (is_exclusive_) {
    lock_.migrate_lock(old_id, new_id);
    roster_.migrate_lock("exclusive", old_id, new_id);
  } else {
    ScopedLock<ExclusiveLock> guard(lock_);
    // The directory is held under the old id here, so its holder file has to move too; the release
    // that follows looks for the new name.
    lock_.migrate_lock(old_id, new_id);
    roster_.migrate_lock("shared", old_id, new_id);
    guard.release();
  }
}

}  // namespace vorn
