/*
 * Keeps objects in a directory as PUT, DELETE and COMMIT entries of a segmented log, with an index
 * from object id to segment and offset. A change goes through prepare_txn, which loads index and
 * hints, then into the log and the in-memory books (index_, segments_, compact_, shadow_index_,
 * storage_quota_use_). commit() writes a COMMIT, optionally compacts, and saves index, hints and
 * integrity files named after the last commit segment. The log is the authority: when those files
 * are absent, damaged or out of step with it, they are rebuilt by replay. Use starts with enter()
 * or open() and ends with leave() or close().
 */
#include "repository/repository.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <sstream>

#include "constants.h"
#include "crypto/file_integrity.h"
#include "helpers/errors.h"
#include "helpers/fs.h"
#include "helpers/msgpack.h"
#include "helpers/parseformat/sizes.h"
#include "helpers/progress.h"
#include "helpers/text.h"
#include "locking.h"
#include "logger.h"
#include "platform/durable.h"
#include "platform/fsio.h"

namespace vorn {

namespace {

const LoggerHandle logger = create_logger("vorn.repository");

// create() writes this number into the config, and load_config() accepts no other value.
constexpr int REPOSITORY_VERSION = 1;
constexpr std::string_view README_TEXT =
    "This is a Vorn Backup repository.\n"
    "See the vorn documentation (docs/repository-format.md) for its layout.\n";

// ENOTDIR is reported when a parent component of the path is not a directory, so the file itself
// cannot exist either. Callers treat both codes as absent and let other errors through.
bool is_missing(const SystemError& e) { return e.errnum() == ENOENT || e.errnum() == ENOTDIR; }

// Room kept free beyond the byte counts of a commit: the new segment files
// and index files occupy whole file-system blocks, and the file system must
// not be filled to its last byte.
constexpr std::uint64_t COMMIT_SEGMENT_RESERVE = std::uint64_t(1) << 20;

// A segment still counts objects after all its current entries were
// copied away: the index or the hints do not match the log.
class SegmentCountMismatch : public Error {
 public:
  // Thrown by compact_segments() and caught in commit(), which rebuilds index and hints from the
  // log and compacts a second time. A type of its own keeps that retry from swallowing other
  // errors.
  SegmentCountMismatch() : Error("Corrupted segment reference count - corrupted index or hints") {}
};

// The cast to unsigned char is required because std::tolower is undefined for negative values,
// which a plain char can hold. Config keys are normalised with this before they are stored or
// looked up.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns an empty string for input that is all white space: the first loop then stops at e, and
// the second finds nothing left to trim.
std::string strip(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Errors other than a missing path, such as denied access, are rethrown, so that a caller does not
// take an unreadable file for an absent one.
bool exists(const std::string& path) {
  try {
    platform::current_fs().stat(path, false);
    return true;
  } catch (const SystemError& e) {
    if (is_missing(e)) return false;
    throw;
  }
}

std::string read_file(const std::string& path) {
  platform::FileSystem& fs = platform::current_fs();
  platform::UniqueFd fd(fs.open(path, O_RDONLY), fs);
  // The size only decides how much the first read asks for. The loop below goes on until a read
  // returns 0, so the result does not depend on the size still being right.
  const auto size = static_cast<std::size_t>(fs.fstat(fd.get()).st_size);
  std::string data = platform::read_full(fs, fd.get(), size, path);
  // A file that grew meanwhile: read the rest too.
  char more[4096];
  for (;;) {
    std::size_t n = fs.read(fd.get(), more, sizeof more);
    if (n == 0) break;
    data.append(more, n);
  }
  return data;
}

void save_file(const std::string& path, std::string_view data) {
  platform::SaveFile f(path);
  f.write(data);
  f.commit();
}

// Writes a new file (replacing any old one), syncs and closes it. Not
// atomic: used for temporary names that are renamed into place.
void write_synced(const std::string& path, std::string_view data) {
  platform::FileSystem& fs = platform::current_fs();
  platform::UniqueFd fd(fs.open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666), fs);
  platform::write_all(fs, fd.get(), data, path);
  // The data must be on storage before the caller renames the file. Otherwise a crash could leave
  // the final name pointing to incomplete content.
  fs.fsync(fd.get());
  fd.close();
}

// Deletes a directory tree through the file-system seam. Symbolic links
// are removed, never followed.
void remove_tree(const std::string& path) {
  platform::FileSystem& fs = platform::current_fs();
  // Children go first because rmdir only removes an empty directory. An error stops the walk and
  // leaves the remaining entries in place.
  for (const auto& e : fs.list_dir(path)) {
    std::string p = path + "/" + e.name;
    struct stat st = fs.stat(p, false);
    if (S_ISDIR(st.st_mode)) {
      remove_tree(p);
    } else {
      fs.unlink(p);
    }
  }
  fs.rmdir(path);
}

std::string utc_now_text() {
  using namespace std::chrono;
  auto now = system_clock::now();
  // The time is split into whole seconds, which strftime can print, and the rest, which it cannot.
  // 42 microseconds past the second are padded to six digits and appended as ".000042".
  auto secs = time_point_cast<seconds>(now);
  auto micros = duration_cast<microseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[32];
  std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
  return std::string(buf) + frac;
}

// Accepts plain decimal digits only: no sign, no spaces, no suffix. The limit of 10 digits keeps
// the 64-bit sum from overflowing before the range test, so "4294967295" is accepted and
// "4294967296" is rejected. Leading zeros pass, as in "007".
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xffffffffULL) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::string opt_text(std::optional<std::uint32_t> v) { return v ? std::to_string(*v) : "None"; }

// The next entry of a committed segment for replay and compaction.
// `after_commit` tells whether the entry produced last was a COMMIT:
// unreadable bytes right after a COMMIT are garbage that cannot belong to
// any transaction (the log writes nothing behind a COMMIT in its segment),
// so they end the segment instead of failing the whole operation; the log
// warned about them when it judged the segment committed.
bool next_committed_entry(SegmentEntryIterator& it, SegmentEntry& e, bool& after_commit) {
  // The COMMIT itself is handed to the caller like other entries. Callers start with after_commit
  // false, so damage at the start of a segment is thrown and only damage directly behind a COMMIT
  // ends the loop quietly.
  try {
    if (!it.next(e)) return false;
  } catch (const IntegrityError&) {
    if (after_commit) return false;
    throw;
  }
  after_commit = e.tag == TAG_COMMIT;
  return true;
}

// An exception_ptr can only be inspected by rethrowing it. The pointer must not be null, since
// rethrowing a null one is undefined; leave() tests it first.
bool is_no_space(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const OsError& e) {
    return e.errnum() == ENOSPC;
  } catch (...) {
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// RepositoryConfig

RepositoryConfig RepositoryConfig::parse(const std::string& text) {
  // Reads INI-like text: sections in brackets, then "key = value" or "key: value" lines. Problems
  // are thrown as std::invalid_argument, which load_config() turns into a config error for the
  // repository path.
  RepositoryConfig cfg;
  std::istringstream in(text);
  std::string line;
  Section* current = nullptr;
  // The entry that an indented line continues (multi-line values such as
  // the repokey text).
  std::string* last_value = nullptr;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    std::string s = strip(line);
    // Blank and comment lines are dropped without resetting last_value, so a multi-line value goes
    // on after them.
    if (s.empty() || s[0] == '#' || s[0] == ';') continue;
    // The test looks at the raw line, since s has already lost its indentation. An indented line
    // with no value to continue, for example right after a section header, is parsed as an
    // ordinary line instead.
    if ((line[0] == ' ' || line[0] == '\t') && last_value != nullptr) {
      *last_value += "\n" + s;
      continue;
    }
    last_value = nullptr;
    if (s.front() == '[') {
      // A lone "[" fails here because its last character is not "]". That guarantees at least two
      // characters below, so s.size() - 2 cannot wrap around.
      if (s.back() != ']') throw std::invalid_argument("malformed section header in line " + std::to_string(lineno));
      std::string name = s.substr(1, s.size() - 2);
      if (cfg.find(name)) throw std::invalid_argument("duplicate section " + name);
      cfg.sections_.emplace_back(name, Section{});
      // This points into the section container, which may move its elements when it grows. That is
      // harmless because the pointer is taken anew directly after each emplace_back.
      current = &cfg.sections_.back().second;
      continue;
    }
    if (!current) throw std::invalid_argument("key outside of a section in line " + std::to_string(lineno));
    // The first separator splits the line and later ones belong to the value: "a = b=c" gives key
    // "a" and value "b=c".
    std::size_t eq = s.find_first_of("=:");
    if (eq == std::string::npos) throw std::invalid_argument("malformed line " + std::to_string(lineno));
    std::string key = lower(strip(s.substr(0, eq)));
    std::string value = strip(s.substr(eq + 1));
    bool replaced = false;
    // When a key is repeated within a section, the last value wins but the key keeps its first
    // position. last_value has to follow the replaced entry so that continuation lines are added
    // to the right one.
    for (auto& kv : *current) {
      if (kv.first == key) {
        kv.second = value;
        last_value = &kv.second;
        replaced = true;
      }
    }
    if (!replaced) {
      current->emplace_back(key, value);
      last_value = &current->back().second;
    }
  }
  return cfg;
}

// Writes the form that parse() reads back. The value "a\nb" of key k becomes "k = a", a newline, a
// tab and "b"; the tab marks the second line as a continuation and parse() strips it again.
std::string RepositoryConfig::to_string() const {
  std::string out;
  for (const auto& [name, sec] : sections_) {
    out += "[" + name + "]\n";
    for (const auto& [k, v] : sec) {
      // Continuation lines of a multi-line value are indented.
      std::string value;
      for (char c : v) {
        value += c;
        if (c == '\n') value += '\t';
      }
      out += k + " = " + value + "\n";
    }
    out += "\n";
  }
  return out;
}

// Section names are compared exactly, while keys are compared in lower case by the methods below.
// The pointer is good only until the section list changes.
RepositoryConfig::Section* RepositoryConfig::find(const std::string& section) {
  for (auto& [name, sec] : sections_)
    if (name == section) return &sec;
  return nullptr;
}
const RepositoryConfig::Section* RepositoryConfig::find(const std::string& section) const {
  for (const auto& [name, sec] : sections_)
    if (name == section) return &sec;
  return nullptr;
}
bool RepositoryConfig::has_section(const std::string& section) const { return find(section) != nullptr; }
void RepositoryConfig::add_section(const std::string& section) {
  if (!find(section)) sections_.emplace_back(section, Section{});
}
std::optional<std::string> RepositoryConfig::get(const std::string& section, const std::string& key) const {
  const Section* s = find(section);
  if (!s) return std::nullopt;
  // Keys are stored in lower case by parse() and set(), so the one asked for has to be lowered
  // before the comparison.
  std::string k = lower(key);
  for (const auto& kv : *s)
    if (kv.first == k) return kv.second;
  return std::nullopt;
}
void RepositoryConfig::set(const std::string& section, const std::string& key, const std::string& value) {
  // Creating the section first, if needed, is what allows the result of find() to be used without
  // a null test.
  add_section(section);
  Section* s = find(section);
  std::string k = lower(key);
  for (auto& kv : *s) {
    if (kv.first == k) {
      kv.second = value;
      return;
    }
  }
  s->emplace_back(k, value);
}
// Returns whether something was removed. check() relies on this to rewrite the config file only
// when it has changed.
bool RepositoryConfig::remove(const std::string& section, const std::string& key) {
  Section* s = find(section);
  if (!s) return false;
  std::string k = lower(key);
  auto it = std::find_if(s->begin(), s->end(), [&](const auto& kv) { return kv.first == k; });
  if (it == s->end()) return false;
  s->erase(it);
  return true;
}
bool RepositoryConfig::remove_section(const std::string& section) {
  auto it = std::find_if(sections_.begin(), sections_.end(), [&](const auto& s) { return s.first == section; });
  if (it == sections_.end()) return false;
  sections_.erase(it);
  return true;
}
std::vector<std::string> RepositoryConfig::sections() const {
  std::vector<std::string> names;
  for (const auto& [name, sec] : sections_) names.push_back(name);
  return names;
}
std::vector<std::pair<std::string, std::string>> RepositoryConfig::items(const std::string& section) const {
  const Section* s = find(section);
  return s ? *s : Section{};
}

// ---------------------------------------------------------------------------
// Construction, creation, opening

Repository::Repository(std::string path, bool create, std::optional<bool> exclusive,
                       std::optional<double> lock_wait, bool lock, bool append_only,
                       std::optional<std::int64_t> storage_quota, bool check_segment_magic, bool make_parent_dirs)
    : path_(normpath_lexical(path)),
      do_create_(create),
      exclusive_(exclusive),
      lock_wait_(lock_wait),
      do_lock_(lock),
      append_only_ctor_(append_only),
      storage_quota_ctor_(storage_quota),
      check_segment_magic_(check_segment_magic),
      make_parent_dirs_(make_parent_dirs) {
  // A relative path is bound to the directory that is current now, so that a later change of
  // directory does not move the repository. If getcwd fails, the path stays relative. The disk is
  // not otherwise touched until enter() or open().
  if (!path_.empty() && path_[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) path_ = normpath_lexical(std::string(cwd) + "/" + path_);
  }
}

// Errors are swallowed because an exception leaving a destructor would end the program. Rollback
// and close have separate try blocks, so a failing rollback still lets close() release the lock.
Repository::~Repository() {
  try {
    if (transaction_active_) rollback_internal(false);
  } catch (...) {
  }
  try {
    close();
  } catch (...) {
  }
}

// Recognises a repository by its README alone. Reading 100 bytes is enough, as the marker lies
// within the first 33 characters of README_TEXT. A file that cannot be opened or read counts as no
// repository.
bool Repository::is_repository(const std::string& path) {
  try {
    platform::FileSystem& fs = platform::current_fs();
    platform::UniqueFd fd(fs.open(path + "/README", O_RDONLY), fs);
    std::string head = platform::read_full(fs, fd.get(), 100);
    return head.find("Vorn Backup repository") != std::string::npos ||
           head.find("Vorn repository") != std::string::npos;
  } catch (const SystemError&) {
    return false;
  }
}

std::string Repository::id_str() const { return bin_to_hex(id_); }

std::string_view Repository::readme_text() { return README_TEXT; }

// get_transaction_id() runs before the transaction is started, because it may have to replay the
// log, and a replay ends by clearing the transaction state.
void Repository::ensure_transaction() {
  if (!transaction_active_) prepare_txn(get_transaction_id());
}

void Repository::check_can_create_repository(const std::string& path) {
  platform::FileSystem& fs = platform::current_fs();
  try {
    struct stat st = fs.stat(path);
    // An existing repository is tested for first, so that the caller gets the more specific error.
    // Of all existing paths, only an empty directory passes this block.
    if (is_repository(path)) throw RepositoryAlreadyExists(path);
    if (!S_ISDIR(st.st_mode)) throw RepositoryPathAlreadyExists(path);
    if (!fs.list_dir(path).empty()) throw RepositoryPathAlreadyExists(path);
  } catch (const SystemError& e) {
    if (e.errnum() == EACCES || e.errnum() == EPERM) throw RepositoryPathPermissionDenied(path);
    // A missing path is the normal case here and falls through to the test of the parents.
    if (!is_missing(e)) throw;
  }
  // Never create a repository inside another one.
  std::string p = path;
  // For "/a/b/c" this tests "/a/b", "/a" and then "/". The condition looks at the path before it
  // is shortened, so the root is still tested once before the loop ends.
  while (p != "/" && p != "." && !p.empty()) {
    p = path_dirname(p);
    if (is_repository(p)) throw RepositoryAlreadyExists(p);
  }
}

void Repository::create(const std::string& path) {
  check_can_create_repository(path);
  platform::FileSystem& fs = platform::current_fs();
  if (make_parent_dirs_) ensure_dir(path_dirname(path), 0777, true);
  if (!exists(path)) {
    try {
      fs.mkdir(path, 0777);
    } catch (const SystemError& e) {
      // Without make_parent_dirs_ only the last path component is created, so ENOENT means that
      // its parent does not exist.
      if (e.errnum() == ENOENT) throw RepositoryParentPathDoesNotExist(path);
      throw;
    }
  }
  save_file(path + "/README", README_TEXT);
  fs.mkdir(path + "/data", 0777);
  // Makes the README and the data directory durable before the config is written. The config comes
  // last: until it exists, load_config() rejects the directory as an invalid repository.
  platform::sync_dir(path);
  RepositoryConfig cfg;
  cfg.add_section("repository");
  cfg.set("repository", "version", std::to_string(REPOSITORY_VERSION));
  cfg.set("repository", "segments_per_dir", std::to_string(DEFAULT_SEGMENTS_PER_DIR));
  cfg.set("repository", "max_segment_size", std::to_string(DEFAULT_MAX_SEGMENT_SIZE));
  cfg.set("repository", "append_only", append_only_ctor_ ? "1" : "0");
  cfg.set("repository", "storage_quota", std::to_string(storage_quota_ctor_.value_or(0)));
  cfg.set("repository", "additional_free_space", "0");
  // The id is 32 random bytes stored as 64 hex digits. load_config() converts it back and asks for
  // the same 32 bytes.
  std::string rid(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(rid.data()), 32) != 1)
    throw Error("Could not get random bytes for the repository id");
  cfg.set("repository", "id", bin_to_hex(rid));
  save_config(path, cfg);
}

void Repository::enter() {
  if (do_create_) {
    create(path_);
    // Set only after create() has succeeded. It permits destroy() even in append-only mode, and
    // lets check_free_space() remove the whole repository when its first commit does not fit.
    created_ = true;
  }
  // An unset exclusive_ opens with a shared lock but stays unset in the member. prepare_txn()
  // needs the difference: it may upgrade the lock when nothing was requested, but throws when a
  // shared lock was requested explicitly.
  open(exclusive_.value_or(false), lock_wait_, do_lock_);
}

void Repository::leave(std::exception_ptr error) {
  if (error) {
    try {
      // Partial data is removed from the log only when the disk is full, as space is needed then.
      // Otherwise the uncommitted segments stay until the cleanup of a later prepare_txn().
      const bool cleanup = transaction_active_ && is_no_space(error);
      if (cleanup) logger.warning("No space left on device, cleaning up partial transaction to free space.");
      rollback_internal(cleanup);
    } catch (const std::exception& e) {
      logger.warning("Rolling back failed: %s", e.what());
    }
  }
  close();
}

void Repository::open(std::optional<bool> exclusive, std::optional<double> lock_wait, bool lock) {
  platform::FileSystem& fs = platform::current_fs();
  struct stat st;
  try {
    st = fs.stat(path_);
  } catch (const SystemError& e) {
    if (is_missing(e)) throw RepositoryDoesNotExist(path_);
    throw;
  }
  if (!S_ISDIR(st.st_mode)) throw RepositoryInvalidRepository(path_);
  // The argument replaces the constructor's setting. Later, save_config() and
  // commit_nonce_reservation() tolerate a failed write on a read-only repository only when this is
  // false.
  do_lock_ = lock;
  if (lock) {
    // Owned only once acquired: close() releases what lock_ holds, and a
    // process that did not get the lock must leave its files alone.
    auto acquired = std::make_unique<Lock>(file_path("lock"), exclusive.value_or(false), std::nullopt, lock_wait);
    acquired->acquire();
    lock_ = std::move(acquired);
  }
  try {
    // Must come before LoggedIO is built, since it fills in max_segment_size_ and
    // segments_per_dir_.
    load_config();
    io_ = std::make_unique<LoggedIO>(path_, max_segment_size_, segments_per_dir_);
    if (check_segment_magic_) {
      if (auto latest = io_->get_latest_segment()) {
        if (io_->get_segment_magic(*latest) == TOLVA_SEGMENT_MAGIC) throw RepositoryTolvaRepository(path_);
      }
    }
  } catch (...) {
    // A half-opened repository must not keep its lock. Errors of close() are dropped here so that
    // the throw below passes on the original one.
    try {
      close();
    } catch (...) {
    }
    throw;
  }
}

// Reads and validates the config and copies it into members. The keys version, max_segment_size,
// segments_per_dir and id are required; append_only, storage_quota and additional_free_space may
// be absent.
void Repository::load_config() {
  std::string text;
  try {
    text = read_file(file_path("config"));
  } catch (const SystemError& e) {
    if (is_missing(e)) throw RepositoryInvalidRepository(path_);
    throw;
  }
  try {
    config_ = RepositoryConfig::parse(text);
  } catch (const std::invalid_argument& e) {
    throw RepositoryInvalidRepositoryConfig(path_, e.what());
  }
  if (!config_.has_section("repository"))
    throw RepositoryInvalidRepositoryConfig(path_, "no repository section found");
  auto need = [&](const char* key) {
    auto v = config_.get("repository", key);
    if (!v) throw RepositoryInvalidRepositoryConfig(path_, std::string("missing ") + key);
    return *v;
  };
  // An absent value counts as 0. The key name is passed along only for the error text.
  auto as_size = [&](const char* key, std::optional<std::string> v) -> std::int64_t {
    if (!v) return 0;
    try {
      return parse_file_size(*v);
    } catch (const std::exception&) {
      throw RepositoryInvalidRepositoryConfig(path_, std::string("invalid ") + key + " value " + *v);
    }
  };
  std::int64_t version = 0;
  try {
    version = std::stoll(need("version"));
  } catch (const std::logic_error&) {
    throw RepositoryInvalidRepositoryConfig(path_, "invalid version");
  }
  if (version != REPOSITORY_VERSION)
    throw RepositoryInvalidRepositoryConfig(
        path_, "repository version " + std::to_string(version) + " is not supported by this vorn version");
  const std::int64_t max_seg = as_size("max_segment_size", need("max_segment_size"));
  // Tested for a negative value first, because the cast would turn one into a huge unsigned
  // number. The limit itself is already too large.
  if (max_seg < 0 || static_cast<std::uint64_t>(max_seg) >= MAX_SEGMENT_SIZE_LIMIT)
    throw RepositoryInvalidRepositoryConfig(path_, "max_segment_size >= " + std::to_string(MAX_SEGMENT_SIZE_LIMIT));
  max_segment_size_ = static_cast<std::uint64_t>(max_seg);
  auto spd = parse_u32(need("segments_per_dir"));
  if (!spd || *spd == 0) throw RepositoryInvalidRepositoryConfig(path_, "invalid segments_per_dir");
  segments_per_dir_ = *spd;
  additional_free_space_ = as_size("additional_free_space", config_.get("repository", "additional_free_space"));
  bool cfg_append_only = false;
  if (auto v = config_.get("repository", "append_only")) {
    std::string b = lower(*v);
    if (b == "1" || b == "yes" || b == "true" || b == "on") {
      cfg_append_only = true;
    } else if (!(b == "0" || b == "no" || b == "false" || b == "off")) {
      throw RepositoryInvalidRepositoryConfig(path_, "invalid append_only value " + *v);
    }
  }
  // Either source can switch append-only mode on, and neither can switch it off again once the
  // other has set it.
  append_only_ = append_only_ctor_ || cfg_append_only;
  // A quota given to the constructor overrides the config even when it is 0, and 0 means no limit,
  // because the checks are skipped for it.
  storage_quota_ = storage_quota_ctor_ ? *storage_quota_ctor_
                                       : as_size("storage_quota", config_.get("repository", "storage_quota"));
  try {
    id_ = hex_to_bin(strip(need("id")), 32);
  } catch (const RepositoryInvalidRepositoryConfig&) {
    // Passed on unchanged so that "missing id" from need() is not replaced by the less precise
    // "invalid id" of the next handler.
    throw;
  } catch (const std::exception&) {
    throw RepositoryInvalidRepositoryConfig(path_, "invalid id");
  }
}

void Repository::close() {
  // Both steps are tried even if the first one fails, and the first error is thrown at the end.
  // The log is closed before the lock is released, so that no other process gets in while this one
  // may still be writing. A second call finds both pointers empty and does nothing.
  std::exception_ptr first;
  if (io_) {
    try {
      io_->close();
    } catch (...) {
      first = std::current_exception();
    }
    io_.reset();
  }
  if (lock_) {
    // Taken out of the member first, so that a failed release is not repeated by a later close(),
    // for example from the destructor.
    std::unique_ptr<Lock> l = std::move(lock_);
    try {
      l->release();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void Repository::save_config(const std::string& path, const RepositoryConfig& config) {
  const std::string config_path = path + "/config";
  const std::string old_config_path = path + "/config.old";
  // Left behind when an earlier update was interrupted. It has to go before the link() below,
  // which fails if the target name exists.
  if (exists(old_config_path)) {
    logger.warning("Old config file not securely erased on previous config update");
    secure_erase(old_config_path, true);
  }
  if (exists(config_path)) {
    // The hard link keeps the old content reachable so that it can be
    // overwritten once the new file is in place.
    try {
      platform::current_fs().link(config_path, old_config_path);
    } catch (const SystemError& e) {
      const int err = e.errnum();
      // These codes are taken to mean that a hard link cannot be made here. The config is still
      // saved then, only without overwriting the old content, and the warning says so.
      if (err == EMLINK || err == ENOSYS || err == EPERM || err == EACCES || err == ENOTSUP || err == EIO) {
        logger.warning(
            "Failed to securely erase old repository config file (hardlinks not supported). Old repokey data, if "
            "any, might persist on physical storage.");
      } else {
        throw;
      }
    }
  }
  try {
    save_file(config_path, config.to_string());
  } catch (const SystemError& e) {
    // Tolerated only when the repository was opened without a lock. With a lock a failed write is
    // an error, since the caller would otherwise believe that the config was stored.
    if ((e.errnum() == EACCES || e.errnum() == EPERM || e.errnum() == EROFS) && !do_lock_) {
      logger.warning("%s: Failed writing to '%s'. This is expected when working on read-only repositories.",
                     e.strerror_text(), config_path);
    } else {
      throw;
    }
  }
  if (exists(old_config_path)) secure_erase(old_config_path, true);
}

void Repository::save_key(const std::string& keydata) {
  // The key text may span several lines; RepositoryConfig::to_string() indents them so that
  // parse() reads them back as one value.
  config_.set("repository", "key", keydata);
  save_config(path_, config_);
}

// Returns an empty string when no key is stored, so a caller cannot tell that from a key that is
// stored as an empty value.
std::string Repository::load_key() {
  auto v = config_.get("repository", "key");
  return v ? strip(*v) : std::string();
}

// Reading the nonce and writing it back is only atomic towards other processes under the exclusive
// lock. With locking switched off the test is skipped and the caller has to ensure that itself. A
// violation is a programming error, hence logic_error.
void Repository::require_exclusive_for_nonce() const {
  if (do_lock_ && (!lock_ || !lock_->got_exclusive_lock()))
    throw std::logic_error("bug in code, exclusive lock should exist here");
}

// Returns the stored value, or nothing when no nonce file exists, which is the state before the
// first reservation. A file of the wrong length or with other characters is an error and does not
// count as absent.
std::optional<std::uint64_t> Repository::get_free_nonce() {
  require_exclusive_for_nonce();
  std::string text;
  try {
    text = read_file(file_path("nonce"));
  } catch (const SystemError& e) {
    if (is_missing(e)) return std::nullopt;
    throw;
  }
  text = strip(text);
  if (text.size() != 16) throw Error("Repository has an invalid nonce file: expected 16 hex digits, got " + std::to_string(text.size()));
  std::uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else throw Error("Repository has an invalid nonce file: non-hexadecimal digit");
    // Each digit adds four bits, so "0000000000000100" gives 256. The 16 digits required above
    // fill the 64 bits exactly, and no bit is shifted out.
    v = v << 4 | static_cast<std::uint64_t>(d);
  }
  return v;
}

void Repository::commit_nonce_reservation(std::uint64_t next_unreserved, std::optional<std::uint64_t> start_nonce) {
  require_exclusive_for_nonce();
  // Works as a compare-and-set: the stored value must equal what the caller last saw, and an empty
  // start_nonce matches only a missing file. A mismatch means someone else has reserved in
  // between, and nothing is written.
  if (get_free_nonce() != start_nonce) throw Error("nonce space reservation with mismatched previous state");
  // Holds 16 digits and the terminating zero, which snprintf adds but which is not written to the
  // file. The zero padding gives the fixed length that get_free_nonce() insists on.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(next_unreserved));
  try {
    save_file(file_path("nonce"), std::string_view(buf, 16));
  } catch (const SystemError& e) {
    if ((e.errnum() == EACCES || e.errnum() == EPERM || e.errnum() == EROFS) && !do_lock_) {
      logger.warning("%s: Failed writing to '%s'. This is expected when working on read-only repositories.",
                     e.strerror_text(), file_path("nonce"));
    } else {
      throw;
    }
  }
}

void Repository::destroy() {
  // Append-only mode protects what was committed; a repository this object
  // has just created holds nothing anyone relies on yet.
  if (append_only_ && !created_) throw Error(path_ + " is in append-only mode");
  // The log and the lock are given up before the files under them are deleted. The config goes
  // first after that, so a removal that is interrupted leaves a directory that load_config()
  // rejects.
  close();
  platform::current_fs().unlink(file_path("config"));
  remove_tree(path_);
}

// Works on a temporary Lock for the same file name, so the repository need not be open.
void Repository::break_lock() { Lock(file_path("lock")).break_lock(); }

void Repository::migrate_lock(const platform::ProcessId& old_id, const platform::ProcessId& new_id) {
  if (lock_) lock_->migrate_lock(old_id, new_id);
}

// A local repository answers every call directly, so no response is ever outstanding.
std::optional<std::string> Repository::async_response(bool) { return std::nullopt; }

// Nothing to do for a local repository: get_many() reads the objects when they are asked for.
void Repository::preload(const std::vector<std::string>&) {}

}  // namespace vorn

// ---------------------------------------------------------------------------
// Transactions and the index

namespace vorn {

namespace {

// Builds the content of the hints file in the layout that load_hints() reads as version 2. The two
// std::map arguments are already ordered by key; only the shadow index needs sorting.
msgpack::Map hints_to_msgpack(const std::map<std::uint32_t, std::int64_t>& segments,
                              const std::map<std::uint32_t, std::int64_t>& compact, std::uint64_t quota_use,
                              const std::unordered_map<std::string, std::vector<std::uint32_t>>& shadow) {
  msgpack::Map seg, comp, sh;
  for (const auto& [k, v] : segments) seg.append_unchecked(msgpack::Value(k), msgpack::Value(v));
  for (const auto& [k, v] : compact) comp.append_unchecked(msgpack::Value(k), msgpack::Value(v));
  // Sorted, so that equal states give equal files.
  std::vector<const std::pair<const std::string, std::vector<std::uint32_t>>*> entries;
  entries.reserve(shadow.size());
  // Pointers are sorted instead of copies, to avoid copying every key and list. They stay valid
  // because the map is not changed in the meantime.
  for (const auto& e : shadow) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* e : entries) {
    msgpack::Array list;
    for (auto s : e->second) list.emplace_back(s);
    sh.append_unchecked(msgpack::Value(e->first), msgpack::Value(std::move(list)));
  }
  msgpack::Map hints;
  hints.append_unchecked("version", 2);
  hints.append_unchecked("segments", msgpack::Value(std::move(seg)));
  hints.append_unchecked("compact", msgpack::Value(std::move(comp)));
  hints.append_unchecked("storage_quota_use", msgpack::Value(quota_use));
  hints.append_unchecked("shadow_index", msgpack::Value(std::move(sh)));
  return hints;
}

}  // namespace

// Finds the highest N among the files named index.N. With index.5, an empty index.7 and
// index.9.tmp the result is 5: the empty file counts as absent, and "9.tmp" is not a number.
std::optional<std::uint32_t> Repository::get_index_transaction_id() {
  platform::FileSystem& fs = platform::current_fs();
  std::optional<std::uint32_t> best;
  for (const auto& e : fs.list_dir(path_)) {
    if (e.name.rfind("index.", 0) != 0) continue;
    auto n = parse_u32(std::string_view(e.name).substr(6));
    if (!n) continue;
    try {
      if (fs.stat(file_path(e.name)).st_size == 0) continue;
    } catch (const SystemError& err) {
      if (is_missing(err)) continue;
      throw;
    }
    if (!best || *n > *best) best = n;
  }
  return best;
}

// Brings index and log to the same transaction. With index 5 and log 8, segments 6 to 8 are
// replayed onto index 5. With index 9 and log 8 the index knows of things the log does not have,
// so everything is replayed from nothing, as it is when no index exists. If neither has a
// transaction they are equal, and nothing happens.
void Repository::check_transaction() {
  const auto index_tid = get_index_transaction_id();
  const auto segments_tid = io_->get_segments_transaction_id();
  // An index without a single COMMIT in the log cannot be rebuilt by replay, so this is left to a
  // check.
  if (index_tid && !segments_tid)
    throw RepositoryCheckNeeded(path_ + "\" - although likely this is \"beyond repair");
  if (index_tid != segments_tid) {
    std::optional<std::uint32_t> from = index_tid;
    if (index_tid && *index_tid > *segments_tid) from.reset();
    replay_segments(from, *segments_tid);
  }
}

std::optional<std::uint32_t> Repository::get_transaction_id() {
  // This may replay segments and write new index files, so even a read can change the repository
  // directory when the index is behind the log.
  check_transaction();
  return get_index_transaction_id();
}

// Returns the integrity data for "hints" and "index". A missing file or an unknown version gives
// an empty map, and the files are then opened without integrity data. A file that is present but
// malformed throws instead.
std::map<std::string, std::string> Repository::read_integrity(std::uint32_t transaction_id) {
  std::map<std::string, std::string> out;
  const std::string fn = file_path("integrity." + std::to_string(transaction_id));
  std::string raw;
  try {
    raw = read_file(fn);
  } catch (const SystemError& e) {
    if (is_missing(e)) return out;
    throw;
  }
  msgpack::Value v;
  try {
    v = msgpack::unpackb(raw);
  } catch (const msgpack::Error& e) {
    // Damaged integrity data: nothing can be trusted.
    throw FileIntegrityError(fn);
  }
  if (!v.is_map()) throw FileIntegrityError(fn);
  const msgpack::Value* version = v.get("version");
  if (!version || !version->is_int() || version->as_int() != 2) {
    // The stored value in its printed form: an integer unquoted.
    logger.warning("Unknown integrity data version %s in %s", version ? version->repr() : std::string("None"), fn);
    return out;
  }
  for (const char* key : {"hints", "index"}) {
    const msgpack::Value* m = v.get(key);
    if (!m || !m->is_bytes()) throw FileIntegrityError(fn);
    out[key] = m->as_bytes();
  }
  return out;
}

std::optional<std::string> Repository::integrity_data_of(std::uint32_t transaction_id, const std::string& member) {
  auto integrity = read_integrity(transaction_id);
  auto it = integrity.find(member);
  if (it == integrity.end()) return std::nullopt;
  return std::move(it->second);
}

NSIndex Repository::open_index(std::optional<std::uint32_t> transaction_id, bool auto_recover) {
  // No transaction means nothing has been committed, which is an empty index and not an error.
  if (!transaction_id) return NSIndex();
  const std::string fn = file_path("index." + std::to_string(*transaction_id));
  std::exception_ptr error;
  try {
    IntegrityCheckedFile file(fn, false, std::nullopt, nullptr, integrity_data_of(*transaction_id, "index"));
    NSIndex index = NSIndex::read(file);
    file.close();  // verifies the final part
    return index;
  } catch (const IntegrityError& e) {
    logger.warning("Repository index missing or corrupted, trying to recover from: %s", e.what());
    error = std::current_exception();
  } catch (const SystemError& e) {
    logger.warning("Repository index missing or corrupted, trying to recover from: %s", e.what());
    error = std::current_exception();
  }
  // The damaged file is deleted so that get_index_transaction_id() no longer finds it. Without
  // that, index and log would seem to agree and no replay would start.
  try {
    platform::current_fs().unlink(fn);
  } catch (const SystemError& e) {
    if (!is_missing(e)) throw;
  }
  // With auto_recover false the error goes to the caller, which does its own recovery. The
  // recursive call below passes false as well, so recovery is tried once and cannot loop.
  if (!auto_recover) std::rethrow_exception(error);
  // Without the damaged file the index transaction is behind the log, so
  // this replays and writes a fresh index.
  return open_index(get_transaction_id(), false);
}

// Loads the index for reading without starting a transaction. Inside a transaction index_ is
// already set, so readers see the uncommitted changes too.
NSIndex& Repository::ensure_index() {
  if (!index_) index_ = open_index(get_transaction_id(), true);
  return *index_;
}

// Starts a transaction on the given base: gets the exclusive lock, loads the index, cleans up the
// log if asked, and loads the hints. It returns the base really used, which can differ from the
// argument after a repair. Without a base it starts with an empty index and empty books; check()
// uses that to rebuild them.
std::optional<std::uint32_t> Repository::prepare_txn(std::optional<std::uint32_t> transaction_id, bool do_cleanup) {
  transaction_active_ = true;
  if (do_lock_ && lock_ && !lock_->got_exclusive_lock()) {
    // exclusive_ is set when the caller chose the lock mode. Having chosen a shared lock and then
    // writing is a programming error, so there is no silent upgrade. The flag is cleared again
    // because no transaction has started.
    if (exclusive_.has_value()) {
      transaction_active_ = false;
      throw std::logic_error("bug in code, exclusive lock should exist here");
    }
    try {
      lock_->upgrade();
    } catch (...) {
      transaction_active_ = false;
      throw;
    }
  }
  // Without a base the index is replaced even if one is loaded, because the transaction has to
  // start from an empty one.
  if (!index_ || !transaction_id) {
    try {
      index_ = open_index(transaction_id, false);
    } catch (const IntegrityError& e) {
      logger.warning("Checking repository transaction due to previous error: %s", e.what());
      // open_index() has deleted the damaged file by now, so this replays the log and may come
      // back with a newer base than the one asked for.
      transaction_id = recover_transaction();
      index_ = open_index(transaction_id, false);
    } catch (const SystemError& e) {
      logger.warning("Checking repository transaction due to previous error: %s", e.what());
      transaction_id = recover_transaction();
      index_ = open_index(transaction_id, false);
    }
  }
  if (!transaction_id) {
    // Nothing was ever committed: whatever segments exist are leftovers of
    // an interrupted first transaction and would block segment 0.
    if (do_cleanup) io_->cleanup(std::nullopt);
    segments_.clear();
    compact_.clear();
    shadow_index_.clear();
    storage_quota_use_ = 0;
  } else {
    // Drops what the log holds beyond the base, such as the remains of an interrupted transaction.
    // The replay passes do_cleanup false, because it still has to read segments above its base.
    if (do_cleanup) io_->cleanup(transaction_id);
    if (!load_hints(*transaction_id)) {
      // The damaged files are gone; the replay rebuilt them, for the last
      // committed transaction, which is the base from now on.
      return prepare_txn(rebuilt_transaction_id(), do_cleanup);
    }
  }
  // A replay run above (to repair the index or hints) ends with a rollback
  // of its own; this transaction is active all the same.
  transaction_active_ = true;
  log_quota();
  if (transaction_id) {
    // Segments above the base are either cleaned up or replayed, and a replay records them anew.
    // With base 10, a list of 4 and 11 is cut down to 4.
    for (auto& [id, list] : shadow_index_) {
      list.erase(std::remove_if(list.begin(), list.end(), [&](std::uint32_t s) { return s > *transaction_id; }),
                 list.end());
    }
  }
  return transaction_id;
}

std::optional<std::uint32_t> Repository::recover_transaction() {
  // The damaged index file is gone, so the index transaction is behind the
  // log and this replays up to the last commit, writing fresh files for it.
  check_transaction();
  return rebuilt_transaction_id();
}

std::optional<std::uint32_t> Repository::rebuilt_transaction_id() {
  // A transaction was there, so a base must be there again: starting from
  // nothing would clean up every segment.
  const std::optional<std::uint32_t> tid = get_index_transaction_id();
  if (!tid) throw RepositoryCheckNeeded(path_);
  return tid;
}

// Loads segments_, compact_, shadow_index_ and storage_quota_use_. It returns false when the hints
// were damaged and a replay has written new files; the caller must then begin again from the new
// base, because the loaded state is gone.
bool Repository::load_hints(std::uint32_t transaction_id) {
  const std::string fn = file_path("hints." + std::to_string(transaction_id));
  msgpack::Value hints;
  try {
    IntegrityCheckedFile file(fn, false, std::nullopt, nullptr, integrity_data_of(transaction_id, "hints"));
    const std::string raw = file.read_to_end();
    file.close();  // verifies the final part
    hints = msgpack::unpackb(raw);
    if (!hints.is_map()) throw msgpack::TypeError("hints are not a map");
  } catch (const std::exception& e) {
    // One handler serves the three kinds of failure that stand for a missing or damaged file.
    // Everything else, such as running out of memory, is passed on so that it does not cost intact
    // files.
    if (dynamic_cast<const IntegrityError*>(&e) == nullptr && dynamic_cast<const SystemError*>(&e) == nullptr &&
        dynamic_cast<const msgpack::Error*>(&e) == nullptr)
      throw;
    logger.warning("Repository hints file missing or corrupted, trying to recover: %s", e.what());
    // The index has to be deleted along with the hints. If it stayed, check_transaction() would
    // find index and log at the same transaction and would not replay, and no new hints would be
    // written.
    for (const std::string& name : {fn, file_path("index." + std::to_string(transaction_id))}) {
      try {
        platform::current_fs().unlink(name);
      } catch (const SystemError& err) {
        if (!is_missing(err)) throw;
      }
    }
    index_.reset();
    check_transaction();
    return false;
  }
  try {
    const std::int64_t version = hints.at("version").as_int();
    // An unknown version is not treated as damage: this error passes the msgpack handler below,
    // and the files stay as they are.
    if (version != 1 && version != 2) throw Error("Unknown hints file version: " + std::to_string(version));
    segments_.clear();
    compact_.clear();
    shadow_index_.clear();
    storage_quota_use_ = 0;
    for (const auto& [k, v] : hints.at("segments").as_map()) segments_[k.as_integer<std::uint32_t>()] = v.as_int();
    // In version 1, "compact" names only the segments and not how much could be freed in them, so
    // the amounts are worked out from the log. Both forms are accepted: a map, of which only the
    // keys are used, or an array.
    if (version == 1) {
      logger.debug("Upgrading from v1 hints.%d", transaction_id);
      std::vector<std::uint32_t> sparse;
      const msgpack::Value& c = hints.at("compact");
      if (c.is_map()) {
        for (const auto& [k, v] : c.as_map()) sparse.push_back(k.as_integer<std::uint32_t>());
      } else {
        for (const auto& k : c.as_array()) sparse.push_back(k.as_integer<std::uint32_t>());
      }
      std::sort(sparse.begin(), sparse.end());
      for (auto s : sparse) {
        logger.debug("Rebuilding sparse info for segment %d", s);
        rebuild_sparse(s);
      }
      logger.debug("Upgrade to v2 hints complete");
    } else {
      for (const auto& [k, v] : hints.at("compact").as_map()) compact_[k.as_integer<std::uint32_t>()] = v.as_int();
      // The quota use and the shadow index may be absent. The values cleared above then remain: 0
      // and an empty map.
      if (const auto* q = hints.get("storage_quota_use")) storage_quota_use_ = q->as_uint();
      if (const auto* sh = hints.get("shadow_index")) {
        for (const auto& [k, v] : sh->as_map()) {
          std::vector<std::uint32_t> list;
          for (const auto& s : v.as_array()) list.push_back(s.as_integer<std::uint32_t>());
          shadow_index_[k.as_bytes()] = std::move(list);
        }
      }
    }
  } catch (const msgpack::Error& e) {
    // Well-formed MessagePack of the wrong shape is as damaged as any.
    logger.warning("Repository hints file missing or corrupted, trying to recover: %s", e.what());
    try {
      platform::current_fs().unlink(fn);
      platform::current_fs().unlink(file_path("index." + std::to_string(transaction_id)));
    } catch (const SystemError&) {
    }
    index_.reset();
    check_transaction();
    return false;
  }
  return true;
}

// Works out the freeable bytes of one segment. It needs index_ and segments_ to be loaded, which
// prepare_txn() and load_hints() see to before they get here.
void Repository::rebuild_sparse(std::uint32_t segment) {
  if (!io_->segment_exists(segment)) {
    segments_.erase(segment);
    return;
  }
  // With no current object left, the whole file can be freed and need not be read.
  if (segments_[segment] == 0) {
    compact_[segment] = static_cast<std::int64_t>(io_->segment_size(segment));
    return;
  }
  std::int64_t freeable = 0;
  SegmentEntryIterator it = io_->iter_objects(segment, 0, false, false);
  SegmentEntry e;
  while (it.next(e)) {
    if (e.tag == TAG_PUT) {
      auto cur = index_->peek(e.key);
      // A PUT is current only if the index points to exactly this segment and offset. With a
      // current PUT of 100 bytes, a superseded one of 50 and a DELETE of 40, the segment counts 90
      // freeable bytes.
      if (!cur || cur->segment != segment || cur->offset != e.offset) freeable += e.size;
    } else if (e.tag == TAG_DELETE) {
      freeable += e.size;
    }
  }
  compact_[segment] = freeable;
}

void Repository::log_quota() const {
  if (storage_quota_)
    logger.info("Storage quota: %s out of %s used.", format_file_size(double(storage_quota_use_)),
                format_file_size(double(storage_quota_)));
}

// Saves index, hints and integrity data under the number of the given transaction and then deletes
// the older sets. index_ is empty afterwards, so it must be loaded again before further use; the
// callers end with a rollback that clears the rest.
void Repository::write_index(std::uint32_t transaction_id) {
  platform::FileSystem& fs = platform::current_fs();
  const std::string n = std::to_string(transaction_id);
  // In append-only mode a line with number and time is added to a text file for each index
  // written, and synced before the new index appears.
  if (append_only_) {
    const std::string fn = file_path("transactions");
    platform::UniqueFd fd(fs.open(fn, O_WRONLY | O_APPEND | O_CREAT, 0666), fs);
    platform::write_all(fs, fd.get(), "transaction " + n + ", UTC time " + utc_now_text() + "\n", fn);
    fs.fsync(fd.get());
    fd.close();
  }
  const std::string hints_name = file_path("hints." + n);
  const std::string index_name = file_path("index." + n);
  const std::string integrity_name = file_path("integrity." + n);
  // Both are written under a temporary name but hashed under their final
  // one, so that they verify once renamed into place.
  const auto write_checked = [&](const std::string& final_name, const std::function<void(IntegrityCheckedFile&)>& fill) {
    IntegrityCheckedFile file(final_name + ".tmp", true, final_name);
    fill(file);
    // The class's own buffer must be flushed before fsync, which only covers what the kernel has
    // received. The integrity data is fetched after close(), when the file is complete.
    file.flush();
    fs.fsync(file.fileno());
    file.close();
    return *file.integrity_data();
  };
  const std::string hints_integrity = write_checked(hints_name, [&](IntegrityCheckedFile& file) {
    file.write(msgpack::packb(
        msgpack::Value(hints_to_msgpack(segments_, compact_, storage_quota_use_, shadow_index_))));
  });
  const std::string index_integrity = write_checked(index_name, [&](IntegrityCheckedFile& file) {
    index_->write(file);
  });
  msgpack::Map integrity;
  integrity.append_unchecked("version", 2);
  integrity.append_unchecked("hints", msgpack::Value(hints_integrity));
  integrity.append_unchecked("index", msgpack::Value(index_integrity));
  write_synced(integrity_name + ".tmp", msgpack::packb(msgpack::Value(std::move(integrity))));
  // Integrity first: an index is never newer than its integrity data.
  fs.rename(integrity_name + ".tmp", integrity_name);
  // Syncing the directory between the renames makes their order hold after a crash as well. The
  // index is renamed last because get_index_transaction_id() looks at index files alone, so it is
  // this rename that makes the new set count.
  platform::sync_dir(path_);
  fs.rename(hints_name + ".tmp", hints_name);
  fs.rename(index_name + ".tmp", index_name);
  platform::sync_dir(path_);
  // The leading dot matters: for transaction 12 the suffix ".12" keeps index.12 but not index.112.
  // Leftovers such as index.12.tmp do not end in it and are removed as well.
  const std::string suffix = "." + n;
  for (const auto& e : fs.list_dir(path_)) {
    const std::string& name = e.name;
    if (!(name.rfind("index.", 0) == 0 || name.rfind("hints.", 0) == 0 || name.rfind("integrity.", 0) == 0))
      continue;
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      continue;
    try {
      fs.unlink(file_path(name));
    } catch (const SystemError& err) {
      if (!is_missing(err)) throw;
    }
  }
  index_.reset();
}

// Applies the segments above `from`, up to and including `to`, to the index and saves the result.
// On success and on failure it ends with no index loaded and no transaction active, so callers
// have to load the state again.
void Repository::replay_segments(std::optional<std::uint32_t> from, std::uint32_t to) {
  const std::optional<bool> saved_exclusive = exclusive_;
  // A replay can be set off by a mere read under a shared lock. With the setting cleared,
  // prepare_txn() upgrades the lock instead of reporting a programming error. The old setting is
  // restored on both ways out.
  exclusive_.reset();
  try {
    // When the files of `from` are damaged, starting the transaction
    // rebuilds them by a replay of its own, up to the last commit; what is
    // left to do here starts from the base it ends up with.
    from = prepare_txn(from, false);
    auto segs = io_->segment_iterator();
    ProgressIndicatorPercent pi(static_cast<std::int64_t>(segs.size()), 1, 0, "Replaying segments %3.0f%%",
                                "repository.replay_segments");
    for (const auto& [segment, path] : segs) {
      pi.show();
      if (from && segment <= *from) continue;
      // Segments beyond `to` lie behind the last COMMIT and belong to no finished transaction.
      if (segment > to) break;
      // Entries are gathered for the whole segment first, so a read error is thrown before any
      // part of this segment has been applied.
      std::vector<SegmentEntry> entries;
      SegmentEntryIterator it = io_->iter_objects(segment, 0, false, true);
      SegmentEntry e;
      bool after_commit = false;
      while (next_committed_entry(it, e, after_commit)) entries.push_back(std::move(e));
      update_index(segment, entries, false, nullptr);
    }
    pi.finish();
    write_index(to);
  } catch (...) {
    exclusive_ = saved_exclusive;
    rollback_internal(false);
    throw;
  }
  exclusive_ = saved_exclusive;
  rollback_internal(false);
}

// Applies the entries of one segment, in log order, to the index and the books. Replay passes
// report as false and stops at an unexpected tag; check() passes true, logs the tag, sets
// error_found and goes on.
void Repository::update_index(std::uint32_t segment, const std::vector<SegmentEntry>& entries, bool report,
                              bool* error_found) {
  NSIndex& index = *index_;
  // The count is built up from zero, so whatever was recorded for this segment before does not add
  // to it.
  segments_[segment] = 0;
  for (const SegmentEntry& e : entries) {
    if (e.tag == TAG_PUT) {
      auto cur = index.find(e.key);
      // A segment compacted away after a crash has no bookkeeping left.
      if (cur && (cur->segment == segment || io_->segment_exists(cur->segment))) {
        // The superseded PUT's own size is what becomes freeable.
        std::int64_t old_size = e.size;
        // If the old entry cannot be read, the size of the new PUT is used as an estimate.
        try {
          old_size = io_->read_size(cur->segment, cur->offset, e.key);
        } catch (const IntegrityError&) {
        }
        // Suppose a key was stored in segment 3 with 100 bytes and comes again in segment 7 with
        // 120. Then segment 3 gets 100 freeable bytes and one object less, and its number goes
        // into the key's shadow list. Segment 7 gains one object, and the quota use grows by 120.
        compact_[cur->segment] += old_size;
        segments_[cur->segment] -= 1;
        shadow_index_[e.key].push_back(cur->segment);
      }
      index.set(e.key, NSIndexEntry{segment, e.offset});
      segments_[segment] += 1;
      // Superseded PUTs stay in the sum because they still take up space. It goes down only when
      // compact_segments() drops them.
      storage_quota_use_ += e.size;
    } else if (e.tag == TAG_DELETE) {
      // A DELETE for a key the index does not know has nothing to undo and is skipped.
      if (auto cur = index.find(e.key)) {
        index.remove(e.key);
        if (io_->segment_exists(cur->segment)) {
          segments_[cur->segment] -= 1;
          std::int64_t size = 0;
          try {
            size = io_->read_size(cur->segment, cur->offset, e.key);
          } catch (const IntegrityError&) {
          }
          compact_[cur->segment] += size;
          shadow_index_[e.key].push_back(cur->segment);
        }
      }
    } else if (e.tag != TAG_COMMIT) {
      const std::string msg = "Unexpected tag " + std::to_string(e.tag) + " in segment " + std::to_string(segment);
      if (!report) throw RepositoryCheckNeeded(msg);
      logger.error(msg);
      if (error_found) *error_found = true;
    }
  }
  // A segment without a current object is freeable as a whole. This overwrites the sum of single
  // entries, which can be smaller than the file.
  if (segments_[segment] == 0) compact_[segment] = static_cast<std::int64_t>(io_->segment_size(segment));
}

// Estimates what a commit will write and compares it with the free space before the COMMIT goes
// out. When space is short it undoes the transaction, or removes a repository that was only just
// created, and throws.
void Repository::check_free_space(bool compacting, double threshold) {
  // What the commit itself writes (its COMMIT, the index, hints and
  // integrity files, with room to spare) and the configured reserve.
  std::uint64_t required = 4 * index_->size() + 10 * segments_.size() + 10 * compact_.size() + 4096 +
                           COMMIT_SEGMENT_RESERVE +
                           static_cast<std::uint64_t>(std::max<std::int64_t>(additional_free_space_, 0));
  if (compacting) {
    // A compaction copies the live entries of the segments it rewrites;
    // segments are deleted once their copies are committed, and copies are
    // committed at the latest when a segment is full, so more than a
    // segment's worth is never needed at once. Segments without live data
    // need no room at all, however many there are.
    const std::uint64_t full = max_segment_size_ + MAX_OBJECT_SIZE;
    std::uint64_t compact_working_space = 0;
    for (const auto& [segment, freeable] : compact_) {
      if (!io_->segment_exists(segment)) continue;
      const auto size = static_cast<std::int64_t>(io_->segment_size(segment));
      // The same comparison as in compact_segments(), so that the same segments are counted. It is
      // written as a negated "greater than" so that 0 divided by 0, which is not a number, also
      // leads to skipping.
      if (!(static_cast<double>(freeable) / static_cast<double>(size) > threshold)) continue;
      // Only the live part gets copied: a segment of 500 bytes with 400 freeable needs room for
      // 100. When everything is freeable, nothing is added.
      if (size > freeable) compact_working_space += static_cast<std::uint64_t>(size - freeable);
      // The sum is capped at `full` below, so looking at more segments could not change the
      // result.
      if (compact_working_space >= full) break;
    }
    if (compact_working_space < full) logger.debug("check_free_space: few segments, not requiring a full free segment");
    compact_working_space = std::min(compact_working_space, full);
    logger.debug("check_free_space: calculated working space for compact as %d bytes", compact_working_space);
    required += compact_working_space;
  }
  std::uint64_t free = 0;
  try {
    free = platform::current_fs().free_space(path_).available;
  } catch (const SystemError& e) {
    // When the free space cannot be found out, the commit goes ahead. A disk that really is full
    // will show itself as a write error.
    logger.warning(std::string("Failed to check free space before committing: ") + e.what());
    return;
  }
  logger.debug("check_free_space: required bytes " + std::to_string(required) + ", free bytes " +
               std::to_string(free));
  if (free < required) {
    if (created_) {
      logger.error("Not enough free space to initialize repository at this location.");
      try {
        destroy();
      } catch (const std::exception& e) {
        logger.warning("Could not remove the new repository: %s", e.what());
      }
    } else {
      // Cleaning up removes the uncommitted entries from the log, which gives back the space this
      // transaction has used.
      rollback_internal(true);
    }
    throw RepositoryInsufficientFreeSpaceError(format_file_size(double(required)), format_file_size(double(free)));
  }
}

std::string Repository::get(const std::string& id) {
  // Ids come from outside (a remote client): one of another length names
  // no object.
  if (id.size() != ENTRY_KEY_SIZE) throw RepositoryObjectNotFound(bin_to_hex(id), path_);
  // Inside a transaction this also finds objects that were stored but not yet committed.
  NSIndex& index = ensure_index();
  auto entry = index.find(id);
  if (!entry) throw RepositoryObjectNotFound(bin_to_hex(id), path_);
  return io_->read(entry->segment, entry->offset, id);
}

// Unlike get(), this answers an unknown id with an empty result instead of an exception. The
// lookup happens now and the reading later, when the returned function is called.
std::optional<RepositoryInterface::DetachedGet> Repository::detached_get(const std::string& id) {
  if (id.size() != ENTRY_KEY_SIZE) return std::nullopt;
  NSIndex& index = ensure_index();
  auto entry = index.find(id);
  if (!entry) return std::nullopt;
  DetachedRead read = io_->detached_read(entry->segment, entry->offset, id);
  // Inside braces the elements are evaluated from left to right, so size() is called before `read`
  // is moved into the lambda. The order of the two must be kept.
  return DetachedGet{read.size(), [read = std::move(read)] { return read(); }};
}

namespace {
// Reads one object per call, so only one is held in memory by the stream at a time. It keeps a
// reference to the repository, which must therefore outlive it.
class LocalObjectStream : public ObjectStream {
 public:
  LocalObjectStream(Repository& repo, std::vector<std::string> ids) : repo_(repo), ids_(std::move(ids)) {}
  std::optional<std::string> next() override {
    if (pos_ >= ids_.size()) return std::nullopt;
    // The position moves on before get() runs. If an object is missing, the exception reaches the
    // caller and the next call continues with the following id.
    return repo_.get(ids_[pos_++]);
  }

 private:
  Repository& repo_;
  std::vector<std::string> ids_;
  std::size_t pos_ = 0;
};
}  // namespace

std::unique_ptr<ObjectStream> Repository::get_many(std::vector<std::string> ids, bool) {
  return std::make_unique<LocalObjectStream>(*this, std::move(ids));
}

// Takes an object out of the index and records that in the log; used by delete_() and by put() for
// an id that already exists. `entry` is a copy, since index_->remove(id) drops the original while
// the values are still needed.
void Repository::delete_entry(const std::string& id, NSIndexEntry entry) {
  std::uint32_t old_size = 0;
  bool old_segment_exists = true;
  try {
    // The size is read before anything is changed, so that an error thrown from here leaves the
    // index and the books as they were.
    old_size = io_->read_size(entry.segment, entry.offset, id);
  } catch (const IntegrityError&) {
    // A segment that is gone (a damaged repository) holds nothing to
    // account for, and deleting an object that was in it must still work;
    // any other damage is reported.
    if (io_->segment_exists(entry.segment)) throw;
    old_segment_exists = false;
  }
  index_->remove(id);
  if (old_segment_exists) {
    // Remembers that a dead PUT of this id still lies in that segment. compact_segments() needs
    // this to decide whether a DELETE may be dropped.
    shadow_index_[id].push_back(entry.segment);
    segments_[entry.segment] -= 1;
    compact_[entry.segment] += old_size;
  } else {
    segments_.erase(entry.segment);
    compact_.erase(entry.segment);
  }
  // Without a DELETE in the log, a later replay would bring the object back.
  auto [segment, size] = io_->write_delete(id);
  // A DELETE is never a current object, so its own size is freeable from the start.
  compact_[segment] += size;
}

void Repository::put(const std::string& id, const std::string& data, bool) {
  if (id.size() != ENTRY_KEY_SIZE) throw std::invalid_argument("object id must be 32 bytes");
  // Same as ensure_transaction(): the base is determined first and then the transaction started on
  // it.
  if (!transaction_active_) prepare_txn(get_transaction_id());
  try {
    // Replacing an object writes a DELETE for the old one and then the new PUT, in that order, so
    // that a replay ends with the new object.
    if (auto cur = index_->find(id)) delete_entry(id, *cur);
    auto [segment, offset] = io_->write_put(id, data);
    // Header included, as in update_index(), which adds the size of the whole entry. Replacing or
    // deleting an object does not lower this value; only compaction does.
    storage_quota_use_ += data.size() + ENTRY_PUT_HEADER_SIZE;
    segments_[segment] += 1;
    index_->set(id, NSIndexEntry{segment, offset});
  } catch (const SystemError&) {
    // The log refuses further writes; make sure the commit fails too.
    transaction_doomed_ = std::current_exception();
    throw;
  }
  // The object is in the log by now. Remembering the error makes commit() fail too, so that it
  // never becomes part of a committed transaction even if the caller ignores the exception.
  if (storage_quota_ && storage_quota_use_ > static_cast<std::uint64_t>(storage_quota_)) {
    transaction_doomed_ = std::make_exception_ptr(RepositoryStorageQuotaExceeded(
        format_file_size(double(storage_quota_)), format_file_size(double(storage_quota_use_))));
    std::rethrow_exception(transaction_doomed_);
  }
}

void Repository::delete_(const std::string& id, bool) {
  if (id.size() != ENTRY_KEY_SIZE) throw RepositoryObjectNotFound(bin_to_hex(id), path_);
  if (!transaction_active_) prepare_txn(get_transaction_id());
  // Tested before anything is written: deleting an unknown id is an error for the caller and
  // leaves the transaction usable.
  auto cur = index_->find(id);
  if (!cur) throw RepositoryObjectNotFound(bin_to_hex(id), path_);
  try {
    delete_entry(id, *cur);
  } catch (const SystemError&) {
    transaction_doomed_ = std::current_exception();
    throw;
  }
}

// Lists ids in the order of the index. The marker must still be in the index, otherwise there is
// no place to continue from. A limit of 0 gives an empty list here, while scan() rejects it.
std::vector<std::string> Repository::list(std::optional<std::size_t> limit, std::optional<std::string> marker) {
  NSIndex& index = ensure_index();
  std::vector<std::string> out;
  auto collect = [&](auto range) {
    for (auto item : range) {
      if (limit && out.size() >= *limit) break;
      out.emplace_back(item.key);
    }
  };
  if (marker) {
    if (marker->size() != ENTRY_KEY_SIZE || !index.peek(*marker))
      throw RepositoryObjectNotFound(bin_to_hex(*marker), path_);
    collect(index.iteritems(*marker));
  } else {
    collect(index.iteritems());
  }
  return out;
}

// Lists ids in the order in which they lie in the log. To go on, the caller passes the last id
// received as marker, whose current place says where to continue.
std::vector<std::string> Repository::scan(std::optional<std::size_t> limit, std::optional<std::string> marker) {
  if (limit && *limit < 1) throw std::invalid_argument("please use limit > 0 or limit = None");
  NSIndex& index = ensure_index();
  std::uint32_t start_segment = 0, start_offset = 0;
  if (marker) {
    if (marker->size() != ENTRY_KEY_SIZE) throw RepositoryObjectNotFound(bin_to_hex(*marker), path_);
    auto m = index.peek(*marker);
    if (!m) throw RepositoryObjectNotFound(bin_to_hex(*marker), path_);
    start_segment = m->segment;
    start_offset = m->offset;
  }
  std::vector<std::string> out;
  for (const auto& [segment, path] : io_->segment_iterator(start_segment)) {
    // Only the first segment is entered in the middle. With a marker at segment 4, offset 200,
    // reading starts there, and segment 5 is read from its beginning.
    const std::uint32_t offset = segment == start_segment ? start_offset : 0;
    try {
      SegmentEntryIterator it = io_->iter_objects(segment, offset, false, false);
      SegmentEntry e;
      while (it.next(e)) {
        // The marker was delivered by the previous call, so its own entry is skipped.
        if (marker && segment == start_segment && e.offset == start_offset) continue;
        if (e.tag != TAG_PUT) continue;
        auto cur = index.peek(e.key);
        // Old versions of an object may still be in the log. Comparing segment and offset with the
        // index picks the current one, so an id is listed once.
        if (cur && cur->segment == segment && cur->offset == e.offset) {
          out.push_back(e.key);
          if (limit && out.size() >= *limit) return out;
        }
      }
    } catch (const IntegrityError&) {
      // The rest of a damaged segment is skipped.
    }
  }
  return out;
}

std::uint64_t Repository::size() { return ensure_index().len(); }

// The length is tested first, so that an id of the wrong size neither reaches the index nor causes
// it to be loaded.
bool Repository::contains(const std::string& id) { return id.size() == ENTRY_KEY_SIZE && ensure_index().contains(id); }

void Repository::release_index() {
  // Inside a transaction the index holds uncommitted changes.
  if (!transaction_active_) index_.reset();
}

void Repository::rollback() { rollback_internal(false); }

// Forgets the transaction. segments_, compact_ and the other books keep their old content, which
// does no harm because prepare_txn() fills them anew. Without cleanup, entries already written
// stay in the log behind its last COMMIT.
void Repository::rollback_internal(bool cleanup) {
  if (cleanup && io_) io_->cleanup(io_->get_segments_transaction_id());
  index_.reset();
  transaction_active_ = false;
  transaction_doomed_ = nullptr;
}

// Finishes the transaction: checks the space, writes the COMMIT, compacts if asked and saves the
// index. The COMMIT is what counts. If the process ends before the index is saved,
// check_transaction() finds the index behind the log and replays the difference.
void Repository::commit(bool, bool compact, double threshold, bool cleanup_commits) {
  if (transaction_doomed_) {
    // Copied first, because rollback_internal() clears the member.
    std::exception_ptr doom = transaction_doomed_;
    rollback_internal(false);
    std::rethrow_exception(doom);
  }
  // A commit without earlier changes still starts a transaction and writes a COMMIT, which is how
  // compaction can be run on its own.
  if (!transaction_active_) prepare_txn(get_transaction_id());
  // Compaction deletes old segments, which append-only mode must not do, so the request is ignored
  // there.
  const bool compacting = compact && !append_only_;
  check_free_space(compacting, threshold);
  log_quota();
  const std::uint32_t segment = io_->write_commit();
  last_commit_segment_ = segment;
  // try_emplace leaves an existing count alone: the COMMIT may be in a segment that already holds
  // objects of this transaction.
  segments_.try_emplace(segment, 0);
  compact_[segment] += ENTRY_HEADER_SIZE;
  if (compacting) {
    const auto run = [&] {
      // Segments that hold nothing but a COMMIT are recognised by their size and entered as having
      // no objects, with the COMMIT as freeable. That puts them on the list compact_segments()
      // works through.
      if (cleanup_commits) {
        for (const auto& [seg, path] : io_->segment_iterator()) {
          if (io_->segment_size(seg) == COMMIT_ONLY_SEGMENT_SIZE) {
            segments_[seg] = 0;
            compact_[seg] = ENTRY_HEADER_SIZE;
          }
        }
      }
      compact_segments(threshold);
    };
    try {
      run();
    } catch (const SegmentCountMismatch&) {
      // The index drove every copy, so nothing was lost; but the hints it
      // was checked against are wrong (an index or hints file read without
      // integrity data, say). Compaction would stop here at every run:
      // rebuild both from the log and compact on fresh bookkeeping.
      logger.warning("Segment reference counts do not match the index (corrupted index or hints), rebuilding both "
                     "from the log.");
      rebuild_index_from_log();
      run();
    }
  }
  // Compaction may have written further COMMITs, so the number of the last one is used and not
  // `segment`.
  write_index(last_commit_segment_);
  rollback_internal(false);
}

void Repository::rebuild_index_from_log() {
  // Copies not yet covered by a COMMIT go; everything committed stays.
  io_->cleanup(io_->get_segments_transaction_id());
  platform::FileSystem& fs = platform::current_fs();
  for (const auto& e : fs.list_dir(path_)) {
    const std::string& name = e.name;
    if (name.rfind("index.", 0) == 0 || name.rfind("hints.", 0) == 0 || name.rfind("integrity.", 0) == 0) {
      try {
        fs.unlink(file_path(name));
      } catch (const SystemError& err) {
        if (!is_missing(err)) throw;
      }
    }
  }
  rollback_internal(false);
  // With no index file left this replays the whole log and starts on it.
  prepare_txn(get_transaction_id());
  // A COMMIT is known to exist, since commit() wrote one before it came here.
  last_commit_segment_ = *io_->get_segments_transaction_id();
}

}  // namespace vorn

// ---------------------------------------------------------------------------
// Compaction

namespace vorn {

void Repository::complete_xfer(bool intermediate, std::vector<std::uint32_t>& emptied) {
  const std::uint32_t segment = io_->write_commit(intermediate);
  last_commit_segment_ = segment;
  // The COMMIT's segment may already hold copies: keep their count.
  segments_.try_emplace(segment, 0);
  compact_[segment] += ENTRY_HEADER_SIZE;
  logger.debug("complete_xfer: wrote %scommit at segment %d", intermediate ? "intermediate " : "", segment);
  // Only now, with the copies covered by a durable COMMIT, may the
  // segments they came from go.
  delete_emptied(emptied);
  // Restarts the interval after which compact_segments() commits its copies again.
  last_xfer_ = std::chrono::steady_clock::now();
}

// May only be called when the copies taken from these segments are covered by a COMMIT, because
// the files are gone afterwards. The list is emptied so that the caller can go on filling it.
void Repository::delete_emptied(std::vector<std::uint32_t>& emptied) {
  for (std::uint32_t s : emptied) {
    logger.debug("complete_xfer: deleting unused segment %d", s);
    auto it = segments_.find(s);
    if (it != segments_.end()) {
      // A segment that still counts objects must not be deleted, as those objects would be lost.
      if (it->second != 0) throw Error("Corrupted segment reference count - corrupted index or hints");
      segments_.erase(it);
    }
    io_->delete_segment(s);
    compact_.erase(s);
  }
  emptied.clear();
}

// Copies the entries still needed out of segments with enough freeable space and then deletes
// those segments. index_ and the books follow each copy, but source segments are deleted only once
// the copies are committed.
void Repository::compact_segments(double threshold) {
  if (compact_.empty()) {
    logger.debug("nothing to do: compact empty");
    return;
  }
  const std::uint64_t quota_use_before = storage_quota_use_;
  // The index on disk still belongs to the transaction before this commit. DELETEs in later
  // segments are not yet reflected in it, which matters further down.
  const std::optional<std::uint32_t> index_transaction_id = get_index_transaction_id();
  std::vector<std::uint32_t> emptied;
  logger.debug("Compaction started (threshold is %i%%).", static_cast<int>(threshold * 100));
  ProgressIndicatorPercent pi(static_cast<std::int64_t>(compact_.size()), 1, 0, "Compacting segments %3.0f%%",
                              "repository.compact_segments");
  NSIndex& index = *index_;
  last_xfer_ = std::chrono::steady_clock::now();
  // Work on a snapshot: copies add new entries to compact_ as we go.
  const std::vector<std::pair<std::uint32_t, std::int64_t>> candidates(compact_.begin(), compact_.end());
  for (const auto& [segment, freeable_bytes] : candidates) {
    pi.show();
    if (segment >= io_->segment() && io_->offset() != 0) continue;  // the segment being written
    if (!io_->segment_exists(segment)) {
      logger.warning("segment %d not found, but listed in compaction data", segment);
      compact_.erase(segment);
      continue;
    }
    const std::uint64_t segment_size = io_->segment_size(segment);
    // With 60 of 100 bytes freeable the ratio is 0.6, and a threshold of 0.1 selects the segment.
    // A ratio equal to the threshold does not.
    const double ratio = static_cast<double>(freeable_bytes) / static_cast<double>(segment_size);
    if (!(ratio > threshold)) {
      logger.debug("not compacting segment %d (maybe freeable: %2.2f%% [%d bytes])", segment, ratio * 100,
                   freeable_bytes);
      continue;
    }
    logger.debug("compacting segment %d with usage count %d (maybe freeable: %2.2f%% [%d bytes])", segment,
                 segments_[segment], ratio * 100, freeable_bytes);
    SegmentEntryIterator it = io_->iter_objects(segment, 0, true, true);
    SegmentEntry e;
    bool after_commit = false;
    while (next_committed_entry(it, e, after_commit)) {
      // Old COMMITs are not copied; complete_xfer() writes new ones for the copies.
      if (e.tag == TAG_COMMIT) continue;
      if (e.tag == TAG_PUT) {
        auto cur = index.peek(e.key);
        if (cur && cur->segment == segment && cur->offset == e.offset) {
          std::pair<std::uint32_t, std::uint32_t> loc;
          try {
            // With true as last argument a full segment is reported instead of being followed by a
            // new one. That gives the chance to commit the copies and delete the emptied segments
            // first, which limits the extra space as check_free_space() assumes.
            loc = io_->write_put(e.key, e.data, true);
          } catch (const SegmentFull&) {
            complete_xfer(true, emptied);
            loc = io_->write_put(e.key, e.data);
          }
          index.set(e.key, NSIndexEntry{loc.first, loc.second});
          segments_[loc.first] += 1;
          segments_[segment] -= 1;
        } else {
          // Superseded: dropped.
          auto sh = shadow_index_.find(e.key);
          if (sh != shadow_index_.end()) {
            auto& list = sh->second;
            // The dead PUT vanishes with this segment, so one mention of the segment is taken off
            // the key's shadow list.
            auto pos = std::find(list.begin(), list.end(), segment);
            if (pos != list.end()) list.erase(pos);
          }
          // The subtraction is limited to the current value, because the unsigned counter would
          // otherwise wrap around if the hints held too small a number.
          storage_quota_use_ -= std::min<std::uint64_t>(storage_quota_use_, e.data.size() + ENTRY_PUT_HEADER_SIZE);
        }
      } else if (e.tag == TAG_DELETE) {
        if (index.peek(e.key)) continue;  // stored again later: dropped
        auto sh = shadow_index_.find(e.key);
        const bool key_not_in_shadow_index = sh == shadow_index_.end();
        // A key without a shadow list is an unknown case, so an older PUT is assumed to exist and
        // the DELETE is kept.
        bool shadowed_put_exists = key_not_in_shadow_index;
        if (!key_not_in_shadow_index) {
          // The DELETE is needed as long as a dead PUT of the key lies in an earlier segment,
          // since a replay would revive the object. With the PUT in segment 3 and the DELETE in
          // segment 7, the list holding 3 keeps the DELETE. Once segment 3 is compacted the list
          // is empty, and the DELETE can go if it is stable.
          for (auto s : sh->second)
            if (s < segment) shadowed_put_exists = true;
        }
        // A DELETE newer than the saved index must stay: should that index be used as the base of
        // a replay, it still contains the object, and only the DELETE takes it out.
        const bool del_is_not_stable = !index_transaction_id || segment > *index_transaction_id;
        if (shadowed_put_exists || del_is_not_stable) {
          std::pair<std::uint32_t, std::uint32_t> loc;
          try {
            loc = io_->write_delete(e.key, true);
          } catch (const SegmentFull&) {
            complete_xfer(true, emptied);
            loc = io_->write_delete(e.key);
          }
          compact_[loc.first] += loc.second;
        } else {
          std::string shadow_text = "None";
          if (!key_not_in_shadow_index) {
            shadow_text = "[";
            for (std::size_t i = 0; i < sh->second.size(); ++i)
              shadow_text += (i ? ", " : "") + std::to_string(sh->second[i]);
            shadow_text += "]";
          }
          logger.debug("dropping DEL for id %s - seg %d, iti %r, knisi %r, spe %r, dins %r, si %r", bin_to_hex(e.key),
                       segment, opt_text(index_transaction_id), key_not_in_shadow_index ? "True" : "False",
                       shadowed_put_exists ? "True" : "False", del_is_not_stable ? "True" : "False", shadow_text);
          if (!key_not_in_shadow_index && sh->second.empty()) shadow_index_.erase(sh);
        }
      }
    }
    // All current objects have moved away by now, so the count has to be zero. If it is not,
    // stopping here keeps the segment from being deleted.
    if (segments_[segment] != 0) throw SegmentCountMismatch();
    emptied.push_back(segment);
    // Keep what is freed so far, so that an interrupted run (a time limit,
    // a killed job) still frees space: with no copy waiting for a COMMIT,
    // the last COMMIT covers everything and the emptied segments can go at
    // once; copies get an intermediate COMMIT now and then.
    if (io_->offset() == 0) {
      delete_emptied(emptied);
    } else if (std::chrono::steady_clock::now() - last_xfer_ >= compact_commit_interval_) {
      complete_xfer(true, emptied);
    }
  }
  pi.finish();
  // Written even if no segment was compacted; it covers the last copies and lets the segments
  // still waiting be deleted.
  complete_xfer(false, emptied);
  io_->clear_empty_dirs();
  // The difference is limited to 0 so that the unsigned subtraction cannot wrap around.
  const std::uint64_t freed = quota_use_before > storage_quota_use_ ? quota_use_before - storage_quota_use_ : 0;
  logger.info("compaction freed about %s repository space.", format_file_size(double(freed)));
  logger.debug("compaction completed.");
}

// ---------------------------------------------------------------------------
// Check and repair

bool Repository::check(bool repair, bool, int max_duration) {
  // Reads the segments up to the last transaction. A full check rebuilds index and counts from
  // them and then compares the result with the saved ones, or saves it when repairing. A nonzero
  // max_duration makes the check partial: segments are read until the time is up, and the index is
  // not compared.
  if (repair && append_only_) throw Error(path_ + " is in append-only mode");
  const bool partial = max_duration != 0;
  const char* mode = partial ? "partial" : "full";
  logger.info("Starting repository check");
  bool error_found = false;
  auto report_error = [&](const std::string& msg) {
    error_found = true;
    logger.error(msg);
  };

  std::optional<std::uint32_t> transaction_id;
  std::optional<NSIndex> current_index;
  try {
    transaction_id = get_transaction_id();
    current_index = open_index(transaction_id, false);
    logger.debug("Read committed index of transaction %s", opt_text(transaction_id));
  } catch (const std::exception& e) {
    logger.debug("Failed to read committed index (%s)", e.what());
    // With the index unusable the transaction is taken from the log. The next steps fall back to
    // the name of an index file and then to the latest segment, so that a repository without a
    // COMMIT can still be checked.
    current_index.reset();
    transaction_id = io_->get_segments_transaction_id();
  }
  if (!transaction_id) {
    logger.debug("No segments transaction found");
    transaction_id = get_index_transaction_id();
  }
  if (!transaction_id) {
    logger.debug("No index transaction found, trying latest segment");
    transaction_id = io_->get_latest_segment();
  }
  if (!transaction_id) {
    report_error("This repository contains no valid data.");
    return false;
  }
  if (repair) io_->cleanup(transaction_id);
  const std::optional<std::uint32_t> segments_transaction_id = io_->get_segments_transaction_id();
  logger.debug("Segment transaction is    %s", opt_text(segments_transaction_id));
  logger.debug("Determined transaction is %s", opt_text(transaction_id));
  // Starts from an empty index and empty books without cleaning up the log, so that update_index()
  // below rebuilds everything from the segments alone.
  prepare_txn(std::nullopt, false);
  auto segs = io_->segment_iterator();
  logger.debug("Found %d segments", segs.size());

  std::int64_t last_segment_checked = -1;
  if (partial) {
    // Resumes where the last partial check stopped: a stored 41 means that segment 42 comes next.
    // A value that is not a number starts again from the beginning.
    if (auto v = config_.get("repository", "last_segment_checked")) {
      try {
        last_segment_checked = std::stoll(*v);
      } catch (const std::logic_error&) {
        last_segment_checked = -1;
      }
    }
    logger.info("skipping to segments >= %d", last_segment_checked + 1);
  } else if (config_.remove("repository", "last_segment_checked")) {
    // Written only when there is something to remove: a check must work
    // on a full file system.
    save_config(path_, config_);
  }

  ProgressIndicatorPercent pi(static_cast<std::int64_t>(segs.size()), 0.1, 0, "Checking segments %3.1f%%",
                              "repository.check");
  const auto t_start = std::chrono::steady_clock::now();
  std::int64_t segment = -1;
  bool stopped_early = false;
  std::set<std::uint32_t> damaged_segments;
  for (const auto& segment_file : segs) {
    const std::uint32_t seg = segment_file.first;
    const std::string& path = segment_file.second;
    pi.show();
    // The signed 64-bit comparison lets -1 mean that nothing was checked yet, so that segment 0 is
    // included.
    if (static_cast<std::int64_t>(seg) <= last_segment_checked) continue;
    if (seg > *transaction_id) continue;
    segment = seg;
    logger.debug("checking segment file %s...", path);
    std::vector<SegmentEntry> entries;
    auto read_entries = [&] {
      entries.clear();
      entries = io_->read_checked_entries(seg);
    };
    try {
      read_entries();
    } catch (const IntegrityError& err) {
      report_error(err.what());
      // Without repair the damaged segment goes on with no entries, and its objects are then
      // missing from the rebuilt index. It is remembered so that its wrong object count is not
      // reported a second time below.
      entries.clear();
      damaged_segments.insert(seg);
      if (repair) {
        io_->recover_segment(seg, path);
        // Reads the segment again after the recovery. An error in this second read is not caught
        // here and ends the check.
        read_entries();
      }
    }
    if (!partial) {
      // The time is tested only after a segment has been read, so even a very short partial check
      // gets at least one segment further.
      update_index(seg, entries, true, &error_found);
    } else if (std::chrono::steady_clock::now() - t_start > std::chrono::seconds(max_duration)) {
      logger.info("finished partial segment check, last segment checked is %d", seg);
      config_.set("repository", "last_segment_checked", std::to_string(seg));
      save_config(path_, config_);
      stopped_early = true;
      break;
    }
  }
  pi.finish();
  if (!stopped_early) {
    logger.info("finished segment check at segment %d", segment);
    // The whole range is done, so the next partial check starts again from the first segment.
    if (config_.remove("repository", "last_segment_checked")) save_config(path_, config_);
  }

  if (repair && !segments_transaction_id) {
    report_error("Adding commit tag to segment " + std::to_string(*transaction_id));
    // The whole segment directory may be gone; the commit needs it back.
    if (!exists(io_->data_dir())) {
      platform::current_fs().mkdir(io_->data_dir(), 0777);
      platform::sync_dir(path_);
    }
    // The log has entries but no COMMIT. One is written to a new segment directly behind the
    // determined transaction, which makes everything before it count as committed.
    io_->set_segment(*transaction_id + 1);
    last_commit_segment_ = io_->write_commit();
  }

  if (!partial) {
    logger.info("Starting repository index check");
    // index_ was rebuilt from the segments, and current_index is what was saved. The comparison is
    // made only without repair, because a repair simply saves the rebuilt one.
    if (!repair && current_index) {
      NSIndex& rebuilt = *index_;
      if (rebuilt.len() != current_index->len()) {
        report_error("Index object count mismatch.");
        logger.error("committed index: %d objects", current_index->len());
        logger.error("rebuilt index:   %d objects", rebuilt.len());
      } else {
        logger.info("Index object count match.");
      }
      auto show = [](const std::optional<NSIndexEntry>& v) {
        return v ? "(" + std::to_string(v->segment) + ", " + std::to_string(v->offset) + ")"
                 : std::string("<not found>");
      };
      const char* line_format = "ID: %-64s rebuilt index: %-16s committed index: %-16s";
      for (auto item : rebuilt.iteritems()) {
        auto other = current_index->peek(item.key);
        if (!other || !(*other == item.value)) {
          error_found = true;
          logger.error(line_format, bin_to_hex(item.key), show(item.value), show(other));
        }
      }
      // The first loop finds ids that are missing or different in the saved index. This one finds
      // ids that only the saved index has.
      for (auto item : current_index->iteritems()) {
        if (!rebuilt.peek(item.key)) {
          error_found = true;
          logger.error(line_format, bin_to_hex(item.key), show(std::nullopt), show(item.value));
        }
      }
      // Wrong object counts in the hints make compaction stop; the
      // rebuilt counts tell whether they can be trusted.
      if (auto committed = committed_segment_counts(*transaction_id)) {
        std::map<std::uint32_t, std::pair<std::int64_t, std::int64_t>> differ;  // committed, rebuilt
        for (const auto& [seg, count] : *committed) {
          auto it = segments_.find(seg);
          // A segment absent from one side counts as having 0 objects there, so an entry of 0 on
          // one side and none on the other is no difference.
          const std::int64_t rebuilt_count = it == segments_.end() ? 0 : it->second;
          if (count != rebuilt_count) differ[seg] = {count, rebuilt_count};
        }
        for (const auto& [seg, count] : segments_)
          if (count != 0 && !committed->count(seg)) differ[seg] = {0, count};
        for (const auto& [seg, counts] : differ) {
          // Bookkeeping of a segment that is gone, or that is damaged and
          // reported already.
          if (!io_->segment_exists(seg) || damaged_segments.count(seg)) continue;
          report_error("Segment " + std::to_string(seg) + " holds " + std::to_string(counts.second) +
                       " current objects, but the hints of transaction " + std::to_string(*transaction_id) +
                       " count " + std::to_string(counts.first) + ".");
        }
      }
    } else if (repair) {
      auto tid = io_->get_segments_transaction_id();
      if (tid) write_index(*tid);
    }
  }
  // Drops the rebuilt index and the transaction state; later calls load the saved files again.
  rollback_internal(false);
  if (error_found) {
    if (repair) {
      logger.info("Finished %s repository check, errors found and repaired.", mode);
    } else {
      logger.error("Finished %s repository check, errors found.", mode);
    }
  } else {
    logger.info("Finished %s repository check, no problems found.", mode);
  }
  // After a repair the result is true even if errors were found. Without one it is true only if
  // there were none.
  return !error_found || repair;
}

// Reads only the object counts from the saved hints, leaving segments_ with the rebuilt ones for
// comparison. Unlike load_hints() it neither deletes nor rebuilds files: if they cannot be read,
// the caller skips the comparison.
std::optional<std::map<std::uint32_t, std::int64_t>> Repository::committed_segment_counts(
    std::uint32_t transaction_id) {
  try {
    IntegrityCheckedFile file(file_path("hints." + std::to_string(transaction_id)), false, std::nullopt, nullptr,
                              integrity_data_of(transaction_id, "hints"));
    const std::string raw = file.read_to_end();
    file.close();
    const msgpack::Value hints = msgpack::unpackb(raw);
    std::map<std::uint32_t, std::int64_t> counts;
    for (const auto& [k, v] : hints.at("segments").as_map()) counts[k.as_integer<std::uint32_t>()] = v.as_int();
    return counts;
  } catch (const std::exception& e) {
    logger.debug("Failed to read committed hints (%s)", e.what());
    return std::nullopt;
  }
}

// Hands raw log entries to the callback, whether or not they are committed or current, without
// using the index or a transaction. The callback stops the scan by returning false. With a segment
// given, only that one is read.
void Repository::scan_low_level(const std::function<bool(const LowLevelEntry&)>& fn,
                                std::optional<std::uint32_t> segment, std::optional<std::uint32_t> offset) {
  for (const auto& [seg, path] : io_->segment_iterator(segment)) {
    if (segment && seg > *segment) break;
    try {
      SegmentEntryIterator it = io_->iter_objects(seg, 0, true, true);
      SegmentEntry e;
      while (it.next(e)) {
        if (offset && e.offset > *offset) break;
        // Key and data are moved out of `e` to avoid copying large objects; the next call of
        // it.next() fills it again.
        LowLevelEntry out{std::move(e.key), std::move(e.data), e.tag, seg, e.offset};
        if (!fn(out)) return;
      }
    } catch (const IntegrityError& err) {
      // A damaged segment ends only its own loop, and the scan goes on with the next one. Entries
      // read before the damage have already been delivered.
      logger.error("Segment %d (%s) has IntegrityError(s) [%s] - skipping.", seg, path, err.what());
    }
  }
}

}  // namespace vorn
