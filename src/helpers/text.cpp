/*
 * Converts byte strings to hexadecimal and to UTF-8 text and back, and expands backslash escapes.
 * The decoding and clean-up functions walk their input with one strict sequence check: what it
 * accepts is copied whole, and what it rejects is handled byte by byte. Rejected bytes become
 * three-byte escape code points through the shared UTF-8 writer, which deliberately accepts
 * surrogates. The functions keep no state between calls, and malformed hexadecimal or escapes are
 * reported by std::invalid_argument.
 */
#include "helpers/text.h"

#include <cstdint>
#include <stdexcept>

namespace vorn {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Returns 0 to 15, or -1 for a character that is no hex digit; callers must test for the negative
// value before combining digits.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes cp in the shortest UTF-8 form, one to four bytes. Surrogates are not refused, because
// safe_decode() relies on them: 0xDCFF comes out as ED B3 BF. The upper limit U+10FFFF is the
// caller's duty; eval_escapes() checks it before calling.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the strictly valid UTF-8 sequence starting at data[i] (1 to 4),
// or 0 when the bytes there do not start one.
std::size_t valid_utf8_length(std::string_view data, std::size_t i) {
  // Requires i < data.size(), since the first byte is read at once. Later bytes are read only
  // after the test on `left`, so a sequence cut off by the end of the data gives 0.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(data[i + k]); };
  const std::size_t left = data.size() - i;
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  const auto cont = [](unsigned char x) { return (x & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return (left >= 2 && cont(b(1))) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(b(1)) || !cont(b(2))) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(b(1)) || !cont(b(2)) || !cont(b(3))) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;  // continuation byte, C0/C1, F5..FF
}

// True when data[i..i+3) is the UTF-8-style form of a surrogate code point
// (ED A0..BF 80..BF).
bool is_surrogate_form(std::string_view data, std::size_t i) {
  // Tested before indexing, so a lone ED near the end is simply not a surrogate form.
  if (data.size() - i < 3) return false;
  const auto b1 = static_cast<unsigned char>(data[i + 1]);
  const auto b2 = static_cast<unsigned char>(data[i + 2]);
  return static_cast<unsigned char>(data[i]) == 0xED && b1 >= 0xA0 && b1 <= 0xBF && (b2 & 0xC0) == 0x80;
}

}  // namespace

// Iterating as unsigned char keeps c >> 4 within 0 to 15 for bytes from 0x80 up; with a signed
// char the table index could be negative. Byte 0xAF gives "af".
std::string bin_to_hex(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 0xF]);
  }
  return out;
}

std::string hex_to_bin(std::string_view text, std::optional<std::size_t> length) {
  // Checked before the parity test, so with a wanted length of 32 a text of 63 digits is reported
  // as a length mismatch and not as an odd count.
  if (length && text.size() != *length * 2) {
    throw std::invalid_argument("Expected " + std::to_string(*length) + " bytes (" + std::to_string(*length * 2) +
                                " hex digits), got " + std::to_string(text.size()) + " hex digits");
  }
  if (text.size() % 2 != 0) throw std::invalid_argument("Odd number of hex digits: " + std::to_string(text.size()));
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(static_cast<unsigned char>(text[i]));
    const int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (hi < 0 || lo < 0) {
      // The position is that of the first bad digit of the pair: "0g" reports 1, "g0" reports 0.
      throw std::invalid_argument("Non-hexadecimal digit found at position " + std::to_string(hi < 0 ? i : i + 1));
    }
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

// Jumps from sequence to sequence and stops at the first rejected byte; empty data is valid.
bool is_valid_utf8(std::string_view data) {
  for (std::size_t i = 0; i < data.size();) {
    const std::size_t n = valid_utf8_length(data, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string safe_decode(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  std::size_t i = 0;
  while (i < data.size()) {
    const std::size_t n = valid_utf8_length(data, i);
    if (n > 0) {
      out.append(data, i, n);
      i += n;
    } else {
      // Only bytes from 0x80 up are rejected, so the result lies in U+DC80..U+DCFF. Advancing by a
      // single byte matters: input ED B2 80, itself shaped like an escape, becomes three escapes,
      // and safe_encode() restores the same three bytes.
      append_utf8(out, 0xDC00 + static_cast<unsigned char>(data[i]));
      ++i;
    }
  }
  return out;
}

std::string safe_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // U+DC80..U+DCFF is ED B2 80 .. ED B3 BF.
    if (text.size() - i >= 3 && static_cast<unsigned char>(text[i]) == 0xED) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      const auto b2 = static_cast<unsigned char>(text[i + 2]);
      if ((b1 == 0xB2 || b1 == 0xB3) && (b2 & 0xC0) == 0x80) {
        // The low bit of b1 supplies bit 6 and b2 the lower six bits. For ED B3 BF this is 0x80 |
        // 0x40 | 0x3F = 0xFF; for ED B2 80 it is 0x80.
        out.push_back(static_cast<char>(0x80 | ((b1 & 0x01) << 6) | (b2 & 0x3F)));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::optional<std::string> safe_decode(const std::optional<std::string>& data) {
  if (!data) return std::nullopt;
  return safe_decode(std::string_view(*data));
}

std::optional<std::string> safe_encode(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return safe_encode(std::string_view(*text));
}

std::string remove_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Must come before the validity check, which rejects surrogates: otherwise one escaped byte
    // would show as three question marks instead of one.
    if (is_surrogate_form(text, i)) {
      out.push_back('?');
      i += 3;
      continue;
    }
    const std::size_t n = valid_utf8_length(text, i);
    if (n > 0) {
      out.append(text, i, n);
      i += n;
    } else {
      out.push_back('?');
      ++i;
    }
  }
  return out;
}

std::string eval_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  // Reads exactly `digits` hex digits from `start` without moving i; the caller advances
  // afterwards. `start` is just past the escape letter, so start - 2 is the position of the
  // backslash. Running off the end counts as a bad digit.
  const auto read_hex = [&](std::size_t start, std::size_t digits, const char* what) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int v = start + k < text.size() ? hex_value(static_cast<unsigned char>(text[start + k])) : -1;
      if (v < 0) {
        throw std::invalid_argument(std::string("truncated ") + what + " escape at position " +
                                    std::to_string(start - 2));
      }
      value = value * 16 + static_cast<std::uint32_t>(v);
    }
    return value;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) throw std::invalid_argument("\\ at end of string");
    const char e = text[i + 1];
    // Skips the backslash and its letter, so in each case below i points at the first character
    // after them.
    i += 2;
    switch (e) {
      case '\n': break;  // line continuation
      case '\\': out.push_back('\\'); break;
      case '\'': out.push_back('\''); break;
      case '"': out.push_back('"'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        // Takes up to two more octal digits after the first, so "\101" is 65, "A", and "\1018" is
        // "A" followed by "8". The largest, "\777", is U+01FF and takes two bytes.
        std::uint32_t value = static_cast<std::uint32_t>(e - '0');
        for (int k = 0; k < 2 && i < text.size() && text[i] >= '0' && text[i] <= '7'; ++k, ++i) {
          value = value * 8 + static_cast<std::uint32_t>(text[i] - '0');
        }
        append_utf8(out, value);
        break;
      }
      case 'x':
        append_utf8(out, read_hex(i, 2, "\\xXX"));
        i += 2;
        break;
      case 'u':
        append_utf8(out, read_hex(i, 4, "\\uXXXX"));
        i += 4;
        break;
      case 'U': {
        // Eight hex digits just fill the 32-bit value, so it cannot wrap before the range test.
        const std::uint32_t value = read_hex(i, 8, "\\UXXXXXXXX");
        if (value > 0x10FFFF) {
          throw std::invalid_argument("illegal Unicode character in \\U escape at position " + std::to_string(i - 2));
        }
        append_utf8(out, value);
        i += 8;
        break;
      }
      case 'N':
        throw std::invalid_argument("\\N{...} escapes are not supported (position " + std::to_string(i - 2) + ")");
      default:
        // Unknown escapes stay as they are, backslash included.
        out.push_back('\\');
        out.push_back(e);
        break;
    }
  }
  return out;
}

}  // namespace vorn
