// vorn export-tar and vorn import-tar: converting between archives and tar
// streams, optionally through a (de)compression program.
//
// export-tar: repository (shared lock) -> manifest and key -> archive ->
// output stream -> filter -> items as tar members -> filter finished ->
// warnings for include paths that never matched.
// import-tar: repository (exclusive lock) -> manifest and key -> cache ->
// input stream -> filter -> new archive -> members as items -> filter
// finished -> archive saved -> statistics. A stream that cannot be read or
// a filter that fails leaves no archive (only checkpoints written before).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_reader.h"
#include "archive/chunks_processor.h"
#include "archive/extract.h"
#include "archive/statistics.h"
#include "archive/tar_export.h"
#include "archive/tar_filter.h"
#include "archive/tar_import.h"
#include "archive/tar_reader.h"
#include "archiver/archiver.h"
#include "archiver/commands.h"
#include "archiver/common_options.h"
#include "archiver/create_walk.h"
#include "archiver/json_output.h"
#include "archiver/new_archive.h"
#include "archiver/pattern_options.h"
#include "archiver/with_repository.h"
#include "cache/cache.h"
#include "chunker.h"
#include "compress.h"
#include "helpers/errors.h"
#include "helpers/json.h"
#include "helpers/manifest.h"
#include "helpers/parseformat/location.h"
#include "helpers/process.h"
#include "helpers/progress.h"
#include "helpers/text.h"
#include "helpers/time.h"
#include "logger.h"
#include "patterns.h"
#include "repository/interface.h"

namespace vorn {

namespace {

// The handle is made on the first call and reused afterwards. Keeping it inside the function
// avoids depending on the order in which global objects of different source files are initialised.
const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.archiver");
  return l;
}

// A file named on the command line, or a standard stream for "-"; closed
// at the end unless it is the standard stream.
class NamedStream {
 public:
  // Opens the named file, or borrows a standard stream without taking ownership. The output flag
  // selects between writing and reading in both cases.
  NamedStream(const std::string& name, bool output) {
    if (name == "-") {
      fd_ = output ? STDOUT_FILENO : STDIN_FILENO;
      owned_ = false;
      return;
    }
    // For output an existing file is truncated and a new one gets mode 0666 reduced by the umask.
    // O_CLOEXEC keeps the descriptor from leaking into a program that is executed later, such as a
    // tar filter.
    fd_ = output ? ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                 : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    // A throwing constructor means the destructor does not run, which is fine here because there
    // is no open descriptor to close.
    if (fd_ < 0) throw_errno(name);
  }
  ~NamedStream() {
    // Both conditions are needed: a borrowed standard stream must stay open, and after release()
    // the descriptor number belongs to someone else and may already have been reused.
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, so copying is ruled out.
  NamedStream(const NamedStream&) = delete;
  NamedStream& operator=(const NamedStream&) = delete;

  int fd() const { return fd_; }
  // Tells the filter process whether the descriptor is one it may close, which is not so for a
  // standard stream.
  bool owned() const { return owned_; }
  // Someone else (the filter) closes it from now on.
  void release() { owned_ = false; }

 private:
  // -1 marks that nothing is open. Ownership is the default, and only the "-" case and release()
  // give it up.
  int fd_ = -1;
  bool owned_ = true;
};

// ---------------------------------------------------------------------------
// export-tar

// Selects like extract: matcher and stripping; records the content of the
// hard-link masters a selected slave may need when the selection is
// partial (unselected masters of hard-linkable types).
ItemFilter build_export_filter(PatternMatcher& matcher, HardlinkMasters* masters, int strip_components) {
  // The matcher is captured by reference and the masters by pointer, so both must outlive the
  // returned filter. The filter is not a pure test: calling it may also add entries to the masters
  // map.
  return [&matcher, masters, strip_components](const Item& item) {
    const std::string path = item.path();
    // A path on which the matcher gives no decision counts as not selected.
    bool selected = matcher.match(path).value_or(false);
    // An item whose whole path would be stripped away has no name left and is dropped. With a
    // strip count of 2, home/user/Documents leaves Documents, whereas home/user leaves nothing and
    // is deselected.
    if (selected && strip_components > 0) selected = !strip_path_components(path, strip_components).empty();
    // A slave selected later refers to content held by its master, so that content is remembered
    // when the master itself is skipped. Checking for a mode first matters, since item.mode() is
    // evaluated right after it. Items with a source are themselves links to another item and are
    // not recorded.
    if (masters && !selected && item.contains("mode") && hardlinkable(item.mode()) && item.is_hardlink_master() &&
        !item.contains("source")) {
      (*masters)[path] = HardlinkMaster{item.contains("chunks") ? std::optional<ChunkList>(item.chunks())
                                                                : std::nullopt,
                                        std::nullopt};
    }
    // The item is still reported as unselected after it was recorded; only its content information
    // is kept.
    return selected;
  };
}

// Builds the selection, opens the archive for reading and hands the work to export_tar_to_file.
// The matcher and the masters map are locals declared before the filter that refers to them, and
// this order has to stay, because locals are destroyed in reverse.
void do_export_tar(Archiver& archiver, Args& args, CommandContext& ctx) {
  const std::vector<CmdTuple> patterns = args.get_or<std::vector<CmdTuple>>("patterns", {});
  const std::vector<std::string> paths = args.get_or<std::vector<std::string>>("paths", {});
  PatternMatcher matcher = build_matcher(patterns, paths);
  const int strip_components = static_cast<int>(args.get_or<long long>("strip_components", 0));
  // Any pattern, path or strip count can leave a hard-link master out of the output. Only then is
  // the masters map needed; a complete export passes null everywhere instead.
  const bool partial = !matcher.empty() || strip_components != 0;
  HardlinkMasters masters;
  ItemFilter filter = build_export_filter(matcher, partial ? &masters : nullptr, strip_components);

  const std::string tarfile = args.get<std::string>("tarfile");
  // The value "auto" picks the program from the file name, for example gzip for Monday.tar.gz. The
  // result is empty when no filter is to run.
  const std::optional<std::string> filter_cmd =
      resolve_tar_filter(args.get_or<std::string>("tar_filter", "auto"), tarfile, /*decompress=*/false);

  const Location location = command_location(args);
  ArchiveOptions options;
  options.consider_part_files = args.flag("consider_part_files");
  // The null pointer stands where import-tar passes its cache. Exporting only reads an existing
  // archive, so create is false as well.
  Archive archive(*ctx.repository, *ctx.key, *ctx.manifest, location.archive().value(), nullptr,
                  /*create=*/false, options);

  std::unique_ptr<ProgressIndicatorPercent> pi;
  // The percentage needs a total, which costs a complete extra pass over the items before the
  // export begins.
  if (args.flag("progress")) {
    ProgressIndicatorMessage("extract").output("Calculating size");
    std::int64_t total = 0;
    HardlinkMasters size_masters;
    // The sizing pass has its own filter and masters map, so the real export starts with an empty
    // map. Both filters must be built with the same selection arguments, otherwise the total would
    // not fit the items exported later.
    ItemFilter size_filter = build_export_filter(matcher, partial ? &size_masters : nullptr, strip_components);
    auto sizes = iter_items(archive, size_filter, partial, false, partial ? &size_masters : nullptr);
    const Item::HardlinkMasters lookup = hardlink_masters_lookup(partial ? &size_masters : nullptr);
    while (std::optional<Item> item = sizes->next()) total += static_cast<std::int64_t>(item->get_size(lookup));
    // The total is in bytes as summed above. Without --progress the pointer stays null, and the
    // code further down has to allow for that.
    pi = std::make_unique<ProgressIndicatorPercent>(total, 0.1, 0, "%5.1f%% Processing: %s", std::string("extract"));
  }

  // Being static, the handle can be used by the list callback below without being captured.
  static const LoggerHandle list_logger = create_logger("vorn.output.list");
  TarExportOptions o;
  o.strip_components = strip_components;
  o.partial = partial;
  // This is the same map that the filter fills. The exporter can therefore find the content of a
  // skipped master when it comes to a selected slave.
  o.hardlink_masters = partial ? &masters : nullptr;
  // The callback stays unset without --list.
  if (args.flag("output_list")) o.on_list = [](const std::string& path) { list_logger.info("%s", path); };
  // The text is passed as an argument to "%s" and not as the format itself, so a percent sign in a
  // file name is printed as it is.
  o.warn = [&archiver](const std::string& text) { archiver.print_warning("%s", {text}); };
  // Only a borrowed pointer, possibly null. The indicator is owned by this function and outlives
  // the export call.
  o.pi = pi.get();

  // The filter runs while the archive is walked, so the matcher learns during this call which
  // include paths exist. The check for unmatched paths has to come after it.
  export_tar_to_file(archive, filter, tarfile, filter_cmd, o);
  if (pi) pi->finish();
  // Reached only when the export did not throw, so an aborted walk does not report paths it simply
  // had not come to yet.
  for (const auto& w : unmatched_include_warnings(matcher)) archiver.print_warning_instance(w);
}

// Adds the option to the given help group and stores its value as long long, the type
// do_export_tar asks for.
void add_strip_components(ArgumentParser& p, int group) {
  ArgDef& strip = p.option({"--strip-components"}, "strip_components", "NUMBER",
                           "Remove the specified number of leading path elements. Paths with fewer elements will be "
                           "silently skipped.",
                           [](const std::string& text) -> std::any {
                             // Conversion comes first, then the range check: "2" is kept as 2,
                             // while "-1" is refused. The original std::any is returned, so the
                             // stored type stays the one convert_int produced.
                             std::any v = convert_int(text);
                             if (std::any_cast<long long>(v) < 0) throw std::invalid_argument("negative number");
                             return v;
                           },
                           "int");
  // The suffix LL matters: a plain 0 would store an int, and std::any does not convert between
  // integer types when it is read.
  strip.default_value = std::any(0LL);
  strip.group = group;
}

// Shared by both tar commands. The default "auto" equals the fallback they pass when reading the
// option, and the direction, compressing or decompressing, is chosen by each handler.
void add_tar_filter(ArgumentParser& p) {
  ArgDef& tar_filter = p.option({"--tar-filter"}, "tar_filter", "",
                                "filter program to pipe data through");
  tar_filter.default_value = std::any(std::string("auto"));
  tar_filter.action = Action::Highlander;
}

void build_export_tar(Archiver&, ArgumentParser& p, const CommonOptions&) {
  RepositoryOptions options;
  // Only the READ operation is declared, and exclusive is left unset, since exporting changes
  // nothing in the repository.
  options.compatibility = std::vector<Operation>{Operation::READ};
  set_handler(p, "export-tar", "do_export_tar", with_repository(options, do_export_tar));

  add_tar_filter(p);
  p.flag({"--list"}, "output_list", "output verbose list of items (files, dirs, ...)");
  // add_pattern_options runs first, as an argument, and returns the group in which
  // --strip-components is then listed beside the other selection options.
  add_strip_components(p, add_pattern_options(p));
  // The handler calls value() on the location's archive name, so a location without an archive has
  // to be turned away before the handler runs.
  p.positional("location", NArgs::One, "ARCHIVE", "archive to export",
               [](const std::string& text) -> std::any { return location_validator(true)(text); });
  p.positional("tarfile", NArgs::One, "FILE", "output tar file. \"-\" to write to stdout instead.",
               [](const std::string& text) -> std::any { return text; });
  add_paths_argument(p, "paths to extract; patterns are supported", [](const std::string& text) -> std::any { return text; }, "str");
}

// ---------------------------------------------------------------------------
// import-tar

std::unique_ptr<CacheBase> open_cache(Archiver& archiver, const Args& args, CommandContext& ctx) {
  // The lock wait and display settings come from the command line, while the location is the
  // canonical one reported by the repository and not the text the user typed.
  CacheOptions options;
  options.progress = args.flag("progress");
  options.lock_wait = static_cast<double>(archiver.lock_wait);
  options.iec = args.flag("iec");
  options.location = ctx.repository->canonical_location();
  return Cache::open(*ctx.repository, *ctx.key, *ctx.manifest, std::move(options));
}

// Reads tar members one at a time and passes them through a chain: the object processors make
// items, the chunks processor keeps them in order, and the archive stores them. Each link refers
// to the next by reference, so the cache, archive and processors must be declared in this order.
void do_import_tar(Archiver& archiver, Args& args, CommandContext& ctx) {
  // These two settings are stored on the archiver before any member is read, because the status
  // callback below gives print_file_status nothing but the archiver, a status and a path.
  archiver.output_list = args.flag("output_list");
  archiver.output_filter = args.get_opt<std::string>("output_filter");
  // Two clocks are read at the very beginning. The wall-clock time can serve as a date, whereas
  // the steady clock does not jump when the system time is adjusted and so suits measuring
  // durations. Opening the cache is included in both.
  const Instant start = utcnow();
  const auto start_monotonic = std::chrono::steady_clock::now();
  const Location location = command_location(args);
  const bool progress = args.flag("progress");
  const bool iec = args.flag("iec");
  // The same interval goes to the archive and to the chunks processor, so the two work with one
  // setting.
  const double checkpoint_interval = static_cast<double>(args.get_or<long long>("checkpoint_interval", 1800));
  const ChunkerParams chunker_params = args.get_or<ChunkerParams>("chunker_params", CHUNKER_PARAMS);

  const std::string tarfile = args.get<std::string>("tarfile");
  const std::optional<std::string> filter_cmd =
      resolve_tar_filter(args.get_or<std::string>("tar_filter", "auto"), tarfile, /*decompress=*/true);

  // Opened before the archive and destroyed after it, because the archive and the processors keep
  // working with it.
  std::unique_ptr<CacheBase> cache = open_cache(archiver, args, ctx);

  ArchiveOptions archive_options;
  archive_options.checkpoint_interval = checkpoint_interval;
  archive_options.progress = progress;
  archive_options.chunker_params = chunker_params;
  archive_options.start = start;
  archive_options.start_monotonic = start_monotonic;
  archive_options.log_json = archiver.log_json;
  archive_options.iec = iec;
  // Creates the new archive under the given name. It does not become a finished archive until
  // save() is called near the end.
  Archive archive(*ctx.repository, *ctx.key, *ctx.manifest, location.archive().value(), cache.get(),
                  /*create=*/true, archive_options);

  // The last link of the chain: an item arriving here goes straight into the archive.
  AddItem add_to_archive = [&archive](Item& item, bool show_progress, Statistics* stats) {
    archive.add_item(item, show_progress, stats);
  };
  // Receives two callbacks into the archive, one that stores a finished item and one that writes a
  // checkpoint. The processor can thus write a checkpoint in the middle of a long file without
  // knowing the archive class.
  ChunksProcessor chunks_processor(*ctx.key, *cache, *ctx.repository, add_to_archive,
                                   [&archive] { archive.write_checkpoint(); }, checkpoint_interval,
                                   /*rechunkify=*/false);
  // Items made by the object processors take this way through the chunks processor instead of
  // going directly to the archive. Bypassing it could let an item overtake one that is still being
  // processed.
  AddItem add_item = [&chunks_processor](Item& item, bool show_progress, Statistics* stats) {
    chunks_processor.add_item_in_order(item, show_progress, stats);
  };
  // Turns tar members into items. Regular content goes through the chunks processor, finished
  // items through add_item, and the status letters through the callback at the end.
  TarfileObjectProcessors tfo(
      *cache, *ctx.key, add_item, chunks_processor, chunker_params, progress, archiver.log_json, iec,
      [&archiver](const std::string& status, const std::string& path) { print_file_status(archiver, status, path); });

  NamedStream in(tarfile, /*output=*/false);
  // The filter gets the descriptor together with the information whether it may close it. For "-"
  // that is false, so standard input is left alone.
  FilterProcess filter_process(filter_cmd, in.fd(), in.owned(), /*inbound=*/true);
  // Ownership has passed to the filter process. Without this call the descriptor would be closed
  // twice, the second time perhaps hitting an unrelated file that received the same number.
  in.release();
  {
    // The reader has its own block, so that it is gone before the filter process it reads from is
    // closed.
    TarReader reader(filter_process.fd(), args.flag("ignore_zeros"));
    TarMember member;
    // The same member object is filled again on every round, and the content of a member comes
    // from the one stream. process_member therefore has to deal with it before next() is called
    // again.
    while (reader.next(member)) {
      // A warning about reading the member is shown before processing, and one about storing it
      // after. Neither of them ends the import.
      if (!member.warning.empty()) archiver.print_warning("%s: %s", {member.name, member.warning});
      std::optional<std::string> warning;
      tfo.process_member(member, reader.data(), warning);
      if (warning) archiver.print_warning("%s", {*warning});
      // The first Ctrl-C: stop after this member (a long file has written
      // its checkpoint by now; otherwise it is written below).
      if (sig_int) break;
    }
  }
  check_signals();
  if (sig_int) {
    // As with create: what was read stays in a checkpoint archive, and the
    // archive itself is not saved.
    if (sig_int.action_triggered() && !sig_int.action_done()) {
      // Items held back for ordering have to reach the archive first, or the checkpoint would lack
      // members that were already read.
      chunks_processor.flush_items();
      logger().info("checkpoint requested: starting checkpoint creation...");
      archive.write_checkpoint();
      // Marks the request as served, so that it is not handled a second time.
      sig_int.action_completed();
      logger().info("checkpoint requested: finished checkpoint creation!");
    }
    // Leaving by exception skips the save() below, so no archive with the requested name is
    // written after an interruption.
    throw Error("Got Ctrl-C / SIGINT.");
  }
  // A filter that failed may have handed over a stream that only looks
  // complete: nothing is saved then.
  filter_process.close();
  // The last items may still wait in the processor. They must be in the archive before it is
  // saved, and this happens only after the filter has been closed without an error.
  chunks_processor.flush_items();
  if (progress) archive.stats.show_progress(nullptr, /*final=*/true);
  // The object processors count in their own statistics. The sums are merged before saving, so
  // that both the saved archive and the final report see them.
  archive.stats += tfo.stats;
  // A timestamp given by the user is passed on; without one the optional is empty. An absent
  // comment becomes the empty string.
  archive.save(std::nullopt, args.get_or<std::string>("comment", ""), args.get_opt<Instant>("timestamp"));

  // Comes after save(), so statistics are printed only for an archive that was really stored.
  report_saved_archive(ctx, archive, *cache, args.flag("json"), args.flag("stats"));
}

void build_import_tar(Archiver&, ArgumentParser& p, const CommonOptions&) {
  RepositoryOptions options;
  // Importing writes chunks, the archive and the manifest, so it asks for the exclusive lock and
  // declares the WRITE operation.
  options.exclusive = true;
  options.compatibility = std::vector<Operation>{Operation::WRITE};
  // The location wrapper is the outer one, so it gets control before the repository wrapper does.
  set_handler(p, "import-tar", "do_import_tar", with_timestamped_location(with_repository(options, do_import_tar)));

  add_tar_filter(p);
  p.flag({"-s", "--stats"}, "stats", "print statistics for the created archive");
  p.flag({"--list"}, "output_list", "output verbose list of items (files, dirs, ...)");
  // Limits which status letters are displayed; it does not choose which members are imported.
  ArgDef& filter = p.option({"--filter"}, "output_filter", "STATUSCHARS",
                            "only display items with the given status characters");
  filter.action = Action::Highlander;
  p.flag({"--json"}, "json", "output stats as JSON (implies --stats)");
  // Passed unchanged to the tar reader.
  p.flag({"--ignore-zeros"}, "ignore_zeros", "ignore zero-filled blocks in the input tarball");

  // The handler also reads the comment, timestamp, checkpoint interval and chunker parameters,
  // none of which are defined by the lines in this function. It has fallbacks for them, so a
  // renamed key would go unnoticed and the user's value would be ignored.
  add_archive_options(p);

  // Uses the validator for new archives, unlike export-tar, which names an existing one.
  p.positional("location", NArgs::One, "ARCHIVE", "name of archive to create (must be also a valid directory name)",
               [](const std::string& text) -> std::any { return new_archive_location_validator()(text); });
  p.positional("tarfile", NArgs::One, "TARFILE", "input tar file. \"-\" to read from stdin instead.",
               [](const std::string& text) -> std::any { return text; });
}

}  // namespace

// Joins the help texts with build_export_tar, which registers the handler and the options. The
// list of file extensions in the text has to agree with what resolve_tar_filter recognises.
CommandDef export_tar_command() {
  return CommandDef{
      "export-tar",
      "create tarball from archive",
      "Export archive contents as a tarball",
      "This command creates a tarball from an archive.\n\n"
      "When giving '-' as the output FILE, vorn will write a tar stream to standard output.\n\n"
      "By default (``--tar-filter=auto``) vorn will detect whether the FILE should be compressed based on its "
      "file extension and pipe the tarball through an appropriate filter before writing it to FILE:\n\n"
      "- .tar.gz or .tgz: gzip\n"
      "- .tar.bz2 or .tbz: bzip2\n"
      "- .tar.xz or .txz: xz\n"
      "- .tar.zstd or .tar.zst: zstd\n"
      "- .tar.lz4: lz4\n\n"
      "Alternatively, a ``--tar-filter`` program may be explicitly specified. It should read the uncompressed "
      "tar stream from stdin and write a compressed/filtered tar stream to stdout.\n\n"
      "The generated tarball uses the GNU tar format.\n\n"
      "export-tar is a lossy conversion: BSD flags, ACLs, extended attributes (xattrs), atime and ctime are not "
      "exported. Timestamp resolution is limited to whole seconds, not the nanosecond resolution otherwise "
      "supported by vorn.\n\n"
      "A ``--sparse`` option (as found in extract) is not supported.\n\n"
      "If the export fails (for instance the disk is full, or the filter fails), FILE is removed again when it "
      "is a regular file, so that a truncated tarball is not taken for a complete one; the error is reported "
      "and the exit code says the command failed.\n\n"
      "By default the entire archive is extracted but a subset of files and directories can be selected by "
      "passing a list of ``PATHs`` as arguments. The file selection can further be restricted by using the "
      "``--exclude`` option.\n\n"
      "See the output of the \"vorn help patterns\" command for more help on exclude patterns.\n\n"
      "``--progress`` can be slower than no progress display, since it makes one additional pass over the "
      "archive metadata.\n\n"
      "Examples::\n\n"
      "    # A compressed tarball of one archive\n"
      "    $ vorn export-tar /path/to/repo::Monday Monday.tar.gz\n\n"
      "    # Only home/user/Documents, without the leading home/user, to another host\n"
      "    $ vorn export-tar --strip-components 2 /path/to/repo::Monday - home/user/Documents | \\\n"
      "        ssh otherhost 'tar -xf -'",
      build_export_tar,
      false};
}

// The counterpart of the export command. Its filter list names the decompressing form of each
// program, matching the decompress argument set in do_import_tar.
CommandDef import_tar_command() {
  return CommandDef{
      "import-tar",
      "Create a backup archive from a tarball",
      "Create a backup archive from a tarball",
      "This command creates a backup archive from a tarball.\n\n"
      "When giving '-' as path, vorn will read a tar stream from standard input.\n\n"
      "By default (``--tar-filter=auto``) vorn will detect whether the file is compressed based on its file "
      "extension and pipe the file through an appropriate filter:\n\n"
      "- .tar.gz or .tgz: gzip -d\n"
      "- .tar.bz2 or .tbz: bzip2 -d\n"
      "- .tar.xz or .txz: xz -d\n"
      "- .tar.zstd or .tar.zst: zstd -d\n"
      "- .tar.lz4: lz4 -d\n\n"
      "Alternatively, a ``--tar-filter`` program may be explicitly specified. It should read compressed data "
      "from stdin and output an uncompressed tar stream on stdout.\n\n"
      "Most documentation of vorn create applies. Note that this command does not support excluding files.\n\n"
      "A ``--sparse`` option (as found in create) is not supported.\n\n"
      "About tar formats and metadata conservation or loss, please see ``vorn export-tar``.\n\n"
      "import-tar reads POSIX.1-1988 (ustar), POSIX.1-2001 (pax), GNU tar and UNIX V7 tar archives. Member "
      "names are stored without leading \"/\" and \"../\" parts.\n\n"
      "Examples::\n\n"
      "    # Store a tarball as an archive\n"
      "    $ vorn import-tar /path/to/repo::old-server old-server.tar.xz\n\n"
      "    # Copy an archive with recompression through a tar stream\n"
      "    $ vorn export-tar /path/to/repo::Monday - | vorn import-tar -C zstd /path/to/repo::Monday-zstd -",
      build_import_tar,
      false};
}

}  // namespace vorn
