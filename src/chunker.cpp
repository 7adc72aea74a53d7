/*
 * Cuts an input into chunks, either where a rolling hash over the last bytes matches a mask or at
 * fixed sizes with an optional header and holes, and converts the parameters that choose between
 * the two. chunkify() merely notes the input; the first next() of the returned sequence runs
 * start(), and each next() goes through produce() to the algorithm's next_chunk(), which refills
 * one buffer through read_input(). Data chunks are views into that buffer, so they must be used up
 * before the next call, which may move or overwrite the bytes. A chunker serves one input at a
 * time: a later chunkify() ends the earlier sequence.
 */
#include "chunker.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "constants.h"
#include "helpers/errors.h"
#include "logger.h"
#include "platform/fsio.h"

namespace vorn {

namespace {

const LoggerHandle& logger() {
  // Created at the first call, so it does not depend on the order in which static objects of
  // different files are initialised.
  static const LoggerHandle l = create_logger("vorn.chunker");
  return l;
}

// Stands for "until the input ends" as a range length; the end is then found by a read that
// returns nothing.
constexpr std::uint64_t UNBOUNDED = std::numeric_limits<std::uint64_t>::max();

// Shifting a 32-bit value by 32 is undefined in C++, so the count is reduced modulo 32 and a
// remaining 0 returns early: n = 32 gives v unchanged.
inline std::uint32_t rotl32(std::uint32_t v, unsigned n) {
  n &= 31u;
  return n == 0 ? v : (v << n) | (v >> (32u - n));
}

// MurmurHash3's 32-bit finaliser: a cheap bijection with full avalanche.
inline std::uint32_t fmix32(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// True when all `n` bytes at `p` are zero. memcmp against the data itself
// shifted by one byte is vectorised by the C library and stops at the first
// difference, so random data costs next to nothing.
inline bool all_zero(const char* p, std::size_t n) {
  // With p[0] zero, equality of each byte with its successor carries the zero to the end: for n =
  // 4, bytes 0..2 are compared with bytes 1..3. The test for n == 0 must come first, because p[0]
  // does not exist then and n - 1 would wrap around.
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// A block of zeros read from the input becomes CH_ALLOC with its length and no bytes, while ranges
// known to be holes are reported as CH_HOLE by FixedChunker. Other blocks are passed on as a view,
// not copied.
Chunk make_data_chunk(const char* p, std::size_t n) {
  if (all_zero(p, n)) return Chunk{{}, {CH_ALLOC, n}};
  return Chunk{std::string_view(p, n), {CH_DATA, n}};
}

}  // namespace

std::string_view chunker_api_version() { return API_VERSION; }

// ---------------------------------------------------------------------------
// The buzhash table
// ---------------------------------------------------------------------------

// Generated once and fixed. Method (reproduced by the unit tests):
// SplitMix64 with the state 0x766f726e62757a68 ("vornbuzh"); for each bit
// position b = 0..31 in turn, the indices 0..255 are shuffled by
// Fisher-Yates (for i = 255 down to 1: swap index i with index
// next() % (i + 1)), and bit b is set in the entries of the first 128
// shuffled indices. Every bit is therefore set in exactly half of the
// entries, which keeps the hash bits balanced for any window.
const std::uint32_t BUZHASH_TABLE[256] = {
  // clang-format off
    0x91103d7f, 0x0cf9e9fa, 0x5100bac3, 0x51fb9787, 0xe73ede0e, 0xb763e15e, 0xd6c23a88, 0x03cea66c,
    0x18a27b42, 0xae378146, 0x941da015, 0xec819a57, 0x34a79ff8, 0xbd0b622b, 0x5e09d3d3, 0xbe6d9638,
    0xdfad9d3c, 0xafb6207b, 0x0c5092a7, 0xc56363f1, 0x118093d9, 0x7a6fdba4, 0x5cbdefbc, 0xb444af10,
    0x60635cb1, 0x6293f6f2, 0xedeba26b, 0x1e64df29, 0xc77ee168, 0x4254c685, 0xb0b16ee3, 0xde5cd3ac,
    0xe98d0bff, 0x5fcf8384, 0xb1de0f95, 0x16d8fb15, 0x6be2d640, 0x3f8b7889, 0x14741bf3, 0x3a30e81f,
    0xf4920426, 0xab6a95d4, 0xff547f54, 0x0b5ca968, 0x53167cf1, 0x5fa3a21d, 0x2b165c3f, 0x235997e3,
    0x76b99f44, 0x320ac3a5, 0x71d13d7e, 0x76fc9f83, 0x601f2e04, 0xe42389e7, 0x9969f569, 0xa5daf146,
    0xae37b959, 0x36a90899, 0xa19d028b, 0xac355138, 0xbdcf64bd, 0x6718244f, 0xa6e36038, 0xb9ec7cf8,
    0x44bc13fe, 0x7ea7c836, 0xc0405863, 0xb8c861f6, 0x24f495d0, 0x1e71520b, 0xf06fc1b7, 0x4dd9673d,
    0x2b1a4085, 0xca3c32bf, 0xe190825b, 0xf0bd8ee5, 0x9149b86c, 0xf0b14f63, 0x13a6a78f, 0x2b383cf6,
    0x96a48c04, 0x5fc99a94, 0x9e7cdb04, 0x1314319f, 0x1b657d8b, 0x3240cf51, 0x2e381b72, 0x55965c87,
    0x07e27f26, 0xa7800bc3, 0x83ea68f8, 0x47566846, 0xaf46ae14, 0xb80e60d5, 0x5f6595c2, 0x34af4b83,
    0x48d9ed76, 0x251756ae, 0x79696d43, 0x290547ab, 0xbe57fcee, 0xd11e2a02, 0x17ca944a, 0xdae8fd03,
    0x9d0054fd, 0x19ad83de, 0x998d744c, 0x480460ae, 0xa7b410d4, 0xcc1e747d, 0x949d968d, 0xf46ef2c8,
    0xf7e32615, 0x24d1994e, 0x01ccaa39, 0x3c1ede8a, 0xe9d02b01, 0xfbdd241e, 0x5c2fc7f4, 0xf17892b1,
    0x2f4d1c24, 0xaedb43c7, 0x43fc2c99, 0x561f7f5f, 0x18d105fa, 0x2506b10c, 0x7e914290, 0xf2f75999,
    0x53926bb9, 0x6572de9b, 0x88ddcd72, 0xa91beef5, 0x1c077c27, 0xa4c65c87, 0x9a9a573b, 0x8a732779,
    0xa102b442, 0xf0cedc52, 0xced648be, 0x41a2917b, 0xada6ae8c, 0x89786870, 0x84f7b96f, 0x6187af98,
    0x622a7b1f, 0xd4b35dde, 0xa44d962d, 0x1a7ac92b, 0x25cf1664, 0xd120d162, 0xf8b70084, 0x1df70c7f,
    0xc7ff3537, 0x46ad7fb9, 0x71df2e86, 0x3b60a69d, 0xfb697760, 0x5ae600e1, 0x6d8b3041, 0xdb53f85a,
    0xef36c5be, 0x4eb303eb, 0x709309d4, 0x29f39384, 0xc39fea20, 0xe0aa2f8b, 0xd7b9c557, 0xd29dfd45,
    0xdb5c6b42, 0xe9150bda, 0x147a7595, 0x817838bb, 0x380d9c7f, 0x6681de1c, 0x90f729e8, 0x0763a1d4,
    0xe26955c4, 0x5e61caf1, 0x2798c5e2, 0x97a32986, 0x77bfc07b, 0xcd8b32c0, 0x46acfbad, 0x7f6dc501,
    0xcccabc8f, 0xb2cadca4, 0x8be425ca, 0xc8213741, 0x9652c25d, 0x5c0c65a5, 0xcd28fbaf, 0x7c756964,
    0x1974fabb, 0xdc58bcc1, 0xdb69c964, 0x99a60a96, 0x8f382839, 0x5a8181af, 0x1a419e48, 0x4004d911,
    0x2832f91d, 0x6162ed2d, 0x8e26084d, 0xdcb263eb, 0x448620ae, 0xc08ae378, 0x0d73fc46, 0x64459762,
    0xa4e95fdc, 0x69e6d406, 0x5b1dc23d, 0x970454a0, 0x7aa5171f, 0x88eb5c81, 0xc68a2ad6, 0x494ed273,
    0x00ba5741, 0x40ffc672, 0x2cc12c20, 0xab5374bd, 0x029772f9, 0xebb5351e, 0xabf18525, 0x656cc6d2,
    0xcb25420a, 0xf84d2bf7, 0xe78a3869, 0x42467582, 0xf5b12678, 0xa2e9f11e, 0xa19271f8, 0x8a3e4282,
    0x2c3d94fe, 0x1e7c8098, 0xb508a2db, 0x22661721, 0x7e1af1ff, 0xbdce1f08, 0x1b76a828, 0xd711ec48,
    0x0c363cea, 0x417c8f40, 0x5e958215, 0x9a5c8646, 0xa315badb, 0xfbaa32f6, 0x13f019b3, 0x7f0ecf37,
    0x97910036, 0xe3f30428, 0x6a091528, 0xa4cf636b, 0x1b62ab98, 0xc14363f2, 0xa449a6b3, 0x609eaf10,
  // clang-format on
};

// XORs the fixed table with a word derived from the seed and the byte value. The multiplier is odd
// and fmix32() is a bijection, so the 256 words differ from each other under one seed. The + 1
// matters for seed 0 and byte 0: fmix32(0) is 0 and would leave that entry unseeded.
std::uint32_t buzhash_table_entry(std::uint8_t b, std::uint32_t seed) {
  return BUZHASH_TABLE[b] ^ fmix32(seed + 0x9E3779B9u * (static_cast<std::uint32_t>(b) + 1u));
}

namespace {

// Computes all 256 entries up front, so that hashing costs one lookup per byte instead of one
// mixing step.
void seeded_table(std::uint32_t seed, std::uint32_t (&table)[256]) {
  for (unsigned i = 0; i < 256; ++i) table[i] = buzhash_table_entry(static_cast<std::uint8_t>(i), seed);
}

// The byte at index i ends up rotated left by n - 1 - i. For three bytes a, b, c the result is
// rotl(T[a], 2) ^ rotl(T[b], 1) ^ T[c]. The sliding step relies on this: it must know how far the
// oldest byte has been rotated. No bytes give 0.
inline std::uint32_t buzhash_with(const std::uint32_t (&table)[256], const unsigned char* p, std::size_t n) {
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < n; ++i) h = rotl32(h, 1) ^ table[p[i]];
  return h;
}

}  // namespace

// Builds the seeded table on each call, which suits single values; BuzhashChunker keeps its own
// table for whole inputs.
std::uint32_t buzhash(std::string_view data, std::uint32_t seed) {
  std::uint32_t table[256];
  seeded_table(seed, table);
  return buzhash_with(table, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

// Slides the window by one byte without rehashing it. `prev` must be the hash of exactly
// window_len bytes starting with out_byte. Rotating prev by one leaves out_byte's entry rotated by
// window_len in total, so XORing the same value cancels it. With window_len 3, "abc" becomes "bcd"
// by removing rotl(T[a], 3) and adding T[d].
std::uint32_t buzhash_update(std::uint32_t prev, std::uint8_t out_byte, std::uint8_t in_byte, std::size_t window_len,
                             std::uint32_t seed) {
  return rotl32(prev, 1) ^ rotl32(buzhash_table_entry(out_byte, seed), static_cast<unsigned>(window_len % 32)) ^
         buzhash_table_entry(in_byte, seed);
}

// ---------------------------------------------------------------------------
// Inputs
// ---------------------------------------------------------------------------

std::uint64_t InputStream::skip(std::uint64_t n) {
  // Skips by reading and discarding at most 64 KiB at a time: for n = 100000 it asks for 65536
  // and, after a full read, for 34464 bytes. A result below n means that the input ended, which
  // seek_input() reports as false.
  char scratch[65536];
  std::uint64_t done = 0;
  while (done < n) {
    const std::size_t got = read(scratch, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof scratch, n - done)));
    if (got == 0) break;
    done += got;
  }
  return done;
}

// pos_ never passes the size, since each step is limited to what is left, so the subtraction
// cannot wrap. At the end this returns 0, which readers take as the end of the input.
std::size_t MemoryInputStream::read(char* buf, std::size_t n) {
  const std::size_t got = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, got);
  pos_ += got;
  return got;
}

// Moves the position without copying. The minimum is taken in 64 bits before narrowing, so a huge
// n is not cut to a wrong small value.
std::uint64_t MemoryInputStream::skip(std::uint64_t n) {
  const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(n, data_.size() - pos_));
  pos_ += got;
  return got;
}

// Lists the data and holes of a regular file by asking alternately for the next data and the next
// hole. The ranges cover the size seen at the start without gaps. A 12 KiB file whose middle 4 KiB
// block is a hole gives data 0+4096, hole 4096+4096, data 8192+4096. No result means that holes
// cannot be determined; an empty map means size 0. The descriptor's offset is moved and not put
// back, so a caller that wants to read on must restore it.
std::optional<FileMap> sparse_map(int fd) {
  platform::FileSystem& fs = platform::current_fs();
  const struct stat st = fs.fstat(fd);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  FileMap map;
  // Drops empty ranges and joins a range to its predecessor when both are of one kind and touch,
  // so neighbouring entries alternate between data and hole.
  auto add = [&map](std::uint64_t from, std::uint64_t to, bool is_data) {
    if (to <= from) return;
    if (!map.empty() && map.back().is_data == is_data && map.back().offset + map.back().length == from) {
      map.back().length += to - from;
    } else {
      map.push_back(FileRange{from, to - from, is_data});
    }
  };
  std::uint64_t pos = 0;
  while (pos < size) {
    std::uint64_t data_start;
    try {
      data_start = static_cast<std::uint64_t>(fs.lseek(fd, static_cast<off_t>(pos), SEEK_DATA));
    } catch (const SystemError& e) {
      if (e.errnum() == ENXIO) {
        // No data after pos: the rest is a hole (or the file shrank).
        data_start = size;
      } else if (e.errnum() == EINVAL || e.errnum() == EOPNOTSUPP || e.errnum() == ENOTSUP ||
                 e.errnum() == ESPIPE || e.errnum() == ENOSYS) {
        // The descriptor or file system cannot answer the question, which is no failure of the
        // backup source: without a map the input is read as plain data.
        return std::nullopt;
      } else {
        throw;
      }
    }
    // If the file grew after fstat(), the next data can lie beyond the size taken there; the map
    // stays within that size.
    data_start = std::min(data_start, size);
    add(pos, data_start, false);
    if (data_start >= size) break;
    std::uint64_t hole_start;
    try {
      hole_start = static_cast<std::uint64_t>(fs.lseek(fd, static_cast<off_t>(data_start), SEEK_HOLE));
    } catch (const SystemError& e) {
      if (e.errnum() != ENXIO) throw;
      hole_start = size;  // the file shrank meanwhile; the reader will see its end
    }
    // The loop must advance by at least one byte. If the file changed between the two seeks and
    // the hole is reported at data_start itself, pos would otherwise stay put and the loop would
    // not end.
    hole_start = std::min(std::max(hole_start, data_start + 1), size);
    add(data_start, hole_start, true);
    pos = hole_start;
  }
  return map;
}

// ---------------------------------------------------------------------------
// Chunker and ChunkSequence
// ---------------------------------------------------------------------------

std::optional<Chunk> ChunkSequence::next() { return chunker_->produce(generation_); }

Chunker::Chunker() = default;
Chunker::~Chunker() = default;

// Keeps a pointer to the stream, which must therefore outlive the use of the sequence. Nothing is
// read yet.
ChunkSequence Chunker::chunkify(InputStream& stream, std::optional<FileMap> fmap) {
  return begin_input(&stream, -1, std::move(fmap));
}

// The descriptor stays the caller's: it is not closed here and must remain open while chunks are
// drawn. Negative values are refused because -1 marks stream input internally.
ChunkSequence Chunker::chunkify(int fd, std::optional<FileMap> fmap) {
  if (fd < 0) throw std::invalid_argument("chunkify: invalid file descriptor");
  return begin_input(nullptr, fd, std::move(fmap));
}

ChunkSequence Chunker::begin_input(InputStream* stream, int fd, std::optional<FileMap> fmap) {
  // Refused before any member changes, so a sequence already in progress can continue after this
  // error.
  if (fmap && !takes_ranges()) throw std::invalid_argument("this chunker does not take a range list");
  stream_ = stream;
  fd_ = fd;
  // Whether a descriptor can seek is a property of the input, so the answer for the previous one
  // must not be reused.
  fd_seekable_.reset();
  input_pos_ = 0;
  pending_fmap_ = std::move(fmap);
  started_ = false;
  done_ = false;
  failed_ = false;
  // The new number makes produce() reject any earlier sequence, which would otherwise draw chunks
  // from the new input.
  return ChunkSequence(this, ++generation_);
}

// The one path by which chunks leave a chunker. The start is put off until the first chunk is
// asked for, so its errors appear in next() and not in chunkify(). After the end each further call
// returns nothing again. After an exception the sequence stays unusable, because the buffer and
// the input position may have advanced halfway.
std::optional<Chunk> Chunker::produce(std::uint64_t generation) {
  if (generation != generation_) throw std::logic_error("chunk sequence ended by a later chunkify()");
  if (failed_) throw std::logic_error("chunk sequence used after a failure");
  if (done_) return std::nullopt;
  try {
    if (!started_) {
      started_ = true;
      start(std::move(pending_fmap_));
      // A moved-from optional still holds a value, so it is emptied explicitly.
      pending_fmap_.reset();
    }
    std::optional<Chunk> chunk = next_chunk();
    if (!chunk) done_ = true;
    return chunk;
  } catch (...) {
    failed_ = true;
    throw;
  }
}

std::size_t Chunker::read_input(char* buf, std::size_t n) {
  // A request for 0 bytes must not reach the input: callers of the inputs take a result of 0 as
  // the end.
  if (n == 0) return 0;
  const std::size_t got = stream_ ? stream_->read(buf, n) : platform::current_fs().read(fd_, buf, n);
  // A larger count would push the callers' end index past the bytes they have room for.
  if (got > n) throw std::logic_error("input stream returned more bytes than asked for");
  input_pos_ += got;
  return got;
}

// Brings the input to an absolute offset for the next range. A seekable descriptor jumps there,
// even past its end, where the next read returns nothing. Streams and pipes can only go forward by
// discarding bytes; false means that they ended before the offset.
bool Chunker::seek_input(std::uint64_t offset) {
  if (stream_ == nullptr && !fd_seekable_.has_value()) {
    // First seek of this input, before anything was read: learn whether the
    // descriptor can seek and where it stands.
    try {
      input_pos_ = static_cast<std::uint64_t>(platform::current_fs().lseek(fd_, 0, SEEK_CUR));
      fd_seekable_ = true;
    } catch (const SystemError& e) {
      if (e.errnum() != ESPIPE) throw;
      fd_seekable_ = false;
    }
  }
  // Adjoining ranges need no movement, which also lets a pipe work through a list without gaps.
  if (offset == input_pos_) return true;
  if (stream_ == nullptr && *fd_seekable_) {
    platform::current_fs().lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
    input_pos_ = offset;
    return true;
  }
  if (offset < input_pos_) {
    throw std::invalid_argument("range list goes back to an earlier offset on an input that cannot seek");
  }
  const std::uint64_t n = offset - input_pos_;
  std::uint64_t skipped = 0;
  if (stream_) {
    skipped = stream_->skip(n);
    if (skipped > n) throw std::logic_error("input stream skipped more bytes than asked for");
  } else {
    std::unique_ptr<char[]> scratch(new char[65536]);
    while (skipped < n) {
      const std::size_t got =
          platform::current_fs().read(fd_, scratch.get(), static_cast<std::size_t>(std::min<std::uint64_t>(65536, n - skipped)));
      if (got == 0) break;
      skipped += got;
    }
  }
  // Counted even when the skip fell short, so the position stays true for a later range. From
  // position 40 in a pipe of 100 bytes, a seek to 150 skips 60, leaves input_pos_ at 100 and
  // returns false.
  input_pos_ += skipped;
  return skipped == n;
}

// Memory from both malloc and aligned_alloc is released with free, so one deleter fits both
// branches of buffer().
void Chunker::FreeBuffer::operator()(char* p) const noexcept { std::free(p); }

// Returns memory of at least `capacity` bytes, reusing the present block when it is large enough.
// Growing discards the contents and invalidates earlier pointers, so the chunkers call it in
// start(), before anything is buffered.
char* Chunker::buffer(std::size_t capacity) {
  if (buf_capacity_ < capacity) {
    buf_.reset();  // release the old one first: peak memory is the new size
    // Large buffers are aligned to and backed by huge pages where the
    // system offers them: a fresh chunker touches every byte of its
    // buffer once, and with 4 KiB pages that costs thousands of page
    // faults per run (and per start, for the self-check).
    constexpr std::size_t huge = std::size_t{2} << 20;
    void* p = nullptr;
    if (capacity >= huge) {
      // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 5 MiB
      // becomes 6 MiB.
      const std::size_t rounded = (capacity + huge - 1) / huge * huge;
      p = std::aligned_alloc(huge, rounded);
      if (p != nullptr) {
        ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure is harmless
        // Recording the rounded size lets a later, slightly larger request reuse the same block.
        capacity = rounded;
      }
    } else {
      p = std::malloc(capacity);
    }
    if (p == nullptr) throw std::bad_alloc();
    buf_.reset(static_cast<char*>(p));
    buf_capacity_ = capacity;
  }
  return buf_.get();
}

// ---------------------------------------------------------------------------
// BuzhashChunker
// ---------------------------------------------------------------------------

BuzhashChunker::BuzhashChunker(std::uint32_t seed, int chunk_min_exp, int chunk_max_exp, int hash_mask_bits,
                               int hash_window_size)
    : seed_(seed) {
  if (chunk_min_exp < 0) throw std::invalid_argument("buzhash: chunk_min_exp must not be negative");
  if (chunk_max_exp < 0 || chunk_max_exp > 24) throw std::invalid_argument("buzhash: chunk_max_exp must be in 0..24");
  if (hash_mask_bits < 0) throw std::invalid_argument("buzhash: hash_mask_bits must not be negative");
  if (hash_window_size < 1) throw std::invalid_argument("buzhash: hash_window_size must be at least 1");
  // The exponents are turned into byte counts: 19 and 23 give 512 KiB and 8 MiB. A minimum
  // exponent at or above the maximum takes the maximum size, which also keeps an oversized
  // exponent out of the shift.
  max_size_ = std::size_t{1} << chunk_max_exp;
  min_size_ = chunk_min_exp >= chunk_max_exp ? max_size_ : std::size_t{1} << chunk_min_exp;
  window_ = static_cast<std::size_t>(hash_window_size);
  // A position is a cut when all mask bits of the hash are 0; with 21 bits random data matches
  // about once in 2^21 positions. 32 bits need their own case because the shift would be
  // undefined. 0 bits give mask 0, so each chunk ends at the first permitted length.
  mask_ = hash_mask_bits >= 32 ? 0xffffffffu : (std::uint32_t{1} << hash_mask_bits) - 1u;
  seeded_table(seed_, table_);
  const unsigned rot = static_cast<unsigned>(window_ % 32);
  // Entries rotated in advance by the window size, ready to cancel the byte that leaves the
  // window. For a window of 4095 bytes that is a rotation by 4095 % 32 = 31. It saves one rotation
  // per input byte in next_chunk().
  for (unsigned i = 0; i < 256; ++i) table_out_[i] = rotl32(table_[i], rot);
  // Room for a whole maximal chunk plus one large read; reads stay large
  // (up to 4 MiB) while small chunkers keep a small buffer.
  const std::size_t read_size = std::clamp<std::size_t>(max_size_, 64 * 1024, 4 * 1024 * 1024);
  // A maximum of 8 MiB gives a read size of 4 MiB and a buffer of 12 MiB; a maximum of 1 KiB gives
  // 64 KiB plus 1 KiB.
  capacity_ = max_size_ + read_size;
}

BuzhashChunker::~BuzhashChunker() = default;

// Resets what belongs to one input. The buffer is kept between inputs, since buffer() allocates
// only when the present block is too small.
void BuzhashChunker::start(std::optional<FileMap> /*fmap*/) {
  buf_ = buffer(capacity_);
  chunk_begin_ = end_ = 0;
  eof_ = false;
}

// Makes n bytes available from chunk_begin_, or as many as the input still has. n must not exceed
// max_size_, or the bytes might not fit even after moving. The move changes addresses, so callers
// must recompute pointers into the buffer, and a view handed out earlier is no longer valid.
void BuzhashChunker::fill(std::size_t n) {
  if (end_ - chunk_begin_ >= n || eof_) return;
  if (chunk_begin_ + n > capacity_) {
    // Move the partial chunk to the front; it is at most max_size_ bytes, so
    // at least a full read fits behind it.
    std::memmove(buf_, buf_ + chunk_begin_, end_ - chunk_begin_);
    end_ -= chunk_begin_;
    chunk_begin_ = 0;
  }
  while (end_ - chunk_begin_ < n) {
    // Asks for all the free space rather than the missing bytes, to keep the number of reads low.
    // Here end_ lies below chunk_begin_ + n, which fits the buffer, so the request is never for 0
    // bytes and a result of 0 really means the end.
    const std::size_t got = read_input(buf_ + end_, capacity_ - end_);
    if (got == 0) {
      eof_ = true;
      return;
    }
    end_ += got;
  }
}

// Finds the length of the next chunk. The first candidate is the larger of minimum size and
// window; from there the window slides byte by byte until the masked hash is 0, the maximum size
// is reached or the input ends. What remains at the end is returned even if it is shorter than the
// minimum.
std::optional<Chunk> BuzhashChunker::next_chunk() {
  const std::size_t first = std::max(min_size_, window_);  // first length at which a cut may happen
  std::size_t len;
  if (first >= max_size_) {
    // No content-defined cut fits below the maximum.
    fill(max_size_);
    len = std::min(end_ - chunk_begin_, max_size_);
  } else {
    fill(first);
    len = end_ - chunk_begin_;
    // The buffer usually holds more than was asked for; the search starts at exactly `first`. If
    // len is still smaller, the input has ended and the rest is the last chunk.
    if (len > first) len = first;
    if (len == first) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(buf_ + chunk_begin_);
      // Only the window before the candidate cut is hashed, so the skipped bytes have no influence
      // on it. first >= window_ keeps the start inside the chunk. With a minimum of 8 and a window
      // of 3, bytes 5..7 are hashed.
      std::uint32_t h = buzhash_with(table_, p + first - window_, window_);
      const std::uint32_t mask = mask_;
      const std::size_t window = window_;
      // Invariant: h is the hash of the chunk's bytes [len - window, len).
      while ((h & mask) != 0 && len < max_size_) {
        if (chunk_begin_ + len == end_) {
          // More input is fetched only when the search has used up the buffered bytes. len counts
          // from the start of the chunk and survives a move of the data; the pointer p does not
          // and is set again below.
          fill(len + 1);
          if (chunk_begin_ + len == end_) break;  // end of input
          p = reinterpret_cast<const unsigned char*>(buf_ + chunk_begin_);
        }
        // Below this limit neither the end of the buffer nor the maximum size needs checking, so
        // the inner loop tests one bound. len is smaller than it here, so the loop body may run
        // once before the test.
        const std::size_t limit = std::min(end_ - chunk_begin_, max_size_);
        const std::uint32_t* const tin = table_;
        const std::uint32_t* const tout = table_out_;
        std::size_t i = len;
        do {
          // With a window of 3 and i = 5, h covers bytes 2..4; byte 2 leaves, byte 5 enters, and
          // after the increment h covers bytes 3..5 for the length 6.
          h = rotl32(h, 1) ^ tout[p[i - window]] ^ tin[p[i]];
          ++i;
        } while ((h & mask) != 0 && i < limit);
        len = i;
      }
    }
  }
  // Minimum, window and maximum are all at least 1, so a length of 0 occurs only when no input is
  // left.
  if (len == 0) return std::nullopt;
  const char* p = buf_ + chunk_begin_;
  chunk_begin_ += len;
  return make_data_chunk(p, len);
}

// ---------------------------------------------------------------------------
// FixedChunker
// ---------------------------------------------------------------------------

FixedChunker::FixedChunker(std::size_t block_size, std::size_t header_size, bool sparse)
    : block_size_(block_size), header_size_(header_size), sparse_(sparse) {
  // With a block size of 0 next_chunk() would return empty chunks without end.
  if (block_size == 0) throw std::invalid_argument("fixed chunker: block_size must not be 0");
  if (block_size > MAX_CHUNK_SIZE || header_size > MAX_CHUNK_SIZE) {
    throw std::invalid_argument("fixed chunker: block_size and header_size must not exceed MAX_CHUNK_SIZE");
  }
  // Small blocks are cut out of large reads.
  capacity_ = std::max({block_size_, header_size_, std::size_t{2} * 1024 * 1024});
}

FixedChunker::~FixedChunker() = default;

// Chooses where the ranges come from: the caller's list, a map of the file's own holes, or the
// whole input as a single range. Everything after that is the same for all three.
void FixedChunker::start(std::optional<FileMap> fmap) {
  buf_ = buffer(capacity_);
  begin_ = end_ = 0;
  ranges_.clear();
  range_index_ = 0;
  range_open_ = false;
  own_map_ = false;
  whole_input_ = false;
  eof_ = false;
  finished_ = false;
  // One header for the whole input, not one for each range.
  header_pending_ = header_size_ > 0;
  if (fmap) {
    ranges_ = std::move(*fmap);
  } else if (sparse_ && input_fd() >= 0) {
    // Looking for holes moves the file offset; a fallback to plain reading
    // starts where the descriptor stood.
    platform::FileSystem& fs = platform::current_fs();
    std::optional<off_t> where;
    try {
      where = fs.lseek(input_fd(), 0, SEEK_CUR);
    } catch (const SystemError& e) {
      if (e.errnum() != ESPIPE) throw;
    }
    std::optional<FileMap> found = where ? sparse_map(input_fd()) : std::nullopt;
    // A file that reports no size at all may still have contents (procfs,
    // sysfs): read it as plain data rather than store nothing.
    if (found && !found->empty()) {
      ranges_ = std::move(*found);
      // Marks the ranges as describing the file itself, so reaching the end of the file ends the
      // chunking. With a caller's list it merely ends the current range.
      own_map_ = true;
      // Keep reading past the end found now if the file grows meanwhile.
      if (!ranges_.empty() && ranges_.back().is_data) ranges_.back().length = UNBOUNDED - ranges_.back().offset;
    } else {
      // sparse_map() may have moved the offset. Without `where` the descriptor cannot seek and
      // there is nothing to restore.
      if (where) fs.lseek(input_fd(), *where, SEEK_SET);
      whole_input_ = true;
    }
  } else {
    whole_input_ = true;
  }
  if (whole_input_) {
    // The whole input is treated as a data range that is already open, so next_chunk() needs no
    // separate path for it and open_next_range() later finds an empty list.
    range_open_ = true;
    range_is_data_ = true;
    range_left_ = unread_ = UNBOUNDED;
  }
}

// Moves on to the next range that has something to deliver and passes over empty ones. False means
// that no range is left or that the mapped file ends before this one.
bool FixedChunker::open_next_range() {
  while (range_index_ < ranges_.size()) {
    const FileRange r = ranges_[range_index_++];
    if (r.length == 0) continue;
    if (r.is_data) {
      // Nothing of the new range can be in the buffer, because fill() does not read past the range
      // it works on. The end seen in an earlier range is forgotten too, as this one may lie at a
      // lower offset.
      begin_ = end_ = 0;
      eof_ = false;
      if (!seek_input(r.offset)) {
        // The input ends before this range.
        if (own_map_) return false;
        // Only this entry is dropped: a later one in a caller's list may still lie inside the
        // input.
        continue;
      }
      range_is_data_ = true;
      range_left_ = unread_ = r.length;
    } else {
      std::uint64_t length = r.length;
      if (own_map_) {
        // The file may have shrunk since its map was taken: never report
        // holes beyond its current end.
        const auto size = static_cast<std::uint64_t>(platform::current_fs().fstat(input_fd()).st_size);
        if (size <= r.offset) return false;
        // If a hole was mapped from 4096 with length 8192 and the file is now 6000 bytes long,
        // 1904 bytes of hole remain.
        length = std::min(length, size - r.offset);
      }
      range_is_data_ = false;
      range_left_ = length;
    }
    range_open_ = true;
    return true;
  }
  return false;
}

// Buffers up to `want` bytes of the open range. Buffered bytes plus unread_ always equal
// range_left_, so for want <= range_left_ falling short means that the input has ended. `want`
// must fit capacity_, which the constructor sizes for the block and the header.
void FixedChunker::fill(std::size_t want) {
  if (end_ - begin_ >= want || eof_) return;
  if (begin_ + want > capacity_) {
    std::memmove(buf_, buf_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < want && unread_ > 0) {
    // Reads as much as fits, but not beyond the range, since the following bytes may belong to a
    // hole or to another range.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_ - end_, unread_));
    const std::size_t got = read_input(buf_ + end_, n);
    if (got == 0) {
      eof_ = true;
      return;
    }
    end_ += got;
    unread_ -= got;
  }
}

// Delivers the header, then blocks, range by range. The loop repeats only when a range turned out
// to hold no byte, so that no empty chunk is returned.
std::optional<Chunk> FixedChunker::next_chunk() {
  for (;;) {
    if (finished_) return std::nullopt;
    if (!range_open_ && !open_next_range()) {
      finished_ = true;
      return std::nullopt;
    }
    std::size_t want = header_pending_ ? header_size_ : block_size_;
    header_pending_ = false;
    // A chunk does not cross the end of its range: with 4096-byte blocks a range of 10000 bytes
    // gives 4096, 4096 and 1808. A header longer than the first range is cut short in the same
    // way, and its remainder is not made up from the next range.
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, range_left_));
    // Holes are cut to the same sizes as data but without reading; the input is moved when the
    // next data range is opened.
    if (!range_is_data_) {
      range_left_ -= want;
      if (range_left_ == 0) range_open_ = false;
      return Chunk{{}, {CH_HOLE, want}};
    }
    fill(want);
    const std::size_t got = std::min(end_ - begin_, want);
    if (got < want) {
      // The input ended inside this range: the range ends here. Without a
      // range list, or with the file's own map, so does the input.
      range_open_ = false;
      if (whole_input_ || own_map_) finished_ = true;
      if (got == 0) continue;
    } else {
      range_left_ -= got;
      if (range_left_ == 0) range_open_ = false;
    }
    // The view stays valid until the next fill() or the opening of another range; advancing begin_
    // does not touch the bytes.
    const char* p = buf_ + begin_;
    begin_ += got;
    return make_data_chunk(p, got);
  }
}

// ---------------------------------------------------------------------------
// Chunker parameters
// ---------------------------------------------------------------------------

std::string_view algorithm_name(ChunkerAlgorithm algorithm) {
  return algorithm == ChunkerAlgorithm::Fixed ? "fixed" : "buzhash";
}

// The positional list that normalize_chunker_params() reads back: name first, then the values. The
// order is part of the stored form. A header size of 0 is written out as well.
msgpack::Array ChunkerParams::to_msgpack() const {
  if (algorithm == ChunkerAlgorithm::Fixed) return msgpack::Array{"fixed", block_size, header_size};
  return msgpack::Array{"buzhash", chunk_min_exp, chunk_max_exp, hash_mask_bits, hash_window_size};
}

// The comma form that parse_chunker_params() reads, such as "fixed,4096,0" or
// "buzhash,19,23,21,4095".
std::string ChunkerParams::to_string() const {
  if (algorithm == ChunkerAlgorithm::Fixed) {
    return "fixed," + std::to_string(block_size) + "," + std::to_string(header_size);
  }
  return "buzhash," + std::to_string(chunk_min_exp) + "," + std::to_string(chunk_max_exp) + "," +
         std::to_string(hash_mask_bits) + "," + std::to_string(hash_window_size);
}

namespace {

// Independent of the locale and defined for negative char values, for which std::isspace is not.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with optional surrounding white space and sign.
std::int64_t parse_integer(std::string_view text) {
  std::string_view s = strip(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) throw std::invalid_argument("invalid integer: '" + std::string(text) + "'");
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') throw std::invalid_argument("invalid integer: '" + std::string(text) + "'");
    // Tested before multiplying, because signed overflow is undefined. Digits are gathered as a
    // positive number, so the negation at the end cannot overflow; in exchange the most negative
    // 64-bit value is refused as out of range.
    if (v > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
      throw std::invalid_argument("integer out of range: '" + std::string(text) + "'");
    }
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

void warn(const std::string& message) {
  if (logging_is_set_up()) {
    logger().warning(message);
  } else {
    // The command line is parsed before logging is configured: show the
    // warning the way an unconfigured logging system does.
    std::fprintf(stderr, "%s\n", message.c_str());
  }
}

// Keeps empty fields: "a,,b" gives three, and an empty text gives one empty field, so the result
// always has a first element. The fields are views of the argument and must not outlive it.
std::vector<std::string_view> split_commas(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto comma = s.find(',');
    out.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Values no chunker can work with (the constructors would refuse them).
void check_buzhash_values(std::int64_t min_exp, std::int64_t max_exp, std::int64_t mask_bits, std::int64_t window) {
  // The upper bounds on minimum, mask and window make the callers' later casts to int lossless.
  // The maximum exponent has no upper bound here; both callers check it directly afterwards with
  // their own limit.
  if (min_exp < 0 || max_exp < 0 || mask_bits < 0 || window < 1 || min_exp > 64 || mask_bits > 64 ||
      window > std::numeric_limits<int>::max()) {
    throw std::invalid_argument("chunker params out of range");
  }
}

std::string too_large_blocks_message() {
  return "block_size and header_size must not exceed " + std::to_string(MAX_CHUNK_SIZE) +
         " (the largest chunk one object can hold)";
}

}  // namespace

// Reads what a user typed: "default", "fixed,BLOCK[,HEADER]", "buzhash" with four numbers, or the
// four numbers alone. Case and outer white space do not matter. Malformed numbers throw
// std::invalid_argument, while unknown forms and broken size rules throw ArgumentTypeError.
ChunkerParams parse_chunker_params(std::string_view text) {
  const std::vector<std::string_view> params = split_commas(strip(text));
  const std::size_t count = params.size();
  const std::string algo = lower(params[0]);
  if (algo == "fixed" && (count == 2 || count == 3)) {
    const std::int64_t block_size = parse_integer(params[1]);
    const std::int64_t header_size = count == 3 ? parse_integer(params[2]) : 0;
    if (block_size < 1 || header_size < 0) throw std::invalid_argument("chunker params out of range");
    // A chunk must leave room for the compression header and the envelope,
    // or its object could not be stored (random data does not shrink).
    if (static_cast<std::uint64_t>(block_size) > MAX_CHUNK_SIZE ||
        static_cast<std::uint64_t>(header_size) > MAX_CHUNK_SIZE) {
      throw ArgumentTypeError(too_large_blocks_message());
    }
    if (block_size < 64) warn("block_size must not be less than 64 Bytes");
    return ChunkerParams::fixed(static_cast<std::uint64_t>(block_size), static_cast<std::uint64_t>(header_size));
  }
  if (algo == "default" && count == 1) return CHUNKER_PARAMS;
  if ((algo == "buzhash" && count == 5) || count == 4) {
    // Counting from the end serves both forms: the minimum is field 1 of five or field 0 of four.
    // A text such as "fixed,1,2,3" also arrives here and fails because "fixed" is not a number.
    const std::int64_t min_exp = parse_integer(params[count - 4]);
    const std::int64_t max_exp = parse_integer(params[count - 3]);
    const std::int64_t mask_bits = parse_integer(params[count - 2]);
    const std::int64_t window = parse_integer(params[count - 1]);
    check_buzhash_values(min_exp, max_exp, mask_bits, window);
    // Stricter than normalize_chunker_params() and the BuzhashChunker constructor, which accept
    // 24, so stored parameters may be larger than what can be typed.
    if (max_exp > 23) throw ArgumentTypeError("max. chunk size exponent must not be more than 23 (2^23 = 8MiB max. chunk size)");
    // A minimum above the maximum describes no chunk size at all: refused.
    // A mask outside the two only makes the cut points degenerate (every
    // chunk at the minimum or the maximum size): accepted with a warning.
    if (min_exp > max_exp) throw ArgumentTypeError("required: chunk_min <= chunk_mask <= chunk_max");
    if (!(min_exp <= mask_bits && mask_bits <= max_exp)) warn("required: chunk_min <= chunk_mask <= chunk_max");
    if (min_exp < 6) warn("min. chunk size exponent must not be less than 6 (2^6 = 64B min. chunk size)");
    return ChunkerParams::buzhash(static_cast<int>(min_exp), static_cast<int>(max_exp), static_cast<int>(mask_bits),
                                  static_cast<int>(window));
  }
  throw ArgumentTypeError("invalid chunker params");
}

// Turns a stored list back into parameters. The content is checked item by item before use, and
// each refusal is a std::invalid_argument that shows the stored value.
ChunkerParams normalize_chunker_params(const msgpack::Value& stored) {
  auto fail = [&stored](const std::string& why) -> std::invalid_argument {
    return std::invalid_argument("invalid chunker params " + stored.repr() + ": " + why);
  };
  if (!stored.is_array()) throw fail("not a list");
  msgpack::Array params = stored.as_array();
  // Four values starting with a number are buzhash parameters without a name: [19, 23, 21, 4095]
  // is handled as ["buzhash", 19, 23, 21, 4095].
  if (params.size() == 4 && params[0].is_int()) params.insert(params.begin(), msgpack::Value("buzhash"));
  if (params.empty() || !params[0].is_bytes()) throw fail("no algorithm name");
  const std::string& algo = params[0].as_bytes();
  std::vector<std::int64_t> values;
  for (std::size_t i = 1; i < params.size(); ++i) {
    if (!params[i].is_int()) throw fail("not a number");
    try {
      // An integer that as_int() cannot deliver is reported like the other bad values, so callers
      // need not handle a msgpack exception.
      values.push_back(params[i].as_int());
    } catch (const msgpack::TypeError&) {
      throw fail("number out of range");
    }
  }
  if (algo == "buzhash") {
    if (values.size() != 4) throw fail("buzhash takes 4 values");
    check_buzhash_values(values[0], values[1], values[2], values[3]);
    if (values[1] > 24) throw fail("maximum chunk size exponent above 24");
    return ChunkerParams::buzhash(static_cast<int>(values[0]), static_cast<int>(values[1]),
                                  static_cast<int>(values[2]), static_cast<int>(values[3]));
  }
  if (algo == "fixed") {
    if (values.empty() || values.size() > 2) throw fail("fixed takes 1 or 2 values");
    const std::int64_t header = values.size() == 2 ? values[1] : 0;
    // The signs are tested before the casts, since a negative value would turn into a huge
    // unsigned one. get_chunker() applies its own limit, MAX_CHUNK_SIZE, when a chunker is built.
    if (values[0] < 1 || header < 0 || static_cast<std::uint64_t>(values[0]) > MAX_DATA_SIZE ||
        static_cast<std::uint64_t>(header) > MAX_DATA_SIZE) {
      throw fail("sizes out of range");
    }
    return ChunkerParams::fixed(static_cast<std::uint64_t>(values[0]), static_cast<std::uint64_t>(header));
  }
  throw fail("unsupported chunker algorithm");
}

// The seed affects buzhash only and `sparse` affects fixed only; the other algorithm ignores the
// argument.
std::unique_ptr<Chunker> get_chunker(const ChunkerParams& params, std::uint32_t seed, bool sparse) {
  if (params.algorithm == ChunkerAlgorithm::Fixed) {
    // Compared in the parameters' own type, before the casts to size_t below could shorten a
    // value.
    if (params.block_size > MAX_CHUNK_SIZE || params.header_size > MAX_CHUNK_SIZE) {
      throw std::invalid_argument("fixed chunker: block_size and header_size must not exceed MAX_CHUNK_SIZE");
    }
    return std::make_unique<FixedChunker>(static_cast<std::size_t>(params.block_size),
                                          static_cast<std::size_t>(params.header_size), sparse);
  }
  return std::make_unique<BuzhashChunker>(seed, params.chunk_min_exp, params.chunk_max_exp, params.hash_mask_bits,
                                          params.hash_window_size);
}

// ---------------------------------------------------------------------------
// Reference values of the start-up self-check
// ---------------------------------------------------------------------------

const std::vector<ChunkerReferenceCase>& chunker_reference_cases() {
  // The numbers stand in the order of the BuzhashChunker constructor: seed, minimum, maximum, mask
  // bits, window. The pieces of each case join to the same 36 bytes. In the case 2, 2, 23, 2, 2
  // the minimum is 4, yet the last piece "az" has 2 bytes because the input ends there. A change
  // to the table, the seeding or the cut rule moves cut points and shows up here.
  static const std::vector<ChunkerReferenceCase> cases = {
      {0, 1, 23, 2, 2, {"foobarboobazfoobarboobazfoobarboobaz"}},
      {1, 1, 23, 2, 2, {"foo", "barbo", "ob", "azfoo", "barbo", "ob", "azfoo", "barbo", "ob", "az"}},
      {2, 1, 23, 2, 2, {"foob", "arboob", "az", "foob", "arboob", "az", "foob", "arboob", "az"}},
      {0, 2, 23, 2, 2, {"foobarboobazfoobarboobazfoobarboobaz"}},
      {1, 2, 23, 2, 2, {"foob", "arbo", "obazfoo", "barbo", "obazfoo", "barbo", "obaz"}},
      {2, 2, 23, 2, 2, {"foob", "arboob", "azfoob", "arboob", "azfoob", "arboob", "az"}},
      {0, 3, 23, 2, 3, {"foobarboobaz", "foobarboobaz", "foobarboobaz"}},
      {1, 3, 23, 2, 3, {"foobarboob", "azfoobar", "boobazfoob", "arboobaz"}},
      {2, 3, 23, 2, 3, {"foobarboobazfoobarboobazfoobarboobaz"}},
  };
  return cases;
}

const std::vector<BuzhashReferenceValue>& buzhash_reference_values() {
  // The first two entries differ only in the seed. The third text has 52 bytes, more than the 32
  // bits of the hash, so it also covers rotations that wrap around.
  static const std::vector<BuzhashReferenceValue> values = {
      {"abcdefghijklmnop", 0, 0xa121e762u},
      {"abcdefghijklmnop", 1, 0xf16f7994u},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz", 0, 0xb16001d5u},
  };
  return values;
}

}  // namespace vorn
