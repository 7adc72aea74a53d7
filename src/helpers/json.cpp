/*
 * Turns a JSON value into plain ASCII text by walking it recursively and appending to one output
 * string. dump writes structure, numbers and separators, and hands keys and string values to
 * dump_string, which decodes UTF-8 and escapes through append_u. A negative indent selects the
 * one-line form. The public functions differ in indent and key order.
 */
#include "helpers/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <vector>

#include "helpers/strformat.h"

namespace vorn {

namespace {

// Writes four hex digits, so larger code points must be split into surrogates first, as
// dump_string does.
void append_u(std::string& out, unsigned cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", cp & 0xFFFFu);
  out += buf;
}

void dump_string(std::string& out, const std::string& s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) {
            append_u(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Number of continuation bytes announced by the lead byte: 0xC3 gives 1, 0xE2 gives 2, 0xF0
    // gives 3. A stray continuation byte such as 0x80 gives -1.
    int n = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    unsigned cp = n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    // Keeps s[i + k] inside the string when a sequence is cut off at its end.
    bool ok = n > 0 && i + static_cast<std::size_t>(n) < s.size();
    for (int k = 1; ok && k <= n; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms (C0 80 would decode to 0) and values above U+10FFFF.
    if (ok && ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (!ok) {
      append_u(out, 0xDC00 + c);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u(out, 0xD800 + (cp >> 10));
      append_u(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u(out, cp);
    }
    i += n + 1;
  }
  out += '"';
}

// The level is the depth of v itself: children are indented at level + 1, the closing bracket at
// level.
void dump(std::string& out, const Json& v, int indent, int level, bool sorted) {
  // The indented form breaks the line after the comma, so a blank there would trail.
  const std::string item_sep = indent >= 0 ? "," : ", ";
  auto newline = [&](int lvl) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      // Pointers avoid copying the keys and stay valid because v is not changed here. Sorting
      // compares bytes.
      std::vector<const std::string*> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      if (sorted) std::sort(keys.begin(), keys.end(), [](auto a, auto b) { return *a < *b; });
      out += '{';
      bool first = true;
      for (const std::string* k : keys) {
        if (!first) out += item_sep;
        first = false;
        newline(level + 1);
        dump_string(out, *k);
        out += ": ";
        dump(out, v.at(*k), indent, level + 1, sorted);
      }
      newline(level);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += item_sep;
        first = false;
        newline(level + 1);
        dump(out, e, indent, level + 1, sorted);
      }
      newline(level);
      out += ']';
      return;
    }
    case Json::value_t::string:
      dump_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // These three words are not standard JSON, which has no form for non-finite numbers.
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
      } else {
        out += FormatArg(d).str();
      }
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
    case Json::value_t::null:
      out += "null";
      return;
  }
}

}  // namespace

std::string json_dumps_compact(const Json& value) {
  std::string out;
  dump(out, value, -1, 0, false);
  return out;
}

std::string json_dumps_sorted(const Json& value, int indent) {
  std::string out;
  dump(out, value, indent, 0, true);
  return out;
}

void json_print(const Json& value) {
  std::string s = json_dumps_sorted(value, 4);
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vorn
