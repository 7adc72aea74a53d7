/*
 * Fetches repository objects, turns them into values and, in the caching wrapper, keeps the packed
 * values as files in a temporary directory. get_many hands out a lazy stream that asks the
 * repository for the uncached ids as one batch and then answers id by id from a cache file, the
 * batch or a single get. New values go through transform and pack into a file, while entries_ and
 * size_ track what is on disk and backoff() sheds entries. Streams refer back to their wrapper, so
 * they must be gone before it is. The factory at the end chooses the wrapper and supplies the
 * decrypting functions.
 */
#include "remote/cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "algorithms/checksums.h"
#include "compress.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/fs.h"
#include "helpers/parseformat/sizes.h"
#include "helpers/strformat.h"
#include "logger.h"
#include "platform/fsio.h"

namespace vorn {

namespace {

auto logger = create_logger("vorn.remote");

constexpr std::uint64_t kMaxCacheSize = 2147483648ULL;  // 2 GiB
constexpr std::size_t kRecordHeader = 4 + 8;            // stored size, XXH64

CachedObject identity_transform(const std::string&, std::string data) {
  CachedObject value;
  // Taken before the move below, after which the size of data is unspecified.
  value.stored_size = data.size();
  value.data = std::move(data);
  return value;
}

std::string identity_pack(const CachedObject& value) { return value.data; }

// The file length serves as the stored size. That is right as long as the cached value is the
// unchanged stored object, as identity_transform leaves it.
CachedObject identity_unpack(std::string bytes) {
  CachedObject value;
  value.stored_size = bytes.size();
  value.data = std::move(bytes);
  return value;
}

// Two digits per byte, high half first: byte 0xA7 becomes "a7". Iterating as unsigned char
// matters, since a negative char would index before the digit table.
std::string hex_of(const std::string& id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(id.size() * 2);
  for (unsigned char c : id) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

std::string temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp");
}

// The pass-through stream: the repository's own stream, transformed.
class TransformStream : public CachedObjectStream {
 public:
  TransformStream(std::unique_ptr<ObjectStream> inner, std::vector<std::string> ids,
                  const RepositoryNoCache::Transform& transform)
      : inner_(std::move(inner)), ids_(std::move(ids)), transform_(transform) {}

  std::optional<CachedObject> next() override {
    if (pos_ >= ids_.size()) return std::nullopt;
    auto data = inner_->next();
    // The end of the stream is decided by ids_, so an answer missing before that point is an error
    // and not a normal end.
    if (!data) throw std::logic_error("repository answered fewer objects than asked for");
    // pos_ advances before the transform runs. If the transform throws, the following call pairs
    // the next answer with the next id and the two stay aligned.
    return transform_(ids_[pos_++], std::move(*data));
  }

 private:
  std::unique_ptr<ObjectStream> inner_;
  std::vector<std::string> ids_;
  std::size_t pos_ = 0;
  // Refers to the wrapper's own function, so the stream must not outlive the wrapper.
  const RepositoryNoCache::Transform& transform_;
};

}  // namespace

CachedObject ObjectCache::get(const std::string& id) {
  auto stream = get_many({id}, false);
  auto value = stream->next();
  if (!value) throw std::logic_error("object cache yielded nothing for a single id");
  return std::move(*value);
}

// ---- RepositoryNoCache ----

RepositoryNoCache::RepositoryNoCache(RepositoryInterface& repo, Transform transform)
    : repo_(repo), transform_(transform ? std::move(transform) : Transform(identity_transform)) {}

RepositoryNoCache::~RepositoryNoCache() = default;

std::unique_ptr<CachedObjectStream> RepositoryNoCache::get_many(std::vector<std::string> ids, bool) {
  // Passed as an lvalue because the stream still needs the ids afterwards, to give the transform
  // the id belonging to each answer.
  auto inner = repo_.get_many(ids);
  return std::make_unique<TransformStream>(std::move(inner), std::move(ids), transform_);
}

// ---- RepositoryCache ----

// One get_many of the caching wrapper. The ids not cached when the call is
// made are requested together (pipelined over a connection); each id is
// then served from the cache if present by the time it is reached, else from
// the pipelined answers, else (evicted meanwhile) by a single get.
class RepositoryCache::Stream : public CachedObjectStream {
 public:
  Stream(RepositoryCache& owner, std::vector<std::string> ids, bool cache)
      : owner_(owner), ids_(std::move(ids)), cache_(cache) {
    std::vector<std::string> missing;
    for (const auto& id : ids_) {
      // A repeated uncached id is requested once per occurrence. For A, A, B with caching on, the
      // first A takes the first answer and writes a file, the second A is a hit, and B then drops
      // the leftover answer for A before taking its own.
      if (!owner_.cached(id)) missing.push_back(id);
    }
    pending_.assign(missing.begin(), missing.end());
    // inner_ stays null when nothing is missing. pending_ is empty then too, and that keeps next()
    // and drain() from calling pull().
    if (!missing.empty()) inner_ = owner_.repo_.get_many(std::move(missing));
  }

  ~Stream() override {
    // Answers not used are still consumed, so the connection stays in step
    // with what was asked; failures here have no one left to report to.
    try {
      drain();
    } catch (...) {
    }
  }

  std::optional<CachedObject> next() override {
    if (pos_ >= ids_.size()) {
      // Leftover answers are consumed here first, where a failure can still reach the caller; the
      // destructor would swallow it.
      drain();
      return std::nullopt;
    }
    const std::string& id = ids_[pos_++];
    // Checked now and not at construction, because entries may have been added or evicted since. A
    // hit leaves a pending answer for the same id in the queue, to be passed over later.
    if (owner_.cached(id)) {
      ++owner_.counters_.hits;
      return owner_.read_entry(id);
    }
    // Take pipelined answers up to this id's, if it is still ahead; answers
    // passed over on the way are dropped (their ids are fetched later).
    if (std::find(pending_.begin(), pending_.end(), id) != pending_.end()) {
      while (!pending_.empty()) {
        std::string answered_id = std::move(pending_.front());
        pending_.pop_front();
        auto data = pull();
        if (!data) throw std::logic_error("repository answered fewer objects than asked for");
        if (answered_id == id) {
          ++owner_.counters_.misses;
          return owner_.add_entry(id, std::move(*data), cache_);
        }
      }
    }
    // Reached when the id was evicted after construction, when its answer was already passed over,
    // or when an earlier failure emptied pending_. The measured time covers the repository call
    // alone, and a get that throws changes neither counter.
    const auto start = std::chrono::steady_clock::now();
    std::string data = owner_.repo_.get(id);
    owner_.counters_.slow_lat += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++owner_.counters_.slow_misses;
    return owner_.add_entry(id, std::move(data), cache_);
  }

 private:
  // The next pipelined answer. A failure ends the repository's stream: no
  // answer is taken from it after that.
  std::optional<std::string> pull() {
    if (failed_) throw std::logic_error("object stream used after a failure");
    try {
      return inner_->next();
    } catch (...) {
      failed_ = true;
      // With the queue empty, later ids in next() fall through to single gets instead of touching
      // the failed stream.
      pending_.clear();
      throw;
    }
  }

  void drain() {
    while (!pending_.empty() && !failed_) {
      pending_.pop_front();
      pull();
    }
  }

  RepositoryCache& owner_;
  std::vector<std::string> ids_;
  bool cache_;
  std::size_t pos_ = 0;
  std::deque<std::string> pending_;  // ids whose answers are still to come, in order
  std::unique_ptr<ObjectStream> inner_;
  bool failed_ = false;
};

RepositoryCache::RepositoryCache(RepositoryInterface& repo, Pack pack, Unpack unpack, Transform transform,
                                 platform::FileSystem& fs)
    : RepositoryNoCache(repo, std::move(transform)),
      pack_(pack ? std::move(pack) : Pack(identity_pack)),
      unpack_(unpack ? std::move(unpack) : Unpack(identity_unpack)),
      fs_(fs) {
  std::string templ = path_join(temp_root(), "vorn-cache-XXXXXX");
  // mkdtemp replaces the X's in place, so it needs the writable buffer, and templ then holds the
  // real name.
  if (::mkdtemp(templ.data()) == nullptr) throw_errno(templ);
  basedir_ = templ;
  // Has to follow the assignment of basedir_, whose file system is the one measured.
  size_limit_ = query_size_limit();
}

RepositoryCache::~RepositoryCache() {
  try {
    close();
  } catch (...) {
  }
}

// Ids are raw bytes that may contain a slash or a zero; their hex form is a valid flat file name.
std::string RepositoryCache::path_of(const std::string& id) const { return path_join(basedir_, hex_of(id)); }

std::uint64_t RepositoryCache::query_size_limit() {
  const auto space = fs_.free_space(basedir_);
  // With 4 GiB available the limit is 1 GiB; with 100 GiB, a quarter would be 25 GiB and the cap
  // of 2 GiB applies.
  return std::min<std::uint64_t>(space.available / 4, kMaxCacheSize);
}

// The id must be in entries_, as next() checks beforehand; at() throws for an unknown one. Asking
// for one byte beyond the recorded size keeps a file that has grown from being cut to its old
// length before unpack_ sees it.
CachedObject RepositoryCache::read_entry(const std::string& id) {
  const std::string path = path_of(id);
  platform::UniqueFd fd(fs_.open(path, O_RDONLY | O_CLOEXEC), fs_);
  std::string bytes = platform::read_full(fs_, fd.get(), entries_.at(id) + 1, path);
  return unpack_(std::move(bytes));
}

// The transform runs even when nothing is cached, and the caller gets the value from memory, so
// neither a full disk nor an immediate eviction affects the result.
CachedObject RepositoryCache::add_entry(const std::string& id, std::string data, bool cache) {
  CachedObject value = transform_(id, std::move(data));
  if (!cache) return value;
  const std::string packed = pack_(value);
  const std::string path = path_of(id);
  // Tells a failed open from a later failure, so that cleanup removes a partial file only after
  // this call has opened it.
  bool created = false;
  try {
    platform::UniqueFd fd(fs_.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), fs_);
    created = true;
    platform::write_all(fs_, fd.get(), packed, path);
    fd.close();
  } catch (const OsError& e) {
    if (created) {
      try {
        fs_.unlink(path);
      } catch (...) {
      }
    }
    if (e.errnum() != ENOSPC) throw;
    ++counters_.enospc;
    // Measures the free space again and evicts down to the new target, which may make room for
    // later objects. The current one is not retried.
    backoff();
    return value;
  }
  // emplace leaves an existing entry alone, so a rewritten file has its size exchanged: going from
  // 100 to 80 bytes takes a total of 500 to 580 and then to 480.
  auto [it, inserted] = entries_.emplace(id, packed.size());
  if (inserted) {
    size_ += packed.size();
  } else {
    size_ += packed.size();
    size_ -= it->second;
    it->second = packed.size();
  }
  if (size_ > size_limit_) backoff();
  return value;
}

// Evicts in the hash map's iteration order, not by age or use, so the entry just added may go as
// well. Stopping at 90% leaves room for further additions before the next round: a limit of 1000
// bytes gives a target of 900.
void RepositoryCache::backoff() {
  size_limit_ = query_size_limit();
  const std::uint64_t target = size_limit_ * 9 / 10;
  while (size_ > target && !entries_.empty()) {
    auto it = entries_.begin();
    // Built before the erase, which destroys the key it is derived from.
    const std::string path = path_of(it->first);
    size_ -= it->second;
    entries_.erase(it);
    ++counters_.evictions;
    try {
      fs_.unlink(path);
    } catch (const OsError&) {
      // Already gone or unremovable: the entry is forgotten either way, and
      // close() removes what is left.
    }
  }
}

std::unique_ptr<CachedObjectStream> RepositoryCache::get_many(std::vector<std::string> ids, bool cache) {
  if (basedir_.empty()) throw std::logic_error("object cache used after close");
  return std::make_unique<Stream>(*this, std::move(ids), cache);
}

void RepositoryCache::log_instrumentation() {
  logger.debug(
      "RepositoryCache: current items %d, size %s / %s, %d hits, %d misses, %d slow misses (+%.1fs), %d evictions, "
      "%d ENOSPC hit",
      entries_.size(), format_file_size(static_cast<double>(size_)),
      format_file_size(static_cast<double>(size_limit_)), counters_.hits, counters_.misses, counters_.slow_misses,
      counters_.slow_lat, counters_.evictions, counters_.enospc);
}

void RepositoryCache::close() {
  if (basedir_.empty()) return;
  // Logged first, because the item count and size it reports are reset just below.
  log_instrumentation();
  entries_.clear();
  size_ = 0;
  // Giving up the name before deleting marks the wrapper as closed even if a later step throws, so
  // the destructor's own close() returns at once. A moved-from string has no guaranteed content,
  // hence the explicit clear.
  std::string dir = std::move(basedir_);
  basedir_.clear();
  // Only this wrapper writes here, and only flat files.
  for (const auto& entry : fs_.list_dir(dir)) {
    try {
      fs_.unlink(path_join(dir, entry.name));
    } catch (const OsError&) {
    }
  }
  // A file that could not be unlinked above makes this fail, since rmdir needs an empty directory.
  fs_.rmdir(dir);
}

// ---- factory and the decrypting functions ----

std::unique_ptr<ObjectCache> cache_if_remote(RepositoryInterface& repo, ObjectCacheOptions options) {
  RepositoryNoCache::Transform transform = std::move(options.transform);
  RepositoryCache::Pack pack = std::move(options.pack);
  RepositoryCache::Unpack unpack = std::move(options.unpack);
  if (options.decrypted_cache != nullptr) {
    if (pack || unpack || transform) {
      throw std::invalid_argument("decrypted_cache and pack/unpack/transform are incompatible");
    }
    // The decryptor is shared by the functions below; the wrapper is used
    // from one thread, so one suffices.
    std::shared_ptr<Decryptor> decryptor = options.decrypted_cache->decryptor();
    // Capturing the shared pointer keeps the decryptor alive as long as any copy of this function.
    transform = [decryptor](const std::string& id, std::string data) {
      CachedObject value;
      value.stored_size = data.size();
      value.data = decryptor->decrypt_owned(id, std::move(data));
      return value;
    };
    pack = [](const CachedObject& value) {
      static const Compressor lz4("lz4");
      const std::string compressed = lz4.compress(value.data);
      // The record has four bytes for the size, and a larger value would be cut silently by the
      // cast below.
      if (value.stored_size > 0xffffffffULL) throw std::length_error("object too large for the metadata cache");
      const auto size = static_cast<std::uint32_t>(value.stored_size);
      std::string record(kRecordHeader, '\0');
      std::memcpy(record.data(), &size, 4);
      const std::string digest = xxh64(compressed);
      std::memcpy(record.data() + 4, digest.data(), 8);
      record += compressed;
      return record;
    };
    unpack = [](std::string record) {
      // The length test must come first, since substr throws std::out_of_range when it starts
      // beyond the end. A record of exactly 12 bytes passes it with an empty body.
      if (record.size() < kRecordHeader ||
          xxh64(std::string_view(record).substr(kRecordHeader)) != std::string_view(record).substr(4, 8)) {
        throw IntegrityError("detected corrupted data in metadata cache");
      }
      std::uint32_t size = 0;
      // memcpy avoids an unaligned read. Native byte order suffices because the process that wrote
      // the file also reads it.
      std::memcpy(&size, record.data(), 4);
      CachedObject value;
      value.stored_size = size;
      value.data = Compressor::decompress(std::string_view(record).substr(kRecordHeader));
      return value;
    };
  }
  if (repo.is_remote() || options.force_cache) {
    return std::make_unique<RepositoryCache>(repo, std::move(pack), std::move(unpack), std::move(transform),
                                             platform::current_fs());
  }
  // Without cache files pack and unpack have no use, but the transform still applies, so a local
  // repository also yields decrypted values when a key is given.
  return std::make_unique<RepositoryNoCache>(repo, std::move(transform));
}

}  // namespace vorn
