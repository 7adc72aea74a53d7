// Splitting command texts into words by the rules of a POSIX shell, and
// quoting words so that such a split gives them back.
//
// Only quoting is interpreted: no expansion of any kind ($, `, ~, globs),
// no operators (|, ;, &, redirections are ordinary characters) and no
// comments ("#" is an ordinary character). This is what is needed to start a
// user-given command line without ever handing it to a shell.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// A command text that cannot be split: an unterminated quote ("No closing
// quotation") or a backslash at the very end ("No escaped character").
class ShellSplitError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Splits `text` into words:
//  - blanks, tabs and newlines separate words; runs of them count as one;
//  - outside quotes a backslash takes the next character literally, and a
//    backslash followed by a newline is removed (line continuation);
//  - inside single quotes every character is literal;
//  - inside double quotes a backslash is special only before $, `, ", \ and
//    a newline (which it removes), and is kept literally otherwise;
//  - quotes join with adjacent text into one word; '' and "" give an empty
//    word.
// Bytes outside ASCII are passed through unchanged. Throws ShellSplitError.
std::vector<std::string> shell_split(std::string_view text);

// Quotes one word so that shell_split (and a POSIX shell) reads it back as
// exactly that word: words made only of safe characters stay as they are,
// everything else is put in single quotes ('' for the empty word).
std::string shell_quote(std::string_view word);

// The words quoted with shell_quote and joined by blanks.
std::string shell_join(const std::vector<std::string>& words);

}  // namespace vorn
