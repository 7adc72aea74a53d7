// Throughput of the cipher suites, their primitives and the compressors.
//
// The suite rows can be compared with the sum of their primitives (AES-256-
// CTR plus the MAC over the same bytes) to see what the envelope itself
// costs. Build with -DVORN_BUILD_BENCHMARKS=ON in a Release build and run
// ./crypto_bench; every row reports bytes/s of plaintext.
#include <benchmark/benchmark.h>

#include <lz4.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <random>
#include <string>

#include "compress.h"
#include "crypto/blake2b_compress.h"
#include "crypto/low_level.h"

namespace {

// Times encryption, hashing, MAC and compression calls over fixed data held in memory. The inputs
// are built once from constant seeds and then shared, so primitives, suites and compressors can be
// compared over the same bytes. A benchmark body fetches its input, prepares keys, contexts and
// buffers, loops over the call under test, and then turns the iteration count into bytes per
// second. The compressor rows come from one macro, which registers both directions on text and on
// random data.
constexpr std::size_t CHUNK = 2 * 1024 * 1024;

// The C++ standard fixes the mt19937_64 sequence for a given seed, so seed 1 yields the same bytes
// on each run. One 64-bit draw is spent per byte, of which the low 8 bits are kept.
std::string random_data(std::size_t n) {
  std::mt19937_64 rng(1);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// Text-like data: compressible, but not trivially.
std::string text_data(std::size_t n) {
  std::mt19937 rng(2);
  // The modulus 12 in the loop below is the length of this array; change both together, or the
  // index runs past the end or leaves words unused.
  static const char* words[] = {"backup ", "chunk ", "archive ", "repository ", "segment ", "index ",
                                "deduplicate ", "compress ", "encrypt ", "manifest ", "\n", "0x1f3a "};
  std::string s;
  while (s.size() < n) s += words[rng() % 12];
  // The loop appends whole words and may overshoot, so the last one is cut. With n = 10, "backup "
  // and "archive " make 15 characters, of which 10 remain.
  s.resize(n);
  return s;
}

// The static is filled on the first call. Callers take the reference before their timed loop, so
// generating the data is not measured.
const std::string& random_chunk() {
  static const std::string d = random_data(CHUNK);
  return d;
}
const std::string& text_chunk() {
  static const std::string d = text_data(CHUNK);
  return d;
}

const std::string ENC_KEY(32, 'e');
const std::string MAC_KEY_32(32, 'm');
// 64 + 64 = 128 bytes, the size of one BLAKE2b input block.
const std::string MAC_KEY_128 = std::string(64, 'm') + std::string(64, '\0');

// Call this after the timed loop, when iterations() holds the final count. The argument is the
// plaintext of one pass: 100 passes over 2 MiB count as 209,715,200 bytes.
void report(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// ---- primitives ----

void BM_EvpAes256Ctr(benchmark::State& state) {
  const std::string& data = random_chunk();
  std::string out(data.size(), '\0');
  // One context serves all passes, so its allocation and release stay out of the timing.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char iv[16] = {0};
  for (auto _ : state) {
    int outl = 0;
    // Initialising inside the loop puts the key and IV set-up into the measured cost and restarts
    // the counter, so each pass produces the same keystream. Without it a pass would continue the
    // keystream of the one before.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, reinterpret_cast<const unsigned char*>(ENC_KEY.data()), iv);
    // CTR mode adds no padding, so the output is as long as the input, the buffer of data.size()
    // is enough and no final call is needed. The length parameter is an int, which 2 MiB fits
    // easily.
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &outl,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  report(state, data.size());
}
BENCHMARK(BM_EvpAes256Ctr);

void BM_HmacSha256(benchmark::State& state) {
  const std::string& data = random_chunk();
  for (auto _ : state) benchmark::DoNotOptimize(vorn::hmac_sha256(MAC_KEY_32, data));
  report(state, data.size());
}
BENCHMARK(BM_HmacSha256);

// Short inputs (file paths, small files): the per-call set-up dominates.
void BM_HmacSha256Short(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'p');
  for (auto _ : state) benchmark::DoNotOptimize(vorn::hmac_sha256(MAC_KEY_32, data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HmacSha256Short)->Arg(64)->Arg(4096);

void BM_Sha256(benchmark::State& state) {
  const std::string& data = random_chunk();
  for (auto _ : state) benchmark::DoNotOptimize(vorn::sha256(data));
  report(state, data.size());
}
BENCHMARK(BM_Sha256);

void BM_Blake2b256Keyed(benchmark::State& state) {
  const std::string& data = random_chunk();
  for (auto _ : state) benchmark::DoNotOptimize(vorn::blake2b_256(MAC_KEY_128, data));
  report(state, data.size());
}
BENCHMARK(BM_Blake2b256Keyed);

// blake2b_256 with each compression function forced (rows for those the CPU
// cannot run report an error), at the sizes of a small and of a large chunk.
// Arguments: implementation (0 scalar, 1 avx2, 2 avx512), input size.
void BM_Blake2b256Impl(benchmark::State& state) {
  const auto impl = static_cast<vorn::blake2b::Impl>(state.range(0));
  const std::size_t size = static_cast<std::size_t>(state.range(1));
  // This test must come before select_impl and the loop: an implementation that the CPU lacks ends
  // the row here, with the selection still untouched.
  if (!vorn::blake2b::impl_available(impl)) {
    state.SkipWithError("not available on this CPU");
    return;
  }
  state.SetLabel(std::string(vorn::blake2b::impl_name(impl)));
  // A view of the leading bytes of the shared chunk, not a copy. The size must not exceed CHUNK,
  // which is also the largest value registered below.
  const std::string_view data(random_chunk().data(), size);
  // The selection outlives this function, so the previous one is remembered and put back after the
  // loop. Otherwise the BLAKE2b rows that run later would use the forced implementation.
  const vorn::blake2b::Impl before = vorn::blake2b::active_impl();
  vorn::blake2b::select_impl(impl);
  for (auto _ : state) benchmark::DoNotOptimize(vorn::blake2b_256(MAC_KEY_128, data));
  vorn::blake2b::select_impl(before);
  report(state, size);
}
// The product of 3 implementations and 2 sizes gives 6 rows.
BENCHMARK(BM_Blake2b256Impl)->ArgsProduct({{0, 1, 2}, {64 * 1024, static_cast<int64_t>(CHUNK)}});

// Short inputs (metadata, small files), where the fixed cost of a call
// counts: the key block, the final block and the stack wipes.
void BM_Blake2b256Short(benchmark::State& state) {
  const std::string_view data(random_chunk().data(), static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vorn::blake2b_256(MAC_KEY_128, data));
  report(state, data.size());
}
BENCHMARK(BM_Blake2b256Short)->Arg(64)->Arg(1024);

// OpenSSL's own BLAKE2b-512, for comparison with the implementation above.
void BM_EvpBlake2b512(benchmark::State& state) {
  const std::string& data = random_chunk();
  unsigned char out[64];
  for (auto _ : state) {
    unsigned int len = 0;
    // The one-shot call covers initialising, hashing and finishing. It is unkeyed, unlike the
    // blake2b_256 rows, and writes 64 bytes, the full size of out.
    EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  report(state, data.size());
}
BENCHMARK(BM_EvpBlake2b512);

// ---- suites ----

template <typename Suite>
void suite_encrypt(benchmark::State& state, const std::string& mac_key) {
  const std::string& data = random_chunk();
  // The suite is constructed once, so the timed part holds only the encrypt calls.
  Suite suite(mac_key, ENC_KEY);
  for (auto _ : state) benchmark::DoNotOptimize(suite.encrypt(data, "\x03"));
  report(state, data.size());
}

template <typename Suite>
void suite_decrypt(benchmark::State& state, const std::string& mac_key) {
  const std::string& data = random_chunk();
  Suite suite(mac_key, ENC_KEY);
  // One envelope is made up front and decrypted again in each pass. The report below still counts
  // data.size(), not the length of the envelope, which keeps the figure comparable with the
  // encrypt row.
  const std::string env = suite.encrypt(data, "\x03");
  for (auto _ : state) benchmark::DoNotOptimize(suite.decrypt(env));
  report(state, data.size());
}

// The MAC key has to suit the suite: 32 bytes for HMAC-SHA256, 128 bytes for BLAKE2b.
void BM_SuiteEncryptHmacSha256(benchmark::State& s) { suite_encrypt<vorn::AES256_CTR_HMAC_SHA256>(s, MAC_KEY_32); }
void BM_SuiteDecryptHmacSha256(benchmark::State& s) { suite_decrypt<vorn::AES256_CTR_HMAC_SHA256>(s, MAC_KEY_32); }
void BM_SuiteEncryptBlake2b(benchmark::State& s) { suite_encrypt<vorn::AES256_CTR_BLAKE2b>(s, MAC_KEY_128); }
void BM_SuiteDecryptBlake2b(benchmark::State& s) { suite_decrypt<vorn::AES256_CTR_BLAKE2b>(s, MAC_KEY_128); }
BENCHMARK(BM_SuiteEncryptHmacSha256);
BENCHMARK(BM_SuiteDecryptHmacSha256);
BENCHMARK(BM_SuiteEncryptBlake2b);
BENCHMARK(BM_SuiteDecryptBlake2b);

// ---- compressors (default levels) ----

void BM_Compress(benchmark::State& state, const char* comp_text, bool text) {
  const std::string& data = text ? text_chunk() : random_chunk();
  const vorn::Compressor c(comp_text);
  std::size_t out = 0;
  for (auto _ : state) out = c.compress(data).size();
  // Compressed size over input size from the last pass, so lower is better: 524,288 bytes out of
  // 2,097,152 would show as 0.25.
  state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(data.size());
  report(state, data.size());
}

void BM_Decompress(benchmark::State& state, const char* comp_text, bool text) {
  const std::string& data = text ? text_chunk() : random_chunk();
  const std::string payload = vorn::Compressor(comp_text).compress(data);
  // Decompression is a static call that gets nothing but the payload, so no compressor specifier
  // is needed here.
  for (auto _ : state) benchmark::DoNotOptimize(vorn::Compressor::decompress(payload));
  report(state, data.size());
}

// The libraries called directly, for the wrapper's overhead.
void BM_RawLz4Compress(benchmark::State& state) {
  const std::string& data = text_chunk();
  // LZ4_compressBound gives the worst-case output size, so compression cannot fail for lack of
  // room.
  std::string out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(data.size()))), '\0');
  for (auto _ : state)
    benchmark::DoNotOptimize(LZ4_compress_default(data.data(), out.data(), static_cast<int>(data.size()),
                                                  static_cast<int>(out.size())));
  report(state, data.size());
}
BENCHMARK(BM_RawLz4Compress);

void BM_RawZstdCompress(benchmark::State& state) {
  const std::string& data = text_chunk();
  std::string out(ZSTD_compressBound(data.size()), '\0');
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  // The context is reused between passes, which keeps its allocation out of the timing. The last
  // argument is the compression level, 3.
  for (auto _ : state)
    benchmark::DoNotOptimize(ZSTD_compressCCtx(ctx, out.data(), out.size(), data.data(), data.size(), 3));
  ZSTD_freeCCtx(ctx);
  report(state, data.size());
}
BENCHMARK(BM_RawZstdCompress);

// The name is pasted into the row names, so it must be usable in an identifier: "auto,zstd" is
// registered as auto_zstd. The last line has no semicolon because the place of use supplies it.
#define VORN_COMPRESSOR_BENCH(name, comp_text)                      \
  BENCHMARK_CAPTURE(BM_Compress, name##_text, comp_text, true);     \
  BENCHMARK_CAPTURE(BM_Compress, name##_random, comp_text, false);  \
  BENCHMARK_CAPTURE(BM_Decompress, name##_text, comp_text, true);   \
  BENCHMARK_CAPTURE(BM_Decompress, name##_random, comp_text, false)

VORN_COMPRESSOR_BENCH(none, "none");
VORN_COMPRESSOR_BENCH(lz4, "lz4");
VORN_COMPRESSOR_BENCH(zstd, "zstd");
VORN_COMPRESSOR_BENCH(zlib, "zlib");
VORN_COMPRESSOR_BENCH(lzma, "lzma");
VORN_COMPRESSOR_BENCH(auto_zstd, "auto,zstd");

}  // namespace

BENCHMARK_MAIN();
