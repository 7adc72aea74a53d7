// Environment variables set or removed for the life of an object.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::test {

// Sets (a value) or unsets (nullopt) variables; the destructor restores the
// previous values in reverse order.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) set(name, value);
  }
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets or unsets one more variable (restored with the others).
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The environment of a user whose whole per-user state (home, cache, keys,
// security records) lives below `base`, with "secret" as old and new
// passphrase, and without the variables that change how keys, caches,
// workarounds or logging behave: tests that open repositories see neither
// the developer's settings nor each other's. Restored when destroyed.
inline std::unique_ptr<ScopedEnv> isolated_user_env(const std::filesystem::path& base) {
  return std::make_unique<ScopedEnv>(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
      {"VORN_BASE_DIR", (base / "home").string()},
      {"VORN_CACHE_DIR", (base / "cache").string()},
      {"VORN_KEYS_DIR", (base / "keys").string()},
      {"VORN_SECURITY_DIR", (base / "security").string()},
      {"VORN_PASSPHRASE", "secret"},
      {"VORN_NEW_PASSPHRASE", "secret"},
      {"VORN_PASSCOMMAND", std::nullopt},
      {"VORN_PASSPHRASE_FD", std::nullopt},
      {"VORN_KEY_FILE", std::nullopt},
      {"VORN_WORKAROUNDS", std::nullopt},
      {"VORN_LOGGING_CONF", std::nullopt},
      {"VORN_FILES_CACHE_SUFFIX", std::nullopt},
      {"VORN_FILES_CACHE_TTL", std::nullopt},
      {"VORN_USE_CHUNKS_ARCHIVE", std::nullopt},
  });
}

}  // namespace vorn::test
