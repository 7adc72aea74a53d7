// Throughput of the local repository, each figure next to what the disk
// does without it:
//  - sequential PUTs of 1 MiB objects up to a durable commit, against a raw
//    sequential write of the same volume into the same directory, synced
//    the same way (one fdatasync at the end);
//  - random gets of small and large objects;
//  - replay of a repository of 1 million objects (index files deleted);
//  - a full check, against a raw read of the same segment files, both with
//    the files' pages dropped from the page cache first.
// All disk benchmarks measure wall-clock time.
//
// The data lives in VORN_BENCH_DIR (default: the temp directory);
// VORN_BENCH_PUT_MIB sets the volume of the write benchmarks (default 1024).
// scripts/bench.sh runs this and prints the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "logger.h"
#include "repository/repository.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t MiB = std::size_t(1) << 20;

fs::path bench_dir(const std::string& name) {
  const char* env = std::getenv("VORN_BENCH_DIR");
  fs::path base = env && *env ? fs::path(env) : fs::temp_directory_path();
  fs::path p = base / ("vorn-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(p);
  return p;
}

std::int64_t put_volume_mib() {
  const char* env = std::getenv("VORN_BENCH_PUT_MIB");
  const long v = env ? std::atol(env) : 0;
  return v > 0 ? v : 1024;
}

std::string id_of(std::uint64_t n) {
  std::string id(32, '\x33');
  for (int i = 0; i < 8; ++i) id[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
  return id;
}

std::string random_data(std::size_t n, std::uint64_t seed = 42) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

void init_logging() {
  static bool done = false;
  if (!done) vorn::setup_logging(stderr, {}, "VORN_LOGGING_CONF", vorn::LogLevel::WARNING);
  done = true;
}

void sync_path(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Writes back and drops the cached pages of every file under `dir`, so that
// the next read comes from the disk.
void drop_page_cache(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// Raw sequential write of the PUT benchmark's volume in 1 MiB blocks into a
// new file, made durable the way the segment log makes a segment durable:
// fdatasync, close, sync of the directory.
void BM_RawSequentialWrite(benchmark::State& state) {
  const std::int64_t mib = put_volume_mib();
  const std::string block = random_data(MiB);
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = bench_dir("raw");
    fs::create_directories(dir);
    state.ResumeTiming();
    const int fd = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      state.SkipWithError("open");
      break;
    }
    for (std::int64_t i = 0; i < mib; ++i) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        state.SkipWithError("write");
        break;
      }
    }
    ::fdatasync(fd);
    ::close(fd);
    sync_path(dir);
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * mib * static_cast<std::int64_t>(MiB));
}
BENCHMARK(BM_RawSequentialWrite)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The same volume as PUTs of 1 MiB objects into a new repository, up to the
// end of a durable commit.
void BM_Put1MiB(benchmark::State& state) {
  init_logging();
  const std::int64_t mib = put_volume_mib();
  const std::string data = random_data(MiB);
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = bench_dir("put");
    {
      vorn::Repository repo(dir.string(), true, true, std::nullopt, false);
      vorn::RepositoryScope scope(repo);
      state.ResumeTiming();
      for (std::int64_t i = 0; i < mib; ++i) repo.put(id_of(static_cast<std::uint64_t>(i)), data);
      repo.commit(false, false);
      state.PauseTiming();
    }
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * mib * static_cast<std::int64_t>(MiB));
}
BENCHMARK(BM_Put1MiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Committed repositories of range(0) objects of range(1) bytes each, made
// once per argument pair and shared by all benchmarks (removed at exit).
class PopulatedRepositories {
 public:
  static const fs::path& get(std::uint64_t count, std::size_t size) {
    static PopulatedRepositories all;
    auto it = all.dirs_.find({count, size});
    if (it != all.dirs_.end()) return it->second;
    const fs::path dir = bench_dir("populated-" + std::to_string(count) + "-" + std::to_string(size));
    {
      vorn::Repository repo(dir.string(), true, true, std::nullopt, false);
      vorn::RepositoryScope scope(repo);
      std::string data = random_data(size);
      for (std::uint64_t i = 0; i < count; ++i) {
        std::memcpy(data.data(), &i, std::min<std::size_t>(8, data.size()));  // distinct objects
        repo.put(id_of(i), data);
      }
      repo.commit(false, false);
    }
    return all.dirs_.emplace(std::make_pair(count, size), dir).first->second;
  }
  ~PopulatedRepositories() {
    for (const auto& [key, dir] : dirs_) fs::remove_all(dir);
  }

 private:
  std::map<std::pair<std::uint64_t, std::size_t>, fs::path> dirs_;
};

class Populated : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State& state) override {
    init_logging();
    count_ = static_cast<std::uint64_t>(state.range(0));
    dir_ = PopulatedRepositories::get(count_, static_cast<std::size_t>(state.range(1)));
  }
  void TearDown(const benchmark::State&) override {}

 protected:
  fs::path dir_;
  std::uint64_t count_ = 0;
};

BENCHMARK_DEFINE_F(Populated, RandomGet)(benchmark::State& state) {
  vorn::Repository repo(dir_.string(), false, false, std::nullopt, false);
  vorn::RepositoryScope scope(repo);
  (void)repo.size();  // loads the index
  std::mt19937_64 rng(7);
  std::size_t bytes = 0;
  for (auto _ : state) bytes += repo.get(id_of(rng() % count_)).size();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_REGISTER_F(Populated, RandomGet)
    ->Args({20000, 4096})
    ->Args({200, 1 << 20})
    ->UseRealTime()
    ->MinTime(2.0);

// Replay of the whole log: the index files are deleted, and the next access
// rebuilds them.
BENCHMARK_DEFINE_F(Populated, ReplayFromScratch)(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& e : fs::directory_iterator(dir_)) {
      auto name = e.path().filename().string();
      if (name.rfind("index.", 0) == 0 || name.rfind("hints.", 0) == 0 || name.rfind("integrity.", 0) == 0)
        fs::remove(e.path());
    }
    state.ResumeTiming();
    vorn::Repository repo(dir_.string(), false, true, std::nullopt, false);
    vorn::RepositoryScope scope(repo);
    if (repo.size() != count_) state.SkipWithError("replay lost objects");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count_));
}
BENCHMARK_REGISTER_F(Populated, ReplayFromScratch)
    ->Args({1000000, 100})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// Raw sequential read of every segment file, as a reference for the check.
BENCHMARK_DEFINE_F(Populated, RawRead)(benchmark::State& state) {
  std::string buf(4 * MiB, '\0');
  std::int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    drop_page_cache(dir_ / "data");
    state.ResumeTiming();
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "data")) {
      if (!e.is_regular_file()) continue;
      const int fd = ::open(e.path().c_str(), O_RDONLY);
      ssize_t n;
      while ((n = ::read(fd, buf.data(), buf.size())) > 0) bytes += n;
      ::close(fd);
    }
  }
  state.SetBytesProcessed(bytes);
}

BENCHMARK_DEFINE_F(Populated, Check)(benchmark::State& state) {
  std::int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    drop_page_cache(dir_ / "data");
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "data"))
      if (e.is_regular_file()) bytes += static_cast<std::int64_t>(e.file_size());
    state.ResumeTiming();
    vorn::Repository repo(dir_.string(), false, true, std::nullopt, false);
    vorn::RepositoryScope scope(repo);
    if (!repo.check()) state.SkipWithError("check found errors");
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK_REGISTER_F(Populated, RawRead)->Args({500, 1 << 20})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_REGISTER_F(Populated, Check)->Args({500, 1 << 20})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Small transactions: put one 4 KiB object and commit.
void BM_CommitSmallTransaction(benchmark::State& state) {
  init_logging();
  fs::path dir = bench_dir("commit");
  const std::string data = random_data(4096);
  vorn::Repository repo(dir.string(), true, true, std::nullopt, false);
  vorn::RepositoryScope scope(repo);
  std::uint64_t n = 0;
  for (auto _ : state) {
    repo.put(id_of(n++), data);
    repo.commit(false, false);
  }
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_CommitSmallTransaction)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
