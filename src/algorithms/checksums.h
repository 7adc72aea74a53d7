// Checksums of the storage layer: the standard CRC-32 of segment entries and
// the 64-bit xxHash of integrity-checked files, the client-side object cache
// and the "xxh64" listing key.
//
// Both are thin wrappers over the system libraries (libdeflate, whose CRC-32
// uses the processor's carry-less multiplication where it has one, and
// libxxhash), so the values are exactly the standard ones that other tools
// compute.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <xxhash.h>

namespace vorn {

// The CRC-32 of zlib, gzip and PNG (reflected polynomial 0xEDB88320),
// continuing from `start`: crc32(a + b) == crc32(b, crc32(a)). The result
// always fits 32 bits. Any length is accepted.
std::uint32_t crc32(std::string_view data, std::uint32_t start = 0);

// Name of the CRC-32 implementation in use, shown by `debug info`.
std::string_view crc32_implementation();

// XXH64 of `data` with `seed` as a number.
std::uint64_t xxh64_int(std::string_view data, std::uint64_t seed = 0);

// The 8-byte XXH64 digest of `data` in canonical (big-endian) byte order.
std::string xxh64(std::string_view data, std::uint64_t seed = 0);

// Incremental XXH64. Feeding the same bytes in any split gives the same
// digest as xxh64() over their concatenation. digest()/hexdigest() may be
// called at any time; hashing continues afterwards.
//
// Copyable (the copy continues independently from the same state) and
// movable; a moved-from hasher must not be used again except for assignment.
class StreamingXXH64 {
 public:
  explicit StreamingXXH64(std::uint64_t seed = 0);
  StreamingXXH64(const StreamingXXH64& other);
  StreamingXXH64& operator=(const StreamingXXH64& other);
  StreamingXXH64(StreamingXXH64&&) noexcept = default;
  StreamingXXH64& operator=(StreamingXXH64&&) noexcept = default;
  ~StreamingXXH64() = default;

  void update(std::string_view data);
  // Starts over as if newly constructed with the original seed.
  void reset();

  std::uint64_t intdigest() const;
  // 8 bytes, canonical (big-endian) order.
  std::string digest() const;
  // 16 lower-case hexadecimal digits of digest().
  std::string hexdigest() const;

 private:
  struct StateDeleter {
    void operator()(XXH64_state_t* state) const noexcept { XXH64_freeState(state); }
  };
  std::unique_ptr<XXH64_state_t, StateDeleter> state_;
  std::uint64_t seed_;
};

}  // namespace vorn
