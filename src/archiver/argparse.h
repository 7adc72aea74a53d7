// A command-line parser in the style users know from most Unix tools:
// options with long and short spellings, "--opt=value", clustered short
// flags, unique prefixes of long options, positional arguments with counts
// ("?", "*", "+", and a remainder that swallows everything after it),
// sub-commands with their own parsers, argument groups for the help text,
// and mutually exclusive options.
//
// Options and positional arguments may be intermixed. Errors are thrown as
// UsageError carrying the parser that failed, so the caller can print that
// parser's usage and "PROG: error: MESSAGE" and exit with 2.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archiver/args.h"

namespace vorn {

class ArgumentParser;

// A usage error found while parsing; `parser` is the level that failed.
class UsageError : public std::runtime_error {
 public:
  UsageError(const ArgumentParser* parser, const std::string& message)
      : std::runtime_error(message), parser_(parser) {}
  const ArgumentParser* parser() const { return parser_; }

 private:
  const ArgumentParser* parser_;
};

// Thrown by the help and version actions: print `text` to standard output
// and exit with 0.
class ParserExit : public std::exception {
 public:
  explicit ParserExit(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return "parser exit"; }

 private:
  std::string text_;
};

// Converts one command-line text into the stored value; throws
// ArgumentTypeError (message shown as it is) or std::invalid_argument
// ("invalid TYPE value: 'TEXT'").
using Converter = std::function<std::any(const std::string&)>;

enum class Action {
  Store,        // one value (converted), the last occurrence wins
  StoreConst,   // no value; stores `const_value`
  StoreTrue,    // no value; stores true
  StoreFalse,   // no value; stores false
  Append,       // one value appended: by `append` if set, else the text to a std::vector<std::string>
  Highlander,   // like Store, but a second occurrence is an error
  Help,         // prints this parser's help and exits 0
  Version,      // prints `version_text` and exits 0
  Custom,       // calls `custom` with the converted value
};

enum class NArgs { One, Optional, ZeroOrMore, OneOrMore, Remainder };

struct ArgDef {
  std::vector<std::string> flags;  // empty for a positional argument
  std::string dest;
  Action action = Action::Store;
  // Positionals; for a long option with `choices`, Optional makes the
  // value optional: the next word is taken only when it is a choice, and
  // `const_value` (a std::string) stands in when none is given.
  NArgs nargs = NArgs::One;
  Converter type;                    // none: the text itself
  std::string type_name = "str";     // for "invalid TYPE value"
  std::any const_value;
  // For an optional positional with a `type`, a std::string default is
  // converted when the argument is not given (conversion errors are usage
  // errors of the argument).
  std::optional<std::any> default_value;
  std::string default_help;          // default shown in the help, if any
  std::string metavar;
  std::string help;
  std::vector<std::string> choices;
  bool required = false;
  std::string version_text;
  // For Action::Custom: receives the record and the converted value.
  std::function<void(Args&, const std::any&)> custom;
  // Append stores values in a std::vector<T>; `append` adds one converted
  // value to the vector in the record (created on first use).
  std::function<void(Args&, const std::any&)> append;
  int group = 0;      // index into the parser's groups (help layout)
  int mutex = -1;     // mutually exclusive group, -1 for none
};

class ArgumentParser {
 public:
  ArgumentParser(std::string prog, std::string description = {}, std::string epilog = {});
  ArgumentParser(const ArgumentParser&) = delete;
  ArgumentParser& operator=(const ArgumentParser&) = delete;

  const std::string& prog() const { return prog_; }
  const std::string& description() const { return description_; }

  // Adds an argument. Options are recognised by `flags` starting with "-".
  // Returns the stored def for further adjustment.
  ArgDef& add(ArgDef def);
  // Convenience forms.
  ArgDef& flag(std::vector<std::string> flags, std::string dest, std::string help);
  ArgDef& option(std::vector<std::string> flags, std::string dest, std::string metavar, std::string help,
                  Converter type = {}, std::string type_name = "str");
  ArgDef& positional(std::string dest, NArgs nargs, std::string metavar, std::string help, Converter type = {},
                      std::string type_name = "str");
  // Appending option: every occurrence adds its converted value to a
  // std::vector<std::string> (type: text) under `dest`.
  ArgDef& append_option(std::vector<std::string> flags, std::string dest, std::string metavar, std::string help);

  // Help-text sections. Group 0 is "options"; positionals are shown under
  // "positional arguments".
  int add_group(std::string title, std::string description = {});
  int add_mutually_exclusive_group();

  // Values set before parsing (overridden by given options).
  void set_default(const std::string& name, std::any value) { defaults_.emplace_back(name, std::move(value)); }

  // Sub-commands: `dest` receives the command name. `title` and `metavar`
  // shape the help ("required arguments", "<command>").
  void add_subparsers(std::string dest, std::string title, std::string metavar);
  ArgumentParser& add_parser(const std::string& name, std::string summary, std::string description,
                             std::string epilog = {});
  bool has_subparsers() const { return !subparser_names_.empty() || subparsers_enabled_; }
  ArgumentParser* find_subparser(const std::string& name) const;
  const std::vector<std::string>& subparser_names() const { return subparser_names_; }

  // Parses `argv` (without the program name) into `args`.
  void parse_into(const std::vector<std::string>& argv, Args& args) const;
  Args parse(const std::vector<std::string>& argv) const {
    Args a;
    parse_into(argv, a);
    return a;
  }

  std::string format_usage() const;
  // The usage, description, arguments and, unless `with_epilog` is false,
  // the epilog as the epilog renderer makes it.
  std::string format_help(bool with_epilog = true) const;
  // The epilog as written (the help texts' markup) and as shown.
  const std::string& epilog() const { return epilog_; }
  std::string rendered_epilog() const;
  // Turns the epilog as written into the text shown by format_help (none:
  // shown as written). Parsers added later with add_parser inherit it.
  void set_epilog_renderer(std::function<std::string(const std::string&)> renderer) {
    epilog_renderer_ = std::move(renderer);
  }

  // What documentation generators (manual pages, shell completion) read.
  const std::vector<std::unique_ptr<ArgDef>>& arguments() const { return args_; }
  const std::string& group_title(int group) const { return groups_.at(static_cast<std::size_t>(group)).title; }
  const std::string& subparser_summary(std::size_t index) const { return subparser_summaries_.at(index); }
  // Whether an option takes a value from the command line.
  static bool takes_value(const ArgDef& def);

 private:
  struct Group {
    std::string title;
    std::string description;
  };
  const ArgDef* find_option(const std::string& flag, std::string* error) const;
  // Whether a command-line word is an option (or a cluster of short
  // options) rather than a value. Negative numbers are values. A word
  // containing a blank is a value unless it starts with one of this
  // parser's options ("--exclude=a b", "-ea b").
  bool is_option_token(const std::string& t) const;
  std::string arg_name(const ArgDef& def) const;
  std::any convert(const ArgDef& def, const std::string& text) const;
  void apply(const ArgDef& def, Args& args, const std::optional<std::string>& value,
             std::vector<const ArgDef*>& seen) const;
  std::string option_invocation(const ArgDef& def) const;
  std::string usage_part(const ArgDef& def) const;

  std::string prog_;
  std::string description_;
  std::string epilog_;
  std::function<std::string(const std::string&)> epilog_renderer_;
  std::vector<std::unique_ptr<ArgDef>> args_;
  std::vector<Group> groups_;
  int mutex_count_ = 0;
  std::vector<std::pair<std::string, std::any>> defaults_;
  bool subparsers_enabled_ = false;
  std::string sub_dest_;
  std::string sub_title_;
  std::string sub_metavar_;
  std::vector<std::string> subparser_names_;
  std::vector<std::string> subparser_summaries_;
  std::vector<std::unique_ptr<ArgumentParser>> subparsers_;
};

}  // namespace vorn
