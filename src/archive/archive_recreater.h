// Rewriting existing archives: dropping items that patterns, paths or
// cache-directory tags exclude, changing the comment or the times,
// recompressing stored chunks and cutting file contents anew with other
// chunker parameters.
//
// Each archive is rebuilt as a new archive named after it with
// TEMPORARY_ARCHIVE_SUFFIX (or under a target name). The source stays
// untouched until the new archive is saved (which commits repository and
// cache); only then, when no target name was given, is the source deleted
// and the new archive renamed to the source's name. Those two steps become
// durable with the caller's final commit, so that a crash at any point
// leaves the source readable (and at worst a leftover ".recreate" archive
// or checkpoints of it, which later runs refuse to process and skip).
//
// Leftovers: the working archive and every checkpoint of the target carry
// the id of their source (recreate_source_id). The next rebuild of that
// same source deletes them and starts afresh, in the transaction of the
// new archive: nothing of the source is lost, nothing is kept twice, and an
// archive that merely bears the name (made otherwise, or from another
// state of the source) still stops the run with AlreadyExists.
//
// Unchanged chunks are shared: without recompression and re-chunking only
// reference counts change and no file content is read. Every chunk is
// stored at most once per run (`seen_chunks`).
//
// Single-threaded; one object lives for one command run. The repository,
// manifest, key and cache belong to the caller and must outlive it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "archive/fs_processors.h"
#include "archive/statistics.h"
#include "chunker.h"
#include "helpers/time.h"
#include "patterns.h"

namespace vorn {

class Archive;
class CacheBase;
class KeyBase;
class Manifest;
class RepositoryInterface;

inline constexpr std::string_view TEMPORARY_ARCHIVE_SUFFIX = ".recreate";

// Whether `name` is the working name of a (possibly interrupted) recreate
// or one of its checkpoints (NAME.recreate.checkpoint[.N]).
bool is_temporary_archive(std::string_view name);

// The one-letter status of a newly added item of this mode: "A" regular
// file, "d" directory, "b" block device, "c" character device, "s" symbolic
// link, "f" FIFO, "?" anything else.
std::string file_status(std::int64_t mode);

enum class RecompressMode { Never, IfDifferent, Always };

class ArchiveRecreater {
 public:
  ArchiveRecreater(RepositoryInterface& repository, Manifest& manifest, KeyBase& key, CacheBase& cache,
                   PatternMatcher matcher);

  // Rebuilds `archive_name`. `comment` replaces the stored comment when
  // given; with `target_name` the result is saved under that name and the
  // source is kept, else it replaces the source. Returns false (nothing
  // written) when there is nothing to do: no pattern, path or tag option,
  // no recompression, no re-chunking, no comment and no target.
  // Leftovers of an interrupted rebuild of this source into the same
  // target are deleted first (see above). Throws Archive.DoesNotExist for
  // the source, Archive.AlreadyExists for a target name taken otherwise
  // (for --target: any archive of that name), and whatever
  // reading the source or writing through the cache throws; nothing of the
  // current archive is then committed (the caller rolls back).
  bool recreate(const std::string& archive_name, std::optional<std::string> comment = std::nullopt,
                std::optional<std::string> target_name = std::nullopt);

  RepositoryInterface& repository;
  Manifest& manifest;
  KeyBase& key;
  CacheBase& cache;
  // Shared by every archive of the run; tag patterns are appended to it.
  PatternMatcher matcher;

  bool exclude_caches = false;
  std::vector<std::string> exclude_if_present;
  bool keep_exclude_tags = false;
  // A parameter set was given: re-chunk archives stored with another one.
  bool rechunkify = false;
  ChunkerParams chunker_params = CHUNKER_PARAMS;
  // The compression of chunks written now is the key's compressor.
  RecompressMode recompress = RecompressMode::Never;
  std::optional<Instant> timestamp;
  bool dry_run = false;
  bool progress = false;
  bool log_json = false;
  bool iec = false;
  // Seconds; 0 disables timed checkpoints.
  double checkpoint_interval = 1800;
  // The command line recorded as recreate_cmdline (default process_argv()).
  std::optional<std::vector<std::string>> cmdline;
  // Status lines of items ("x" excluded, "-" dry run, file_status letters).
  StatusPrinter print_file_status;
  // Called with the saved target archive (its final name set), for the
  // statistics summary.
  std::function<void(Archive& target)> on_saved;
  // Ids of chunks already stored by this run.
  std::unordered_set<std::string> seen_chunks;

 private:
  void add_tagged_dirs(Archive& source);
  // Deletes what an interrupted rebuild of `source` into `name` left
  // behind: the checkpoints of `name` and, with `working_name`, `name`
  // itself, as far as their metadata names `source` (its current id) as
  // their source. In a dry run they only leave the in-memory manifest.
  void remove_leftovers(const Archive& source, const std::string& name, bool working_name);
};

}  // namespace vorn
