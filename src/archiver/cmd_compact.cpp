// vorn compact: reclaim the space of deleted and superseded objects by
// rewriting sparse segments. Other commits never compact, so this is the
// only command that frees space.
#include <string>

#include "archiver/commands.h"
#include "archiver/with_repository.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "repository/interface.h"

namespace vorn {

namespace {

std::any parse_threshold(const std::string& text) {
  std::size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty()) throw ArgumentTypeError("invalid int value: '" + text + "'");
  // Between 0 and 100 percent of a segment can be freeable: a value outside
  // that range is a typing mistake (200 would silently never compact).
  if (value < 0 || value > 100) throw ArgumentTypeError("PERCENT must be between 0 and 100, got " + text);
  return value;
}

void do_compact(Archiver&, Args& args, CommandContext& ctx) {
  // Leaves before the manifest is read, so a dry run starts no transaction.
  if (args.flag("dry_run")) return;
  RepositoryInterface& repository = *ctx.repository;
  // Compaction runs at the end of a commit; storing the manifest object
  // again unchanged gives the commit a transaction without changing any
  // content.
  const std::string manifest = repository.get(MANIFEST_ID);
  // The bytes go back exactly as read, without being decoded, which is why no key is needed.
  repository.put(MANIFEST_ID, manifest);
  const int percent = args.get_or<int>("threshold", 10);
  // Dividing by 100.0 keeps the fraction: the default 10 becomes 0.1, whereas an integer division
  // would give 0.
  repository.commit(/*save_space=*/false, /*compact=*/true, percent / 100.0, args.flag("cleanup_commits"));
}

}  // namespace

CommandDef compact_command() {
  return CommandDef{
      "compact",
      "compact segment files / free space in repo",
      "compact segment files in the repository",
      "This command frees repository space by compacting segments.\n\n"
      "Use this regularly to avoid running out of space - you do not need to use this after each vorn command "
      "though. It is especially useful after deleting archives, because only compaction will really free "
      "repository space.\n\n"
      "vorn compact does not need a key, so it is possible to invoke it from the client or also from the "
      "server.\n\n"
      "Depending on the amount of segments that need compaction, it may take a while, so consider using the "
      "--progress option.\n\n"
      "A segment is compacted if the amount of saved space is above the percentage value given by the "
      "--threshold option. If omitted, a threshold of 10% is used.\n\n"
      "In append-only mode the repository writes the transaction but frees nothing.\n\n"
      "``--dry-run`` changes nothing. ``--cleanup-commits`` also removes the segment files of 17 bytes that "
      "hold nothing but a commit.\n\n"
      "Examples::\n\n"
      "    # Free the space of archives deleted or pruned earlier\n"
      "    $ vorn compact --progress /path/to/repo\n\n"
      "    # Only rewrite segments with at least 25% unused space\n"
      "    $ vorn compact --threshold 25 /path/to/repo",
      [](Archiver&, ArgumentParser& p, const CommonOptions&) {
        RepositoryOptions options;
        options.exclusive = true;
        options.manifest = false;
        set_handler(p, "compact", "do_compact", with_repository(options, do_compact));
        p.positional("location", NArgs::Optional, "REPOSITORY", "repository to compact",
                     [](const std::string& text) -> std::any { return location_validator(false)(text); })
            .default_value = std::any(std::string());
        p.flag({"-n", "--dry-run"}, "dry_run", "do nothing");
        auto& threshold = p.option({"--threshold"}, "threshold", "PERCENT",
                                   "set minimum threshold for saved space in PERCENT (Default: 10)", parse_threshold,
                                   "int");
        threshold.default_value = std::any(10);
        p.flag({"--cleanup-commits"}, "cleanup_commits", "cleanup commit-only 17-byte segment files");
      },
      false};
}

}  // namespace vorn
