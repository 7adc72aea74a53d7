// What `delete` and `prune` share: the session that removes archives one
// by one with checkpoints, opening the cache for it, the commit that makes
// deletions durable, the archive line of their listings and the statistics
// block of deleted data.
#pragma once

#include <memory>
#include <string>

#include "archive/archive.h"
#include "archive/statistics.h"
#include "archiver/archiver.h"
#include "archiver/with_repository.h"
#include "cache/cache.h"
#include "helpers/manifest.h"

namespace vorn {

// Opens the cache of the command's repository (progress, lock wait, binary
// units and part-file handling from the record). Closed without committing
// when the pointer goes.
std::unique_ptr<CacheBase> open_deletion_cache(const Archiver& archiver, const Args& args, CommandContext& ctx);

// Makes the changes so far (deletions, a rename) durable: writes the manifest, commits the
// repository without compaction (with the space-saving switch) and commits
// the cache, in that order (a crash between the last two is healed by the
// cache's rollback and resynchronization at its next open).
void commit_changes(CommandContext& ctx, CacheBase& cache, bool save_space);

// One run of removing archives from the command's repository, shared by
// `delete` and `prune`. It opens the cache at construction (see
// open_deletion_cache) and reads the switches --save-space, --progress,
// --iec, --consider-part-files, --stats and the checkpoint interval from
// the record. The command walks its archives, asking interrupted() before
// each one and calling delete_archive() for those it removes, then calls
// finish(). Whatever was not committed when the session goes without
// finish() (an exception) is left to the repository's rollback.
// `archiver`, `args` and `ctx` (with its repository, key and manifest) must
// outlive the session.
class DeletionSession {
 public:
  // `forced`: the force level passed on to Archive::delete_ (0 or 1).
  DeletionSession(Archiver& archiver, const Args& args, CommandContext& ctx, int forced);
  DeletionSession(const DeletionSession&) = delete;
  DeletionSession& operator=(const DeletionSession&) = delete;

  // Runs the pending signal handlers (throwing what they throw) and tells
  // whether the first Ctrl-C asked to stop before the next archive.
  bool interrupted();

  // Removes the archive `name` (its references and its manifest entry),
  // counting what was freed, then commits (through
  // Archiver::maybe_checkpoint) when the checkpoint interval has passed or
  // an interrupt asked for it. Throws what Archive::delete_ throws. When
  // forced, an archive whose metadata cannot be read (damaged, or lost with
  // its segment) only leaves the manifest, with the warnings of a forced
  // deletion.
  void delete_archive(const std::string& name);

  // Commits whatever is still uncommitted, so that every archive reported
  // as deleted stays deleted even when the run was interrupted; then throws
  // Error("Got Ctrl-C / SIGINT.") if it was, else logs the statistics of
  // deleted data when --stats was given.
  void finish();

 private:
  void checkpoint();

  Archiver& archiver_;
  CommandContext& ctx_;
  const int forced_;
  const bool save_space_;
  const bool progress_;
  const bool show_stats_;
  const double checkpoint_interval_;
  std::unique_ptr<CacheBase> cache_;
  Statistics stats_;
  ArchiveOptions options_;
  bool uncommitted_ = false;
};

// "NAME TIME [ID]": the name (undecodable bytes as "?") left-aligned in 36
// columns, the start time in local time as "%a, %Y-%m-%d %H:%M:%S" and the
// metadata id in hex.
std::string format_archive_line(const ArchiveInfo& archive);

// Logs the statistics block on "vorn.output.stats", one line at a time: a
// line of 78 dashes, the column header, "Deleted data:" with the (negative)
// original, compressed and deduplicated sizes, the cache summary and the
// dashes again.
void log_deletion_stats(const Statistics& stats, CacheBase& cache);

// The checkpoint interval option (-c/--checkpoint-interval SECONDS, default
// 1800) as the record holds it.
double checkpoint_interval_of(const Args& args);
void add_checkpoint_interval_option(ArgumentParser& parser);

}  // namespace vorn
