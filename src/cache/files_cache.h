// The files cache: for every regular file backed up recently, enough of its
// status to recognize it as unchanged on the next run and reuse its chunk
// list without reading the file.
//
// Keys are the 32-byte `id_hash` of the file's absolute path (so no path is
// stored in clear); values are packed FileCacheEntry records, kept packed in
// memory to save space. A key of another length is refused
// (std::invalid_argument): it could not be saved.
//
// File format: a concatenation of packed pairs [path hash, entry] with no
// header, written and read through an integrity-checked file.
//
// Mode letters (`cache_mode`, sorted): c compare ctime, m compare mtime,
// s compare size, i compare inode, r always rechunk, d files cache disabled.
//
// Debug and warning messages go to the logger "vorn.debug.files_cache"
// (lookups, updates, saving) and "vorn.cache" (load failures).
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

// The files cache TTL when VORN_FILES_CACHE_TTL is not set.
inline constexpr std::int64_t FILES_CACHE_TTL_DEFAULT = 20;
// The newest cmtime when nothing was memorized in a run.
inline constexpr std::int64_t NO_NEWEST_CMTIME = std::numeric_limits<std::int64_t>::max();
// Read size when loading the files cache.
inline constexpr std::size_t FILES_CACHE_READ_SIZE = 65536;

// One remembered file.
struct FileCacheEntry {
  // Backup runs since the file was last seen unchanged or stored (0: this run).
  std::uint64_t age = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  // ctime or mtime in nanoseconds (see memorize).
  std::int64_t cmtime = 0;
  std::vector<std::string> chunk_ids;

  bool operator==(const FileCacheEntry&) const = default;

  // A list of five; cmtime wider than 63 bits would go out as a byte string
  // (it never is: it is an int64).
  std::string pack() const;
  // UnpackException / msgpack::TypeError for bytes that are not such a list
  // (wrong length, wrong types, chunk ids that are not 32 bytes).
  static FileCacheEntry unpack(std::string_view packed);
};

// The files cache file name: "files", or "files." + VORN_FILES_CACHE_SUFFIX
// when that is set and not empty. The suffix names a file inside the cache
// directory: one containing "/" is refused with Error
// "VORN_FILES_CACHE_SUFFIX must not contain "/", got 'TEXT'".
std::string files_cache_name();
// Whether a directory entry is a files cache copy ("files" or "files.*").
bool is_files_cache_name(std::string_view name);
// VORN_FILES_CACHE_TTL (default 20). Error "VORN_FILES_CACHE_TTL must be an
// integer of 0 or more, got 'TEXT'" for other text and negative numbers, so
// a typo is reported when the cache is opened, not after a backup when the
// cache is committed.
std::int64_t files_cache_ttl();
// Both variables above checked at once, by the program's start before any
// command opens a repository.
void check_files_cache_environment();

// Result of a lookup: whether an entry was found, and the chunk ids when
// the file is unchanged.
struct FileLookup {
  bool known = false;
  std::optional<std::vector<std::string>> chunk_ids;
  bool operator==(const FileLookup&) const = default;
};

// Computes the path hash from the path bytes (the key's id_hash). Only
// called when the files cache is actually consulted.
using PathHasher = std::function<std::string(std::string_view)>;

class FilesCache {
 public:
  FilesCache() = default;

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear();

  // The entry for a path hash, if any.
  std::optional<FileCacheEntry> get(const std::string& path_hash) const;
  // Stores an entry (no cmtime bookkeeping: see memorize).
  void put(const std::string& path_hash, const FileCacheEntry& entry);

  // Replaces the contents by the file at `path` (read in pieces of
  // FILES_CACHE_READ_SIZE bytes, verified against `integrity_data` when
  // given), every entry one run older. Never throws for a bad file: on
  // failure the cache is left empty and two warnings are logged (which
  // problem, then "Continuing without files cache - expect lower
  // performance."). A missing file for which integrity data were recorded
  // (a commit wrote it) was lost: the same two warnings ("The files cache
  // can't be read."). A missing file without recorded integrity data was
  // never written under this name, the normal state after changing
  // VORN_FILES_CACHE_SUFFIX: an empty files cache and a debug line.
  // Returns false when the file was unusable.
  bool load(const std::string& path, const std::optional<std::string>& integrity_data);

  // Writes the entries worth keeping to `path` atomically and durably and
  // returns the file's integrity data (the hashed file name is the last
  // component of `path`). Kept: age 0 with cmtime below the run's newest
  // cmtime, and ages 1 .. ttl-1. Throws SystemError on I/O failure (the old
  // file stays).
  std::string save(const std::string& path, std::int64_t ttl) const;

  // Lookup (see the mode letters above). A found, unchanged entry gets age
  // 0 and the current inode. Only regular files are looked up.
  FileLookup known_and_unchanged(std::string_view hashed_path, const PathHasher& path_hash, const struct stat& st,
                                 std::string_view cache_mode);
  // Remembers a regular file just stored (nothing for other types or mode
  // "d"), and raises the run's newest cmtime.
  void memorize(std::string_view hashed_path, const PathHasher& path_hash, const struct stat& st,
                const std::vector<std::string>& chunk_ids, std::string_view cache_mode);
  // The same with the ids given by position (`count` of them), so that a
  // caller holding them in another form need not copy them all.
  using IdAt = std::function<std::string_view(std::size_t i)>;
  void memorize(std::string_view hashed_path, const PathHasher& path_hash, const struct stat& st,
                std::size_t count, const IdAt& id_at, std::string_view cache_mode);

  // Newest cmtime memorized in this run (NO_NEWEST_CMTIME when none).
  std::int64_t newest_cmtime() const { return newest_cmtime_.value_or(NO_NEWEST_CMTIME); }
  void reset_newest_cmtime() { newest_cmtime_.reset(); }

 private:
  // An open-addressing table (linear probing, nothing is ever removed but
  // by clear()): one lookup of an unchanged file touches the slot and the
  // packed entry, which matters when a run looks up millions of files.
  // A packed entry in one allocation: its length, then its bytes.
  class Packed {
   public:
    Packed() = default;
    Packed(Packed&&) noexcept = default;
    Packed& operator=(Packed&&) noexcept = default;
    Packed(const Packed& other) {
      if (!other.empty()) assign(other.view());
    }
    Packed& operator=(const Packed& other) {
      if (this != &other) {
        if (other.empty()) p_.reset();
        else assign(other.view());
      }
      return *this;
    }
    bool empty() const { return !p_; }
    std::string_view view() const {
      std::uint64_t n;
      std::memcpy(&n, p_.get(), sizeof n);
      return {p_.get() + sizeof n, static_cast<std::size_t>(n)};
    }
    char* bytes() { return p_.get() + sizeof(std::uint64_t); }
    void assign(std::string_view b) {
      auto p = std::make_unique_for_overwrite<char[]>(sizeof(std::uint64_t) + b.size());
      const std::uint64_t n = b.size();
      std::memcpy(p.get(), &n, sizeof n);
      if (!b.empty()) std::memcpy(p.get() + sizeof n, b.data(), b.size());
      p_ = std::move(p);
    }

   private:
    std::unique_ptr<char[]> p_;
  };
  struct Slot {
    std::array<char, 32> key{};
    Packed packed;  // empty: a free slot (a packed entry never is)
  };
  // The slot holding `key`, or the free slot where it belongs.
  Slot& slot_of(std::string_view key);
  const Slot* find(std::string_view key) const;
  // Stores `packed` under `key`.
  void store(std::string_view key, std::string_view packed);
  void grow();

  std::vector<Slot> slots_;  // a power of two in size, or empty
  std::size_t count_ = 0;
  std::optional<std::int64_t> newest_cmtime_;
};

}  // namespace vorn
