// Path patterns: include/exclude rules, pattern files, exclude files and
// the matcher that decides, one path at a time, whether a command acts on
// it.
//
// Matching is purely lexical on path byte strings; nothing here touches the
// file system except reading pattern and exclude files. Paths and pattern
// texts are used exactly as their bytes stand (no Unicode normalisation:
// on Linux file names are not normalised by the system either). Bytes that
// are not valid UTF-8 are matched as "escaped code points" (see
// shellpattern.h): "?", "." and "*" treat such a byte as one character, and
// a pattern holding the same byte matches it.
//
// Five pattern styles, chosen by a two-character selector and a colon at
// the start of a pattern text ("fm:", "sh:", "re:", "pp:", "pf:") or by the
// default style of the context:
//   fm  FnmatchPattern     glob, "*" and "?" cross "/"; matches the path and
//                          everything below it
//   sh  ShellPattern       glob, "*" stays within one component, "**/" spans
//                          components; matches the path and everything below
//   re  RegexPattern       regular expression searched anywhere in the path
//   pp  PathPrefixPattern  the path and everything below it
//   pf  PathFullPattern    exactly the path (looked up in a hash map)
//
// How the command-line frame wires the "Include/Exclude options" group
// (every pattern option appends, in command-line order, to the command's one
// list `patterns` of CmdTuple; root lines append to the command's `paths`):
//   -e/--exclude PATTERN        value type: parse_exclude_pattern(value);
//                               an ArgumentTypeError is an invalid value of
//                               the option (usage error)
//   --exclude-from EXCLUDEFILE  action: read_exclude_file(value, patterns)
//   --pattern PATTERN           action: option_pattern(value, paths, patterns)
//   --patterns-from PATTERNFILE action: read_pattern_file(value, paths,
//                               patterns)
// The three actions throw ArgumentTypeError for bad lines (reported outside
// the parser: the message alone, exit code 4 modern / 2 legacy) and Error
// for a file that cannot be read (error exit code). Commands then build
// their matcher with build_matcher (extract, list, diff, export-tar,
// recreate: positional PATHs are include paths) or build_create_matcher
// (create: positional PATHs are recursion roots), and after the work report
// unmatched_include_warnings(matcher) through the warning printer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "helpers/errors.h"
#include "shellpattern.h"

namespace vorn {

// The pattern styles ("pattern classes").
enum class PatternClass { FnmatchPattern, ShellPattern, RegexPattern, PathPrefixPattern, PathFullPattern };

// "fm", "sh", "re", "pp" or "pf".
std::string_view pattern_class_prefix(PatternClass cls);
// The class for a selector. Throws ArgumentTypeError
// "Unknown pattern style: XX" for anything else.
PatternClass get_pattern_class(std::string_view selector);

// Lexical normalisation: repeated separators collapsed to one, "."
// components dropped, a component followed by ".." removed together with
// it (".." at the start of a relative path is kept, at the root dropped),
// trailing separators dropped, an empty text turned into ".". Never
// touches the file system.
std::string lexical_normpath(std::string_view path);

// A path being matched, with its decoded form computed at most once however
// many expression patterns look at it. `scratch` is a buffer the caller
// lends for the lifetime of the subject (reused across paths to avoid
// allocations).
class PathSubject {
 public:
  PathSubject(std::string_view path, std::u32string& scratch) : path_(path), scratch_(scratch) {}
  std::string_view path() const { return path_; }
  // The decoded path, and the decoded path with one "/" appended.
  std::u32string_view decoded() {
    ensure();
    return std::u32string_view(scratch_.data(), scratch_.size() - 1);
  }
  std::u32string_view decoded_with_sep() {
    ensure();
    return scratch_;
  }

 private:
  void ensure();
  std::string_view path_;
  std::u32string& scratch_;
  bool ready_ = false;
};

// One pattern. Created by make_pattern / parse_pattern and shared (through
// shared_ptr) between the option list and the matchers built from it; the
// match count is therefore shared too.
class PatternBase {
 public:
  virtual ~PatternBase() = default;
  PatternBase(const PatternBase&) = delete;
  PatternBase& operator=(const PatternBase&) = delete;

  virtual PatternClass pattern_class() const = 0;
  // The selector of the style ("fm", ...).
  std::string_view prefix() const { return pattern_class_prefix(pattern_class()); }
  // The text without selector, before any normalisation: the printable
  // form used in messages.
  const std::string& pattern_orig() const { return pattern_orig_; }
  const std::string& str() const { return pattern_orig_; }
  // The prepared form the style matches against.
  const std::string& pattern() const { return pattern_; }
  // Whether a walk may still descend into a directory this pattern
  // excludes.
  bool recurse_dir() const { return recurse_dir_; }
  // How often match() has reported a match.
  std::uint64_t match_count() const { return match_count_; }

  // Whether `path` matches; counts a match.
  bool match(std::string_view path);
  bool match(PathSubject& subject);
  // The same without counting.
  bool matches_uncounted(PathSubject& subject) const { return matches(subject); }

 protected:
  PatternBase(std::string_view pattern_orig, bool recurse_dir)
      : pattern_orig_(pattern_orig), recurse_dir_(recurse_dir) {}
  virtual bool matches(PathSubject& subject) const = 0;

  std::string pattern_orig_;
  std::string pattern_;
  bool recurse_dir_;
  std::uint64_t match_count_ = 0;
};

// Styles with a compiled expression. Construction throws
// ArgumentTypeError when the expression does not compile, with a message
// that names the pattern and gives the engine's reason.
class RegexBackedPattern : public PatternBase {
 public:
  const Regex& regex() const { return *regex_; }

 protected:
  using PatternBase::PatternBase;
  void compile(const std::string& expression);
  // Globs: whether the path with one "/" appended matches in full. The
  // glob's leading literal text is compared on bytes first, which spares
  // the engine most paths (equal decoded text implies equal bytes).
  bool glob_matches(PathSubject& subject) const;
  std::unique_ptr<Regex> regex_;
  std::string literal_prefix_;
};

// fm: the path with one "/" appended must match the glob in full.
class FnmatchPattern final : public RegexBackedPattern {
 public:
  static constexpr std::string_view PREFIX = "fm";
  FnmatchPattern(std::string_view text, bool recurse_dir = true);
  PatternClass pattern_class() const override { return PatternClass::FnmatchPattern; }

 protected:
  bool matches(PathSubject& subject) const override;
};

// sh: the path with one "/" appended must match the shell-style glob in
// full.
class ShellPattern final : public RegexBackedPattern {
 public:
  static constexpr std::string_view PREFIX = "sh";
  ShellPattern(std::string_view text, bool recurse_dir = true);
  PatternClass pattern_class() const override { return PatternClass::ShellPattern; }

 protected:
  bool matches(PathSubject& subject) const override;
};

// re: the expression is searched anywhere in the path (no "/" appended).
class RegexPattern final : public RegexBackedPattern {
 public:
  static constexpr std::string_view PREFIX = "re";
  RegexPattern(std::string_view text, bool recurse_dir = true);
  PatternClass pattern_class() const override { return PatternClass::RegexPattern; }

 protected:
  bool matches(PathSubject& subject) const override;
};

// pp: the path with one "/" appended begins with the prepared form.
class PathPrefixPattern final : public PatternBase {
 public:
  static constexpr std::string_view PREFIX = "pp";
  PathPrefixPattern(std::string_view text, bool recurse_dir = true);
  PatternClass pattern_class() const override { return PatternClass::PathPrefixPattern; }

 protected:
  bool matches(PathSubject& subject) const override;
};

// pf: the path equals the prepared form.
class PathFullPattern final : public PatternBase {
 public:
  static constexpr std::string_view PREFIX = "pf";
  PathFullPattern(std::string_view text, bool recurse_dir = true);
  PatternClass pattern_class() const override { return PatternClass::PathFullPattern; }

 protected:
  bool matches(PathSubject& subject) const override;
};

// A pattern object of the given style. Throws ArgumentTypeError for an
// invalid regular expression.
std::shared_ptr<PatternBase> make_pattern(PatternClass cls, std::string_view text, bool recurse_dir = true);

// The kind of a pattern-file line.
enum class IECommand : int { RootPath = 1, PatternStyle = 2, Include = 3, Exclude = 4, ExcludeNoRecurse = 5 };

// False only for ExcludeNoRecurse.
bool command_recurses_dir(IECommand cmd);

// One parsed pattern-file line: a root path text (RootPath), a style
// (PatternStyle) or a pattern object (Include, Exclude, ExcludeNoRecurse).
struct CmdTuple {
  std::variant<std::string, PatternClass, std::shared_ptr<PatternBase>> val;
  IECommand cmd;

  // Typed access; std::bad_variant_access when `val` holds another kind.
  const std::string& root_path() const { return std::get<std::string>(val); }
  PatternClass pattern_class() const { return std::get<PatternClass>(val); }
  const std::shared_ptr<PatternBase>& pattern() const { return std::get<std::shared_ptr<PatternBase>>(val); }
};

// Parsing. Every function throws ArgumentTypeError with the user-facing
// message (no prefix) for bad input.

// A selector (two letters or digits and ":" at the start of a text longer
// than two characters) picks the style, else `fallback`.
std::shared_ptr<PatternBase> parse_pattern(std::string_view text,
                                           PatternClass fallback = PatternClass::FnmatchPattern,
                                           bool recurse_dir = true);
// An --exclude value or exclude-file line: never recursing, ExcludeNoRecurse.
CmdTuple parse_exclude_pattern(std::string_view text, PatternClass fallback = PatternClass::FnmatchPattern);
// One pattern-file line or --pattern value.
CmdTuple parse_inclexcl_command(std::string_view line, PatternClass fallback = PatternClass::ShellPattern);
// Parses one line: root paths go to `roots`, pattern lines to `commands`;
// returns the fallback style in force after the line.
PatternClass parse_patternfile_line(std::string_view line, std::vector<std::string>& roots,
                                    std::vector<CmdTuple>& commands, PatternClass fallback);

// Surrounding white space removed; nullopt for a line that is then empty
// or begins with "#" (comments are whole lines only).
std::optional<std::string_view> clean_line(std::string_view line);
std::vector<std::string> clean_lines(const std::vector<std::string>& lines);

// Pattern file given as its lines (uncleaned); style `fallback` at the first
// line. Returns the style in force after the last line.
PatternClass load_pattern_file(const std::vector<std::string>& lines, std::vector<std::string>& roots,
                               std::vector<CmdTuple>& commands,
                               PatternClass fallback = PatternClass::ShellPattern);
// Exclude file given as its lines (uncleaned): one exclusion per line.
void load_exclude_file(const std::vector<std::string>& lines, std::vector<CmdTuple>& patterns);

// The lines of a text file; "\n", "\r\n" and "\r" end lines. Throws Error
// carrying the operating system's message when the file cannot be read, and
// Error when a line is longer than MAX_PATTERN_LINE bytes (protects against
// e.g. a device given by mistake).
inline constexpr std::size_t MAX_PATTERN_LINE = 1 << 20;
std::vector<std::string> read_lines(const std::string& filename);

// Option actions (see the file comment for the wiring).
// --exclude-from: appends one exclusion per cleaned line of the file.
void read_exclude_file(const std::string& filename, std::vector<CmdTuple>& patterns);
// --patterns-from: reads the file as a pattern file starting at style sh;
// root lines append to `paths`.
void read_pattern_file(const std::string& filename, std::vector<std::string>& paths,
                       std::vector<CmdTuple>& patterns);
// --pattern: one pattern-file line at style sh (a style line is accepted and
// changes nothing); a root line appends to `paths`.
void option_pattern(std::string_view value, std::vector<std::string>& paths, std::vector<CmdTuple>& patterns);

// Decides for one path at a time whether a command acts on it.
//
// Full-path (pf) patterns live in a hash table and win over all other
// patterns whatever their order; the others are tried in insertion order
// and the first match decides. Not copyable (patterns and their match
// counts are shared); movable.
class PatternMatcher {
 public:
  explicit PatternMatcher(std::optional<bool> fallback = std::nullopt) : fallback_(fallback) {}
  PatternMatcher(PatternMatcher&&) = default;
  PatternMatcher& operator=(PatternMatcher&&) = default;
  PatternMatcher(const PatternMatcher&) = delete;
  PatternMatcher& operator=(const PatternMatcher&) = delete;

  static constexpr bool recurse_dir_default = true;
  // Whether a command includes what it matches: Include yes, the
  // exclusions no. std::invalid_argument for RootPath / PatternStyle.
  static bool is_include_cmd(IECommand cmd);

  // Adds every pattern with one command. A later pf pattern with the same
  // prepared form replaces the earlier one's command.
  // std::invalid_argument for RootPath / PatternStyle or a null pattern.
  void add(const std::vector<std::shared_ptr<PatternBase>>& patterns, IECommand cmd);
  // Adds (pattern, command) pairs in order; std::invalid_argument for a
  // pair that holds no pattern.
  void add_inclexcl(const std::vector<CmdTuple>& pairs);
  // Include paths of the reading commands: each parsed with default style
  // pp and added with Include; the fallback becomes true for an empty list
  // and false otherwise. Throws Error for an unknown style or an invalid
  // expression (an error of the command, not a usage error).
  void add_includepaths(const std::vector<std::string>& include_paths);
  // Include-path patterns that never matched (pf ones are never counted and
  // left out).
  std::vector<std::shared_ptr<PatternBase>> get_unmatched_include_patterns() const;
  const std::vector<std::shared_ptr<PatternBase>>& include_patterns() const { return include_patterns_; }

  // True when no pattern of any kind was added.
  bool empty() const { return patterns_.empty() && fullpath_.empty(); }

  // true: act on the path; false: skip it; otherwise the fallback (which
  // may be absent). Leading "/" are ignored. Sets recurse_dir().
  std::optional<bool> match(std::string_view path);
  // The answer match(path) would give, for looking ahead: counts no match
  // and leaves recurse_dir() alone. `scratch` is the caller's buffer (see
  // PathSubject).
  std::optional<bool> peek(std::string_view path, std::u32string& scratch) const;

  std::optional<bool> fallback() const { return fallback_; }
  void set_fallback(std::optional<bool> fallback) { fallback_ = fallback; }
  // Whether the walk may descend into the path of the last match() call
  // (when it is an excluded directory); absent before the first call.
  std::optional<bool> recurse_dir() const { return recurse_dir_; }

 private:
  // The pf patterns' prepared forms and commands, in an open-addressing
  // table of 64-bit slots (32 bits of the key's hash as a tag, 32 bits of
  // entry index). A path that is not in the table usually costs one hash
  // and one slot read, however many patterns there are; the key itself is
  // only compared when the tag agrees.
  class FullPathTable {
   public:
    void insert_or_assign(const std::string& key, IECommand cmd);
    const IECommand* find(std::string_view key) const;
    bool empty() const { return entries_.empty(); }

   private:
    struct Entry {
      std::string key;
      std::uint64_t hash;
      IECommand cmd;
    };
    static constexpr std::size_t NOT_FOUND = static_cast<std::size_t>(-1);
    std::size_t find_index(std::string_view key, std::uint64_t hash) const;
    void place(std::size_t index);
    std::vector<Entry> entries_;
    std::vector<std::uint64_t> slots_;  // 0: free
  };
  std::vector<std::pair<std::shared_ptr<PatternBase>, IECommand>> patterns_;
  FullPathTable fullpath_;
  std::vector<std::shared_ptr<PatternBase>> include_patterns_;
  std::optional<bool> fallback_;
  std::optional<bool> recurse_dir_;
  std::u32string scratch_;
};

// The matcher of the reading commands (extract, list, diff, export-tar,
// recreate): no fallback, the option patterns first, then the positional
// include paths (so explicit patterns take precedence). Throws Error for a
// bad include path.
PatternMatcher build_matcher(const std::vector<CmdTuple>& inclexcl_patterns,
                             const std::vector<std::string>& include_paths);
// The matcher of create: fallback true (everything not matched is backed
// up), the option patterns only.
PatternMatcher build_create_matcher(const std::vector<CmdTuple>& inclexcl_patterns);
// One warning per include path that never matched, in the order given.
std::vector<IncludePatternNeverMatchedWarning> unmatched_include_warnings(const PatternMatcher& matcher);

}  // namespace vorn
