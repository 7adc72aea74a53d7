/*
 * Tests cutting input into chunks by a rolling hash or into fixed blocks, along with parsing and
 * storing the chunker parameters. Most tests hand a memory stream, a stream with limited reads or
 * a file descriptor to chunkify() and drain the sequence through collect(), which keeps sizes and
 * bytes so that the cuts and the rebuilt input can be compared. Some tests put another file system
 * in place for a scope, to make a read fail, to change the file midway or to log the ranges read.
 * A new sequence ends the earlier one of the same chunker, so drain one before starting the next.
 */
#include "chunker.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "constants.h"
#include "helpers/errors.h"
#include "logger.h"
#include "platform/fsio.h"
#include "support/fault_fs.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vorn {
namespace {

using test::read_file;
using test::TempDir;

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

std::string random_bytes(std::size_t n, std::uint64_t seed) {
  // Eight bytes are taken from each output while a full word fits, then one output serves each
  // byte left over: n = 13 uses one word and five single bytes. The words are copied in the
  // machine's byte order, so a seed gives the same bytes only on machines that share that order.
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&out[i], &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<char>(rng());
  return out;
}

// What a sequence produced: the chunks' metadata, their data (zeros filled
// in for CH_ALLOC and CH_HOLE) and the reconstructed input.
struct Collected {
  // Entry i of metas and entry i of pieces belong to the same chunk, and joined is the pieces put
  // together in order. Tests rely on this when they look up the data for a size or an allocation.
  std::vector<ChunkMeta> metas;
  std::vector<std::string> pieces;
  std::string joined;
  std::vector<std::size_t> sizes() const {
    std::vector<std::size_t> s;
    for (const auto& m : metas) s.push_back(m.size);
    return s;
  }
  std::vector<int> allocations() const {
    std::vector<int> a;
    for (const auto& m : metas) a.push_back(m.allocation);
    return a;
  }
};

// Drains the sequence and copies the bytes of each chunk right away, because a chunk's data is a
// view that the next call to next() may overwrite. The sequence is used up afterwards, so a test
// that needs to look at next() itself has to step through it by hand.
Collected collect(ChunkSequence seq) {
  Collected c;
  while (std::optional<Chunk> chunk = seq.next()) {
    if (chunk->meta.allocation == CH_DATA) {
      // EXPECT is needed here: ASSERT leaves the function with a plain return, which does not
      // compile in one that returns a value.
      EXPECT_EQ(chunk->data.size(), chunk->meta.size);
      c.pieces.emplace_back(chunk->data);
    } else {
      EXPECT_TRUE(chunk->meta.allocation == CH_ALLOC || chunk->meta.allocation == CH_HOLE);
      EXPECT_TRUE(chunk->data.empty());
      c.pieces.emplace_back(chunk->meta.size, '\0');
    }
    c.metas.push_back(chunk->meta);
    c.joined += c.pieces.back();
  }
  // The end is sticky.
  EXPECT_FALSE(seq.next().has_value());
  return c;
}

// A stream over memory whose reads return at most a varying number of
// bytes, recording which input ranges were read or skipped.
class PatternStream : public InputStream {
 public:
  // `max_read` 0: as much as asked; otherwise reads cycle through
  // 1..max_read bytes.
  PatternStream(std::string_view data, std::size_t max_read = 0) : data_(data), max_read_(max_read) {}
  // With max_read 3, large requests get 1, 2, 3, 1, 2 bytes and so on. A request for at least one
  // byte gets 0 only when the data is used up, so a short read never looks like the end. The
  // counter includes the final empty read, while read_ranges lists only reads that returned bytes.
  std::size_t read(char* buf, std::size_t n) override {
    ++reads;
    std::size_t limit = n;
    if (max_read_ > 0) limit = std::min(limit, 1 + (turn_++ % max_read_));
    const std::size_t got = std::min(limit, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, got);
    if (got > 0) read_ranges.emplace_back(pos_, pos_ + got);
    pos_ += got;
    return got;
  }
  // Moves on without logging, so bytes passed over here do not show up in read_ranges; that is how
  // a test tells skipping a hole from reading it. Near the end it returns less than n. The minimum
  // is taken in 64 bits before the cast, so a huge n cannot be cut down to a wrong small value.
  std::uint64_t skip(std::uint64_t n) override {
    const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(n, data_.size() - pos_));
    pos_ += got;
    return got;
  }
  std::vector<std::pair<std::size_t, std::size_t>> read_ranges;
  std::size_t reads = 0;

 private:
  // Only a view: the string given to the constructor must outlive the stream.
  std::string_view data_;
  std::size_t max_read_;
  std::size_t pos_ = 0;
  std::size_t turn_ = 0;
};

// A stream that fails on its nth read.
class FailingStream : public InputStream {
 public:
  // Keeps its own copy, so a temporary string can be passed in.
  FailingStream(std::string data, int fail_at) : data_(std::move(data)), fail_at_(fail_at) {}
  std::size_t read(char* buf, std::size_t n) override {
    // Counts from 1. Each read gives at most 1000 bytes, so 100 KiB would need 103 reads and a
    // failure at the third comes well inside the input, after 2000 bytes at most.
    if (++reads_ == fail_at_) throw SystemError(EIO, "<stream>");
    const std::size_t got = std::min({n, data_.size() - pos_, std::size_t{1000}});
    std::memcpy(buf, data_.data() + pos_, got);
    pos_ += got;
    return got;
  }

 private:
  std::string data_;
  int fail_at_;
  int reads_ = 0;
  std::size_t pos_ = 0;
};

// An open file descriptor closed at scope end.
struct Fd {
  // When this throws, the object was never complete and its destructor does not run, so ::close is
  // not called with a negative number.
  explicit Fd(int f) : fd(f) {
    if (fd < 0) throw std::runtime_error(std::string("open failed: ") + std::strerror(errno));
  }
  ~Fd() { ::close(fd); }
  int fd;
};

// pwrite leaves the descriptor's offset alone, so a file written this way is still read from where
// the offset stood. Writing beyond the current end leaves a gap that reads as zeros. A failed
// ASSERT ends only this helper: the test is marked as failed, but the caller goes on.
void write_at(int fd, std::string_view data, off_t offset) {
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
}

// The file-system seam with a log of where every read started and how much
// it got, and an optional action run after the nth read.
class ReadLogFs : public testing::FaultFs {
 public:
  // The offset has to be fetched before the read moves it, and it is asked from the default file
  // system so that the lookup goes round this object. Empty reads are not logged, so after_read_n
  // counts only reads that returned bytes. The action runs before the bytes reach the caller,
  // which lets a test change the file in the middle of a sequence.
  std::size_t read(int fd, void* buf, std::size_t count) override {
    const off_t at = platform::default_fs().lseek(fd, 0, SEEK_CUR);
    const std::size_t got = FaultFs::read(fd, buf, count);
    if (got > 0) reads.emplace_back(static_cast<std::uint64_t>(at), static_cast<std::uint64_t>(at) + got);
    if (after_read && reads.size() == after_read_n) after_read();
    return got;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
  std::size_t after_read_n = 1;
  std::function<void()> after_read;
};

// Ranges are half-open: [0, 10) and [10, 20) do not overlap because 10 < 10 fails, while [0, 11)
// and [10, 20) share byte 10.
bool overlaps(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& reads, std::uint64_t from,
              std::uint64_t to) {
  for (const auto& [a, b] : reads) {
    if (a < to && from < b) return true;
  }
  return false;
}

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * 1024;

// ---------------------------------------------------------------------------
// The rolling hash
// ---------------------------------------------------------------------------

TEST(ChunkerBuzhash, TableFollowsItsDocumentedGeneration) {
  // This is SplitMix64 from a fixed start state. One stream of numbers feeds all 32 shuffles, 255
  // draws for each bit, so one draw more or less, or another order of the bits, changes the rest
  // of the table.
  std::uint64_t state = 0x766f726e62757a68ull;
  auto next = [&state] {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  std::uint32_t expected[256] = {};
  for (int bit = 0; bit < 32; ++bit) {
    int idx[256];
    for (int i = 0; i < 256; ++i) idx[i] = i;
    // A Fisher-Yates shuffle from the top down. The first 128 shuffled indexes then get the
    // current bit, so each bit is set in exactly half of the 256 entries, which the last loop of
    // the test confirms on the real table.
    for (int i = 255; i > 0; --i) std::swap(idx[i], idx[next() % static_cast<std::uint64_t>(i + 1)]);
    for (int i = 0; i < 128; ++i) expected[idx[i]] |= 1u << bit;
  }
  std::set<std::uint32_t> distinct;
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(BUZHASH_TABLE[i], expected[i]) << "entry " << i;
    distinct.insert(BUZHASH_TABLE[i]);
  }
  // Two byte values with equal entries would be interchangeable to the hash, and swapping one for
  // the other could not move a cut.
  EXPECT_EQ(distinct.size(), 256u);
  for (int bit = 0; bit < 32; ++bit) {
    int ones = 0;
    for (int i = 0; i < 256; ++i) ones += (BUZHASH_TABLE[i] >> bit) & 1;
    EXPECT_EQ(ones, 128) << "bit " << bit;
  }
}

TEST(ChunkerBuzhash, RollingEqualsDirectHash) {
  // The runs of one repeated byte make the leaving and the entering byte equal for the windows
  // shorter than the run, a case that random data seldom gives.
  const std::string data = random_bytes(300, 7) + std::string(100, 'a') + std::string(100, '\0');
  const std::uint32_t seeds[] = {0, 1, 2, 0xdeadbeefu, static_cast<std::uint32_t>(-12345)};
  // 31, 32 and 33 lie around the width of the hash, where the rotation count of a cyclic hash
  // wraps round; 1 is the window in which every step replaces all the content.
  const std::size_t windows[] = {1, 2, 3, 16, 31, 32, 33, 64, 255};
  for (std::uint32_t seed : seeds) {
    for (std::size_t w : windows) {
      std::uint32_t h = buzhash(std::string_view(data).substr(0, w), seed);
      for (std::size_t i = w; i < data.size(); ++i) {
        // Before the step h covers the w bytes that end just before i, afterwards those that end
        // at i. With w = 3 and i = 3, byte 0 leaves, byte 3 enters, and the result must equal the
        // direct hash of bytes 1 to 3.
        h = buzhash_update(h, static_cast<std::uint8_t>(data[i - w]), static_cast<std::uint8_t>(data[i]), w, seed);
        ASSERT_EQ(h, buzhash(std::string_view(data).substr(i - w + 1, w), seed))
            << "seed " << seed << " window " << w << " position " << i;
      }
    }
  }
}

TEST(ChunkerBuzhash, SeedChangesEveryEntry) {
  int same = 0;
  for (unsigned b = 0; b < 256; ++b) {
    same += buzhash_table_entry(static_cast<std::uint8_t>(b), 0) == buzhash_table_entry(static_cast<std::uint8_t>(b), 1);
  }
  EXPECT_EQ(same, 0);
  // Empty input gives 0 even with a seed, and one byte gives just its seeded entry. These are the
  // two smallest cases on which longer hashes build.
  EXPECT_EQ(buzhash("", 5), 0u);
  EXPECT_EQ(buzhash("a", 5), buzhash_table_entry('a', 5));
}

// These values decide the cut points of every archive; they change only
// together with the table, the seed mixing or the cut rule.
TEST(ChunkerBuzhash, PinnedReferenceValues) {
  EXPECT_EQ(buzhash("abcdefghijklmnop", 0), 0xa121e762u);
  EXPECT_EQ(buzhash("abcdefghijklmnop", 1), 0xf16f7994u);
  EXPECT_EQ(buzhash("abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz", 0), 0xb16001d5u);
  const auto& values = buzhash_reference_values();
  ASSERT_EQ(values.size(), 3u);
  for (const auto& v : values) EXPECT_EQ(buzhash(v.data, v.seed), v.hash) << v.data << " seed " << v.seed;
  // The rolling step of the start-up self-check.
  const std::uint32_t prev = buzhash("Xabcdefghijklmno", 1);
  // The 16-byte window drops its leading X and takes in p, which leaves the letters a to p. The
  // rolled hash must therefore equal the one computed from scratch.
  EXPECT_EQ(buzhash_update(prev, 'X', 'p', 16, 1), buzhash("abcdefghijklmnop", 1));
}

TEST(ChunkerBuzhash, ReferenceCasesOfTheSelfCheck) {
  // Pinned literally: the exposed table must not drift with the code.
  const std::vector<std::pair<std::tuple<std::uint32_t, int, int>, std::vector<std::string>>> pinned = {
      {{0, 1, 2}, {"foobarboobazfoobarboobazfoobarboobaz"}},
      {{1, 1, 2}, {"foo", "barbo", "ob", "azfoo", "barbo", "ob", "azfoo", "barbo", "ob", "az"}},
      {{2, 1, 2}, {"foob", "arboob", "az", "foob", "arboob", "az", "foob", "arboob", "az"}},
      {{0, 2, 2}, {"foobarboobazfoobarboobazfoobarboobaz"}},
      {{1, 2, 2}, {"foob", "arbo", "obazfoo", "barbo", "obazfoo", "barbo", "obaz"}},
      {{2, 2, 2}, {"foob", "arboob", "azfoob", "arboob", "azfoob", "arboob", "az"}},
      {{0, 3, 3}, {"foobarboobaz", "foobarboobaz", "foobarboobaz"}},
      {{1, 3, 3}, {"foobarboob", "azfoobar", "boobazfoob", "arboobaz"}},
      {{2, 3, 3}, {"foobarboobazfoobarboobazfoobarboobaz"}},
  };
  const auto& cases = chunker_reference_cases();
  ASSERT_EQ(cases.size(), pinned.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The key of a row is the seed, the minimum exponent and the window; the maximum exponent and
    // the mask width are the same in every row. Minimum exponent 3 means at least 8 bytes for each
    // piece but the last: seed 1 with window 3 cuts the 36 bytes into 10, 8, 10 and 8.
    const auto& c = cases[i];
    const auto& [key, pieces] = pinned[i];
    EXPECT_EQ(std::make_tuple(c.seed, c.chunk_min_exp, c.hash_window_size), key);
    EXPECT_EQ(c.chunk_max_exp, 23);
    EXPECT_EQ(c.hash_mask_bits, 2);
    EXPECT_EQ(std::vector<std::string>(c.pieces.begin(), c.pieces.end()), pieces) << "case " << i;
    BuzhashChunker chunker(c.seed, c.chunk_min_exp, c.chunk_max_exp, c.hash_mask_bits, c.hash_window_size);
    MemoryInputStream in(CHUNKER_REFERENCE_INPUT);
    EXPECT_EQ(collect(chunker.chunkify(in)).pieces, pieces) << "case " << i;
  }
  // The long run of the self-check: 1.5 maximal chunks of "0" and a "Y".
  std::string long_run(12582912, '0');
  long_run += 'Y';
  // In a constant run every full window has the same hash, so either each position is a cut or
  // none is. With seed 0 none is: the first chunk ends at the maximum of 2^23 bytes, 8 MiB, and
  // the 4 MiB left plus the Y form the last one.
  BuzhashChunker chunker(0, 1, 23, 2, 2);
  MemoryInputStream in(long_run);
  const Collected got = collect(chunker.chunkify(in));
  EXPECT_EQ(got.sizes(), (std::vector<std::size_t>{8 * MiB, 4 * MiB + 1}));
  EXPECT_TRUE(got.joined == long_run);
  // Default parameters, one byte per read.
  BuzhashChunker defaults(0, CHUNK_MIN_EXP, CHUNK_MAX_EXP, HASH_MASK_BITS, HASH_WINDOW_SIZE);
  const std::string twenty(20, 'a');
  PatternStream trickle(twenty, 1);
  EXPECT_EQ(collect(defaults.chunkify(trickle)).joined, twenty);
}

// ---------------------------------------------------------------------------
// The contract shared by both chunkers
// ---------------------------------------------------------------------------

struct ChunkerConfig {
  // Only a label for failure messages. The builder below it makes a new chunker at each call, so
  // no state passes from one test to another.
  const char* name;
  std::function<std::unique_ptr<Chunker>()> make;
  // Tiny chunks: large inputs would only cost time.
  std::size_t input_limit = std::string::npos;
};

// The set includes a window far above the minimum chunk size: with exponent 6 and a window of
// 4095, the shortest chunk before the last is 4095 bytes, not 64. The fixed chunkers come with and
// without a header, since a header shifts all later block borders.
std::vector<ChunkerConfig> contract_configs() {
  return {
      {"buzhash small", [] { return std::make_unique<BuzhashChunker>(0, 10, 14, 12, 64); }},
      {"buzhash window above minimum", [] { return std::make_unique<BuzhashChunker>(7, 6, 16, 11, 4095); }},
      {"buzhash tiny", [] { return std::make_unique<BuzhashChunker>(3, 1, 8, 2, 2); }, 100 * KiB},
      {"buzhash defaults", [] { return get_chunker(CHUNKER_PARAMS, 1234); }},
      {"buzhash items", [] { return get_chunker(ITEMS_CHUNKER_PARAMS, 99); }},
      {"fixed 4096", [] { return std::make_unique<FixedChunker>(4096); }},
      {"fixed 1000 header 123", [] { return std::make_unique<FixedChunker>(1000, 123); }},
      {"fixed 3 MiB", [] { return std::make_unique<FixedChunker>(3 * MiB, 77); }},
  };
}

// Built once: generating them is a good part of the cost in debug builds.
const std::vector<std::pair<const char*, std::string>>& contract_inputs() {
  // The odd tails of 17 and 5 bytes keep the big inputs from ending on a block border of the fixed
  // chunkers. The run of zeros is longer than 8 MiB, the largest default chunk, so the default
  // chunker cannot return it in one piece.
  static const std::vector<std::pair<const char*, std::string>> inputs = {
      {"one byte", "z"},
      {"one zero byte", std::string(1, '\0')},
      {"random", random_bytes(5 * MiB + 17, 3)},
      {"zeros", std::string(9 * MiB + 5, '\0')},
      {"mixed", random_bytes(700 * KiB, 1) + std::string(1500 * KiB, '\0') + random_bytes(900 * KiB, 2) +
                    std::string(100 * KiB, 'x')},
  };
  return inputs;
}

TEST(ChunkerContract, EmptyInputGivesNoChunk) {
  for (const auto& cfg : contract_configs()) {
    auto chunker = cfg.make();
    MemoryInputStream in("");
    EXPECT_TRUE(collect(chunker->chunkify(in)).metas.empty()) << cfg.name;
    TempDir dir;
    Fd fd(::open((dir / "empty").c_str(), O_RDWR | O_CREAT, 0600));
    EXPECT_TRUE(collect(chunker->chunkify(fd.fd)).metas.empty()) << cfg.name;
  }
}

TEST(ChunkerContract, ReconstructsInputWithTheSameCutsWhateverTheReadSizes) {
  for (const auto& cfg : contract_configs()) {
    auto chunker = cfg.make();
    for (const auto& [input_name, full_input] : contract_inputs()) {
      SCOPED_TRACE(std::string(cfg.name) + " / " + input_name);
      // substr stops at the end of the string, so the default limit of npos keeps the whole input.
      // Only the configuration with chunks of 2 to 256 bytes is limited, to 100 KiB.
      const std::string input = full_input.substr(0, cfg.input_limit);
      PatternStream whole(input);
      const Collected reference = collect(chunker->chunkify(whole));
      ASSERT_TRUE(reference.joined == input);
      PatternStream ragged(input, 7919);  // reads of 1..7919 bytes
      const Collected r = collect(chunker->chunkify(ragged));
      EXPECT_EQ(r.sizes(), reference.sizes());
      EXPECT_EQ(r.allocations(), reference.allocations());
      EXPECT_TRUE(r.joined == input);
      // Zero runs are reported as CH_ALLOC, everything else as data.
      for (std::size_t i = 0; i < reference.metas.size(); ++i) {
        const std::string& piece = reference.pieces[i];
        // Compares the piece with itself moved by one byte: if the first byte is 0 and each byte
        // equals the next, all are 0. For a piece of one byte the length is 0 and memcmp returns
        // 0, so the first byte alone decides. The piece must not be empty, because size() - 1
        // would wrap round.
        const bool zero = piece[0] == '\0' && std::memcmp(piece.data(), piece.data() + 1, piece.size() - 1) == 0;
        EXPECT_EQ(reference.metas[i].allocation, zero ? CH_ALLOC : CH_DATA) << "chunk " << i;
      }
    }
  }
}

TEST(ChunkerContract, OneByteReadsDoNotEndTheInput) {
  // The zeros and the short tail make the one-byte reads cross from data into a zero run and back
  // before the input ends.
  const std::string input = random_bytes(70 * KiB, 11) + std::string(5000, '\0') + "end";
  for (const auto& cfg : contract_configs()) {
    auto chunker = cfg.make();
    PatternStream whole(input);
    const Collected reference = collect(chunker->chunkify(whole));
    PatternStream trickle(input, 1);
    const Collected r = collect(chunker->chunkify(trickle));
    EXPECT_TRUE(r.joined == input) << cfg.name;
    EXPECT_EQ(r.sizes(), reference.sizes()) << cfg.name;
    // One byte at a time needs at least as many reads as there are bytes. The test allows more,
    // because the end shows itself only through a read that returns nothing.
    EXPECT_GE(trickle.reads, input.size()) << cfg.name;
  }
}

TEST(ChunkerContract, FileDescriptorInputFromItsCurrentOffset) {
  TempDir dir;
  const std::string content = random_bytes(3 * MiB + 5, 21);
  {
    Fd fd(::open((dir / "f").c_str(), O_WRONLY | O_CREAT, 0600));
    write_at(fd.fd, content, 0);
  }
  for (const auto& cfg : contract_configs()) {
    auto chunker = cfg.make();
    Fd fd(::open((dir / "f").c_str(), O_RDONLY));
    MemoryInputStream mem(content);
    const Collected expected = collect(chunker->chunkify(mem));
    const Collected got = collect(chunker->chunkify(fd.fd));
    EXPECT_TRUE(got.joined == content) << cfg.name;
    EXPECT_EQ(got.sizes(), expected.sizes()) << cfg.name;
    // A descriptor that was read from already continues where it stands.
    ASSERT_EQ(::lseek(fd.fd, 1000, SEEK_SET), 1000);
    // Only the content is compared here: starting 1000 bytes later shifts the block borders of the
    // fixed chunkers, so the sizes need not match those of the whole file.
    EXPECT_TRUE(collect(chunker->chunkify(fd.fd)).joined == content.substr(1000)) << cfg.name;
  }
}

TEST(ChunkerContract, ReadErrorsSurfaceAsOsErrors) {
  TempDir dir;
  {
    Fd fd(::open((dir / "f").c_str(), O_WRONLY | O_CREAT, 0600));
    write_at(fd.fd, random_bytes(5 * MiB, 5), 0);
  }
  for (const auto& cfg : contract_configs()) {
    auto chunker = cfg.make();
    testing::FaultFs faults;
    // Declared after the fault object so that it is destroyed first, and the default file system
    // is back in place before the object it pointed to goes away.
    platform::ScopedFileSystem scope(faults);
    // The first read succeeds, so the error hits a sequence that is already under way.
    faults.fail_nth(testing::FsOp::Read, 2, EIO);
    Fd fd(::open((dir / "f").c_str(), O_RDONLY));
    ChunkSequence seq = chunker->chunkify(fd.fd);
    int errnum = 0;
    try {
      // next() ends in one of three ways: with a chunk, with no value at the end, or with an
      // exception. After an exception a further call throws std::logic_error instead of returning
      // no value, which a caller would take for the regular end of a complete input.
      while (seq.next()) {
      }
    } catch (const OsError& e) {
      errnum = e.errnum();
    }
    EXPECT_EQ(errnum, EIO) << cfg.name;
    // A failed sequence is not silently continued.
    EXPECT_THROW(seq.next(), std::logic_error) << cfg.name;
    // The chunker itself stays usable.
    MemoryInputStream in("abc");
    EXPECT_EQ(collect(chunker->chunkify(in)).joined, "abc") << cfg.name;
  }
  BuzhashChunker chunker(0, 10, 14, 12, 64);
  FailingStream failing(random_bytes(100 * KiB, 1), 3);
  ChunkSequence seq = chunker.chunkify(failing);
  EXPECT_THROW(
      {
        while (seq.next()) {
        }
      },
      SystemError);
}

TEST(ChunkerContract, SequencesAreLazyAndOnlyTheLatestRuns) {
  BuzhashChunker chunker(0, 10, 14, 12, 64);
  const std::string a = random_bytes(100 * KiB, 1);
  PatternStream sa(a);
  ChunkSequence first = chunker.chunkify(sa);
  EXPECT_EQ(sa.reads, 0u);  // nothing read before the first next()
  ASSERT_TRUE(first.next().has_value());
  MemoryInputStream sb("b");
  // Starting this sequence is enough to end the first one, although it has read nothing yet and
  // the first still had input left.
  ChunkSequence second = chunker.chunkify(sb);
  EXPECT_THROW(first.next(), std::logic_error);
  std::string all;
  for (const Chunk& c : second) all += c.data;
  EXPECT_EQ(all, "b");
  // Range-for over a whole input.
  PatternStream sc(a);
  std::string joined;
  for (const Chunk& c : chunker.chunkify(sc)) joined += c.data;
  EXPECT_TRUE(joined == a);
  // Range lists are for the fixed chunker only.
  MemoryInputStream sd("d");
  // Bad arguments are refused by chunkify() itself, although reading waits for the first next(). A
  // caller therefore sees these errors where it passes the argument, not later in its loop.
  EXPECT_THROW(chunker.chunkify(sd, FileMap{{0, 1, true}}), std::invalid_argument);
  EXPECT_THROW(chunker.chunkify(-1), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Buzhash chunk sizes
// ---------------------------------------------------------------------------

TEST(ChunkerBuzhashSizes, RespectMinimumAndMaximum) {
  struct Case {
    const char* name;
    int min_exp, max_exp, mask_bits, window;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"random", 10, 14, 12, 64, random_bytes(4 * MiB, 8)},
      {"random, mask at maximum", 10, 13, 13, 64, random_bytes(2 * MiB, 9)},
      {"random, window above minimum", 6, 14, 8, 300, random_bytes(MiB, 10)},
      {"zeros", 10, 14, 12, 64, std::string(2 * MiB + 3, '\0')},
      {"a constant byte", 10, 14, 2, 2, std::string(2 * MiB + 3, 'q')},
      {"repeating pattern", 8, 12, 4, 16, [] {
         // With a period of 8 bytes only eight different full windows can occur, so either some
         // window cuts again and again or none does and the maximum decides each cut.
         std::string s;
         while (s.size() < MiB) s += "abcdefgh";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuzhashChunker chunker(5, c.min_exp, c.max_exp, c.mask_bits, c.window);
    MemoryInputStream in(c.input);
    const Collected got = collect(chunker.chunkify(in));
    ASSERT_TRUE(got.joined == c.input);
    // The shortest chunk is the larger of the minimum and the window, since the hash needs a full
    // window before it can decide a cut: exponent 6 with a window of 300 gives 300, not 64.
    const std::size_t min = std::max<std::size_t>(std::size_t{1} << c.min_exp, c.window);
    const std::size_t max = std::size_t{1} << c.max_exp;
    ASSERT_FALSE(got.metas.empty());
    // The last chunk is left out, as it holds whatever remains and may be shorter than the
    // minimum. Writing i + 1 on the left avoids the unsigned size() - 1, which would wrap round
    // for an empty list.
    for (std::size_t i = 0; i + 1 < got.metas.size(); ++i) {
      EXPECT_GE(got.metas[i].size, min) << "chunk " << i;
      EXPECT_LE(got.metas[i].size, max) << "chunk " << i;
    }
    EXPECT_LE(got.metas.back().size, max);
  }
}

TEST(ChunkerBuzhashSizes, RandomDataIsCutByContent) {
  const std::string data = random_bytes(8 * MiB, 12);
  BuzhashChunker chunker(0, 10, 16, 12, 64);
  MemoryInputStream in(data);
  const Collected got = collect(chunker.chunkify(in));
  std::size_t between = 0;
  // Counts the chunks strictly between 2^10 and 2^16 bytes. Apart from the last chunk of the
  // input, such a size can only come from a hash match, because a cut forced by the limit has
  // exactly the maximum size. At about 5120 bytes a chunk, 8 MiB gives some 1600 chunks.
  for (const auto& m : got.metas) between += m.size > 1024 && m.size < 65536;
  // Typical chunks are about 2^10 + 2^12 bytes: far more than a handful,
  // and mostly neither minimal nor maximal.
  EXPECT_GT(got.metas.size(), 1000u);
  EXPECT_GT(between, got.metas.size() * 9 / 10);
}

TEST(ChunkerBuzhashSizes, MinimumAboveMaximumAndWindowAboveMaximum) {
  const std::string data = random_bytes(100 * KiB, 13);
  {
    BuzhashChunker chunker(0, 12, 10, 4, 16);  // the maximum wins
    // The minimum of 2^12 is lowered to the maximum of 2^10. Both limits are then 1024, which
    // leaves the hash no choice, and 100 KiB falls into exactly 100 chunks.
    EXPECT_EQ(chunker.min_size(), 1024u);
    MemoryInputStream in(data);
    const Collected got = collect(chunker.chunkify(in));
    EXPECT_EQ(got.metas.size(), 100u);
    for (const auto& m : got.metas) EXPECT_EQ(m.size, 1024u);
  }
  {
    BuzhashChunker chunker(0, 6, 10, 4, 4095);  // no window fits: fixed maximal pieces
    MemoryInputStream in(data);
    const Collected got = collect(chunker.chunkify(in));
    EXPECT_EQ(got.metas.size(), 100u);
    EXPECT_TRUE(got.joined == data);
  }
}

TEST(ChunkerBuzhashSizes, InsertionOnlyChangesNearbyChunks) {
  const std::string base = random_bytes(4 * MiB, 14);
  // The insertion shifts all later bytes by 14. A fixed block size would change every block from
  // there on, while cuts that follow the content move along with it.
  const std::string edited = base.substr(0, 100000) + "inserted bytes" + base.substr(100000);
  BuzhashChunker chunker(77, 10, 16, 12, 64);
  MemoryInputStream a(base), b(edited);
  const Collected before = collect(chunker.chunkify(a));
  const Collected after = collect(chunker.chunkify(b));
  std::set<std::string> known(before.pieces.begin(), before.pieces.end());
  std::size_t reused = 0;
  for (const auto& p : after.pieces) reused += known.count(p);
  // Where to cut depends on the bytes in the window and on the distance from the last cut, so the
  // cuts fall back into the old places soon after the insertion. At most three chunks may be new.
  // Adding 3 on the left avoids a subtraction that would wrap round for a short list.
  EXPECT_GE(reused + 3, after.pieces.size());
}

TEST(ChunkerBuzhashSizes, SeedsDecideTheCutPoints) {
  const std::string data = random_bytes(MiB, 15);
  // Holds one list of sizes for each seed. Two seeds with the same cuts would fall together into
  // one entry, and the count of four at the end would fail.
  std::set<std::vector<std::size_t>> seen;
  for (std::uint32_t seed : {0u, 1u, 2u, 0x7fffffffu}) {
    BuzhashChunker chunker(seed, 8, 14, 10, 48);
    MemoryInputStream in(data);
    const Collected got = collect(chunker.chunkify(in));
    seen.insert(got.sizes());
    // Deterministic for a seed.
    BuzhashChunker again(seed, 8, 14, 10, 48);
    MemoryInputStream in2(data);
    EXPECT_EQ(collect(again.chunkify(in2)).sizes(), got.sizes());
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(ChunkerBuzhashSizes, RejectsUnworkableParameters) {
  // Each row changes a single value of {5, 10, 5, 16}, so if one check is dropped, the row for it
  // fails alone and the printed values name it.
  const std::vector<std::tuple<int, int, int, int>> bad = {
      {-1, 10, 5, 16}, {5, -1, 5, 16}, {5, 25, 5, 16}, {5, 10, -1, 16}, {5, 10, 5, 0}, {5, 10, 5, -4}};
  for (const auto& [mn, mx, mask, w] : bad) {
    EXPECT_THROW(BuzhashChunker(0, mn, mx, mask, w), std::invalid_argument) << mn << "," << mx << "," << mask << "," << w;
  }
  // Mask widths of 32 bits and more only cut where the whole hash is 0.
  BuzhashChunker wide(0, 4, 12, 40, 8);
  const std::string data = random_bytes(64 * KiB, 16);
  MemoryInputStream in(data);
  // No window of this data hashes to 0, so every cut comes from the maximum of 2^12 bytes: 64 KiB
  // / 4096 = 16 chunks.
  EXPECT_EQ(collect(wide.chunkify(in)).metas.size(), 16u);
}

// ---------------------------------------------------------------------------
// Fixed chunker
// ---------------------------------------------------------------------------

TEST(ChunkerFixed, BlocksAfterAnOptionalHeader) {
  struct Case {
    std::size_t input_size, block, header;
    std::vector<std::size_t> sizes;
  };
  // Blocks are counted from the end of the header: 9000 bytes with a header of 123 give 123, 4096,
  // 4096 and the 685 left after 8315. An input shorter than the header is one chunk. When the
  // input ends on a border, as with 8192 or 123 bytes, no empty chunk follows.
  const std::vector<Case> cases = {
      {6 * 1500, 4096, 0, {4096, 4096, 808}},
      {6 * 1500, 4096, 123, {123, 4096, 4096, 685}},
      {8192, 4096, 0, {4096, 4096}},
      {100, 4096, 0, {100}},
      {100, 4096, 123, {100}},
      {123, 4096, 123, {123}},
      {124, 4096, 123, {123, 1}},
      {10, 3, 0, {3, 3, 3, 1}},
  };
  for (const auto& c : cases) {
    const std::string data = random_bytes(c.input_size, c.input_size);
    FixedChunker chunker(c.block, c.header);
    MemoryInputStream in(data);
    const Collected got = collect(chunker.chunkify(in));
    EXPECT_EQ(got.sizes(), c.sizes) << c.input_size << "/" << c.block << "/" << c.header;
    EXPECT_TRUE(got.joined == data);
  }
}

TEST(ChunkerFixed, RangeListsEmitRangesInOrderWithoutReadingHoles) {
  // Bytes of the holes are 'H' in the input: were they read, they would
  // show up in the reconstruction.
  const std::string d1 = random_bytes(123, 1), d2 = random_bytes(4096, 2), d3 = random_bytes(10000, 3);
  // The parts start at 0, 123, 4219, 8315 and 12411, and the input ends at 22411. The range lists
  // below use these offsets, so changing a length here means changing them too.
  const std::string input = d1 + std::string(4096, 'H') + d2 + std::string(4096, 'H') + d3;
  struct Case {
    const char* name;
    std::size_t block, header;
    FileMap map;
    std::vector<std::pair<int, std::size_t>> chunks;  // allocation, size
    std::string expected;
  };
  const std::string zeros4096(4096, '\0');
  // Each range is cut into blocks by itself: a hole of 8192 with blocks of 4000 gives 4000, 4000
  // and 192. A data range stops at the end of the input, so 20000 bytes from 12411 on yield only
  // 10000. A hole beyond the end stays whole, as it needs no reading. The header of 123 equals the
  // first range and changes nothing, while a header of 7 splits a range of 10 into 7 and 3.
  const std::vector<Case> cases = {
      {"example",
       4096,
       0,
       {{0, 123, true}, {123, 4096, false}, {4219, 4096, true}, {8315, 4096, false}},
       {{CH_DATA, 123}, {CH_HOLE, 4096}, {CH_DATA, 4096}, {CH_HOLE, 4096}},
       d1 + zeros4096 + d2 + zeros4096},
      {"example with header",
       4096,
       123,
       {{0, 123, true}, {123, 4096, false}, {4219, 4096, true}, {8315, 4096, false}},
       {{CH_DATA, 123}, {CH_HOLE, 4096}, {CH_DATA, 4096}, {CH_HOLE, 4096}},
       d1 + zeros4096 + d2 + zeros4096},
      {"unlisted bytes are skipped",
       4096,
       0,
       {{4219, 4096, true}, {12411, 100, true}},
       {{CH_DATA, 4096}, {CH_DATA, 100}},
       d2 + d3.substr(0, 100)},
      {"a long hole in blocks, data beyond the end cut at the end",
       4000,
       0,
       {{123, 8192, false}, {12411, 20000, true}},
       {{CH_HOLE, 4000}, {CH_HOLE, 4000}, {CH_HOLE, 192}, {CH_DATA, 4000}, {CH_DATA, 4000}, {CH_DATA, 2000}},
       std::string(8192, '\0') + d3},
      {"ranges after the end: data gives nothing, holes are kept",
       4096,
       0,
       {{12411, 10000, true}, {30000, 50, true}, {40000, 60, false}},
       {{CH_DATA, 4096}, {CH_DATA, 4096}, {CH_DATA, 1808}, {CH_HOLE, 60}},
       d3 + std::string(60, '\0')},
      {"empty list", 4096, 0, {}, {}, ""},
      {"empty ranges are ignored", 4096, 7, {{0, 0, true}, {0, 0, false}, {0, 10, true}}, {{CH_DATA, 7}, {CH_DATA, 3}},
       d1.substr(0, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedChunker chunker(c.block, c.header);
    // Reads return 1 to 1000 bytes, so a block of 4096 has to be gathered from several of them.
    PatternStream in(input, 1000);
    const Collected got = collect(chunker.chunkify(in, c.map));
    std::vector<std::pair<int, std::size_t>> chunks;
    for (const auto& m : got.metas) chunks.emplace_back(m.allocation, m.size);
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_TRUE(got.joined == c.expected);
    for (const auto& r : c.map) {
      if (!r.is_data) {
        for (const auto& [a, b] : in.read_ranges) {
          // Two half-open ranges share a byte when each starts before the other ends. An empty
          // hole at offset 0 meets no read, since no offset is below 0.
          EXPECT_FALSE(a < r.offset + r.length && r.offset < b);
        }
      }
    }
  }
}

TEST(ChunkerFixed, RangeListGoingBackNeedsASeekableInput) {
  const std::string input = random_bytes(10000, 4);
  const FileMap back = {{5000, 100, true}, {0, 100, true}};
  FixedChunker chunker(4096);
  MemoryInputStream in(input);
  ChunkSequence seq = chunker.chunkify(in, back);
  // The first range is reached by skipping forward. The second starts at 0, behind the position of
  // 5100 reached by then, and a stream cannot go back, so the error comes only at the second call.
  ASSERT_TRUE(seq.next().has_value());
  EXPECT_THROW(seq.next(), std::invalid_argument);

  TempDir dir;
  Fd fd(::open((dir / "f").c_str(), O_RDWR | O_CREAT, 0600));
  write_at(fd.fd, input, 0);
  ASSERT_EQ(::lseek(fd.fd, 0, SEEK_SET), 0);
  // A descriptor can seek, so the ranges come out in the order of the list and not by offset.
  const Collected got = collect(chunker.chunkify(fd.fd, back));
  EXPECT_TRUE(got.joined == input.substr(5000, 100) + input.substr(0, 100));
}

TEST(ChunkerFixed, RejectsUnworkableSizes) {
  EXPECT_THROW(FixedChunker(0), std::invalid_argument);
  EXPECT_THROW(FixedChunker(MAX_DATA_SIZE + 1), std::invalid_argument);
  EXPECT_THROW(FixedChunker(4096, MAX_DATA_SIZE + 1), std::invalid_argument);
  // A chunk beyond MAX_CHUNK_SIZE might not fit into an object once compressed.
  EXPECT_THROW(FixedChunker(MAX_CHUNK_SIZE + 1), std::invalid_argument);
  EXPECT_THROW(FixedChunker(4096, MAX_CHUNK_SIZE + 1), std::invalid_argument);
  // normalize_chunker_params still accepts this size in a stored record, so old parameters can be
  // read; building a chunker from them is refused.
  EXPECT_THROW(get_chunker(ChunkerParams::fixed(MAX_DATA_SIZE)), std::invalid_argument);
  // The limit itself is allowed, for the block and the header alike.
  EXPECT_NO_THROW(FixedChunker(MAX_CHUNK_SIZE, MAX_CHUNK_SIZE));
}

// ---------------------------------------------------------------------------
// Sparse files
// ---------------------------------------------------------------------------

class ChunkerSparse : public ::testing::Test {
 protected:
  // [data 0..1 MiB) [hole 1..5 MiB) [data 5..6 MiB) [hole 6..8 MiB)
  void make_sparse_file() {
    Fd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    a_ = random_bytes(MiB, 31);
    b_ = random_bytes(MiB, 32);
    write_at(fd.fd, a_, 0);
    // Writing at 5 MiB while the file ends at 1 MiB leaves the first hole, and the ftruncate to 8
    // MiB adds the second without writing. The fsync has the data written out before anyone asks
    // for the layout, as a file system may put off allocating blocks.
    write_at(fd.fd, b_, 5 * MiB);
    ASSERT_EQ(::ftruncate(fd.fd, 8 * MiB), 0);
    ASSERT_EQ(::fsync(fd.fd), 0);
    expected_ = a_ + std::string(4 * MiB, '\0') + b_ + std::string(2 * MiB, '\0');
  }
  // Whether the file system reports the hole of the file made above.
  bool holes_supported() {
    Fd fd(::open(path_.c_str(), O_RDONLY));
    const std::optional<FileMap> map = sparse_map(fd.fd);
    // A file system that does not track holes reports the file as one data range, so a second
    // range shows that holes are seen. No map at all also counts as no support.
    return map && map->size() > 1;
  }

  TempDir dir_;
  // Built from dir_, which must therefore stay declared before it: members are initialised in the
  // order of their declaration.
  std::string path_ = dir_ / "sparse";
  std::string a_, b_, expected_;
};

TEST_F(ChunkerSparse, MapOfAFileWithHoles) {
  make_sparse_file();
  if (!holes_supported()) GTEST_SKIP() << "the file system does not report holes";
  Fd fd(::open(path_.c_str(), O_RDONLY));
  const FileMap expected = {{0, MiB, true}, {MiB, 4 * MiB, false}, {5 * MiB, MiB, true}, {6 * MiB, 2 * MiB, false}};
  EXPECT_EQ(sparse_map(fd.fd), expected);
  // An empty file has no ranges; a pipe cannot tell.
  Fd empty(::open((dir_ / "empty").c_str(), O_RDWR | O_CREAT, 0600));
  EXPECT_EQ(sparse_map(empty.fd), FileMap{});
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(sparse_map(pipe_fds[0]).has_value());
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(ChunkerSparse, HolesAreEmittedWithoutReadingThem) {
  make_sparse_file();
  if (!holes_supported()) GTEST_SKIP() << "the file system does not report holes";
  ReadLogFs fs;
  platform::ScopedFileSystem scope(fs);
  FixedChunker chunker(MiB, 0, true);
  Fd fd(::open(path_.c_str(), O_RDONLY));
  const Collected got = collect(chunker.chunkify(fd.fd));
  EXPECT_TRUE(got.joined == expected_);
  // The ranges all lie on 1 MiB borders, so with blocks of that size the hole from 1 to 5 MiB
  // gives four chunks and the one from 6 to 8 MiB gives two.
  EXPECT_EQ(got.allocations(), (std::vector<int>{CH_DATA, CH_HOLE, CH_HOLE, CH_HOLE, CH_HOLE, CH_DATA, CH_HOLE, CH_HOLE}));
  for (const auto& m : got.metas) EXPECT_EQ(m.size, MiB);
  EXPECT_FALSE(overlaps(fs.reads, MiB, 5 * MiB));
  EXPECT_FALSE(overlaps(fs.reads, 6 * MiB, 8 * MiB));
  // Without `sparse` the holes are read and come out as all-zero blocks.
  FixedChunker dense(MiB, 0, false);
  Fd fd2(::open(path_.c_str(), O_RDONLY));
  fs.reads.clear();
  const Collected read_all = collect(dense.chunkify(fd2.fd));
  EXPECT_TRUE(read_all.joined == expected_);
  EXPECT_EQ(read_all.allocations(),
            (std::vector<int>{CH_DATA, CH_ALLOC, CH_ALLOC, CH_ALLOC, CH_ALLOC, CH_DATA, CH_ALLOC, CH_ALLOC}));
  // Shows that the log does catch reads inside a hole; without this, the checks for no overlap
  // above could pass just because nothing was logged.
  EXPECT_TRUE(overlaps(fs.reads, MiB, 5 * MiB));
}

TEST_F(ChunkerSparse, FilesMadeWithTruncateAndPunchedHoles) {
  struct Case {
    const char* name;
    std::function<void(int fd)> make;
  };
  const std::vector<Case> cases = {
      {"one large hole", [](int fd) { ASSERT_EQ(::ftruncate(fd, 50 * MiB + 3), 0); }},
      {"data at the end only",
       [](int fd) {
         // The file is first extended to 3 MiB without data, then four bytes are added at its end,
         // so it starts with a hole.
         ASSERT_EQ(::ftruncate(fd, 3 * MiB), 0);
         write_at(fd, "tail", 3 * MiB);
       }},
      {"punched hole",
       [](int fd) {
         write_at(fd, random_bytes(4 * MiB, 40), 0);
         // Gives back the blocks from 1 to 3 MiB. FALLOC_FL_PUNCH_HOLE is only accepted together
         // with FALLOC_FL_KEEP_SIZE, and the file stays 4 MiB long.
         ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, MiB, 2 * MiB), 0);
       }},
      {"preallocated range",
       [](int fd) {
         write_at(fd, "head", 0);
         // Reserves blocks that were never written and read as zeros. File systems differ on
         // whether they report such a range as data or as a hole, so the test takes the map as it
         // comes instead of expecting a certain one.
         ASSERT_EQ(::fallocate(fd, 0, 64 * KiB, 2 * MiB), 0);
         write_at(fd, "tail", 3 * MiB);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Fd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
      c.make(fd.fd);
      ASSERT_EQ(::fsync(fd.fd), 0);
    }
    // Read in full before the logging file system is in place, as the reference for the rebuilt
    // content.
    const std::string content = read_file(path_);
    ReadLogFs fs;
    platform::ScopedFileSystem scope(fs);
    Fd fd(::open(path_.c_str(), O_RDONLY));
    const std::optional<FileMap> map = sparse_map(fd.fd);
    ASSERT_TRUE(map.has_value());
    // Asking for the map may move the offset, and chunkify() starts wherever the descriptor
    // stands.
    ASSERT_EQ(::lseek(fd.fd, 0, SEEK_SET), 0);
    FixedChunker chunker(MiB, 4096, true);
    fs.reads.clear();
    const Collected got = collect(chunker.chunkify(fd.fd));
    EXPECT_TRUE(got.joined == content);
    for (const auto& m : got.metas) EXPECT_LE(m.size, MiB);
    // Judged by the holes the file system really reported, so the test also holds where none are:
    // the loop then has nothing to check.
    for (const auto& r : *map) {
      if (!r.is_data) {
        EXPECT_FALSE(overlaps(fs.reads, r.offset, r.offset + r.length)) << r.offset << "+" << r.length;
      }
    }
  }
}

TEST_F(ChunkerSparse, FileShrinkingWhileReadIsNotExtended) {
  make_sparse_file();
  if (!holes_supported()) GTEST_SKIP() << "the file system does not report holes";
  ReadLogFs fs;
  // Runs after the first read that returned bytes. The file drops from 8 to 2 MiB while the hole
  // from 1 to 5 MiB is still to be emitted.
  fs.after_read = [this] { ASSERT_EQ(::truncate(path_.c_str(), 2 * MiB), 0); };
  platform::ScopedFileSystem scope(fs);
  FixedChunker chunker(MiB, 0, true);
  Fd fd(::open(path_.c_str(), O_RDONLY));
  const Collected got = collect(chunker.chunkify(fd.fd));
  // The first MiB as read, the hole up to the new end, nothing more.
  EXPECT_EQ(got.sizes(), (std::vector<std::size_t>{MiB, MiB}));
  // Of the 4 MiB hole only the part up to the new end is left, from 1 to 2 MiB. The data that
  // stood at 5 MiB is gone and must not come back as zeros.
  EXPECT_TRUE(got.joined == a_ + std::string(MiB, '\0'));
}

TEST_F(ChunkerSparse, FileGrowingWhileReadIsReadToItsEnd) {
  {
    Fd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    a_ = random_bytes(MiB, 33);
    write_at(fd.fd, a_, 0);
  }
  ReadLogFs fs;
  fs.after_read = [this] {
    // Uses a descriptor of its own, so the offset of the one being read does not move.
    Fd fd(::open(path_.c_str(), O_WRONLY | O_APPEND));
    ASSERT_EQ(::write(fd.fd, "appended", 8), 8);
  };
  platform::ScopedFileSystem scope(fs);
  FixedChunker chunker(512 * KiB, 0, true);
  Fd fd(::open(path_.c_str(), O_RDONLY));
  const Collected got = collect(chunker.chunkify(fd.fd));
  // Only the content is checked: the 8 bytes added during the run must follow the original 1 MiB,
  // although they were not there when the sequence began.
  EXPECT_TRUE(got.joined == a_ + "appended");
}

TEST_F(ChunkerSparse, PipesAndStreamsAreReadAsData) {
  const std::string data = random_bytes(40000, 50) + std::string(20000, '\0');
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The 60000 bytes stay below 64 KiB, the default capacity of a pipe on Linux, so the write
  // finishes with no reader; a larger input would block the test here. The write end is then
  // closed before reading, or the reader would wait for more instead of seeing the end.
  ASSERT_EQ(::write(pipe_fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(pipe_fds[1]);
  FixedChunker chunker(4096, 0, true);
  const Collected got = collect(chunker.chunkify(pipe_fds[0]));
  ::close(pipe_fds[0]);
  EXPECT_TRUE(got.joined == data);
  MemoryInputStream in(data);
  EXPECT_TRUE(collect(chunker.chunkify(in)).joined == data);
  // A range list on a pipe skips forward by reading.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::write(pipe_fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(pipe_fds[1]);
  // Passes over 100 bytes, then over the 38850 from 150 to 39000. The second range runs from
  // random bytes into the zeros that start at 40000.
  const Collected ranged = collect(chunker.chunkify(pipe_fds[0], FileMap{{100, 50, true}, {39000, 2000, true}}));
  ::close(pipe_fds[0]);
  EXPECT_TRUE(ranged.joined == data.substr(100, 50) + data.substr(39000, 2000));
}

TEST_F(ChunkerSparse, FilesReportingNoSizeAreReadAsData) {
  // Like many procfs and sysfs files, this one has a size of 0 but contents.
  const std::string content = read_file("/proc/self/cmdline");
  ASSERT_FALSE(content.empty());
  Fd fd(::open("/proc/self/cmdline", O_RDONLY));
  struct stat st {};
  ASSERT_EQ(::fstat(fd.fd, &st), 0);
  // Confirms the condition the test depends on. A chunker that took the size of 0 at its word
  // would return no chunk at all.
  ASSERT_EQ(st.st_size, 0);
  FixedChunker chunker(4096, 0, true);
  EXPECT_EQ(collect(chunker.chunkify(fd.fd)).joined, content);
}

TEST_F(ChunkerSparse, BuzhashIgnoresSparse) {
  make_sparse_file();
  auto chunker = get_chunker(ChunkerParams::buzhash(16, 20, 18, 4095), 3, true);
  Fd fd(::open(path_.c_str(), O_RDONLY));
  const Collected got = collect(chunker->chunkify(fd.fd));
  EXPECT_TRUE(got.joined == expected_);
  // The holes are read like any other bytes, so their zeros may be reported as CH_ALLOC but not as
  // CH_HOLE, although sparse was asked for.
  for (const auto& m : got.metas) EXPECT_NE(m.allocation, CH_HOLE);
}

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------

class ChunkerParamsTest : public ::testing::Test {
 protected:
  // Has to be called once for each case: text left over from one case would be counted as a
  // warning of the next.
  std::string take_log() { return log_.new_text(); }
  test::LogCapture log_;
};

TEST_F(ChunkerParamsTest, ParsesAcceptedForms) {
  struct Case {
    const char* text;
    ChunkerParams expected;
    const char* warnings;
  };
  // A warning does not refuse the value: "fixed,32" is reported and still returned as a block size
  // of 32. Two broken rules give two lines in a fixed order, as with 5,20,21, where the mask is
  // above the maximum and the minimum is below 6. Equal values are fine, as in 6,23,23.
  const std::vector<Case> cases = {
      {"buzhash,19,23,21,4095", CHUNKER_PARAMS, ""},
      {"19,23,21,4095", CHUNKER_PARAMS, ""},
      {"  BuzHash,19,23,21,4095\n", CHUNKER_PARAMS, ""},
      {"default", CHUNKER_PARAMS, ""},
      {"DEFAULT", CHUNKER_PARAMS, ""},
      {"buzhash,10,23,16,4095", ChunkerParams::buzhash(10, 23, 16, 4095), ""},
      {"buzhash, 10, 23, 16, 48", ChunkerParams::buzhash(10, 23, 16, 48), ""},
      {"fixed,4096", ChunkerParams::fixed(4096, 0), ""},
      {"Fixed,4096,512", ChunkerParams::fixed(4096, 512), ""},
      {"fixed,20971430,20971430", ChunkerParams::fixed(MAX_CHUNK_SIZE, MAX_CHUNK_SIZE), ""},
      {"fixed,64", ChunkerParams::fixed(64), ""},
      {"fixed,32", ChunkerParams::fixed(32), "block_size must not be less than 64 Bytes\n"},
      {"buzhash,20,23,19,4095", ChunkerParams::buzhash(20, 23, 19, 4095),
       "required: chunk_min <= chunk_mask <= chunk_max\n"},
      {"5,23,10,4095", ChunkerParams::buzhash(5, 23, 10, 4095),
       "min. chunk size exponent must not be less than 6 (2^6 = 64B min. chunk size)\n"},
      {"buzhash,5,20,21,4095", ChunkerParams::buzhash(5, 20, 21, 4095),
       "required: chunk_min <= chunk_mask <= chunk_max\n"
       "min. chunk size exponent must not be less than 6 (2^6 = 64B min. chunk size)\n"},
      {"buzhash,6,23,23,4095", ChunkerParams::buzhash(6, 23, 23, 4095), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_chunker_params(c.text), c.expected) << c.text;
    EXPECT_EQ(take_log(), c.warnings) << c.text;
  }
}

TEST_F(ChunkerParamsTest, RejectsWithAMessageOrAsInvalidValue) {
  struct Case {
    const char* text;
    const char* message;  // ArgumentTypeError; nullptr: a plain invalid value
  };
  // The rows below keep pointers into this string, so it has to stay alive and unchanged until the
  // loop has ended.
  const std::string too_big = "block_size and header_size must not exceed 20971430 (the largest chunk one object can hold)";
  const char* max_exp = "max. chunk size exponent must not be more than 23 (2^23 = 8MiB max. chunk size)";
  // A minimum above the maximum is refused, as in 23,10,15, while a mask outside the two is only
  // warned about, as the accepted 20,23,19 shows. The block and header sizes are tried just above
  // the limit, at 20971431; the limit itself is among the accepted forms.
  const std::vector<Case> cases = {
      {"buzhash,10,24,16,4095", max_exp},
      {"10,30,16,4095", max_exp},
      // A minimum above the maximum is no chunk size range at all.
      {"buzhash,23,10,15,4095", "required: chunk_min <= chunk_mask <= chunk_max"},
      {"20,19,19,4095", "required: chunk_min <= chunk_mask <= chunk_max"},
      {"fixed,20971480", too_big.c_str()},
      {"fixed,4096,20971480", too_big.c_str()},
      {"fixed,20971431", too_big.c_str()},
      {"fixed,20971479", too_big.c_str()},
      {"fixed,4096,20971431", too_big.c_str()},
      {"", "invalid chunker params"},
      {"fixed", "invalid chunker params"},
      {"fixed,1,2,3,4", "invalid chunker params"},
      {"default,1", "invalid chunker params"},
      {"foo", "invalid chunker params"},
      {"1,2,3", "invalid chunker params"},
      {"buzhash,19,23,21,4095,1", "invalid chunker params"},
      {"fixed,abc", nullptr},
      {"fixed,4096,", nullptr},
      {"fixed,1,2,3", nullptr},  // four elements are taken as buzhash values
      {"buzhash,19,23,21", nullptr},
      {"19,23,21,x", nullptr},
      {"19,23,21,4095.5", nullptr},
      {"19,23,21,99999999999999999999999", nullptr},
      {"fixed,0", nullptr},
      {"fixed,-1", nullptr},
      {"fixed,4096,-1", nullptr},
      {"-1,23,21,4095", nullptr},
      {"19,23,21,0", nullptr},
  };
  // Two kinds of refusal are told apart: one carries a message for the user, the other only says
  // that the value is invalid. A row fails when it gets the wrong kind, and also when the text is
  // accepted.
  for (const auto& c : cases) {
    try {
      parse_chunker_params(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ArgumentTypeError& e) {
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message) << c.text;
      } else {
        ADD_FAILURE() << "usage message instead of an invalid value for " << c.text << ": " << e.what();
      }
    } catch (const std::invalid_argument&) {
      EXPECT_EQ(c.message, nullptr) << c.text;
    }
    // A refused text must not leave a warning behind as well.
    EXPECT_EQ(take_log(), "") << c.text;
  }
}

TEST(ChunkerParamsEarly, WarningsBeforeLoggingIsSetUpGoToStandardError) {
  // The logging state belongs to the whole process, so tests that ran earlier may have set it up.
  reset_logging_for_tests();
  ::testing::internal::CaptureStderr();
  const ChunkerParams p = parse_chunker_params("fixed,32");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "block_size must not be less than 64 Bytes\n");
  EXPECT_EQ(p, ChunkerParams::fixed(32));
}

TEST(ChunkerParamsStored, RoundTripsAndLegacyForms) {
  using msgpack::Array;
  using msgpack::Value;
  const std::vector<ChunkerParams> params = {CHUNKER_PARAMS, ITEMS_CHUNKER_PARAMS, ChunkerParams::fixed(4096),
                                             ChunkerParams::fixed(MAX_CHUNK_SIZE, 123),
                                             ChunkerParams::buzhash(10, 23, 16, 48)};
  for (const auto& p : params) {
    // Each set of parameters makes three trips: straight through the msgpack value, through packed
    // bytes and back, and through its text form. All three must give an equal object, so a new
    // field has to be added to every form.
    const Value stored(p.to_msgpack());
    EXPECT_EQ(normalize_chunker_params(stored), p) << p.to_string();
    EXPECT_EQ(normalize_chunker_params(msgpack::unpackb(msgpack::packb(stored))), p) << p.to_string();
    EXPECT_EQ(parse_chunker_params(p.to_string()), p) << p.to_string();
  }
  EXPECT_EQ(CHUNKER_PARAMS.to_msgpack(), (Array{"buzhash", 19, 23, 21, 4095}));
  // The header is written even when it is 0. The two-element form further down is still accepted
  // on reading and means the same.
  EXPECT_EQ(ChunkerParams::fixed(4096).to_msgpack(), (Array{"fixed", 4096, 0}));
  EXPECT_EQ(CHUNKER_PARAMS.to_string(), "buzhash,19,23,21,4095");
  EXPECT_EQ(ChunkerParams::fixed(4096, 7).to_string(), "fixed,4096,7");
  EXPECT_EQ(ITEMS_CHUNKER_PARAMS, ChunkerParams::buzhash(15, 19, 17, 4095));
  EXPECT_EQ(ChunkerParams{}, CHUNKER_PARAMS);

  // Records written before the algorithm name existed.
  EXPECT_EQ(normalize_chunker_params(Value(Array{19, 23, 21, 4095})), CHUNKER_PARAMS);
  EXPECT_EQ(normalize_chunker_params(Value(Array{"fixed", 4096})), ChunkerParams::fixed(4096));
  // Archives recorded with blocks up to MAX_DATA_SIZE still read back.
  EXPECT_EQ(normalize_chunker_params(Value(Array{"fixed", MAX_DATA_SIZE, 0})), ChunkerParams::fixed(MAX_DATA_SIZE));

  // Stored records are read strictly: the string "19" is not converted to a number, and neither a
  // missing nor an extra element is tolerated. 2^63 fits an unsigned 64-bit integer but not a
  // signed one.
  const std::vector<Value> bad = {
      Value("buzhash"),
      Value(Array{}),
      Value(Array{"foo", 1, 2}),
      Value(Array{19, 23, 21}),
      Value(Array{"buzhash", 19, 23, 21}),
      Value(Array{"buzhash", 19, 23, 21, 4095, 1}),
      Value(Array{"buzhash", "19", 23, 21, 4095}),
      Value(Array{"buzhash", 19, 25, 21, 4095}),
      Value(Array{"buzhash", 19, 23, 21, 0}),
      Value(Array{"buzhash", -1, 23, 21, 4095}),
      Value(Array{"buzhash", 19, 23, 21, std::uint64_t{1} << 63}),
      Value(Array{"fixed"}),
      Value(Array{"fixed", 0, 0}),
      Value(Array{"fixed", 4096, MAX_DATA_SIZE + 1}),
      Value(Array{"fixed", 4096, 0, 0}),
      Value(Array{1.5, 23, 21, 4095}),
  };
  for (const auto& v : bad) EXPECT_THROW(normalize_chunker_params(v), std::invalid_argument) << v.repr();
}

TEST(ChunkerFactory, BuildsTheNamedAlgorithm) {
  auto buz = get_chunker(ChunkerParams::buzhash(10, 14, 12, 64), 5, true);
  // Only borrowed; buz keeps owning the chunker. A null result means that another type was built.
  auto* b = dynamic_cast<BuzhashChunker*>(buz.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->min_size(), 1024u);
  EXPECT_EQ(b->max_size(), 16384u);
  // The seed reaches the chunker.
  const std::string data = random_bytes(MiB, 60);
  BuzhashChunker direct(5, 10, 14, 12, 64);
  MemoryInputStream in1(data), in2(data);
  // Equal cuts show that seed 5 was passed on, because the cuts depend on the seed.
  EXPECT_EQ(collect(buz->chunkify(in1)).sizes(), collect(direct.chunkify(in2)).sizes());

  auto fixed = get_chunker(ChunkerParams::fixed(4096, 100));
  ASSERT_NE(dynamic_cast<FixedChunker*>(fixed.get()), nullptr);
  const std::string small = random_bytes(5000, 61);
  MemoryInputStream in3(small);
  // 5000 bytes less the header of 100 and one block of 4096 leave 804.
  EXPECT_EQ(collect(fixed->chunkify(in3)).sizes(), (std::vector<std::size_t>{100, 4096, 804}));

  EXPECT_THROW(get_chunker(ChunkerParams::fixed(0)), std::invalid_argument);
  EXPECT_THROW(get_chunker(ChunkerParams::fixed(std::uint64_t{1} << 40)), std::invalid_argument);
  EXPECT_THROW(get_chunker(ChunkerParams::buzhash(10, 30, 12, 64)), std::invalid_argument);
  EXPECT_EQ(chunker_api_version(), "1.4_01");
}

}  // namespace
}  // namespace vorn
