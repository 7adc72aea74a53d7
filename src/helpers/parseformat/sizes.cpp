/*
 * Converts between byte counts and short texts such as "1.50 MB". Output divides the value by the
 * unit base until its rounded form falls below that base, and FileSize applies a field format to
 * the finished text. Parsing works in 128-bit integers, so no digit is lost to floating point;
 * malformed text and overflow both end in invalid_size, which throws.
 */
#include "helpers/parseformat/sizes.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "helpers/errors.h"
#include "helpers/strformat.h"

namespace vorn {

namespace {

constexpr std::array<const char*, 9> DECIMAL_UNITS = {"", "k", "M", "G", "T", "P", "E", "Z", "Y"};
constexpr std::array<const char*, 9> IEC_UNITS = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi"};

// The value rounded to `precision` decimals exactly as printf rounds it, so
// that the unit choice agrees with the digits shown.
double round_to(double v, int precision) {
  // The largest double has 309 integer digits; with sign, point and at most 20 decimals it fits in
  // 400 characters.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", precision, v);
  return std::strtod(buf, nullptr);
}

[[noreturn]] void invalid_size(std::string_view text) {
  throw ArgumentTypeError("Invalid size \"" + std::string(text) +
                          "\": expected a number with an optional suffix K, M, G, T or P");
}

}  // namespace

std::string format_file_size(double value, int precision, bool sign, bool iec) {
  if (precision < 0) precision = 0;
  if (precision > 20) precision = 20;
  const auto& units = iec ? IEC_UNITS : DECIMAL_UNITS;
  const double base = iec ? 1024.0 : 1000.0;
  double num = value;
  int prec = 0;
  std::size_t i = 0;
  // With 999999 at precision 2, both 999999 and 999.999 (rounded to 1000.00) reach the base;
  // 0.999999 rounds to 1.00 and stops at "M". The last unit is not tested, so still larger values
  // just grow in front of it.
  for (; i + 1 < units.size(); ++i) {
    if (std::fabs(round_to(num, precision)) < base) break;
    num /= base;
    prec = precision;
  }
  char buf[400];
  std::snprintf(buf, sizeof buf, (sign && value > 0) ? "%+.*f %sB" : "%.*f %sB", prec, num, units[i]);
  return buf;
}

std::string FileSize::format(std::string_view specifier) const {
  const std::string text = str();
  if (specifier.empty()) return text;
  return apply_format_spec(FormatArg(text), specifier);
}

std::int64_t parse_file_size(std::string_view text) {
  if (text.empty()) invalid_size(text);
  std::int64_t factor = 1;
  std::string_view number = text;
  switch (text.back()) {
    case 'K': factor = 1000LL; break;
    case 'M': factor = 1000000LL; break;
    case 'G': factor = 1000000000LL; break;
    case 'T': factor = 1000000000000LL; break;
    case 'P': factor = 1000000000000000LL; break;
    default: break;
  }
  if (factor != 1) number.remove_suffix(1);

  const std::size_t dot = number.find('.');
  const std::string_view int_part = number.substr(0, dot);
  const std::string_view frac_part = dot == std::string_view::npos ? std::string_view{} : number.substr(dot + 1);
  // Rejects "K" and ".", while "5." and ".5" pass with one side empty.
  if (int_part.empty() && frac_part.empty()) invalid_size(text);
  auto all_digits = [](std::string_view s) {
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (!all_digits(int_part) || !all_digits(frac_part)) invalid_size(text);

  constexpr __int128 limit = std::numeric_limits<std::int64_t>::max();
  __int128 whole = 0;
  for (char c : int_part) {
    whole = whole * 10 + (c - '0');
    // Checked after each digit so that a long digit string cannot overflow the 128-bit
    // accumulator.
    if (whole > limit) invalid_size(text);
  }
  __int128 result = whole * factor;
  // The fraction times a factor of at most 10^15: digits past the 15th can
  // not reach the integer part, so the product is exact.
  __int128 frac = 0, scale = 1;
  for (std::size_t k = 0; k < frac_part.size() && k < 15; ++k) {
    frac = frac * 10 + (frac_part[k] - '0');
    scale *= 10;
  }
  // For "1.5K" the whole part gives 1000 and the fraction 5 * 1000 / 10 = 500, together 1500.
  result += frac * factor / scale;
  if (result > limit) invalid_size(text);
  return static_cast<std::int64_t>(result);
}

}  // namespace vorn
