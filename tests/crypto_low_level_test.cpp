#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "crypto/low_level.h"
#include "helpers/errors.h"
#include "support/openssl_reference.h"

namespace vorn {
namespace {

// Consumes two digits per byte, so "0102" becomes the bytes 01 and 02. The loop condition adds to
// i rather than subtracting from the size, which keeps an empty input from wrapping; a trailing
// odd digit is ignored.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(std::string_view bin) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned: where char is signed, a byte such as 0xba would be
  // negative and the shift would index before the digit table. As 186 it gives digits[11] and
  // digits[10], hence "ba".
  for (unsigned char c : bin) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The upper bound is exclusive: range_bytes(0x00, 0x0d) is the 13 bytes 00 to 0c. The bounds are
// ints so that 0x100 can be passed to include the byte ff.
std::string range_bytes(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// The standard fixes the output of mt19937 for a given seed, so the same seed and length give the
// same bytes on each run and a failure can be reproduced.
std::string pseudo_random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// ---------------------------------------------------------------------------

TEST(CryptoIntegerPacking, BigEndianFields) {
  EXPECT_EQ(bytes_to_int(unhex("00000001")), 1u);
  EXPECT_EQ(bytes_to_int(unhex("deadbeef")), 0xdeadbeefu);
  // The second argument is the offset where the field starts; here it skips the ff byte and reads
  // the four bytes after it.
  EXPECT_EQ(bytes_to_int(unhex("ff00000001"), 1), 1u);
  EXPECT_EQ(bytes_to_long(unhex("0000000000000001")), 1u);
  EXPECT_EQ(long_to_bytes(1), unhex("0000000000000001"));
  EXPECT_EQ(bytes_to_long(unhex("0102030405060708")), 0x0102030405060708ull);
  EXPECT_EQ(long_to_bytes(std::numeric_limits<std::uint64_t>::max()), std::string(8, '\xff'));
  // With the top bit set, the round trip would show a sign extension or a signed conversion in
  // either direction.
  EXPECT_EQ(bytes_to_long(long_to_bytes(0x8000000000000000ull)), 0x8000000000000000ull);
  EXPECT_EQ(bytes_to_long(unhex("aa0000000000000002"), 1), 2u);
  EXPECT_THROW(bytes_to_int(unhex("000001")), std::invalid_argument);
  // Four bytes are present, but only three remain after offset 1, so the length check has to take
  // the offset into account.
  EXPECT_THROW(bytes_to_int(unhex("00000001"), 1), std::invalid_argument);
  EXPECT_THROW(bytes_to_long(unhex("00000000000001")), std::invalid_argument);
  // The offset lies beyond the 8-byte string. Computing the remaining size as 8 - 9 in unsigned
  // arithmetic would wrap to a huge value, so this case must be caught separately from a merely
  // short field.
  EXPECT_THROW(bytes_to_long(unhex("0000000000000001"), 9), std::invalid_argument);

  // Pairs of a byte length and its count of 16-byte blocks, rounded up: 16 needs one block, 17
  // needs two, and 0 needs none. The lengths sit on both sides of the boundaries, where a rounding
  // mistake would show.
  const std::pair<std::uint64_t, std::uint64_t> blocks[] = {{0, 0}, {1, 1}, {15, 1}, {16, 1}, {17, 2},
                                                            {30, 2}, {32, 2}, {33, 3}, {2097152, 131072}};
  for (auto [len, n] : blocks) {
    EXPECT_EQ(num_cipher_blocks(len), n) << len;
    EXPECT_EQ(AES256_CTR_BASE::block_count(len), n) << len;
  }
  // The block size can be overridden: 10 bytes in blocks of 4 round up to 3.
  EXPECT_EQ(num_cipher_blocks(10, 4), 3u);
}

TEST(CryptoRandom, BytesAndKeys) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  const std::string a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two independent 32-byte draws are equal with probability 2^-256, so a failure here means the
  // generator repeats itself.
  EXPECT_NE(a, b);
  EXPECT_EQ(random_secret(100).size(), 100u);

  const SecretBytes k = random_blake2b_256_key();
  // The size has to be asserted, not just expected, because the substr(64) below throws on a
  // shorter key. The key is 64 random bytes followed by 64 zero bytes, which together fill one
  // 128-byte BLAKE2b block.
  ASSERT_EQ(k.size(), 128u);
  EXPECT_EQ(k.view().substr(64), std::string(64, '\0'));
  EXPECT_NE(k.view().substr(0, 64), std::string(64, '\0'));
  EXPECT_NE(k.view().substr(0, 64), random_blake2b_256_key().view().substr(0, 64));
}

TEST(CryptoCompare, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal("", "a"));
  // The explicit length 3 keeps the bytes after the NUL; a plain literal would be cut to "a". The
  // next check differs only after the NUL, so a comparison that stopped there would wrongly report
  // equality.
  EXPECT_TRUE(constant_time_equal(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(CryptoSecretBytes, ValueSemantics) {
  SecretBytes a(std::string_view("key material"));
  SecretBytes b = a;
  EXPECT_TRUE(a == b);
  EXPECT_EQ(b.view(), "key material");
  SecretBytes c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT: a moved-from secret is empty, not a copy
  EXPECT_EQ(c.view(), "key material");
  // Assigning to c, and clearing it below, must not reach a, although c's earlier value came from
  // a copy of a.
  c = SecretBytes(std::string_view("other"));
  EXPECT_FALSE(a == c);
  c.clear();
  EXPECT_TRUE(c.empty());
  // A size argument selects the constructor that makes a zero-filled secret of that length, as
  // opposed to one that copies bytes.
  EXPECT_EQ(SecretBytes(std::size_t{4}).view(), std::string(4, '\0'));
  // The original is still intact after its copy was moved from and the move's target was
  // overwritten and cleared, so copies do not share storage.
  EXPECT_EQ(a.str(), "key material");
}

// ---------------------------------------------------------------------------
// Known answers
// ---------------------------------------------------------------------------

TEST(CryptoHash, Sha256KnownAnswers) {
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// RFC 4231 test cases 1, 2 and 6 (the last with a key longer than a block).
TEST(CryptoHash, HmacRfc4231) {
  struct Case {
    std::string key, data;
    const char *sha256, *sha512;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f17"
       "02e696c203a126854"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4"
       "b636e070a38bce737"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0ae"
       "c8b915a985d786598"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.sha256) << c.data;
    EXPECT_EQ(hex(hmac_sha512(c.key, c.data)), c.sha512) << c.data;
  }
  // An empty key is a valid HMAC key (equal to a block of zeros).
  EXPECT_EQ(hmac_sha256("", "x"), hmac_sha256(std::string(64, '\0'), "x"));
  // The same key many times in a row, keys changing, a key that is a prefix
  // of the last one, and other threads at once: every MAC is that of its
  // own key and message alone.
  const auto check_all = [&] {
    for (int round = 0; round < 3; ++round) {
      for (const auto& c : cases) {
        for (int again = 0; again < 3; ++again) EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.sha256) << c.data;
        EXPECT_EQ(hex(hmac_sha256(c.key.substr(0, 4), "what do ya want for nothing?")) ==
                      "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
                  c.key.substr(0, 4) == "Jefe");
      }
    }
  };
  std::thread other(check_all);
  check_all();
  other.join();
}

// One set of HKDF inputs, without digest or expected output. Tests look those up by rfc_case, so
// the same inputs can be run with different digests.
struct HkdfInput {
  int rfc_case;
  std::string ikm;
  // Keeps an absent salt (nullopt) apart from an empty one, because the two reach hkdf() as
  // different arguments even though the derived bytes should agree.
  std::optional<std::string> salt;
  std::string info;
  std::size_t length;
};

// The inputs of RFC 5869 test cases 1 to 7 (cases 3 and 6 have an empty salt,
// case 7 none at all).
std::vector<HkdfInput> rfc5869_inputs() {
  return {
      {1, std::string(22, '\x0b'), range_bytes(0x00, 0x0d), range_bytes(0xf0, 0xfa), 42},
      {2, range_bytes(0x00, 0x50), range_bytes(0x60, 0xb0), range_bytes(0xb0, 0x100), 82},
      {3, std::string(22, '\x0b'), std::string(), "", 42},
      {4, std::string(11, '\x0b'), range_bytes(0x00, 0x0d), range_bytes(0xf0, 0xfa), 42},
      {5, range_bytes(0x00, 0x50), range_bytes(0x60, 0xb0), range_bytes(0xb0, 0x100), 82},
      {6, std::string(22, '\x0b'), std::string(), "", 42},
      {7, std::string(22, '\x0c'), std::nullopt, "", 42},
  };
}

// The published outputs: cases 1-3 use SHA-256, cases 4-7 SHA-1.
TEST(CryptoKdf, HkdfRfc5869PublishedVectors) {
  // Maps a case number to its digest name and expected output. The lookup below uses at(), so an
  // input added to rfc5869_inputs() without an entry here makes the test fail instead of being
  // skipped.
  const std::map<int, std::pair<const char*, const char*>> expected = {
      {1, {"SHA256", "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"}},
      {2,
       {"SHA256",
        "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b"
        "8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"}},
      {3, {"SHA256", "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"}},
      {4, {"SHA1", "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"}},
      {5,
       {"SHA1",
        "0bd770a74d1160f7c9f12cd5912a06ebff6adcae899d92191fe4305673ba2ffe8fa3f1a4e5ad79f3f334b3b202b2173c486ea37ce3d397e"
        "d034c7f9dfeb15c5e927336d0441f4c4300e2cff0d0900b52d3b4"}},
      {6, {"SHA1", "0ac1af7002b3d761d1e55298da9d0506b9ae52057220a306e07b6b87e8df21d0ea00033de03984d34918"}},
      {7, {"SHA1", "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"}},
  };
  for (const auto& in : rfc5869_inputs()) {
    const auto& [digest, okm] = expected.at(in.rfc_case);
    std::optional<std::string_view> salt;
    // The view points into the input's own string, which lives as long as the loop's vector. For
    // case 7 the assignment is skipped and the salt stays absent.
    if (in.salt) salt = *in.salt;
    EXPECT_EQ(hex(hkdf(digest, in.ikm, salt, in.info, in.length).view()), okm) << "case " << in.rfc_case;
  }
}

// HKDF-HMAC-SHA512 on the inputs of cases 1, 2, 3, 4 and 7 (the set the
// start-up self-check uses), against outputs of an independent HKDF
// implementation; case 3 with an absent salt.
TEST(CryptoKdf, HkdfHmacSha512) {
  const std::map<int, const char*> expected = {
      {1, "832390086cda71fb47625bb5ceb168e4c8e26a1a16ed34d9fc7fe92c1481579338da362cb8d9f925d7cb"},
      {2, "ce6c97192805b346e6161e821ed165673b84f400a2b514b2fe23d84cd189ddf1b695b48cbd1c8388441137b3ce28f16aa64ba33ba466b2"
          "4df6cfcb021ecff235f6a2056ce3af1de44d572097a8505d9e7a93"},
      {3, "f5fa02b18298a72a8c23898a8703472c6eb179dc204c03425c970e3b164bf90fff22d04836d0e2343bac"},
      {4, "7413e8997e020610fbf6823f2ce14bff01875db1ca55f68cfcf3954dc8aff53559bd5e3028b080f7c068"},
      {7, "1407d46013d98bc6decefcfee55f0f90b0c7f63d68eb1a80eaf07e953cfc0a3a5240a155d6e4daa965bb"},
  };
  for (const auto& in : rfc5869_inputs()) {
    // Cases 5 and 6 have no entry in this map and are passed over.
    if (!expected.count(in.rfc_case)) continue;
    std::optional<std::string_view> salt;
    // Case 3 carries an empty salt in the shared inputs, so it has to be turned into an absent one
    // here by its number.
    if (in.salt && in.rfc_case != 3) salt = *in.salt;
    EXPECT_EQ(hex(hkdf_hmac_sha512(in.ikm, salt, in.info, in.length).view()), expected.at(in.rfc_case))
        << "case " << in.rfc_case;
  }
  // An absent salt is 64 zero bytes; an empty salt means the same to HMAC.
  const std::string ikm = "input key material";
  const auto absent = hkdf_hmac_sha512(ikm, std::nullopt, "ctx", 64);
  EXPECT_TRUE(absent == hkdf_hmac_sha512(ikm, std::string(64, '\0'), "ctx", 64));
  EXPECT_TRUE(absent == hkdf_hmac_sha512(ikm, std::string_view(), "ctx", 64));
  // One changed letter in the info must change the output, which shows that the context string
  // really enters the derivation.
  EXPECT_FALSE(absent == hkdf_hmac_sha512(ikm, std::nullopt, "ctX", 64));
  // Expand is a prefix-stable stream; the length limit is 255 hash lengths.
  EXPECT_EQ(hkdf_hmac_sha512(ikm, std::nullopt, "ctx", 100).view().substr(0, 64), absent.view());
  // 255 * 64 = 16320 bytes is the largest permitted output, because HKDF numbers its blocks with a
  // single byte starting at 1. One byte more would need block 256 and is refused below.
  EXPECT_EQ(hkdf_hmac_sha512(ikm, std::nullopt, "ctx", 255 * 64).size(), 255u * 64);
  EXPECT_THROW(hkdf_hmac_sha512(ikm, std::nullopt, "ctx", 255 * 64 + 1), std::invalid_argument);
  // A length of zero is a valid request and yields an empty secret, not an error.
  EXPECT_EQ(hkdf_hmac_sha512(ikm, std::nullopt, "ctx", 0).size(), 0u);
  EXPECT_THROW(hkdf("NO-SUCH-DIGEST", ikm, std::nullopt, "", 8), std::invalid_argument);
}

// RFC 7914 section 11 (PBKDF2-HMAC-SHA256).
TEST(CryptoKdf, Pbkdf2HmacSha256) {
  // A single iteration isolates the construction itself. The 64-byte output spans two 32-byte
  // SHA-256 blocks, so the block index is checked as well.
  EXPECT_EQ(hex(pbkdf2_hmac_sha256("passwd", "salt", 1, 64).view()),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e3"
            "0bd509112041d3a19783");
  EXPECT_EQ(hex(pbkdf2_hmac_sha256("Password", "NaCl", 80000, 64).view()),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1"
            "d078478f62b397f33c8d");
  // Short salts and outputs are allowed (no SP 800-132 minimums), an empty
  // passphrase too.
  EXPECT_EQ(pbkdf2_hmac_sha256("", "s", 2, 8).size(), 8u);
  // An iteration count of zero has no meaning in PBKDF2 and must be rejected before anything is
  // derived.
  EXPECT_THROW(pbkdf2_hmac_sha256("p", "salt", 0, 32), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// BLAKE2b
// ---------------------------------------------------------------------------

using test::openssl_blake2b512;
using test::openssl_blake2b_mac;

TEST(CryptoBlake2b, KnownAnswers) {
  // RFC 7693 appendix A.
  EXPECT_EQ(hex(Blake2b(64).update("abc").digest()),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8db"
            "f1925ab92386edd4009923");
  // b2sum -l 256 / -l 128 of "abc" and "".
  EXPECT_EQ(hex(Blake2b(32).update("abc").digest()),
            "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  // The digest size is part of BLAKE2b's parameter block, so a 16-byte digest is a different hash
  // and not the first half of the 32-byte one.
  EXPECT_EQ(hex(blake2b_128("abc")), "cf4ab791c62b8d2b2109c90275287816");
  EXPECT_EQ(hex(blake2b_128("")), "cae66941d9efbd404e4d88758ea67670");
  // The id/MAC construction with a 128-byte key: BLAKE2b-256(key ‖ data).
  const std::string key = range_bytes(0, 64) + std::string(64, '\0');
  EXPECT_EQ(hex(blake2b_256(key, "The quick brown fox")),
            "8575af02229c2fe07a661e552402c48c245bf9df7b68a6f02192116f79b04cd2");
  // With no data the hash covers the 128-byte key alone, which is exactly one full block.
  EXPECT_EQ(hex(blake2b_256(key, "")), "83c4727d1d800ff4a98e308134d90f209f4205ce24c3b3d4cadfe76d8f4c3d3c");
  // The key is hashed as ordinary leading data, not through BLAKE2's own keyed mode, and it is not
  // padded: a 32-byte key gives the same result as hashing key and data joined together.
  EXPECT_EQ(blake2b_256(std::string(32, '\0'), "data"), Blake2b(32).update(std::string(32, '\0') + "data").digest());
}

// The id/MAC construction keeps a prepared key state per thread: with keys
// changing between calls, of the usual and of other lengths, messages
// around the block boundaries, and another thread at once, every digest is
// that of key ‖ data hashed in one piece.
TEST(CryptoBlake2b, KeyedIdsWithKeysChangingAndThreads) {
  const std::string data = pseudo_random(600, 11);
  const std::vector<std::string> keys = {pseudo_random(64, 12) + std::string(64, '\0'),
                                         pseudo_random(64, 13) + std::string(64, '\0'), pseudo_random(32, 14),
                                         std::string(), pseudo_random(200, 15)};
  const auto check_all = [&] {
    for (std::size_t len : {0, 1, 63, 127, 128, 129, 255, 256, 257, 600}) {
      for (int round = 0; round < 2; ++round) {
        for (const std::string& key : keys) {
          const std::string_view msg(data.data(), len);
          EXPECT_EQ(blake2b_256(key, msg), Blake2b(32).update(key + std::string(msg)).digest())
              << "key of " << key.size() << " bytes, message of " << len;
        }
      }
    }
  };
  std::thread other(check_all);
  check_all();
  other.join();
}

// Every length around the block boundaries, fed in uneven pieces, against
// OpenSSL: unkeyed 64-byte digests and keyed digests of several lengths
// (which check the parameter block and the key block).
TEST(CryptoBlake2b, MatchesOpenSslAcrossLengthsAndSplits) {
  const std::string data = pseudo_random(1100, 7);
  const std::string key = pseudo_random(64, 8);
  std::mt19937 rng(9);
  // Steps by one up to length 300, which crosses the 128-byte block boundaries at 128 and 256,
  // then by 37 to keep the run short; the last length tested is 1077.
  for (std::size_t len = 0; len <= data.size(); len += (len < 300 ? 1 : 37)) {
    const std::string_view msg(data.data(), len);
    Blake2b h(64);
    for (std::size_t pos = 0; pos < len;) {
      // A piece can be empty, or longer than a 128-byte block, up to 199 bytes, so update() is
      // tried with nothing to add, with partial blocks and with input that spills over. The fixed
      // seed makes the splits repeatable.
      const std::size_t piece = std::min<std::size_t>(len - pos, rng() % 200);
      h.update(msg.substr(pos, piece));
      pos += piece;
    }
    ASSERT_EQ(hex(h.digest()), hex(openssl_blake2b512(msg))) << len;
    for (std::size_t size : {16, 32, 64}) {
      for (std::size_t klen : {1, 32, 64}) {
        // Key lengths run from a single byte to the maximum of 64. At message length 0 the padded
        // key block is also the final block, a case that is easy to get wrong when finishing the
        // hash.
        ASSERT_EQ(hex(Blake2b(size, key.substr(0, klen)).update(msg).digest()),
                  hex(openssl_blake2b_mac(key.substr(0, klen), msg, size)))
            << len << " " << size << " " << klen;
      }
    }
  }
}

// Digest sizes must lie in 1 to 64 and keys may have at most 64 bytes. digest() finishes the
// object, so a second digest() or a later update() is a logic error and not a silent restart.
TEST(CryptoBlake2b, Misuse) {
  EXPECT_THROW(Blake2b(0), std::invalid_argument);
  EXPECT_THROW(Blake2b(65), std::invalid_argument);
  EXPECT_THROW(Blake2b(32, std::string(65, 'k')), std::invalid_argument);
  Blake2b h(32);
  h.digest();
  EXPECT_THROW(h.digest(), std::logic_error);
  EXPECT_THROW(h.update("x"), std::logic_error);
}

// ---------------------------------------------------------------------------
// AES-256-CTR
// ---------------------------------------------------------------------------

// NIST SP 800-38A, F.5.5 CTR-AES256.Encrypt and F.5.6 Decrypt.
TEST(CryptoAes, Sp800_38aCtrAes256) {
  const std::string key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::string counter = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const std::string plain = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b"
      "17ad2b417be66c3710");
  const std::string cipher = unhex(
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba2d84988ddfc9c58db67aad"
      "a613c2dd08457941a6");
  AES aes(key, counter);
  EXPECT_EQ(hex(aes.encrypt(plain)), hex(cipher));
  // Each call starts again from the initial counter block.
  EXPECT_EQ(aes.decrypt(cipher), plain);
  // Twenty bytes are one full block and four bytes of the next. CTR mode adds no padding, so the
  // output has the input's length and is a prefix of the longer ciphertext.
  EXPECT_EQ(aes.encrypt(plain.substr(0, 20)), cipher.substr(0, 20));
  EXPECT_EQ(aes.encrypt(""), "");
  // A key of 31 bytes and, below, a counter block of 15 are refused by the constructor, before any
  // data is processed.
  EXPECT_THROW(AES(key.substr(1), counter), std::invalid_argument);
  EXPECT_THROW(AES(key, counter.substr(1)), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Cipher suites
// ---------------------------------------------------------------------------

TEST(CryptoUnencrypted, HeaderThenData) {
  UNENCRYPTED suite(6);
  const std::string env = suite.encrypt("data", "header");
  EXPECT_EQ(env, "headerdata");
  EXPECT_EQ(suite.decrypt(env), "data");
  EXPECT_EQ(suite.decrypt("header"), "");
  // Stored data shorter than the header counts as damaged data and raises IntegrityError, whereas
  // a header of the wrong size passed to encrypt() is a caller's mistake and raises
  // invalid_argument.
  EXPECT_THROW(suite.decrypt("head"), IntegrityError);
  EXPECT_THROW(suite.encrypt("data", "hdr"), std::invalid_argument);
}

// The three keys use disjoint byte ranges, so swapping a MAC key for the encryption key would
// change the results. The pinned envelopes depend on these values and on DATA_30; changing one
// here invalidates them.
const std::string MAC_KEY_32 = range_bytes(0x00, 0x20);
const std::string ENC_KEY = range_bytes(0x40, 0x60);
const std::string MAC_KEY_128 = range_bytes(0x80, 0xc0) + std::string(64, '\0');
// Thirty bytes take two cipher blocks, the second only partly filled with 14 bytes.
const std::string DATA_30 = "012345678901234567890123456789";

// Builds either suite behind the common base class. Without a mac_key the default for that kind is
// used; an override must have the size the kind expects, 128 bytes for BLAKE2b or 32 for HMAC.
// With the default header_len and aad_offset of 1, no header byte is authenticated.
std::unique_ptr<AES256_CTR_BASE> make_suite(bool blake2, std::size_t header_len = 1, std::size_t aad_offset = 1,
                                            std::uint64_t iv = 0, const std::string* mac_key = nullptr) {
  if (blake2)
    return std::make_unique<AES256_CTR_BLAKE2b>(mac_key ? *mac_key : MAC_KEY_128, ENC_KEY, iv, header_len, aad_offset);
  return std::make_unique<AES256_CTR_HMAC_SHA256>(mac_key ? *mac_key : MAC_KEY_32, ENC_KEY, iv, header_len,
                                                  aad_offset);
}

// The MAC the layout promises, recomputed from the primitives.
std::string expected_mac(bool blake2, std::string_view aad_iv_ct) {
  // Uses the fixed MAC keys only, so it does not apply to suites built with a mac_key override.
  // The argument is the authenticated header part, if there is one, followed by the IV and the
  // ciphertext.
  return blake2 ? blake2b_256(MAC_KEY_128, aad_iv_ct) : hmac_sha256(MAC_KEY_32, aad_iv_ct);
}

// The parameter is true for the BLAKE2b suite and false for HMAC-SHA256.
class CipherSuiteTest : public ::testing::TestWithParam<bool> {};

// 30 bytes from IV 0 with the one-byte header 0x42: 71 bytes, zero IV field,
// ciphertext = AES-CTR from counter block 0, MAC over IV ‖ ciphertext,
// next IV 2, also after decrypting with a fresh instance.
TEST_P(CipherSuiteTest, EnvelopeLayout) {
  const bool blake2 = GetParam();
  auto suite = make_suite(blake2);
  const std::string env = suite->encrypt(DATA_30, "\x42");
  // The fields are header 0, MAC 1 to 32, IV 33 to 40 and ciphertext 41 to 70, so 1 + 32 + 8 + 30
  // = 71. The assertion guards the fixed offsets used below.
  ASSERT_EQ(env.size(), 71u);
  EXPECT_EQ(env[0], '\x42');
  EXPECT_EQ(env.substr(33, 8), std::string(8, '\0'));
  const std::string ct = env.substr(41);
  EXPECT_EQ(ct, AES(ENC_KEY, std::string(16, '\0')).encrypt(DATA_30));
  EXPECT_EQ(env.substr(1, 32), expected_mac(blake2, env.substr(33)));
  // Thirty bytes use counter blocks 0 and 1, which leaves 2 as the next unused one.
  EXPECT_EQ(suite->next_iv(), 2u);
  EXPECT_EQ(suite->extract_iv(env), 0u);
  EXPECT_EQ(suite->overhead(), 41u);

  auto fresh = make_suite(blake2);
  EXPECT_EQ(fresh->decrypt(env), DATA_30);
  // The new suite started at 0 and took its position from the envelope: IV 0 plus two blocks.
  EXPECT_EQ(fresh->next_iv(), 2u);
  std::string in_place = env;
  auto other = make_suite(blake2);
  EXPECT_EQ(other->decrypt_in_place(in_place), DATA_30);
  // Deciphering in place rewrites only the ciphertext area; the 41 bytes of header, MAC and IV
  // stay as they were.
  EXPECT_EQ(in_place.substr(0, 41), env.substr(0, 41));
  EXPECT_EQ(other->next_iv(), 2u);

  // Three-byte header, authenticated from offset 1: same ciphertext, MAC
  // over header[1:] ‖ IV ‖ ciphertext.
  auto suite3 = make_suite(blake2, 3, 1);
  // Two more header bytes shift the later fields: the MAC is at 3, the IV at 35 and the ciphertext
  // at 43, for a total of 73 bytes.
  const std::string env3 = suite3->encrypt(DATA_30, "\x12\x34\x56");
  ASSERT_EQ(env3.size(), 73u);
  EXPECT_EQ(env3.substr(43), ct);
  EXPECT_EQ(env3.substr(3, 32), expected_mac(blake2, "\x34\x56" + env3.substr(35)));
  // IV and ciphertext equal those of the first envelope, so the MACs can differ only because two
  // header bytes are now authenticated.
  EXPECT_NE(env3.substr(3, 32), env.substr(1, 32));
  EXPECT_EQ(make_suite(blake2, 3, 1)->decrypt(env3), DATA_30);
}

// Pinned envelopes for the suites with the fixed keys above, computed once
// with the openssl command and Python's hmac/hashlib (a change here breaks
// every existing repository).
TEST_P(CipherSuiteTest, PinnedEnvelope) {
  const bool blake2 = GetParam();
  const std::string env = make_suite(blake2)->encrypt(DATA_30, "\x42");
  // Both strings share the IV and ciphertext because the encryption key and IV are the same; only
  // the 32 MAC bytes after the header differ.
  const char* expected =
      blake2 ? "42e351a202ff6df88765e18c0b5a83ef4dc061de434bdeef3e8c53fa8fb62b92910000000000000000"
               "56d5e1b1d43613ec724db93d63ab882011944c408fa66720754ed4e47a63"
             : "42823c7e84d87bbea69e32f91e5f35d52c847d9923a59f20c9b9dbdab66db34c890000000000000000"
               "56d5e1b1d43613ec724db93d63ab882011944c408fa66720754ed4e47a63";
  EXPECT_EQ(hex(env), expected);
  if (!blake2) {
    // The three-byte header 12 34 56, authenticated from offset 1.
    EXPECT_EQ(hex(make_suite(false, 3, 1)->encrypt(DATA_30, "\x12\x34\x56")),
              "1234568c86f9e1ef4afc1f5c0040454b4cda1206bfbf66999f3b726e1c6d7aa1af50100000000000000000"
              "56d5e1b1d43613ec724db93d63ab882011944c408fa66720754ed4e47a63");
  }
}

TEST_P(CipherSuiteTest, IvHandling) {
  const bool blake2 = GetParam();
  auto suite = make_suite(blake2, 1, 1, 1000);
  EXPECT_EQ(suite->next_iv(), 1000u);
  // 33 bytes round up to three blocks, which moves the next IV from 1000 to 1003.
  const std::string a = suite->encrypt(std::string(33, 'a'), "\x01");
  EXPECT_EQ(suite->extract_iv(a), 1000u);
  // Reads the IV field directly at offset 33, as a big-endian 64-bit number, to confirm what
  // extract_iv() returned.
  EXPECT_EQ(bytes_to_long(a, 33), 1000u);
  EXPECT_EQ(suite->next_iv(), 1003u);
  // An explicit IV wins and moves the next IV past it.
  const std::string b = suite->encrypt("x", "\x01", 5000);
  EXPECT_EQ(suite->extract_iv(b), 5000u);
  // A single byte still uses up a whole counter block, so the next IV is 5001.
  EXPECT_EQ(suite->next_iv(), 5001u);
  // Empty data uses no block.
  const std::string e = suite->encrypt("", "\x01");
  EXPECT_EQ(e.size(), 41u);
  EXPECT_EQ(suite->next_iv(), 5001u);
  EXPECT_EQ(suite->decrypt(e), "");
  // set_iv() also accepts a value below the current position, here going from 5001 back to 7.
  suite->set_iv(7);
  EXPECT_EQ(suite->next_iv(), 7u);
  // Decrypting moves the next IV to the envelope's end.
  EXPECT_EQ(suite->decrypt(a), std::string(33, 'a'));
  EXPECT_EQ(suite->next_iv(), 1003u);

  // A payload continuing at IV n uses the counter blocks n, n+1, ...: the
  // same key stream as one long message from IV 0.
  const std::string long_ct = AES(ENC_KEY, std::string(16, '\0')).encrypt(std::string(64, 'z'));
  auto s2 = make_suite(blake2);
  const std::string part = s2->encrypt(std::string(32, 'z'), "\x01", 2);
  // IV 2 starts at counter block 2, which is byte 32 of the key stream. The plaintext is the same
  // letter throughout, so the ciphertext must equal bytes 32 to 63 of the long message.
  EXPECT_EQ(part.substr(41), long_ct.substr(32, 32));
}

// The counter is a 128-bit number: IV 2^64-2 runs into 2^64-1 and the
// suite refuses to go past the counter values an envelope can name.
TEST_P(CipherSuiteTest, CounterSpaceEnd) {
  const bool blake2 = GetParam();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  auto suite = make_suite(blake2, 1, 1, max - 1);
  const std::string env = suite->encrypt(std::string(16, 'q'), "\x01");
  EXPECT_EQ(suite->next_iv(), max);
  // The 16-byte counter block is eight zero bytes followed by the IV as a big-endian 64-bit
  // number.
  std::string counter(8, '\0');
  counter += long_to_bytes(max - 1);
  EXPECT_EQ(env.substr(41), AES(ENC_KEY, counter).encrypt(std::string(16, 'q')));
  // The suite stands at the maximum IV, and one more block would push the next IV past 64 bits.
  // The call must fail and, as checked below, leave the IV where it was.
  EXPECT_THROW(suite->encrypt("q", "\x01"), RTError);
  EXPECT_EQ(suite->next_iv(), max);
  // Seventeen bytes need two blocks, and from max - 1 that runs one past the end, while the 16
  // bytes encrypted above just fitted.
  EXPECT_THROW(suite->encrypt(std::string(17, 'q'), "\x01", max - 1), RTError);
  EXPECT_EQ(make_suite(blake2)->decrypt(env), std::string(16, 'q'));
}

// Every single-bit change in the authenticated part is refused with the
// suite's message; the header bytes before aad_offset are not covered.
TEST_P(CipherSuiteTest, EveryFlippedBitIsDetected) {
  const bool blake2 = GetParam();
  // With aad_offset fixed at 1, a one-byte header has no authenticated bytes, while a three-byte
  // header has its last two covered by the MAC.
  for (std::size_t header_len : {1, 3}) {
    auto suite = make_suite(blake2, header_len, 1);
    const std::string env = suite->encrypt(DATA_30, std::string(header_len, '\x07'));
    for (std::size_t i = 0; i < env.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string bad = env;
        bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
        // A new suite for each flip starts at IV 0, which gives the next_iv() check at the end of
        // the loop its meaning.
        auto fresh = make_suite(blake2, header_len, 1);
        if (i == 0) {
          EXPECT_EQ(fresh->decrypt(bad), DATA_30);
          continue;
        }
        // Deciphering in place refuses it too, and leaves it as it was.
        std::string in_place = bad;
        EXPECT_THROW(fresh->decrypt_in_place(in_place), IntegrityError);
        EXPECT_EQ(in_place, bad);
        // A try block is used in place of EXPECT_THROW because the exception's argument and
        // message are inspected as well.
        try {
          fresh->decrypt(bad);
          ADD_FAILURE() << "byte " << i << " bit " << bit << " not detected";
        } catch (const IntegrityError& e) {
          ASSERT_EQ(e.args().size(), 1u);
          EXPECT_EQ(e.args()[0].str(), MAC_FAILURE_MESSAGE);
          EXPECT_STREQ(e.what(), "Data integrity error: MAC Authentication failed");
        }
        // Holds even when the flipped bit is in the IV field: the position may change only after
        // the MAC has been verified.
        EXPECT_EQ(fresh->next_iv(), 0u);  // a refused envelope moves nothing
      }
    }
  }
}

TEST_P(CipherSuiteTest, WrongKeysAndTruncation) {
  const bool blake2 = GetParam();
  auto suite = make_suite(blake2);
  const std::string env = suite->encrypt(DATA_30, "\x01");

  std::string other_mac = blake2 ? MAC_KEY_128 : MAC_KEY_32;
  other_mac[0] ^= 1;
  EXPECT_THROW(make_suite(blake2, 1, 1, 0, &other_mac)->decrypt(env), IntegrityError);
  if (blake2) {
    // The zero tail of the 128-byte key takes part in the MAC too.
    std::string tail = MAC_KEY_128;
    // Changes only the last of the 64 zero bytes, so the test would fail if the suite used just
    // the random half of the key.
    tail[127] = 1;
    EXPECT_THROW(make_suite(blake2, 1, 1, 0, &tail)->decrypt(env), IntegrityError);
  }
  // A suite of the other kind with keys of its own size fails as well.
  EXPECT_THROW(make_suite(!blake2)->decrypt(env), IntegrityError);

  // Covers lengths 0 to 70. Below 41 bytes the fixed fields are incomplete, and from 41 on the MAC
  // no longer matches; both must surface as the same exception type.
  for (std::size_t len = 0; len < env.size(); ++len)
    EXPECT_THROW(make_suite(blake2)->decrypt(env.substr(0, len)), IntegrityError) << len;
  // Forty bytes stop one short of the end of the IV field, so the IV cannot be read.
  EXPECT_THROW(suite->extract_iv(env.substr(0, 40)), IntegrityError);
  // Appended bytes are refused too.
  EXPECT_THROW(make_suite(blake2)->decrypt(env + "x"), IntegrityError);
}

TEST_P(CipherSuiteTest, ArgumentChecksNeverShowKeys) {
  const bool blake2 = GetParam();
  // One byte too short for its suite and made of a single repeated letter, so a leak of the key
  // into the error text can be found by searching for "SSSS".
  const std::string secret_mac(blake2 ? 127 : 31, 'S');
  try {
    make_suite(blake2, 1, 1, 0, &secret_mac);
    ADD_FAILURE() << "short MAC key accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).find("SSSS"), std::string::npos) << e.what();
  }
  auto suite = make_suite(blake2);
  // The header must have exactly header_len bytes, here 1; an empty one and a two-byte one are
  // both refused.
  EXPECT_THROW(suite->encrypt("x", ""), std::invalid_argument);
  EXPECT_THROW(suite->encrypt("x", "ab"), std::invalid_argument);
  EXPECT_THROW(AES256_CTR_HMAC_SHA256(MAC_KEY_32, ENC_KEY.substr(1)), std::invalid_argument);
  // The offset 2 lies beyond the one-byte header, so there is no valid start for the authenticated
  // part.
  EXPECT_THROW(AES256_CTR_HMAC_SHA256(MAC_KEY_32, ENC_KEY, 0, 1, 2), std::invalid_argument);
}

TEST_P(CipherSuiteTest, LargeRoundTrip) {
  const bool blake2 = GetParam();
  // 2 MiB plus 5 bytes gives 131073 blocks, the last holding five bytes, so the next IV becomes 77
  // + 131073 = 131150.
  const std::string data = pseudo_random(2 * 1024 * 1024 + 5, 3);
  auto suite = make_suite(blake2, 1, 1, 77);
  const std::string env = suite->encrypt(data, "\x05");
  EXPECT_EQ(suite->next_iv(), 77u + num_cipher_blocks(data.size()));
  // The decrypting suite starts at IV 0 and still succeeds, because the counter is taken from the
  // envelope and not from the suite's own position.
  EXPECT_EQ(make_suite(blake2)->decrypt(env), data);
}

// The lambda supplies readable test name suffixes in place of an index. GoogleTest requires them
// to be unique and made of letters, digits and underscores, hence HMAC_SHA256 without hyphens.
INSTANTIATE_TEST_SUITE_P(CryptoSuites, CipherSuiteTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BLAKE2b" : "HMAC_SHA256"; });

}  // namespace
}  // namespace vorn
