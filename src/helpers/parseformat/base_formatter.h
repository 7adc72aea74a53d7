// The user-definable line formats of the listing commands: a format text
// with replacement fields ("{key}" or "{key:format}", "{{" and "}}" for
// literal braces) filled per entry from named values.
//
// A format is parsed once (FormatTemplate); the fixed keys and whatever else
// is the same for every entry are resolved into literal text at
// construction, so per entry only the remaining fields are formatted.
//
// Field formats follow the usual rules (fill, alignment,
// width, precision, type; text left-aligned and numbers right-aligned by
// default); for time values the field format is a strftime pattern
// instead (empty: "%a, %Y-%m-%d %H:%M:%S").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "helpers/json.h"
#include "helpers/time.h"

namespace vorn {

// One value of a format key.
class FormatValue {
 public:
  FormatValue(std::string text) : v_(std::move(text)) {}
  FormatValue(const char* text) : v_(std::string(text)) {}
  FormatValue(std::int64_t number) : v_(number) {}
  FormatValue(int number) : v_(static_cast<std::int64_t>(number)) {}
  FormatValue(bool b) : v_(b) {}
  FormatValue(OutputTimestamp time) : v_(std::move(time)) {}
  // A list of texts (the command line): shown as the texts joined by
  // blanks (`text_form`), written to JSON as a list.
  FormatValue(std::vector<std::string> list, std::string text_form)
      : v_(List{std::move(list), std::move(text_form)}) {}

  // The value formatted with a field's format. Throws
  // std::invalid_argument when the field format does not fit the value.
  std::string format(std::string_view specifier) const;
  // Texts become JSON strings as they are (the JSON writer escapes
  // undecodable bytes), numbers numbers, times their ISO 8601 text, lists
  // lists of strings.
  Json to_json() const;

  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_number() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_time() const { return std::holds_alternative<OutputTimestamp>(v_); }
  // Accessors for tests and callers that know the kind (std::bad_variant_access
  // otherwise).
  const std::string& text() const { return std::get<std::string>(v_); }
  std::int64_t number() const { return std::get<std::int64_t>(v_); }
  const OutputTimestamp& time() const { return std::get<OutputTimestamp>(v_); }
  bool boolean() const { return std::get<bool>(v_); }

 private:
  struct List {
    std::vector<std::string> items;
    std::string text;
  };
  std::variant<std::string, std::int64_t, bool, OutputTimestamp, List> v_;
};

// Key -> value of one entry, in the order the values were computed (which is
// the order of the members of a JSON line).
class FormatData {
 public:
  void set(const std::string& key, FormatValue value);
  const FormatValue* find(std::string_view key) const;
  const FormatValue& at(std::string_view key) const;  // std::out_of_range when absent
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const std::vector<std::pair<std::string, FormatValue>>& entries() const { return entries_; }
  // A JSON object with the members in order.
  Json to_json() const;

 private:
  std::vector<std::pair<std::string, FormatValue>> entries_;
};

// A parsed format text.
class FormatTemplate {
 public:
  // Throws Error for a malformed text (a single "{" or "}", an unclosed
  // field, a field without a name, a conversion "!r" or attribute and index
  // access, which formats do not offer).
  explicit FormatTemplate(std::string_view format);

  // Replaces every field whose key is in `values` with its formatted text.
  // Throws PlaceholderError when a value does not accept its field format.
  void resolve(const std::map<std::string, FormatValue, std::less<>>& values);
  // Keys of the fields still to be filled, and whether one is among them.
  const std::set<std::string, std::less<>>& keys() const { return keys_; }
  bool names(std::string_view key) const { return keys_.count(key) != 0; }
  // Throws InvalidPlaceholder for the first remaining key not in `known`.
  void check_keys(const std::set<std::string, std::less<>>& known) const;

  // The text with every remaining field filled from `data`. Throws
  // InvalidPlaceholder for a key `data` lacks and PlaceholderError for a
  // field format that does not fit its value.
  std::string render(const FormatData& data) const;

  const std::string& source() const { return source_; }

 private:
  struct Segment {
    bool field = false;
    std::string text;  // literal text, or the key of a field
    std::string field_format;
  };
  std::string source_;
  std::vector<Segment> segments_;
  std::set<std::string, std::less<>> keys_;
};

// What both listing formatters share: the fixed keys, the JSON switch and
// the parsed format.
class BaseFormatter {
 public:
  // LF, SPACE, TAB, CR, NUL, NEWLINE, NL: valid in every format.
  static const std::map<std::string, FormatValue, std::less<>>& fixed_keys();
  // The help lines of the fixed keys ("- NEWLINE: OS dependent line
  // separator", ...), each ending with a line feed.
  static std::string fixed_keys_help();

  virtual ~BaseFormatter() = default;
  bool json() const { return json_; }
  const FormatTemplate& format() const { return template_; }

 protected:
  // Parses `format` and resolves the fixed keys and `statics` into it;
  // then every remaining key must be one of `known` (InvalidPlaceholder).
  BaseFormatter(std::string_view format, bool json, const std::map<std::string, FormatValue, std::less<>>& statics,
                const std::set<std::string, std::less<>>& known);

  bool json_;
  FormatTemplate template_;
};

// The help text of key groups: "- KEY" or "- KEY: DESCRIPTION" per line,
// groups separated by an empty line.
std::string keys_help_text(const std::vector<std::vector<std::pair<std::string, std::string>>>& groups);

}  // namespace vorn
