/*
 * Turns marked-up help text into terminal or plain text and handles the line layout before and
 * after that conversion. rst_to_text is a character loop over one current state; each state change
 * calls a hook that may append to the output, which is how ansi_escapes adds bold and underline.
 * An epilog is dedented, loses its manual-page lines and is held in an RstTerminalText, which
 * converts on first use and keeps the result. wrap_help_text expects converted text, so it
 * measures lines with the escape sequences left out.
 */
#include "archiver/nanorst.h"

#include <cctype>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "helpers/process.h"
#include "platform/swidth.h"

namespace vorn {

namespace {

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  // Without this return an all-blank string would reach substr with npos and throw.
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// "seealso" -> "Seealso", "admonition-x" -> "Admonition-X": a letter after
// a non-letter starts a word.
std::string title_case(const std::string& s) {
  std::string out;
  bool start = true;
  for (char c : s) {
    // isalpha and its relatives have undefined behaviour for negative values, which a plain char
    // may hold for UTF-8 bytes.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      out += static_cast<char>(start ? std::toupper(u) : std::tolower(u));
      start = false;
    } else {
      out += c;
      start = true;
    }
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text after the last newline is a line too: "a\n" gives "a" and "", and an empty text gives
// one empty line. join_lines is the exact inverse.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Terminal cells of converted text: ANSI escape sequences take none.
std::size_t visible_width(const std::string& s) {
  std::string plain;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      // Moves on to the closing 'm', which the loop's own increment then passes: ESC "[1mab" ESC
      // "[0m" counts as "ab", two cells.
      i += 2;
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    plain += s[i];
  }
  return platform::swidth(plain);
}

}  // namespace

std::string rst_state_name(RstState state) {
  switch (state) {
    case RstState::Text: return "text";
    case RstState::Emphasis: return "emphasis";
    case RstState::Interpreted: return "interpreted text";
    case RstState::Strong: return "strong";
    case RstState::Literal: return "literal";
    case RstState::CodeBlock: return "code-block";
  }
  return "unknown";
}

std::string rst_to_text(const std::string& text, const RstStateHook& state_hook, const RstReferences& references) {
  std::string out;
  out.reserve(text.size());
  RstState state = RstState::Text;
  bool fill = false;
  const std::size_t n = text.size();
  // Reading past the end yields NUL, so the lookahead tests below need no bounds checks of their
  // own.
  auto at = [&](std::size_t k) { return k < n ? text[k] : '\0'; };
  auto set_state = [&](RstState next_state) {
    const RstState old = state;
    state = next_state;
    if (state_hook) state_hook(old, next_state, out);
  };

  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    const char prev = i ? text[i - 1] : '\0';
    const char next = at(i + 1);
    switch (state) {
      case RstState::Text: {
        // A newline that opens the text counts as an empty line as well. When ".. a" is directly
        // followed by ".. b", the second line fails this test and is copied as text.
        const bool line_start_after_empty =
            i == 0 || (text[i - 1] == '\n' && (i == 1 || text[i - 2] == '\n'));
        if (c == '.' && next == '.' && line_start_after_empty) {
          std::size_t start = i + 2;
          if (start < n && text[start] != '\n') ++start;  // the blank after ".."
          std::size_t end = text.find('\n', start);
          if (end == std::string::npos) end = n;
          const std::string line = text.substr(std::min(start, n), end - std::min(start, n));
          i = end < n ? end + 1 : n;
          const auto sep = line.find("::");
          if (sep == std::string::npos) {
            const std::string comment = trim(line);
            if (comment == "nanorst: inline-fill") fill = true;
            if (comment == "nanorst: inline-replace") fill = false;
            continue;
          }
          const std::string name = trim(line.substr(0, sep));
          const std::string argument = trim(line.substr(sep + 2));
          // The state returns to text before the newline is added, so a terminal gets the bold
          // reset on the heading's own line: ".. note:: x" gives "Note:" in bold, then "x" on the
          // next line.
          set_state(RstState::Strong);
          if (name == "container" && argument == "experimental") {
            out += "++ Experimental ++";
            set_state(RstState::Text);
            out += "\n";
          } else {
            out += title_case(name) + ":";
            set_state(RstState::Text);
            out += "\n";
            if (!argument.empty()) out += argument + "\n";
          }
          continue;
        }
        // Escapes work in the text state alone. Inside inline markup a backslash is copied and the
        // character after it is still tested as closing markup.
        if (c == '\\' && (next == '*' || next == '`')) {
          out += next;
          i += 2;
          continue;
        }
        if (prev != '\\') {
          if (c == '*' || c == '`') {
            // The surroundings are not looked at: the star in "2 * 3" opens emphasis, and if
            // nothing closes it the conversion ends in the final-state exception. Such a star
            // needs a backslash.
            const bool doubled = next == c;
            if (c == '*') {
              set_state(doubled ? RstState::Strong : RstState::Emphasis);
            } else {
              set_state(doubled ? RstState::Literal : RstState::Interpreted);
            }
            i += doubled ? 2 : 1;
            continue;
          }
          if (c == ':' && (i == 0 || is_space(prev)) && text.compare(i + 1, 5, "ref:`") == 0) {
            // The name starts after the six characters of ":ref:`". Its substitute goes straight
            // to the output without being scanned, so markup characters in it would show as they
            // are.
            std::size_t k = i + 6;
            std::string name;
            while (k < n && text[k] != '`') {
              if (text[k] != '\n') name += text[k];
              ++k;
            }
            if (k >= n) throw std::logic_error("Unterminated reference: " + name);
            const auto it = references.find(name);
            if (it == references.end()) throw std::logic_error("Undefined reference: " + name);
            out += it->second;
            i = k + 1;
            continue;
          }
          if (c == ':' && next == ':' && (at(i + 2) == '\n' || i + 2 == n)) {
            // The newline is written even when the text ends right after the colons; min keeps the
            // index within the text in that case.
            out += ":\n";
            i = std::min(i + 3, n);
            set_state(RstState::CodeBlock);
            continue;
          }
        }
        out += c;
        ++i;
        break;
      }
      case RstState::Emphasis:
      case RstState::Interpreted: {
        const char closing = state == RstState::Emphasis ? '*' : '`';
        if (c == closing) {
          set_state(RstState::Text);
          // Two blanks make up for the two removed marks: "*ab*" took four columns and gives "ab"
          // plus two. They follow the state change, so a terminal does not underline them.
          if (fill) out += "  ";
        } else {
          out += c;
        }
        ++i;
        break;
      }
      case RstState::Strong:
      case RstState::Literal: {
        const char closing = state == RstState::Strong ? '*' : '`';
        if (c == closing && next == closing) {
          // Must be read before set_state overwrites the state; strong text closes through the
          // same branch but gets no padding.
          const bool literal = state == RstState::Literal;
          set_state(RstState::Text);
          if (fill && literal) out += "    ";
          i += 2;
        } else {
          // A single mark inside doubled markup is content: "**a*b**" gives "a*b".
          out += c;
          ++i;
        }
        break;
      }
      case RstState::CodeBlock:
        // The block ends at the first of the two newlines and the second is handled as text, so a
        // directive right after it still follows an empty line. Two empty lines in a row end the
        // block even if an indented line comes next.
        if (c == '\n' && next == '\n' && text.compare(i + 2, 4, "    ") != 0) {
          out += c;
          set_state(RstState::Text);
        } else {
          out += c;
        }
        ++i;
        break;
    }
  }
  // A code block may run to the end of the text; open inline markup may not.
  if (state == RstState::CodeBlock) set_state(RstState::Text);
  if (state != RstState::Text)
    throw std::logic_error("Invalid final state '" + rst_state_name(state) +
                           "' (This usually indicates unmatched */**)");
  return out;
}

void ansi_escapes(RstState old_state, RstState new_state, std::string& out) {
  auto inline_state = [](RstState s) {
    return s == RstState::Emphasis || s == RstState::Interpreted || s == RstState::Strong ||
           s == RstState::Literal;
  };
  if (old_state == RstState::Text) {
    if (new_state == RstState::Strong) out += "\x1b[1m";
    else if (inline_state(new_state)) out += "\x1b[4m";
  } else if (new_state == RstState::Text && inline_state(old_state)) {
    out += "\x1b[0m";
  }
}

RstTerminalText::RstTerminalText(std::string text, RstReferences references, std::FILE* destination)
    : text_(std::move(text)), references_(std::move(references)), destination_(destination) {}

const std::string& RstTerminalText::str() const {
  // A conversion that throws leaves the cache empty, so a faulty text raises its error here, not
  // at construction, and again on a later call. A null destination gives plain text.
  if (!converted_) {
    const bool terminal = destination_ && is_terminal(destination_);
    converted_ = rst_to_text(text_, terminal ? RstStateHook(ansi_escapes) : RstStateHook(), references_);
  }
  return *converted_;
}

RstTerminalText rst_to_terminal(std::string text, RstReferences references, std::FILE* destination) {
  return RstTerminalText(std::move(text), std::move(references), destination);
}

const RstReferences& help_references() {
  // The first entry's literal is split after the \x98 escape because the letter A would otherwise
  // be read as another hex digit of it.
  static const RstReferences refs = {
      {"a_status_oddity", "\"I am seeing \xe2\x80\x98" "A\xe2\x80\x99 (added) status for a unchanged file!?\""},
      {"separate_compaction", "\"Separate compaction\""},
      {"list_item_flags", "\"Item flags\""},
      {"vorn_patterns", "\"vorn help patterns\""},
      {"vorn_placeholders", "\"vorn help placeholders\""},
      {"key_files", "Internals -> Data structures and file formats -> Key files"},
      {"vorn_key_export", "vorn key export --help"},
  };
  return refs;
}

std::string dedent(const std::string& text) {
  std::vector<std::string> lines = split_lines(text);
  // The margin is the longest identical run of leading characters, with tabs and blanks kept
  // apart: lines led by four and six blanks lose four each, while a tab-led and a blank-led line
  // share nothing.
  std::optional<std::string> margin;
  for (const auto& line : lines) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    const std::string lead = line.substr(0, first);
    if (!margin) {
      margin = lead;
      continue;
    }
    std::size_t k = 0;
    while (k < margin->size() && k < lead.size() && (*margin)[k] == lead[k]) ++k;
    margin->resize(k);
  }
  for (auto& line : lines) {
    if (line.find_first_not_of(" \t") == std::string::npos) {
      // rst_to_text recognizes an empty line by adjacent newlines, so blanks left here would hide
      // a following directive.
      line.clear();
    } else if (margin) {
      line.erase(0, margin->size());
    }
  }
  return join_lines(lines);
}

RstTerminalText process_epilog(const std::string& text, std::FILE* destination) {
  // The prefix is tested at column zero, which is why dedent has to run before the filter.
  std::vector<std::string> kept;
  for (auto& line : split_lines(dedent(text)))
    if (line.rfind(".. man", 0) != 0) kept.push_back(std::move(line));
  return rst_to_terminal(join_lines(kept), help_references(), destination);
}

std::string wrap_help_text(const std::string& text, std::size_t width) {
  std::vector<std::string> out;
  for (const auto& line : split_lines(text)) {
    const std::size_t lead = line.find_first_not_of(' ');
    if (lead == std::string::npos || lead >= 4 || visible_width(line) <= width) {
      out.push_back(line);
      continue;
    }
    std::size_t hang = lead;
    if (line.compare(lead, 2, "- ") == 0 || line.compare(lead, 2, "* ") == 0) hang += 2;
    std::string current = line.substr(0, lead);
    bool empty = true;
    std::size_t pos = lead;
    // Consecutive blanks produce empty words that each add one blank, so spacing inside an
    // unbroken line survives.
    while (pos <= line.size()) {
      auto blank = line.find(' ', pos);
      if (blank == std::string::npos) blank = line.size();
      const std::string word = line.substr(pos, blank - pos);
      pos = blank + 1;
      // With width 10, "- alpha beta gamma" becomes "- alpha", "  beta" and "  gamma", since 7 + 1
      // + 4 and 6 + 1 + 5 both exceed 10. A word wider than the limit stays whole.
      if (!empty && visible_width(current) + 1 + visible_width(word) > width) {
        out.push_back(current);
        current = std::string(hang, ' ') + word;
      } else {
        current += (empty ? "" : " ") + word;
      }
      empty = false;
    }
    out.push_back(current);
  }
  return join_lines(out);
}

}  // namespace vorn
