// Statistics of a stored archive (what `info` shows for an archive that is
// not being written): plaintext, stored and deduplicated sizes and the file
// count.
#pragma once

#include "archive/statistics.h"

namespace vorn {

class Archive;
class CacheBase;

// calc_stats of a loaded archive.
//
//  - Without `want_unique`, an archive whose metadata stores its counts
//    (nfiles, size, csize and the _parts values) is answered from them
//    (with `consider_part_files` the part-file shares are added; the unique
//    size is 0); nothing is read.
//  - Otherwise, without `want_unique`, statistics the cache remembers for
//    the archive ("pre12-meta", keyed by the id in hex) are used.
//  - Otherwise the item stream is scanned: a fresh chunk index receives the
//    metadata object and every item-stream chunk (one reference, sizes from
//    the cache's index) and every chunk reference of the items
//    (CacheSynchronizer); the unique size is the stored size of the chunks
//    no other archive references. Without `consider_part_files` the
//    part-file shares are subtracted. An archive without stored counts gets
//    the result remembered in the cache.
//
// `cache` must be a LocalCache for the scan (std::invalid_argument
// otherwise). A percentage indicator (message id "archive.calc_stats")
// advances per item-stream chunk. Throws what fetching and decrypting
// objects throws (Repository.ObjectNotFound, IntegrityError) and
// HashIndexFormatError for a malformed item stream; ChunksIndexError when a
// chunk of the archive is missing from the cache's index.
Statistics calc_stats(const Archive& archive, CacheBase* cache, bool want_unique, bool consider_part_files,
                      bool iec = false);

}  // namespace vorn
