/*
 * Recomputes which chunks the archives reference and how often, either through one index file per
 * archive or straight into the master index. sync_chunks_index() drives it: it tidies the index
 * directory, then for each archive reads the stored index or builds one with
 * add_archive_references(), fills in unknown stored sizes, saves it and merges it. Damage to a
 * stored index is absorbed by rebuilding, while damage in the repository is thrown to the caller.
 * The object reader and the table of known stored sizes are shared by the archives of a run.
 */
#include "cache/archive_sync.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "cache/cache.h"
#include "crypto/file_integrity.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/parseformat/sizes.h"
#include "helpers/progress.h"
#include "helpers/text.h"
#include "item.h"
#include "logger.h"
#include "platform/durable.h"
#include "platform/fsio.h"
#include "remote/cache.h"
#include "repository/interface.h"

namespace vorn {

namespace {

const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.cache");
  return l;
}

namespace fs = std::filesystem;

std::string join(const std::string& a, const std::string& b) { return a + "/" + b; }

// Errors end up in `ec` and are dropped: callers pass paths that may not exist, and a failed
// deletion must not stop a synchronization.
void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The ids (hex) of the per-archive indexes on disk: names of 64 hex
// characters (older form) or 64 followed by ".compact".
std::set<std::string> cached_archive_ids(const std::string& dir) {
  std::set<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only length and suffix are tested: 64 id characters plus the 8 of ".compact" make 72. An
    // ID.tmp has 68 and is passed over, and an archive present in both forms yields one id.
    if (name.size() == 64 || (name.size() == 72 && name.ends_with(".compact"))) ids.insert(name.substr(0, 64));
  }
  return ids;
}

// Remembered stored sizes of objects looked up during one synchronization.
using StoredSizes = std::map<std::string, std::pair<std::uint32_t, std::uint32_t>>;  // id -> (size, csize)

// Archives written through the ad-hoc cache carry stored size 0 for chunks
// that existed before; the repository knows their real stored size.
void fill_missing_csize(RepositoryInterface& repository, ChunkIndex& index, StoredSizes& known,
                        SyncCounters& counters) {
  std::vector<std::string> to_fetch;
  for (const std::string& id : index.zero_csize_ids()) {
    const ChunkIndexEntry entry = index.get(id);
    // `known` outlives a single archive, so a chunk shared by several archives is fetched for the
    // first one and looked up for the rest.
    if (auto it = known.find(id); it != known.end()) {
      // The same id must stand for the same content, so two plaintext sizes for it mean that an
      // archive is damaged.
      if (it->second.first != entry.size)
        throw IntegrityError("chunk " + bin_to_hex(id) + " has two different plaintext sizes in the archives");
      index.set(id, ChunkIndexEntry{entry.refcount, entry.size, it->second.second});
    } else {
      to_fetch.push_back(id);
    }
  }
  if (to_fetch.empty()) return;
  auto stream = repository.get_many(to_fetch);
  // Relies on the stream answering in the order of to_fetch, since the returned data carries no
  // id.
  for (const std::string& id : to_fetch) {
    std::optional<std::string> data = stream->next();
    if (!data) throw IntegrityError("repository returned fewer objects than asked for");
    const ChunkIndexEntry entry = index.get(id);
    // The stored size is the length of the object as the repository returns it; nothing is
    // decrypted. An entry (3, 4096, 0) whose object has 1500 bytes becomes (3, 4096, 1500).
    const auto csize = static_cast<std::uint32_t>(data->size());
    index.set(id, ChunkIndexEntry{entry.refcount, entry.size, csize});
    known[id] = {entry.size, csize};
    ++counters.fetched_chunks;
    counters.fetched_bytes += data->size();
  }
}

// Stores the compacted form of `index` (written straight from the table:
// no compacted copy is held beside it).
void write_archive_index(const ChunkIndex& index, const std::string& dir, const std::string& id_hex,
                         SyncCounters& counters) {
  const std::string tmp = join(dir, id_hex + ".tmp");
  const std::string final_name = id_hex + ".compact";
  try {
    counters.compact_saved += index.compact_saving();
    {
      // Written under the temporary name but given the final one as well, since that is the name
      // it is read by later. The block ends the file's life before the rename.
      DetachedIntegrityCheckedFile fd(tmp, true, final_name);
      index.write_compacted(fd);
      fd.close();
    }
    platform::current_fs().rename(tmp, join(dir, final_name));
  } catch (const std::exception& e) {
    // A missing per-archive index only costs a rebuild next time.
    logger().debug("Could not write the archive index %s: %s", final_name, std::string(e.what()));
    remove_quietly(tmp);
  }
}

// Reads the per-archive index of `id_hex`; nothing when it is missing or
// corrupt (then its files are gone and the exit code says warning).
std::optional<ChunkIndex> read_archive_index(const std::string& dir, const std::string& id_hex,
                                             const std::string& name) {
  logger().info("Reading cached archive chunk index for %s ...", name);
  const std::string compact = join(dir, id_hex + ".compact");
  const std::string old_form = join(dir, id_hex);
  // Covers both forms and the integrity record of each, four paths in all, so that no half of a
  // damaged pair stays behind.
  auto remove_all = [&] {
    for (const std::string& p : {compact, old_form})
      for (const std::string& f : {p, DetachedIntegrityCheckedFile::integrity_file_path(p)}) remove_quietly(f);
  };
  try {
    std::error_code ec;
    // The compact form wins. An old form beside it is redundant, and is deleted only once the
    // compact one has been read in full.
    if (fs::exists(compact, ec)) {
      DetachedIntegrityCheckedFile fd(compact, false);
      ChunkIndex index = ChunkIndex::read(fd, /*permit_compact=*/true);
      fd.close();
      remove_quietly(old_form);
      remove_quietly(DetachedIntegrityCheckedFile::integrity_file_path(old_form));
      return index;
    }
    // Having no file at all is not damage: the caller builds the index and the exit code is left
    // alone.
    if (!fs::exists(old_form, ec)) return std::nullopt;
    ChunkIndex index;
    {
      DetachedIntegrityCheckedFile fd(old_form, false);
      index = ChunkIndex::read(fd);
      fd.close();
    }
    logger().debug("Found non-compact index for %s, converting to compact.", name);
    remove_quietly(old_form);
    remove_quietly(DetachedIntegrityCheckedFile::integrity_file_path(old_form));
    // Throwaway counters: what a conversion saves does not enter the statistics of the
    // synchronization.
    SyncCounters ignored;
    write_archive_index(index, dir, id_hex, ignored);
    return index;
  } catch (const std::exception& e) {
    logger().error("Cached archive chunk index of %s is corrupted: %s", name, std::string(e.what()));
    remove_all();
    set_ec(EXIT_WARNING);
    return std::nullopt;
  }
}

}  // namespace

// Counts one archive in three layers: its metadata object, the chunks of its item stream and,
// through the synchronizer, the chunks listed by the items inside that stream. A throw can leave
// `index` with only part of the archive counted, so its contents must not be used after one.
void add_archive_references(ObjectCache& reader, KeyBase& key, const std::string& archive_id, ChunkIndex& index,
                            std::uint64_t* metadata_bytes, std::uint64_t* metadata_chunks) {
  const CachedObject meta = reader.get(archive_id);
  index.add(archive_id, 1, static_cast<std::int64_t>(meta.data.size()), static_cast<std::int64_t>(meta.stored_size));
  auto [meta_map, verified, salt] = key.unpack_and_verify_archive(meta.data, /*force_tam_not_required=*/true);
  (void)verified;
  (void)salt;
  const ArchiveItem archive(meta_map);
  if (archive.version() != 1) throw Error("Unknown archive metadata version");

  const std::vector<std::string> items = archive.items();
  // Writes into the same `index` and keeps its parsing state between feeds, because an item may
  // begin in one chunk and end in the next.
  CacheSynchronizer synchronizer(index);
  // All item-stream chunks in one request: pipelined when remote.
  auto stream = reader.get_many(items);
  for (const std::string& id : items) {
    std::optional<CachedObject> chunk = stream->next();
    if (!chunk) throw IntegrityError("repository returned fewer objects than asked for");
    // Counted per occurrence: an id that appears twice in `items` gets two references.
    index.add(id, 1, static_cast<std::int64_t>(chunk->data.size()), static_cast<std::int64_t>(chunk->stored_size));
    synchronizer.feed(chunk->data);
    // These totals cover the item stream only, not the metadata object counted above.
    if (metadata_bytes) *metadata_bytes += chunk->data.size();
    if (metadata_chunks) ++*metadata_chunks;
  }
  // If the stream stops within an item, that item's chunk list may be incomplete and the counts
  // too low, so this is an error rather than a normal end.
  if (!synchronizer.at_item_boundary())
    throw IntegrityError("the item stream of archive " + bin_to_hex(archive_id) + " ends inside an item");
}

void add_archive_references(RepositoryInterface& repository, KeyBase& key, const std::string& archive_id,
                            ChunkIndex& index, std::uint64_t* metadata_bytes, std::uint64_t* metadata_chunks) {
  ObjectCacheOptions options;
  // The key lets the reader hand out plaintext, which the other overload parses directly.
  options.decrypted_cache = &key;
  auto reader = cache_if_remote(repository, options);
  add_archive_references(*reader, key, archive_id, index, metadata_bytes, metadata_chunks);
  reader->close();
}

void sync_chunks_index(LocalCache& cache, SyncCounters& counters_) {
  counters_ = SyncCounters{};
  Manifest& manifest = cache.manifest();
  // Checked before begin_txn(), so a repository that may not be read is refused before a
  // transaction starts.
  manifest.check_repository_compatibility({Manifest::Operation::READ});
  cache.begin_txn();

  RepositoryInterface& repository = cache.repository();
  KeyBase& key = cache.key();
  // Metadata and item streams are read decrypted through the object
  // cache: kept locally (and fetched pipelined) for a remote repository.
  ObjectCacheOptions reader_options;
  reader_options.decrypted_cache = &key;
  std::unique_ptr<ObjectCache> reader = cache_if_remote(repository, reader_options);
  const std::string archive_dir = join(cache.path(), "chunks.archive.d");
  remove_quietly(join(cache.path(), "chunks.archive"));
  remove_quietly(join(cache.path(), "chunks.archive.tmp"));
  {
    std::error_code ec;
    fs::create_directories(archive_dir, ec);
    // An index being written when a run was killed is incomplete.
    for (fs::directory_iterator it(archive_dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().ends_with(".tmp")) remove_quietly(it->path().string());
  }

  logger().info("Synchronizing chunks cache...");
  const bool per_archive = cache.do_cache();
  // Left empty when per-archive files are off, which turns the clean-up of outdated indexes below
  // into a no-op.
  const std::set<std::string> cached = per_archive ? cached_archive_ids(archive_dir) : std::set<std::string>{};
  std::map<std::string, std::string> repo_archives;  // id hex -> name, for lookups
  std::vector<ArchiveInfo> archives = manifest.archives().list();
  for (const ArchiveInfo& info : archives) repo_archives[bin_to_hex(info.id)] = info.name;

  std::size_t cached_present = 0, outdated = 0;
  // The conditional picks which counter to raise. With 5 archives and 4 indexes on disk, 3 of them
  // still wanted, the log line reads 5, 3, 1 and 2.
  for (const std::string& id : cached) (repo_archives.count(id) ? cached_present : outdated) += 1;
  logger().info("Archives: %d, w/ cached Idx: %d, w/ outdated Idx: %d, w/o cached Idx: %d.",
                static_cast<long long>(repo_archives.size()), static_cast<long long>(cached_present),
                static_cast<long long>(outdated), static_cast<long long>(repo_archives.size() - cached_present));

  ChunkIndex& master = cache.chunks();
  // Cleared before the check for an empty archive list, so a repository without archives ends up
  // with an empty index instead of the previous counts.
  master.clear();
  // Also runs ahead of that check, so indexes of deleted archives go even when no archive is left.
  for (const std::string& id : cached) {
    if (repo_archives.count(id)) continue;
    for (const std::string& p : {join(archive_dir, id + ".compact"), join(archive_dir, id)}) {
      remove_quietly(p);
      remove_quietly(DetachedIntegrityCheckedFile::integrity_file_path(p));
    }
    ++counters_.removed;
  }
  counters_.archives = archives.size();
  if (archives.empty()) {
    logger().info("Done.");
    return;
  }

  // Referenced chunks are objects of the repository, so its object count is a fitting size for the
  // table and spares it from growing step by step.
  master = ChunkIndex::with_capacity(static_cast<double>(repository.size()));
  StoredSizes known;
  ProgressIndicatorPercent progress(static_cast<std::int64_t>(archives.size()), 0.1, 0,
                                    "%3.0f%% Syncing chunks cache. Processing archive %s", "cache.sync");
  for (const ArchiveInfo& info : archives) {
    progress.show(std::nullopt, 1, std::vector<std::string>{info.name});
    const std::string id_hex = bin_to_hex(info.id);
    if (per_archive) {
      std::optional<ChunkIndex> archive_index;
      // Stays empty when there is no file or the file was corrupt; both cases lead to a rebuild
      // below.
      if (cached.count(id_hex)) archive_index = read_archive_index(archive_dir, id_hex, info.name);
      if (archive_index) {
        ++counters_.cached;
      } else {
        logger().info("Fetching and building archive index for %s ...", info.name);
        archive_index.emplace();
        add_archive_references(*reader, key, info.id, *archive_index, &counters_.metadata_bytes,
                               &counters_.metadata_chunks);
        // Done before writing, so the saved index already holds the real stored sizes and later
        // runs need not fetch those chunks again.
        fill_missing_csize(repository, *archive_index, known, counters_);
        write_archive_index(*archive_index, archive_dir, id_hex, counters_);
        ++counters_.built;
      }
      logger().info("Merging into master chunks index ...");
      // Reference counts add up: a chunk used twice in one archive and three times in another
      // stands at 5 in the master index.
      master.merge(*archive_index);
    } else {
      logger().info("Fetching archive index for %s ...", info.name);
      // Without per-archive files the references go straight into the master index, so nothing is
      // left to merge.
      add_archive_references(*reader, key, info.id, master, &counters_.metadata_bytes,
                             &counters_.metadata_chunks);
      ++counters_.built;
    }
  }
  // One pass over the finished master index is enough here; in the other mode each archive's index
  // was completed before it was merged.
  if (!per_archive) fill_missing_csize(repository, master, known, counters_);
  progress.finish();
  reader->close();

  logger().debug(
      "Cache sync: had to fetch %s (%d chunks) because no archive had a csize set for them (due to --no-cache-sync)",
      format_file_size(static_cast<double>(counters_.fetched_bytes)),
      static_cast<long long>(counters_.fetched_chunks));
  logger().debug("Cache sync: processed %s (%d chunks) of metadata",
                 format_file_size(static_cast<double>(counters_.metadata_bytes)),
                 static_cast<long long>(counters_.metadata_chunks));
  logger().debug("Cache sync: compact chunks.archive.d storage saved %s bytes",
                 format_file_size(static_cast<double>(counters_.compact_saved)));
  logger().info("Done.");
}

}  // namespace vorn
