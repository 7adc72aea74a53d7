/*
 * Builds a fixed list of in-memory checks for the hash index, the cryptography and the chunker,
 * runs them and turns the outcome into a go or stop decision. selftest() calls run_selftest(),
 * which hands the list to run_selftest_suite(); that runs the checks one by one and sorts them
 * into result lists by the exception they throw, if there is one. The helpers check() and
 * check_throws() raise SelfTestFailure, so a check stops at its first wrong result. The checks
 * build their own indexes, cipher suites and streams, so none relies on what an earlier one left
 * behind. Expected values are literals, digests or small sums kept next to the checks.
 */
#include "selftest.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "chunker.h"
#include "crypto/low_level.h"
#include "hashindex.h"
#include "helpers/errors.h"

namespace vorn {

namespace {

// ---------------------------------------------------------------------------
// Small assertion vocabulary of the checks
// ---------------------------------------------------------------------------

void check(bool condition, const std::string& what) {
  // The caller builds `what` before the call, even when the condition holds, so a lookup inside a
  // message runs on success too.
  if (!condition) throw SelfTestFailure(what);
}

// Passes only when fn throws E or a type derived from it. An unrelated exception is not caught
// here and travels on to run_selftest_suite(), which files it as an error rather than a failure.
template <typename E, typename F>
void check_throws(F&& fn, const std::string& what) {
  try {
    fn();
  } catch (const E&) {
    return;
  }
  // Thrown after the try block on purpose: SelfTestFailure is a std::runtime_error, so inside the
  // block it would be swallowed whenever E is that type or one of its bases.
  throw SelfTestFailure(what + ": no error raised");
}

std::string hex(std::string_view data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // The bytes are read as unsigned char because a negative char would index before the digit
  // table. Byte 0xb6 gives "b" from the high four bits and "6" from the low four.
  for (unsigned char c : data) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Shifting instead of copying memory makes the result the same on hosts of either byte order. For
// example 1031 is 0x0407 and becomes the bytes 07 04 00 00.
std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// ---------------------------------------------------------------------------
// Hash index checks
// ---------------------------------------------------------------------------

// K(x): the decimal text of x, zero-padded to 32 digits. All such keys share
// their first four bytes and thus their home bucket, which exercises
// probing; K2(x) spreads keys over the table.
std::string K(std::uint64_t x) {
  char buf[40];
  // A 64-bit number has at most 20 digits, so the text is exactly 32 characters for any x, and the
  // buffer has room for the terminator.
  std::snprintf(buf, sizeof buf, "%032llu", static_cast<unsigned long long>(x));
  return std::string(buf, 32);
}

// A SHA-256 digest is 32 bytes long, the same length as K(x), so both kinds of key fit the same
// index types.
std::string K2(std::uint64_t x) { return sha256(K(x)); }

// The known-good file of a ChunkIndex holding K(1) -> (1, 2, 3),
// K(2) -> (2147483647, 0, 0) and K(3) -> (4294962296, 0, 0), written out
// field by field from the file format rather than by the index itself.
std::string known_good_chunk_index() {
  constexpr std::uint32_t buckets = 1031;
  // The header takes 8 + 4 + 4 + 1 + 1 = 18 bytes: the magic text, the entry count, the bucket
  // count, the key size and the value size. With 44 bytes for each of the 1031 buckets the file
  // has 45382 bytes.
  std::string out = "VORN_IDX" + le32(3) + le32(buckets) + std::string(1, char(32)) + std::string(1, char(12));
  // An unused bucket is told apart by 0xffffffff in its first value field, the place where a used
  // bucket keeps its reference count.
  const std::string empty = std::string(32, '\0') + le32(0xffffffffu) + le32(0) + le32(0);
  for (std::uint32_t i = 0; i < buckets; ++i) {
    // The first four key bytes are "0000", which as a 32-bit number is 808464432, and that modulo
    // 1031 is 627. K(1) takes this home bucket; K(2) and K(3) find it occupied and move on to 628
    // and 629.
    if (i == 627) {
      out += K(1) + le32(1) + le32(2) + le32(3);
    } else if (i == 628) {
      out += K(2) + le32(2147483647u) + le32(0) + le32(0);
    } else if (i == 629) {
      // This count lies above the signed 32-bit range, so the comparison also shows that counts
      // are written and read back as unsigned values.
      out += K(3) + le32(4294962296u) + le32(0) + le32(0);
    } else {
      out += empty;
    }
  }
  return out;
}

ChunkIndex read_chunk_index(const std::string& bytes) {
  StringSource source(bytes);
  return ChunkIndex::read(source);
}

constexpr std::uint32_t MAX_VALUE = ChunkIndex::MAX_VALUE;
// The division rounds down. The merge check that expects HALF + HALF to give MAX_VALUE - 1 holds
// only because MAX_VALUE is odd.
constexpr std::uint32_t HALF = MAX_VALUE / 2;

void check_refcount(ChunkIndex& idx, const std::string& key, std::uint32_t expected, const std::string& what) {
  // A missing key makes get() throw HashIndexKeyError, so it shows up as an error of the check and
  // not as a wrong count.
  check(idx.get(key).refcount == expected, what + ": refcount " + std::to_string(idx.get(key).refcount) +
                                               ", expected " + std::to_string(expected));
}

// Merges refcount a into b and b into a; both must give `expected`.
void check_merge(std::uint32_t a, std::uint32_t b, std::uint32_t expected) {
  // Saturation must not depend on which side holds the larger count. For 3000000000 and 2000000000
  // the sum is 5000000000, which would wrap to 705032704 in 32 bits; both directions must give the
  // maximum instead.
  for (int direction = 0; direction < 2; ++direction) {
    ChunkIndex left, right;
    left.set(K(1), ChunkIndexEntry{direction ? b : a, 1, 1});
    right.set(K(1), ChunkIndexEntry{direction ? a : b, 1, 1});
    left.merge(right);
    check_refcount(left, K(1), expected,
                   "merging " + std::to_string(a) + " and " + std::to_string(b));
  }
}

// The insert / overwrite / delete / write / read / clear / setdefault
// sequence shared by the NSIndex and ChunkIndex checks. `make(x)` gives the
// value for x; `digest` pins the file written after the deletions.
template <typename Index, typename Make>
void check_index_lifecycle(Make make, std::string_view digest) {
  // The order of the steps down to the digest comparison is part of the test: the digest covers
  // the bucket layout, and that depends on the history of inserts, deletions and lookups, not just
  // on the final content.
  Index idx;
  for (std::uint64_t x = 0; x < 100; ++x) idx.set(K(x), make(x));
  check(idx.len() == 100, "length after 100 inserts");
  for (std::uint64_t x = 0; x < 100; ++x) check(idx.get(K(x)) == make(x), "value of K(" + std::to_string(x) + ")");
  // Doubling the value tells an overwritten entry from an old one, and the unchanged length shows
  // that set() replaces a present key instead of adding a second entry.
  for (std::uint64_t x = 0; x < 100; ++x) idx.set(K(x), make(2 * x));
  check(idx.len() == 100, "length after overwriting");
  for (std::uint64_t x = 0; x < 100; ++x) check(idx.get(K(x)) == make(2 * x), "overwritten value");
  // These keys were inserted first, so they sit ahead of the surviving ones on the shared probe
  // path. Later lookups therefore have to get past deleted buckets without stopping at them.
  for (std::uint64_t x = 0; x < 50; ++x) idx.remove(K(x));
  for (std::uint64_t x = 0; x < 50; ++x) {
    check(!idx.contains(K(x)), "deleted key still present");
    check_throws<HashIndexKeyError>([&] { idx.remove(K(x)); }, "deleting a deleted key");
  }
  // This loop is more than a test of presence: its lookups rearrange the buckets. Leaving it out,
  // or changing the order of its keys, changes the bytes written below and so breaks the digest
  // comparison.
  for (std::uint64_t x = 50; x < 100; ++x) check(idx.contains(K(x)), "remaining key missing");
  check(idx.len() == 50, "length after deleting");

  const std::string file = idx.to_bytes();
  check(hex(sha256(file)) == digest, "digest of the written index is " + hex(sha256(file)));
  StringSource file_source(file);
  // The index read back is a separate object, so the values compared next come from the file bytes
  // and not from the index that wrote them.
  Index back = Index::read(file_source);
  check(back.len() == 50, "length after reading back");
  for (std::uint64_t x = 50; x < 100; ++x) check(back.get(K(x)) == make(2 * x), "value after reading back");

  back.clear();
  check(back.len() == 0, "length after clear");
  const std::string cleared = back.to_bytes();
  StringSource cleared_source(cleared);
  // Using the index read from a cleared file for the setdefault steps also shows that such an
  // index still accepts new entries.
  Index empty = Index::read(cleared_source);
  check(empty.len() == 0, "cleared index read back is not empty");

  check(empty.setdefault(K(7), make(7)) == make(7), "setdefault on a missing key");
  check(empty.get(K(7)) == make(7), "setdefault did not store");
  // The default differs from the stored value here, so a setdefault() that overwrote the entry or
  // returned its argument would be noticed.
  check(empty.setdefault(K(7), make(8)) == make(7), "setdefault on a present key");
  check(empty.get(K(7)) == make(7), "setdefault changed a present key");
}

// Digests of the files written by the lifecycle checks: they follow from
// the file format and the probing, deletion and lookup rules of the hash
// index (all K(x) share one home bucket; the lookups of K(50)..K(99) after
// the deletions move each entry into the first deleted bucket before it,
// and the buckets left behind keep key and later values), and were checked
// against an independent model of those rules. A change here breaks the
// on-disk format.
constexpr std::string_view NSINDEX_DIGEST = "5e8343539218ecc854b63e06a6535a5e382028896a4ebd196dd23c302879a563";
// It differs from the NSIndex digest although the keys and steps are the same, because a
// ChunkIndexEntry has three value fields and an NSIndexEntry two.
constexpr std::string_view CHUNKINDEX_DIGEST = "b620cd885b315460026feb05d9e270d904006eacb5033bbe210e830e61302b3b";

std::vector<SelfTestCheck> hashindex_data_checks() {
  return {
      {"hashindex data", "test_make_hashindex_file", "writing the known-good chunk index",
       [] {
         ChunkIndex idx;
         // The insertion order decides the buckets. Setting K(2) first would give it bucket 627,
         // and the bytes would differ from the known-good file although the content is the same.
         idx.set(K(1), ChunkIndexEntry{1, 2, 3});
         idx.set(K(2), ChunkIndexEntry{2147483647u, 0, 0});
         idx.set(K(3), ChunkIndexEntry{4294962296u, 0, 0});
         check(idx.to_bytes() == known_good_chunk_index(), "written file differs from the known-good file");
       }},
      {"hashindex data", "test_read_known_good", "reading and merging the known-good chunk index",
       [] {
         ChunkIndex idx = read_chunk_index(known_good_chunk_index());
         check(idx.len() == 3, "entry count");
         check(idx.get(K(1)) == ChunkIndexEntry{1, 2, 3}, "K(1)");
         check(idx.get(K(2)) == ChunkIndexEntry{2147483647u, 0, 0}, "K(2)");
         check(idx.get(K(3)) == ChunkIndexEntry{4294962296u, 0, 0}, "K(3)");
         ChunkIndex other;
         // The counts add up to 4294962296 + 4294843840 = 8589806136, which does not fit in 32
         // bits. A wrapped sum would be 4294838840, still a large number, so the check asks for
         // the exact maximum.
         other.set(K(3), ChunkIndexEntry{4294843840u, 6, 7});
         idx.merge(other);
         // The sizes 6 and 7 come from `other`: merging adds the counts but takes the sizes of the
         // merged-in entry.
         check(idx.get(K(3)) == ChunkIndexEntry{MAX_VALUE, 6, 7}, "merged K(3) does not saturate");
       }},
  };
}

std::vector<SelfTestCheck> hashindex_refcount_checks() {
  const std::string g = "hashindex refcount";
  return {
      {g, "test_chunkindex_limit", "reference counts saturate at the maximum",
       [] {
         ChunkIndex idx;
         // Starting one below the maximum makes the first incref reach it by ordinary counting;
         // the later ones must leave it there.
         idx.set(K(1), ChunkIndexEntry{MAX_VALUE - 1, 1, 2});
         check(idx.incref(K(1)).refcount == MAX_VALUE, "first incref");
         for (int i = 0; i < 4; ++i) check(idx.incref(K(1)).refcount == MAX_VALUE, "incref at the maximum");
         // The maximum is sticky. A saturated count no longer tells how many references there are,
         // so counting down from it could reach zero while references remain.
         for (int i = 0; i < 5; ++i) check(idx.decref(K(1)).refcount == MAX_VALUE, "decref at the maximum");
       }},
      {g, "test_keyerror", "merging half and half", [] { check_merge(HALF, HALF, MAX_VALUE - 1); }},
      {g, "test_merge_limit1", "merging beyond 32 bits", [] { check_merge(3000000000u, 2000000000u, MAX_VALUE); }},
      {g, "test_merge_limit2", "merging half + 1 and half", [] { check_merge(HALF + 1, HALF, MAX_VALUE); }},
      {g, "test_merge_limit3", "merging just above the maximum",
       [] {
         // As 2 * HALF is MAX_VALUE - 1, both pairs add up to MAX_VALUE + 1, the smallest sum that
         // has to be cut back. The pair HALF + 1 and HALF in the check before reaches the maximum
         // exactly.
         check_merge(HALF + 2, HALF, MAX_VALUE);
         check_merge(HALF + 1, HALF + 1, MAX_VALUE);
       }},
      {g, "test_chunkindex_add", "adding to a chunk index entry",
       [] {
         ChunkIndex idx;
         // On a missing key add() creates the entry. On a present one it adds to the count, 5 + 1
         // = 6, and replaces the sizes with the new ones, 2 and 3.
         idx.add(K(1), 5, 6, 7);
         check(idx.get(K(1)) == ChunkIndexEntry{5, 6, 7}, "first add");
         idx.add(K(1), 1, 2, 3);
         check(idx.get(K(1)) == ChunkIndexEntry{6, 2, 3}, "second add");
       }},
      {g, "test_incref_limit", "incref at the maximum",
       [] {
         ChunkIndex idx;
         // MAX_VALUE itself may be stored directly, so this check enters the saturated state
         // through set() rather than by counting up to it.
         idx.set(K(1), ChunkIndexEntry{MAX_VALUE, 6, 7});
         idx.incref(K(1));
         check_refcount(idx, K(1), MAX_VALUE, "incref");
       }},
      {g, "test_decref_limit", "decref at the maximum",
       [] {
         ChunkIndex idx;
         idx.set(K(1), ChunkIndexEntry{MAX_VALUE, 6, 7});
         idx.decref(K(1));
         check_refcount(idx, K(1), MAX_VALUE, "decref");
       }},
      {g, "test_decref_zero", "decref of zero is refused",
       [] {
         ChunkIndex idx;
         // A zero count can be stored, but lowering it must be refused: unsigned arithmetic would
         // turn 0 - 1 into 4294967295.
         idx.set(K(1), ChunkIndexEntry{0, 0, 0});
         check_throws<HashIndexAssertionError>([&] { idx.decref(K(1)); }, "decref of refcount 0");
       }},
      {g, "test_incref_decref", "incref and decref",
       [] {
         ChunkIndex idx;
         idx.add(K(1), 5, 6, 7);
         check(idx.get(K(1)) == ChunkIndexEntry{5, 6, 7}, "after add");
         idx.incref(K(1));
         check(idx.get(K(1)) == ChunkIndexEntry{6, 6, 7}, "after incref");
         idx.decref(K(1));
         check(idx.get(K(1)) == ChunkIndexEntry{5, 6, 7}, "after decref");
       }},
      {g, "test_setitem_raises", "storing above the maximum is refused",
       [] {
         ChunkIndex idx;
         check_throws<HashIndexAssertionError>([&] { idx.set(K(1), ChunkIndexEntry{MAX_VALUE + 1, 0, 0}); },
                                               "storing MAX_VALUE + 1");
         // The refusal must come before any change to the table, so the key has to be absent after
         // the exception.
         check(!idx.contains(K(1)), "a refused value was stored");
       }},
      {g, "test_keyerror_and_overflow", "missing keys and negative counts",
       [] {
         ChunkIndex idx;
         // Unlike add(), neither incref() nor decref() creates an entry for a key that is missing.
         check_throws<HashIndexKeyError>([&] { idx.incref(K(1)); }, "incref of a missing key");
         check_throws<HashIndexKeyError>([&] { idx.decref(K(1)); }, "decref of a missing key");
         check_throws<HashIndexKeyError>([&] { idx.get(K(1)); }, "lookup of a missing key");
         // The negative count has to be rejected while it is still signed; converted to 32
         // unsigned bits, -1 would become 4294967295.
         check_throws<std::overflow_error>([&] { idx.add(K(1), -1, 0, 0); }, "add of refcount -1");
       }},
  };
}

std::vector<SelfTestCheck> hashindex_checks() {
  const std::string g = "hashindex";
  return {
      {g, "test_nsindex", "NSIndex insert, delete, write and read",
       [] {
         check_index_lifecycle<NSIndex>(
             [](std::uint64_t x) { return NSIndexEntry{std::uint32_t(x), std::uint32_t(x)}; }, NSINDEX_DIGEST);
       }},
      {g, "test_chunkindex", "ChunkIndex insert, delete, write and read",
       [] {
         check_index_lifecycle<ChunkIndex>(
             [](std::uint64_t x) { return ChunkIndexEntry{std::uint32_t(x), std::uint32_t(x), std::uint32_t(x)}; },
             CHUNKINDEX_DIGEST);
       }},
      {g, "test_resize", "growing and shrinking the table",
       [] {
         NSIndex idx;
         // The size of the written index stands in for the bucket count, since empty buckets are
         // written out as well.
         const std::size_t initial = idx.to_bytes().size();
         // K2 is used because 2000 keys of the K kind would share one home bucket and form a
         // single long probe path.
         for (std::uint32_t x = 0; x < 2000; ++x) idx.set(K2(x), NSIndexEntry{x, x});
         check(idx.to_bytes().size() > initial, "the table did not grow");
         for (std::uint32_t x = 0; x < 2000; ++x) idx.remove(K2(x));
         check(idx.to_bytes().size() == initial, "the emptied table did not return to its initial size");
       }},
      {g, "test_iteritems", "iteration with and without a marker",
       [] {
         NSIndex idx;
         for (std::uint32_t x = 0; x < 100; ++x) idx.set(K(x), NSIndexEntry{x, x});
         std::vector<std::string> keys;
         // The keys are copied into strings of their own because the second pass is compared with
         // them after this loop has ended.
         for (const auto& item : idx.iteritems()) keys.emplace_back(item.key);
         check(keys.size() == 100, "iteration yields " + std::to_string(keys.size()) + " pairs");
         std::vector<std::string> rest;
         // keys[49] is the 50th key, and the marker itself is not repeated, so positions 50 to 99
         // must follow. The index is not changed between the passes, which keeps their order
         // comparable; no sorted order is assumed.
         for (const auto& item : idx.iteritems(keys[49])) rest.emplace_back(item.key);
         check(rest == std::vector<std::string>(keys.begin() + 50, keys.end()),
               "iteration after the marker does not yield the remaining 50 pairs in order");
       }},
      {g, "test_chunkindex_merge", "merging chunk indexes",
       [] {
         ChunkIndex a, b;
         a.set(K(1), ChunkIndexEntry{1, 100, 100});
         a.set(K(2), ChunkIndexEntry{2, 200, 200});
         a.set(K(3), ChunkIndexEntry{3, 300, 300});
         b.set(K(1), ChunkIndexEntry{4, 100, 100});
         b.set(K(2), ChunkIndexEntry{5, 200, 200});
         b.set(K(4), ChunkIndexEntry{6, 400, 400});
         // Three cases meet here: keys in both indexes add their counts (1 + 4 = 5 and 2 + 5 = 7),
         // K(3) exists only in `a` and stays, and K(4) exists only in `b` and is taken over.
         a.merge(b);
         check(a.get(K(1)) == ChunkIndexEntry{5, 100, 100}, "K(1)");
         check(a.get(K(2)) == ChunkIndexEntry{7, 200, 200}, "K(2)");
         check(a.get(K(3)) == ChunkIndexEntry{3, 300, 300}, "K(3)");
         check(a.get(K(4)) == ChunkIndexEntry{6, 400, 400}, "K(4)");
       }},
      {g, "test_chunkindex_summarize", "chunk index summary",
       [] {
         ChunkIndex idx;
         idx.set(K(1), ChunkIndexEntry{1, 1000, 100});
         idx.set(K(2), ChunkIndexEntry{2, 2000, 200});
         idx.set(K(3), ChunkIndexEntry{3, 3000, 300});
         const ChunkIndexSummary s = idx.summarize();
         // Each size counts once per reference: 1 * 1000 + 2 * 2000 + 3 * 3000 = 14000, and 1400
         // for csize. The unique totals count each entry once, 1000 + 2000 + 3000 = 6000, and the
         // chunk count is the sum of references, 1 + 2 + 3 = 6.
         check(s.size == 14000 && s.csize == 1400, "refcount-weighted totals");
         check(s.unique_size == 6000 && s.unique_csize == 600, "unique totals");
         check(s.chunks == 6 && s.unique_chunks == 3, "chunk counts");
       }},
  };
}

// ---------------------------------------------------------------------------
// Cryptography checks
// ---------------------------------------------------------------------------

std::string range_bytes(int from, int to) {
  // The end is exclusive, and the bounds are int so that 0x100 can be passed to include the byte
  // 0xff.
  std::string out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<char>(i));
  return out;
}

// Fixed test keys and the envelopes they give, computed once with the
// openssl command and an independent HMAC implementation.
const std::string& test_mac_key() {
  static const std::string k = range_bytes(0x00, 0x20);
  return k;
}
const std::string& test_enc_key() {
  // The two keys share no byte value, so mixing them up would change both the MAC and the
  // ciphertext.
  static const std::string k = range_bytes(0x40, 0x60);
  return k;
}
// The text has 30 bytes, one full AES block and a partial one of 14, so the handling of an
// incomplete last block is covered.
constexpr std::string_view TEST_DATA = "012345678901234567890123456789";
// One ciphertext serves both header lengths because the header takes no part in the encryption.
// Only the MAC differs, and the digit in the MAC names is the header length.
constexpr std::string_view TEST_CIPHERTEXT = "56d5e1b1d43613ec724db93d63ab882011944c408fa66720754ed4e47a63";
constexpr std::string_view TEST_MAC_1 = "823c7e84d87bbea69e32f91e5f35d52c847d9923a59f20c9b9dbdab66db34c89";
constexpr std::string_view TEST_MAC_3 = "8c86f9e1ef4afc1f5c0040454b4cda1206bfbf66999f3b726e1c6d7aa1af5010";

// `tamper_at` is an offset into the whole envelope, so a caller can aim at the header or at the
// ciphertext. With a one-byte header the ciphertext starts at 1 + 32 + 8 = 41.
void check_envelope(std::string_view header, std::string_view expected_mac, std::size_t tamper_at) {
  AES256_CTR_HMAC_SHA256 suite(test_mac_key(), test_enc_key(), 0, header.size(), 1);
  const std::string env = suite.encrypt(TEST_DATA, header);
  const std::size_t h = header.size();
  check(env.size() == h + 32 + 8 + TEST_DATA.size(), "envelope length");
  check(env.substr(0, h) == header, "header");
  check(hex(env.substr(h, 32)) == expected_mac, "MAC");
  check(env.substr(h + 32, 8) == std::string(8, '\0'), "IV field");
  check(hex(env.substr(h + 40)) == TEST_CIPHERTEXT, "ciphertext");
  // The IV field shows a start at 0, and 30 bytes use up two 16-byte blocks, so the next free
  // counter value is 2. Starting lower for the next message would repeat key stream.
  check(suite.next_iv() == 2, "next IV after encrypting");

  // Decrypting with a new suite shows that the envelope and the keys are enough, without state
  // left over from encrypting.
  AES256_CTR_HMAC_SHA256 fresh(test_mac_key(), test_enc_key(), 0, h, 1);
  check(fresh.decrypt(env) == TEST_DATA, "decrypted data");
  check(fresh.next_iv() == 2, "next IV after decrypting");

  std::string tampered = env;
  // Flipping a single bit is the smallest possible change, and it must end in an IntegrityError
  // instead of altered data.
  tampered[tamper_at] = static_cast<char>(tampered[tamper_at] ^ 0x01);
  AES256_CTR_HMAC_SHA256 other(test_mac_key(), test_enc_key(), 0, h, 1);
  check_throws<IntegrityError>([&] { other.decrypt(tampered); }, "decrypting a tampered envelope");
}

// The inputs are owned strings because they are built at run time, while `okm` can be a view since
// it refers to string literals. An absent salt is kept apart from an empty one.
struct HkdfCase {
  std::string ikm;
  std::optional<std::string> salt;
  std::string info;
  std::size_t length;
  std::string_view okm;
};

// The inputs of RFC 5869 test cases 1, 2, 3, 4 and 7 with HMAC-SHA-512
// instead of the published hashes; outputs of an independent HKDF.
std::vector<HkdfCase> hkdf_cases() {
  // SHA-512 yields 64 bytes per HKDF round. A length of 42 takes part of the first round; the 82
  // bytes of the second case need another round for the last 18.
  return {
      {std::string(22, '\x0b'), range_bytes(0x00, 0x0d), range_bytes(0xf0, 0xfa), 42,
       "832390086cda71fb47625bb5ceb168e4c8e26a1a16ed34d9fc7fe92c1481579338da362cb8d9f925d7cb"},
      {range_bytes(0x00, 0x50), range_bytes(0x60, 0xb0), range_bytes(0xb0, 0x100), 82,
       "ce6c97192805b346e6161e821ed165673b84f400a2b514b2fe23d84cd189ddf1b695b48cbd1c8388441137b3ce28f16aa64ba33ba466b2"
       "4df6cfcb021ecff235f6a2056ce3af1de44d572097a8505d9e7a93"},
      {std::string(22, '\x0b'), std::nullopt, "", 42,
       "f5fa02b18298a72a8c23898a8703472c6eb179dc204c03425c970e3b164bf90fff22d04836d0e2343bac"},
      {std::string(11, '\x0b'), range_bytes(0x00, 0x0d), range_bytes(0xf0, 0xfa), 42,
       "7413e8997e020610fbf6823f2ce14bff01875db1ca55f68cfcf3954dc8aff53559bd5e3028b080f7c068"},
      {std::string(22, '\x0c'), std::nullopt, "", 42,
       "1407d46013d98bc6decefcfee55f0f90b0c7f63d68eb1a80eaf07e953cfc0a3a5240a155d6e4daa965bb"},
  };
}

std::vector<SelfTestCheck> crypto_checks() {
  const std::string g = "crypto";
  std::vector<SelfTestCheck> checks = {
      {g, "test_bytes_to_int", "bytes_to_int",
       [] { check(bytes_to_int(std::string("\0\0\0\1", 4)) == 1, "bytes_to_int of 00 00 00 01"); }},
      {g, "test_bytes_to_long", "bytes_to_long and long_to_bytes",
       [] {
         // The zero bytes come from a count because a string built from a plain literal would end
         // at the first zero byte. The 1 stands last, so the most significant byte comes first.
         const std::string one = std::string(7, '\0') + "\1";
         check(bytes_to_long(one) == 1, "bytes_to_long");
         check(long_to_bytes(1) == one, "long_to_bytes");
       }},
      {g, "test_UNENCRYPTED", "unencrypted envelope",
       [] {
         // The 6 is the length of "header"; it tells decrypt() how many bytes to strip, as nothing
         // in the envelope marks the border.
         UNENCRYPTED suite(6);
         const std::string env = suite.encrypt("data", "header");
         check(env == "headerdata", "envelope");
         check(suite.decrypt(env) == "data", "decrypted data");
       }},
      {g, "test_AES256_CTR_HMAC_SHA256", "AES-CTR with HMAC-SHA256, one-byte header",
       [] { check_envelope("\x42", TEST_MAC_1, 1 + 32 + 8); }},
      {g, "test_AES256_CTR_HMAC_SHA256_aad", "AES-CTR with HMAC-SHA256, authenticated header",
       [] { check_envelope("\x12\x34\x56", TEST_MAC_3, 1); }},
  };
  int n = 0;
  // The list of cases lives only as long as this loop, and the checks run later. The lambda
  // therefore captures its case by copy; a reference would dangle.
  for (const HkdfCase& c : hkdf_cases()) {
    // The number is the position in the list and not the RFC's own numbering: the fifth check uses
    // the inputs of test case 7.
    ++n;
    checks.push_back({g, "test_hkdf_hmac_sha512_" + std::to_string(n), "HKDF-HMAC-SHA512 case " + std::to_string(n),
                      [c] {
                        // The optional is converted by hand so that a missing salt stays missing.
                        // The view points into the lambda's own copy of the case, which outlives
                        // the call.
                        std::optional<std::string_view> salt;
                        if (c.salt) salt = *c.salt;
                        check(hex(hkdf_hmac_sha512(c.ikm, salt, c.info, c.length).view()) == c.okm, "output");
                      }});
  }
  return checks;
}

// ---------------------------------------------------------------------------
// Chunker checks
// ---------------------------------------------------------------------------

std::vector<std::string> cut(Chunker& chunker, InputStream& input) {
  std::vector<std::string> pieces;
  for (const Chunk& chunk : chunker.chunkify(input)) {
    // Chunks of another allocation kind are replaced by `size` zero bytes, so joining the pieces
    // still gives content of the full length.
    if (chunk.meta.allocation == CH_DATA)
      pieces.emplace_back(chunk.data);
    else
      pieces.emplace_back(chunk.meta.size, '\0');
  }
  return pieces;
}

// A source that hands out at most one byte per read.
class OneByteStream : public InputStream {
 public:
  explicit OneByteStream(std::string data) : data_(std::move(data)) {}
  std::size_t read(char* buf, std::size_t n) override {
    // Zero is returned only for an empty request or at the end of the data; a reader must not take
    // the one-byte results before that as the end.
    if (n == 0 || pos_ >= data_.size()) return 0;
    buf[0] = data_[pos_++];
    return 1;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// A stream of `zeros` "0" characters followed by one "Y".
class ZerosThenY : public InputStream {
 public:
  explicit ZerosThenY(std::size_t zeros) : zeros_(zeros) {}
  std::size_t size() const { return zeros_ + 1; }
  std::size_t read(char* buf, std::size_t n) override {
    // Once the request is cut to what remains, the stream's end needs no branch of its own: n
    // becomes 0, nothing is written and 0 is returned.
    n = std::min(n, size() - pos_);
    // The comparison guards the unsigned subtraction, which would wrap once the "Y" has been read.
    // With 5 zeros, position 3 and a request of 10, n becomes 3 and z becomes 2, so the result is
    // "00Y".
    const std::size_t z = pos_ < zeros_ ? std::min(n, zeros_ - pos_) : 0;
    std::memset(buf, '0', z);
    if (z < n) buf[z] = 'Y';
    pos_ += n;
    return n;
  }
  // Whether `data` equals the stream's bytes from `offset` on.
  bool matches(std::size_t offset, std::string_view data) const {
    if (offset + data.size() > size()) return false;
    // The static block is built once and shared by later calls, so comparing megabytes needs just
    // 64 KiB of reference data.
    static const std::string block(65536, '0');
    const std::size_t z = offset < zeros_ ? std::min(data.size(), zeros_ - offset) : 0;
    for (std::size_t i = 0; i < z; i += block.size()) {
      const std::size_t len = std::min(block.size(), z - i);
      if (std::memcmp(data.data() + i, block.data(), len) != 0) return false;
    }
    // The range is either all zeros or has exactly one byte after them, the "Y". With 5 zeros and
    // offset 4, "0Y" gives z = 1 and the last byte is compared separately.
    return z == data.size() || (z + 1 == data.size() && data[z] == 'Y');
  }

 private:
  std::size_t zeros_;
  std::size_t pos_ = 0;
};

std::vector<SelfTestCheck> chunker_checks() {
  const std::string g = "chunker";
  return {
      {g, "test_chunkify", "buzhash cut points",
       [] {
         for (const ChunkerReferenceCase& c : chunker_reference_cases()) {
           BuzhashChunker chunker(c.seed, c.chunk_min_exp, c.chunk_max_exp, c.hash_mask_bits, c.hash_window_size);
           MemoryInputStream input(CHUNKER_REFERENCE_INPUT);
           const std::vector<std::string> pieces = cut(chunker, input);
           check(pieces == std::vector<std::string>(c.pieces.begin(), c.pieces.end()),
                 "pieces for seed " + std::to_string(c.seed) + ", minimum exponent " +
                     std::to_string(c.chunk_min_exp));
         }
         // 12 MiB of "0" and a "Y", produced and compared piecewise: the
         // check runs on every start and must not build the input in memory.
         ZerosThenY big(12582912);
         auto chunker = get_chunker(CHUNKER_PARAMS, 0);
         std::size_t count = 0, offset = 0;
         for (const Chunk& chunk : chunker->chunkify(big)) {
           ++count;
           // The input consists of the character "0", not of zero bytes, so its chunks have to be
           // ordinary data.
           check(chunk.meta.allocation == CH_DATA, "unexpected chunk allocation");
           check(big.matches(offset, chunk.data), "the chunks do not reassemble the input");
           offset += chunk.data.size();
         }
         check(count == 2, "12 MiB of zeros and Y give " + std::to_string(count) + " chunks");
         // Each chunk was compared only with its own place in the stream, so a missing tail would
         // go unnoticed without this comparison of lengths.
         check(offset == big.size(), "the chunks do not cover the input");
         MemoryInputStream nothing("");
         // The chunker has just finished another input, so this also shows that nothing from that
         // run leaks into the next one.
         check(cut(*chunker, nothing).empty(), "empty input gives chunks");
       }},
      {g, "test_buzhash", "buzhash values and rolling update",
       [] {
         for (const BuzhashReferenceValue& v : buzhash_reference_values())
           check(buzhash(v.data, v.seed) == v.hash, "buzhash of " + std::string(v.data));
         // The window holds 16 bytes, "X" and the letters a to o. Removing "X" and appending "p"
         // must give the same value as hashing a to p directly with the same seed.
         const std::uint32_t rolled = buzhash_update(buzhash("Xabcdefghijklmno", 1), 'X', 'p', 16, 1);
         check(rolled == buzhash("abcdefghijklmnop", 1), "rolling update differs from the direct hash");
       }},
      {g, "test_small_reads", "chunking a source with one-byte reads",
       [] {
         auto chunker = get_chunker(CHUNKER_PARAMS, 0);
         OneByteStream input(std::string(20, 'a'));
         std::string joined;
         for (const std::string& piece : cut(*chunker, input)) joined += piece;
         // Only the joined content is compared, so this check does not pin where the cuts fall.
         check(joined == std::string(20, 'a'), "reassembled content");
       }},
  };
}

}  // namespace

const std::vector<SelfTestCheck>& selftest_suite() {
  static const std::vector<SelfTestCheck> suite = [] {
    std::vector<SelfTestCheck> all;
    // `group` is a copy because the elements of an initializer list are const; the checks can then
    // be moved out of that copy.
    for (auto group : {hashindex_data_checks(), hashindex_refcount_checks(), hashindex_checks(), crypto_checks(),
                       chunker_checks()})
      for (auto& c : group) all.push_back(std::move(c));
    return all;
  }();
  return suite;
}

SelfTestResult run_selftest_suite(const std::vector<SelfTestCheck>& suite) {
  SelfTestResult result;
  for (const SelfTestCheck& c : suite) {
    // Each check has its own try block, so one that throws does not keep the rest from running.
    // The handlers for skip and failure must stand before the one for std::exception, their common
    // base, or both would be filed as errors.
    try {
      c.run();
      if (c.expected_failure)
        result.unexpected_successes.emplace_back(c.label(), "succeeded although expected to fail");
      else
        result.successes.push_back(c.label());
    } catch (const SelfTestSkip& e) {
      result.skipped.emplace_back(c.label(), e.what());
    } catch (const SelfTestFailure& e) {
      // Only a SelfTestFailure satisfies an expected failure; with any other exception such a
      // check still counts as an error.
      if (c.expected_failure)
        result.successes.push_back(c.label());
      else
        result.failures.emplace_back(c.label(), e.what());
    } catch (const std::exception& e) {
      result.errors.emplace_back(c.label(), e.what());
    } catch (...) {
      result.errors.emplace_back(c.label(), "unknown error");
    }
  }
  return result;
}

bool run_selftest(const LoggerHandle& logger, const std::vector<SelfTestCheck>& suite, int expected_count) {
  // Only the exact text "disabled" skips the suite. With the variable unset, empty or set to
  // something else the checks run.
  if (const char* v = std::getenv("VORN_SELFTEST"); v && std::string_view(v) == "disabled") {
    logger.debug("vorn selftest disabled via VORN_SELFTEST env variable");
    return true;
  }
  const auto start = std::chrono::high_resolution_clock::now();
  const SelfTestResult result = run_selftest_suite(suite);
  const double elapsed = std::chrono::duration<double>(std::chrono::high_resolution_clock::now() - start).count();

  for (const auto* list : {&result.failures, &result.errors, &result.unexpected_successes})
    for (const auto& [label, text] : *list) logger.error("self test %s FAILED:\n%s", label, text);
  // A skip is only a warning here, yet it is missing from the successes. With 33 expected and one
  // check skipped the count is 32, and the run still fails through the mismatch below.
  for (const auto& [label, reason] : result.skipped) logger.warning("self test %s skipped: %s", label, reason);

  const int count = static_cast<int>(result.successes.size());
  // The count is compared only when nothing else went wrong, because a failed check lowers it as
  // well and the mismatch message would then mislead.
  const bool count_mismatch = result.was_successful() && count != expected_count;
  if (count_mismatch)
    logger.error(
        "self test count (%d != %d) mismatch, either test discovery is broken or a test was added without updating "
        "vorn.selftest",
        count, expected_count);
  if (!result.was_successful() || count_mismatch) {
    logger.error(
        "self test failed\nCould be a bug either in Vorn, the package / distribution you use, your OS or your "
        "hardware.");
    return false;
  }
  logger.debug("%d self tests completed in %.2f seconds", count, elapsed);
  return true;
}

void selftest(const LoggerHandle& logger) {
  if (run_selftest(logger)) return;
  std::fflush(nullptr);
  // std::exit() does not unwind the stack, so the destructors of the callers' local objects do not
  // run; those of static objects do.
  std::exit(2);
}

}  // namespace vorn
