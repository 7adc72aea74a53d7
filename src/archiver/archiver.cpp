/*
 * Turns a command line into a call of one command handler. The command definitions, built-in and
 * registered, are sorted into help order and each builds its own part of the parser, leaving a
 * HandlerRef among that parser's defaults. Parsing yields an Args that carries the handler along
 * with the options; get_func() picks it out again, and run() calls it once umask, logging and the
 * start-up checks are done. The parser is built on first use and kept by the Archiver, since the
 * help handlers point into it. Handlers come back to the Archiver for warnings and for
 * checkpoints, which share the time of the last checkpoint.
 */
#include "archiver/archiver.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "archiver/nanorst.h"
#include "archiver/profile.h"
#include "cache/files_cache.h"
#include "chunker.h"
#include "compress.h"
#include "constants.h"
#include "crypto/low_level.h"
#include "hashindex.h"
#include "item.h"
#include "platform/base.h"
#include "helpers/msgpack.h"
#include "helpers/process.h"
#include "helpers/shellwords.h"
#include "logger.h"
#include "selftest.h"

namespace vorn {

namespace {

const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.archiver");
  return l;
}

// The table is a function-local static so that it exists at the first push_back, even if a
// CommandRegistration is constructed during the static initialisation of another translation unit.
std::vector<CommandDef>& command_table() {
  static std::vector<CommandDef> table;
  return table;
}

// The order in which commands appear in the main help.
const std::vector<std::string>& command_order() {
  // A command's position here is its sort key in registered_commands(). A name that is not listed
  // still works, it only sorts behind "help".
  static const std::vector<std::string> order = {
      "benchmark", "break-lock", "check",  "compact", "config", "create",  "debug",  "delete",  "diff",
      "export-tar", "extract",   "info",   "version", "init",   "key",     "list",   "mount",   "prune",
      "recreate",  "rename",     "serve",  "umount",  "upgrade", "with-lock", "import-tar", "help"};
  return order;
}

// An unlisted name gives o.size(), one more than the index of the last entry: "benchmark" is 0,
// "help" is 25, anything unknown is 26.
std::size_t order_of(const std::string& name) {
  const auto& o = command_order();
  return static_cast<std::size_t>(std::find(o.begin(), o.end(), name) - o.begin());
}

// Deprecated spellings that still work but are announced.
const std::vector<std::pair<std::string, std::string>>& deprecations() {
  // The first string is compared with the start of each argument, so "--prefix=home" is announced
  // just like "--prefix". An entry that is also the beginning of a current option would announce
  // that option too.
  static const std::vector<std::pair<std::string, std::string>> d = {
      {"--noatime", "Warning: \"--noatime\" has been deprecated because it is the default now."},
      {"--nobsdflags", "Warning: \"--nobsdflags\" has been deprecated. Use --noflags instead."},
      {"--numeric-owner", "Warning: \"--numeric-owner\" has been deprecated. Use --numeric-ids instead."},
      {"--remote-ratelimit", "Warning: \"--remote-ratelimit\" has been deprecated. Use --upload-ratelimit instead."},
      {"--remote-buffer", "Warning: \"--remote-buffer\" has been deprecated. Use --upload-buffer instead."},
      {"--prefix", "Warning: \"--prefix\" has been deprecated. Use \"--glob-archives 'yourprefix*'\" (-a) instead."},
  };
  return d;
}

const std::vector<std::string>& bypass_lock_commands() {
  // Top-level names only: parse_args() compares them with the first word of the command, so a
  // subcommand cannot be listed by itself.
  static const std::vector<std::string> c = {"check", "config", "diff",  "export-tar", "extract",
                                             "info",  "list",   "mount", "umount"};
  return c;
}

// Epilogs are written in the help markup; the help shows them converted
// for standard output, where it is written, and wrapped to the usual width.
std::string render_epilog(const std::string& epilog) { return wrap_help_text(process_epilog(epilog, stdout).str()); }

// Start-up checks run before every command.
void prerun_checks(bool is_serve) {
  if (!is_serve) {
    // The program changes status, times and owners of symbolic links
    // themselves; the platform must be able to do that without following
    // them. These calls exist on every supported system; the check guards
    // against a libc that reports them as unimplemented.
    struct stat st {};
    // Only ENOSYS counts. Any other failure of lstat shows that the call exists and is let
    // through.
    if (::lstat("/", &st) != 0 && errno == ENOSYS)
      throw RTError("The platform lacks required functionality (symlink-non-following stat, utime or chown).");
  }
  check_component_versions(component_versions());
  if (!msgpack::is_supported_msgpack()) {
    // The exception text does not carry the version, so it is logged first; logging must therefore
    // be set up before these checks run.
    logger().error("msgpack %s is not supported", msgpack::library_version());
    throw Error("unsupported msgpack version");
  }
  selftest(logger());
}

}  // namespace

// Only appends. registered_commands() copies the table at each call, so a later registration is
// seen by the next parser built, not by one an Archiver already holds.
CommandRegistration::CommandRegistration(CommandDef def) { command_table().push_back(std::move(def)); }

// Each call refills one static vector and returns a reference to it. A call therefore invalidates
// iterators and element references from earlier calls, and must not happen while a loop over the
// result is running, such as the one in build_parser() that calls the build functions.
const std::vector<CommandDef>& registered_commands() {
  static std::vector<CommandDef> t;
  t = builtin_commands();
  for (const auto& extra : command_table()) t.push_back(extra);
  // The sort is stable, so commands with equal keys keep their order: built-ins stay ahead of
  // registered ones, and unlisted names stay as they were added.
  std::stable_sort(t.begin(), t.end(), [](const CommandDef& a, const CommandDef& b) {
    return order_of(a.name) < order_of(b.name);
  });
  return t;
}

// "func" is the slot get_func() tries first, so a handler set here wins over the help fallbacks of
// the group and of the main parser.
void set_handler(ArgumentParser& parser, const std::string& command, const std::string& handler_name, Handler fn) {
  parser.set_default("func", HandlerRef{handler_name, command, std::move(fn)});
}

ArgumentParser& add_subcommand(ArgumentParser& group, const CommonOptions& common, const std::string& name,
                               const std::string& summary, const std::string& description, const std::string& epilog,
                               const std::string& handler_name, Handler fn) {
  ArgumentParser& p = group.add_parser(name, summary, description, epilog);
  common.add_to(p, OptionLevel::Sub);
  // Drops the program name from the group's prog: "vorn key" and the name "export" give "key
  // export". A prog without a space is kept whole, because npos + 1 wraps to 0 and substr then
  // starts at the beginning.
  std::string command = group.prog().substr(group.prog().find(' ') + 1) + " " + name;
  set_handler(p, command, handler_name, std::move(fn));
  return p;
}

// The slots run from specific to general: the chosen command's handler, then the help of a group
// named without a subcommand, then the main help. The result refers into `args` and must not
// outlive it.
const HandlerRef& get_func(const Args& args) {
  for (const char* slot : {"func", "fallback_func", "fallback2_func"}) {
    auto it = args.values().find(slot);
    if (it != args.values().end()) {
      // The pointer form of any_cast gives null for a value of another type, so such a slot is
      // passed over instead of throwing.
      if (const auto* h = std::any_cast<HandlerRef>(&it->second)) return *h;
    }
  }
  throw std::logic_error("expected func attributes not found");
}

std::vector<ComponentVersion> component_versions() {
  // Every native component of the program is compiled into this binary from
  // one source tree, so their interface versions always agree; the check
  // guards against a partial or mixed installation of a future split build.
  return {{"hashindex", std::string(hashindex_api_version())},
          {"chunker", std::string(chunker_api_version())},
          {"compress", std::string(compress_api_version())},
          {"crypto.low_level", std::string(low_level_api_version())},
          {"item", std::string(item_api_version())},
          {"platform", std::string(platform::API_VERSION)},
          {"platform.os", std::string(platform::os_api_version())}};
}

// Throws RTError unless each listed version equals API_VERSION. The names "platform" and
// "platform.os" must match those given by component_versions().
void check_component_versions(const std::vector<ComponentVersion>& versions) {
  std::optional<std::string> platform_base, platform_os;
  for (const auto& c : versions) {
    if (c.version != API_VERSION) throw RTError("The Vorn binary extension modules do not seem to be properly installed.");
    if (c.name == "platform") platform_base = c.version;
    if (c.name == "platform.os") platform_os = c.version;
  }
  // Two versions that got through the loop are equal already, so a difference here means that just
  // one of the two platform entries is in the list. If both are absent, the empty optionals
  // compare equal and pass.
  if (platform_base != platform_os)
    throw RTError("The Vorn binary extension modules do not seem to be properly installed.");
}

// Starting the clock here makes the first timed checkpoint due one interval after construction,
// not at the first call of maybe_checkpoint().
Archiver::Archiver(std::optional<std::string> prog_name)
    : last_checkpoint(std::chrono::steady_clock::now()) {
  prog = prog_name.value_or("vorn");
}

ArgumentParser& Archiver::parser() {
  if (!parser_) parser_ = build_parser();
  return *parser_;
}

std::unique_ptr<ArgumentParser> Archiver::build_parser() {
  const auto& commands = registered_commands();
  // There is no subcommand level under this name, so the mount command builds its options straight
  // into the main parser, with the common options added at Main level.
  if (prog == "vornfs") {
    // Under this name the program is the mount command and nothing else.
    for (const auto& c : commands) {
      if (c.name != "mount") continue;
      auto p = std::make_unique<ArgumentParser>(prog, c.description, c.epilog);
      p->set_epilog_renderer(render_epilog);
      common_.add_to(*p, OptionLevel::Main);
      c.build(*this, *p, common_);
      return p;
    }
    // Reached only when no "mount" command is registered. The command line still parses, and the
    // error comes when the handler is called.
    auto p = std::make_unique<ArgumentParser>(prog, "Mount archive or an entire repository as a FUSE filesystem");
    common_.add_to(*p, OptionLevel::Main);
    p->set_default("func", HandlerRef{"do_mount", "mount", [](Archiver&, Args&) {
                                        throw Error("mounting is not available in this build of vorn");
                                      }});
    return p;
  }

  auto p = std::make_unique<ArgumentParser>(prog, "Vorn - Deduplicated Backups");
  // Every command's parser inherits it.
  p->set_epilog_renderer(render_epilog);
  {
    ArgDef v;
    v.flags = {"-V", "--version"};
    v.action = Action::Version;
    v.dest = "version";
    v.version_text = prog + " " + std::string(VORN_VERSION_STRING);
    v.help = "show version number and exit";
    p->add(std::move(v));
  }
  common_.add_to(*p, OptionLevel::Main);
  // Returning `p` moves the unique_ptr but not the parser, so this address stays valid for as long
  // as the parser lives. The handler must not be called after that; the same goes for `group`
  // below.
  ArgumentParser* main_parser = p.get();
  p->set_default("fallback2_func", HandlerRef{"print_help", "", [main_parser](Archiver&, Args&) {
                                                std::string h = main_parser->format_help();
                                                std::fwrite(h.data(), 1, h.size(), stdout);
                                              }});
  p->add_subparsers("", "required arguments", "<command>");
  for (const auto& c : commands) {
    ArgumentParser& sub = p->add_parser(c.name, c.summary, c.description, c.epilog);
    // A group gets its help fallback and its subparsers before its build function runs, which can
    // then add the subcommands; a plain command takes the common options at Sub level instead.
    if (c.is_group) {
      common_.add_to(sub, OptionLevel::Mid);
      ArgumentParser* group = &sub;
      sub.set_default("fallback_func", HandlerRef{"print_help", c.name, [group](Archiver&, Args&) {
                                                    std::string h = group->format_help();
                                                    std::fwrite(h.data(), 1, h.size(), stdout);
                                                  }});
      sub.add_subparsers("", "required arguments", "<command>");
    } else {
      common_.add_to(sub, OptionLevel::Sub);
    }
    c.build(*this, sub, common_);
  }
  return p;
}

Args Archiver::parse_args(std::vector<std::string> argv) {
  // These go straight to stderr because logging is set up only later, in run(). An option given
  // twice is announced twice.
  for (const auto& a : argv)
    for (const auto& [prefix, message] : deprecations())
      if (a.rfind(prefix, 0) == 0) std::fprintf(stderr, "%s\n", message.c_str());
  if (argv.empty()) argv = {"-h"};
  ArgumentParser& p = parser();
  Args args = p.parse(argv);
  common_.resolve(args);

  std::string command;
  // Stays empty when no "func" was set, as for a group without a subcommand; the checks for
  // "create" are then skipped.
  if (auto it = args.values().find("func"); it != args.values().end())
    command = std::any_cast<const HandlerRef&>(it->second).command;

  if (command == "create") {
    const auto* paths = args.get_ptr<std::vector<std::string>>("paths");
    const bool has_paths = paths && !paths->empty();
    // The positional arguments change meaning with the mode: none are allowed when paths come from
    // standard input, they are the command to run in the two command modes, and otherwise they are
    // the paths to back up.
    if (args.flag("paths_from_stdin")) {
      if (has_paths) throw UsageError(p.find_subparser("create"), "Must not pass PATH with ``--paths-from-stdin``.");
    } else if (args.flag("content_from_command") || args.flag("paths_from_command")) {
      if (!has_paths) throw UsageError(p.find_subparser("create"), "No command given.");
    } else if (!has_paths) {
      throw UsageError(p.find_subparser("create"), "Need at least one PATH argument.");
    }
  }
  if (args.has("lock")) {
    // "key export" is judged as "key"; a command without a space is taken whole, since substr
    // accepts npos as a length. An empty command is in no list and is refused.
    const std::string top = command.substr(0, command.find(' '));
    if (std::find(bypass_lock_commands().begin(), bypass_lock_commands().end(), top) == bypass_lock_commands().end())
      throw Error("Not allowed to bypass locking mechanism for chosen command");
  }
  // Commands that define neither option get empty lists, so a handler can read both without
  // testing for them.
  if (!args.has("paths")) args.set("paths", std::vector<std::string>{});
  if (!args.has("patterns")) args.set("patterns", std::vector<std::string>{});
  return args;
}

// Without a forced command, or when `argv` is not a serve command, this is just parse_args().
// Otherwise the client's line is parsed as well, and at most three options are taken over from it;
// all others keep their value from `argv`.
Args Archiver::get_args(const std::vector<std::string>& argv, const std::optional<std::string>& forced_command) {
  Args result = parse_args(argv);
  if (forced_command && get_func(result).name == "do_serve") {
    std::vector<std::string> words = shell_split(*forced_command);
    std::size_t k = 0;
    while (k < words.size() && words[k].find('=') != std::string::npos) ++k;
    // Skips leading VAR=value words and then the program name: "A=1 vorn serve --debug" has k = 1
    // and leaves "serve --debug". The min() keeps the start within the vector when there is no
    // program name, as for an empty line.
    std::vector<std::string> client(words.begin() + static_cast<long>(std::min(k + 1, words.size())), words.end());
    // The forced command is in `argv`'s place and the client's command line
    // is what the client asked for; see the merge below.
    // A client command line that does not parse (a wrapper such as "env
    // VAR=... vorn serve", an option this version does not know) is
    // something else than serve: the fixed command runs as it is. Its
    // errors must not escape either, they refer to a parser that ends here.
    Archiver client_archiver(prog);
    std::optional<Args> client_args;
    try {
      client_args = client_archiver.parse_args(client);
    } catch (...) {
    }
    if (client_args && get_func(*client_args).name == "do_serve") {
      // An option the client did not give leaves the value from `argv` in place.
      for (const char* name : {"lock_wait", "log_level", "debug_topics"}) {
        if (client_args->has(name)) result.set(name, client_args->values().at(name));
      }
    }
  }
  return result;
}

// Without `wc` the warning is logged but not passed to add_warning(). `wt` selects the formatting:
// "curly" for brace templates, anything else for percent templates.
void Archiver::print_warning(const std::string& message_template, const FormatArgs& args, std::optional<int> wc,
                             const std::string& wt, const std::string& msgid) {
  if (wc) add_warning(message_template, args, *wc, wt);
  std::string message;
  // Without arguments the template is used as it is, so a '%' or '{' in a finished message is not
  // taken for a placeholder.
  if (args.empty()) {
    message = message_template;
  } else if (wt == "curly") {
    message = curly_format(message_template, args);
  } else {
    message = percent_format(message_template, args);
  }
  logger().log(LogLevel::WARNING, message, {}, msgid);
}

void Archiver::print_warning_instance(const VornWarning& warning) {
  print_warning(std::string(warning.message_template()), warning.args(), warning.exit_code(), "curly",
                std::string(warning.msgid()));
}

// Returns whether a checkpoint was made. An interval of 0 turns off the timed ones, but a request
// by signal is still served. With 1800, one is due once more than 1800 seconds have passed since
// the last.
bool Archiver::maybe_checkpoint(const std::function<void()>& checkpoint_func, double checkpoint_interval) {
  const bool requested = sig_int.action_triggered();
  const auto elapsed = std::chrono::steady_clock::now() - last_checkpoint;
  const bool due = checkpoint_interval != 0 && elapsed > std::chrono::duration<double>(checkpoint_interval);
  if (!requested && !due) return false;
  if (requested) logger().info("checkpoint requested: starting checkpoint creation...");
  // If this throws, the request is not marked completed and the clock is not reset.
  checkpoint_func();
  // `requested` was read once at the top, so a signal that arrives during a timed checkpoint is
  // not marked completed here and is left for the next call.
  if (requested) {
    sig_int.action_completed();
    logger().info("checkpoint requested: finished checkpoint creation!");
  }
  // Taken after the work, so the time spent on a checkpoint does not count towards the next
  // interval.
  last_checkpoint = std::chrono::steady_clock::now();
  return true;
}

int Archiver::run(Args& args) {
  ::umask(static_cast<mode_t>(args.get_or<long long>("umask", UMASK_DEFAULT)));
  lock_wait = args.get_or<long long>("lock_wait", 1);
  const HandlerRef& func = get_func(args);
  const bool is_serve = func.name == "do_serve";
  log_json = args.flag("log_json");
  setup_logging(stderr, std::nullopt, "VORN_LOGGING_CONF",
                parse_level(args.get_or<std::string>("log_level", "warning")), is_serve, log_json);
  // Must come before the loop over output_loggers, which reads this flag to open the progress
  // logger.
  if (is_serve) args.set("progress", true);

  const std::vector<std::pair<const char*, const char*>> output_loggers = {
      {"output_list", "vorn.output.list"},
      {"show_version", "vorn.output.show-version"},
      {"show_rc", "vorn.output.show-rc"},
      {"stats", "vorn.output.stats"},
      {"progress", "vorn.output.progress"},
  };
  // Output on these loggers is sent at INFO, so WARNING silences a logger whose option was not
  // given.
  for (const auto& [option, name] : output_loggers)
    get_logger(name).set_level(args.flag(option) ? LogLevel::INFO : LogLevel::WARNING);

  // Debug loggers stay quiet unless their topic is enabled, even with --debug.
  get_logger("vorn.debug").set_level(LogLevel::WARNING);
  for (std::string topic : args.get_or<std::vector<std::string>>("debug_topics", {})) {
    // A bare topic is shorthand: "files" becomes "vorn.debug.files", while a name containing a dot
    // is used unchanged.
    if (topic.find('.') == std::string::npos) topic = "vorn.debug." + topic;
    logger().debug("Enabling debug topic %s", topic);
    get_logger(topic).set_level(LogLevel::DEBUG);
  }

  if (args.flag("stats") && args.flag("dry_run")) {
    logger().warning("Ignoring --stats. It is not supported when using --dry-run.");
    // Cleared in `args` itself, so that the handler does not see the option either.
    args.set("stats", false);
  }
  if (args.flag("show_version"))
    create_logger("vorn.output.show-version").info("vornbackup version %s", std::string(VORN_VERSION_STRING));

  prerun_checks(is_serve);
  // Settings from the environment that only the cache reads: a wrong one is
  // reported now, before any command opens a repository or reads a file,
  // not when the cache is opened or committed halfway through a backup.
  if (!is_serve) check_files_cache_environment();

  if (auto profile = args.get_opt<std::string>("debug_profile")) {
    logger().debug("Writing execution profile to %s", *profile);
    ExecutionProfiler profiler;
    // The profile is written on both ways out, so a command that fails leaves one too; its
    // exception then goes on to the caller.
    try {
      func.fn(*this, args);
    } catch (...) {
      profiler.write(*profile);
      throw;
    }
    profiler.write(*profile);
  } else {
    func.fn(*this, args);
  }
  // Asked only after the handler has returned. A handler that throws bypasses this, and the caller
  // of run() has to deal with the exception.
  return get_ec();
}

}  // namespace vorn
