/*
 * Assembles the JSON object that results share: repository, encryption and, on request, cache
 * details are laid over the caller's own fields. basic_json_data builds each part as its own
 * object and calls cache_json for the last one.
 */
#include "archiver/json_output.h"

#include "cache/cache.h"
#include "crypto/key.h"
#include "helpers/manifest.h"
#include "helpers/text.h"
#include "helpers/time.h"
#include "repository/interface.h"

namespace vorn {

Json cache_json(CacheBase& cache) {
  const CacheSummary s = cache.stats();
  Json stats = Json::object();
  stats["total_chunks"] = s.total_chunks;
  stats["total_csize"] = s.total_csize;
  stats["total_size"] = s.total_size;
  stats["total_unique_chunks"] = s.total_unique_chunks;
  stats["unique_csize"] = s.unique_csize;
  stats["unique_size"] = s.unique_size;
  Json c = Json::object();
  if (auto* local = dynamic_cast<LocalCache*>(&cache)) c["path"] = local->path();
  c["stats"] = std::move(stats);
  return c;
}

Json basic_json_data(const Manifest& manifest, CacheBase* cache, Json extra) {
  // An extra that is not an object, null for instance, is replaced by an empty one; a field of the
  // same name as one set below is overwritten.
  Json data = extra.is_object() ? std::move(extra) : Json::object();
  const RepositoryInterface& repository = manifest.repository();
  Json repo = Json::object();
  repo["id"] = bin_to_hex(repository.id());
  repo["location"] = repository.canonical_location();
  // A manifest without a timestamp leaves the field out instead of writing null.
  if (manifest.timestamp()) repo["last_modified"] = OutputTimestamp(manifest.last_timestamp()).isoformat();
  data["repository"] = std::move(repo);
  const KeyBase& key = manifest.key();
  Json encryption = Json::object();
  encryption["mode"] = std::string(key.arg_name());
  if (key.storage() == KeyBlobStorage::KEYFILE && key.target()) encryption["keyfile"] = *key.target();
  data["encryption"] = std::move(encryption);
  if (cache) data["cache"] = cache_json(*cache);
  return data;
}

}  // namespace vorn
