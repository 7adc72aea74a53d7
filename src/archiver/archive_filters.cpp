/*
 * Declares the command line options that choose archives and checks their values while parsing.
 * add_archive_filter_options registers the definitions on a parser, with sort_by_spec and
 * positive_int as converters, so a handler finds converted values in the argument record. The type
 * held in each std::any is part of the contract, because a reader has to cast to exactly that
 * type.
 */
#include "archiver/archive_filters.h"

#include <any>
#include <stdexcept>

#include "helpers/errors.h"
#include "helpers/parseformat/location.h"
#include "helpers/strformat.h"

namespace vorn {

std::string sort_by_spec(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    // Each pass cuts one key up to the next comma. An empty text or a trailing comma gives an
    // empty key, which matches no name: "name," accepts "name" and then throws for "".
    const std::size_t comma = text.find(',', start);
    const std::string key = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::string stored;
    if (key == "timestamp")
      stored = "ts";
    else if (key == "archive")
      stored = "name";
    else if (key == "name" || key == "id")
      stored = key;
    else
      throw ArgumentTypeError(pformat("Invalid sort key: %s", key));
    out += (out.empty() ? "" : ",") + stored;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

long long positive_int(const std::string& text) {
  std::size_t pos = 0;
  const long long value = std::stoll(text, &pos, 10);  // std::invalid_argument / std::out_of_range
  // stoll stops at the first character that is no digit, so "12abc" yields 12 with pos 2, and only
  // this comparison with the length 5 rejects it.
  if (pos != text.size()) throw std::invalid_argument("trailing characters");
  if (value <= 0) throw ArgumentTypeError(pformat("A positive integer is required: %s", text));
  return value;
}

int add_archive_filter_options(ArgumentParser& parser, ArchiveFilterSet set) {
  const int group = parser.add_group("Archive filters", "Archive filters can be applied to repository targets.");
  // Both name filters carry this index in mutex, which makes the parser refuse them together.
  const int name_filters = parser.add_mutually_exclusive_group();

  ArgDef prefix;
  prefix.flags = {"-P", "--prefix"};
  prefix.dest = "prefix";
  prefix.action = Action::Highlander;
  prefix.metavar = "PREFIX";
  prefix.type = [](const std::string& text) { return std::any(PrefixSpec(text)); };
  prefix.help = "only consider archive names starting with this prefix. (deprecated)";
  prefix.group = group;
  prefix.mutex = name_filters;
  parser.add(std::move(prefix));

  ArgDef glob;
  glob.flags = {"-a", "--glob-archives"};
  glob.dest = "glob_archives";
  glob.action = Action::Highlander;
  glob.metavar = "GLOB";
  glob.type = [](const std::string& text) { return std::any(GlobSpec(text)); };
  glob.help =
      "only consider archive names matching the glob. sh: rules apply, see \"vorn help patterns\". "
      "``--prefix`` and ``--glob-archives`` are mutually exclusive.";
  glob.group = group;
  glob.mutex = name_filters;
  parser.add(std::move(glob));

  if (set == ArchiveFilterSet::NameFiltersOnly) return group;

  ArgDef sort_by;
  sort_by.flags = {"--sort-by"};
  sort_by.dest = "sort_by";
  sort_by.metavar = "KEYS";
  sort_by.type = [](const std::string& text) { return std::any(sort_by_spec(text)); };
  // Given in the stored form, which sort_by_spec itself would reject as input; default_help holds
  // the spelling that users type.
  sort_by.default_value = std::any(std::string("ts"));
  sort_by.default_help = "timestamp";
  sort_by.help = "Comma-separated list of sorting keys; valid keys are: timestamp, archive, name, id; default is: "
                 "timestamp";
  sort_by.group = group;
  parser.add(std::move(sort_by));

  const int first_last = parser.add_mutually_exclusive_group();
  for (const char* which : {"first", "last"}) {
    ArgDef n;
    n.flags = {std::string("--") + which};
    n.dest = which;
    n.metavar = "N";
    n.type = [](const std::string& text) { return std::any(positive_int(text)); };
    n.type_name = "int";
    // Must be long long like the result of positive_int, or a cast to one type would fail for the
    // other. As positive_int rejects 0, this value can only mean that the option was not given.
    n.default_value = std::any(0LL);
    n.help = std::string("consider ") + which + " N archives after other filters were applied";
    n.group = group;
    n.mutex = first_last;
    parser.add(std::move(n));
  }
  return group;
}

ArgDef& add_consider_checkpoints_option(ArgumentParser& parser) {
  ArgDef& def = parser.flag({"--consider-checkpoints"}, "consider_checkpoints",
                            "Show checkpoint archives in the repository contents list (default: hidden).");
  def.default_value = std::any(false);
  return def;
}

}  // namespace vorn
