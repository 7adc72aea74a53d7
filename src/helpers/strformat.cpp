/*
 * Renders values that carry their own kind into text, through printf-style templates, brace
 * templates or a single format specifier. The printf path rebuilds each placeholder and leaves
 * numbers to snprintf; the brace path only finds the fields and hands each non-empty specifier to
 * apply_format_spec, which does its own sign, grouping and padding. Both fall back on the plain
 * and quoted text forms of a value. A number conversion applied to text throws
 * std::invalid_argument, while a missing argument does not throw. Text widths and precisions count
 * bytes, not characters or terminal cells.
 */
#include "helpers/strformat.h"

#include <cmath>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vorn {

// Floats lose their fraction toward zero (3.9 gives 3), and unsigned values above the signed
// maximum come out negative, so callers that print unsigned numbers in decimal go through str()
// instead. Text and None throw.
std::int64_t FormatArg::as_int() const {
  switch (kind_) {
    case Kind::Int:
    case Kind::Bool:
      return i_;
    case Kind::UInt:
      return static_cast<std::int64_t>(u_);
    case Kind::Float:
      return static_cast<std::int64_t>(d_);
    default:
      throw std::invalid_argument("a number is required, not " + repr());
  }
}

// Integers beyond 2^53 may be rounded here, so integer conversions take their digits from as_int()
// or str(), not from this value.
double FormatArg::as_double() const {
  switch (kind_) {
    case Kind::Int:
    case Kind::Bool:
      return static_cast<double>(i_);
    case Kind::UInt:
      return static_cast<double>(u_);
    case Kind::Float:
      return d_;
    default:
      throw std::invalid_argument("a number is required, not " + repr());
  }
}

static std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  // Shortest text that reads back as the same double, like most
  // languages print floats; always with a decimal point.
  for (int prec = 1; prec <= 17; ++prec) {
    // Tries one more significant digit each time until the text parses back to the same value; 17
    // digits are enough for any finite double. 0.1 stops at the first try, 2.5 at the second.
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string s(buf);
  // A whole number such as 3 gets ".0", so that it still reads as a float. Text that already has a
  // point or an exponent is left alone.
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

std::string FormatArg::str() const {
  switch (kind_) {
    case Kind::Text:
      return text_;
    case Kind::Int:
      return std::to_string(i_);
    case Kind::UInt:
      return std::to_string(u_);
    case Kind::Float:
      return float_repr(d_);
    case Kind::Bool:
      return i_ ? "True" : "False";
    case Kind::None:
      return "None";
  }
  return {};
}

// Text comes back quoted and escaped; the other kinds look the same as in str().
std::string FormatArg::repr() const {
  if (kind_ != Kind::Text) return str();
  // Double quotes are used only when the text has a single quote and no double quote, so it's
  // needs no escape. With both present, single quotes are used and the inner ones get a backslash.
  const char quote = (text_.find('\'') != std::string::npos && text_.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, quote);
  for (unsigned char c : text_) {
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      // Other control bytes become two-digit hex escapes, for example \x1b. Bytes from 0x80 up are
      // copied, which keeps UTF-8 text readable.
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

namespace {

// The width is a minimum: longer text is returned whole. `left` puts the text first and the blanks
// after it.
std::string pad(std::string s, std::size_t width, bool left) {
  if (s.size() >= width) return s;
  return left ? s + std::string(width - s.size(), ' ') : std::string(width - s.size(), ' ') + s;
}

}  // namespace

std::string percent_format(std::string_view fmt, const FormatArgs& args) {
  // With no arguments the template is not interpreted at all, so even "%%" stays as two
  // characters. A literal message containing percent signs therefore passes through unchanged.
  if (args.empty()) return std::string(fmt);
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  std::size_t argi = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // Remembered so that a placeholder that cannot be filled can be copied to the output as it was
    // written.
    std::size_t start = i;
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // %[flags][width][.precision]conv
    std::size_t j = i + 1;
    std::string flags;
    while (j < fmt.size() && std::string_view("-+ #0").find(fmt[j]) != std::string_view::npos) flags += fmt[j++];
    std::string width;
    while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) width += fmt[j++];
    std::string precision;
    bool has_precision = false;
    if (j < fmt.size() && fmt[j] == '.') {
      has_precision = true;
      ++j;
      while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) precision += fmt[j++];
    }
    // Length modifiers carry no meaning here; skip them.
    while (j < fmt.size() && std::string_view("hlLqjzt").find(fmt[j]) != std::string_view::npos) ++j;
    // The template ended inside a placeholder, or the arguments ran out: the raw text is kept
    // instead of throwing. "%s %s" with the single argument a gives "a %s".
    if (j >= fmt.size() || argi >= args.size()) {
      out.append(fmt.substr(start, j - start + (j < fmt.size() ? 1 : 0)));
      i = j;
      continue;
    }
    char conv = fmt[j];
    const FormatArg& a = args[argi++];
    // Rebuilt without the length modifiers, because each integer case below adds the "ll" that
    // matches the type it really passes to snprintf. For "%3.0f%%" and the value 5 this is "%3.0",
    // and the result is "  5%".
    std::string specifier = "%" + flags + width + (has_precision ? "." + precision : "");
    char buf[512];
    switch (conv) {
      case 's':
      case 'r': {
        std::string s = conv == 's' ? a.str() : a.repr();
        // For text the precision is a maximum length, and a bare "." means zero.
        if (has_precision) s = s.substr(0, std::stoul(precision.empty() ? "0" : precision));
        out += pad(s, width.empty() ? 0 : std::stoul(width), flags.find('-') != std::string::npos);
        break;
      }
      case 'd':
      case 'i':
      case 'u':
        if (a.kind() == FormatArg::Kind::UInt) {
          // Goes through the decimal text because as_int() would turn values above the signed
          // maximum negative.
          std::snprintf(buf, sizeof buf, (specifier + "llu").c_str(), std::stoull(a.str()));
        } else {
          std::snprintf(buf, sizeof buf, (specifier + "lld").c_str(), static_cast<long long>(a.as_int()));
        }
        out += buf;
        break;
      case 'x':
      case 'X':
      case 'o':
        // Negative values are shown as their 64-bit two's complement pattern: -1 with "%x" gives
        // sixteen f digits.
        std::snprintf(buf, sizeof buf, (specifier + "ll" + conv).c_str(), static_cast<unsigned long long>(a.as_int()));
        out += buf;
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        std::snprintf(buf, sizeof buf, (specifier + conv).c_str(), a.as_double());
        out += buf;
        break;
      case 'c':
        // Text is written whole here, whatever its length; a number becomes the single byte with
        // that value. Width and flags have no effect.
        if (a.kind() == FormatArg::Kind::Text) {
          out += a.str();
        } else {
          out += static_cast<char>(a.as_int());
        }
        break;
      default:
        out.append(fmt.substr(start, j - start + 1));
        // An unknown conversion is copied as written and gives its argument back, so the next
        // placeholder still gets the right one.
        --argi;
        break;
    }
    i = j;
  }
  return out;
}

// Parses the specifier from left to right, builds the digits without their sign, then joins sign,
// fill and body. Keeping the sign apart lets '=' alignment put the fill between the two. Leftover
// characters after the type throw.
std::string apply_format_spec(const FormatArg& value, std::string_view specifier) {
  // [[fill]align][sign][#][0][width][,|_][.precision][type]
  std::size_t i = 0;
  char fill = ' ';
  char align = 0;
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  // The second character is tested first, so an alignment character can itself be the fill: "=>6"
  // right-aligns with '=' as fill.
  if (specifier.size() >= 2 && is_align(specifier[1])) {
    fill = specifier[0];
    align = specifier[1];
    i = 2;
  } else if (!specifier.empty() && is_align(specifier[0])) {
    align = specifier[0];
    i = 1;
  }
  char sign = 0;
  if (i < specifier.size() && (specifier[i] == '+' || specifier[i] == '-' || specifier[i] == ' ')) sign = specifier[i++];
  bool alt = false;
  if (i < specifier.size() && specifier[i] == '#') {
    alt = true;
    ++i;
  }
  // A leading zero stands for fill '0' with '=' alignment: "05" turns -42 into -0042. After an
  // explicit alignment it is skipped and changes nothing. For text it leads to the '=' error
  // below.
  if (i < specifier.size() && specifier[i] == '0') {
    if (!align) {
      fill = '0';
      align = '=';
    }
    ++i;
  }
  std::size_t width = 0;
  while (i < specifier.size() && std::isdigit(static_cast<unsigned char>(specifier[i]))) width = width * 10 + (specifier[i++] - '0');
  char grouping = 0;
  if (i < specifier.size() && (specifier[i] == ',' || specifier[i] == '_')) grouping = specifier[i++];
  int precision = -1;
  if (i < specifier.size() && specifier[i] == '.') {
    ++i;
    if (i >= specifier.size() || !std::isdigit(static_cast<unsigned char>(specifier[i])))
      throw std::invalid_argument("Format specifier missing precision");
    precision = 0;
    while (i < specifier.size() && std::isdigit(static_cast<unsigned char>(specifier[i]))) precision = precision * 10 + (specifier[i++] - '0');
  }
  char type = 0;
  if (i < specifier.size()) type = specifier[i++];
  if (i != specifier.size()) throw std::invalid_argument("Invalid format specifier");

  std::string body;
  std::string sign_text;
  const bool numeric = value.is_number() || value.kind() == FormatArg::Kind::Bool;
  if (value.kind() == FormatArg::Kind::Text || value.kind() == FormatArg::Kind::None) {
    if (type != 0 && type != 's')
      throw std::invalid_argument(std::string("Unknown format code '") + type + "' for object of type 'str'");
    if (sign) throw std::invalid_argument("Sign not allowed in string format specifier");
    if (align == '=') throw std::invalid_argument("'=' alignment not allowed in string format specifier");
    body = value.str();
    if (precision >= 0 && body.size() > static_cast<std::size_t>(precision)) body.resize(precision);
    if (!align) align = '<';
  } else if (numeric) {
    bool is_float_value = value.kind() == FormatArg::Kind::Float;
    char t = type;
    // Integers and booleans without a type print as decimal, so a true value gives 1 here although
    // str() gives True. Floats keep type 0, which selects the shortest form below.
    if (t == 0) t = is_float_value ? 0 : 'd';
    char buf[512];
    double dv = value.as_double();
    bool negative = dv < 0;
    switch (t) {
      case 'd':
      case 'n':
        if (is_float_value) throw std::invalid_argument("Unknown format code 'd' for object of type 'float'");
        if (precision >= 0) throw std::invalid_argument("Precision not allowed in integer format specifier");
        if (value.kind() == FormatArg::Kind::UInt) {
          body = value.str();
        } else {
          long long v = value.as_int();
          negative = v < 0;
          // Negating in unsigned arithmetic gives the right magnitude even for the smallest 64-bit
          // value, where signed negation would overflow.
          body = std::to_string(negative ? -static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v));
        }
        break;
      case 'x':
      case 'X':
      case 'o':
      case 'b': {
        if (is_float_value) throw std::invalid_argument(std::string("Unknown format code '") + t + "' for object of type 'float'");
        long long v = value.as_int();
        negative = v < 0;
        unsigned long long u = negative ? -static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        if (t == 'b') {
          if (u == 0) body = "0";
          while (u) {
            body.insert(body.begin(), static_cast<char>('0' + (u & 1)));
            u >>= 1;
          }
        } else {
          std::snprintf(buf, sizeof buf, t == 'x' ? "%llx" : t == 'X' ? "%llX" : "%llo", u);
          body = buf;
        }
        if (alt) body = std::string("0") + (t == 'o' ? 'o' : t == 'b' ? 'b' : t) + body;
        break;
      }
      case 0:
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case '%': {
        // Only the magnitude is formatted; the minus sign is added later from `negative`.
        double v = std::fabs(dv);
        // The value is a fraction: 0.5 with ".0%" gives 50%.
        if (t == '%') v *= 100;
        if (t == 0) {
          if (precision >= 0) {
            std::snprintf(buf, sizeof buf, "%.*g", precision, v);
            body = buf;
          } else {
            body = FormatArg(v).str();
          }
        } else {
          std::string f = std::string("%.*") + (t == '%' ? 'f' : t);
          // Six digits is the default precision, as in printf.
          std::snprintf(buf, sizeof buf, f.c_str(), precision < 0 ? 6 : precision, v);
          body = buf;
          if (t == '%') body += '%';
        }
        break;
      }
      case 'c':
        body = std::string(1, static_cast<char>(value.as_int()));
        negative = false;
        break;
      case 's':
        throw std::invalid_argument("Unknown format code 's' for object of type 'int'");
      default:
        throw std::invalid_argument(std::string("Unknown format code '") + t + "'");
    }
    if (grouping) {
      std::size_t end = body.find_first_of(".e%");
      if (end == std::string::npos) end = body.size();
      std::string intpart = body.substr(0, end);
      std::string grouped;
      for (std::size_t k = 0; k < intpart.size(); ++k) {
        // A separator goes in wherever the number of digits still to come is a multiple of three,
        // but never in front: 1234567 becomes 1,234,567. Any fraction, exponent or percent sign is
        // put back untouched.
        if (k && (intpart.size() - k) % 3 == 0) grouped += grouping;
        grouped += intpart[k];
      }
      body = grouped + body.substr(end);
    }
    if (negative) {
      sign_text = "-";
    } else if (sign == '+') {
      sign_text = "+";
    } else if (sign == ' ') {
      sign_text = " ";
    }
    // Numbers default to the right and text to the left, so the default can only be chosen once
    // the kind is known.
    if (!align) align = '>';
  } else {
    body = value.str();
    if (!align) align = '<';
  }

  std::size_t len = sign_text.size() + body.size();
  // The width never shortens the result.
  if (width <= len) return sign_text + body;
  std::size_t padn = width - len;
  switch (align) {
    case '<':
      return sign_text + body + std::string(padn, fill);
    case '>':
      return std::string(padn, fill) + sign_text + body;
    case '^':
      // With an odd amount of fill the extra character goes to the right: 3 is split into 1 and 2.
      return std::string(padn / 2, fill) + sign_text + body + std::string(padn - padn / 2, fill);
    case '=':
      return sign_text + std::string(padn, fill) + body;
  }
  return sign_text + body;
}

std::string curly_format(std::string_view tmpl, const FormatArgs& args) {
  std::string out;
  std::size_t auto_index = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c == '{') {
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
        out += '{';
        ++i;
        continue;
      }
      std::size_t close = tmpl.find('}', i);
      // An opening brace that is never closed is not an error; the rest of the template is copied
      // as it stands.
      if (close == std::string_view::npos) {
        out.append(tmpl.substr(i));
        break;
      }
      std::string_view field = tmpl.substr(i + 1, close - i - 1);
      std::string_view specifier;
      bool repr = false;
      // The specifier is cut off before looking for '!', so an exclamation mark used as fill, as
      // in "{:!>5}", is not taken for a conversion.
      if (auto colon = field.find(':'); colon != std::string_view::npos) {
        specifier = field.substr(colon + 1);
        field = field.substr(0, colon);
      }
      if (auto bang = field.find('!'); bang != std::string_view::npos) {
        // Only "r" selects the quoted form; another conversion letter gives the plain one.
        repr = field.substr(bang + 1) == "r";
        field = field.substr(0, bang);
      }
      std::size_t index = auto_index;
      if (!field.empty()) {
        index = 0;
        for (char d : field) index = index * 10 + static_cast<std::size_t>(d - '0');
      } else {
        // Only empty fields advance the automatic index, so "{} {0} {}" uses arguments 0, 0 and 1.
        ++auto_index;
      }
      // A field without a matching argument produces no output.
      if (index < args.size()) {
        const FormatArg& a = args[index];
        if (repr) {
          // The quoted form is text by now, so a specifier with a numeric type throws even when
          // the argument was a number.
          out += specifier.empty() ? a.repr() : apply_format_spec(FormatArg(a.repr()), specifier);
        } else {
          out += specifier.empty() ? a.str() : apply_format_spec(a, specifier);
        }
      }
      i = close;
    } else if (c == '}' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      out += '}';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vorn
