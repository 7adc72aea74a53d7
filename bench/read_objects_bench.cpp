// The floor of a data verification: reading every object of a repository
// once, and reading and opening every object once (MAC, decryption,
// decompression, id hash) on one thread, without anything else a check does.
// scripts/bench_check.sh compares `vorn check --verify-data` with it.
//
// Input: VORN_BENCH_REPOSITORY names an existing local repository; its key
// is opened the usual way (VORN_PASSPHRASE and friends, key files under
// VORN_KEYS_DIR / the base directory). The repository's files should be in
// the page cache (read them once before), the warm state the check runs see.
//
// Rows report bytes per second of stored object data; both CPU time (the
// default) and wall time are reported.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/key.h"
#include "helpers/manifest.h"
#include "helpers/parseformat/location.h"
#include "logger.h"
#include "repository/repository.h"

namespace {

constexpr std::size_t PAGE = 100;

std::string repository_path() {
  const char* env = std::getenv("VORN_BENCH_REPOSITORY");
  if (env == nullptr || *env == '\0') throw std::runtime_error("VORN_BENCH_REPOSITORY is not set");
  return env;
}

void setup() {
  static bool done = false;
  if (!done) vorn::setup_logging(stderr, {}, "VORN_LOGGING_CONF", vorn::LogLevel::WARNING);
  done = true;
}

// Every object of the repository in storage order, handed to `use`.
template <class Use>
std::uint64_t for_each_object(vorn::Repository& repo, Use use) {
  std::uint64_t bytes = 0;
  std::optional<std::string> marker;
  for (;;) {
    std::vector<std::string> ids = repo.scan(PAGE, marker);
    if (ids.empty()) return bytes;
    marker = ids.back();
    auto stream = repo.get_many(ids);
    for (const std::string& id : ids) {
      std::optional<std::string> data = stream->next();
      if (!data) throw std::runtime_error("object vanished");
      bytes += data->size();
      use(id, *data);
    }
  }
}

void BM_ReadObjects(benchmark::State& state) {
  setup();
  vorn::Repository repo(repository_path(), false, false);
  repo.enter();
  std::uint64_t bytes = 0;
  for (auto _ : state) bytes += for_each_object(repo, [](const std::string&, const std::string& data) {
    benchmark::DoNotOptimize(data.data());
  });
  repo.leave(nullptr);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ReadObjects)->Unit(benchmark::kMillisecond)->Iterations(2)->MeasureProcessCPUTime()->UseRealTime();

void BM_ReadAndOpenObjects(benchmark::State& state) {
  setup();
  vorn::Repository repo(repository_path(), false, false);
  repo.enter();
  const std::string manifest = repo.get(vorn::MANIFEST_ID);
  std::unique_ptr<vorn::KeyBase> key =
      vorn::key_factory(vorn::KeyRepository{&repo, vorn::Location::from_path(repository_path())}, manifest);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    bytes += for_each_object(repo, [&](const std::string& id, const std::string& data) {
      // The manifest's id is no hash of its content.
      const std::optional<std::string> check = id == vorn::MANIFEST_ID ? std::nullopt : std::optional(id);
      benchmark::DoNotOptimize(key->decrypt(check, data));
    });
  }
  repo.leave(nullptr);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ReadAndOpenObjects)->Unit(benchmark::kMillisecond)->Iterations(2)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
