// Reading and writing whole files in tests.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::test {

// The whole content of the file at `path`, byte for byte. Throws
// std::runtime_error when it cannot be opened or read.
std::string read_file(const std::filesystem::path& path);

// Makes `data` the whole content of the file at `path` (created or
// truncated), creating missing parent directories first. Throws
// std::runtime_error (or std::filesystem::filesystem_error for the
// directories) when that fails.
void write_file(const std::filesystem::path& path, std::string_view data);

// What the open `file` holds from its current position to its end (for a
// pipe: until the writer closes it).
std::string read_to_end(std::FILE* file);

// What the open `file` (a regular or temporary file) holds from byte
// `offset` on, after flushing what was written through it; the position is
// left at the end, so that writing through it goes on there.
std::string read_stream(std::FILE* file, std::size_t offset = 0);

// The names of the entries of the directory `dir`, sorted bytewise.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace vorn::test
