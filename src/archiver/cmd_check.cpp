// vorn check: verify (and with --repair, repair) the repository's storage
// and then its archives.
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/checker.h"
#include "archiver/archive_filters.h"
#include "archiver/commands.h"
#include "archiver/with_repository.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/yes.h"
#include "repository/interface.h"

namespace vorn {

namespace {

// Checks a repository in two stages: first its storage, then the archives built on it. The handler
// set up in check_command confirms a repair and refuses contradictory options, and only then lets
// with_repository open the repository and call do_check_in_repository. The archive stage runs only
// if the storage stage succeeded or was skipped with --archives-only. Problems reported by either
// stage turn into a warning exit code, while refused options and a declined repair are thrown as
// exceptions.
constexpr const char* REPAIR_WARNING =
    "This is a potentially dangerous function.\n"
    "check --repair might lead to data loss (for kinds of corruption it is not\n"
    "capable of dealing with). BE VERY CAREFUL!\n"
    "\n";

// Accepts whole seconds from 0 to 1000000000. The number parser stops at the first character it
// cannot use, so for "10s" it consumes 2 of 3 characters and the length comparison rejects the
// text.
std::any parse_seconds(const std::string& text) {
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // A failed conversion leaves used at 0, which differs from the length of any non-empty text.
  // Empty text needs its own test, because there 0 would equal the length.
  if (text.empty() || used != text.size() || value < 0 || value > 1000000000LL)
    throw ArgumentTypeError("invalid int value: '" + text + "'");
  // The upper bound keeps the value within int. The type matters too: the option is read with
  // get_or<int>, which would silently return its fallback if a long long were stored here.
  return static_cast<int>(value);
}

// Asks before a repair; only "YES" (typed, or given in
// VORN_CHECK_I_KNOW_WHAT_I_AM_DOING) continues.
void confirm_repair() {
  if (!confirm_dangerous_action(REPAIR_WARNING, "VORN_CHECK_I_KNOW_WHAT_I_AM_DOING")) throw CancelledByUser();
}

// Contradictory options are refused before the repository is opened.
void refuse_contradictions(const Args& args) {
  const bool repository_only = args.flag("repository_only");
  // 0 means no time limit, so an explicit --max-duration 0 behaves as if the option were absent.
  const int max_duration = args.get_or<int>("max_duration", 0);
  // These options only affect the archive stage, which --repository-only skips. A count of 0 for
  // --first or --last is treated as not given, whereas a stored prefix or glob counts even when it
  // is an empty string.
  if (repository_only &&
      (args.flag("verify_data") || args.get_or<long long>("first", 0) > 0 || args.get_or<long long>("last", 0) > 0 ||
       args.get_opt<std::string>("prefix") || args.get_opt<std::string>("glob_archives"))) {
    throw CommandError("--repository-only contradicts --first, --last, --glob-archives, --prefix and --verify-data "
                       "arguments.");
  }
  if (args.flag("repair") && max_duration) throw CommandError("--repair does not allow --max-duration argument.");
  // The limit is handed only to the repository check; the archive stage has no way to stop early.
  if (max_duration && !repository_only)
    throw CommandError("--repository-only is required for --max-duration support.");
}

// Runs with the repository already open. Both stages get the same repair and save_space settings,
// and findings are recorded with set_ec rather than thrown.
void do_check_in_repository(Archiver&, Args& args, CommandContext& ctx) {
  RepositoryInterface& repository = *ctx.repository;
  const bool repair = args.flag("repair");
  const bool save_space = args.flag("save_space");
  if (!args.flag("archives_only")) {
    // When the storage check reports failure, the archives are not looked at, since they are read
    // through that same storage.
    if (!repository.check(repair, save_space, args.get_or<int>("max_duration", 0))) {
      set_ec(EXIT_WARNING);
      return;
    }
  }
  if (args.flag("repository_only")) return;
  const Location location = command_location(args);
  ArchiveCheckOptions options;
  options.repair = repair;
  options.save_space = save_space;
  options.verify_data = args.flag("verify_data");
  // The location may name one archive instead of the whole repository, which narrows the check.
  options.archive = location.archive();
  const ArchiveFilter filter = archive_filter_from_args(args);
  // 0 stands for no limit, in line with refuse_contradictions. Narrowing the selection has a
  // price: as the help text says, unreferenced objects can only be dealt with when all archives
  // are checked.
  options.first = filter.first.value_or(0);
  options.last = filter.last.value_or(0);
  options.glob = filter.glob;
  options.sort_by = filter.sort_by;
  ArchiveChecker checker;
  if (!checker.check(repository, location, options)) set_ec(EXIT_WARNING);
}

}  // namespace

// Describes the command and, when the parser is built, registers its options and its handler.
CommandDef check_command() {
  return CommandDef{
      "check",
      "verify repository",
      "Check repository consistency",
      "The check command verifies the consistency of a repository and the corresponding archives.\n\n"
      "check --repair is a potentially dangerous function and might lead to data loss (for kinds of corruption "
      "it is not capable of dealing with). BE VERY CAREFUL!\n\n"
      "First, the underlying repository data files are checked: every segment entry is read and its checksum "
      "verified; the repository index is rebuilt from the segments and compared with the committed one. With "
      "--repair, damaged segments are salvaged, uncommitted data is removed and the index is rebuilt. "
      "--max-duration (with --repository-only) makes this a partial check that only verifies checksums for "
      "at most that many seconds and continues where it stopped on the next run.\n\n"
      "Second, the consistency and correctness of the archive metadata is verified: the manifest, every "
      "archive's metadata and item stream, and every file's list of chunks. Missing file chunks are reported "
      "and, with --repair, replaced by all-zero chunks of the same size; when the original chunks reappear "
      "(for example because a later backup stored the same data again), a later check --repair heals the "
      "files. A lost manifest is rebuilt from the archives found in the repository. Objects that no archive "
      "references are reported and, with --repair, deleted; this needs all archives to be checked.\n\n"
      "--verify-data decrypts and authenticates every object of the repository (this reads all data and is "
      "slow); with --repair, objects that fail are deleted, so that the files using them get all-zero "
      "replacement chunks.\n\n"
      "Problems found without --repair make the exit status a warning.\n\n"
      "Examples::\n\n"
      "    # Check the repository and all archives\n"
      "    $ vorn check /path/to/repo\n\n"
      "    # Also read, decrypt and authenticate every chunk of the last three archives\n"
      "    $ vorn check --verify-data --last 3 /path/to/repo\n\n"
      "    # Verify the segment checksums for at most an hour; the next run continues\n"
      "    $ vorn check --repository-only --max-duration 3600 /path/to/repo\n\n"
      "Run ``check --repair`` only after a check without it reported problems, and only after making a copy "
      "of the repository directory if you can: what it cannot salvage it removes. It asks for confirmation "
      "(\"YES\"), which VORN_CHECK_I_KNOW_WHAT_I_AM_DOING=YES gives in advance.",
      [](Archiver&, ArgumentParser& p, const CommonOptions&) {
        RepositoryOptions options;
        options.exclusive = true;
        // The manifest is not loaded on opening, because it may be the very thing that is lost or
        // damaged and has to be rebuilt by the archive stage.
        options.manifest = false;
        Handler in_repository = with_repository(options, do_check_in_repository);
        // The wrapped handler is captured by value, as this lambda is called long after the setup
        // function has returned. Confirmation and option checks come before in_repository, so the
        // repository is not held open exclusively while a prompt waits for an answer.
        set_handler(p, "check", "do_check", [in_repository](Archiver& archiver, Args& args) {
          if (args.flag("repair")) confirm_repair();
          refuse_contradictions(args);
          in_repository(archiver, args);
        });
        // Without an argument the default is an empty std::string, not a Location, so the handler
        // obtains the location through command_location instead of reading it directly.
        p.positional("location", NArgs::Optional, "REPOSITORY_OR_ARCHIVE", "repository or archive to check consistency of",
                     [](const std::string& text) -> std::any { return location_validator()(text); })
            .default_value = std::any(std::string());
        p.flag({"--repository-only"}, "repository_only", "only perform repository checks");
        p.flag({"--archives-only"}, "archives_only", "only perform archives checks");
        p.flag({"--verify-data"}, "verify_data",
               "perform cryptographic archive data integrity verification (conflicts with --repository-only)");
        p.flag({"--repair"}, "repair", "attempt to repair any inconsistencies found");
        p.flag({"--save-space"}, "save_space", "work slower, but using less space");
        auto& max_duration = p.option({"--max-duration"}, "max_duration", "SECONDS",
                                      "do only a partial repo check for max. SECONDS seconds (Default: unlimited)",
                                      parse_seconds, "int");
        // An int, like the result of parse_seconds, so that get_or<int> finds the same type
        // whether or not the option was given.
        max_duration.default_value = std::any(0);
        add_archive_filter_options(p);
      },
      false};
}

}  // namespace vorn
