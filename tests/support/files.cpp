/*
 * Reads and writes whole files for tests, throwing when a path cannot be opened, read or written.
 * read_stream only flushes and positions the stream, then leaves the reading to read_to_end, which
 * never seeks and so works on pipes too.
 */
#include "support/files.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorn::test {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string() + " for reading");
  std::ostringstream content;
  // An empty file sets failbit on content, not on in, so it yields an empty string and no error.
  content << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return content.str();
}

void write_file(const std::filesystem::path& path, std::string_view data) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so the check below also catches errors that show up only then, as
  // well as a failed open.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_to_end(std::FILE* file) {
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
  return out;
}

std::string read_stream(std::FILE* file, std::size_t offset) {
  std::fflush(file);
  // A successful seek also clears the end-of-file mark left by an earlier read.
  if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) throw std::runtime_error("cannot seek in a stream");
  return read_to_end(file);
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vorn::test
