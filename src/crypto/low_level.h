// Low-level cryptographic primitives: hashes, MACs, key derivation, random
// bytes, AES-256-CTR and the authenticated cipher suites that form the
// envelope of every stored object.
//
// Everything except BLAKE2b runs on OpenSSL libcrypto through its EVP
// interfaces. BLAKE2b is implemented here (RFC 7693) because the OpenSSL 3.0
// the program is built against offers neither an unkeyed BLAKE2b with a
// digest length other than 64 bytes nor keys longer than 64 bytes.
//
// Byte strings are std::string / std::string_view holding raw bytes. Key
// material that this module creates or keeps is held in SecretBytes, which
// wipes its storage when it dies. No function here ever puts key bytes into
// an exception message or a log line.
//
// Failures:
//  - a MAC that does not verify, or an envelope too short to carry one,
//    raises IntegrityError (helpers/errors.h) with the suite's own message
//    (MAC_FAILURE_MESSAGE or an "Envelope too short" text) as its single
//    argument, e.args()[0].str(), for the caller's "Could not decrypt [%s]";
//  - wrong argument sizes (a 31-byte AES key, a 7-byte integer field) are
//    programming errors: std::invalid_argument;
//  - a failure inside libcrypto (out of memory, a broken installation)
//    raises RTError with OpenSSL's error text.
//
// Not thread-safe per object: threads that work concurrently (opening
// envelopes on worker threads) each use objects of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// Interface version of this component, compared at start-up.
std::string_view low_level_api_version();

// ---------------------------------------------------------------------------
// Secret byte strings
// ---------------------------------------------------------------------------

// An immutable byte string for key material. Its storage is wiped
// (OPENSSL_cleanse) when the object dies or is assigned over, so key bytes do
// not linger in freed heap memory. Comparison runs in constant time.
// Copies are independent and wiped in turn.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes);
  explicit SecretBytes(std::size_t size);  // `size` zero bytes, filled through mutable_data()
  SecretBytes(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  const unsigned char* data() const { return bytes_.data(); }
  unsigned char* mutable_data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // A plain copy of the bytes, for callers that must serialize the key
  // (the key blob). The caller owns the copy's secrecy.
  std::string str() const { return std::string(view()); }
  // Wipes and empties.
  void clear();

  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  std::vector<unsigned char> bytes_;
};

// ---------------------------------------------------------------------------
// Integer packing (big-endian, unsigned)
// ---------------------------------------------------------------------------

// The 8 bytes at `offset` as a big-endian unsigned integer.
// std::invalid_argument if fewer than 8 bytes are there.
std::uint64_t bytes_to_long(std::string_view data, std::size_t offset = 0);
// 8-byte big-endian form of `value`.
std::string long_to_bytes(std::uint64_t value);
// The 4 bytes at `offset` as a big-endian unsigned integer.
std::uint32_t bytes_to_int(std::string_view data, std::size_t offset = 0);
// Number of `blocksize`-byte cipher blocks needed for `length` bytes
// (rounded up; 0 for 0).
std::uint64_t num_cipher_blocks(std::uint64_t length, std::uint64_t blocksize = 16);

// ---------------------------------------------------------------------------
// Random bytes and comparison
// ---------------------------------------------------------------------------

// `n` bytes from OpenSSL's CSPRNG (RAND_bytes). RTError if it cannot deliver.
std::string random_bytes(std::size_t n);
// The same, held as a secret.
SecretBytes random_secret(std::size_t n);
// A fresh 128-byte key for the BLAKE2b functions: 64 random bytes followed by
// 64 zero bytes (see blake2b_256 for why 128).
SecretBytes random_blake2b_256_key();

// True when a and b are equal; for equal lengths the time taken does not
// depend on the contents (CRYPTO_memcmp). Lengths are not secret.
bool constant_time_equal(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// Hashes and MACs
// ---------------------------------------------------------------------------

// 32-byte SHA-256 digest.
std::string sha256(std::string_view data);
// 32-byte HMAC-SHA256 / 64-byte HMAC-SHA512 of `data` under `key` (any
// length).
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha512(std::string_view key, std::string_view data);

// Incremental BLAKE2b (RFC 7693) with a digest length of 1 to 64 bytes and an
// optional key of up to 64 bytes (BLAKE2b's own keyed mode). The state is
// wiped when the object dies. digest() may be called once.
class Blake2b {
 public:
  static constexpr std::size_t BLOCK_SIZE = 128;
  static constexpr std::size_t MAX_DIGEST_SIZE = 64;
  static constexpr std::size_t MAX_KEY_SIZE = 64;

  // std::invalid_argument for a digest size outside 1..64 or a longer key.
  explicit Blake2b(std::size_t digest_size = 64, std::string_view key = {});
  Blake2b(const Blake2b&) = default;
  Blake2b& operator=(const Blake2b&) = default;
  ~Blake2b();

  Blake2b& update(std::string_view data);
  // The digest; std::logic_error when called a second time.
  std::string digest();
  // Compresses the buffered block now, for a caller that will feed at
  // least one more byte before digest(): a state so prepared (a key
  // prefix, say) can be copied and reused without compressing that block
  // again. Nothing happens unless exactly one whole block is buffered.
  void compress_full_buffer();

 private:
  // Chaining value and byte counter, as crypto/blake2b_compress.h takes
  // them; buf_ holds the not yet compressed tail (at most one block, always
  // kept back until more input shows it is not the last).
  std::uint64_t h_[8];
  std::uint64_t t_[2] = {0, 0};
  unsigned char buf_[BLOCK_SIZE];
  std::size_t buflen_ = 0;
  std::size_t digest_size_;
  bool finished_ = false;
};

// Keyed BLAKE2b-256 as used for object ids and envelope MACs: the unkeyed
// BLAKE2b with a 32-byte digest over key ‖ data (prefix MAC).
//
// Why: the keys of the BLAKE2b key kinds are 128 bytes (64 random bytes
// followed by 64 zero bytes, random_blake2b_256_key), longer than BLAKE2b's
// built-in keyed mode accepts. A 128-byte key fills exactly the first
// BLAKE2b block, so this is the built-in keyed mode (key zero-padded to one
// block) in all but the key-length byte of the parameter block; BLAKE2b's
// finalization flag and byte counter rule out length extension, which makes
// the prefix construction a sound MAC. Keys of other lengths (32 bytes under
// the authenticated_no_key workaround) enter the same way. Ids and MACs use
// this one construction everywhere.
std::string blake2b_256(std::string_view key, std::string_view data);
// 16-byte unkeyed BLAKE2b (BLAKE2b-128, not a truncated BLAKE2b-512).
std::string blake2b_128(std::string_view data);

// ---------------------------------------------------------------------------
// Key derivation
// ---------------------------------------------------------------------------

// HKDF of RFC 5869 (extract then expand) with HMAC over the EVP digest named
// `digest` ("SHA512", "SHA256", ...). An absent salt is a string of zero bytes
// as long as the digest. std::invalid_argument when `output_length` exceeds
// 255 digest lengths or the digest is unknown.
SecretBytes hkdf(std::string_view digest, std::string_view ikm, std::optional<std::string_view> salt,
                 std::string_view info, std::size_t output_length);
// HKDF with HMAC-SHA512 (absent salt = 64 zero bytes).
SecretBytes hkdf_hmac_sha512(std::string_view ikm, std::optional<std::string_view> salt, std::string_view info,
                             std::size_t output_length);
// PBKDF2 with HMAC-SHA256 (RFC 8018); `iterations` must be at least 1.
SecretBytes pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, std::uint64_t iterations,
                               std::size_t output_length);

// ---------------------------------------------------------------------------
// Plain AES-256-CTR
// ---------------------------------------------------------------------------

// AES-256 in counter mode without authentication (the key-file blob, which
// carries its own HMAC). Every encrypt/decrypt call starts from the initial
// counter block given at construction; callers must never reuse a
// (key, counter block) pair for different plaintexts.
class AES {
 public:
  // std::invalid_argument unless key is 32 and iv 16 bytes.
  AES(std::string_view key, std::string_view iv);
  ~AES();
  AES(const AES&) = delete;
  AES& operator=(const AES&) = delete;

  std::string encrypt(std::string_view data);
  std::string decrypt(std::string_view data);

 private:
  SecretBytes key_;
  std::string iv_;
};

// ---------------------------------------------------------------------------
// Cipher suites: the object envelope
// ---------------------------------------------------------------------------

// An envelope starts with a header of `header_len` bytes chosen by the
// caller (the key kind's type byte). The bytes of the header from
// `aad_offset` on are authenticated by the suites that have a MAC.
class CipherSuite {
 public:
  CipherSuite(std::size_t header_len, std::size_t aad_offset);
  virtual ~CipherSuite() = default;
  CipherSuite(const CipherSuite&) = delete;
  CipherSuite& operator=(const CipherSuite&) = delete;

  // Wraps `data`. `header` must be exactly header_len() bytes
  // (std::invalid_argument otherwise).
  virtual std::string encrypt(std::string_view data, std::string_view header,
                              std::optional<std::uint64_t> iv = std::nullopt) = 0;
  // Opens an envelope; IntegrityError when it does not verify.
  virtual std::string decrypt(std::string_view envelope) = 0;

  std::size_t header_len() const { return header_len_; }
  std::size_t aad_offset() const { return aad_offset_; }

 protected:
  void check_header(std::string_view header) const;

 private:
  std::size_t header_len_;
  std::size_t aad_offset_;
};

// No encryption and no MAC: header ‖ data.
class UNENCRYPTED : public CipherSuite {
 public:
  explicit UNENCRYPTED(std::size_t header_len = 0) : CipherSuite(header_len, header_len) {}
  std::string encrypt(std::string_view data, std::string_view header,
                      std::optional<std::uint64_t> iv = std::nullopt) override;
  // IntegrityError when the envelope is shorter than the header.
  std::string decrypt(std::string_view envelope) override;
};

// Encrypt-then-MAC with AES-256-CTR. Envelope:
//   header (header_len) ‖ MAC (32) ‖ IV (8, big-endian) ‖ ciphertext
// The CTR counter block of the first 16-byte block is 8 zero bytes followed
// by the IV, read as one 128-bit big-endian number; each further block adds
// one. The MAC covers header[aad_offset:] ‖ IV ‖ ciphertext.
//
// The suite keeps the next unused IV. encrypt() uses the given IV (else the
// kept one) and both encrypt() and a successful decrypt() leave next_iv() at
// that envelope's IV plus the blocks it used (30 bytes from IV 0 leave 2).
// encrypt() refuses (RTError) to go past the 2^64 counter values a key has,
// rather than wrapping around and reusing counters.
class AES256_CTR_BASE : public CipherSuite {
 public:
  static constexpr std::size_t MAC_SIZE = 32;
  static constexpr std::size_t IV_SIZE = 8;
  static constexpr std::size_t BLOCK_SIZE = 16;

  ~AES256_CTR_BASE() override;

  std::string encrypt(std::string_view data, std::string_view header,
                      std::optional<std::uint64_t> iv = std::nullopt) override;
  std::string decrypt(std::string_view envelope) override;
  // As decrypt(), but deciphers where the ciphertext is: afterwards the
  // plaintext is `envelope` from overhead() on, and returned as a view into
  // it. When the envelope does not verify, `envelope` is left unchanged.
  std::string_view decrypt_in_place(std::string& envelope);

  std::uint64_t next_iv() const { return iv_; }
  void set_iv(std::uint64_t iv) { iv_ = iv; }
  // The IV stored in an envelope; IntegrityError when it is too short.
  std::uint64_t extract_iv(std::string_view envelope) const;
  // 16-byte blocks used for `length` bytes of data.
  static std::uint64_t block_count(std::uint64_t length) { return num_cipher_blocks(length, BLOCK_SIZE); }
  // Bytes an envelope adds to the data.
  std::size_t overhead() const { return header_len() + MAC_SIZE + IV_SIZE; }

 protected:
  // `mac_key_size` is the required MAC key length (std::invalid_argument
  // otherwise, without showing the key).
  AES256_CTR_BASE(std::string_view mac_key, std::size_t mac_key_size, std::string_view enc_key, std::uint64_t iv,
                  std::size_t header_len, std::size_t aad_offset);
  // MAC over aad ‖ iv_and_ciphertext, 32 bytes written to `out`.
  virtual void compute_mac(std::string_view aad, std::string_view iv_and_ciphertext, unsigned char* out) const = 0;
  const SecretBytes& mac_key() const { return mac_key_; }

 private:
  // `out` may be `in`.
  void crypt(const unsigned char* in, std::size_t len, std::uint64_t iv, unsigned char* out);
  // Checks the envelope's length and MAC (IntegrityError) and returns its IV.
  std::uint64_t verify(std::string_view envelope) const;
  // next_iv() after deciphering `length` bytes from `iv`.
  void advance_past(std::uint64_t iv, std::size_t length);

  SecretBytes mac_key_;
  SecretBytes enc_key_;
  std::uint64_t iv_;
  struct CipherCtx;
  std::unique_ptr<CipherCtx> ctx_;
};

// The suite text the integrity failures carry.
inline constexpr std::string_view MAC_FAILURE_MESSAGE = "MAC Authentication failed";

// AES-256-CTR with HMAC-SHA256; mac_key and enc_key 32 bytes each.
class AES256_CTR_HMAC_SHA256 : public AES256_CTR_BASE {
 public:
  AES256_CTR_HMAC_SHA256(std::string_view mac_key, std::string_view enc_key, std::uint64_t iv = 0,
                         std::size_t header_len = 1, std::size_t aad_offset = 1);

 protected:
  void compute_mac(std::string_view aad, std::string_view iv_and_ciphertext, unsigned char* out) const override;
};

// AES-256-CTR with the keyed BLAKE2b-256 of blake2b_256 as MAC; mac_key 128
// bytes, enc_key 32 bytes.
class AES256_CTR_BLAKE2b : public AES256_CTR_BASE {
 public:
  AES256_CTR_BLAKE2b(std::string_view mac_key, std::string_view enc_key, std::uint64_t iv = 0,
                     std::size_t header_len = 1, std::size_t aad_offset = 1);

 protected:
  void compute_mac(std::string_view aad, std::string_view iv_and_ciphertext, unsigned char* out) const override;
};

}  // namespace vorn
