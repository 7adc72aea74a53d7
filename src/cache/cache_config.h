// The cache's configuration file "config": ties a cache directory to one
// repository and one manifest state, records the features it was built
// with, and carries the integrity data of "chunks" and the files cache.
//
// INI text without value interpolation:
//   [cache]      version (1), repository (hex id), manifest (hex id, empty
//                until synced), timestamp, key_type, ignored_features,
//                mandatory_features (comma-separated), previous_location
//   [integrity]  manifest (the manifest id the data below belong to),
//                "chunks", the files cache's name: integrity data
//
// Holding a CacheConfig open holds the cache lock (exclusive), from open()
// to close() (or destruction).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "helpers/errors.h"

namespace vorn {

class Lock;

// The configuration file is missing or holds no cache configuration at all
// (text that is no INI, no "cache" section, a key type that is no number),
// as opposed to a configuration of another cache version.
class CacheConfigUnreadable : public Error {
 public:
  using Error::Error;
};

class CacheConfig {
 public:
  // `repository_id`: the 32-byte id. `path`: the cache directory.
  // `lock_wait`: seconds to wait for the cache lock (absent: for ever).
  CacheConfig(std::string repository_id, std::string path, std::optional<double> lock_wait = std::nullopt);
  ~CacheConfig();
  CacheConfig(const CacheConfig&) = delete;
  CacheConfig& operator=(const CacheConfig&) = delete;

  const std::string& config_path() const { return config_path_; }
  bool exists() const;

  // Writes a new configuration (version 1, the repository id, empty
  // manifest, an integrity section with an empty manifest) durably.
  void create();

  // Takes the cache lock, then load(). On any error the lock is released
  // before the error propagates. LockTimeout when another process holds it
  // beyond lock_wait.
  void open();
  // open(), except that a configuration file that is missing or unreadable
  // (CacheConfigUnreadable) is reported as a warning and replaced by a new
  // one (create()) while the lock is held. False when it was replaced: the
  // cache contents then belong to no known state and must be discarded.
  bool open_replacing_unreadable();
  // Reads the file. Error "%s has unexpected cache version %d (wanted: %d).";
  // CacheConfigUnreadable "%s does not look like a Vorn cache." for a
  // missing file and for text that is no cache configuration. Integrity data recorded for another manifest are dropped with a
  // warning. previous_location is read and the current location (when one
  // was set) takes its place for the next save.
  void load();
  // Writes the file atomically and durably. With `manifest_id` and
  // `timestamp` given they are recorded first (a commit); `key_type` too.
  void save(const std::optional<std::string>& manifest_id = std::nullopt,
            const std::optional<std::string>& timestamp = std::nullopt,
            std::optional<int> key_type = std::nullopt);
  // Releases the lock (idempotent, never throws).
  void close() noexcept;
  bool is_open() const { return lock_ != nullptr; }

  // Fields (hex ids as text).
  std::string id;                       // repository id, hex
  std::string manifest_id;              // hex, empty until synced
  std::optional<std::string> timestamp;
  std::optional<int> key_type;
  std::set<std::string> ignored_features;
  std::set<std::string> mandatory_features;
  // Integrity data by file name ("chunks", the files cache's name).
  std::map<std::string, std::string> integrity;
  // The location recorded at the last open (read by the security checks).
  std::optional<std::string> previous_location;
  // The canonical location of this open; saved as previous_location.
  std::optional<std::string> current_location;

 private:
  void acquire_lock();

  std::string path_;
  std::string config_path_;
  std::optional<double> lock_wait_;
  std::unique_ptr<Lock> lock_;
};

// Splits "a, b,,c" into {"a", "b", "c"}: at commas, surrounding blanks
// removed, empty items dropped.
std::set<std::string> parse_feature_list(const std::string& text);
std::string format_feature_list(const std::set<std::string>& features);

}  // namespace vorn
