// The line format of the item list (`vorn list REPOSITORY::ARCHIVE`).
//
// Keys (plus the fixed keys), in the groups of the help:
//   type mode uid gid user group path bpath source linktarget flags
//   size csize dsize dcsize num_chunks unique_chunks
//   mtime ctime atime isomtime isoctime isoatime
//   blake2b blake2s md5 sha1 sha224 sha256 sha384 sha3_224 sha3_256
//   sha3_384 sha3_512 sha512 xxh64
//   archiveid archivename extra health
// archivename and archiveid are the same for every item and are resolved
// into the format at construction. The "call" keys (sizes, chunk counts,
// times, digests) are computed only when the format names them; the digests
// read the item's content, and dsize, dcsize and unique_chunks need the
// cache's reference counts.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "helpers/parseformat/base_formatter.h"
#include "item.h"

namespace vorn {

class Archive;
class CacheBase;

// The ten-character permission string of a long directory listing: type
// ("-" file, "d" directory, "l" symbolic link, "c" and "b" devices, "p"
// FIFO, "s" socket, "?" anything else) and three rwx triplets with s, S,
// t, T for the set-id and sticky bits.
std::string filemode(std::int64_t mode);

// What the item formatter needs from the archive it lists.
struct ItemFormatterSource {
  // The archive's name (text) and 32-byte id.
  std::string archive_name;
  std::string archive_id;
  // Hands the plaintext of each chunk of the list to `sink`, in order.
  // Throws what fetching and decrypting throw.
  std::function<void(const ChunkList& chunks, const std::function<void(std::string_view)>& sink)> fetch_chunks;
  // The reference count of a chunk in the cache's chunks index (0 when
  // unknown); absent when no cache is open.
  std::function<std::uint32_t(const std::string& id)> refcount;

  // The chunks are fetched from the archive's repository (without
  // read-ahead) and decrypted with its key; reference counts come from
  // `cache` when given. The archive and the cache must outlive the source.
  static ItemFormatterSource of(const Archive& archive, CacheBase* cache);
};

class ItemFormatter : public BaseFormatter {
 public:
  static constexpr std::string_view DEFAULT_FORMAT = "{mode} {user:6} {group:6} {size:8} {mtime} {path}{extra}{NL}";
  static constexpr std::string_view SHORT_FORMAT = "{path}{NL}";

  // Throws Error / InvalidPlaceholder for a bad format (see BaseFormatter),
  // and std::invalid_argument when the format names a cache key but
  // `source` has no refcount function, or a digest key but no
  // fetch_chunks.
  ItemFormatter(std::string_view format, ItemFormatterSource source, bool json_lines = false);

  static const std::set<std::string, std::less<>>& available_keys();
  // Keys whose values need the cache (dsize, dcsize, unique_chunks).
  static const std::set<std::string, std::less<>>& keys_requiring_cache();
  static bool format_needs_cache(std::string_view format);
  static std::string keys_help();

  // The values of one item: type, mode, user, group, uid, gid, path,
  // (JSON: healthy; text: bpath), source, linktarget, flags, (text: extra
  // and health), then every call key the format names, in the order
  // of the key table. Throws what fetching chunks throws.
  FormatData get_item_data(const Item& item) const;
  // The formatted text, or in JSON-lines mode one JSON object on one line.
  std::string format_item(const Item& item) const;

 private:
  ItemFormatterSource source_;
  std::vector<std::string> call_keys_;  // the call keys the format names, in table order
  bool needs_unique_ = false;
};

}  // namespace vorn
