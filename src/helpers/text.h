// Text helpers: hexadecimal, the text form of byte strings (paths, names)
// and backslash escapes in option values.
//
// Text in this program is UTF-8 held in std::string. Byte strings from the
// outside (paths, user and group names, item fields) need not be valid
// UTF-8; safe_decode() turns them into text in which every byte that is not
// part of a valid UTF-8 sequence is carried as the escape code point
// U+DC80..U+DCFF (byte 0x80..0xFF), written as the three bytes
// ED B2 80 .. ED B3 BF. safe_encode() is the exact inverse, so every path
// survives decoding and encoding unchanged. Such text is meant for internal
// use and storage; remove_surrogates() makes it fit for display and JSON.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// Lower-case hexadecimal of the bytes.
std::string bin_to_hex(std::string_view data);

// The bytes written as hexadecimal digits (either case, nothing else: no
// blanks or prefix). With `length`, the text must describe exactly that many
// bytes. Throws std::invalid_argument:
//   "Expected 32 bytes (64 hex digits), got 10 hex digits"  (length mismatch)
//   "Odd number of hex digits: 3"
//   "Non-hexadecimal digit found at position 4"
std::string hex_to_bin(std::string_view text, std::optional<std::size_t> length = std::nullopt);

// Bytes to text: valid UTF-8 sequences are kept, every other byte becomes an
// escape code point (see above). UTF-8 is checked strictly: overlong forms,
// encoded surrogates and code points above U+10FFFF are not valid, so their
// bytes are escaped one by one (this is what keeps the round trip exact).
// True when `data` is strictly valid UTF-8 (no overlong forms, surrogates
// or code points above U+10FFFF).
bool is_valid_utf8(std::string_view data);

std::string safe_decode(std::string_view data);
// Text to bytes: every escape code point U+DC80..U+DCFF becomes its byte
// again; everything else is copied unchanged.
std::string safe_encode(std::string_view text);
inline std::string safe_decode(const std::string& data) { return safe_decode(std::string_view(data)); }
inline std::string safe_encode(const std::string& text) { return safe_encode(std::string_view(text)); }
inline std::string safe_decode(const char* data) { return safe_decode(std::string_view(data)); }
inline std::string safe_encode(const char* text) { return safe_encode(std::string_view(text)); }
// Absent stays absent.
std::optional<std::string> safe_decode(const std::optional<std::string>& data);
std::optional<std::string> safe_encode(const std::optional<std::string>& text);

// Display form of text: every surrogate code point (the escapes of
// undecodable bytes among them) and every byte that is not part of valid
// UTF-8 is shown as "?". The result is always valid UTF-8.
std::string remove_surrogates(std::string_view text);

// Interprets backslash escapes in an option value, as a Python string
// literal would: \\ \' \" \a \b \f \n \r \t \v, \<newline> (removed), octal
// \o, \oo, \ooo, \xhh, \uhhhh, \Uhhhhhhhh. Code points are written as UTF-8
// (so "\xff" gives U+00FF, two bytes; a surrogate code point is written in
// the escape form described above). An unknown escape such as "\q" is kept
// as it stands. Bytes that are not part of an escape are copied unchanged.
// Throws std::invalid_argument for a truncated \x, \u or \U escape, a code
// point above U+10FFFF, a \N{...} escape (named characters are not
// supported) and a lone backslash at the end.
std::string eval_escapes(std::string_view text);

}  // namespace vorn
