#include "crypto/blake2b_compress.h"


#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) && defined(__GNUC__)
#define VORN_BLAKE2B_X86 1
#include <immintrin.h>
#else
#define VORN_BLAKE2B_X86 0
#endif

namespace vorn::blake2b {

namespace {

constexpr std::uint64_t IV[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// Message word schedule; rounds 10 and 11 repeat rounds 0 and 1.
constexpr std::uint8_t SIGMA[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

inline std::uint64_t rotr64(std::uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

inline std::uint64_t load64_le(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Adds `bytes` to the 128-bit counter (t0 low, t1 high).
inline void count(std::uint64_t& t0, std::uint64_t& t1, std::uint64_t bytes) {
  t0 += bytes;
  t1 += t0 < bytes ? 1 : 0;
}

// ---- scalar ----
//
// The sixteen state words are separate variables and the message words are
// read from the block where they are used, so that the compiler keeps the
// state in registers (what does not fit is spilled; the caller wipes the
// stack afterwards, see compress()). BLAKE2b is latency-bound: each round
// is two chains of dependent G steps, so m is added to a before b, b being
// the value that arrives last.

void compress_scalar(std::uint64_t h[8], std::uint64_t t[2], const unsigned char* blocks, std::size_t nblocks,
                     bool last, std::size_t last_bytes) {
  std::uint64_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4], h5 = h[5], h6 = h[6], h7 = h[7];
  std::uint64_t t0 = t[0], t1 = t[1];
  for (std::size_t k = 0; k < nblocks; ++k) {
    const unsigned char* p = blocks + k * BLOCK_SIZE;
    const bool final_block = last && k + 1 == nblocks;
    count(t0, t1, final_block ? last_bytes : BLOCK_SIZE);
    std::uint64_t v0 = h0, v1 = h1, v2 = h2, v3 = h3, v4 = h4, v5 = h5, v6 = h6, v7 = h7;
    std::uint64_t v8 = IV[0], v9 = IV[1], v10 = IV[2], v11 = IV[3];
    std::uint64_t v12 = IV[4] ^ t0, v13 = IV[5] ^ t1, v14 = final_block ? ~IV[6] : IV[6], v15 = IV[7];
    // Rounds unrolled with constant message indices.
#define VORN_B2B_G(r, i, a, b, c, d)                 \
  do {                                               \
    a = a + load64_le(p + 8 * SIGMA[r][2 * (i)]) + b;     \
    d = rotr64(d ^ a, 32);                           \
    c = c + d;                                       \
    b = rotr64(b ^ c, 24);                           \
    a = a + load64_le(p + 8 * SIGMA[r][2 * (i) + 1]) + b; \
    d = rotr64(d ^ a, 16);                           \
    c = c + d;                                       \
    b = rotr64(b ^ c, 63);                           \
  } while (0)
#define VORN_B2B_ROUND(r)                    \
  do {                                       \
    VORN_B2B_G(r, 0, v0, v4, v8, v12);       \
    VORN_B2B_G(r, 1, v1, v5, v9, v13);       \
    VORN_B2B_G(r, 2, v2, v6, v10, v14);      \
    VORN_B2B_G(r, 3, v3, v7, v11, v15);      \
    VORN_B2B_G(r, 4, v0, v5, v10, v15);      \
    VORN_B2B_G(r, 5, v1, v6, v11, v12);      \
    VORN_B2B_G(r, 6, v2, v7, v8, v13);       \
    VORN_B2B_G(r, 7, v3, v4, v9, v14);       \
  } while (0)
    VORN_B2B_ROUND(0);
    VORN_B2B_ROUND(1);
    VORN_B2B_ROUND(2);
    VORN_B2B_ROUND(3);
    VORN_B2B_ROUND(4);
    VORN_B2B_ROUND(5);
    VORN_B2B_ROUND(6);
    VORN_B2B_ROUND(7);
    VORN_B2B_ROUND(8);
    VORN_B2B_ROUND(9);
    VORN_B2B_ROUND(10);
    VORN_B2B_ROUND(11);
#undef VORN_B2B_ROUND
#undef VORN_B2B_G
    h0 ^= v0 ^ v8;
    h1 ^= v1 ^ v9;
    h2 ^= v2 ^ v10;
    h3 ^= v3 ^ v11;
    h4 ^= v4 ^ v12;
    h5 ^= v5 ^ v13;
    h6 ^= v6 ^ v14;
    h7 ^= v7 ^ v15;
  }
  h[0] = h0;
  h[1] = h1;
  h[2] = h2;
  h[3] = h3;
  h[4] = h4;
  h[5] = h5;
  h[6] = h6;
  h[7] = h7;
  t[0] = t0;
  t[1] = t1;
}

#if VORN_BLAKE2B_X86

// ---- vector forms ----
//
// The 4x4 state is kept as four rows a = v0..v3, b = v4..v7, c = v8..v11,
// d = v12..v15, one 256-bit register each, so that one pass of the G steps
// over the rows computes the four column G functions at once.
//
// For the diagonal G functions the rows are rotated against each other.
// Row b is the one left in place: it is the last value a column step
// produces and the first a diagonal step needs, so moving it would put a
// lane permute on the critical path. Rotating a, c and d instead hides the
// permutes under the G steps that do not need them yet. Lane j then holds
// (a[j-1], b[j], c[j+1], d[j+2]), i.e. lanes 0..3 compute the diagonal G
// functions 7, 4, 5, 6, and the message words are gathered in that order.

constexpr int DIAG_A = _MM_SHUFFLE(2, 1, 0, 3);  // lane j <- a[j-1]
constexpr int DIAG_C = _MM_SHUFFLE(0, 3, 2, 1);  // lane j <- c[j+1]
constexpr int SWAP_HALVES = _MM_SHUFFLE(1, 0, 3, 2);  // lane j <- d[j+2]; its own inverse
constexpr int UNDIAG_A = DIAG_C;
constexpr int UNDIAG_C = DIAG_A;

// One half of G on all four lanes: a += b + m; d = (d ^ a) >>> R1;
// c += d; b = (b ^ c) >>> R2. m is added to a first: it does not depend on
// the previous step, so that addition stays off the critical path.
#define VORN_B2B_HALF_G(a, b, c, d, msg, ROT_D, ROT_B)   \
  do {                                                   \
    a = _mm256_add_epi64(_mm256_add_epi64(a, msg), b);   \
    d = ROT_D(_mm256_xor_si256(d, a));                   \
    c = _mm256_add_epi64(c, d);                          \
    b = ROT_B(_mm256_xor_si256(b, c));                   \
  } while (0)

// One round given its four message vectors: column words (first, second
// addition) and diagonal words (first, second addition).
#define VORN_B2B_VROUND(x1, x2, y1, y2, R32, R24, R16, R63) \
  do {                                                      \
    VORN_B2B_HALF_G(a, b, c, d, x1, R32, R24);              \
    VORN_B2B_HALF_G(a, b, c, d, x2, R16, R63);              \
    a = _mm256_permute4x64_epi64(a, DIAG_A);                \
    c = _mm256_permute4x64_epi64(c, DIAG_C);                \
    d = _mm256_permute4x64_epi64(d, SWAP_HALVES);           \
    VORN_B2B_HALF_G(a, b, c, d, y1, R32, R24);              \
    VORN_B2B_HALF_G(a, b, c, d, y2, R16, R63);              \
    a = _mm256_permute4x64_epi64(a, UNDIAG_A);              \
    c = _mm256_permute4x64_epi64(c, UNDIAG_C);              \
    d = _mm256_permute4x64_epi64(d, SWAP_HALVES);           \
  } while (0)

inline long long word_at(const unsigned char* block, int i) {
  long long w;
  std::memcpy(&w, block + 8 * i, 8);
  return w;
}

// ---- AVX2 ----

// Rotations by 32, 24 and 16 bits move whole bytes: one shuffle each. The
// rotation by 63 is a left rotation by one: (x + x) | (x >> 63).
#define VORN_B2B_AVX2_ROR32(x) _mm256_shuffle_epi32((x), _MM_SHUFFLE(2, 3, 0, 1))
#define VORN_B2B_AVX2_ROR24(x) _mm256_shuffle_epi8((x), rot24)
#define VORN_B2B_AVX2_ROR16(x) _mm256_shuffle_epi8((x), rot16)
#define VORN_B2B_AVX2_ROR63(x) avx2_ror63(x)

__attribute__((target("avx2"))) inline __m256i avx2_ror63(__m256i x) {
  return _mm256_or_si256(_mm256_add_epi64(x, x), _mm256_srli_epi64(x, 63));
}

// Four message words, lane 0 first, gathered from the block by broadcast
// loads and blends: no shuffle-unit work, which the rotations and the
// diagonal permutes already keep busy.
__attribute__((target("avx2"))) inline __m256i gather4(const unsigned char* block, int w0, int w1, int w2, int w3) {
  const __m256i b0 = _mm256_set1_epi64x(word_at(block, w0));
  const __m256i b1 = _mm256_set1_epi64x(word_at(block, w1));
  const __m256i b2 = _mm256_set1_epi64x(word_at(block, w2));
  const __m256i b3 = _mm256_set1_epi64x(word_at(block, w3));
  return _mm256_blend_epi32(_mm256_blend_epi32(b0, b1, 0x0C), _mm256_blend_epi32(b2, b3, 0xC0), 0xF0);
}

// The message vectors of round r: column words s0 s2 s4 s6 / s1 s3 s5 s7,
// diagonal words s14 s8 s10 s12 / s15 s9 s11 s13 (see the lane layout
// above).
#define VORN_B2B_AVX2_ROUND(r)                                                                      \
  do {                                                                                              \
    const std::uint8_t* s = SIGMA[r];                                                               \
    const __m256i x1 = gather4(p, s[0], s[2], s[4], s[6]);                                          \
    const __m256i x2 = gather4(p, s[1], s[3], s[5], s[7]);                                          \
    const __m256i y1 = gather4(p, s[14], s[8], s[10], s[12]);                                       \
    const __m256i y2 = gather4(p, s[15], s[9], s[11], s[13]);                                       \
    VORN_B2B_VROUND(x1, x2, y1, y2, VORN_B2B_AVX2_ROR32, VORN_B2B_AVX2_ROR24, VORN_B2B_AVX2_ROR16, \
                    VORN_B2B_AVX2_ROR63);                                                           \
  } while (0)

__attribute__((target("avx2"))) void compress_avx2(std::uint64_t h[8], std::uint64_t t[2],
                                                    const unsigned char* blocks, std::size_t nblocks, bool last,
                                                    std::size_t last_bytes) {
  if (nblocks == 0) return;
  const __m256i rot24 = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10,  //
                                         3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
  const __m256i rot16 = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9,  //
                                         2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
  const __m256i iv_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(IV));
  const __m256i iv_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(IV + 4));
  __m256i h_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h));
  __m256i h_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 4));
  std::uint64_t t0 = t[0], t1 = t[1];
  for (std::size_t k = 0; k < nblocks; ++k) {
    const unsigned char* p = blocks + k * BLOCK_SIZE;
    const bool final_block = last && k + 1 == nblocks;
    count(t0, t1, final_block ? last_bytes : BLOCK_SIZE);
    __m256i a = h_lo;
    __m256i b = h_hi;
    __m256i c = iv_lo;
    __m256i d = _mm256_xor_si256(
        iv_hi, _mm256_set_epi64x(0, final_block ? -1LL : 0LL, static_cast<long long>(t1), static_cast<long long>(t0)));
    VORN_B2B_AVX2_ROUND(0);
    VORN_B2B_AVX2_ROUND(1);
    VORN_B2B_AVX2_ROUND(2);
    VORN_B2B_AVX2_ROUND(3);
    VORN_B2B_AVX2_ROUND(4);
    VORN_B2B_AVX2_ROUND(5);
    VORN_B2B_AVX2_ROUND(6);
    VORN_B2B_AVX2_ROUND(7);
    VORN_B2B_AVX2_ROUND(8);
    VORN_B2B_AVX2_ROUND(9);
    VORN_B2B_AVX2_ROUND(10);
    VORN_B2B_AVX2_ROUND(11);
    h_lo = _mm256_xor_si256(h_lo, _mm256_xor_si256(a, c));
    h_hi = _mm256_xor_si256(h_hi, _mm256_xor_si256(b, d));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(h), h_lo);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + 4), h_hi);
  t[0] = t0;
  t[1] = t1;
  // Clear the vector registers that held the state and the message (what
  // the compiler spilled is wiped by compress()).
  _mm256_zeroall();
}

#undef VORN_B2B_AVX2_ROUND

// ---- AVX-512F/VL ----
//
// Rotations are single instructions (vprorq). The block is loaded as two
// 512-bit registers (words 0-7, 8-15); one two-table permute (vpermt2q)
// per half round picks the eight words it needs in order, the low and high
// 256 bits being the first- and second-addition vectors.

// Permute indices per round: {s0 s2 s4 s6 s1 s3 s5 s7} for the columns,
// {s14 s8 s10 s12 s15 s9 s11 s13} for the diagonals.
struct PermuteTable {
  alignas(64) std::uint64_t idx[12][2][8];
};

constexpr PermuteTable make_permute_table() {
  PermuteTable table{};
  constexpr int column[8] = {0, 2, 4, 6, 1, 3, 5, 7};
  constexpr int diagonal[8] = {14, 8, 10, 12, 15, 9, 11, 13};
  for (int r = 0; r < 12; ++r) {
    for (int i = 0; i < 8; ++i) {
      table.idx[r][0][i] = SIGMA[r][column[i]];
      table.idx[r][1][i] = SIGMA[r][diagonal[i]];
    }
  }
  return table;
}

constexpr PermuteTable PERMUTE = make_permute_table();

// The halves of a 512-bit register. Written with __builtin_shufflevector
// because GCC 12's _mm512_castsi512_si256 and _mm512_extracti64x4_epi64
// raise false -Wmaybe-uninitialized warnings (fixed in GCC 13).
__attribute__((target("avx2,avx512f,avx512vl"))) inline __m256i low_half(__m512i x) {
  return __builtin_shufflevector(x, x, 0, 1, 2, 3);
}
__attribute__((target("avx2,avx512f,avx512vl"))) inline __m256i high_half(__m512i x) {
  return __builtin_shufflevector(x, x, 4, 5, 6, 7);
}

#define VORN_B2B_AVX512_ROR32(x) _mm256_ror_epi64((x), 32)
#define VORN_B2B_AVX512_ROR24(x) _mm256_ror_epi64((x), 24)
#define VORN_B2B_AVX512_ROR16(x) _mm256_ror_epi64((x), 16)
#define VORN_B2B_AVX512_ROR63(x) _mm256_ror_epi64((x), 63)

#define VORN_B2B_AVX512_ROUND(r)                                                                                 \
  do {                                                                                                           \
    const __m512i col = _mm512_permutex2var_epi64(                                                               \
        m_lo, _mm512_load_si512(static_cast<const void*>(PERMUTE.idx[r][0])), m_hi);                             \
    const __m512i diag = _mm512_permutex2var_epi64(                                                              \
        m_lo, _mm512_load_si512(static_cast<const void*>(PERMUTE.idx[r][1])), m_hi);                             \
    const __m256i x1 = low_half(col);                                                                            \
    const __m256i x2 = high_half(col);                                                                           \
    const __m256i y1 = low_half(diag);                                                                           \
    const __m256i y2 = high_half(diag);                                                                          \
    VORN_B2B_VROUND(x1, x2, y1, y2, VORN_B2B_AVX512_ROR32, VORN_B2B_AVX512_ROR24, VORN_B2B_AVX512_ROR16,        \
                    VORN_B2B_AVX512_ROR63);                                                                      \
  } while (0)

__attribute__((target("avx2,avx512f,avx512vl"))) void compress_avx512(std::uint64_t h[8], std::uint64_t t[2],
                                                                       const unsigned char* blocks,
                                                                       std::size_t nblocks, bool last,
                                                                       std::size_t last_bytes) {
  if (nblocks == 0) return;
  const __m256i iv_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(IV));
  const __m256i iv_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(IV + 4));
  __m256i h_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h));
  __m256i h_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 4));
  std::uint64_t t0 = t[0], t1 = t[1];
  for (std::size_t k = 0; k < nblocks; ++k) {
    const unsigned char* p = blocks + k * BLOCK_SIZE;
    const bool final_block = last && k + 1 == nblocks;
    count(t0, t1, final_block ? last_bytes : BLOCK_SIZE);
    const __m512i m_lo = _mm512_loadu_si512(static_cast<const void*>(p));
    const __m512i m_hi = _mm512_loadu_si512(static_cast<const void*>(p + 64));
    __m256i a = h_lo;
    __m256i b = h_hi;
    __m256i c = iv_lo;
    __m256i d = _mm256_xor_si256(
        iv_hi, _mm256_set_epi64x(0, final_block ? -1LL : 0LL, static_cast<long long>(t1), static_cast<long long>(t0)));
    VORN_B2B_AVX512_ROUND(0);
    VORN_B2B_AVX512_ROUND(1);
    VORN_B2B_AVX512_ROUND(2);
    VORN_B2B_AVX512_ROUND(3);
    VORN_B2B_AVX512_ROUND(4);
    VORN_B2B_AVX512_ROUND(5);
    VORN_B2B_AVX512_ROUND(6);
    VORN_B2B_AVX512_ROUND(7);
    VORN_B2B_AVX512_ROUND(8);
    VORN_B2B_AVX512_ROUND(9);
    VORN_B2B_AVX512_ROUND(10);
    VORN_B2B_AVX512_ROUND(11);
    h_lo = _mm256_xor_si256(h_lo, _mm256_xor_si256(a, c));
    h_hi = _mm256_xor_si256(h_hi, _mm256_xor_si256(b, d));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(h), h_lo);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + 4), h_hi);
  t[0] = t0;
  t[1] = t1;
  // As in compress_avx2; registers 16 to 31 are not cleared.
  _mm256_zeroall();
}

#undef VORN_B2B_AVX512_ROUND
#undef VORN_B2B_VROUND
#undef VORN_B2B_HALF_G

#endif  // VORN_BLAKE2B_X86

bool cpu_has(Impl impl) {
  switch (impl) {
    case Impl::scalar:
      return true;
    case Impl::avx2:
#if VORN_BLAKE2B_X86
      // libgcc reports AVX2 only when the OS saves the YMM state (XGETBV),
      // and AVX-512 only when it saves the ZMM state too.
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
    case Impl::avx512:
#if VORN_BLAKE2B_X86
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512vl");
#else
      return false;
#endif
  }
  return false;
}

CompressFn function_of(Impl impl) {
  switch (impl) {
#if VORN_BLAKE2B_X86
    case Impl::avx2:
      return compress_avx2;
    case Impl::avx512:
      return compress_avx512;
#endif
    default:
      return compress_scalar;
  }
}

// Calibration and agreement sample: eight blocks of fixed pseudo-random
// bytes.
constexpr std::size_t SAMPLE_BLOCKS = 8;

const unsigned char* sample_blocks() {
  static const auto sample = [] {
    struct Sample {
      unsigned char bytes[SAMPLE_BLOCKS * BLOCK_SIZE];
    } s{};
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (unsigned char& b : s.bytes) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(x >> 56);
    }
    return s;
  }();
  return sample.bytes;
}

// Whether `impl` computes what the scalar form computes on the sample, with
// a counter that carries and a short final block. A vector form that
// disagrees (a miscompilation, a faulty CPU feature) is never chosen: a
// wrong hash would make every stored object unreadable.
bool agrees_with_scalar(Impl impl) {
  if (impl == Impl::scalar) return true;
  std::uint64_t h[8], h_ref[8];
  for (int i = 0; i < 8; ++i) h[i] = h_ref[i] = IV[i] ^ (0x0101010101010101ULL * static_cast<std::uint64_t>(i));
  std::uint64_t t[2] = {~std::uint64_t{0} - 300, 1}, t_ref[2] = {t[0], t[1]};
  function_of(impl)(h, t, sample_blocks(), SAMPLE_BLOCKS, true, 100);
  compress_scalar(h_ref, t_ref, sample_blocks(), SAMPLE_BLOCKS, true, 100);
  return std::memcmp(h, h_ref, sizeof h) == 0 && t[0] == t_ref[0] && t[1] == t_ref[1];
}

bool usable(Impl impl) { return cpu_has(impl) && agrees_with_scalar(impl); }

// The fastest usable implementation, by measurement: which one wins is not
// a property of the instruction set alone. Single-message BLAKE2b is a chain
// of dependent additions, XORs and rotations, so the vector forms beat the
// scalar one only where vector instructions have the latency of scalar
// ones; on a CPU whose vector integer operations take two cycles they are
// slower by half. Each candidate compresses the sample, turn about, and
// keeps its best time (which discards preemptions and the warm-up of wide
// units); a vector form must beat the one before by 5 % to be chosen.
// Takes about a tenth of a millisecond, once per process.
Impl fastest_impl() {
  constexpr int TURNS = 20;
  Impl candidates[3];
  double best_ns[3];
  int n = 0;
  for (Impl impl : {Impl::scalar, Impl::avx2, Impl::avx512}) {
    if (!usable(impl)) continue;
    candidates[n] = impl;
    best_ns[n] = 1e300;
    ++n;
  }
  for (int turn = 0; turn < TURNS; ++turn) {
    for (int i = 0; i < n; ++i) {
      std::uint64_t h[8] = {IV[0], IV[1], IV[2], IV[3], IV[4], IV[5], IV[6], IV[7]};
      std::uint64_t t[2] = {0, 0};
      const auto start = std::chrono::steady_clock::now();
      function_of(candidates[i])(h, t, sample_blocks(), SAMPLE_BLOCKS, false, 0);
      const auto stop = std::chrono::steady_clock::now();
      // Keep the result observable so that the call is not dropped.
      asm volatile("" : : "r"(h[0]) : "memory");
      const double ns = std::chrono::duration<double, std::nano>(stop - start).count();
      if (ns < best_ns[i]) best_ns[i] = ns;
    }
  }
  int chosen = 0;
  for (int i = 1; i < n; ++i)
    if (best_ns[i] < 0.95 * best_ns[chosen]) chosen = i;
  return candidates[chosen];
}

Impl initial_impl() {
  if (const char* forced = std::getenv("VORN_BLAKE2B_IMPL")) {
    const std::string_view name(forced);
    for (Impl impl : {Impl::scalar, Impl::avx2, Impl::avx512})
      if (name == impl_name(impl) && usable(impl)) return impl;
  }
  if (!cpu_has(Impl::avx2)) return Impl::scalar;
  return fastest_impl();
}

struct Active {
  std::atomic<Impl> impl;
  std::atomic<CompressFn> fn;
  Active() : impl(initial_impl()), fn(function_of(impl.load())) {}
};

Active& active() {
  static Active a;
  return a;
}

// Overwrites the stack below the caller's frame, where the compression
// function that the caller has just called kept its spilled working values
// (the frames of the functions above need less than this).
[[gnu::noinline]] void wipe_stack_below() {
  unsigned char scratch[1024];
  // memset at full speed (OPENSSL_cleanse stores eight bytes at a time, which
  // costs a fifth of the time of hashing a short message); the barrier
  // makes the stores observable, so that they are not dropped as dead.
  std::memset(scratch, 0, sizeof scratch);
  asm volatile("" : : "r"(scratch) : "memory");
}

}  // namespace

std::string_view impl_name(Impl impl) {
  switch (impl) {
    case Impl::scalar:
      return "scalar";
    case Impl::avx2:
      return "avx2";
    case Impl::avx512:
      return "avx512";
  }
  return "unknown";
}

bool impl_available(Impl impl) { return cpu_has(impl); }

CompressFn impl_function(Impl impl) {
  if (!cpu_has(impl))
    throw std::invalid_argument("BLAKE2b implementation " + std::string(impl_name(impl)) +
                                " is not available on this CPU");
  return function_of(impl);
}

Impl active_impl() { return active().impl.load(std::memory_order_relaxed); }

void select_impl(Impl impl) {
  CompressFn fn = impl_function(impl);
  Active& a = active();
  a.impl.store(impl, std::memory_order_relaxed);
  a.fn.store(fn, std::memory_order_relaxed);
}

void compress(std::uint64_t h[8], std::uint64_t t[2], const unsigned char* blocks, std::size_t nblocks, bool last,
              std::size_t last_bytes) {
  if (nblocks == 0) return;
  active().fn.load(std::memory_order_relaxed)(h, t, blocks, nblocks, last, last_bytes);
  wipe_stack_below();
}

}  // namespace vorn::blake2b
