/*
 * Turns one archive item into a line of text or a JSON object. `ItemFormatterSource::of` wraps the
 * archive, and the cache if there is one, in functions; the formatter's constructor parses the
 * format, notes which on-demand keys it names and refuses a key whose function is absent. For each
 * item `get_item_data` sets the cheap values first and then the noted keys, and `format_item`
 * renders or serialises the result. Digests stream the item's content through the source, so the
 * keys in the format decide how much has to be read.
 */
#include "helpers/parseformat/item_formatter.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include <openssl/evp.h>

#include "algorithms/checksums.h"
#include "archive/archive.h"
#include "archive/archive_reader.h"
#include "cache/cache.h"
#include "crypto/key.h"
#include "helpers/text.h"
#include "repository/interface.h"

namespace vorn {

// Starts from ten dashes and overwrites them: position 0 is the type, positions 1 to 9 the
// permissions. A regular file keeps its dash, and 0100644 gives "-rw-r--r--".
std::string filemode(std::int64_t mode) {
  const auto m = static_cast<mode_t>(mode);
  std::string s(10, '-');
  if (S_ISDIR(m))
    s[0] = 'd';
  else if (S_ISLNK(m))
    s[0] = 'l';
  else if (S_ISCHR(m))
    s[0] = 'c';
  else if (S_ISBLK(m))
    s[0] = 'b';
  else if (S_ISFIFO(m))
    s[0] = 'p';
  else if (S_ISSOCK(m))
    s[0] = 's';
  else if (!S_ISREG(m))
    s[0] = '?';
  const char* rwx = "rwxrwxrwx";
  // Bit 8 - i belongs to letter i, so i = 0 tests 0400 (owner read) and i = 8 tests 0001 (execute
  // for others).
  for (int i = 0; i < 9; ++i)
    if (m & (1u << (8 - i))) s[1 + i] = rwx[i];
  // Must run after the rwx loop, because it looks at the execute letter already in place: lower
  // case means the execute bit is set too. 0104755 gives "-rwsr-xr-x", while 0101644 gives
  // "-rw-r--r-T".
  auto special = [&](int pos, mode_t bit, char set_exec, char set_noexec) {
    if (m & bit) s[pos] = s[pos] == 'x' ? set_exec : set_noexec;
  };
  special(3, S_ISUID, 's', 'S');
  special(6, S_ISGID, 's', 'S');
  special(9, S_ISVTX, 't', 'T');
  return s;
}

namespace {

// key, help text ("" for none), group.
struct KeyDoc {
  const char* key;
  const char* help;
};

// A key is accepted and shown in the help only if it stands here. One that is computed on demand
// also needs a place in `call_key_order` and a branch in `get_item_data`; OpenSSL digests get
// their branch through `digest_names`.
const std::vector<std::vector<KeyDoc>>& item_key_groups() {
  static const std::vector<std::vector<KeyDoc>> groups = {
      {{"type", ""},
       {"mode", ""},
       {"uid", ""},
       {"gid", ""},
       {"user", ""},
       {"group", ""},
       {"path", "path interpreted as text (might be missing non-text characters, see bpath)"},
       {"bpath", "verbatim POSIX path, can contain any character except NUL"},
       {"source", "link target for links (identical to linktarget)"},
       {"linktarget", ""},
       {"flags", ""}},
      {{"size", ""},
       {"csize", "compressed size"},
       {"dsize", "deduplicated size"},
       {"dcsize", "deduplicated compressed size"},
       {"num_chunks", "number of chunks in this file"},
       {"unique_chunks", "number of unique chunks in this file"}},
      {{"mtime", ""}, {"ctime", ""}, {"atime", ""}, {"isomtime", ""}, {"isoctime", ""}, {"isoatime", ""}},
      {{"blake2b", ""},
       {"blake2s", ""},
       {"md5", ""},
       {"sha1", ""},
       {"sha224", ""},
       {"sha256", ""},
       {"sha384", ""},
       {"sha3_224", ""},
       {"sha3_256", ""},
       {"sha3_384", ""},
       {"sha3_512", ""},
       {"sha512", ""},
       {"xxh64", "XXH64 checksum of this file (note: this is NOT a cryptographic hash!)"}},
      {{"archiveid", ""},
       {"archivename", ""},
       {"extra", "prepends {source} with \" -> \" for soft links and \" link to \" for hard links"},
       {"health", "either \"healthy\" (file ok) or \"broken\" (if file has all-zero replacement chunks)"}},
  };
  return groups;
}

// The call keys in the order their values are computed.
const std::vector<std::string>& call_key_order() {
  static const std::vector<std::string> keys = {
      "size",     "csize",    "dsize",    "dcsize",   "num_chunks", "unique_chunks", "mtime",  "ctime",
      "atime",    "isomtime", "isoctime", "isoatime", "blake2b",    "blake2s",       "md5",    "sha1",
      "sha224",   "sha256",   "sha384",   "sha3_224", "sha3_256",   "sha3_384",      "sha3_512", "sha512",
      "xxh64"};
  return keys;
}

// Listing key -> OpenSSL digest name (xxh64 is handled apart).
const std::map<std::string, const char*, std::less<>>& digest_names() {
  static const std::map<std::string, const char*, std::less<>> names = {
      {"blake2b", "BLAKE2b512"}, {"blake2s", "BLAKE2s256"}, {"md5", "MD5"},           {"sha1", "SHA1"},
      {"sha224", "SHA224"},      {"sha256", "SHA256"},      {"sha384", "SHA384"},     {"sha3_224", "SHA3-224"},
      {"sha3_256", "SHA3-256"},  {"sha3_384", "SHA3-384"},  {"sha3_512", "SHA3-512"}, {"sha512", "SHA512"},
  };
  return names;
}

bool is_digest_key(std::string_view key) { return key == "xxh64" || digest_names().count(key) != 0; }

// Gives the lower-level digest work for one key; the key must satisfy `is_digest_key`, since the
// table lookup below is dereferenced without a check. The result is empty text for an item that
// has no chunk list at all.
std::string hex_digest_of(const Item& item, std::string_view key, const ItemFormatterSource& source) {
  // Items without content have no chunk list; an empty file has an empty
  // one, and the digest of empty content.
  if (!item.contains("chunks")) return "";
  const ChunkList& chunks = item.chunks();
  // An empty list skips the fetch, so the digest is finalised without input and yields the hash of
  // zero bytes.
  auto feed = [&](const std::function<void(std::string_view)>& sink) {
    if (!chunks.empty()) source.fetch_chunks(chunks, sink);
  };
  if (key == "xxh64") {
    StreamingXXH64 h;
    feed([&](std::string_view data) { h.update(data); });
    return h.hexdigest();
  }
  const EVP_MD* md = EVP_get_digestbyname(digest_names().find(key)->second);
  if (!md) throw RTError("the digest " + std::string(key) + " is not offered by the OpenSSL library in use");
  // The smart pointer frees the context on the throwing paths as well, including an exception that
  // comes out of `fetch_chunks`.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw RTError("cannot initialize the digest " + std::string(key));
  feed([&](std::string_view data) {
    if (EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) throw RTError("digest update failed");
  });
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // `len` receives the real digest length; only that part of the maximum-sized buffer is
  // converted.
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) throw RTError("digest finalization failed");
  return bin_to_hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace

ItemFormatterSource ItemFormatterSource::of(const Archive& archive, CacheBase* cache) {
  ItemFormatterSource s;
  s.archive_name = archive.name();
  s.archive_id = archive.id();
  // Fetched without read-ahead: one item's content at a time.
  auto pipeline = std::make_shared<DownloadPipeline>(pipeline_of(archive));
  // The lambda owns a share of the pipeline, so the pipeline lives as long as some copy of the
  // source does, and copies of the function use the same one.
  s.fetch_chunks = [pipeline](const ChunkList& chunks, const std::function<void(std::string_view)>& sink) {
    std::unique_ptr<ChunkDataStream> stream = pipeline->fetch_many(chunks.ids());
    while (std::optional<std::string> data = stream->next()) sink(*data);
  };
  // Without a cache `refcount` stays an empty function. The `ItemFormatter` constructor tests for
  // that before `get_item_data` may call it.
  if (cache) s.refcount = [cache](const std::string& id) { return cache->seen_chunk(id); };
  return s;
}

// Built once, on first use, from the fixed keys and the key table, so a key added to the table is
// accepted without a change here.
const std::set<std::string, std::less<>>& ItemFormatter::available_keys() {
  static const std::set<std::string, std::less<>> keys = [] {
    std::set<std::string, std::less<>> k;
    for (const auto& [name, v] : fixed_keys()) k.insert(name);
    for (const auto& group : item_key_groups())
      for (const auto& doc : group) k.insert(doc.key);
    return k;
  }();
  return keys;
}

const std::set<std::string, std::less<>>& ItemFormatter::keys_requiring_cache() {
  static const std::set<std::string, std::less<>> keys = {"dsize", "dcsize", "unique_chunks"};
  return keys;
}

// Parses the format but does not check its keys: an unknown key is simply not a cache key here and
// is reported by the constructor, while malformed text throws already at this point.
bool ItemFormatter::format_needs_cache(std::string_view format) {
  FormatTemplate t(format);
  for (const auto& k : keys_requiring_cache())
    if (t.names(k)) return true;
  return false;
}

std::string ItemFormatter::keys_help() {
  std::vector<std::vector<std::pair<std::string, std::string>>> groups;
  for (const auto& group : item_key_groups()) {
    groups.emplace_back();
    for (const auto& doc : group) groups.back().emplace_back(doc.key, doc.help);
  }
  return fixed_keys_help() + "\n" + keys_help_text(groups);
}

namespace {

// These values are the same for each item, so the base constructor writes them into the template.
// They are therefore missing from `get_item_data`, and from the JSON output as well.
std::map<std::string, FormatValue, std::less<>> archive_statics(const ItemFormatterSource& source) {
  return {{"archivename", FormatValue(remove_surrogates(source.archive_name))},
          {"archiveid", FormatValue(bin_to_hex(source.archive_id))}};
}

}  // namespace

// The base class is initialised before `source_`, so `archive_statics` reads `source` before it is
// moved from. After the move only `source_` may be used, as the body does.
ItemFormatter::ItemFormatter(std::string_view format, ItemFormatterSource source, bool json_lines)
    : BaseFormatter(format, json_lines, archive_statics(source), available_keys()), source_(std::move(source)) {
  // Walking the table instead of the format gives `call_keys_` the table's order: "{md5} {size}"
  // still computes size first. A missing function is reported here, not at the first item.
  for (const auto& key : call_key_order()) {
    if (!template_.names(key)) continue;
    call_keys_.push_back(key);
    if (keys_requiring_cache().count(key)) {
      needs_unique_ = true;
      if (!source_.refcount) throw std::invalid_argument("the key " + key + " needs the cache");
    }
    if (is_digest_key(key) && !source_.fetch_chunks)
      throw std::invalid_argument("the key " + key + " needs the archive's chunks");
  }
}

FormatData ItemFormatter::get_item_data(const Item& item) const {
  FormatData data;
  const std::int64_t mode = item.get_mode(0);
  const bool is_link = S_ISLNK(static_cast<mode_t>(mode));
  const std::string source = item.get_source("");
  // A source on something other than a symbolic link marks a hard link. Its type letter becomes
  // "h", so a 0100644 item shows "hrw-r--r--" and its extra text starts with " link to ".
  const bool hardlink_slave = !is_link && !source.empty();
  std::string mode_text = filemode(mode);
  if (hardlink_slave) mode_text[0] = 'h';

  data.set("type", mode_text.substr(0, 1));
  data.set("mode", mode_text);
  const std::optional<std::string> user = item.get_user(std::nullopt);
  const std::optional<std::string> group = item.get_group(std::nullopt);
  const std::int64_t uid = item.get_uid(0);
  const std::int64_t gid = item.get_gid(0);
  // A missing or empty name falls back to the numeric id, set as a number and not as text; by
  // default a field then aligns it to the right, where names go to the left.
  if (user && !user->empty())
    data.set("user", remove_surrogates(*user));
  else
    data.set("user", uid);
  if (group && !group->empty())
    data.set("group", remove_surrogates(*group));
  else
    data.set("group", gid);
  data.set("uid", uid);
  data.set("gid", gid);
  const std::string path = item.get_path("");
  data.set("path", remove_surrogates(path));
  // Only the presence of `chunks_healthy` counts; its content is not looked at.
  const bool healthy = !item.contains("chunks_healthy");
  // The two modes get different members: JSON a boolean, text the path without surrogate removal.
  // `extra` and `health` below are likewise set for text only.
  if (json_)
    data.set("healthy", healthy);
  else
    data.set("bpath", path);
  const std::string shown_source = remove_surrogates(source);
  data.set("source", shown_source);
  data.set("linktarget", shown_source);
  data.set("flags", item.get_bsdflags(0));
  if (!json_) {
    std::string extra;
    if (is_link)
      extra = " -> " + shown_source;
    else if (hardlink_slave)
      extra = " link to " + shown_source;
    data.set("extra", extra);
    data.set("health", healthy ? "healthy" : "broken");
  }

  // Formats without on-demand keys, such as the short one, stop here and touch neither chunks nor
  // cache.
  if (call_keys_.empty()) return data;

  static const ChunkList no_chunks;
  // An item without a chunk list is treated as having zero chunks, so its counts and chunk sums
  // come out as 0.
  const ChunkList& chunks = item.contains("chunks") ? item.chunks() : no_chunks;
  // Unique chunk entries: those whose reference count in the cache equals
  // the number of times the chunk occurs in this item's list.
  std::int64_t dsize = 0, dcsize = 0, unique_chunks = 0;
  if (needs_unique_) {
    std::unordered_map<std::string, std::uint32_t> occurrences;
    for (const auto& c : chunks) ++occurrences[c.id];
    std::unordered_map<std::string, bool> unique;
    // Equal counts mean that all references come from this item. A chunk of size 100 listed twice
    // with a reference count of 2 adds 200 to `dsize` and 2 to `unique_chunks`; with a count of 3
    // it adds nothing.
    for (const auto& [id, n] : occurrences) unique[id] = source_.refcount(id) == n;
    for (const auto& c : chunks) {
      if (!unique[c.id]) continue;
      dsize += static_cast<std::int64_t>(c.size);
      dcsize += static_cast<std::int64_t>(c.csize);
      ++unique_chunks;
    }
  }
  // A time the item lacks is replaced by its mtime, and by 0 if that is missing too.
  auto item_time = [&](const char* which) -> std::int64_t {
    if (item.contains(which)) {
      const std::string_view w(which);
      return w == "ctime" ? item.ctime() : w == "atime" ? item.atime() : item.mtime();
    }
    return item.get_mtime(0);
  };
  for (const auto& key : call_keys_) {
    if (key == "size") {
      // The stored size; else the sum over the item's own chunk list.
      std::int64_t size = 0;
      if (item.contains("size")) {
        // A negative stored size is shown as 0.
        size = std::max<std::int64_t>(item.size(), 0);
      } else {
        for (const auto& c : chunks) size += static_cast<std::int64_t>(c.size);
      }
      data.set(key, size);
    } else if (key == "csize") {
      std::int64_t csize = 0;
      for (const auto& c : chunks) csize += static_cast<std::int64_t>(c.csize);
      data.set(key, csize);
    } else if (key == "dsize") {
      data.set(key, dsize);
    } else if (key == "dcsize") {
      data.set(key, dcsize);
    } else if (key == "num_chunks") {
      data.set(key, static_cast<std::int64_t>(chunks.size()));
    } else if (key == "unique_chunks") {
      data.set(key, unique_chunks);
    } else if (key == "mtime" || key == "ctime" || key == "atime") {
      data.set(key, OutputTimestamp(Instant::from_ns(safe_ns(item_time(key.c_str())))));
    } else if (key == "isomtime" || key == "isoctime" || key == "isoatime") {
      // Cuts the "iso" prefix, so "isoctime" looks up "ctime" with the same fallback as the plain
      // key.
      const std::string which = key.substr(3);
      data.set(key, isoformat_time(safe_timestamp(item_time(which.c_str()))));
    } else if (is_digest_key(key)) {
      // Each digest key fetches the content anew: a format with both md5 and sha256 reads the
      // item's chunks twice.
      data.set(key, hex_digest_of(item, key, source_));
    }
  }
  return data;
}

// In JSON mode the template is not rendered. The format then only selects which on-demand keys are
// added; its literal text and field formats have no effect.
std::string ItemFormatter::format_item(const Item& item) const {
  const FormatData data = get_item_data(item);
  if (json_) return json_dumps_compact(data.to_json()) + "\n";
  return template_.render(data);
}

}  // namespace vorn
