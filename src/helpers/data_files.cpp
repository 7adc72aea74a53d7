/*
 * Finds a read-only file shipped with the program by building an ordered list of directories and
 * taking the first that holds it. The running executable's path feeds that list, and without it
 * just the compiled-in directory is left.
 */
#include "helpers/data_files.h"

#include <filesystem>
#include <system_error>

#ifndef VORN_DATA_DIR
#define VORN_DATA_DIR "/usr/local/share/vorn"
#endif
#ifndef VORN_DATA_DIR_FROM_BIN
#define VORN_DATA_DIR_FROM_BIN "../share/vorn"
#endif

namespace vorn {

namespace fs = std::filesystem;

std::optional<std::string> executable_path() {
  std::error_code ec;
  const fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p.string();
}

std::vector<std::string> data_dir_candidates(const std::optional<std::string>& executable) {
  std::vector<std::string> dirs;
  if (executable) {
    const fs::path bin = fs::path(*executable).parent_path();
    // Normalising is purely textual: /opt/v/bin/vorn with the default relative path gives
    // /opt/v/share/vorn.
    dirs.push_back((bin / VORN_DATA_DIR_FROM_BIN).lexically_normal().string());
    dirs.push_back((bin / "data").lexically_normal().string());
  }
  dirs.push_back(fs::path(VORN_DATA_DIR).lexically_normal().string());
  for (std::string& d : dirs) {
    // Normalising keeps a trailing slash, so it is cut here, except for the root directory.
    if (d.size() > 1 && d.back() == '/') d.pop_back();
  }
  return dirs;
}

std::optional<std::string> find_data_dir(std::string_view name, const std::optional<std::string>& executable) {
  for (const std::string& dir : data_dir_candidates(executable)) {
    std::error_code ec;
    // The error_code overload turns a missing or unreadable directory into a non-match instead of
    // an exception, so the search goes on.
    if (fs::is_regular_file(fs::path(dir) / name, ec)) return dir;
  }
  return std::nullopt;
}

std::optional<std::string> find_data_file(std::string_view name) {
  const auto dir = find_data_dir(name, executable_path());
  if (!dir) return std::nullopt;
  return (fs::path(*dir) / name).string();
}

}  // namespace vorn
