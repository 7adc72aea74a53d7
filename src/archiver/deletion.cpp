/*
 * Removes archives from a repository one at a time and makes the removals durable in batches. A
 * session opens the cache once, and each deletion changes the manifest and the cache and marks the
 * session dirty. The same checkpoint routine then runs either when the archiver's timer calls it
 * between deletions or at the end if something is still pending. The remaining functions format
 * archive listings, log the deletion totals and define the interval option that paces the
 * checkpoints.
 */
#include "archiver/deletion.h"

#include <optional>
#include <stdexcept>

#include "archiver/common_options.h"
#include "helpers/errors.h"
#include "helpers/parseformat/location.h"
#include "helpers/parseformat/sizes.h"
#include "helpers/process.h"
#include "helpers/strformat.h"
#include "helpers/text.h"
#include "helpers/time.h"
#include "logger.h"
#include "platform/swidth.h"
#include "repository/interface.h"

namespace vorn {

std::unique_ptr<CacheBase> open_deletion_cache(const Archiver& archiver, const Args& args, CommandContext& ctx) {
  CacheOptions options;
  options.progress = args.flag("progress");
  options.lock_wait = static_cast<double>(archiver.lock_wait);
  options.iec = args.flag("iec");
  options.consider_part_files = args.flag("consider_part_files");
  options.location = ctx.repository->canonical_location();
  return Cache::open(*ctx.repository, *ctx.key, *ctx.manifest, std::move(options));
}

void commit_changes(CommandContext& ctx, CacheBase& cache, bool save_space) {
  ctx.manifest->write();
  ctx.repository->commit(save_space, /*compact=*/false);
  cache.commit();
}

DeletionSession::DeletionSession(Archiver& archiver, const Args& args, CommandContext& ctx, int forced)
    : archiver_(archiver),
      ctx_(ctx),
      forced_(forced),
      save_space_(args.flag("save_space")),
      progress_(args.flag("progress")),
      show_stats_(args.flag("stats")),
      checkpoint_interval_(checkpoint_interval_of(args)),
      cache_(open_deletion_cache(archiver, args, ctx)),
      stats_(false, args.flag("iec")) {
  options_.consider_part_files = args.flag("consider_part_files");
  options_.iec = args.flag("iec");
}

// Pending signals are handled first, so the answer already reflects a Ctrl-C that this call has
// just processed.
bool DeletionSession::interrupted() {
  check_signals();
  return sig_int.action_done();
}

void DeletionSession::delete_archive(const std::string& name) {
  std::optional<Archive> archive;
  // The bare rethrow needs an exception in flight, so this may only be called from inside a catch
  // block; it keeps the original exception type, which throwing `e` would slice to std::exception.
  const auto unreadable = [&](const std::exception& e) {
    if (forced_ == 0) throw;
    // Its metadata cannot be read, so neither can the references it holds:
    // the archive leaves the manifest, and only a repair finds what it
    // referenced.
    static const LoggerHandle log = create_logger("vorn.archiver");
    log.error("archive metadata cannot be read: %s", std::string(e.what()));
    ctx_.manifest->archives().erase(name);
    for (const char* text :
         {"forced deletion succeeded, but the deleted archive was corrupted.",
          "vorn check --repair is required to free all space."})
      archiver_.print_warning(text);
  };
  // Only opening the archive is guarded. An error from delete_ below reaches the caller even when
  // forced, and after a forced removal `archive` stays empty, so that step is skipped.
  try {
    archive.emplace(*ctx_.repository, *ctx_.key, *ctx_.manifest, name, cache_.get(), /*create=*/false, options_);
  } catch (const IntegrityError& e) {
    unreadable(e);
  } catch (const RepositoryObjectNotFound& e) {
    unreadable(e);
  }
  if (archive) {
    archive->delete_(stats_, progress_, forced_);
    archive.reset();
  }
  // Set before maybe_checkpoint, because a checkpoint run there clears it; setting it afterwards
  // would mark committed work as pending. The forced path needs it too, since it changed the
  // manifest.
  uncommitted_ = true;
  archiver_.maybe_checkpoint([this] { checkpoint(); }, checkpoint_interval_);
}

void DeletionSession::finish() {
  if (uncommitted_) checkpoint();
  if (sig_int) throw Error("Got Ctrl-C / SIGINT.");
  if (show_stats_) log_deletion_stats(stats_, *cache_);
}

void DeletionSession::checkpoint() {
  commit_changes(ctx_, *cache_, save_space_);
  // Reached only when the whole commit succeeded; if it throws, the changes still count as
  // uncommitted.
  uncommitted_ = false;
}

std::string format_archive_line(const ArchiveInfo& archive) {
  std::string name = remove_surrogates(archive.name);
  const std::size_t width = platform::swidth(name);
  // Padding counts display columns, not bytes: a name 20 columns wide gets 16 spaces, while one of
  // 36 or more is left uncut and shifts the rest of the line.
  if (width < 36) name.append(36 - width, ' ');
  return name + " " + format_time(to_localtime(archive.ts), DEFAULT_TIME_FORMAT) + " [" + bin_to_hex(archive.id) +
         "]";
}

void log_deletion_stats(const Statistics& stats, CacheBase& cache) {
  static const LoggerHandle out = create_logger("vorn.output.stats");
  const std::string dashes(78, '-');
  auto size = [&](std::int64_t v) { return format_file_size(static_cast<double>(v), 2, false, stats.iec); };
  out.info("%s", dashes);
  out.info("%s", Statistics::header_line());
  out.info("%s", pformat("%-15s %20s %20s %20s", "Deleted data:", size(stats.osize), size(stats.csize),
                         size(stats.usize)));
  const std::string summary = cache.text();
  std::size_t start = 0;
  // With `<=`, an empty summary still logs one blank line, and so does a trailing newline. For
  // "a\nb" (size 3), start goes 0, 2, 4 and two lines are logged.
  while (start <= summary.size()) {
    std::size_t end = summary.find('\n', start);
    if (end == std::string::npos) end = summary.size();
    out.info("%s", summary.substr(start, end - start));
    start = end + 1;
  }
  out.info("%s", dashes);
}

double checkpoint_interval_of(const Args& args) {
  return static_cast<double>(args.get_or<long long>("checkpoint_interval", 1800));
}

void add_checkpoint_interval_option(ArgumentParser& parser) {
  ArgDef& interval = parser.option(
      {"-c", "--checkpoint-interval"}, "checkpoint_interval", "SECONDS",
      "write checkpoint every SECONDS seconds (Default: 1800)",
      [](const std::string& text) -> std::any {
        std::any v = convert_int(text);
        // Zero is accepted. The value has to stay a long long, the type that the default and
        // checkpoint_interval_of use.
        if (std::any_cast<long long>(v) < 0) throw std::invalid_argument("negative interval");
        return v;
      },
      "int");
  interval.default_value = std::any(1800LL);
}

}  // namespace vorn
