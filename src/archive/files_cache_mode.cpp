/*
 * Turns a comma-separated list of words into a short string of mode letters and accepts only the
 * combinations listed in a table. The text is trimmed once as a whole, cut at the commas, and each
 * word is mapped to its letter, repeats being dropped. The letters are then sorted, so the order
 * of the words does not matter, and looked up among the valid modes.
 */
#include "archive/files_cache_mode.h"

#include <algorithm>
#include <array>
#include <utility>

#include "helpers/errors.h"

namespace vorn {

namespace {

// Word -> letter, sorted by word (the order of the error message).
constexpr std::array<std::pair<std::string_view, char>, 6> WORDS = {{
    {"ctime", 'c'},
    {"disabled", 'd'},
    {"inode", 'i'},
    {"mtime", 'm'},
    {"rechunk", 'r'},
    {"size", 's'},
}};

// Each entry must have its letters in ascending order, since it is compared with a sorted string.
constexpr std::array<std::string_view, 8> VALID_MODES = {"cis", "ims", "cs", "ms", "cr", "mr", "d", "s"};

std::string_view strip(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto begin = s.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(blanks);
  return s.substr(begin, end - begin + 1);
}

template <std::size_t N, typename F>
std::string join(const std::array<F, N>& items, auto project) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += project(item);
  }
  return out;
}

}  // namespace

std::string FilesCacheMode(std::string_view text) {
  std::string letters;
  std::string_view rest = strip(text);
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view word = rest.substr(0, comma);
    const auto found = std::find_if(WORDS.begin(), WORDS.end(), [&](const auto& w) { return w.first == word; });
    // An empty word, from empty text or a trailing comma, matches nothing and throws here.
    if (found == WORDS.end())
      throw ArgumentTypeError("cache mode must be a comma-separated list of: " +
                              join(WORDS, [](const auto& w) { return std::string(w.first); }));
    if (letters.find(found->second) == std::string::npos) letters += found->second;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // "ctime,size,inode" collects "csi", which sorts to the listed "cis"; "ctime,mtime" gives "cm"
  // and is refused below.
  std::sort(letters.begin(), letters.end());
  if (std::find(VALID_MODES.begin(), VALID_MODES.end(), letters) == VALID_MODES.end())
    throw ArgumentTypeError("cache mode short must be one of: " +
                            join(VALID_MODES, [](std::string_view m) { return std::string(m); }));
  return letters;
}

}  // namespace vorn
