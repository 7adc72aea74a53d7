// The BLAKE2b compression function (RFC 7693, section 3.2), applied to runs of
// consecutive message blocks, in a portable scalar form and in vectorized
// forms for x86-64 CPUs with AVX2 and with AVX-512F/VL.
//
// Every implementation computes exactly the same function; they differ only
// in speed. Which ones the CPU (and the operating system, which must save the
// wide registers) supports is read with __builtin_cpu_supports, and the
// fastest of them is chosen once, at first use. The vector code is compiled
// for its instruction set through function attributes only, so the program
// as a whole still runs on any x86-64 (and builds on other architectures,
// with the scalar form).
//
// The environment variable VORN_BLAKE2B_IMPL ("scalar", "avx2" or "avx512"),
// read once at the first use, forces an implementation, for tests and
// benchmarks. A name that is unknown, or an implementation the CPU cannot
// run, is ignored and the automatic choice stands.
//
// Neither choice takes a vector form that does not compute the same as the
// scalar one on a fixed sample (checked at the first use).
//
// Used by the Blake2b class (crypto/low_level.h), which does the message
// buffering, the parameter block and the digest output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::blake2b {

constexpr std::size_t BLOCK_SIZE = 128;

// Compresses `nblocks` consecutive BLOCK_SIZE-byte blocks starting at
// `blocks` (any alignment) into the chaining value `h`.
//
//  - h: the eight 64-bit chaining words, updated in place.
//  - t: the 128-bit message byte counter, t[0] the low word, as it stands
//    before the first block; updated in place. Each block first adds its
//    byte count to it (with carry into t[1]) and is compressed with the sum.
//    Every block counts BLOCK_SIZE bytes, except a final one (below).
//  - last: the final block of the run is the last block of the message. It
//    is compressed with the finalization flag set, and counts `last_bytes`
//    (0 to BLOCK_SIZE: its real length; the caller has zero-padded it)
//    instead of BLOCK_SIZE. `last_bytes` is ignored when `last` is false.
//
// nblocks == 0 does nothing. Little-endian word order on every host. The
// function keeps no state of its own; `h`, `t` and the blocks may be
// anywhere (no alignment needed) but must not overlap.
//
// The functions of impl_function() leave whatever the compiler spilled (the
// working state, message words: key-dependent under a key) in their dead
// stack frame. compress() wipes that stack area after every call (once per
// run of blocks, not per block), so no such value outlives the call except
// in `h` and `t` themselves, which the caller owns and wipes.
using CompressFn = void (*)(std::uint64_t h[8], std::uint64_t t[2], const unsigned char* blocks, std::size_t nblocks,
                            bool last, std::size_t last_bytes);

enum class Impl { scalar, avx2, avx512 };

// "scalar", "avx2", "avx512".
std::string_view impl_name(Impl impl);
// Whether `impl` was compiled in and can run on this CPU. Scalar always can.
bool impl_available(Impl impl);
// The compression function of `impl`; std::invalid_argument if it is not
// available here.
CompressFn impl_function(Impl impl);

// The implementation in use (automatic choice or VORN_BLAKE2B_IMPL). The
// automatic choice is the fastest by a short measurement at first use (see
// blake2b_compress.cpp): having the instructions does not make a vector form
// faster, e.g. where vector integer operations have twice the latency of
// scalar ones the scalar form wins.
Impl active_impl();
// Switches every later compress() call in the process to `impl`; for tests
// and benchmarks only (not meant to be called while other threads hash).
// std::invalid_argument if `impl` is not available here.
void select_impl(Impl impl);

// The compression function of the active implementation (contract above),
// followed by the stack wipe. What the Blake2b class calls.
void compress(std::uint64_t h[8], std::uint64_t t[2], const unsigned char* blocks, std::size_t nblocks, bool last,
              std::size_t last_bytes);

}  // namespace vorn::blake2b
