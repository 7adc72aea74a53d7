// vorn list: the archives of a repository, or the items of one archive, one
// line per entry through a user-definable format, or as JSON.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_reader.h"
#include "archiver/archive_filters.h"
#include "archiver/commands.h"
#include "archiver/json_output.h"
#include "archiver/pattern_options.h"
#include "archiver/with_repository.h"
#include "cache/cache.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/parseformat/archive_formatter.h"
#include "helpers/parseformat/item_formatter.h"
#include "helpers/process.h"
#include "helpers/text.h"
#include "patterns.h"
#include "repository/interface.h"

namespace vorn {

namespace {

// Prints either the archives of a repository or the items of one archive to standard output,
// depending on whether the location names an archive. The handler is built in layers: checked
// refuses conflicting options, with_repository opens the repository, and do_list picks the
// listing. Both listings get their format from chosen_format, turn each entry into text with a
// formatter and write it out at once; only the JSON list of archives is collected first and
// printed as one document. Line ends come from the formatter, since the write adds none.
void write_stdout(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// An explicit --format wins over --short, which wins over the default. The test is for presence,
// so a format given as an empty string is still used as it is. The callers pass the constants of
// their own formatter, which lets one function serve both listings.
std::string chosen_format(const Args& args, std::string_view default_format, std::string_view short_format) {
  if (const auto f = args.get_opt<std::string>("format")) return *f;
  return std::string(args.flag("short") ? short_format : default_format);
}

// Expects a location that names an archive, because location.archive() is dereferenced without a
// test; do_list guarantees that. The order of the locals matters: the archive and the formatter
// hold the raw cache pointer and the item stream uses the matcher by reference, so cache and
// matcher are declared before them and destroyed after them.
void list_archive_contents(Archiver& archiver, Args& args, CommandContext& ctx, const Location& location) {
  PatternMatcher matcher = build_matcher(args.get_or<std::vector<CmdTuple>>("patterns", {}),
                                         args.get_or<std::vector<std::string>>("paths", {}));
  const std::string format = chosen_format(args, ItemFormatter::DEFAULT_FORMAT, ItemFormatter::SHORT_FORMAT);
  const bool consider_part_files = args.flag("consider_part_files");
  std::unique_ptr<CacheBase> cache;
  // The cache is opened only when a key used in the format needs it, which spares other listings
  // that work. Otherwise the pointer stays null, and both the archive and the formatter are given
  // that null. The variable stands outside the block so that an opened cache lasts for the whole
  // listing.
  if (ItemFormatter::format_needs_cache(format)) {
    CacheOptions options;
    options.progress = args.flag("progress");
    options.lock_wait = static_cast<double>(archiver.lock_wait);
    options.iec = args.flag("iec");
    options.consider_part_files = consider_part_files;
    options.location = ctx.repository->canonical_location();
    cache = Cache::open(*ctx.repository, *ctx.key, *ctx.manifest, std::move(options));
  }
  ArchiveOptions options;
  options.consider_part_files = consider_part_files;
  options.iec = args.flag("iec");
  Archive archive(*ctx.repository, *ctx.key, *ctx.manifest, *location.archive(), cache.get(), /*create=*/false,
                  options);
  ItemFormatter formatter(format, ItemFormatterSource::of(archive, cache.get()), args.flag("json_lines"));
  // Items of part files are skipped by the reader unless the archive
  // considers them.
  std::unique_ptr<ItemStream> items =
      iter_items(archive, [&matcher](const Item& item) { return matcher.match(item.path()).value_or(false); });
  // Items are fetched, formatted and written one at a time, so the listing is never held in memory
  // as a whole. A path for which the matcher gives no decision is left out by value_or(false).
  // Signals are checked before each item so that a long listing can be interrupted between two
  // entries.
  while (std::optional<Item> item = items->next()) {
    check_signals();
    write_stdout(formatter.format_item(*item));
  }
  std::fflush(stdout);
}

// Text output is written archive by archive, whereas JSON has to be a single document and is
// gathered until the loop ends. With three archives, the loop appends three objects and json_print
// runs once.
void list_repository(Args& args, CommandContext& ctx) {
  const std::string format = chosen_format(args, ArchiveFormatter::DEFAULT_FORMAT, ArchiveFormatter::SHORT_FORMAT);
  const bool json = args.flag("json");
  ArchiveFormatter formatter(format, *ctx.repository, *ctx.manifest, *ctx.key, json, args.flag("iec"));
  // Starts as an array and not as a default value, so that a repository without matching archives
  // still yields an empty list under "archives".
  Json archives = Json::array();
  for (const ArchiveInfo& info : ctx.manifest->list_considering(args)) {
    check_signals();
    if (json)
      archives.push_back(formatter.get_item_data(info).to_json());
    else
      write_stdout(formatter.format_item(info));
  }
  if (json) {
    Json extra = Json::object();
    extra["archives"] = std::move(archives);
    json_print(basic_json_data(*ctx.manifest, nullptr, std::move(extra)));
  }
  std::fflush(stdout);
}

// Every option conflict has been ruled out by checked before this runs. The archive filters take
// effect only in the repository listing, the patterns and paths only in the listing of an archive.
void do_list(Archiver& archiver, Args& args, CommandContext& ctx) {
  const Location location = command_location(args);
  if (location.archive())
    list_archive_contents(archiver, args, ctx, location);
  else
    list_repository(args, ctx);
}

// The option conflicts end the command before any repository is opened.
Handler checked(Handler inner) {
  // The returned handler owns the wrapped one, which therefore outlives this call. For `--json
  // repo::Monday` has_archive is true and the first test throws; for `--json-lines repo` it is
  // false and the second one does. Giving both options fails for either kind of location, since
  // one of the two tests then applies.
  return [inner = std::move(inner)](Archiver& archiver, Args& args) {
    const bool has_archive = command_location(args).archive().has_value();
    if (has_archive && args.flag("json"))
      throw CommandError("The --json option is only valid for listing archives, not archive contents.");
    if (!has_archive && args.flag("json_lines"))
      throw CommandError("The --json-lines option is only valid for listing archive contents, not archives.");
    inner(archiver, args);
  };
}

}  // namespace

CommandDef list_command() {
  return CommandDef{
      "list",
      "list archive or repository contents",
      "List archive or repository contents",
      "This command lists the contents of a repository or an archive.\n\n"
      "Without an archive, it lists the archives of the repository (filtered and sorted by the archive "
      "filters); with an archive, the items in it (selected by PATHs and patterns, as ``vorn extract`` "
      "would select them).\n\n"
      "Examples::\n\n"
      "    $ vorn list /path/to/repo\n"
      "    $ vorn list --last 5 --glob-archives '{hostname}-*' /path/to/repo\n"
      "    $ vorn list /path/to/repo::Monday home/user/Documents\n"
      "    $ vorn list --json-lines /path/to/repo::Monday\n\n"
      "For more help on include/exclude patterns, see the \"vorn help patterns\" command output.\n\n"
      "The FORMAT specifier syntax\n\n"
      "The ``--format`` option uses python's format string syntax: fields in braces, such as {path} or "
      "{size:8}, are replaced by the values of the keys below; \"{{\" and \"}}\" stand for literal braces. "
      "For the time keys (mtime, ctime, atime, start, time, end) the field format is a strftime "
      "pattern, e.g. {mtime:%Y-%m-%d}.\n\n"
      "Examples:\n\n"
      "    $ vorn list --format '{archive}{NL}' /path/to/repo\n"
      "    $ vorn list --format '{mode} {user:6} {group:6} {size:8d} {mtime} {path}{extra}{NL}' "
      "/path/to/repo::ArchiveFoo\n\n"
      "Keys available only when listing archives in a repository:\n\n" +
          ArchiveFormatter::keys_help() +
          "\nKeys available only when listing files in an archive:\n\n" + ItemFormatter::keys_help(),
      [](Archiver&, ArgumentParser& p, const CommonOptions&) {
        // Lock and manifest settings stay at their defaults, as both listings dereference
        // ctx.manifest and ctx.key.
        RepositoryOptions options;
        options.compatibility = std::vector<Operation>{Operation::READ};
        // checked has to be the outer layer. The other way round, the repository would be opened,
        // perhaps with a passphrase prompt, before a conflict of options is reported.
        set_handler(p, "list", "do_list", checked(with_repository(options, do_list)));
        add_consider_checkpoints_option(p);
        p.flag({"--short"}, "short", "only print file/directory names, nothing else");
        // The defaults shown in the help are the same constants that do_list falls back to, so the
        // text follows any change to them.
        p.option({"--format"}, "format", "FORMAT",
                 "specify format for file or archive listing (default for files: \"" +
                     std::string(ItemFormatter::DEFAULT_FORMAT) + "\"; for archives: \"" +
                     std::string(ArchiveFormatter::DEFAULT_FORMAT) + "\")");
        p.flag({"--json"}, "json",
               "Only valid for listing repository contents. Format output as JSON. The form of ``--format`` is "
               "ignored, but keys used in it are added to the JSON output. Some keys are always present.");
        p.flag({"--json-lines"}, "json_lines",
               "Only valid for listing archive contents. Format output as JSON Lines. The form of ``--format`` "
               "is ignored, but keys used in it are added to the JSON output. Some keys are always present. "
               "Note: JSON can only represent text. A \"bpath\" key is therefore not available.");
        p.positional("location", NArgs::Optional, "REPOSITORY_OR_ARCHIVE", "repository or archive to list contents of",
                     [](const std::string& text) -> std::any { return location_validator()(text); })
            .default_value = std::any(std::string());
        add_paths_argument(p, "paths to list; patterns are supported", [](const std::string& text) -> std::any { return PathSpec(text); }, "PathSpec");
        add_archive_filter_options(p);
        add_pattern_options(p);
      },
      false};
}

}  // namespace vorn
