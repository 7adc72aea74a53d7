#include <gtest/gtest.h>

#include <lz4.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "compress.h"
#include "constants.h"
#include "helpers/errors.h"

namespace vorn {
namespace {

// The loop variable is unsigned so that bytes from 0x80 up don't turn into negative indexes. The
// byte 0xb5, for instance, gives `b` from its high half and `5` from its low half.
std::string hex(std::string_view bin) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bin) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The C++ standard fixes the output of `mt19937`, so the same size and seed give the same bytes
// everywhere. The data has practically no redundancy and stands for input that compression can't
// shrink.
std::string pseudo_random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// Repetitive text that every algorithm shrinks well.
std::string text(std::size_t n) {
  std::string s;
  // Whole lines are added until there are at least `n` bytes, then the surplus is cut, so the
  // result has exactly `n` bytes. With 0 the loop doesn't run and the text is empty.
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 97) + ": the quick brown fox jumps\n";
  s.resize(n);
  return s;
}

// Turns the expected exception into its text so that tests can compare it. If nothing is thrown,
// the fixed text at the end makes the comparison fail readably. An exception of another type
// passes through and fails the test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const DecompressionError& e) {
    return e.what();
  }
  return "(no DecompressionError)";
}

// ---------------------------------------------------------------------------
// Specifiers
// ---------------------------------------------------------------------------

TEST(CompressionSpecTest, ValidSpecifiers) {
  struct Case {
    const char* text;
    const char* canonical;
    const char* name;
    int level;  // -1: none
  } cases[] = {
      {"none", "none", "none", -1},
      {"lz4", "lz4", "lz4", -1},
      {"zstd", "zstd,3", "zstd", 3},
      {"zstd,1", "zstd,1", "zstd", 1},
      {"zstd,22", "zstd,22", "zstd", 22},
      {"zstd,07", "zstd,7", "zstd", 7},
      {"zlib", "zlib,6", "zlib", 6},
      {"zlib,0", "zlib,0", "zlib", 0},
      {"zlib,9", "zlib,9", "zlib", 9},
      {"lzma", "lzma,6", "lzma", 6},
      {"lzma,0", "lzma,0", "lzma", 0},
      {"lzma,9", "lzma,9", "lzma", 9},
      {"auto,lz4", "auto,lz4", "auto", -1},
      {"auto,zstd", "auto,zstd,3", "auto", -1},
      {"auto,zlib,9", "auto,zlib,9", "auto", -1},
      {"auto,none", "auto,none", "auto", -1},
      {"obfuscate,1,lz4", "obfuscate,1,lz4", "obfuscate", -1},
      {"obfuscate,6,none", "obfuscate,6,none", "obfuscate", -1},
      {"obfuscate,110,zstd", "obfuscate,110,zstd,3", "obfuscate", -1},
      {"obfuscate,123,lzma,1", "obfuscate,123,lzma,1", "obfuscate", -1},
      {"obfuscate,250,auto,zlib,2", "obfuscate,250,auto,zlib,2", "obfuscate", -1},
  };
  for (const auto& c : cases) {
    const CompressionSpec specifier(c.text);
    EXPECT_EQ(specifier.text(), c.canonical) << c.text;
    EXPECT_EQ(specifier.name(), c.name) << c.text;
    EXPECT_EQ(specifier.level().value_or(-1), c.level) << c.text;
    // The canonical form parses to itself.
    EXPECT_EQ(CompressionSpec(specifier.text()).text(), c.canonical);
  }
  const CompressionSpec o("obfuscate,250,auto,zlib,2");
  EXPECT_EQ(o.obfuscation(), 250);
  ASSERT_NE(o.inner(), nullptr);
  EXPECT_EQ(o.inner()->name(), "auto");
  ASSERT_NE(o.inner()->inner(), nullptr);
  EXPECT_EQ(o.inner()->inner()->level(), 2);
  EXPECT_EQ(CompressionSpec("lz4").inner(), nullptr);
  // A compressor built without arguments uses lz4.
  EXPECT_EQ(Compressor().specifier().text(), "lz4");
  EXPECT_EQ(CompressionSpec("zstd,9").compressor().specifier().text(), "zstd,9");
}

TEST(CompressionSpecTest, InvalidSpecifiersSayWhy) {
  const std::string levels_zstd = "level of zstd must be an integer from 1 to 22, not ";
  const std::string levels_zlib = "level of zlib must be an integer from 0 to 9, not ";
  const std::string levels_lzma = "level of lzma must be an integer from 0 to 9, not ";
  const std::string obf_levels = "obfuscation level must be 1 to 6, 110 to 123 or 250, not ";
  // Starts with the closing quote because each case puts the offending word directly in front of
  // it.
  const std::string unknown = "\" (choose from none, lz4, zstd, zlib, lzma, auto, obfuscate)";
  // Each reason concerns the innermost part that is wrong. An empty level (`zstd,`) and an empty
  // compression (`auto,`) are different errors, and 99999999999, too large for a 32-bit integer,
  // has to end in the ordinary range message.
  const std::pair<const char*, std::string> cases[] = {
      {"", "no compression given"},
      {"gzip", "unknown compression \"gzip" + unknown},
      {"LZ4", "unknown compression \"LZ4" + unknown},
      {"lz4,1", "lz4 takes no level"},
      {"none,0", "none takes no level"},
      {"zstd,0", levels_zstd + "\"0\""},
      {"zstd,23", levels_zstd + "\"23\""},
      {"zstd,", levels_zstd + "\"\""},
      {"zstd,x", levels_zstd + "\"x\""},
      {"zstd,-1", levels_zstd + "\"-1\""},
      {"zstd, 3", levels_zstd + "\" 3\""},
      {"zstd,3,4", "too many parameters for zstd"},
      {"zlib,10", levels_zlib + "\"10\""},
      {"lzma,10", levels_lzma + "\"10\""},
      {"lzma,99999999999", levels_lzma + "\"99999999999\""},
      {"auto", "auto needs a compression, as in auto,zstd"},
      {"auto,", "no compression given"},
      {"auto,gzip", "unknown compression \"gzip" + unknown},
      {"auto,auto,lz4", "auto can not be combined with auto"},
      {"auto,obfuscate,1,lz4", "auto can not be combined with obfuscate"},
      {"auto,zstd,30", levels_zstd + "\"30\""},
      {"auto,lz4,1", "lz4 takes no level"},
      {"obfuscate", "obfuscate needs a level and a compression, as in obfuscate,110,zstd"},
      {"obfuscate,110", "obfuscate needs a level and a compression, as in obfuscate,110,zstd"},
      {"obfuscate,0,lz4", obf_levels + "\"0\""},
      {"obfuscate,7,lz4", obf_levels + "\"7\""},
      {"obfuscate,109,lz4", obf_levels + "\"109\""},
      {"obfuscate,124,lz4", obf_levels + "\"124\""},
      {"obfuscate,251,lz4", obf_levels + "\"251\""},
      {"obfuscate,x,lz4", obf_levels + "\"x\""},
      {"obfuscate,1,obfuscate,1,lz4", "obfuscate can not be nested"},
      {"obfuscate,1,auto,obfuscate,1,lz4", "auto can not be combined with obfuscate"},
      {"obfuscate,1,zstd,99", levels_zstd + "\"99\""},
      {"obfuscate,1,", "no compression given"},
  };
  for (const auto& [specifier, why] : cases) {
    try {
      CompressionSpec s(specifier);
      // Reached only if the constructor accepts the text. The failure is recorded and the
      // remaining cases still run.
      ADD_FAILURE() << "accepted: " << specifier;
    } catch (const ArgumentTypeError& e) {
      // The prefix quotes the complete setting even when the fault lies in a nested part: for
      // `auto,zstd,30` it shows all of it, while the reason names only `30`.
      EXPECT_EQ(std::string(e.what()), "invalid compression setting \"" + std::string(specifier) + "\": " + why);
    }
  }
  // Building a compressor directly from text has to apply the same validation.
  EXPECT_THROW(Compressor("zstd,0"), ArgumentTypeError);
}

// The help topic names every specifier, and its examples are valid.
TEST(CompressionSpecTest, HelpTopicExamplesParse) {
  const std::string help(compression_help_text());
  // The newline on both sides requires each form to stand on a line of its own; a mention within a
  // sentence doesn't count.
  for (const char* name : {"none", "lz4", "zstd[,L]", "zlib[,L]", "lzma[,L]", "auto,C[,L]", "obfuscate,SPEC,C[,L]"})
    EXPECT_NE(help.find(std::string("\n") + name + "\n"), std::string::npos) << name;
  int examples = 0;
  for (std::size_t pos = help.find("--compression "); pos != std::string::npos;
       pos = help.find("--compression ", pos + 1)) {
    // 14 is the length of `--compression ` with its blank. The specifier runs to the next blank;
    // if there is none, the oversized count makes `substr` take the rest of the text.
    const std::size_t start = pos + 14;
    const std::string specifier = help.substr(start, help.find(' ', start) - start);
    EXPECT_NO_THROW(CompressionSpec{specifier}) << specifier;
    ++examples;
  }
  // Without a minimum the test would pass on a help text with no examples, since the loop would
  // never run.
  EXPECT_GE(examples, 3);
}

// ---------------------------------------------------------------------------
// Payloads
// ---------------------------------------------------------------------------

const char* const ALL_SPECS[] = {
    "none",      "lz4",        "zstd,1",        "zstd,3",          "zstd,22",          "zlib,0",
    "zlib,6",    "zlib,9",     "lzma,0",        "lzma,6",          "lzma,9",           "auto,lz4",
    "auto,zstd", "auto,zlib",  "auto,lzma,1",   "obfuscate,1,lz4", "obfuscate,3,zstd", "obfuscate,110,none",
    "obfuscate,123,zlib",      "obfuscate,250,lzma",               "obfuscate,250,auto,zstd,5",
};

// Every specifier round-trips every kind of data, and the payload is
// understood by a compressor of any other algorithm.
TEST(CompressorTest, RoundTripEverySpec) {
  // The inputs are the empty and the one-byte edge case, well compressible text, incompressible
  // bytes, and a megabyte of zeros with an extreme ratio.
  const std::vector<std::string> inputs = {"", "x", text(100000), pseudo_random(70000, 1),
                                           std::string(1 << 20, '\0')};
  // Decompression has to follow the header of the payload, so a compressor configured for lzma
  // must read the output of every other algorithm.
  const Compressor other("lzma");
  for (const char* specifier : ALL_SPECS) {
    const Compressor c(specifier);
    for (const auto& data : inputs) {
      const std::string payload = c.compress(data);
      ASSERT_EQ(Compressor::decompress(payload), data) << specifier << " " << data.size();
      ASSERT_EQ(other.decompress(payload), data) << specifier << " " << data.size();
      ASSERT_LE(payload.size(), MAX_PAYLOAD_SIZE) << specifier;
      // The announced bound has to hold for the actual result, including the empty input, where
      // the header alone makes the payload larger than the data.
      ASSERT_LE(payload.size(), c.max_compressed_size(data.size())) << specifier << " " << data.size();
    }
  }
}

TEST(CompressorTest, PayloadBoundIsCloseExceptUnderObfuscation) {
  // Counters are reserved by this bound before compressing, so it must hold
  // for the worst input (random data, checked above) and, to waste little,
  // stay near the data size; only obfuscation may pad to the largest payload.
  for (const char* specifier : ALL_SPECS) {
    const Compressor c(specifier);
    // The cast gives the list a single element type, which the deduced initializer list needs.
    for (const std::uint64_t size : {0ULL, 1ULL, 65536ULL, 2097152ULL, static_cast<unsigned long long>(MAX_DATA_SIZE)}) {
      const std::uint64_t bound = c.max_compressed_size(size);
      EXPECT_GE(bound, size) << specifier;
      // The allowance for plain algorithms is size / 128 + 1024: at 65536 bytes that is 512 +
      // 1024, so the bound may be at most 67072.
      if (std::string_view(specifier).starts_with("obfuscate"))
        EXPECT_GE(bound, MAX_PAYLOAD_SIZE) << specifier;
      else
        EXPECT_LE(bound, size + size / 128 + 1024) << specifier << " " << size;
    }
  }
  // A size above the largest permitted data has no bound; asking for one is an error, not a
  // clamped answer.
  EXPECT_THROW(Compressor("lz4").max_compressed_size(MAX_DATA_SIZE + 1), std::length_error);
}

// The object envelope of every key kind must fit into one repository PUT:
// payloads of the largest chunk stay within MAX_PAYLOAD_SIZE, also for
// random data that every algorithm enlarges and under the heaviest
// obfuscation, which pads small data right up to the limit.
TEST(CompressorTest, LargestChunkGivesAStorablePayload) {
  const std::string random = pseudo_random(MAX_CHUNK_SIZE, 7);
  for (const char* specifier : {"none", "lz4", "zstd,3", "zlib,6", "auto,lz4", "auto,zstd", "obfuscate,6,none",
                                "obfuscate,6,lz4", "obfuscate,123,auto,zstd", "obfuscate,250,zlib,1"}) {
    const Compressor c(specifier);
    const std::string payload = c.compress(random);
    EXPECT_LE(payload.size(), MAX_PAYLOAD_SIZE) << specifier;
    EXPECT_LE(payload.size(), c.max_compressed_size(random.size())) << specifier;
    // Comparing inside `EXPECT_TRUE` keeps a failure from printing both strings, which are as long
    // as the largest chunk.
    EXPECT_TRUE(Compressor::decompress(payload) == random) << specifier;
  }
  // Small inputs matter here too, because these levels multiply the size: the padding rather than
  // the data brings the payload to the limit.
  for (const char* specifier : {"obfuscate,6,none", "obfuscate,6,zstd", "obfuscate,5,lz4"}) {
    for (const std::string& data : {std::string("x"), std::string(100000, 'a'), pseudo_random(100000, 8)}) {
      const std::string payload = Compressor(specifier).compress(data);
      EXPECT_LE(payload.size(), MAX_PAYLOAD_SIZE) << specifier << " " << data.size();
      EXPECT_EQ(Compressor::decompress(payload), data) << specifier;
    }
  }
  // With a factor of at least 1000, obfuscation level 6 pads a 100000-byte chunk to the limit.
  EXPECT_EQ(Compressor("obfuscate,6,none").compress(pseudo_random(100000, 9)).size(), MAX_PAYLOAD_SIZE);
}

// These bytes are the stored format, so a change here would make existing payloads unreadable. The
// first byte is the type and the second the level, with ff where there is none. Only prefixes are
// compared for the real algorithms, as the compressed bytes after them may vary between library
// releases.
TEST(CompressorTest, HeaderBytes) {
  EXPECT_EQ(hex(Compressor("none").compress("abc")), "00ff616263");
  // After the two header bytes, lz4 stores the length of the data as four bytes, most significant
  // first: 00000003 for `abc`.
  EXPECT_EQ(hex(Compressor("lz4").compress("abc")).substr(0, 12), "01ff00000003");
  // The level is stored in binary and the frame of the library follows at once: 28b52ffd is the
  // zstd magic number. Level 19 appears as hexadecimal 13 in the next check.
  EXPECT_EQ(hex(Compressor("zstd,3").compress("abc")).substr(0, 12), "030328b52ffd");
  EXPECT_EQ(hex(Compressor("zstd,19").compress("abc")).substr(0, 4), "0313");
  EXPECT_EQ(hex(Compressor("zlib,6").compress("abc")).substr(0, 8), "0506789c");
  // The bytes fd377a585a00 are the magic number of the xz container.
  EXPECT_EQ(hex(Compressor("lzma,6").compress("abc")).substr(0, 16), "0206fd377a585a00");
  // Padmé leaves the 5-byte inner payload as it is.
  EXPECT_EQ(hex(Compressor("obfuscate,250,none").compress("abc")), "04fa0000000500ff616263");
}

TEST(CompressorTest, DetectAndDecide) {
  const std::string compressible = text(50000);
  const std::string random = pseudo_random(50000, 2);
  struct Case {
    const char* specifier;
    const char* on_text;
    const char* on_random;
  } cases[] = {
      {"none", "none", "none"},
      {"lz4", "lz4", "lz4"},
      {"zstd,5", "zstd", "zstd"},
      {"zlib", "zlib", "zlib"},
      {"lzma", "lzma", "lzma"},
      {"auto,lz4", "lz4", "none"},
      {"auto,zstd,10", "zstd", "none"},
      {"auto,lzma", "lzma", "none"},
      {"obfuscate,110,zstd", "obfuscate", "obfuscate"},
      {"obfuscate,250,auto,zlib", "obfuscate", "obfuscate"},
  };
  for (const auto& c : cases) {
    const Compressor comp(c.specifier);
    // `decide` works on the plain data and `detect` on the finished payload; both have to name the
    // same algorithm.
    EXPECT_EQ(comp.decide(compressible).name, c.on_text) << c.specifier;
    EXPECT_EQ(comp.decide(random).name, c.on_random) << c.specifier;
    EXPECT_EQ(Compressor::detect(comp.compress(compressible)).name, c.on_text) << c.specifier;
    EXPECT_EQ(Compressor::detect(comp.compress(random)).name, c.on_random) << c.specifier;
  }
  // auto stores empty data uncompressed; its lz4 choice is the trial itself.
  EXPECT_EQ(Compressor("auto,zstd").decide("").name, "none");
  EXPECT_EQ(Compressor("auto,lz4").compress(compressible), Compressor("lz4").compress(compressible));
  EXPECT_EQ(Compressor::detect(Compressor("zstd").compress("x")).type, CompressionType::ZSTD);
}

TEST(CompressorTest, UnknownOrShortPayloads) {
  // The type and level bytes are the minimum, so payloads of zero and one byte are refused before
  // any type is looked at.
  EXPECT_EQ(message_of([] { Compressor::decompress(""); }), "Decompression error: payload too short (0 bytes)");
  EXPECT_EQ(message_of([] { Compressor::decompress("\x01"); }), "Decompression error: payload too short (1 bytes)");
  // The explicit length is needed because the literal contains a zero byte, at which a plain C
  // string would end.
  EXPECT_EQ(message_of([] { Compressor::decompress(std::string("\x06\x00xyz", 5)); }),
            "Decompression error: unknown compression type 0x06");
  EXPECT_EQ(message_of([] { Compressor::decompress("\xff\xffxyz"); }),
            "Decompression error: unknown compression type 0xff");
  EXPECT_EQ(message_of([] { Compressor::detect(std::string("\x07\x00", 2)); }), "Decompression error: unknown compression type 0x07");
  EXPECT_THROW(Compressor::detect("\x00"), DecompressionError);
  // DecompressionError is an integrity error (exit code 92).
  try {
    Compressor::decompress("");
  } catch (const IntegrityError& e) {
    EXPECT_EQ(e.exit_mcode(), 92);
  }
}

// Every proper prefix of a payload is refused (for obfuscate: every prefix
// that cuts into the real payload; its padding is not checked).
TEST(CompressorTest, TruncatedPayloads) {
  // `none` isn't in the list below: it stores the data as it is, so a shortened payload is simply
  // a valid payload of shorter data.
  const std::string data = text(3000);
  for (const char* specifier : {"lz4", "zstd", "zlib", "lzma", "obfuscate,110,lz4", "obfuscate,250,zstd"}) {
    const std::string payload = Compressor(specifier).compress(data);
    std::size_t meaningful = payload.size();
    if (payload[0] == '\x04') meaningful = 6 + ((static_cast<unsigned char>(payload[4]) << 8) | static_cast<unsigned char>(payload[5]));
    for (std::size_t len = 0; len < meaningful; ++len)
      ASSERT_THROW(Compressor::decompress(payload.substr(0, len)), DecompressionError) << specifier << " " << len;
  }
}

TEST(CompressorTest, TrailingGarbage) {
  // Extra bytes after the end of a stream have to be an error; stopping quietly at the end mark
  // would hide damage.
  for (const char* specifier : {"zstd", "zlib", "lzma"}) {
    const std::string payload = Compressor(specifier).compress(text(1000));
    EXPECT_THROW(Compressor::decompress(payload + "junk"), DecompressionError) << specifier;
  }
}

// Damaged payloads never crash, never exceed the limit, and every failure
// is a DecompressionError (checksummed formats always notice).
TEST(CompressorTest, RandomCorruption) {
  // The fixed seed makes the flipped bits, and with them the counts checked below, the same in
  // every run.
  std::mt19937 rng(42);
  // Compressible text followed by random bytes gives the payload both repeated matches and literal
  // data to damage.
  const std::string data = text(4000) + pseudo_random(500, 5);
  for (const char* specifier : {"lz4", "zstd", "zlib", "lzma", "obfuscate,250,lz4"}) {
    const std::string payload = Compressor(specifier).compress(data);
    int detected = 0;
    for (int round = 0; round < 300; ++round) {
      std::string bad = payload;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) {
        const std::size_t pos = 2 + rng() % (bad.size() - 2);
        bad[pos] = static_cast<char>(bad[pos] ^ (1 << (rng() % 8)));
      }
      try {
        // The limit is above the 4500 bytes of real data, so damaged lengths have room to claim
        // more than was stored. Damage that goes unnoticed may give wrong data, so only the size
        // is checked.
        const std::string out = Compressor::decompress(bad, 10000);
        EXPECT_LE(out.size(), 10000u);
      } catch (const DecompressionError&) {
        ++detected;
      }
    }
    // A zlib stream ends with a checksum of the data and the xz container carries its own checks,
    // so every round has to be noticed. The other formats aren't held to an exact count.
    if (std::string(specifier) == "zlib" || std::string(specifier) == "lzma") {
      EXPECT_EQ(detected, 300) << specifier;
    }
  }
}

// The output limit holds for every algorithm, at the exact boundary.
TEST(CompressorTest, OutputLimit) {
  const std::string data = text(1000);
  for (const char* specifier : {"none", "lz4", "zstd", "zlib", "lzma", "obfuscate,110,zstd"}) {
    const std::string payload = Compressor(specifier).compress(data);
    // The limit is inclusive: 1000 bytes pass with a limit of 1000 and fail with 999.
    EXPECT_EQ(Compressor::decompress(payload, 1000), data) << specifier;
    // A position of 0 means that the message begins with this text; the numbers after the bracket
    // are left open.
    EXPECT_EQ(message_of([&] { Compressor::decompress(payload, 999); }).find("Decompression error: decompressed data ("),
              0u)
        << specifier << ": " << message_of([&] { Compressor::decompress(payload, 999); });
  }
  // Compression refuses data above the maximum as well, but with `length_error`, since this is a
  // wrong call and not a damaged payload. Data of exactly the maximum has to survive the round
  // trip.
  EXPECT_THROW(Compressor("lz4").compress(std::string(MAX_DATA_SIZE + 1, 'a')), std::length_error);
  const std::string biggest(MAX_DATA_SIZE, 'b');
  EXPECT_EQ(Compressor::decompress(Compressor("lz4").compress(biggest)), biggest);
}

// Builds a bare zstd frame without the two header bytes of a payload. With `with_size` false the
// frame doesn't announce its content size, so the decoder can't refuse it from the header and has
// to notice the excess while it produces output.
std::string zstd_frame(const std::string& data, bool with_size) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
  // A buffer of `ZSTD_compressBound` bytes is large enough for the whole frame to be finished in a
  // single call.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress2(ctx, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(ctx);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Crafted payloads that would expand beyond the largest payload: refused
// with the limit message, whatever their headers claim.
TEST(CompressorTest, DecompressionBombs) {
  // One byte above the maximum is enough, and zeros keep the crafted payloads tiny compared with
  // what they expand to.
  const std::string too_big(MAX_DATA_SIZE + 1, '\0');
  const std::string limit_msg = "Decompression error: decompressed data (";

  // zstd, with and without the content size in the frame header.
  EXPECT_EQ(message_of([&] { Compressor::decompress("\x03\x03" + zstd_frame(too_big, true)); }).find(limit_msg), 0u);
  EXPECT_EQ(message_of([&] { Compressor::decompress("\x03\x03" + zstd_frame(too_big, false)); }).find(limit_msg), 0u);

  // A zstd frame header claiming 4 GiB with only a little data behind it.
  {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    // The pledged size is written into the frame header. 4 << 30 is 4294967296 bytes, although
    // only 100 bytes follow.
    ZSTD_CCtx_setPledgedSrcSize(ctx, 4ull << 30);
    std::string out(1024, '\0');
    std::string in(100, 'a');
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    // Flushing writes the header and the data without finishing the frame. Ending it would fail,
    // because the input doesn't reach the pledged size.
    ZSTD_compressStream2(ctx, &ob, &ib, ZSTD_e_flush);
    ZSTD_freeCCtx(ctx);
    out.resize(ob.pos);
    // Confirms that the header really carries the false claim; otherwise the next check could pass
    // for another reason.
    ASSERT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), 4ull << 30);
    // The type of the exception is enough here: the claimed size and the unfinished frame are both
    // valid grounds for refusal.
    EXPECT_THROW(Compressor::decompress("\x03\x03" + out), DecompressionError);
  }

  // zlib.
  {
    // `len` is the capacity on the way in and the number of bytes written on the way out, hence
    // the resize after the call.
    uLongf len = compressBound(too_big.size());
    std::string z(len, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(too_big.data()),
                        too_big.size(), 9),
              Z_OK);
    z.resize(len);
    EXPECT_EQ(message_of([&] { Compressor::decompress("\x05\x09" + z); }).find(limit_msg), 0u);
  }

  // lzma.
  {
    std::string x(lzma_stream_buffer_bound(too_big.size()), '\0');
    std::size_t pos = 0;
    ASSERT_EQ(lzma_easy_buffer_encode(0, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const uint8_t*>(too_big.data()),
                                      too_big.size(), reinterpret_cast<uint8_t*>(x.data()), &pos, x.size()),
              LZMA_OK);
    x.resize(pos);
    // The level byte is 0, so the header needs an explicit length; as a C string it would lose its
    // second byte.
    EXPECT_EQ(message_of([&] { Compressor::decompress(std::string("\x02\x00", 2) + x); }).find(limit_msg), 0u);
  }

  // lz4: the length field is checked before anything is allocated, and must
  // be plausible for the block behind it.
  EXPECT_EQ(message_of([] { Compressor::decompress(std::string("\x01\xff\xff\xff\xff\xff\x00", 7)); }),
            "Decompression error: decompressed data (4294967295 bytes) exceeds the limit of 20971479 bytes");
  // The length field 00100000 means 1048576 bytes. That is under the limit, but the single byte
  // behind it can't expand that far, so the claim itself is refused.
  EXPECT_EQ(message_of([] { Compressor::decompress(std::string("\x01\xff\x00\x10\x00\x00\x00", 7)); }),
            "Decompression error: lz4: corrupt data (impossible length)");

  // Obfuscation whose inner length runs past the payload.
  EXPECT_EQ(message_of([] { Compressor::decompress(std::string("\x04\x01\x00\x00\x10\x00\x00\xff", 8)); }),
            "Decompression error: obfuscate: truncated payload");
  // Nested obfuscation is never written and not accepted.
  const std::string inner = Compressor("obfuscate,250,none").compress("abc");
  std::string nested = std::string("\x04\xfa\x00\x00\x00", 5) + static_cast<char>(inner.size()) + inner;
  EXPECT_EQ(message_of([&] { Compressor::decompress(nested); }), "Decompression error: obfuscate: nested obfuscation");
}

// ---------------------------------------------------------------------------
// Obfuscation sizes
// ---------------------------------------------------------------------------

std::uint64_t padme(std::uint64_t l) {
  // Computes the expected size independently of the code under test. `e` is the position of the
  // highest set bit; `l` must not be 0, for which `__builtin_clzll` is undefined.
  int e = 63 - __builtin_clzll(l);
  int s = 0;
  for (int v = e; v > 0; v >>= 1) ++s;  // floor(log2(e)) + 1
  // Clears the low e - s bits after rounding up. For l = 1000, e is 9 and s is 4, so the mask is
  // 31 and the result is 1031 & ~31 = 1024. For l = 2 the mask is 0 and the size stays as it is.
  const std::uint64_t mask = (std::uint64_t{1} << (e - s)) - 1;
  return (l + mask) & ~mask;
}

TEST(CompressorObfuscation, PadmeIsDeterministicAndTight) {
  const Compressor c("obfuscate,250,none");
  // Inner payload = data + 2; total = 6 + padme(inner).
  const std::pair<std::size_t, std::size_t> known[] = {{998, 1030}, {1048575, 1081350}, {1, 9}, {0, 8}};
  // 998 bytes give an inner payload of 1000, which is padded to 1024, and 6 header bytes make
  // 1030. The two smallest sizes get no padding.
  for (auto [n, total] : known) EXPECT_EQ(c.compress(std::string(n, 'a')).size(), total) << n;
  std::mt19937 rng(3);
  for (int i = 0; i < 40; ++i) {
    // The first 20 rounds stay below 5000 bytes, the others go up to almost 5 million, so both
    // small and large rounding steps occur.
    const std::size_t n = rng() % (i < 20 ? 5000 : 5000000);
    const std::string data(n, 'a');
    const std::string payload = c.compress(data);
    EXPECT_EQ(payload.size(), 6 + padme(n + 2)) << n;
    // The padded size may exceed the inner payload by at most 12 percent.
    EXPECT_LE(static_cast<double>(payload.size() - 6), 1.12 * static_cast<double>(n + 2)) << n;
    if (i % 10 == 0) {
      // The padding depends on the size alone, so compressing the same data again has to give
      // identical bytes.
      EXPECT_EQ(payload, c.compress(data));
    }
  }
}

TEST(CompressorObfuscation, RandomPaddingUpToPowerOfTwo) {
  for (int specifier : {110, 115, 123}) {
    const Compressor c("obfuscate," + std::to_string(specifier) + ",none");
    // The level minus 100 is the exponent: 110 allows up to 1024 bytes of padding and 123 up to
    // 8388608.
    const std::uint64_t max_pad = std::uint64_t{1} << (specifier - 100);
    std::set<std::size_t> sizes;
    for (int i = 0; i < 40; ++i) {
      const std::size_t size = c.compress(std::string(100, 'x')).size();
      EXPECT_GE(size, 108u);
      EXPECT_LE(size, 108u + max_pad);
      sizes.insert(size);
    }
    // Repeated sizes can happen by chance, so the test asks for more than 20 different ones out of
    // 40. A constant padding would give just one.
    EXPECT_GT(sizes.size(), 20u) << specifier;
  }
}

TEST(CompressorObfuscation, RelativePadding) {
  const std::string data(1000, 'r');  // inner payload 1002 bytes with "none"
  for (int specifier = 1; specifier <= 6; ++specifier) {
    const Compressor c("obfuscate," + std::to_string(specifier) + ",none");
    // The smallest factor grows tenfold per level, from 0.01 at level 1 to 1000 at level 6.
    const double f_min = 0.001 * std::pow(10.0, specifier);
    // Levels 4 to 6 mostly produce payloads of megabytes: fewer rounds.
    const int rounds = specifier <= 3 ? 100 : 25;
    int small = 0;
    for (int i = 0; i < rounds; ++i) {
      const std::string payload = c.compress(data);
      // 1008 is the payload without padding: 1002 inner bytes plus the 6 header bytes.
      const double pad = static_cast<double>(payload.size() - 1008);
      EXPECT_GE(pad, std::floor(1002 * f_min)) << specifier;
      // The largest factor is 10000 times the smallest. At level 1 the padding runs from 10 to
      // 100200 bytes; at the high levels the payload limit cuts it off first.
      EXPECT_LE(pad, std::min(1002 * f_min * 10000, double(MAX_PAYLOAD_SIZE - 1008))) << specifier;
      // Counts padding in the lower two of the four powers of ten that the factor spans.
      if (pad < 1002 * f_min * 100) ++small;
      if (i < 3) {
        EXPECT_EQ(Compressor::decompress(payload), data);
      }
    }
    // Small factors are far more likely than large ones.
    EXPECT_GT(small, rounds * 8 / 10) << specifier;
  }
  // Level 6 always wants more than fits: the payload is cut to the largest
  // one whose envelope an object can carry.
  EXPECT_EQ(Compressor("obfuscate,6,none").compress(std::string(100000, 'q')).size(), MAX_PAYLOAD_SIZE);
  // Already at the limit: no padding at all.
  EXPECT_EQ(Compressor("obfuscate,6,none").compress(std::string(MAX_CHUNK_SIZE, 'f')).size(), MAX_PAYLOAD_SIZE);
  // Beyond it (larger than any chunk): no padding either.
  const std::string full(MAX_DATA_SIZE - 1, 'f');
  EXPECT_EQ(Compressor("obfuscate,6,none").compress(full).size(), full.size() + 8);
}

}  // namespace
}  // namespace vorn
