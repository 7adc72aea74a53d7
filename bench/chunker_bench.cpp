// Chunker throughput: every byte a user backs up passes through it.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCHMARKS=ON
//   ninja -C build-bench chunker_bench && ./build-bench/chunker_bench
//
// Inputs are 64 MiB held in memory and fed through an InputStream, so the
// figures are the chunker's own cost (hashing, cutting, buffer handling and
// the all-zero check) without the disk. The file benchmark reads a 64 MiB
// file from the page cache through the descriptor path. Throughput is
// reported as bytes per second of input; "chunks" is the number of chunks
// per pass.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chunker.h"

namespace {

using namespace vorn;

constexpr std::size_t INPUT_SIZE = 64 * 1024 * 1024;

const std::string& random_input() {
  static const std::string data = [] {
    std::string s(INPUT_SIZE, '\0');
    std::uint64_t state = 42;
    for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
      std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      z ^= z >> 31;
      std::memcpy(&s[i], &z, 8);
    }
    return s;
  }();
  return data;
}

const std::string& zero_input() {
  static const std::string data(INPUT_SIZE, '\0');
  return data;
}

void run(benchmark::State& state, Chunker& chunker, const std::string& input) {
  std::size_t chunks = 0;
  for (auto _ : state) {
    MemoryInputStream in(input);
    chunks = 0;
    for (const Chunk& c : chunker.chunkify(in)) {
      benchmark::DoNotOptimize(c.data.data());
      ++chunks;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["chunks"] = static_cast<double>(chunks);
}

void BM_BuzhashRandom(benchmark::State& state) {
  auto chunker = get_chunker(CHUNKER_PARAMS, 0x12345678);
  run(state, *chunker, random_input());
}
BENCHMARK(BM_BuzhashRandom)->Unit(benchmark::kMillisecond);

void BM_BuzhashZeros(benchmark::State& state) {
  auto chunker = get_chunker(CHUNKER_PARAMS, 0x12345678);
  run(state, *chunker, zero_input());
}
BENCHMARK(BM_BuzhashZeros)->Unit(benchmark::kMillisecond);

void BM_BuzhashItemsParamsRandom(benchmark::State& state) {
  auto chunker = get_chunker(ITEMS_CHUNKER_PARAMS, 0x12345678);
  run(state, *chunker, random_input());
}
BENCHMARK(BM_BuzhashItemsParamsRandom)->Unit(benchmark::kMillisecond);

void BM_FixedRandom(benchmark::State& state) {
  auto chunker = get_chunker(ChunkerParams::fixed(static_cast<std::uint64_t>(state.range(0))));
  run(state, *chunker, random_input());
}
BENCHMARK(BM_FixedRandom)->Arg(4096)->Arg(4 * 1024 * 1024)->Unit(benchmark::kMillisecond);

void BM_FixedZeros(benchmark::State& state) {
  auto chunker = get_chunker(ChunkerParams::fixed(4 * 1024 * 1024));
  run(state, *chunker, zero_input());
}
BENCHMARK(BM_FixedZeros)->Unit(benchmark::kMillisecond);

// The descriptor path: a file in the page cache, read with large reads.
void BM_BuzhashFile(benchmark::State& state) {
  char path[] = "/tmp/vorn-chunker-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("mkstemp failed");
    return;
  }
  ::unlink(path);
  const std::string& data = random_input();
  for (std::size_t off = 0; off < data.size();) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      state.SkipWithError("write failed");
      ::close(fd);
      return;
    }
    off += static_cast<std::size_t>(n);
  }
  auto chunker = get_chunker(CHUNKER_PARAMS, 0x12345678);
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    for (const Chunk& c : chunker->chunkify(fd)) benchmark::DoNotOptimize(c.data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  ::close(fd);
}
BENCHMARK(BM_BuzhashFile)->Unit(benchmark::kMillisecond);

// The rolling hash alone, as the self-check and callers outside the
// chunker use it.
void BM_BuzhashFunction(benchmark::State& state) {
  const std::string_view window(random_input().data(), 4095);
  std::uint32_t seed = 0;
  for (auto _ : state) benchmark::DoNotOptimize(buzhash(window, seed++));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * window.size()));
}
BENCHMARK(BM_BuzhashFunction);

}  // namespace

BENCHMARK_MAIN();
