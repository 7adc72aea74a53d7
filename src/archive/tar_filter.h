// The compression program a tar stream goes through, chosen by file name.
#pragma once

#include <optional>
#include <string>

namespace vorn {

// The filter command for `fname` (".tar.gz"/".tgz": gzip, ".tar.bz2"/
// ".tbz": bzip2, ".tar.xz"/".txz": xz, ".tar.lz4": lz4, ".tar.zstd"/
// ".tar.zst": zstd), with " -d" appended when `decompress`; nothing for any
// other name. The choice is logged at DEBUG.
std::optional<std::string> get_tar_filter(const std::string& fname, bool decompress);

// The filter of a --tar-filter value: "auto" chooses by file name
// (get_tar_filter); any other value is the command itself.
std::optional<std::string> resolve_tar_filter(const std::string& option, const std::string& fname, bool decompress);

}  // namespace vorn
