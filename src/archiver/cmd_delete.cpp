// vorn delete: remove archives (named, or selected by archive filters),
// a whole repository, or only the local cache of a repository.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "archiver/archive_filters.h"
#include "archiver/commands.h"
#include "archiver/deletion.h"
#include "archiver/with_repository.h"
#include "cache/cache.h"
#include "cache/security_manager.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/fs.h"
#include "helpers/manifest.h"
#include "helpers/yes.h"
#include "logger.h"
#include "repository/interface.h"

namespace vorn {

namespace {

// The function-local static creates the logger on first use, so no order of initialisation between
// source files matters. Status messages about the repository, the cache and the dry run go here.
const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.archiver");
  return l;
}

// Lines that name a single archive go through this second logger, so their visibility can be set
// apart from the status messages.
const LoggerHandle& list_logger() {
  static const LoggerHandle l = create_logger("vorn.output.list");
  return l;
}

const std::string DASHES(78, '-');

// A count of 0 for first or last is the same as not giving it, while prefix and glob_archives
// count by their presence. The answer matters beyond filtering: with no names given, do_delete
// takes false to mean that the whole repository is the target.
bool any_archive_filter(const Args& args) {
  return args.get_or<long long>("first", 0) > 0 || args.get_or<long long>("last", 0) > 0 ||
         args.has("prefix") || args.has("glob_archives");
}

// The explicitly named archives: the location's, then the extra names.
std::vector<std::string> named_archives(const Args& args, const Location& location) {
  // Names keep the order of the command line and duplicates stay in: a location of repo::Monday
  // with the extra names Tuesday and Monday gives Monday, Tuesday, Monday. An empty result tells
  // the callers that no archive was named.
  std::vector<std::string> names;
  if (location.archive()) names.push_back(*location.archive());
  for (const std::string& name : args.get_or<std::vector<std::string>>("archives", {})) names.push_back(name);
  return names;
}

void load_manifest(const Args& args, CommandContext& ctx, const std::vector<Manifest::Operation>& operations) {
  auto [manifest, key] = Manifest::load(KeyRepository{ctx.repository.get(), command_location(args)}, operations);
  ctx.key = key;
  ctx.manifest = std::make_shared<Manifest>(std::move(manifest));
}

// The number of times --force was given: 0 asks before a repository is deleted, 1 is handed to the
// deletion session, and 2 or more switches to delete_entries_only.
int force_level(const Args& args) { return static_cast<int>(args.get_or<long long>("forced", 0)); }

// The position i counts from 1, as both loops do, so the second of five archives ends in "(2/5)".
std::string counted(const std::string& text, std::size_t i, std::size_t n) {
  return text + " (" + std::to_string(i) + "/" + std::to_string(n) + ")";
}

// Level 2: the entries go from the manifest; nothing else is read or
// changed, so the chunks stay referenced until a repair.
void delete_entries_only(Archiver& archiver, const Args& args, CommandContext& ctx,
                         const std::vector<std::string>& names) {
  const bool dry_run = args.flag("dry_run");
  // This is a reference into the loaded manifest, so erase() below changes the manifest in memory;
  // the repository sees it only after write() and commit() at the end.
  Archives& archives = ctx.manifest->archives();
  // Stays false in a dry run and when none of the names exists, so that the end of the function
  // knows whether there is anything to write.
  bool removed = false;
  for (std::size_t i = 1; i <= names.size(); ++i) {
    const std::string& name = names[i - 1];
    // The entry is held by value because its line is logged after the erase, when the manifest no
    // longer has it.
    const std::optional<ArchiveInfo> info = archives.get(name);
    if (!info) {
      archiver.print_warning("Archive %s not found (%d/%d).", {name, static_cast<long long>(i),
                                                                static_cast<long long>(names.size())});
      // A missing name costs a warning and the loop goes on; the counter still advances, so the
      // numbers shown keep matching the positions in the list.
      continue;
    }
    if (!dry_run) {
      archives.erase(name);
      removed = true;
    }
    list_logger().info("%s", counted((dry_run ? "Would delete: " : "Deleted archive: ") + format_archive_line(*info),
                                     i, names.size()));
  }
  if (dry_run) {
    logger().info("Finished dry-run.");
  } else if (removed) {
    // The manifest has to be written before the commit, or the commit would not include the
    // shortened archive list. Compaction is turned off, so this step frees no space.
    ctx.manifest->write();
    ctx.repository->commit(args.flag("save_space"), /*compact=*/false);
    // The nullopt stands where delete_archives passes EXIT_WARNING, so this message brings no exit
    // code of its own.
    archiver.print_warning("Done. Run \"vorn check --repair\" to clean up the mess.", {}, std::nullopt);
  } else {
    // Reached when every name was missing in a real run: nothing was erased, so nothing is written
    // or committed.
    archiver.print_warning("Aborted.", {}, std::nullopt);
  }
}

// Settles the list of names first and then deletes one archive after another through a
// DeletionSession, which is closed by finish(). The manifest is loaded for the DELETE operation,
// in contrast to delete_repository, which skips the operation check.
void delete_archives(Archiver& archiver, Args& args, CommandContext& ctx, const std::vector<std::string>& named) {
  load_manifest(args, ctx, {Manifest::Operation::DELETE});
  std::vector<std::string> names = named;
  // An empty list means that filters were given, since do_delete calls this only with names or
  // filters. The matching names are copied out before the first deletion, so the loop does not
  // walk a list that it is shrinking.
  if (names.empty()) {
    for (const ArchiveInfo& info : ctx.manifest->list_considering(args)) names.push_back(info.name);
    // Filters that match nothing end the command quietly, before a session is opened.
    if (names.empty()) return;
  }
  const int forced = force_level(args);
  // The second force level must branch off before the session is created, because it works on the
  // manifest entries alone.
  if (forced >= 2) {
    delete_entries_only(archiver, args, ctx, names);
    return;
  }

  const bool dry_run = args.flag("dry_run");
  DeletionSession session(archiver, args, ctx, forced);
  for (std::size_t i = 1; i <= names.size(); ++i) {
    // The interrupt is looked at between archives, so one that has been started is completed.
    // Leaving with break rather than return is what still brings control to finish() below.
    if (session.interrupted()) break;
    const std::string& name = names[i - 1];
    const std::optional<ArchiveInfo> info = ctx.manifest->archives().get(name);
    if (!info) {
      // The text uses {} placeholders, so the "curly" style has to be passed along; the similar
      // warning in delete_entries_only uses percent placeholders and needs no such argument.
      archiver.print_warning("Archive {} not found ({}/{}).",
                             {name, static_cast<long long>(i), static_cast<long long>(names.size())}, EXIT_WARNING,
                             "curly");
      continue;
    }
    // Logged before the work starts, hence "Deleting"; delete_entries_only logs afterwards and
    // says "Deleted".
    list_logger().info("%s", counted((dry_run ? "Would delete archive: " : "Deleting archive: ") +
                                         format_archive_line(*info),
                                     i, names.size()));
    if (dry_run) continue;
    session.delete_archive(name);
  }
  // Runs after a complete loop, after an interrupt and after a dry run alike; this is the step
  // that closes the session.
  session.finish();
}

// Works in a fixed order: confirmation, repository, security info, cache. With cache_only the
// first three are skipped and just the last block runs; with dry_run each destroying step is
// replaced by a message.
void delete_repository(Archiver&, Args& args, CommandContext& ctx) {
  const bool dry_run = args.flag("dry_run");
  const Location location = command_location(args);
  RepositoryInterface& repository = *ctx.repository;
  if (!args.flag("cache_only")) {
    // A single --force skips the whole block, so neither the manifest is loaded nor a question
    // asked. Without it, a load error other than NoManifestError ends the command before anything
    // is deleted.
    if (force_level(args) == 0) {
      std::optional<std::vector<ArchiveInfo>> archives;  // absent: no manifest
      try {
        // The operation check is left out because the manifest is wanted here only for showing the
        // user what the repository holds.
        load_manifest(args, ctx, Manifest::NO_OPERATION_CHECK);
        ArchiveFilter by_time;
        by_time.sort_by = {"ts"};
        archives = ctx.manifest->list(by_time);
      } catch (const NoManifestError&) {
      }
      std::string msg;
      // Absent and empty are different cases: a manifest without archives reports "0 archives it
      // contains", while a repository without a manifest can only speak of archives it may
      // contain.
      if (archives) {
        msg += "You requested to completely DELETE the following repository *including* " +
               std::to_string(archives->size()) + " archives it contains:\n";
      } else {
        msg += "You requested to completely DELETE the following repository *including* all archives it may "
               "contain:\n";
      }
      msg += DASHES + "\n";
      msg += "Repository ID: " + repository.id_str() + "\n";
      msg += "Location: " + ctx.repository->canonical_location() + "\n";
      // For a whole repository --list extends the text of the question instead of logging one line
      // per archive.
      if (args.flag("output_list")) {
        msg += "\n";
        if (!archives) {
          msg += "This repository seems to have no manifest, so we can't tell anything about its contents.\n";
        } else if (archives->empty()) {
          msg += "This repository seems to not have any archives.\n";
        } else {
          msg += "Archives:\n";
          for (const ArchiveInfo& a : *archives) msg += format_archive_line(a) + "\n";
        }
      }
      msg += DASHES + "\n";
      // The question comes before the dry-run test below, so a dry run asks it too. A refusal
      // throws while repository, security info and cache are still untouched.
      if (!confirm_dangerous_action(msg, "VORN_DELETE_I_KNOW_WHAT_I_AM_DOING")) throw CancelledByUser();
    }
    if (!dry_run) {
      // The repository object is still used after destroy(), to find the security info and the
      // cache that belong to it. If destroy() throws, both of them are kept.
      repository.destroy();
      logger().info("Repository deleted.");
      if (!args.flag("keep_security_info")) SecurityManager::destroy(repository);
    } else {
      logger().info("Would delete repository.");
      logger().info("Would %s security info.", std::string(args.flag("keep_security_info") ? "keep" : "delete"));
    }
  }
  if (!dry_run) {
    // Shared by the full deletion and by cache_only, which is why it stands outside the block
    // above.
    Cache::destroy(repository);
    logger().info("Cache deleted.");
  } else {
    logger().info("Would delete cache.");
  }
}

// Picks the target from the arguments alone, before any manifest is read: "repo" goes to
// delete_repository, "repo::Monday" to delete_archives with one name, and "repo --last 2" to
// delete_archives with an empty name list, which then applies the filter.
void do_delete(Archiver& archiver, Args& args, CommandContext& ctx) {
  const Location location = command_location(args);
  const std::vector<std::string> named = named_archives(args, location);
  const bool filters = any_archive_filter(args);
  // Refused because delete_archives looks at the filters only when no names are given, so a
  // mixture would silently ignore them.
  if (filters && !named.empty())
    throw CommandError("Mixing archive filters and explicitly named archives is not supported.");
  if (filters || !named.empty()) {
    // Deleting archives when only the cache was meant to go would lose
    // data: the combination is refused rather than guessed at.
    if (args.flag("cache_only")) {
      throw CommandError(
          "--cache-only deletes the cache of a whole repository; it cannot be combined with archive names or "
          "archive filters.");
    }
    delete_archives(archiver, args, ctx, named);
  } else {
    // Reached with neither names nor filters, so any change to the two tests above also changes
    // when a whole repository is deleted.
    delete_repository(archiver, args, ctx);
  }
}

}  // namespace

CommandDef delete_command() {
  return CommandDef{
      "delete",
      "delete archive",
      "Delete an existing repository or archives",
      "This command deletes an archive from the repository or the complete repository.\n\n"
      "Important: When deleting archives, repository disk space is **not** freed until you run ``vorn "
      "compact``.\n\n"
      "When you delete a complete repository, the security info and local cache for it (if any) are also "
      "deleted. Alternatively, you can delete just the local cache with the ``--cache-only`` option, or keep the "
      "security info with the ``--keep-security-info`` option.\n\n"
      "When in doubt, use ``--dry-run --list`` to see what would be deleted.\n\n"
      "When using ``--stats``, you will get some statistics about how much data was deleted - the \"Deleted "
      "data\" deduplicated size there is most interesting as that is how much your repository will shrink. "
      "Please note that the \"All archives\" stats refer to the state after deletion.\n\n"
      "You can delete multiple archives by specifying a shell pattern to match multiple archives using the "
      "``--glob-archives GLOB`` option (for more info on these patterns, see ``vorn help patterns``).\n\n"
      "To avoid accidentally deleting archives, especially when using glob patterns, it might be helpful to use "
      "the ``--dry-run`` to test out the command without actually making any changes to the repository.\n\n"
      "The first Ctrl-C (SIGINT) lets the archive being deleted finish, commits what was deleted and stops.\n\n"
      "Deleting a whole repository asks for confirmation (\"YES\"), which "
      "VORN_DELETE_I_KNOW_WHAT_I_AM_DOING=YES gives in advance. Deleting archives does not ask.\n\n"
      "Examples::\n\n"
      "    # Delete one archive, then free its space\n"
      "    $ vorn delete /path/to/repo::Monday\n"
      "    $ vorn compact /path/to/repo\n\n"
      "    # Delete several archives by name\n"
      "    $ vorn delete /path/to/repo Monday Tuesday\n\n"
      "    # Delete all archives whose names begin with the host name, showing what it would do first\n"
      "    $ vorn delete --dry-run --list --glob-archives '{hostname}-*' /path/to/repo\n"
      "    $ vorn delete --glob-archives '{hostname}-*' /path/to/repo\n\n"
      "    # Delete the whole repository and its local cache\n"
      "    $ vorn delete /path/to/repo",
      [](Archiver&, ArgumentParser& p, const CommonOptions&) {
        RepositoryOptions options;
        // Deleting changes the repository, so it is opened for exclusive use.
        options.exclusive = true;
        // The manifest is not loaded up front, so a repository that has lost its manifest can
        // still be deleted; load_manifest fetches it where it is needed.
        options.manifest = false;
        set_handler(p, "delete", "do_delete", with_repository(options, do_delete));
        p.flag({"-n", "--dry-run"}, "dry_run", "do not change repository");
        p.flag({"--list"}, "output_list", "output verbose list of archives");
        p.flag({"-s", "--stats"}, "stats", "print statistics for the deleted archive");
        p.flag({"--cache-only"}, "cache_only", "delete only the local cache for the given repository");
        ArgDef force;
        force.flags = {"--force"};
        force.dest = "forced";
        force.action = Action::Custom;
        // Each occurrence adds one to the stored count, starting from 0 when there is none, so
        // "--force --force" leaves 2 for force_level.
        force.custom = [](Args& a, const std::any&) { a.set("forced", a.get_or<long long>("forced", 0) + 1); };
        force.help =
            "force deletion of corrupted archives, use ``--force --force`` in case ``--force`` does not work.";
        p.add(std::move(force));
        p.flag({"--keep-security-info"}, "keep_security_info",
               "keep the local security info when deleting a repository");
        p.flag({"--save-space"}, "save_space", "work slower, but using less space");
        add_checkpoint_interval_option(p);
        p.positional("location", NArgs::Optional, "REPOSITORY_OR_ARCHIVE", "repository or archive to delete",
                     [](const std::string& text) -> std::any { return location_validator()(text); })
            .default_value = std::any(std::string());
        // Further archives of the same repository, given by bare name; named_archives puts them
        // after the one in the location.
        p.positional("archives", NArgs::ZeroOrMore, "ARCHIVE", "archives to delete");
        add_archive_filter_options(p);
      },
      false};
}

}  // namespace vorn
