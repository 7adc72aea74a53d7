/*
 * Exercises the hash index tables and the chunk-list synchronizer, both through their calls and
 * through the exact bytes they write. Helpers build keys with a chosen home bucket, so tests can
 * name the bucket an entry lands in and compare it in the output of to_bytes(). Fixed cases and
 * pinned digests hold down probing, deletion, relocation, growth and compaction, while random
 * workloads are compared with a std::unordered_map. Damaged files and malformed msgpack streams
 * must end in typed errors. Mutable lookups may move entries, so the order of calls in a test is
 * part of what its expected bytes describe.
 */
#include "hashindex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <msgpack.hpp>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "logger.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using hashindex_detail::DELETED_MARKER;
using hashindex_detail::EMPTY_MARKER;
using hashindex_detail::load_le32;

// Largest count an entry can hold. Reference counts stop here instead of wrapping, and set() as
// well as the file reader refuse MAX + 1, because the first value of a bucket doubles as its empty
// or deleted marker.
constexpr std::uint32_t MAX = ChunkIndex::MAX_VALUE;

// K(x): the integer x in decimal, zero-padded to 32 ASCII digits. All such
// keys share their first four bytes ("0000") and so their home bucket.
std::string K(std::uint64_t x) {
  // The bytes "0000" read as a little-endian number are 0x30303030 = 808464432, and 808464432 %
  // 1031 = 627. In a table of 1031 buckets K() keys therefore fill buckets 627, 628, 629 and so on
  // in the order of insertion, which the byte-level tests rely on.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032llu", static_cast<unsigned long long>(x));
  return std::string(buf, 32);
}

// Turns a whole index file into 64 lowercase hex digits, so that a pinned file can be kept in the
// source as one short string.
std::string sha256_hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

// Lowest byte first, whatever the host's byte order: 1031 is 0x0407 and becomes 07 04 00 00. The
// cast to char keeps just the low eight bits of each shifted value.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A key whose home bucket in a 1031-bucket table is `home`, made unique by
// `tag`.
std::string key_with_home(std::uint32_t home, std::uint32_t tag, std::size_t size = 32) {
  // The first four bytes alone choose the home bucket, so keys that differ only in the tag collide
  // on purpose. A home of 1031 or more wraps: 1032 gives bucket 1. In a table of another size the
  // home is the number modulo that size, so the keys still collide with each other there.
  std::string k = le32(home);
  k += le32(tag);
  k.resize(size, 'k');
  return k;
}

// Takes one generator draw per byte and keeps its low eight bits. The output of std::mt19937_64 is
// fixed by the standard, so a given seed yields the same keys on each run, and the pinned digests
// depend on that. Changing the number of draws here changes those digests.
std::string random_key(std::mt19937_64& rng, std::size_t size = 32) {
  std::string k(size, '\0');
  for (auto& c : k) c = static_cast<char>(rng());
  return k;
}

// The bytes of bucket i of a written file.
std::string bucket_bytes(const std::string& file, std::size_t bucket_size, std::uint32_t i) {
  // For example, bucket 627 of a ChunkIndex file with its 44-byte buckets starts at 18 + 627 * 44
  // = 27606.
  return file.substr(hashindex_detail::HEADER_SIZE + std::size_t(i) * bucket_size, bucket_size);
}

// A private directory for one test, removed with its contents when the object goes out of scope,
// which also happens when a failed ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vorn-hashindex-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// ---------------------------------------------------------------------------
// File format and the fixed cases the start-up self-check runs
// ---------------------------------------------------------------------------

std::string empty_bucket(std::size_t value_size) {
  // A never used bucket has a zero key, the empty marker in the first value and zeros in the
  // remaining values. With value_size 12 that is 32 + 4 + 8 = 44 bytes.
  std::string b(32, '\0');
  b += le32(EMPTY_MARKER);
  b.resize(32 + value_size, '\0');
  return b;
}

// Builds the expected file by hand instead of through the index: an 8-byte magic, the entry count,
// the bucket count, then one byte each for key size 32 and value size 12, 18 bytes in all. The
// three keys share home bucket 627 and spill into 628 and 629, and the other 1028 buckets must be
// byte-exact empty ones.
TEST(HashIndexFormat, KnownGoodChunkIndexFileByteForByte) {
  ChunkIndex idx;
  idx.set(K(1), {1, 2, 3});
  idx.set(K(2), {2147483647, 0, 0});
  idx.set(K(3), {4294962296u, 0, 0});

  std::string expected = "VORN_IDX" + le32(3) + le32(1031) + std::string("\x20\x0c", 2);
  for (std::uint32_t i = 0; i < 1031; ++i) {
    if (i == 627) expected += K(1) + le32(1) + le32(2) + le32(3);
    else if (i == 628) expected += K(2) + le32(2147483647) + le32(0) + le32(0);
    else if (i == 629) expected += K(3) + le32(4294962296u) + le32(0) + le32(0);
    else expected += empty_bucket(12);
  }
  EXPECT_EQ(idx.to_bytes(), expected);
  EXPECT_EQ(idx.size(), expected.size());

  StringSource src(expected);
  ChunkIndex back = ChunkIndex::read(src);
  EXPECT_EQ(back.len(), 3u);
  EXPECT_EQ(back.get(K(1)), (ChunkIndexEntry{1, 2, 3}));
  EXPECT_EQ(back.get(K(2)), (ChunkIndexEntry{2147483647, 0, 0}));
  EXPECT_EQ(back.get(K(3)), (ChunkIndexEntry{4294962296u, 0, 0}));

  // The two counts add up to 8589806136, more than 32 bits can hold, so the merged count must stop
  // at MAX. The sizes 6 and 7 come from the index merged in.
  ChunkIndex other;
  other.set(K(3), {4294843840u, 6, 7});
  back.merge(other);
  EXPECT_EQ(back.get(K(3)), (ChunkIndexEntry{MAX, 6, 7}));
}

// 18 header bytes plus 1031 buckets of 32 + 12 bytes give 45382. An NSIndex bucket is 32 + 8 = 40
// bytes, and header bytes 16 and 17 carry the key and value sizes that tell the two kinds of file
// apart.
TEST(HashIndexFormat, EmptyChunkIndexIs45382BytesAndNSIndexHeaderSays8) {
  ChunkIndex c;
  EXPECT_EQ(c.size(), 45382u);
  EXPECT_EQ(c.to_bytes().size(), 45382u);
  NSIndex n;
  std::string bytes = n.to_bytes();
  EXPECT_EQ(bytes.size(), 18u + 1031u * 40u);
  EXPECT_EQ(bytes.substr(0, 8), "VORN_IDX");
  EXPECT_EQ(static_cast<unsigned char>(bytes[16]), 32);
  EXPECT_EQ(static_cast<unsigned char>(bytes[17]), 8);
  EXPECT_EQ(bucket_bytes(bytes, 40, 0), empty_bucket(8));
}

// 700 of 1031 buckets is a load of about 0.68, which must still be below the point where the table
// is rebuilt larger.
TEST(HashIndexFormat, SevenHundredEntriesFitWithoutGrowth) {
  ChunkIndex c;
  std::mt19937_64 rng(1);
  for (int i = 0; i < 700; ++i) c.set(random_key(rng), {1, 1, 1});
  EXPECT_EQ(c.num_buckets(), 1031u);
  EXPECT_EQ(c.size(), 45382u);
}

// Hash index self-check 1 and 2: the same sequence on both index kinds.
template <typename Index, typename MakeValue>
std::string run_basic_sequence(MakeValue value) {
  // The steps are insert, overwrite, remove half, then look up both halves. Overwriting must leave
  // the length at 100, and removing an absent key must throw instead of passing silently.
  Index idx;
  for (int x = 0; x < 100; ++x) idx.set(K(x), value(x));
  EXPECT_EQ(idx.len(), 100u);
  for (int x = 0; x < 100; ++x) EXPECT_EQ(idx.get(K(x)), value(x));
  for (int x = 0; x < 100; ++x) idx.set(K(x), value(2 * x));
  EXPECT_EQ(idx.len(), 100u);
  for (int x = 0; x < 100; ++x) EXPECT_EQ(idx.get(K(x)), value(2 * x));
  for (int x = 0; x < 50; ++x) idx.remove(K(x));
  for (int x = 0; x < 100; ++x) EXPECT_EQ(idx.contains(K(x)), x >= 50) << x;
  for (int x = 0; x < 50; ++x) EXPECT_THROW(idx.remove(K(x)), HashIndexKeyError);
  EXPECT_EQ(idx.len(), 50u);

  TempDir dir;
  idx.write(dir.file("index"));
  // The contains() calls above have already moved live keys into buckets freed by the removals, so
  // these bytes record relocation as well as deletion. Adding or dropping a lookup before this
  // line changes the digests pinned by the callers.
  std::string bytes = idx.to_bytes();
  Index back = Index::read(dir.file("index"));
  EXPECT_EQ(back.len(), 50u);
  for (int x = 50; x < 100; ++x) EXPECT_EQ(back.get(K(x)), value(2 * x));

  back.clear();
  EXPECT_EQ(back.len(), 0u);
  back.write(dir.file("empty"));
  EXPECT_EQ(Index::read(dir.file("empty")).len(), 0u);

  // setdefault stores only when the key is absent and returns what is stored afterwards. The
  // second call therefore returns value(7) and ignores value(9).
  EXPECT_EQ(back.setdefault(K(7), value(7)), value(7));
  EXPECT_EQ(back.setdefault(K(7), value(9)), value(7));
  EXPECT_EQ(back.get(K(7)), value(7));
  EXPECT_EQ(back.len(), 1u);
  return bytes;
}

TEST(HashIndexSelfCheckCases, NSIndexSequenceAndPinnedDigest) {
  std::string bytes = run_basic_sequence<NSIndex>(
      [](int x) { return NSIndexEntry{std::uint32_t(x), std::uint32_t(x)}; });
  // Pinned: any change of probing, relocation or deletion marking changes
  // this digest (and the start-up self-check stores the same one).
  EXPECT_EQ(sha256_hex(bytes), "5e8343539218ecc854b63e06a6535a5e382028896a4ebd196dd23c302879a563");
}

TEST(HashIndexSelfCheckCases, ChunkIndexSequenceAndPinnedDigest) {
  std::string bytes = run_basic_sequence<ChunkIndex>(
      [](int x) { return ChunkIndexEntry{std::uint32_t(x), std::uint32_t(x), std::uint32_t(x)}; });
  EXPECT_EQ(sha256_hex(bytes), "b620cd885b315460026feb05d9e270d904006eacb5033bbe210e830e61302b3b");
}

// A long workload whose written files are pinned: growth through several
// rebuilds, deletions (and the shrink they cause), relocating lookups past
// deleted buckets, clustered keys that probe across many buckets, and a
// read of each file that must write the same bytes again. Any change of
// bucket placement, growth or shrink points, or of how the bucket array
// is kept in memory shows here as a changed digest.
template <typename Index, typename MakeValue>
std::vector<std::string> run_long_sequence(MakeValue value) {
  // The seed, the order of the draws and the order of the index calls all feed the pinned digests,
  // so a harmless looking reordering here shows up as a digest failure.
  std::mt19937_64 rng(20240611);
  Index idx;
  std::vector<std::string> keys;
  std::vector<std::string> files;
  // Checks that reading the file and writing it again gives the same bytes, then keeps the file
  // for its digest. The move comes last because the comparison still needs the string.
  auto snapshot = [&] {
    std::string bytes = idx.to_bytes();
    StringSource src(bytes);
    EXPECT_EQ(Index::read(src).to_bytes(), bytes);
    files.push_back(std::move(bytes));
  };
  for (std::uint32_t i = 0; i < 120000; ++i) {
    // Every 64th key shares its first bytes with others: long probe runs.
    std::string k = i % 64 == 0 ? key_with_home(rng() % 97, i) : random_key(rng);
    idx.set(k, value(i));
    keys.push_back(std::move(k));
  }
  snapshot();
  // Drops the 40000 keys whose position is a multiple of three, which leaves 80000 live entries
  // and many deleted buckets for the next snapshot.
  for (std::size_t i = 0; i < keys.size(); i += 3) idx.remove(keys[i]);
  snapshot();
  // Lookups that pass the deleted buckets move their entries forward.
  for (std::size_t i = 1; i < keys.size(); i += 7) EXPECT_EQ(idx.contains(keys[i]), i % 3 != 0);
  // Brings back positions 0, 3, ... 59997, half of the removed keys, with new values. Multiples of
  // three from 60000 up stay absent.
  for (std::uint32_t i = 0; i < 20000; ++i) idx.set(keys[3 * i], value(i + 7));
  snapshot();
  // Keeps only positions 1, 51, 101 and so on. pop() gets a default because many of the other keys
  // are already gone and would otherwise throw. Of the 2400 positions spared, the 400 that are
  // multiples of three from 60000 up were never put back, so 2000 entries remain.
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (i % 50 != 1) idx.pop(keys[i], value(0));
  snapshot();
  // Compacts a copy, and reads the result with the second argument true because a compacted file
  // is refused without it. This becomes the fifth file, matching the fifth digest of each case.
  Index compacted = idx;
  compacted.compact();
  std::string bytes = compacted.to_bytes();
  StringSource src(bytes);
  EXPECT_EQ(Index::read(src, true).to_bytes(), bytes);
  files.push_back(std::move(bytes));
  return files;
}

TEST(HashIndexFormat, LongWorkloadWritesPinnedFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<const char*> digests;
  };
  // Both workloads run while this array is being built, so a failure inside run_long_sequence is
  // reported before the digests are compared.
  const Case cases[] = {
      {"NSIndex",
       run_long_sequence<NSIndex>([](std::uint32_t x) { return NSIndexEntry{x, x * 3}; }),
       {"6c818189b24eb1c78fdad13222197bef5f0085959b819ee5d0a72e0ed64a0cf5",
        "1e052d06a6b20ffb0c2649b01f47abf53326c20596b640f655b095fb4ff79a79",
        "385f45d2d0b66677c88e7ef1fcc4a5edcbcf00228c7a03757f8f6f628bc585cf",
        "11c8dd3eb35c0ac2acd955ffb31779145b5d663497f746df3278ecb8e0d656ce",
        "383bedeb66afbead0e111a1d3a24f8a225c77994a6bc00af3e5a71ddf384d319"}},
      {"ChunkIndex",
       run_long_sequence<ChunkIndex>([](std::uint32_t x) { return ChunkIndexEntry{x % 5 + 1, x, x / 2}; }),
       {"6c933807b55cb0c26674661532414012a3f69325e3067db0b3beb2fd759bdf05",
        "ba57c5924aa4b24a6ba228bd0ce30cb310b0f97a63fa40e3101da064b25329b8",
        "b99718880bfb635c4ff325b81cbe8b93bdfc32c75dcfd8c900a7d7bd2ee959c3",
        "e1294a9114d2c281649a51342f38558c2f7ce878465d67e942c37b22c8190a81",
        "892fc85a774cd576ce7ebb51915b1ac5d17887024ae35044a436bf9b7ecc4770"}},
  };
  for (const Case& c : cases) {
    // Ends the test if the counts differ, since the loop below uses one index for both vectors.
    ASSERT_EQ(c.files.size(), c.digests.size()) << c.name;
    for (std::size_t i = 0; i < c.files.size(); ++i)
      EXPECT_EQ(sha256_hex(c.files[i]), c.digests[i]) << c.name << " file " << i << " of "
                                                        << c.files[i].size() << " bytes";
  }
}

// 2000 entries cannot fit into 1031 buckets, so the table has to grow. Removing them all must
// bring it back to the initial size, not merely to zero entries in a large table.
TEST(HashIndexSelfCheckCases, GrownAndEmptiedWritesInitialSize) {
  NSIndex idx;
  const std::uint64_t initial = idx.size();
  for (int x = 0; x < 2000; ++x) idx.set(K(x), {std::uint32_t(x), 0});
  EXPECT_GT(idx.size(), initial);
  for (int x = 0; x < 2000; ++x) idx.remove(K(x));
  EXPECT_EQ(idx.size(), initial);
  EXPECT_EQ(idx.len(), 0u);
}

// The marker is exclusive: iteration resumes with the entry after it. Starting from all[49] gives
// all[50] to all[99], and starting from the last key gives the end at once. An unknown marker
// throws from iteritems() itself, before anything is iterated.
TEST(HashIndexSelfCheckCases, IterationWithMarker) {
  NSIndex idx;
  for (int x = 0; x < 100; ++x) idx.set(K(x), {std::uint32_t(x), std::uint32_t(x)});
  std::vector<std::pair<std::string, NSIndexEntry>> all;
  for (auto [k, v] : idx.iteritems()) all.emplace_back(std::string(k), v);
  ASSERT_EQ(all.size(), 100u);
  std::vector<std::pair<std::string, NSIndexEntry>> rest;
  for (auto [k, v] : idx.iteritems(all[49].first)) rest.emplace_back(std::string(k), v);
  ASSERT_EQ(rest.size(), 50u);
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), all.begin() + 50));
  EXPECT_EQ(idx.iteritems(all.back().first).begin(), idx.end());
  EXPECT_THROW(idx.iteritems(K(1000)), HashIndexKeyError);
}

// merge() adds counts for shared keys, such as 1 + 4 = 5 for K(1), and copies keys found only in
// the other index. summarize() weights sizes by the count, 1 * 1000 + 2 * 2000 + 3 * 3000 = 14000,
// while the unique size adds each chunk once, 6000. The last two numbers are 3 distinct chunks and
// 1 + 2 + 3 = 6 references.
TEST(HashIndexSelfCheckCases, MergeAndSummarize) {
  ChunkIndex a, b;
  a.set(K(1), {1, 100, 100});
  a.set(K(2), {2, 200, 200});
  a.set(K(3), {3, 300, 300});
  b.set(K(1), {4, 100, 100});
  b.set(K(2), {5, 200, 200});
  b.set(K(4), {6, 400, 400});
  a.merge(b);
  EXPECT_EQ(a.len(), 4u);
  EXPECT_EQ(a.get(K(1)), (ChunkIndexEntry{5, 100, 100}));
  EXPECT_EQ(a.get(K(2)), (ChunkIndexEntry{7, 200, 200}));
  EXPECT_EQ(a.get(K(3)), (ChunkIndexEntry{3, 300, 300}));
  EXPECT_EQ(a.get(K(4)), (ChunkIndexEntry{6, 400, 400}));

  ChunkIndex s;
  s.set(K(1), {1, 1000, 100});
  s.set(K(2), {2, 2000, 200});
  s.set(K(3), {3, 3000, 300});
  EXPECT_EQ(s.summarize(), (ChunkIndexSummary{14000, 1400, 6000, 600, 3, 6}));
}

// ---------------------------------------------------------------------------
// Reference counting
// ---------------------------------------------------------------------------

TEST(ChunkIndexRefcount, IncrefDecrefSaturateAtMax) {
  // MAX is sticky in both directions. Once a count has saturated the true number of references is
  // no longer known, so decref() must leave it at MAX; counting down from there could reach zero
  // while references remain.
  ChunkIndex idx;
  idx.set(K(1), {MAX - 1, 6, 7});
  EXPECT_EQ(idx.incref(K(1)), (ChunkIndexEntry{MAX, 6, 7}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(idx.incref(K(1)).refcount, MAX);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(idx.decref(K(1)).refcount, MAX);
  EXPECT_EQ(idx.get(K(1)), (ChunkIndexEntry{MAX, 6, 7}));
}

// Two counts and the count their merge must give.
struct MergeCase {
  std::uint32_t a, b, expected;
};

TEST(ChunkIndexRefcount, MergeSaturatesInBothDirections) {
  // MAX is odd, so half + half is MAX - 1 and just misses saturation, while one more reaches it.
  // The pair 3000000000 and 2000000000 sums to 5000000000, which 32-bit arithmetic would wrap to
  // 705032704, a plausible but wrong count.
  const std::uint32_t half = MAX / 2;
  const MergeCase cases[] = {
      {half, half, MAX - 1},
      {3000000000u, 2000000000u, MAX},
      {half + 1, half, MAX},
      {half + 2, half, MAX},
      {half + 1, half + 1, MAX},
      {MAX, MAX, MAX},
      {MAX, 0, MAX},
      {0, 0, 0},
      {MAX - 1, 1, MAX},
      {MAX - 2, 1, MAX - 1},
  };
  for (const auto& c : cases) {
    // The second pass swaps the operands, so that saturation cannot depend on which side holds the
    // larger count. The sizes are not swapped: they come from y, the index merged in, in both
    // passes.
    for (int dir = 0; dir < 2; ++dir) {
      ChunkIndex x, y;
      x.set(K(1), {dir ? c.b : c.a, 1, 2});
      y.set(K(1), {dir ? c.a : c.b, 3, 4});
      x.merge(y);
      EXPECT_EQ(x.get(K(1)), (ChunkIndexEntry{c.expected, 3, 4})) << c.a << " + " << c.b;
    }
  }
}

// add() sums the count with the stored one but replaces the sizes: {5, 6, 7} plus {1, 2, 3}
// becomes {6, 2, 3}.
TEST(ChunkIndexRefcount, AddIncrefDecrefSequence) {
  ChunkIndex idx;
  idx.add(K(1), 5, 6, 7);
  EXPECT_EQ(idx.get(K(1)), (ChunkIndexEntry{5, 6, 7}));
  idx.add(K(1), 1, 2, 3);
  EXPECT_EQ(idx.get(K(1)), (ChunkIndexEntry{6, 2, 3}));

  ChunkIndex j;
  j.add(K(2), 5, 6, 7);
  EXPECT_EQ(j.get(K(2)), (ChunkIndexEntry{5, 6, 7}));
  EXPECT_EQ(j.incref(K(2)), (ChunkIndexEntry{6, 6, 7}));
  EXPECT_EQ(j.decref(K(2)), (ChunkIndexEntry{5, 6, 7}));
}

TEST(ChunkIndexRefcount, AddSaturatesEvenPast32Bits) {
  ChunkIndex idx;
  idx.add(K(1), 4294967295LL, 1, 1);  // new key, count above MAX
  EXPECT_EQ(idx.get(K(1)).refcount, MAX);
  // With 32-bit arithmetic MAX - 3 plus 4294967295 would wrap to MAX - 4 and look like an ordinary
  // count.
  idx.set(K(2), {MAX - 3, 0, 0});
  idx.add(K(2), 4294967295LL, 0, 0);  // sum past 2^32
  EXPECT_EQ(idx.get(K(2)).refcount, MAX);
  // Adding zero references to a saturated entry still replaces its sizes, while the count stays at
  // MAX.
  idx.add(K(2), 0, 9, 9);
  EXPECT_EQ(idx.get(K(2)), (ChunkIndexEntry{MAX, 9, 9}));
}

// After each refused call the test looks at the index again, since an error that had already
// changed an entry would leave a wrong count behind. A missing key, a value outside the allowed
// range and an argument that does not fit 32 bits each have their own exception type.
TEST(ChunkIndexRefcount, ErrorsAreTypedAndStoreNothing) {
  ChunkIndex idx;
  idx.set(K(1), {0, 1, 1});
  EXPECT_THROW(idx.decref(K(1)), HashIndexAssertionError);
  EXPECT_EQ(idx.get(K(1)).refcount, 0u);

  EXPECT_THROW(idx.set(K(2), {MAX + 1, 0, 0}), HashIndexAssertionError);
  EXPECT_FALSE(idx.contains(K(2)));
  EXPECT_THROW(idx.set(K(1), {MAX + 1, 0, 0}), HashIndexAssertionError);
  EXPECT_EQ(idx.get(K(1)), (ChunkIndexEntry{0, 1, 1}));
  // setdefault() applies the same limit as set(). If the deleted marker could be stored as a
  // count, the new entry would read as a deleted bucket.
  EXPECT_THROW(idx.setdefault(K(3), {DELETED_MARKER, 0, 0}), HashIndexAssertionError);
  EXPECT_EQ(idx.len(), 1u);

  EXPECT_THROW(idx.incref(K(9)), HashIndexKeyError);
  EXPECT_THROW(idx.decref(K(9)), HashIndexKeyError);
  EXPECT_THROW(idx.get(K(9)), HashIndexKeyError);
  EXPECT_THROW(idx.pop(K(9)), HashIndexKeyError);

  // add() takes wider signed numbers, so negative values and 2^32 reach it and must be refused.
  // Only a large count is clamped to MAX; a size that does not fit is an error.
  EXPECT_THROW(idx.add(K(4), -1, 0, 0), std::overflow_error);
  EXPECT_THROW(idx.add(K(4), 1, -1, 0), std::overflow_error);
  EXPECT_THROW(idx.add(K(4), 1, 0, 4294967296LL), std::overflow_error);
  EXPECT_FALSE(idx.contains(K(4)));

  NSIndex ns;
  EXPECT_THROW(ns.set(K(1), {MAX + 1, 0}), HashIndexAssertionError);
  ns.set(K(1), {MAX, 4294967295u});  // the offset is not limited
  EXPECT_EQ(ns.get(K(1)), (NSIndexEntry{MAX, 4294967295u}));

  // Keys must have exactly the length of the index kind: 32 bytes here, and 16 for the
  // FuseVersionsIndex below.
  EXPECT_THROW(idx.get(std::string(31, 'x')), HashIndexAssertionError);
  FuseVersionsIndex fv;
  EXPECT_THROW(fv.set(K(1), {}), HashIndexAssertionError);  // 32-byte key on a 16-byte index
}

// The source and the target are the same table, so the merge has to visit each entry once while
// changing it: 3 becomes 6, not more. MAX / 2 + 1 doubled is MAX + 1 and saturates.
TEST(ChunkIndexRefcount, MergeWithItselfDoublesCounts) {
  ChunkIndex idx;
  idx.set(K(1), {3, 1, 1});
  idx.set(K(2), {MAX / 2 + 1, 1, 1});
  idx.merge(idx);
  EXPECT_EQ(idx.get(K(1)).refcount, 6u);
  EXPECT_EQ(idx.get(K(2)).refcount, MAX);
}

// One product of MAX and 4294967295 still fits 64 bits, but the sum of two does not, so the
// weighted totals must stop at UINT64_MAX. The unique size, 5 * 4294967295, fits and must stay
// exact.
TEST(ChunkIndexStats, SummarizeSaturatesInsteadOfWrapping) {
  ChunkIndex idx;
  for (int i = 0; i < 5; ++i) idx.set(K(i), {MAX, 4294967295u, 4294967295u});
  ChunkIndexSummary s = idx.summarize();
  EXPECT_EQ(s.size, UINT64_MAX);
  EXPECT_EQ(s.csize, UINT64_MAX);
  EXPECT_EQ(s.unique_size, 5 * 4294967295ull);
  EXPECT_EQ(s.chunks, 5ull * MAX);
  EXPECT_EQ(s.unique_chunks, 5u);
}

// A chunk counts as unique when its count in the archive equals its count in the master. K(1) with
// 1 of 1 and K(3) with 2 of 2 qualify, K(2) with 2 of 3 does not, so the unique size is 10 + 30 =
// 40. Entries only in the master, like K(4), do not matter, but an archive chunk the master lacks
// is an error.
TEST(ChunkIndexStats, StatsAgainstCountsChunksNoOtherArchiveUses) {
  ChunkIndex archive, master;
  archive.set(K(1), {1, 10, 5});   // only this archive
  archive.set(K(2), {2, 20, 7});   // twice in this archive, once elsewhere
  archive.set(K(3), {2, 30, 11});  // twice in this archive only
  master.set(K(1), {1, 10, 5});
  master.set(K(2), {3, 20, 7});
  master.set(K(3), {2, 30, 11});
  master.set(K(4), {9, 40, 13});
  ChunkIndexSummary s = archive.stats_against(master);
  EXPECT_EQ(s.size, 10u + 40u + 60u);
  EXPECT_EQ(s.csize, 5u + 14u + 22u);
  EXPECT_EQ(s.unique_size, 40u);
  EXPECT_EQ(s.unique_csize, 16u);
  EXPECT_EQ(s.unique_chunks, 2u);
  EXPECT_EQ(s.chunks, 5u);

  archive.set(K(5), {1, 1, 1});
  EXPECT_THROW(archive.stats_against(master), HashIndexKeyError);
}

// The ids come out in table order, so they are sorted before comparing. An entry with a saturated
// count is reported like the others.
TEST(ChunkIndexStats, ZeroCsizeIds) {
  ChunkIndex idx;
  idx.set(K(1), {1, 10, 0});
  idx.set(K(2), {1, 10, 3});
  idx.set(K(3), {MAX, 0, 0});
  std::vector<std::string> ids = idx.zero_csize_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{K(1), K(3)}));
}

// ---------------------------------------------------------------------------
// Probing, deletion and relocation
// ---------------------------------------------------------------------------

TEST(HashIndexProbing, DeletedBucketKeepsKeyAndLaterValues) {
  // Removing overwrites only the first value with the marker. The key and the remaining values
  // stay in the bucket and reach the file, so the deletion history is part of the written bytes.
  ChunkIndex idx;
  idx.set(K(1), {1, 2, 3});
  idx.remove(K(1));
  std::string bytes = idx.to_bytes();
  EXPECT_EQ(bucket_bytes(bytes, 44, 627), K(1) + le32(DELETED_MARKER) + le32(2) + le32(3));
  EXPECT_FALSE(idx.contains(K(1)));
  EXPECT_EQ(idx.len(), 0u);
}

// Follows entries as lookups pull them forward into deleted buckets, which shortens later probes.
// get(), contains() and set() may change the table even when the stored values stay the same;
// peek() does not.
TEST(HashIndexProbing, LookupMovesEntryIntoFirstDeletedBucket) {
  ChunkIndex idx;
  for (int x = 1; x <= 4; ++x) idx.set(K(x), {std::uint32_t(x), 10u * x, 100u * x});  // buckets 627..630
  idx.remove(K(1));
  idx.remove(K(2));
  // A const lookup changes nothing.
  EXPECT_EQ(idx.peek(K(4)), (ChunkIndexEntry{4, 40, 400}));
  EXPECT_EQ(bucket_bytes(idx.to_bytes(), 44, 630).substr(0, 32), K(4));

  // Probing for K(4) passes the deleted buckets 627 and 628. The entry moves to 627, the first of
  // them, and its old bucket 630 gets the deleted marker while keeping the key bytes. Bucket 628
  // is left alone, and the length stays 2.
  EXPECT_EQ(idx.get(K(4)), (ChunkIndexEntry{4, 40, 400}));
  std::string bytes = idx.to_bytes();
  EXPECT_EQ(bucket_bytes(bytes, 44, 627), K(4) + le32(4) + le32(40) + le32(400));
  EXPECT_EQ(bucket_bytes(bytes, 44, 628), K(2) + le32(DELETED_MARKER) + le32(20) + le32(200));
  EXPECT_EQ(bucket_bytes(bytes, 44, 629), K(3) + le32(3) + le32(30) + le32(300));
  EXPECT_EQ(bucket_bytes(bytes, 44, 630), K(4) + le32(DELETED_MARKER) + le32(40) + le32(400));
  EXPECT_EQ(idx.len(), 2u);

  // K(3) passes 628 (deleted) and moves there.
  EXPECT_TRUE(idx.contains(K(3)));
  bytes = idx.to_bytes();
  EXPECT_EQ(bucket_bytes(bytes, 44, 628), K(3) + le32(3) + le32(30) + le32(300));
  EXPECT_EQ(bucket_bytes(bytes, 44, 629), K(3) + le32(DELETED_MARKER) + le32(30) + le32(300));

  // A new key takes the first deleted bucket on its probe sequence.
  idx.set(K(5), {5, 50, 500});
  bytes = idx.to_bytes();
  EXPECT_EQ(bucket_bytes(bytes, 44, 629), K(5) + le32(5) + le32(50) + le32(500));
  // By now K(4) is in bucket 627, K(3) in 628 and K(5) in 629. The lookups check that no key was
  // lost or mixed up by the moves.
  for (int x : {3, 4, 5}) EXPECT_EQ(idx.get(K(x)).refcount, std::uint32_t(x));
  EXPECT_FALSE(idx.contains(K(1)));
  EXPECT_FALSE(idx.contains(K(2)));
  EXPECT_EQ(idx.len(), 3u);
}

TEST(HashIndexProbing, ProbeWrapsAroundTheEnd) {
  NSIndex idx;
  std::vector<std::string> keys;
  // With home bucket 1030, the last one, the four keys land in buckets 1030, 0, 1 and 2.
  for (std::uint32_t t = 0; t < 4; ++t) keys.push_back(key_with_home(1030, t));
  for (std::uint32_t t = 0; t < 4; ++t) idx.set(keys[t], {t, t});
  std::string bytes = idx.to_bytes();
  EXPECT_EQ(bucket_bytes(bytes, 40, 1030).substr(0, 32), keys[0]);
  EXPECT_EQ(bucket_bytes(bytes, 40, 0).substr(0, 32), keys[1]);
  EXPECT_EQ(bucket_bytes(bytes, 40, 1).substr(0, 32), keys[2]);
  EXPECT_EQ(bucket_bytes(bytes, 40, 2).substr(0, 32), keys[3]);
  idx.remove(keys[0]);
  idx.remove(keys[1]);
  EXPECT_EQ(idx.get(keys[3]), (NSIndexEntry{3, 3}));  // moves into bucket 1030
  bytes = idx.to_bytes();
  EXPECT_EQ(bucket_bytes(bytes, 40, 1030).substr(0, 32), keys[3]);
  EXPECT_EQ(load_le32(reinterpret_cast<const unsigned char*>(bucket_bytes(bytes, 40, 2).data()) + 32),
            DELETED_MARKER);
  EXPECT_EQ(idx.get(keys[2]), (NSIndexEntry{2, 2}));  // moves into bucket 0
  // Reading the file back keeps the same layout and finds everything.
  const std::string file = idx.to_bytes();
  // The reader must accept entries that sit before their home bucket because of the wrap, and
  // keys[2] and keys[3] must still be reachable after their moves.
  StringSource src(file);
  NSIndex back = NSIndex::read(src);
  EXPECT_EQ(back.to_bytes(), idx.to_bytes());
  EXPECT_EQ(back.get(keys[2]), (NSIndexEntry{2, 2}));
  EXPECT_EQ(back.get(keys[3]), (NSIndexEntry{3, 3}));
  EXPECT_FALSE(back.contains(keys[0]));
}

// A set() that finds a deleted bucket must go on probing before using it, because the key may
// still be live further along. Stopping early would store the key twice, and the length and the
// iteration count would then exceed 10.
TEST(HashIndexProbing, ReinsertedKeyIsFoundAndCountedOnce) {
  NSIndex idx;
  for (int round = 0; round < 50; ++round) {
    for (int x = 0; x < 20; ++x) idx.set(K(x), {std::uint32_t(round), std::uint32_t(x)});
    for (int x = 0; x < 20; x += 2) idx.remove(K(x));
    EXPECT_EQ(idx.len(), 10u);
  }
  for (int x = 1; x < 20; x += 2) EXPECT_EQ(idx.get(K(x)), (NSIndexEntry{49, std::uint32_t(x)}));
  std::size_t n = 0;
  for (auto item : idx) {
    (void)item;
    ++n;
  }
  EXPECT_EQ(n, 10u);
}

TEST(HashIndexProbing, DeletedBucketsDoNotFillTheTable) {
  // Churn through many distinct keys while keeping few alive: deleted
  // buckets must be purged by rebuilding, and lookups of absent keys must
  // keep terminating quickly.
  NSIndex idx;
  std::mt19937_64 rng(7);
  std::vector<std::string> live;
  for (int i = 0; i < 20000; ++i) {
    std::string k = random_key(rng);
    idx.set(k, {1, 2});
    live.push_back(k);
    // Holds the number of live keys at 100 by dropping the oldest. About 19900 buckets get marked
    // deleted in total, many times the 1031 there are, so the table must reclaim them and yet not
    // grow.
    if (live.size() > 100) {
      idx.remove(live.front());
      live.erase(live.begin());
    }
  }
  EXPECT_EQ(idx.len(), 100u);
  EXPECT_EQ(idx.num_buckets(), 1031u);
  for (const auto& k : live) EXPECT_TRUE(idx.contains(k));
  EXPECT_FALSE(idx.contains(random_key(rng)));
}

// The three forms of lookup treat an absent key differently: get() and pop() with a second
// argument return it, and find() returns an empty optional. None of them inserts the key.
TEST(HashIndexProbing, PopAndGetWithDefault) {
  NSIndex idx;
  idx.set(K(1), {1, 1});
  EXPECT_EQ(idx.get(K(2), NSIndexEntry{7, 7}), (NSIndexEntry{7, 7}));
  EXPECT_EQ(idx.find(K(2)), std::nullopt);
  EXPECT_EQ(idx.pop(K(2), NSIndexEntry{8, 8}), (NSIndexEntry{8, 8}));
  EXPECT_EQ(idx.pop(K(1)), (NSIndexEntry{1, 1}));
  EXPECT_FALSE(idx.contains(K(1)));
  EXPECT_TRUE(idx.empty());
}

// Changes to a copy must not reach the original, neither after copy construction nor after
// assignment over an existing table. The moved-from index is not used again.
TEST(HashIndexProbing, CopiesAreIndependent) {
  ChunkIndex a;
  a.set(K(1), {1, 1, 1});
  ChunkIndex b = a;
  b.incref(K(1));
  b.set(K(2), {1, 1, 1});
  EXPECT_EQ(a.get(K(1)).refcount, 1u);
  EXPECT_FALSE(a.contains(K(2)));
  a = b;
  EXPECT_EQ(a.get(K(1)).refcount, 2u);
  ChunkIndex c = std::move(a);
  EXPECT_EQ(c.len(), 2u);
  EXPECT_EQ(c.get(K(2)).refcount, 1u);
}

// ---------------------------------------------------------------------------
// Random workloads against std::unordered_map
// ---------------------------------------------------------------------------

using Model = std::unordered_map<std::string, ChunkIndexEntry>;

// Each entry iterated must be in the model with the same value, and the number seen must match,
// which catches an iteration that stops early or yields extras. A failed ASSERT only leaves this
// function, so the caller carries on after it.
void expect_same(ChunkIndex& idx, const Model& model) {
  ASSERT_EQ(idx.len(), model.size());
  std::size_t seen = 0;
  for (auto [k, v] : idx.iteritems()) {
    auto it = model.find(std::string(k));
    ASSERT_NE(it, model.end());
    ASSERT_EQ(v, it->second);
    ++seen;
  }
  ASSERT_EQ(seen, model.size());
}

// Keys drawn from a pool; `homes` limits the distinct first four bytes so
// that long probe sequences, wrap-arounds and deleted runs are common.
void random_workload(std::uint64_t seed, std::uint32_t homes, std::size_t pool_size, int ops) {
  // Applies the same random operation to the index and to the model and compares the results. With
  // homes at 0 the keys stay uniformly random. The seed makes a failing run repeatable.
  std::mt19937_64 rng(seed);
  std::vector<std::string> pool;
  for (std::size_t i = 0; i < pool_size; ++i) {
    std::string k = random_key(rng);
    if (homes) {
      // The result modulo 1031 is 1028, 1029 or 1030, so runs start at the end of the smallest
      // table and wrap. For example, a first draw of 2 and a second of 1 give 2 * 1031 + 1030 - 1
      // = 3091, and 3091 % 1031 = 1029. In larger tables the different multiples spread out.
      std::string h = le32(static_cast<std::uint32_t>(rng() % homes) * 1031u + 1030u - (rng() % 3));
      k.replace(0, 4, h);
    }
    pool.push_back(k);
  }
  ChunkIndex idx;
  Model model;
  for (int op = 0; op < ops; ++op) {
    const std::string& k = pool[rng() % pool.size()];
    auto it = model.find(k);
    // Two of the nine values choose set(), and add() inserts too, while remove() and pop() delete,
    // so keys keep coming and going. The iterator found above is used only in branches that have
    // not changed the model by inserting.
    switch (rng() % 9) {
      case 0:
      case 1: {
        // Counts run from 0 to 4, so zero counts are common enough for the decref() case below to
        // meet its error branch.
        ChunkIndexEntry v{static_cast<std::uint32_t>(rng() % 5), static_cast<std::uint32_t>(rng()),
                          static_cast<std::uint32_t>(rng())};
        idx.set(k, v);
        model[k] = v;
        break;
      }
      case 2:
        if (it == model.end()) {
          EXPECT_THROW(idx.remove(k), HashIndexKeyError);
        } else {
          idx.remove(k);
          model.erase(it);
        }
        break;
      case 3:
        ASSERT_EQ(idx.find(k), it == model.end() ? std::nullopt : std::optional(it->second));
        break;
      case 4:
        // peek() must agree with find() although it may not move anything, so it also sees tables
        // where entries still lie behind deleted buckets.
        ASSERT_EQ(idx.peek(k), it == model.end() ? std::nullopt : std::optional(it->second));
        break;
      case 5: {
        idx.add(k, 1, 11, 22);
        // For a new key the model entry starts with a count of zero, so it ends at 1, the same as
        // add() on an absent key.
        ChunkIndexEntry& m = model[k];
        m = ChunkIndexEntry{m.refcount + 1, 11, 22};
        break;
      }
      case 6:
        if (it == model.end()) {
          EXPECT_THROW(idx.incref(k), HashIndexKeyError);
        } else {
          ++it->second.refcount;
          ASSERT_EQ(idx.incref(k), it->second);
        }
        break;
      case 7:
        if (it != model.end() && it->second.refcount > 0) {
          --it->second.refcount;
          ASSERT_EQ(idx.decref(k), it->second);
        } else if (it != model.end()) {
          // A count of zero must be refused and left at zero, so the model is not touched.
          EXPECT_THROW(idx.decref(k), HashIndexAssertionError);
        }
        break;
      case 8:
        if (it == model.end()) {
          ASSERT_EQ(idx.pop(k, ChunkIndexEntry{9, 9, 9}), (ChunkIndexEntry{9, 9, 9}));
        } else {
          // The comparison reads the model entry, so erasing it has to come after.
          ASSERT_EQ(idx.pop(k), it->second);
          model.erase(it);
        }
        break;
    }
    // Runs after operations 20000, 40000 and so on, ten times in a run of 200000. Besides
    // comparing, it replaces the index with the one read back, so later operations work on a
    // loaded table.
    if (op % 20000 == 19999) {
      expect_same(idx, model);
      // The file round trip preserves contents and layout.
      const std::string file = idx.to_bytes();
      StringSource src(file);
      ChunkIndex back = ChunkIndex::read(src);
      ASSERT_EQ(back.to_bytes(), idx.to_bytes());
      idx = std::move(back);
    }
  }
  expect_same(idx, model);
}

TEST(HashIndexRandom, UniformKeysMatchUnorderedMap) { random_workload(1, 0, 5000, 200000); }
TEST(HashIndexRandom, ClusteredKeysMatchUnorderedMap) { random_workload(2, 3, 3000, 200000); }
// Each cycle adds 30000 keys and then removes all but ten. The table must shrink back to 1031
// buckets with the survivors intact, and the next cycle starts with those ten.
TEST(HashIndexRandom, GrowAndShrinkCyclesMatchUnorderedMap) {
  std::mt19937_64 rng(3);
  ChunkIndex idx;
  Model model;
  for (int cycle = 0; cycle < 3; ++cycle) {
    for (int i = 0; i < 30000; ++i) {
      std::string k = random_key(rng);
      ChunkIndexEntry v{std::uint32_t(i), 1, 2};
      idx.set(k, v);
      model[k] = v;
    }
    EXPECT_GT(idx.num_buckets(), 30000u);
    expect_same(idx, model);
    // The keys are copied out first because the loop below erases from the model, which must not
    // happen while iterating over it.
    std::vector<std::string> keys;
    for (auto& [k, v] : model) keys.push_back(k);
    for (std::size_t i = 0; i < keys.size() - 10; ++i) {
      idx.remove(keys[i]);
      model.erase(keys[i]);
    }
    expect_same(idx, model);
    EXPECT_EQ(idx.num_buckets(), 1031u);
  }
}

// ---------------------------------------------------------------------------
// Compaction and file round trips
// ---------------------------------------------------------------------------

TEST(HashIndexFiles, RoundTripThroughPathsForAllKinds) {
  // One set of keys goes into three index kinds with different value layouts. The NSIndex and the
  // ChunkIndex go through files and are checked after reading back; the FuseVersionsIndex, which
  // takes the first 16 bytes of each key, is checked in memory.
  TempDir dir;
  std::mt19937_64 rng(11);
  NSIndex ns;
  ChunkIndex ci;
  FuseVersionsIndex fv;
  std::map<std::string, std::uint32_t> keys;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    std::string k = random_key(rng);
    keys[k] = i;
    ns.set(k, {i, i * 7});
    ci.set(k, {i, i * 3, i * 5});
    FuseVersionsIndexEntry e;
    e.version = i;
    e.hash.fill(static_cast<unsigned char>(i));
    fv.set(k.substr(0, 16), e);
  }
  ns.write(dir.file("ns"));
  ci.write(dir.file("ci"));
  EXPECT_EQ(fs::file_size(dir.file("ns")), ns.size());
  EXPECT_EQ(fs::file_size(dir.file("ci")), ci.size());
  NSIndex ns2 = NSIndex::read(dir.file("ns"));
  ChunkIndex ci2 = ChunkIndex::read(dir.file("ci"));
  for (auto& [k, i] : keys) {
    EXPECT_EQ(ns2.get(k), (NSIndexEntry{i, i * 7}));
    EXPECT_EQ(ci2.get(k), (ChunkIndexEntry{i, i * 3, i * 5}));
    EXPECT_EQ(fv.get(k.substr(0, 16)).hash[3], static_cast<unsigned char>(i));
  }
  // An NSIndex file is not a ChunkIndex file.
  EXPECT_THROW(ChunkIndex::read(dir.file("ns")), HashIndexFormatError);
}

// A missing file must be reported with the errno and the path, so a caller can tell "does not
// exist" from other failures and from a damaged file.
TEST(HashIndexFiles, PathErrorsAreSystemErrors) {
  TempDir dir;
  try {
    NSIndex::read(dir.file("missing"));
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.errnum(), ENOENT);
    EXPECT_EQ(e.filename(), dir.file("missing"));
  }
  EXPECT_THROW(NSIndex().write(dir.file("no/such/dir")), SystemError);
}

TEST(HashIndexFiles, ReadsFromAPipeWithoutSizeHint) {
  // 3000 entries need more than 3000 buckets of 44 bytes, so the file is over 132000 bytes, more
  // than a pipe holds by default on Linux. Hence the writer has its own thread, and it is joined
  // only after the read; joining first would leave it blocked on a full pipe.
  ChunkIndex idx;
  for (int x = 0; x < 3000; ++x) idx.set(K(x), {1, std::uint32_t(x), 0});
  std::string bytes = idx.to_bytes();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    FdSink sink(fds[1], "pipe");
    sink.write(bytes.data(), bytes.size());
    ::close(fds[1]);
  });
  FdSource src(fds[0], "pipe");
  EXPECT_EQ(src.remaining(), std::nullopt);
  ChunkIndex back = ChunkIndex::read(src);
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(back.to_bytes(), bytes);
}

// Writing the compacted form straight from a table gives the bytes of
// compacting it and writing it, and the saving compact() reports.
TEST(HashIndexFiles, WriteCompactedEqualsCompactThenWrite) {
  std::mt19937_64 rng(9);
  ChunkIndex empty;
  ChunkIndex with_deletes;
  std::vector<std::string> keys;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    keys.push_back(random_key(rng));
    with_deletes.add(keys.back(), 1, i, i);
  }
  for (std::size_t i = 0; i < keys.size(); i += 3) with_deletes.remove(keys[i]);
  ChunkIndex already = with_deletes;
  already.compact();
  // Covers an index without entries, one with deleted buckets and one that is already compacted,
  // where nothing is left to save. Going through const pointers, both calls must leave the table
  // as it is, which the last check confirms.
  for (const ChunkIndex* idx : {&empty, &with_deletes, &already}) {
    std::string direct;
    StringSink sink(direct);
    idx->write_compacted(sink);
    const std::uint64_t saving = idx->compact_saving();
    ChunkIndex copy = *idx;
    EXPECT_EQ(saving, copy.compact()) << idx->len();
    EXPECT_EQ(direct, copy.to_bytes()) << idx->len();
    EXPECT_EQ(idx->compacted(), idx == &already);  // left as it was
  }
}

// Merging from a compacted table (a stored per-archive index) must build
// the master byte for byte as merging from the table it came from (one
// built afresh).
TEST(HashIndexFiles, MergingFromACompactedIndexBuildsTheSameMaster) {
  std::mt19937_64 rng(5);
  ChunkIndex part;
  std::vector<std::string> keys;
  for (std::uint32_t i = 0; i < 20000; ++i) {
    keys.push_back(random_key(rng));
    part.add(keys.back(), 1 + i % 3, i, i / 2);
  }
  for (std::size_t i = 0; i < keys.size(); i += 5) part.remove(keys[i]);
  ChunkIndex compacted = part;
  compacted.compact();
  ASSERT_TRUE(compacted.compacted());
  // Capacity 0 starts the master at the minimum size, so it has to grow while merging. With 40000
  // it starts with far more buckets than the 16000 merged entries, so placement is compared
  // without that growth too.
  for (std::size_t capacity : {std::size_t(0), std::size_t(40000)}) {
    ChunkIndex from_part = ChunkIndex::with_capacity(static_cast<double>(capacity));
    ChunkIndex from_compacted = ChunkIndex::with_capacity(static_cast<double>(capacity));
    for (std::uint32_t i = 0; i < 300; ++i) {
      // Odd positions take keys of the merged index, except the ones removed from it, and even
      // positions take new ones. The merge thus meets both existing and absent keys. The key is
      // drawn once and given to both masters, so they start out identical.
      const std::string k = i % 2 ? keys[i] : random_key(rng);
      from_part.add(k, 1, 7, 7);
      from_compacted.add(k, 1, 7, 7);
    }
    from_part.merge(part);
    from_compacted.merge(compacted);
    EXPECT_EQ(from_compacted.to_bytes(), from_part.to_bytes()) << capacity;
  }
}

// 300 entries less 100 removed leave 200 buckets and no gaps, so the size is 18 + 200 * 44 = 8818
// bytes. Compacting keeps the iteration order, a second compact() saves nothing, and such a file
// can be read only with the second argument set to true.
TEST(HashIndexFiles, CompactKeepsOrderAndNeedsPermission) {
  ChunkIndex idx;
  for (int x = 0; x < 300; ++x) idx.set(K(x * 7919), {std::uint32_t(x), 1, std::uint32_t(x)});
  for (int x = 0; x < 300; x += 3) idx.remove(K(x * 7919));
  std::vector<std::string> order;
  for (auto [k, v] : idx) order.emplace_back(k);
  const std::uint64_t before = idx.size();
  const std::uint64_t saved = idx.compact();
  EXPECT_EQ(saved, before - idx.size());
  EXPECT_EQ(idx.size(), 18u + 200u * 44u);
  EXPECT_EQ(idx.compact(), 0u);
  std::vector<std::string> after;
  for (auto [k, v] : idx) after.emplace_back(k);
  EXPECT_EQ(after, order);
  EXPECT_EQ(idx.peek(K(1 * 7919)), (ChunkIndexEntry{1, 1, 1}));  // linear scan
  EXPECT_EQ(idx.iteritems(order[10]).begin() == idx.end(), false);

  std::string file = idx.to_bytes();
  StringSource refuse(file);
  EXPECT_THROW(ChunkIndex::read(refuse), HashIndexFormatError);
  StringSource allow(file);
  ChunkIndex archive = ChunkIndex::read(allow, true);
  EXPECT_TRUE(archive.compacted());
  EXPECT_EQ(archive.len(), 200u);

  // Merging from a compacted index works; so does using it (it is rebuilt).
  ChunkIndex master;
  master.merge(archive);
  master.merge(archive);
  EXPECT_EQ(master.get(K(2 * 7919)), (ChunkIndexEntry{4, 1, 2}));
  // A change needs real probing, so the compacted table is first rebuilt as a normal one. K(2 *
  // 7919) had a count of 2 and goes to 3, and the other entries must survive the rebuild.
  archive.incref(K(2 * 7919));
  EXPECT_FALSE(archive.compacted());
  EXPECT_EQ(archive.get(K(2 * 7919)).refcount, 3u);
  EXPECT_EQ(archive.len(), 200u);
}

// With no entries each of the 1031 buckets goes, 45364 bytes, and the 18-byte header remains. An
// index read from that has no bucket to insert into, so set() must first create a table of the
// minimum size.
TEST(HashIndexFiles, EmptyIndexCompactsToHeaderOnly) {
  ChunkIndex idx;
  EXPECT_EQ(idx.compact(), 1031u * 44u);
  EXPECT_EQ(idx.size(), 18u);
  const std::string file = idx.to_bytes();
  StringSource src(file);
  ChunkIndex back = ChunkIndex::read(src, true);
  EXPECT_EQ(back.len(), 0u);
  back.set(K(1), {1, 1, 1});
  EXPECT_EQ(back.num_buckets(), 1031u);
}

TEST(HashIndexFiles, CapacityAndUsable) {
  // A fractional request is rounded up: 10000.5 must leave room for 10001 entries without a
  // rebuild. with_usable() allows for the load factor, whereas with_capacity() asks for buckets
  // directly.
  ChunkIndex big = ChunkIndex::with_usable(10000.5);
  const std::uint32_t buckets = big.num_buckets();
  EXPECT_GE(buckets * ChunkIndex::MAX_LOAD_FACTOR, 10001);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 10001; ++i) big.set(random_key(rng), {1, 1, 1});
  EXPECT_EQ(big.num_buckets(), buckets);
  // 2000.2 rounds up to 2001, which is 3 * 667, and 2002 is even, so 2003 is the next prime. Small
  // and even negative requests fall back to the minimum of 1031 buckets.
  EXPECT_EQ(ChunkIndex::with_capacity(2000.2).num_buckets(), 2003u);  // next prime
  EXPECT_EQ(ChunkIndex::with_capacity(5).num_buckets(), 1031u);
  EXPECT_EQ(NSIndex::with_capacity(-3).num_buckets(), 1031u);

  // A table never shrinks below the size it was made with.
  ChunkIndex pre = ChunkIndex::with_usable(5000);
  const std::uint32_t pre_buckets = pre.num_buckets();
  pre.set(K(1), {1, 1, 1});
  pre.remove(K(1));
  EXPECT_EQ(pre.num_buckets(), pre_buckets);
  pre.clear();
  EXPECT_EQ(pre.num_buckets(), pre_buckets);
}

// ---------------------------------------------------------------------------
// Damaged files
// ---------------------------------------------------------------------------

std::string small_chunk_index_file() {
  // The homes 1029 to 1032 mean buckets 1029, 1030, 0 and 1, so the 40 keys form one run from 1029
  // across the end to 37. Removing each fifth key leaves 32 live entries with deleted buckets
  // between them. The cases below depend on these numbers, so changing this table means changing
  // their positions and messages.
  ChunkIndex idx;
  for (int x = 0; x < 40; ++x) idx.set(key_with_home(1029 + x % 4, x), {std::uint32_t(x), 1, 2});
  for (int x = 0; x < 40; x += 5) idx.remove(key_with_home(1029 + x % 4, x));
  return idx.to_bytes();
}

// One way to damage a good file. The error text must contain message_part, so a case cannot pass
// by being refused for some other reason.
struct DamageCase {
  const char* what;
  std::function<void(std::string&)> damage;
  const char* message_part;
};

TEST(HashIndexDamage, BadHeadersAndSizesAreFormatErrors) {
  const std::string good = small_chunk_index_file();
  auto put32 = [](std::string& f, std::size_t at, std::uint32_t v) { f.replace(at, 4, le32(v)); };
  // Offsets follow the format: the entry count is at 8, the bucket count at 12, the sizes at 16
  // and 17, and bucket i starts at 18 + 44 * i with its marker 32 bytes in. In the case of the key
  // moved from home, bucket 1030 holds a key whose first byte is 06; the flip makes it 07, so the
  // home becomes 1031 % 1031 = 0. Probing from 0 meets an empty bucket at 38 and never gets to
  // 1030.
  const std::vector<DamageCase> cases = {
      {"empty file", [](std::string& f) { f.clear(); }, "header is truncated"},
      {"short header", [](std::string& f) { f.resize(17); }, "header is truncated"},
      {"wrong magic", [](std::string& f) { f[0] = 'B'; }, "unknown magic"},
      {"key size", [](std::string& f) { f[16] = 16; }, "key size is 16"},
      {"value size", [](std::string& f) { f[17] = 8; }, "value size is 8"},
      {"more entries than buckets", [&](std::string& f) { put32(f, 8, 1032); }, "claims 1032 entries in 1031"},
      {"entry count off by one", [&](std::string& f) { put32(f, 8, 31); }, "the buckets hold 32"},
      {"bucket count larger", [&](std::string& f) { put32(f, 12, 1032); }, "does not match its header"},
      {"bucket count huge", [&](std::string& f) { put32(f, 12, 0xffffffffu); }, "does not match its header"},
      {"bucket count zero", [&](std::string& f) { put32(f, 12, 0); }, "claims 32 entries in 0"},
      {"truncated buckets", [](std::string& f) { f.resize(f.size() - 1); }, "does not match its header"},
      {"trailing bytes", [](std::string& f) { f += "x"; }, "does not match its header"},
      {"invalid marker", [&](std::string& f) { put32(f, 18 + 44 * 5 + 32, MAX + 1); }, "invalid value"},
      {"key moved away from home", [&](std::string& f) { f[18 + 44 * 1030] ^= 0x01; }, "not reachable"},
      {"key stored twice", [&](std::string& f) {
         // Two neighbouring entries: the second gets the first one's key,
         // where probing for that key can reach it.
         auto live = [&](std::uint32_t i) {
           // Counts lie below both markers, so one comparison tells a live bucket from a deleted
           // or an empty one.
           return load_le32(reinterpret_cast<const unsigned char*>(f.data()) + 18 + 44 * i + 32) < DELETED_MARKER;
         };
         std::uint32_t i = 0;
         while (!(live(i) && live(i + 1))) ++i;
         // Only the 32 key bytes are replaced. The count of live buckets still matches the header,
         // and the copy lies right behind the original on the same probe sequence, so duplicate
         // detection is the check that must catch it.
         f.replace(18 + 44 * (i + 1), 32, f.substr(18 + 44 * i, 32));
       }, "twice"},
      {"all buckets used", [&](std::string& f) {
         // Live entries stay as they are and the entry count still fits. What breaks is the end of
         // a probe: a search for an absent key stops at an empty bucket, and none is left.
         for (std::uint32_t i = 0; i < 1031; ++i)
           if (load_le32(reinterpret_cast<const unsigned char*>(f.data()) + 18 + 44 * i + 32) == EMPTY_MARKER)
             put32(f, 18 + 44 * i + 32, DELETED_MARKER);
       }, "no empty bucket"},
  };
  for (const auto& c : cases) {
    std::string f = good;
    c.damage(f);
    // The source gets a name so the test can check that the error says which file is damaged.
    StringSource src(f, "index.7");
    try {
      // Compacted tables are permitted here, so the errors have to come from the damage and not
      // from the missing permission.
      ChunkIndex::read(src, true);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const HashIndexFormatError& e) {
      std::string msg = e.what();
      EXPECT_NE(msg.find(c.message_part), std::string::npos) << c.what << ": " << msg;
      EXPECT_NE(msg.find("index.7"), std::string::npos) << msg;
    }
  }
}

// A source that does not know its size: the reader must not allocate for
// what the header promises, only for what arrives.
class UnsizedSource : public HashIndexSource {
 public:
  // Hands out the string in whatever amounts are asked for and returns 0 once it is used up. It
  // also records the names passed to hash_part(), so a test can see how far a reader got.
  explicit UnsizedSource(std::string data) : data_(std::move(data)) {}
  std::size_t read(void* out, std::size_t n) override {
    std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(out, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  std::vector<std::string> parts;
  void hash_part(std::string_view name) override { parts.emplace_back(name); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

TEST(HashIndexDamage, HugeBucketCountWithoutSizeHintFailsWithoutHugeAllocation) {
  std::string f = small_chunk_index_file();
  f.replace(12, 4, le32(0xfffffffbu));  // about 189 GB of buckets promised
  UnsizedSource src(f);
  EXPECT_THROW(ChunkIndex::read(src), HashIndexFormatError);
  // The header was complete, so its part is announced before the buckets turn out to be missing.
  EXPECT_EQ(src.parts, std::vector<std::string>{"HashHeader"});
}

TEST(HashIndexDamage, EveryBitFlipIsRejectedOrLeavesAUsableIndex) {
  // Even keys have home 1030 and odd keys home 2, so the six fill buckets 1030 and 0 to 4, and
  // removing the first leaves 1030 deleted. Compacted, the five live entries take 18 + 5 * 44 =
  // 238 bytes.
  ChunkIndex idx;
  for (int x = 0; x < 6; ++x) idx.set(key_with_home(x % 2 ? 2 : 1030, x), {std::uint32_t(x), 1, 2});
  idx.remove(key_with_home(1030, 0));
  idx.compact();  // small file: header and 5 buckets
  const std::string compact = idx.to_bytes();
  ChunkIndex full;
  for (int x = 0; x < 6; ++x) full.set(key_with_home(x % 2 ? 2 : 1030, x), {std::uint32_t(x), 1, 2});
  full.remove(key_with_home(1030, 0));
  const std::string normal = full.to_bytes();

  for (const std::string* file : {&compact, &normal}) {
    // In the normal file flip bits in the header and the interesting
    // buckets only (the rest are empty buckets of the same shape).
    std::vector<std::size_t> positions;
    // The first 238 bytes are the whole compacted file, or the header and the used buckets 0 to 4
    // of the normal one. Buckets 1029 and 1030, one empty and one deleted, are added below for the
    // normal file.
    for (std::size_t i = 0; i < std::min<std::size_t>(file->size(), 18 + 44 * 5); ++i) positions.push_back(i);
    if (file == &normal) {
      for (std::uint32_t b : {1029u, 1030u}) {
        for (std::size_t i = 0; i < 44; ++i) positions.push_back(18 + 44 * b + i);
      }
    }
    for (std::size_t pos : positions) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string f = *file;
        f[pos] = static_cast<char>(f[pos] ^ (1 << bit));
        StringSource src(f);
        try {
          ChunkIndex back = ChunkIndex::read(src, true);
          // Whatever was accepted must behave as a table.
          std::mt19937_64 rng(pos * 8 + bit);
          // A flip in a size field can go unnoticed, since other numbers are valid there too. What
          // counts is that the table still works: 50 inserts make it probe and, if compacted,
          // rebuild, and iteration must then agree with len(). An exception other than
          // HashIndexFormatError fails the test.
          for (int i = 0; i < 50; ++i) back.set(random_key(rng), {1, 1, 1});
          std::size_t n = 0;
          for (auto item : back) {
            (void)item;
            ++n;
          }
          EXPECT_EQ(n, back.len());
        } catch (const HashIndexFormatError&) {
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Integrity hooks
// ---------------------------------------------------------------------------

class RecordingSink : public HashIndexSink {
 public:
  // Keeps the order of writes and part announcements next to the bytes, since the test below is
  // about that order and the bytes alone would not show it.
  void write(const void* data, std::size_t n) override {
    events.push_back("write " + std::to_string(n));
    bytes.append(static_cast<const char*>(data), n);
  }
  void hash_part(std::string_view name) override { events.push_back("part " + std::string(name)); }
  std::vector<std::string> events;
  std::string bytes;
};

// The header must go out as a write of its own and be announced before the first bucket, so that a
// hashing sink can take a digest of the header alone. The reader must announce the same part name,
// or the two sides would hash different parts.
TEST(HashIndexFiles, HashHeaderPartComesRightAfterTheHeader) {
  NSIndex idx;
  RecordingSink sink;
  idx.write(sink);
  ASSERT_GE(sink.events.size(), 3u);
  EXPECT_EQ(sink.events[0], "write 18");
  EXPECT_EQ(sink.events[1], "part HashHeader");
  EXPECT_EQ(sink.bytes, idx.to_bytes());

  UnsizedSource src(sink.bytes);
  NSIndex::read(src);
  EXPECT_EQ(src.parts, std::vector<std::string>{"HashHeader"});
}

// ---------------------------------------------------------------------------
// CacheSynchronizer
// ---------------------------------------------------------------------------

using Packer = msgpack::packer<msgpack::sbuffer>;

// Writes the msgpack string type with raw bytes as its body. It also serves for chunk ids, which
// need not be valid text.
void pack_raw(Packer& pk, const std::string& s) {
  pk.pack_str(static_cast<std::uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}

// One entry of an item's chunk list: the 32-byte id, the size and the csize.
struct ChunkRef {
  std::string id;
  std::uint32_t size, csize;
};

// Packs an item map with the keys given, the chunk list last or first.
void pack_item(Packer& pk, const std::string& path, std::optional<std::uint32_t> mode,
               const std::vector<ChunkRef>* chunks, std::optional<int> part = {}, bool extras = false) {
  // The pair count comes first in a msgpack map, so it must match what is written below: path and
  // mtime always, three more with extras. If it were too high, the start of the next item would be
  // read as part of this one.
  std::uint32_t n = 2 + (mode ? 1 : 0) + (chunks ? 1 : 0) + (part ? 1 : 0) + (extras ? 3 : 0);
  pk.pack_map(n);
  // With extras the chunk list comes before the path and the ids use the binary type; without them
  // it comes last and the ids are strings. The synchronizer must accept either order and either
  // type.
  if (chunks && extras) {
    pack_raw(pk, "chunks");
    pk.pack_array(static_cast<std::uint32_t>(chunks->size()));
    for (const auto& c : *chunks) {
      pk.pack_array(3);
      pk.pack_bin(32);
      pk.pack_bin_body(c.id.data(), 32);
      pk.pack_uint32(c.size);
      pk.pack_uint64(c.csize);
    }
  }
  pack_raw(pk, "path");
  pack_raw(pk, path);
  if (mode) {
    pack_raw(pk, "mode");
    pk.pack_uint32(*mode);
  }
  pack_raw(pk, "mtime");
  pk.pack_int64(-1234567890123LL);
  if (extras) {
    // Values the synchronizer must walk over: nested maps with a "chunks"
    // key inside, floats, booleans, nil, negative numbers, long strings,
    // long keys and binary keys.
    pack_raw(pk, "xattrs");
    // The nested "chunks" entry has two elements, nil and 1.5, so treating it as the item's own
    // list would raise a format error. The 300-byte string needs a two-byte length field, another
    // header form to step over.
    pk.pack_map(2);
    pack_raw(pk, "chunks");
    pk.pack_array(1);
    pk.pack_array(2);
    pk.pack_nil();
    pk.pack_double(1.5);
    pk.pack_bin(4);
    pk.pack_bin_body("part", 4);
    pk.pack_str(300);
    pk.pack_str_body(std::string(300, 'v').data(), 300);
    pack_raw(pk, "a_rather_long_key_name");
    pk.pack_array(4);
    pk.pack_true();
    pk.pack_false();
    pk.pack_float(2.5f);
    pk.pack_int8(-3);
    pack_raw(pk, "");
    pk.pack_map(0);
  }
  if (part) {
    pack_raw(pk, "part");
    pk.pack_int(*part);
  }
  if (chunks && !extras) {
    pack_raw(pk, "chunks");
    pk.pack_array(static_cast<std::uint32_t>(chunks->size()));
    for (const auto& c : *chunks) {
      pk.pack_array(3);
      pack_raw(pk, c.id);
      pk.pack_uint32(c.size);
      pk.pack_uint32(c.csize);
    }
  }
}

// What one pass over a stream produced. The comparison includes the written index, so two results
// are equal only if the bucket layout matches too.
struct SyncResult {
  std::uint64_t files, files_parts, size, size_parts, csize, csize_parts;
  std::string index_bytes;
  bool operator==(const SyncResult&) const = default;
};

SyncResult sync_in_pieces(const std::string& stream, std::size_t piece) {
  // Feeds the stream in pieces of the given length; substr() shortens the last one if need be. A
  // complete stream must end on an item boundary.
  ChunkIndex idx;
  CacheSynchronizer sync(idx);
  for (std::size_t at = 0; at < stream.size(); at += piece) sync.feed(std::string_view(stream).substr(at, piece));
  EXPECT_TRUE(sync.at_item_boundary());
  return SyncResult{sync.num_files_totals(), sync.num_files_parts(), sync.size_totals(), sync.size_parts(),
                    sync.csize_totals(),     sync.csize_parts(),     idx.to_bytes()};
}

class CacheSynchronizerTest : public ::testing::Test {
 protected:
  // Builds seven items that differ in what the counters must do with them. The directory and the
  // symbolic link are not counted as files, while the item without a mode is. Chunk id_a occurs
  // twice in one file, and id_c is shared by two items.
  void SetUp() override {
    id_a = K(1);
    id_b = K(2);
    id_c = std::string(32, '\xff');
    std::vector<ChunkRef> file1{{id_a, 100, 50}, {id_b, 200, 80}, {id_a, 100, 50}};
    std::vector<ChunkRef> part1{{id_c, 1000, 900}};
    std::vector<ChunkRef> empty;
    pack_item(pk, "dir", 040755, nullptr);
    pack_item(pk, "dir/file1", 0100644, &file1, {}, true);
    pack_item(pk, "dir/big.vorn_part_1", 0100600, &part1, 1);
    pack_item(pk, "dir/hardlink", 0100644, nullptr);  // a hard-link slave: a file without chunks
    // Part number 0 does not make this a part file: the tests expect one part in total, the item
    // with part number 1.
    pack_item(pk, "dir/empty", 0100644, &empty, 0);
    pack_item(pk, "dir/link", 0120777, nullptr);
    pack_item(pk, "dir/nomode", std::nullopt, &part1);
    stream.assign(buf.data(), buf.size());
  }
  msgpack::sbuffer buf;
  Packer pk{&buf};
  std::string stream, id_a, id_b, id_c;
};

TEST_F(CacheSynchronizerTest, AddsChunkReferencesAndCountsFiles) {
  // Sizes count each reference: 100 + 200 + 100 for file1, and 1000 each for the part and the item
  // without a mode. Part files count in the totals and in the separate part counters as well.
  SyncResult r = sync_in_pieces(stream, stream.size());
  EXPECT_EQ(r.files, 5u);  // file1, part, hardlink, empty, nomode
  EXPECT_EQ(r.files_parts, 1u);
  EXPECT_EQ(r.size, 400u + 1000u + 1000u);
  EXPECT_EQ(r.csize, 180u + 900u + 900u);
  EXPECT_EQ(r.size_parts, 1000u);
  EXPECT_EQ(r.csize_parts, 900u);
  StringSource src(r.index_bytes);
  ChunkIndex idx = ChunkIndex::read(src);
  EXPECT_EQ(idx.len(), 3u);
  EXPECT_EQ(idx.get(id_a), (ChunkIndexEntry{2, 100, 50}));
  EXPECT_EQ(idx.get(id_b), (ChunkIndexEntry{1, 200, 80}));
  EXPECT_EQ(idx.get(id_c), (ChunkIndexEntry{2, 1000, 900}));
}

TEST_F(CacheSynchronizerTest, ResultDoesNotDependOnHowTheStreamIsCut) {
  // The small pieces split msgpack headers, keys and numbers, and lengths 32 and 33 lie around
  // that of a chunk id. The cuts at 0 and at the very end also check that an empty feed changes
  // nothing.
  const SyncResult whole = sync_in_pieces(stream, stream.size());
  for (std::size_t piece : {1, 2, 3, 5, 7, 13, 32, 33, 100})
    EXPECT_EQ(sync_in_pieces(stream, piece), whole) << "pieces of " << piece;
  // Every single cut point, as two feeds.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    ChunkIndex idx;
    CacheSynchronizer sync(idx);
    sync.feed(std::string_view(stream).substr(0, cut));
    sync.feed(std::string_view(stream).substr(cut));
    ASSERT_EQ(idx.to_bytes(), whole.index_bytes) << cut;
    ASSERT_EQ(sync.num_files_totals(), whole.files);
  }
}

TEST_F(CacheSynchronizerTest, BoundaryIsReportedMidItem) {
  // A fresh synchronizer counts as being at a boundary. One missing byte must be enough to report
  // an unfinished item, which is how a caller can detect a truncated stream.
  ChunkIndex idx;
  CacheSynchronizer sync(idx);
  EXPECT_TRUE(sync.at_item_boundary());
  sync.feed(std::string_view(stream).substr(0, stream.size() - 1));
  EXPECT_FALSE(sync.at_item_boundary());
  sync.feed(std::string_view(stream).substr(stream.size() - 1));
  EXPECT_TRUE(sync.at_item_boundary());
}

TEST_F(CacheSynchronizerTest, SaturatesLikeAdd) {
  // The stream refers to id_a twice, so MAX - 1 would become MAX + 1 without the limit.
  ChunkIndex idx;
  idx.set(id_a, {MAX - 1, 100, 50});
  CacheSynchronizer sync(idx);
  sync.feed(stream);
  EXPECT_EQ(idx.get(id_a).refcount, MAX);
}

// A function that packs a broken stream, and a part of the message that shows the intended check
// refused it.
struct BadStream {
  const char* what;
  std::function<void(Packer&)> pack;
  const char* message_part;
};

TEST(CacheSynchronizerErrors, MalformedStreamsAreFormatErrors) {
  // Wraps one chunk entry in an otherwise valid item, so the entry is the only thing wrong in the
  // cases that use it.
  auto item_with_chunks = [](Packer& pk, auto&& entry) {
    pk.pack_map(1);
    pack_raw(pk, "chunks");
    pk.pack_array(1);
    entry(pk);
  };
  const std::vector<BadStream> cases = {
      {"item not a map", [](Packer& pk) { pk.pack_array(0); }, "not a map"},
      {"integer item", [](Packer& pk) { pk.pack_uint8(3); }, "not a map"},
      {"chunks not a list", [](Packer& pk) { pk.pack_map(1); pack_raw(pk, "chunks"); pk.pack_uint8(1); },
       "not a list"},
      {"entry of two", [&](Packer& pk) { item_with_chunks(pk, [](Packer& p) { p.pack_array(2); p.pack_nil(); p.pack_nil(); }); },
       "list of id, size and csize"},
      {"entry not a list", [&](Packer& pk) { item_with_chunks(pk, [](Packer& p) { p.pack_uint8(1); }); },
       "list of id, size and csize"},
      {"short id", [&](Packer& pk) {
         item_with_chunks(pk, [](Packer& p) { p.pack_array(3); pack_raw(p, std::string(31, 'i')); p.pack_uint8(1); p.pack_uint8(1); });
       }, "not 32 bytes"},
      {"negative size", [&](Packer& pk) {
         item_with_chunks(pk, [](Packer& p) { p.pack_array(3); pack_raw(p, std::string(32, 'i')); p.pack_int8(-1); p.pack_uint8(1); });
       }, "unsigned 32-bit"},
      {"size too wide", [&](Packer& pk) {
         item_with_chunks(pk, [](Packer& p) { p.pack_array(3); pack_raw(p, std::string(32, 'i')); p.pack_uint8(1); p.pack_uint64(1ull << 32); });
       }, "unsigned 32-bit"},
      {"extension type", [](Packer& pk) { pk.pack_map(1); pack_raw(pk, "x"); pk.pack_ext(3, 7); pk.pack_ext_body("abc", 3); },
       "extension type"},
      {"part not a number", [](Packer& pk) { pk.pack_map(1); pack_raw(pk, "part"); pack_raw(pk, "x"); }, "part number"},
      {"deep nesting", [](Packer& pk) {
         pk.pack_map(1);
         pack_raw(pk, "x");
         for (int i = 0; i < 1000; ++i) pk.pack_array(1);
       }, "nesting too deep"},
  };
  for (const auto& c : cases) {
    msgpack::sbuffer buf;
    Packer pk(&buf);
    c.pack(pk);
    ChunkIndex idx;
    CacheSynchronizer sync(idx);
    try {
      sync.feed(std::string_view(buf.data(), buf.size()));
      ADD_FAILURE() << c.what << ": no error";
    } catch (const HashIndexFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.what << ": " << e.what();
    }
    // An error is final: even an empty feed throws again, and the synchronizer does not claim a
    // boundary. A caller cannot skip the bad bytes and go on with counts that are half applied.
    EXPECT_THROW(sync.feed(""), HashIndexFormatError) << c.what;
    EXPECT_FALSE(sync.at_item_boundary());
  }
  ChunkIndex idx;
  CacheSynchronizer sync(idx);
  // 0xc1 is the one byte msgpack never assigns a meaning, so it cannot start a value.
  EXPECT_THROW(sync.feed("\xc1"), HashIndexFormatError);
}

TEST(CacheSynchronizerErrors, HugeDeclaredLengthsWaitForDataWithoutAllocating) {
  msgpack::sbuffer buf;
  Packer pk(&buf);
  pk.pack_map(1);
  pack_raw(pk, "xattrs");
  pk.pack_bin(0xffffffffu);  // a 4 GiB value announced, never delivered
  ChunkIndex idx;
  CacheSynchronizer sync(idx);
  sync.feed(std::string_view(buf.data(), buf.size()));
  // The 1 MiB is skipped as part of the announced value, so it causes no error, adds no chunk and
  // does not complete the item.
  sync.feed(std::string(1 << 20, 'x'));
  EXPECT_FALSE(sync.at_item_boundary());
  EXPECT_EQ(idx.len(), 0u);
}

}  // namespace
}  // namespace vorn
