/*
 * Expands brace fields such as {now:%Y} in text given by the user. replace_placeholders returns
 * text without braces at once; otherwise placeholder_values collects the current values with the
 * overrides on top, and format_line scans the text into pieces, checks the field names and
 * renders. Errors differ by stage: malformed braces raise ArgumentTypeError, unacceptable names
 * InvalidPlaceholder, and failures while formatting travel as FormatFailure until format_line
 * turns them into PlaceholderError. partial_format does not use the scanner: it replaces only the
 * fields its mapping knows and leaves other text alone.
 */
#include "helpers/parseformat/placeholders.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

#include "constants.h"
#include "helpers/errors.h"
#include "platform/identity.h"

namespace vorn {

namespace {

// One replacement field of a format text.
struct Field {
  // The views point into the scanned text, which must outlive the pieces.
  std::string_view name;
  std::optional<char> conversion;
  std::string_view specifier;
};

// A piece of a format text: literal text (escapes resolved), optionally
// followed by a field.
struct Piece {
  std::string literal;
  std::optional<Field> field;
};

// Splits a brace-style format text into pieces. Throws ArgumentTypeError
// for malformed text.
std::vector<Piece> scan(std::string_view text) {
  // "a{{b{now:%Y}c" gives two pieces: literal "a{b" with field "now" and specifier "%Y", then
  // literal "c" without a field.
  std::vector<Piece> pieces;
  Piece cur;
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    const char c = text[pos];
    if (c == '}') {
      if (pos + 1 < n && text[pos + 1] == '}') {
        cur.literal += '}';
        pos += 2;
        continue;
      }
      throw ArgumentTypeError("Single '}' encountered in format string");
    }
    if (c != '{') {
      cur.literal += c;
      ++pos;
      continue;
    }
    if (pos + 1 < n && text[pos + 1] == '{') {
      cur.literal += '{';
      pos += 2;
      continue;
    }
    if (pos + 1 == n) throw ArgumentTypeError("Single '{' encountered in format string");
    // The field ends at the brace that balances the opening one (the
    // field format may contain nested fields).
    std::size_t end = pos + 1;
    // Braces are only counted here, so "{now:{pid}}" ends at its last brace: depth goes 1, 2, 1,
    // 0.
    int depth = 1;
    for (; end < n; ++end) {
      if (text[end] == '{') {
        ++depth;
      } else if (text[end] == '}' && --depth == 0) {
        break;
      }
    }
    if (end >= n) throw ArgumentTypeError("expected '}' before end of string");
    const std::string_view content = text.substr(pos + 1, end - pos - 1);

    Field field;
    std::size_t i = 0;
    for (; i < content.size(); ++i) {
      const char ch = content[i];
      if (ch == '{') throw ArgumentTypeError("unexpected '{' in field name");
      if (ch == '[') {
        while (i < content.size() && content[i] != ']') ++i;
        if (i == content.size()) break;
        continue;
      }
      if (ch == ':' || ch == '!') break;
    }
    field.name = content.substr(0, i);
    if (i < content.size() && content[i] == '!') {
      if (i + 1 >= content.size()) throw ArgumentTypeError("end of string while looking for conversion specifier");
      field.conversion = content[i + 1];
      // Steps past "!" and the conversion letter. In "x!r:>5" i goes from 1 to 3, at the ":", and
      // the specifier is ">5".
      i += 2;
      if (i < content.size() && content[i] != ':') throw ArgumentTypeError("expected ':' after conversion specifier");
    }
    if (i < content.size()) field.specifier = content.substr(i + 1);
    cur.field = field;
    pieces.push_back(std::move(cur));
    // Moving from an optional leaves it engaged, so without this reset the text after the field
    // would carry the old field again.
    cur = Piece{};
    pos = end + 1;
  }
  if (!cur.literal.empty()) pieces.push_back(std::move(cur));
  return pieces;
}

// A failure while formatting; turned into PlaceholderError by the caller.
struct FormatFailure {
  std::string kind;
  std::string message;
};

std::string render(const std::vector<Piece>& pieces, const PlaceholderMap& data, int depth);

std::string render_field(const Field& field, const PlaceholderMap& data, int depth) {
  if (field.name.empty()) throw FormatFailure{"ValueError", "Format string contains positional fields"};
  auto it = data.find(field.name);
  // Reached by nested fields only, since format_line has already looked up the top-level names.
  if (it == data.end()) throw FormatFailure{"KeyError", "'" + std::string(field.name) + "'"};
  std::string specifier(field.specifier);
  if (specifier.find_first_of("{}") != std::string::npos) {
    // Depth is 0 for fields of the text and 1 for fields inside a specifier, so one level of
    // nesting is allowed and "{now:{pid:{pid}}}" fails.
    if (depth >= 1) throw FormatFailure{"ValueError", "Max string recursion exceeded"};
    std::vector<Piece> nested;
    try {
      nested = scan(specifier);
    } catch (const ArgumentTypeError& e) {
      throw FormatFailure{"ValueError", e.what()};
    }
    // nested holds views into specifier, so it must not be used after this assignment; render
    // builds its result in a separate string first.
    specifier = render(nested, data, depth + 1);
  }
  if (field.conversion) {
    // Only reachable inside a field format (top-level conversions are
    // rejected before formatting).
    const char conv = *field.conversion;
    if (conv != 's' && conv != 'r' && conv != 'a') {
      throw FormatFailure{"ValueError", std::string("Unknown conversion specifier ") + conv};
    }
    // The value becomes text first and the specifier then applies to that text, not to the
    // original number or time. "r" and "a" give the same result.
    const std::string text = conv == 's' ? it->second.format({}) : it->second.repr();
    try {
      return apply_format_spec(FormatArg(text), specifier);
    } catch (const std::invalid_argument& e) {
      throw FormatFailure{"ValueError", e.what()};
    }
  }
  try {
    return it->second.format(specifier);
  } catch (const std::invalid_argument& e) {
    throw FormatFailure{"ValueError", e.what()};
  } catch (const std::out_of_range& e) {
    throw FormatFailure{"OverflowError", e.what()};
  }
}

std::string render(const std::vector<Piece>& pieces, const PlaceholderMap& data, int depth) {
  std::string out;
  for (const Piece& p : pieces) {
    out += p.literal;
    if (p.field) out += render_field(*p.field, data, depth);
  }
  return out;
}

std::string uuid4() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from the bytes it already has.
    const ssize_t r = ::getrandom(b + got, sizeof b - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_errno("getrandom");
    }
    got += static_cast<std::size_t>(r);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::string reverse_dotted(const std::string& name) {
  std::vector<std::string_view> parts;
  std::string_view rest = name;
  for (;;) {
    const std::size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    // For "a." the first part written is empty; testing out alone would then lose the separator
    // and give "a" instead of ".a".
    if (!out.empty() || it != parts.rbegin()) out += '.';
    out += *it;
  }
  return out;
}

// "1", "1.4" and "1.4.1" from the version text.
std::string version_prefix(int components) {
  // Preset to zero because sscanf stops at the first mismatch: a version "2.5" would give patch 0.
  // components must not exceed 3, the size of v.
  int v[3] = {0, 0, 0};
  std::sscanf(std::string(VORN_VERSION_STRING).c_str(), "%d.%d.%d", &v[0], &v[1], &v[2]);
  std::string out = std::to_string(v[0]);
  for (int i = 1; i < components; ++i) out += "." + std::to_string(v[i]);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// PlaceholderValue
// ---------------------------------------------------------------------------

PlaceholderValue::PlaceholderValue(const FileSize& size)
    : value_(Custom{[size](std::string_view specifier) { return size.format(specifier); }, std::to_string(size.value)}) {}

// The lambda holds its own copy of t, so the value may outlive the argument; the quoted text for
// repr is made now.
PlaceholderValue::PlaceholderValue(const OutputTimestamp& t)
    : value_(Custom{[t](std::string_view specifier) { return t.format(specifier); }, "'" + t.isoformat() + "'"}) {}

PlaceholderValue::PlaceholderValue(Formatter formatter, std::string repr)
    : value_(Custom{std::move(formatter), std::move(repr)}) {}

std::string PlaceholderValue::format(std::string_view specifier) const {
  if (const auto* arg = std::get_if<FormatArg>(&value_)) {
    return specifier.empty() ? arg->str() : apply_format_spec(*arg, specifier);
  }
  if (const auto* dt = std::get_if<DateTime>(&value_)) {
    return format_time(*dt, specifier.empty() ? ISO_FORMAT_NO_USECS : specifier);
  }
  return std::get<Custom>(value_).formatter(specifier);
}

std::string PlaceholderValue::repr() const {
  if (const auto* arg = std::get_if<FormatArg>(&value_)) return arg->repr();
  if (const auto* dt = std::get_if<DateTime>(&value_)) {
    return "'" + format_time(*dt, dt->utcoffset ? "%Y-%m-%dT%H:%M:%S.%f%z" : ISO_FORMAT) + "'";
  }
  return std::get<Custom>(value_).repr;
}

std::string placeholder_map_repr(const PlaceholderMap& data) {
  std::string out = "{";
  for (const auto& [key, value] : data) {
    if (out.size() > 1) out += ", ";
    out += FormatArg(key).repr() + ": " + value.repr();
  }
  return out + "}";
}

// ---------------------------------------------------------------------------
// Expansion
// ---------------------------------------------------------------------------

std::string format_line(std::string_view format, const PlaceholderMap& data) {
  const std::vector<Piece> pieces = scan(format);
  for (const Piece& p : pieces) {
    if (!p.field || p.field->name.empty()) continue;
    const Field& f = *p.field;
    // Conversions, attributes and indexes are refused even for known names, so "{now!r}" and
    // "{now.year}" both raise InvalidPlaceholder before anything is formatted. Only top-level
    // fields are checked; those inside a specifier are met in render_field.
    if (f.conversion || f.name.find_first_of(".[") != std::string_view::npos || !data.contains(f.name)) {
      throw InvalidPlaceholder(std::string(f.name), std::string(format));
    }
  }
  try {
    return render(pieces, data, 0);
  } catch (const FormatFailure& failure) {
    throw PlaceholderError(std::string(format), placeholder_map_repr(data), failure.kind, failure.message);
  }
}

PlaceholderMap placeholder_values(const PlaceholderMap& overrides) {
  // One clock reading serves now, utcnow and unixtime, so they agree.
  const Instant now = utcnow();
  PlaceholderMap data;
  data.insert_or_assign("pid", static_cast<long>(::getpid()));
  data.insert_or_assign("fqdn", platform::fqdn());
  data.insert_or_assign("reverse-fqdn", reverse_dotted(platform::fqdn()));
  data.insert_or_assign("hostname", platform::hostname());
  data.insert_or_assign("now", local_datetime(now));
  data.insert_or_assign("utcnow", utc_datetime(now));
  data.insert_or_assign("unixtime", now.sec);
  data.insert_or_assign("user", platform::getosusername());
  // Made once per map, so two "{uuid4}" fields in one text get the same value, while the next
  // expansion gets another.
  data.insert_or_assign("uuid4", uuid4());
  data.insert_or_assign("vornversion", std::string(VORN_VERSION_STRING));
  data.insert_or_assign("vornmajor", version_prefix(1));
  data.insert_or_assign("vornminor", version_prefix(2));
  data.insert_or_assign("vornpatch", version_prefix(3));
  // Last, so that overrides win over the built-in values; they may also add names.
  for (const auto& [key, value] : overrides) data.insert_or_assign(key, value);
  return data;
}

// Both braces are looked for because a stray "}" must still be reported by scan and "}}" still
// reduced to "}".
std::string replace_placeholders(std::string_view text, const PlaceholderMap& overrides) {
  // Nothing to expand and nothing to check: skip reading the clock, the
  // user database and the random source.
  if (text.find_first_of("{}") == std::string_view::npos) return std::string(text);
  return format_line(text, placeholder_values(overrides));
}

PlaceholderMap timestamp_overrides(const Instant& t) {
  PlaceholderMap m;
  m.insert_or_assign("now", local_datetime(t));
  m.insert_or_assign("utcnow", utc_datetime(t));
  return m;
}

std::string partial_format(std::string_view format, const PlaceholderMap& mapping) {
  std::string out;
  out.reserve(format.size());
  std::size_t i = 0;
  while (i < format.size()) {
    // A brace after another brace is copied. In "{{now}}" the first finds no key because the rest
    // begins with "{", and the second is skipped here, so the escape survives unchanged.
    if (format[i] != '{' || (i > 0 && format[i - 1] == '{')) {
      out += format[i++];
      continue;
    }
    bool replaced = false;
    const std::string_view rest = format.substr(i + 1);
    for (const auto& [key, value] : mapping) {
      if (!rest.starts_with(key) || rest.size() == key.size()) continue;
      const char after = rest[key.size()];
      std::string_view specifier;
      std::size_t field_len;  // from the opening brace to the closing one, inclusive
      if (after == '}') {
        field_len = key.size() + 2;
      } else if (after == ':') {
        const std::size_t close = rest.find('}', key.size() + 1);
        if (close == std::string_view::npos) continue;
        specifier = rest.substr(key.size() + 1, close - key.size() - 1);
        // close counts from after the opening brace, so 2 is added to cover both braces. For
        // "{now:%Y}" close is 6, the specifier has 2 characters and the field 8.
        field_len = close + 2;
      } else {
        continue;
      }
      try {
        out += value.format(specifier);
      } catch (const std::invalid_argument& e) {
        throw PlaceholderError(std::string(format), placeholder_map_repr(mapping), "ValueError", e.what());
      } catch (const std::out_of_range& e) {
        throw PlaceholderError(std::string(format), placeholder_map_repr(mapping), "OverflowError", e.what());
      }
      // Continues behind the field, so braces in the inserted value are not expanded in turn.
      i += field_len;
      replaced = true;
      break;
    }
    // An unknown or unclosed field is not an error here: its brace is copied and the scan goes on
    // with the next character.
    if (!replaced) out += format[i++];
  }
  return out;
}

}  // namespace vorn
