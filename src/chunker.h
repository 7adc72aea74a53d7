// The chunker: cuts a byte stream or an open file into the pieces that are
// hashed, deduplicated and stored one by one.
//
// Two algorithms exist:
//  - "buzhash": content-defined chunking with a rolling hash, so that an
//    insertion or deletion in a file only changes the chunks around it;
//  - "fixed": blocks of a fixed size after an optional header chunk, for
//    files that are changed in place (disk images), optionally skipping the
//    holes of sparse files without reading them.
//
// What callers rely on (and the tests pin down):
//  - Concatenating the data of all chunks (a run of meta.size zero bytes for
//    CH_ALLOC and CH_HOLE chunks) reproduces the input exactly; an empty
//    input gives no chunk at all.
//  - Short reads do not end the input; only a read that returns nothing does.
//  - The same input, parameters and seed always give the same cut points.
//  - A data chunk whose bytes are all zero is reported as CH_ALLOC (without
//    data), so that callers can hash each length of zeros only once.
//
// Usage:
//   auto chunker = get_chunker(params, key.chunk_seed(), sparse);
//   for (const Chunk& chunk : chunker->chunkify(fd)) { ... }
//
// A chunker is built once per backup and reused for every file: its read
// buffer is allocated on first use and kept, and chunk data is handed out as
// views into that buffer (no copy per chunk). Consequently one chunker runs
// one chunk sequence at a time.
//
// Errors: reading failures of a file descriptor are thrown as SystemError
// (an OsError carrying errno; the caller maps it to a backup error); an
// InputStream throws whatever its read() throws. Invalid parameters are
// std::invalid_argument. Single-threaded, like the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/msgpack.h"

namespace vorn {

// Interface version of this component, compared by the start-up checks.
std::string_view chunker_api_version();

// ---------------------------------------------------------------------------
// Chunks
// ---------------------------------------------------------------------------

// Allocation kinds of a chunk.
inline constexpr int CH_DATA = 0;   // data was read; Chunk::data holds meta.size bytes
inline constexpr int CH_ALLOC = 1;  // an all-zero range, reported without data
inline constexpr int CH_HOLE = 2;   // a hole of a sparse file, not read, no data

struct ChunkMeta {
  int allocation = CH_DATA;
  std::size_t size = 0;
};

// One piece of the input.
//
// `data` is set for CH_DATA chunks only (empty otherwise). It is a view into
// the chunker's buffer, valid until the next chunk is requested from the
// same sequence, a new sequence is started on the chunker, or the chunker is
// destroyed; copy it to keep it longer. A source that hands out chunks it
// owns may set `keep`, which owns the bytes `data` views: holding a copy of
// `keep` keeps them valid (and unchanged) as long as that copy lives.
struct Chunk {
  std::string_view data;
  ChunkMeta meta;
  std::shared_ptr<const std::string> keep = nullptr;
  // Set by sources that name the chunks they hand out (empty otherwise):
  // the id that the consumer's key gives `data`.
  std::string id = {};
};

// ---------------------------------------------------------------------------
// Inputs
// ---------------------------------------------------------------------------

// A readable stream (standard input, a command's output, a memory buffer).
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Reads at most `n` (> 0) bytes into `buf` and returns how many were read.
  // Fewer than `n` is fine (the chunker asks again); 0 means end of input.
  // Failures are thrown (SystemError for operating-system errors).
  virtual std::size_t read(char* buf, std::size_t n) = 0;
  // Moves `n` bytes forward without handing them out; returns how many were
  // skipped (fewer only at the end of input). The default reads and
  // discards them; seekable streams override it.
  virtual std::uint64_t skip(std::uint64_t n);
};

// An InputStream over bytes in memory. The bytes are not copied and must
// outlive the stream.
class MemoryInputStream : public InputStream {
 public:
  explicit MemoryInputStream(std::string_view data) : data_(data) {}
  std::size_t read(char* buf, std::size_t n) override;
  std::uint64_t skip(std::uint64_t n) override;

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// One entry of a range list (file map) for the fixed chunker: `length` bytes
// starting at input offset `offset`, data (read) or a hole (not read).
struct FileRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool is_data = true;
  friend bool operator==(const FileRange&, const FileRange&) = default;
};
using FileMap = std::vector<FileRange>;

// The data and hole ranges of an open regular file, found with
// lseek(SEEK_DATA/SEEK_HOLE) through the file-system seam: ranges in file
// order, alternating, covering [0, file size) without gaps; empty for an
// empty file. The file offset is changed. Returns nothing when the file
// system (or the kind of file: pipes, devices) cannot report holes, so that
// the caller reads the file as plain data. Other failures throw SystemError.
std::optional<FileMap> sparse_map(int fd);

// ---------------------------------------------------------------------------
// Chunkers
// ---------------------------------------------------------------------------

class Chunker;

// The lazily produced chunks of one input, in input order. Obtained from
// Chunker::chunkify(); a cheap handle onto the chunker, which must outlive
// it. Starting another chunkify() on the same chunker ends this sequence
// (next() then throws std::logic_error).
class ChunkSequence {
 public:
  // The next chunk, or nothing at the end of the input (and on every later
  // call). Read failures are thrown; the sequence is unusable afterwards.
  std::optional<Chunk> next();

  // Input iteration, so that a sequence works in a range-for loop. The
  // referenced chunk lives until the iterator is advanced.
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Chunk;
    using difference_type = std::ptrdiff_t;
    using pointer = const Chunk*;
    using reference = const Chunk&;
    iterator() = default;
    reference operator*() const { return *current_; }
    pointer operator->() const { return &*current_; }
    iterator& operator++() {
      current_ = seq_->next();
      if (!current_) seq_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& a, const iterator& b) { return a.seq_ == b.seq_; }

   private:
    friend class ChunkSequence;
    explicit iterator(ChunkSequence* seq) : seq_(seq) { ++*this; }
    ChunkSequence* seq_ = nullptr;
    std::optional<Chunk> current_;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  friend class Chunker;
  ChunkSequence(Chunker* chunker, std::uint64_t generation) : chunker_(chunker), generation_(generation) {}
  Chunker* chunker_;
  std::uint64_t generation_;
};

// Common interface of both algorithms.
class Chunker {
 public:
  Chunker();
  virtual ~Chunker();
  Chunker(const Chunker&) = delete;
  Chunker& operator=(const Chunker&) = delete;

  // Chunks of everything `stream` delivers. The stream must outlive the
  // sequence.
  ChunkSequence chunkify(InputStream& stream, std::optional<FileMap> fmap = std::nullopt);
  // Chunks of an open file descriptor, read from its current offset (or
  // from the offsets of the ranges). The descriptor stays owned by the
  // caller and must stay open while the sequence is used.
  ChunkSequence chunkify(int fd, std::optional<FileMap> fmap = std::nullopt);
  // `fmap` is a range list for the fixed chunker only (std::invalid_argument
  // for the buzhash chunker): its ranges are emitted in list order, data
  // ranges read (a range reaching beyond the end of the input ends there),
  // hole ranges come out as CH_HOLE chunks of their length without being
  // read, unlisted bytes are skipped. Range offsets are file offsets for a
  // seekable descriptor and count from the start of the stream otherwise;
  // going back to an earlier offset needs a seekable descriptor
  // (std::invalid_argument otherwise, when reached).
  //
  // Nothing is read before the first next(): all input failures surface
  // from next().

 protected:
  // Reads up to `n` bytes of the current input into `buf`; 0 at its end.
  std::size_t read_input(char* buf, std::size_t n);
  // Moves the input to absolute offset `offset` (ahead: by seeking when the
  // input is seekable, else by reading and discarding). Returns false when
  // the input ended before that offset.
  bool seek_input(std::uint64_t offset);
  // Current input offset: the file offset for a seekable descriptor (once
  // a seek happened), otherwise the bytes consumed since the start.
  std::uint64_t input_offset() const { return input_pos_; }
  // The descriptor being read, or -1 for a stream.
  int input_fd() const { return fd_; }

  // Whether chunkify() takes a range list.
  virtual bool takes_ranges() const = 0;
  // Called before the first chunk of an input is produced (on the first
  // next()), with the range list given to chunkify().
  virtual void start(std::optional<FileMap> fmap) = 0;
  // The next chunk of the current input, or nothing at its end.
  virtual std::optional<Chunk> next_chunk() = 0;

  // The reusable read buffer, at least `capacity` bytes. Kept across inputs;
  // its contents are not preserved when it has to grow.
  char* buffer(std::size_t capacity);

 private:
  friend class ChunkSequence;
  ChunkSequence begin_input(InputStream* stream, int fd, std::optional<FileMap> fmap);
  std::optional<Chunk> produce(std::uint64_t generation);

  InputStream* stream_ = nullptr;
  int fd_ = -1;
  std::optional<bool> fd_seekable_;  // known after the first seek_input()
  std::uint64_t input_pos_ = 0;
  std::uint64_t generation_ = 0;
  std::optional<FileMap> pending_fmap_;
  bool started_ = false;
  bool done_ = false;
  bool failed_ = false;
  struct FreeBuffer {
    void operator()(char* p) const noexcept;
  };
  std::unique_ptr<char, FreeBuffer> buf_;
  std::size_t buf_capacity_ = 0;
};

// Content-defined chunking with the buzhash rolling hash.
//
// Cut rule. Chunks are at least 2^chunk_min_exp and at most 2^chunk_max_exp
// bytes long (the last chunk of the input may be shorter; when the minimum
// exceeds the maximum, the maximum wins). A chunk that has reached length L
// (L at least the minimum and at least hash_window_size) ends after its
// L-th byte when the buzhash of its last hash_window_size bytes, seeded,
// has its low hash_mask_bits bits all zero; otherwise it grows until the
// maximum. The window never reaches back into the previous chunk, so a
// chunk's end depends on the chunk's own bytes only. Typical chunks are
// about 2^hash_mask_bits bytes beyond the minimum.
//
// The `sparse` flag has no effect on this algorithm. All-zero chunks are
// reported as CH_ALLOC.
class BuzhashChunker : public Chunker {
 public:
  // std::invalid_argument for chunk_min_exp < 0, chunk_max_exp outside
  // [0, 24] (2^24 is the largest power of two not above MAX_DATA_SIZE),
  // hash_mask_bits < 0 or hash_window_size < 1. Mask widths of 32 bits or
  // more mean cutting only where the whole hash is zero.
  BuzhashChunker(std::uint32_t seed, int chunk_min_exp, int chunk_max_exp, int hash_mask_bits, int hash_window_size);
  ~BuzhashChunker() override;

  std::size_t min_size() const { return min_size_; }
  std::size_t max_size() const { return max_size_; }

 protected:
  bool takes_ranges() const override { return false; }
  void start(std::optional<FileMap> fmap) override;
  std::optional<Chunk> next_chunk() override;

 private:
  // Makes at least `n` bytes from chunk_begin_ available (fewer only at the
  // end of the input). May move the buffered bytes to the buffer's start.
  void fill(std::size_t n);

  std::uint32_t seed_;
  std::size_t min_size_, max_size_, window_;
  std::uint32_t mask_;
  std::uint32_t table_[256];      // seeded table
  std::uint32_t table_out_[256];  // seeded table rotated by the window length
  std::size_t capacity_ = 0;
  char* buf_ = nullptr;
  std::size_t chunk_begin_ = 0, end_ = 0;
  bool eof_ = false;
};

// Fixed-size blocks: first a chunk of header_size bytes (if not 0), then
// chunks of block_size bytes, the last one shorter. With a range list each
// range is cut on its own this way (the header chunk only at the start of
// the first range). With `sparse` and a file descriptor without a range
// list, the file's own data and hole ranges (sparse_map) are used, holes
// coming out as CH_HOLE chunks without being read. When the file system
// cannot report holes, or the file reports a size of 0 (files of procfs and
// sysfs have contents all the same), the file is read as plain data. The
// last data range found is read until the end of the file, so data appended
// while the file is read is not cut off; holes are cut at the file's
// current end, so a file that shrank is not extended. All-zero data blocks
// are reported as CH_ALLOC.
class FixedChunker : public Chunker {
 public:
  // std::invalid_argument for block_size 0 or above MAX_CHUNK_SIZE, or
  // header_size above MAX_CHUNK_SIZE (larger chunks could not be stored).
  FixedChunker(std::size_t block_size, std::size_t header_size = 0, bool sparse = false);
  ~FixedChunker() override;

 protected:
  bool takes_ranges() const override { return true; }
  void start(std::optional<FileMap> fmap) override;
  std::optional<Chunk> next_chunk() override;

 private:
  // Opens the next range; false when there is none left.
  bool open_next_range();
  // Makes at least `want` bytes of the current data range available in the
  // buffer (fewer only where the range or the input ends).
  void fill(std::size_t want);

  std::size_t block_size_, header_size_;
  bool sparse_;
  std::size_t capacity_ = 0;
  char* buf_ = nullptr;
  std::size_t begin_ = 0, end_ = 0;  // buffered bytes of the current range
  FileMap ranges_;
  std::size_t range_index_ = 0;
  bool whole_input_ = false;      // no ranges: the input is read to its end
  bool own_map_ = false;          // ranges found by sparse_map()
  bool range_open_ = false;
  bool range_is_data_ = true;
  std::uint64_t range_left_ = 0;  // bytes of the current range not yet emitted
  std::uint64_t unread_ = 0;      // bytes of the current data range not yet read
  bool eof_ = false;              // the input ended inside the current range
  bool header_pending_ = false;
  bool finished_ = false;
};

// ---------------------------------------------------------------------------
// The buzhash rolling hash
// ---------------------------------------------------------------------------

// The unseeded table: 256 32-bit values in which every bit position is set
// in exactly 128 entries. Generated once (see chunker.cpp) and fixed: it
// decides the cut points, and so deduplication against existing archives.
extern const std::uint32_t BUZHASH_TABLE[256];

// The table entry of byte value `b` for `seed`: BUZHASH_TABLE[b] XOR
// fmix32(seed + 0x9E3779B9 * (b + 1)), fmix32 being the MurmurHash3
// finaliser. Every entry depends non-linearly on the seed, so cut points
// cannot be predicted without the key's chunk seed.
std::uint32_t buzhash_table_entry(std::uint8_t b, std::uint32_t seed);

// The 32-bit buzhash of `data` (the whole of it is the window):
// XOR over i of rotl(entry(data[i]), len - 1 - i).
std::uint32_t buzhash(std::string_view data, std::uint32_t seed);

// Rolls a window of `window_len` bytes one byte on: `prev` is the hash of
// the old window, `out_byte` its first byte, `in_byte` the byte appended.
// Equals buzhash() of the new window.
std::uint32_t buzhash_update(std::uint32_t prev, std::uint8_t out_byte, std::uint8_t in_byte, std::size_t window_len,
                             std::uint32_t seed);

// ---------------------------------------------------------------------------
// Chunker parameters
// ---------------------------------------------------------------------------

enum class ChunkerAlgorithm { Buzhash, Fixed };

// "buzhash" or "fixed".
std::string_view algorithm_name(ChunkerAlgorithm algorithm);

inline constexpr int CHUNK_MIN_EXP = 19;      // 512 KiB minimum chunk
inline constexpr int CHUNK_MAX_EXP = 23;      // 8 MiB maximum chunk
inline constexpr int HASH_MASK_BITS = 21;     // about 2 MiB typical chunk
inline constexpr int HASH_WINDOW_SIZE = 4095;

// The parameters of one chunker: ("buzhash", chunk_min_exp, chunk_max_exp,
// hash_mask_bits, hash_window_size) or ("fixed", block_size, header_size).
// Fields of the other algorithm are unused and 0. A default-constructed
// value equals CHUNKER_PARAMS.
struct ChunkerParams {
  ChunkerAlgorithm algorithm = ChunkerAlgorithm::Buzhash;
  int chunk_min_exp = CHUNK_MIN_EXP;
  int chunk_max_exp = CHUNK_MAX_EXP;
  int hash_mask_bits = HASH_MASK_BITS;
  int hash_window_size = HASH_WINDOW_SIZE;
  std::uint64_t block_size = 0;
  std::uint64_t header_size = 0;

  static constexpr ChunkerParams buzhash(int min_exp, int max_exp, int mask_bits, int window_size) {
    ChunkerParams p;
    p.algorithm = ChunkerAlgorithm::Buzhash;
    p.chunk_min_exp = min_exp;
    p.chunk_max_exp = max_exp;
    p.hash_mask_bits = mask_bits;
    p.hash_window_size = window_size;
    return p;
  }
  static constexpr ChunkerParams fixed(std::uint64_t block_size, std::uint64_t header_size = 0) {
    ChunkerParams p;
    p.algorithm = ChunkerAlgorithm::Fixed;
    p.chunk_min_exp = p.chunk_max_exp = p.hash_mask_bits = p.hash_window_size = 0;
    p.block_size = block_size;
    p.header_size = header_size;
    return p;
  }

  // The stored form recorded in archive metadata: ["buzhash", min, max,
  // mask, window] or ["fixed", block_size, header_size] (names as byte
  // strings).
  msgpack::Array to_msgpack() const;
  // "buzhash,19,23,21,4095" or "fixed,4096,0": the command-line form, which
  // parse_chunker_params() reads back to the same parameters.
  std::string to_string() const;

  friend constexpr bool operator==(const ChunkerParams&, const ChunkerParams&) = default;
};

// Defaults for file contents, and for the archive's item-metadata stream.
inline constexpr ChunkerParams CHUNKER_PARAMS =
    ChunkerParams::buzhash(CHUNK_MIN_EXP, CHUNK_MAX_EXP, HASH_MASK_BITS, HASH_WINDOW_SIZE);
inline constexpr ChunkerParams ITEMS_CHUNKER_PARAMS = ChunkerParams::buzhash(15, 19, 17, 4095);

// The command-line value type of --chunker-params: the text, stripped,
// split at commas; the first element, lower-cased, names the algorithm.
//  - "fixed,BLOCK_SIZE[,HEADER_SIZE]" (header default 0);
//  - "default": CHUNKER_PARAMS;
//  - "buzhash,MIN,MAX,MASK,WINDOW", or any four elements "MIN,MAX,MASK,WINDOW".
// Questionable but workable values are accepted with a warning (logged at
// WARNING on "vorn.chunker", or written to standard error when logging is
// not set up yet because the command line is being parsed): "block_size
// must not be less than 64 Bytes", "required: chunk_min <= chunk_mask <=
// chunk_max", "min. chunk size exponent must not be less than 6 (2^6 = 64B
// min. chunk size)".
// Throws ArgumentTypeError (reported by the parser as a usage error of the
// option) for "block_size and header_size must not exceed 20971430 (the
// largest chunk one object can hold)" (MAX_CHUNK_SIZE: a larger chunk of
// incompressible data gives an object the repository refuses), "max. chunk
// size exponent must not be more than 23 (2^23 = 8MiB max. chunk size)",
// "required: chunk_min <= chunk_mask <= chunk_max" when the minimum exponent
// is above the maximum (a mask outside the two only warns) and, for any
// other form, "invalid chunker params".
// Throws std::invalid_argument (the parser's "invalid ... value") for an
// element that is not a decimal integer, and for values no chunker can work
// with: negative numbers, a block size or window size of 0.
ChunkerParams parse_chunker_params(std::string_view text);

// Reads back the chunker parameters recorded in archive metadata: a list
// naming the algorithm first, or a four-element record of numbers written
// before the algorithm name existed ("buzhash" is assumed). Throws
// std::invalid_argument for anything else (unknown algorithm, wrong number
// or type of elements, values out of range).
ChunkerParams normalize_chunker_params(const msgpack::Value& stored);

// A chunker for the parameters. `seed` (the key's chunk seed) only affects
// buzhash; `sparse` only the fixed chunker. std::invalid_argument for
// parameters the chunkers reject (see their constructors).
std::unique_ptr<Chunker> get_chunker(const ChunkerParams& params, std::uint32_t seed = 0, bool sparse = false);

// ---------------------------------------------------------------------------
// Reference values of the start-up self-check
// ---------------------------------------------------------------------------

// These follow from BUZHASH_TABLE, the seed mixing and the cut rule above.
// They change only together with them, which also changes the cut points of
// every archive written since; the unit tests pin them.

// Input of the chunking reference cases.
inline constexpr std::string_view CHUNKER_REFERENCE_INPUT = "foobarboobazfoobarboobazfoobarboobaz";

// A buzhash chunker with these parameters cuts CHUNKER_REFERENCE_INPUT into
// `pieces`.
struct ChunkerReferenceCase {
  std::uint32_t seed;
  int chunk_min_exp;
  int chunk_max_exp;
  int hash_mask_bits;
  int hash_window_size;
  std::vector<std::string_view> pieces;
};
// Nine cases: seeds 0, 1 and 2 with minimum exponents 1 and 2 (window 2)
// and 3 (window 3), maximum exponent 23, mask bits 2.
const std::vector<ChunkerReferenceCase>& chunker_reference_cases();

// buzhash(data, seed) == hash.
struct BuzhashReferenceValue {
  std::string_view data;
  std::uint32_t seed;
  std::uint32_t hash;
};
// "abcdefghijklmnop" with seeds 0 and 1, the alphabet twice with seed 0.
const std::vector<BuzhashReferenceValue>& buzhash_reference_values();

}  // namespace vorn
