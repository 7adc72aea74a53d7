/*
 * Computes the statistics of a finished archive from the cheapest source that can answer.
 * calc_stats tries the counts in the archive metadata, then those remembered in the cache, and
 * only then calls scan, which reads and decrypts the whole item stream. All three paths hold
 * normal and part counters apart until fold_parts joins them on request.
 */
#include "archiver/archive_stats.h"

#include <stdexcept>
#include <string>

#include "archive/archive.h"
#include "cache/cache.h"
#include "crypto/key.h"
#include "hashindex.h"
#include "helpers/errors.h"
#include "helpers/progress.h"
#include "helpers/text.h"
#include "repository/interface.h"

namespace vorn {

namespace {

// Part-file shares added to (or left out of) the normal counters.
Statistics fold_parts(Statistics s, bool consider_part_files) {
  if (consider_part_files) {
    s.osize += s.osize_parts;
    s.csize += s.csize_parts;
    s.nfiles += s.nfiles_parts;
  }
  return s;
}

bool has_stored_counts(const ArchiveItem& meta) {
  // The part values are not required here; calc_stats reads them with a default of 0.
  return meta.contains("nfiles") && meta.contains("size") && meta.contains("csize");
}

Statistics scan(const Archive& archive, LocalCache& cache, bool iec) {
  ChunkIndex& master = cache.chunks();
  ChunkIndex index;
  // Adds one reference to the fresh index with the sizes known to the cache's index, and throws if
  // that index lacks the id.
  auto reference = [&](const std::string& id) {
    const std::optional<ChunkIndexEntry> e = master.peek(id);
    if (!e) throw ChunksIndexError(bin_to_hex(id));
    index.add(id, 1, e->size, e->csize);
  };
  reference(archive.id());

  const std::vector<std::string> items = archive.metadata().items();
  std::string name_for_template;
  for (char c : remove_surrogates(archive.name())) {
    name_for_template += c;
    // The name becomes part of a format string, so a percent sign is doubled: "50%" turns into
    // "50%%" and prints as "50%".
    if (c == '%') name_for_template += '%';
  }
  ProgressIndicatorPercent pi(static_cast<std::int64_t>(items.size()), 1, 0,
                              "Calculating statistics for archive " + name_for_template + " ... %3.0f%%",
                              "archive.calc_stats");
  CacheSynchronizer sync(index);
  KeyBase& key = archive.key();
  std::unique_ptr<ObjectStream> stream = archive.repository().get_many(items);
  // Answers are taken in the order in which the ids were requested, so each one is decrypted with
  // the id of the same loop step.
  for (const std::string& id : items) {
    reference(id);
    pi.show();
    std::optional<std::string> data = stream->next();
    if (!data) throw IntegrityError("item stream chunk " + bin_to_hex(id) + " missing from the repository answer");
    sync.feed(key.decrypt(id, *data));
  }
  if (!sync.at_item_boundary())
    throw HashIndexFormatError("item stream of archive " + remove_surrogates(archive.name()) + " ends inside an item");
  pi.finish();

  Statistics s(false, iec);
  // The totals include part files. With a total of 100 and parts of 30 this stores 70 and 30, and
  // fold_parts can restore the 100.
  s.osize = static_cast<std::int64_t>(sync.size_totals() - sync.size_parts());
  s.csize = static_cast<std::int64_t>(sync.csize_totals() - sync.csize_parts());
  s.nfiles = static_cast<std::int64_t>(sync.num_files_totals() - sync.num_files_parts());
  s.osize_parts = static_cast<std::int64_t>(sync.size_parts());
  s.csize_parts = static_cast<std::int64_t>(sync.csize_parts());
  s.nfiles_parts = static_cast<std::int64_t>(sync.num_files_parts());
  s.usize = static_cast<std::int64_t>(index.stats_against(master).unique_csize);
  return s;
}

}  // namespace

Statistics calc_stats(const Archive& archive, CacheBase* cache, bool want_unique, bool consider_part_files,
                      bool iec) {
  const ArchiveItem& meta = archive.metadata();
  const bool stored = has_stored_counts(meta);
  if (!want_unique && stored) {
    Statistics s(false, iec);
    s.osize = meta.size();
    s.csize = meta.csize();
    s.nfiles = meta.nfiles();
    s.osize_parts = meta.get_size_parts(0);
    s.csize_parts = meta.get_csize_parts(0);
    s.nfiles_parts = meta.get_nfiles_parts(0);
    return fold_parts(s, consider_part_files);
  }
  auto* local = dynamic_cast<LocalCache*>(cache);
  const std::string id_hex = bin_to_hex(archive.id());
  if (!want_unique && local) {
    const Json& remembered = local->pre12_meta();
    auto it = remembered.find(id_hex);
    if (it != remembered.end()) {
      try {
        // A damaged entry makes from_raw_dict throw, and control goes on to the scan, whose result
        // then replaces the entry.
        return fold_parts(Statistics::from_raw_dict(*it, false, iec), consider_part_files);
      } catch (const std::invalid_argument&) {
        // A damaged entry is recomputed below.
      }
    }
  }
  if (!local) throw std::invalid_argument("calc_stats: scanning an archive needs the local cache");
  Statistics s = scan(archive, *local, iec);
  // Saved before folding, so that later calls can ask for either view. The raw form lacks the
  // unique size, which is why want_unique bypasses this memory.
  if (!stored) local->pre12_meta()[id_hex] = s.as_raw_dict();
  return fold_parts(s, consider_part_files);
}

}  // namespace vorn
