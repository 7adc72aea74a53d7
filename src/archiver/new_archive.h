// What the commands that write a new archive from some source (create,
// import-tar, recreate) share: the --timestamp handling of the archive
// name, common options, and the statistics shown at the end.
#pragma once

#include <string>

#include "archiver/archiver.h"
#include "archiver/argparse.h"
#include "archiver/with_repository.h"
#include "logger.h"

namespace vorn {

class Archive;
class CacheBase;

// Wraps a handler so that the now/utcnow placeholders of the archive name
// follow --timestamp: the location is expanded again with that time before
// anything is opened, and the result is checked as a new archive name
// (a reserved name raises Error).
Handler with_timestamped_location(Handler inner);

// -c/--checkpoint-interval SECONDS (default 1800, negative refused) in
// option group `group`.
void add_checkpoint_interval_option(ArgumentParser& p, int group);

// --exclude-caches, --exclude-if-present NAME and --keep-exclude-tags in
// option group `group`.
void add_tag_exclusion_options(ArgumentParser& p, int group);

// -C/--compression COMPRESSION (default lz4) in option group `group`.
void add_compression_option(ArgumentParser& p, int group);

// The "Archive options" group of commands that write a new archive:
// --comment, --timestamp, the checkpoint interval, --chunker-params and
// -C/--compression with their defaults.
void add_archive_options(ArgumentParser& p);

// Logs `text` line by line to `out`, an empty line included.
void log_lines(const LoggerHandle& out, const std::string& text);

// The statistics block of a saved archive on "vorn.output.stats": the
// archive's info text, its statistics and the cache's totals between lines
// of dashes.
void log_archive_stats(const Archive& archive, CacheBase& cache, const std::string& location);

// The end of a command that saved `archive`: with `json` the JSON document
// with the archive's info on standard output, else with `stats` the
// statistics block; nothing otherwise.
void report_saved_archive(CommandContext& ctx, Archive& archive, CacheBase& cache, bool json, bool stats);

}  // namespace vorn
