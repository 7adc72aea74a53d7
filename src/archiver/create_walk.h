// The file-system side of `vorn create`: the walk over the recursion roots
// with its exclusion rules (patterns, tags, NODUMP, device restriction,
// strip prefixes), the dispatcher that picks a processor per object type,
// the three input modes (roots, a list of paths from standard input or a
// command, the output of a command as one file), and the status letter
// printed per item.
//
// The walk does not know archives or caches: it hands every object to a
// WalkProcessors (the file-system object processors of a real backup) or,
// in a dry run, to nothing at all, printing "-" where an object would have
// been processed. Exclusions (patterns, tags, NODUMP, the part of a root
// above its strip prefix, which gets "x") are decided the same way in both
// cases, so a dry run shows what a backup would store; only objects that
// cannot be stored at all (sockets) still get "-" in a dry run.
//
// In a backup whose processors read every file (a first backup: the files
// cache knows nothing), the walk reads the next small regular files of the
// directory it walks ahead on worker threads (FileReadAhead) so that their
// reads overlap. This warms the page cache and nothing else: the walk
// takes every status, makes every decision and hands every object over
// exactly as without it, in the same order, so items, messages and exit
// codes are the same for a tree that does not change, and a tree that
// changes meanwhile is met as by the one-threaded walk. The look-ahead
// only queries: patterns without counting matches, lstat; it never opens
// anything the walk will not read (excluded, not regular by lstat, a later
// hard link, above the strip prefix, a skipped inode).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fsio.h"

namespace vorn {

class Archiver;
class FileReadAhead;
class PatternMatcher;

// What the walk hands objects to. Every operation may throw a BackupError
// (the walk turns it into a warning and the status "E"); any other error
// ends the command. The returned letter is still to be printed by the walk;
// nothing means the processor printed it already (or there is none).
class WalkProcessors {
 public:
  using Status = std::optional<std::string>;
  virtual ~WalkProcessors() = default;

  // A regular file, or a device or FIFO read as data (`flags` then
  // flags_special or flags_special_follow). `parent_fd` >= 0 with a
  // non-empty `name`: open relative to that directory.
  virtual Status process_file(const std::string& path, int parent_fd, const std::string& name,
                              const struct stat& st, int flags, const std::optional<std::string>& strip_prefix) = 0;
  virtual Status process_dir(const std::string& path, int parent_fd, const std::string& name, const struct stat& st,
                             const std::optional<std::string>& strip_prefix) = 0;
  // A directory the walk has open already (`fd` stays owned by the walk).
  virtual Status process_dir_with_fd(const std::string& path, int fd, const struct stat& st,
                                     const std::optional<std::string>& strip_prefix) = 0;
  virtual Status process_symlink(const std::string& path, int parent_fd, const std::string& name,
                                 const struct stat& st, const std::optional<std::string>& strip_prefix) = 0;
  virtual Status process_fifo(const std::string& path, int parent_fd, const std::string& name, const struct stat& st,
                              const std::optional<std::string>& strip_prefix) = 0;
  // `dev_type` is 'c' or 'b'.
  virtual Status process_dev(const std::string& path, int parent_fd, const std::string& name, const struct stat& st,
                             char dev_type, const std::optional<std::string>& strip_prefix) = 0;
  // A byte stream (standard input or a command's output) read from `fd`
  // (owned by the caller) until its end, stored as one regular file named
  // `path` with the given permission bits and owner names. Prints "i"
  // itself. Throws Error for an unknown user or group.
  virtual void process_pipe(const std::string& path, int fd, mode_t mode, const std::string& user,
                            const std::string& group) = 0;
  // Whether process_file reads the contents of every regular file it is
  // given, except later names of a file with several hard links (nothing
  // lets it skip one, as the files cache does for a file it knows
  // unchanged): the walk may then read the next small files ahead. Asked
  // once, before the walk; false when unsure.
  virtual bool reads_every_file() const { return false; }
};

struct WalkOptions {
  bool dry_run = false;
  // Recursion roots ("-" = standard input), or the command and its
  // arguments for the two command input modes.
  std::vector<std::string> paths;

  bool content_from_command = false;
  bool paths_from_stdin = false;
  bool paths_from_command = false;
  // The separator of a list of paths, as bytes (not empty).
  std::string paths_delimiter = "\n";

  // The item made from standard input or a command's output.
  std::string stdin_name = "stdin";
  std::string stdin_user;
  std::string stdin_group;
  mode_t stdin_mode = 0660;

  bool exclude_caches = false;
  std::vector<std::string> exclude_if_present;
  bool keep_exclude_tags = false;
  bool exclude_nodump = false;
  bool one_file_system = false;
  bool read_special = false;

  // Directories never entered (nor stored) because the backup writes
  // them: the cache directory and, for a local repository, the repository.
  std::vector<std::string> skip_dirs;
  // Worker threads that read the next small regular files of a directory
  // ahead while the walk processes the current one (0: none). Used only
  // when the processors read every file (WalkProcessors::reads_every_file)
  // and NODUMP flags are not looked at (reading them means opening the
  // file, which the look-ahead does not do). The walk's results are the
  // same with any number; only the time it waits for the disk changes.
  std::size_t read_ahead_threads = 0;
};

// (inode, device) of an object.
using InodeKey = std::pair<ino_t, dev_t>;

// Prints one status line, when --list is on, a status is given and
// --filter is absent or contains it: with --log-json the line
// {"type": "file_status", "status": LETTER, "path": PATH} on standard
// error, else "LETTER PATH" at INFO on "vorn.output.list". Undecodable
// bytes of the path are shown as "?".
void print_file_status(const Archiver& archiver, const std::optional<std::string>& status, std::string_view path);

// Reads a separated list: `read` fills the buffer with up to `size` bytes
// and returns how many (0 = end of input; it throws to fail). Every
// separator ends an entry; entries are handed to `yield` as soon as they
// are complete, empty ones included; text after the last separator is
// handed over when it is not empty. Entries are not trimmed. Reads in
// pieces of `piece` bytes; `separator` must not be empty
// (std::invalid_argument). With `max_entry`, an entry longer than that many
// bytes fails with Error instead of growing without bound. Splitting the bytes at the separator's bytes is
// the same as splitting the decoded text at the separator (UTF-8 is
// self-synchronizing), so entries keep their exact bytes.
void iter_separated(const std::function<std::size_t(char* buffer, std::size_t size)>& read,
                    std::string_view separator, const std::function<void(std::string entry)>& yield,
                    std::size_t piece = 4096, std::optional<std::size_t> max_entry = std::nullopt);

// The longest entry accepted in a list of paths: far beyond any path the
// system can open, small enough to stop a stream without separators early.
inline constexpr std::size_t MAX_LISTED_PATH = 1 << 20;

// The walk of one create run (create_inner without the saving at its
// end). `processors` is null for a dry run. `matcher` must outlive the
// walk.
class CreateWalk {
 public:
  CreateWalk(Archiver& archiver, PatternMatcher& matcher, WalkOptions options, WalkProcessors* processors);
  ~CreateWalk();
  CreateWalk(const CreateWalk&) = delete;
  CreateWalk& operator=(const CreateWalk&) = delete;

  // Runs the input mode chosen by the options. Throws CommandError when a
  // content or path command cannot be started or exits with a status other
  // than 0, Error when stream input fails while being read, and what the
  // processors throw besides backup errors. Signals: SIGTERM and SIGHUP
  // surface as their exceptions at the walk's safe points.
  void run();

 private:
  using Status = WalkProcessors::Status;

  void content_from_command();
  void paths_from_list();
  void roots();
  void stdin_pipe();

  void rec_walk(const std::string& path, int parent_fd, const std::string& name,
                const std::optional<dev_t>& restrict_dev, const std::optional<std::string>& strip_prefix);
  // Walks the entries of the directory `path`, open as `fd`.
  void walk_entries(const std::string& path, int fd, const std::vector<platform::DirEntry>& entries,
                    const std::optional<dev_t>& restrict_dev, const std::optional<std::string>& strip_prefix);
  struct Planned;
  // What the look-ahead learns about an entry before the walk gets there.
  Planned plan_entry(const std::string& path, int fd, const platform::DirEntry& entry,
                     const std::optional<std::string>& strip_prefix, bool& stop);
  Status process_any(const std::string& path, int parent_fd, const std::string& name, const struct stat& st,
                     const std::optional<std::string>& strip_prefix);
  Status dir_with_fd(const std::string& path, int fd, const struct stat& st,
                     const std::optional<std::string>& strip_prefix);
  // Reports a BackupError of `path` (warning), "C" as FileChangedWarning,
  // and prints the status.
  void finish_item(const std::string& path, const Status& status);

  Archiver& archiver_;
  PatternMatcher& matcher_;
  // Reads the next small files ahead (absent: no look-ahead in this run).
  std::unique_ptr<FileReadAhead> read_ahead_;
  std::u32string peek_scratch_;
  WalkOptions options_;
  WalkProcessors* processors_;
  // Whether an earlier root already covered `path` (status `st`): a
  // directory whose entries were walked, or an object in such a directory.
  bool covered_by_earlier_root(const std::string& path, const struct stat& st) const;

  // Whether `name` in the directory `parent_fd` (or, for a root, the path
  // itself; status `st`) is the directory entry of a non-directory root
  // stored earlier. Another hard link of that file is a different entry and
  // is stored (as a link to the root's item).
  bool is_earlier_root_entry(const std::string& path, int parent_fd, const std::string& name,
                             const struct stat& st) const;

  // Directories never entered again (the cache, the repository, directory
  // roots already walked).
  std::set<InodeKey> skip_inodes_;
  // Non-directory roots already walked, by their object, with the directory
  // entries (directory identity, name) they were given by. A hard-linked
  // file has several entries; only the one given as a root is skipped.
  std::map<InodeKey, std::set<std::pair<InodeKey, std::string>>> root_entries_;
  // Directories whose entries an earlier root walked (kept only while more
  // roots follow).
  std::set<InodeKey> entered_dirs_;
  bool record_entered_ = false;
};

}  // namespace vorn
