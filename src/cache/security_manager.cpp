/*
 * Remembers, in three small text files per repository, where it was last seen, which key type it
 * used and how new its manifest was, and refuses access when a later opening contradicts that
 * record or the cache configuration's own copy. assert_secure drives the sequence: the question
 * about unknown unencrypted repositories, then run_checks, then a first save if no complete record
 * exists yet. A refusal leaves as an exception, so a normal return means access may go on. The
 * record and the cache configuration are two sources for the same facts, and either may be absent.
 */
#include "cache/security_manager.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "cache/cache.h"
#include "cache/cache_config.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/fs.h"
#include "helpers/manifest.h"
#include "helpers/parseformat/location.h"
#include "helpers/yes.h"
#include "logger.h"
#include "platform/durable.h"
#include "platform/fsio.h"
#include "repository/interface.h"

namespace vorn {

namespace {

// Created on first use rather than during static initialization.
const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.cache");
  return l;
}

std::string join(const std::string& a, const std::string& b) { return a + "/" + b; }

// The whole file; nullopt when it does not exist. Other errors propagate.
std::optional<std::string> read_text(const std::string& path) {
  auto& fs = platform::current_fs();
  int fd;
  try {
    fd = fs.open(path, O_RDONLY);
  } catch (const SystemError& e) {
    if (e.errnum() == ENOENT) return std::nullopt;
    throw;
  }
  platform::UniqueFd in(fd, fs);
  std::string out;
  for (;;) {
    std::string piece = platform::read_full(fs, in.get(), 65536, path);
    out += piece;
    // A short piece marks the end of the file: 70000 bytes arrive as 65536 and then 4464. A file
    // of exactly 65536 bytes needs one more round, which adds an empty piece.
    if (piece.size() < 65536) break;
  }
  return out;
}

void write_text(const std::string& path, std::string_view text) {
  platform::SaveFile out(path);
  out.write(text);
  out.commit();
}

// Every SystemError counts as absent, not just ENOENT, so a file that cannot be examined makes
// known() false.
bool file_exists(const std::string& path) {
  try {
    platform::current_fs().stat(path, false);
    return true;
  } catch (const SystemError&) {
    return false;
  }
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  const auto e = s.find_last_not_of(" \t\r\n");
  // Text of only whitespace has no first character to keep, and substr would throw for npos, so it
  // becomes empty. For " 2\n" both positions are 1 and the result is "2".
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// A yes/no question without retry, default no.
bool ask(const std::string& msg, const char* env_var) {
  YesOptions o;
  o.msg = msg;
  o.false_msg = "Aborting.";
  o.invalid_msg = "Invalid answer, aborting.";
  o.retry = false;
  o.default_answer = false;
  o.env_var_override = std::string(env_var);
  return yes(o);
}

}  // namespace

// Identical text matches before any parsing. Otherwise only one direction is accepted: with equal
// user, host and port, a previous path "/~/repo" matches a current "/./repo", because both leave
// "repo" after three characters. Text that cannot be parsed counts as a different place.
bool same_location(const std::string& previous, const std::string& current) {
  if (previous == current) return true;
  try {
    const Location prev(previous);
    const Location cur(current);
    if (!prev.is_remote() || !cur.is_remote()) return false;
    if (prev.user() != cur.user() || prev.host() != cur.host() || prev.port() != cur.port()) return false;
    const std::string& pp = prev.path();
    const std::string& cp = cur.path();
    return pp.starts_with("/~/") && cp.starts_with("/./") && pp.substr(3) == cp.substr(3);
  } catch (const std::exception&) {
    return false;
  }
}

SecurityManager::SecurityManager(const RepositoryInterface& repository)
    : repository_(repository),
      dir_(get_security_dir(repository.id_str(), /*create=*/true)),
      location_(repository.canonical_location()) {}

// All three files must exist. A partial record counts as unknown, and assert_secure then writes it
// anew.
bool SecurityManager::known() const {
  return file_exists(join(dir_, "key-type")) && file_exists(join(dir_, "location")) &&
         file_exists(join(dir_, "manifest-timestamp"));
}

// Also false when nothing is recorded, so a caller must test known() first to tell a new
// repository from a mismatch. Text that stoi cannot convert is logged and treated as a mismatch.
bool SecurityManager::key_matches(const KeyBase& key) const {
  if (!known()) return false;
  try {
    const std::optional<std::string> text = read_text(join(dir_, "key-type"));
    if (!text) return false;
    return std::stoi(trim(*text)) == static_cast<int>(key.type());
  } catch (const std::exception& e) {
    logger().warning("Could not read/parse key type file: %s", std::string(e.what()));
    return false;
  }
}

void SecurityManager::save(const Manifest& manifest, const KeyBase& key) {
  logger().debug("security: saving state for %s to %s", repository_.id_str(), dir_);
  logger().debug("security: current location   %s", location_);
  logger().debug("security: key type           %s", std::to_string(key.type()));
  logger().debug("security: manifest timestamp %s", manifest.timestamp().value_or(""));
  // The files are written one after another. If a first save breaks off early, the missing ones
  // keep known() false.
  write_text(join(dir_, "location"), location_);
  write_text(join(dir_, "key-type"), std::to_string(key.type()));
  write_text(join(dir_, "manifest-timestamp"), manifest.timestamp().value_or(""));
}

// Returns true only when the user accepted a changed location; the caller must then call
// record_location, or the question returns next time. A previous location in the cache
// configuration takes precedence over the file. With nothing recorded there is no question.
bool SecurityManager::check_location(CacheConfig* cache_config) {
  std::optional<std::string> previous;
  try {
    previous = read_text(join(dir_, "location"));
    if (previous) previous = trim(*previous);
  } catch (const std::exception& e) {
    logger().warning("Could not read previous location file: %s", std::string(e.what()));
    previous.reset();
  }
  if (cache_config && cache_config->previous_location) {
    // The older remote form of the same place counts as this location.
    const std::string& from_cache = *cache_config->previous_location;
    previous = same_location(from_cache, location_) ? location_ : from_cache;
  }
  if (!previous || previous->empty() || *previous == location_) return false;
  const std::string msg = "Warning: The repository at location " + location_ + " was previously located at " +
                          *previous + "\nDo you want to continue? [yN] ";
  if (!ask(msg, "VORN_RELOCATED_REPO_ACCESS_IS_OK")) throw CacheRepositoryAccessAborted();
  return true;
}

void SecurityManager::record_location(CacheConfig* cache_config) {
  write_text(join(dir_, "location"), location_);
  if (cache_config) {
    // The cache normally set its current location already; a configuration
    // without one would keep the old place and ask again next time.
    if (!cache_config->current_location) cache_config->current_location = location_;
    cache_config->save();
  }
}

// Both records are tested independently. The known() guard lets a first access through, since
// key_matches would report false there.
void SecurityManager::check_key_type(const KeyBase& key, CacheConfig* cache_config) {
  if (cache_config && cache_config->key_type && *cache_config->key_type != static_cast<int>(key.type()))
    throw CacheEncryptionMethodMismatch();
  if (known() && !key_matches(key)) throw CacheEncryptionMethodMismatch();
}

void SecurityManager::check_no_replay(const Manifest& manifest, const KeyBase& key, CacheConfig* cache_config) {
  std::string newest;
  try {
    newest = trim(read_text(join(dir_, "manifest-timestamp")).value_or(""));
  } catch (const std::exception& e) {
    logger().warning("Could not read previous location file: %s", std::string(e.what()));
  }
  // The stricter of the two records wins. Timestamps are compared as text, which gives the order
  // in time only while they share one layout: "2024-01-09" sorts before "2024-01-10".
  if (cache_config && cache_config->timestamp && *cache_config->timestamp > newest) newest = *cache_config->timestamp;
  const std::string current = manifest.timestamp().value_or("");
  // An equal timestamp passes. A manifest without one becomes the empty string, which sorts below
  // any recorded value and is refused; an empty record sets no limit.
  if (!newest.empty() && newest > current) {
    if (key.type() == PlaintextKey::TYPE) throw CacheRepositoryIDNotUnique();
    throw CacheRepositoryReplay();
  }
}

void SecurityManager::run_checks(const Manifest& manifest, const KeyBase& key, CacheConfig* cache_config) {
  const bool relocated = check_location(cache_config);
  check_key_type(key, cache_config);
  check_no_replay(manifest, key, cache_config);
  // Recorded last: if the key type or timestamp check throws, the old location stays and the next
  // access asks again.
  if (relocated) record_location(cache_config);
}

// Without a configuration from the caller, the one in the default cache directory is used if it
// exists and can be read.
void SecurityManager::assert_secure(const Manifest& manifest, const KeyBase& key, CacheConfig* cache_config,
                                    bool warn_if_unencrypted, std::optional<double> lock_wait) {
  assert_access_unknown(warn_if_unencrypted, manifest, key);
  if (cache_config) {
    run_checks(manifest, key, cache_config);
  } else {
    CacheConfig config(repository_.id(), Cache::default_path(repository_), lock_wait);
    bool opened = false;
    if (config.exists()) {
      config.current_location = location_;
      try {
        config.open();
        opened = true;
      } catch (const CacheConfigUnreadable& e) {
        // The cache replaces such a configuration when it opens; it holds
        // nothing to check against.
        logger().debug("security: cache configuration not usable (%s)", std::string(e.what()));
      }
    }
    try {
      // A configuration that was not opened is passed as null, so the checks rely on the security
      // directory alone and record_location does not save it.
      run_checks(manifest, key, opened ? &config : nullptr);
    } catch (...) {
      config.close();
      throw;
    }
    config.close();
  }
  // A complete record is left as it is here, so a newer manifest timestamp is stored only by a
  // separate call to save.
  if (!known()) {
    logger().debug("security: remembering previously unknown repository");
    save(manifest, key);
  }
  logger().debug("security: repository checks ok, allowing access");
}

// Returns at once for encrypted or already recorded repositories. Otherwise it saves the state,
// after a confirmed question if warnings are on, so the checks that follow in assert_secure
// compare against a record just written.
void SecurityManager::assert_access_unknown(bool warn_if_unencrypted, const Manifest& manifest, const KeyBase& key) {
  if (key.logically_encrypted() || known()) return;
  bool allowed = !warn_if_unencrypted;
  if (warn_if_unencrypted) {
    const std::string msg =
        "Warning: Attempting to access a previously unknown unencrypted repository!\nDo you want to continue? [yN] ";
    if (!ask(msg, "VORN_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK")) throw CacheInitAbortedError();
    allowed = true;
  }
  if (allowed) {
    save(manifest, key);
    if (warn_if_unencrypted)
      logger().debug("security: remembering unknown unencrypted repository (explicitly allowed)");
    else
      logger().debug("security: initializing unencrypted repository");
  }
}

void SecurityManager::destroy(const RepositoryInterface& repository, std::optional<std::string> path) {
  // Only the path is needed, so the directory is not created just to be removed.
  const std::string dir = path ? *path : get_security_dir(repository.id_str(), /*create=*/false);
  std::error_code ec;
  // A directory that does not exist is no error for remove_all, so repeating the call succeeds.
  std::filesystem::remove_all(dir, ec);
  if (ec) throw_errno(ec.value(), dir);
}

// For callers that hold no cache configuration: the null makes the manager look for one itself,
// and an unknown unencrypted repository leads to the question.
void assert_secure(const RepositoryInterface& repository, const Manifest& manifest, std::optional<double> lock_wait) {
  SecurityManager sm(repository);
  sm.assert_secure(manifest, manifest.key(), nullptr, true, lock_wait);
}

}  // namespace vorn
