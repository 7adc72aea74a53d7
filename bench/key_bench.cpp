// Throughput of the key kinds: id_hash, encrypt and decrypt of 2 MiB
// chunks with compression "none" and "lz4", per kind. Compare the rows with
// the primitives of crypto_bench (AES-256-CTR, HMAC-SHA256, keyed BLAKE2b,
// SHA-256, lz4) to see what the envelope adds to the sum of its parts.
// Counter reservation is left out (a detached key has no repository): it
// touches the nonce files once per 4 GiB of ciphertext.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "crypto/key.h"

namespace {

using namespace vorn;

constexpr std::size_t CHUNK = 2 * 1024 * 1024;

const std::string& chunk() {
  static const std::string data = [] {
    // Half random, half text-like: lz4 does some work but does not shrink
    // everything away.
    std::mt19937_64 rng(7);
    std::string s(CHUNK, '\0');
    for (std::size_t i = 0; i < CHUNK / 2; ++i) s[i] = static_cast<char>(rng() & 0xff);
    static const char* words[] = {"backup ", "chunk ", "archive ", "segment ", "index ", "\n"};
    std::size_t i = CHUNK / 2;
    while (i < CHUNK) {
      const char* w = words[rng() % 6];
      for (const char* p = w; *p && i < CHUNK; ++p) s[i++] = *p;
    }
    return s;
  }();
  return data;
}

std::unique_ptr<KeyBase> make_key(const std::string& mode, const std::string& compression) {
  KeyRepository repo{nullptr, Location::from_path("/bench/repo")};
  std::unique_ptr<KeyBase> key;
  for (const auto& kind : available_key_types())
    if (kind.arg_name == mode) key = kind.make(repo);
  if (mode != "none") {
    key->init_from_random_data();
    key->set_repository_id(std::string(32, 'r'));
  }
  key->init_ciphers();
  key->set_compressor(Compressor(compression));
  return key;
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(CHUNK));
}

void BM_IdHash(benchmark::State& state, std::string mode) {
  auto key = make_key(mode, "none");
  for (auto _ : state) benchmark::DoNotOptimize(key->id_hash(chunk()));
  report(state);
}

void BM_Encrypt(benchmark::State& state, std::string mode, std::string compression) {
  auto key = make_key(mode, compression);
  for (auto _ : state) benchmark::DoNotOptimize(key->encrypt(chunk()));
  report(state);
}

void BM_Decrypt(benchmark::State& state, std::string mode, std::string compression) {
  auto key = make_key(mode, compression);
  const std::string id = key->id_hash(chunk());
  const std::string envelope = key->encrypt(chunk());
  for (auto _ : state) benchmark::DoNotOptimize(key->decrypt(id, envelope));
  report(state);
}

#define KEY_BENCHMARKS(name, mode)                                     \
  BENCHMARK_CAPTURE(BM_IdHash, name, mode);                            \
  BENCHMARK_CAPTURE(BM_Encrypt, name##_none, mode, "none");            \
  BENCHMARK_CAPTURE(BM_Encrypt, name##_lz4, mode, "lz4");              \
  BENCHMARK_CAPTURE(BM_Decrypt, name##_none, mode, "none");            \
  BENCHMARK_CAPTURE(BM_Decrypt, name##_lz4, mode, "lz4")

KEY_BENCHMARKS(none, "none");
KEY_BENCHMARKS(repokey, "repokey");
KEY_BENCHMARKS(authenticated, "authenticated");
KEY_BENCHMARKS(repokey_blake2, "repokey-blake2");
KEY_BENCHMARKS(authenticated_blake2, "authenticated-blake2");

}  // namespace

BENCHMARK_MAIN();
