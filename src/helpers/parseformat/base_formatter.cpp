/*
 * Parses a format text once into literal and field segments, then fills the fields for one entry
 * at a time. The BaseFormatter constructor parses the text, turns the fixed keys and then the
 * statics into literals, and checks the keys that are left. For an entry, render walks the
 * segments, looks up each field in a FormatData and lets the FormatValue found there format
 * itself. The set keys_ mirrors the field segments, so whatever changes the segments has to
 * rebuild it.
 */
#include "helpers/parseformat/base_formatter.h"

#include <stdexcept>

#include "helpers/errors.h"
#include "helpers/strformat.h"

namespace vorn {

// std::visit picks the overload for the kind held, and a new kind in the variant does not compile
// until it gets one here. A time passes the specifier on as its own pattern, while the other kinds
// go through the common field format rules.
std::string FormatValue::format(std::string_view specifier) const {
  struct Visitor {
    std::string_view field_format;
    std::string operator()(const std::string& s) const { return apply_format_spec(FormatArg(s), field_format); }
    std::string operator()(std::int64_t n) const { return apply_format_spec(FormatArg(n), field_format); }
    std::string operator()(bool b) const { return apply_format_spec(FormatArg(b), field_format); }
    std::string operator()(const OutputTimestamp& t) const { return t.format(field_format); }
    std::string operator()(const List& l) const { return apply_format_spec(FormatArg(l.text), field_format); }
  };
  return std::visit(Visitor{specifier}, v_);
}

Json FormatValue::to_json() const {
  struct Visitor {
    Json operator()(const std::string& s) const { return Json(s); }
    Json operator()(std::int64_t n) const { return Json(n); }
    Json operator()(bool b) const { return Json(b); }
    Json operator()(const OutputTimestamp& t) const { return Json(t.isoformat()); }
    // Uses the separate items and not the joined text, so an item that contains a blank stays one
    // JSON element.
    Json operator()(const List& l) const {
      Json a = Json::array();
      for (const auto& s : l.items) a.push_back(s);
      return a;
    }
  };
  return std::visit(Visitor{}, v_);
}

// Replaces in place when the key exists: setting a, b and then a again leaves the order a, b with
// the new value for a. Keys therefore stay unique.
void FormatData::set(const std::string& key, FormatValue value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(key, std::move(value));
}

// The pointer refers into entries_, so a later set() that adds a key can invalidate it.
const FormatValue* FormatData::find(std::string_view key) const {
  for (const auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

const FormatValue& FormatData::at(std::string_view key) const {
  const FormatValue* v = find(key);
  if (!v) throw std::out_of_range("no value for key " + std::string(key));
  return *v;
}

Json FormatData::to_json() const {
  Json j = Json::object();
  for (const auto& [k, v] : entries_) j[k] = v.to_json();
  return j;
}

namespace {

// Does not return, which the parser relies on: the code after each call assumes that the check
// passed.
[[noreturn]] void malformed(std::string_view format, const std::string& what) {
  throw Error("Invalid format \"" + std::string(format) + "\": " + what);
}

}  // namespace

// Scans left to right. "{a:<5} {{x}}" becomes the field a with format "<5", followed by the
// literal " {x}".
FormatTemplate::FormatTemplate(std::string_view format) : source_(format) {
  std::string literal;
  std::size_t i = 0;
  auto flush_literal = [&] {
    if (!literal.empty()) {
      segments_.push_back(Segment{false, std::move(literal), {}});
      // A moved-from string has no specified content, so it is emptied before new text is
      // collected.
      literal.clear();
    }
  };
  while (i < format.size()) {
    const char c = format[i];
    // A field consumes its own closing brace below, so a "}" met here stands outside any field and
    // has to be doubled.
    if (c == '}') {
      if (i + 1 < format.size() && format[i + 1] == '}') {
        literal += '}';
        i += 2;
        continue;
      }
      malformed(format, "single '}' encountered");
    }
    if (c != '{') {
      literal += c;
      ++i;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '{') {
      literal += '{';
      i += 2;
      continue;
    }
    // A field: name up to ':' or '}', then the field format up to the
    // matching '}' (a field format may not contain braces).
    std::size_t j = i + 1;
    while (j < format.size() && format[j] != ':' && format[j] != '}' && format[j] != '{') ++j;
    // Has to come before format[j] is read, since the scan may have run to the end of the text.
    if (j >= format.size()) malformed(format, "expected '}' before end of string");
    if (format[j] == '{') malformed(format, "unexpected '{' in field name");
    // For "{size:8}" at i = 0, j is 5 and the name is the 4 characters from 1. The format is then
    // the 1 character at 6, j moves to 7 and parsing goes on at 8.
    std::string name(format.substr(i + 1, j - i - 1));
    std::string field_format;
    if (format[j] == ':') {
      std::size_t k = j + 1;
      while (k < format.size() && format[k] != '}' && format[k] != '{') ++k;
      if (k >= format.size()) malformed(format, "expected '}' before end of string");
      if (format[k] == '{') malformed(format, "nested fields are not supported in formats");
      field_format.assign(format.substr(j + 1, k - j - 1));
      j = k;
    }
    if (name.empty()) malformed(format, "empty field name");
    // Tests the name alone, so a field format may hold these characters, as in "{mtime:%H.%M}".
    if (name.find_first_of("!.[") != std::string::npos)
      malformed(format, "conversions and attribute or index access are not supported (field \"" + name + "\")");
    flush_literal();
    // Has to precede the next line, which moves the name away.
    keys_.insert(name);
    segments_.push_back(Segment{true, std::move(name), std::move(field_format)});
    i = j + 1;
  }
  flush_literal();
}

// Rebuilds the segment list and joins neighbouring literals: "a{TAB}b" ends up as one literal. The
// field format is applied now, so "{SPACE:5}" turns into five blanks.
void FormatTemplate::resolve(const std::map<std::string, FormatValue, std::less<>>& values) {
  std::vector<Segment> out;
  for (auto& seg : segments_) {
    if (seg.field) {
      auto it = values.find(seg.text);
      if (it != values.end()) {
        std::string text;
        try {
          text = it->second.format(seg.field_format);
        } catch (const std::invalid_argument& e) {
          throw PlaceholderError(source_, seg.text, "ValueError", e.what());
        }
        if (!out.empty() && !out.back().field)
          out.back().text += text;
        else
          out.push_back(Segment{false, std::move(text), {}});
        continue;
      }
    } else if (!out.empty() && !out.back().field) {
      out.back().text += seg.text;
      continue;
    }
    // Reached by a field without a value here, and by a literal that has no literal before it to
    // join.
    out.push_back(std::move(seg));
  }
  segments_ = std::move(out);
  // Resolved keys must disappear from the set, because names() tells formatters which values to
  // compute.
  keys_.clear();
  for (const auto& seg : segments_)
    if (seg.field) keys_.insert(seg.text);
}

void FormatTemplate::check_keys(const std::set<std::string, std::less<>>& known) const {
  for (const auto& seg : segments_)
    if (seg.field && !known.count(seg.text)) throw InvalidPlaceholder(seg.text, source_);
}

std::string FormatTemplate::render(const FormatData& data) const {
  std::string out;
  for (const auto& seg : segments_) {
    if (!seg.field) {
      out += seg.text;
      continue;
    }
    const FormatValue* v = data.find(seg.text);
    // check_keys compares with the known names and not with the data, so a known key can still
    // lack a value here.
    if (!v) throw InvalidPlaceholder(seg.text, source_);
    try {
      out += v->format(seg.field_format);
    } catch (const std::invalid_argument& e) {
      throw PlaceholderError(source_, seg.text, "ValueError", e.what());
    }
  }
  return out;
}

const std::map<std::string, FormatValue, std::less<>>& BaseFormatter::fixed_keys() {
  // NUL is built with a length because the constructor from a C string would stop at the zero byte
  // and give an empty text.
  static const std::map<std::string, FormatValue, std::less<>> keys = {
      {"LF", FormatValue("\n")},     {"SPACE", FormatValue(" ")},   {"TAB", FormatValue("\t")},
      {"CR", FormatValue("\r")},     {"NUL", FormatValue(std::string(1, '\0'))},
      {"NEWLINE", FormatValue("\n")}, {"NL", FormatValue("\n")},
  };
  return keys;
}

std::string BaseFormatter::fixed_keys_help() {
  return "- NEWLINE: OS dependent line separator\n"
         "- NL: alias of NEWLINE\n"
         "- NUL: NUL character for creating print0 / xargs -0 like output, see barchive and bpath keys below\n"
         "- SPACE\n"
         "- TAB\n"
         "- CR\n"
         "- LF\n";
}

BaseFormatter::BaseFormatter(std::string_view format, bool json,
                             const std::map<std::string, FormatValue, std::less<>>& statics,
                             const std::set<std::string, std::less<>>& known)
    : json_(json), template_(format) {
  // Fixed keys go first, so a static of the same name would have no effect. The check comes last
  // and sees just the fields that remain to be filled per entry.
  template_.resolve(fixed_keys());
  if (!statics.empty()) template_.resolve(statics);
  template_.check_keys(known);
}

std::string keys_help_text(const std::vector<std::vector<std::pair<std::string, std::string>>>& groups) {
  std::string out;
  bool first = true;
  for (const auto& group : groups) {
    // The blank line goes before each group except the first, so the text does not end with one.
    if (!first) out += "\n";
    first = false;
    for (const auto& [key, description] : group) {
      out += "- " + key;
      if (!description.empty()) out += ": " + description;
      out += "\n";
    }
  }
  return out;
}

}  // namespace vorn
