/*
 * Keeps the comma-separated names from VORN_WORKAROUNDS in one process-wide list, parsed at first
 * use. Lookups and scoped additions share that list, so a later change of the environment has no
 * effect until reload_workarounds() replaces it.
 */
#include "helpers/workarounds.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace vorn {

namespace {

std::vector<std::string> parse_env() {
  std::vector<std::string> list;
  const char* v = std::getenv("VORN_WORKAROUNDS");
  if (v == nullptr) return list;
  std::string_view rest(v);
  while (true) {
    const std::size_t comma = rest.find(',');
    // Without a further comma, substr runs to the end. Empty items are dropped, so "a,,b" gives a
    // and b.
    std::string_view item = rest.substr(0, comma);
    if (!item.empty()) list.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return list;
}

std::optional<std::vector<std::string>>& state() {
  // An empty optional means "not read yet", as opposed to a list that was read and found empty.
  static std::optional<std::vector<std::string>> list;
  return list;
}

std::vector<std::string>& current() {
  auto& s = state();
  if (!s) s = parse_env();
  return *s;
}

}  // namespace

const std::vector<std::string>& workarounds() { return current(); }

bool workaround_enabled(std::string_view name) {
  const auto& list = current();
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The copy in saved_ is taken before the push, so nested objects must end in reverse order.
ScopedWorkaround::ScopedWorkaround(std::string name) : saved_(current()) { current().push_back(std::move(name)); }

ScopedWorkaround::~ScopedWorkaround() { current() = std::move(saved_); }

void reload_workarounds() { state() = parse_env(); }

}  // namespace vorn
