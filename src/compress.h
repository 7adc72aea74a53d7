// Compression of object payloads: compression specifiers (the value of the
// --compression options) and compressors producing self-describing payloads.
//
// Payload layout (every payload starts with a two-byte header):
//   byte 0   algorithm: 0x00 none, 0x01 lz4, 0x02 lzma, 0x03 zstd,
//            0x04 obfuscate, 0x05 zlib
//   byte 1   level the data was compressed with; 0xff when the algorithm
//            has none (none, lz4); the obfuscation SPEC for obfuscate.
//            Informational only: decompression never needs it.
//   then, per algorithm:
//   none       the data itself
//   lz4        4-byte big-endian length of the data, then one LZ4 block
//   zstd       one zstd frame (content size recorded)
//   zlib       one zlib stream (RFC 1950)
//   lzma       one .xz stream with CRC-32 check
//   obfuscate  4-byte big-endian length of the inner payload, the inner
//              payload (a complete payload of any other algorithm), then
//              padding (zero bytes) that hides the real size
//
// Obfuscation (the padding length; the stored size is that much larger):
//   SPEC 1-6      compressed size times a random factor from f to 10000 f,
//                 f = 0.001 * 10^SPEC (1: 0.01 to 100, 6: 1000 to 10^7),
//                 drawn as f / r with r uniform in [0.0001, 1), so small
//                 factors are far more likely than large ones;
//   SPEC 110-123  uniform from 0 to 2^(SPEC-100) bytes;
//   SPEC 250      Padmé: the inner payload's size rounded up so that only
//                 its top bits vary (at most about 12 % overhead).
// The padding is cut so that the whole payload stays within MAX_PAYLOAD_SIZE,
// so that the object envelope of any key kind still fits into a PUT.
//
// Size guarantee: data of at most MAX_CHUNK_SIZE bytes always gives a
// payload of at most MAX_PAYLOAD_SIZE bytes. An algorithm whose output
// would be larger (incompressible data grows a little under lz4, zstd,
// zlib and lzma) is replaced by "none" for that chunk; below that size
// every algorithm's output is kept as it is, so decide() tells what
// compress() does except for such rare, huge, incompressible chunks.
// Random choices come from the CSPRNG.
//
// Any compressor decompresses any payload; nothing but the payload is
// needed. A corrupt, truncated or oversized payload raises
// DecompressionError (helpers/errors.h); decompressed output is never
// allowed to grow beyond a limit (MAX_DATA_SIZE unless the caller gives
// another), so a crafted payload cannot make the process allocate more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "constants.h"

namespace vorn {

// Interface version of this component, compared at start-up.
std::string_view compress_api_version();

// The text of the help topic "compression" (reStructuredText subset of the
// help renderer): the specifiers with their levels and defaults.
std::string_view compression_help_text();

enum class CompressionType : std::uint8_t {
  NONE = 0x00,
  LZ4 = 0x01,
  LZMA = 0x02,
  ZSTD = 0x03,
  OBFUSCATE = 0x04,
  ZLIB = 0x05,
};

// The algorithm of a payload, as detect() and decide() report it. `name` is
// the algorithm's specifier name without level: "none", "lz4", "zstd",
// "zlib", "lzma" or "obfuscate".
struct CompressionAlgorithm {
  CompressionType type;
  std::string_view name;
  friend bool operator==(const CompressionAlgorithm& a, const CompressionAlgorithm& b) { return a.type == b.type; }
};

class Compressor;

// A parsed compression specifier:
//   none | lz4 | zstd[,L] | zlib[,L] | lzma[,L] | auto,C[,L] | obfuscate,SPEC,C[,L]
// with zstd levels 1-22 (default 3), zlib and lzma levels 0-9 (default 6);
// C of auto is one of the first five; C of obfuscate may also be auto,C[,L];
// SPEC is 1-6 (random size factor), 110-123 (random padding up to
// 2^(SPEC-100) bytes) or 250 (Padmé). An invalid specifier raises
// ArgumentTypeError with a message saying what is wrong, so that the
// command-line parser shows it as a usage error.
class CompressionSpec {
 public:
  explicit CompressionSpec(std::string_view text);

  // "none", "lz4", "zstd", "zlib", "lzma", "auto" or "obfuscate".
  const std::string& name() const { return name_; }
  // The level for zstd, zlib and lzma (the default filled in); absent for
  // the others.
  std::optional<int> level() const { return level_; }
  // The SPEC of obfuscate; 0 for the others.
  int obfuscation() const { return obfuscation_; }
  // The C[,L] of auto and obfuscate; null for the others.
  const CompressionSpec* inner() const { return inner_.get(); }
  // Canonical text with every level spelled out ("zstd,3",
  // "obfuscate,110,auto,zlib,6").
  std::string text() const;
  // A ready compressor for this specifier.
  Compressor compressor() const;

 private:
  CompressionSpec() = default;
  static CompressionSpec parse(std::string_view text, std::string_view whole, bool nested);

  std::string name_;
  std::optional<int> level_;
  int obfuscation_ = 0;
  std::shared_ptr<const CompressionSpec> inner_;
};

// A compressor for one specifier. Cheap to copy (copies share the immutable
// configuration). compress() may run on several threads at once (each
// thread has its own library contexts).
class Compressor {
 public:
  // The default, "lz4".
  Compressor();
  explicit Compressor(const CompressionSpec& specifier);
  // Parses `specifier`; ArgumentTypeError when invalid.
  explicit Compressor(std::string_view specifier);

  const CompressionSpec& specifier() const { return *spec_; }

  // A self-describing payload of `data`. "auto" tries lz4 first and stores
  // incompressible data with "none"; "obfuscate" pads, but never beyond
  // MAX_PAYLOAD_SIZE in total. At most MAX_PAYLOAD_SIZE bytes for data of
  // at most MAX_CHUNK_SIZE bytes (see above); larger data (up to
  // MAX_DATA_SIZE) is compressed as well, and the repository refuses its
  // object if it does not shrink enough. std::length_error for data larger
  // than MAX_DATA_SIZE (no object can hold it).
  std::string compress(std::string_view data) const;

  // An upper bound of compress(data).size() for any `data` of `size` bytes
  // (what the caller must set aside before compressing elsewhere).
  // std::length_error for sizes beyond MAX_DATA_SIZE.
  std::uint64_t max_compressed_size(std::uint64_t size) const;

  // The data of a payload made by any compressor. DecompressionError when
  // the payload is corrupt, truncated, of an unknown algorithm, or would
  // decompress to more than `max_size` bytes.
  static std::string decompress(std::string_view payload, std::size_t max_size = MAX_DATA_SIZE);

  // The algorithm of a payload (from its header; the rest is not checked).
  // DecompressionError for a payload shorter than the header or of an
  // unknown algorithm.
  static CompressionAlgorithm detect(std::string_view payload);

  // The algorithm compress() would use for `data`: for "auto" the outcome
  // of its lz4 trial, for the others their own algorithm.
  CompressionAlgorithm decide(std::string_view data) const;

 private:
  std::shared_ptr<const CompressionSpec> spec_;
};

}  // namespace vorn
