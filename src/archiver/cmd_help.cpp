// vorn help [TOPIC [SUBCOMMAND]]: the help of the program, of a command or
// sub-command, or one of the help topics; and, generated from the same
// texts, the manual pages and the bash completion script.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "archiver/commands.h"
#include "archiver/completion.h"
#include "archiver/help_topics.h"
#include "archiver/manpage.h"
#include "archiver/nanorst.h"
#include "compress.h"
#include "helpers/errors.h"

namespace vorn {

namespace {

// Answers "vorn help" from two sources: the topic texts in this namespace and the parser tree of
// the running program. do_help tries the requests in a fixed order: completion script, directory
// of manual pages, main help, topic, then command or sub-command; the first that fits writes its
// output and ends the call. A name that matches nothing goes to no_help, which throws a usage
// error listing what can be asked for. The topic list from help_topics feeds the terminal output,
// the manual pages and the completion script alike, so a change to a text here reaches all the
// outputs that use it.
const char* const PATTERNS_HELP = R"(Patterns decide which paths a command acts on. ``vorn create`` applies them to
the paths it finds while walking its PATH arguments (the recursion roots);
``extract``, ``list``, ``diff``, ``export-tar`` and ``recreate`` apply them to
the paths stored in an archive. Matching only looks at the path text; it never
touches the file system.

Paths are matched without their leading "/": the archive stores
"home/user/file" for /home/user/file, and a pattern "/home/user" matches it
just as "home/user" does. ``vorn extract`` and the other reading commands
take their PATH arguments as include patterns (style ``pp:`` unless a style
is selected), so that ``vorn extract REPO::ARCHIVE home/user/docs`` restores
that directory and nothing else.

A pattern may start with a style selector, two characters and a colon, like
``sh:`` or ``re:``. Without one, ``--exclude`` values and exclude files use
Fnmatch (``fm:``); ``--pattern`` values and pattern files use shell style
(``sh:``). The styles:

Fnmatch, selector ``fm:``
    Shell-like wildcards, where the wildcards also match the path separator:
    ``*`` any run of characters, ``?`` any one character, ``[...]`` one
    character of the set (``[!...]``: not in the set). The pattern must match
    the whole path; it also matches everything below a directory it matches,
    so ``home/*/junk`` excludes home/user/junk and everything in it, and also
    home/user/subdir/junk. A pattern that ends in "/" matches what is inside
    a directory, but not the directory itself.

Shell-style, selector ``sh:``
    Like Fnmatch, but ``*`` and ``?`` do not match the separator; ``**/``
    matches any number of whole directory levels, including none. So
    ``home/*/junk`` excludes home/user/junk but not home/user/subdir/junk,
    and ``**/*.iso`` excludes every file ending in .iso at any depth.

Regular expressions, selector ``re:``
    A Perl-style regular expression that is searched for anywhere in the
    path; anchor it with ``^`` and ``$`` to match a whole path. Since paths
    have no leading "/", an expression starting with ``^/`` matches
    nothing.

Path prefix, selector ``pp:``
    Matches the path and everything below it, comparing whole path
    elements: ``pp:root/somedir`` matches root/somedir and
    root/somedir/file, but not root/somedirectory.

Path full-match, selector ``pf:``
    Matches exactly this one path, no wildcards. Full-match patterns are
    looked up in a hash table, so they stay fast in any number, and they are
    checked before all other patterns, whatever their order.

Exclusions (``--exclude``, ``--exclude-from``) are the simplest form: every
value or line is one pattern of paths to leave out, and the walk of
``vorn create`` does not descend into an excluded directory. Exclude files
have one pattern per line; blank lines and lines starting with "#" are
ignored, and white space at the start and end of a line is removed.

``--pattern`` and ``--patterns-from`` take pattern-file lines, which start
with a command character:

``-`` PATTERN
    Exclude the matching paths. ``vorn create`` still descends into an
    excluded directory, so that a later ``+`` line can include something
    below it.

``!`` PATTERN
    Exclude the matching paths and do not descend into them (like
    ``--exclude``).

``+`` PATTERN
    Include the matching paths.

``R`` PATH
    Add PATH as a recursion root of ``vorn create``, as if it were given on
    the command line.

``P`` STYLE
    Make STYLE (``fm``, ``sh``, ``re``, ``pp`` or ``pf``) the default style of
    the following lines of this file. Every file, and every ``--pattern``
    value, starts with ``sh``.

The first pattern that matches a path decides; a path that no pattern
matches is included by ``vorn create`` and, when PATH arguments are given,
left out by the reading commands. Patterns given as options come before the
PATH arguments of the reading commands, so ``--exclude`` wins over an
include path. An include PATH that matched nothing is reported with a
warning at the end.

Examples::

    # Exclude every file ending in .pyc, and the directory /home/user/cache
    $ vorn create -e '*.pyc' -e home/user/cache REPO::ARCHIVE /home/user

    # The same with pattern lines
    $ vorn create --pattern '- sh:**/*.pyc' --pattern '! home/user/cache' REPO::ARCHIVE /home/user

    # Back up two home directories, but only the documents of one of them
    $ cat patterns.lst
    # the recursion roots
    R /home/alice
    R /home/bob
    # keep these
    + home/bob/documents
    # leave out the rest of bob's home, but look inside it for the line above
    - home/bob
    $ vorn create --patterns-from patterns.lst REPO::ARCHIVE

    # Restore one directory, without its temporary files
    $ vorn extract -e 're:\.tmp$' REPO::ARCHIVE home/user/project
)";

// A raw string, so braces, backslashes and quotes stand exactly as the user sees them. The "%" and
// "%%" of the time formats are literal too: the text is passed on as data and is not used as a
// printf format here. The double backquotes, the indented definitions and the "::" blocks are
// markup that rst_to_terminal has to understand, so new paragraphs should keep to the same forms.
const char* const PLACEHOLDERS_HELP = R"(Repository locations, archive names, ``--comment``, ``--prefix``,
``--glob-archives`` and ``--remote-path`` (and the VORN_REPO and
VORN_REMOTE_PATH variables) may contain placeholders: a name in braces that is
replaced by its value when the command starts.

{hostname}
    The short host name of this machine.

{fqdn}
    The fully qualified host name.

{reverse-fqdn}
    The fully qualified host name with its parts in reverse order, e.g.
    com.example.host.

{now}
    The current local date and time, by default in the form
    2026-05-04T13:02:01. A format for strftime may follow a colon:
    {now:%Y-%m-%d_%H:%M:%S}.

{utcnow}
    The same in UTC.

{unixtime}
    The current time as seconds since 1970-01-01 00:00 UTC.

{user}
    The name of the user running vorn (its user id if it has no name).

{pid}
    The process id of vorn.

{uuid4}
    A new random UUID.

{vornversion}
    The version of vorn, e.g. 1.4.1.

{vornmajor}
    The major version, e.g. 1.

{vornminor}
    The major and minor version, e.g. 1.4.

{vornpatch}
    The major, minor and patch version, e.g. 1.4.1.

All values are taken once per text, so {now} and {unixtime} in one archive
name agree. The placeholders also accept a format after a colon like Python's
format strings: {pid:08d} gives the process id with leading zeros. An
unknown name in braces is an error; to write a literal brace, double it:
"{{" and "}}".

If you use a placeholder in a systemd service unit file, note that systemd
also gives "%" a meaning there: write "%%" for every "%" of a time format,
e.g. {now:%%Y-%%m-%%d}.

Examples::

    vorn create /path/to/repo::{hostname}-{user}-{utcnow} ~
    vorn create /path/to/repo::{hostname}-{now:%Y-%m-%d_%H:%M:%S} ~
    vorn prune --glob-archives '{hostname}-*' --keep-daily 7 /path/to/repo
    vorn create --comment 'made by vorn {vornversion}' /path/to/repo::{now} ~
)";

// Writes by length instead of through a format, so a "%" in a help text comes out unchanged. The
// flush hands the text to the system before the handler returns.
void write_stdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Takes the vector by value, so sorting changes only this copy and not the caller's list. For
// {"list", "create"} the result is "create, list"; an empty vector gives an empty string.
std::string joined(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

// Ends every failed lookup of do_help. Because it cannot return, the callers go on to use the
// parser pointer after their null check without a return of their own. The parser in "commands"
// decides which names are offered: the main parser for an unknown command, or a command group for
// an unknown sub-command.
[[noreturn]] void no_help(const ArgumentParser& help_parser, const ArgumentParser& commands, const std::string& topic,
                          const std::string& command_prefix) {
  std::vector<std::string> command_names, topic_names;
  // The prefix makes each name usable as typed after "vorn help": with the prefix "key ", the
  // sub-command "export" is listed as "key export". At the top level the prefix is empty and the
  // plain command names are listed.
  for (const auto& name : commands.subparser_names()) command_names.push_back(command_prefix + name);
  for (const auto& t : help_topics()) topic_names.push_back(t.name);
  // The error gets a pointer to the parser of the help command, not a copy, so that parser has to
  // outlive the handling of the error.
  throw UsageError(&help_parser, "No help available on " + topic + ".\nTry one of the following:\n    Commands: " +
                                     joined(command_names) + "\n    Topics: " + joined(topic_names));
}

// Works in two passes: first it removes pages of an earlier run, then it writes the current set. A
// failure in the second pass throws at once, so the pages before the failing one are already in
// place and the ones after it are missing.
void write_man_pages(const std::string& dir, const std::vector<ManPage>& pages) {
  namespace fs = std::filesystem;
  // Creates missing parent directories as well, and is content with a directory that already
  // exists. It has to come first, because directory_iterator throws when the directory is not
  // there.
  fs::create_directories(dir);
  // Pages of commands that no longer exist must not linger; pages that
  // this generator did not write (DIR may be a system directory) stay.
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Only the last extension counts: "vorn.1" is examined, while "vorn.1.gz" has the extension
    // ".gz" and is left alone. The second test keeps directories and other special entries from
    // being opened.
    if (entry.path().extension() != ".1" || !entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::string first_line;
    std::getline(in, first_line);
    // getline drops the newline, so MAN_PAGE_MARK must be the complete first line of a generated
    // page; a page that began with anything more would no longer be recognized here. Pages that
    // are still current are removed too and come back in the next loop.
    if (first_line == MAN_PAGE_MARK) fs::remove(entry.path());
  }
  for (const auto& page : pages) {
    // The suffix is appended to the name instead of being set as an extension, so a dot inside a
    // page name would be kept. The page "vorn-create" becomes "vorn-create.1".
    const fs::path path = fs::path(dir) / (page.name + ".1");
    std::ofstream out(path, std::ios::binary);
    out << page.text;
    // Closing flushes the buffer, and a full disk may show up only then, so the stream is tested
    // after the close. Stream errors stay set, which lets this one test cover opening, writing and
    // closing.
    out.close();
    if (!out) throw Error("cannot write " + path.string());
  }
}

// Each kind of request returns as soon as it is served, so the order of the tests is also their
// priority: with --bash-completion, for example, a TOPIC and the other options have no effect.
void do_help(Archiver& archiver, Args& args) {
  const ArgumentParser& main_parser = archiver.parser();
  // Dereferenced without a test: this relies on help_command having registered its parser under
  // exactly the name "help".
  const ArgumentParser& help_parser = *main_parser.find_subparser("help");
  const auto topic = args.get_opt<std::string>("topic");
  const auto subcommand = args.get_opt<std::string>("subcommand");

  if (args.flag("bash_completion")) {
    write_stdout(bash_completion_script(main_parser, archiver.prog, help_topics()));
    return;
  }
  if (auto dir = args.get_opt<std::string>("man_pages")) {
    write_man_pages(*dir, man_pages(main_parser, help_topics()));
    return;
  }

  if (!topic) {
    if (args.flag("man")) {
      // Relies on man_pages putting the page of the program itself first in a list that is not
      // empty. The list is a temporary, but it lives until the end of the full expression, so the
      // text is still valid while it is written.
      write_stdout(man_pages(main_parser, help_topics()).front().text);
    } else {
      write_stdout(main_parser.format_help());
    }
    return;
  }
  // Two variables carry the result of the lookup. A topic asked for with --man sets only page_name
  // and leaves parser null; a command sets both. The code further down may use parser only where
  // --man is not set.
  const ArgumentParser* parser = nullptr;
  std::string page_name;
  for (const auto& t : help_topics()) {
    // Topics are tried before commands, so a topic would hide a command of the same name. With a
    // sub-command given no topic can match: "vorn help patterns x" goes on to the command lookup
    // and, unless there is a command "patterns", is refused there.
    if (t.name != *topic || subcommand) continue;
    if (args.flag("man")) {
      page_name = archiver.prog + "-" + t.name;
      break;
    }
    // The markup is converted first and the result wrapped afterwards, so the wrapping works on
    // the text as it will be shown.
    write_stdout(wrap_help_text(rst_to_terminal(t.text, help_references()).str()) + "\n");
    return;
  }
  // An empty page_name means that no topic was taken and the name must be a command. For the
  // program name "vorn", "help key export" first finds the parser of "key" and the page
  // "vorn-key", then the parser of "export" and the page "vorn-key-export".
  if (page_name.empty()) {
    parser = main_parser.find_subparser(*topic);
    if (!parser) no_help(help_parser, main_parser, *topic, "");
    page_name = archiver.prog + "-" + *topic;
    if (subcommand) {
      const ArgumentParser* group = parser;
      // A command without sub-commands gives null here instead of being searched, so it ends in
      // the same error branch as an unknown sub-command.
      parser = group->has_subparsers() ? group->find_subparser(*subcommand) : nullptr;
      if (!parser) {
        // For a command group the error lists the sub-commands of that group, each with the group
        // name in front. The second call is reached only for a command that has no sub-commands,
        // where the list of all commands is the useful one.
        if (group->has_subparsers()) no_help(help_parser, *group, *topic + " " + *subcommand, *topic + " ");
        no_help(help_parser, main_parser, *topic + " " + *subcommand, "");
      }
      page_name += "-" + *subcommand;
    }
  }
  if (args.flag("man")) {
    // Builds all pages and picks one by name, so the names put together above must follow the same
    // scheme as those of man_pages: program, command and sub-command joined by "-".
    for (const auto& page : man_pages(main_parser, help_topics()))
      if (page.name == page_name) return write_stdout(page.text);
    // The command or topic was found above, so a missing page means that the two naming schemes
    // disagree. That is an error in the program and not in the user's input, hence logic_error and
    // not UsageError.
    throw std::logic_error("no manual page " + page_name);
  }
  // Here parser is not null: a topic without --man has already returned, and the --man branch
  // above always returns or throws. If both options are given, --epilog-only wins over
  // --usage-only. A command without a long description prints nothing at all, not even an empty
  // line.
  if (args.flag("epilog_only")) {
    const std::string epilog = parser->rendered_epilog();
    if (!epilog.empty()) write_stdout(epilog + "\n");
  } else if (args.flag("usage_only")) {
    write_stdout(parser->format_help(/*with_epilog=*/false));
  } else {
    write_stdout(parser->format_help());
  }
}

}  // namespace

// The list is built at the first call and then kept until the program ends, so callers may hold
// references to its entries. Building it inside the function also avoids any dependence on the
// order in which global objects are initialized. A topic added here is found by do_help and listed
// by no_help without further changes.
const std::vector<HelpTopic>& help_topics() {
  static const std::vector<HelpTopic> topics = {
      {"patterns", "path patterns of the include and exclude options", PATTERNS_HELP},
      {"placeholders", "placeholders in archive names, locations and comments", PLACEHOLDERS_HELP},
      {"compression", "compression algorithms and levels", std::string(compression_help_text())},
  };
  return topics;
}

// The description is itself help text in the same markup as the topics. The last function sets up
// the parser; the names it registers there are the keys do_help reads from its arguments, so the
// two must be changed together.
CommandDef help_command() {
  return CommandDef{
      "help",
      "",
      "Extra help",
      "Without TOPIC, this command shows the main help: the common options and the list of commands. With a "
      "command name (and, for ``key``, ``debug`` and ``benchmark``, a sub-command name) it shows the help of that "
      "command, as ``--help`` after the command does. The topics \"patterns\", \"placeholders\" and "
      "\"compression\" explain the path patterns of the include/exclude options, the placeholders of archive "
      "names and the compression specifiers.\n\n"
      "Examples::\n\n"
      "    $ vorn help patterns\n"
      "    $ vorn help create --epilog-only\n"
      "    $ vorn help key export\n\n"
      "The same texts are also available as manual pages and drive the bash completion: ``--man`` writes the "
      "manual page of TOPIC (of the program without TOPIC) in man(7) format to standard output, "
      "``--man-pages DIR`` writes every page into DIR (the build does this; ``cmake --install`` installs them), "
      "and ``--bash-completion`` writes the completion script::\n\n"
      "    $ vorn help --man create | man -l -\n"
      "    $ source <(vorn help --bash-completion)",
      [](Archiver&, ArgumentParser& p, const CommonOptions&) {
        // do_help is registered directly, without the with_repository wrapper of the repository
        // commands, so help works where no repository exists or can be opened.
        set_handler(p, "help", "do_help", do_help);
        // Both positionals are optional, which makes a bare "vorn help" valid; do_help sees the
        // missing topic as an empty optional and shows the main help.
        p.positional("topic", NArgs::Optional, "TOPIC", "a command or help topic");
        p.positional("subcommand", NArgs::Optional, "SUBCOMMAND", "a sub-command of the command TOPIC");
        p.flag({"--epilog-only"}, "epilog_only", "show only the long description of the command");
        p.flag({"--usage-only"}, "usage_only", "show the help of the command without its long description");
        p.flag({"--man"}, "man", "write the manual page of TOPIC (or of the program) to standard output");
        p.option({"--man-pages"}, "man_pages", "DIR", "write all manual pages into DIR");
        p.flag({"--bash-completion"}, "bash_completion", "write the bash completion script to standard output");
      },
      false};
}

}  // namespace vorn
