// Text formatting of values into message templates.
//
// Two template styles are used by the program: printf-style ("%s", "%d",
// "%5.2f", "%r", "%%") for log messages and warnings, and brace style
// ("{}", "{0}", "{!r}") for error message templates. Both take their
// arguments as FormatArg, a small tagged value that remembers whether it was
// given as text or as a number, so that "%d" and "{:>5}" behave sensibly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vorn {

class FormatArg {
 public:
  enum class Kind { Text, Int, UInt, Float, Bool, None };

  FormatArg() : kind_(Kind::None) {}
  FormatArg(std::string s) : kind_(Kind::Text), text_(std::move(s)) {}
  FormatArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  FormatArg(const char* s) : kind_(s ? Kind::Text : Kind::None), text_(s ? s : "") {}
  FormatArg(bool b) : kind_(Kind::Bool), i_(b) {}
  FormatArg(double d) : kind_(Kind::Float), d_(d) {}
  FormatArg(float d) : kind_(Kind::Float), d_(d) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  FormatArg(T v) : kind_(Kind::Int), i_(v) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  FormatArg(T v) : kind_(Kind::UInt), u_(v) {}

  Kind kind() const { return kind_; }
  bool is_number() const { return kind_ == Kind::Int || kind_ == Kind::UInt || kind_ == Kind::Float; }
  std::int64_t as_int() const;
  double as_double() const;
  // The plain text form ("str"): text as it is, numbers in decimal,
  // booleans as True/False, none as None.
  std::string str() const;
  // The quoted form ("repr"): text in single quotes with quotes and
  // backslashes escaped, everything else as str().
  std::string repr() const;

 private:
  Kind kind_;
  std::string text_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
};

using FormatArgs = std::vector<FormatArg>;

// printf-style formatting: %s %r %d %i %u %x %X %o %f %F %e %g %c %% with
// flags, width and precision. Missing arguments leave the conversion
// unexpanded; a template without arguments is returned unchanged (as log
// templates without arguments are not formatted at all).
std::string percent_format(std::string_view fmt, const FormatArgs& args);

// Brace-style formatting of message templates: "{}" takes the next
// argument, "{N}" argument N, "{!r}" / "{N!r}" the quoted form, "{:FORMAT}" a
// field format (see apply_format_spec); "{{" and "}}" are literal
// braces. Missing arguments are formatted as empty text.
std::string curly_format(std::string_view tmpl, const FormatArgs& args);

// Applies a field format of the form
// [[fill]align][sign][#][0][width][,][.precision][type] to a value.
// Throws std::invalid_argument with a description when the field format is
// malformed or does not fit the value's kind.
std::string apply_format_spec(const FormatArg& value, std::string_view specifier);

template <typename... A>
std::string pformat(std::string_view fmt, A&&... args) {
  return percent_format(fmt, FormatArgs{FormatArg(std::forward<A>(args))...});
}

}  // namespace vorn
