/*
 * Registers the shared options at a parser level and later folds what the levels collected into
 * single values. add_to() stores each option except help under a name ending in the level's
 * suffix, and resolve() rebuilds those names through suffix(), so it has to run after parsing and
 * before the plain names are read. The two target lists steer the merge: one picks a winning
 * value, the other joins lists. The converters turn option text into numbers and throw on bad
 * text.
 */
#include "archiver/common_options.h"

#include <algorithm>

#include "constants.h"
#include "helpers/errors.h"

namespace vorn {

std::any convert_int(const std::string& text) {
  std::size_t pos = 0;
  // Base 10 is fixed: "010" gives 10, while "0x10" stops at the x and is refused below. stoll
  // itself throws when there are no digits, as with empty text, or when the number does not fit.
  long long v = std::stoll(text, &pos, 10);
  if (pos != text.size()) throw std::invalid_argument("trailing characters");
  return static_cast<long long>(v);
}

std::any convert_non_negative_int(const std::string& text) {
  // The cast needs convert_int to store exactly long long; any other stored type would make
  // any_cast throw.
  const long long v = std::any_cast<long long>(convert_int(text));
  if (v < 0) throw ArgumentTypeError("must not be negative: '" + text + "'");
  return v;
}

std::any convert_octal(const std::string& text) {
  std::size_t pos = 0;
  long long v = std::stoll(text, &pos, 8);
  // "077" passes as 63; "778" stops at the 8 and "-7" parses as a negative number, so both are
  // refused.
  if (pos != text.size() || v < 0) throw std::invalid_argument("not an octal number");
  return static_cast<long long>(v);
}

CommonOptions::CommonOptions() {
  // These names must match the dest names in add_to() without the suffix. An option left out would
  // stay under its suffixed names, since resolve() looks up only listed ones.
  targets_ = {"log_level",  "progress",    "iec",          "log_json",       "lock_wait",
              "lock",       "show_version", "show_rc",     "umask",          "remote_path",
              "upload_ratelimit", "upload_buffer", "consider_part_files", "debug_profile", "rsh"};
  append_targets_ = {"debug_topics"};
}

std::string CommonOptions::suffix(OptionLevel level) {
  switch (level) {
    case OptionLevel::Main: return "_maincommand";
    case OptionLevel::Mid: return "_midcommand";
    case OptionLevel::Sub: return "_subcommand";
  }
  return {};
}

void CommonOptions::add_to(ArgumentParser& parser, OptionLevel level) const {
  const std::string sfx = suffix(level);
  const bool main = level == OptionLevel::Main;
  const int group = main ? 0 : parser.add_group("Common options");
  // Only the main level gets a default value. resolve() asks the lower levels first, so a default
  // of 1 at the leaf would beat the 5 in "vorn --lock-wait 5 create".
  auto with_default = [&](ArgDef& s, std::any value, std::string shown) {
    s.group = group;
    if (main) s.default_value = std::move(value);
    if (!shown.empty()) s.default_help = std::move(shown);
  };

  {
    ArgDef help;
    help.flags = {"-h", "--help"};
    help.dest = "help";
    help.action = Action::Help;
    help.help = "show this help message and exit";
    help.group = group;
    parser.add(std::move(help));
  }

  auto level_opt = [&](std::vector<std::string> flags, const char* value, const char* help) {
    ArgDef s;
    s.flags = std::move(flags);
    s.dest = "log_level" + sfx;
    s.action = Action::StoreConst;
    s.const_value = std::string(value);
    s.help = help;
    s.group = group;
    return &parser.add(std::move(s));
  };
  // The log level flags share one dest, so the default is attached just once, to this first
  // definition.
  with_default(*level_opt({"--critical"}, "critical", "work on log level CRITICAL"), std::string("warning"), "");
  level_opt({"--error"}, "error", "work on log level ERROR");
  level_opt({"--warning"}, "warning", "work on log level WARNING (default)");
  level_opt({"--info", "-v", "--verbose"}, "info", "work on log level INFO");
  level_opt({"--debug"}, "debug", "enable debug output, work on log level DEBUG");

  {
    auto& s = parser.append_option({"--debug-topic"}, "debug_topics" + sfx, "TOPIC",
                                   "enable TOPIC debugging (can be specified multiple times). The logger path is "
                                   "vorn.debug.<TOPIC> if TOPIC is not fully qualified.");
    with_default(s, std::vector<std::string>{}, "");
  }
  with_default(parser.flag({"-p", "--progress"}, "progress" + sfx, "show progress information"), false, "");
  with_default(parser.flag({"--iec"}, "iec" + sfx, "format using IEC units (1KiB = 1024B)"), false, "");
  with_default(parser.flag({"--log-json"}, "log_json" + sfx, "Output one JSON object per log line instead of formatted text."), false, "");
  with_default(parser.option({"--lock-wait"}, "lock_wait" + sfx, "SECONDS",
                             "wait at most SECONDS for acquiring a repository/cache lock", convert_non_negative_int, "int"),
               static_cast<long long>(1), "1");
  {
    ArgDef s;
    s.flags = {"--bypass-lock"};
    s.dest = "lock" + sfx;
    s.action = Action::StoreFalse;
    s.help = "Bypass locking mechanism";
    s.group = group;
    parser.add(std::move(s));
  }
  with_default(parser.flag({"--show-version"}, "show_version" + sfx, "show/log the vorn version"), false, "");
  with_default(parser.flag({"--show-rc"}, "show_rc" + sfx, "show/log the return code (rc)"), false, "");
  with_default(parser.option({"--umask"}, "umask" + sfx, "M", "set umask to M (local only)", convert_octal, "octal"),
               static_cast<long long>(UMASK_DEFAULT), "0077");
  parser.option({"--remote-path"}, "remote_path" + sfx, "PATH",
                "use PATH as vorn executable on the remote (default: \"vorn\")").group = group;
  // Shares its dest with --upload-ratelimit, so resolve() needs no special case for the deprecated
  // spelling.
  parser.option({"--remote-ratelimit"}, "upload_ratelimit" + sfx, "RATE", "deprecated, use ``--upload-ratelimit`` instead",
                convert_non_negative_int, "int").group = group;
  parser.option({"--upload-ratelimit"}, "upload_ratelimit" + sfx, "RATE",
                "set network upload rate limit in kiByte/s (default: 0=unlimited)", convert_non_negative_int, "int").group = group;
  parser.option({"--remote-buffer"}, "upload_buffer" + sfx, "UPLOAD_BUFFER", "deprecated, use ``--upload-buffer`` instead",
                convert_int, "int").group = group;
  parser.option({"--upload-buffer"}, "upload_buffer" + sfx, "UPLOAD_BUFFER",
                "set network upload buffer size in MiB. (default: 0=no buffer)", convert_int, "int").group = group;
  with_default(parser.flag({"--consider-part-files"}, "consider_part_files" + sfx,
                           "treat part files like normal files (e.g. to list/extract them)"),
               false, "");
  parser.option({"--debug-profile"}, "debug_profile" + sfx, "FILE",
                "Write execution profile in vorn format into FILE.").group = group;
  parser.option({"--rsh"}, "rsh" + sfx, "RSH", "Use this command to connect to the 'vorn serve' process (default: 'ssh')")
      .group = group;
}

void CommonOptions::resolve(Args& args) const {
  const std::vector<OptionLevel> order = {OptionLevel::Sub, OptionLevel::Mid, OptionLevel::Main};
  for (const auto& t : targets_) {
    for (OptionLevel level : order) {
      const std::string name = t + suffix(level);
      if (args.has(name)) {
        const auto& v = args.values().at(name);
        // An entry can be present but empty; that does not count as given, and the search moves on
        // to the next level.
        if (v.has_value()) {
          // With "vorn --info create --debug" the leaf's "debug" is found first and the main
          // level's "info" is never looked at.
          args.set(t, v);
          break;
        }
      }
    }
    // Also clears the levels the search did not reach.
    for (OptionLevel level : order) args.erase(t + suffix(level));
  }
  for (const auto& t : append_targets_) {
    std::vector<std::string> all;
    // Main comes first here because nothing wins: topic a given before the command and b after it
    // become {a, b}.
    for (OptionLevel level : {OptionLevel::Main, OptionLevel::Mid, OptionLevel::Sub}) {
      const std::string name = t + suffix(level);
      if (auto* v = args.get_ptr<std::vector<std::string>>(name)) all.insert(all.end(), v->begin(), v->end());
      args.erase(name);
    }
    // Set even when the list is empty, unlike the targets above, which stay unset here if no level
    // has a value.
    args.set(t, all);
  }
}

}  // namespace vorn
