// Turning one file-system object (regular file, directory, symbolic link,
// device, FIFO) or a byte stream (standard input, a command's output) into
// an item record of the archive being written.
//
// The backup walk (the create command) decides which processor handles an
// object and hands over the object's path, its status taken by name
// without following symbolic links, and, where it has them, the parent
// directory's open handle and the object's name in it (the object is then
// opened relative to the handle, which is immune to renamed parents).
//
// Every processor:
//  - with a strip prefix (the part of a recursion root before "/./"), stores
//    nothing for the directories above the prefix and returns "x"; below
//    it, the prefix is removed from the stored path;
//  - stores the path made safe (no leading "/" or "../");
//  - for hard-link candidates (regular files, devices, FIFOs) with more than
//    one link, refers a later name of an already stored inode to the first
//    stored path (`source`, status "h") instead of storing it again;
//  - opens the object where that is safe and checks that it is still the
//    object the walk saw (type and inode), else BackupRaceConditionError;
//  - reads the metadata (MetadataCollector) and, for file contents, the data
//    as chunks (ChunksProcessor);
//  - adds the item to the archive only when all of this succeeded: a
//    failure throws a BackupError (backup_io.h), which the command reports
//    as a warning with status "E", and nothing of the item is stored (part
//    files of a long file excepted).
// and returns the status letter the caller still has to print, or nothing
// when the processor printed it already (process_file prints "A", "M" or
// "U" before it reads the file, so the letter shows while a long file is
// being read).
//
// Single-threaded; one object lives for one backup run.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "archive/chunks_processor.h"
#include "archive/metadata_collector.h"
#include "archive/statistics.h"
#include "cache/cache.h"
#include "chunker.h"
#include "helpers/fs.h"
#include "item.h"

namespace vorn {

class KeyBase;

// Prints one item status line (status letter, path as given). May be empty:
// then nothing is printed.
using StatusPrinter = std::function<void(const std::string& status, const std::string& path)>;

class FilesystemObjectProcessors {
 public:
  // `cache`, `key` and `chunks_processor` must outlive the processors. The
  // chunker for file contents is built here from `chunker_params`, the key's
  // chunk seed and `sparse`. `output_json` and `iec` are the options of the
  // processors' own statistics. The working directory is recorded now (the
  // files cache is keyed by absolute paths). Throws SystemError when the
  // working directory cannot be determined, std::invalid_argument for
  // chunker parameters no chunker accepts.
  FilesystemObjectProcessors(MetadataCollector metadata_collector, CacheBase& cache, KeyBase& key, AddItem add_item,
                             ChunksProcessor& chunks_processor, const ChunkerParams& chunker_params,
                             bool show_progress = false, bool sparse = false, StatusPrinter print_file_status = {},
                             bool output_json = false, bool iec = false);

  // A directory the caller has opened already (`fd`, owned by the caller);
  // `st` is its status. Status "d" (or "x" above a strip prefix).
  std::optional<std::string> process_dir_with_fd(const std::string& path, int fd, const struct stat& st,
                                                 const std::optional<std::string>& strip_prefix = std::nullopt);
  // A directory, opened here (operation "dir_open") and checked against `st`.
  // Status "d" (or "x").
  std::optional<std::string> process_dir(const std::string& path, int parent_fd, const std::string& name,
                                         const struct stat& st,
                                         const std::optional<std::string>& strip_prefix = std::nullopt);
  // A FIFO: metadata only. It is opened non-blocking (so no writer is
  // waited for) to check it and read its metadata, never read. Status "f",
  // "h" or "x".
  std::optional<std::string> process_fifo(const std::string& path, int parent_fd, const std::string& name,
                                          const struct stat& st,
                                          const std::optional<std::string>& strip_prefix = std::nullopt);
  // A character ('c') or block ('b') device: metadata and `rdev`, never
  // opened (opening a device can have effects: tape rewind). Status "c",
  // "b", "h" or "x". std::invalid_argument for another `dev_type`.
  std::optional<std::string> process_dev(const std::string& path, int parent_fd, const std::string& name,
                                         const struct stat& st, char dev_type,
                                         const std::optional<std::string>& strip_prefix = std::nullopt);
  // A symbolic link: its target in `source`, metadata by path. Status "s"
  // (or "x").
  std::optional<std::string> process_symlink(const std::string& path, int parent_fd, const std::string& name,
                                             const struct stat& st,
                                             const std::optional<std::string>& strip_prefix = std::nullopt);
  // A byte stream stored as a regular file at `path` exactly as given (no
  // strip prefix, no sanitising), with the permission bits of `mode`, the
  // owner `user`/`group` (which must exist here: Error "no such user: %s" /
  // "no such group: %s") and the current time, in whole seconds, as mtime,
  // atime and ctime. Prints "i" first; returns nothing. Read failures of the
  // stream are backup errors ("read").
  std::optional<std::string> process_pipe(const std::string& path, CacheBase& cache, InputStream& stream, mode_t mode,
                                          const std::optional<std::string>& user,
                                          const std::optional<std::string>& group);
  // A regular file, or a device or FIFO read as data (--read-special, with
  // `flags` such as flags_special). Unless it is a later name of a stored
  // hard link, the files cache decides whether it must be read: unchanged
  // with all chunks present: "U", its chunks referenced again, nothing
  // read; otherwise "M" (known, changed, or a chunk went missing) or "A"
  // (unknown), and the data is read. These letters are printed here.
  // Returns "C" when the file's ctime changed while it was read (it is
  // stored as read, and not remembered in the files cache so that the next
  // run reads it again), "h" for a later hard link, "x" above a strip
  // prefix, else nothing. Devices and FIFOs are stored as regular files and
  // never enter the files cache (their contents change without their
  // status).
  std::optional<std::string> process_file(const std::string& path, int parent_fd, const std::string& name,
                                          const struct stat& st, CacheBase& cache, int flags = flags_normal,
                                          const std::optional<std::string>& strip_prefix = std::nullopt);

  // The files cache key of a path: the working directory joined with it.
  std::string hashed_path(const std::string& path) const;

  MetadataCollector metadata_collector;
  CacheBase& cache;
  KeyBase& key;
  AddItem add_item;
  ChunksProcessor& chunks_processor;
  bool show_progress;
  StatusPrinter print_file_status;
  // (inode, device) -> stored path of the first item of that identity.
  std::map<std::pair<ino_t, dev_t>, std::string> hard_links;
  // Counted here and merged into the archive's statistics by the command.
  Statistics stats;
  std::string cwd;
  std::unique_ptr<Chunker> chunker;

 private:
  // What create_helper decided for one object.
  struct Created {
    Item item;
    std::optional<std::string> status;
    bool hardlinked = false;       // a hard-link candidate with more than one link
    bool hardlink_master = false;  // ... met for the first time
    std::pair<ino_t, dev_t> identity;
  };
  // Prefix stripping, path sanitising and the hard-link decision. Nothing
  // when the object lies above the strip prefix (status "x").
  std::optional<Created> create_helper(const std::string& path, const struct stat& st,
                                       std::optional<std::string> status, bool link_candidate,
                                       const std::optional<std::string>& strip_prefix);
  // Adds the filled item and records a master's identity.
  void finish_item(Created& created);
  void print_status(const std::string& status, const std::string& path) const;
};

}  // namespace vorn
