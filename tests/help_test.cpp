// vorn help, the help texts of every command, the manual pages and the
// bash completion, as users meet them: the real binary, man/groff and bash.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "archiver/archiver.h"
#include "archiver/help_topics.h"
#include "archiver/nanorst.h"
#include "helpers/shellwords.h"
#include "support/run.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace vorn {
namespace {

using test::run_vorn;
using test::sh;

// Reads the file byte for byte, so pages can be compared exactly with what the program prints. A
// file that can't be opened gives an empty string instead of an exception, and the caller's
// comparison then fails.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program's own commands (the test program registers more).
std::set<std::string> program_commands() {
  // The set is sorted and free of duplicates. The tests use it for membership checks, for
  // counting, and as the alphabetical command list expected in an error message.
  std::set<std::string> names;
  for (const auto& c : builtin_commands()) names.insert(c.name);
  return names;
}

// Every parser below the main one (commands, groups, sub-commands) of the
// program's own commands.
void for_each_command(const ArgumentParser& p, const std::function<void(const ArgumentParser&)>& fn,
                      bool top = true) {
  // Built at the first call and shared by the later ones, recursive calls included.
  static const std::set<std::string> own = program_commands();
  for (const auto& name : p.subparser_names()) {
    // The filter holds for the first level only. Names further down, such as "export" under "key",
    // are not in the set, so the recursion passes top = false to keep them.
    if (top && !own.count(name)) continue;
    const ArgumentParser& sub = *p.find_subparser(name);
    // A parser is visited before its children, and a group such as "key" gets its own call besides
    // those for its sub-commands.
    fn(sub);
    for_each_command(sub, fn, false);
  }
}

// The command path without the program name: "create", "key export".
std::string command_of(const ArgumentParser& p) { return p.prog().substr(p.prog().find(' ') + 1); }

// Splits at runs of whitespace, so leading, trailing or doubled blanks never give empty words.
std::vector<std::string> words_of(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(Help, EveryCommandHasAnEpilogThatRenders) {
  Archiver archiver;
  // The null device is not a terminal, and terminals are where help text carries escape sequences.
  std::FILE* devnull = std::fopen("/dev/null", "w");
  ASSERT_NE(devnull, nullptr);
  int count = 0;
  for_each_command(archiver.parser(), [&](const ArgumentParser& p) {
    ++count;
    EXPECT_FALSE(p.description().empty()) << p.prog();
    EXPECT_FALSE(p.epilog().empty()) << p.prog() << " has no epilog";
    std::string text;
    // The assignment sits inside the macro so that a throw is reported with the command's name.
    // text then stays empty and the loop below has nothing to check.
    EXPECT_NO_THROW(text = process_epilog(p.epilog(), devnull).str()) << p.prog();
    // No markup characters survive outside examples.
    for (const auto& line : test::lines_of(text)) {
      // A prefix test: rfind with start 0 can match only at the beginning. Lines indented by four
      // blanks count as examples, where such characters may be literal text.
      if (line.rfind("    ", 0) == 0) continue;
      EXPECT_EQ(line.find("``"), std::string::npos) << p.prog() << ": " << line;
      EXPECT_EQ(line.find(":ref:"), std::string::npos) << p.prog() << ": " << line;
    }
  });
  std::fclose(devnull);
  // Without this, a walk that found no commands would pass without checking anything.
  EXPECT_GT(count, 0);
  for (const auto& topic : help_topics()) EXPECT_NO_THROW(rst_to_text(topic.text, {}, help_references())) << topic.name;
}

TEST(Help, CommandListSummariesAndDescriptions) {
  // One row per command path, of one or two words. The summary is looked for in the help of the
  // parser above the command, the description in the command's own parser.
  struct Case {
    const char* command;
    const char* summary;  // nullptr: not in the command list
    const char* description;
  } cases[] = {
      {"benchmark", "benchmark command", "benchmark command"},
      {"benchmark crud", "benchmarks vorn CRUD (create, extract, update, delete).",
       "Benchmark Create, Read, Update, Delete for archives."},
      {"break-lock", "break repository and cache locks",
       "Break the repository lock (e.g. in case it was left by a dead vorn."},
      {"check", "verify repository", "Check repository consistency"},
      {"compact", "compact segment files / free space in repo", "compact segment files in the repository"},
      {"config", "get and set configuration values", "get, set, and delete values in a repository or cache config file"},
      {"create", "create backup", "Create new archive"},
      {"debug", "debugging command (not intended for normal use)", "debugging command (not intended for normal use)"},
      {"debug info", "show system infos for debugging / bug reports (debug)",
       "display system information for debugging / bug reports"},
      {"debug dump-archive-items", "dump archive items (metadata) (debug)",
       "dump (decrypted, decompressed) archive items metadata (not: data)"},
      {"debug dump-archive", "dump decoded archive metadata (debug)", "dump decoded archive metadata (not: data)"},
      {"debug dump-manifest", "dump decoded repository metadata (debug)", "dump decoded repository manifest"},
      {"debug dump-repo-objs", "dump repo objects (debug)",
       "dump (decrypted, decompressed) repo objects, repo index MUST be current/correct"},
      {"debug search-repo-objs", "search repo objects (debug)",
       "search for byte sequences in repo objects, repo index MUST be current/correct"},
      {"debug id-hash", "compute id-hash for some file content (debug)", "compute id-hash for file contents"},
      {"debug get-obj", "get object from repository (debug)", "get object contents from the repository and write it into file"},
      {"debug put-obj", "put object to repository (debug)", "put file contents into the repository"},
      {"debug delete-obj", "delete object from repository (debug)", "delete the objects with the given IDs from the repo"},
      {"debug refcount-obj", "show refcount for object from repository (debug)",
       "display refcounts for the objects with the given IDs"},
      {"debug dump-hints", "dump repo hints (debug)", "dump repository hints"},
      {"delete", "delete archive", "Delete an existing repository or archives"},
      {"diff", "find differences in archive contents", "Diff contents of two archives"},
      {"export-tar", "create tarball from archive", "Export archive contents as a tarball"},
      {"extract", "extract archive contents", "Extract archive contents"},
      {"info", "show repository or archive information", "Show archive details such as disk space used"},
      {"version", "display vorn client version / vorn server version", "Display the vorn client / vorn server version"},
      {"init", "initialize empty repository", "Initialize an empty repository"},
      {"key", "manage repository key", "Manage a keyfile or repokey of a repository"},
      {"key export", "export repository key for backup", "Export the repository key for backup"},
      {"key import", "import repository key from backup", "Import the repository key from backup"},
      {"key change-passphrase", "change repository passphrase", "Change repository key file passphrase"},
      {"key migrate-to-repokey", "migrate passphrase-mode repository to repokey", "Migrate passphrase -> repokey"},
      {"list", "list archive or repository contents", "List archive or repository contents"},
      {"mount", "mount repository", "Mount archive or an entire repository as a FUSE filesystem"},
      {"prune", "prune archives", "Prune repository archives according to specified rules"},
      {"recreate", "Re-create archives", "Re-create archives"},
      {"rename", "rename archive", "Rename an existing archive"},
      {"serve", "start repository server process", "Start in server mode. This command is usually not used manually."},
      {"umount", "umount repository", "un-mount the FUSE filesystem"},
      {"upgrade", "upgrade repository format", "upgrade a repository from a previous version"},
      {"with-lock", "run user command with lock held", "run a user specified command with the repository lock held"},
      {"import-tar", "Create a backup archive from a tarball", "Create a backup archive from a tarball"},
      {"help", nullptr, nullptr},
  };
  Archiver archiver;
  std::vector<std::string> listed;
  for (const auto& c : cases) {
    std::vector<std::string> words = words_of(c.command);
    const ArgumentParser* group = &archiver.parser();
    // For "key export" the listing to look in is that of "key"; for "create" it stays the main
    // parser's. The result may be null for an unknown group, which the next line handles before
    // anything is dereferenced.
    if (words.size() == 2) group = group->find_subparser(words[0]);
    // Rows for commands that this program does not have are passed over, so the table may hold
    // more than the program does. The count at the end checks the other direction.
    if (!group || !program_commands().count(words[0])) continue;
    const ArgumentParser* p = group->find_subparser(words.back());
    if (!p) continue;
    const std::string shown = group->format_help();
    if (!c.summary) {
      // Reached only if the parser exists: the command works but must not show up in the listing.
      EXPECT_EQ(shown.find("\n    " + words.back() + " "), std::string::npos) << shown;
      continue;
    }
    // Only one-word commands are collected, in table order, for the order and count checks after
    // the loop.
    if (words.size() == 1) listed.push_back(words[0]);
    EXPECT_EQ(p->description(), c.description) << c.command;
    // "    NAME   SUMMARY", the summary on the next line after a long name.
    const std::string name = "\n    " + words.back();
    // The blank after the name keeps a name from matching a longer one: "dump-archive" must not be
    // found at "dump-archive-items". The line break and four blanks before it rule out mentions in
    // running text.
    const auto at_name = shown.find(name + " ");
    ASSERT_NE(at_name, std::string::npos) << c.command << " not listed:\n" << shown;
    // The search starts right behind the name and skips blanks and line breaks alike, so one check
    // covers both layouts.
    const auto at_summary = shown.find_first_not_of(" \n", at_name + name.size());
    // Compares only as many characters as the summary has; whatever follows it in the help is not
    // looked at.
    EXPECT_EQ(shown.compare(at_summary, std::strlen(c.summary), c.summary), 0) << c.command << "\n" << shown;
  }
  // Every command is in the table, listed in its order.
  const std::string main_help = archiver.parser().format_help();
  // Each search begins where the previous name was found, so a name that stands earlier in the
  // help is not found. After a miss the position stays put, which lets the remaining names still
  // be checked against the last good one.
  std::size_t at = 0;
  for (const auto& name : listed) {
    const auto pos = main_help.find("\n    " + name + " ", at);
    EXPECT_NE(pos, std::string::npos) << name << " out of order";
    if (pos != std::string::npos) at = pos;
  }
  // The extra one is "help", which has a row but is never added to listed. A new command without a
  // row makes this count fail.
  EXPECT_EQ(listed.size() + 1, program_commands().size());
}

TEST(Help, TopicsCommandsAndSubcommands) {
  for (const auto& topic : help_topics()) {
    auto r = run_vorn({"help", topic.name});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The expected text is rendered in this process with the same functions and markup source, so
    // this checks that the command prints it unaltered plus one line break. The wording itself is
    // sampled further down.
    EXPECT_EQ(r.out, wrap_help_text(rst_to_text(topic.text, {}, help_references())) + "\n") << topic.name;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  }
  EXPECT_NE(run_vorn({"help", "patterns"}).out.find("Path full-match, selector pf:"), std::string::npos);
  EXPECT_NE(run_vorn({"help", "placeholders"}).out.find("{hostname}"), std::string::npos);
  EXPECT_NE(run_vorn({"help", "compression"}).out.find("zstd[,L]"), std::string::npos);

  // Without a topic: the main help, which does not list help itself.
  auto main_help = run_vorn({"help"});
  EXPECT_EQ(main_help.exit_code, 0);
  EXPECT_EQ(main_help.out, run_vorn({"--help"}).out);
  EXPECT_EQ(main_help.out.find("\n    help "), std::string::npos) << main_help.out;

  Archiver archiver;
  for_each_command(archiver.parser(), [&](const ArgumentParser& p) {
    // For "key export" the runs compared are "help key export" and "key export --help".
    std::vector<std::string> topic = words_of(command_of(p));
    std::vector<std::string> help_args = {"help"};
    help_args.insert(help_args.end(), topic.begin(), topic.end());
    std::vector<std::string> option_args = topic;
    option_args.push_back("--help");
    auto full = run_vorn(help_args);
    // A failed ASSERT leaves only this lambda, so the walk goes on with the next command.
    ASSERT_EQ(full.exit_code, 0) << full.err;
    EXPECT_EQ(full.out, run_vorn(option_args).out) << p.prog();
    EXPECT_NE(full.out.find("usage: " + p.prog()), std::string::npos);

    help_args.push_back("--usage-only");
    auto usage = run_vorn(help_args);
    // Replaces the flag appended just above, so the two flags are never given together.
    help_args.back() = "--epilog-only";
    auto epilog = run_vorn(help_args);
    EXPECT_EQ(usage.exit_code, 0);
    EXPECT_EQ(epilog.exit_code, 0);
    // Has to come before the last check below: searching for an empty string succeeds at position
    // 0, which would report a misleading failure there.
    ASSERT_FALSE(epilog.out.empty()) << p.prog();
    // The full help is the usage part, an empty line and the epilog.
    EXPECT_EQ(full.out, usage.out + "\n" + epilog.out) << p.prog();
    EXPECT_EQ(usage.out.find(epilog.out), std::string::npos);
  });
}

TEST(Help, UnknownTopicsAreUsageErrors) {
  const std::set<std::string> commands = program_commands();
  std::string list;
  // Joins the names in the set's order, so the message is expected to list them alphabetically,
  // separated by ", ".
  for (const auto& c : commands) list += (list.empty() ? "" : ", ") + c;
  for (const auto& args : std::vector<std::vector<std::string>>{{"help", "bogus"}, {"help", "create", "bogus"}}) {
    auto r = run_vorn(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(r.out.empty());
    const std::string topic = args.size() == 2 ? "bogus" : "create bogus";
    const std::string expected = "vorn help: error: No help available on " + topic +
                                 ".\nTry one of the following:\n    Commands: " + list +
                                 "\n    Topics: compression, patterns, placeholders\n";
    // Guards the unsigned subtraction in the next line. With a shorter error text it would wrap to
    // a huge position and substr would throw.
    ASSERT_GE(r.err.size(), expected.size());
    // Only the tail is compared, because the usage text comes first in the same output; the
    // following check pins its beginning.
    EXPECT_EQ(r.err.substr(r.err.size() - expected.size()), expected) << r.err;
    EXPECT_EQ(r.err.rfind("usage: vorn help", 0), 0u) << r.err;
  }
  // A wrong sub-command lists the group's sub-commands.
  auto r = run_vorn({"help", "key", "bogus"});
  EXPECT_EQ(r.exit_code, 2);
  // Ends just after "key ", so the test pins the group's prefix but not which sub-command is
  // listed first.
  EXPECT_NE(r.err.find("No help available on key bogus.\nTry one of the following:\n    Commands: key "),
            std::string::npos)
      << r.err;
}

// Runs the built vorn with a pseudo-terminal as its standard output.
std::string run_on_terminal(const std::vector<std::string>& args) {
  // forkpty makes the terminal the child's standard input, output and error, so error messages end
  // up in the returned text too. Only the parent gets the master side.
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  // A marker instead of output; the caller compares with it to skip the test.
  if (pid < 0) return "<no pty>";
  if (pid == 0) {
    ::setenv("VORN_SELFTEST", "disabled", 1);
    // execv wants pointers to non-const char but does not write through them, hence the casts. The
    // strings in args stay alive until the program is replaced. If that fails, _exit ends the
    // child without running the test program's exit handlers or flushing its copied buffers.
    std::vector<char*> argv = {const_cast<char*>(VORN_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(VORN_BINARY, argv.data());
    ::_exit(127);
  }
  std::string out;
  char buf[4096];
  // Reads until the child closes the terminal, which Linux reports as an error rather than end of
  // file, so both end the loop. Reading must come before waitpid: a child with much output would
  // block on a full terminal buffer and never exit.
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(master);
  // The child is reaped but its status is not passed on; a failed start shows only as missing text
  // in the caller's checks.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(Help, TerminalsGetUnderlineAndBold) {
  const std::string topic = run_on_terminal({"help", "patterns"});
  if (topic == "<no pty>") GTEST_SKIP() << "no pseudo-terminal";
  // "``sh:``" is underlined on a terminal (the terminal turns "\n" into "\r\n").
  EXPECT_NE(topic.find("\x1b[4msh:\x1b[0m"), std::string::npos) << topic.substr(0, 400);
  const std::string epilog = run_on_terminal({"delete", "--help"});
  // Escape 1 switches to bold and 0 resets it, so just the word "not" is expected to stand out.
  EXPECT_NE(epilog.find("\x1b[1mnot\x1b[0m"), std::string::npos) << epilog;
  // The same command with its output captured instead of shown on a terminal must have no escape
  // at all.
  EXPECT_EQ(run_vorn({"delete", "--help"}).out.find('\x1b'), std::string::npos);
}

TEST(Help, ManualPagesRenderWithoutWarnings) {
  if (sh("command -v groff >/dev/null && command -v man >/dev/null").first != 0) GTEST_SKIP() << "no groff/man";
  test::TempDir dir;
  const std::string pages = dir / "man";
  auto r = run_vorn({"help", "--man-pages", pages});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // One page for the program, every command, sub-command and topic.
  std::set<std::string> expected = {"vorn.1"};
  Archiver archiver;
  for_each_command(archiver.parser(), [&](const ArgumentParser& p) {
    std::string name = p.prog();
    // "vorn key export" becomes "vorn-key-export", and with the suffix "vorn-key-export.1".
    std::replace(name.begin(), name.end(), ' ', '-');
    expected.insert(name + ".1");
  });
  for (const auto& t : help_topics()) expected.insert("vorn-" + t.name + ".1");
  std::set<std::string> written;
  for (const auto& e : std::filesystem::directory_iterator(pages)) written.insert(e.path().filename());
  // Comparing whole sets catches a surplus page as well as a missing one.
  EXPECT_EQ(written, expected);

  for (const auto& name : written) {
    const std::string path = pages + "/" + name;
    const std::string q = shell_quote(path);
    // With -z groff formats the page but prints nothing, and -ww turns on all warnings, so
    // whatever is captured is a complaint.
    auto groff = sh("groff -man -ww -z " + q + " 2>&1");
    EXPECT_EQ(groff.first, 0) << name;
    EXPECT_EQ(groff.second, "") << name;
    // The order of the redirections matters: standard error first goes to the captured output,
    // then the page itself is thrown away. The other way round both would be lost.
    auto man = sh("MANWIDTH=80 man --warnings=all -l " + q + " 2>&1 >/dev/null");
    EXPECT_EQ(man.second, "") << name;
    const std::string text = test::sh_output("MANWIDTH=80 man -l " + q + " 2>/dev/null");
    EXPECT_NE(text.find("NAME"), std::string::npos) << name;
    EXPECT_NE(text.find("DESCRIPTION"), std::string::npos) << name;
  }
  const std::string create = test::sh_output("MANWIDTH=100 man -l " + shell_quote(pages + "/vorn-create.1"));
  EXPECT_NE(create.find("vorn-create - Create new archive"), std::string::npos) << create;
  EXPECT_NE(create.find("--exclude PATTERN"), std::string::npos) << create;
  EXPECT_NE(create.find("Reading from stdin"), std::string::npos);
  const std::string main_page = test::sh_output("MANWIDTH=100 man -l " + shell_quote(pages + "/vorn.1"));
  EXPECT_NE(main_page.find("vorn-create(1)"), std::string::npos) << main_page;
  EXPECT_NE(main_page.find("--lock-wait SECONDS"), std::string::npos);

  // --man writes one page to standard output.
  EXPECT_EQ(run_vorn({"help", "--man", "create"}).out, read_file(pages + "/vorn-create.1"));
  EXPECT_EQ(run_vorn({"help", "--man", "key", "change-passphrase"}).out,
            read_file(pages + "/vorn-key-change-passphrase.1"));
  EXPECT_EQ(run_vorn({"help", "--man", "patterns"}).out, read_file(pages + "/vorn-patterns.1"));
  EXPECT_EQ(run_vorn({"help", "--man"}).out, read_file(pages + "/vorn.1"));

  // Pages of commands that are gone do not stay behind; other pages in the
  // directory are left alone.
  const std::string header = read_file(pages + "/vorn.1").substr(0, read_file(pages + "/vorn.1").find('\n') + 1);
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // program runs again.
  std::ofstream(pages + "/vorn-gone.1") << header << ".TH GONE 1\n";
  std::ofstream(pages + "/tar.1") << ".TH TAR 1\n";
  ASSERT_EQ(run_vorn({"help", "--man-pages", pages}).exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(pages + "/vorn-gone.1"));
  EXPECT_EQ(read_file(pages + "/tar.1"), ".TH TAR 1\n");
}

// Gives each test its own directory with a freshly generated completion script. A skip or failure
// in SetUp keeps the test body from running.
class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sh("command -v bash >/dev/null").first != 0) GTEST_SKIP() << "no bash";
    auto r = run_vorn({"help", "--bash-completion"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Closing the temporary stream writes the script out before any bash sources it.
    std::ofstream(script_) << r.out;
  }

  // The candidates bash's completion function offers for the command line
  // `line` (split at blanks), completing its last word.
  std::vector<std::string> complete(const std::string& line) {
    std::string words;
    for (const auto& w : words_of(line)) words += " " + shell_quote(w);
    // A trailing blank means that a new, still empty word is being completed. "vorn cr" gives two
    // words and index 1, while "vorn create repo::a " gives four words and index 3.
    if (!line.empty() && line.back() == ' ') words += " ''";
    // Sets by hand what bash provides on a Tab, with the cursor at the end of the line. The steps
    // are chained with &&, so a failure in the script or the function shows up in the exit code.
    // Names and words are quoted here for the inner bash, and the whole program once more for the
    // outer shell.
    const std::string program =
        "source " + shell_quote(script_) + " && COMP_WORDS=(" + words +
        ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && COMP_LINE=" + shell_quote(line) +
        " && COMP_POINT=${#COMP_LINE} && _vorn vorn && printf '%s\\n' \"${COMPREPLY[@]}\"";
    // The user's startup files are kept out so that they can't change the result. Error output is
    // merged in and would appear as unexpected candidates.
    auto r = sh("bash --norc --noprofile -c " + shell_quote(program) + " 2>&1");
    EXPECT_EQ(r.first, 0) << r.second;
    std::vector<std::string> out = test::lines_of(r.second);
    // printf prints one empty line even for an empty array; removing it makes "no candidates" an
    // empty vector.
    out.erase(std::remove(out.begin(), out.end(), ""), out.end());
    // Sorting makes the result independent of the order in which the function offers candidates,
    // so expected lists must be sorted too.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must be declared before script_, whose initializer uses it; members are initialized in order
  // of declaration.
  test::TempDir dir_;
  std::string script_ = dir_ / "vorn";
};

using Words = std::vector<std::string>;

TEST_F(Completion, CommandsSubcommandsOptionsAndChoices) {
  // The rows also cover finding the command behind global options: in "--lock-wait 5 cr" the 5 is
  // the option's value, not the command. After "--" nothing is offered as an option any more.
  struct Case {
    const char* line;
    Words expected;
  } cases[] = {
      {"vorn cr", {"create"}},
      {"vorn create --ex", {"--exclude", "--exclude-caches", "--exclude-from", "--exclude-if-present", "--exclude-nodump"}},
      {"vorn --info --lock-wait 5 cr", {"create"}},
      {"vorn --lock-wait=5 in", {"info", "init"}},
      {"vorn key ch", {"change-passphrase"}},
      {"vorn key change-passphrase --lock-w", {"--lock-wait"}},
      {"vorn init --encryption repokey", {"repokey", "repokey-blake2"}},
      {"vorn init -e au", {"authenticated", "authenticated-blake2"}},
      {"vorn help pa", {"patterns"}},
      {"vorn help pl", {"placeholders"}},
      {"vorn --v", {"--verbose", "--version"}},
      // A value of an option without choices, a location, a path: left to
      // bash's file-name completion.
      {"vorn create --exclude-from ", {}},
      {"vorn create repo::a ", {}},
      {"vorn create -- --ex", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(complete(c.line), c.expected) << c.line;
}

// An interactive bash on a pseudo-terminal, as a user has it: what the
// terminal shows in answer to each of `inputs` (each input is followed by
// a wait until bash stops writing). Empty when no terminal can be made.
std::vector<std::string> interactive_bash(const std::string& script, const std::vector<std::string>& inputs) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return {};
  if (pid == 0) {
    ::setenv("PS1", "$ ", 1);
    ::setenv("TERM", "dumb", 1);
    ::setenv("INPUTRC", "/dev/null", 1);
    ::execlp("bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string out;
  // Collects output until none has come for quiet_ms, or until the terminal is closed. The wait
  // starts anew after each read, so slow but steady output is not cut off.
  auto drain = [&](int quiet_ms) {
    char buf[4096];
    while (true) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, quiet_ms) <= 0) return;
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return;
      out.append(buf, static_cast<std::size_t>(n));
    }
  };
  auto type = [&](const std::string& text) {
    // Each answer starts empty, so it holds only what followed this input, including the
    // terminal's echo of the typed text.
    out.clear();
    (void)!::write(master, text.data(), text.size());
    drain(500);
    return out;
  };
  // Lets bash start and print its first prompt before anything is typed.
  drain(500);
  // The first setting makes a single Tab list ambiguous matches instead of waiting for a second
  // one. The other keeps bell characters out of the text that is compared.
  type("bind 'set show-all-if-ambiguous on'; bind 'set bell-style none'; source " + shell_quote(script) + "\n");
  std::vector<std::string> shown;
  for (const auto& input : inputs) shown.push_back(type(input));
  // Ctrl-U clears whatever is left on the line, so that "exit" is a command of its own and bash
  // ends before the waitpid below. The literal is split because "e" is a hex digit and would
  // otherwise become part of the escape.
  type("\x15" "exit\n");
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return shown;
}

TEST_F(Completion, WorksInAnInteractiveBash) {
  // Typing and Tab are separate inputs, so the answers at index 1 and 3 hold just the reaction to
  // the Tab. Ctrl-U drops the first command line before the second is typed.
  const auto shown = interactive_bash(script_, {"vorn cr", "\t", "\x15" "vorn create --ex", "\t"});
  if (shown.empty()) GTEST_SKIP() << "no pseudo-terminal";
  // Stops here if the count is off, since the checks below index into the vector.
  ASSERT_EQ(shown.size(), 4u);
  // The Tab after "vorn cr" completes the command name in the line.
  EXPECT_EQ(shown[1], "eate ");
  // The Tab after "--ex" lists the options and redraws the line completed
  // as far as they agree.
  EXPECT_NE(shown[3].find("$ vorn create --exclude"), std::string::npos) << shown[3];
  // Plain "--exclude" is not in this list because it would match as the beginning of any of the
  // others.
  for (const char* option : {"--exclude-caches", "--exclude-from", "--exclude-if-present", "--exclude-nodump"})
    EXPECT_NE(shown[3].find(option), std::string::npos) << option << "\n" << shown[3];
}

TEST_F(Completion, IsRegisteredForTheProgram) {
  // complete -p prints the registration as a command. The two -o options let bash fall back to its
  // own completion when the function offers nothing, which the rows with empty expectations above
  // count on.
  auto r = sh("bash --norc --noprofile -c " + shell_quote("source " + shell_quote(script_) + " && complete -p vorn"));
  EXPECT_EQ(r.first, 0) << r.second;
  EXPECT_EQ(r.second, "complete -o bashdefault -o default -F _vorn vorn\n");
}

}  // namespace
}  // namespace vorn
