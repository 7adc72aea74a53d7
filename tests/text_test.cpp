/*
 * Checks the text helpers in four groups: hex conversion, the reversible escaping of bytes that
 * are not UTF-8, the replacement of surrogates for display, and the evaluation of backslash
 * escapes. Most tests compare literal inputs with literal outputs, while the escaping is also run
 * over pseudo-random bytes. The tests share no state and can run in any order.
 */
#include "helpers/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace std::string_literals;

namespace vorn {
namespace {

TEST(TextHex, RoundTripAndCase) {
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
  }();
  const std::string hex = bin_to_hex(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  // The last two bytes are 0xfe and 0xff, so this also pins lower-case output, while the
  // mixed-case input below shows that both cases are read.
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  EXPECT_EQ(hex_to_bin(hex), all);
  EXPECT_EQ(hex_to_bin("DEADbeef"), "\xde\xad\xbe\xef"s);
  EXPECT_EQ(bin_to_hex(""), "");
  EXPECT_EQ(hex_to_bin(""), "");
  EXPECT_EQ(hex_to_bin(std::string(64, '0'), 32), std::string(32, '\0'));
}

TEST(TextHex, LengthMismatchStatesExpectedAndReceived) {
  try {
    hex_to_bin("0123456789", 32);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    // Ten digits are valid hex of even length, so only the length check can refuse them; the
    // message doubles the expected 32 bytes to 64 digits.
    EXPECT_STREQ(e.what(), "Expected 32 bytes (64 hex digits), got 10 hex digits");
  }
}

TEST(TextHex, InvalidDigitsAreRefused) {
  // An odd digit count is refused, and so are non-digits: neither a 0x prefix nor a blank between
  // bytes is skipped.
  EXPECT_THROW(hex_to_bin("abc"), std::invalid_argument);
  EXPECT_THROW(hex_to_bin("zz"), std::invalid_argument);
  EXPECT_THROW(hex_to_bin("0x00"), std::invalid_argument);
  EXPECT_THROW(hex_to_bin("00 11"), std::invalid_argument);
}

TEST(TextSafe, DecodeEscapesExactlyTheUndecodableBytes) {
  struct Case {
    std::string in, out;
  };
  // Each undecodable byte 0xNN becomes the code point U+DC00 + 0xNN, written as three bytes: 0xff
  // gives U+DCFF, which is ed b3 bf. A broken sequence is escaped byte by byte, so the two bytes
  // e2 82 give two escapes and the "A" after them stays.
  const Case cases[] = {
      {"plain/ascii", "plain/ascii"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},                          // valid UTF-8 kept
      {"\xff", "\xed\xb3\xbf"},                                // U+DCFF
      {"a\x80z", "a\xed\xb2\x80z"},                            // U+DC80
      {"\xc3", "\xed\xb3\x83"},                                // truncated sequence
      {"\xe2\x82" "A", "\xed\xb3\xa2\xed\xb2\x82" "A"},        // truncated 3-byte sequence
      {"\xc0\xaf", "\xed\xb3\x80\xed\xb2\xaf"},                // overlong
      {"\xed\xb2\x80", "\xed\xb3\xad\xed\xb2\xb2\xed\xb2\x80"},  // encoded surrogate is not valid UTF-8
      {"\xf4\x90\x80\x80", "\xed\xb3\xb4\xed\xb2\x90\xed\xb2\x80\xed\xb2\x80"},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                // 4-byte sequence kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_decode(c.in), c.out) << bin_to_hex(c.in);
    EXPECT_EQ(safe_encode(safe_decode(c.in)), c.in) << bin_to_hex(c.in);
  }
}

TEST(TextSafe, EveryByteStringSurvivesTheRoundTrip) {
  // The fixed seed gives the same strings on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string s(rng() % 40, '\0');
    // Bias towards bytes that form (broken) UTF-8 sequences.
    for (char& c : s) {
      const unsigned r = rng() % 4;
      // About a quarter of the bytes are ASCII, a quarter are continuation bytes (0x80 to 0xbf)
      // and half are 0xc0 to 0xff, where lead bytes lie.
      c = static_cast<char>(r == 0 ? (rng() % 0x80) : r == 1 ? 0x80 + rng() % 0x40 : 0xc0 + rng() % 0x40);
    }
    ASSERT_EQ(safe_encode(safe_decode(s)), s) << bin_to_hex(s);
  }
}

TEST(TextSafe, AbsentStaysAbsent) {
  EXPECT_EQ(safe_decode(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(safe_encode(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(safe_decode(std::optional<std::string>("\xff"s)), std::optional<std::string>("\xed\xb3\xbf"s));
  EXPECT_EQ(safe_encode(std::optional<std::string>("\xed\xb3\xbf"s)), std::optional<std::string>("\xff"s));
}

TEST(TextSafe, EncodeLeavesOtherTextAlone) {
  // Surrogates outside the escape range are not escapes and stay as they are.
  EXPECT_EQ(safe_encode("\xed\xb0\x80"s), "\xed\xb0\x80"s);  // U+DC00
  EXPECT_EQ(safe_encode("\xed\xa0\x80"s), "\xed\xa0\x80"s);  // U+D800
  EXPECT_EQ(safe_encode("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(TextRemoveSurrogates, ShowsEscapesAsQuestionMarks) {
  // The escape made from 0xff turns into one question mark, although it takes three bytes, and the
  // valid two-byte character after it is kept.
  EXPECT_EQ(remove_surrogates(safe_decode("a\xff" "b\xc3\xa9")), "a?b\xc3\xa9");
  EXPECT_EQ(remove_surrogates("\xed\xa0\x80x"), "?x");  // any surrogate
  EXPECT_EQ(remove_surrogates("\xfe"), "?");             // stray invalid byte
  EXPECT_EQ(remove_surrogates("plain"), "plain");
}

TEST(TextEvalEscapes, InterpretsBackslashEscapes) {
  struct Case {
    std::string in, out;
  };
  // Numeric escapes name code points, not bytes, hence two bytes for \xff. An octal escape takes
  // at most three digits: \0012 is \001 followed by a "2". The split literal in the expected text
  // keeps the C++ compiler from reading that 2 as part of \x01.
  const Case cases[] = {
      {"\\n", "\n"},
      {"\\t|\\r", "\t|\r"},
      {"\\0", "\0"s},
      {"a\\\\b", "a\\b"},
      {"\\x41\\x7e", "A~"},
      {"\\xff", "\xc3\xbf"},  // U+00FF as UTF-8
      {"\\101\\0012", "A\x01" "2"},
      {"\\u00e9", "\xc3\xa9"},
      {"\\U0001F600", "\xf0\x9f\x98\x80"},
      {"\\'\\\"", "'\""},
      {"\\a\\b\\f\\v", "\a\b\f\v"},
      {"line\\\ncontinued", "linecontinued"},
      {"\\q", "\\q"},  // unknown escape kept
      {"caf\xc3\xa9\\n", "caf\xc3\xa9\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_escapes(c.in), c.out) << c.in;
}

TEST(TextEvalEscapes, MalformedEscapesAreRefused) {
  // In order: a lone or trailing backslash, too few or wrong hex digits, a code point above
  // U+10FFFF, and a named character. Unlike the unknown \q above, these throw.
  for (const char* bad : {"\\", "abc\\", "\\x4", "\\xg0", "\\u12", "\\U0011ffff", "\\N{DASH}"}) {
    EXPECT_THROW(eval_escapes(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace vorn
