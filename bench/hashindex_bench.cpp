// Hash index throughput and memory with 10 million 32-byte keys.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCHMARKS=ON
//   ninja -C build-bench hashindex_bench && ./build-bench/hashindex_bench
//
// Each benchmark runs once over the whole key set (setup untimed) and
// reports operations per second; the insert benchmarks also report the
// table's memory per entry ("B/entry", bucket array included) next to the
// bucket size ("bucket_B", key plus values) and the final load factor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <msgpack.hpp>
#include <string>
#include <vector>

#include "hashindex.h"

namespace {

using vorn::ChunkIndex;
using vorn::NSIndex;

// Measures inserts, lookups, reference counting, removal, merging and serialisation of the hash
// indexes, and the feeding of an item stream into one. The benchmarks draw on one shared key set,
// where a key is addressed by its number, so a table filled from the present keys can be probed
// with the same numbers or with the absent ones. Tables that a benchmark only needs as a starting
// point are filled before its timed loop. The two key arrays take 320 MB each, on top of the
// tables.
constexpr std::size_t N = 10'000'000;

// The state advances by an odd constant, so it takes 2^64 steps to repeat, and the mixing steps
// are all reversible. Outputs drawn from one state are therefore distinct until then.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// N random keys (the ids of a repository), and N others that are absent.
// The keys are random, so visiting them in order probes the table at random
// places while the keys themselves stream from memory, as ids do from item
// streams and segment scans.
struct Keys {
  std::vector<unsigned char> present, absent;
  Keys() : present(N * 32), absent(N * 32) {
    std::uint64_t s = 42;
    // A key is four 8-byte words, hence N * 4 steps; key i owns words 4i to 4i + 3. Both arrays
    // draw in turn from one generator, and 80 million draws repeat no word, so an absent key can
    // never equal a present one.
    for (std::size_t i = 0; i < N * 4; ++i) {
      std::uint64_t a = splitmix64(s), b = splitmix64(s);
      std::memcpy(&present[i * 8], &a, 8);
      std::memcpy(&absent[i * 8], &b, 8);
    }
  }
  // Built on the first call and kept until exit. The benchmarks reach it before their timed loop,
  // so generating the keys is not measured.
  static const Keys& get() {
    static const Keys keys;
    return keys;
  }
};

// Returns a view into v without a bounds check: i must be below N and v must outlive the span. Key
// 3 covers bytes 96 to 127.
std::span<const unsigned char> key(const std::vector<unsigned char>& v, std::size_t i) {
  return std::span<const unsigned char>(v.data() + i * 32, 32);
}

// The index must hold at least one entry, since its length is a divisor here. The insert
// benchmarks therefore call this before they replace the table with an empty one.
template <typename Index>
void report_memory(benchmark::State& state, const Index& idx) {
  state.counters["B/entry"] = double(idx.memory_usage()) / double(idx.len());
  state.counters["bucket_B"] = double(Index::KEY_SIZE + Index::VALUE_SIZE);
  state.counters["load"] = double(idx.len()) / double(idx.num_buckets());
}

ChunkIndex filled_chunk_index() {
  const Keys& k = Keys::get();
  ChunkIndex idx;
  // The first value is a reference count of 1, the other two are the key's number, which fits 32
  // bits because N is far below 2^32.
  for (std::size_t i = 0; i < N; ++i) idx.set(key(k.present, i), {1, std::uint32_t(i), std::uint32_t(i)});
  return idx;
}

void BM_ChunkIndexInsert(benchmark::State& state) {
  const Keys& k = Keys::get();
  for (auto _ : state) {
    // The table starts at its default size, so whatever growing it needs falls into the timed
    // part.
    ChunkIndex idx;
    for (std::size_t i = 0; i < N; ++i) idx.set(key(k.present, i), {1, std::uint32_t(i), std::uint32_t(i)});
    state.PauseTiming();
    report_memory(state, idx);
    // Assigning an empty index frees the big table while the clock is stopped. Left to the end of
    // the loop body, the release would be timed as part of the inserts.
    idx = ChunkIndex();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(std::int64_t(N) * state.iterations());
}
BENCHMARK(BM_ChunkIndexInsert)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ChunkIndexInsertPresized(benchmark::State& state) {
  const Keys& k = Keys::get();
  for (auto _ : state) {
    ChunkIndex idx = ChunkIndex::with_usable(N);
    // This row calls add with 64-bit arguments where the row above calls set, so the two differ in
    // the call as well as in the initial size.
    for (std::size_t i = 0; i < N; ++i) idx.add(key(k.present, i), 1, std::int64_t(i), std::int64_t(i));
    state.PauseTiming();
    report_memory(state, idx);
    idx = ChunkIndex();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(std::int64_t(N) * state.iterations());
}
BENCHMARK(BM_ChunkIndexInsertPresized)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NSIndexInsert(benchmark::State& state) {
  const Keys& k = Keys::get();
  for (auto _ : state) {
    NSIndex idx;
    // The shift gives 1024 consecutive keys the same first value, running from 0 up to 9765 for
    // the last key.
    for (std::size_t i = 0; i < N; ++i) idx.set(key(k.present, i), {std::uint32_t(i >> 10), std::uint32_t(i)});
    state.PauseTiming();
    report_memory(state, idx);
    idx = NSIndex();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(std::int64_t(N) * state.iterations());
}
BENCHMARK(BM_NSIndexInsert)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ChunkIndexLookupHit(benchmark::State& state) {
  const Keys& k = Keys::get();
  ChunkIndex idx = filled_chunk_index();
  // The values read are summed and the sum is handed to DoNotOptimize after the loop, so the
  // compiler cannot drop the lookups. It reaches 49,999,995,000,000, which needs the 64-bit type.
  std::uint64_t sum = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < N; ++i) sum += idx.get(key(k.present, i)).size;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(std::int64_t(N) * state.iterations());
}
BENCHMARK(BM_ChunkIndexLookupHit)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NSIndexLookupHit(benchmark::State& state) {
  const Keys& k = Keys::get();
  NSIndex idx;
  for (std::size_t i = 0; i < N; ++i) idx.set(key(k.present, i), {std::uint32_t(i >> 10), std::uint32_t(i)});
  std::uint64_t sum = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < N; ++i) sum += idx.get(key(k.present, i)).offset;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(std::int64_t(N) * state.iterations());
}
BENCHMARK(BM_NSIndexLookupHit)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ChunkIndexLookupMiss(benchmark::State& state) {
  const Keys& k = Keys::get();
  ChunkIndex idx = filled_chunk_index();
  std::uint64_t found = 0;
  for (auto _ : state) {
    // None of these keys was inserted, so found stays 0 and serves only to keep the calls alive.
    for (std::size_t i = 0; i < N; ++i) found += idx.contains(key(k.absent, i));
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(std::int64_t(N) * state.iterations());
}
BENCHMARK(BM_ChunkIndexLookupMiss)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ChunkIndexIncref(benchmark::State& state) {
  const Keys& k = Keys::get();
  ChunkIndex idx = filled_chunk_index();
  for (auto _ : state) {
    for (std::size_t i = 0; i < N; ++i) idx.incref(key(k.present, i));
  }
  state.SetItemsProcessed(std::int64_t(N) * state.iterations());
}
BENCHMARK(BM_ChunkIndexIncref)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ChunkIndexDelete(benchmark::State& state) {
  const Keys& k = Keys::get();
  ChunkIndex idx = filled_chunk_index();
  for (auto _ : state) {
    // The pass empties the table, so a second one would find nothing left to remove. The benchmark
    // is registered with Iterations(1) for that reason, among others.
    for (std::size_t i = 0; i < N; ++i) idx.remove(key(k.present, i));
  }
  // Read after the last removal, so it shows what size the bucket array has once the entries are
  // gone.
  state.counters["final_buckets"] = double(idx.num_buckets());
  state.SetItemsProcessed(std::int64_t(N) * state.iterations());
}
BENCHMARK(BM_ChunkIndexDelete)->Iterations(1)->Unit(benchmark::kMillisecond);

// Lookups in a table that went through heavy deletion: half the keys
// deleted, then the other half looked up (deleted buckets on the way).
void BM_ChunkIndexLookupAfterDeletes(benchmark::State& state) {
  const Keys& k = Keys::get();
  ChunkIndex idx = filled_chunk_index();
  // Even-numbered keys go, and the timed loop asks for the odd ones, which are all still there.
  // That makes N / 2 = 5,000,000 lookups per pass, the number reported below.
  for (std::size_t i = 0; i < N; i += 2) idx.remove(key(k.present, i));
  std::uint64_t sum = 0;
  for (auto _ : state) {
    for (std::size_t i = 1; i < N; i += 2) sum += idx.get(key(k.present, i)).size;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(std::int64_t(N / 2) * state.iterations());
}
BENCHMARK(BM_ChunkIndexLookupAfterDeletes)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ChunkIndexWriteRead(benchmark::State& state) {
  ChunkIndex idx = filled_chunk_index();
  // Declared outside the loop because its final size is needed for the throughput.
  std::string bytes;
  for (auto _ : state) {
    bytes.clear();
    vorn::StringSink sink(bytes);
    idx.write(sink);
    vorn::StringSource src(bytes);
    ChunkIndex back = ChunkIndex::read(src);
    benchmark::DoNotOptimize(back.len());
  }
  // The factor 2 is there because the bytes are written once and read back once per pass.
  state.SetBytesProcessed(std::int64_t(bytes.size()) * 2 * state.iterations());
}
BENCHMARK(BM_ChunkIndexWriteRead)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ChunkIndexMerge(benchmark::State& state) {
  const Keys& k = Keys::get();
  ChunkIndex master = filled_chunk_index();
  ChunkIndex archive;
  // Every tenth key makes 1,000,000 entries. All of them are in master already, so the merge meets
  // existing keys and adds no new ones.
  for (std::size_t i = 0; i < N; i += 10) archive.set(key(k.present, i), {1, 1, 1});
  archive.compact();
  for (auto _ : state) master.merge(archive);
  state.SetItemsProcessed(std::int64_t(archive.len()) * state.iterations());
}
BENCHMARK(BM_ChunkIndexMerge)->Iterations(1)->Unit(benchmark::kMillisecond);

// An item stream of 100000 files with 10 chunks each.
void BM_CacheSynchronizerFeed(benchmark::State& state) {
  const Keys& k = Keys::get();
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(&buf);
  for (std::size_t f = 0; f < 100000; ++f) {
    // The count must match the pairs that follow: path, mode, mtime and chunks. Likewise, each
    // pack_str length must equal that of its body, or the stream no longer parses.
    pk.pack_map(4);
    pk.pack_str(4);
    pk.pack_str_body("path", 4);
    std::string path = "home/user/some/directory/file" + std::to_string(f);
    pk.pack_str(std::uint32_t(path.size()));
    pk.pack_str_body(path.data(), std::uint32_t(path.size()));
    pk.pack_str(4);
    pk.pack_str_body("mode", 4);
    // The leading zero makes this octal: a regular file with permissions rw-r--r--.
    pk.pack_uint32(0100644);
    pk.pack_str(5);
    pk.pack_str_body("mtime", 5);
    pk.pack_int64(1700000000000000000ll);
    pk.pack_str(6);
    pk.pack_str_body("chunks", 6);
    pk.pack_array(10);
    for (std::size_t c = 0; c < 10; ++c) {
      pk.pack_array(3);
      pk.pack_str(32);
      // File f refers to keys 10f to 10f + 9, so the last file ends at key 999,999 and no chunk is
      // referenced twice.
      pk.pack_str_body(reinterpret_cast<const char*>(key(k.present, f * 10 + c).data()), 32);
      pk.pack_uint32(1 << 20);
      pk.pack_uint32(1 << 19);
    }
  }
  for (auto _ : state) {
    ChunkIndex idx;
    // The synchronizer is given idx, so idx is declared first and thereby destroyed last.
    vorn::CacheSynchronizer sync(idx);
    // Fed in item-stream-chunk sized pieces.
    for (std::size_t at = 0; at < buf.size(); at += 1 << 19)
      sync.feed(std::string_view(buf.data() + at, std::min<std::size_t>(1 << 19, buf.size() - at)));
    benchmark::DoNotOptimize(sync.num_files_totals());
  }
  state.SetBytesProcessed(std::int64_t(buf.size()) * state.iterations());
  // The items counted are chunk references, 100,000 files times 10, not files.
  state.SetItemsProcessed(std::int64_t(1000000) * state.iterations());
}
BENCHMARK(BM_CacheSynchronizerFeed)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
