// Human-readable byte sizes: formatting for output and parsing of size
// options.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

// The value with the largest unit that keeps it below 1000 (or 1024 with
// `iec`), a blank, the unit and "B": "999 B", "1.23 kB", "1.00 MB",
// "1.21 KiB". Decimal units k M G T P E Z Y, IEC units Ki Mi Gi ... Yi. A
// value that rounds to the base at `precision` decimals moves on to the
// next unit (999999 is "1.00 MB", not "1000.00 kB"). Plain bytes are shown
// without decimals, larger units with `precision` decimals; with `sign` a
// positive value gets a leading "+".
std::string format_file_size(double value, int precision = 2, bool sign = false, bool iec = false);

// A byte count that formats itself with format_file_size (in its IEC
// flavour when `iec`); a template's width and alignment then apply to that
// text, as with any other text value.
struct FileSize {
  std::int64_t value = 0;
  bool iec = false;

  // Throws std::invalid_argument for a malformed or unsuitable
  // field format (see apply_format_spec).
  std::string format(std::string_view specifier) const;
  std::string str() const { return format_file_size(static_cast<double>(value), 2, false, iec); }
};

// A decimal number ("10", "1.5", ".5") optionally followed by one of the
// upper-case suffixes K, M, G, T, P (powers of 1000), as a byte count; the
// exact product is truncated to an integer ("1.5T" is 1500000000000).
// Throws ArgumentTypeError for an empty text, a sign, an exponent, any other
// suffix or a value beyond the int64 range.
std::int64_t parse_file_size(std::string_view text);

}  // namespace vorn
