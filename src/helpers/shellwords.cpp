/*
 * Turns a command text into words with one left-to-right scan, and writes words back so that the
 * scan returns them unchanged. The scan keeps the word being built and a flag telling whether one
 * has begun, and joins plain, escaped and quoted pieces until a separator ends the word. Quoting
 * works on one word at a time, and joining puts a blank between the results.
 */
#include "helpers/shellwords.h"

namespace vorn {

namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

std::vector<std::string> shell_split(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // A word has begun even when it is still empty (after '' or "").
  bool in_word = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (is_separator(c)) {
      if (in_word) {
        words.push_back(std::move(word));
        // A moved-from string has an unspecified value, so it is cleared before the next word.
        word.clear();
        in_word = false;
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) throw ShellSplitError("No escaped character");
      // A backslash-newline pair neither adds to a word nor begins or ends one.
      if (text[i + 1] != '\n') {
        word += text[i + 1];
        in_word = true;
      }
      i += 2;
    } else if (c == '\'') {
      std::size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) throw ShellSplitError("No closing quotation");
      word.append(text.substr(i + 1, end - i - 1));
      in_word = true;
      i = end + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      bool closed = false;
      while (i < n) {
        char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // Before any other character the backslash falls through and is kept, so "a\b" gives a\b.
        if (d == '\\' && i + 1 < n) {
          char e = text[i + 1];
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word += e;
            i += 2;
            continue;
          }
          if (e == '\n') {
            i += 2;
            continue;
          }
        }
        word += d;
        ++i;
      }
      if (!closed) throw ShellSplitError("No closing quotation");
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string shell_quote(std::string_view word) {
  // Without the quotes an empty word would vanish when the joined text is split.
  if (word.empty()) return "''";
  bool safe = true;
  for (unsigned char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '%' ||
              c == '+' || c == '=' || c == ':' || c == ',' || c == '.' || c == '/' || c == '-' || c == '_';
    if (!ok) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    // Nothing can be escaped inside single quotes, so the quote is closed, a double-quoted ' added
    // and the quote reopened: it's becomes 'it'"'"'s'.
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string shell_join(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += shell_quote(words[i]);
  }
  return out;
}

}  // namespace vorn
