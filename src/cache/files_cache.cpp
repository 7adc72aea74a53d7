#include "cache/files_cache.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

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

// Most bytes the reader holds for one pair not yet complete. A file of one
// terabyte cut into the smallest chunks has a chunk list of a few tens of
// megabytes; anything much larger is a damaged file, not a real entry.
constexpr std::size_t MAX_ENTRY_BUFFER = std::size_t{256} << 20;

std::int64_t clamp_ns(const struct timespec& ts) {
  const msgpack::Int128 ns = msgpack::Int128(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  if (ns > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (ns < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ns);
}

bool has(std::string_view mode, char c) { return mode.find(c) != std::string_view::npos; }

std::string show_path(std::string_view p) { return safe_decode(p); }

}  // namespace

std::string FileCacheEntry::pack() const {
  msgpack::Packer p;
  p.pack_array_header(5);
  p.pack_uint(age);
  p.pack_uint(inode);
  p.pack_uint(size);
  p.pack(msgpack::int_to_bigint(cmtime));
  p.pack_array_header(chunk_ids.size());
  for (const auto& id : chunk_ids) p.pack_raw(id);
  return p.take();
}

namespace {

FileCacheEntry entry_from_value(const msgpack::Value& v) {
  const auto& a = v.as_array();
  if (a.size() != 5) throw msgpack::TypeError("files cache entry must be a list of 5, got " + std::to_string(a.size()));
  FileCacheEntry e;
  e.age = a[0].as_uint();
  e.inode = a[1].as_uint();
  e.size = a[2].as_uint();
  const msgpack::Int128 cm = msgpack::bigint_to_int(a[3]);
  if (cm > std::numeric_limits<std::int64_t>::max() || cm < std::numeric_limits<std::int64_t>::min())
    throw msgpack::TypeError("files cache entry: cmtime out of range");
  e.cmtime = static_cast<std::int64_t>(cm);
  const auto& ids = a[4].as_array();
  e.chunk_ids.reserve(ids.size());
  for (const auto& id : ids) {
    if (id.as_bytes().size() != 32) throw msgpack::TypeError("files cache entry: chunk id is not 32 bytes");
    e.chunk_ids.push_back(id.as_bytes());
  }
  return e;
}

}  // namespace

FileCacheEntry FileCacheEntry::unpack(std::string_view packed) { return entry_from_value(msgpack::unpackb(packed)); }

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

void FilesCache::clear() {
  entries_.clear();
  newest_cmtime_.reset();
}

std::optional<FileCacheEntry> FilesCache::get(const std::string& path_hash) const {
  auto it = entries_.find(path_hash);
  if (it == entries_.end()) return std::nullopt;
  return FileCacheEntry::unpack(it->second);
}

void FilesCache::put(const std::string& path_hash, const FileCacheEntry& entry) { entries_[path_hash] = entry.pack(); }

bool FilesCache::load(const std::string& path, const std::optional<std::string>& integrity_data) {
  entries_.clear();
  newest_cmtime_.reset();
  std::string problem;
  try {
    IntegrityCheckedFile fd(path, false, std::nullopt, nullptr, integrity_data);
    msgpack::UnpackOptions opts;
    opts.max_buffer_size = MAX_ENTRY_BUFFER;
    msgpack::Unpacker u(opts);
    std::string buf(FILES_CACHE_READ_SIZE, '\0');
    for (;;) {
      const std::size_t n = fd.read(buf.data(), buf.size());
      if (n == 0) break;
      u.feed(std::string_view(buf.data(), n));
      while (auto v = u.next()) {
        const auto& pair = v->as_array();
        if (pair.size() != 2) throw msgpack::TypeError("files cache record is not a pair");
        const std::string& key = pair[0].as_bytes();
        if (key.size() != 32) throw msgpack::TypeError("files cache path hash is not 32 bytes");
        FileCacheEntry e = entry_from_value(pair[1]);
        e.age += 1;
        entries_[key] = e.pack();
      }
    }
    // Bytes that never formed a complete pair: a cut file.
    if (u.buffered() != 0) throw msgpack::UnpackException("incomplete files cache record at the end of the file");
    fd.close();
    return true;
  } catch (const FileIntegrityError& e) {
    problem = pformat("The files cache is corrupted. [%s]", e.what());
  } catch (const IntegrityError& e) {
    problem = pformat("The files cache is corrupted. [%s]", e.what());
  } catch (const SystemError& e) {
    if (e.errnum() == ENOENT && !integrity_data) {
      logger().debug("Files cache %s does not exist yet, starting with an empty one.", path);
      entries_.clear();
      return true;
    }
    problem = pformat("The files cache can't be read. [%s]", e.what());
  } catch (const OsError& e) {
    problem = pformat("The files cache can't be read. [%s]", dynamic_cast<const std::exception&>(e).what());
  } catch (const std::exception& e) {
    // Malformed packed data: UnpackException, TypeError, and the like.
    problem = pformat("The files cache seems invalid. [%s]", e.what());
  }
  entries_.clear();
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
  std::string out;
  for (const auto& [key, packed] : entries_) {
    const FileCacheEntry e = FileCacheEntry::unpack(packed);
    const bool keep = (e.age == 0 && e.cmtime < newest) ||
                      (e.age > 0 && ttl > 1 && e.age < static_cast<std::uint64_t>(ttl));
    if (!keep) continue;
    msgpack::Packer p;
    p.pack_array_header(2);
    p.pack_raw(key);
    out = p.take();
    out += packed;
    fd.write(out);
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
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    flog.debug("UNKNOWN: no file metadata in cache for: %r", show_path(hashed_path));
    return {};
  }
  FileCacheEntry e = FileCacheEntry::unpack(it->second);
  if (has(cache_mode, 's') && e.size != static_cast<std::uint64_t>(st.st_size)) {
    flog.debug("KNOWN-CHANGED: file size has changed: %r", show_path(hashed_path));
    return {true, std::nullopt};
  }
  if (has(cache_mode, 'i') && e.inode != static_cast<std::uint64_t>(st.st_ino)) {
    flog.debug("KNOWN-CHANGED: file inode number has changed: %r", show_path(hashed_path));
    return {true, std::nullopt};
  }
  if (has(cache_mode, 'c') && e.cmtime != clamp_ns(st.st_ctim)) {
    flog.debug("KNOWN-CHANGED: file ctime has changed: %r", show_path(hashed_path));
    return {true, std::nullopt};
  }
  if (has(cache_mode, 'm') && e.cmtime != clamp_ns(st.st_mtim)) {
    flog.debug("KNOWN-CHANGED: file mtime has changed: %r", show_path(hashed_path));
    return {true, std::nullopt};
  }
  // Seen unchanged: it is current again. The inode may differ when it is not
  // compared (a restored or copied tree); remember the current one.
  e.inode = static_cast<std::uint64_t>(st.st_ino);
  e.age = 0;
  it->second = e.pack();
  return {true, std::move(e.chunk_ids)};
}

void FilesCache::memorize(std::string_view hashed_path, const PathHasher& path_hash, const struct stat& st,
                          const std::vector<std::string>& chunk_ids, std::string_view cache_mode) {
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
  e.chunk_ids = chunk_ids;
  entries_[path_hash(hashed_path)] = e.pack();
  newest_cmtime_ = newest_cmtime_ ? std::max(*newest_cmtime_, e.cmtime) : e.cmtime;
  flog.debug("FILES-CACHE-UPDATE: put %r [has %s] <- %r",
             pformat("FileCacheEntry(age=%d, inode=%d, size=%d, cmtime=%d, chunk_ids='[%d entries]')", e.age,
                     e.inode, e.size, e.cmtime, e.chunk_ids.size()),
             use_mtime ? "mtime" : "ctime", show_path(hashed_path));
}

}  // namespace vorn
