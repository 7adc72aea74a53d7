// Turning the members of a tar stream into item records of the archive
// being written (import-tar).
//
// Every processor builds the item from the member's header: `path` is the
// member name made safe (no leading "/" or "../"; "." when nothing is
// left), `mode` the member's permission bits with the item type's bits,
// `uid`/`gid` the member's numbers, `user`/`group` its names (absent when
// empty), `mtime` the member's time in nanoseconds, clamped to the
// representable range. It adds the item to the archive and returns the
// status letter still to be printed, or nothing when it printed it itself.
//
// Single-threaded; one object lives for one import.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "archive/chunks_processor.h"
#include "archive/fs_processors.h"
#include "archive/statistics.h"
#include "archive/tar_reader.h"
#include "cache/cache.h"
#include "chunker.h"
#include "item.h"

namespace vorn {

class KeyBase;

class TarfileObjectProcessors {
 public:
  // `cache`, `key` and `chunks_processor` must outlive the processors. The
  // chunker is built from `chunker_params` and the key's chunk seed (no
  // sparse detection). std::invalid_argument for chunker parameters no
  // chunker accepts.
  TarfileObjectProcessors(CacheBase& cache, KeyBase& key, AddItem add_item, ChunksProcessor& chunks_processor,
                          const ChunkerParams& chunker_params, bool show_progress = false,
                          bool output_json = false, bool iec = false, StatusPrinter print_file_status = {});

  // A regular file: prints `status` first, then stores the content read
  // from `data` as chunks, records the size, counts the file and adds the
  // item. Whatever reading or storing throws passes on, and nothing of the
  // item is added.
  std::optional<std::string> process_file(const TarMember& member, const std::string& status, mode_t type,
                                          InputStream& data);
  std::optional<std::string> process_dir(const TarMember& member, const std::string& status, mode_t type);
  // A symbolic link (`source` = the link name as stored) or, with `type`
  // S_IFREG, a hard link: `source` = the link name made safe like paths,
  // so that it names the stored path of its master.
  std::optional<std::string> process_link(const TarMember& member, const std::string& status, mode_t type);
  // A block or character device; `rdev` from the major and minor numbers.
  std::optional<std::string> process_dev(const TarMember& member, const std::string& status, mode_t type);
  std::optional<std::string> process_fifo(const TarMember& member, const std::string& status, mode_t type);

  // Dispatches one member by type and prints its status; a member of a
  // type the archive cannot hold is not stored: the warning "%s:
  // Unsupported tarinfo type %s" (its name, its type bits in octal) is
  // returned in `warning` and the status is "E". So is a member whose
  // name (or hard-link target) still has ".." elements once made safe
  // ("a/../b"): no extraction would take it.
  std::string process_member(const TarMember& member, InputStream& data, std::optional<std::string>& warning);

  CacheBase& cache;
  KeyBase& key;
  AddItem add_item;
  ChunksProcessor& chunks_processor;
  bool show_progress;
  StatusPrinter print_file_status;
  // Counted here and merged into the archive's statistics by the command.
  Statistics stats;
  std::unique_ptr<Chunker> chunker;

 private:
  Item create_item(const TarMember& member, mode_t type) const;
  void print_status(const std::string& status, const std::string& path) const;
};

}  // namespace vorn
