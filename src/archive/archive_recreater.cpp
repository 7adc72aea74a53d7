#include "archive/archive_recreater.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <utility>

#include "archive/archive.h"
#include "archive/archive_reader.h"
#include "archive/backup_io.h"
#include "archive/chunks_processor.h"
#include "archive/download_pipeline.h"
#include "cache/cache.h"
#include "compress.h"
#include "constants.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/process.h"
#include "logger.h"
#include "repository/interface.h"

namespace vorn {

namespace {

const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.archive");
  return l;
}

// The content of an item as one stream, for cutting it anew.
class ItemContentStream : public InputStream {
 public:
  explicit ItemContentStream(ChunkIteratorFileWrapper& reader) : reader_(reader) {}
  std::size_t read(char* buf, std::size_t n) override {
    const std::string piece = reader_.read(n);
    std::copy(piece.begin(), piece.end(), buf);
    return piece.size();
  }

 private:
  ChunkIteratorFileWrapper& reader_;
};

std::string last_element(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::optional<ChunkerParams> stored_params(const Archive& archive) {
  const msgpack::Value* stored = archive.metadata().find("chunker_params");
  if (!stored) return std::nullopt;
  try {
    return normalize_chunker_params(*stored);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

struct HardlinkEntry {
  std::optional<ChunkList> chunks;
  std::optional<ChunkList> chunks_healthy;
  std::optional<std::string> new_master;
};

}  // namespace

bool is_temporary_archive(std::string_view name) {
  auto ends_with = [](std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
  };
  if (ends_with(name, TEMPORARY_ARCHIVE_SUFFIX)) return true;
  // The checkpoints of a working archive: NAME.recreate.checkpoint and
  // NAME.recreate.checkpoint.N.
  const std::size_t dot = name.rfind(".checkpoint");
  if (dot == std::string_view::npos) return false;
  const std::string_view rest = name.substr(dot + 11);
  const bool checkpoint_suffix =
      rest.empty() || (rest.size() > 1 && rest[0] == '.' &&
                       rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos);
  return checkpoint_suffix && ends_with(name.substr(0, dot), TEMPORARY_ARCHIVE_SUFFIX);
}

std::string file_status(std::int64_t mode) {
  const auto m = static_cast<mode_t>(mode);
  if (S_ISREG(m)) return "A";
  if (S_ISDIR(m)) return "d";
  if (S_ISBLK(m)) return "b";
  if (S_ISCHR(m)) return "c";
  if (S_ISLNK(m)) return "s";
  if (S_ISFIFO(m)) return "f";
  return "?";
}

ArchiveRecreater::ArchiveRecreater(RepositoryInterface& repository_, Manifest& manifest_, KeyBase& key_,
                                   CacheBase& cache_, PatternMatcher matcher_)
    : repository(repository_), manifest(manifest_), key(key_), cache(cache_), matcher(std::move(matcher_)) {}

void ArchiveRecreater::add_tagged_dirs(Archive& source) {
  std::vector<std::pair<std::shared_ptr<PatternBase>, IECommand>> added;
  auto exclude_dir = [this, &added](const std::string& tag_path) {
    const std::string dir = parent_of(tag_path);
    if (keep_exclude_tags) {
      added.emplace_back(make_pattern(PatternClass::PathPrefixPattern, tag_path, false), IECommand::Include);
      added.emplace_back(make_pattern(PatternClass::FnmatchPattern, dir + "/", false), IECommand::ExcludeNoRecurse);
    } else {
      added.emplace_back(make_pattern(PatternClass::PathPrefixPattern, dir, false), IECommand::ExcludeNoRecurse);
    }
  };

  // A CACHEDIR.TAG that is a hard-link slave carries no content: its
  // master's is read.
  std::map<std::string, std::optional<Item>> tag_masters;
  if (exclude_caches) {
    auto items = iter_items(source);
    while (std::optional<Item> item = items->next()) {
      if (last_element(item->path()) == CACHE_TAG_NAME && item->contains("mode") && S_ISREG(item->mode()) &&
          !item->contains("chunks") && item->contains("source"))
        tag_masters[item->source()] = std::nullopt;
    }
  }
  auto items = iter_items(source, [this](const Item& item) {
    return last_element(item.path()) == CACHE_TAG_NAME || matcher.match(item.path()).value_or(false);
  });
  while (std::optional<Item> item = items->next()) {
    const std::string path = item->path();
    if (auto it = tag_masters.find(path); it != tag_masters.end()) it->second = *item;
    const std::string name = last_element(path);
    if (std::find(exclude_if_present.begin(), exclude_if_present.end(), name) != exclude_if_present.end()) {
      exclude_dir(path);
      continue;
    }
    if (!exclude_caches || name != CACHE_TAG_NAME || !item->contains("mode") || !S_ISREG(item->mode())) continue;
    const Item* content = &*item;
    if (!item->contains("chunks") && item->contains("source")) {
      auto it = tag_masters.find(item->source());
      if (it == tag_masters.end() || !it->second) continue;
      content = &*it->second;
    }
    if (!content->contains("chunks")) continue;
    std::unique_ptr<ChunkIteratorFileWrapper> reader = open_item(source, *content);
    if (reader->read(CACHE_TAG_CONTENTS.size()) == CACHE_TAG_CONTENTS) exclude_dir(path);
  }
  for (auto& [pattern, cmd] : added) matcher.add({pattern}, cmd);
}

bool ArchiveRecreater::recreate(const std::string& archive_name, std::optional<std::string> comment,
                                std::optional<std::string> target_name) {
  ArchiveOptions source_options;
  source_options.consider_part_files = false;
  Archive source(repository, key, manifest, archive_name, &cache, /*create=*/false, source_options);

  const std::string name = target_name.value_or(archive_name + std::string(TEMPORARY_ARCHIVE_SUFFIX));
  const std::optional<ChunkerParams> source_params = stored_params(source);
  const bool rechunk = rechunkify && (!source_params || *source_params != chunker_params);
  if (rechunk)
    logger().debug("Rechunking archive from %s to %s",
                   source_params ? source_params->to_string() : std::string("(unknown)"), chunker_params.to_string());

  ArchiveOptions options;
  options.checkpoint_interval = dry_run ? 0 : checkpoint_interval;
  options.progress = progress;
  options.chunker_params = rechunk ? chunker_params : source_params.value_or(CHUNKER_PARAMS);
  options.log_json = log_json;
  options.iec = iec;
  if (cmdline) options.cmdline = cmdline;
  Archive target(repository, key, manifest, name, &cache, /*create=*/true, options);

  if (!exclude_if_present.empty() || exclude_caches) add_tagged_dirs(source);
  const bool recompressing = recompress != RecompressMode::Never;
  if (matcher.empty() && !recompressing && !rechunk && !comment && !target_name) return false;

  auto status = [this](const std::string& letter, const std::string& path) {
    if (print_file_status) print_file_status(letter, path);
  };

  ChunksProcessor chunks_processor(
      key, cache, repository,
      [&target](Item& item, bool show_progress, Statistics* stats) { target.add_item(item, show_progress, stats); },
      [&target] { target.write_checkpoint(); }, options.checkpoint_interval, rechunk);

  // Stores one chunk of the rebuilt content: every id once per run, and
  // rewritten only when the compression asks for it.
  ChunkProcessor store_chunk = [this, &target](const Chunk& chunk) -> ChunkListEntry {
    const HashedChunk hashed = cached_hash(chunk, key);
    if (seen_chunks.count(hashed.id)) return cache.chunk_incref(hashed.id, target.stats, hashed.data.size());
    bool overwrite = recompress != RecompressMode::Never;
    if (recompress == RecompressMode::IfDifferent && cache.seen_chunk(hashed.id, hashed.data.size()) > 0) {
      const std::string payload = key.decrypt(hashed.id, repository.get(hashed.id), /*decompress=*/false);
      if (Compressor::detect(payload).name == key.compressor().decide(hashed.data).name) overwrite = false;
    }
    ChunkListEntry entry = cache.add_chunk(hashed.id, hashed.data, target.stats, overwrite, /*wait=*/false);
    while (repository.async_response(/*wait=*/false)) {
    }
    seen_chunks.insert(hashed.id);
    return entry;
  };

  std::unique_ptr<Chunker> chunker;
  if (rechunk) chunker = get_chunker(chunker_params, key.chunk_seed(), /*sparse=*/false);
  DownloadPipeline pipeline = pipeline_of(source);

  const bool partial = !matcher.empty();
  std::map<std::string, HardlinkEntry> hardlinks;
  auto items = iter_items(source);
  while (std::optional<Item> next = items->next()) {
    check_signals();
    Item& item = *next;
    const std::string path = item.path();
    const bool linkable = item.contains("mode") && hardlinkable(item.mode());
    if (!matcher.match(path).value_or(false)) {
      status("x", path);
      if (partial && linkable && item.is_hardlink_master() && !item.contains("source")) {
        HardlinkEntry entry;
        if (item.contains("chunks")) entry.chunks = item.chunks();
        if (item.contains("chunks_healthy")) entry.chunks_healthy = item.chunks_healthy();
        hardlinks[path] = std::move(entry);
      }
      continue;
    }
    if (partial && linkable && item.contains("source")) {
      auto it = hardlinks.find(item.source());
      if (it != hardlinks.end()) {
        if (!it->second.new_master) {
          if (it->second.chunks) item.set_chunks(*it->second.chunks);
          if (it->second.chunks_healthy) item.set_chunks_healthy(*it->second.chunks_healthy);
          item.erase("source");
          it->second.new_master = path;
        } else {
          item.set_source(*it->second.new_master);
        }
      }
    }
    if (dry_run) {
      status("-", path);
      continue;
    }
    const std::string letter = item.contains("mode") ? file_status(item.mode()) : "?";
    if (item.contains("chunks")) {
      status(letter, path);
      if (!recompressing && !rechunk) {
        ChunkList kept;
        kept.reserve(item.chunks().size());
        for (const ChunkListEntry& c : item.chunks()) kept.push_back(cache.chunk_incref(c.id, target.stats, c.size));
        item.set_chunks(std::move(kept));
      } else {
        const ChunkList old_chunks = item.chunks();
        std::unique_ptr<ChunkDataStream> data = pipeline.fetch_many(old_chunks);
        if (rechunk) {
          ChunkIteratorFileWrapper reader([&data] { return data->next(); });
          ItemContentStream stream(reader);
          chunks_processor.process_file_chunks(item, cache, target.stats, progress,
                                               backup_io_iter(chunker->chunkify(stream)), store_chunk);
        } else {
          ChunkSource blocks = [&data]() -> std::optional<Chunk> {
            std::optional<std::string> block = data->next();
            if (!block) return std::nullopt;
            auto keep = std::make_shared<const std::string>(std::move(*block));
            Chunk chunk;
            chunk.data = *keep;
            chunk.meta.size = keep->size();
            chunk.keep = keep;
            return chunk;
          };
          chunks_processor.process_file_chunks(item, cache, target.stats, progress, blocks, store_chunk);
        }
      }
      target.stats.nfiles += 1;
      chunks_processor.add_item_in_order(item, progress, &target.stats);
    } else {
      chunks_processor.add_item_in_order(item, progress, &target.stats);
      status(letter, path);
    }
    if (sig_int) {
      // As with create: what was rebuilt so far stays in a checkpoint of the
      // target; the source is untouched.
      chunks_processor.flush_items();
      if (sig_int.action_triggered() && !sig_int.action_done()) {
        logger().info("checkpoint requested: starting checkpoint creation...");
        target.write_checkpoint();
        sig_int.action_completed();
        logger().info("checkpoint requested: finished checkpoint creation!");
      }
      throw Error("Got Ctrl-C / SIGINT.");
    }
  }
  chunks_processor.flush_items();
  if (progress) target.stats.show_progress(nullptr, /*final=*/true);
  if (dry_run) return true;

  const ArchiveItem& md = source.metadata();
  ArchiveItem extra;
  extra.set_cmdline(md.get_cmdline({}));
  extra.set_recreate_cmdline(cmdline.value_or(process_argv()));
  if (!timestamp) {
    extra.set_time(md.time());
    extra.set_time_end(md.get_time_end(md.time()));
  }
  target.save(std::nullopt, comment.value_or(source.comment()), timestamp, nullptr, extra.as_dict(true));
  // The manifest lists the archive under the start time it records.
  if (!timestamp) manifest.archives().set(name, target.id(), md.time());
  if (!target_name) {
    Statistics delete_stats;
    source.delete_(delete_stats, progress);
    target.rename(archive_name);
  }
  if (on_saved) on_saved(target);
  return true;
}

}  // namespace vorn
