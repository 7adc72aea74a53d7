/*
 * Turns libcrypto primitives and a BLAKE2b built on blake2b::compress into hashes, MACs, key
 * derivation and authenticated envelopes. Sealing enciphers first, then lets the subclass's
 * compute_mac cover the stored IV and ciphertext; opening runs verify before a byte is deciphered.
 * Both leave iv_ just past the counter values the envelope used, so the suite object carries state
 * from call to call. hmac_sha256 and the prefix-keyed BLAKE2b each keep the last key per thread,
 * to skip repeated key setup. Failures inside libcrypto end in throw_openssl, which empties the
 * error queue into one exception.
 */
#include "crypto/low_level.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <bit>
#include <climits>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "constants.h"
#include "crypto/blake2b_compress.h"
#include "helpers/errors.h"
#include "logger.h"

namespace vorn {

namespace {

const LoggerHandle logger = create_logger("vorn.crypto.low_level");

// Takes OpenSSL's queued error texts (never containing key material) and
// raises RTError. Used only for failures that should not happen with a
// working libcrypto.
[[noreturn]] void throw_openssl(std::string_view what) {
  std::string detail;
  // ERR_get_error removes the entry it returns, so this loop also empties the thread's queue; a
  // later failure then reports its own errors and not these.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!detail.empty()) detail += "; ";
    detail += buf;
  }
  std::string message = std::string(what) + " failed";
  if (!detail.empty()) message += ": " + detail;
  // The debug line goes out only once logging is set up, because these failures can occur before
  // that; the exception carries the same text either way.
  if (logging_is_set_up()) logger.debug("libcrypto: %s", message);
  throw RTError(message);
}

const unsigned char* uchars(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* uchars(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

// The HMAC implementation, fetched once per process.
EVP_MAC* hmac_algorithm() {
  // Initialization of a function-local static is thread-safe, and if the fetch throws, the static
  // stays uninitialized and the next call tries again. The object is shared by the contexts and
  // never freed here.
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!m) throw_openssl("fetching HMAC");
    return m;
  }();
  return mac;
}

// Incremental HMAC with the EVP digest named `digest`.
class Hmac {
 public:
  // Keys the context at once, so update and final need no further setup. The digest name is passed
  // with length 0, which tells OpenSSL to measure the string itself. If the constructor throws
  // after ctx_ is set, the deleter frees the context.
  Hmac(const char* digest, std::string_view key) : ctx_(EVP_MAC_CTX_new(hmac_algorithm())) {
    if (!ctx_) throw_openssl("EVP_MAC_CTX_new");
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is legal for HMAC; hand OpenSSL a valid pointer for it.
    static const unsigned char empty = 0;
    const unsigned char* k = key.empty() ? &empty : uchars(key);
    if (!EVP_MAC_init(ctx_.get(), k, key.size(), params)) throw_openssl("HMAC init");
  }
  void update(std::string_view data) {
    // Empty input is skipped, so a view with a null data pointer never reaches OpenSSL; the MAC is
    // the same, since no bytes were added.
    if (!data.empty() && !EVP_MAC_update(ctx_.get(), uchars(data), data.size())) throw_openssl("HMAC update");
  }
  // Writes the MAC to `out`, which has room for `size` bytes.
  void final(unsigned char* out, std::size_t size) {
    std::size_t outl = 0;
    // The length is compared as well as the return code: a digest whose MAC is not exactly `size`
    // bytes long counts as a failure, so callers never get a partly filled buffer.
    if (!EVP_MAC_final(ctx_.get(), out, &outl, size) || outl != size) throw_openssl("HMAC final");
  }

 private:
  MacCtx ctx_;
};

// One-shot form for callers without a cached key. `size` must be the output length of `digest`,
// such as 64 for SHA512, or final throws.
std::string hmac(const char* digest, std::size_t size, std::string_view key, std::string_view data) {
  Hmac h(digest, key);
  h.update(data);
  std::string out(size, '\0');
  h.final(uchars(out), size);
  return out;
}

struct KdfDeleter {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxDeleter {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};

// The caller owns the returned context and must free it, which the callers do through
// KdfCtxDeleter. The fetched EVP_KDF can be released on return because the context holds its own
// reference to it.
EVP_KDF_CTX* new_kdf_ctx(const char* name) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, name, nullptr));
  if (!kdf) throw_openssl(std::string("fetching ") + name);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf.get());
  if (!ctx) throw_openssl("EVP_KDF_CTX_new");
  return ctx;
}

// ---- BLAKE2b (RFC 7693) ----

// The initialization vector, for the parameter block (the compression
// function in crypto/blake2b_compress.cpp has its own copy).
constexpr std::uint64_t BLAKE2B_IV[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

}  // namespace

std::string_view low_level_api_version() { return API_VERSION; }

// ---------------------------------------------------------------------------
// SecretBytes
// ---------------------------------------------------------------------------

SecretBytes::SecretBytes(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}
SecretBytes::SecretBytes(std::size_t size) : bytes_(size, 0) {}
SecretBytes::SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
// Moving the vector hands over its buffer, so no second copy of the key arises. The clear leaves
// the source empty and usable.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  // Without this test, self-assignment would wipe the bytes and then copy from the emptied vector.
  if (this != &other) {
    clear();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old bytes are wiped before the vector takes over the new buffer; a plain vector move
    // would free the old storage with the key still in it.
    clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::clear() {
  // The wipe must come first: clear() only resets the size, and shrink_to_fit may free the buffer
  // as it is. OPENSSL_cleanse is used because a plain memset before a free can be optimized away.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
  bytes_.shrink_to_fit();
}

bool operator==(const SecretBytes& a, const SecretBytes& b) { return constant_time_equal(a.view(), b.view()); }

// ---------------------------------------------------------------------------
// Integer packing
// ---------------------------------------------------------------------------

std::uint64_t bytes_to_long(std::string_view data, std::size_t offset) {
  // The offset is tested first so that the unsigned subtraction cannot wrap. With 10 bytes and
  // offset 4, only 6 remain and the call throws; with offset 2 exactly 8 remain and it succeeds.
  if (offset > data.size() || data.size() - offset < 8)
    throw std::invalid_argument("bytes_to_long needs 8 bytes at offset " + std::to_string(offset) + ", got " +
                                std::to_string(data.size() > offset ? data.size() - offset : 0));
  std::uint64_t v = 0;
  // The cast to unsigned char matters where char is signed: byte 0xff would otherwise widen to -1
  // and set all the higher bits of the result.
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(data[offset + i]);
  return v;
}

std::string long_to_bytes(std::uint64_t value) {
  std::string out(8, '\0');
  // Fills from the last byte backwards, taking the low 8 bits each time: 258 puts 2 in out[7],
  // then 1 in out[6], and the rest stay zero.
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return out;
}

std::uint32_t bytes_to_int(std::string_view data, std::size_t offset) {
  if (offset > data.size() || data.size() - offset < 4)
    throw std::invalid_argument("bytes_to_int needs 4 bytes at offset " + std::to_string(offset) + ", got " +
                                std::to_string(data.size() > offset ? data.size() - offset : 0));
  std::uint32_t v = 0;
  // Each step shifts the earlier bytes up by 8 bits, so the bytes 0, 0, 1, 2 give 1 * 256 + 2 =
  // 258.
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data[offset + i]);
  return v;
}

std::uint64_t num_cipher_blocks(std::uint64_t length, std::uint64_t blocksize) {
  if (blocksize == 0) throw std::invalid_argument("num_cipher_blocks: block size 0");
  // Adding the remainder's block after the division avoids the overflow that (length + blocksize -
  // 1) / blocksize could hit near 2^64. 30 bytes in 16-byte blocks give 1 + 1 = 2; 32 bytes give 2
  // + 0.
  return length / blocksize + (length % blocksize != 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Random bytes and comparison
// ---------------------------------------------------------------------------

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > static_cast<std::size_t>(INT_MAX)) throw std::invalid_argument("random_bytes: too many bytes requested");
  if (n && RAND_bytes(uchars(out), static_cast<int>(n)) != 1) throw_openssl("RAND_bytes");
  return out;
}

SecretBytes random_secret(std::size_t n) {
  SecretBytes out(n);
  if (n > static_cast<std::size_t>(INT_MAX)) throw std::invalid_argument("random_secret: too many bytes requested");
  // The bytes are written straight into the wiped-on-destruction buffer, so no plain string ever
  // holds them. If RAND_bytes fails, unwinding destroys `out`.
  if (n && RAND_bytes(out.mutable_data(), static_cast<int>(n)) != 1) throw_openssl("RAND_bytes");
  return out;
}

SecretBytes random_blake2b_256_key() {
  SecretBytes key(128);  // zero-filled: the last 64 bytes stay zero
  if (RAND_bytes(key.mutable_data(), 64) != 1) throw_openssl("RAND_bytes");
  return key;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Unequal lengths return early, which shows only the length; the contents are then compared
  // without stopping at the first difference.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---------------------------------------------------------------------------
// Hashes and MACs
// ---------------------------------------------------------------------------

std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int outl = 0;
  if (!EVP_Digest(data.data(), data.size(), uchars(out), &outl, EVP_sha256(), nullptr) || outl != 32)
    throw_openssl("SHA-256");
  return out;
}

namespace {

// An HMAC-SHA256 context keyed once for the last key used on this thread,
// reset for every message: the id hash of every chunk and path runs
// through here, and keying a fresh context (allocating it, hashing the
// padded key twice) costs more than the MAC of a small chunk.
class ThreadHmacSha256 {
 public:
  ThreadHmacSha256() = default;
  ThreadHmacSha256(const ThreadHmacSha256&) = delete;
  ThreadHmacSha256& operator=(const ThreadHmacSha256&) = delete;
  // Runs at thread exit for the thread_local instance, so the cached key is wiped when its thread
  // ends.
  ~ThreadHmacSha256() { forget_key(); }

  std::string mac(std::string_view key, std::string_view data) {
    // The context is rebuilt on first use, after an earlier failure dropped it, and when the key
    // differs. The sizes are compared before the bytes, so CRYPTO_memcmp never reads past the
    // shorter key.
    if (!ctx_ || key.size() != key_.size() || CRYPTO_memcmp(key.data(), key_.data(), key.size()) != 0) {
      // Wipes the previous key and drops its context before the new one is set up, so a failure
      // below cannot leave the old key paired with a usable context.
      forget_key();
      ctx_.reset(EVP_MAC_CTX_new(hmac_algorithm()));
      if (!ctx_) throw_openssl("EVP_MAC_CTX_new");
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
          OSSL_PARAM_construct_end(),
      };
      static const unsigned char empty = 0;
      if (!EVP_MAC_init(ctx_.get(), key.empty() ? &empty : uchars(key), key.size(), params)) {
        ctx_.reset();
        throw_openssl("HMAC init");
      }
      // Remembered only after the init succeeded: key_ must name the key that ctx_ holds, since
      // the next call relies on that match to skip keying.
      key_.assign(key);
    } else if (!EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr)) {
      // Without a key the context starts over with the one it has.
      ctx_.reset();
      throw_openssl("HMAC init");
    }
    std::string out(32, '\0');
    std::size_t outl = 0;
    if ((!data.empty() && !EVP_MAC_update(ctx_.get(), uchars(data), data.size())) ||
        !EVP_MAC_final(ctx_.get(), uchars(out), &outl, out.size()) || outl != out.size()) {
      // A context that failed midway is in an unknown state. Dropping it makes the next call take
      // the rebuild branch even when the key is the same.
      ctx_.reset();
      throw_openssl("HMAC");
    }
    return out;
  }

 private:
  void forget_key() {
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
    ctx_.reset();
  }

  MacCtx ctx_;
  std::string key_;
};

}  // namespace

std::string hmac_sha256(std::string_view key, std::string_view data) {
  // One instance per thread lets mac() change the context and the remembered key without a lock.
  thread_local ThreadHmacSha256 mac;
  return mac.mac(key, data);
}

std::string hmac_sha512(std::string_view key, std::string_view data) { return hmac("SHA512", 64, key, data); }

Blake2b::Blake2b(std::size_t digest_size, std::string_view key) : digest_size_(digest_size) {
  if (digest_size < 1 || digest_size > MAX_DIGEST_SIZE)
    throw std::invalid_argument("BLAKE2b digest size must be 1 to 64 bytes, got " + std::to_string(digest_size));
  if (key.size() > MAX_KEY_SIZE)
    throw std::invalid_argument("BLAKE2b key must be at most 64 bytes, got " + std::to_string(key.size()));
  // Starts from the IV, into which the parameter block is then XORed. For a 32-byte digest without
  // a key, h_[0] is changed by 0x01010020; a 64-byte key makes that 0x01014020. The digest length
  // is thus part of the state, and a shorter digest is not a truncated longer one.
  for (int i = 0; i < 8; ++i) h_[i] = BLAKE2B_IV[i];
  // Parameter block word 0: digest length, key length, fanout 1, depth 1.
  h_[0] ^= 0x01010000ULL ^ (static_cast<std::uint64_t>(key.size()) << 8) ^ digest_size;
  std::memset(buf_, 0, sizeof buf_);
  if (!key.empty()) {
    // The key, zero-padded, is the first message block.
    std::memcpy(buf_, key.data(), key.size());
    // The whole block counts as buffered whatever the key's length, because the zero padding is
    // part of the message in keyed mode. It is not compressed yet, since it is also the last block
    // when no data follows.
    buflen_ = BLOCK_SIZE;
  }
}

Blake2b::~Blake2b() {
  // The chaining value and the buffer can both derive from a key or hold one, so each copy of the
  // state wipes its own.
  OPENSSL_cleanse(h_, sizeof h_);
  OPENSSL_cleanse(t_, sizeof t_);
  OPENSSL_cleanse(buf_, sizeof buf_);
}

Blake2b& Blake2b::update(std::string_view data) {
  if (finished_) throw std::logic_error("Blake2b::update after digest");
  const unsigned char* p = uchars(data);
  std::size_t n = data.size();
  // A block is compressed only once more input follows, so that the last
  // block (which must carry the finalization flag) is always still buffered.
  if (n == 0) return *this;
  if (buflen_ > 0) {
    // Tops up the buffer: with 100 bytes held and 50 given, take is 28 and 22 remain. When the
    // buffer is already full, take is 0, and the held block is compressed below because more input
    // has arrived.
    const std::size_t take = std::min(n, BLOCK_SIZE - buflen_);
    std::memcpy(buf_ + buflen_, p, take);
    buflen_ += take;
    p += take;
    n -= take;
    if (n == 0) return *this;
    // More input follows the now full buffer.
    blake2b::compress(h_, t_, buf_, 1, false, 0);
    buflen_ = 0;
  }
  // The buffer is empty: compress every whole block of the input in place,
  // in one call, except the one that may be the last of the message.
  const std::size_t whole = (n - 1) / BLOCK_SIZE;
  if (whole > 0) {
    blake2b::compress(h_, t_, p, whole, false, 0);
    p += whole * BLOCK_SIZE;
    n -= whole * BLOCK_SIZE;
  }
  std::memcpy(buf_, p, n);
  buflen_ = n;
  return *this;
}

std::string Blake2b::digest() {
  if (finished_) throw std::logic_error("Blake2b::digest called twice");
  // Set before the final compression, after which h_ holds the result and can no longer absorb
  // input; update and a second digest throw from here on.
  finished_ = true;
  // Clears whatever an earlier, longer block left behind the tail. The final call gets buflen_,
  // the real byte count, because the padding is not part of the message: 3 for a 3-byte message.
  std::memset(buf_ + buflen_, 0, BLOCK_SIZE - buflen_);
  blake2b::compress(h_, t_, buf_, 1, true, buflen_);
  std::string out(digest_size_, '\0');
  // The digest is the state words in little-endian byte order, which on such a machine is their
  // memory layout. Elsewhere the bytes are picked out one by one: byte 9 comes from h_[1] shifted
  // right by 8.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data(), h_, digest_size_);
  } else {
    for (std::size_t i = 0; i < digest_size_; ++i) out[i] = static_cast<char>((h_[i / 8] >> (8 * (i % 8))) & 0xff);
  }
  return out;
}

void Blake2b::compress_full_buffer() {
  // A partly filled buffer must stay, since later bytes belong in the same block. After a
  // compression here the caller has to supply more data: digest() would otherwise finalize an
  // extra empty block and give a different hash.
  if (finished_ || buflen_ != BLOCK_SIZE) return;
  blake2b::compress(h_, t_, buf_, 1, false, 0);
  buflen_ = 0;
}

namespace {

// BLAKE2b-256 having absorbed the key prefix of blake2b_256, for messages
// of at least one byte. Each thread keeps the state for the last key it
// used: ids and MACs are computed for every chunk and path, and a 128-byte
// key is a whole block, which need not be compressed again per message.
Blake2b keyed_blake2b_256(std::string_view key) {
  struct Prepared {
    std::string key;
    std::optional<Blake2b> state;
    ~Prepared() {
      if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
    }
  };
  // The destructor of Prepared wipes the key copy at thread exit, and Blake2b wipes its own state.
  thread_local Prepared prepared;
  if (!prepared.state || key.size() != prepared.key.size() ||
      CRYPTO_memcmp(key.data(), prepared.key.data(), key.size()) != 0) {
    if (!prepared.key.empty()) OPENSSL_cleanse(prepared.key.data(), prepared.key.size());
    // The old state is dropped before the new one is built, so if a step below throws, the next
    // call finds no state and starts over instead of using one that does not match the key.
    prepared.state.reset();
    Blake2b b(32);
    b.update(key);
    // Does something only when the key leaves exactly one full block buffered, as a 128-byte key
    // does. A 32-byte key stays in the buffer and shares its block with the first message bytes.
    b.compress_full_buffer();
    prepared.key.assign(key);
    prepared.state = b;
  }
  // Returns a copy, so the caller can finish its message while the cached state remains unfinished
  // and reusable.
  return *prepared.state;
}

}  // namespace

std::string blake2b_256(std::string_view key, std::string_view data) {
  // With no data, a 128-byte key is the last block and must carry the finalization flag. The
  // cached state has already compressed it as an ordinary block, so this case hashes the key from
  // scratch.
  if (data.empty()) {
    Blake2b b(32);
    b.update(key);
    return b.digest();
  }
  Blake2b b = keyed_blake2b_256(key);
  b.update(data);
  return b.digest();
}

std::string blake2b_128(std::string_view data) {
  Blake2b b(16);
  b.update(data);
  return b.digest();
}

// ---------------------------------------------------------------------------
// Key derivation
// ---------------------------------------------------------------------------

SecretBytes hkdf(std::string_view digest, std::string_view ikm, std::optional<std::string_view> salt,
                 std::string_view info, std::size_t output_length) {
  std::string digest_name(digest);
  const EVP_MD* md = EVP_get_digestbyname(digest_name.c_str());
  if (!md) throw std::invalid_argument("HKDF: unknown digest " + digest_name);
  const std::size_t hash_len = static_cast<std::size_t>(EVP_MD_get_size(md));
  // HKDF numbers its output blocks with a single byte, hence at most 255 of them: 8160 bytes for
  // SHA-256 and 16320 for SHA-512.
  if (output_length > 255 * hash_len)
    throw std::invalid_argument("HKDF: output length " + std::to_string(output_length) + " exceeds " +
                                std::to_string(255 * hash_len) + " bytes");
  SecretBytes out(output_length);
  // A request for nothing is answered here, after the digest name was checked, so an unknown
  // digest still throws.
  if (output_length == 0) return out;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(new_kdf_ctx("HKDF"));
  // RFC 5869: an absent salt is HashLen zero bytes; passed explicitly so the
  // result does not depend on the provider's default.
  std::string zero_salt(hash_len, '\0');
  // Only an absent salt is replaced; a salt that is present but empty is passed on with length 0.
  // zero_salt must outlive the derivation, because `s` and the parameters only point to it.
  std::string_view s = salt ? *salt : std::string_view(zero_salt);
  static const unsigned char empty = 0;
  // Gives OpenSSL a non-null pointer even for an empty view, whose data() may be null; the length
  // passed beside it is still 0.
  auto ptr = [](std::string_view v) { return v.empty() ? const_cast<unsigned char*>(&empty) : const_cast<unsigned char*>(uchars(v)); };
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(s), s.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.mutable_data(), output_length, params) != 1) throw_openssl("HKDF");
  return out;
}

SecretBytes hkdf_hmac_sha512(std::string_view ikm, std::optional<std::string_view> salt, std::string_view info,
                             std::size_t output_length) {
  return hkdf("SHA512", ikm, salt, info, output_length);
}

SecretBytes pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, std::uint64_t iterations,
                               std::size_t output_length) {
  // Checked before the empty-output return, so a zero count is rejected even when no bytes are
  // requested.
  if (iterations < 1) throw std::invalid_argument("PBKDF2: iterations must be at least 1");
  SecretBytes out(output_length);
  if (output_length == 0) return out;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(new_kdf_ctx("PBKDF2"));
  static const unsigned char empty = 0;
  auto ptr = [](std::string_view v) { return v.empty() ? const_cast<unsigned char*>(&empty) : const_cast<unsigned char*>(uchars(v)); };
  char digest_name[] = "SHA256";
  // pkcs5 = 1: plain RFC 8018 semantics, without the SP 800-132 minimums
  // (salt and output length) that the provider would otherwise enforce.
  int pkcs5 = 1;
  // The array stores pointers to iterations, pkcs5, digest_name and the input bytes, not their
  // values, so they all have to stay alive until EVP_KDF_derive returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, ptr(password), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.mutable_data(), output_length, params) != 1) throw_openssl("PBKDF2");
  return out;
}

// ---------------------------------------------------------------------------
// AES-256-CTR
// ---------------------------------------------------------------------------

namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

// Runs AES-256-CTR from the 16-byte counter block `counter` over `len`
// bytes (encryption and decryption are the same operation).
void aes256_ctr(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* counter, const unsigned char* in,
                std::size_t len, unsigned char* out) {
  // Setting the cipher, key and counter anew on each call restarts the keystream, which is what
  // lets a suite reuse one context for many envelopes.
  if (!EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, counter)) throw_openssl("AES-256-CTR init");
  // EVP_EncryptUpdate takes int lengths: feed large inputs in pieces.
  constexpr std::size_t PIECE = 1u << 30;
  std::size_t done = 0;
  while (done < len) {
    // 2^30 fits in an int and is a multiple of 16. The context keeps its counter between updates,
    // so the pieces form one stream: 2.5 GiB goes through as 1, 1 and 0.5 GiB.
    std::size_t n = std::min(PIECE, len - done);
    int outl = 0;
    if (!EVP_EncryptUpdate(ctx, out + done, &outl, in + done, static_cast<int>(n)) ||
        static_cast<std::size_t>(outl) != n)
      throw_openssl("AES-256-CTR");
    done += n;
  }
  int outl = 0;
  unsigned char tail[16];
  // Counter mode has no padding and holds no output back, so the final call must yield 0 bytes;
  // `tail` exists only because the interface wants a buffer.
  if (!EVP_EncryptFinal_ex(ctx, tail, &outl) || outl != 0) throw_openssl("AES-256-CTR final");
}

}  // namespace

AES::AES(std::string_view key, std::string_view iv) : key_(key), iv_(iv) {
  // The lengths are tested after the members were initialized; when this throws, the already built
  // key_ is destroyed and wipes its copy.
  if (key.size() != 32) throw std::invalid_argument("AES-256 key must be 32 bytes, got " + std::to_string(key.size()));
  if (iv.size() != 16) throw std::invalid_argument("AES-CTR counter block must be 16 bytes, got " + std::to_string(iv.size()));
}

AES::~AES() = default;

std::string AES::encrypt(std::string_view data) {
  // A new context per call, always started from iv_: two calls on one object use the same
  // keystream, so encrypting equal data twice gives equal output.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw_openssl("EVP_CIPHER_CTX_new");
  std::string out(data.size(), '\0');
  aes256_ctr(ctx.get(), key_.data(), uchars(iv_), uchars(data), data.size(), uchars(out));
  return out;
}

// Counter mode XORs the data with a keystream that depends only on key and counter, so applying it
// a second time restores the input.
std::string AES::decrypt(std::string_view data) { return encrypt(data); }

// ---------------------------------------------------------------------------
// Cipher suites
// ---------------------------------------------------------------------------

CipherSuite::CipherSuite(std::size_t header_len, std::size_t aad_offset)
    : header_len_(header_len), aad_offset_(aad_offset) {
  // The suites with a MAC take header_len - aad_offset as the length of the authenticated header
  // part, and this check keeps that subtraction from wrapping. Equal values mean that no header
  // byte is authenticated, as with the subclasses' defaults of 1 and 1.
  if (aad_offset > header_len) throw std::invalid_argument("aad_offset must not exceed header_len");
}

void CipherSuite::check_header(std::string_view header) const {
  if (header.size() != header_len_)
    throw std::invalid_argument("cipher suite header must be " + std::to_string(header_len_) + " bytes, got " +
                                std::to_string(header.size()));
}

// The IV argument is unnamed because nothing is enciphered; it is accepted only to fit the common
// interface.
std::string UNENCRYPTED::encrypt(std::string_view data, std::string_view header, std::optional<std::uint64_t>) {
  check_header(header);
  std::string out;
  out.reserve(header.size() + data.size());
  out.append(header);
  out.append(data);
  return out;
}

std::string UNENCRYPTED::decrypt(std::string_view envelope) {
  // Length is the only thing checked here, as there is no MAC to verify; an envelope of just the
  // header opens to an empty string.
  if (envelope.size() < header_len())
    throw IntegrityError("Envelope too short: " + std::to_string(envelope.size()) + " bytes, the header alone is " +
                         std::to_string(header_len()));
  return std::string(envelope.substr(header_len()));
}

// Defined here and only declared in the header, so code that includes the header does not need the
// OpenSSL types.
struct AES256_CTR_BASE::CipherCtx {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx;
};

AES256_CTR_BASE::AES256_CTR_BASE(std::string_view mac_key, std::size_t mac_key_size, std::string_view enc_key,
                                 std::uint64_t iv, std::size_t header_len, std::size_t aad_offset)
    : CipherSuite(header_len, aad_offset), mac_key_(mac_key), enc_key_(enc_key), iv_(iv),
      ctx_(std::make_unique<CipherCtx>()) {
  if (mac_key.size() != mac_key_size)
    throw std::invalid_argument("MAC key must be " + std::to_string(mac_key_size) + " bytes, got " +
                                std::to_string(mac_key.size()));
  if (enc_key.size() != 32)
    throw std::invalid_argument("encryption key must be 32 bytes, got " + std::to_string(enc_key.size()));
  // Allocated once per suite object and shared by all its crypt calls, so two threads must not use
  // one object at the same time.
  ctx_->ctx.reset(EVP_CIPHER_CTX_new());
  if (!ctx_->ctx) throw_openssl("EVP_CIPHER_CTX_new");
}

// Has to be defined where CipherCtx is complete, because destroying the unique_ptr member needs
// the full type.
AES256_CTR_BASE::~AES256_CTR_BASE() = default;

void AES256_CTR_BASE::crypt(const unsigned char* in, std::size_t len, std::uint64_t iv, unsigned char* out) {
  unsigned char counter[16] = {0};
  // Writes the IV big-endian into the upper half of the block: IV 0x0102 puts 1 in counter[14] and
  // 2 in counter[15], with bytes 0 to 7 left at zero.
  for (int i = 0; i < 8; ++i) counter[8 + i] = static_cast<unsigned char>(iv >> (8 * (7 - i)));
  aes256_ctr(ctx_->ctx.get(), enc_key_.data(), counter, in, len, out);
}

std::string AES256_CTR_BASE::encrypt(std::string_view data, std::string_view header, std::optional<std::uint64_t> iv) {
  check_header(header);
  // An IV given by the caller takes precedence over the kept one, and it also decides where iv_
  // continues after this call.
  const std::uint64_t start = iv ? *iv : iv_;
  const std::uint64_t blocks = block_count(data.size());
  // The counter's low 64 bits are all an envelope stores; going past them
  // would repeat counter values under this key.
  if (blocks > std::numeric_limits<std::uint64_t>::max() - start)
    throw RTError("AES-CTR counter space of this key is exhausted, refusing to reuse counter values");
  // With a 1-byte header and 30 bytes of data the MAC sits at offset 1, the IV at 33 and the
  // ciphertext at 41, for 71 bytes in all.
  const std::size_t hlen = header_len();
  std::string out(hlen + MAC_SIZE + IV_SIZE + data.size(), '\0');
  unsigned char* o = uchars(out);
  std::memcpy(o, header.data(), hlen);
  std::string ivb = long_to_bytes(start);
  std::memcpy(o + hlen + MAC_SIZE, ivb.data(), IV_SIZE);
  crypt(uchars(data), data.size(), start, o + hlen + MAC_SIZE + IV_SIZE);
  std::string_view whole(out);
  // Must follow both the IV copy and crypt, since it reads them back from `out`. The MAC's own 32
  // bytes lie between the two covered ranges, so writing the result there does not change its
  // input.
  compute_mac(whole.substr(aad_offset(), hlen - aad_offset()), whole.substr(hlen + MAC_SIZE), o + hlen);
  // Moved on only when the envelope is complete; if a step above throws, no envelope was handed
  // out and iv_ still has its old value.
  iv_ = start + blocks;
  return out;
}

std::uint64_t AES256_CTR_BASE::verify(std::string_view envelope) const {
  const std::size_t hlen = header_len();
  // Comes before any slicing: with fewer bytes than overhead() the offsets below would run past
  // the end. An envelope of exactly overhead() bytes is allowed and holds empty data.
  if (envelope.size() < overhead())
    throw IntegrityError("Envelope too short: " + std::to_string(envelope.size()) + " bytes, at least " +
                         std::to_string(overhead()) + " needed");
  unsigned char mac[MAC_SIZE];
  compute_mac(envelope.substr(aad_offset(), hlen - aad_offset()), envelope.substr(hlen + MAC_SIZE), mac);
  // Compared in constant time, so the duration does not reveal how many leading MAC bytes matched.
  if (CRYPTO_memcmp(mac, envelope.data() + hlen, MAC_SIZE) != 0) throw IntegrityError(std::string(MAC_FAILURE_MESSAGE));
  return bytes_to_long(envelope, hlen + MAC_SIZE);
}

void AES256_CTR_BASE::advance_past(std::uint64_t iv, std::size_t length) {
  // An envelope with IV 5 and 33 bytes of ciphertext used 3 blocks, so iv_ becomes 8.
  const std::uint64_t blocks = block_count(length);
  // An authentic envelope never runs past the counter space; saturate anyway.
  iv_ = blocks > std::numeric_limits<std::uint64_t>::max() - iv ? std::numeric_limits<std::uint64_t>::max()
                                                                 : iv + blocks;
}

std::string AES256_CTR_BASE::decrypt(std::string_view envelope) {
  // Throws on a bad MAC before the output is allocated or iv_ changes, so a rejected envelope
  // leaves the suite as it was.
  const std::uint64_t iv = verify(envelope);
  std::string_view ct = envelope.substr(overhead());
  std::string out(ct.size(), '\0');
  crypt(uchars(ct), ct.size(), iv, uchars(out));
  advance_past(iv, ct.size());
  return out;
}

std::string_view AES256_CTR_BASE::decrypt_in_place(std::string& envelope) {
  const std::uint64_t iv = verify(envelope);
  const std::size_t length = envelope.size() - overhead();
  // Counter mode allows the output to be the input.
  unsigned char* text = uchars(envelope) + overhead();
  crypt(text, length, iv, text);
  advance_past(iv, length);
  // The view points into `envelope`, so it is valid only until that string is modified or
  // destroyed. Header, MAC and IV stay in front of the plaintext.
  return std::string_view(envelope).substr(overhead());
}

std::uint64_t AES256_CTR_BASE::extract_iv(std::string_view envelope) const {
  if (envelope.size() < overhead())
    throw IntegrityError("Envelope too short: " + std::to_string(envelope.size()) + " bytes, at least " +
                         std::to_string(overhead()) + " needed");
  // Reads the field as stored, without checking the MAC or touching iv_; decrypt is what
  // establishes that the envelope is authentic.
  return bytes_to_long(envelope, header_len() + MAC_SIZE);
}

AES256_CTR_HMAC_SHA256::AES256_CTR_HMAC_SHA256(std::string_view mac_key, std::string_view enc_key, std::uint64_t iv,
                                               std::size_t header_len, std::size_t aad_offset)
    : AES256_CTR_BASE(mac_key, 32, enc_key, iv, header_len, aad_offset) {}

void AES256_CTR_HMAC_SHA256::compute_mac(std::string_view aad, std::string_view iv_and_ciphertext,
                                         unsigned char* out) const {
  Hmac h("SHA256", mac_key().view());
  // Feeding the two parts one after the other gives the same MAC as their concatenation, without
  // building a joined copy of the ciphertext.
  h.update(aad);
  h.update(iv_and_ciphertext);
  h.final(out, MAC_SIZE);
}

AES256_CTR_BLAKE2b::AES256_CTR_BLAKE2b(std::string_view mac_key, std::string_view enc_key, std::uint64_t iv,
                                       std::size_t header_len, std::size_t aad_offset)
    : AES256_CTR_BASE(mac_key, 128, enc_key, iv, header_len, aad_offset) {}

void AES256_CTR_BLAKE2b::compute_mac(std::string_view aad, std::string_view iv_and_ciphertext,
                                     unsigned char* out) const {
  // The same construction as blake2b_256: BLAKE2b-256 over key ‖ message
  // (the message holds at least the counter).
  Blake2b b = keyed_blake2b_256(mac_key().view());
  // An empty aad, the case under the default offsets, adds nothing. The IV in the next update
  // supplies the further bytes that the prepared key state depends on.
  b.update(aad);
  b.update(iv_and_ciphertext);
  std::string d = b.digest();
  std::memcpy(out, d.data(), MAC_SIZE);
}

}  // namespace vorn
