// Placeholder expansion in user-supplied texts: repository locations,
// archive names, archive filters, comments and the remote program path
// may contain fields such as "{hostname}", "{now:%Y-%m-%d}" or
// "{pid:>8}", which are replaced by their values.
//
// Field syntax is that of brace-style format strings: "{name}" or
// "{name:specifier}", "{{" and "}}" for literal braces.
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "helpers/parseformat/sizes.h"
#include "helpers/strformat.h"
#include "helpers/time.h"

namespace vorn {

// The value of one placeholder.
class PlaceholderValue {
 public:
  // Called with the field's format; throws
  // std::invalid_argument when the field format does not fit.
  using Formatter = std::function<std::string(std::string_view specifier)>;

  // A text or number; its field format is the standard one (fill,
  // alignment, width, precision, type), see
  // apply_format_spec.
  template <typename T>
    requires std::constructible_from<FormatArg, T>
  PlaceholderValue(T&& v) : value_(FormatArg(std::forward<T>(v))) {}
  // A calendar time; its field format is a strftime format, by default
  // "%Y-%m-%dT%H:%M:%S".
  PlaceholderValue(DateTime dt) : value_(std::move(dt)) {}
  // A byte count shown as with format_file_size; an output time shown as
  // with format_time. The field format applies as for those types.
  PlaceholderValue(const FileSize& size);
  PlaceholderValue(const OutputTimestamp& t);
  // Any other value: `formatter` renders it for a field format; `repr`
  // shows it in error messages.
  PlaceholderValue(Formatter formatter, std::string repr);

  // Throws std::invalid_argument (bad field format) or std::out_of_range.
  std::string format(std::string_view specifier) const;
  // The value as shown in error messages ('text', 42, ...).
  std::string repr() const;

 private:
  struct Custom {
    Formatter formatter;
    std::string repr;
  };
  std::variant<FormatArg, DateTime, Custom> value_;
};

using PlaceholderMap = std::map<std::string, PlaceholderValue, std::less<>>;

// Expands the fields of `format` with the values in `data`.
//  - A field whose name is not in `data`, that uses a conversion
//    ("{name!r}") or attribute or index access ("{now.year}", "{x[0]}")
//    throws InvalidPlaceholder (exit code 6).
//  - A malformed text (a single "{" or "}", an unclosed field) throws
//    ArgumentTypeError with a description.
//  - A failure while formatting (an empty field "{}", a field format that
//    does not fit the value) throws PlaceholderError (exit code 5) naming
//    the text, the values, the failure kind and its message.
// A field's format may itself contain fields ("{now:{fmt}}"), which
// are expanded first.
std::string format_line(std::string_view format, const PlaceholderMap& data);

// The values of all placeholders, read at one moment (now, utcnow and
// unixtime agree), with `overrides` replacing or adding entries:
// hostname, fqdn, reverse-fqdn, now (local time), utcnow, unixtime, user,
// pid, uuid4 (a fresh random UUID), vornversion, vornmajor, vornminor,
// vornpatch.
PlaceholderMap placeholder_values(const PlaceholderMap& overrides = {});

// format_line with placeholder_values(overrides). Throws as format_line.
std::string replace_placeholders(std::string_view text, const PlaceholderMap& overrides = {});

// Overrides that fix "now" (as local time) and "utcnow" to the instant `t`.
PlaceholderMap timestamp_overrides(const Instant& t);

// Replaces only the fields whose names are in `mapping` ("{name}" or
// "{name:specifier}"), unless the opening brace follows another "{"; every other
// field and brace is left as it stands for a later pass. Throws
// PlaceholderError when a value does not accept its field format.
std::string partial_format(std::string_view format, const PlaceholderMap& mapping);

// Shows a value map as in error messages: {'name': value, ...}.
std::string placeholder_map_repr(const PlaceholderMap& data);

}  // namespace vorn
