// Recovery workarounds named in VORN_WORKAROUNDS (comma-separated): they
// relax a safety check for users who need to get data out of a damaged or
// unusual setup. Names consulted: "retry_erofs", "authenticated_no_key",
// "ignore_invalid_archive_tam"; unknown names are ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// The current list (read from the environment at first use).
const std::vector<std::string>& workarounds();
bool workaround_enabled(std::string_view name);

// Adds `name` to the list for the lifetime of the object and restores the
// previous list afterwards (not thread-safe; the program is single-threaded).
class ScopedWorkaround {
 public:
  explicit ScopedWorkaround(std::string name);
  ~ScopedWorkaround();
  ScopedWorkaround(const ScopedWorkaround&) = delete;
  ScopedWorkaround& operator=(const ScopedWorkaround&) = delete;

 private:
  std::vector<std::string> saved_;
};

// Re-reads VORN_WORKAROUNDS (tests that change the environment).
void reload_workarounds();

}  // namespace vorn
