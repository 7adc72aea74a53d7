// Version sequences: the comparable form of a version text that the RPC
// client and server exchange and compare.
//
// "MAJOR.MINOR.PATCH" optionally followed directly by "a", "b" or "rc" and a
// number becomes (MAJOR, MINOR, PATCH, -1) for a final release and
// (MAJOR, MINOR, PATCH, -4|-3|-2, N) for a pre-release, so that sequences
// compare element by element (1.2.0a8 < 1.2.0rc1 < 1.2.0). Anything after
// the pre-release part is ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

using VersionSequence = std::vector<std::int64_t>;

// Throws std::invalid_argument "Invalid version string TEXT" for text that
// does not start with three dot-separated numbers.
VersionSequence parse_version(std::string_view text);
// The inverse: non-negative elements joined with "."; -1 ends; -2, -3 and -4
// append "rc", "b" and "a" and the following number to the last element.
std::string format_version(const VersionSequence& version);
// This program's own version as a sequence (1, 4, 1, -1).
const VersionSequence& program_version();

}  // namespace vorn
