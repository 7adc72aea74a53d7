#include "shellpattern.h"

#define PCRE2_CODE_UNIT_WIDTH 0
#include <pcre2.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "helpers/errors.h"

namespace vorn {

namespace {

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

void decode_escaped_into(std::string_view bytes, std::u32string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // Well-formed sequences as in the Unicode standard (table 3-7): no
    // overlong forms, no surrogates, nothing above U+10FFFF.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    bool ok = len != 0 && i + len <= n && p[i + 1] >= lo && p[i + 1] <= hi;
    for (std::size_t k = 2; ok && k < len; ++k) ok = is_cont(p[i + k]);
    if (!ok) {
      out.push_back(ESCAPED_BYTE_BASE + b);
      ++i;
      continue;
    }
    char32_t cp = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
}

std::u32string decode_escaped(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  decode_escaped_into(bytes, out);
  return out;
}

// ---------------------------------------------------------------------------
// Translation
// ---------------------------------------------------------------------------

namespace {

// One code point as expression text that means exactly that code point,
// inside or outside a character class.
void append_literal(std::string& out, char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
    out.push_back(static_cast<char>(c));
    return;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(c));
  out += buf;
}

// The inside of a bracket expression (between "[" and the closing "]"),
// turned into a class. `any_text` is what a negated empty set becomes.
void append_set(std::string& out, std::u32string_view stuff, std::string_view any_text) {
  bool negate = false;
  std::size_t k = 0;
  if (!stuff.empty() && stuff[0] == U'!') {
    negate = true;
    k = 1;
  }
  std::vector<std::pair<char32_t, char32_t>> ranges;
  while (k < stuff.size()) {
    const char32_t a = stuff[k];
    if (k + 2 < stuff.size() && stuff[k + 1] == U'-') {
      const char32_t b = stuff[k + 2];
      if (a <= b) ranges.emplace_back(a, b);  // a reversed range is empty
      k += 3;
    } else {
      ranges.emplace_back(a, a);
      ++k;
    }
  }
  if (ranges.empty()) {
    // "[z-a]" can match nothing; "[!z-a]" any one character.
    if (negate)
      out += any_text;
    else
      out += "(?!)";
    return;
  }
  out += negate ? "[^" : "[";
  for (const auto& [a, b] : ranges) {
    append_literal(out, a);
    if (b != a) {
      out.push_back('-');
      append_literal(out, b);
    }
  }
  out.push_back(']');
}

// Finds the end of a bracket expression that starts after the "[" at
// position i. Returns the position of the closing "]" or npos.
std::size_t find_set_end(std::u32string_view pat, std::size_t i) {
  std::size_t j = i;
  if (j < pat.size() && pat[j] == U'!') ++j;
  if (j < pat.size() && pat[j] == U']') ++j;
  while (j < pat.size() && pat[j] != U']') ++j;
  return j < pat.size() ? j : std::u32string_view::npos;
}

}  // namespace

std::string translate(std::string_view pattern, std::string_view match_end) {
  const std::u32string pat = decode_escaped(pattern);
  const std::size_t n = pat.size();
  std::string res = "\\A";
  bool last_was_star = false;
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = pat[i++];
    if (c == U'*') {
      if (i + 1 < n && pat[i] == U'*' && pat[i + 1] == U'/') {
        res += "(?:[^/]*/)*";
        i += 2;
        last_was_star = false;
      } else {
        // Consecutive stars mean the same as one; emitting one avoids
        // needless backtracking.
        if (!last_was_star) res += "[^/]*";
        last_was_star = true;
      }
      continue;
    }
    last_was_star = false;
    if (c == U'?') {
      res += "[^/]";
    } else if (c == U'[') {
      const std::size_t j = find_set_end(pat, i);
      if (j == std::u32string_view::npos) {
        res += "\\[";
      } else {
        std::u32string_view stuff(pat.data() + i, j - i);
        // A leading "^" is a literal "^" (append_literal escapes it), and
        // backslashes are ordinary characters there too.
        append_set(res, stuff, "[^/]");
        i = j + 1;
      }
    } else {
      append_literal(res, c);
    }
  }
  res += match_end;
  return res;
}

std::string fnmatch_translate(std::string_view pattern) {
  const std::u32string pat = decode_escaped(pattern);
  const std::size_t n = pat.size();
  // Atoms: an empty string stands for a star, anything else is the
  // expression of exactly one character.
  std::vector<std::string> atoms;
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = pat[i++];
    if (c == U'*') {
      if (atoms.empty() || !atoms.back().empty()) atoms.emplace_back();
    } else if (c == U'?') {
      atoms.emplace_back(".");
    } else if (c == U'[') {
      const std::size_t j = find_set_end(pat, i);
      std::string atom;
      if (j == std::u32string_view::npos) {
        atom = "\\[";
      } else {
        append_set(atom, std::u32string_view(pat.data() + i, j - i), ".");
        i = j + 1;
      }
      atoms.push_back(std::move(atom));
    } else {
      std::string atom;
      append_literal(atom, c);
      atoms.push_back(std::move(atom));
    }
  }
  // (?s): "." and ".*" also match line breaks, which are ordinary
  // characters in file names.
  std::string res = "(?s)\\A";
  std::size_t k = 0;
  while (k < atoms.size() && !atoms[k].empty()) res += atoms[k++];
  while (k < atoms.size()) {
    ++k;  // the star
    std::string fixed;
    while (k < atoms.size() && !atoms[k].empty()) fixed += atoms[k++];
    if (k == atoms.size()) {
      // The last star: greedy, the fixed tail (possibly empty) must end
      // the subject.
      res += ".*";
      res += fixed;
    } else {
      // An interior star followed by fixed-length text: the leftmost
      // occurrence of that text is always the best choice, so an atomic
      // minimal match loses no match and never backtracks into it again.
      res += "(?>.*?";
      res += fixed;
      res += ")";
    }
  }
  res += "\\z";
  return res;
}

// ---------------------------------------------------------------------------
// Regex
// ---------------------------------------------------------------------------

namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR32 buf[256];
  const int len = pcre2_get_error_message_32(code, buf, sizeof buf / sizeof buf[0]);
  std::string out;
  for (int k = 0; k < len; ++k) out.push_back(buf[k] < 0x80 ? static_cast<char>(buf[k]) : '?');
  if (len < 0) out = "unknown regular expression error " + std::to_string(code);
  return out;
}

const char32_t EMPTY_SUBJECT[1] = {0};

}  // namespace

struct Regex::Impl {
  pcre2_code_32* code = nullptr;
  bool jit = false;
  pcre2_match_data_32* match_data = nullptr;
  ~Impl() {
    if (match_data) pcre2_match_data_free_32(match_data);
    if (code) pcre2_code_free_32(code);
  }
};

Regex::Regex(std::string_view expression) : expression_(expression), impl_(std::make_unique<Impl>()) {
  const std::u32string units = decode_escaped(expression);
  int errcode = 0;
  PCRE2_SIZE erroffset = 0;
  // PCRE2_NEVER_UTF: "(*UTF)" in an expression would make the engine reject
  // subjects holding escaped bytes, so it is refused at compile time.
  impl_->code = pcre2_compile_32(reinterpret_cast<PCRE2_SPTR32>(units.empty() ? EMPTY_SUBJECT : units.data()),
                                 units.size(), PCRE2_UCP | PCRE2_NEVER_UTF, &errcode, &erroffset, nullptr);
  if (!impl_->code) throw RegexError(pcre2_message(errcode), erroffset);
  // JIT is an optimisation: where it is unavailable the interpreter runs.
  impl_->jit = pcre2_jit_compile_32(impl_->code, PCRE2_JIT_COMPLETE) == 0;
  impl_->match_data = pcre2_match_data_create_32(1, nullptr);
  if (!impl_->match_data) throw std::bad_alloc();
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::search(std::u32string_view subject) const {
  const auto* data = reinterpret_cast<PCRE2_SPTR32>(subject.empty() ? EMPTY_SUBJECT : subject.data());
  // The JIT entry skips the general entry's option checks: the subject is
  // always a plain code-unit sequence here.
  int rc = impl_->jit ? pcre2_jit_match_32(impl_->code, data, subject.size(), 0, 0, impl_->match_data, nullptr)
                      : pcre2_match_32(impl_->code, data, subject.size(), 0, 0, impl_->match_data, nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // The JIT's machine stack is small; the interpreter keeps its
    // backtracking state on the heap and gets much further.
    rc = pcre2_match_32(impl_->code, data, subject.size(), 0, PCRE2_NO_JIT, impl_->match_data, nullptr);
  }
  if (rc >= 0) return true;  // 0: matched, ovector too small for the groups
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  throw Error(std::string("matching with the regular expression '") + expression_ + "' failed: " + pcre2_message(rc));
}

bool Regex::search(std::string_view subject) const { return search(std::u32string_view(decode_escaped(subject))); }

}  // namespace vorn
