// The seam between the cache and the checks against a replaced,
// relocated or rolled-back repository (the security manager, kept per
// repository in the client's security directory).
//
// The cache calls these at fixed points:
//   - assert_access_unknown: before a cache directory is created for a
//     repository this client has no cache for;
//   - assert_secure: every time a cache is opened, with the cache's
//     configuration (holding the cache lock);
//   - save: at every cache commit, so that the security record follows
//     every manifest this client writes or accepts.
// Each may throw to refuse access (the cache closes itself first).
//
// CacheSecurityChecks itself checks nothing: it is what a cache uses when
// no security manager is given (tests, and until the security manager is
// plugged in by the command frame).
#pragma once

#include <optional>

namespace vorn {

class CacheConfig;
class KeyBase;
class Manifest;

class CacheSecurityChecks {
 public:
  virtual ~CacheSecurityChecks() = default;
  virtual void assert_access_unknown(bool warn_if_unencrypted, const Manifest& manifest, const KeyBase& key) {
    (void)warn_if_unencrypted, (void)manifest, (void)key;
  }
  virtual void assert_secure(const Manifest& manifest, const KeyBase& key, CacheConfig* cache_config,
                             bool warn_if_unencrypted, std::optional<double> lock_wait) {
    (void)manifest, (void)key, (void)cache_config, (void)warn_if_unencrypted, (void)lock_wait;
  }
  virtual void save(const Manifest& manifest, const KeyBase& key) { (void)manifest, (void)key; }
};

}  // namespace vorn
