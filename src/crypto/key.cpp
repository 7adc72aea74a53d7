// Key kinds: ids, envelopes, cipher set-up, key generation. Blob storage and
// opening/creating keys are in key_storage.cpp; metadata authentication in
// key_tam.cpp.
#include "crypto/key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <vector>

#include "constants.h"
#include "crypto/nonces.h"
#include "helpers/errors.h"
#include "helpers/fs.h"
#include "helpers/text.h"
#include "helpers/workarounds.h"
#include "logger.h"
#include "repository/interface.h"

namespace vorn {

namespace {

// Turns chunks into stored objects and back, and chooses the key class from an object's first
// byte. identify_key() maps that byte to a row of the kinds table, whose make function builds the
// key; the key then needs its material, and init_ciphers() after that. The AES kinds draw counters
// from one cipher suite per key, so encryption and reservations both advance the same position.
// Decryptor and Encryptor call back into the key's const envelope methods with a suite of their
// own, which keeps the key's counter out of their work.
const LoggerHandle logger = create_logger("vorn.crypto.key");

// Built by length and not from a C string, because type 0 (the key file kind) must still give a
// string of one byte and not an empty one.
std::string type_str(std::uint8_t type) { return std::string(1, static_cast<char>(type)); }

}  // namespace

std::string_view key_blob_storage_name(KeyBlobStorage storage) {
  switch (storage) {
    case KeyBlobStorage::NO_STORAGE:
      return "no_storage";
    case KeyBlobStorage::KEYFILE:
      return "keyfile";
    case KeyBlobStorage::REPO:
      return "repository";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator is left out.
  return "no_storage";
}

std::string KeyRepository::repr() const {
  if (location.is_remote()) return "<RemoteRepository " + location.canonical_path() + ">";
  // The repository's own path: absolute, whatever the working directory
  // the location was typed in.
  std::string path = location.path();
  // A relative path is completed with the current directory: "repo" typed in /srv is shown as
  // "<Repository /srv/repo>".
  if (!path.starts_with("/")) {
    std::vector<char> cwd(4096);
    // ERANGE means the buffer is too short, so it doubles (4096, then 8192) and the call is
    // repeated. Other errors, such as a working directory that was deleted, end the loop by
    // throwing.
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) throw_errno(errno, ".");
      cwd.resize(cwd.size() * 2);
    }
    path = path_join(cwd.data(), path);
  }
  return "<Repository " + normpath_lexical(path) + ">";
}

std::string KeyRepository::location_text() const { return location.canonical_path(); }

// The id is raw bytes, so it is turned into hex before it serves to find the directory.
std::string tam_required_file(const std::string& repository_id, bool create) {
  return path_join(get_security_dir(bin_to_hex(repository_id), create), "tam_required");
}

bool tam_required(const std::string& repository_id) {
  struct stat st;
  // Only the existence of the file counts; its content is not read. The false passed for `create`
  // keeps a mere query from making the directory.
  return ::stat(tam_required_file(repository_id, false).c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------
// KeyBase
// ---------------------------------------------------------------------------

KeyBase::KeyBase(KeyRepository repo) : repo_(std::move(repo)), compressor_("lz4") {}

KeyBase::~KeyBase() = default;

std::string KeyBase::id_text(const std::optional<std::string>& id) {
  return id ? bin_to_hex(*id) : std::string("(unknown)");
}

// The keyed functions read id_key_, so the key material must be in place before ids are computed.
// Changing id_key_ changes the ids of the same data under those kinds.
std::string KeyBase::id_hash(std::string_view data) const {
  switch (id_function()) {
    case IdFunction::SHA256:
      return sha256(data);
    case IdFunction::HMAC_SHA256:
      return hmac_sha256(id_key_.view(), data);
    case IdFunction::BLAKE2b_256:
      return blake2b_256(id_key_.view(), data);
  }
  throw std::logic_error("unknown id function");
}

void KeyBase::assert_id(const std::optional<std::string>& id, std::string_view data) const {
  // A missing id means "do not check". The open_envelope() methods rely on this when they pass
  // nullopt for a check that is switched off.
  if (!id) return;
  if (!constant_time_equal(id_hash(data), *id))
    throw IntegrityError(pformat("Chunk %s: id verification failed", id_text(id)));
}

std::string KeyBase::finish_decrypt(const std::optional<std::string>& id, std::string_view payload,
                                    bool decompress) const {
  if (!decompress) return std::string(payload);
  // The id is computed over the plaintext, so decompression has to come before the check.
  std::string data = Compressor::decompress(payload);
  assert_id(id, data);
  return data;
}

std::unique_ptr<Decryptor> KeyBase::decryptor() const {
  // checks_ids() is evaluated here, once, and its result stays fixed for the life of the
  // decryptor. Plain `new` is used because the constructor is private and std::make_unique is not
  // a friend.
  return std::unique_ptr<Decryptor>(new Decryptor(*this, thread_cipher(), checks_ids()));
}

std::unique_ptr<Encryptor> KeyBase::encryptor() const {
  // The compressor is copied, so a later set_compressor() does not reach this encryptor.
  // Reservations should be made with the same compressor, since their counter range is sized by
  // its largest output.
  return std::unique_ptr<Encryptor>(new Encryptor(*this, compressor_, thread_cipher()));
}

EncryptionReservation KeyBase::reserve_encryption(std::uint64_t size) {
  // Checks the size as compress() would.
  (void)compressor_.max_compressed_size(size);
  // No counters are set aside, but the size is kept because Encryptor::encrypt() compares it with
  // the chunk for every kind.
  return EncryptionReservation{0, 0, size};
}

// Default for kinds without a cipher: the suite and the reservation are ignored, and a payload of
// 100 bytes becomes an envelope of 101.
std::string KeyBase::seal_envelope(AES256_CTR_BASE*, std::string_view payload, const EncryptionReservation&) const {
  std::string out = type_str(type());
  out.append(payload);
  return out;
}

Encryptor::Encryptor(const KeyBase& key, Compressor compressor, std::unique_ptr<AES256_CTR_BASE> cipher)
    : key_(key), compressor_(std::move(compressor)), cipher_(std::move(cipher)) {}

Encryptor::~Encryptor() = default;

std::string Encryptor::encrypt(std::string_view chunk, const EncryptionReservation& reservation) {
  // Tested before compressing: the counter range was computed from this size, and a different
  // chunk could need more counters than were set aside.
  if (chunk.size() != reservation.size)
    throw std::logic_error("encryption reservation made for " + std::to_string(reservation.size) +
                           " bytes used for " + std::to_string(chunk.size()));
  return key_.seal_envelope(cipher_.get(), compressor_.compress(chunk), reservation);
}

Decryptor::Decryptor(const KeyBase& key, std::unique_ptr<AES256_CTR_BASE> cipher, bool check_id)
    : key_(key), cipher_(std::move(cipher)), check_id_(check_id) {}

Decryptor::~Decryptor() = default;

std::string Decryptor::decrypt(const std::optional<std::string>& id, std::string_view data, bool decompress) {
  return key_.open_envelope(cipher_.get(), id, data, decompress, check_id_);
}

std::string Decryptor::decrypt_owned(const std::optional<std::string>& id, std::string data, bool decompress) {
  // The buffer is moved along, so the AES kinds can decipher within it and no second copy of the
  // object is made.
  return key_.open_owned_envelope(cipher_.get(), id, std::move(data), decompress, check_id_);
}

void KeyBase::init_from_random_data(std::optional<std::string> data) {
  SecretBytes material(data ? SecretBytes(*data) : random_secret(100));
  if (data) {
    // The caller's copy is theirs to wipe; ours is.
    std::fill(data->begin(), data->end(), '\0');
  }
  // The slices below use bytes 0-31, 32-63 and 64-95 for the three keys and read the seed at
  // offset 96, hence the minimum of 100. Longer material is accepted and the rest is ignored.
  if (material.size() < 100) throw std::invalid_argument("key generation needs 100 bytes of key material");
  const std::string_view m = material.view();
  enc_key_ = SecretBytes(m.substr(0, 32));
  enc_hmac_key_ = SecretBytes(m.substr(32, 32));
  id_key_ = SecretBytes(m.substr(64, 32));
  // Big-endian unsigned, reinterpreted as two's complement.
  chunk_seed_ = static_cast<std::int32_t>(bytes_to_int(m, 96));
  // For the BLAKE2b kinds two of the slices are replaced by fresh random keys. The same `data`
  // therefore gives the same enc_key_ and chunk_seed_ again, but not the same MAC and id keys.
  if (id_function() == IdFunction::BLAKE2b_256) {
    enc_hmac_key_ = random_blake2b_256_key();
    id_key_ = random_blake2b_256_key();
  }
}

// Lengths are not checked here. A cipher suite that already exists is not rebuilt, so
// init_ciphers() has to follow before the new material is used for encryption.
void KeyBase::set_key_material(SecretBytes enc_key, SecretBytes enc_hmac_key, SecretBytes id_key,
                               std::int32_t chunk_seed, std::string repository_id) {
  enc_key_ = std::move(enc_key);
  enc_hmac_key_ = std::move(enc_hmac_key);
  id_key_ = std::move(id_key);
  chunk_seed_ = chunk_seed;
  repository_id_ = std::move(repository_id);
}

// ---------------------------------------------------------------------------
// PlaintextKey
// ---------------------------------------------------------------------------

PlaintextKey::PlaintextKey(KeyRepository repo) : KeyBase(std::move(repo)) { tam_required_ = false; }

std::string PlaintextKey::encrypt(std::string_view chunk) { return type_str(TYPE) + compressor_.compress(chunk); }

// No suite is needed, and the id is checked whenever one is given.
std::string PlaintextKey::decrypt(const std::optional<std::string>& id, std::string_view data, bool decompress) {
  return open_envelope(nullptr, id, data, decompress, true);
}

std::string PlaintextKey::open_envelope(AES256_CTR_BASE*, const std::optional<std::string>& id,
                                        std::string_view data, bool decompress, bool check_id) const {
  // The empty test must come first, since data[0] is read right after it.
  if (data.empty() || !accepts_type(static_cast<std::uint8_t>(data[0])))
    throw IntegrityError(pformat("Chunk %s: Invalid encryption envelope", id_text(id)));
  return finish_decrypt(check_id ? id : std::nullopt, data.substr(1), decompress);
}

// There is no cipher to prepare; a given manifest only has its type byte checked.
void PlaintextKey::init_ciphers(const std::optional<std::string>& manifest_data) {
  if (manifest_data && (manifest_data->empty() || !accepts_type(static_cast<std::uint8_t>((*manifest_data)[0]))))
    throw IntegrityError("Manifest: Invalid encryption envelope");
}

// ---------------------------------------------------------------------------
// AESKeyBase
// ---------------------------------------------------------------------------

AESKeyBase::AESKeyBase(KeyRepository repo) : KeyBase(std::move(repo)) { logically_encrypted_ = true; }

// Defined here because the header only forward-declares NonceManager, and destroying the
// unique_ptr needs the complete type.
AESKeyBase::~AESKeyBase() = default;

// Throws until init_ciphers() has run, and it does not advance the counter.
std::uint64_t AESKeyBase::next_iv() const {
  if (!cipher_) throw std::logic_error("key ciphers are not set up");
  return cipher_->next_iv();
}

// Chooses the first counter that may be used. A new key starts at 0; an opened one continues
// behind the manifest's own range, so a stored IV of 100 with 5 blocks gives 105. Starting lower
// would encrypt different data with the same key stream, which in CTR mode reveals how the
// plaintexts relate.
void AESKeyBase::init_ciphers(const std::optional<std::string>& manifest_data) {
  if (blake2_mac())
    cipher_ = std::make_unique<AES256_CTR_BLAKE2b>(enc_hmac_key_.view(), enc_key_.view(), 0, 1, 1);
  else
    cipher_ = std::make_unique<AES256_CTR_HMAC_SHA256>(enc_hmac_key_.view(), enc_key_.view(), 0, 1, 1);
  std::uint64_t iv = 0;
  if (manifest_data) {
    if (manifest_data->empty() || !accepts_type(static_cast<std::uint8_t>((*manifest_data)[0])))
      throw IntegrityError("Manifest: Invalid encryption envelope");
    const std::uint64_t stored = cipher_->extract_iv(*manifest_data);
    const std::uint64_t blocks = num_cipher_blocks(manifest_data->size());
    // A stored IV this close to the end of the counter space can only come
    // from a forged manifest: refuse rather than wrap around.
    if (stored > std::numeric_limits<std::uint64_t>::max() - blocks)
      throw IntegrityError("Manifest: Invalid encryption envelope");
    iv = stored + blocks;
  }
  cipher_->set_iv(iv);
  // The manager starts from the same counter as the suite. Calling this again without a repository
  // drops an earlier manager.
  if (repo_.repository != nullptr)
    nonce_manager_ = std::make_unique<NonceManager>(*repo_.repository, iv);
  else
    nonce_manager_.reset();
}

std::string AESKeyBase::encrypt(std::string_view chunk) {
  if (!cipher_) throw std::logic_error("key ciphers are not set up");
  const std::string compressed = compressor_.compress(chunk);
  std::uint64_t iv = cipher_->next_iv();
  // Without a repository (tests, tools on a detached key) there is nothing
  // to reserve counters in; such keys never write to a repository.
  if (nonce_manager_) iv = nonce_manager_->ensure_reservation(iv, AES256_CTR_BASE::block_count(compressed.size()));
  return cipher_->encrypt(compressed, type_str(type()), iv);
}

std::string AESKeyBase::decrypt(const std::optional<std::string>& id, std::string_view data, bool decompress) {
  if (!cipher_) throw std::logic_error("key ciphers are not set up");
  // Decrypting moves the suite's next IV; encryption must not follow the IV
  // of an object we merely read, so it is restored.
  const std::uint64_t saved_iv = cipher_->next_iv();
  // Both ways out restore the counter, because a failed id check or decompression is thrown after
  // the suite has already deciphered the data.
  try {
    std::string plain = open_envelope(cipher_.get(), id, data, decompress, true);
    cipher_->set_iv(saved_iv);
    return plain;
  } catch (...) {
    cipher_->set_iv(saved_iv);
    throw;
  }
}

// `data` is only a view of the caller's bytes, and deciphering in place would overwrite them.
std::string AESKeyBase::open_envelope(AES256_CTR_BASE* cipher, const std::optional<std::string>& id,
                                      std::string_view data, bool decompress, bool check_id) const {
  // Deciphering into a copy costs what deciphering into a new buffer would.
  return open_owned_envelope(cipher, id, std::string(data), decompress, check_id);
}

std::string AESKeyBase::open_owned_envelope(AES256_CTR_BASE* cipher, const std::optional<std::string>& id,
                                            std::string data, bool decompress, bool check_id) const {
  if (cipher == nullptr) throw std::logic_error("key ciphers are not set up");
  if (data.empty() || !accepts_type(static_cast<std::uint8_t>(data[0])))
    throw IntegrityError(pformat("Chunk %s: %s", id_text(id), std::string(wrong_type_text())));
  std::string_view payload;
  try {
    // The payload lies inside `data`, which must stay alive and unchanged until finish_decrypt()
    // has made its own string.
    payload = cipher->decrypt_in_place(data);
  } catch (const IntegrityError& e) {
    const std::string reason = e.args().empty() ? std::string(MAC_FAILURE_MESSAGE) : e.args()[0].str();
    // The low-level reason is wrapped so that the message names the chunk; if the exception
    // carries no argument, the general MAC text stands in.
    throw IntegrityError(pformat("Chunk %s: Could not decrypt [%s]", id_text(id), reason));
  }
  return finish_decrypt(check_id ? id : std::nullopt, payload, decompress);
}

EncryptionReservation AESKeyBase::reserve_encryption(std::uint64_t size) {
  if (!cipher_) throw std::logic_error("key ciphers are not set up");
  // The compressed size is not known yet, so the range covers the worst case. Counters that the
  // real payload does not need are skipped and not handed out again.
  const std::uint64_t blocks = AES256_CTR_BASE::block_count(compressor_.max_compressed_size(size));
  std::uint64_t iv = cipher_->next_iv();
  if (nonce_manager_) iv = nonce_manager_->ensure_reservation(iv, blocks);
  // Checked after the manager has answered, because it may have returned a different iv. Past this
  // test iv + blocks cannot wrap.
  if (blocks > std::numeric_limits<std::uint64_t>::max() - iv)
    throw RTError("AES-CTR counter space of this key is exhausted, refusing to reuse counter values");
  // The key's own encryptions continue after the reserved range.
  cipher_->set_iv(iv + blocks);
  return EncryptionReservation{iv, blocks, size};
}

std::string AESKeyBase::seal_envelope(AES256_CTR_BASE* cipher, std::string_view payload,
                                      const EncryptionReservation& reservation) const {
  if (cipher == nullptr) throw std::logic_error("sealing an envelope needs a cipher");
  // Running past the range would use counters that belong to the next reservation or to the key
  // itself. A smaller payload is fine.
  if (AES256_CTR_BASE::block_count(payload.size()) > reservation.blocks)
    throw std::logic_error("payload of " + std::to_string(payload.size()) + " bytes exceeds its reservation of " +
                           std::to_string(reservation.blocks) + " counter values");
  return cipher->encrypt(payload, type_str(type()), reservation.first);
}

// The new suite is not moved to the key's counter. It does not need to be: seal_envelope() passes
// the reserved IV explicitly.
std::unique_ptr<AES256_CTR_BASE> AESKeyBase::thread_cipher() const {
  if (!cipher_) throw std::logic_error("key ciphers are not set up");
  if (blake2_mac()) return std::make_unique<AES256_CTR_BLAKE2b>(enc_hmac_key_.view(), enc_key_.view(), 0, 1, 1);
  return std::make_unique<AES256_CTR_HMAC_SHA256>(enc_hmac_key_.view(), enc_key_.view(), 0, 1, 1);
}

// ---------------------------------------------------------------------------
// PassphraseKey
// ---------------------------------------------------------------------------

PassphraseKey::PassphraseKey(KeyRepository repo) : AESKeyBase(std::move(repo)) { tam_required_ = false; }

void PassphraseKey::init_from_passphrase(const Passphrase& passphrase) {
  // The repository id is the salt of the derivation, so it has to be known first. An id that was
  // already set is kept.
  if (repository_id_.empty() && repo_.repository != nullptr) repository_id_ = repo_.repository->id();
  SecretBytes material = pbkdf2_hmac_sha256(passphrase.view(), repository_id_, PBKDF2_ITERATIONS, 100);
  // The same passphrase and repository id give the same keys each time. This holds because the
  // kind's id function is HMAC_SHA256, so init_from_random_data() replaces none of the slices with
  // random keys.
  init_from_random_data(material.str());
  tam_required_ = false;
}

// The keys follow directly from the passphrase, so a new one would yield other keys and leave the
// existing objects unreadable.
void PassphraseKey::change_passphrase(std::optional<Passphrase>) { throw ImmutablePassphraseError(); }

// ---------------------------------------------------------------------------
// KeyfileKey / RepoKey constructors (storage in key_storage.cpp)
// ---------------------------------------------------------------------------

KeyfileKey::KeyfileKey(KeyRepository repo) : KeyfileKeyBase(std::move(repo)) {}

RepoKey::RepoKey(KeyRepository repo) : KeyfileKeyBase(std::move(repo)) {}

// ---------------------------------------------------------------------------
// AuthenticatedKeyBase
// ---------------------------------------------------------------------------

std::string AuthenticatedKeyBase::encrypt(std::string_view chunk) {
  return type_str(type()) + compressor_.compress(chunk);
}

// Goes back to the base version because the inherited AES one needs a suite, which this family's
// init_ciphers() never creates.
EncryptionReservation AuthenticatedKeyBase::reserve_encryption(std::uint64_t size) {
  return KeyBase::reserve_encryption(size);
}

// Bypasses the AES version, which throws on the null cipher that this family's thread_cipher()
// returns.
std::string AuthenticatedKeyBase::seal_envelope(AES256_CTR_BASE* cipher, std::string_view payload,
                                                const EncryptionReservation& reservation) const {
  return KeyBase::seal_envelope(cipher, payload, reservation);
}

std::string AuthenticatedKeyBase::decrypt(const std::optional<std::string>& id, std::string_view data,
                                          bool decompress) {
  // The workaround setting is looked up on each call here, unlike in a Decryptor, which keeps the
  // value it was made with.
  return open_envelope(nullptr, id, data, decompress, checks_ids());
}

// Recovery without the key: the id cannot be checked (the id key is
// unknown), the user asked to read anyway.
bool AuthenticatedKeyBase::checks_ids() const { return !workaround_enabled("authenticated_no_key"); }

std::string AuthenticatedKeyBase::open_envelope(AES256_CTR_BASE*, const std::optional<std::string>& id,
                                                std::string_view data, bool decompress, bool check_id) const {
  if (data.empty() || !accepts_type(static_cast<std::uint8_t>(data[0])))
    throw IntegrityError(pformat("Chunk %s: %s", id_text(id), std::string(wrong_type_text())));
  return finish_decrypt(check_id ? id : std::nullopt, data.substr(1), decompress);
}

// Leaves cipher_ empty, so next_iv() throws for these kinds.
void AuthenticatedKeyBase::init_ciphers(const std::optional<std::string>& manifest_data) {
  if (manifest_data && (manifest_data->empty() || !accepts_type(static_cast<std::uint8_t>((*manifest_data)[0]))))
    throw IntegrityError("Manifest: Invalid encryption envelope");
}

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

namespace {

// Gives the constructors one common signature that the table can store as a function pointer. The
// key returned has no key material and no ciphers yet.
template <typename K>
std::unique_ptr<KeyBase> make_key(KeyRepository repo) {
  return std::make_unique<K>(std::move(repo));
}

}  // namespace

const std::vector<KeyKind>& available_key_types() {
  // Built once, on first use, and kept until the program ends, so references to its rows stay
  // valid. A new kind needs a row here to be recognized.
  static const std::vector<KeyKind> kinds = {
      {PlaintextKey::TYPE, "plaintext", "none", &make_key<PlaintextKey>},
      {PassphraseKey::TYPE, "passphrase", "", &make_key<PassphraseKey>},
      {KeyfileKey::TYPE, "key file", "keyfile", &make_key<KeyfileKey>},
      {RepoKey::TYPE, "repokey", "repokey", &make_key<RepoKey>},
      {AuthenticatedKey::TYPE, "authenticated", "authenticated", &make_key<AuthenticatedKey>},
      {Blake2KeyfileKey::TYPE, "key file BLAKE2b", "keyfile-blake2", &make_key<Blake2KeyfileKey>},
      {Blake2RepoKey::TYPE, "repokey BLAKE2b", "repokey-blake2", &make_key<Blake2RepoKey>},
      {Blake2AuthenticatedKey::TYPE, "authenticated BLAKE2b", "authenticated-blake2",
       &make_key<Blake2AuthenticatedKey>},
  };
  return kinds;
}

std::vector<std::string> key_argument_names() {
  std::vector<std::string> names;
  // The passphrase row has an empty arg_name and is left out, so the eight rows give seven names.
  for (const auto& k : available_key_types())
    if (!k.arg_name.empty()) names.emplace_back(k.arg_name);
  return names;
}

const KeyKind& identify_key(std::string_view manifest_data) {
  if (manifest_data.empty()) throw UnsupportedPayloadError("(empty)");
  std::uint8_t type = static_cast<std::uint8_t>(manifest_data[0]);
  // A legacy passphrase repository is opened as a repokey repository once
  // its key has been migrated.
  if (type == PassphraseKey::TYPE) type = RepoKey::TYPE;
  for (const auto& k : available_key_types())
    if (k.type == type) return k;
  // Reports the unknown byte as a number, such as 9, because it may not be printable.
  throw UnsupportedPayloadError(static_cast<int>(type));
}

}  // namespace vorn
