// The command-line frame: the Archiver holds one handler per command, builds
// the parser from the table of registered commands, and runs the chosen
// handler after the start-up sequence.
//
// A command is registered only when its handler works; each command (or
// group of closely related commands) lives in its own cmd_*.cpp file and
// adds itself with a CommandRegistration.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archiver/args.h"
#include "archiver/argparse.h"
#include "archiver/common_options.h"
#include "helpers/errors.h"

namespace vorn {

class Archiver;

// A command handler: takes the parsed record, returns nothing. Its outcome
// is the process-wide exit-code state or a thrown error.
using Handler = std::function<void(Archiver&, Args&)>;

// Stored in the record under "func", "fallback_func" and "fallback2_func".
struct HandlerRef {
  std::string name;  // "do_version", "do_key_export", ...
  std::string command;  // "version", "key export", ...
  Handler fn;
};

// Everything a command's parser set-up needs.
struct ParserContext {
  ArgumentParser& parser;      // the command's own (leaf) parser
  const CommonOptions& common;
};

// A top-level command (or command group) contributed by a cmd_*.cpp file.
struct CommandDef {
  std::string name;         // "version", "key", ...
  std::string summary;      // shown in the command list
  std::string description;  // first line of the command's own help
  std::string epilog;
  // Adds the command's arguments to its parser and sets its "func". For a
  // group, adds the sub-commands (with add_subcommand).
  std::function<void(Archiver&, ArgumentParser&, const CommonOptions&)> build;
  bool is_group = false;
};

// The commands of the program, one factory per cmd_*.cpp file, listed in
// commands.cpp. A command is listed there only when its handler works.
std::vector<CommandDef> builtin_commands();

// Registers an additional command at static-initialisation time (used by
// tests; the program's own commands are listed by builtin_commands()).
struct CommandRegistration {
  explicit CommandRegistration(CommandDef def);
};
// The built-in and additionally registered commands, in help order.
const std::vector<CommandDef>& registered_commands();

// Adds a leaf command `name` with its handler below a group parser
// (`key export`, `debug info`); returns the leaf parser with the common
// options attached.
ArgumentParser& add_subcommand(ArgumentParser& group, const CommonOptions& common, const std::string& name,
                               const std::string& summary, const std::string& description, const std::string& epilog,
                               const std::string& handler_name, Handler fn);
// Marks `parser` as the leaf of `command` with `fn` as its handler.
void set_handler(ArgumentParser& parser, const std::string& command, const std::string& handler_name, Handler fn);

class Archiver {
 public:
  explicit Archiver(std::optional<std::string> prog = std::nullopt);

  // Parses the arguments after the program name; with a forced command
  // (SSH_ORIGINAL_COMMAND) and a parsed "serve", merges the client's
  // lock_wait, log_level and debug_topics into the forced command's parse.
  Args get_args(const std::vector<std::string>& argv, const std::optional<std::string>& forced_command);
  Args parse_args(std::vector<std::string> args);
  // Runs the chosen handler and returns the exit code from the exit-code
  // state.
  int run(Args& args);

  // The main parser (built on first use).
  ArgumentParser& parser();

  // Warning printer used by every command handler.
  void print_warning(const std::string& message_template, const FormatArgs& args = {},
                     std::optional<int> wc = EXIT_WARNING, const std::string& wt = "percent",
                     const std::string& msgid = {});
  void print_warning_instance(const VornWarning& warning);

  // Runs `checkpoint_func` when an interrupt request (the first Ctrl-C) is
  // pending, or when `checkpoint_interval` is not 0 and more than that many
  // seconds (monotonic clock) passed since the last checkpoint (initially:
  // since this Archiver was made). For an interrupt request it logs
  // "checkpoint requested: starting checkpoint creation..." before and
  // "checkpoint requested: finished checkpoint creation!" after, and marks
  // the request as served. Returns whether it ran; what the function
  // throws passes through (the request then stays pending).
  bool maybe_checkpoint(const std::function<void()>& checkpoint_func, double checkpoint_interval);

  long long lock_wait = 1;
  std::string prog;
  bool log_json = false;
  std::chrono::steady_clock::time_point last_checkpoint;
  bool output_list = false;
  std::optional<std::string> output_filter;

 private:
  std::unique_ptr<ArgumentParser> build_parser();
  std::unique_ptr<ArgumentParser> parser_;
  CommonOptions common_;
};

// "expected func attributes not found" when none of the slots is set.
const HandlerRef& get_func(const Args& args);

// Component interface versions checked at start: the hash index, the
// chunker, the compressor, the low-level cryptography, the item records and
// the platform layer, which reports two versions ("platform" and
// "platform.os", the part built for the running system).
struct ComponentVersion {
  std::string name;
  std::string version;
};
std::vector<ComponentVersion> component_versions();
// RTError "The Vorn binary extension modules do not seem to be properly
// installed." when a version differs from API_VERSION or the two platform
// versions (either may be missing) disagree.
void check_component_versions(const std::vector<ComponentVersion>& versions);

}  // namespace vorn
