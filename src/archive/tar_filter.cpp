/*
 * Picks the compression command for a tar stream by matching the file name against a suffix table,
 * unless the option value already is a command.
 */
#include "archive/tar_filter.h"

#include <array>
#include <string_view>
#include <utility>

#include "logger.h"

namespace vorn {

namespace {

const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.archive");
  return l;
}

bool ends_with(const std::string& s, std::string_view suffix) {
  // The length check comes first because the unsigned subtraction would wrap for a name shorter
  // than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::optional<std::string> get_tar_filter(const std::string& fname, bool decompress) {
  static const std::array<std::pair<std::string_view, std::string_view>, 9> filters{{
      {".tar.gz", "gzip"},
      {".tgz", "gzip"},
      {".tar.bz2", "bzip2"},
      {".tbz", "bzip2"},
      {".tar.xz", "xz"},
      {".txz", "xz"},
      {".tar.lz4", "lz4"},
      {".tar.zstd", "zstd"},
      {".tar.zst", "zstd"},
  }};
  std::optional<std::string> filter;
  for (const auto& [suffix, cmd] : filters) {
    if (ends_with(fname, suffix)) {
      filter = std::string(cmd) + (decompress ? " -d" : "");
      break;
    }
  }
  logger().debug("Automatically determined tar filter: %s", filter.value_or("None"));
  return filter;
}

std::optional<std::string> resolve_tar_filter(const std::string& option, const std::string& fname, bool decompress) {
  if (option == "auto") return get_tar_filter(fname, decompress);
  // An explicit command is returned unchanged, so decompress has no effect on it; an empty option
  // comes back as an empty string, not as nothing.
  return option;
}

}  // namespace vorn
