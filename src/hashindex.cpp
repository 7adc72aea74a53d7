/*
 * Implements hash tables with fixed-size keys and values, a file format for them,
 * reference-counted chunk statistics on top, and a streaming MessagePack parser that fills a chunk
 * index. In memory the buckets are split into groups, each a bitmap plus a packed array of its
 * used buckets; the file holds the full bucket array. Lookups probe linearly from a key's home
 * bucket to the first empty one, so erasing leaves a marker and a rebuild drops the markers. A
 * table is either open for probing or compacted; a compacted one is rebuilt before the first
 * lookup, insert or erase. CacheSynchronizer keeps its parse state between calls, so a stream may
 * be fed in pieces, in order.
 */
#include "hashindex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "constants.h"
#include "logger.h"
#include "platform/fsio.h"

namespace vorn {

namespace {

// The static is built at the first call. debug_log() calls this only once logging is set up, so no
// logger is created before that.
const LoggerHandle& hlogger() {
  static const LoggerHandle logger = create_logger("vorn.hashindex");
  return logger;
}

// The index is used before logging is configured (by tools and tests that
// never set it up); its diagnostics are optional, so they are dropped then.
template <typename... A>
void debug_log(std::string_view fmt, A&&... a) {
  if (logging_is_set_up()) hlogger().debug(fmt, std::forward<A>(a)...);
}

// Gives two lowercase digits for each byte, high half first: the byte 0x0a becomes "0a".
std::string to_hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

[[noreturn]] void format_error(const std::string& text) { throw HashIndexFormatError(text); }

// Largest prime below 2^32: the most buckets the file format can count.
constexpr std::uint32_t MAX_BUCKETS = 4294967291u;

// Beyond 2 and 3, primes have the form 6k-1 or 6k+1, so trying i and i+2 in steps of 6 is enough:
// 49 falls at i = 5, which tests 5 and then 7. For candidates below 2^32, i stays near 2^16 at
// most and i * i cannot overflow.
bool is_prime(std::uint64_t n) {
  if (n < 2) return false;
  if (n % 2 == 0) return n == 2;
  if (n % 3 == 0) return n == 3;
  for (std::uint64_t i = 5; i * i <= n; i += 6)
    if (n % i == 0 || n % (i + 2) == 0) return false;
  return true;
}

// The smallest prime bucket count of at least `wanted` (and at least
// `floor`). Prime counts spread keys whose first bytes share factors.
std::uint32_t fit_buckets(std::uint64_t wanted, std::uint32_t floor) {
  // The floor is returned as it is, without a test that it is prime. Otherwise the search takes
  // odd numbers upwards: 1000 becomes 1001, which is 7 * 143, and goes on to 1009. It ends at
  // MAX_BUCKETS at the latest, since that is prime itself.
  if (wanted <= floor) return floor;
  if (wanted >= MAX_BUCKETS) return MAX_BUCKETS;
  std::uint64_t n = wanted | 1;
  while (!is_prime(n)) n += 2;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, MAX_BUCKETS));
}

// The cast cuts off the fraction: 1009 buckets with a factor of 0.5 give 504. A double holds each
// 32-bit count exactly.
std::uint32_t limit_of(std::uint32_t buckets, double factor) {
  return static_cast<std::uint32_t>(static_cast<double>(buckets) * factor);
}

// a mod d without a division (Lemire's fastmod): m = 2^64 / d rounded up.
inline std::uint32_t fastmod(std::uint32_t a, std::uint64_t m, std::uint32_t d) {
  // The product is meant to wrap: that drops the whole quotient and leaves the fraction of a / d,
  // scaled by 2^64. Multiplying by d turns the fraction back into the remainder. For 10 mod 7, low
  // is about 3/7 of 2^64 and the result is 3. The multiplier must come from fastmod_multiplier()
  // for the same d.
  std::uint64_t low = m * a;
  return static_cast<std::uint32_t>((static_cast<unsigned __int128>(low) * d) >> 64);
}

// Zero buckets occur in a compacted table without entries, hence the guard against dividing by
// zero. For d = 1 the sum wraps to 0, and fastmod() then gives 0, the right remainder.
std::uint64_t fastmod_multiplier(std::uint32_t d) { return d ? ~std::uint64_t(0) / d + 1 : 0; }

// How many entries ahead bulk operations fetch buckets they will probe.
constexpr int PREFETCH_DISTANCE = 8;

// Writes in pieces so that no sink is handed gigabytes at once.
constexpr std::size_t IO_PIECE = std::size_t(16) << 20;

// Takes a signed 64-bit value so that a negative number is refused instead of turning into a large
// count. Both 0 and 4294967295 are accepted.
std::uint32_t u32_checked(std::int64_t v, const char* what) {
  if (v < 0 || v > std::int64_t(std::numeric_limits<std::uint32_t>::max()))
    throw std::overflow_error(std::string(what) + " " + std::to_string(v) + " does not fit an unsigned 32-bit value");
  return static_cast<std::uint32_t>(v);
}

// Sums are kept in 128 bits and cut to 2^64 - 1 here, so a huge total is reported as the maximum
// and does not wrap to a small number.
std::uint64_t saturate(unsigned __int128 v) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return v > max ? max : static_cast<std::uint64_t>(v);
}

}  // namespace

std::string_view hashindex_api_version() { return API_VERSION; }

// ---------------------------------------------------------------------------
// Sinks and sources
// ---------------------------------------------------------------------------

void StringSink::write(const void* data, std::size_t n) { out_.append(static_cast<const char*>(data), n); }

// Returns less than asked for only at the end of the data, and 0 once nothing is left. pos_
// advances by no more than what remains, so the subtraction does not wrap.
std::size_t StringSource::read(void* data, std::size_t n) {
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(data, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

void FdSink::write(const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const std::size_t piece = std::min(n, IO_PIECE);
    platform::write_all(platform::current_fs(), fd_, std::string_view(p, piece), path_);
    p += piece;
    n -= piece;
  }
}

// Only a regular file gets a known remaining size. It is counted from the current position, not
// from the start: a file of 1000 bytes at position 18 has 982 left. Errors are thrown again with
// path_, because the calls on a descriptor do not get the name.
FdSource::FdSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  platform::FileSystem& fs = platform::current_fs();
  struct stat st;
  try {
    st = fs.fstat(fd_);
  } catch (const SystemError& e) {
    throw SystemError(e.errnum(), path_, e.strerror_text());
  }
  if (S_ISREG(st.st_mode)) {
    try {
      const off_t pos = fs.lseek(fd_, 0, SEEK_CUR);
      if (pos <= st.st_size) remaining_ = std::uint64_t(st.st_size - pos);
    } catch (const SystemError&) {
      // Unknown position: the size stays unknown.
    }
  }
}

// Loops because one read may return fewer bytes than requested. A result below n therefore means
// the end of the input, which Table::read() relies on when it checks the header.
std::size_t FdSource::read(void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  std::size_t got = 0;
  platform::FileSystem& fs = platform::current_fs();
  while (got < n) {
    std::size_t r;
    try {
      r = fs.read(fd_, p + got, std::min(n - got, IO_PIECE));
    } catch (const SystemError& e) {
      throw SystemError(e.errnum(), path_, e.strerror_text());
    }
    if (r == 0) break;
    got += r;
  }
  // A file that grew after its size was taken can deliver more than remaining_, so the subtraction
  // stops at zero.
  if (remaining_) *remaining_ -= std::min<std::uint64_t>(*remaining_, got);
  return got;
}

std::optional<std::uint64_t> FdSource::remaining() const { return remaining_; }

// ---------------------------------------------------------------------------
// Table
// ---------------------------------------------------------------------------

namespace hashindex_detail {

// The capacity counts buckets, not entries. Once fitted it becomes min_buckets_, the size below
// which erase() and clear() do not take the table; compact() does go below it.
template <std::size_t K, std::size_t V>
Table<K, V>::Table(std::uint64_t capacity) {
  min_buckets_ = fit_buckets(capacity, INITIAL_BUCKETS);
  allocate(min_buckets_);
}

template <std::size_t K, std::size_t V>
Table<K, V>::Table(const Table& o)
    : num_buckets_(o.num_buckets_),
      num_entries_(o.num_entries_),
      num_deleted_(o.num_deleted_),
      min_buckets_(o.min_buckets_),
      upper_limit_(o.upper_limit_),
      lower_limit_(o.lower_limit_),
      fastmod_m_(o.fastmod_m_),
      compact_(o.compact_) {
  // The groups start without data, so after a failed allocation free_groups() releases just the
  // ones copied so far. The catch block is needed because no destructor runs for an object whose
  // constructor throws.
  groups_.resize(o.groups_.size());
  try {
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      const Group& from = o.groups_[g];
      const std::size_t n = std::size_t(__builtin_popcountll(from.used));
      if (n == 0) continue;
      auto* p = static_cast<unsigned char*>(std::malloc(capacity(unsigned(n)) * BUCKET_SIZE));
      if (!p) throw std::bad_alloc();
      std::memcpy(p, from.data, n * BUCKET_SIZE);
      groups_[g] = Group{from.used, p};
    }
  } catch (...) {
    free_groups();
    throw;
  }
}

// The copy is finished before this table is touched, so running out of memory leaves the old
// contents in place.
template <std::size_t K, std::size_t V>
Table<K, V>& Table<K, V>::operator=(const Table& o) {
  if (this != &o) {
    Table copy(o);
    *this = std::move(copy);
  }
  return *this;
}

template <std::size_t K, std::size_t V>
Table<K, V>::Table(Table&& o) noexcept
    : groups_(std::move(o.groups_)),
      num_buckets_(o.num_buckets_),
      num_entries_(o.num_entries_),
      num_deleted_(o.num_deleted_),
      min_buckets_(o.min_buckets_),
      upper_limit_(o.upper_limit_),
      lower_limit_(o.lower_limit_),
      fastmod_m_(o.fastmod_m_),
      compact_(o.compact_) {
  // Groups hold plain pointers that their table frees. The source must be left without groups, or
  // both destructors would free the same memory. min_buckets_ stays, so a later rebuild of the
  // source has its floor.
  o.groups_.clear();
  o.num_buckets_ = o.num_entries_ = o.num_deleted_ = o.upper_limit_ = o.lower_limit_ = 0;
  o.fastmod_m_ = 0;
  o.compact_ = true;  // a moved-from table is an empty compacted one: lookups rebuild it
}

template <std::size_t K, std::size_t V>
Table<K, V>& Table<K, V>::operator=(Table&& o) noexcept {
  if (this != &o) {
    // The bucket memory has to be freed here first: replacing the vector would drop the pointers
    // without freeing what they point to.
    free_groups();
    groups_ = std::move(o.groups_);
    o.groups_.clear();
    num_buckets_ = o.num_buckets_;
    num_entries_ = o.num_entries_;
    num_deleted_ = o.num_deleted_;
    min_buckets_ = o.min_buckets_;
    upper_limit_ = o.upper_limit_;
    lower_limit_ = o.lower_limit_;
    fastmod_m_ = o.fastmod_m_;
    compact_ = o.compact_;
    o.num_buckets_ = o.num_entries_ = o.num_deleted_ = o.upper_limit_ = o.lower_limit_ = 0;
    o.fastmod_m_ = 0;
    o.compact_ = true;
  }
  return *this;
}

template <std::size_t K, std::size_t V>
Table<K, V>::~Table() {
  free_groups();
}

// Resets each group after freeing it, so a second call, for example from the destructor, finds
// nothing to free. The counters are left alone; callers that keep the table set them afterwards.
template <std::size_t K, std::size_t V>
void Table<K, V>::free_groups() noexcept {
  for (Group& g : groups_) {
    std::free(g.data);
    g = Group{};
  }
}

// The size of a group's block is stored nowhere. It follows from the number of used buckets
// through capacity(), so every allocation of a group has to use that same function. Deleted
// buckets count as used here, as they keep their space.
template <std::size_t K, std::size_t V>
std::uint64_t Table<K, V>::memory_usage() const {
  std::uint64_t bytes = sizeof(*this) + std::uint64_t(groups_.capacity()) * sizeof(Group);
  for (const Group& g : groups_) bytes += capacity(unsigned(__builtin_popcountll(g.used))) * BUCKET_SIZE;
  return bytes;
}

// Makes room for bucket i, which must not be in use, and returns it unfilled; the caller writes
// key and value at once. The packed position is the number of used buckets below it: with the bits
// 1011 and a new bucket 2, two bits lie below, so the entry of bucket 3 moves from position 2 to
// 3. Pointers into the group are invalid afterwards.
template <std::size_t K, std::size_t V>
unsigned char* Table<K, V>::insert_slot(std::uint32_t i) {
  Group& g = groups_[i >> GROUP_BITS];
  const std::uint64_t bit = std::uint64_t(1) << (i & (GROUP - 1));
  const unsigned n = unsigned(__builtin_popcountll(g.used));
  const std::size_t rank = std::size_t(__builtin_popcountll(g.used & (bit - 1)));
  // The block is full when the capacity for n equals n. If realloc fails, the old block is still
  // valid and neither the bitmap nor the pointer has changed, so the table stays as it was.
  if (capacity(n) == n) {
    void* p = std::realloc(g.data, capacity(n + 1) * BUCKET_SIZE);
    if (!p) throw std::bad_alloc();
    g.data = static_cast<unsigned char*>(p);
  }
  unsigned char* at = g.data + rank * BUCKET_SIZE;
  std::memmove(at + BUCKET_SIZE, at, (n - rank) * BUCKET_SIZE);
  g.used |= bit;
  return at;
}

// The new vector is built before the old groups go, so a failed allocation leaves the table whole.
// No bucket memory is taken here: a group gets its block when its first bucket is used.
template <std::size_t K, std::size_t V>
void Table<K, V>::allocate(std::uint32_t buckets) {
  std::vector<Group> groups((std::size_t(buckets) + GROUP - 1) / GROUP);
  free_groups();
  groups_ = std::move(groups);
  num_buckets_ = buckets;
  num_entries_ = 0;
  num_deleted_ = 0;
  compact_ = false;
  set_limits();
}

// Must run after each change of num_buckets_, since home() combines it with fastmod_m_.
// upper_limit_ is compared with entries plus deleted buckets, because both lengthen the probing.
// At or below the floor size lower_limit_ is 0, which no entry count can fall under, so erase()
// does not shrink the table further.
template <std::size_t K, std::size_t V>
void Table<K, V>::set_limits() {
  upper_limit_ = limit_of(num_buckets_, MAX_LOAD_FACTOR);
  lower_limit_ = num_buckets_ > min_buckets_ ? limit_of(num_buckets_, MIN_LOAD_FACTOR) : 0;
  fastmod_m_ = fastmod_multiplier(num_buckets_);
}

// The first four key bytes, read as little-endian, serve as the hash: a key starting with 0a 00 00
// 00 has bucket 3 as its home among 7 buckets. Files store the buckets in this layout, so another
// formula would make validate_layout() refuse existing ones.
template <std::size_t K, std::size_t V>
std::uint32_t Table<K, V>::home(const unsigned char* key) const {
  return fastmod(load_le32(key), fastmod_m_, num_buckets_);
}

template <std::size_t K, std::size_t V>
std::uint32_t Table<K, V>::buckets_for(std::uint64_t entries) const {
  // Rebuilt tables start half full: room to grow by half before the next
  // rebuild, and well clear of the shrink point.
  if (entries > limit_of(MAX_BUCKETS, MAX_LOAD_FACTOR)) throw std::length_error("hash index is full");
  // The doubling is done in 64 bits and fit_buckets() caps the result. 500 entries ask for 1000
  // buckets and get 1009, unless the floor is higher.
  return fit_buckets(entries * 2, min_buckets_);
}

// Builds the new table beside the old one and moves it in at the end, so bad_alloc leaves the old
// table intact, at the price of holding both for a while. Deleted buckets are dropped, since
// next_entry() passes over them. There must be more buckets than entries, or the search for a free
// one could not go on to the next insert. Pointers and bucket numbers from before are invalid.
template <std::size_t K, std::size_t V>
void Table<K, V>::rebuild(std::uint32_t buckets) {
  Table t{Uninitialized{}};
  t.min_buckets_ = min_buckets_;
  t.allocate(buckets);
  // Two passes, so that every group is allocated once at its final size:
  // the first places the entries (in the old table's order, as inserting
  // them one by one would) by their bits alone and remembers where each
  // went; the second copies them there.
  std::vector<std::uint32_t> target;
  target.reserve(num_entries_);
  for (std::uint32_t i = next_entry(0); i < num_buckets_; i = next_entry(i + 1)) {
    std::uint32_t j = t.home(bucket(i));
    while (t.in_use(j))
      if (++j == buckets) j = 0;
    t.groups_[j >> GROUP_BITS].used |= std::uint64_t(1) << (j & (GROUP - 1));
    target.push_back(j);
  }
  for (Group& g : t.groups_) {
    const unsigned n = unsigned(__builtin_popcountll(g.used));
    if (n == 0) continue;
    g.data = static_cast<unsigned char*>(std::malloc(capacity(n) * BUCKET_SIZE));
    if (!g.data) throw std::bad_alloc();  // t frees what it has
  }
  // The old table has not changed since the first pass, so the same walk meets the entries in the
  // same order and target[k] belongs to the k-th of them.
  std::size_t k = 0;
  for (std::uint32_t i = next_entry(0); i < num_buckets_; i = next_entry(i + 1))
    std::memcpy(t.slot(target[k++]), bucket(i), BUCKET_SIZE);
  t.num_entries_ = num_entries_;
  if (num_buckets_ >= 1000000 || buckets >= 1000000)
    debug_log("hash index: rebuilt %d buckets as %d buckets for %d entries", num_buckets_, buckets, num_entries_);
  *this = std::move(t);
}

// Fetches only the group's bitmap and pointer, as the address of the packed bucket is known only
// once these are read. A compacted table has no home buckets, and one without buckets has no group
// to point at.
template <std::size_t K, std::size_t V>
void Table<K, V>::prefetch(const unsigned char* key) const {
  if (!compact_ && num_buckets_) __builtin_prefetch(&groups_[home(key) >> GROUP_BITS], 0);
}

// Compacted entries stand in sequence and not near their home buckets, so they cannot be probed
// until a rebuild has placed them again.
template <std::size_t K, std::size_t V>
void Table<K, V>::uncompact() {
  rebuild(buckets_for(num_entries_));
}

// Returns the value of the key, or null. It is not const: it may rebuild a compacted table and may
// move the entry it finds, so bucket numbers obtained earlier need not hold. peek() is the variant
// that changes nothing.
template <std::size_t K, std::size_t V>
unsigned char* Table<K, V>::lookup(const unsigned char* key) {
  if (compact_) uncompact();
  const std::uint32_t n = num_buckets_;
  std::uint32_t idx = home(key);
  unsigned char* first_deleted = nullptr;
  for (std::uint32_t probes = 0; probes < n; ++probes) {
    unsigned char* b = slot(idx);
    // An insert takes a bucket no further along than the first empty one, so the key cannot lie
    // beyond this point. If no bucket is empty, the probe count ends the loop.
    if (!b) return nullptr;
    // The marker is tested before the key because an erased bucket keeps its old key, which would
    // otherwise still be found.
    if (load_le32(b + K) == DELETED_MARKER) {
      if (!first_deleted) first_deleted = b;
    } else if (std::memcmp(b, key, K) == 0) {
      if (!first_deleted) return b + K;
      // Move the entry into the first deleted bucket passed on the way.
      std::memcpy(first_deleted, b, BUCKET_SIZE);
      // The old place becomes deleted and not empty, so that probes for keys stored further on
      // still pass it. One marker is overwritten and one is set, so num_deleted_ stays right.
      store_le32(b + K, DELETED_MARKER);
      return first_deleted + K;
    }
    if (++idx == n) idx = 0;
  }
  return nullptr;
}

// Finds the bucket without moving or rebuilding anything. Probing does not work on a compacted
// table, so that one is scanned from the start; it needs no marker test, since compact() and
// read() leave no deleted buckets in such a table.
template <std::size_t K, std::size_t V>
std::uint32_t Table<K, V>::index_of(const unsigned char* key) const {
  const std::uint32_t n = num_buckets_;
  if (compact_) {
    for (std::uint32_t i = 0; i < n; ++i)
      if (std::memcmp(bucket(i), key, K) == 0) return i;
    return NONE;
  }
  std::uint32_t idx = home(key);
  for (std::uint32_t probes = 0; probes < n; ++probes) {
    const unsigned char* b = slot(idx);
    if (!b) return NONE;
    if (load_le32(b + K) != DELETED_MARKER && std::memcmp(b, key, K) == 0) return idx;
    if (++idx == n) idx = 0;
  }
  return NONE;
}

// Leaves the table unchanged, unlike lookup(). On a compacted table each call scans the buckets
// one by one, so many lookups are far cheaper on an open table.
template <std::size_t K, std::size_t V>
const unsigned char* Table<K, V>::peek(const unsigned char* key) const {
  std::uint32_t i = index_of(key);
  return i == NONE ? nullptr : bucket(i) + K;
}

// Returns the value of the key and whether it was inserted; the value of an existing key is not
// overwritten. `key` and `value` must not point into this table, because a rebuild or a growing
// group frees the memory they would be read from. The returned pointer holds only until the next
// change.
template <std::size_t K, std::size_t V>
std::pair<unsigned char*, bool> Table<K, V>::find_or_insert(const unsigned char* key, const unsigned char* value) {
  if (compact_) uncompact();
  const std::uint32_t n = num_buckets_;
  std::uint32_t idx = home(key);
  unsigned char* first_deleted = nullptr;
  std::uint32_t empty = NONE;
  for (std::uint32_t probes = 0; probes < n; ++probes) {
    unsigned char* b = slot(idx);
    if (!b) {
      empty = idx;
      break;
    }
    if (load_le32(b + K) == DELETED_MARKER) {
      if (!first_deleted) first_deleted = b;
    } else if (std::memcmp(b, key, K) == 0) {
      if (!first_deleted) return {b + K, false};
      std::memcpy(first_deleted, b, BUCKET_SIZE);
      store_le32(b + K, DELETED_MARKER);
      return {first_deleted + K, false};
    }
    if (++idx == n) idx = 0;
  }
  unsigned char* b;
  if (first_deleted) {
    // Reusing a deleted bucket leaves the number of used buckets alone.
    b = first_deleted;
    --num_deleted_;
  } else {
    // Deleted buckets count towards the limit: with a limit of 750, 700 entries and 50 deleted
    // ones leave no room for another. The rebuild is sized by the entries alone, so a table full
    // of markers need not grow.
    if (empty == NONE || std::uint64_t(num_entries_) + num_deleted_ + 1 > upper_limit_) {
      rebuild(buckets_for(std::uint64_t(num_entries_) + 1));
      // The rebuild changed the bucket count, so the place found before means nothing now. The key
      // is known to be absent and no markers are left, so the first free bucket from its home is
      // the right one.
      empty = home(key);
      while (in_use(empty))
        if (++empty == num_buckets_) empty = 0;
    }
    b = insert_slot(empty);
  }
  std::memcpy(b, key, K);
  std::memcpy(b + K, value, V);
  ++num_entries_;
  return {b + K, true};
}

// The bucket stays in use as a deleted one and its memory is not released until it is reused or
// the table rebuilt. The call may shrink the table, so a walk by bucket number cannot simply go on
// after it.
template <std::size_t K, std::size_t V>
bool Table<K, V>::erase(const unsigned char* key) {
  if (compact_) uncompact();
  std::uint32_t i = index_of(key);
  if (i == NONE) return false;
  // Key and later values stay; only the marker changes.
  store_le32(bucket(i) + K, DELETED_MARKER);
  --num_entries_;
  ++num_deleted_;
  if (num_entries_ < lower_limit_) {
    // Shrinking only saves memory: without memory for the smaller copy the
    // larger table simply stays.
    try {
      rebuild(buckets_for(num_entries_));
    } catch (const std::bad_alloc&) {
      // Stops further attempts on the erases that follow; the next set_limits() restores the
      // limit.
      lower_limit_ = 0;
    }
  }
  return true;
}

// Goes back to the floor size and also ends the compacted state, so the table can be probed at
// once.
template <std::size_t K, std::size_t V>
void Table<K, V>::clear() {
  allocate(min_buckets_);
}

// Packs the entries without gaps, for storage or iteration. The result is the bucket bytes saved
// in the file form, not the memory freed: going from 1009 buckets to 500 entries returns 509 times
// BUCKET_SIZE. The old table is replaced only when the new groups are complete.
template <std::size_t K, std::size_t V>
std::uint64_t Table<K, V>::compact() {
  std::uint32_t old = num_buckets_;
  if (compact_ && num_buckets_ == num_entries_) return 0;
  // The compacted table: every bucket used, the entries in their order.
  std::vector<Group> groups((std::size_t(num_entries_) + GROUP - 1) / GROUP);
  try {
    std::uint32_t w = 0;
    for (std::uint32_t i = next_entry(0); i < num_buckets_; i = next_entry(i + 1), ++w) {
      Group& g = groups[w >> GROUP_BITS];
      const unsigned b = w & (GROUP - 1);
      if (b == 0) {
        // The last group is allocated for just the entries it will hold, which keeps the block
        // size in step with capacity() of its used buckets.
        const unsigned n = unsigned(std::min<std::uint32_t>(GROUP, num_entries_ - w));
        g.data = static_cast<unsigned char*>(std::malloc(capacity(n) * BUCKET_SIZE));
        if (!g.data) throw std::bad_alloc();
      }
      std::memcpy(g.data + std::size_t(b) * BUCKET_SIZE, bucket(i), BUCKET_SIZE);
      g.used |= std::uint64_t(1) << b;
    }
  } catch (...) {
    for (Group& g : groups) std::free(g.data);
    throw;
  }
  free_groups();
  groups_ = std::move(groups);
  num_buckets_ = num_entries_;
  num_deleted_ = 0;
  compact_ = true;
  set_limits();
  return std::uint64_t(old - num_buckets_) * BUCKET_SIZE;
}

// Returns the first live entry at or after `from`, or num_buckets_ if there is none. Walks start
// with next_entry(0) and continue with next_entry(i + 1), in the compacted state too.
template <std::size_t K, std::size_t V>
std::uint32_t Table<K, V>::next_entry(std::uint32_t from) const {
  std::uint32_t i = from;
  while (i < num_buckets_) {
    const Group& g = groups_[i >> GROUP_BITS];
    const std::uint32_t base = i & ~(GROUP - 1);
    // The shift hides the buckets before the starting one. Below, the count of used bits under b
    // gives the position in the packed data, taken from the full bitmap and not from the masked
    // one.
    std::uint64_t bits = g.used & (~std::uint64_t(0) << (i & (GROUP - 1)));
    while (bits) {
      const unsigned b = unsigned(__builtin_ctzll(bits));
      const unsigned char* p =
          g.data + std::size_t(__builtin_popcountll(g.used & ((std::uint64_t(1) << b) - 1))) * BUCKET_SIZE;
      if (load_le32(p + K) != DELETED_MARKER) return base + b;
      // Clears the lowest set bit: 1100 becomes 1000.
      bits &= bits - 1;
    }
    i = base + GROUP;
  }
  return num_buckets_;
}

// Integers are written little-endian: the entry count at byte 8 and the bucket count at 12, then
// one byte each for key and value size. read() calls hash_part() with the same name at the same
// point, and the two must stay in step. The bucket count is a parameter because write_compacted()
// writes fewer buckets than the table has.
template <std::size_t K, std::size_t V>
void Table<K, V>::write_header(HashIndexSink& sink, std::uint32_t buckets) const {
  unsigned char header[HEADER_SIZE];
  std::memcpy(header, MAGIC.data(), MAGIC.size());
  store_le32(header + 8, num_entries_);
  store_le32(header + 12, buckets);
  header[16] = static_cast<unsigned char>(K);
  header[17] = static_cast<unsigned char>(V);
  sink.write(header, HEADER_SIZE);
  sink.hash_part("HashHeader");
}

// Deleted buckets are written with their markers, because the probe sequences in the file depend
// on them. Empty ones get a zero key and the empty marker.
template <std::size_t K, std::size_t V>
void Table<K, V>::write(HashIndexSink& sink) const {
  write_header(sink, num_buckets_);
  // The groups are expanded into the file's full bucket array, a piece of
  // whole groups at a time.
  unsigned char empty[BUCKET_SIZE] = {};
  store_le32(empty + K, EMPTY_MARKER);
  constexpr std::size_t PIECE_GROUPS = 256;
  std::vector<unsigned char> piece(std::min<std::size_t>(groups_.size(), PIECE_GROUPS) * GROUP * BUCKET_SIZE);
  std::size_t fill = 0;
  for (std::size_t gi = 0; gi < groups_.size(); ++gi) {
    const Group& g = groups_[gi];
    // The last group may cover fewer real buckets than GROUP, and the file must hold exactly
    // num_buckets_ of them.
    const std::uint32_t count = std::min<std::uint32_t>(GROUP, num_buckets_ - std::uint32_t(gi * GROUP));
    const unsigned char* src = g.data;
    for (std::uint32_t b = 0; b < count; ++b, fill += BUCKET_SIZE) {
      if ((g.used >> b) & 1) {
        std::memcpy(piece.data() + fill, src, BUCKET_SIZE);
        src += BUCKET_SIZE;
      } else {
        std::memcpy(piece.data() + fill, empty, BUCKET_SIZE);
      }
    }
    if (fill == piece.size() || gi + 1 == groups_.size()) {
      sink.write(piece.data(), fill);
      fill = 0;
    }
  }
}

// Writes what compact() followed by write() would, but leaves the table as it is. With no entries
// only the header is written.
template <std::size_t K, std::size_t V>
void Table<K, V>::write_compacted(HashIndexSink& sink) const {
  if (compact_ && num_buckets_ == num_entries_) return write(sink);
  write_header(sink, num_entries_);
  constexpr std::size_t PIECE_BUCKETS = 256 * GROUP;
  std::vector<unsigned char> piece(std::min<std::size_t>(num_entries_, PIECE_BUCKETS) * BUCKET_SIZE);
  std::size_t fill = 0;
  for (std::uint32_t i = next_entry(0); i < num_buckets_; i = next_entry(i + 1)) {
    std::memcpy(piece.data() + fill, bucket(i), BUCKET_SIZE);
    fill += BUCKET_SIZE;
    if (fill == piece.size()) {
      sink.write(piece.data(), fill);
      fill = 0;
    }
  }
  if (fill) sink.write(piece.data(), fill);
}

// Checks in stages: header fields, then the size where the source knows it, then each marker, the
// entry count and finally the layout. Damage found in these stages raises HashIndexFormatError,
// and the table under construction frees the groups it already owns.
template <std::size_t K, std::size_t V>
Table<K, V> Table<K, V>::read(HashIndexSource& source, bool permit_compact) {
  const std::string name = source.name();
  unsigned char header[HEADER_SIZE];
  if (source.read(header, HEADER_SIZE) != HEADER_SIZE) format_error(name + ": hash index header is truncated");
  source.hash_part("HashHeader");
  if (std::memcmp(header, MAGIC.data(), MAGIC.size()) != 0)
    format_error(name + ": unknown magic in hash index header");
  const std::uint32_t entries = load_le32(header + 8);
  const std::uint32_t buckets = load_le32(header + 12);
  if (header[16] != K)
    format_error(pformat("%s: hash index key size is %d, expected %d", name, unsigned(header[16]), K));
  if (header[17] != V)
    format_error(pformat("%s: hash index value size is %d, expected %d", name, unsigned(header[17]), V));
  if (entries > buckets)
    format_error(pformat("%s: hash index header claims %d entries in %d buckets", name, entries, buckets));
  const std::uint64_t total = std::uint64_t(buckets) * BUCKET_SIZE;
  if (auto rem = source.remaining(); rem && *rem != total)
    format_error(pformat("%s: hash index file size does not match its header (%d bytes of buckets expected, %d present)",
                         name, total, *rem));

  Table t{Uninitialized{}};
  t.min_buckets_ = INITIAL_BUCKETS;
  const std::size_t num_groups = (std::size_t(buckets) + GROUP - 1) / GROUP;
  // The groups are made as their buckets arrive (reserved up front only
  // when the size is known to be there), so that a damaged header cannot
  // make us reserve memory for buckets that are not in the file. The file
  // streams through a small buffer of whole groups: only the used buckets
  // are ever held.
  if (source.remaining()) t.groups_.reserve(num_groups);
  constexpr std::size_t PIECE_GROUPS = 256;
  std::vector<unsigned char> piece(std::min<std::size_t>(std::max<std::size_t>(num_groups, 1), PIECE_GROUPS) * GROUP *
                                   BUCKET_SIZE);
  std::uint64_t have = 0;
  std::uint32_t used = 0, deleted = 0;
  while (have < total) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), total - have));
    std::size_t got = 0;
    // A source may return less than was asked for; only 0 means the end.
    while (got < want) {
      const std::size_t r = source.read(piece.data() + got, want - got);
      if (r == 0) break;
      got += r;
    }
    if (got < want)
      format_error(pformat("%s: hash index file is truncated (%d of %d bytes of buckets)", name, have + got, total));
    // The buffer holds whole groups, so each piece starts on a group boundary and only the last
    // group of the file can be partial.
    for (std::size_t off = 0; off < got; off += GROUP * BUCKET_SIZE) {
      const std::uint32_t first = static_cast<std::uint32_t>((have + off) / BUCKET_SIZE);
      const std::uint32_t count = std::min<std::uint32_t>(GROUP, buckets - first);
      const unsigned char* src = piece.data() + off;
      Group g;
      for (std::uint32_t b = 0; b < count; ++b) {
        // The first four bytes of a value double as the bucket's state. Both markers are handled
        // before the range check, which therefore sees only the values of entries.
        const std::uint32_t m = load_le32(src + std::size_t(b) * BUCKET_SIZE + K);
        if (m == EMPTY_MARKER) continue;
        if (m == DELETED_MARKER) {
          ++deleted;
        } else if (m > MAX_VALUE) {
          format_error(pformat("%s: hash index bucket %d holds the invalid value %d", name, first + b, m));
        } else {
          ++used;
        }
        g.used |= std::uint64_t(1) << b;
      }
      if (const unsigned n = unsigned(__builtin_popcountll(g.used)); n > 0) {
        g.data = static_cast<unsigned char*>(std::malloc(capacity(n) * BUCKET_SIZE));
        if (!g.data) throw std::bad_alloc();
        unsigned char* dst = g.data;
        for (std::uint32_t b = 0; b < count; ++b) {
          if (!((g.used >> b) & 1)) continue;
          std::memcpy(dst, src + std::size_t(b) * BUCKET_SIZE, BUCKET_SIZE);
          dst += BUCKET_SIZE;
        }
      }
      // Until push_back succeeds the block belongs to no table, so it has to be freed here if the
      // vector cannot grow.
      try {
        t.groups_.push_back(g);
      } catch (...) {
        std::free(g.data);
        throw;
      }
    }
    have += got;
  }
  t.num_buckets_ = buckets;

  if (used != entries)
    format_error(pformat("%s: hash index header claims %d entries, the buckets hold %d", name, entries, used));
  t.num_entries_ = used;
  t.num_deleted_ = deleted;
  // This also holds for a file with no buckets at all, which therefore counts as compacted and
  // needs permit_compact.
  if (used + deleted == buckets) {
    // No empty bucket: only a compacted file looks like this.
    if (deleted != 0) format_error(name + ": hash index has no empty bucket");
    if (!permit_compact)
      format_error(name + ": hash index file is compacted; it can only be read for iteration and merging");
    t.compact_ = true;
    t.set_limits();
  } else {
    t.compact_ = false;
    // Has to come before validate_layout(), whose calls to home() need the multiplier.
    t.set_limits();
    t.validate_layout(name);
  }
  debug_log("hash index: read %s: %d entries in %d buckets", name, entries, buckets);
  return t;
}

// Every entry must be reachable by probing from its home bucket: all
// buckets from its home up to it are in use. A damaged key usually breaks
// this. No key may be stored twice.
template <std::size_t K, std::size_t V>
void Table<K, V>::validate_layout(const std::string& name) const {
  // Walks the ring once, starting behind an empty bucket, so that no run of used buckets is cut in
  // two by the starting point.
  const std::uint32_t n = num_buckets_;
  std::uint32_t start = 0;
  while (in_use(start)) ++start;  // an empty bucket exists
  std::uint64_t run = 0;  // used buckets in a row, ending at the current one
  std::uint32_t p = start;
  for (std::uint32_t step = 0; step < n; ++step) {
    if (++p == n) p = 0;
    const unsigned char* b = slot(p);
    if (!b) {
      run = 0;
      continue;
    }
    ++run;
    // A deleted bucket has counted for the run, since probes pass over it, but its old key is not
    // checked.
    if (load_le32(b + K) == DELETED_MARKER) continue;
    std::uint32_t h = home(b);
    // The walk may wrap past the end: from home 5 to bucket 1 among 7 buckets the distance is 1 +
    // 7 - 5 = 3, over buckets 5, 6 and 0. The run includes the bucket itself, so it must be longer
    // than the distance.
    std::uint64_t distance = p >= h ? p - h : std::uint64_t(p) + n - h;
    if (distance >= run)
      format_error(pformat("%s: hash index entry in bucket %d is not reachable from its home bucket %d", name, p, h));
    // A key stored twice would be found in one place and removed from only
    // one: it can only sit between its home and here.
    for (std::uint64_t back = 1; back <= distance; ++back) {
      const std::uint32_t q = static_cast<std::uint32_t>(p >= back ? p - back : std::uint64_t(p) + n - back);
      const unsigned char* other = bucket(q);
      if (load_le32(other + K) != DELETED_MARKER && std::memcmp(other, b, K) == 0)
        format_error(pformat("%s: hash index holds the key of bucket %d twice (also in bucket %d)", name, p, q));
    }
  }
}

// The member definitions are in this source file, so only the sizes instantiated here can be
// linked from elsewhere. A new key or value size needs its own line.
template class Table<32, 8>;
template class Table<32, 12>;
template class Table<16, 20>;

}  // namespace hashindex_detail

// ---------------------------------------------------------------------------
// Typed index
// ---------------------------------------------------------------------------

template <typename Traits>
void HashIndex<Traits>::write(const std::string& path) const {
  platform::FileSystem& fs = platform::current_fs();
  platform::UniqueFd fd(fs.open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666), fs);
  FdSink sink(fd.get(), path);
  table_.write(sink);
  // Closed explicitly because close() can still report a failed write, and the caller must learn
  // of it, with the path.
  try {
    fd.close();
  } catch (const SystemError& e) {
    throw SystemError(e.errnum(), path, e.strerror_text());
  }
  debug_log("hash index: wrote %s: %d entries in %d buckets", path, table_.len(), table_.num_buckets());
}

template <typename Traits>
std::string HashIndex<Traits>::to_bytes() const {
  std::string out;
  out.reserve(static_cast<std::size_t>(size()));
  StringSink sink(out);
  table_.write(sink);
  return out;
}

template <typename Traits>
typename HashIndex<Traits>::Table HashIndex<Traits>::read_table(const std::string& path, bool permit_compact) {
  platform::FileSystem& fs = platform::current_fs();
  platform::UniqueFd fd(fs.open(path, O_RDONLY), fs);
  FdSource source(fd.get(), path);
  return Table::read(source, permit_compact);
}

template <typename Traits>
void HashIndex<Traits>::throw_key_error(Key key) {
  throw HashIndexKeyError("key not in hash index: " + to_hex(key.data(), KEY_SIZE));
}

template class HashIndex<NSIndexTraits>;
template class HashIndex<ChunkIndexTraits>;
template class HashIndex<FuseVersionsIndexTraits>;

namespace {
// The range is tested before the cast, as converting a double that does not fit is undefined. The
// cap of 2^32 lies above MAX_BUCKETS, so the table then gets the largest count; 1000.5 is rounded
// up to 1001.
std::uint64_t capacity_from(double capacity) {
  if (!(capacity > 0)) return 0;  // also NaN
  if (capacity >= 4294967296.0) return std::uint64_t(1) << 32;
  return static_cast<std::uint64_t>(std::ceil(capacity));
}
}  // namespace

NSIndex NSIndex::with_capacity(double capacity) { return NSIndex(capacity_from(capacity)); }
NSIndex NSIndex::read(HashIndexSource& source, bool permit_compact) {
  return NSIndex(read_table(source, permit_compact));
}
NSIndex NSIndex::read(const std::string& path, bool permit_compact) {
  return NSIndex(read_table(path, permit_compact));
}

ChunkIndex ChunkIndex::with_capacity(double capacity) { return ChunkIndex(capacity_from(capacity)); }
// Takes the number of entries to hold and not of buckets, so that this many fit before the first
// rebuild. With a load factor of 0.75, for instance, 750 entries would ask for 1000 buckets. Zero,
// negative and NaN values give a default index.
ChunkIndex ChunkIndex::with_usable(double usable) {
  if (!(usable > 0)) return ChunkIndex();
  return ChunkIndex(capacity_from(std::ceil(usable) / MAX_LOAD_FACTOR));
}
ChunkIndex ChunkIndex::read(HashIndexSource& source, bool permit_compact) {
  return ChunkIndex(read_table(source, permit_compact));
}
ChunkIndex ChunkIndex::read(const std::string& path, bool permit_compact) {
  return ChunkIndex(read_table(path, permit_compact));
}

namespace {
using hashindex_detail::load_le32;
using hashindex_detail::MAX_VALUE;
using hashindex_detail::store_le32;

// Stops at MAX_VALUE, the largest count read() accepts for an entry. The count occupies the bytes
// that also hold the bucket markers, so it must not grow past that.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  std::uint64_t s = std::uint64_t(a) + b;
  return s >= MAX_VALUE ? MAX_VALUE : static_cast<std::uint32_t>(s);
}
}  // namespace

// A count that has reached MAX_VALUE stays there, in decref() as well: the true number is no
// longer known, so lowering it could make a chunk look unreferenced.
ChunkIndexEntry ChunkIndex::incref(Key key) {
  unsigned char* v = require(key);
  std::uint32_t rc = load_le32(v);
  if (rc < MAX_VALUE) store_le32(v, rc + 1);
  return ChunkIndexTraits::decode(v);
}

// An entry whose count drops to 0 stays in the index; removing it is up to the caller. Going below
// 0 throws and changes nothing.
ChunkIndexEntry ChunkIndex::decref(Key key) {
  unsigned char* v = require(key);
  std::uint32_t rc = load_le32(v);
  if (rc == 0) throw HashIndexAssertionError("decref of a chunk whose refcount is already 0");
  if (rc < MAX_VALUE) store_le32(v, rc - 1);
  return ChunkIndexTraits::decode(v);
}

// All three numbers are checked before the table is touched, so a refused call leaves no trace. A
// new key is inserted with count 0, and the same addition then serves both cases: adding 2 gives 2
// for a new chunk and 5 for one that had 3. The latest sizes replace the stored ones.
void ChunkIndex::add(Key key, std::int64_t refcount, std::int64_t size, std::int64_t csize) {
  std::uint32_t r = u32_checked(refcount, "refcount");
  std::uint32_t s = u32_checked(size, "size");
  std::uint32_t c = u32_checked(csize, "csize");
  unsigned char init[VALUE_SIZE];
  ChunkIndexTraits::encode(ChunkIndexEntry{0, s, c}, init);
  unsigned char* v = table_.find_or_insert(key.data(), init).first;
  store_le32(v, saturating_add(load_le32(v), r));
  store_le32(v + 4, s);
  store_le32(v + 8, c);
}

// Adds the counts of `other` to this index and takes over its sizes. `other` is only walked and
// not probed, so it may be compacted.
void ChunkIndex::merge(const ChunkIndex& other) {
  if (&other == this) {
    // Every entry meets itself: double the counts in place.
    for (std::uint32_t i = table_.next_entry(0); i < table_.num_buckets(); i = table_.next_entry(i + 1)) {
      unsigned char* v = table_.bucket(i) + KEY_SIZE;
      store_le32(v, saturating_add(load_le32(v), load_le32(v)));
    }
    return;
  }
  const Table& o = other.table_;
  unsigned char init[VALUE_SIZE];
  // `ahead` runs PREFETCH_DISTANCE entries in front of the main loop, so that a group has time to
  // arrive before it is probed. These are only hints: a rebuild in between wastes some but does
  // not affect the result.
  std::uint32_t ahead = o.next_entry(0);
  for (int n = 0; n < PREFETCH_DISTANCE && ahead < o.num_buckets(); ++n) {
    table_.prefetch(o.bucket(ahead));
    ahead = o.next_entry(ahead + 1);
  }
  for (std::uint32_t i = o.next_entry(0); i < o.num_buckets(); i = o.next_entry(i + 1)) {
    if (ahead < o.num_buckets()) {
      table_.prefetch(o.bucket(ahead));
      ahead = o.next_entry(ahead + 1);
    }
    const unsigned char* b = o.bucket(i);
    const unsigned char* ov = b + KEY_SIZE;
    std::memcpy(init, ov, VALUE_SIZE);
    // The count starts at 0 as in add(), so that new and existing keys share the addition below.
    store_le32(init, 0);
    unsigned char* v = table_.find_or_insert(b, init).first;
    store_le32(v, saturating_add(load_le32(v), load_le32(ov)));
    std::memcpy(v + 4, ov + 4, 8);
  }
}

// The plain sums weigh each chunk by its count, the unique ones take it once: a count of 3 with
// size 100 and csize 40 adds 300, 120 and 3 chunks, but 100, 40 and 1 to the unique figures. The
// sums are 128 bits wide because a single product can already come close to 2^64.
ChunkIndexSummary ChunkIndex::summarize() const {
  unsigned __int128 size = 0, csize = 0, usize = 0, ucsize = 0, chunks = 0;
  std::uint64_t unique = 0;
  for (std::uint32_t i = table_.next_entry(0); i < table_.num_buckets(); i = table_.next_entry(i + 1)) {
    const unsigned char* v = table_.bucket(i) + KEY_SIZE;
    std::uint64_t rc = load_le32(v), s = load_le32(v + 4), c = load_le32(v + 8);
    size += (unsigned __int128)rc * s;
    csize += (unsigned __int128)rc * c;
    usize += s;
    ucsize += c;
    chunks += rc;
    ++unique;
  }
  return ChunkIndexSummary{saturate(size), saturate(csize), saturate(usize), saturate(ucsize), unique, saturate(chunks)};
}

// A chunk is unique here when the master index counts no more references than this one: 2 here and
// 2 there is unique, 2 here and 5 there is shared. The sizes come from this index; the master
// supplies only the count.
ChunkIndexSummary ChunkIndex::stats_against(const ChunkIndex& master) const {
  unsigned __int128 size = 0, csize = 0, usize = 0, ucsize = 0, chunks = 0;
  std::uint64_t unique = 0;
  for (std::uint32_t i = table_.next_entry(0); i < table_.num_buckets(); i = table_.next_entry(i + 1)) {
    const unsigned char* b = table_.bucket(i);
    const unsigned char* v = b + KEY_SIZE;
    const unsigned char* mv = master.table_.peek(b);
    if (!mv)
      throw HashIndexKeyError("stats_against: chunk " + to_hex(b, KEY_SIZE) +
                              " is in the archive's index but not in the master index");
    std::uint64_t rc = load_le32(v), s = load_le32(v + 4), c = load_le32(v + 8);
    size += (unsigned __int128)rc * s;
    csize += (unsigned __int128)rc * c;
    chunks += rc;
    if (load_le32(mv) == rc) {
      usize += s;
      ucsize += c;
      ++unique;
    }
  }
  return ChunkIndexSummary{saturate(size), saturate(csize), saturate(usize), saturate(ucsize), unique, saturate(chunks)};
}

// Returns the keys as raw bytes, not as hex. The csize is the third 32-bit field of the value,
// hence the offset 8.
std::vector<std::string> ChunkIndex::zero_csize_ids() const {
  std::vector<std::string> out;
  for (std::uint32_t i = table_.next_entry(0); i < table_.num_buckets(); i = table_.next_entry(i + 1)) {
    const unsigned char* b = table_.bucket(i);
    if (load_le32(b + KEY_SIZE + 8) == 0) out.emplace_back(reinterpret_cast<const char*>(b), KEY_SIZE);
  }
  return out;
}

// ---------------------------------------------------------------------------
// CacheSynchronizer
// ---------------------------------------------------------------------------

namespace {
// Nesting deeper than this is refused; items written by this program nest
// four levels deep.
constexpr std::size_t MAX_DEPTH = 256;
// The file type is a number within the mask, not a single flag: a socket, 0140000, also has the
// bit 0100000 set. So the mode is masked and compared: 0100644 gives 0100000, a regular file.
constexpr std::uint64_t S_IFMT_BITS = 0170000;
constexpr std::uint64_t S_IFREG_BITS = 0100000;

// Header bytes that follow the type byte (for ext types: the length and
// the type code).
unsigned extra_header_bytes(unsigned char t) {
  // For example, 0xda has a two-byte length, 0xc7 a length byte and a type code, and 0xd4 only the
  // type code. Types that carry their value or length in the type byte itself need nothing more.
  switch (t) {
    case 0xc4: case 0xcc: case 0xd0: case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: case 0xd9:
      return 1;
    case 0xc5: case 0xcd: case 0xd1: case 0xda: case 0xdc: case 0xde: case 0xc7:
      return 2;
    case 0xc8:
      return 3;
    case 0xc6: case 0xce: case 0xd2: case 0xdb: case 0xdd: case 0xdf: case 0xca:
      return 4;
    case 0xc9:
      return 5;
    case 0xcb: case 0xcf: case 0xd3:
      return 8;
    default:
      return 0;
  }
}

// MessagePack stores integers with the high byte first: 01 02 gives 258. At most 8 bytes fit the
// result.
std::uint64_t be(const unsigned char* p, unsigned n) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}
}  // namespace

// The Top frame is never removed, since value_done() stops at it, so stack_.back() is valid
// throughout.
CacheSynchronizer::CacheSynchronizer(ChunkIndex& index) : index_(index) {
  stack_.reserve(16);
  stack_.push_back(Frame{Role::Top, 0, 0});
}

// True before the first byte and after each complete item. A caller can ask this at the end of the
// input to notice a stream that was cut short.
bool CacheSynchronizer::at_item_boundary() const {
  return !failed_ && stack_.size() == 1 && hdr_len_ == 0 && !in_payload_;
}

void CacheSynchronizer::fail(const std::string& what) {
  failed_ = true;
  throw HashIndexFormatError("item stream: " + what);
}

// The data may be cut at any byte. Each round of the loop either takes payload bytes or completes
// a header, which then goes to on_token(); a payload or container still open is continued by the
// next call. After an error the position in the stream is lost, so later calls are refused.
void CacheSynchronizer::feed(std::string_view data) {
  if (failed_) throw HashIndexFormatError("item stream: malformed data was fed earlier");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  const unsigned char* const end = p + data.size();
  try {
    while (p < end) {
      if (in_payload_) {
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, std::uint64_t(end - p)));
        // Capturing is started only for map keys of up to 6 bytes and for 32-byte ids, so cap_
        // never receives more than 32 bytes. Other payloads are passed over without being stored.
        if (capture_) {
          std::memcpy(cap_ + cap_len_, p, take);
          cap_len_ += static_cast<unsigned>(take);
        }
        p += take;
        payload_left_ -= take;
        if (payload_left_ == 0) {
          in_payload_ = false;
          if (payload_is_raw_)
            on_raw_complete();
          else
            value_done();
        }
        continue;
      }
      if (hdr_len_ == 0) {
        unsigned char t = *p++;
        if (t == 0xc1) fail("invalid MessagePack type byte 0xc1");
        hdr_[0] = t;
        hdr_len_ = 1;
        hdr_need_ = 1 + extra_header_bytes(t);
      }
      {
        const std::size_t take = std::min<std::size_t>(hdr_need_ - hdr_len_, std::size_t(end - p));
        std::memcpy(hdr_ + hdr_len_, p, std::min(take, sizeof hdr_ - hdr_len_));
        hdr_len_ += static_cast<unsigned>(take);
        p += take;
      }
      // The header continues in the next call: a 0xce needs 5 bytes in all, and if 3 have come,
      // hdr_len_ stays 3 and the next piece supplies the other 2.
      if (hdr_len_ < hdr_need_) break;
      hdr_len_ = 0;
      const unsigned char t = hdr_[0];
      const unsigned char* h = hdr_ + 1;
      // These ranges hold a small number in the type byte: 0x93 is an array of 3 and 0xa5 a string
      // of 5 bytes. Negative numbers are passed on as 0, because only their kind matters.
      if (t <= 0x7f) on_token(Kind::UInt, t);
      else if (t <= 0x8f) on_token(Kind::Map, t & 0x0f);
      else if (t <= 0x9f) on_token(Kind::Array, t & 0x0f);
      else if (t <= 0xbf) on_token(Kind::Raw, t & 0x1f);
      else if (t >= 0xe0) on_token(Kind::NegInt, 0);
      else switch (t) {
        case 0xc0: on_token(Kind::Nil, 0); break;
        case 0xc2: on_token(Kind::Bool, 0); break;
        case 0xc3: on_token(Kind::Bool, 1); break;
        case 0xc4: case 0xd9: on_token(Kind::Raw, be(h, 1)); break;
        case 0xc5: case 0xda: on_token(Kind::Raw, be(h, 2)); break;
        case 0xc6: case 0xdb: on_token(Kind::Raw, be(h, 4)); break;
        case 0xc7: on_token(Kind::Ext, be(h, 1)); break;
        case 0xc8: on_token(Kind::Ext, be(h, 2)); break;
        case 0xc9: on_token(Kind::Ext, be(h, 4)); break;
        case 0xca: case 0xcb: on_token(Kind::Float, 0); break;
        case 0xcc: on_token(Kind::UInt, be(h, 1)); break;
        case 0xcd: on_token(Kind::UInt, be(h, 2)); break;
        case 0xce: on_token(Kind::UInt, be(h, 4)); break;
        case 0xcf: on_token(Kind::UInt, be(h, 8)); break;
        case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
          // The types 0xd0 to 0xd3 have 1, 2, 4 or 8 bytes, and the top bit is the sign. A signed
          // number that is not negative counts as UInt, so 0xd1 01 a4 is accepted as 420 just like
          // its unsigned form.
          unsigned n = 1u << (t - 0xd0);
          std::uint64_t raw = be(h, n);
          bool negative = (raw >> (8 * n - 1)) & 1;
          on_token(negative ? Kind::NegInt : Kind::UInt, negative ? 0 : raw);
          break;
        }
        case 0xd4: on_token(Kind::Ext, 1); break;
        case 0xd5: on_token(Kind::Ext, 2); break;
        case 0xd6: on_token(Kind::Ext, 4); break;
        case 0xd7: on_token(Kind::Ext, 8); break;
        case 0xd8: on_token(Kind::Ext, 16); break;
        case 0xdc: on_token(Kind::Array, be(h, 2)); break;
        case 0xdd: on_token(Kind::Array, be(h, 4)); break;
        case 0xde: on_token(Kind::Map, be(h, 2)); break;
        case 0xdf: on_token(Kind::Map, be(h, 4)); break;
        default: fail("invalid MessagePack type byte");
      }
    }
  } catch (...) {
    // Also covers exceptions that did not come from fail(), such as a failed allocation in the
    // index. Chunks added before the error stay in the index.
    failed_ = true;
    throw;
  }
}

// No value will arrive to complete an empty container, so it is finished on the spot and counted
// as one value of its parent.
void CacheSynchronizer::push(Role role, std::uint64_t count) {
  if (count == 0) {
    finish_frame(Frame{role, 0, 0});
    value_done();
    return;
  }
  if (stack_.size() >= MAX_DEPTH) fail("nesting too deep");
  stack_.push_back(Frame{role, count, 0});
}

void CacheSynchronizer::on_token(Kind kind, std::uint64_t value) {
  // This refers into stack_, which push() and value_done() change, so `top` must not be used after
  // either of them.
  const Frame& top = stack_.back();
  // Whatever we do not look into: containers are walked, payloads skipped.
  auto skip = [&]() {
    switch (kind) {
      // Keys and values are counted one by one: a map of 3 pairs expects 6 values, and an even
      // position is a key.
      case Kind::Map: push(Role::Skip, value * 2); break;
      case Kind::Array: push(Role::Skip, value); break;
      case Kind::Raw:
      case Kind::Ext:
        capture_ = false;
        payload_is_raw_ = kind == Kind::Raw;
        raw_len_ = value;
        // Without payload bytes the loop in feed() would never report the end, so an empty value
        // is completed here.
        if (value == 0) {
          if (payload_is_raw_) on_raw_complete(); else value_done();
        } else {
          in_payload_ = true;
          payload_left_ = value;
        }
        break;
      default: value_done();
    }
  };
  auto capture_raw = [&]() {
    capture_ = true;
    cap_len_ = 0;
    payload_is_raw_ = true;
    raw_len_ = value;
    if (value == 0) {
      on_raw_complete();
    } else {
      in_payload_ = true;
      payload_left_ = value;
    }
  };

  // This program never writes extension types; the archive reader refuses
  // them too.
  if (kind == Kind::Ext) fail("an extension type is not expected in an item stream");
  switch (top.role) {
    case Role::Top:
      if (kind != Kind::Map) fail("an item is not a map");
      item_is_file_ = false;
      item_has_mode_ = false;
      item_has_chunks_ = false;
      item_is_part_ = false;
      item_size_ = item_csize_ = 0;
      push(Role::Item, value * 2);
      return;
    case Role::Item:
      if (top.position % 2 == 0) {
        // Reset first, so that a key that is not captured cannot inherit the meaning of the
        // previous one. The longest key looked for, "chunks", has 6 letters; a longer one would
        // need this limit raised.
        pending_key_ = KeyKind::Other;
        if (kind == Kind::Raw && value <= 6) capture_raw();
        else skip();
        return;
      }
      switch (pending_key_) {
        case KeyKind::Chunks:
          // An empty list still marks the item as having chunks, which makes an item without a
          // mode count as a file; nil leaves it unmarked.
          if (kind == Kind::Array) {
            item_has_chunks_ = true;
            push(Role::Chunks, value);
          } else if (kind == Kind::Nil) {
            value_done();
          } else {
            fail("the chunks of an item are not a list");
          }
          return;
        case KeyKind::Part:
          // 0 and false mean that the item is not a part, the same as nil or a missing key.
          if (kind == Kind::UInt || kind == Kind::Bool) item_is_part_ = value != 0;
          else if (kind != Kind::Nil) fail("the part number of an item is not an integer");
          value_done();
          return;
        case KeyKind::Mode:
          if (kind == Kind::UInt) {
            item_has_mode_ = true;
            item_is_file_ = (value & S_IFMT_BITS) == S_IFREG_BITS;
            value_done();
          } else {
            skip();
          }
          return;
        case KeyKind::Other:
          skip();
          return;
      }
      return;
    case Role::Chunks:
      if (kind != Kind::Array || value != 3) fail("a chunk list entry is not a list of id, size and csize");
      push(Role::Entry, 3);
      return;
    case Role::Entry:
      if (top.position == 0) {
        if (kind != Kind::Raw || value != 32) fail("a chunk id in a chunk list is not 32 bytes long");
        capture_raw();
        return;
      }
      // The range is checked here, so the sizes pass the 32-bit check in ChunkIndex::add().
      if (kind != Kind::UInt || value > std::numeric_limits<std::uint32_t>::max())
        fail("a chunk size in a chunk list is not an unsigned 32-bit integer");
      if (top.position == 1) entry_size_ = value;
      else entry_csize_ = value;
      value_done();
      return;
    case Role::Skip:
      skip();
      return;
  }
}

// The captured bytes are used before value_done(), which may close the frame and add the entry
// whose id is copied here. Skipped strings come here too and are only counted.
void CacheSynchronizer::on_raw_complete() {
  const Frame& top = stack_.back();
  if (capture_) {
    capture_ = false;
    if (top.role == Role::Item) {
      std::string_view k(reinterpret_cast<const char*>(cap_), cap_len_);
      pending_key_ = k == "chunks" ? KeyKind::Chunks : k == "part" ? KeyKind::Part : k == "mode" ? KeyKind::Mode
                                                                                                  : KeyKind::Other;
    } else if (top.role == Role::Entry) {
      std::memcpy(entry_id_, cap_, 32);
    }
  }
  value_done();
}

// Closing a container completes a value of its parent, so the loop may close several at once: the
// csize of the last chunk can end the entry, the list and the item. The frame is copied because
// the reference dies with pop_back().
void CacheSynchronizer::value_done() {
  for (;;) {
    Frame& f = stack_.back();
    ++f.position;
    if (f.role == Role::Top) return;
    if (--f.remaining > 0) return;
    Frame done = f;
    stack_.pop_back();
    finish_frame(done);
  }
}

void CacheSynchronizer::finish_frame(const Frame& f) {
  switch (f.role) {
    case Role::Entry:
      // Each mention counts as one reference, so a chunk listed twice ends with a count 2 higher.
      index_.add(std::span<const unsigned char>(entry_id_, 32), 1, static_cast<std::int64_t>(entry_size_),
                 static_cast<std::int64_t>(entry_csize_));
      item_size_ += entry_size_;
      item_csize_ += entry_csize_;
      break;
    case Role::Item: {
      // A regular file counts; so does an item without a mode that has
      // content.
      bool is_file = item_has_mode_ ? item_is_file_ : item_has_chunks_;
      // Parts are included in the totals and summed separately as well, so subtracting the parts
      // gives the figures without them.
      size_totals_ += item_size_;
      csize_totals_ += item_csize_;
      if (is_file) ++num_files_totals_;
      if (item_is_part_) {
        size_parts_ += item_size_;
        csize_parts_ += item_csize_;
        if (is_file) ++num_files_parts_;
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace vorn
