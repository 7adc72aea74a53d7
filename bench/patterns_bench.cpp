// Decisions per second of PatternMatcher: full-path (pf) patterns, which
// are one hash lookup whatever their number, and a mixed list of fm, sh and
// re patterns, which are tried one by one. Every pass covers the same
// 1,000,000 generated paths.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "patterns.h"

namespace {

constexpr std::size_t PATH_COUNT = 1000000;

// Deterministic pseudo-random numbers (no dependence on the library's
// generators, so figures stay comparable between machines).
struct Lcg {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(s >> 33);
  }
};

const char* const EXTS[] = {"c", "h", "o", "py", "pyc", "txt", "iso", "tmp", "jpg", "flac"};
const char* const DIRS[] = {"src", "build", "docs", ".cache", "node_modules", "caf\xc3\xa9", "m\xfcll", "data"};

std::string make_path(Lcg& r) {
  std::string p = (r.next() % 4 == 0) ? "/home/user" : "home/user";
  p += std::to_string(r.next() % 50);
  p += "/proj" + std::to_string(r.next() % 20);
  const unsigned depth = r.next() % 4;
  for (unsigned d = 0; d < depth; ++d) {
    p += '/';
    p += DIRS[r.next() % (sizeof DIRS / sizeof DIRS[0])];
  }
  p += "/file" + std::to_string(r.next() % 1000) + "." + EXTS[r.next() % (sizeof EXTS / sizeof EXTS[0])];
  return p;
}

const std::vector<std::string>& paths() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    v.reserve(PATH_COUNT);
    Lcg r;
    for (std::size_t k = 0; k < PATH_COUNT; ++k) v.push_back(make_path(r));
    return v;
  }();
  return all;
}

void run_pass(benchmark::State& state, vorn::PatternMatcher& m) {
  const auto& all = paths();
  std::size_t included = 0;
  for (auto _ : state) {
    for (const auto& p : all) {
      const auto r = m.match(p);
      included += r.value_or(false);
    }
  }
  benchmark::DoNotOptimize(included);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
  state.counters["included_share"] =
      static_cast<double>(included) / static_cast<double>(state.iterations() * all.size());
}

// pf patterns: state.range(0) of them, about a tenth of them met by the
// generated paths (the rest are misses that must still cost one lookup).
void BM_FullPathPatterns(benchmark::State& state) {
  vorn::PatternMatcher m(true);
  Lcg r;
  std::vector<std::shared_ptr<vorn::PatternBase>> pats;
  const auto n = static_cast<std::size_t>(state.range(0));
  for (std::size_t k = 0; k < n; ++k) {
    std::string text = (k % 10 == 0) ? make_path(r) : "srv/other/" + std::to_string(k) + "/f";
    pats.push_back(vorn::make_pattern(vorn::PatternClass::PathFullPattern, text, false));
  }
  m.add(pats, vorn::IECommand::ExcludeNoRecurse);
  run_pass(state, m);
}
BENCHMARK(BM_FullPathPatterns)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// 50 mixed patterns in the shapes users write: 17 fm, 17 sh, 16 re.
void BM_MixedPatterns(benchmark::State& state) {
  std::vector<vorn::CmdTuple> cmds;
  for (int k = 0; k < 17; ++k) {
    const std::string u = std::to_string(k * 3);
    const char* const shapes[] = {"home/user", "*.", "home/*/proj"};
    std::string text;
    switch (k % 3) {
      case 0: text = std::string(shapes[0]) + u + "/proj1/build/"; break;
      case 1: text = std::string("*.bak") + u; break;
      default: text = std::string(shapes[2]) + u + "/docs/*.tmp"; break;
    }
    cmds.push_back(vorn::parse_exclude_pattern("fm:" + text));
  }
  for (int k = 0; k < 17; ++k) {
    const std::string u = std::to_string(k * 3 + 1);
    std::string text;
    switch (k % 3) {
      case 0: text = "- **/node_modules" + u; break;
      case 1: text = "- home/user" + u + "/**/*.pyc"; break;
      default: text = "! home/*/proj" + u + "/.cache"; break;
    }
    cmds.push_back(vorn::parse_inclexcl_command(text));
  }
  for (int k = 0; k < 16; ++k) {
    const std::string u = std::to_string(k * 3 + 2);
    std::string text;
    switch (k % 4) {
      case 0: text = "- re:^home/user" + u + "/proj[0-9]+/data/"; break;
      case 1: text = "- re:\\.(swp|bak" + u + ")$"; break;
      case 2: text = "+ re:/caf\\w/file" + u + "\\."; break;
      default: text = "- re:(?i)/BUILD/.*\\.o$"; break;
    }
    cmds.push_back(vorn::parse_inclexcl_command(text));
  }
  vorn::PatternMatcher m = vorn::build_create_matcher(cmds);
  run_pass(state, m);
}
BENCHMARK(BM_MixedPatterns)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
