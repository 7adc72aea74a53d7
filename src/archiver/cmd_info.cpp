// vorn info: details of a repository (identity, encryption, cache, space)
// or of one or more archives (metadata and size statistics), as text or
// JSON on standard output.
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/statistics.h"
#include "archiver/archive_filters.h"
#include "archiver/archive_stats.h"
#include "archiver/commands.h"
#include "archiver/json_output.h"
#include "archiver/with_repository.h"
#include "cache/cache.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/fs.h"
#include "helpers/manifest.h"
#include "helpers/process.h"
#include "helpers/shellwords.h"
#include "helpers/strformat.h"
#include "helpers/text.h"
#include "helpers/time.h"
#include "repository/interface.h"

namespace vorn {

namespace {

// Describes either the repository or a series of archives. do_info opens the cache first, because
// both forms report figures from it, and then chooses: an archive in the location or an archive
// filter leads to info_archives, anything else to info_repository. Both build their answer as text
// or as JSON from the same open repository, key and manifest in the command context. Text is
// written as soon as it is complete, while JSON is gathered and printed as a single document.
const std::string DASHES(78, '-');

// Used for the text form only; JSON goes through json_print. Since it flushes, each archive's
// block appears as soon as it is ready, which matters when many archives are described.
void write_stdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Dereferences the repository, key and manifest of the context, so all three must have been set up
// before the handler runs; with_repository does that for this command. The options are moved into
// Cache::open and must not be used afterwards.
std::unique_ptr<CacheBase> open_cache(const Archiver& archiver, const Args& args, CommandContext& ctx) {
  CacheOptions options;
  options.progress = args.flag("progress");
  options.lock_wait = static_cast<double>(archiver.lock_wait);
  options.iec = args.flag("iec");
  options.consider_part_files = args.flag("consider_part_files");
  options.location = ctx.repository->canonical_location();
  return Cache::open(*ctx.repository, *ctx.key, *ctx.manifest, std::move(options));
}

// Decides whether the user asked for archives without naming one. Missing counts are read as 0,
// and a count of 0 or less is no filter, so "--last 0" shows the repository while "--last 2" shows
// two archives. The two text filters count as soon as they are given, whatever their value.
bool any_archive_filter(const Args& args) {
  return args.get_or<long long>("first", 0) > 0 || args.get_or<long long>("last", 0) > 0 ||
         args.get_opt<std::string>("prefix").has_value() || args.get_opt<std::string>("glob_archives").has_value();
}

// The text form of one archive's information.
std::string archive_text(const Archive& archive, const Statistics& stats, CacheBase& cache) {
  const ArchiveItem& meta = archive.metadata();
  std::vector<std::string> cmdline;
  // Each argument is cleaned on its own before shell_join puts them together, so the quoting is
  // worked out on the text that is really printed.
  for (const auto& arg : archive.cmdline()) cmdline.push_back(remove_surrogates(arg));
  // Both operands are converted before the division; in integer arithmetic every size below the
  // maximum would give 0. An archive whose metadata takes a quarter of MAX_DATA_SIZE has the ratio
  // 0.25 and is shown as 25%. The output has no decimals, so a small archive shows 0%.
  const double ratio = static_cast<double>(archive.metadata_stored_size()) / static_cast<double>(MAX_DATA_SIZE);
  std::string out;
  out += "Archive name: " + remove_surrogates(archive.name()) + "\n";
  out += "Archive fingerprint: " + archive.fpr() + "\n";
  out += "Comment: " + remove_surrogates(archive.comment()) + "\n";
  // The empty argument is the fallback: an archive without a recorded host name still gets its
  // line, with nothing after the label. The user name below works the same way.
  out += "Hostname: " + remove_surrogates(meta.get_hostname("")) + "\n";
  out += "Username: " + remove_surrogates(meta.get_username("")) + "\n";
  out += "Time (start): " + OutputTimestamp(archive.ts()).str() + "\n";
  out += "Time (end): " + OutputTimestamp(archive.ts_end()).str() + "\n";
  out += "Duration: " + format_timedelta(archive.ts_end() - archive.ts()) + "\n";
  out += "Number of files: " + std::to_string(stats.nfiles) + "\n";
  out += "Command line: " + shell_join(cmdline) + "\n";
  out += pformat("Utilization of maximum supported archive size: %.0f%%", ratio * 100) + "\n";
  out += DASHES + "\n";
  // The next three pieces form one table and must stay in this order: the column titles, the row
  // of this archive, and the row of all archives from the cache.
  out += Statistics::header_line() + "\n";
  out += stats.text() + "\n";
  out += cache.text() + "\n";
  return out;
}

// Collects the names first and then opens the archives one at a time, so only one is held open. If
// no archive matches the filters, the text form prints nothing and the JSON form still prints a
// document with an empty list.
void info_archives(const Args& args, CommandContext& ctx, CacheBase& cache, const Location& location) {
  std::vector<std::string> names;
  // A named archive takes precedence: filter options given along with it are not looked at.
  if (location.archive()) {
    names.push_back(*location.archive());
  } else {
    for (const ArchiveInfo& info : ctx.manifest->list_considering(args)) names.push_back(info.name);
  }
  const bool json = args.flag("json");
  const bool consider_part_files = args.flag("consider_part_files");
  const bool iec = args.flag("iec");
  ArchiveOptions options;
  options.consider_part_files = consider_part_files;
  options.iec = iec;
  // Created as an array explicitly, so that "archives" is [] and not null when nothing is added.
  Json archives = Json::array();
  bool first = true;
  for (const std::string& name : names) {
    // Gives a pending signal the chance to stop the command between two archives.
    check_signals();
    Archive archive(*ctx.repository, *ctx.key, *ctx.manifest, name, &cache, /*create=*/false, options);
    // want_unique asks for the size of the chunks that only this archive uses, which is the
    // deduplicated size in its row. The figures are needed in both output forms, so they are
    // calculated before the choice between them.
    Statistics stats = calc_stats(archive, &cache, /*want_unique=*/true, consider_part_files, iec);
    if (json) {
      archives.push_back(archive.info(&stats));
    } else {
      // The blank line goes in front of every archive but the first, so the output neither starts
      // nor ends with an extra one.
      write_stdout((first ? "" : "\n") + archive_text(archive, stats, cache));
      first = false;
    }
  }
  // Printed only after the loop, so the output is one valid document. If an archive fails midway,
  // no JSON appears, whereas the text form has already shown the archives before it.
  if (json) {
    Json extra = Json::object();
    extra["archives"] = std::move(archives);
    json_print(basic_json_data(*ctx.manifest, &cache, std::move(extra)));
  }
}

void info_repository(const Args& args, CommandContext& ctx, CacheBase& cache) {
  // Asks for the path without creating the directory, since a command that only displays should
  // leave nothing behind.
  const std::string security_dir = get_security_dir(ctx.repository->id_str(), /*create=*/false);
  if (args.flag("json")) {
    Json extra = Json::object();
    extra["security_dir"] = security_dir;
    json_print(basic_json_data(*ctx.manifest, &cache, std::move(extra)));
    return;
  }
  const KeyBase& key = *ctx.key;
  const std::string_view kind = key.name();
  // Works by exclusion: the kinds named here do not encrypt, and every other kind is shown as
  // "Yes" with its name. A new kind of key without encryption must be added to this list, and the
  // strings must match key.name() exactly, including upper and lower case.
  const bool encrypted = !(kind == "plaintext" || kind == "authenticated" || kind == "authenticated BLAKE2b");
  std::string out;
  out += "Repository ID: " + ctx.repository->id_str() + "\n";
  out += "Location: " + ctx.repository->canonical_location() + "\n";
  out += std::string("Encrypted: ") + (encrypted ? "Yes (" + std::string(kind) + ")" : std::string("No")) + "\n";
  // Shown only for a key kept in a file of its own whose path is known; for a key stored elsewhere
  // the line is left out.
  if (key.storage() == KeyBlobStorage::KEYFILE && key.target()) out += "Key file: " + *key.target() + "\n";
  // Only a LocalCache has a path to show. For another kind of cache the cast gives null and the
  // line is left out, while the totals further down are printed in any case.
  if (auto* local = dynamic_cast<LocalCache*>(&cache)) out += "Cache: " + local->path() + "\n";
  out += "Security dir: " + security_dir + "\n";
  out += DASHES + "\n";
  out += Statistics::header_line() + "\n";
  out += cache.text() + "\n";
  write_stdout(out);
}

// The cache is owned here and lent to the chosen function by reference, so it stays open until the
// output is complete.
void do_info(Archiver& archiver, Args& args, CommandContext& ctx) {
  const Location location = command_location(args);
  std::unique_ptr<CacheBase> cache = open_cache(archiver, args, ctx);
  if (location.archive() || any_archive_filter(args))
    info_archives(args, ctx, *cache, location);
  else
    info_repository(args, ctx, *cache);
}

}  // namespace

CommandDef info_command() {
  return CommandDef{
      "info",
      "show repository or archive information",
      "Show archive details such as disk space used",
      "This command displays detailed information about the specified archive or repository.\n\n"
      "Please note that the deduplicated sizes of the individual archives do not add up to the deduplicated "
      "size of the repository (\"all archives\"), because the two are meaning different things:\n\n"
      "This archive / deduplicated size = amount of data stored ONLY for this archive = unique chunks of this "
      "archive.\n\n"
      "All archives / deduplicated size = amount of data stored in the repo = all chunks in the repository.\n\n"
      "The \"This archive\" line refers exclusively to the given archive: \"Deduplicated size\" is the size of "
      "the unique chunks stored only for the given archive.\n\n"
      "The \"All archives\" line shows global statistics (all chunks).\n\n"
      "Without an archive, the repository is described: its id, location, encryption and cache, and the "
      "sizes of all archives together. With archive filters (``--glob-archives``, ``--last``) the matching "
      "archives are described one after the other.\n\n"
      "Examples::\n\n"
      "    $ vorn info /path/to/repo::Monday\n"
      "    $ vorn info --last 2 /path/to/repo\n"
      "    $ vorn info --json /path/to/repo",
      [](Archiver&, ArgumentParser& p, const CommonOptions&) {
        // Declares that the command only reads, so that with_repository checks the repository's
        // compatibility for reading alone. The wrapper also fills the context that do_info
        // receives.
        RepositoryOptions options;
        options.compatibility = std::vector<Operation>{Operation::READ};
        set_handler(p, "info", "do_info", with_repository(options, do_info));
        p.positional("location", NArgs::Optional, "REPOSITORY_OR_ARCHIVE",
                     "repository or archive to display information about",
                     [](const std::string& text) -> std::any { return location_validator()(text); })
            .default_value = std::any(std::string());
        p.flag({"--json"}, "json", "format output as JSON");
        // Adds the shared archive filter options, whose values any_archive_filter and the
        // manifest's list_considering read from the arguments.
        add_archive_filter_options(p);
      },
      false};
}

}  // namespace vorn
