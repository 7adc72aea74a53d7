// Throughput of the local repository: sequential PUTs of 1 MiB objects
// against the raw sequential write speed of the same disk, random gets,
// commits, replay and check.
//
// The repository lives in VORN_BENCH_DIR (default: the temp directory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "logger.h"
#include "repository/repository.h"

namespace {

namespace fs = std::filesystem;

fs::path bench_dir(const std::string& name) {
  const char* env = std::getenv("VORN_BENCH_DIR");
  fs::path base = env && *env ? fs::path(env) : fs::temp_directory_path();
  fs::path p = base / ("vorn-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(p);
  return p;
}

std::string id_of(std::uint64_t n) {
  std::string id(32, '\x33');
  for (int i = 0; i < 8; ++i) id[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
  return id;
}

std::string random_data(std::size_t n) {
  std::mt19937_64 rng(42);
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

// Raw sequential write of 1 MiB blocks with one fdatasync per 64 MiB, the
// pattern of the segment log.
void BM_RawSequentialWrite(benchmark::State& state) {
  fs::path dir = bench_dir("raw");
  fs::create_directories(dir);
  const std::string block = random_data(1 << 20);
  int fd = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::size_t written = 0;
  for (auto _ : state) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) state.SkipWithError("write");
    written += block.size();
    if (written % (64u << 20) == 0) ::fdatasync(fd);
  }
  ::fdatasync(fd);
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(written));
  fs::remove_all(dir);
}
BENCHMARK(BM_RawSequentialWrite)->Unit(benchmark::kMillisecond)->Iterations(512);

void BM_Put1MiB(benchmark::State& state) {
  init_logging();
  fs::path dir = bench_dir("put");
  const std::string data = random_data(1 << 20);
  vorn::Repository repo(dir.string(), true, true, std::nullopt, false);
  vorn::RepositoryScope scope(repo);
  std::uint64_t n = 0;
  for (auto _ : state) repo.put(id_of(n++), data);
  repo.commit(false, false);
  state.SetBytesProcessed(static_cast<std::int64_t>(n * data.size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_Put1MiB)->Unit(benchmark::kMillisecond)->Iterations(512);

class Populated : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State& state) override {
    init_logging();
    dir_ = bench_dir("get");
    count_ = static_cast<std::uint64_t>(state.range(0));
    const std::string data = random_data(static_cast<std::size_t>(state.range(1)));
    vorn::Repository repo(dir_.string(), true, true, std::nullopt, false);
    vorn::RepositoryScope scope(repo);
    for (std::uint64_t i = 0; i < count_; ++i) repo.put(id_of(i), data);
    repo.commit(false, false);
  }
  void TearDown(const benchmark::State&) override { fs::remove_all(dir_); }

 protected:
  fs::path dir_;
  std::uint64_t count_ = 0;
};

BENCHMARK_DEFINE_F(Populated, RandomGet)(benchmark::State& state) {
  vorn::Repository repo(dir_.string(), false, false, std::nullopt, false);
  vorn::RepositoryScope scope(repo);
  std::mt19937_64 rng(7);
  std::size_t bytes = 0;
  for (auto _ : state) bytes += repo.get(id_of(rng() % count_)).size();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_REGISTER_F(Populated, RandomGet)->Args({20000, 4096})->Args({200, 1 << 20});

// Replay of the whole log (index files deleted) and a full check.
BENCHMARK_DEFINE_F(Populated, ReplayFromScratch)(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& e : fs::directory_iterator(dir_)) {
      auto name = e.path().filename().string();
      if (name.rfind("index.", 0) == 0 || name.rfind("hints.", 0) == 0 || name.rfind("integrity.", 0) == 0)
        fs::remove(e.path());
    }
    vorn::Repository repo(dir_.string(), false, true, std::nullopt, false);
    vorn::RepositoryScope scope(repo);
    benchmark::DoNotOptimize(repo.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count_));
}
BENCHMARK_REGISTER_F(Populated, ReplayFromScratch)->Args({100000, 100})->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_DEFINE_F(Populated, Check)(benchmark::State& state) {
  for (auto _ : state) {
    vorn::Repository repo(dir_.string(), false, true, std::nullopt, false);
    vorn::RepositoryScope scope(repo);
    benchmark::DoNotOptimize(repo.check());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * state.range(1));
}
BENCHMARK_REGISTER_F(Populated, Check)->Args({500, 1 << 20})->Unit(benchmark::kMillisecond)->Iterations(3);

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
BENCHMARK(BM_CommitSmallTransaction)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
