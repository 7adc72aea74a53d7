// Checks that the repository a client talks to is the one it knew.
//
// Per repository id the client keeps a record in its security directory
// (get_security_dir()/ID-HEX, which survives deleting the cache):
//   "key-type"            TYPE of the repository's key, decimal
//   "location"            canonical location at the last access
//   "manifest-timestamp"  timestamp of the newest manifest seen
//   "tam_required", "nonce" (kept by the key and nonce code)
// The repository counts as known when the first three exist.
//
// Every access is checked against that record and against the cache's
// configuration (previous_location, key_type, timestamp):
//   - an unencrypted repository never seen before is only used after the
//     user agreed (VORN_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK answers);
//   - a known repository under a new location asks the user
//     (VORN_RELOCATED_REPO_ACCESS_IS_OK answers);
//   - a changed key type is refused (CacheEncryptionMethodMismatch);
//   - a manifest older than the newest one seen is refused
//     (CacheRepositoryReplay; CacheRepositoryIDNotUnique for the plaintext
//     kind, which has no key that could tell copies apart).
// A refused check leaves the record as it was: the new location agreed to
// is only written once every check passed.
//
// All file writes are atomic (SaveFile). One thread.
#pragma once

#include <optional>
#include <string>

namespace vorn {

class CacheConfig;
class KeyBase;
class Manifest;
class RepositoryInterface;

class SecurityManager {
 public:
  // The record of `repository` (its directory is created when missing).
  explicit SecurityManager(const RepositoryInterface& repository);

  const std::string& dir() const { return dir_; }
  // The three files "key-type", "location" and "manifest-timestamp" exist.
  bool known() const;
  // "key-type" holds the key's TYPE (false when unreadable or missing).
  bool key_matches(const KeyBase& key) const;
  // Records the current canonical location, the key type and the
  // manifest's timestamp.
  void save(const Manifest& manifest, const KeyBase& key);

  // Every check, in the order: unknown unencrypted repository, location,
  // key type, replay; then an unknown repository is recorded. With
  // `cache_config` the checks use that (open) configuration; otherwise the
  // repository's cache configuration is opened (taking the cache lock,
  // `lock_wait` seconds, absent: for ever) when it exists.
  void assert_secure(const Manifest& manifest, const KeyBase& key, CacheConfig* cache_config = nullptr,
                     bool warn_if_unencrypted = true, std::optional<double> lock_wait = std::nullopt);
  // For a key that is not logically encrypted and a repository not known:
  // with `warn_if_unencrypted` asks whether to go on (CacheInitAbortedError
  // on no); when allowed, records the repository.
  void assert_access_unknown(bool warn_if_unencrypted, const Manifest& manifest, const KeyBase& key);

  // Deletes the security directory of `repository` (or `path`); a missing
  // one is fine.
  static void destroy(const RepositoryInterface& repository, std::optional<std::string> path = std::nullopt);

 private:
  // The location check; true when the user agreed to a new location that
  // must be recorded once the remaining checks pass.
  bool check_location(CacheConfig* cache_config);
  void record_location(CacheConfig* cache_config);
  void check_key_type(const KeyBase& key, CacheConfig* cache_config);
  void check_no_replay(const Manifest& manifest, const KeyBase& key, CacheConfig* cache_config);
  void run_checks(const Manifest& manifest, const KeyBase& key, CacheConfig* cache_config);

  const RepositoryInterface& repository_;
  std::string dir_;
  std::string location_;  // canonical location of this access
};

// The command frame's check after a manifest was loaded: a SecurityManager
// of `repository` runs assert_secure with the manifest's key.
void assert_secure(const RepositoryInterface& repository, const Manifest& manifest,
                   std::optional<double> lock_wait = std::nullopt);

// Whether a previous location read from a cache configuration names the
// same repository as `current`: equal, or the older remote form
// "ssh://HOST/~/PATH" of the current "ssh://HOST/./PATH".
bool same_location(const std::string& previous, const std::string& current);

}  // namespace vorn
