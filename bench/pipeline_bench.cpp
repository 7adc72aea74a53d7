// The single-core pipeline limit of a backup: how fast one core can read a
// tree, cut it into chunks, compute the chunk ids, compress the chunks and
// encrypt them, each stage measured on its own over the same bytes.
//
// A backup of new data does all five serially on one core, so the sum of the
// per-byte costs of the stages (1/throughput) is the least time one core
// needs per byte; scripts/bench_backup.sh compares `vorn create` with it.
// Every row reports bytes per second of INPUT (plaintext) bytes, also the
// encryption rows, which encrypt the lz4 payloads of those bytes, so that the
// per-byte costs of the rows add up.
//
// Input:
//  - VORN_BENCH_DATASET names the tree to measure (e.g. one made by
//    make_dataset.sh). BM_ReadTree reads the whole tree as a backup does
//    (directory walk, lstat, open, read; hard-linked files once). The other
//    stages work on a sample held in memory: the leading part of each large
//    file in proportion to its size and every n-th small file whole, about
//    VORN_PIPELINE_SAMPLE_MIB MiB in total (default 256; 0 = the whole
//    tree), so that the sample has the tree's mix of incompressible,
//    compressible, zero and small-file data.
//  - Without VORN_BENCH_DATASET a small synthetic tree (random, text, zeros
//    and 2000 small files) is written below VORN_BENCH_DIR (default: the
//    temp directory) and removed at exit.
//
// The tree should be in the page cache (read it once before), so that the
// read stage measures the system-call and copy costs of reading rather than
// the disk: the same warm state the backup runs see.
//
// Throughputs are per CPU second of this process (Google Benchmark's
// default), so that other load on a shared machine inflates them less than
// wall time would: the limit is a property of one core, not of the moment.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "chunker.h"
#include "compress.h"
#include "crypto/low_level.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;
// Files up to this size are sampled whole (every n-th one), larger ones by a
// leading slice proportional to their size.
constexpr std::uint64_t SMALL_FILE = 1 * MiB;
// The seed of the chunker: any fixed value; the cut points only need to be
// realistic, not those of a particular repository.
constexpr std::uint32_t CHUNK_SEED = 0x2a5f1c37;

// ---------------------------------------------------------------------------
// The synthetic tree, when no dataset is given
// ---------------------------------------------------------------------------

std::string random_bytes_of(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

std::string text_of(std::size_t n, std::uint64_t seed) {
  static const char* const words[] = {"the ",    "backup ", "of ",      "a ",       "repository ", "chunk ",
                                      "and ",    "index ",  "segment ", "archive ", "manifest ",   "to ",
                                      "is ",     "file ",   "data ",    "key ",     "compress ",   "in ",
                                      "status=", "200 ",    "404 ",     "GET ",     "/api/v1/",    "\n"};
  constexpr std::size_t N = sizeof(words) / sizeof(words[0]);
  std::mt19937_64 rng(seed);
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    // Skewed word choice, so that the text compresses like text, not like
    // a repetition of one phrase.
    const std::size_t a = rng() % N, b = rng() % N;
    s += words[std::min(a, b)];
    if (rng() % 7 == 0) s += std::to_string(rng() % 100000) + ' ';
  }
  s.resize(n);
  return s;
}

void write_file(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A temporary tree that is removed when the program ends.
class SyntheticTree {
 public:
  SyntheticTree() {
    const char* base = std::getenv("VORN_BENCH_DIR");
    std::string templ = (base && *base ? fs::path(base) : fs::temp_directory_path()) / "vorn-pipeline-XXXXXX";
    fs::create_directories(fs::path(templ).parent_path());
    if (!::mkdtemp(templ.data())) {
      std::string message = "mkdtemp failed: ";
      message += std::strerror(errno);
      throw std::runtime_error(message);
    }
    root_ = templ;
    write_file(root_ / "random/big.bin", random_bytes_of(48 * MiB, 1));
    write_file(root_ / "text/app.log", text_of(32 * MiB, 2));
    write_file(root_ / "zeros/disk.img", std::string(16 * MiB, '\0'));
    for (int i = 0; i < 2000; ++i) {
      const std::size_t n = static_cast<std::size_t>((i * 7919) % (8 * KiB + 1));
      const fs::path p = root_ / "small" / std::to_string(i % 20) / std::to_string(i);
      write_file(p, i % 2 ? text_of(n, 100 + static_cast<std::uint64_t>(i))
                          : random_bytes_of(n, 100 + static_cast<std::uint64_t>(i)));
    }
  }
  ~SyntheticTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  SyntheticTree(const SyntheticTree&) = delete;
  SyntheticTree& operator=(const SyntheticTree&) = delete;
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// ---------------------------------------------------------------------------
// The corpus: the tree's files and the in-memory sample
// ---------------------------------------------------------------------------

struct FileEntry {
  std::string path;
  std::uint64_t size;
};

struct ChunkRef {
  std::size_t sample;  // index into Corpus::samples
  std::size_t offset;
  std::size_t size;
};

struct Corpus {
  fs::path root;
  std::uint64_t tree_bytes = 0;  // regular files, hard-linked ones counted once
  std::uint64_t tree_files = 0;
  std::vector<std::string> samples;
  std::uint64_t sample_bytes = 0;
  std::vector<ChunkRef> chunks;
  std::vector<std::string> lz4_payloads;  // one per chunk, for the encryption stage

  std::string_view chunk_data(const ChunkRef& c) const {
    return std::string_view(samples[c.sample]).substr(c.offset, c.size);
  }
};

// The regular files below `root` in sorted path order; a file with several
// hard links appears once (at its first path), as a backup reads it once.
std::vector<FileEntry> list_files(const fs::path& root) {
  std::vector<FileEntry> files;
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && !it->is_symlink()) paths.push_back(it->path().string());
  }
  std::sort(paths.begin(), paths.end());
  for (const std::string& p : paths) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (st.st_nlink > 1 && !seen.insert({st.st_dev, st.st_ino}).second) continue;
    files.push_back({p, static_cast<std::uint64_t>(st.st_size)});
  }
  return files;
}

std::string read_prefix(const std::string& path, std::uint64_t n) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  std::string data(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, data.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

std::uint64_t sample_limit() {
  const char* env = std::getenv("VORN_PIPELINE_SAMPLE_MIB");
  if (!env || !*env) return 256 * MiB;
  const long long v = std::atoll(env);
  return v <= 0 ? UINT64_MAX : static_cast<std::uint64_t>(v) * MiB;
}

Corpus load_corpus() {
  static std::unique_ptr<SyntheticTree> synthetic;
  Corpus c;
  const char* dataset = std::getenv("VORN_BENCH_DATASET");
  if (dataset && *dataset) {
    c.root = dataset;
  } else {
    synthetic = std::make_unique<SyntheticTree>();
    c.root = synthetic->root();
  }
  const std::vector<FileEntry> files = list_files(c.root);
  for (const FileEntry& f : files) c.tree_bytes += f.size;
  c.tree_files = files.size();

  // Systematic sample: fraction `share` of every large file's bytes (its
  // leading part) and of the small files by count.
  const std::uint64_t limit = sample_limit();
  const double share = c.tree_bytes <= limit ? 1.0 : static_cast<double>(limit) / static_cast<double>(c.tree_bytes);
  double small_credit = 0.0;
  for (const FileEntry& f : files) {
    std::uint64_t take = 0;
    if (share >= 1.0) {
      take = f.size;
    } else if (f.size > SMALL_FILE) {
      take = static_cast<std::uint64_t>(static_cast<double>(f.size) * share);
    } else {
      small_credit += share;
      if (small_credit < 1.0) continue;
      small_credit -= 1.0;
      take = f.size;
    }
    std::string data = read_prefix(f.path, take);
    c.sample_bytes += data.size();
    c.samples.push_back(std::move(data));
  }

  // Cut points and lz4 payloads, computed once for the later stages.
  auto chunker = vorn::get_chunker(vorn::CHUNKER_PARAMS, CHUNK_SEED);
  const vorn::Compressor lz4("lz4");
  for (std::size_t i = 0; i < c.samples.size(); ++i) {
    vorn::MemoryInputStream in(c.samples[i]);
    std::size_t offset = 0;
    for (const vorn::Chunk& chunk : chunker->chunkify(in)) {
      c.chunks.push_back({i, offset, chunk.meta.size});
      offset += chunk.meta.size;
    }
  }
  c.lz4_payloads.reserve(c.chunks.size());
  for (const ChunkRef& ref : c.chunks) c.lz4_payloads.push_back(lz4.compress(c.chunk_data(ref)));
  return c;
}

const Corpus& corpus() {
  static const Corpus c = load_corpus();
  return c;
}

void report_sample(benchmark::State& state, const Corpus& c) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(c.sample_bytes));
  state.counters["sample_bytes"] = static_cast<double>(c.sample_bytes);
  state.counters["chunks"] = static_cast<double>(c.chunks.size());
}

// ---------------------------------------------------------------------------
// Stage 1: reading the tree
// ---------------------------------------------------------------------------

struct ReadTotals {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t dirs = 0;
};

// Walks the directory `dirfd` (owned by the caller) like a backup does:
// every entry lstat'ed relative to its directory, regular files opened
// without following links and read to their end.
void read_dir(int dirfd, std::vector<char>& buf, std::set<std::pair<dev_t, ino_t>>& links, ReadTotals& t) {
  const int listfd = ::dup(dirfd);
  if (listfd < 0) throw std::runtime_error("dup failed");
  DIR* dir = ::fdopendir(listfd);
  if (!dir) {
    ::close(listfd);
    throw std::runtime_error("fdopendir failed");
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  ++t.dirs;
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      read_dir(sub, buf, links, t);
      ::close(sub);
    } else if (S_ISREG(st.st_mode)) {
      if (st.st_nlink > 1 && !links.insert({st.st_dev, st.st_ino}).second) continue;
      int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOATIME);
      if (fd < 0 && errno == EPERM) fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      ++t.files;
      for (;;) {
        const ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        t.bytes += static_cast<std::uint64_t>(r);
      }
      ::close(fd);
    }
  }
}

void BM_ReadTree(benchmark::State& state) {
  const Corpus& c = corpus();
  std::vector<char> buf(8 * MiB);
  ReadTotals totals;
  for (auto _ : state) {
    const int root = ::open(c.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
      state.SkipWithError("cannot open the tree");
      return;
    }
    std::set<std::pair<dev_t, ino_t>> links;
    totals = ReadTotals{};
    read_dir(root, buf, links, totals);
    ::close(root);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(totals.bytes));
  state.counters["tree_bytes"] = static_cast<double>(totals.bytes);
  state.counters["files"] = static_cast<double>(totals.files);
  state.counters["dirs"] = static_cast<double>(totals.dirs);
}
BENCHMARK(BM_ReadTree)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Stage 2: the chunker alone (default buzhash parameters)
// ---------------------------------------------------------------------------

void BM_Chunk(benchmark::State& state) {
  const Corpus& c = corpus();
  auto chunker = vorn::get_chunker(vorn::CHUNKER_PARAMS, CHUNK_SEED);
  for (auto _ : state) {
    for (const std::string& sample : c.samples) {
      vorn::MemoryInputStream in(sample);
      for (const vorn::Chunk& chunk : chunker->chunkify(in)) benchmark::DoNotOptimize(chunk.data.data());
    }
  }
  report_sample(state, c);
}
BENCHMARK(BM_Chunk)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Stage 3: the chunk id (keyed hash of the plaintext)
// ---------------------------------------------------------------------------

const std::string ID_KEY_32(32, 'i');
const std::string KEY_128 = std::string(64, 'k') + std::string(64, '\0');
const std::string ENC_KEY(32, 'e');

void BM_IdHmacSha256(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state)
    for (const ChunkRef& ref : c.chunks) benchmark::DoNotOptimize(vorn::hmac_sha256(ID_KEY_32, c.chunk_data(ref)));
  report_sample(state, c);
}
BENCHMARK(BM_IdHmacSha256)->Unit(benchmark::kMillisecond);

void BM_IdBlake2b(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state)
    for (const ChunkRef& ref : c.chunks) benchmark::DoNotOptimize(vorn::blake2b_256(KEY_128, c.chunk_data(ref)));
  report_sample(state, c);
}
BENCHMARK(BM_IdBlake2b)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Stage 4: compression
// ---------------------------------------------------------------------------

void BM_Compress(benchmark::State& state, const char* specifier) {
  const Corpus& c = corpus();
  const vorn::Compressor compressor(specifier);
  std::uint64_t out = 0;
  for (auto _ : state) {
    out = 0;
    for (const ChunkRef& ref : c.chunks) out += compressor.compress(c.chunk_data(ref)).size();
  }
  report_sample(state, c);
  state.counters["ratio"] = c.sample_bytes ? static_cast<double>(out) / static_cast<double>(c.sample_bytes) : 0.0;
}
BENCHMARK_CAPTURE(BM_Compress, lz4, "lz4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compress, zstd_3, "zstd,3")->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Stage 5: encryption of the compressed payloads (AES-256-CTR and MAC)
// ---------------------------------------------------------------------------

template <typename Suite>
void encrypt_payloads(benchmark::State& state, const std::string& mac_key) {
  const Corpus& c = corpus();
  Suite suite(mac_key, ENC_KEY);
  std::uint64_t payload_bytes = 0;
  for (const std::string& p : c.lz4_payloads) payload_bytes += p.size();
  for (auto _ : state)
    for (const std::string& payload : c.lz4_payloads) benchmark::DoNotOptimize(suite.encrypt(payload, "\x05"));
  report_sample(state, c);
  state.counters["payload_bytes"] = static_cast<double>(payload_bytes);
}

void BM_EncryptHmacSha256(benchmark::State& state) {
  encrypt_payloads<vorn::AES256_CTR_HMAC_SHA256>(state, std::string(32, 'm'));
}
BENCHMARK(BM_EncryptHmacSha256)->Unit(benchmark::kMillisecond);

void BM_EncryptBlake2b(benchmark::State& state) { encrypt_payloads<vorn::AES256_CTR_BLAKE2b>(state, KEY_128); }
BENCHMARK(BM_EncryptBlake2b)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Stages 2-5 in one loop, as the backup runs them: a cross-check of the sum
// of the separate stages (cache effects between the stages show up here).
// ---------------------------------------------------------------------------

template <typename Suite>
void serial(benchmark::State& state, bool blake2) {
  const Corpus& c = corpus();
  auto chunker = vorn::get_chunker(vorn::CHUNKER_PARAMS, CHUNK_SEED);
  const vorn::Compressor lz4("lz4");
  Suite suite(blake2 ? KEY_128 : std::string(32, 'm'), ENC_KEY);
  for (auto _ : state) {
    for (const std::string& sample : c.samples) {
      vorn::MemoryInputStream in(sample);
      std::size_t offset = 0;
      for (const vorn::Chunk& chunk : chunker->chunkify(in)) {
        // Zero runs come without data; they are hashed and stored like
        // any other chunk here.
        const std::string_view data = std::string_view(sample).substr(offset, chunk.meta.size);
        offset += chunk.meta.size;
        benchmark::DoNotOptimize(blake2 ? vorn::blake2b_256(KEY_128, data) : vorn::hmac_sha256(ID_KEY_32, data));
        benchmark::DoNotOptimize(suite.encrypt(lz4.compress(data), "\x05"));
      }
    }
  }
  report_sample(state, c);
}

void BM_SerialHmacSha256(benchmark::State& state) { serial<vorn::AES256_CTR_HMAC_SHA256>(state, false); }
BENCHMARK(BM_SerialHmacSha256)->Unit(benchmark::kMillisecond);

void BM_SerialBlake2b(benchmark::State& state) { serial<vorn::AES256_CTR_BLAKE2b>(state, true); }
BENCHMARK(BM_SerialBlake2b)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
