// The "-o" options of a mount: those the program handles itself are taken
// out of the list, the rest goes to libfuse behind the fixed ones.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn {

struct MountOptions {
  bool versions = false;
  bool allow_damaged_files = false;
  bool ignore_permissions = false;
  std::optional<std::int64_t> uid;
  std::optional<std::int64_t> gid;
  mode_t umask = 0;
  // The options for libfuse: "fsname=vornfs", "ro", "default_permissions"
  // (not with ignore_permissions), then the user's remaining options.
  std::vector<std::string> fuse_options;
};

// Splits the comma-separated `text` (may be empty). Booleans alone mean
// true; with "=" they take y/yes/true/1 or n/no/false/0 in any case; uid
// and gid take an integer (decimal, or with a base prefix such as "0x"),
// umask an octal number. Any other value: Error "unsupported value in
// option: %s" with the whole option.
MountOptions parse_mount_options(const std::string& text);

}  // namespace vorn
