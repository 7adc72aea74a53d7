#include "compress.h"

#include <lz4.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "crypto/low_level.h"
#include "helpers/errors.h"
#include "logger.h"

namespace vorn {

namespace {

const LoggerHandle logger = create_logger("vorn.compress");

constexpr std::size_t HEADER_LEN = 2;
constexpr unsigned char NO_LEVEL = 0xff;
constexpr std::size_t LENGTH_FIELD = 4;

// The average output-per-input of LZ4 cannot exceed about 255; anything
// claiming more is corrupt (checked before allocating the output).
constexpr std::uint64_t LZ4_MAX_RATIO = 256;
// Constant allowance on top of the ratio, so that the check does not reject tiny blocks. A block
// of 10 bytes may claim at most 256 * 10 + 64 = 2624 bytes.
constexpr std::uint64_t LZ4_RATIO_SLACK = 64;

// Lower bound of the random divisor of the relative obfuscation: the
// largest factor is 10000 times the smallest.
constexpr double OBFUSCATE_MIN_R = 0.0001;

// Common exit for bad payloads. Being [[noreturn]], it lets callers go on after a check as if the
// condition held, without a return of their own.
[[noreturn]] void fail(const std::string& message) { throw DecompressionError(message); }

std::string_view type_name(CompressionType t) {
  switch (t) {
    case CompressionType::NONE: return "none";
    case CompressionType::LZ4: return "lz4";
    case CompressionType::LZMA: return "lzma";
    case CompressionType::ZSTD: return "zstd";
    case CompressionType::OBFUSCATE: return "obfuscate";
    case CompressionType::ZLIB: return "zlib";
  }
  return "unknown";
}

// The byte values are part of the stored format. header() writes the enumerator's own numeric
// value, so the enumerators and these cases must stay equal, or existing payloads would be read
// with the wrong decoder.
std::optional<CompressionType> type_from_byte(unsigned char b) {
  switch (b) {
    case 0x00: return CompressionType::NONE;
    case 0x01: return CompressionType::LZ4;
    case 0x02: return CompressionType::LZMA;
    case 0x03: return CompressionType::ZSTD;
    case 0x04: return CompressionType::OBFUSCATE;
    case 0x05: return CompressionType::ZLIB;
    default: return std::nullopt;
  }
}

CompressionAlgorithm algorithm(CompressionType t) { return {t, type_name(t)}; }

std::string header(CompressionType t, unsigned char level) {
  std::string h(HEADER_LEN, '\0');
  h[0] = static_cast<char>(t);
  h[1] = static_cast<char>(level);
  return h;
}

// Big-endian: the first byte gets the shift by 24, the last the shift by 0, so 0x00000102 is
// written as 00 00 01 02. The four bytes at `pos` must already exist in `out`; it overwrites and
// does not grow the string.
void put_u32(std::string& out, std::size_t pos, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[pos + i] = static_cast<char>((v >> (8 * (3 - i))) & 0xff);
}

std::string too_large(std::uint64_t size, std::size_t max_size) {
  return "decompressed data (" + std::to_string(size) + " bytes) exceeds the limit of " + std::to_string(max_size) +
         " bytes";
}

// ---- algorithms: compress ----

std::string compress_none(std::string_view data) {
  std::string out = header(CompressionType::NONE, NO_LEVEL);
  out.append(data);
  return out;
}

// An lz4 block does not record its uncompressed size, so the size is stored in front of it;
// decompress_lz4 needs it to allocate the output. The casts to int rely on the MAX_DATA_SIZE check
// that Compressor::compress makes first.
std::string compress_lz4(std::string_view data) {
  const int bound = LZ4_compressBound(static_cast<int>(data.size()));
  std::string out(HEADER_LEN + LENGTH_FIELD + static_cast<std::size_t>(bound), '\0');
  out[0] = static_cast<char>(CompressionType::LZ4);
  out[1] = static_cast<char>(NO_LEVEL);
  put_u32(out, HEADER_LEN, static_cast<std::uint32_t>(data.size()));
  const int n = LZ4_compress_default(data.data(), out.data() + HEADER_LEN + LENGTH_FIELD,
                                     static_cast<int>(data.size()), bound);
  if (n <= 0 && !data.empty()) throw std::runtime_error("lz4 compression failed");
  // The buffer was sized for the worst case; this cuts it to header, length field and the n bytes
  // really written.
  out.resize(HEADER_LEN + LENGTH_FIELD + static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

struct ZstdCCtxDeleter {
  void operator()(ZSTD_CCtx* p) const { ZSTD_freeCCtx(p); }
};
struct ZstdDCtxDeleter {
  void operator()(ZSTD_DCtx* p) const { ZSTD_freeDCtx(p); }
};

// Contexts are reused: their allocation is a noticeable part of the cost
// of compressing small chunks.
ZSTD_CCtx* zstd_cctx() {
  // One context per thread, freed when the thread ends. The returned pointer stays owned here, so
  // callers must not free it or hand it to another thread. Settings survive from call to call,
  // which is why the users reset the context first.
  thread_local std::unique_ptr<ZSTD_CCtx, ZstdCCtxDeleter> ctx(ZSTD_createCCtx());
  if (!ctx) throw std::bad_alloc();
  return ctx.get();
}

ZSTD_DCtx* zstd_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, ZstdDCtxDeleter> ctx(ZSTD_createDCtx());
  if (!ctx) throw std::bad_alloc();
  return ctx.get();
}

std::string compress_zstd(std::string_view data, int level) {
  const std::size_t bound = ZSTD_compressBound(data.size());
  std::string out = header(CompressionType::ZSTD, static_cast<unsigned char>(level));
  out.resize(HEADER_LEN + bound);
  ZSTD_CCtx* ctx = zstd_cctx();
  // Clears the parameters and any unfinished session left by the previous use of this thread's
  // context, so that the result depends only on the arguments.
  ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level);
  // Records the uncompressed size in the frame. decompress_zstd uses it to refuse oversized data
  // before decoding, to size its buffer in one step and to verify the result.
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 1);
  const std::size_t n = ZSTD_compress2(ctx, out.data() + HEADER_LEN, bound, data.data(), data.size());
  if (ZSTD_isError(n)) throw std::runtime_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
  out.resize(HEADER_LEN + n);
  return out;
}

std::string compress_zlib(std::string_view data, int level) {
  uLongf bound = compressBound(static_cast<uLong>(data.size()));
  std::string out = header(CompressionType::ZLIB, static_cast<unsigned char>(level));
  out.resize(HEADER_LEN + bound);
  // `bound` goes in as the capacity of the output and comes back as the number of bytes written,
  // which the final resize relies on.
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data() + HEADER_LEN), &bound,
                           reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), level);
  if (rc != Z_OK) throw std::runtime_error("zlib compression failed: " + std::to_string(rc));
  out.resize(HEADER_LEN + bound);
  return out;
}

std::string compress_lzma(std::string_view data, int level) {
  lzma_options_lzma opt;
  // The preset call returns true on failure, that is for a level liblzma does not support. It
  // fills in all encoder options; only the dictionary size is changed afterwards.
  if (lzma_lzma_preset(&opt, static_cast<std::uint32_t>(level))) throw std::runtime_error("lzma: bad preset");
  // A dictionary larger than the data gains nothing but costs memory in the
  // encoder and in every decoder (level 9 would want 64 MiB).
  std::uint32_t dict = LZMA_DICT_SIZE_MIN;
  while (dict < data.size() && dict < opt.dict_size) dict <<= 1;
  // The loop doubles from the minimum until the dictionary covers the data or reaches the preset's
  // size. For 100,000 bytes it goes 4096, 8192 and so on up to 131072. The min keeps the preset's
  // size when doubling has passed it.
  opt.dict_size = std::min(opt.dict_size, dict);
  // The encoder finds the end of the filter chain by the LZMA_VLI_UNKNOWN entry, so that must stay
  // last. The first entry points at `opt`, which has to live until encoding is done.
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  const std::size_t bound = lzma_stream_buffer_bound(data.size());
  std::string out = header(CompressionType::LZMA, static_cast<unsigned char>(level));
  out.resize(HEADER_LEN + bound);
  std::size_t pos = 0;
  const lzma_ret rc =
      lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                data.size(), reinterpret_cast<uint8_t*>(out.data() + HEADER_LEN), &pos, bound);
  if (rc != LZMA_OK) throw std::runtime_error("lzma compression failed: " + std::to_string(static_cast<int>(rc)));
  out.resize(HEADER_LEN + pos);
  return out;
}

// ---- algorithms: decompress ----

// Output buffer that grows geometrically up to a hard limit. `room()` is
// the writable tail; `produced(n)` accounts for n bytes written there.
class BoundedOutput {
 public:
  // `hint` is only a starting size: it is raised to 64 KiB and capped at one byte above the limit.
  // With a limit of 100,000 and a small hint the buffer starts at 65,536 bytes and grows once, to
  // 100,001.
  BoundedOutput(std::size_t hint, std::size_t max_size) : max_(max_size) {
    // One byte beyond the limit lets a decoder show that it has more.
    buf_.resize(std::min(std::max<std::size_t>(hint, 64 * 1024), max_ + 1));
  }
  char* room() { return buf_.data() + used_; }
  std::size_t room_size() const { return buf_.size() - used_; }
  // Must be called after each write into room(), before the next grow() or take(). A decoder that
  // fills the extra byte pushes used_ above max_ and is stopped here, while output of exactly max_
  // bytes passes.
  void produced(std::size_t n) {
    used_ += n;
    if (used_ > max_) fail(too_large(used_, max_));
  }
  // Makes room when the buffer is full; fails once the limit is reached.
  void grow() {
    // Growing only when full keeps the loops cheap. Since produced() holds used_ at or below max_,
    // at least one writable byte exists after this call, so a decoder can always make progress or
    // report the end. Resizing may move the buffer, so room() has to be asked again afterwards.
    if (used_ < buf_.size()) return;
    if (buf_.size() > max_) fail(too_large(used_, max_));
    buf_.resize(std::min(buf_.size() * 2, max_ + 1));
  }
  // Cuts off the unwritten tail and moves the string out; the object is not meant to be used
  // afterwards.
  std::string take() {
    buf_.resize(used_);
    return std::move(buf_);
  }

 private:
  std::string buf_;
  std::size_t used_ = 0;
  std::size_t max_;
};

// The claimed size comes from the payload, so it is checked against the caller's limit and against
// the possible ratio before that much memory is allocated. The decoder must then produce exactly
// that many bytes; fewer counts as corrupt.
std::string decompress_lz4(std::string_view body, std::size_t max_size) {
  if (body.size() < LENGTH_FIELD) fail("lz4: truncated payload");
  const std::uint64_t size = bytes_to_int(body);
  std::string_view block = body.substr(LENGTH_FIELD);
  if (size > max_size) fail(too_large(size, max_size));
  if (size > LZ4_MAX_RATIO * block.size() + LZ4_RATIO_SLACK) fail("lz4: corrupt data (impossible length)");
  if (block.size() > static_cast<std::size_t>(INT_MAX)) fail("lz4: payload too large");
  std::string out(size, '\0');
  const int n = LZ4_decompress_safe(block.data(), out.data(), static_cast<int>(block.size()), static_cast<int>(size));
  if (n < 0 || static_cast<std::uint64_t>(n) != size) fail("lz4: corrupt or truncated data");
  return out;
}

std::string decompress_zstd(std::string_view body, std::size_t max_size) {
  // Finds the end of the first frame from its headers, without decompressing. Requiring it to span
  // the whole body rejects both truncated input and trailing bytes before the decoder starts.
  const std::size_t frame = ZSTD_findFrameCompressedSize(body.data(), body.size());
  if (ZSTD_isError(frame)) fail(std::string("zstd: ") + ZSTD_getErrorName(frame));
  if (frame != body.size()) fail("zstd: unexpected data after the frame");
  const unsigned long long content = ZSTD_getFrameContentSize(body.data(), body.size());
  if (content == ZSTD_CONTENTSIZE_ERROR) fail("zstd: corrupt frame header");
  // The declared size may be absent, in which case this early test is skipped and the limit is
  // enforced by BoundedOutput while decoding.
  if (content != ZSTD_CONTENTSIZE_UNKNOWN && content > max_size) fail(too_large(content, max_size));

  ZSTD_DCtx* ctx = zstd_dctx();
  ZSTD_DCtx_reset(ctx, ZSTD_reset_session_and_parameters);
  // Never accept a window (decoder memory) larger than the output can be.
  int window_log = 10;
  while (window_log < 31 && (std::size_t{1} << window_log) < max_size) ++window_log;
  // The loop picks the smallest power of two, from 2^10 up to 2^31, that is not below max_size. A
  // limit of 1,000,000 gives 20, since 2^19 is 524,288 and 2^20 is 1,048,576. Frames that need a
  // larger window are then refused by the decoder.
  ZSTD_DCtx_setParameter(ctx, ZSTD_d_windowLogMax, window_log);

  // A known size gets one spare byte, so a correct frame finishes without growing the buffer.
  // Without a declared size, four times the input is the first guess.
  BoundedOutput out(content != ZSTD_CONTENTSIZE_UNKNOWN ? static_cast<std::size_t>(content) + 1 : body.size() * 4,
                    max_size);
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  for (;;) {
    out.grow();
    ZSTD_outBuffer ob{out.room(), out.room_size(), 0};
    const std::size_t rc = ZSTD_decompressStream(ctx, &ob, &in);
    if (ZSTD_isError(rc)) fail(std::string("zstd: ") + ZSTD_getErrorName(rc));
    out.produced(ob.pos);
    if (rc == 0) break;  // frame complete
    // All input is consumed and the output still has space, yet the frame is not complete, so the
    // missing bytes can not come from a full buffer. If the output was full, the loop goes on to
    // flush what the decoder still holds.
    if (in.pos == in.size && ob.pos < ob.size) fail("zstd: truncated data");
  }
  if (in.pos != in.size) fail("zstd: unexpected data after the frame");
  std::string result = out.take();
  if (content != ZSTD_CONTENTSIZE_UNKNOWN && result.size() != content) fail("zstd: wrong content size");
  return result;
}

std::string decompress_zlib(std::string_view body, std::size_t max_size) {
  // Zero initialisation matters: null allocator fields make zlib use its default allocation
  // functions, and inflateInit reads them.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw std::bad_alloc();
  // Frees the decoder state on every way out of the function, including the exceptions thrown by
  // fail() and BoundedOutput.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(body.size(), UINT_MAX));
  if (body.size() > UINT_MAX) fail("zlib: payload too large");
  BoundedOutput out(body.size() * 4, max_size);
  for (;;) {
    out.grow();
    // zlib counts in uInt, so a larger output space is offered in pieces. The same capped value
    // must be used below to work out how much was written.
    const std::size_t room = std::min<std::size_t>(out.room_size(), UINT_MAX);
    zs.next_out = reinterpret_cast<Bytef*>(out.room());
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.produced(room - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR means that no progress was possible. grow() has provided output space, so with
    // no input left the stream must be incomplete. Other codes, including a request for a preset
    // dictionary, end in the failure below; zs.msg can be null then, hence the fallback text.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) fail("zlib: truncated data");
    if (rc != Z_OK && rc != Z_BUF_ERROR) fail(std::string("zlib: ") + (zs.msg ? zs.msg : "corrupt data"));
  }
  // inflate stops at the end of the first stream and leaves the rest unread, so leftover input
  // shows that something was appended.
  if (zs.avail_in != 0) fail("zlib: unexpected data after the stream");
  return out.take();
}

std::string decompress_lzma(std::string_view body, std::size_t max_size) {
  lzma_stream zs = LZMA_STREAM_INIT;
  // The decoder's memory is mostly the dictionary, which need not exceed
  // the output; a stream asking for more is refused.
  const std::uint64_t memlimit = std::max<std::uint64_t>(64ull << 20, 2ull * max_size);
  if (lzma_stream_decoder(&zs, memlimit, 0) != LZMA_OK) throw std::bad_alloc();
  struct End {
    lzma_stream* z;
    ~End() { lzma_end(z); }
  } end{&zs};
  zs.next_in = reinterpret_cast<const uint8_t*>(body.data());
  zs.avail_in = body.size();
  BoundedOutput out(body.size() * 4, max_size);
  for (;;) {
    out.grow();
    const std::size_t room = out.room_size();
    zs.next_out = reinterpret_cast<uint8_t*>(out.room());
    zs.avail_out = room;
    // The whole input is supplied at once. When it is used up, LZMA_FINISH tells the decoder that
    // nothing follows, so a cut-off stream ends in LZMA_BUF_ERROR. liblzma reports that only after
    // repeated calls without progress; a first idle call returns LZMA_OK and the loop simply goes
    // round again.
    const lzma_ret rc = lzma_code(&zs, zs.avail_in ? LZMA_RUN : LZMA_FINISH);
    out.produced(room - zs.avail_out);
    if (rc == LZMA_STREAM_END) break;
    if (rc == LZMA_OK) continue;
    if (rc == LZMA_BUF_ERROR) fail("lzma: truncated data");
    if (rc == LZMA_MEMLIMIT_ERROR) fail("lzma: stream needs too much memory");
    if (rc == LZMA_MEM_ERROR) throw std::bad_alloc();
    fail("lzma: corrupt data (error " + std::to_string(static_cast<int>(rc)) + ")");
  }
  if (zs.avail_in != 0) fail("lzma: unexpected data after the stream");
  return out.take();
}

std::string decompress_payload(std::string_view payload, std::size_t max_size, bool nested) {
  if (payload.size() < HEADER_LEN) fail("payload too short (" + std::to_string(payload.size()) + " bytes)");
  const auto type = type_from_byte(static_cast<unsigned char>(payload[0]));
  if (!type) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(payload[0]));
    fail(std::string("unknown compression type ") + hex);
  }
  std::string_view body = payload.substr(HEADER_LEN);
  switch (*type) {
    case CompressionType::NONE:
      if (body.size() > max_size) fail(too_large(body.size(), max_size));
      return std::string(body);
    case CompressionType::LZ4: return decompress_lz4(body, max_size);
    case CompressionType::ZSTD: return decompress_zstd(body, max_size);
    case CompressionType::ZLIB: return decompress_zlib(body, max_size);
    case CompressionType::LZMA: return decompress_lzma(body, max_size);
    case CompressionType::OBFUSCATE: {
      if (nested) fail("obfuscate: nested obfuscation");
      if (body.size() < LENGTH_FIELD) fail("obfuscate: truncated payload");
      const std::uint32_t inner_len = bytes_to_int(body);
      // The length check before it keeps the subtraction from wrapping. The inner payload may be
      // shorter than the rest of the body: with 154 bytes of body and an inner length of 100, the
      // last 50 bytes are padding and are ignored without being examined.
      if (inner_len > body.size() - LENGTH_FIELD) fail("obfuscate: truncated payload");
      return decompress_payload(body.substr(LENGTH_FIELD, inner_len), max_size, true);
    }
  }
  // The cases above all return or throw; this ends the path after the switch for a function that
  // must return a value.
  fail("unknown compression type");
}

// ---- obfuscation ----

std::uint64_t random_u64() {
  const std::string r = random_bytes(8);
  return bytes_to_long(r);
}

// Uniform in [0, 1).
double random_unit() { return static_cast<double>(random_u64() >> 11) * 0x1.0p-53; }

// Padmé: round `size` up so that only the top bits of its binary form
// vary; the overhead is at most about 12 %.
std::uint64_t padme(std::uint64_t size) {
  // Sizes 0 and 1 must leave here: the count of leading zeros is undefined for 0, and size 1 would
  // give e = 0 for the second count.
  if (size < 2) return size;
  const int e = 63 - __builtin_clzll(size);            // floor(log2(size))
  const int s = (31 - __builtin_clz(static_cast<unsigned>(e))) + 1;  // floor(log2(e)) + 1
  const int last_bits = e - s;
  const std::uint64_t mask = (std::uint64_t{1} << last_bits) - 1;
  // Rounds up to a multiple of 2^last_bits. For 1000, e is 9, s is 4 and last_bits is 5, so the
  // mask is 31 and the result is 1024. For 2, last_bits is 0 and the size stays as it is.
  return (size + mask) & ~mask;
}

std::uint64_t obfuscation_padding(int specifier, std::uint64_t csize) {
  if (specifier >= 1 && specifier <= 6) {
    // Relative: padding = csize * factor, factor in [f, f * 10000] with
    // f = 0.001 * 10^specifier (1: 0.01..100, 6: 1000..10000000); the
    // reciprocal distribution makes small factors far more likely.
    const double f = 0.001 * std::pow(10.0, specifier);
    // The floor on r avoids a division by zero and caps the factor at 10000 * f. With specifier 1
    // and 1000 bytes, r = 0.5 gives about 20 bytes of padding, and r at the floor about 100,000.
    const double r = std::max(OBFUSCATE_MIN_R, random_unit());
    const double pad = std::floor(static_cast<double>(csize) * (f / r));
    // Capped before the conversion, because casting a double that does not fit into the integer
    // type is undefined.
    return pad >= 1e18 ? std::uint64_t{1000000000000000000ull} : static_cast<std::uint64_t>(pad);
  }
  if (specifier >= 110 && specifier <= 123) {
    const std::uint64_t max_pad = std::uint64_t{1} << (specifier - 100);
    // The + 1 makes both ends possible: specifier 110 has max_pad 1024 and yields 0 to 1024.
    return random_u64() % (max_pad + 1);
  }
  if (specifier == 250) return padme(csize) - csize;
  throw std::logic_error("invalid obfuscation specifier " + std::to_string(specifier));
}

// ---- specifier parsing ----

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

std::optional<int> parse_int(std::string_view s) {
  // Nine digits at most, so the largest value, 999,999,999, fits an int and the loop can not
  // overflow. Signs and spaces are refused, leading zeros accepted.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

[[noreturn]] void invalid(std::string_view whole, const std::string& why) {
  throw ArgumentTypeError("invalid compression setting \"" + std::string(whole) + "\": " + why);
}

bool valid_obfuscation(int specifier) { return (specifier >= 1 && specifier <= 6) || (specifier >= 110 && specifier <= 123) || specifier == 250; }

}  // namespace

std::string_view compress_api_version() { return API_VERSION; }

std::string_view compression_help_text() {
  return R"(Chunks are compressed before they are encrypted and stored. Every stored
chunk records how it was compressed, so one repository may hold chunks
compressed in different ways, and any of them can always be read back.
Deduplication works on the uncompressed data: a chunk that is already in the
repository is not stored again, so the specifier in force when a chunk was
first stored decides its compression (``vorn recreate`` can change it later).

The default is ``lz4``. Specifiers:

none
    Store the data as it is.

lz4
    lz4: very fast, modest compression. The default.

zstd[,L]
    Zstandard, level L from 1 (fast) to 22 (strong, slow, needs much memory);
    level 3 when L is left out. A good choice for most data.

zlib[,L]
    zlib (deflate), level L from 0 to 9; level 6 when L is left out. Level 0
    only wraps the data without compressing it: use ``none`` instead.

lzma[,L]
    lzma (xz), level L from 0 to 9; level 6 when L is left out. Strong but
    slow; levels above 6 cost much more time for little gain on chunk-sized
    data.

auto,C[,L]
    Decide per chunk: a quick lz4 trial tells whether the chunk compresses at
    all. Chunks that do not (already compressed media, encrypted files) are
    stored with ``none``; all others with C[,L], which is one of the
    specifiers above (none, lz4, zstd, zlib, lzma).

obfuscate,SPEC,C[,L]
    Compress with C[,L] (which may also be ``auto,C[,L]``), then add padding
    so that the stored size of a chunk tells less about its content. This
    only makes sense in an encrypted repository, and it makes the repository
    larger. No chunk grows beyond the largest object the repository takes
    (about 20 MiB). SPEC chooses the kind of padding:

    1 to 6
        Random padding proportional to the compressed size. The factor's
        range grows tenfold per step: 1 gives 0.01 to 100 times the size,
        2 gives 0.1 to 1,000, and so on up to 6 with 1,000 to 10,000,000.
        Small factors are drawn far more often than large ones.

    110 to 123
        Random padding of 0 up to 2^(SPEC-100) bytes: 110 pads up to 1 KiB,
        120 up to 1 MiB, 123 up to 8 MiB.

    250
        Padmé: the size is rounded up to a number whose binary form varies
        only in its leading bits; at most 12 % overhead, no randomness.

Examples::

    vorn create --compression zstd REPO::ARCHIVE ~/data
    vorn create --compression zlib,9 REPO::ARCHIVE ~/data
    vorn create --compression auto,lzma,6 REPO::ARCHIVE ~/data
    vorn create --compression obfuscate,110,zstd,3 REPO::ARCHIVE ~/data
    vorn create --compression obfuscate,250,auto,zstd REPO::ARCHIVE ~/data
)";
}

// ---------------------------------------------------------------------------
// CompressionSpec
// ---------------------------------------------------------------------------

CompressionSpec::CompressionSpec(std::string_view text) { *this = parse(text, text, false); }

CompressionSpec CompressionSpec::parse(std::string_view text, std::string_view whole, bool nested) {
  const auto parts = split(text);
  const std::string_view name = parts[0];
  CompressionSpec specifier;
  specifier.name_ = std::string(name);

  struct Levels {
    std::string_view name;
    int min, max, dflt;
  };
  // Name, lowest level, highest level, and the level used when none is given. The levels have to
  // fit the one-byte header field.
  static constexpr Levels LEVELS[] = {{"zstd", 1, 22, 3}, {"zlib", 0, 9, 6}, {"lzma", 0, 9, 6}};

  if (name == "none" || name == "lz4") {
    if (parts.size() > 1) invalid(whole, std::string(name) + " takes no level");
    return specifier;
  }
  for (const auto& l : LEVELS) {
    if (name != l.name) continue;
    if (parts.size() > 2) invalid(whole, "too many parameters for " + std::string(name));
    // The default is stored explicitly, so these three algorithms always carry a level and
    // compress_plain can dereference it unchecked.
    specifier.level_ = l.dflt;
    if (parts.size() == 2) {
      const auto level = parse_int(parts[1]);
      if (!level || *level < l.min || *level > l.max)
        invalid(whole, "level of " + std::string(name) + " must be an integer from " + std::to_string(l.min) +
                           " to " + std::to_string(l.max) + ", not \"" + std::string(parts[1]) + "\"");
      specifier.level_ = *level;
    }
    return specifier;
  }
  if (name == "auto") {
    if (parts.size() < 2) invalid(whole, "auto needs a compression, as in auto,zstd");
    // Skips "auto,". The remainder keeps its own commas, so an inner level such as the 6 in
    // "auto,lzma,6" is parsed by the recursive call.
    const std::string_view rest = text.substr(name.size() + 1);
    const auto inner_name = split(rest)[0];
    if (inner_name == "auto" || inner_name == "obfuscate")
      invalid(whole, "auto can not be combined with " + std::string(inner_name));
    specifier.inner_ = std::make_shared<const CompressionSpec>(parse(rest, whole, true));
    return specifier;
  }
  if (name == "obfuscate") {
    if (nested) invalid(whole, "obfuscate can only be the outermost compression");
    if (parts.size() < 3) invalid(whole, "obfuscate needs a level and a compression, as in obfuscate,110,zstd");
    const auto level = parse_int(parts[1]);
    if (!level || !valid_obfuscation(*level))
      invalid(whole, "obfuscation level must be 1 to 6, 110 to 123 or 250, not \"" + std::string(parts[1]) + "\"");
    specifier.obfuscation_ = *level;
    const std::string_view rest = text.substr(name.size() + 1 + parts[1].size() + 1);
    if (split(rest)[0] == "obfuscate") invalid(whole, "obfuscate can not be nested");
    specifier.inner_ = std::make_shared<const CompressionSpec>(parse(rest, whole, true));
    return specifier;
  }
  if (name.empty()) invalid(whole, "no compression given");
  invalid(whole, "unknown compression \"" + std::string(name) +
                     "\" (choose from none, lz4, zstd, zlib, lzma, auto, obfuscate)");
}

std::string CompressionSpec::text() const {
  std::string t = name_;
  auto add = [&t](const std::string& part) {
    t.push_back(',');
    t.append(part);
  };
  if (obfuscation_) add(std::to_string(obfuscation_));
  if (level_) add(std::to_string(*level_));
  if (inner_) add(inner_->text());
  return t;
}

Compressor CompressionSpec::compressor() const { return Compressor(*this); }

// ---------------------------------------------------------------------------
// Compressor
// ---------------------------------------------------------------------------

namespace {

// Compresses with a plain (non-auto, non-obfuscate) specifier.
std::string compress_plain(const CompressionSpec& specifier, std::string_view data) {
  const std::string& n = specifier.name();
  if (n == "none") return compress_none(data);
  if (n == "lz4") return compress_lz4(data);
  if (n == "zstd") return compress_zstd(data, *specifier.level());
  if (n == "zlib") return compress_zlib(data, *specifier.level());
  if (n == "lzma") return compress_lzma(data, *specifier.level());
  throw std::logic_error("not a plain compression: " + n);
}

// Must list the same names as compress_plain, so that decide() names the type that function
// writes.
CompressionType plain_type(const CompressionSpec& specifier) {
  const std::string& n = specifier.name();
  if (n == "none") return CompressionType::NONE;
  if (n == "lz4") return CompressionType::LZ4;
  if (n == "zstd") return CompressionType::ZSTD;
  if (n == "zlib") return CompressionType::ZLIB;
  if (n == "lzma") return CompressionType::LZMA;
  throw std::logic_error("not a plain compression: " + n);
}

// The auto decision: the lz4 trial's payload, and whether the data is worth
// compressing (the trial saved at least 3 %).
struct AutoTrial {
  std::string lz4_payload;
  bool compressible;
};

AutoTrial auto_trial(std::string_view data) {
  AutoTrial t{compress_lz4(data), false};
  // The trial's header and length field count too: 1000 bytes of data need a payload below 970
  // bytes. Empty data is never compressible, so auto stores it as "none".
  t.compressible = !data.empty() && static_cast<double>(t.lz4_payload.size()) < 0.97 * static_cast<double>(data.size());
  return t;
}

// Compresses `data` into a payload of at most `limit` bytes whenever the
// data stored as "none" fits there: an algorithm whose output grows beyond
// `limit` (lz4 and the others enlarge incompressible data a little) is
// replaced by "none", and obfuscation padding is cut at `limit`. Data too
// large even for "none" gives a payload above `limit`, which the repository
// refuses.
std::string compress_with(const CompressionSpec& specifier, std::string_view data, std::uint64_t limit) {
  const auto fits = [limit](const std::string& payload) { return payload.size() <= limit; };
  if (specifier.name() == "auto") {
    AutoTrial t = auto_trial(data);
    if (!t.compressible) return compress_none(data);
    // The trial already holds the finished lz4 payload, so with lz4 as the inner algorithm it is
    // moved out instead of compressing a second time.
    std::string out = specifier.inner()->name() == "lz4" ? std::move(t.lz4_payload) : compress_plain(*specifier.inner(), data);
    if (!fits(out)) return compress_none(data);
    return out;
  }
  if (specifier.name() == "obfuscate") {
    constexpr std::uint64_t OWN = HEADER_LEN + LENGTH_FIELD;
    // The inner payload gets the limit less the 6 bytes of this wrapper, so that both together
    // still fit. The test avoids wrapping below zero.
    const std::string inner = compress_with(*specifier.inner(), data, limit > OWN ? limit - OWN : 0);
    const std::uint64_t fixed = OWN + inner.size();
    // The padding is computed from the inner payload's size, header included but without this
    // wrapper's 6 bytes. With specifier 250 an inner payload of 1000 bytes becomes 1024, and the
    // result is 1030 bytes.
    std::uint64_t pad = obfuscation_padding(specifier.obfuscation(), inner.size());
    // Never beyond the largest payload an object can carry.
    const std::uint64_t room = fixed < limit ? limit - fixed : 0;
    if (pad > room) {
      if (logging_is_set_up())
        logger.debug("obfuscation padding of %d bytes cut to %d to stay within the largest payload", pad, room);
      pad = room;
    }
    std::string out = header(CompressionType::OBFUSCATE, static_cast<unsigned char>(specifier.obfuscation()));
    out.resize(HEADER_LEN + LENGTH_FIELD);
    // The inner length must be stored because padding follows the inner payload directly and
    // nothing else marks where it begins.
    put_u32(out, HEADER_LEN, static_cast<std::uint32_t>(inner.size()));
    out.reserve(fixed + pad);
    out.append(inner);
    out.append(pad, '\0');
    return out;
  }
  std::string out = compress_plain(specifier, data);
  // Data that is already stored as "none" has no smaller fallback, so it is returned as it is,
  // even above the limit.
  if (!fits(out) && specifier.name() != "none") return compress_none(data);
  return out;
}

std::uint64_t lz4_bound(std::uint64_t size) {
  return static_cast<std::uint64_t>(LZ4_compressBound(static_cast<int>(size)));
}

// Largest payload compress_with can make of `size` bytes, from the bounds
// the libraries publish for their worst case.
std::uint64_t payload_bound(const CompressionSpec& specifier, std::uint64_t size) {
  const std::string& n = specifier.name();
  if (n == "none") return HEADER_LEN + size;
  if (n == "lz4") return HEADER_LEN + LENGTH_FIELD + lz4_bound(size);
  if (n == "zstd") return HEADER_LEN + ZSTD_compressBound(size);
  if (n == "zlib") return HEADER_LEN + compressBound(static_cast<uLong>(size));
  if (n == "lzma") return HEADER_LEN + lzma_stream_buffer_bound(size);
  if (n == "auto") {
    // Either the lz4 trial's payload, "none", or the inner algorithm's.
    return std::max({HEADER_LEN + LENGTH_FIELD + lz4_bound(size), HEADER_LEN + size, payload_bound(*specifier.inner(), size)});
  }
  if (n == "obfuscate") {
    // Padding stops at MAX_PAYLOAD_SIZE; an inner payload beyond it gets none.
    return std::max<std::uint64_t>(MAX_PAYLOAD_SIZE, HEADER_LEN + LENGTH_FIELD + payload_bound(*specifier.inner(), size));
  }
  throw std::logic_error("unknown compression: " + n);
}

}  // namespace

std::uint64_t Compressor::max_compressed_size(std::uint64_t size) const {
  // The same limit as in compress(), checked before the bounds are computed because lz4_bound()
  // converts the size to int.
  if (size > MAX_DATA_SIZE)
    throw std::length_error("data to compress (" + std::to_string(size) + " bytes) exceeds " +
                            std::to_string(MAX_DATA_SIZE) + " bytes");
  return payload_bound(*spec_, size);
}

// The specifier is held as a shared constant object, so copies of a Compressor can share it. The
// constructor taking text parses it and throws ArgumentTypeError for an invalid setting.
Compressor::Compressor() : spec_(std::make_shared<const CompressionSpec>("lz4")) {}
Compressor::Compressor(const CompressionSpec& specifier) : spec_(std::make_shared<const CompressionSpec>(specifier)) {}
Compressor::Compressor(std::string_view specifier) : spec_(std::make_shared<const CompressionSpec>(specifier)) {}

std::string Compressor::compress(std::string_view data) const {
  if (data.size() > MAX_DATA_SIZE)
    throw std::length_error("data to compress (" + std::to_string(data.size()) + " bytes) exceeds " +
                            std::to_string(MAX_DATA_SIZE) + " bytes");
  return compress_with(*spec_, data, MAX_PAYLOAD_SIZE);
}

std::string Compressor::decompress(std::string_view payload, std::size_t max_size) {
  return decompress_payload(payload, max_size, false);
}

CompressionAlgorithm Compressor::detect(std::string_view payload) {
  if (payload.size() < HEADER_LEN) fail("payload too short (" + std::to_string(payload.size()) + " bytes)");
  const auto type = type_from_byte(static_cast<unsigned char>(payload[0]));
  if (!type) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(payload[0]));
    fail(std::string("unknown compression type ") + hex);
  }
  return algorithm(*type);
}

// For auto this runs the full lz4 trial on the data and discards its output, so it costs about as
// much as an lz4 compression. Other specifiers are answered from the name alone.
CompressionAlgorithm Compressor::decide(std::string_view data) const {
  if (spec_->name() == "obfuscate") return algorithm(CompressionType::OBFUSCATE);
  if (spec_->name() == "auto") {
    if (!auto_trial(data).compressible) return algorithm(CompressionType::NONE);
    return algorithm(plain_type(*spec_->inner()));
  }
  return algorithm(plain_type(*spec_));
}

}  // namespace vorn
