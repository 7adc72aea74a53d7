// The program's data files (the HTML template of the key export,
// "paperkey.html"), shipped beside the program and found at run time.
//
// The data directory is searched, in this order:
//  1. relative to the running executable (/proc/self/exe) as installed:
//     BINDIR/../share/vorn for the default layout (the relative path from
//     the install's bin directory to its data directory, fixed at build
//     time), so that an installation moved as a whole, or installed with
//     another prefix than configured, still finds its files;
//  2. "data" beside the executable: the copy in the build directory, for
//     running the program where it was built;
//  3. the data directory of the configured install prefix, compiled in
//     (for when the executable's own path cannot be read).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// The name of the HTML template of the key export.
inline constexpr std::string_view PAPERKEY_HTML = "paperkey.html";

// The path of the running executable; absent when it cannot be read.
std::optional<std::string> executable_path();

// The directories searched for data files, in order, for an executable at
// `executable` (absent: only the compiled-in directory). Paths are
// lexically normalised.
std::vector<std::string> data_dir_candidates(const std::optional<std::string>& executable);

// The first directory of data_dir_candidates(executable) that holds the
// file `name`; absent when none does.
std::optional<std::string> find_data_dir(std::string_view name, const std::optional<std::string>& executable);

// The full path of the data file `name` of the running program; absent
// when no candidate directory holds it.
std::optional<std::string> find_data_file(std::string_view name);

}  // namespace vorn
