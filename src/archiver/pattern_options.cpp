/*
 * Declares the include/exclude options and the PATH arguments of a command and stores what they
 * yield in two lists inside the parsed record. During parsing, each occurrence of an option runs a
 * callback that fetches its list through patterns_of or paths_of and appends to it. The callbacks
 * run as the options are met, so entries from -e, pattern files and single patterns end up
 * interleaved in command-line order. Pattern files and --pattern can also add root paths to the
 * list that the PATH arguments fill.
 */
#include "archiver/pattern_options.h"

#include <any>
#include <utility>

namespace vorn {

std::vector<CmdTuple>& patterns_of(Args& args) {
  auto* p = args.get_ptr<std::vector<CmdTuple>>("patterns");
  // The list is absent until something asks for it. The second lookup is needed because the caller
  // must get a reference to the vector stored in the record, not to the temporary passed to set().
  if (!p) {
    args.set("patterns", std::vector<CmdTuple>{});
    p = args.get_ptr<std::vector<CmdTuple>>("patterns");
  }
  return *p;
}

std::vector<std::string>& paths_of(Args& args) {
  auto* p = args.get_ptr<std::vector<std::string>>("paths");
  if (!p) {
    args.set("paths", std::vector<std::string>{});
    p = args.get_ptr<std::vector<std::string>>("paths");
  }
  return *p;
}

namespace {

// An option whose every occurrence runs `apply` with its text, in order.
void add_custom_option(ArgumentParser& p, int group, std::string flag, std::string dest, std::string metavar,
                       std::string help, std::function<void(Args&, const std::string&)> apply) {
  ArgDef def;
  def.flags = {std::move(flag)};
  def.dest = std::move(dest);
  def.metavar = std::move(metavar);
  def.help = std::move(help);
  def.action = Action::Custom;
  // The callback expects the value to hold a std::string; another type would make any_cast throw
  // std::bad_any_cast. The definition sets no converter, so the raw option text is what reaches
  // `apply`.
  def.custom = [apply = std::move(apply)](Args& args, const std::any& v) { apply(args, std::any_cast<std::string>(v)); };
  def.group = group;
  p.add(std::move(def));
}

}  // namespace

int add_pattern_options(ArgumentParser& p) {
  const int group = p.add_group("Include/Exclude options");
  ArgDef& exclude = p.option({"-e", "--exclude"}, "patterns", "PATTERN", "exclude paths matching PATTERN",
                             [](const std::string& text) -> std::any { return parse_exclude_pattern(text); },
                             "parse_exclude_pattern");
  exclude.action = Action::Append;
  // The converter has already turned the text into a CmdTuple, so the cast must name that type.
  // Converter and append callback have to be changed together.
  exclude.append = [](Args& args, const std::any& v) { patterns_of(args).push_back(std::any_cast<CmdTuple>(v)); };
  exclude.group = group;

  add_custom_option(p, group, "--exclude-from", "exclude_from", "EXCLUDEFILE",
                    "read exclude patterns from EXCLUDEFILE, one per line",
                    [](Args& args, const std::string& file) { read_exclude_file(file, patterns_of(args)); });
  add_custom_option(p, group, "--pattern", "pattern", "PATTERN", "include/exclude paths matching PATTERN",
                    [](Args& args, const std::string& text) { option_pattern(text, paths_of(args), patterns_of(args)); });
  add_custom_option(p, group, "--patterns-from", "patterns_from", "PATTERNFILE",
                    "read include/exclude patterns from PATTERNFILE, one per line",
                    [](Args& args, const std::string& file) {
                      read_pattern_file(file, paths_of(args), patterns_of(args));
                    });
  return group;
}

void add_paths_argument(ArgumentParser& p, const std::string& help, Converter convert, const std::string& type_name) {
  ArgDef& paths = p.positional("paths", NArgs::ZeroOrMore, "PATH", help, std::move(convert), type_name);
  // Whatever `convert` returns must hold a std::string, since the cast throws on any other type.
  // Appending to the shared list keeps roots already added by a pattern option.
  paths.append = [](Args& args, const std::any& v) { paths_of(args).push_back(std::any_cast<std::string>(v)); };
}

}  // namespace vorn
