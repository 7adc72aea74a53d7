/*
 * Turns the parser tree and the help topics into roff text, one page each for the program, its
 * commands and the topics. man_pages starts the work, and command_pages calls itself for
 * sub-commands. Long texts pass through rst_to_man, which converts the markup, cuts the result
 * into blocks and picks a macro for each. Until then fonts travel as ANSI sequences and code
 * blocks as control bytes. esc translates or drops these and must run once on each piece of text,
 * since a second pass would escape its own backslashes.
 */
#include "archiver/manpage.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "archiver/nanorst.h"
#include "constants.h"

namespace vorn {

namespace {

// Markers the state hook writes around code blocks; they never occur in
// the help texts themselves.
constexpr char CODE_START = '\x01';
constexpr char CODE_END = '\x02';

// Entering a code block is tested first, so code blocks get only the markers and no font change.
// The other transitions keep their ANSI sequences, which plain can skip and esc later translates.
void man_hook(RstState old_state, RstState new_state, std::string& out) {
  if (new_state == RstState::CodeBlock) {
    out += CODE_START;
  } else if (old_state == RstState::CodeBlock) {
    out += CODE_END;
  } else {
    ansi_escapes(old_state, new_state, out);
  }
}

// One line of converted text as roff input: ANSI font changes become
// roff font changes, backslashes and hyphens are escaped, characters
// beyond ASCII become named Unicode escapes, and a line that roff would
// take for a request starts with the zero-width "\&".
std::string esc(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Code 1 selects bold, 4 italics, and any other code returns to roman. i is left on the
    // closing "m", which the loop then steps over; an unterminated sequence uses up the rest of
    // the line.
    if (c == 0x1b && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t k = i + 2;
      std::string code;
      while (k < s.size() && s[k] != 'm') code += s[k++];
      out += code == "1" ? "\\fB" : code == "4" ? "\\fI" : "\\fR";
      i = k;
    } else if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // roff may set a bare "-" as a typographic hyphen, which would spoil options copied from the
      // page; "\-" gives a minus sign.
      out += "\\-";
    } else if (c == CODE_START || c == CODE_END || c == '\r') {
    } else if (c == '\t') {
      out += ' ';
    } else if (c < 0x20 || c == 0x7f) {
      // A newline ends up here too, so callers must split text into lines before passing it in.
      out += '?';
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A UTF-8 sequence; anything that does not decode shows as "?".
      int len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
      // The lead byte gives its low bits and each following byte adds six. For the bytes C3 A9,
      // 0xC3 leaves 3, and 3 shifted by six combined with 0x29 is 0xE9, written as "\[u00E9]".
      unsigned long cp = len == 4 ? (c & 0x07u) : len == 3 ? (c & 0x0fu) : (c & 0x1fu);
      // The length test comes before the loop reads the following bytes, so a sequence cut off at
      // the end of the string is never read past it. A stray continuation byte has len 0 and fails
      // as well.
      bool ok = len != 0 && i + static_cast<std::size_t>(len) <= s.size();
      for (int k = 1; ok && k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        ok = (cc & 0xc0u) == 0x80u;
        cp = (cp << 6) | (cc & 0x3fu);
      }
      if (!ok) {
        out += '?';
        // Only the lead byte is consumed; the bytes after it are examined again on their own, so
        // readable text following a broken sequence survives.
        continue;
      }
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\[u%04lX]", cp);
      out += buf;
      i += static_cast<std::size_t>(len) - 1;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// Text for a macro argument line (.SS, .TH): double quotes cannot be
// written inside a quoted argument.
std::string esc_arg(const std::string& s) {
  std::string e = esc(s);
  std::string out;
  // Every quote is replaced after esc has run, because esc would turn the backslash of "\(dq" into
  // visible text. The surrounding quotes keep a title with spaces one argument.
  for (char c : e) out += c == '"' ? std::string("\\(dq") : std::string(1, c);
  return "\"" + out + "\"";
}

// Counts spaces only. A line of nothing but spaces counts as indented by its whole length, an
// empty one by 0.
std::size_t indent_of(const std::string& line) {
  const auto k = line.find_first_not_of(' ');
  return k == std::string::npos ? line.size() : k;
}

bool blank(const std::string& line) { return line.find_first_not_of(' ') == std::string::npos; }

std::string strip_markers(std::string s) {
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == CODE_START || c == CODE_END; }), s.end());
  return s;
}

// The visible text of a line: without font changes.
std::string plain(const std::string& s) {
  // List and heading tests need the first visible character, which may stand behind a font change.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

bool is_list_item(const std::string& line) {
  const std::string p = plain(line);
  return p.rfind("- ", 0) == 0 || p.rfind("* ", 0) == 0;
}

bool looks_like_heading(const std::string& line) {
  // A heading is at most 60 bytes long, starts with a capital and has no closing punctuation:
  // "Exit codes" passes, "Exit codes:" does not.
  const std::string p = plain(line);
  if (p.empty() || p.size() > 60 || !std::isupper(static_cast<unsigned char>(p[0]))) return false;
  return std::string(".:,;!?)").find(p.back()) == std::string::npos;
}

std::string paragraph_text(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    // Indentation is removed because roff breaks the line at leading spaces. Empty lines are
    // dropped because they would add vertical space inside the paragraph.
    const std::string t = line.substr(indent_of(line));
    if (!t.empty()) out += esc(t) + "\n";
  }
  return out;
}

// Declared ahead because format_block and format_blocks call each other: an indented block may
// hold a list or definition of its own.
std::string format_blocks(const std::vector<std::string>& lines);

// `in_definition`: the block before was a definition, whose description
// an indented block continues (at the description's indentation, which is
// that of .TP, 7n).
std::string format_block(const std::vector<std::string>& block, bool last, bool in_definition) {
  std::string out;
  // Indentation is tested first, so the cases further down can rely on at least one line starting
  // at column 0.
  const bool all_indented =
      std::all_of(block.begin(), block.end(), [](const std::string& l) { return indent_of(l) > 0; });
  if (all_indented) {
    std::size_t margin = std::string::npos;
    // Removing the smallest indentation puts at least one line at column 0, so the nested call
    // does not take this branch again for the same lines. Indentations of 4 and 6 become 0 and 2,
    // which still reads as a definition.
    for (const auto& l : block) margin = std::min(margin, indent_of(l));
    std::vector<std::string> inner;
    for (const auto& l : block) inner.push_back(l.substr(margin));
    return (in_definition ? ".RS 7\n" : ".RS 4\n") + format_blocks(inner) + ".RE\n";
  }
  if (is_list_item(block.front())) {
    // The items of one list follow each other without vertical space.
    std::vector<std::string> item;
    int items = 0;
    // Writes the collected item, if there is one. The first call, made on reaching the first
    // bullet, finds nothing and returns.
    auto flush = [&] {
      if (item.empty()) return;
      item.front() = item.front().substr(item.front().find(' ') + 1);
      // The spacing is switched off just before the second item, so the first keeps its normal
      // distance from the text above. Three items give .IP, .PD 0, .IP, .IP and a closing .PD that
      // restores the default.
      if (items++ == 1) out += ".PD 0\n";
      out += ".IP \\(bu 2\n" + paragraph_text(item);
      item.clear();
    };
    for (const auto& l : block) {
      // Only a bullet at column 0 starts a new item; other lines continue the current one.
      if (indent_of(l) == 0 && is_list_item(l)) flush();
      item.push_back(l);
    }
    flush();
    if (items > 1) out += ".PD\n";
    return out;
  }
  // Not all lines are indented at this point, so when all after the first are, the first is at
  // column 0 and serves as the term. One unindented line among them makes the whole block a plain
  // paragraph.
  if (block.size() > 1 && indent_of(block[1]) > 0 &&
      std::all_of(block.begin() + 1, block.end(), [](const std::string& l) { return indent_of(l) > 0; })) {
    // A definition: the term, then its indented description.
    return ".TP\n" + esc(block.front()) + "\n" + paragraph_text({block.begin() + 1, block.end()});
  }
  // The last block is never a heading, since no text would follow under it. This also keeps a lone
  // indented line, formatted as the only block of its nested call, from becoming one.
  if (block.size() == 1 && !last && looks_like_heading(block.front())) return ".SS " + esc_arg(block.front()) + "\n";
  return ".PP\n" + paragraph_text(block);
}

// Splits converted text into code blocks and blocks of lines separated
// by empty lines, and formats each.
std::string format_blocks(const std::vector<std::string>& lines) {
  std::string out;
  std::vector<std::vector<std::string>> blocks;
  // Runs parallel to blocks: entry b tells whether block b is code.
  std::vector<bool> code;
  bool in_code = false;
  std::vector<std::string> current;
  // Records the block under the current value of in_code, so it has to be called before that value
  // changes.
  auto flush = [&] {
    if (!current.empty()) {
      blocks.push_back(current);
      code.push_back(in_code);
      current.clear();
    }
  };
  for (std::string line : lines) {
    if (line.find(CODE_START) != std::string::npos) {
      flush();
      in_code = true;
    }
    if (line.find(CODE_END) != std::string::npos) {
      // Trailing empty lines belong to the text around the block.
      while (!current.empty() && blank(current.back())) current.pop_back();
      flush();
      in_code = false;
    }
    // The markers have been looked at by now and must go before the blank test, or a line holding
    // just a marker would count as text.
    line = strip_markers(line);
    if (in_code) {
      // Blank lines before the first code line are skipped, those between code lines are kept. A
      // stored code block therefore starts with a line that is not blank.
      if (!current.empty() || !blank(line)) current.push_back(line);
      continue;
    }
    if (blank(line)) {
      flush();
    } else {
      current.push_back(line);
    }
  }
  while (in_code && !current.empty() && blank(current.back())) current.pop_back();
  flush();
  bool in_definition = false;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const auto& block = blocks[b];
    if (code[b]) {
      // Blank lines do not count towards the margin, as an empty one would force it to 0. Since a
      // code block has at least one other line, margin is always set before it is used.
      std::size_t margin = std::string::npos;
      for (const auto& l : blocks[b])
        if (!blank(l)) margin = std::min(margin, indent_of(l));
      out += ".PP\n.RS 4\n.nf\n";
      // "\&" stands for an empty line without leaving a blank input line in the roff text.
      for (const auto& l : blocks[b]) out += blank(l) ? "\\&\n" : esc(l.substr(margin)) + "\n";
      out += ".fi\n.RE\n";
    } else {
      const std::string formatted = format_block(block, b + 1 == blocks.size(), in_definition);
      out += formatted;
      // An indented block keeps the description going.
      if (formatted.rfind(".TP\n", 0) == 0) in_definition = true;
      else if (indent_of(block.front()) == 0) in_definition = false;
      continue;
    }
    in_definition = false;
  }
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The comparison includes the end of the text, so "a\n" gives "a" and an empty line, and an
  // empty text gives one empty line.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Option help texts are short and mostly plain; one that is not valid
// markup is shown as written.
std::string inline_text(const std::string& text) {
  try {
    // Uses ansi_escapes instead of man_hook, because a help text becomes a single run of text
    // without block macros.
    return esc(rst_to_text(text, ansi_escapes, help_references()));
  } catch (const std::logic_error&) {
    return esc(text);
  }
}

// The program path of a sub-command is separated by spaces: "vorn key export" becomes
// "vorn-key-export".
std::string page_name(const std::string& prog) {
  std::string n = prog;
  std::replace(n.begin(), n.end(), ' ', '-');
  return n;
}

std::string upper(std::string s) {
  // The parameter is unsigned because toupper is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string header(const std::string& name, const std::string& what) {
  // The NAME section keeps the form "name \- summary" on one line, which the tools that index
  // manual pages read.
  return std::string(MAN_PAGE_MARK) + "\n.TH " + esc_arg(upper(name)) + " 1 \"\" " +
         esc_arg("vorn " + std::string(VORN_VERSION_STRING)) + " \"vorn manual\"\n.SH NAME\n" + esc(name) +
         " \\- " + esc(what) + "\n";
}

std::string man_ref(const std::string& page) { return "\\fB" + esc(page) + "\\fR(1)"; }

// An explicit metavar wins. Otherwise dest is used, in upper case for options and unchanged for
// positional arguments.
std::string metavar_of(const ArgDef& def) {
  if (!def.metavar.empty()) return def.metavar;
  std::string mv = def.dest;
  return def.flags.empty() ? mv : upper(mv);
}

std::string option_tag(const ArgDef& def) {
  std::string out;
  for (std::size_t i = 0; i < def.flags.size(); ++i) {
    out += (i ? ", " : "") + std::string("\\fB") + esc(def.flags[i]) + "\\fR";
    // The value name is repeated after each spelling, as in "-x N, --example N".
    if (ArgumentParser::takes_value(def)) out += " \\fI" + esc(metavar_of(def)) + "\\fR";
  }
  return out;
}

std::string option_entry(const ArgDef& def) {
  std::string help = def.help;
  // The default is added before the conversion, so it is read as markup and escaped along with the
  // help text.
  if (!def.default_help.empty()) help += " (default: " + def.default_help + ")";
  std::string out = ".TP\n" + option_tag(def) + "\n";
  if (!help.empty()) out += inline_text(help) + "\n";
  return out;
}

std::string synopsis_positional(const ArgDef& def) {
  const std::string mv = "\\fI" + esc(metavar_of(def)) + "\\fR";
  // Brackets mark what may be left out: one or more values show as "X [X ...]", zero or more as
  // "[X ...]".
  switch (def.nargs) {
    case NArgs::One: return mv;
    case NArgs::Optional: return "[" + mv + "]";
    case NArgs::ZeroOrMore: return "[" + mv + " ...]";
    case NArgs::OneOrMore: return mv + " [" + mv + " ...]";
    case NArgs::Remainder: return "...";
  }
  return mv;
}

std::string synopsis(const ArgumentParser& p) {
  std::string out = ".SH SYNOPSIS\n\\fB" + esc(p.prog()) + "\\fR [\\fIoptions\\fR]";
  if (p.has_subparsers()) out += " \\fICOMMAND\\fR [\\fIoptions\\fR] [\\fIarguments\\fR]";
  for (const auto& def : p.arguments())
    if (def->flags.empty()) out += " " + synopsis_positional(*def);
  return out + "\n";
}

std::string description(const ArgumentParser& p, const std::string& first_line) {
  std::string out = ".SH DESCRIPTION\n";
  if (!first_line.empty()) out += ".PP\n" + esc(first_line) + "\n";
  out += rst_to_man(p.epilog());
  return out;
}

// The options of `p`, by group; the common options are described once, on
// the program's own page.
std::string options(const ArgumentParser& p, bool include_common) {
  std::string positional;
  for (const auto& def : p.arguments())
    if (def->flags.empty())
      positional += ".TP\n\\fI" + esc(metavar_of(*def)) + "\\fR\n" + (def->help.empty() ? "" : inline_text(def->help) + "\n");
  std::string out;
  if (!positional.empty()) out += ".SS arguments\n" + positional;
  int groups = 0;
  // Group numbers start at 0, so the highest one plus 1 is the number of groups to visit; a parser
  // without arguments gives 0.
  for (const auto& def : p.arguments()) groups = std::max(groups, def->group + 1);
  for (int g = 0; g < groups; ++g) {
    const std::string& title = p.group_title(g);
    // Groups are recognised by their title, so renaming "Common options" where the parser is built
    // must be matched here.
    if (!include_common && title == "Common options") continue;
    std::string body;
    for (const auto& def : p.arguments())
      if (!def->flags.empty() && def->group == g) body += option_entry(*def);
    if (!body.empty()) out += ".SS " + esc_arg(title) + "\n" + body;
  }
  // Tested before the section heading is added, so a command with nothing to list gets no OPTIONS
  // section, nor the sentence about the common options.
  if (out.empty()) return {};
  std::string section = ".SH OPTIONS\n";
  if (!include_common) section += ".PP\nThe common options of " + man_ref("vorn") + " are accepted as well.\n";
  return section + out;
}

std::string command_list(const ArgumentParser& p, const std::string& title) {
  std::string out = ".SH " + esc_arg(title) + "\n";
  const auto& names = p.subparser_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const ArgumentParser* sub = p.find_subparser(names[i]);
    std::string summary = p.subparser_summary(i);
    // The one-line summary is preferred in lists; command_pages prefers the description for the
    // NAME line.
    if (summary.empty()) summary = sub->description();
    out += ".TP 24\n" + man_ref(page_name(sub->prog())) + "\n" + esc(summary) + "\n";
  }
  return out;
}

std::string see_also(const std::vector<std::string>& pages) {
  std::string out = ".SH \"SEE ALSO\"\n";
  for (std::size_t i = 0; i < pages.size(); ++i) out += man_ref(pages[i]) + (i + 1 < pages.size() ? ",\n" : "\n");
  return out;
}

// This is help markup converted by rst_to_man, so blank lines, indentation and backquotes in it
// affect the page.
const char* const PROGRAM_DESCRIPTION = R"(vorn stores backups of file trees as named archives in a repository, a
directory on this machine or, reached through ssh, on another one. Files are
cut into content-defined chunks; every chunk is stored only once per
repository, compressed, and (unless the repository was made without
encryption) encrypted and authenticated.

Every run does one command. Each command has its own manual page,
vorn-COMMAND(1), and its help: ``vorn COMMAND --help`` or
``vorn help COMMAND``. The common options below can be given before the
command, after a command group such as ``key`` and after the command; given
in more than one of these places, the one after the command wins.

Examples::

    vorn init --encryption repokey-blake2 /backups/repo
    vorn create --stats /backups/repo::{hostname}-{now} ~/documents
    vorn list /backups/repo
    vorn extract /backups/repo::ARCHIVE home/me/documents
    vorn prune --keep-daily 7 --keep-weekly 4 /backups/repo
    vorn compact /backups/repo
)";

// Each name stands at column 0 with its explanation indented directly below, the shape that
// format_block writes as a .TP entry. A blank line between the two would separate them.
const char* const PROGRAM_ENVIRONMENT = R"(VORN_REPO
    The repository location to use when a command is given none (or only
    "::ARCHIVE").

VORN_PASSPHRASE, VORN_PASSCOMMAND, VORN_PASSPHRASE_FD
    The passphrase of the key, as text, as a command that prints it, or
    from a file descriptor; without them vorn asks on the terminal.
    VORN_NEW_PASSPHRASE gives the new passphrase of ``init`` and
    ``key change-passphrase``; VORN_DISPLAY_PASSPHRASE answers the question
    whether to show a new passphrase.

VORN_KEY_FILE
    The key file to use for a keyfile repository.

VORN_RSH, VORN_REMOTE_PATH
    The command that reaches a remote host (default "ssh") and the vorn
    program to start there (default "vorn"); the options ``--rsh`` and
    ``--remote-path`` take precedence.

VORN_BASE_DIR, VORN_CONFIG_DIR, VORN_CACHE_DIR, VORN_KEYS_DIR, VORN_SECURITY_DIR
    Where vorn keeps its per-user state: configuration (keys and security
    records) below $XDG_CONFIG_HOME/vorn or ~/.config/vorn, caches below
    $XDG_CACHE_HOME/vorn or ~/.cache/vorn. VORN_BASE_DIR replaces the home
    directory for both.

VORN_FILES_CACHE_TTL, VORN_FILES_CACHE_SUFFIX
    How many backups a file may be missing from before the files cache
    forgets it (default 20), and a suffix that selects a separate files
    cache, for backups of different data sets to one repository.

VORN_EXIT_CODES
    "modern" gives every error and warning its own exit code (see EXIT
    STATUS).

VORN_LOGGING_CONF
    A logging configuration file.

VORN_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK, VORN_RELOCATED_REPO_ACCESS_IS_OK
    Answer "yes" to the questions asked before using an unencrypted
    repository not seen before, or one that moved.

VORN_CHECK_I_KNOW_WHAT_I_AM_DOING, VORN_DELETE_I_KNOW_WHAT_I_AM_DOING
    Answer "YES" to the questions of ``check --repair`` and of deleting a
    whole repository.

VORN_SELFTEST
    "disabled" skips the self-check run at every start.
)";

// The closing paragraph starts at column 0 and so ends the list of codes instead of continuing the
// last one.
const char* const PROGRAM_EXIT_STATUS = R"(0
    Success.

1
    Warning: the command completed, but something deserves attention (a
    file changed while it was read, an include pattern never matched).

2
    Error: the command failed.

128+N
    The command was ended by signal N.

With VORN_EXIT_CODES=modern, errors and warnings have their own codes
instead: 3 to 99 for errors, 100 to 127 for warnings; codes 1 and 2 then
stand for the warnings and errors without a code of their own.
)";

std::string program_page(const ArgumentParser& main_parser, const std::vector<HelpTopic>& topics) {
  const std::string prog = main_parser.prog();
  std::string out = header(prog, "deduplicating, compressing, encrypting backups");
  out += ".SH SYNOPSIS\n\\fB" + esc(prog) +
         "\\fR [\\fIcommon options\\fR] \\fICOMMAND\\fR [\\fIoptions\\fR] [\\fIarguments\\fR]\n";
  out += ".SH DESCRIPTION\n" + rst_to_man(PROGRAM_DESCRIPTION);
  out += command_list(main_parser, "COMMANDS");
  std::string common;
  // All options of the main parser are listed here whatever their group, because the command pages
  // leave the common ones out.
  for (const auto& def : main_parser.arguments())
    if (!def->flags.empty()) common += option_entry(*def);
  out += ".SH \"COMMON OPTIONS\"\n" + common;
  out += ".SH \"HELP TOPICS\"\n";
  for (const auto& t : topics) out += ".TP\n" + man_ref(prog + "-" + t.name) + "\n" + esc(t.summary) + "\n";
  out += ".SH \"EXIT STATUS\"\n" + rst_to_man(PROGRAM_EXIT_STATUS);
  out += ".SH ENVIRONMENT\n" + rst_to_man(PROGRAM_ENVIRONMENT);
  std::vector<std::string> refs;
  for (const auto& t : topics) refs.push_back(prog + "-" + t.name);
  return out + see_also(refs);
}

void command_pages(const ArgumentParser& p, const std::string& summary, const std::string& parent,
                   std::vector<ManPage>& pages) {
  const std::string name = page_name(p.prog());
  // The summary given by the parent's command list fills in for a missing description.
  std::string out = header(name, p.description().empty() ? summary : p.description());
  out += synopsis(p);
  out += description(p, "");
  if (p.has_subparsers()) out += command_list(p, "COMMANDS");
  out += options(p, false);
  std::vector<std::string> refs = {parent};
  // The program's page is added only if the parent is another page: vorn-key-export refers to
  // vorn-key and vorn, vorn-list to vorn alone.
  if (parent != "vorn") refs.push_back("vorn");
  for (const auto& def : p.arguments())
    if (def->group > 0 && p.group_title(def->group) == "Include/Exclude options") {
      refs.push_back("vorn-patterns");
      // One option of that group is enough; stopping here keeps the reference from appearing
      // twice.
      break;
    }
  out += see_also(refs);
  // The page is stored before the sub-commands are visited, which puts a group ahead of its
  // members.
  pages.push_back({name, out});
  const auto& names = p.subparser_names();
  for (std::size_t i = 0; i < names.size(); ++i)
    command_pages(*p.find_subparser(names[i]), p.subparser_summary(i), name, pages);
}

}  // namespace

std::string rst_to_man(const std::string& text) {
  // Unlike inline_text this catches nothing, so a markup error in a command's epilog or a topic
  // reaches the caller of man_pages.
  return format_blocks(split_lines(rst_to_text(dedent(text), man_hook, help_references())));
}

std::vector<ManPage> man_pages(const ArgumentParser& main_parser, const std::vector<HelpTopic>& topics) {
  std::vector<ManPage> pages;
  const std::string prog = main_parser.prog();
  pages.push_back({prog, program_page(main_parser, topics)});
  const auto& names = main_parser.subparser_names();
  for (std::size_t i = 0; i < names.size(); ++i)
    command_pages(*main_parser.find_subparser(names[i]), main_parser.subparser_summary(i), prog, pages);
  for (const auto& t : topics) {
    const std::string name = prog + "-" + t.name;
    // A topic has no parser behind it, so its page goes from NAME straight to the text, without
    // synopsis or options.
    pages.push_back({name, header(name, t.summary) + ".SH DESCRIPTION\n" + rst_to_man(t.text) + see_also({prog})});
  }
  return pages;
}

}  // namespace vorn
