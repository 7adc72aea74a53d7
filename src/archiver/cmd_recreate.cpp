// vorn recreate: rewrites archives (re-filtering, new comment or times,
// recompression, re-chunking).
//
// repository (exclusive lock) -> manifest and key (the key's compressor set
// from --compression) -> cache -> each archive rebuilt and saved, replacing
// its source -> manifest written, repository and cache committed. An
// interruption leaves every source archive as it was.
#include <algorithm>
#include <cstdio>
#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_recreater.h"
#include "archive/statistics.h"
#include "archiver/archive_filters.h"
#include "archiver/archiver.h"
#include "archiver/commands.h"
#include "archiver/create_walk.h"
#include "archiver/deletion.h"
#include "archiver/new_archive.h"
#include "archiver/pattern_options.h"
#include "archiver/with_repository.h"
#include "cache/cache.h"
#include "chunker.h"
#include "compress.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/parseformat/location.h"
#include "helpers/time.h"
#include "logger.h"
#include "patterns.h"
#include "repository/interface.h"

namespace vorn {

namespace {

// Translates the recreate options into settings on one ArchiveRecreater and runs it over a single
// named archive, or over the archives selected from the manifest, oldest first. build_recreate
// registers the options under the keys that do_recreate reads, so a renamed key has to change in
// both places. The recreater and the cache are shared by all archives of a run. The commit comes
// once, after the last archive, so an exception on the way skips it, and a dry run does too.
const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.archiver");
  return l;
}

// Writes by length rather than up to a terminator, and flushes at once so that the text is visible
// before the long work it announces begins.
void write_stdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Anything other than the two named modes means no recompression. The parser admits just three
// choices, so in practice the last line handles "never".
RecompressMode recompress_mode(const std::string& text) {
  if (text == "always") return RecompressMode::Always;
  if (text == "if-different") return RecompressMode::IfDifferent;
  return RecompressMode::Never;
}

// Configures the recreater completely before the first archive, then branches on whether the
// location names one. Doing nothing is an error for a single archive but only a log message among
// many.
void do_recreate(Archiver& archiver, Args& args, CommandContext& ctx) {
  // The output settings live on the archiver because the file status callback below is handed the
  // archiver, not the arguments.
  archiver.output_list = args.flag("output_list");
  archiver.output_filter = args.get_opt<std::string>("output_filter");
  const std::vector<CmdTuple> patterns = args.get_or<std::vector<CmdTuple>>("patterns", {});
  const std::vector<std::string> paths = args.get_or<std::vector<std::string>>("paths", {});
  const bool dry_run = args.flag("dry_run");
  const bool stats = args.flag("stats");
  const std::optional<std::string> target = args.get_opt<std::string>("target");
  const std::optional<std::string> comment = args.get_opt<std::string>("comment");

  // Declared before the recreater, which receives a reference to it. Locals are destroyed in
  // reverse order, so the cache outlives its user; swapping the two declarations would break that.
  std::unique_ptr<CacheBase> cache = open_deletion_cache(archiver, args, ctx);
  ArchiveRecreater recreater(*ctx.repository, *ctx.manifest, *ctx.key, *cache, build_matcher(patterns, paths));
  recreater.exclude_caches = args.flag("exclude_caches");
  recreater.exclude_if_present = args.get_or<std::vector<std::string>>("exclude_if_present", {});
  recreater.keep_exclude_tags = args.flag("keep_exclude_tags");
  // The presence of the option is what turns re-chunking on. Asking for `default` therefore still
  // re-chunks, with the default parameters, while leaving the option out keeps the chunks as they
  // are.
  if (const auto params = args.get_opt<ChunkerParams>("chunker_params")) {
    recreater.rechunkify = true;
    recreater.chunker_params = *params;
  }
  recreater.recompress = recompress_mode(args.get_or<std::string>("recompress", "never"));
  // Set on the shared recreater, so when several archives are processed the one --timestamp holds
  // for the whole run; without the option it has no value.
  recreater.timestamp = args.get_opt<Instant>("timestamp");
  recreater.dry_run = dry_run;
  recreater.progress = args.flag("progress");
  recreater.log_json = archiver.log_json;
  recreater.iec = args.flag("iec");
  // The option is read as an integer and widened to the double the recreater holds; 1800 applies
  // if no value was stored.
  recreater.checkpoint_interval = static_cast<double>(args.get_or<long long>("checkpoint_interval", 1800));
  // Captures the archiver by reference, which is fine because the recreater is a local of this
  // call and is gone before the archiver is.
  recreater.print_file_status = [&archiver](const std::string& status, const std::string& path) {
    print_file_status(archiver, status, path);
  };
  // The hook is installed only with --stats. It holds references to ctx and to the local cache
  // pointer, so the cache must not be reset or moved away while the recreater can still call it.
  if (stats) {
    recreater.on_saved = [&ctx, &cache](Archive& archive) {
      log_archive_stats(archive, *cache, ctx.repository->canonical_location());
    };
  }

  // An archive part in the location selects the single mode; a plain repository selects the loop.
  const Location location = command_location(args);
  if (location.archive()) {
    const std::string name = *location.archive();
    // Checked before any work. A leftover that the user names explicitly is refused with an error,
    // whereas the loop below passes over such archives silently.
    if (is_temporary_archive(name))
      throw CommandError("Refusing to work on temporary archive of prior recreate: " + name);
    // A false result means the options ask for no change to this archive. Throwing here also
    // leaves the function before the commit.
    if (!recreater.recreate(name, comment, target))
      throw CommandError(
          "Nothing to do. Archive was not processed.\n"
          "Specify at least one pattern, PATH, --comment, re-compression or re-chunking option.");
  } else {
    // One target name cannot serve several new archives, so the combination is rejected before the
    // list is read.
    if (target) throw CommandError("--target: Need to specify single archive");
    // A vector of its own, so the loop does not walk the manifest while recreate replaces entries
    // in it.
    std::vector<ArchiveInfo> archives = ctx.manifest->list_considering(args);
    // Puts the oldest archive first. Being stable, the sort leaves equal times in listing order: A
    // at 10:00, B at 09:00 and C at 10:00 come out as B, A, C.
    std::stable_sort(archives.begin(), archives.end(),
                     [](const ArchiveInfo& a, const ArchiveInfo& b) { return a.ts < b.ts; });
    for (const ArchiveInfo& info : archives) {
      // Leftovers of an earlier run are not sources to rebuild. Skipping them before the message
      // below means they get no "Processing" line either.
      if (is_temporary_archive(info.name)) continue;
      write_stdout("Processing " + info.name + "\n");
      // Passes no target, so each archive is replaced under its own name. A false result is logged
      // and the loop goes on, since one unchanged archive should not stop the others.
      if (!recreater.recreate(info.name, comment))
        logger().info("Skipped archive %s: Nothing to do. Archive was not processed.", info.name);
    }
  }
  // Reached only if no archive threw. It covers the whole run, so results of earlier archives are
  // not committed here one by one.
  if (!dry_run) commit_changes(ctx, *cache, /*save_space=*/false);
}

// Declares what do_recreate reads. Converters check and convert the text during parsing, so a
// malformed value is caught before the handler runs.
void build_recreate(Archiver&, ArgumentParser& p, const CommonOptions&) {
  RepositoryOptions options;
  // Archives are replaced and the manifest is rewritten, so nobody else may work in the repository
  // meanwhile.
  options.exclusive = true;
  options.compatibility = std::vector<Operation>{Operation::CHECK};
  set_handler(p, "recreate", "do_recreate", with_repository(options, do_recreate));

  p.flag({"--list"}, "output_list", "output verbose list of items (files, dirs, ...)");
  ArgDef& filter = p.option({"--filter"}, "output_filter", "STATUSCHARS",
                            "only display items with the given status characters (listed in vorn create --help)");
  filter.action = Action::Highlander;
  p.flag({"-n", "--dry-run"}, "dry_run", "do not change anything");
  p.flag({"-s", "--stats"}, "stats", "print statistics at end");

  // The returned id is passed on so that the tag exclusion options join the same group as the
  // patterns.
  const int group = add_pattern_options(p);
  add_tag_exclusion_options(p, group);

  // Options attach to this group by its id, either through their group field or as an argument of
  // the helper functions.
  const int archive_group = p.add_group("Archive options");
  p.option({"--target"}, "target", "TARGET",
           "create a new archive with the name ARCHIVE, do not replace existing archive (only applies for a single "
           "archive)",
           [](const std::string& text) -> std::any { return validate_new_archive_name(text); }, "archivename")
      .group = archive_group;
  add_checkpoint_interval_option(p, archive_group);
  // The comment is kept as a CommentSpec here but read as a std::string in do_recreate, so the two
  // types have to stay compatible for the argument lookup.
  p.option({"--comment"}, "comment", "COMMENT", "add a comment text to the archive",
           [](const std::string& text) -> std::any { return CommentSpec(text); }, "CommentSpec")
      .group = archive_group;
  p.option({"--timestamp"}, "timestamp", "TIMESTAMP",
           "manually specify the archive creation date/time (UTC, yyyy-mm-ddThh:mm:ss format). alternatively, give "
           "a reference file/directory.",
           [](const std::string& text) -> std::any { return timestamp(text); }, "timestamp")
      .group = archive_group;
  add_compression_option(p, archive_group);
  ArgDef& recompress = p.option({"--recompress"}, "recompress", "MODE",
                                "recompress data chunks according to `MODE` and ``--compression``. Possible modes "
                                "are `if-different`: recompress if current compression is with a different "
                                "compression algorithm (the level is not considered); `always`: recompress even if "
                                "current compression is with the same compression algorithm (use this to change "
                                "the compression level); and `never`: do not recompress (use this option to "
                                "explicitly prevent recompression). If no MODE is given, `if-different` will be "
                                "used. Not passing --recompress is equivalent to \"--recompress never\".");
  // An optional MODE gives three cases: no --recompress yields "never", a bare --recompress yields
  // "if-different", and --recompress always yields "always".
  recompress.nargs = NArgs::Optional;
  recompress.choices = {"never", "if-different", "always"};
  // Wrapped in std::string explicitly, because a bare literal would be stored as a char pointer
  // while do_recreate asks for a std::string.
  recompress.const_value = std::any(std::string("if-different"));
  recompress.default_value = std::any(std::string("never"));
  recompress.group = archive_group;
  ArgDef& chunker = p.option({"--chunker-params"}, "chunker_params", "PARAMS",
                             "rechunk using given chunker parameters (ALGO, CHUNK_MIN_EXP, CHUNK_MAX_EXP, "
                             "HASH_MASK_BITS, HASH_WINDOW_SIZE) or `default` to use the chunker defaults. default: "
                             "do not rechunk",
                             [](const std::string& text) -> std::any { return parse_chunker_params(text); },
                             "ChunkerParams");
  chunker.action = Action::Highlander;
  chunker.group = archive_group;

  // Offers the full filter set, unlike prune; the values are picked up from the arguments by
  // list_considering and have no effect when a single archive is named.
  add_archive_filter_options(p);
  // The validator is called without a requirement, so both a repository and an archive location
  // pass, and do_recreate tells them apart.
  p.positional("location", NArgs::Optional, "REPOSITORY_OR_ARCHIVE", "repository or archive to recreate",
               [](const std::string& text) -> std::any { return location_validator()(text); })
      .default_value = std::any(std::string());
  // The converter keeps each path as typed; all of them reach build_matcher together with the
  // patterns.
  add_paths_argument(p, "paths to recreate; patterns are supported",
                     [](const std::string& text) -> std::any { return text; }, "str");
}

}  // namespace

// Hands out the description and build_recreate as the setup function; no repository is touched
// until the installed handler runs.
CommandDef recreate_command() {
  return CommandDef{
      "recreate",
      "Re-create archives",
      "Re-create archives",
      "Recreate the contents of existing archives.\n\n"
      "recreate is a potentially dangerous function and might lead to data loss (if used wrongly). BE VERY "
      "CAREFUL!\n\n"
      "Important: Repository disk space is **not** freed until you run ``vorn compact``.\n\n"
      "``--exclude``, ``--exclude-from``, ``--exclude-if-present``, ``--keep-exclude-tags`` and PATH have the "
      "exact same semantics as in \"vorn create\", but they only check for files in the archives and not in "
      "the local file system. If PATHs are specified, the resulting archives will only contain files from "
      "these PATHs.\n\n"
      "Note that all paths in an archive are relative, therefore absolute patterns/paths will *not* match "
      "(``--exclude``, ``--exclude-from``, PATHs).\n\n"
      "``--recompress`` allows one to change the compression of existing data in archives. Due to how vorn "
      "stores compressed size information this might display incorrect information for archives that were not "
      "recreated at the same time. There is no risk of data loss by this.\n\n"
      "``--chunker-params`` will re-chunk all files in the archive, so that archives made with other chunker "
      "parameters deduplicate against new backups.\n\n"
      "**USE WITH CAUTION.** Depending on the PATHs and patterns given, recreate can be used to permanently "
      "delete files from archives. When in doubt, use ``--dry-run --verbose --list`` to see how patterns/PATHS "
      "are interpreted. See \"vorn help patterns\" for more help on exclude patterns.\n\n"
      "The archive being recreated is only removed after the operation completes. The archive that is built "
      "during the operation exists at the same time at \"<ARCHIVE>.recreate\". The new archive will have a "
      "different archive ID.\n\n"
      "An interrupted recreate leaves the original archive as it was, and possibly \"<ARCHIVE>.recreate\" or "
      "checkpoints of it (see ``--consider-checkpoints`` of \"vorn list\"). The next recreate of the same "
      "archive deletes them and starts afresh; ``vorn delete`` removes them too.\n\n"
      "With ``--target`` the original archive is not replaced, instead a new archive is created.\n\n"
      "When rechunking (or recompressing), space usage can be substantial - expect at least the entire "
      "deduplicated size of the archives using the previous chunker (or compression) params.\n\n"
      "If you recently ran vorn check --repair and it had to fix lost chunks with all-zero replacement chunks, "
      "please first run another backup for the same data and re-run vorn check --repair afterwards to heal any "
      "archives that had lost chunks replaced earlier.\n\n"
      "Examples::\n\n"
      "    # Remove *.pyc files from all archives, seeing first what would go\n"
      "    $ vorn recreate --dry-run --list --exclude '*.pyc' /path/to/repo\n"
      "    $ vorn recreate --exclude '*.pyc' /path/to/repo\n\n"
      "    # Recompress one archive with zstd, level 10, only where the algorithm differs\n"
      "    $ vorn recreate --recompress --compression zstd,10 /path/to/repo::Monday\n\n"
      "    # Keep a copy of an archive with only home/user/Documents in it\n"
      "    $ vorn recreate --target Monday-docs /path/to/repo::Monday home/user/Documents\n\n"
      "    # Change the comment of an archive\n"
      "    $ vorn recreate --comment 'before the upgrade' /path/to/repo::Monday",
      build_recreate,
      false};
}

}  // namespace vorn
