// The BLAKE2b compression functions (crypto/blake2b_compress.h): every
// implementation this CPU can run must compute exactly what the scalar one
// computes, directly and through the Blake2b class, for any length, digest
// size, key and way of splitting the input; and repositories written with
// one must read with another.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "crypto/blake2b_compress.h"
#include "crypto/low_level.h"
#include "helpers/text.h"
#include "support/cli_fixture.h"
#include "support/files.h"
#include "support/openssl_reference.h"
#include "support/run.h"

namespace vorn {
namespace {

using blake2b::Impl;

constexpr Impl ALL_IMPLS[] = {Impl::scalar, Impl::avx2, Impl::avx512};

std::string pseudo_random(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// Keyed BLAKE2b of any digest size through OpenSSL (EVP_MAC BLAKE2BMAC,
// keys of 1 to 64 bytes), and the unkeyed 64-byte digest (EVP_MD): a
// reference that shares no code with ours.
std::string openssl_blake2b(std::string_view key, std::string_view data, std::size_t size) {
  if (key.empty()) {
    EXPECT_EQ(size, 64u);
    return test::openssl_blake2b512(data);
  }
  return test::openssl_blake2b_mac(key, data, size);
}

// Switches the process to one implementation for the length of a scope.
class ScopedImpl {
 public:
  explicit ScopedImpl(Impl impl) : before_(blake2b::active_impl()) { blake2b::select_impl(impl); }
  ~ScopedImpl() { blake2b::select_impl(before_); }
  ScopedImpl(const ScopedImpl&) = delete;
  ScopedImpl& operator=(const ScopedImpl&) = delete;

 private:
  Impl before_;
};

std::string digest_with(Impl impl, std::size_t size, std::string_view key, std::string_view data) {
  ScopedImpl use(impl);
  return Blake2b(size, key).update(data).digest();
}

// Feeds `data` in pieces of the given sizes (cycled until the data runs out).
std::string digest_in_pieces(std::size_t size, std::string_view key, std::string_view data,
                             const std::vector<std::size_t>& pieces) {
  Blake2b h(size, key);
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < data.size(); ++i) {
    const std::size_t piece = std::min(pieces[i % pieces.size()], data.size() - pos);
    h.update(data.substr(pos, piece));
    pos += piece;
  }
  return h.digest();
}

std::string name_of(const testing::TestParamInfo<Impl>& info) { return std::string(blake2b::impl_name(info.param)); }

// Lengths around one, two and three blocks, and runs of many blocks of even
// and odd lengths up to a few hundred KiB.
const std::vector<std::size_t> LENGTHS = {0,    1,     2,     63,    64,     65,     127,    128,   129,
                                          255,  256,   257,   383,   384,    385,    1000,   1023,  1024,
                                          1025, 4095,  4096,  4097,  12345,  65535,  65536,  65537, 100003,
                                          131072, 262143, 262145, 300007};

class Blake2bImplTest : public testing::TestWithParam<Impl> {
 protected:
  void SetUp() override {
    if (!blake2b::impl_available(GetParam()))
      GTEST_SKIP() << blake2b::impl_name(GetParam()) << " is not available on this CPU";
  }
};

// The RFC 7693 appendix A vector and the values pinned in the program
// (ids and MACs of the blake2 key kinds are blake2b_256).
TEST_P(Blake2bImplTest, KnownAnswers) {
  ScopedImpl use(GetParam());
  EXPECT_EQ(bin_to_hex(Blake2b(64).update("abc").digest()),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8db"
            "f1925ab92386edd4009923");
  EXPECT_EQ(bin_to_hex(Blake2b(32).update("abc").digest()),
            "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  EXPECT_EQ(bin_to_hex(blake2b_128("abc")), "cf4ab791c62b8d2b2109c90275287816");
  EXPECT_EQ(bin_to_hex(blake2b_128("")), "cae66941d9efbd404e4d88758ea67670");
  std::string key;
  for (int i = 0; i < 64; ++i) key.push_back(static_cast<char>(i));
  key += std::string(64, '\0');
  EXPECT_EQ(bin_to_hex(blake2b_256(key, "The quick brown fox")),
            "8575af02229c2fe07a661e552402c48c245bf9df7b68a6f02192116f79b04cd2");
  EXPECT_EQ(bin_to_hex(blake2b_256(key, "")), "83c4727d1d800ff4a98e308134d90f209f4205ce24c3b3d4cadfe76d8f4c3d3c");
}

// Every length of the table, digest sizes 16, 32 and 64, without a key and
// with keys of 1, 32 and 64 bytes: the same digest as the scalar form, and,
// where OpenSSL can compute it, as OpenSSL.
TEST_P(Blake2bImplTest, MatchesScalarAndOpenSslAcrossLengths) {
  const std::string data = pseudo_random(LENGTHS.back(), 11);
  const std::string key = pseudo_random(64, 12);
  for (std::size_t len : LENGTHS) {
    const std::string_view msg(data.data(), len);
    for (std::size_t size : {16, 32, 64}) {
      for (std::size_t klen : {0, 1, 32, 64}) {
        const std::string_view k(key.data(), klen);
        const std::string got = digest_with(GetParam(), size, k, msg);
        ASSERT_EQ(bin_to_hex(got), bin_to_hex(digest_with(Impl::scalar, size, k, msg)))
            << "length " << len << " size " << size << " key " << klen;
        if (klen > 0 || size == 64) {
          ASSERT_EQ(bin_to_hex(got), bin_to_hex(openssl_blake2b(k, msg, size)))
              << "length " << len << " size " << size << " key " << klen;
        }
      }
    }
  }
}

// The id/MAC construction with its 128-byte key (a whole first block).
TEST_P(Blake2bImplTest, Blake2b256MatchesScalar) {
  const std::string data = pseudo_random(LENGTHS.back(), 13);
  const std::string key = pseudo_random(64, 14) + std::string(64, '\0');
  for (std::size_t len : LENGTHS) {
    const std::string_view msg(data.data(), len);
    std::string expected;
    {
      ScopedImpl use(Impl::scalar);
      expected = blake2b_256(key, msg);
    }
    ScopedImpl use(GetParam());
    ASSERT_EQ(bin_to_hex(blake2b_256(key, msg)), bin_to_hex(expected)) << len;
    // The same through the class, key and data in one piece.
    ASSERT_EQ(bin_to_hex(Blake2b(32).update(key + std::string(msg)).digest()), bin_to_hex(expected)) << len;
  }
}

// Input split at awkward places: byte by byte, just before and after block
// boundaries, empty pieces in between, and random piece sizes. The block
// kept back for the finalization flag must be the same whatever the split.
TEST_P(Blake2bImplTest, SplitUpdatesMatchOneShot) {
  const std::string data = pseudo_random(70000, 15);
  const std::string key = pseudo_random(64, 16);
  const std::vector<std::vector<std::size_t>> splits = {
      {1},       {127, 1},      {128, 128, 1}, {1, 127},     {129},        {255, 1, 0},
      {0, 128},  {128, 0, 1},   {256, 256, 3}, {383, 2},     {1, 1, 126},  {4096, 1},
      {64, 192}, {130, 126, 5}, {65536, 1},    {7, 1000, 121}};
  ScopedImpl use(GetParam());
  for (std::size_t len : {0, 1, 127, 128, 129, 255, 256, 257, 385, 600, 4097, 70000}) {
    const std::string_view msg(data.data(), len);
    for (std::size_t klen : {0, 64}) {
      const std::string_view k(key.data(), klen);
      const std::string expected = digest_with(Impl::scalar, 32, k, msg);
      for (const auto& pieces : splits) {
        if (pieces == std::vector<std::size_t>{1} && len > 4097) continue;  // byte by byte: enough below
        if (pieces.size() == 1 && pieces[0] == 0) continue;
        ASSERT_EQ(bin_to_hex(digest_in_pieces(32, k, msg, pieces)), bin_to_hex(expected))
            << "length " << len << " key " << klen << " first piece " << pieces[0];
      }
    }
  }
  std::mt19937 rng(17);
  for (int round = 0; round < 40; ++round) {
    const std::size_t len = rng() % 5000;
    const std::string_view msg(data.data(), len);
    std::vector<std::size_t> pieces;
    for (int i = 0; i < 20; ++i) pieces.push_back(rng() % 300);
    pieces.push_back(1);  // never only empty pieces
    ASSERT_EQ(bin_to_hex(digest_in_pieces(64, {}, msg, pieces)), bin_to_hex(openssl_blake2b({}, msg, 64))) << len;
  }
}

// The compression functions themselves, on arbitrary chaining values and
// counters (including a carry into the high counter word in the middle of
// a run), runs of 0 to 9 blocks, final or not, with every kind of final
// block length: h and t must come out as from the scalar form.
TEST_P(Blake2bImplTest, CompressMatchesScalar) {
  const blake2b::CompressFn fn = blake2b::impl_function(GetParam());
  const blake2b::CompressFn ref = blake2b::impl_function(Impl::scalar);
  const std::string data = pseudo_random(9 * blake2b::BLOCK_SIZE + 1, 18);
  // Unaligned on purpose.
  const auto* blocks = reinterpret_cast<const unsigned char*>(data.data()) + 1;
  std::mt19937_64 rng(19);
  const std::uint64_t counters[][2] = {{0, 0},
                                       {128, 0},
                                       {~std::uint64_t{0}, 0},
                                       {~std::uint64_t{0} - 300, 7},
                                       {~std::uint64_t{0} - 127, ~std::uint64_t{0}},
                                       {rng(), rng()}};
  for (const auto& counter : counters) {
    for (std::size_t nblocks = 0; nblocks <= 9; ++nblocks) {
      for (bool last : {false, true}) {
        for (std::size_t last_bytes : {0, 1, 64, 127, 128}) {
          std::uint64_t h[8], h_ref[8];
          for (int i = 0; i < 8; ++i) h[i] = h_ref[i] = rng();
          std::uint64_t t[2] = {counter[0], counter[1]};
          std::uint64_t t_ref[2] = {counter[0], counter[1]};
          fn(h, t, blocks, nblocks, last, last_bytes);
          ref(h_ref, t_ref, blocks, nblocks, last, last_bytes);
          const std::string where = "counter " + std::to_string(counter[0]) + ":" + std::to_string(counter[1]) +
                                    " blocks " + std::to_string(nblocks) + " last " + std::to_string(last) +
                                    " bytes " + std::to_string(last_bytes);
          ASSERT_EQ(std::memcmp(h, h_ref, sizeof h), 0) << where;
          ASSERT_EQ(t[0], t_ref[0]) << where;
          ASSERT_EQ(t[1], t_ref[1]) << where;
        }
      }
    }
  }
}

// A run of blocks in one call is the same as one call per block, and the
// counter advances by BLOCK_SIZE per block (last_bytes for a final one),
// carrying into the high word.
TEST_P(Blake2bImplTest, RunEqualsBlockByBlock) {
  const blake2b::CompressFn fn = blake2b::impl_function(GetParam());
  const std::string data = pseudo_random(6 * blake2b::BLOCK_SIZE, 20);
  const auto* blocks = reinterpret_cast<const unsigned char*>(data.data());
  std::uint64_t h_run[8], h_one[8];
  for (int i = 0; i < 8; ++i) h_run[i] = h_one[i] = 0x0123456789abcdefULL * static_cast<std::uint64_t>(i + 1);
  std::uint64_t t_run[2] = {~std::uint64_t{0} - 200, 0};
  std::uint64_t t_one[2] = {t_run[0], t_run[1]};
  fn(h_run, t_run, blocks, 6, true, 77);
  for (int i = 0; i < 6; ++i) fn(h_one, t_one, blocks + i * blake2b::BLOCK_SIZE, 1, i == 5, 77);
  EXPECT_EQ(std::memcmp(h_run, h_one, sizeof h_run), 0);
  EXPECT_EQ(t_run[0], t_one[0]);
  EXPECT_EQ(t_run[1], 1u);
  EXPECT_EQ(t_run[0], ~std::uint64_t{0} - 200 + 5 * 128 + 77);  // wrapped
  // An empty run changes nothing.
  std::uint64_t h_before[8];
  std::memcpy(h_before, h_run, sizeof h_run);
  fn(h_run, t_run, blocks, 0, true, 5);
  EXPECT_EQ(std::memcmp(h_before, h_run, sizeof h_run), 0);
  EXPECT_EQ(t_run[1], 1u);
}

INSTANTIATE_TEST_SUITE_P(Impls, Blake2bImplTest, testing::ValuesIn(ALL_IMPLS), name_of);

// The program as users run it, with the implementation forced through the
// environment: a repository of the blake2 key kind (ids and MACs are
// BLAKE2b) written with one implementation is checked, data included, and
// extracted with the scalar one, and the other way round; the start-up
// self-check passes with each.
class Blake2bRepositoryTest : public test::CliFixture, public testing::WithParamInterface<Impl> {
 protected:
  void SetUp() override {
    CliFixture::SetUp();
    if (!blake2b::impl_available(GetParam()))
      GTEST_SKIP() << blake2b::impl_name(GetParam()) << " is not available on this CPU";
  }
  test::EnvVars base_env() const override {
    return {{"VORN_BASE_DIR", home()},
            {"VORN_EXIT_CODES", "modern"},
            {"VORN_PASSPHRASE", "b2-pass"},
            {"VORN_NEW_PASSPHRASE", "b2-pass"},
            {"VORN_DISPLAY_PASSPHRASE", "no"},
            {"VORN_SELFTEST", std::nullopt}};
  }
  static test::EnvVars with(std::string_view impl) { return {{"VORN_BLAKE2B_IMPL", std::string(impl)}}; }

  // Makes a repository and an archive of src() with `writer`, then checks
  // and extracts it with `reader`.
  void round_trip(const std::string& name, std::string_view writer, std::string_view reader) {
    SCOPED_TRACE(std::string(writer) + " -> " + std::string(reader));
    ok({"init", "-e", "repokey-blake2", repo(name)}, with(writer));
    ok({"create", repo(name) + "::a", "src"}, with(writer));
    ok({"check", "--verify-data", repo(name)}, with(reader));
    const std::string out = dir_ / ("out-" + name);
    std::filesystem::create_directories(out);
    test::RunOptions o;
    o.env = base_env();
    o.env["VORN_BLAKE2B_IMPL"] = std::string(reader);
    o.cwd = out;
    const test::RunResult r = test::run_vorn({"extract", repo(name) + "::a"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* f : {"big.bin", "small.txt", "empty", "block.bin"})
      EXPECT_EQ(test::read_file(out + "/src/" + f), test::read_file(src() + "/" + f)) << f;
  }
};

TEST_P(Blake2bRepositoryTest, RepositoriesAreInterchangeable) {
  test::write_file(src() + "/big.bin", pseudo_random(3 << 20, 21));
  test::write_file(src() + "/block.bin", pseudo_random(128, 22));
  test::write_file(src() + "/small.txt", "hello\n");
  test::write_file(src() + "/empty", "");
  const std::string impl(blake2b::impl_name(GetParam()));
  round_trip("written-by-" + impl, impl, "scalar");
  round_trip("read-by-" + impl, "scalar", impl);
}

INSTANTIATE_TEST_SUITE_P(Impls, Blake2bRepositoryTest, testing::ValuesIn(ALL_IMPLS), name_of);

TEST(Blake2bSelection, ActiveImplementationIsAvailable) {
  EXPECT_TRUE(blake2b::impl_available(Impl::scalar));
  EXPECT_TRUE(blake2b::impl_available(blake2b::active_impl()));
  EXPECT_EQ(blake2b::impl_name(Impl::scalar), "scalar");
  EXPECT_EQ(blake2b::impl_name(Impl::avx2), "avx2");
  EXPECT_EQ(blake2b::impl_name(Impl::avx512), "avx512");
  // AVX-512 here implies AVX2: the AVX-512 form uses AVX2 instructions too.
  if (blake2b::impl_available(Impl::avx512)) {
    EXPECT_TRUE(blake2b::impl_available(Impl::avx2));
  }
  for (Impl impl : ALL_IMPLS) {
    if (blake2b::impl_available(impl)) continue;
    EXPECT_THROW(blake2b::impl_function(impl), std::invalid_argument);
    EXPECT_THROW(blake2b::select_impl(impl), std::invalid_argument);
  }
}

// An unknown name in VORN_BLAKE2B_IMPL is ignored, not an error: the
// program hashes with its own choice.
class Blake2bForcedNameTest : public test::CliFixture {};

TEST_F(Blake2bForcedNameTest, UnknownNameIsIgnored) {
  test::write_file(src() + "/f", pseudo_random(1000, 23));
  const test::EnvVars env = {{"VORN_BLAKE2B_IMPL", "sse9"}, {"VORN_PASSPHRASE", "p"}, {"VORN_NEW_PASSPHRASE", "p"},
                             {"VORN_DISPLAY_PASSPHRASE", "no"}};
  ok({"init", "-e", "authenticated-blake2", repo()}, env);
  ok({"create", repo() + "::a", "src"}, env);
  ok({"check", "--verify-data", repo()}, env);
}

}  // namespace
}  // namespace vorn
