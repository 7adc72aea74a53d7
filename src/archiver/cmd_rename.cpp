// vorn rename: give an archive a new name.
#include <memory>
#include <string>

#include "archive/archive.h"
#include "archiver/commands.h"
#include "archiver/deletion.h"
#include "archiver/with_repository.h"
#include "cache/cache.h"
#include "helpers/parseformat/location.h"

namespace vorn {

namespace {

// Opens an existing archive, gives it the new name and commits the change. The parser setup below
// guarantees what the handler relies on: a location with an archive part and a checked new name.
// If opening or renaming throws, the commit is skipped.
void do_rename(Archiver& archiver, Args& args, CommandContext& ctx) {
  const Location location = command_location(args);
  std::unique_ptr<CacheBase> cache = open_deletion_cache(archiver, args, ctx);
  // Dereferences the archive name without a test, relying on the location validator below.
  // create=false opens the stored archive instead of starting a new one.
  Archive archive(*ctx.repository, *ctx.key, *ctx.manifest, *location.archive(), cache.get(), /*create=*/false);
  archive.rename(args.get<std::string>("newname"));
  // Must come last, since it commits the manifest and cache as rename left them.
  commit_changes(ctx, *cache, /*save_space=*/false);
}

}  // namespace

CommandDef rename_command() {
  return CommandDef{
      "rename",
      "rename archive",
      "Rename an existing archive",
      "This command renames an archive in the repository.\n\n"
      "This results in a different archive ID. The contents are not touched, so renaming is quick and "
      "takes no space; the new name may use placeholders (see :ref:`vorn_placeholders`) and must not be in "
      "use yet.\n\n"
      "Examples::\n\n"
      "    $ vorn rename /path/to/repo::Monday Monday-before-upgrade\n"
      "    $ vorn rename /path/to/repo::tmp {hostname}-{now}",
      [](Archiver&, ArgumentParser& p, const CommonOptions&) {
        RepositoryOptions options;
        options.exclusive = true;
        options.compatibility = std::vector<Operation>{Operation::CHECK};
        set_handler(p, "rename", "do_rename", with_repository(options, do_rename));
        // The true argument demands an archive in the location; do_rename has no check of its own.
        p.positional("location", NArgs::One, "ARCHIVE", "archive to rename",
                     [](const std::string& text) -> std::any { return location_validator(true)(text); });
        p.positional("newname", NArgs::One, "NEWNAME", "the new archive name to use",
                     [](const std::string& text) -> std::any { return validate_new_archive_name(text); });
      },
      false};
}

}  // namespace vorn
