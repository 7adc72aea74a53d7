#include "cache/files_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <xxhash.h>

#include "crypto/file_integrity.h"
#include "helpers/errors.h"
#include "helpers/msgpack.h"
#include "helpers/text.h"
#include "logger.h"
#include "platform/durable.h"

namespace vorn {

namespace {

const auto& logger() {
  static auto l = create_logger("vorn.cache");
  return l;
}
const auto& files_logger() {
  static auto l = create_logger("vorn.debug.files_cache");
  return l;
}

// Packs a cmtime as every entry carries it: an integer, or the wide byte
// string form for the one int64 value that needs 64 bits (the minimum).
void pack_cmtime(msgpack::Packer& p, std::int64_t cmtime) {
  if (cmtime == std::numeric_limits<std::int64_t>::min())
    p.pack(msgpack::int_to_bigint(cmtime));
  else
    p.pack_int(cmtime);
}

// Reads the files cache file record by record: each entry is checked and
// packed again (one run older) as its bytes are read, so an entry costs its
// packed size and nothing more, however long its chunk list (a disk image
// in 4 KiB blocks lists tens of millions of chunks). Also reads one packed
// entry without building it as a value first. Malformed data throws
// msgpack::TypeError or UnpackException.
class FilesCacheReader {
 public:
  // `read` fills up to n bytes and returns how many (0 at the end).
  using Read = std::function<std::size_t(char* buf, std::size_t n)>;
  // `piece`: the most bytes asked of `read` at a time.
  explicit FilesCacheReader(Read read, std::size_t piece = FILES_CACHE_READ_SIZE)
      : read_(std::move(read)), piece_(std::max<std::size_t>(piece, 1)) {}

  bool at_end() { return !fill(1); }

  // One entry; with `ids` false, its fields without the chunk ids (the
  // reader stops before them).
  FileCacheEntry entry(bool ids = true) {
    if (take_byte() != 0x95) bad("files cache entry must be a list of 5");
    FileCacheEntry e;
    e.age = take_uint();
    e.inode = take_uint();
    e.size = take_uint();
    e.cmtime = take_cmtime();
    if (!ids) return e;
    const std::uint64_t n = take_array_header();
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::string_view id = take_raw();
      if (id.size() != 32) bad("files cache entry: chunk id is not 32 bytes");
      e.chunk_ids.emplace_back(id);
    }
    return e;
  }

  // The next pair (path hash, packed entry one run older); nothing at the
  // end of the file.
  std::optional<std::pair<std::string, std::string>> next() {
    if (!fill(1)) return std::nullopt;
    if (take_byte() != 0x92) bad("files cache record is not a pair");
    std::string key(take_raw());
    if (key.size() != 32) bad("files cache path hash is not 32 bytes");
    if (take_byte() != 0x95) bad("files cache entry must be a list of 5");
    msgpack::Packer p;
    p.pack_array_header(5);
    p.pack_uint(take_uint() + 1);
    p.pack_uint(take_uint());
    p.pack_uint(take_uint());
    pack_cmtime(p, take_cmtime());
    const std::uint64_t n = take_array_header();
    p.pack_array_header(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::string_view id = take_raw();
      if (id.size() != 32) bad("files cache entry: chunk id is not 32 bytes");
      p.pack_raw(id);
    }
    return std::make_pair(std::move(key), p.take());
  }

 private:
  [[noreturn]] static void bad(const std::string& what) { throw msgpack::TypeError(what); }

  // Whether `n` bytes can be had (reading more as needed).
  bool fill(std::size_t n) {
    while (buf_.size() - pos_ < n) {
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      const std::size_t have = buf_.size();
      buf_.resize(have + piece_);
      const std::size_t got = read_(buf_.data() + have, piece_);
      buf_.resize(have + got);
      if (got == 0) return false;
    }
    return true;
  }
  std::string_view take(std::size_t n) {
    if (!fill(n)) throw msgpack::UnpackException("incomplete files cache record at the end of the file");
    const std::string_view out = std::string_view(buf_).substr(pos_, n);
    pos_ += n;
    return out;
  }
  unsigned char take_byte() { return static_cast<unsigned char>(take(1)[0]); }
  std::uint64_t take_be(std::size_t n) {
    std::uint64_t v = 0;
    for (char c : take(n)) v = (v << 8) | static_cast<unsigned char>(c);
    return v;
  }
  std::uint64_t take_uint() {
    const unsigned char b = take_byte();
    if (b <= 0x7f) return b;
    if (b >= 0xcc && b <= 0xcf) return take_be(std::size_t{1} << (b - 0xcc));
    bad("files cache entry: expected an unsigned integer");
  }
  std::int64_t take_cmtime() {
    const unsigned char b = take_byte();
    if (b <= 0x7f) return b;
    if (b >= 0xe0) return static_cast<std::int8_t>(b);
    if (b >= 0xcc && b <= 0xcf) {
      const std::uint64_t v = take_be(std::size_t{1} << (b - 0xcc));
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        bad("files cache entry: cmtime out of range");
      return static_cast<std::int64_t>(v);
    }
    if (b >= 0xd0 && b <= 0xd3) {
      const std::size_t width = std::size_t{1} << (b - 0xd0);
      const std::uint64_t raw = take_be(width);
      const unsigned shift = static_cast<unsigned>(64 - 8 * width);
      return shift == 0 ? static_cast<std::int64_t>(raw) : static_cast<std::int64_t>(raw << shift) >> shift;
    }
    --pos_;  // the wide form, a byte string
    const msgpack::Int128 cm = msgpack::bigint_to_int(msgpack::Value(std::string(take_raw())));
    if (cm > std::numeric_limits<std::int64_t>::max() || cm < std::numeric_limits<std::int64_t>::min())
      bad("files cache entry: cmtime out of range");
    return static_cast<std::int64_t>(cm);
  }
  std::uint64_t take_array_header() {
    const unsigned char b = take_byte();
    if ((b & 0xf0) == 0x90) return b & 0x0f;
    if (b == 0xdc) return take_be(2);
    if (b == 0xdd) return take_be(4);
    bad("files cache entry: expected a list of chunk ids");
  }
  // A raw string (or, leniently, str8 / bin): the view is valid until the
  // next take.
  std::string_view take_raw() {
    const unsigned char b = take_byte();
    std::size_t n;
    if ((b & 0xe0) == 0xa0) n = b & 0x1f;
    else if (b == 0xd9 || b == 0xc4) n = take_be(1);
    else if (b == 0xda || b == 0xc5) n = take_be(2);
    else if (b == 0xdb || b == 0xc6) n = take_be(4);
    else bad("files cache record: expected a byte string");
    // Only short strings are expected here; a long one is damage, and is
    // refused before its bytes are read.
    if (n > 4096) bad("files cache record: byte string of " + std::to_string(n) + " bytes");
    return take(n);
  }

  Read read_;
  std::size_t piece_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// The product is formed in 128 bits because it can exceed 64: 10000000000 seconds is 10^19 ns,
// above the limit of about 9.22 * 10^18, and gives the maximum. Times beyond the limit therefore
// compare equal.
std::int64_t clamp_ns(const struct timespec& ts) {
  const msgpack::Int128 ns = msgpack::Int128(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  if (ns > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (ns < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ns);
}

bool has(std::string_view mode, char c) { return mode.find(c) != std::string_view::npos; }

std::string show_path(std::string_view p) { return safe_decode(p); }

// A debug line naming a path: the path is only decoded when it is logged
// (lookups run once per file).
template <typename Log>
void debug_path(const Log& log, std::string_view fmt, std::string_view path) {
  if (log.is_enabled_for(LogLevel::DEBUG)) log.debug(fmt, show_path(path));
}

}  // namespace

namespace {

// The packed form of `e` with `count` chunk ids `id_at(i)` (in place of
// its own).
std::string pack_entry(const FileCacheEntry& e, std::size_t count,
                       const std::function<std::string_view(std::size_t)>& id_at) {
  // The entry stays in memory for the whole run: reserve what it takes
  // (the ids dominate; 64 bytes cover the header and the four numbers)
  // instead of letting the buffer double past it.
  std::size_t bytes = 64 + 5;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = id_at(i).size();
    bytes += n + (n < 32 ? 1 : n < 65536 ? 3 : 5);
  }
  msgpack::Packer p;
  p.reserve(bytes);
  p.pack_array_header(5);
  p.pack_uint(e.age);
  p.pack_uint(e.inode);
  p.pack_uint(e.size);
  pack_cmtime(p, e.cmtime);
  p.pack_array_header(count);
  for (std::size_t i = 0; i < count; ++i) p.pack_raw(id_at(i));
  return p.take();
}

// Reads a packed entry held in memory (written by pack_entry or by the
// loader, which checked it) in place: the fields before the chunk ids, then
// the ids as views into the bytes.
class PackedEntryView {
 public:
  explicit PackedEntryView(std::string_view packed) : s_(packed) {
    if (byte() != 0x95) bad();
    age = uint();
    inode = uint();
    size = uint();
    cmtime = take_cmtime();
    ids_at = pos_;
  }

  std::uint64_t age = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t cmtime = 0;
  // Where the list of chunk ids begins.
  std::size_t ids_at = 0;

  std::vector<std::string> chunk_ids() {
    pos_ = ids_at;
    const unsigned char b = byte();
    std::uint64_t n;
    if ((b & 0xf0) == 0x90) n = b & 0x0f;
    else if (b == 0xdc) n = be(2);
    else if (b == 0xdd) n = be(4);
    else bad();
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, s_.size())));
    for (std::uint64_t i = 0; i < n; ++i) {
      const unsigned char h = byte();
      std::size_t len;
      if ((h & 0xe0) == 0xa0) len = h & 0x1f;
      else if (h == 0xda) len = be(2);
      else if (h == 0xdb) len = be(4);
      else bad();
      if (s_.size() - pos_ < len) bad();
      ids.emplace_back(s_.substr(pos_, len));
      pos_ += len;
    }
    if (pos_ != s_.size()) bad();
    return ids;
  }

 private:
  [[noreturn]] static void bad() { throw msgpack::UnpackException("damaged files cache entry in memory"); }
  unsigned char byte() {
    if (pos_ >= s_.size()) bad();
    return static_cast<unsigned char>(s_[pos_++]);
  }
  std::uint64_t be(std::size_t n) {
    if (s_.size() - pos_ < n) bad();
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s_[pos_++]);
    return v;
  }
  std::uint64_t uint() {
    const unsigned char b = byte();
    if (b <= 0x7f) return b;
    if (b >= 0xcc && b <= 0xcf) return be(std::size_t{1} << (b - 0xcc));
    bad();
  }
  std::int64_t take_cmtime() {
    const unsigned char b = byte();
    if (b <= 0x7f) return b;
    if (b >= 0xe0) return static_cast<std::int8_t>(b);
    if (b >= 0xcc && b <= 0xcf) return static_cast<std::int64_t>(be(std::size_t{1} << (b - 0xcc)));
    if (b >= 0xd0 && b <= 0xd3) {
      const std::size_t width = std::size_t{1} << (b - 0xd0);
      const std::uint64_t raw = be(width);
      const unsigned shift = static_cast<unsigned>(64 - 8 * width);
      return shift == 0 ? static_cast<std::int64_t>(raw) : static_cast<std::int64_t>(raw << shift) >> shift;
    }
    // The wide form (only the minimum takes it).
    --pos_;
    const unsigned char h = byte();
    if ((h & 0xe0) != 0xa0) bad();
    const std::size_t len = h & 0x1f;
    if (s_.size() - pos_ < len) bad();
    const msgpack::Int128 cm = msgpack::bigint_to_int(msgpack::Value(std::string(s_.substr(pos_, len))));
    pos_ += len;
    if (cm > std::numeric_limits<std::int64_t>::max() || cm < std::numeric_limits<std::int64_t>::min()) bad();
    return static_cast<std::int64_t>(cm);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string FileCacheEntry::pack() const {
  return pack_entry(*this, chunk_ids.size(), [this](std::size_t i) { return std::string_view(chunk_ids[i]); });
}

FileCacheEntry FileCacheEntry::unpack(std::string_view packed) {
  FilesCacheReader reader([&packed](char* buf, std::size_t n) {
    const std::size_t k = std::min(n, packed.size());
    std::memcpy(buf, packed.data(), k);
    packed.remove_prefix(k);
    return k;
  }, packed.size());
  FileCacheEntry e = reader.entry();
  if (!reader.at_end()) throw msgpack::UnpackException("extra data after a files cache entry");
  return e;
}

std::string files_cache_name() {
  const char* suffix = std::getenv("VORN_FILES_CACHE_SUFFIX");
  if (!suffix || !*suffix) return "files";
  if (std::strchr(suffix, '/'))
    throw Error("VORN_FILES_CACHE_SUFFIX must not contain \"/\", got '" + std::string(suffix) + "'");
  return std::string("files.") + suffix;
}

bool is_files_cache_name(std::string_view name) { return name == "files" || name.starts_with("files."); }

std::int64_t files_cache_ttl() {
  const char* v = std::getenv("VORN_FILES_CACHE_TTL");
  if (!v) return FILES_CACHE_TTL_DEFAULT;
  std::string text(v);
  // Surrounding blanks are tolerated, as by the usual integer parsers.
  const auto b = text.find_first_not_of(" \t\n");
  const auto e = text.find_last_not_of(" \t\n");
  text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || n < 0)
    throw Error("VORN_FILES_CACHE_TTL must be an integer of 0 or more, got '" + std::string(v) + "'");
  return n;
}

void check_files_cache_environment() {
  files_cache_name();
  files_cache_ttl();
}

namespace {

std::size_t slot_hash(std::string_view key) { return static_cast<std::size_t>(XXH3_64bits(key.data(), key.size())); }

void check_key(std::string_view key) {
  if (key.size() != 32)
    throw std::invalid_argument("files cache path hash must be 32 bytes, got " + std::to_string(key.size()));
}

}  // namespace

const FilesCache::Slot* FilesCache::find(std::string_view key) const {
  if (slots_.empty() || key.size() != 32) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_hash(key) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.packed.empty()) return nullptr;
    if (std::memcmp(slot.key.data(), key.data(), 32) == 0) return &slot;
  }
}

FilesCache::Slot& FilesCache::slot_of(std::string_view key) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_hash(key) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.packed.empty() || std::memcmp(slot.key.data(), key.data(), 32) == 0) return slot;
  }
}

void FilesCache::grow() {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.empty() ? 64 : slots_.size() * 2));
  for (Slot& from : old) {
    if (from.packed.empty()) continue;
    Slot& to = slot_of(std::string_view(from.key.data(), 32));
    to.key = from.key;
    to.packed = std::move(from.packed);
  }
}

void FilesCache::store(std::string_view key, std::string_view packed) {
  check_key(key);
  // At most three quarters full, so that a probe for an absent key ends soon.
  if ((count_ + 1) * 4 > slots_.size() * 3) grow();
  Slot& slot = slot_of(key);
  if (slot.packed.empty()) {
    std::memcpy(slot.key.data(), key.data(), 32);
    ++count_;
  }
  slot.packed.assign(packed);
}

void FilesCache::clear() {
  slots_ = {};
  count_ = 0;
  newest_cmtime_.reset();
}

std::optional<FileCacheEntry> FilesCache::get(const std::string& path_hash) const {
  const Slot* slot = find(path_hash);
  if (!slot) return std::nullopt;
  return FileCacheEntry::unpack(slot->packed.view());
}

void FilesCache::put(const std::string& path_hash, const FileCacheEntry& entry) {
  store(path_hash, entry.pack());
}

bool FilesCache::load(const std::string& path, const std::optional<std::string>& integrity_data) {
  clear();
  std::string problem;
  try {
    IntegrityCheckedFile fd(path, false, std::nullopt, nullptr, integrity_data);
    FilesCacheReader reader([&fd](char* buf, std::size_t n) { return fd.read(buf, n); });
    // A cut file ends inside a pair: the reader throws.
    while (auto pair = reader.next()) store(pair->first, pair->second);
    fd.close();
    return true;
  } catch (const FileIntegrityError& e) {
    problem = pformat("The files cache is corrupted. [%s]", e.what());
  } catch (const IntegrityError& e) {
    problem = pformat("The files cache is corrupted. [%s]", e.what());
  } catch (const SystemError& e) {
    if (e.errnum() == ENOENT && !integrity_data) {
      logger().debug("Files cache %s does not exist yet, starting with an empty one.", path);
      clear();
      return true;
    }
    problem = pformat("The files cache can't be read. [%s]", e.what());
  } catch (const OsError& e) {
    problem = pformat("The files cache can't be read. [%s]", dynamic_cast<const std::exception&>(e).what());
  } catch (const std::exception& e) {
    // Malformed packed data: UnpackException, TypeError, and the like.
    problem = pformat("The files cache seems invalid. [%s]", e.what());
  }
  clear();
  logger().warning("%s", problem);
  logger().warning("Continuing without files cache - expect lower performance.");
  return false;
}

std::string FilesCache::save(const std::string& path, std::int64_t ttl) const {
  const std::int64_t newest = newest_cmtime();
  const auto& flog = files_logger();
  flog.debug("FILES-CACHE-KILL: removed all old entries with age >= TTL [%d]", ttl);
  flog.debug("FILES-CACHE-KILL: removed all current entries with newest cmtime %d", newest);
  platform::SaveFile sf(path);
  SyncFileBackingFile backing(sf.file());
  const auto slash = path.rfind('/');
  IntegrityCheckedFile fd(sf.tmp_path(), true, slash == std::string::npos ? path : path.substr(slash + 1), &backing);
  std::size_t saved = 0;
  msgpack::Packer p;
  for (const Slot& slot : slots_) {
    if (slot.packed.empty()) continue;
    // Age and cmtime decide; the chunk ids need not be read.
    const PackedEntryView e(slot.packed.view());
    const bool keep = (e.age == 0 && e.cmtime < newest) ||
                      (e.age > 0 && ttl > 1 && e.age < static_cast<std::uint64_t>(ttl));
    if (!keep) continue;
    p.clear();
    p.pack_array_header(2);
    p.pack_raw(std::string_view(slot.key.data(), slot.key.size()));
    fd.write(p.data());
    fd.write(slot.packed.view());
    ++saved;
  }
  fd.close();
  sf.commit();
  flog.debug("FILES-CACHE-SAVE: finished, %d remaining entries saved.", saved);
  return *fd.integrity_data();
}

FileLookup FilesCache::known_and_unchanged(std::string_view hashed_path, const PathHasher& path_hash,
                                           const struct stat& st, std::string_view cache_mode) {
  const auto& flog = files_logger();
  if (!S_ISREG(st.st_mode)) return {};
  if (has(cache_mode, 'd')) {
    flog.debug("UNKNOWN: files cache disabled");
    return {};
  }
  if (has(cache_mode, 'r')) {
    flog.debug("UNKNOWN: rechunking enforced");
    return {};
  }
  const std::string key = path_hash(hashed_path);
  Slot* slot = const_cast<Slot*>(find(key));
  if (!slot) {
    debug_path(flog, "UNKNOWN: no file metadata in cache for: %r", hashed_path);
    return {};
  }
  PackedEntryView e(slot->packed.view());
  if (has(cache_mode, 's') && e.size != static_cast<std::uint64_t>(st.st_size)) {
    debug_path(flog, "KNOWN-CHANGED: file size has changed: %r", hashed_path);
    return {true, std::nullopt};
  }
  if (has(cache_mode, 'i') && e.inode != static_cast<std::uint64_t>(st.st_ino)) {
    debug_path(flog, "KNOWN-CHANGED: file inode number has changed: %r", hashed_path);
    return {true, std::nullopt};
  }
  if (has(cache_mode, 'c') && e.cmtime != clamp_ns(st.st_ctim)) {
    debug_path(flog, "KNOWN-CHANGED: file ctime has changed: %r", hashed_path);
    return {true, std::nullopt};
  }
  if (has(cache_mode, 'm') && e.cmtime != clamp_ns(st.st_mtim)) {
    debug_path(flog, "KNOWN-CHANGED: file mtime has changed: %r", hashed_path);
    return {true, std::nullopt};
  }
  std::vector<std::string> ids = e.chunk_ids();
  // Seen unchanged: it is current again. The inode may differ when it is not
  // compared (a restored or copied tree); remember the current one. Only the
  // fields before the chunk ids are packed again.
  msgpack::Packer head;
  head.pack_array_header(5);
  head.pack_uint(0);
  head.pack_uint(static_cast<std::uint64_t>(st.st_ino));
  head.pack_uint(e.size);
  pack_cmtime(head, e.cmtime);
  if (head.data().size() == e.ids_at) {
    std::memcpy(slot->packed.bytes(), head.data().data(), e.ids_at);
  } else {
    std::string packed = head.take();
    packed.append(slot->packed.view().substr(e.ids_at));
    slot->packed.assign(packed);
  }
  return {true, std::move(ids)};
}

void FilesCache::memorize(std::string_view hashed_path, const PathHasher& path_hash, const struct stat& st,
                          const std::vector<std::string>& chunk_ids, std::string_view cache_mode) {
  memorize(hashed_path, path_hash, st, chunk_ids.size(),
           [&chunk_ids](std::size_t i) { return std::string_view(chunk_ids[i]); }, cache_mode);
}

void FilesCache::memorize(std::string_view hashed_path, const PathHasher& path_hash, const struct stat& st,
                          std::size_t count, const IdAt& id_at, std::string_view cache_mode) {
  const auto& flog = files_logger();
  if (!S_ISREG(st.st_mode)) return;
  if (has(cache_mode, 'd')) {
    flog.debug("FILES-CACHE-NOUPDATE: files cache disabled");
    return;
  }
  const bool use_mtime = !has(cache_mode, 'c') && has(cache_mode, 'm');
  FileCacheEntry e;
  e.age = 0;
  e.inode = static_cast<std::uint64_t>(st.st_ino);
  e.size = static_cast<std::uint64_t>(st.st_size);
  e.cmtime = use_mtime ? clamp_ns(st.st_mtim) : clamp_ns(st.st_ctim);
  // Packed from the caller's ids: a copy of them would cost more than the
  // packed entry (a large file lists millions of chunks).
  const std::string packed = pack_entry(e, count, id_at);
  store(path_hash(hashed_path), packed);
  newest_cmtime_ = newest_cmtime_ ? std::max(*newest_cmtime_, e.cmtime) : e.cmtime;
  if (flog.is_enabled_for(LogLevel::DEBUG))
    flog.debug("FILES-CACHE-UPDATE: put %r [has %s] <- %r",
               pformat("FileCacheEntry(age=%d, inode=%d, size=%d, cmtime=%d, chunk_ids='[%d entries]')", e.age,
                       e.inode, e.size, e.cmtime, count),
               use_mtime ? "mtime" : "ctime", show_path(hashed_path));
}

}  // namespace vorn
