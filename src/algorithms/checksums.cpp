/*
 * Passes whole buffers straight to libdeflate and libxxhash, and wraps a libxxhash state for input
 * that arrives in pieces. One-shot and streamed digests both go through canonical(), so the bytes
 * come out in the same order on every machine, and the hex form is built from those bytes.
 */
#include "algorithms/checksums.h"

#include <libdeflate.h>

#include <algorithm>
#include <new>

namespace vorn {

std::uint32_t crc32(std::string_view data, std::uint32_t start) {
  return libdeflate_crc32(start, data.data(), data.size());
}

std::string_view crc32_implementation() { return "libdeflate"; }

std::uint64_t xxh64_int(std::string_view data, std::uint64_t seed) {
  return XXH64(data.data(), data.size(), seed);
}

namespace {

std::string canonical(std::uint64_t hash) {
  XXH64_canonical_t c;
  XXH64_canonicalFromHash(&c, hash);
  return std::string(reinterpret_cast<const char*>(c.digest), sizeof(c.digest));
}

// Throwing here means that a constructed hasher holds a state, so the other methods use it without
// a check.
XXH64_state_t* new_state() {
  XXH64_state_t* state = XXH64_createState();
  if (state == nullptr) throw std::bad_alloc();
  return state;
}

}  // namespace

std::string xxh64(std::string_view data, std::uint64_t seed) { return canonical(xxh64_int(data, seed)); }

// A freshly created state is not ready for hashing; reset() seeds it, and needs both members set
// first.
StreamingXXH64::StreamingXXH64(std::uint64_t seed) : state_(new_state()), seed_(seed) { reset(); }

StreamingXXH64::StreamingXXH64(const StreamingXXH64& other) : state_(new_state()), seed_(other.seed_) {
  XXH64_copyState(state_.get(), other.state_.get());
}

StreamingXXH64& StreamingXXH64::operator=(const StreamingXXH64& other) {
  if (this != &other) {
    // A moved-from hasher has given its state away and needs a new one before it can be copied
    // into.
    if (!state_) state_.reset(new_state());
    XXH64_copyState(state_.get(), other.state_.get());
    seed_ = other.seed_;
  }
  return *this;
}

void StreamingXXH64::reset() { XXH64_reset(state_.get(), seed_); }

void StreamingXXH64::update(std::string_view data) {
  // XXH64_update only fails for a null state, which the constructor rules out.
  XXH64_update(state_.get(), data.data(), data.size());
}

std::uint64_t StreamingXXH64::intdigest() const { return XXH64_digest(state_.get()); }

std::string StreamingXXH64::digest() const { return canonical(intdigest()); }

std::string StreamingXXH64::hexdigest() const {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string d = digest();
  std::string out;
  out.reserve(16);
  // Unsigned, so that the shift yields 0 to 15: byte 0xAF becomes "af".
  for (unsigned char c : d) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

}  // namespace vorn
