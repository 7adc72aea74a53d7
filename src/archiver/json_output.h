// The common part of every JSON result on standard output.
#pragma once

#include "helpers/json.h"
#include "helpers/parseformat/location.h"

namespace vorn {

class CacheBase;
class Manifest;

// {"path": cache directory (local cache only), "stats": {total_chunks,
// total_csize, total_size, total_unique_chunks, unique_csize, unique_size}}.
Json cache_json(CacheBase& cache);

// `extra` (or an empty map) extended by "repository" ({"id": hex,
// "location": the repository's canonical location (an absolute path for a
// local one, whatever text and working directory reached it),
// "last_modified": the manifest's
// timestamp as local ISO 8601 text}), "encryption" ({"mode": the key's
// command-line name, plus "keyfile" for key-file keys}) and, when a cache
// is given, "cache" (cache_json).
Json basic_json_data(const Manifest& manifest, CacheBase* cache, Json extra = Json::object());

}  // namespace vorn
