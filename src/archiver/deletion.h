// What `delete` and `prune` share: opening the cache for removing
// archives, the commit that makes deletions durable, the archive line of
// their listings and the statistics block of deleted data.
#pragma once

#include <memory>
#include <string>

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
