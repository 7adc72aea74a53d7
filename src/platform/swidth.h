// Display width of text on a terminal.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorn::platform {

// The number of terminal cells the UTF-8 text occupies: most characters 1,
// wide East Asian characters 2, combining marks 0. Characters without a
// printable width (control characters) and bytes that are not valid UTF-8
// count 1 each. Independent of the process locale.
std::size_t swidth(std::string_view text);

}  // namespace vorn::platform
