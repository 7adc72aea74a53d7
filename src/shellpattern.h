// Glob-to-regular-expression translation and the compiled regular
// expressions behind path patterns and archive-name globs.
//
// Text model. Paths and pattern texts are byte strings that are usually
// UTF-8 but may hold bytes that do not decode. Matching happens on code
// points, not bytes, so that "?" or "." stands for one character and a set
// such as "[éè]" means two characters, not four bytes. A byte string is
// turned into code points by `decode_escaped`: every well-formed UTF-8
// sequence becomes its code point, and every byte that is not part of one
// becomes the escaped code point 0xDC00 + byte (0xDC80..0xDCFF, the lone
// low surrogates, which no well-formed UTF-8 text can produce). The mapping
// is therefore injective: two different byte strings never decode alike,
// and a pattern byte that does not decode matches exactly the same byte in
// a path.
//
// The expressions are compiled with PCRE2's 32-bit library in non-UTF mode
// (any 32-bit code unit is allowed, escaped surrogates included) with
// Unicode properties enabled (\w, \d, \s, [[:alpha:]] and caseless matching
// follow Unicode, as users of a Perl-style dialect expect).
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn {

// First escaped code point: byte B that does not decode becomes
// ESCAPED_BYTE_BASE + B.
inline constexpr char32_t ESCAPED_BYTE_BASE = 0xDC00;

// Appends the escaped-code-point decoding of `bytes` to `out`.
void decode_escaped_into(std::string_view bytes, std::u32string& out);
std::u32string decode_escaped(std::string_view bytes);

// Shell-style glob to expression (the "sh" path style and archive-name
// globs). Character by character:
//   "**/"  zero or more whole path components, each with its trailing "/";
//   "*"    any run of characters except "/" (so "**" not followed by "/"
//          acts as "*");
//   "?"    any one character except "/";
//   "[...]" one character of the set ("[!...]" negated; a "]" right after
//          "[" or "[!" belongs to the set; ranges with "-"; backslashes are
//          literal; a leading "^" is a literal "^"); a "[" without a
//          closing "]" is a literal "[";
//   anything else is literal.
// The result is anchored at the start of the subject and ends with
// `match_end`, itself expression text (default "\z", the very end; archive
// globs pass e.g. an optional checkpoint suffix followed by "\z").
// The returned text is plain ASCII; every other character of the glob is
// written as an \x{...} escape of its (escaped) code point.
std::string translate(std::string_view pattern, std::string_view match_end = "\\z");

// fnmatch-style glob to expression (the "fm" path style): "*" matches any
// run of characters including "/", "?" any one character including "/",
// sets as above, a backslash is an ordinary character; the whole subject
// must match. Runs of stars between fixed parts are emitted as atomic
// minimal matches, so that patterns with many stars cannot backtrack
// exponentially.
std::string fnmatch_translate(std::string_view pattern);

// An expression that does not compile. `what()` is PCRE2's message;
// `offset()` the code-point offset at which it was detected.
class RegexError : public std::invalid_argument {
 public:
  RegexError(const std::string& message, std::size_t offset)
      : std::invalid_argument(message), offset_(offset) {}
  std::size_t offset() const { return offset_; }

 private:
  std::size_t offset_;
};

// A compiled expression (compiled once, JIT-compiled where the platform
// supports it). Searching is unanchored unless the expression anchors
// itself. Move-only; not thread-safe (it owns one reusable match block; the
// program is single-threaded).
class Regex {
 public:
  // Compiles `expression` (a byte string decoded with decode_escaped).
  // Throws RegexError when it is not a valid expression.
  explicit Regex(std::string_view expression);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The expression text as given.
  const std::string& expression() const { return expression_; }

  // Whether the expression is found anywhere in `subject`. Throws Error
  // (naming the expression) when the engine gives up, e.g. when a
  // pathological expression exceeds the backtracking limit: a silent "no
  // match" could drop files from a backup.
  bool search(std::u32string_view subject) const;
  // The same on a byte string (decoded first).
  bool search(std::string_view subject) const;

 private:
  struct Impl;
  std::string expression_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn
