/*
 * Turns version text into a list of integers and back. The parser moves one position through the
 * text: three numbers first, then an attempt at each pre-release tag. It ends with a negative
 * marker, so that ordinary vector comparison puts pre-releases before the final release. The
 * formatter walks the list and stops at the first negative element.
 */
#include "version.h"

#include <cctype>
#include <stdexcept>

#include "constants.h"

namespace vorn {

namespace {

// Reads a decimal number at `pos`; false when there is none.
bool read_number(std::string_view text, std::size_t& pos, std::int64_t& out) {
  const std::size_t start = pos;
  std::int64_t v = 0;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
    // Fifteen digits keep `v` below 10^15, so the multiplication cannot overflow; a sixteenth
    // digit makes the read fail.
    if (pos - start >= 15) return false;  // absurdly long: not a version
    v = v * 10 + (text[pos] - '0');
    ++pos;
  }
  if (pos == start) return false;
  out = v;
  return true;
}

}  // namespace

VersionSequence parse_version(std::string_view text) {
  const auto invalid = [&] { return std::invalid_argument("Invalid version string " + std::string(text)); };
  VersionSequence seq;
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') throw invalid();
      ++pos;
    }
    std::int64_t n = 0;
    if (!read_number(text, pos, n)) throw invalid();
    seq.push_back(n);
  }
  struct Pre {
    std::string_view tag;
    std::int64_t code;
  };
  for (const Pre& p : {Pre{"rc", -2}, Pre{"a", -4}, Pre{"b", -3}}) {
    if (text.substr(pos, p.tag.size()) == p.tag) {
      // The number is read through a copy of the position, so a tag without digits, as in
      // "1.2.0b", falls through and counts as final.
      std::size_t num_pos = pos + p.tag.size();
      std::int64_t n = 0;
      if (read_number(text, num_pos, n)) {
        seq.push_back(p.code);
        seq.push_back(n);
        return seq;
      }
    }
  }
  seq.push_back(-1);
  return seq;
}

std::string format_version(const VersionSequence& version) {
  std::string out;
  for (std::size_t i = 0; i < version.size(); ++i) {
    const std::int64_t v = version[i];
    if (v >= 0) {
      if (!out.empty()) out += '.';
      out += std::to_string(v);
      continue;
    }
    if (v == -1) break;
    const char* tag = v == -2 ? "rc" : v == -3 ? "b" : v == -4 ? "a" : nullptr;
    if (!tag) break;
    out += tag;
    // For (1, 2, 0, -2, 1) this appends "1" after "rc" without a dot, giving "1.2.0rc1".
    if (i + 1 < version.size()) out += std::to_string(version[++i]);
    break;
  }
  return out;
}

const VersionSequence& program_version() {
  static const VersionSequence v = parse_version(VORN_VERSION_STRING);
  return v;
}

}  // namespace vorn
