// vorn create: write one new archive from file trees, standard input, a
// list of paths or a command's output.
//
// Order of a run: repository (exclusive lock, opened by the frame unless
// this is a dry run) -> cache -> archive -> walk -> save -> statistics ->
// cache closed -> repository closed. The walk itself lives in
// create_walk.cpp.
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "archive/archive.h"
#include "archive/chunks_processor.h"
#include "archive/file_read_ahead.h"
#include "archive/files_cache_mode.h"
#include "archive/fs_processors.h"
#include "archive/metadata_collector.h"
#include "archive/statistics.h"
#include "archiver/commands.h"
#include "archiver/json_output.h"
#include "archiver/new_archive.h"
#include "archiver/common_options.h"
#include "archiver/create_walk.h"
#include "archiver/pattern_options.h"
#include "archiver/with_repository.h"
#include "chunker.h"
#include "cache/cache.h"
#include "compress.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/fs.h"
#include "helpers/json.h"
#include "helpers/manifest.h"
#include "helpers/process.h"
#include "helpers/parseformat/location.h"
#include "helpers/text.h"
#include "helpers/time.h"
#include "logger.h"
#include "patterns.h"
#include "platform/cpus.h"
#include "platform/identity.h"
#include "repository/interface.h"

namespace vorn {

namespace {

// Builds the create command: its option table, the value parsers behind some options, and the
// handler that runs it. Parsed arguments are turned into walk options first; a dry run needs
// nothing more and stops after the walk. A real run stacks cache, archive, chunk processor and
// object processors, each holding references to the ones before it, and lets the walk drive them
// through a thin adapter. Items come back up the same stack through callbacks and reach the
// archive in walk order. The archive is saved only after the walk has ended, held items are
// flushed and no interrupt is pending.
const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.archiver");
  return l;
}

// ---------------------------------------------------------------------------
// Value types of the options

std::any parse_mode_bits(const std::string& text) {
  // Stays 0 unless stoll succeeds, and then counts the characters it consumed. Comparing it with
  // the text's length rejects trailing junk: "66x" stops at 2 of 3 characters.
  std::size_t pos = 0;
  // Starts out of range so that a failed conversion, which never assigns it, is also refused by
  // the range check below.
  long long v = -1;
  try {
    // Base 8 makes the leading zero optional: "660" and "0660" both give 432 decimal. A digit such
    // as 8 at the start throws, and so does a number too large for long long.
    v = std::stoll(text, &pos, 8);
  } catch (const std::exception&) {
    // Both kinds of stoll failure, no digits and overflow, are folded into the single error thrown
    // below.
    pos = 0;
  }
  // The upper limit 07777 is twelve bits: nine permission bits plus setuid, setgid and sticky.
  // "7777" passes and "10000" is refused.
  if (text.empty() || pos != text.size() || v < 0 || v > 07777)
    throw std::invalid_argument("not an octal permission mode");
  // The std::any must hold exactly a mode_t, because walk_options asks for the value with that
  // type and a std::any does not convert between integer types.
  return static_cast<mode_t>(v);
}

// Turns the typed delimiter into the string the walk splits path lists with. Escapes are evaluated
// first and the result is encoded afterwards, so the emptiness check applies to the final bytes
// and not to what was typed.
std::any parse_paths_delimiter(const std::string& text) {
  std::string delimiter;
  try {
    delimiter = safe_encode(eval_escapes(text));
  } catch (const std::invalid_argument& e) {
    // An invalid_argument from either step is rethrown as an argument error that keeps the
    // original reason. Other exception types pass through unchanged.
    throw ArgumentTypeError(std::string("invalid paths delimiter: ") + e.what());
  }
  // An empty delimiter could not separate one path from the next, so it is refused while parsing,
  // before a run starts.
  if (delimiter.empty()) throw ArgumentTypeError("the paths delimiter must not be empty");
  return delimiter;
}

// The account name for id 0 comes from the system, with "root" used only when the lookup yields
// nothing. The option defaults and the fallbacks in walk_options both call these two helpers,
// which keeps them in agreement.
std::string name_of_uid0() { return platform::uid2user(0).value_or("root"); }
std::string name_of_gid0() { return platform::gid2group(0).value_or("root"); }

// ---------------------------------------------------------------------------
// The command

WalkOptions walk_options(const Args& args) {
  // Collects everything the walk needs into one plain value, so the walk does not have to look at
  // the arguments itself. It is built before the dry-run decision and therefore must not need an
  // open repository.
  WalkOptions o;
  o.dry_run = args.flag("dry_run");
  o.paths = args.get_or<std::vector<std::string>>("paths", {});
  o.content_from_command = args.flag("content_from_command");
  o.paths_from_stdin = args.flag("paths_from_stdin");
  o.paths_from_command = args.flag("paths_from_command");
  // The fallbacks here repeat the defaults registered in build_create. Change both places
  // together, or the help text and the behaviour drift apart.
  o.paths_delimiter = args.get_or<std::string>("paths_delimiter", "\n");
  o.stdin_name = args.get_or<std::string>("stdin_name", "stdin");
  o.stdin_user = args.get_or<std::string>("stdin_user", name_of_uid0());
  o.stdin_group = args.get_or<std::string>("stdin_group", name_of_gid0());
  o.stdin_mode = args.get_or<mode_t>("stdin_mode", 0660);
  o.exclude_caches = args.flag("exclude_caches");
  o.exclude_if_present = args.get_or<std::vector<std::string>>("exclude_if_present", {});
  o.keep_exclude_tags = args.flag("keep_exclude_tags");
  o.exclude_nodump = args.flag("exclude_nodump");
  o.one_file_system = args.flag("one_file_system");
  o.read_special = args.flag("read_special");
  // The backup never stores its own state: the cache directory, and the
  // repository when it is local (also in a dry run, which should show
  // what a backup would store).
  try {
    // create=false matters because looking up what to skip should not bring the directory into
    // being, least of all in a dry run. If the lookup throws, the entry is left out and the run
    // goes on with a debug message.
    o.skip_dirs.push_back(get_cache_dir(/*create=*/false));
  } catch (const std::exception& e) {
    logger().debug("no cache directory to skip: %s", e.what());
  }
  // The location comes from the arguments and not from the repository object, so this works in a
  // dry run too. A remote repository adds no entry, since its path does not name a directory on
  // this machine.
  const Location location = command_location(args);
  if (!location.is_remote()) o.skip_dirs.push_back(location.path());
  // The number of read-ahead threads follows the CPUs this process may use, and is fixed here for
  // the whole walk.
  o.read_ahead_threads = FileReadAhead::threads_for(platform::usable_cpus());
  return o;
}

// Hands the walk's objects to the file-system object processors of the
// archive being written.
class ArchiveProcessors final : public WalkProcessors {
 public:
  // Keeps references only. Both objects must outlive the adapter, which do_create ensures by
  // declaring it after them.
  ArchiveProcessors(FilesystemObjectProcessors& fso, CacheBase& cache) : fso_(fso), cache_(cache) {}

  Status process_file(const std::string& path, int parent_fd, const std::string& name, const struct stat& st,
                      int flags, const std::optional<std::string>& strip_prefix) override {
    // Regular files and pipes are the two kinds that are handed the cache. The other kinds are
    // forwarded without it.
    return fso_.process_file(path, parent_fd, name, st, cache_, flags, strip_prefix);
  }
  Status process_dir(const std::string& path, int parent_fd, const std::string& name, const struct stat& st,
                     const std::optional<std::string>& strip_prefix) override {
    return fso_.process_dir(path, parent_fd, name, st, strip_prefix);
  }
  // Variant for a directory the caller already has open: it takes that directory's own descriptor,
  // where process_dir takes the parent's descriptor and a name.
  Status process_dir_with_fd(const std::string& path, int fd, const struct stat& st,
                             const std::optional<std::string>& strip_prefix) override {
    return fso_.process_dir_with_fd(path, fd, st, strip_prefix);
  }
  Status process_symlink(const std::string& path, int parent_fd, const std::string& name, const struct stat& st,
                         const std::optional<std::string>& strip_prefix) override {
    return fso_.process_symlink(path, parent_fd, name, st, strip_prefix);
  }
  Status process_fifo(const std::string& path, int parent_fd, const std::string& name, const struct stat& st,
                      const std::optional<std::string>& strip_prefix) override {
    return fso_.process_fifo(path, parent_fd, name, st, strip_prefix);
  }
  Status process_dev(const std::string& path, int parent_fd, const std::string& name, const struct stat& st,
                     char dev_type, const std::optional<std::string>& strip_prefix) override {
    return fso_.process_dev(path, parent_fd, name, st, dev_type, strip_prefix);
  }
  void process_pipe(const std::string& path, int fd, mode_t mode, const std::string& user,
                    const std::string& group) override {
    // The wrapper lives just for this call and does not close the descriptor, so closing it
    // remains the caller's business.
    FdInputStream stream(fd);
    fso_.process_pipe(path, cache_, stream, mode, user, group);
  }
  // Only the files cache lets a file go unread.
  bool reads_every_file() const override { return cache_.files_cache_knows_nothing(); }

 private:
  // Reads a pipe (standard input, a command's output) until its end.
  class FdInputStream final : public InputStream {
   public:
    explicit FdInputStream(int fd) : fd_(fd) {}
    // Returns the number of bytes read, which may be less than n because a pipe delivers what it
    // has. Zero means the writer has closed its end, or that n was 0.
    std::size_t read(char* buf, std::size_t n) override {
      // A second Ctrl-C (or SIGTERM) that arrived while we were not blocked
      // here must still stop a long stream at once.
      check_signals();
      // A signal can interrupt a blocked read with EINTR. The read is then repeated, so that an
      // interruption is not mistaken for a failed stream.
      const ssize_t got = retry_on_eintr([&] { return ::read(fd_, buf, n); });
      // This test has to come before the cast: -1 converted to size_t would look like an enormous
      // successful read.
      if (got < 0) throw_errno();
      return static_cast<std::size_t>(got);
    }

   private:
    int fd_;
  };

  FilesystemObjectProcessors& fso_;
  CacheBase& cache_;
};

// Translates the arguments into cache options and opens the cache. It dereferences the repository,
// key and manifest of the context, so it may run only after the dry-run branch of do_create has
// returned.
std::unique_ptr<CacheBase> open_cache(Archiver& archiver, const Args& args, CommandContext& ctx) {
  CacheOptions options;
  options.progress = args.flag("progress");
  options.lock_wait = static_cast<double>(archiver.lock_wait);
  options.cache_mode = args.get_or<std::string>("files_cache_mode", FilesCacheMode(FILES_CACHE_MODE_DEFAULT));
  options.iec = args.flag("iec");
  options.consider_part_files = args.flag("consider_part_files");
  // Uses the repository's own canonical form of its location, not the text typed on the command
  // line.
  options.location = ctx.repository->canonical_location();
  // An out-of-date cache is not synchronized with --no-cache-sync: the
  // ad-hoc cache, built from the repository's list of ids, serves instead.
  options.permit_adhoc_cache = args.flag("no_cache_sync");
  return Cache::open(*ctx.repository, *ctx.key, *ctx.manifest, std::move(options));
}

void do_create(Archiver& archiver, Args& args, CommandContext& ctx) {
  // With no patterns given, nothing is added to the matcher and its fallback of true is all it
  // has, so the walk includes what it meets.
  PatternMatcher matcher(/*fallback=*/true);
  if (const auto* patterns = args.get_ptr<std::vector<CmdTuple>>("patterns")) matcher.add_inclexcl(*patterns);

  // These two go onto the archiver because print_file_status, called during the walk, receives the
  // archiver and not the arguments. They must be set before the walk starts.
  archiver.output_list = args.flag("output_list");
  archiver.output_filter = args.get_opt<std::string>("output_filter");
  // Two clocks are read side by side: wall time can be recorded as a date, while the steady clock
  // measures elapsed time without being upset by clock changes. Both are read before the cache is
  // opened, so that work falls inside the measured time.
  const Instant start = utcnow();
  const auto start_monotonic = std::chrono::steady_clock::now();
  const Location location = command_location(args);
  logger().info("Creating archive at \"%s\"", location.processed());

  WalkOptions walk = walk_options(args);
  if (walk.dry_run) {
    // The null processors leave the walk with nothing to store through. Returning here also keeps
    // a dry run away from the context's repository, key and manifest, which are first used below.
    CreateWalk(archiver, matcher, std::move(walk), nullptr).run();
    return;
  }

  const bool progress = args.flag("progress");
  const bool iec = args.flag("iec");
  // Storing atime is opt-in, so the sense is inverted here. The --noatime flag is accepted but not
  // consulted: only --atime changes this value.
  const bool noatime = !args.flag("atime");
  const double checkpoint_interval = static_cast<double>(args.get_or<long long>("checkpoint_interval", 1800));
  // The same parameters go to the archive and to the file-system processors below. They have to
  // agree, since the second cuts the files whose chunks the first records.
  const ChunkerParams chunker_params = args.get_or<ChunkerParams>("chunker_params", CHUNKER_PARAMS);

  // Closed (without committing) when the command ends, whatever the
  // outcome; the archive commits it when it saves.
  std::unique_ptr<CacheBase> cache = open_cache(archiver, args, ctx);

  ArchiveOptions archive_options;
  archive_options.checkpoint_interval = checkpoint_interval;
  archive_options.numeric_ids = args.flag("numeric_ids");
  archive_options.noatime = noatime;
  archive_options.noctime = args.flag("noctime");
  archive_options.nobirthtime = args.flag("nobirthtime");
  archive_options.noflags = args.flag("noflags");
  archive_options.noacls = args.flag("noacls");
  archive_options.noxattrs = args.flag("noxattrs");
  archive_options.progress = progress;
  archive_options.chunker_params = chunker_params;
  archive_options.start = start;
  archive_options.start_monotonic = start_monotonic;
  archive_options.log_json = archiver.log_json;
  archive_options.iec = iec;
  archive_options.consider_part_files = args.flag("consider_part_files");
  // The archive gets a raw pointer to the cache. Locals are destroyed in reverse order, so the
  // cache declared above outlives the archive and all the processors. value() throws if the
  // location has no archive name.
  Archive archive(*ctx.repository, *ctx.key, *ctx.manifest, location.archive().value(), cache.get(),
                  /*create=*/true, archive_options);

  // These seven booleans are positional, so swapping two would still compile. Their order is
  // noatime, noctime, nobirthtime, numeric_ids, noflags, noacls, noxattrs. They repeat settings
  // already placed in archive_options and must stay equal to them.
  MetadataCollector metadata_collector(noatime, args.flag("noctime"), args.flag("nobirthtime"),
                                       args.flag("numeric_ids"), args.flag("noflags"), args.flag("noacls"),
                                       args.flag("noxattrs"));
  // The last stage for an item: this callback puts it into the archive. Only the chunk processor
  // is given it; the file-system processors get the ordering callback defined further down.
  AddItem add_to_archive = [&archive](Item& item, bool show_progress, Statistics* stats) {
    archive.add_item(item, show_progress, stats);
  };
  // Receives two ways back into the archive, one to add items and one to write a checkpoint. Both
  // capture the archive by reference, so it must stay alive as long as this object does.
  ChunksProcessor chunks_processor(*ctx.key, *cache, *ctx.repository, add_to_archive,
                                   [&archive] { archive.write_checkpoint(); }, checkpoint_interval,
                                   /*rechunkify=*/false);
  // Items reach the archive in the walk's order once their chunks are
  // stored (some are still being encrypted when the item is complete).
  AddItem add_item = [&chunks_processor](Item& item, bool show_progress, Statistics* stats) {
    chunks_processor.add_item_in_order(item, show_progress, stats);
  };
  // A finished item travels from here to add_item, then through the chunk processor's ordering,
  // then to add_to_archive and into the archive. Passing add_to_archive here directly would skip
  // the ordering step.
  FilesystemObjectProcessors fso(
      metadata_collector, *cache, *ctx.key, add_item, chunks_processor, chunker_params, progress,
      args.flag("sparse"),
      [&archiver](const std::string& status, const std::string& path) { print_file_status(archiver, status, path); },
      archiver.log_json, iec);
  // Last link of the stack: the walk knows just this interface and reaches the file-system
  // processors and the cache through it.
  ArchiveProcessors processors(fso, *cache);

  // The walk asks the cache about chunks, not the repository: its index
  // is loaded again when the first object is stored.
  ctx.repository->release_index();
  // The options are moved into the walk, so the local variable must not be used after this line.
  CreateWalk(archiver, matcher, std::move(walk), &processors).run();

  // A pending second Ctrl-C or SIGTERM ends the run here, before anything
  // is saved.
  check_signals();
  // Items may still be waiting for their chunks when the walk returns. They have to be pushed into
  // the archive before the checkpoint or the save below, or the end of the tree would be missing.
  chunks_processor.flush_items();
  if (progress) archive.stats.show_progress(nullptr, /*final=*/true);
  // The file-system processors keep their own statistics. They are merged before the save and the
  // final report, both of which work with the archive's totals.
  archive.stats += fso.stats;
  // Reached after a first Ctrl-C, when the walk has returned early but in good order. Both paths
  // through this block end in the throw, so an interrupted run never gets to save().
  if (sig_int) {
    // The archive is valid but incomplete: it is not saved. What was read
    // stays in the checkpoint archive. When the walk met no file data after
    // the signal, the requested checkpoint is still pending: write it now
    // rather than lose the whole run.
    if (sig_int.action_triggered() && !sig_int.action_done()) {
      // If a checkpoint was already written during the walk, the action is marked done and this
      // block is skipped, which avoids writing a second one.
      logger().info("checkpoint requested: starting checkpoint creation...");
      archive.write_checkpoint();
      // Marked as completed only after the write has returned. If writing throws, the request is
      // still recorded as unfulfilled.
      sig_int.action_completed();
      logger().info("checkpoint requested: finished checkpoint creation!");
    }
    // Ending with an error, not a plain return, lets the caller see the run as failed. Unwinding
    // then destroys the processors, the archive and finally the cache, in that order.
    throw Error("Got Ctrl-C / SIGINT.");
  }
  // Without --timestamp the optional stays empty and save() is given no time to override with;
  // without --comment it gets an empty comment.
  archive.save(std::nullopt, args.get_or<std::string>("comment", ""), args.get_opt<Instant>("timestamp"));

  // Runs after the save so that it reports on a stored archive, and inside this function because
  // it still needs the live archive and cache.
  report_saved_archive(ctx, archive, *cache, args.flag("json"), args.flag("stats"));
}

void add_exclusion_options(ArgumentParser& p) {
  // The helper returns the number of the option group it made. Passing that on puts the tag
  // options and --exclude-nodump under the same heading in the help.
  const int group = add_pattern_options(p);

  add_tag_exclusion_options(p, group);
  p.flag({"--exclude-nodump"}, "exclude_nodump", "exclude files flagged NODUMP").group = group;
}

void add_filesystem_options(ArgumentParser& p) {
  const int group = p.add_group("Filesystem options");
  // flag() returns the new definition by reference, so the group can be set in the same statement.
  // An option whose group is not set would be listed outside this section.
  p.flag({"-x", "--one-file-system"}, "one_file_system",
         "stay in the same file system and do not store mount points of other file systems. This might behave "
         "different from your expectations, see the description below.")
      .group = group;
  p.flag({"--numeric-ids"}, "numeric_ids", "only store numeric user and group identifiers").group = group;
  // The deprecated spelling writes to the same destination as --numeric-ids, so the code that
  // reads the value needs to know one name only. --nobsdflags is tied to --noflags in the same
  // way.
  p.flag({"--numeric-owner"}, "numeric_ids", "deprecated, use ``--numeric-ids`` instead").group = group;
  p.flag({"--atime"}, "atime", "do store atime into archive").group = group;
  p.flag({"--noatime"}, "noatime", "do not store atime into archive (the default; has no effect)").group = group;
  p.flag({"--noctime"}, "noctime", "do not store ctime into archive").group = group;
  p.flag({"--nobirthtime"}, "nobirthtime", "do not store birthtime (creation date) into archive").group = group;
  p.flag({"--noflags"}, "noflags", "do not read and store flags (e.g. NODUMP, IMMUTABLE) into archive").group = group;
  p.flag({"--nobsdflags"}, "noflags", "deprecated, use ``--noflags`` instead").group = group;
  p.flag({"--noacls"}, "noacls", "do not read and store ACLs into archive").group = group;
  p.flag({"--noxattrs"}, "noxattrs", "do not read and store xattrs into archive").group = group;
  p.flag({"--sparse"}, "sparse", "detect sparse holes in input (supported only by fixed chunker)").group = group;
  // Bound to a reference, because several fields of this definition are set afterwards. A copy
  // would leave the registered option unchanged.
  ArgDef& files_cache =
      p.option({"--files-cache"}, "files_cache_mode", "MODE",
               "operate files cache in MODE. default: ctime,size,inode",
               [](const std::string& text) -> std::any { return FilesCacheMode(text); }, "FilesCacheMode");
  files_cache.action = Action::Highlander;
  // The default is produced by the same function that parses typed values, so both arrive in the
  // same form and type.
  files_cache.default_value = std::any(FilesCacheMode(FILES_CACHE_MODE_DEFAULT));
  files_cache.group = group;
  p.flag({"--read-special"}, "read_special",
         "open and read block and char device files as well as FIFOs as if they were regular files. Also follows "
         "symlinks pointing to these kinds of files.")
      .group = group;
}

void build_create(Archiver&, ArgumentParser& p, const CommonOptions&) {
  RepositoryOptions options;
  // Names the flag that makes the frame run the handler without opening the repository. do_create
  // relies on this by returning early for the same flag.
  options.fake = std::vector<std::string>{"dry_run"};
  // The run adds an archive and writes to the repository, so it takes the exclusive lock and
  // declares a write operation for the compatibility check.
  options.exclusive = true;
  options.compatibility = std::vector<Operation>{Operation::WRITE};
  // The wrappers nest: the location layer is outermost and gets the arguments first, then the
  // repository layer, and do_create runs innermost with the context that layer supplies.
  set_handler(p, "create", "do_create", with_timestamped_location(with_repository(options, do_create)));

  p.flag({"-n", "--dry-run"}, "dry_run", "do not create a backup archive");
  p.flag({"-s", "--stats"}, "stats", "print statistics for the created archive");
  p.flag({"--list"}, "output_list", "output verbose list of items (files, dirs, ...)");
  ArgDef& filter = p.option({"--filter"}, "output_filter", "STATUSCHARS",
                            "only display items with the given status characters (see description)");
  filter.action = Action::Highlander;
  p.flag({"--json"}, "json",
         "output stats as JSON. Implies ``--stats``.");
  p.flag({"--no-cache-sync"}, "no_cache_sync", "experimental: do not synchronize the cache. Implies not using the "
                                              "files cache.");
  ArgDef& stdin_name = p.option({"--stdin-name"}, "stdin_name", "NAME",
                                "use NAME in archive for stdin data (default: \"stdin\")",
                                [](const std::string& text) -> std::any { return PathSpec(text); }, "PathSpec");
  // The explicit std::string is needed because a bare literal would make the std::any hold a const
  // char*, which does not match the string type walk_options asks for.
  stdin_name.default_value = std::any(std::string("stdin"));
  // Each name is looked up once and used for both the help text and the default, so the help shows
  // exactly what will be stored.
  const std::string user0 = name_of_uid0();
  const std::string group0 = name_of_gid0();
  p.option({"--stdin-user"}, "stdin_user", "USER",
           "set user USER in archive for stdin data (default: \"" + user0 + "\")")
      .default_value = std::any(user0);
  p.option({"--stdin-group"}, "stdin_group", "GROUP",
           "set group GROUP in archive for stdin data (default: \"" + group0 + "\")")
      .default_value = std::any(group0);
  // The cast on the default serves the same purpose as the one in parse_mode_bits: a plain 0660
  // would be stored as an int. The value means read and write for user and group and nothing for
  // others.
  p.option({"--stdin-mode"}, "stdin_mode", "M", "set mode to M in archive for stdin data (default: 0660)",
           parse_mode_bits, "octal")
      .default_value = std::any(static_cast<mode_t>(0660));
  p.flag({"--content-from-command"}, "content_from_command",
         "interpret PATH as command and store its stdout. See also section Reading from stdin below.");
  p.flag({"--paths-from-stdin"}, "paths_from_stdin",
         "read DELIM-separated list of paths to backup from stdin. All control is external: it will back up all "
         "files given - no more, no less.");
  p.flag({"--paths-from-command"}, "paths_from_command",
         "interpret PATH as command and treat its output as ``--paths-from-stdin``");
  // The default holds a real newline character, ready for splitting. Text typed by the user gets
  // there by way of parse_paths_delimiter.
  p.option({"--paths-delimiter"}, "paths_delimiter", "DELIM",
           "set path delimiter for ``--paths-from-stdin`` and ``--paths-from-command`` (default: \\n) ",
           parse_paths_delimiter, "str")
      .default_value = std::any(std::string("\n"));

  add_exclusion_options(p);
  add_filesystem_options(p);
  add_archive_options(p);

  // Registered before the paths, so the first positional word is the archive and the remaining
  // ones are paths. The validator checks the name while parsing, before any lock is taken or the
  // cache is opened.
  p.positional("location", NArgs::One, "ARCHIVE", "name of archive to create (must be also a valid directory name)",
               [](const std::string& text) -> std::any { return new_archive_location_validator()(text); });
  add_paths_argument(p, "paths to archive", [](const std::string& text) -> std::any { return PathSpec(text); }, "PathSpec");
}

}  // namespace

// The one function here visible outside the file. It pairs the command's name and help texts with
// build_create, which fills in the options when it is called. The status letters, option names and
// interrupt behaviour described in the long text are not derived from the code, so a change to
// either has to be carried over by hand.
CommandDef create_command() {
  return CommandDef{
      "create",
      "create backup",
      "Create new archive",
      "This command creates a backup archive containing all files found while recursively traversing all paths "
      "specified. Paths are added to the archive as they are given, that means if relative paths are desired, "
      "the command has to be run from the correct directory.\n\n"
      "A path written as /srv/./data is stored below the part before \"/./\": the archive then holds data and "
      "its contents, without /srv.\n\n"
      "When giving '-' as path, vorn will read data from standard input and create a file 'stdin' in the "
      "created archive from that data. In some cases it's more appropriate to use --content-from-command, "
      "however. See section Reading from stdin below for details.\n\n"
      "The archive will consume almost no disk space for files or parts of files that have already been stored "
      "in other archives.\n\n"
      "The archive name needs to be unique. It must not end in '.checkpoint' or '.checkpoint.N' (with N being a "
      "number), because these names are used for checkpoints and treated in special ways.\n\n"

      "In the archive name, you may use the placeholders described by :ref:`vorn_placeholders`, e.g. "
      "{hostname}-{now}.\n\n"
      "Examples::\n\n"
      "    # Back up ~/Documents into an archive named Monday\n"
      "    $ vorn create /path/to/repo::Monday ~/Documents\n\n"
      "    # The same with statistics and a list of what changed (A, M) or failed (E)\n"
      "    $ vorn create --stats --list --filter=AME /path/to/repo::{hostname}-{now} ~/Documents\n\n"
      "    # Back up the whole system, without caches, temporary files and other file systems\n"
      "    $ vorn create --one-file-system --exclude-caches -e '/home/*/.cache/*' -e /var/tmp \\\n"
      "        /path/to/repo::root-{now} /\n\n"
      "    # Stronger (slower) compression\n"
      "    $ vorn create --compression zstd,10 /path/to/repo::{hostname}-{now} ~\n\n"
      "    # A database dump from standard input, and the same with the command run by vorn\n"
      "    $ pg_dump mydb | vorn create --stdin-name mydb.sql /path/to/repo::mydb-{now} -\n"
      "    $ vorn create --content-from-command /path/to/repo::mydb-{now} -- pg_dump mydb\n\n"
      "    # See what would be backed up, without backing anything up\n"
      "    $ vorn create --dry-run --list /path/to/repo::test ~/Documents\n\n"
      "Backup speed is increased by not reprocessing files that are already part of existing archives and "
      "weren't modified. The detection of unmodified files is done by comparing multiple file metadata values "
      "with what we have in the files cache (see --files-cache).\n\n"
      "The first Ctrl-C (SIGINT) writes a checkpoint at the next opportunity and stops the backup; the archive "
      "is then not saved, but the checkpoint archive remains. A second Ctrl-C stops at once.\n\n"
      "Item flags\n\n"
      "--list outputs a list of all files, directories and other file system items it considered (no matter "
      "whether they had content changes or not). For each item, it prefixes a single-letter flag that "
      "indicates type and/or status of the item.\n\n"
      "If you are interested only in a subset of that output, you can give e.g. --filter=AME and it will only "
      "show regular files with A, M or E status (see below).\n\n"
      "A uppercase character represents the status of a regular file relative to the \"files\" cache (not "
      "relative to the repo -- this is an issue if the files cache is not used). Metadata is stored in any case "
      "and for 'A' and 'M' also new data chunks are stored. For 'U' all data chunks refer to already existing "
      "chunks.\n\n"
      "- 'A' = regular file, added (see also :ref:`a_status_oddity` in the FAQ)\n"
      "- 'M' = regular file, modified\n"
      "- 'U' = regular file, unchanged\n"
      "- 'C' = regular file, it changed while we backed it up\n"
      "- 'E' = regular file, an error happened while accessing/reading *this* file\n\n"
      "A lowercase character means a file type other than a regular file, vorn usually just stores their "
      "metadata:\n\n"
      "- 'd' = directory\n"
      "- 'b' = block device\n"
      "- 'c' = char device\n"
      "- 'h' = regular file, hard link (to already seen inodes)\n"
      "- 's' = symlink\n"
      "- 'f' = fifo\n\n"
      "Other flags used include:\n\n"
      "- 'i' = backup data was read from standard input (stdin)\n"
      "- '-' = dry run, item was *not* backed up\n"
      "- 'x' = excluded, item was *not* backed up\n"
      "- '?' = missing status code (if you see this, please file a bug report!)\n\n"
      "Reading from stdin\n\n"
      "There are two methods to read from stdin. Either specify - as path and pipe directly to vorn, or use "
      "--content-from-command to have vorn execute a command and store its standard output (the command's "
      "exit status is then checked, and a failing command makes the backup fail).\n\n"
      "With --paths-from-stdin or --paths-from-command, vorn reads a list of paths (separated by "
      "--paths-delimiter) and backs up exactly these objects, without recursing into directories and without "
      "applying patterns or tags.",
      build_create,
      false};
}

}  // namespace vorn
