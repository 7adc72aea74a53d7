/*
 * Turns include/exclude texts into pattern objects and decides for each path whether it is taken
 * and whether its directory is to be descended. Option values and file lines run through the
 * parsing functions, which yield CmdTuple entries; a PatternMatcher is then filled from these and
 * from include paths, and is asked path by path. Each style prepares its text once on
 * construction, so matching only compares bytes or runs a compiled regex. Patterns are shared by
 * pointer, so a hit counted during matching is visible later, when include patterns without any
 * hit are reported. That report is therefore only useful after the paths have been matched.
 */
#include "patterns.h"

#include <fcntl.h>
#include <unistd.h>

#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "helpers/strformat.h"

namespace vorn {

// ---------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------

namespace {

constexpr char SEP = '/';

// Decodes the code point at the start of `s`; {cp, length}, or {0, 0} when
// the bytes there are not a well-formed sequence.
std::pair<char32_t, std::size_t> decode_one(std::string_view s) {
  std::u32string tmp;
  // Four bytes hold any single UTF-8 sequence. The cut may split a following character, but only
  // the first decoded element is looked at.
  const std::size_t take = s.size() < 4 ? s.size() : 4;
  decode_escaped_into(s.substr(0, take), tmp);
  // An undecodable byte comes out as an escape code point, ESCAPED_BYTE_BASE plus the byte. It is
  // reported as length 0, so the strip functions stop there instead of removing it.
  if (tmp.empty() || (tmp[0] >= ESCAPED_BYTE_BASE + 0x80 && tmp[0] <= ESCAPED_BYTE_BASE + 0xFF)) return {0, 0};
  const char32_t cp = tmp[0];
  // The length follows from the code point's UTF-8 range: U+00E9 is below 0x800 and took 2 bytes,
  // U+3000 is below 0x10000 and took 3.
  const std::size_t len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  return {cp, len};
}

// White space as the program's users know it from text tools: the ASCII
// controls \t \n \v \f \r, the separators \x1c-\x1f, the blank, and the
// Unicode spaces (NEL, NBSP, the U+2000 block, line and paragraph
// separators, ideographic space, ...).
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view lstrip_space(std::string_view s) {
  while (!s.empty()) {
    const auto [cp, len] = decode_one(s);
    if (len == 0 || !is_space(cp)) break;
    s.remove_prefix(len);
  }
  return s;
}

std::string_view rstrip_space(std::string_view s) {
  while (!s.empty()) {
    // Step back to the start of the last sequence (at most 3 continuation
    // bytes) and check that it decodes to exactly the rest.
    std::size_t start = s.size() - 1;
    // For a trailing U+3000 (bytes E3 80 80) this steps back twice, to E3.
    for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++k) --start;
    const auto [cp, len] = decode_one(s.substr(start));
    // The length check catches stray continuation bytes: for a blank followed by 0x80, start lands
    // on the blank, which decodes to 1 byte while 2 remain, so nothing is stripped.
    if (len == 0 || start + len != s.size() || !is_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string_view strip_space(std::string_view s) { return rstrip_space(lstrip_space(s)); }

void rstrip_sep(std::string& s) {
  while (!s.empty() && s.back() == SEP) s.pop_back();
}

std::string lstrip_sep(std::string_view s) {
  while (!s.empty() && s.front() == SEP) s.remove_prefix(1);
  return std::string(s);
}

bool ends_with_sep(std::string_view s) { return !s.empty() && s.back() == SEP; }

// Whether path + "/" begins with `prefix`, without building path + "/".
bool sep_appended_starts_with(std::string_view path, std::string_view prefix) {
  // An empty prefix matches every path here. The line below covers the one case where the added
  // "/" counts: path "home/user" against prefix "home/user/".
  if (prefix.size() <= path.size()) return path.substr(0, prefix.size()) == prefix;
  return prefix.size() == path.size() + 1 && prefix.back() == SEP && prefix.substr(0, path.size()) == path;
}

// The text of a glob before its first wildcard.
std::string glob_literal_prefix(std::string_view glob) {
  return std::string(glob.substr(0, std::min(glob.find_first_of("*?["), glob.size())));
}

// Letters and digits for the purpose of selectors: any Unicode letter or
// number, like the selectors a user could mistype.
bool is_alnum(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // Compiled once, on the first non-ASCII character; ASCII is answered above without a regex.
  static const Regex alnum("\\A[\\p{L}\\p{N}]\\z");
  const char32_t one[1] = {c};
  return alnum.search(std::u32string_view(one, 1));
}

}  // namespace

// Works on the text alone, without looking at the file system, so symbolic links are not
// considered. "a/./b//../c" gives "a/c", "/../x" gives "/x" and "../x" stays. A trailing "/" is
// lost, which is why the glob constructors test the original text for it.
std::string lexical_normpath(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == SEP;
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // The "<=" lets pos equal the size after a trailing "/", which yields one empty component that
  // is skipped. The last round sets pos to size + 1 and so ends the loop.
  while (pos <= path.size()) {
    std::size_t end = path.find(SEP, pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view comp = path.substr(pos, end - pos);
    pos = end + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      // A kept ".." must not be cancelled by the next one: "../.." stays as it is, while "a/.."
      // becomes ".".
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!absolute)
        out.push_back(comp);  // cannot go above a relative start: kept
      // at the root ".." is the root itself
      continue;
    }
    out.push_back(comp);
  }
  if (out.empty()) return absolute ? std::string(1, SEP) : std::string(1, '.');
  std::string res;
  if (absolute) res.push_back(SEP);
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) res.push_back(SEP);
    res += out[k];
  }
  return res;
}

// Decodes at most once per subject, so several patterns tried on one path share the work. clear()
// comes first because the scratch buffer may still hold the previous path.
void PathSubject::ensure() {
  if (ready_) return;
  scratch_.clear();
  decode_escaped_into(path_, scratch_);
  scratch_.push_back(U'/');
  ready_ = true;
}

// ---------------------------------------------------------------------------
// Pattern classes
// ---------------------------------------------------------------------------

std::string_view pattern_class_prefix(PatternClass cls) {
  switch (cls) {
    case PatternClass::FnmatchPattern:
      return FnmatchPattern::PREFIX;
    case PatternClass::ShellPattern:
      return ShellPattern::PREFIX;
    case PatternClass::RegexPattern:
      return RegexPattern::PREFIX;
    case PatternClass::PathPrefixPattern:
      return PathPrefixPattern::PREFIX;
    case PatternClass::PathFullPattern:
      return PathFullPattern::PREFIX;
  }
  // Reached only for a value cast into the enum from outside its enumerators; every real style
  // returns above.
  throw std::invalid_argument("invalid pattern class");
}

PatternClass get_pattern_class(std::string_view selector) {
  for (PatternClass cls : {PatternClass::FnmatchPattern, PatternClass::ShellPattern, PatternClass::RegexPattern,
                           PatternClass::PathPrefixPattern, PatternClass::PathFullPattern}) {
    if (selector == pattern_class_prefix(cls)) return cls;
  }
  throw ArgumentTypeError("Unknown pattern style: " + std::string(selector));
}

bool PatternBase::match(std::string_view path) {
  std::u32string scratch;
  PathSubject subject(path, scratch);
  return match(subject);
}

// The counting entry point: get_unmatched_include_patterns() relies on this count, while peek()
// goes through matches_uncounted() to leave it alone.
bool PatternBase::match(PathSubject& subject) {
  const bool matched = matches(subject);
  if (matched) ++match_count_;
  return matched;
}

// For the glob styles the expression is the translated one, but the message shows the text as the
// user wrote it. The regex error becomes an ArgumentTypeError, so callers handle one kind of error
// for all bad patterns.
void RegexBackedPattern::compile(const std::string& expression) {
  try {
    regex_ = std::make_unique<Regex>(expression);
  } catch (const RegexError& e) {
    throw ArgumentTypeError(pformat("Invalid regular expression in pattern '%s:%s': %s (at character %d)",
                                    std::string(prefix()), pattern_orig_, std::string(e.what()), e.offset()));
  }
}

FnmatchPattern::FnmatchPattern(std::string_view text, bool recurse_dir) : RegexBackedPattern(text, recurse_dir) {
  std::string p = lexical_normpath(text);
  if (ends_with_sep(text)) {
    rstrip_sep(p);
    p += "/*/";
  } else {
    p += "/*";
  }
  // Patterns are kept without a leading "/", in the same form to which PatternMatcher reduces the
  // paths it is asked about.
  pattern_ = lstrip_sep(p);
  literal_prefix_ = glob_literal_prefix(pattern_);
  compile(fnmatch_translate(pattern_));
}

bool RegexBackedPattern::glob_matches(PathSubject& subject) const {
  // A cheap byte test first: text before the first wildcard must occur literally, so most foreign
  // paths can be rejected without decoding them or running the regex.
  if (!sep_appended_starts_with(subject.path(), literal_prefix_)) return false;
  return regex_->search(subject.decoded_with_sep());
}

bool FnmatchPattern::matches(PathSubject& subject) const { return glob_matches(subject); }

ShellPattern::ShellPattern(std::string_view text, bool recurse_dir) : RegexBackedPattern(text, recurse_dir) {
  std::string p = lexical_normpath(text);
  if (ends_with_sep(text)) {
    rstrip_sep(p);
    p += "/**/*/";
  } else {
    p += "/**/*";
  }
  pattern_ = lstrip_sep(p);
  literal_prefix_ = glob_literal_prefix(pattern_);
  compile(translate(pattern_));
}

bool ShellPattern::matches(PathSubject& subject) const { return glob_matches(subject); }

// The expression is neither normalised nor stripped, since dots and slashes belong to its syntax.
// PatternMatcher removes leading separators from paths, so an expression anchored on a leading "/"
// finds nothing there.
RegexPattern::RegexPattern(std::string_view text, bool recurse_dir) : RegexBackedPattern(text, recurse_dir) {
  pattern_ = std::string(text);
  compile(pattern_);
}

// The only separator of the platform is "/", so the path is searched as it
// stands.
bool RegexPattern::matches(PathSubject& subject) const { return regex_->search(subject.decoded()); }

// The closing "/" makes the prefix end at a component boundary: "home/user" is kept as
// "home/user/", which covers "home/user" and "home/user/x" but not "home/user2". The root "/" ends
// up empty and so matches every path.
PathPrefixPattern::PathPrefixPattern(std::string_view text, bool recurse_dir) : PatternBase(text, recurse_dir) {
  std::string p = lexical_normpath(text);
  rstrip_sep(p);
  p.push_back(SEP);
  pattern_ = lstrip_sep(p);
}

bool PathPrefixPattern::matches(PathSubject& subject) const {
  // Byte comparison equals comparison of decoded characters here: the
  // prepared form ends with "/" (or is empty), and no UTF-8 sequence spans
  // a "/".
  return sep_appended_starts_with(subject.path(), pattern_);
}

PathFullPattern::PathFullPattern(std::string_view text, bool recurse_dir) : PatternBase(text, recurse_dir) {
  pattern_ = lstrip_sep(lexical_normpath(text));
}

// Serves direct callers; PatternMatcher puts patterns of this style into its hash table and does
// not call this.
bool PathFullPattern::matches(PathSubject& subject) const { return subject.path() == pattern_; }

std::shared_ptr<PatternBase> make_pattern(PatternClass cls, std::string_view text, bool recurse_dir) {
  switch (cls) {
    case PatternClass::FnmatchPattern:
      return std::make_shared<FnmatchPattern>(text, recurse_dir);
    case PatternClass::ShellPattern:
      return std::make_shared<ShellPattern>(text, recurse_dir);
    case PatternClass::RegexPattern:
      return std::make_shared<RegexPattern>(text, recurse_dir);
    case PatternClass::PathPrefixPattern:
      return std::make_shared<PathPrefixPattern>(text, recurse_dir);
    case PatternClass::PathFullPattern:
      return std::make_shared<PathFullPattern>(text, recurse_dir);
  }
  throw std::invalid_argument("invalid pattern class");
}

// Also true for a plain Exclude: the directory itself is left out, but entries below it can still
// be reached and included.
bool command_recurses_dir(IECommand cmd) { return cmd != IECommand::ExcludeNoRecurse; }

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------

std::shared_ptr<PatternBase> parse_pattern(std::string_view text, PatternClass fallback, bool recurse_dir) {
  // Three characters at most need 12 bytes.
  const std::u32string head = decode_escaped(text.substr(0, text.size() < 12 ? text.size() : 12));
  // Any two letters or digits before a ":" are taken as a selector, so a path such as "ab:c"
  // raises "Unknown pattern style" instead of falling back. Without this form the whole text is
  // the pattern.
  if (head.size() > 2 && head[2] == U':' && is_alnum(head[0]) && is_alnum(head[1])) {
    // The first ":" byte is the third character: a ":" byte never occurs
    // inside a multi-byte sequence.
    const std::size_t colon = text.find(':');
    const PatternClass cls = get_pattern_class(text.substr(0, colon));
    return make_pattern(cls, text.substr(colon + 1), recurse_dir);
  }
  return make_pattern(fallback, text, recurse_dir);
}

// The whole text is a pattern here; a leading "-" or "+" is not read as a command.
CmdTuple parse_exclude_pattern(std::string_view text, PatternClass fallback) {
  return CmdTuple{parse_pattern(text, fallback, false), IECommand::ExcludeNoRecurse};
}

CmdTuple parse_inclexcl_command(std::string_view line, PatternClass fallback) {
  // Must come before line.front(), which is undefined on an empty view.
  if (line.empty()) throw ArgumentTypeError("A pattern/command must not be empty.");
  IECommand cmd;
  switch (line.front()) {
    case '-':
      cmd = IECommand::Exclude;
      break;
    case '!':
      cmd = IECommand::ExcludeNoRecurse;
      break;
    case '+':
      cmd = IECommand::Include;
      break;
    case 'R':
    case 'r':
      cmd = IECommand::RootPath;
      break;
    case 'P':
    case 'p':
      cmd = IECommand::PatternStyle;
      break;
    default:
      throw ArgumentTypeError("A pattern/command must start with any of: -, !, +, R, r, P, p");
  }
  // Blanks between command and value are optional: "-home" and "- home" mean the same. Trailing
  // blanks stay in the value; lines from files have lost theirs in clean_line().
  const std::string_view value = lstrip_space(line.substr(1));
  if (value.empty()) throw ArgumentTypeError("A pattern/command must have a value part.");
  // A root path is stored as given, with no selector parsing and no normalisation.
  if (cmd == IECommand::RootPath) return CmdTuple{std::string(value), cmd};
  if (cmd == IECommand::PatternStyle) {
    try {
      return CmdTuple{get_pattern_class(value), cmd};
    } catch (const ArgumentTypeError&) {
      throw ArgumentTypeError("Invalid pattern style: " + std::string(value));
    }
  }
  return CmdTuple{parse_pattern(value, fallback, command_recurses_dir(cmd)), cmd};
}

// Returns the style to use for the next line. Only a style command changes it: after "P sh", lines
// without a selector are parsed as ShellPattern.
PatternClass parse_patternfile_line(std::string_view line, std::vector<std::string>& roots,
                                    std::vector<CmdTuple>& commands, PatternClass fallback) {
  CmdTuple ie = parse_inclexcl_command(line, fallback);
  switch (ie.cmd) {
    case IECommand::RootPath:
      roots.push_back(ie.root_path());
      return fallback;
    case IECommand::PatternStyle:
      return ie.pattern_class();
    default:
      commands.push_back(std::move(ie));
      return fallback;
  }
}

// The result is a view into `line`, so it must not outlive it. Stripping comes first, so an
// indented "#" line is dropped too.
std::optional<std::string_view> clean_line(std::string_view line) {
  const std::string_view s = strip_space(line);
  if (s.empty() || s.front() == '#') return std::nullopt;
  return s;
}

std::vector<std::string> clean_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (auto s = clean_line(line)) out.emplace_back(*s);
  }
  return out;
}

PatternClass load_pattern_file(const std::vector<std::string>& lines, std::vector<std::string>& roots,
                               std::vector<CmdTuple>& commands, PatternClass fallback) {
  for (const auto& line : lines) {
    // The returned style is carried into the next round, so a style line affects the lines after
    // it and not those before. An error leaves the entries of earlier lines in the output vectors.
    if (auto s = clean_line(line)) fallback = parse_patternfile_line(*s, roots, commands, fallback);
  }
  return fallback;
}

void load_exclude_file(const std::vector<std::string>& lines, std::vector<CmdTuple>& patterns) {
  for (const auto& line : lines) {
    if (auto s = clean_line(line)) patterns.push_back(parse_exclude_pattern(*s));
  }
}

// ---------------------------------------------------------------------------
// Files and option actions
// ---------------------------------------------------------------------------

namespace {

// Closes the descriptor on every way out of read_lines(), including the throws. Copying is
// disabled because two owners would close the same number twice.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

[[noreturn]] void throw_file_error(int errnum, const std::string& filename) {
  throw Error(OsError(errnum, filename).os_message());
}

}  // namespace

// Splits at "\n", "\r" and "\r\n" and drops the line ends. "a\n\n" gives "a" and "", since a final
// line end adds no further line, while an unterminated last line is kept.
std::vector<std::string> read_lines(const std::string& filename) {
  const int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_file_error(errno, filename);
  FdCloser closer(fd);
  std::vector<std::string> lines;
  std::string current;
  bool have_line = false;   // something (maybe empty) since the last line end
  bool pending_cr = false;  // the previous block ended with "\r"
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_file_error(errno, filename);
    }
    if (got == 0) break;
    std::string_view block(buf, static_cast<std::size_t>(got));
    // Without this, a "\r\n" cut by the block border would count as two line ends and produce an
    // extra empty line.
    if (pending_cr && block.front() == '\n') block.remove_prefix(1);  // the "\n" of a "\r\n"
    pending_cr = false;
    while (!block.empty()) {
      const std::size_t end = block.find_first_of("\r\n");
      const std::size_t take = end == std::string_view::npos ? block.size() : end;
      // Checked before appending, so `current` never grows past the limit even if the file has no
      // line ends. lines.size() + 1 is the 1-based number of the line being read.
      if (current.size() + take > MAX_PATTERN_LINE) {
        throw Error(pformat("%s: line %d is longer than %d bytes", filename, lines.size() + 1, MAX_PATTERN_LINE));
      }
      current.append(block.substr(0, take));
      have_line = have_line || take > 0;
      if (end == std::string_view::npos) break;
      lines.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next line is
      // collected.
      current.clear();
      have_line = false;
      std::size_t skip = end + 1;
      if (block[end] == '\r') {
        if (skip == block.size())
          pending_cr = true;  // a "\n" may start the next block
        else if (block[skip] == '\n')
          ++skip;
      }
      block.remove_prefix(skip);
    }
  }
  if (have_line) lines.push_back(std::move(current));
  return lines;
}

void read_exclude_file(const std::string& filename, std::vector<CmdTuple>& patterns) {
  load_exclude_file(read_lines(filename), patterns);
}

void read_pattern_file(const std::string& filename, std::vector<std::string>& paths,
                       std::vector<CmdTuple>& patterns) {
  load_pattern_file(read_lines(filename), paths, patterns, PatternClass::ShellPattern);
}

// The value does not pass through clean_line(), so a leading blank or "#" is rejected as an
// unknown command.
void option_pattern(std::string_view value, std::vector<std::string>& paths, std::vector<CmdTuple>& patterns) {
  // Every value starts again at style sh, so a style line has no effect.
  (void)parse_patternfile_line(value, paths, patterns, PatternClass::ShellPattern);
}

// ---------------------------------------------------------------------------
// PatternMatcher
// ---------------------------------------------------------------------------

void PatternMatcher::FullPathTable::place(std::size_t index) {
  // A slot holds the upper 32 hash bits and, below them, the entry index plus 1, so that 0 can
  // mean empty. With 16 slots, hash 0xABCD123400000013 starts probing at slot 3; for index 4 the
  // stored value is 0xABCD123400000005. The mask needs a power-of-two size, and the probing ends
  // only because free slots remain.
  const std::uint64_t h = entries_[index].hash;
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = static_cast<std::size_t>(h) & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = (h & 0xFFFFFFFF00000000ull) | (static_cast<std::uint64_t>(index) + 1);
}

// A repeated path keeps its entry and takes the newer command, so here the last one wins, unlike
// the ordered patterns, where the first match wins.
void PatternMatcher::FullPathTable::insert_or_assign(const std::string& key, IECommand cmd) {
  const std::uint64_t h = XXH3_64bits(key.data(), key.size());
  const std::size_t found = find_index(key, h);
  if (found != NOT_FOUND) {
    entries_[found].cmd = cmd;
    return;
  }
  // Index plus 1 has to fit into the lower 32 bits of a slot.
  if (entries_.size() >= 0xFFFFFFFFu) throw std::length_error("too many full-path patterns");
  entries_.push_back(Entry{key, h, cmd});
  // At most half full, so that probe sequences stay short.
  if (entries_.size() * 2 > slots_.size()) {
    // Growth starts at 16 slots and doubles: the ninth entry (18 > 16) leads to 32. Every entry is
    // placed again because its position depends on the mask; the stored hashes save computing them
    // anew.
    slots_.assign(std::max<std::size_t>(16, slots_.size() * 2), 0);
    for (std::size_t k = 0; k < entries_.size(); ++k) place(k);
  } else {
    place(entries_.size() - 1);
  }
}

std::size_t PatternMatcher::FullPathTable::find_index(std::string_view key, std::uint64_t h) const {
  // With no slots allocated the mask would wrap around and the first probe would read outside the
  // vector.
  if (entries_.empty()) return NOT_FOUND;
  const std::uint64_t tag = h & 0xFFFFFFFF00000000ull;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    // An empty slot proves absence, since entries are never removed and so leave no gaps in a
    // probe sequence.
    if (slot == 0) return NOT_FOUND;
    if ((slot & 0xFFFFFFFF00000000ull) == tag) {
      const std::size_t index = static_cast<std::size_t>(slot & 0xFFFFFFFFu) - 1;
      // Different keys can share the 32-bit tag, so the full key decides; the tag merely avoids
      // most string comparisons.
      if (entries_[index].key == key) return index;
    }
  }
}

// The pointer refers into entries_ and may dangle once another key is inserted.
const IECommand* PatternMatcher::FullPathTable::find(std::string_view key) const {
  if (entries_.empty()) return nullptr;
  const std::size_t index = find_index(key, XXH3_64bits(key.data(), key.size()));
  return index == NOT_FOUND ? nullptr : &entries_[index].cmd;
}

bool PatternMatcher::is_include_cmd(IECommand cmd) {
  switch (cmd) {
    case IECommand::Include:
      return true;
    case IECommand::Exclude:
    case IECommand::ExcludeNoRecurse:
      return false;
    default:
      throw std::invalid_argument("not a pattern command");
  }
}

void PatternMatcher::add(const std::vector<std::shared_ptr<PatternBase>>& patterns, IECommand cmd) {
  (void)is_include_cmd(cmd);  // rejects root and style commands
  for (const auto& pattern : patterns) {
    if (!pattern) throw std::invalid_argument("null pattern");
    // Full paths go to the table, which match() consults before the ordered list. They therefore
    // take precedence over all other styles, whatever the order in which they were added.
    if (pattern->pattern_class() == PatternClass::PathFullPattern)
      fullpath_.insert_or_assign(pattern->pattern(), cmd);
    else
      patterns_.emplace_back(pattern, cmd);
  }
}

void PatternMatcher::add_inclexcl(const std::vector<CmdTuple>& pairs) {
  for (const auto& pair : pairs) {
    const auto* pattern = std::get_if<std::shared_ptr<PatternBase>>(&pair.val);
    if (!pattern) throw std::invalid_argument("pattern list entry without a pattern");
    add({*pattern}, pair.cmd);
  }
}

// All paths are parsed before anything is added, so a bad one leaves the matcher unchanged. Paths
// without a selector are treated as prefixes.
void PatternMatcher::add_includepaths(const std::vector<std::string>& include_paths) {
  std::vector<std::shared_ptr<PatternBase>> patterns;
  patterns.reserve(include_paths.size());
  for (const auto& path : include_paths) {
    try {
      patterns.push_back(parse_pattern(path, PatternClass::PathPrefixPattern, true));
    } catch (const ArgumentTypeError& e) {
      throw Error(std::string(e.what()));
    }
  }
  add(patterns, IECommand::Include);
  // With include paths, whatever matches nothing is left out; with none given, everything not
  // excluded is taken.
  fallback_ = patterns.empty();
  include_patterns_ = std::move(patterns);
}

std::vector<std::shared_ptr<PatternBase>> PatternMatcher::get_unmatched_include_patterns() const {
  std::vector<std::shared_ptr<PatternBase>> out;
  for (const auto& p : include_patterns_) {
    // Full-path patterns are skipped because table hits do not raise match_count(), so they would
    // look unmatched even after a hit.
    if (p->match_count() == 0 && p->pattern_class() != PatternClass::PathFullPattern) out.push_back(p);
  }
  return out;
}

// Besides answering, this sets recurse_dir_ for the path just asked about and raises the count of
// the pattern that matched. The first match in the list decides. The shared scratch_ buffer saves
// an allocation per path.
std::optional<bool> PatternMatcher::match(std::string_view path) {
  while (!path.empty() && path.front() == SEP) path.remove_prefix(1);
  if (const IECommand* cmd = fullpath_.find(path)) {
    recurse_dir_ = command_recurses_dir(*cmd);
    return is_include_cmd(*cmd);
  }
  PathSubject subject(path, scratch_);
  for (const auto& [pattern, cmd] : patterns_) {
    if (pattern->match(subject)) {
      recurse_dir_ = pattern->recurse_dir();
      return is_include_cmd(cmd);
    }
  }
  recurse_dir_ = recurse_dir_default;
  return fallback_;
}

// Gives the same verdict as match() but changes no state, hence the caller's own scratch buffer.
// The recursion setting still belongs to the last match() call.
std::optional<bool> PatternMatcher::peek(std::string_view path, std::u32string& scratch) const {
  while (!path.empty() && path.front() == SEP) path.remove_prefix(1);
  if (const IECommand* cmd = fullpath_.find(path)) return is_include_cmd(*cmd);
  PathSubject subject(path, scratch);
  for (const auto& [pattern, cmd] : patterns_) {
    if (pattern->matches_uncounted(subject)) return is_include_cmd(cmd);
  }
  return fallback_;
}

PatternMatcher build_matcher(const std::vector<CmdTuple>& inclexcl_patterns,
                             const std::vector<std::string>& include_paths) {
  PatternMatcher matcher;
  // The order matters: with "- home/x" and include path "home", the exclusion is met first and
  // "home/x/f" is left out. Added the other way round, the include path would hide it.
  matcher.add_inclexcl(inclexcl_patterns);
  matcher.add_includepaths(include_paths);
  return matcher;
}

PatternMatcher build_create_matcher(const std::vector<CmdTuple>& inclexcl_patterns) {
  PatternMatcher matcher(true);
  matcher.add_inclexcl(inclexcl_patterns);
  return matcher;
}

std::vector<IncludePatternNeverMatchedWarning> unmatched_include_warnings(const PatternMatcher& matcher) {
  std::vector<IncludePatternNeverMatchedWarning> out;
  // Uses the original text, so the user recognises the argument instead of seeing its prepared
  // form.
  for (const auto& p : matcher.get_unmatched_include_patterns()) out.emplace_back(p->pattern_orig());
  return out;
}

}  // namespace vorn
