// A converter for the small subset of reStructuredText that the help texts
// (command epilogs and help topics) are written in: *emphasis*,
// `interpreted text`, **strong**, ``literal``, backslash escapes of "*"
// and "`", references written as :ref:`name`, "::" code blocks and ".."
// directives and comments. The result is plain text for a terminal or a
// pipe; a state hook may decorate the markup (ANSI underline and bold on a
// terminal, font changes in a manual page).
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace vorn {

// The converter's states. Text is the ground state; the four inline
// states are entered by their markup and left by the same markup; a code
// block is entered by "::" at the end of a line.
enum class RstState { Text, Emphasis, Interpreted, Strong, Literal, CodeBlock };

// Called at every change between the text state and another state with
// the old state, the new state and the output produced so far (to which it
// may append).
using RstStateHook = std::function<void(RstState old_state, RstState new_state, std::string& out)>;

// Reference name -> replacement text.
using RstReferences = std::map<std::string, std::string>;

// Converts `text` to plain text:
// - a backslash before "*" or "`" is dropped and the character written as
//   it is;
// - "*x*", "`x`", "**x**" and "``x``" lose their markup characters (the
//   hook sees the state changes); in the "inline-fill" mode (switched on
//   by the comment ".. nanorst: inline-fill", off by
//   ".. nanorst: inline-replace") closing emphasis or interpreted text
//   writes two blanks and closing a literal four, so that aligned columns
//   keep their width;
// - ":ref:`name`" after white space is replaced by references[name] (line
//   breaks inside the name are skipped);
// - "::" at the end of a line is written as ":" and opens a code block,
//   which is copied unchanged up to an empty line that is not followed by
//   a line indented by four blanks (or to the end of the text);
// - ".." at the start of the text or after an empty line begins a
//   directive line: without "::" it is a comment and dropped; the
//   directive "container:: experimental" is written as
//   "++ Experimental ++", any other as its name in title case and ":" in
//   the strong state, then its argument text, if any, on its own line.
// Throws std::logic_error for a reference without substitution (naming
// it) and, when the text ends inside inline markup, "Invalid final state
// <state> (This usually indicates unmatched */**)". Both are faults of the
// program's own texts, found by the tests that render every text.
std::string rst_to_text(const std::string& text, const RstStateHook& state_hook = {},
                        const RstReferences& references = {});

// The hook for terminals: entering emphasis, interpreted text or a literal
// writes ESC "[4m" (underline), entering strong ESC "[1m" (bold), and
// returning from any of these to text ESC "[0m". Code blocks get none.
void ansi_escapes(RstState old_state, RstState new_state, std::string& out);

// The name of a state as the error messages show it ("text",
// "emphasis", "interpreted text", "strong", "literal", "code-block").
std::string rst_state_name(RstState state);

// Text converted for a destination stream, produced on first use: with
// the ANSI hook when the destination is a terminal, plain otherwise.
class RstTerminalText {
 public:
  RstTerminalText(std::string text, RstReferences references = {}, std::FILE* destination = stdout);
  const std::string& str() const;
  operator const std::string&() const { return str(); }

 private:
  std::string text_;
  RstReferences references_;
  std::FILE* destination_;
  mutable std::optional<std::string> converted_;
};

RstTerminalText rst_to_terminal(std::string text, RstReferences references = {}, std::FILE* destination = stdout);

// The reference substitutions of the program's help texts.
const RstReferences& help_references();

// Removes the common leading blanks of all lines (lines of blanks only do
// not count and become empty).
std::string dedent(const std::string& text);

// Prepares a command epilog for the terminal: dedented, lines beginning
// with ".. man" removed, converted by rst_to_terminal with the help
// references.
RstTerminalText process_epilog(const std::string& text, std::FILE* destination = stdout);

// Word-wraps the lines of converted help text that are wider than `width`
// terminal cells (ANSI escapes take none). Lines indented by four or more
// blanks (code blocks, examples) are kept as they are; a list item ("- ",
// "* ") continues below its text.
std::string wrap_help_text(const std::string& text, std::size_t width = 78);

}  // namespace vorn
