// Standard base64 (RFC 4648, with padding), as used by key blobs and key
// exports.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// The base64 text of `data`, one line, with "=" padding.
std::string base64_encode(std::string_view data);
// Decodes base64 text; ASCII white space (line breaks) is ignored anywhere.
// Absent for any other character outside the alphabet, a bad length or
// misplaced padding: the caller decides how to report it.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vorn
