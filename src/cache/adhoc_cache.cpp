/*
 * Keeps the chunk bookkeeping of a run in one in-memory index, which begin_txn() fills from the
 * repository's id list. Each chunk operation first checks txn_active_ and lists if needed, so the
 * listing is paid for on first use and again after commit() or rollback(). Adding a chunk goes
 * through seen_chunk(): a known id only gains a reference through chunk_incref(), while a new one
 * is stored and then indexed. The totals are computed from the same index on request.
 */
#include "cache/adhoc_cache.h"

#include <chrono>
#include <stdexcept>

#include "constants.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/parseformat/sizes.h"
#include "helpers/progress.h"
#include "helpers/strformat.h"
#include "helpers/text.h"
#include "logger.h"
#include "repository/interface.h"

namespace vorn {

namespace {
const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.cache");
  return l;
}
}  // namespace

AdHocCache::AdHocCache(RepositoryInterface& repository, KeyBase& key, Manifest& manifest, AdHocCacheOptions options)
    : repository_(repository), key_(key), manifest_(manifest), options_(options) {
  security_ = std::make_unique<SecurityManager>(repository_);
  security_->assert_secure(manifest_, key_, nullptr, options_.warn_if_unencrypted, options_.lock_wait);
  logger().warning("Note: --no-cache-sync is an experimental feature.");
}

// txn_active_ is set last, so a throw on the way makes the next operation list again from the
// start.
void AdHocCache::begin_txn() {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t count = repository_.size();
  // A tenth of headroom for chunks added during the run: 1000 objects ask for a capacity of 1100.
  chunks_ = ChunkIndex::with_capacity(static_cast<double>(count) * 1.1);
  ProgressIndicatorPercent pi(static_cast<std::int64_t>(count), 1, 0, "Downloading chunk list... %3.0f%%",
                              "cache.download_chunks");
  std::uint64_t seen = 0, requests = 0;
  std::optional<std::string> marker;
  for (;;) {
    std::vector<std::string> page = repository_.list(LIST_SCAN_LIMIT, marker);
    ++requests;
    // Only an empty page ends the loop, so the last request brings no ids: 2500 ids in pages of at
    // most 1000 take four requests.
    if (page.empty()) break;
    for (const std::string& id : page) chunks_.set(id, ChunkIndexEntry{hashindex_detail::MAX_VALUE, 0, 0});
    seen += page.size();
    pi.show(static_cast<std::int64_t>(seen));
    marker = page.back();
  }
  pi.finish();
  // An id missing from the index would look new and be stored again, so a listing that disagrees
  // with the object count is refused. `seen` still includes the manifest here.
  if (seen != count)
    throw IntegrityError(pformat("the repository listed %d objects but holds %d", seen, count));
  // The manifest is an object but not a chunk, so it must not appear as known or in the totals.
  if (chunks_.find(MANIFEST_ID)) chunks_.remove(MANIFEST_ID);
  const double elapsed =
      std::max(0.01, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  logger().debug("AdHocCache: downloaded %d chunk IDs in %.2f s (%d requests), ~%s/s", seen, elapsed, requests,
                 format_file_size(34.0 * static_cast<double>(seen) / elapsed));
  txn_active_ = true;
}

ChunkListEntry AdHocCache::add_chunk(const std::string& id, std::string_view chunk, Statistics& stats, bool overwrite,
                                     bool wait) {
  if (overwrite) throw std::logic_error("AdHocCache does not permit overwrites — trying to use it for recreate?");
  if (!txn_active_) begin_txn();
  const std::uint64_t size = chunk.size();
  // A known chunk skips encryption and upload. seen_chunk() has by now recorded the size that
  // chunk_incref() needs.
  if (seen_chunk(id, size)) return chunk_incref(id, stats, size);
  const std::string data = key_.encrypt(chunk);
  const std::uint64_t csize = data.size();
  repository_.put(id, data, wait);
  // Indexed only after put() returned, so a store that throws leaves the id unknown. A chunk of
  // 4096 bytes encrypted to 1500 becomes (1, 4096, 1500); adding it again raises the count to 2.
  chunks_.add(id, 1, static_cast<std::int64_t>(size), static_cast<std::int64_t>(csize));
  stats.update(static_cast<std::int64_t>(size), static_cast<std::int64_t>(csize), true);
  return ChunkListEntry{id, size, csize};
}

// The envelope is stored as it is, so the plaintext size cannot be measured here and has to come
// from the caller.
ChunkListEntry AdHocCache::add_encrypted_chunk(const std::string& id, std::uint64_t size, const std::string& envelope,
                                               Statistics& stats, bool wait) {
  if (!txn_active_) begin_txn();
  if (seen_chunk(id, size)) return chunk_incref(id, stats, size);
  const std::uint64_t csize = envelope.size();
  repository_.put(id, envelope, wait);
  chunks_.add(id, 1, static_cast<std::int64_t>(size), static_cast<std::int64_t>(csize));
  stats.update(static_cast<std::int64_t>(size), static_cast<std::int64_t>(csize), true);
  return ChunkListEntry{id, size, csize};
}

std::uint32_t AdHocCache::seen_chunk(const std::string& id, std::optional<std::uint64_t> size) {
  if (!txn_active_) begin_txn();
  auto e = chunks_.find(id);
  if (!e) return 0;
  // Size 0 means not learnt yet: (MAX_VALUE, 0, 0) asked with 4096 becomes (MAX_VALUE, 4096, 0),
  // and asking later with 5000 throws.
  if (size && e->size == 0) {
    chunks_.set(id, ChunkIndexEntry{e->refcount, static_cast<std::uint32_t>(*size), e->csize});
  } else if (size && e->size != *size) {
    throw Error(pformat("chunk has same id [%r], but different size (stored: %d new: %d)!", bin_to_hex(id), e->size,
                        *size));
  }
  return e->refcount;
}

ChunkListEntry AdHocCache::chunk_incref(const std::string& id, Statistics& stats, std::optional<std::uint64_t> size,
                                        bool part) {
  if (!txn_active_) begin_txn();
  const ChunkIndexEntry e = chunks_.incref(id);
  const std::uint64_t sz = e.size ? e.size : size.value_or(0);
  // A size of 0 is accepted only when the caller passes it explicitly, as for an empty chunk.
  if (sz == 0 && !(size && *size == 0))
    throw std::logic_error("AdHocCache: the size of chunk " + bin_to_hex(id) + " is not known");
  stats.update(static_cast<std::int64_t>(sz), e.csize, false, part);
  return ChunkListEntry{id, sz, e.csize};
}

void AdHocCache::chunk_decref(const std::string& id, Statistics& stats, bool wait, bool part) {
  if (!txn_active_) begin_txn();
  const ChunkIndexEntry e = chunks_.decref(id);
  // The fields are unsigned, so they are widened to a signed type before negation; 4096 then gives
  // -4096 instead of wrapping round.
  const auto size = -static_cast<std::int64_t>(e.size);
  const auto csize = -static_cast<std::int64_t>(e.csize);
  if (e.refcount == 0) {
    chunks_.remove(id);
    repository_.delete_(id, wait);
    stats.update(size, csize, true, part);
  } else {
    stats.update(size, csize, false, part);
  }
}

FileLookup AdHocCache::file_known_and_unchanged(std::string_view, const PathHasher&, const struct stat&) {
  logger().debug("UNKNOWN: files cache not implemented");
  return FileLookup{};
}

void AdHocCache::memorize_file(std::string_view, const PathHasher&, const struct stat&,
                               const std::vector<std::string>&) {}

void AdHocCache::commit() {
  // Without a transaction no chunk was touched, so there is nothing to record. The index survives
  // a commit and stats() can still be read afterwards.
  if (!txn_active_) return;
  security_->save(manifest_, key_);
  txn_active_ = false;
}

void AdHocCache::rollback() {
  txn_active_ = false;
  // The index may hold chunks of the abandoned transaction, so it is dropped and the next
  // operation lists the repository afresh.
  chunks_ = ChunkIndex();
}

CacheSummary AdHocCache::stats() {
  // The reference count of a chunk that existed before the run is not
  // known (MAX_VALUE stands in for it): weighting by it would report
  // billions of references, so such a chunk counts once.
  CacheSummary out;
  for (const auto& item : chunks_.iteritems()) {
    const ChunkIndexEntry& e = item.value;
    const std::uint64_t refs = e.refcount == hashindex_detail::MAX_VALUE ? 1 : e.refcount;
    out.total_unique_chunks += 1;
    out.unique_size += e.size;
    out.unique_csize += e.csize;
    out.total_chunks += refs;
    out.total_size += refs * e.size;
    out.total_csize += refs * e.csize;
  }
  return out;
}

// Chunks found by the listing have stored size 0, so this amounts to the bytes of chunks stored
// since then.
std::uint64_t AdHocCache::chunks_stored_size() { return stats().unique_csize; }

std::string AdHocCache::text() {
  std::string out = pformat("All archives:   %20s %20s %20s", "unknown", "unknown", "unknown");
  out += "\n\n";
  out += std::string(23, ' ') + "Unique chunks" + std::string(9, ' ') + "Total chunks\n";
  out += pformat("Chunk index:    %20d %20s", static_cast<std::uint64_t>(chunks_.len()), "unknown");
  return out;
}

}  // namespace vorn
