// vorn mount / vorn umount: an archive, or every archive of a repository,
// as a read-only FUSE file system.
//
// Order of a mount: FUSE interface and mount point checked -> repository
// (shared lock), manifest and key -> item tree built (archive directories
// of a repository mount stay pending until entered) -> libfuse session
// mounted -> unless in the foreground, the process goes to the background
// (for a local repository with a start-up handshake, moving the lock to
// the background process) -> requests served until unmounted.
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archiver/archive_filters.h"
#include "archiver/archiver.h"
#include "archiver/commands.h"
#include "archiver/common_options.h"
#include "archiver/pattern_options.h"
#include "archiver/with_repository.h"
#include "archive/extract.h"
#include "crypto/key.h"
#include "fuse/fuse_backend.h"
#include "fuse/fuse_impl.h"
#include "fuse/fuse_operations.h"
#include "fuse/item_cache.h"
#include "fuse/mount_options.h"
#include "helpers/errors.h"
#include "helpers/fs.h"
#include "helpers/manifest.h"
#include "helpers/parseformat/location.h"
#include "helpers/process.h"
#include "logger.h"
#include "patterns.h"
#include "repository/interface.h"
#include "repository/repository.h"
#include "remote/cache.h"

namespace vorn {

namespace {

// Mounts archives through FUSE and unmounts them again. do_mount checks what can be checked
// without a repository and then runs do_mount_opened inside with_repository; that function builds
// a chain in which FuseOperations serves requests from a FuseBackend, which reads metadata through
// an ItemCache and an ObjectCache. The whole chain consists of locals joined by references and
// pointers, so it stays valid only while do_mount_opened is running, and the call that serves
// requests is its last step. Unmounting needs the mount point alone and opens no repository.
const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.archiver");
  return l;
}

// A second logger under the name "vorn.fuse", so that the message about moving the lock can be
// switched on together with other FUSE messages and apart from those of the archiver. Like the
// logger above, it is created on first use.
const LoggerHandle& fuse_logger() {
  static const LoggerHandle l = create_logger("vorn.fuse");
  return l;
}

// Seconds the foreground process waits for the background one to start.
constexpr double DAEMONIZE_TIMEOUT = 5;

// The tests are ordered: st is filled in only if stat succeeds, so the short circuit keeps the
// mode from being read after a failure. A symbolic link to a directory is accepted, because stat
// follows it. Access is judged by the real user id, and a directory lacking one of read, write or
// search permission is refused.
void check_mountpoint(const std::string& mountpoint) {
  struct stat st {};
  if (::stat(mountpoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      ::access(mountpoint.c_str(), R_OK | W_OK | X_OK) != 0)
    throw RTError(mountpoint + ": Mount point must be a writable directory");
}

// Declaration order is part of the design here. Each object refers to ones declared above it, and
// destruction runs in reverse, so the operations go first, then the backend, the item cache, the
// matcher and finally the object cache. Moving a declaration below its user would leave a dangling
// reference during the mount or its teardown.
void do_mount_opened(Archiver&, Args& args, CommandContext& ctx) {
  const Location location = command_location(args);
  const std::string mountpoint = args.get<std::string>("mountpoint");
  const bool foreground = args.flag("foreground");
  RepositoryInterface& repository = *ctx.repository;
  KeyBase& key = *ctx.key;

  // Metadata (the item-stream chunks) is read through the decrypting
  // object cache, which keeps what a remote repository sent on the
  // client's disk for the lifetime of the mount.
  ObjectCacheOptions cache_options;
  // The cache keeps a pointer to the key from the context, which with_repository holds for as long
  // as this handler runs.
  cache_options.decrypted_cache = &key;
  std::unique_ptr<ObjectCache> object_cache = cache_if_remote(repository, cache_options);
  ItemCache::Fetch fetch = [&object_cache](const std::string& id) { return object_cache->get(id).data; };
  // Returns a function that yields one decrypted object per call and nothing once the stream has
  // ended. For two ids, two calls give data and the third gives nullopt. The stream sits in a
  // shared_ptr because std::function must be able to copy its callable, and because the stream has
  // to live on after this lambda has returned.
  ItemCache::FetchMany fetch_many = [&object_cache](std::vector<std::string> ids) {
    std::shared_ptr<CachedObjectStream> stream = object_cache->get_many(std::move(ids));
    return std::function<std::optional<std::string>()>([stream]() -> std::optional<std::string> {
      std::optional<CachedObject> object = stream->next();
      if (!object) return std::nullopt;
      return std::move(object->data);
    });
  };

  logger().info("Mounting filesystem");
  // Parsed before the tree is built and the file system mounted, so that a bad option string ends
  // the command without leaving a mount behind.
  const MountOptions mount_options = parse_mount_options(args.get_or<std::string>("options", ""));
  MountSettings settings;
  settings.allow_damaged_files = mount_options.allow_damaged_files;
  settings.versions = mount_options.versions;
  // The forced ids and the umask come from the -o string; the defaults below are the real ids of
  // the user who mounts. They are separate settings so that the backend can tell an owner imposed
  // on every file from a fallback.
  settings.uid_forced = mount_options.uid;
  settings.gid_forced = mount_options.gid;
  settings.umask = mount_options.umask;
  settings.default_uid = static_cast<std::int64_t>(::getuid());
  settings.default_gid = static_cast<std::int64_t>(::getgid());
  settings.numeric_ids = args.flag("numeric_ids");

  const std::vector<CmdTuple> patterns = args.get_or<std::vector<CmdTuple>>("patterns", {});
  const std::vector<std::string> paths = args.get_or<std::vector<std::string>>("paths", {});
  PatternMatcher matcher = build_matcher(patterns, paths);
  MountSelection selection;
  // Only a pointer is stored, so the matcher must stay in place until the backend is gone.
  selection.matcher = &matcher;
  selection.strip_components = static_cast<int>(args.get_or<long long>("strip_components", 0));
  selection.consider_part_files = args.flag("consider_part_files");

  ItemCache items(fetch, fetch_many);
  FuseBackend backend(repository, key, *ctx.manifest, items, settings, selection);
  std::vector<ArchiveInfo> archives;
  // When the location names an archive, the list stays empty and the archive filter options have
  // no effect. Otherwise the filters choose which archives appear in the tree, and build_tree
  // receives an empty optional as its first argument.
  if (!location.archive()) archives = ctx.manifest->archives().list_considering(args);
  backend.build_tree(location.archive(), archives);

  FuseOperations operations(backend, repository, key, [&object_cache] { object_cache->log_instrumentation(); });
  // Mounting comes before going to the background, so a failure is still reported by the process
  // the user started, on its terminal and in its exit status.
  operations.mount(mountpoint, mount_options.fuse_options);
  if (!foreground) {
    if (repository.is_remote()) {
      daemonize();
    } else {
      auto* local = dynamic_cast<Repository*>(&repository);
      // The lock is recorded under the identity of the process that took it, and going to the
      // background changes that identity. Without the migration, the lock would name a process
      // that has ended and could be taken for stale while the mount still reads the repository.
      // The callback gets both identities for this exchange.
      daemonizing(DAEMONIZE_TIMEOUT, [local](const platform::ProcessId& old_id, const platform::ProcessId& new_id) {
        fuse_logger().debug("fuse: mount local repo, going to background: migrating lock.");
        if (local) local->migrate_lock(old_id, new_id);
      });
    }
  }
  // Blocks until the file system is unmounted. Everything declared above must exist for that long,
  // which is why this is the last statement.
  operations.run(foreground);
}

// The checks that need no repository come first, so a missing FUSE interface or an unusable mount
// point is reported before a lock is taken or a passphrase asked for. This is also why the handler
// calls with_repository itself and is not wrapped in it at registration.
void do_mount(Archiver& archiver, Args& args) {
  std::optional<std::string> impl = fuse_impl();
  if (!impl) throw RTError("vorn mount not available: no FUSE support, VORN_FUSE_IMPL=" + fuse_impl_setting() + ".");
  check_mountpoint(args.get<std::string>("mountpoint"));
  RepositoryOptions options;
  options.compatibility = std::vector<Operation>{Operation::READ};
  // with_repository returns a handler, which is called at once with the same arguments. It returns
  // only when the mount has ended, or, for the process that was started, when it has handed over
  // to the background.
  with_repository(options, do_mount_opened)(archiver, args);
}

void do_umount(Archiver&, Args& args) { umount(args.get<std::string>("mountpoint")); }

// The option is placed in the group that add_pattern_options returned, so the help lists it beside
// the patterns it works with.
void add_strip_components(ArgumentParser& p, int group) {
  ArgDef& strip = p.option({"--strip-components"}, "strip_components", "NUMBER",
                           "Remove the specified number of leading path elements. Paths with fewer elements will be "
                           "silently skipped.",
                           [](const std::string& text) -> std::any {
                             // convert_int delivers its number as a long long inside std::any, and
                             // the cast must name exactly that type or it throws bad_any_cast. "2"
                             // passes and is returned unchanged; "-1" converts too, but is then
                             // refused as a negative number.
                             std::any v = convert_int(text);
                             if (std::any_cast<long long>(v) < 0) throw std::invalid_argument("negative number");
                             return v;
                           },
                           "int");
  // Written as 0LL so that the default has the same type as a converted value. A plain 0 would
  // store an int, which do_mount_opened does not ask for.
  strip.default_value = std::any(0LL);
  strip.group = group;
}

void build_mount(Archiver&, ArgumentParser& p, const CommonOptions&) {
  set_handler(p, "mount", "do_mount", do_mount);
  add_consider_checkpoints_option(p);
  p.positional("location", NArgs::One, "REPOSITORY_OR_ARCHIVE", "repository or archive to mount",
               [](const std::string& text) -> std::any { return location_validator()(text); });
  p.positional("mountpoint", NArgs::One, "MOUNTPOINT", "where to mount filesystem");
  p.flag({"-f", "--foreground"}, "foreground", "stay in foreground, do not daemonize");
  ArgDef& o = p.option({"-o"}, "options", "OPTIONS", "Extra mount options");
  o.action = Action::Highlander;
  p.flag({"--numeric-ids"}, "numeric_ids", "use numeric user and group identifiers from archive(s)");
  // Stores under the same name as the option above, so the handler has to look at one flag only
  // and old command lines keep working.
  p.flag({"--numeric-owner"}, "numeric_ids", "deprecated, use ``--numeric-ids`` instead");
  add_archive_filter_options(p);
  // Must run before add_strip_components, which needs the number of the group created here.
  const int group = add_pattern_options(p);
  add_strip_components(p, group);
  add_paths_argument(p, "paths to extract; patterns are supported",
                     [](const std::string& text) -> std::any { return text; }, "str");
}

}  // namespace

CommandDef mount_command() {
  return CommandDef{
      "mount",
      "mount repository",
      "Mount archive or an entire repository as a FUSE filesystem",
      "This command mounts an archive as a FUSE filesystem. This can be useful for browsing an archive or "
      "restoring individual files. When restoring, take into account that the current FUSE implementation does "
      "not support special fs flags and ACLs.\n\n"
      "Unless the ``--foreground`` option is given the command will run in the background until the filesystem "
      "is ``umounted``.\n\n"
      "The command ``vornfs`` provides a wrapper for ``vorn mount``. This can also be used in scripts.\n\n"
      "Without a ``--strip-components`` or PATHs, the whole archive is shown; with them, the items are selected "
      "and shortened exactly as ``vorn extract`` selects and shortens them.\n\n"
      "The mounted file system is read-only: nothing is ever written to the repository.\n\n"
      "Mounting a whole repository shows one directory per archive (checkpoint archives only with "
      "``--consider-checkpoints``), each loaded when first entered. Its modification time is the archive's "
      "start time.\n\n"
      "Additional mount options supported by vorn:\n\n"
      "- versions: when used with a repository mount, this gives a merged, versioned view of the files in the "
      "archives. EXPERIMENTAL, layout may change in future.\n"
      "- allow_damaged_files: by default damaged files (where missing chunks were replaced with runs of zeros "
      "by ``vorn check --repair``) are not readable and return EIO (I/O error). Set this option to read such "
      "files.\n"
      "- ignore_permissions: for security reasons the \"default_permissions\" mount option is internally "
      "enforced by vorn. \"ignore_permissions\" can be given to not enforce \"default_permissions\".\n"
      "- uid=N, gid=N: show every file and directory as owned by this user id / group id (decimal, or with a "
      "prefix such as 0x).\n"
      "- umask=M: clear these (octal) permission bits from every file and directory, e.g. umask=077.\n\n"
      "The environment variable ``VORN_MOUNT_DATA_CACHE_ENTRIES`` sets how many decrypted data "
      "chunks are kept in memory (default: the number of CPUs).\n\n"
      "``VORN_FUSE_IMPL`` selects the FUSE interface: a comma-separated list out of \"libfuse3\", \"libfuse2\" "
      "and \"none\", tried in order (default: \"libfuse3,libfuse2\").\n\n"
      "When the daemonized process receives a signal or crashes, it does not unmount. Unmounting in these "
      "cases could cause an active rsync or similar process to unintentionally delete data.\n\n"
      "When running in the foreground ^C/SIGINT unmounts cleanly, but other signals or crashes do not.\n\n"
      "SIGUSR1 makes the mount process log statistics about its caches at debug level.\n\n"
      "Examples::\n\n"
      "    # Mount one archive, copy a file out of it, unmount\n"
      "    $ vorn mount /path/to/repo::Monday /mnt/backup\n"
      "    $ cp /mnt/backup/home/user/notes.txt ~/notes.txt\n"
      "    $ vorn umount /mnt/backup\n\n"
      "    # All archives, each file shown as a directory of its versions\n"
      "    $ vorn mount -o versions /path/to/repo /mnt/backup\n\n"
      "    # In /etc/fstab (the program name vornfs takes the mount command line)\n"
      "    /path/to/repo /mnt/backup fuse.vornfs defaults,noauto 0 0\n\n"
      "A mount from the file-system table runs without a terminal: the passphrase must come from "
      "``VORN_PASSCOMMAND`` or another of the passphrase variables.",
      build_mount,
      false};
}

CommandDef umount_command() {
  return CommandDef{
      "umount",
      "umount repository",
      "un-mount the FUSE filesystem",
      "This command un-mounts a FUSE filesystem that was mounted with ``vorn mount``.\n\n"
      "This is a convenience wrapper that just calls the platform-specific shell command - usually this is "
      "either umount or fusermount -u. Its exit status becomes the exit status of vorn.\n\n"
      "Example::\n\n"
      "    $ vorn umount /mnt/backup",
      [](Archiver&, ArgumentParser& p, const CommonOptions&) {
        // Registered without with_repository: the command has only a mount point to go by, and so
        // needs neither a repository nor its key.
        set_handler(p, "umount", "do_umount", do_umount);
        p.positional("mountpoint", NArgs::One, "MOUNTPOINT", "mountpoint of the filesystem to umount");
      },
      false};
}

}  // namespace vorn
