/*
 * Converts between raw bytes and base64 text by moving 24 bits at a time through one integer:
 * three bytes become four 6-bit symbols, and the reverse. Both directions depend on the single
 * ALPHABET string, since the decoding table is computed from it at compile time. Decoding drops
 * white space first, then checks the length, then each symbol, and a failure at any step discards
 * the partial output.
 */
#include "helpers/base64.h"

#include <array>
#include <cstdint>

namespace vorn {

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet stay at -1; 0 cannot mark them because it is the value of 'A'. '=' is
// also -1, so the decoder must handle padding before its table lookup.
constexpr std::array<int, 256> make_reverse() {
  std::array<int, 256> r{};
  for (auto& v : r) v = -1;
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) r[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int>(i);
  return r;
}
constexpr std::array<int, 256> REVERSE = make_reverse();

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f'; }

}  // namespace

std::string base64_encode(std::string_view data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                      static_cast<unsigned char>(data[i + 2]);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // Missing low bytes count as zero: the single byte "M" (0x4d) gives indexes 19 and 16, hence
    // "TQ==".
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string symbols;
  symbols.reserve(text.size());
  for (char c : text)
    if (!is_space(c)) symbols += c;
  // Counted after white space is gone, so line breaks do not upset the check. Empty input passes
  // and decodes to an empty string.
  if (symbols.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(symbols.size() / 4 * 3);
  for (std::size_t i = 0; i < symbols.size(); i += 4) {
    const bool last = i + 4 == symbols.size();
    int pad = 0;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = symbols[i + j];
      if (c == '=') {
        // Padding only at the end of the last quantum, at most two.
        if (!last || j < 2) return std::nullopt;
        ++pad;
        // Padding still shifts six bits, which keeps the first byte at bits 16 to 23 however many
        // '=' follow.
        v <<= 6;
        continue;
      }
      // Refuses a symbol after padding in the same group, as in "TQ=A".
      if (pad > 0) return std::nullopt;
      const int d = REVERSE[static_cast<unsigned char>(c)];
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace vorn
