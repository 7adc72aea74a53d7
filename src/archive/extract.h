// Recreating archive items on disk: contents, hard links, special files and
// attributes.
//
// Everything is written below one destination directory (the archive's
// `cwd`), whatever the stored paths, hard-link sources or symbolic links
// say. The destination is opened once; every target is reached from it
// element by element without following symbolic links (openat with
// O_NOFOLLOW), and objects are created and changed relative to the open
// parent directory. So:
//  - a stored path that is absolute or has a ".." element, or a hard-link
//    source of that kind, stops the extraction with the error "Path should
//    be relative and local";
//  - a path whose parent on disk is a symbolic link (for instance one the
//    same archive created earlier, pointing elsewhere) or not a directory is
//    refused for that item (a BackupError naming the path element); nothing
//    is written through the link;
//  - attributes are applied to the object itself, never to what a symbolic
//    link in its place points to.
// Symbolic links themselves are created with whatever target they store:
// they are data, and nothing of the extraction follows them.
//
// Per-item failures are BackupErrors (the extract command turns them into
// warnings and goes on); see extract_item.
//
// Single-threaded. The archive (repository, key) must outlive the extractor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive/download_pipeline.h"
#include "helpers/errors.h"
#include "item.h"

namespace vorn {

class Archive;
class ProgressIndicatorPercent;

// A per-item extraction failure that is not an operating-system error
// (size inconsistency, damaged chunks, a path refused for safety). Its
// message is the text given; the warning built from it reads "PATH: TEXT".
class ExtractItemError : public BackupError {
 public:
  explicit ExtractItemError(std::string text) : BackupError(text), text_(std::move(text)) {}
  std::string_view msgid() const override { return "BackupError"; }
  std::string_view message_template() const override { return "{}: {}"; }
  std::string get_message() const override { return text_; }

 private:
  std::string text_;
};

// The elements of a stored relative path ("" and "." elements dropped).
// Throws Error "Path should be relative and local" for an absolute path or
// one with a ".." element.
std::vector<std::string> local_path_elements(const std::string& path);

// `path` without its first `n` elements (split at "/"); "" when nothing is
// left.
std::string strip_path_components(const std::string& path, int n);

// The owner to restore for `item`, for the user and likewise the group: a
// forced value wins; otherwise, unless `numeric`, the stored name looked up
// in this system's database, falling back to the stored number; a negative
// or missing result becomes the default.
std::pair<std::int64_t, std::int64_t> get_item_uid_gid(const Item& item, bool numeric,
                                                        std::optional<std::int64_t> uid_forced = std::nullopt,
                                                        std::optional<std::int64_t> gid_forced = std::nullopt,
                                                        std::int64_t uid_default = 0, std::int64_t gid_default = 0);

// Whether this system has hard links (it does on every supported system).
inline constexpr bool has_link = true;

class ArchiveExtractor {
 public:
  struct ItemOptions {
    bool restore_attrs = true;
    // Read and check the data, change nothing on disk.
    bool dry_run = false;
    // Write the data to the output stream instead of creating anything.
    bool to_stdout = false;
    // Skip all-zero chunks by seeking (holes) instead of writing zeros.
    bool sparse = false;
    // The hard-link map (see download_pipeline.h), or null when not used.
    HardlinkMasters* hardlink_masters = nullptr;
    // Elements already stripped from the item's path (hard-link sources are
    // stripped alike).
    int stripped_components = 0;
    // The path as stored, before stripping (default: the item's path).
    std::optional<std::string> original_path;
    // Advanced by every data block written or read.
    ProgressIndicatorPercent* pi = nullptr;
  };

  // Opens the archive's `cwd` as the destination (SystemError when it cannot
  // be opened). The restore switches are the archive's options
  // (numeric_ids, noflags, noacls, noxattrs).
  explicit ArchiveExtractor(Archive& archive);
  ~ArchiveExtractor();
  ArchiveExtractor(const ArchiveExtractor&) = delete;
  ArchiveExtractor& operator=(const ArchiveExtractor&) = delete;

  // Recreates one item (its path already stripped) below the destination:
  //  - dry-run / stdout: the item's data is fetched (as announced by the
  //    read-ahead) and, for stdout, written to the output stream and
  //    flushed; a hard-link slave whose unselected master's content was
  //    announced for it reads (and writes) that content;
  //  - otherwise whatever is at the target is removed first (an empty
  //    directory, or any non-directory), missing parents are created, and
  //    the object is made by type: regular file (hard-link handling, content
  //    with holes when `sparse`, truncated to its length, attributes through
  //    the open descriptor), directory (created if missing; attributes only
  //    with `restore_attrs`), symbolic link, FIFO, character or block device
  //    (hard-link handling, then the node and its attributes). A hard link
  //    that was made ends the item (it shares the master's inode).
  // After a regular file's data: ExtractItemError "Size inconsistency
  // detected: size X, chunks size Y" when the stored size differs from the
  // bytes written, and "File has damaged (all-zero) chunks. Try running vorn
  // check --repair." when the item has `chunks_healthy`; the file stays.
  //
  // Throws BackupError kinds for per-item failures (file-system errors as
  // BackupOSError with the operation name, refused paths as
  // ExtractItemError); Error "Path should be relative and local" and Error
  // "Unknown archive item type N" end the extraction, as do the repository
  // and integrity errors of fetching the data.
  void extract_item(Item& item, const ItemOptions& options);

  // Sets the attributes of a directory extracted earlier (the deferred
  // pass of the extract command), recreating it when it vanished. Refuses
  // (ExtractItemError) when something else than a directory is there now.
  // Throws BackupError kinds.
  void restore_directory_attrs(const Item& item);

  // Output of the stdout mode (default: the process's standard output).
  void set_output(std::FILE* out) { out_ = out; }

  const std::string& destination() const { return destination_; }

 private:
  int walk_dirs(const std::vector<std::string>& elements, std::size_t count, bool create, std::size_t first = 0,
                int from = -1) const;
  int parent_fd(const std::vector<std::string>& elements);
  void extract_data_only(Item& item, const ItemOptions& options);
  bool try_hardlink(Item& item, const ItemOptions& options, int parent, const std::string& name);
  void remember_written(const Item& item, const ItemOptions& options, const std::string& rel_path);
  std::uint64_t write_content(int fd, const Item& item, const ItemOptions& options);
  // Reads and drops what the read-ahead announced but this item will not
  // use (after a per-item failure). Errors are logged and dropped.
  void drain(ChunkDataStream& stream);
  void discard_announced(const Item& item, const HardlinkMasters* masters);
  void restore_attrs(int parent_fd, const std::string& name, const Item& item, bool symlink, int fd);
  void invalidate_parent_cache();
  // Keeps the first `levels` cached directories and closes the rest.
  void trim_parent_cache(std::size_t levels);
  int open_dir_step(int at, const std::vector<std::string>& elements, std::size_t i, bool create) const;

  Archive& archive_;
  DownloadPipeline pipeline_;
  std::string destination_;
  int dest_fd_ = -1;
  std::FILE* out_;
  // Directories of the parent used last, so that siblings and cousins are
  // written without walking the path again: cached_dir_fds_[i] is the open
  // directory of the path cached_dirs_[0..i] below the destination, for at
  // most MAX_CACHED_DIRS levels (bounding the descriptors held). Every
  // cached level is an ancestor of (or is) the current item's parent, and an
  // item only removes entries of its parent, so no cached level can be the
  // one removed. A deeper parent is cached on its own (deep_parent_*).
  static constexpr std::size_t MAX_CACHED_DIRS = 64;
  std::vector<std::string> cached_dirs_;
  std::vector<int> cached_dir_fds_;
  std::vector<std::string> deep_parent_;
  int deep_parent_fd_ = -1;
  // Hard-link masters whose announced content a slave already consumed.
  std::set<std::string> consumed_masters_;
  // Whether the content of the item being extracted was announced by the
  // read-ahead (fetched with is_preloaded).
  bool content_preloaded_ = true;
  // Whether the destination's file system has allocated zeroed blocks so
  // far (until it first refuses).
  bool zero_range_works_ = true;
};

}  // namespace vorn
