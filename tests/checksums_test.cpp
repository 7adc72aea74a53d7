/*
 * Checks CRC-32 and XXH64 against pinned values, and checks that input hashed in pieces gives the
 * same result as input hashed at once. The pieces are chained in two ways: crc32 takes the
 * previous result as its start value, while StreamingXXH64 carries its state from one update() to
 * the next.
 */
#include "algorithms/checksums.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace std::string_literals;

namespace vorn {
namespace {

// The bytes depend only on the seed, so a failure repeats with the same input.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

TEST(ChecksumsCrc32, KnownValues) {
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  // The segment log's COMMIT entry stores this CRC of its header bytes.
  EXPECT_EQ(crc32("\x09\x00\x00\x00\x02"s), 0x253CF440u);
  EXPECT_EQ(crc32_implementation(), "libdeflate");
}

TEST(ChecksumsCrc32, ContinuesFromStartValue) {
  const std::string data = random_bytes(100000, 1);
  const std::uint32_t whole = crc32(data);
  // Splits at 0 and at data.size() leave one side empty, and an empty piece must pass the running
  // value on unchanged.
  for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{50000}, data.size()}) {
    const std::string_view a = std::string_view(data).substr(0, split);
    const std::string_view b = std::string_view(data).substr(split);
    EXPECT_EQ(crc32(b, crc32(a)), whole) << "split at " << split;
  }
}

TEST(ChecksumsXxh64, KnownValues) {
  EXPECT_EQ(xxh64_int(""), 0xEF46DB3751D8E999ull);
  EXPECT_EQ(xxh64_int("abc"), 0x44BC2CF5AD770999ull);
  // Canonical form is big-endian.
  EXPECT_EQ(xxh64(""), "\xef\x46\xdb\x37\x51\xd8\xe9\x99"s);
  EXPECT_EQ(xxh64("abc").size(), 8u);
  EXPECT_NE(xxh64("abc", 1), xxh64("abc", 0));
}

TEST(ChecksumsXxh64, StreamingMatchesOneShotInAnySplit) {
  const std::string data = random_bytes(10000, 2);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{32}, std::size_t{1000}, data.size()}) {
    StreamingXXH64 h;
    // substr shortens the last piece: with pieces of 7, 1428 full ones cover 9996 bytes and the
    // last update gets 4.
    for (std::size_t i = 0; i < data.size(); i += piece) h.update(std::string_view(data).substr(i, piece));
    EXPECT_EQ(h.digest(), xxh64(data)) << "piece " << piece;
  }
}

TEST(ChecksumsXxh64, HexdigestCanBeTakenWhileUpdating) {
  StreamingXXH64 h;
  EXPECT_EQ(h.hexdigest(), "ef46db3751d8e999");
  h.update("ab");
  const std::string mid = h.hexdigest();
  h.update("c");
  EXPECT_EQ(h.hexdigest(), "44bc2cf5ad770999");
  EXPECT_EQ(h.hexdigest(), "44bc2cf5ad770999");
  EXPECT_NE(mid, h.hexdigest());

  // A copy continues independently.
  StreamingXXH64 copy = h;
  copy.update("d");
  EXPECT_EQ(h.hexdigest(), "44bc2cf5ad770999");
  EXPECT_EQ(copy.digest(), xxh64("abcd"));

  h.reset();
  EXPECT_EQ(h.hexdigest(), "ef46db3751d8e999");
}

TEST(ChecksumsXxh64, SeedIsKeptAcrossReset) {
  StreamingXXH64 h(42);
  h.update("data");
  EXPECT_EQ(h.digest(), xxh64("data", 42));
  // The state must go back to the one made from seed 42, not to that of seed 0.
  h.reset();
  h.update("data");
  EXPECT_EQ(h.intdigest(), xxh64_int("data", 42));
}

}  // namespace
}  // namespace vorn
