// vorn prune: delete the archives that no retention rule keeps.
#include <memory>
#include <string>
#include <vector>

#include "archiver/archive_filters.h"
#include "archiver/commands.h"
#include "archiver/common_options.h"
#include "archiver/deletion.h"
#include "archiver/with_repository.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/misc.h"
#include "helpers/parseformat/location.h"
#include "helpers/progress.h"
#include "helpers/strformat.h"
#include "logger.h"

namespace vorn {

namespace {

// Deletes the archives that no retention rule protects, or only reports them in a dry run. The
// parsed counts become a PruneRules, the name filters yield a candidate list, and decide_prune
// sorts those candidates into archives to delete, checkpoints to keep and archives held by a rule.
// do_prune then walks the same list once, so deletion and listing follow one order. The option
// table, the rule names and the counts are tied together by index alone, which makes their order
// part of the contract.
const LoggerHandle& list_logger() {
  static const LoggerHandle l = create_logger("vorn.output.list");
  return l;
}

// Option spelling, record name and help of each count, in PRUNING_RULES
// order.
struct CountOption {
  // Spellings that set the same count, so --keep-last and --keep-secondly are one rule. The name
  // the value is stored under is not held here; it comes from PRUNING_RULES at the same index.
  std::vector<std::string> flags;
  const char* help;
};
// Row i belongs to PRUNING_RULES[i]. Two swapped rows would still compile, but then --keep-daily 7
// would fill the count of another rule and different archives would be deleted.
const CountOption COUNT_OPTIONS[] = {
    {{"--keep-last", "--keep-secondly"}, "number of secondly archives to keep"},
    {{"--keep-minutely"}, "number of minutely archives to keep"},
    {{"-H", "--keep-hourly"}, "number of hourly archives to keep"},
    {{"-d", "--keep-daily"}, "number of daily archives to keep"},
    {{"-w", "--keep-weekly"}, "number of weekly archives to keep"},
    {{"-m", "--keep-monthly"}, "number of monthly archives to keep"},
    {{"--keep-13weekly"}, "number of quarterly archives to keep (13 week strategy)"},
    {{"--keep-3monthly"}, "number of quarterly archives to keep (3 month strategy)"},
    {{"-y", "--keep-yearly"}, "number of yearly archives to keep"},
};
// Compares lengths only, so a rule added on one side stops the build; the order of the rows has to
// be kept by hand.
static_assert(std::size(COUNT_OPTIONS) == PRUNING_RULES.size());

// Reads back the values that prune_command registered under the same PRUNING_RULES names. With
// --keep-daily 7 --keep-weekly 4, counts[3] becomes 7, counts[4] becomes 4 and the others stay 0.
PruneRules rules_of(const Args& args) {
  PruneRules rules;
  // Stays without a value when --keep-within is absent, which is distinct from an interval of
  // zero.
  rules.within_hours = args.get_opt<long long>("within");
  for (std::size_t i = 0; i < PRUNING_RULES.size(); ++i)
    rules.counts[i] = args.get_or<long long>(std::string(PRUNING_RULES[i]), 0);
  return rules;
}

// The archives prune considers, newest first (equal start times: the later
// in manifest order first): those whose name matches the glob, optionally
// followed by a checkpoint suffix.
std::vector<ArchiveInfo> prune_candidates(const Args& args, const Manifest& manifest) {
  ArchiveFilter filter;
  if (auto glob = args.get_opt<std::string>("glob_archives")) filter.glob = *glob;
  // Assigned after the glob, so a prefix replaces it if both values are present. The prefix "web-"
  // turns into the glob "web-*".
  if (auto prefix = args.get_opt<std::string>("prefix")) filter.glob = *prefix + "*";
  // Without this, a glob with a fixed ending such as "*-daily" would miss the checkpoints of those
  // archives, and they would never reach the decision.
  filter.match_end = std::string(CHECKPOINT_MATCH_END);
  filter.sort_by = {"ts"};
  filter.reverse = true;
  return manifest.list(filter);
}

// Decides everything first and acts afterwards: the full candidate list goes to decide_prune
// before the first delete, so no deletion can influence which rule keeps which archive.
void do_prune(Archiver& archiver, Args& args, CommandContext& ctx) {
  const PruneRules rules = rules_of(args);
  // With no rule set there would be nothing to hold an archive back, so the command stops here,
  // before the manifest is listed or a deletion session exists.
  if (!rules.any()) {
    throw CommandError(
        "At least one of the \"keep-within\", \"keep-last\", \"keep-secondly\", \"keep-minutely\", "
        "\"keep-hourly\", \"keep-daily\", \"keep-weekly\", \"keep-monthly\", \"keep-13weekly\", \"keep-3monthly\", "
        "or \"keep-yearly\" settings must be specified.");
  }
  const std::vector<ArchiveInfo> archives = prune_candidates(args, *ctx.manifest);
  // The clock is read once, so all candidates are measured against the same instant even if the
  // deletions take hours.
  const PruneDecision decision = decide_prune(archives, rules, utcnow());

  const bool dry_run = args.flag("dry_run");
  // Created in a dry run too, because the loop asks it about interruption; a dry run just never
  // calls delete_archive. The last argument is a number, 1 with --force and 0 without.
  DeletionSession session(archiver, args, ctx, args.flag("forced") ? 1 : 0);

  const std::size_t to_delete = decision.to_delete.size();
  // The total is the number of archives to delete, not of candidates, and show() is called only
  // for those, so kept archives do not move the percentage.
  ProgressIndicatorPercent pi(static_cast<std::int64_t>(to_delete), 1, 0, "Pruning archives %3.0f%%", "prune");
  std::size_t deleted = 0;
  for (const ArchiveInfo& info : archives) {
    // Tested between archives, so a delete under way is completed first. The break still leads to
    // both finish calls below, which settle what was done up to then.
    if (session.interrupted()) break;
    std::string label;
    // Lookups go by archive id, while the delete itself goes by name.
    if (decision.to_delete.count(info.id)) {
      pi.show();
      if (dry_run) {
        label = "Would prune:";
      } else {
        // Counted before the label is built so that numbering starts at 1: with three archives to
        // delete, the first label reads "(1/3)".
        ++deleted;
        label = pformat("Pruning archive (%d/%d):", static_cast<long long>(deleted), static_cast<long long>(to_delete));
        // Runs before the log call below, so an archive is listed as pruned only once its delete
        // has returned; if it throws, the line is not written.
        session.delete_archive(info.name);
      }
    } else if (decision.kept_checkpoints.count(info.id)) {
      label = "Keeping checkpoint archive:";
    } else {
      // at() throws when the id is unknown, so decide_prune must put each candidate in one of the
      // three groups. Rule "daily" with number 2 gives "Keeping archive (rule: daily #2):".
      const auto& [rule, number] = decision.kept_because.at(info.id);
      label = "Keeping archive (rule: " + rule + " #" + std::to_string(number) + "):";
    }
    // Pads the label to 44 columns so the archive details line up: "Would prune:" has 12
    // characters and gets 32 spaces. The finished text is passed through "%s" so that a percent
    // sign in an archive name is not taken for a format.
    list_logger().info("%s", pformat("%-44s %s", label, format_archive_line(info)));
  }
  pi.finish();
  session.finish();
}

// std::any keeps the exact type it was given, and rules_of later asks for this value as long long.
std::any parse_interval(const std::string& text) { return interval(text); }

}  // namespace

// Only describes the command; do_prune runs later through the handler that the setup function
// installs.
CommandDef prune_command() {
  return CommandDef{
      "prune",
      "prune archives",
      "Prune repository archives according to specified rules",
      "The prune command prunes a repository by deleting all archives not matching any of the specified "
      "retention options.\n\n"
      "Important: Repository disk space is **not** freed until you run ``vorn compact``.\n\n"
      "This command is normally used by automated backup scripts wanting to keep a certain number of historic "
      "backups. This retention policy is commonly referred to as GFS (Grandfather-father-son) backup rotation "
      "scheme.\n\n"
      "Also, prune automatically removes checkpoint archives (incomplete archives left behind by interrupted "
      "backup runs) except if the checkpoint is the latest archive (and thus still needed). Checkpoint archives "
      "are not considered when comparing archive counts against the retention limits (``--keep-X``).\n\n"
      "If a glob is given with -a (or a prefix with the deprecated -P), only the archives whose names match it "
      "are considered for deletion and only those archives count towards the totals specified by the rules. "
      "Otherwise, *all* archives in the repository are candidates for deletion! There is no automatic "
      "distinction between archives representing different contents. These need to be distinguished by "
      "specifying matching globs.\n\n"
      "If you have multiple sequences of archives with different data sets (e.g. from different machines) in one "
      "shared repository, use one prune call per data set that matches only the respective archives using the "
      "-a option.\n\n"
      "The ``--keep-within`` option takes an argument of the form \"<int><char>\", where char is \"H\", \"d\", "
      "\"w\", \"m\", \"y\". For example, ``--keep-within 2d`` means to keep all archives that were created "
      "within the past 48 hours. \"1m\" is taken to mean \"31d\". The archives kept with this option do not "
      "count towards the totals specified by any other options.\n\n"
      "A good procedure is to thin out more and more the older your backups get. As an example, ``--keep-daily "
      "7`` means to keep the latest backup on each day, up to 7 most recent days with backups (days without "
      "backups do not count). The rules are applied from secondly to yearly, and backups selected by previous "
      "rules do not count towards those of later rules. The time that each backup starts is used for pruning "
      "purposes. Dates and times are interpreted in the local timezone, and weeks go from Monday to Sunday. "
      "Specifying a negative number of archives to keep means that there is no limit.\n\n"
      "``--keep-13weekly`` keeps quarterly archives by ISO weeks (weeks 1-13, 14-26, 27-39, and 40 and later), "
      "``--keep-3monthly`` by calendar quarters; only one of the two can be given.\n\n"
      "If a rule cannot keep as many archives as it asks for, the oldest archive is kept as well.\n\n"
      "The ``--keep-last N`` option is doing the same as ``--keep-secondly N`` (and it will keep the last N "
      "archives under the assumption that you do not create more than one backup archive in the same "
      "second).\n\n"
      "When using ``--stats``, you will get some statistics about how much data was deleted - the \"Deleted "
      "data\" deduplicated size there is most interesting as that is how much your repository will shrink. "
      "Please note that the \"All archives\" stats refer to the state after pruning.\n\n"
      "The first Ctrl-C (SIGINT) lets the archive being deleted finish, commits what was deleted and stops.\n\n"
      "Examples::\n\n"
      "    # Keep 7 end of day and 4 additional end of week archives; try it first\n"
      "    $ vorn prune --dry-run --list --keep-daily 7 --keep-weekly 4 /path/to/repo\n"
      "    $ vorn prune --keep-daily 7 --keep-weekly 4 /path/to/repo\n\n"
      "    # The same for the archives of this host only\n"
      "    $ vorn prune --keep-daily 7 --keep-weekly 4 --glob-archives '{hostname}-*' /path/to/repo\n\n"
      "    # Keep everything of the last 10 days, then one archive per day for 7 days, per week for 4 weeks,\n"
      "    # per month for 6 months, and one per year for ever (-1)\n"
      "    $ vorn prune --keep-within 10d --keep-daily 7 --keep-weekly 4 --keep-monthly 6 --keep-yearly -1 \\\n"
      "        /path/to/repo\n\n"
      "    # Then free the space\n"
      "    $ vorn compact /path/to/repo",
      [](Archiver&, ArgumentParser& p, const CommonOptions&) {
        RepositoryOptions options;
        options.exclusive = true;
        options.compatibility = std::vector<Operation>{Operation::DELETE};
        // The wrapper supplies the CommandContext whose manifest do_prune dereferences without a
        // check.
        set_handler(p, "prune", "do_prune", with_repository(options, do_prune));
        p.flag({"-n", "--dry-run"}, "dry_run", "do not change repository");
        p.flag({"--force"}, "forced", "force pruning of corrupted archives");
        p.flag({"-s", "--stats"}, "stats", "print statistics for the deleted archive");
        p.flag({"--list"}, "output_list", "output verbose list of archives it keeps/prunes");
        p.option({"--keep-within"}, "within", "INTERVAL", "keep all archives within this time interval",
                 parse_interval, "interval");
        const int quarterly = p.add_mutually_exclusive_group();
        // Stores each count under its rule name, the same key rules_of looks up.
        for (std::size_t i = 0; i < PRUNING_RULES.size(); ++i) {
          ArgDef& count = p.option(COUNT_OPTIONS[i].flags, std::string(PRUNING_RULES[i]), "N", COUNT_OPTIONS[i].help,
                                   convert_int, "int");
          // The LL suffix matters: a plain 0 would put an int into the std::any, while rules_of
          // reads a long long.
          count.default_value = std::any(0LL);
          // rfind with position 0 is a starts-with test. It puts the two quarterly rules, rows 6
          // and 7, into one exclusive group, since they are alternative ways to cut up the same
          // year.
          if (PRUNING_RULES[i].rfind("quarterly", 0) == 0) count.mutex = quarterly;
        }
        p.flag({"--save-space"}, "save_space", "work slower, but using less space");
        add_checkpoint_interval_option(p);
        p.positional("location", NArgs::Optional, "REPOSITORY", "repository to prune",
                     [](const std::string& text) -> std::any { return location_validator(false)(text); })
            .default_value = std::any(std::string());
        // Limited to the name filters because prune_candidates takes only the glob and the prefix
        // from the arguments and fixes the sort order itself.
        add_archive_filter_options(p, ArchiveFilterSet::NameFiltersOnly);
      },
      false};
}

}  // namespace vorn
