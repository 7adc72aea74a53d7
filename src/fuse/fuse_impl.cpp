// Splits the setting at its commas, checks the names and picks the first one this build can bind
// to. The system information text is formed from that choice, or from the error a bad name raises.
#define FUSE_USE_VERSION 35
#include "fuse/fuse_impl.h"

#include <fuse3/fuse.h>

#include <cstdlib>
#include <vector>

#include "helpers/errors.h"

namespace vorn {

std::string fuse_impl_setting() {
  const char* v = std::getenv("VORN_FUSE_IMPL");
  return v && *v ? std::string(v) : std::string("libfuse3,libfuse2");
}

std::optional<std::string> fuse_impl() {
  const std::string setting = fuse_impl_setting();
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = setting.find(',', start);
    names.push_back(setting.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The whole list is checked before a name is chosen, so "libfuse3,foo" fails although its first
  // name would do. An empty element, as in "libfuse3,", counts as unknown too.
  for (const std::string& name : names)
    if (name != "libfuse3" && name != "libfuse2" && name != "none")
      throw RTError("unknown fuse implementation in VORN_FUSE_IMPL: '" + setting + "'");
  for (const std::string& name : names) {
    if (name == "libfuse3") return name;
    // libfuse 2 is not part of this build; "none" offers nothing.
  }
  return std::nullopt;
}

std::string fuse_sysinfo() {
  try {
    const std::optional<std::string> impl = fuse_impl();
    if (!impl) return "None";
    return std::string("libfuse3 ") + fuse_pkgversion() + " [" + *impl + "]";
  } catch (const RTError& e) {
    return e.get_message();
  }
}

}  // namespace vorn
