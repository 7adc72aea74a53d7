/*
 * Registers command-line options for writing archives, adjusts the location to a given timestamp
 * before the command runs, and reports on the saved archive afterwards. Each converter turns an
 * argument into a typed value inside a std::any, and the code that uses it reads it back by
 * exactly that type. The "timestamp" value set up in add_archive_options is what
 * with_timestamped_location looks for ahead of the inner handler. At the end report_saved_archive
 * picks either JSON or the logged statistics block.
 */
#include "archiver/new_archive.h"

#include <any>
#include <optional>
#include <stdexcept>
#include <utility>

#include "archive/archive.h"
#include "archive/statistics.h"
#include "archiver/common_options.h"
#include "archiver/json_output.h"
#include "cache/cache.h"
#include "chunker.h"
#include "compress.h"
#include "helpers/errors.h"
#include "helpers/json.h"
#include "helpers/parseformat/location.h"
#include "helpers/time.h"
#include "logger.h"
#include "repository/interface.h"

namespace vorn {

namespace {

std::any parse_checkpoint_seconds(const std::string& text) {
  std::any v = convert_int(text);
  // Zero is accepted. The cast needs the exact type held in the std::any, so it depends on
  // convert_int delivering a long long.
  if (std::any_cast<long long>(v) < 0) throw std::invalid_argument("negative interval");
  return v;
}

}  // namespace

// Has to be the outer wrapper around with_repository, whose openers take the location from args.
// Without a timestamp or a location the inner handler runs with the arguments unchanged.
Handler with_timestamped_location(Handler inner) {
  return [inner = std::move(inner)](Archiver& archiver, Args& args) {
    if (const auto ts = args.get_opt<Instant>("timestamp")) {
      if (const auto loc = args.get_opt<Location>("location")) {
        Location stamped = loc->with_timestamp(*ts);
        try {
          // A location that names no archive has nothing to check and is still replaced by its
          // stamped form.
          if (stamped.archive()) check_new_archive_name(*stamped.archive());
        } catch (const ArgumentTypeError& e) {
          throw Error(e.what());
        }
        // Stored after the check, so a refused name leaves args as they were and the inner handler
        // is not called.
        args.set("location", std::move(stamped));
      }
    }
    inner(archiver, args);
  };
}

void add_checkpoint_interval_option(ArgumentParser& p, int group) {
  ArgDef& interval = p.option({"-c", "--checkpoint-interval"}, "checkpoint_interval", "SECONDS",
                              "write checkpoint every SECONDS seconds (Default: 1800)", parse_checkpoint_seconds, "int");
  // The LL suffix gives the default the type of a parsed value; a plain 1800 would be held as int
  // and a read as long long would fail. The help text repeats the number and has to change with
  // it.
  interval.default_value = std::any(1800LL);
  interval.group = group;
}

// The group may be the number returned by add_pattern_options, which lists these options beside
// the pattern options.
void add_tag_exclusion_options(ArgumentParser& p, int group) {
  p.flag({"--exclude-caches"}, "exclude_caches",
         "exclude directories that contain a CACHEDIR.TAG file (see the Cache Directory Tagging Standard)")
      .group = group;
  p.append_option({"--exclude-if-present"}, "exclude_if_present", "NAME",
                  "exclude directories that are tagged by containing a filesystem object with the given NAME")
      .group = group;
  p.flag({"--keep-exclude-tags"}, "keep_exclude_tags",
         "if tag objects are specified with ``--exclude-if-present``, don't omit the tag objects themselves from "
         "the backup archive")
      .group = group;
}

void log_lines(const LoggerHandle& out, const std::string& text) {
  std::size_t start = 0;
  // The "<=" makes an empty text log one empty line, and a text ending in a newline log an empty
  // last one.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    // Passing the line as an argument to "%s" keeps percent signs in it from being read as format
    // directives.
    out.info("%s", text.substr(start, nl - start));
    start = nl + 1;
  }
}

void log_archive_stats(const Archive& archive, CacheBase& cache, const std::string& location) {
  static const LoggerHandle stats_logger = create_logger("vorn.output.stats");
  const std::string dashes(78, '-');
  stats_logger.info("%s", dashes);
  log_lines(stats_logger, archive.info_text(location));
  stats_logger.info("%s", dashes);
  stats_logger.info("%s", Statistics::header_line());
  stats_logger.info("%s", archive.stats.text());
  log_lines(stats_logger, cache.text());
  stats_logger.info("%s", dashes);
}

// JSON wins when both switches are set. That branch dereferences ctx.manifest and the statistics
// branch ctx.repository, so the context must come from a run that opened them.
void report_saved_archive(CommandContext& ctx, Archive& archive, CacheBase& cache, bool json, bool stats) {
  if (json) {
    Json extra = Json::object();
    extra["archive"] = archive.info();
    json_print(basic_json_data(*ctx.manifest, &cache, std::move(extra)));
  } else if (stats) {
    log_archive_stats(archive, cache, ctx.repository->canonical_location());
  }
}

void add_compression_option(ArgumentParser& p, int group) {
  ArgDef& compression = p.option({"-C", "--compression"}, "compression", "COMPRESSION",
                                 "select compression algorithm, see the output of the \"vorn help compression\" "
                                 "command for details.",
                                 [](const std::string& text) -> std::any { return CompressionSpec(text); },
                                 "CompressionSpec");
  // Wrapped as a CompressionSpec like a parsed value, because open_manifest asks for that type
  // when it sets the key's compressor.
  compression.default_value = std::any(CompressionSpec("lz4"));
  compression.group = group;
}

void add_archive_options(ArgumentParser& p) {
  const int group = p.add_group("Archive options");
  ArgDef& comment = p.option({"--comment"}, "comment", "COMMENT", "add a comment text to the archive",
                             [](const std::string& text) -> std::any { return CommentSpec(text); }, "CommentSpec");
  comment.default_value = std::any(std::string());
  comment.group = group;
  p.option({"--timestamp"}, "timestamp", "TIMESTAMP",
           "manually specify the archive creation date/time (UTC, yyyy-mm-ddThh:mm:ss format). Alternatively, give "
           "a reference file/directory.",
           [](const std::string& text) -> std::any { return timestamp(text); }, "timestamp")
      .group = group;
  add_checkpoint_interval_option(p, group);
  ArgDef& chunker = p.option({"--chunker-params"}, "chunker_params", "PARAMS",
                             "specify the chunker parameters (ALGO, CHUNK_MIN_EXP, CHUNK_MAX_EXP, HASH_MASK_BITS, "
                             "HASH_WINDOW_SIZE). default: buzhash,19,23,21,4095",
                             [](const std::string& text) -> std::any { return parse_chunker_params(text); },
                             "ChunkerParams");
  chunker.action = Action::Highlander;
  // The help text above spells these defaults out by hand, so a change to CHUNKER_PARAMS needs a
  // matching change there.
  chunker.default_value = std::any(CHUNKER_PARAMS);
  chunker.group = group;
  add_compression_option(p, group);
}

}  // namespace vorn
