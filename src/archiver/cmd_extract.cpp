// vorn extract: recreate the selected items of one archive below the
// current directory.
//
// Order of a run: repository (shared lock) -> manifest and key -> archive
// -> items (directories' attributes deferred until their contents are
// written) -> remaining directories -> warnings for include paths that never
// matched -> archive, manifest, repository released.
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_reader.h"
#include "archive/download_pipeline.h"
#include "archive/extract.h"
#include "archiver/archiver.h"
#include "archiver/commands.h"
#include "archiver/pattern_options.h"
#include "archiver/common_options.h"
#include "archiver/with_repository.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/parseformat/location.h"
#include "helpers/process.h"
#include "helpers/progress.h"
#include "helpers/text.h"
#include "logger.h"
#include "patterns.h"

namespace vorn {

namespace {

const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.archiver");
  return l;
}

// The character set of file names under the user's locale is plain ASCII
// (an explicitly ASCII locale, not the default "C" one, which is taken as
// UTF-8 like everywhere else in the program).
bool filesystem_encoding_is_ascii() {
  // Builds a separate locale object from the environment, for character types only, so the locale
  // of the process stays as it is.
  locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  // An environment naming a locale that is not installed ends here, and no ASCII warning is given.
  if (loc == static_cast<locale_t>(nullptr)) return false;
  // Copied into a string because the returned pointer belongs to the locale object, which is freed
  // next.
  const std::string codeset = ::nl_langinfo_l(CODESET, loc);
  ::freelocale(loc);
  // Follows the POSIX precedence of LC_ALL, then LC_CTYPE, then LANG, with an empty variable
  // counting as unset. The name is needed besides the codeset because "C" can report ASCII too and
  // must not trigger the warning.
  const char* name = ::getenv("LC_ALL");
  if (!name || !*name) name = ::getenv("LC_CTYPE");
  if (!name || !*name) name = ::getenv("LANG");
  const std::string n = name ? name : "";
  if (n.empty() || n == "C" || n == "POSIX") return false;
  // The first spelling is the one glibc reports for ASCII, the second covers systems that use the
  // short name.
  return codeset == "ANSI_X3.4-1968" || codeset == "ASCII";
}

// A directory counts as below itself. The test for '/' keeps siblings with a common beginning
// apart: for dir "a/b" the path "a/b/c" passes, while "a/bc" fails because its character at index
// 3 is 'c'.
bool path_is_below(const std::string& path, const std::string& dir) {
  // Everything lies below the top directory, so once on the stack in do_extract it stays there
  // until the end.
  if (dir.empty() || dir == ".") return true;
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// The item filter of extract (and export-tar): selected when the matcher
// says so and, with stripping, something of the path is left. Before it
// answers, the filter records the content of every hard-link master that a
// selected slave may need: with partial extraction, unselected masters of
// hard-linkable types.
ItemFilter build_filter(PatternMatcher& matcher, HardlinkMasters* masters, int strip_components) {
  // The closure holds a reference to the matcher and the bare masters pointer, so both must
  // outlive it; in do_extract all three are locals of the same call.
  return [&matcher, masters, strip_components](const Item& item) {
    const std::string path = item.path();
    // A matcher without a decision counts as not selected.
    bool selected = matcher.match(path).value_or(false);
    // With two components to strip, "home/user" leaves nothing and is dropped, while
    // "home/user/src" becomes "src" and stays.
    if (selected && strip_components > 0) selected = !strip_path_components(path, strip_components).empty();
    if (masters) {
      const bool linkable = item.contains("mode") && hardlinkable(item.mode());
      // Where hard links can be made, a selected master is written itself and its slaves can link
      // to it, so only unselected ones need recording. Without link support every master is
      // recorded. The key is the path as archived, since stripping happens later, in do_extract.
      // With --progress the filter runs twice and the second pass overwrites the entries.
      if ((!has_link || (!selected && linkable)) && item.is_hardlink_master() && !item.contains("source")) {
        (*masters)[path] = HardlinkMaster{item.contains("chunks") ? std::optional<ChunkList>(item.chunks())
                                                                  : std::nullopt,
                                          std::nullopt};
      }
    }
    // Recording a master never changes the answer: an unselected one is remembered but still not
    // extracted.
    return selected;
  };
}

// Streams the selected items once and writes each as it arrives, after an optional earlier pass
// that adds up sizes for the progress display. Attributes of directories are held back on a stack,
// and errors of single items become warnings, so one bad item does not end the run.
void do_extract(Archiver& archiver, Args& args, CommandContext& ctx) {
  // Only warns; the extraction goes on, as the archive may hold nothing but ASCII names.
  if (filesystem_encoding_is_ascii()) {
    logger().warning(
        "Warning: File system encoding is \"ascii\", extracting non-ascii filenames will not be supported.");
    logger().warning("Hint: You likely need to fix your locale setup. E.g. install locales and use: "
                     "LANG=en_US.UTF-8");
  }

  const std::vector<CmdTuple> patterns = args.get_or<std::vector<CmdTuple>>("patterns", {});
  const std::vector<std::string> paths = args.get_or<std::vector<std::string>>("paths", {});
  PatternMatcher matcher = build_matcher(patterns, paths);
  const int strip_components = static_cast<int>(args.get_or<long long>("strip_components", 0));
  const bool output_list = args.flag("output_list");
  const bool dry_run = args.flag("dry_run");
  const bool to_stdout = args.flag("stdout");
  const bool sparse = args.flag("sparse");
  const bool progress = args.flag("progress");

  // Stripping counts as partial even without patterns, because it can drop a hard-link master
  // while keeping its slaves.
  const bool partial_extract = !matcher.empty() || strip_components != 0;
  HardlinkMasters masters_storage;
  // The map is needed only when a slave may arrive without its master on disk. In a full
  // extraction with link support the pointer is null and the filter records nothing.
  HardlinkMasters* masters = (partial_extract || !has_link) ? &masters_storage : nullptr;
  ItemFilter filter = build_filter(matcher, masters, strip_components);

  const Location location = command_location(args);
  ArchiveOptions options;
  options.numeric_ids = args.flag("numeric_ids");
  options.noflags = args.flag("noflags");
  options.noacls = args.flag("noacls");
  options.noxattrs = args.flag("noxattrs");
  options.consider_part_files = args.flag("consider_part_files");
  Archive archive(*ctx.repository, *ctx.key, *ctx.manifest, location.archive().value(), nullptr,
                  /*create=*/false, options);
  ArchiveExtractor extractor(archive);

  std::unique_ptr<ProgressIndicatorPercent> pi;
  if (progress) {
    // Progress output, shown with --progress whatever the log level.
    ProgressIndicatorMessage("extract").output(
        "Calculating total archive size for the progress indicator (might take long for large archives)");
    std::int64_t total = 0;
    // This pass reads metadata only, so preloading is off. It uses the same filter as the real
    // pass, so that the total covers exactly the items that will be extracted.
    auto sizes = iter_items(archive, filter, partial_extract, false, masters);
    // Lets the size of a slave be taken from the content recorded for its master.
    const Item::HardlinkMasters lookup = hardlink_masters_lookup(masters);
    while (std::optional<Item> item = sizes->next()) total += static_cast<std::int64_t>(item->get_size(lookup));
    pi = std::make_unique<ProgressIndicatorPercent>(total, 0.1, 0, "%5.1f%% Extracting: %s",
                                                    std::string("extract"));
  }

  static const LoggerHandle list_logger = create_logger("vorn.output.list");
  // A stack of directories whose attributes are still to be set, with the innermost at the back.
  // Setting them at once would not last, because creating entries in a directory changes its
  // modification time, and a read-only mode could prevent writing into it.
  std::vector<Item> dirs;
  // A BackupError for one directory becomes a warning, so the others still get their attributes;
  // any other exception passes through.
  auto restore_dir = [&](const Item& dir) {
    try {
      extractor.restore_directory_attrs(dir);
    } catch (const BackupError& e) {
      archiver.print_warning_instance(BackupWarning(remove_surrogates(dir.path()), e));
    }
  };

  // Preloading is on here, since the content of the selected items is about to be read.
  auto stream = iter_items(archive, filter, partial_extract, /*preload=*/true, masters);
  while (std::optional<Item> item = stream->next()) {
    // A SIGINT stops the extraction here (KeyboardInterrupt); SIGUSR1
    // reports the item being written.
    check_signals();
    // Kept because the item's own path may be shortened next, while hard-link masters are recorded
    // under the archived path and warnings should show the name the user knows from the archive.
    const std::string orig_path = item->path();
    // Cannot leave an empty path, since the filter has already dropped items that are too short:
    // stripping 2 from "home/user/src/a.c" gives "src/a.c".
    if (strip_components > 0) item->set_path(strip_path_components(orig_path, strip_components));
    const std::string path = item->path();
    if (!dry_run && !to_stdout) {
      // Closes the directories that the stream has left. With "a" and "a/b" on the stack and
      // "a/c.txt" arriving, "a/b" is popped and restored, while "a" stays open. This relies on the
      // contents of a directory following it without a gap; a later item would disturb the
      // restored times. The stack holds stripped paths, so the comparison uses the stripped path
      // as well.
      while (!dirs.empty() && !path_is_below(path, dirs.back().path())) {
        // Moved out first, because pop_back destroys the element that restore_dir needs.
        const Item dir = std::move(dirs.back());
        dirs.pop_back();
        restore_dir(dir);
      }
    }
    // Listed before the attempt, so an item that fails appears too, and under its stripped name.
    if (output_list) list_logger.info("%s", remove_surrogates(path));
    try {
      ArchiveExtractor::ItemOptions o;
      o.dry_run = dry_run;
      o.to_stdout = to_stdout;
      // Items still go through extract_item in a dry run, which reads and checks their data;
      // options about writing are left at their defaults.
      if (dry_run) {
        o.pi = pi.get();
        o.hardlink_masters = masters;
      } else if (item->contains("mode") && S_ISDIR(static_cast<mode_t>(item->mode()))) {
        // A copy is pushed, as the item itself is still needed for the extract_item call below.
        if (!to_stdout) dirs.push_back(*item);
        // Creates the directory without its attributes; restore_dir sets them later from the
        // stack.
        o.restore_attrs = false;
      } else {
        o.sparse = sparse;
        o.hardlink_masters = masters;
        // The item now carries its stripped path but masters are stored under archived ones, so
        // the extractor gets both the count and the original path to bring the two together.
        o.stripped_components = strip_components;
        o.original_path = orig_path;
        // Null without --progress.
        o.pi = pi.get();
      }
      extractor.extract_item(*item, o);
    } catch (const BackupError& e) {
      archiver.print_warning_instance(BackupWarning(remove_surrogates(orig_path), e));
    }
  }
  if (pi) pi->finish();

  // Handles the directories still open when the stream ended, such as the parents of the last
  // item. In a dry run or with --stdout none were pushed.
  if (!dry_run && !to_stdout) {
    ProgressIndicatorPercent dir_pi(static_cast<std::int64_t>(dirs.size()), 5, 0,
                                    "Setting directory permissions %3.0f%%", std::string("extract.permissions"));
    // Works from the back, so children come before their parents; a parent given a restrictive
    // mode first could block access to the directories inside it.
    while (!dirs.empty()) {
      if (progress) dir_pi.show();
      const Item dir = std::move(dirs.back());
      dirs.pop_back();
      restore_dir(dir);
    }
    if (progress) dir_pi.finish();
  }
  // Has to wait until the whole archive has been streamed, because only then is it known which
  // include paths found nothing.
  for (const auto& w : unmatched_include_warnings(matcher)) archiver.print_warning_instance(w);
}

void add_exclusion_options(ArgumentParser& p) {
  // The returned group is reused below, so that --strip-components is shown together with the
  // pattern options.
  const int group = add_pattern_options(p);

  ArgDef& strip = p.option({"--strip-components"}, "strip_components", "NUMBER",
                           "Remove the specified number of leading path elements. Paths with fewer elements will be "
                           "silently skipped.",
                           [](const std::string& text) -> std::any {
                             // The value has to be a long long: the cast on the next line throws
                             // for any other type, and do_extract reads the option as that type.
                             std::any v = convert_int(text);
                             // Negative counts are refused while parsing, so do_extract and the
                             // filter can treat anything not above 0 as no stripping.
                             if (std::any_cast<long long>(v) < 0) throw std::invalid_argument("negative number");
                             return v;
                           },
                           "int");
  // Written as 0LL to store the same type that the converter produces.
  strip.default_value = std::any(0LL);
  strip.group = group;
}

void build_extract(Archiver&, ArgumentParser& p, const CommonOptions&) {
  RepositoryOptions options;
  // Extraction only reads the repository, so no more than the READ operation is asked for. Key and
  // manifest are expected in the context when do_extract runs.
  options.compatibility = std::vector<Operation>{Operation::READ};
  set_handler(p, "extract", "do_extract", with_repository(options, do_extract));

  p.flag({"--list"}, "output_list", "output verbose list of items (files, dirs, ...)");
  p.flag({"-n", "--dry-run"}, "dry_run", "do not actually change any files");
  p.flag({"--numeric-ids"}, "numeric_ids", "only obey numeric user and group identifiers");
  p.flag({"--numeric-owner"}, "numeric_ids", "deprecated, use ``--numeric-ids`` instead");
  // The old spelling shares its destination with --noflags, so either one sets options.noflags.
  p.flag({"--nobsdflags"}, "noflags", "deprecated, use ``--noflags`` instead");
  p.flag({"--noflags"}, "noflags", "do not extract/set flags (e.g. NODUMP, IMMUTABLE)");
  p.flag({"--noacls"}, "noacls", "do not extract/set ACLs");
  p.flag({"--noxattrs"}, "noxattrs", "do not extract/set xattrs");
  p.flag({"--stdout"}, "stdout", "write all extracted data to stdout");
  p.flag({"--sparse"}, "sparse", "create holes in output sparse file from all-zero chunks");
  add_exclusion_options(p);
  // An archive name is required, which do_extract relies on when it calls value() on the archive
  // part.
  p.positional("location", NArgs::One, "ARCHIVE", "archive to extract",
               [](const std::string& text) -> std::any { return location_validator(true)(text); });
  add_paths_argument(p, "paths to extract; patterns are supported", [](const std::string& text) -> std::any { return text; }, "str");
}

}  // namespace

// Joins the help texts with build_extract, which adds the options and registers do_extract as the
// handler.
CommandDef extract_command() {
  return CommandDef{
      "extract",
      "extract archive contents",
      "Extract archive contents",
      "This command extracts the contents of an archive. By default the entire archive is extracted but a subset "
      "of files and directories can be selected by passing a list of ``PATHs`` as arguments. The file selection "
      "can further be restricted by using the ``--exclude`` option.\n\n"
      "See the output of the \"vorn help patterns\" command for more help on exclude patterns.\n\n"
      "By using ``--dry-run``, you can do all extraction steps except actually writing the output data: reading "
      "metadata and data chunks from the repo, checking the hash/hmac, decrypting, decompressing.\n\n"
      "``--progress`` can be slower than no progress display, since it makes one additional pass over the "
      "archive metadata.\n\n"
      "Everything is written below the current directory: stored paths that are absolute or contain \"..\" "
      "stop the extraction, and nothing is written through a symbolic link, not even one the archive itself "
      "created earlier.\n\n"
      "Note: currently, extract always writes into the current working directory (\".\"), so make sure you cd "
      "to the right place before calling vorn extract.\n\n"
      "When parent directories are not extracted (because of using file/directory selection or any other "
      "reason), vorn can not restore parent directories' metadata, e.g. owner, group, permission, etc.\n\n"
      "Owners and groups are restored by name (by number with ``--numeric-ids``) when vorn runs as root; "
      "otherwise files belong to the user running it. Existing files are replaced.\n\n"
      "Examples::\n\n"
      "    # Restore a whole archive into the current directory\n"
      "    $ mkdir restore && cd restore\n"
      "    $ vorn extract /path/to/repo::Monday\n\n"
      "    # Restore one directory, without its .o files\n"
      "    $ vorn extract /path/to/repo::Monday home/user/src --exclude '*.o'\n\n"
      "    # Restore without the leading home/user, keeping sparse files sparse\n"
      "    $ vorn extract --strip-components 2 --sparse /path/to/repo::Monday home/user\n\n"
      "    # Read and verify everything, writing nothing\n"
      "    $ vorn extract --dry-run --list /path/to/repo::Monday\n\n"
      "    # Write one file to standard output\n"
      "    $ vorn extract --stdout /path/to/repo::Monday home/user/notes.txt | less",
      build_extract,
      false};
}

}  // namespace vorn
