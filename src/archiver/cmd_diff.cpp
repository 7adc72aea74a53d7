// vorn diff: what changed between two archives of one repository, path by
// path, as text lines or JSON lines.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_compare.h"
#include "archiver/commands.h"
#include "archiver/pattern_options.h"
#include "archiver/with_repository.h"
#include "helpers/errors.h"
#include "helpers/json.h"
#include "helpers/parseformat/location.h"
#include "helpers/process.h"
#include "helpers/text.h"
#include "item_diff.h"
#include "logger.h"
#include "patterns.h"

namespace vorn {

namespace {

const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.archiver");
  return l;
}

// Writes by length rather than through a format string, so percent signs or zero bytes in a path
// come out unchanged. The data may stay in the stdio buffer until do_diff flushes it.
void write_stdout(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// One output line of a path: the texts of its actual changes, or the JSON
// object of them.
std::string format_line(const std::string& path, const ItemDiff& diff, bool json_lines) {
  // The cleaned path is for output only; do_diff sorts by the path as stored.
  const std::string shown = remove_surrogates(path);
  if (json_lines) {
    Json changes = Json::array();
    // Each change comes in two forms, a JSON value and a text. This branch takes the first, the
    // text branch below the second, and both drop entries that are not actual changes.
    for (const auto& [map, text] : diff.changes())
      if (ItemDiff::is_actual(map)) changes.push_back(map);
    Json line = Json::object();
    line["changes"] = std::move(changes);
    line["path"] = shown;
    return json_dumps_compact(line) + "\n";
  }
  std::string texts;
  for (const auto& [map, text] : diff.changes()) {
    if (!ItemDiff::is_actual(map)) continue;
    if (!texts.empty()) texts += ' ';
    texts += text;
  }
  // Pads the change column to 19 bytes so that paths line up: a text of 12 bytes gets 7 spaces,
  // then the separating one, and the path starts in column 21. A longer text is not cut; its path
  // simply follows after one space.
  if (texts.size() < 19) texts.append(19 - texts.size(), ' ');
  return texts + " " + shown + "\n";
}

// Decides whether equal content can be recognised by chunk IDs alone. That works only if both
// archives were cut with the same parameters, since the same file cut at other boundaries yields
// other chunks and so other IDs. Answering false costs time, as contents are then compared.
bool chunk_ids_comparable(const Args& args, const Archive& archive1, const Archive& archive2) {
  // The user's word replaces the check, and with it both warnings.
  if (args.flag("same_chunker_params")) return true;
  switch (compare_chunker_params(archive1, archive2)) {
    case ChunkerParamsComparison::Same: return true;
    case ChunkerParamsComparison::Different:
      logger().warning("--chunker-params are different between archives, diff will be slow.");
      return false;
    // Has the same effect as Different, but this warning names the option, because here the user
    // may know more than the archives record.
    case ChunkerParamsComparison::Unknown:
      logger().warning(
          "--chunker-params might be different between archives, diff will be slow.\n"
          "If you know for certain that they are the same, pass --same-chunker-params to override this check.");
      return false;
  }
  // Reached only if no case matched; false picks the slower comparison, which does not depend on
  // the parameters.
  return false;
}

// Opens both archives from the one repository, then pulls differences one at a time from a lazy
// comparison. Lines are printed as they are found, or collected first when sorting is asked for.
void do_diff(Archiver& archiver, Args& args, CommandContext& ctx) {
  const Location location = command_location(args);
  // The matcher must live until the end of the function: the comparison uses it for each path, and
  // the last line asks it which include patterns never matched.
  PatternMatcher matcher = build_matcher(args.get_or<std::vector<CmdTuple>>("patterns", {}),
                                         args.get_or<std::vector<std::string>>("paths", {}));
  ArchiveOptions options;
  options.numeric_ids = args.flag("numeric_ids");
  options.consider_part_files = args.flag("consider_part_files");
  // value() throws if the location has no archive name; the validator set up in build_diff is what
  // asks for one.
  Archive archive1(*ctx.repository, *ctx.key, *ctx.manifest, location.archive().value(), nullptr,
                   /*create=*/false, options);
  Archive archive2(*ctx.repository, *ctx.key, *ctx.manifest, args.get<std::string>("archive2"), nullptr,
                   /*create=*/false, options);

  ItemDiff::Options diff_options;
  diff_options.can_compare_chunk_ids = chunk_ids_comparable(args, archive1, archive2);
  diff_options.content_only = args.flag("content_only");
  diff_options.numeric_ids = options.numeric_ids;
  const bool json_lines = args.flag("json_lines");
  const bool sort = args.flag("sort");

  // The message is passed as an argument to "%s", so a percent sign inside it is not taken for a
  // placeholder.
  auto comparison = compare_archives_iter(
      [&archiver](const std::string& message) { archiver.print_warning("%s", {message}); }, archive1, archive2,
      matcher, diff_options);
  // Filled only with --sort, at the price of holding all lines in memory; otherwise it stays empty
  // and the sort and the loop after it do nothing.
  std::vector<std::pair<std::string, std::string>> sorted;
  while (auto entry = comparison->next()) {
    // Stands before the test for equality, so that a long run of unchanged paths can be
    // interrupted as well.
    check_signals();
    if (entry->second.equal()) continue;
    std::string line = format_line(entry->first, entry->second, json_lines);
    // The path is kept beside the line as the sort key, because a line starts with its changes or
    // with JSON and would not sort by path.
    if (sort)
      sorted.emplace_back(entry->first, std::move(line));
    else
      write_stdout(line);
  }
  // Compares plain bytes, without regard to locale or directories: "a-b" comes before "a/b"
  // because '-' is 0x2D and '/' is 0x2F. Being stable, it keeps entries with the same path in the
  // order of the comparison.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [path, line] : sorted) write_stdout(line);
  // Pushes out the buffered lines before the closing warnings are issued.
  std::fflush(stdout);
  // Only correct after the loop has run to its end, since a pattern may match as late as the last
  // path.
  for (const auto& w : unmatched_include_warnings(matcher)) archiver.print_warning_instance(w);
}

void build_diff(Archiver&, ArgumentParser& p, const CommonOptions&) {
  RepositoryOptions options;
  // Declares that the command needs nothing but reading. The other options keep their defaults,
  // and do_diff counts on finding both key and manifest in the context.
  options.compatibility = std::vector<Operation>{Operation::READ};
  set_handler(p, "diff", "do_diff", with_repository(options, do_diff));

  p.flag({"--numeric-ids"}, "numeric_ids", "only consider numeric user and group identifiers");
  // Stores to the same destination as --numeric-ids, so do_diff has one flag to look at.
  p.flag({"--numeric-owner"}, "numeric_ids", "deprecated, use ``--numeric-ids`` instead");
  p.flag({"--same-chunker-params"}, "same_chunker_params",
         "Override check of chunker parameters.");
  p.flag({"--sort"}, "sort", "Sort the output lines by file path.");
  p.flag({"--content-only"}, "content_only", "Only compare differences in content (exclude metadata differences)");
  p.flag({"--json-lines"}, "json_lines", "Format output as JSON Lines. ");
  // The argument true makes the archive part of the location a requirement, unlike in the delete
  // command, where it may be left out.
  p.positional("location", NArgs::One, "REPO::ARCHIVE1", "repository location and ARCHIVE1 name",
               [](const std::string& text) -> std::any { return location_validator(true)(text); });
  p.positional("archive2", NArgs::One, "ARCHIVE2", "ARCHIVE2 name (no repository location allowed)",
               [](const std::string& text) -> std::any { return archivename_validator()(text); });
  add_paths_argument(p, "paths of items inside the archives to compare; patterns are supported",
                     [](const std::string& text) -> std::any { return text; }, "str");
  add_pattern_options(p);
}

}  // namespace

// Only describes the command; build_diff adds the options when the parser is set up and registers
// do_diff as the handler.
CommandDef diff_command() {
  return CommandDef{
      "diff",
      "find differences in archive contents",
      "Diff contents of two archives",
      "This command finds differences (file contents, user/group/mode) between archives.\n\n"
      "A repository location and an archive name must be specified for REPO::ARCHIVE1. ARCHIVE2 is just "
      "another archive name in same repository (no repository location allowed).\n\n"
      "diff detects whether the archives were created with the same chunker params. If so, only chunk IDs "
      "are compared, which is very fast and reads no file data.\n\n"
      "For archives that do not record their chunker params, chunk contents are compared. If you know that "
      "the archives were created with the same chunker params, pass ``--same-chunker-params``.\n\n"
      "Besides content, the mode, the owner, the modification and change times, the target of symbolic "
      "links and the file type are compared; hard links are compared through the file they link to.\n\n"
      "Each line of the output names one path and how it differs: \"added\" and \"removed\" for paths found in "
      "one archive only, the amount of data added and removed for changed contents, and the old and new value "
      "of changed metadata. ``--json-lines`` gives one JSON object per path instead; ``--content-only`` leaves "
      "out paths whose content is the same.\n\n"
      "For more help on include/exclude patterns, see the \"vorn help patterns\" command output.\n\n"
      "Examples::\n\n"
      "    # What changed between two backups\n"
      "    $ vorn diff /path/to/repo::Monday Tuesday\n\n"
      "    # Only below home/user/project, sorted by path\n"
      "    $ vorn diff --sort /path/to/repo::Monday Tuesday home/user/project",
      build_diff,
      false};
}

}  // namespace vorn
