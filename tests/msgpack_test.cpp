/*
 * Pins the MessagePack layer to hand-written byte strings as well as round trips, so a mistake
 * made alike in packing and unpacking cannot cancel itself out. Data starts as a Value tree or as
 * literal bytes, goes through packb or a Packer, and returns through unpackb, unpack_prefix or an
 * Unpacker to be compared as a Value. Unpacker use follows a cycle: feed some bytes, then call
 * next until it gives no value. Malformed input puts an Unpacker into a lasting failed state,
 * while a feed refused by the buffer cap leaves it usable. Random tests use fixed seeds, so a
 * failing round can be repeated.
 */
#include "helpers/msgpack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "constants.h"
#include "helpers/text.h"

using namespace std::string_literals;

namespace vorn::msgpack {
namespace {

std::string hex(const std::string& s) { return bin_to_hex(s); }

// A value with every type, nested, used by several tests.
Value sample_value() {
  // Built as a stable map with a byte string key ahead of an integer one, so the sample also holds
  // a map that sorts its entries: 7 moves before "x".
  Map inner = Map::stable({{Value("x"), Value(1)}, {Value(7), Value("seven")}});
  Map m;
  m.set("nil", Value());
  m.set("true", true);
  m.set("false", false);
  m.set("small", 5);
  // One below -32, the lowest value that fits in a single byte, so this entry takes the two-byte
  // form d0 df.
  m.set("neg", -33);
  m.set("min", std::numeric_limits<std::int64_t>::min());
  m.set("max", std::numeric_limits<std::int64_t>::max());
  m.set("umax", std::numeric_limits<std::uint64_t>::max());
  m.set("pi", 3.25);
  // The s suffix makes a std::string with its full length; read as a C string, the literal would
  // end at its first byte, which is zero.
  m.set("bytes", "\x00\xff\x80 binary"s);
  m.set("empty", "");
  m.set("list", Array{Value(1), Value("two"), Array{}, Map()});
  // Keys need not be strings: this entry and the next make the decoder handle an array and a
  // negative integer in key position.
  m.set(Value(Array{Value(1), Value(2)}), "array key");
  m.set(Value(-1), "int key");
  m.set("inner", std::move(inner));
  return Value(std::move(m));
}

// ---------------------------------------------------------------------------
// Packing: the old raw form
// ---------------------------------------------------------------------------

TEST(MsgpackPack, StringsAreAlwaysRawNeverBinOrStr8) {
  struct Case {
    std::size_t length;
    std::string header;
  };
  // The lengths sit on both sides of each header change. Up to 31 the length is part of the type
  // byte (0xa0 + 31 = 0xbf), from 32 it follows 0xda as two big-endian bytes, and 65536 no longer
  // fits there, so 0xdb carries four. Headers containing zero bytes need the s suffix to keep
  // their length.
  const Case cases[] = {
      {0, "\xa0"},
      {31, "\xbf"},
      {32, "\xda\x00\x20"s},  // str8 (0xd9) would be the modern choice
      {255, "\xda\x00\xff"s},
      {65535, "\xda\xff\xff"s},
      {65536, "\xdb\x00\x01\x00\x00"s},
  };
  for (const auto& c : cases) {
    const std::string body(c.length, '\xfe');  // not text at all
    const std::string packed = packb(Value(body));
    EXPECT_EQ(packed, c.header + body) << c.length;
    EXPECT_EQ(unpackb(packed), Value(body));
  }
}

TEST(MsgpackPack, IntegersUseTheSmallestEncoding) {
  struct Case {
    Value v;
    std::string packed;
  };
  // Values stand at the edges of the encodings: 127 is the last one-byte positive and 128 needs
  // 0xcc, -32 is the last one-byte negative and -33 needs 0xd0. The payload of -33 is its two's
  // complement byte, 256 - 33 = 223 = 0xdf. Wider payloads are big-endian.
  const Case cases[] = {
      {Value(0), "\x00"s},
      {Value(127), "\x7f"},
      {Value(128), "\xcc\x80"},
      {Value(-1), "\xff"},
      {Value(-32), "\xe0"},
      {Value(-33), "\xd0\xdf"},
      {Value(65536), "\xce\x00\x01\x00\x00"s},
      {Value(std::numeric_limits<std::uint64_t>::max()), "\xcf\xff\xff\xff\xff\xff\xff\xff\xff"},
      {Value(std::numeric_limits<std::int64_t>::min()), "\xd3\x80\x00\x00\x00\x00\x00\x00\x00"s},
      {Value(1.5), "\xcb\x3f\xf8\x00\x00\x00\x00\x00\x00"s},
      {Value(), "\xc0"},
      {Value(true), "\xc3"},
      {Value(false), "\xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(packb(c.v)), hex(c.packed)) << c.v.repr();
    // Decodes the expected literal rather than the output of packb, so the reader is tested
    // independently of the writer.
    EXPECT_EQ(unpackb(c.packed), c.v) << c.v.repr();
  }
}

TEST(MsgpackPack, RoundTripKeepsEveryTypeAndValue) {
  const Value v = sample_value();
  const std::string packed = packb(v);
  const Value back = unpackb(packed);
  // Integer equality is numeric whatever the representation, so the typed accessors below are
  // needed to show that the extreme values can still be read as the type they went in with.
  EXPECT_EQ(back, v);
  // Integers come back with their sign and width intact.
  EXPECT_EQ(back.at("umax").as_uint(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(back.at("min").as_int(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(back.at("bytes").as_bytes(), "\x00\xff\x80 binary"s);
  // Insertion order of a plain map survives the trip; packing it again gives
  // the same bytes.
  EXPECT_EQ(back.as_map().entries().front().first, Value("nil"));
  // Byte equality is stricter than value equality, since it also fails if entries of the plain map
  // or of its nested maps change order.
  EXPECT_EQ(packb(back), packed);
}

TEST(MsgpackPack, StreamingPackerMatchesValuePacking) {
  Packer p;
  // A header only announces a count, and the caller must then pack exactly that much. Two pairs
  // mean four items here: "path", its string, "chunks" and the outer array. That array holds one
  // element, which is itself an array of three.
  p.pack_map_header(2);
  p.pack_raw("path");
  p.pack_raw("/etc/hosts");
  p.pack_raw("chunks");
  p.pack_array_header(1);
  p.pack_array_header(3);
  p.pack_raw(std::string(32, 'i'));
  p.pack_uint(100);
  p.pack_int(-5);
  Map m;
  m.set("path", "/etc/hosts");
  m.set("chunks", Array{Array{Value(std::string(32, 'i')), Value(100), Value(-5)}});
  // Must come before take, which hands over the buffer and leaves the packer empty.
  EXPECT_EQ(p.data(), packb(Value(m)));
  const std::string taken = p.take();
  EXPECT_EQ(p.size(), 0u);
  EXPECT_EQ(unpackb(taken), Value(m));
}

TEST(MsgpackPack, ExcessiveNestingIsAPackException) {
  Value v;
  // Each pass wraps the previous value in another one-element array, giving 600 levels, which is
  // more than the packer accepts.
  for (int i = 0; i < 600; ++i) v = Value(Array{std::move(v)});
  Packer p;
  // Something valid has to be in the buffer first. The failed pack must roll back to this one
  // byte, and an empty buffer at the end would show that it had thrown away earlier output too.
  p.pack_nil();
  EXPECT_THROW(p.pack(v), PackException);
  EXPECT_EQ(p.data(), "\xc0");  // nothing of the failed value is left behind
}

// ---------------------------------------------------------------------------
// Reading what other writers produce
// ---------------------------------------------------------------------------

TEST(MsgpackUnpack, ModernStringTypesAndFloat32UnpackToo) {
  // The literal is split because a hex escape takes as many hex digits as follow: joined up,
  // \x03abc would be read as one escape.
  EXPECT_EQ(unpackb("\xd9\x03" "abc"), Value("abc"));           // str8
  EXPECT_EQ(unpackb("\xc4\x02\x00\x01"s), Value("\x00\x01"s));  // bin8
  EXPECT_EQ(unpackb("\xca\x3f\xc0\x00\x00"s), Value(1.5));      // float32
  EXPECT_EQ(unpackb("\xd0\x05"), Value(5));                    // int8 holding a positive value
  // The reader accepts encodings longer than necessary. This takes three bytes for 5, which the
  // packer writes as one, so repacking foreign data may change its bytes though not its value.
  EXPECT_EQ(unpackb("\xcd\x00\x05"s), Value(5));
}

TEST(MsgpackUnpack, RepeatedMapKeysKeepFirstPositionAndLastValue) {
  // {"b": 1, "a": 2, "b": 3}
  const std::string data = "\x83\xa1" "b\x01\xa1" "a\x02\xa1" "b\x03";
  // The second "b" overwrites the value in the slot made by the first, so the plain map ends as
  // b=3, a=2.
  const Value v = unpackb(data);
  ASSERT_EQ(v.as_map().size(), 2u);
  EXPECT_EQ(v.as_map().entries()[0].first, Value("b"));
  EXPECT_EQ(v.at("b"), Value(3));
  // The manifest options build stable maps, so the same bytes give a=2, b=3: the order is sorted,
  // but the last value still wins.
  const Value s = unpackb(data, limited_unpack_options("manifest"));
  ASSERT_EQ(s.as_map().size(), 2u);
  EXPECT_EQ(s.as_map().entries()[0].first, Value("a"));
  EXPECT_EQ(s.at("b"), Value(3));
}

// ---------------------------------------------------------------------------
// StableDict
// ---------------------------------------------------------------------------

TEST(MsgpackStableDict, PackedBytesDoNotDependOnInsertionOrder) {
  Map a = StableDict();
  a.set("b", 1);
  a.set("aa", 2);
  a.set("a", 3);
  a.set(Value(10), 4);
  // The same four pairs as in a, given in another order and through the list constructor instead
  // of set.
  Map b = StableDict({{Value("a"), Value(3)}, {Value(10), Value(4)}, {Value("b"), Value(1)}, {Value("aa"), Value(2)}});
  EXPECT_EQ(packb(Value(a)), packb(Value(b)));
  // Keys by value (integers before byte strings, byte strings bytewise), not
  // by their packed form: "aa" sorts before "b" although its header is larger.
  std::vector<Value> keys;
  for (const auto& [k, v] : a) keys.push_back(k);
  // The packed forms would be a1 62 for "b" and a2 61 61 for "aa", which would put "b" first.
  EXPECT_EQ(keys, (std::vector<Value>{Value(10), Value("a"), Value("aa"), Value("b")}));
}

TEST(MsgpackStableDict, PlainMapKeepsInsertionOrderUntilMadeStable) {
  Map m;
  m.set("version", 2);
  m.set("segments", Map());
  m.set("compact", Map());
  EXPECT_EQ(m.entries()[0].first, Value("version"));
  // Packed before make_stable, which reorders the existing entries in place from version,
  // segments, compact to compact, segments, version.
  const std::string plain = packb(Value(m));
  m.make_stable();
  EXPECT_TRUE(m.is_stable());
  EXPECT_EQ(m.entries()[0].first, Value("compact"));
  EXPECT_NE(packb(Value(m)), plain);
  // Equality is that of mappings, whatever the order.
  EXPECT_EQ(Value(m), unpackb(plain));
}

TEST(MsgpackStableDict, LookupInsertEraseKeepOrder) {
  Map m = Map::stable();
  // Inserting downwards keeps new keys from simply landing at the end. The order is bytewise, not
  // numeric, so "k10" comes before "k2".
  for (int i = 99; i >= 0; --i) m.set(Value("k" + std::to_string(i)), i);
  ASSERT_EQ(m.size(), 100u);
  // Strictly less, so this also proves that no key occurs twice.
  for (std::size_t i = 1; i < m.size(); ++i) EXPECT_LT(m.entries()[i - 1].first, m.entries()[i].first);
  EXPECT_EQ(m.at("k42"), Value(42));
  // 42 is stored as a value, but the key is the string "k42". A lookup matches keys by type as
  // well, and a miss gives a null pointer rather than an exception.
  EXPECT_EQ(m.find(Value(42)), nullptr);
  EXPECT_TRUE(m.erase("k42"));
  EXPECT_FALSE(m.contains("k42"));
  // The key was just erased, so operator[] has to create the entry, and it must do so at the
  // sorted position, which the loop below checks again.
  m["k42"] = Value("back");
  EXPECT_EQ(m.at(Value("k42")), Value("back"));
  for (std::size_t i = 1; i < m.size(); ++i) EXPECT_LT(m.entries()[i - 1].first, m.entries()[i].first);
}

// ---------------------------------------------------------------------------
// Value accessors
// ---------------------------------------------------------------------------

TEST(MsgpackValue, WrongTypeAccessThrowsTypedErrorWithClearMessage) {
  const Value v(5);
  try {
    v.as_bytes();
    // Reached only if nothing was thrown. Without it a missing exception would pass unnoticed,
    // because the checks are in the catch block.
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "expected bytes, got int");
  }
  EXPECT_THROW(v.as_map(), TypeError);
  EXPECT_THROW(v.as_array(), TypeError);
  EXPECT_THROW(v.as_bool(), TypeError);
  EXPECT_THROW(v.as_float(), TypeError);
  // as_number converts an integer to double, whereas as_float above insists on a stored float.
  EXPECT_EQ(v.as_number(), 5.0);
  // Integer accessors check the range instead of wrapping: -1 has no unsigned form, 2^64 - 1
  // exceeds a signed 64-bit integer, and 300 exceeds the 255 that a uint8_t can hold.
  EXPECT_THROW(Value(-1).as_uint(), TypeError);
  EXPECT_THROW(Value(std::numeric_limits<std::uint64_t>::max()).as_int(), TypeError);
  EXPECT_THROW(Value(300).as_integer<std::uint8_t>(), TypeError);
  EXPECT_EQ(Value(255).as_integer<std::uint8_t>(), 255);
  EXPECT_EQ(Value(-5).as_integer<std::int16_t>(), -5);

  const Value m = Value(Map{{Value("path"), Value("x")}});
  EXPECT_EQ(m.at("path"), Value("x"));
  // For an absent key get returns null, while at throws a KeyError that names the key in its repr
  // form.
  EXPECT_EQ(m.get("mtime"), nullptr);
  try {
    m.at("mtime");
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "key not found: b'mtime'");
  }
}

TEST(MsgpackValue, IntegersCompareNumericallyAcrossRepresentations) {
  EXPECT_EQ(Value(std::uint64_t{5}), Value(std::int8_t{5}));
  // A comparison that cast both sides to signed 64 bits would turn 2^64 - 1 into -1 and get this
  // backwards.
  EXPECT_LT(Value(std::numeric_limits<std::int64_t>::max()), Value(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_LT(Value(-1), Value(0));
  // An integer and a float of equal value are different Values, so they can be two separate keys
  // in one map.
  EXPECT_NE(Value(1), Value(1.0));
  // Ordinary floating-point comparison says NaN differs from itself. The round-trip check in
  // unpack_every_way relies on this equality too, since random bytes may decode to a NaN.
  EXPECT_EQ(Value(std::nan("")), Value(std::nan("")));  // total order for keys
}

TEST(MsgpackValue, Repr) {
  EXPECT_EQ(Value().repr(), "None");
  EXPECT_EQ(Value(true).repr(), "True");
  EXPECT_EQ(Value(-12).repr(), "-12");
  EXPECT_EQ(Value(1.5).repr(), "1.5");
  // The trailing .0 keeps a whole float distinguishable from an integer in messages.
  EXPECT_EQ(Value(2.0).repr(), "2.0");
  // The text contains a single quote, so the repr switches to double quotes instead of escaping
  // it. Bytes that cannot be printed appear as \x escapes.
  EXPECT_EQ(Value("a'b\x00\xff"s).repr(), "b\"a'b\\x00\\xff\"");
  EXPECT_EQ(Value(Array{Value(1), Value(Map{{Value("k"), Value()}})}).repr(), "[1, {b'k': None}]");
}

// ---------------------------------------------------------------------------
// Wide integers
// ---------------------------------------------------------------------------

Int128 pow2(int n) { return static_cast<Int128>(1) << n; }

TEST(MsgpackBigint, NarrowIntegersStayIntegers) {
  EXPECT_EQ(int_to_bigint(0), Value(0));
  EXPECT_EQ(int_to_bigint(pow2(63) - 1), Value(std::numeric_limits<std::int64_t>::max()));
  // The limit applies to the magnitude, which may have at most 63 bits. -(2^63 - 1) therefore
  // stays an integer, while -2^63 is stored as bytes, as the next test shows, although an int64
  // could hold it.
  EXPECT_EQ(int_to_bigint(-(pow2(63) - 1)), Value(-std::numeric_limits<std::int64_t>::max()));
  // Nanosecond times are well below 63 bits.
  EXPECT_TRUE(int_to_bigint(static_cast<Int128>(1700000000) * 1000000000).is_int());
}

TEST(MsgpackBigint, WideIntegersBecomeLittleEndianSignedBytes) {
  struct Case {
    Int128 value;
    std::string bytes;
  };
  // The extra room at the top holds the sign. 2^64 - 1 is eight ff bytes plus 00, because without
  // the 00 it would read back as -1, and -2^63 ends in 80 ff where +2^63 ends in 80 00. The lowest
  // value is written as -pow2(126) * 2 because 2^127 itself does not fit in a signed 128-bit
  // integer.
  const Case cases[] = {
      // bit length 64 -> (64 + 9) / 8 = 9 bytes
      {pow2(63), "\x00\x00\x00\x00\x00\x00\x00\x80\x00"s},
      {-pow2(63), "\x00\x00\x00\x00\x00\x00\x00\x80\xff"s},
      {pow2(64), "\x00\x00\x00\x00\x00\x00\x00\x00\x01"s},
      {pow2(64) - 1, "\xff\xff\xff\xff\xff\xff\xff\xff\x00"s},
      // bit length 71 -> 10 bytes
      {pow2(70), "\x00\x00\x00\x00\x00\x00\x00\x00\x40\x00"s},
      // bit length 127 -> 17 bytes, the last one pure sign extension
      {-pow2(126) * 2, std::string(15, '\0') + "\x80\xff"s},
  };
  for (const auto& c : cases) {
    const Value stored = int_to_bigint(c.value);
    ASSERT_TRUE(stored.is_bytes());
    EXPECT_EQ(hex(stored.as_bytes()), hex(c.bytes));
    EXPECT_TRUE(bigint_to_int(stored) == c.value);
    // And through a pack/unpack cycle, as a raw string.
    EXPECT_TRUE(bigint_to_int(unpackb(packb(stored))) == c.value);
  }
}

TEST(MsgpackBigint, RoundTripOverTheWholeRange) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 2000; ++i) {
    const int shift = static_cast<int>(rng() % 127);
    // Two 64-bit draws form 128 random bits, and shifting right by 128 - shift in total leaves the
    // top shift bits, 0 to 126 of them, so small and large magnitudes are equally covered. The
    // shift is done in two steps because for shift = 0 it would be 128, and shifting a 128-bit
    // type by its full width is undefined.
    Int128 v = static_cast<Int128>((static_cast<unsigned __int128>(rng()) << 64 | rng()) >> (127 - shift) >> 1);
    // v is below 2^126, so neither the negation nor the optional extra subtraction can overflow.
    if (rng() & 1) v = -v - (rng() & 1);
    ASSERT_TRUE(bigint_to_int(int_to_bigint(v)) == v) << i;
  }
  // All bits set, shifted right once, gives 2^127 - 1. The random values stay below this, so both
  // ends of the range are checked separately, the lower one as -max - 1 to avoid overflow.
  const Int128 max = static_cast<Int128>(~static_cast<unsigned __int128>(0) >> 1);
  EXPECT_TRUE(bigint_to_int(int_to_bigint(max)) == max);
  EXPECT_TRUE(bigint_to_int(int_to_bigint(-max - 1)) == -max - 1);
}

TEST(MsgpackBigint, ReadingBackIsStrict) {
  EXPECT_TRUE(bigint_to_int(Value(-7)) == -7);
  EXPECT_TRUE(bigint_to_int(Value(std::numeric_limits<std::uint64_t>::max())) ==
              static_cast<Int128>(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_TRUE(bigint_to_int(Value("")) == 0);
  EXPECT_TRUE(bigint_to_int(Value("\xff"s)) == -1);
  // Twenty bytes are more than the 16 of the result type, but the surplus only repeats the sign,
  // so the value is still -1. Length alone is no reason to refuse.
  EXPECT_TRUE(bigint_to_int(Value(std::string(20, '\xff'))) == -1);
  // Little-endian, this is 2^128, and the next case is 2^127, just one above the maximum. With ff
  // instead of 00 as its last byte, that second string would be -2^127 and would fit.
  EXPECT_THROW(bigint_to_int(Value(std::string(16, '\0') + "\x01")), UnpackException);
  EXPECT_THROW(bigint_to_int(Value(std::string(15, '\0') + "\x80\x00"s)), UnpackException);
  // A value of the wrong type is a TypeError, kept apart from the UnpackException for bytes that
  // hold too large a number.
  EXPECT_THROW(bigint_to_int(Value(1.0)), TypeError);
}

// ---------------------------------------------------------------------------
// Streaming
// ---------------------------------------------------------------------------

TEST(MsgpackUnpacker, ValuesSpanFeedsAndRunningOutIsNotAnError) {
  std::string stream;
  std::vector<Value> values = {sample_value(), Value(1), Value(std::string(100000, 'x')), Value(Array{})};
  std::vector<std::size_t> ends;
  for (const Value& v : values) {
    stream += packb(v);
    // The running stream length is the offset just after this value, which tell should report
    // later.
    ends.push_back(stream.size());
  }
  // One-byte pieces split every multi-byte header and payload, while the whole stream at once puts
  // several values into a single feed.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}, stream.size()}) {
    Unpacker u;
    std::vector<Value> got;
    std::vector<std::size_t> tells;
    for (std::size_t i = 0; i < stream.size(); i += piece) {
      u.feed(std::string_view(stream).substr(i, piece));
      // One feed may complete several values, so next is called until it returns an empty
      // optional, which means that more bytes are needed.
      while (auto v = u.next()) {
        got.push_back(std::move(*v));
        // tell counts from the start of the stream, not from the current feed or buffer, so the
        // recorded positions must be the same for each piece size.
        tells.push_back(u.tell());
      }
    }
    EXPECT_EQ(got, values) << piece;
    EXPECT_EQ(tells, ends) << piece;
    EXPECT_EQ(u.buffered(), 0u);
    EXPECT_FALSE(u.next().has_value());
  }
}

TEST(MsgpackUnpacker, TruncatedOrTrailingDataFailsInOneShotUnpacking) {
  const std::string packed = packb(sample_value());
  // Covers each proper prefix, including the one with no bytes. In one-shot unpacking no more data
  // can arrive, so incomplete input is an error here.
  for (std::size_t n = 0; n < packed.size(); ++n) {
    EXPECT_THROW(unpackb(packed.substr(0, n)), UnpackException) << n;
  }
  // The extra byte is itself a valid encoding of 0. It is refused because unpackb demands exactly
  // one value.
  EXPECT_THROW(unpackb(packed + "\x00"s), UnpackException);
  std::size_t consumed = 0;
  // unpack_prefix tolerates what follows the first value and reports in consumed where that value
  // ended, so a caller can go on from there.
  EXPECT_EQ(unpack_prefix(packed + "\x01\x02", consumed), sample_value());
  EXPECT_EQ(consumed, packed.size());
}

TEST(MsgpackUnpacker, MalformedDataFailsAndTheStreamStaysFailed) {
  const std::string bad[] = {
      "\xc1"s,                 // never-used type byte
      "\xd4\x01\x00"s,         // fixext
      "\xc7\x01\x05\x00"s,     // ext8
      "\x92\x01\xc1"s,         // bad byte inside an array
      "\x81\xc1\x01"s,         // bad map key
  };
  for (const auto& data : bad) {
    EXPECT_THROW(unpackb(data), UnpackException) << hex(data);
    Unpacker u;
    u.feed(data);
    EXPECT_THROW(u.next(), UnpackException) << hex(data);
    // A valid integer 1, which a fresh unpacker would return. After malformed data the position of
    // the next value is unknown, so the unpacker must go on throwing instead of resuming.
    u.feed("\x01");
    EXPECT_THROW(u.next(), UnpackException) << hex(data);
  }
}

TEST(MsgpackUnpacker, LyingLengthFieldsAllocateNothing) {
  // Headers that promise 4 billion elements or bytes.
  for (const std::string& header : {"\xdd\xff\xff\xff\xff"s, "\xdf\xff\xff\xff\xff"s, "\xdb\xff\xff\xff\xff"s,
                                   "\xc6\xff\xff\xff\xff"s}) {
    Unpacker u;
    // Two bytes follow each header, far fewer than promised. Memory has to grow with what has
    // arrived, not with the announced count.
    u.feed(header + "\x01\x02"s);
    EXPECT_FALSE(u.next().has_value()) << hex(header);  // waits for the rest
    // The exception type matters: a failed attempt to reserve the announced size would surface as
    // another exception and fail the test.
    EXPECT_THROW(unpackb(header + "\x01"s), UnpackException) << hex(header);
  }
}

TEST(MsgpackUnpacker, MovedUnpackerContinues) {
  const std::string packed = packb(sample_value());
  Unpacker a;
  // Ten bytes stop inside the first map, so the move has to carry over a partly read value along
  // with the buffered bytes.
  a.feed(std::string_view(packed).substr(0, 10));
  EXPECT_FALSE(a.next().has_value());
  Unpacker b = std::move(a);
  // Only the remainder is fed, so b can finish the value only with what it took over from a.
  b.feed(std::string_view(packed).substr(10));
  EXPECT_EQ(b.next(), std::optional<Value>(sample_value()));
}

// ---------------------------------------------------------------------------
// Limited unpackers
// ---------------------------------------------------------------------------

TEST(MsgpackLimited, KindsAndTheirMapFlavour) {
  const std::string plain_order = "\x82\xa1" "b\x01\xa1" "a\x02";
  for (const char* kind : {"server", "client"}) {
    Unpacker u = get_limited_unpacker(kind);
    // 62914560 is 60 * 1024 * 1024 bytes, the same cap for the five kinds.
    EXPECT_EQ(u.options().max_buffer_size, 62914560u);
    u.feed(plain_order);
    const Value v = *u.next();
    EXPECT_FALSE(v.as_map().is_stable()) << kind;
    EXPECT_EQ(v.as_map().entries()[0].first, Value("b")) << kind;
  }
  for (const char* kind : {"manifest", "archive", "key"}) {
    Unpacker u = get_limited_unpacker(kind);
    EXPECT_EQ(u.options().max_buffer_size, 62914560u);
    u.feed(plain_order);
    const Value v = *u.next();
    EXPECT_TRUE(v.as_map().is_stable()) << kind;
    EXPECT_EQ(v.as_map().entries()[0].first, Value("a")) << kind;
  }
  EXPECT_THROW(get_limited_unpacker("items"), std::invalid_argument);
  EXPECT_THROW(get_limited_unpacker(""), std::invalid_argument);
}

TEST(MsgpackLimited, BufferCapRefusesFeedsButDrainingMakesRoom) {
  Unpacker u = get_limited_unpacker("client");
  // Each packed copy is a little larger than MAX_OBJECT_SIZE because of its header.
  const std::string big = packb(Value(std::string(MAX_OBJECT_SIZE, 'd')));
  u.feed(big);
  u.feed(big);
  EXPECT_THROW(u.feed(big), UnpackException);  // three would exceed 62914560
  // The refused feed must add nothing, not even the part that would have fitted, or the stream
  // would continue in the middle of a value.
  EXPECT_EQ(u.buffered(), 2 * big.size());
  EXPECT_TRUE(u.next().has_value());
  u.feed(big);  // one value returned: room again
  EXPECT_TRUE(u.next().has_value());
  EXPECT_TRUE(u.next().has_value());
  // Four feeds were tried and one was refused, so exactly three values come out.
  EXPECT_FALSE(u.next().has_value());

  // A value that never completes cannot grow beyond the cap either.
  Unpacker v = get_limited_unpacker("server");
  v.feed("\xdb\xff\xff\xff\xff"s);
  const std::string filler(16 * 1024 * 1024, 'f');
  // Counts the five header bytes already fed. Three fillers bring it to 5 + 3 * 16777216 =
  // 50331653, and a fourth would reach 67108869, beyond the cap. The addition follows feed in the
  // loop, so a refused filler is not counted.
  std::size_t fed = 5;
  EXPECT_THROW(
      {
        for (;;) {
          v.feed(filler);
          fed += filler.size();
          ASSERT_FALSE(v.next().has_value());
        }
      },
      UnpackException);
  EXPECT_LE(fed, 62914560u);
}

TEST(MsgpackLimited, StringLimitIsTheLargestObject) {
  Unpacker ok = get_limited_unpacker("client");
  ok.feed(packb(Value(std::string(MAX_OBJECT_SIZE, 'x'))));
  EXPECT_EQ(ok.next()->as_bytes().size(), MAX_OBJECT_SIZE);
  Unpacker too_big = get_limited_unpacker("client");
  // This feed is far below the buffer cap and is accepted. The string limit is enforced only when
  // next reads the value.
  too_big.feed(packb(Value(std::string(MAX_OBJECT_SIZE + 1, 'x'))));
  EXPECT_THROW(too_big.next(), UnpackException);
}

TEST(MsgpackLimited, ContainerDepthAndValueLimits) {
  const UnpackOptions key = limited_unpack_options("key");
  // Array length limit is checked on the header alone.
  EXPECT_THROW(unpackb("\xdc\x03\xe9"s, key), UnpackException);  // 1001 elements announced
  // One nil is the single byte c0, so 1000 of them fill an array announced as 0x03e8 = 1000, the
  // largest length that the key kind allows.
  std::string nils(1000, '\xc0');
  EXPECT_EQ(unpackb("\xdc\x03\xe8"s + nils, key).as_array().size(), 1000u);

  // Depth: 32 nested arrays pass, 33 do not.
  EXPECT_NO_THROW(unpackb(std::string(32, '\x91') + "\x01", key));
  EXPECT_THROW(unpackb(std::string(33, '\x91') + "\x01", key), UnpackException);

  // Total values: 11 arrays of 1000 nils exceed the key kind's 10000 values.
  std::string many = "\x9b";
  // Each inner array keeps to the length limit and the nesting is only two deep, so the total
  // count is what makes this fail.
  for (int i = 0; i < 11; ++i) many += "\xdc\x03\xe8"s + nils;
  EXPECT_THROW(unpackb(many, key), UnpackException);
  EXPECT_NO_THROW(unpackb(many));  // the default limits are far higher

  // The limit counts per top-level value, not per stream.
  Unpacker u = get_limited_unpacker("key");
  std::string half = "\x95";
  // One value holds 5000 nils, and three rounds hold 15000. A counter that was not reset between
  // values would pass 10000 and make a later round throw.
  for (int i = 0; i < 5; ++i) half += "\xdc\x03\xe8"s + nils;
  for (int i = 0; i < 3; ++i) {
    u.feed(half);
    EXPECT_TRUE(u.next().has_value());
  }
}

TEST(MsgpackLimited, MapLimit) {
  // The count 100001 does not fit in 16 bits, so the header uses the four-byte form 0xdf with
  // 0x000186a1.
  UnpackOptions o = limited_unpack_options("archive");
  EXPECT_THROW(unpackb("\xdf\x00\x01\x86\xa1"s, o), UnpackException);  // 100001 pairs announced
}

// ---------------------------------------------------------------------------
// Robustness against random and mutated input
// ---------------------------------------------------------------------------

// Unpacks `data` every way the program does; anything but success or an
// UnpackException (a crash, another exception, a sanitizer report) fails.
void unpack_every_way(const std::string& data, std::mt19937& rng) {
  static const char* kinds[] = {"server", "client", "manifest", "archive", "key"};
  // The two attempts have separate try blocks, so bytes refused by unpackb still go through the
  // limited unpacker. Only UnpackException is caught, and other exceptions reach the test
  // framework as failures.
  try {
    const Value v = unpackb(data);
    // Whatever decodes must survive packing and unpacking unchanged.
    ASSERT_EQ(unpackb(packb(v)), v);
  } catch (const UnpackException&) {
  }
  // The kind and the piece sizes come from the caller's generator, so they repeat along with the
  // data for a given seed.
  Unpacker u = get_limited_unpacker(kinds[rng() % 5]);
  std::size_t i = 0;
  try {
    while (i < data.size()) {
      const std::size_t n = 1 + rng() % 16;
      // substr shortens the last piece. i may then step past the end, but the loop condition is
      // tested before it is used again.
      u.feed(std::string_view(data).substr(i, n));
      i += n;
      while (u.next()) {
      }
    }
  } catch (const UnpackException&) {
  }
}

TEST(MsgpackRobustness, RandomBuffersNeverCrash) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 5000; ++round) {
    // Lengths run from 0 to 63.
    std::string data(rng() % 64, '\0');
    for (char& c : data) c = static_cast<char>(rng() & 0xff);
    // A fatal assertion only returns from the helper it is in. This wrapper passes the failure on
    // to stop the loop, and the hex dump shows the input responsible.
    ASSERT_NO_FATAL_FAILURE(unpack_every_way(data, rng)) << hex(data);
  }
}

TEST(MsgpackRobustness, MutatedValidDataNeverCrashes) {
  std::mt19937 rng(54321);
  // Starting from valid encodings lets damaged input get further into nested containers than
  // random bytes usually do.
  const std::string seeds[] = {
      packb(sample_value()),
      packb(Value(Array{Value("id"), Value(std::string(300, 'z')), Value(Map{{Value(1), Value(Array{})}})})),
      packb(Value(StableDict({{Value("archives"), Value(Map{{Value("a1"), Value(StableDict({{Value("id"), Value(std::string(32, '\x01'))}, {Value("time"), Value("2024-01-01T00:00:00.000000")}}))}})}}))),
  };
  for (int round = 0; round < 5000; ++round) {
    std::string data = seeds[rng() % 3];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Deleting or truncating can empty the string, and the modulo by data.size() below would then
    // divide by zero.
    for (int e = 0; e < edits && !data.empty(); ++e) {
      const std::size_t pos = rng() % data.size();
      switch (rng() % 4) {
        case 0: data[pos] = static_cast<char>(rng() & 0xff); break;  // overwrite
        // erase stops at the end of the string, so a count reaching past it is harmless.
        case 1: data.erase(pos, 1 + rng() % 8); break;               // delete
        case 2: data.insert(pos, 1, static_cast<char>(rng() & 0xff)); break;
        case 3: data.resize(pos); break;  // truncate
      }
    }
    ASSERT_NO_FATAL_FAILURE(unpack_every_way(data, rng)) << hex(data);
  }
}

TEST(MsgpackLibrary, VersionIsSupported) {
  EXPECT_TRUE(is_supported_msgpack());
  EXPECT_FALSE(library_version().empty());
}

}  // namespace
}  // namespace vorn::msgpack
