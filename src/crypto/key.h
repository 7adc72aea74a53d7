// Repository keys: object ids, the object envelope, key blobs and where
// they are stored.
//
// Every object that enters a repository passes through its key:
// `id_hash` names it (32 bytes) from its plaintext, `encrypt` compresses it
// and wraps it in the envelope, `decrypt` checks and opens the envelope,
// decompresses and verifies the id. The first byte of every stored object is
// the key kind's TYPE, so the kind of a repository is recognized from its
// stored manifest object (`identify_key`).
//
// Kinds (in the search order of AVAILABLE_KEY_TYPES):
//
//   class                   TYPE NAME                     ARG_NAME              STORAGE
//   PlaintextKey            2    "plaintext"              "none"                no_storage
//   PassphraseKey           1    "passphrase"             (not offered)         no_storage
//   KeyfileKey              0    "key file"               "keyfile"             keyfile
//   RepoKey                 3    "repokey"                "repokey"             repository
//   AuthenticatedKey        7    "authenticated"          "authenticated"       repository
//   Blake2KeyfileKey        4    "key file BLAKE2b"       "keyfile-blake2"      keyfile
//   Blake2RepoKey           5    "repokey BLAKE2b"        "repokey-blake2"      repository
//   Blake2AuthenticatedKey  6    "authenticated BLAKE2b"  "authenticated-blake2" repository
//
// Envelopes (all integers big-endian):
//   plain:     TYPE (1) ‖ compressed payload
//   encrypted: TYPE (1) ‖ MAC (32) ‖ IV (8) ‖ AES-256-CTR(compressed payload)
// The MAC (HMAC-SHA256, or keyed BLAKE2b-256 for the BLAKE2b kinds) covers
// IV ‖ ciphertext, not the type byte. The plain kinds carry no MAC: their
// integrity rests on the keyed id, which decrypt() checks.
//
// Key material is held in SecretBytes (wiped when it dies) and never
// appears in a log line or an error message.
//
// Ownership: a key refers to its repository (which must outlive it) and owns
// its cipher suite and nonce manager.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "compress.h"
#include "crypto/low_level.h"
#include "crypto/passphrase.h"
#include "helpers/msgpack.h"
#include "helpers/parseformat/location.h"

namespace vorn {

class RepositoryInterface;
class NonceManager;
class Args;

// Where a kind keeps its key blob.
enum class KeyBlobStorage { NO_STORAGE, KEYFILE, REPO };
// "no_storage", "keyfile", "repository".
std::string_view key_blob_storage_name(KeyBlobStorage storage);

// The id function of a kind.
enum class IdFunction { SHA256, HMAC_SHA256, BLAKE2b_256 };

// The repository a key belongs to and how it is shown to the user.
// `location` is the repository's location (messages, key-file names);
// `repository` may be null for keys that never touch a repository (tests,
// the self-check, key import of a blob alone).
struct KeyRepository {
  RepositoryInterface* repository = nullptr;
  Location location;
  // The repository's text form in messages: "<Repository /path>" for a
  // local one, "<RemoteRepository ssh://...>" for a remote one.
  std::string repr() const;
  // The canonical location (for messages naming the repository).
  std::string location_text() const;
};

// The client-side record of whether this client requires TAMs for the
// repository with this (binary) id: the empty file "tam_required" in the
// repository's security directory. These do not create the directory
// unless `create` is set.
std::string tam_required_file(const std::string& repository_id, bool create = true);
bool tam_required(const std::string& repository_id);

class AES256_CTR_BASE;
class KeyBase;

// Opens envelopes exactly like KeyBase::decrypt, but with state of its own:
// a decryptor shares nothing mutable with its key or with other decryptors,
// so each of several threads may open envelopes concurrently with its own
// decryptor (one decryptor is used by one thread at a time). Made by
// KeyBase::decryptor(); the key must outlive it and keep its key material.
class Decryptor {
 public:
  ~Decryptor();
  Decryptor(const Decryptor&) = delete;
  Decryptor& operator=(const Decryptor&) = delete;
  // As KeyBase::decrypt.
  std::string decrypt(const std::optional<std::string>& id, std::string_view data, bool decompress = true);
  // The same for an envelope the caller gives up: the encrypted kinds
  // decipher it where it is instead of into a copy.
  std::string decrypt_owned(const std::optional<std::string>& id, std::string data, bool decompress = true);

 private:
  friend class KeyBase;
  Decryptor(const KeyBase& key, std::unique_ptr<AES256_CTR_BASE> cipher, bool check_id);
  const KeyBase& key_;
  std::unique_ptr<AES256_CTR_BASE> cipher_;
  bool check_id_;
};

// What an Encryptor may use for one chunk, set aside on the key's thread by
// KeyBase::reserve_encryption: `blocks` cipher counter values from `first`
// (none for the kinds without a cipher), enough for the largest payload the
// compressor can make of `size` plaintext bytes.
struct EncryptionReservation {
  std::uint64_t first = 0;
  std::uint64_t blocks = 0;
  std::uint64_t size = 0;
};

// Wraps chunks exactly like KeyBase::encrypt, but with state of its own, so
// that each of several threads may encrypt with its own encryptor (one
// encryptor is used by one thread at a time). The counter values come from a
// reservation made on the key's thread beforehand, one per chunk, never used
// twice: the key's own counter has moved past them. Made by
// KeyBase::encryptor(), which fixes the compressor; the key must outlive it.
class Encryptor {
 public:
  ~Encryptor();
  Encryptor(const Encryptor&) = delete;
  Encryptor& operator=(const Encryptor&) = delete;
  // The envelope of `chunk` (compressed, then sealed with the reserved
  // counters). std::logic_error when `chunk` is not the size the
  // reservation was made for, or the payload would not fit it.
  std::string encrypt(std::string_view chunk, const EncryptionReservation& reservation);

 private:
  friend class KeyBase;
  Encryptor(const KeyBase& key, Compressor compressor, std::unique_ptr<AES256_CTR_BASE> cipher);
  const KeyBase& key_;
  Compressor compressor_;
  std::unique_ptr<AES256_CTR_BASE> cipher_;
};

class KeyBase {
 public:
  static constexpr std::size_t PAYLOAD_OVERHEAD = 0;

  virtual ~KeyBase();
  KeyBase(const KeyBase&) = delete;
  KeyBase& operator=(const KeyBase&) = delete;

  // ---- class attributes ----
  virtual std::uint8_t type() const = 0;
  virtual std::string_view name() const = 0;
  // Empty for kinds that `init` does not offer.
  virtual std::string_view arg_name() const = 0;
  virtual KeyBlobStorage storage() const = 0;
  virtual IdFunction id_function() const = 0;
  // Whether the repository's data is really secret: false for the
  // plaintext and authenticated kinds; for the repokey family true exactly
  // when the passphrase is not empty.
  bool logically_encrypted() const { return logically_encrypted_; }
  // Bytes an envelope adds to the compressed payload.
  virtual std::size_t payload_overhead() const { return 1; }
  // Whether the kind has a passphrase that can be changed.
  virtual bool can_change_passphrase() const { return false; }

  // ---- object ids and envelopes ----

  // 32-byte id of `data`.
  std::string id_hash(std::string_view data) const;
  // Compresses `chunk` with the current compressor and wraps it.
  virtual std::string encrypt(std::string_view chunk) = 0;
  // Opens an envelope. With `id`, the decompressed data must hash to it
  // (IntegrityError "Chunk %s: id verification failed"); without, no check.
  // With `decompress` false, the still-compressed payload is returned and
  // the id is not checked. Damage is IntegrityError (DecompressionError for
  // a broken payload); nothing partially decrypted is returned.
  virtual std::string decrypt(const std::optional<std::string>& id, std::string_view data,
                              bool decompress = true) = 0;
  // A decryptor for another thread (see Decryptor). Made on the thread that
  // uses the key, after init_ciphers(): process-wide settings that decrypt()
  // consults (workarounds) are read now.
  std::unique_ptr<Decryptor> decryptor() const;
  // Sets aside what an Encryptor needs for `size` plaintext bytes with the
  // current compressor: for the AES kinds, counter values for the largest
  // payload possible, reserved through the nonce manager as encrypt()
  // reserves its own, and skipped by the key's later encryptions. Key's
  // thread only. Throws what encrypt() throws for counters, and
  // std::length_error beyond MAX_DATA_SIZE.
  virtual EncryptionReservation reserve_encryption(std::uint64_t size);
  // An encryptor for another thread, with the current compressor. Made on
  // the thread that uses the key, after init_ciphers().
  std::unique_ptr<Encryptor> encryptor() const;
  // Recomputes id_hash(data) and compares in constant time.
  void assert_id(const std::optional<std::string>& id, std::string_view data) const;
  // Sets up the cipher (and nonce manager) for a new key (no manifest) or
  // one opened on the stored manifest object `manifest_data`.
  virtual void init_ciphers(const std::optional<std::string>& manifest_data = std::nullopt) = 0;

  // The compressor encrypt() uses (default lz4); decrypt() decompresses
  // whatever algorithm a payload was made with.
  const Compressor& compressor() const { return compressor_; }
  void set_compressor(Compressor compressor) { compressor_ = std::move(compressor); }

  // ---- metadata authentication (TAM) ----

  // Packs `metadata` (keys sorted) with a `tam` map whose HMAC-SHA512 under
  // the TAM key of `salt` (64 random bytes unless given) and `context`
  // covers the whole packed map.
  std::string pack_and_authenticate_metadata(const msgpack::Map& metadata, std::string_view context = "manifest",
                                             std::optional<std::string> salt = std::nullopt) const;
  // (map without `tam`, verified). Throws UnsupportedManifestError,
  // TAMRequiredError, TAMInvalid, TAMUnsupportedSuiteError as the data
  // demands.
  std::pair<msgpack::Map, bool> unpack_and_verify_manifest(std::string_view data,
                                                           bool force_tam_not_required = false) const;
  // (map without `tam`, verified, salt when verified). Throws
  // ArchiveTAMRequiredError, ArchiveTAMInvalid.
  std::tuple<msgpack::Map, bool, std::optional<std::string>> unpack_and_verify_archive(
      std::string_view data, bool force_tam_not_required = false) const;
  // The 64-byte TAM key for `salt` and `context` ("manifest" or "archive").
  SecretBytes tam_key(std::string_view salt, std::string_view context) const;

  // ---- key material ----
  const SecretBytes& enc_key() const { return enc_key_; }
  const SecretBytes& enc_hmac_key() const { return enc_hmac_key_; }
  const SecretBytes& id_key() const { return id_key_; }
  std::int32_t chunk_seed() const { return chunk_seed_; }
  const std::string& repository_id() const { return repository_id_; }
  void set_repository_id(std::string id) { repository_id_ = std::move(id); }
  bool tam_required() const { return tam_required_; }
  void set_tam_required(bool required) { tam_required_ = required; }
  const KeyRepository& repository() const { return repo_; }

  // ---- key storage (kinds with a blob; others throw std::logic_error) ----

  // The passphrase the key was opened or created with (kept so that the key
  // can be re-saved, e.g. when its TAM flag changes).
  const std::optional<Passphrase>& passphrase() const { return passphrase_; }
  void remember_passphrase(Passphrase passphrase) { passphrase_ = std::move(passphrase); }
  // Where the blob is: the key file's path, or empty for the repository.
  const std::optional<std::string>& target() const { return target_; }
  // Where an existing key is: key-file path or the canonical location.
  virtual std::string find_key();
  virtual std::string get_new_target();
  // Loads the blob at `target`; false for a wrong passphrase.
  virtual bool load(const std::string& target, const Passphrase& passphrase);
  // Saves the blob (fresh salt) to `target`.
  virtual void save(const std::string& target, const Passphrase& passphrase, bool create = false);
  // Asks for (unless given) and saves under a new passphrase.
  virtual void change_passphrase(std::optional<Passphrase> passphrase = std::nullopt);
  // The key location shown after a change ("Key location: %s"), if any.
  virtual std::optional<std::string> key_location_text() const { return std::nullopt; }

  // Key text of the blob: base64 lines of 70 characters (no final newline).
  std::string save_blob(const Passphrase& passphrase);
  // Loads a blob from key text. False for a wrong passphrase;
  // KeyfileInvalidError naming `source` (the key file, or "(repokey)") for
  // text that is no blob and for a blob that the passphrase opens but whose
  // MAC fails (damaged data, not a wrong passphrase); Error for unsupported
  // versions or algorithms.
  bool load_blob(std::string_view key_text, const Passphrase& passphrase,
                 const std::string& source = "(repokey)");

  // Key generation from 100 bytes of key material (fresh random bytes when
  // absent): enc_key, enc_hmac_key, id_key, chunk_seed.
  void init_from_random_data(std::optional<std::string> data = std::nullopt);
  // For tests and recovery tools: set the material directly.
  void set_key_material(SecretBytes enc_key, SecretBytes enc_hmac_key, SecretBytes id_key, std::int32_t chunk_seed,
                        std::string repository_id);

 protected:
  friend class Decryptor;
  friend class Encryptor;
  explicit KeyBase(KeyRepository repo);
  // "(unknown)" or the hex id, for messages.
  static std::string id_text(const std::optional<std::string>& id);
  // Checks the type byte of an envelope; accepted(type) decides.
  virtual bool accepts_type(std::uint8_t type) const { return type == this->type(); }
  // The integrity message for a wrong type byte ("Invalid encryption
  // envelope" or "Invalid envelope").
  virtual std::string_view wrong_type_text() const { return "Invalid encryption envelope"; }
  // Decompresses (unless told not to) and checks the id.
  std::string finish_decrypt(const std::optional<std::string>& id, std::string_view payload, bool decompress) const;
  // What decrypt() does, touching nothing but `cipher` (the AES kinds' suite
  // to decrypt with; the other kinds get none). `check_id` false skips the
  // id check (the authenticated kinds' recovery workaround).
  virtual std::string open_envelope(AES256_CTR_BASE* cipher, const std::optional<std::string>& id,
                                    std::string_view data, bool decompress, bool check_id) const = 0;
  // open_envelope() of an envelope the caller gives up, which the kind may
  // use as its working space.
  virtual std::string open_owned_envelope(AES256_CTR_BASE* cipher, const std::optional<std::string>& id,
                                          std::string data, bool decompress, bool check_id) const {
    return open_envelope(cipher, id, data, decompress, check_id);
  }
  // The envelope of an already compressed `payload`, touching nothing but
  // `cipher` (the AES kinds' suite to encrypt with, counters from
  // `reservation`; the other kinds get none and use no counters).
  virtual std::string seal_envelope(AES256_CTR_BASE* cipher, std::string_view payload,
                                    const EncryptionReservation& reservation) const;
  // A fresh suite with the key's material for a decryptor or an encryptor
  // (the AES kinds), else none.
  virtual std::unique_ptr<AES256_CTR_BASE> thread_cipher() const { return nullptr; }
  // Whether decrypt() checks ids (false only under the authenticated kinds'
  // recovery workaround).
  virtual bool checks_ids() const { return true; }
  void set_logically_encrypted(bool v) { logically_encrypted_ = v; }

  KeyRepository repo_;
  Compressor compressor_;
  SecretBytes enc_key_;
  SecretBytes enc_hmac_key_;
  SecretBytes id_key_;
  std::int32_t chunk_seed_ = 0;
  std::string repository_id_;
  bool tam_required_ = true;
  bool logically_encrypted_ = false;
  std::optional<Passphrase> passphrase_;
  std::optional<std::string> target_;
};

class PlaintextKey : public KeyBase {
 public:
  static constexpr std::uint8_t TYPE = 2;
  explicit PlaintextKey(KeyRepository repo);
  std::uint8_t type() const override { return TYPE; }
  std::string_view name() const override { return "plaintext"; }
  std::string_view arg_name() const override { return "none"; }
  KeyBlobStorage storage() const override { return KeyBlobStorage::NO_STORAGE; }
  IdFunction id_function() const override { return IdFunction::SHA256; }
  std::string encrypt(std::string_view chunk) override;
  std::string decrypt(const std::optional<std::string>& id, std::string_view data, bool decompress = true) override;
  void init_ciphers(const std::optional<std::string>& manifest_data = std::nullopt) override;

 protected:
  std::string open_envelope(AES256_CTR_BASE* cipher, const std::optional<std::string>& id, std::string_view data,
                            bool decompress, bool check_id) const override;
};

// The encrypted kinds: AES-256-CTR with a MAC, counters reserved through
// the NonceManager before they are used.
class AESKeyBase : public KeyBase {
 public:
  static constexpr std::size_t PAYLOAD_OVERHEAD = 41;
  ~AESKeyBase() override;
  std::size_t payload_overhead() const override { return PAYLOAD_OVERHEAD; }
  std::string encrypt(std::string_view chunk) override;
  std::string decrypt(const std::optional<std::string>& id, std::string_view data, bool decompress = true) override;
  EncryptionReservation reserve_encryption(std::uint64_t size) override;
  void init_ciphers(const std::optional<std::string>& manifest_data = std::nullopt) override;
  // The suite's next unused counter (tests, diagnostics).
  std::uint64_t next_iv() const;

 protected:
  explicit AESKeyBase(KeyRepository repo);
  // Whether the kind uses the BLAKE2b MAC.
  virtual bool blake2_mac() const { return false; }
  std::string open_envelope(AES256_CTR_BASE* cipher, const std::optional<std::string>& id, std::string_view data,
                            bool decompress, bool check_id) const override;
  std::string open_owned_envelope(AES256_CTR_BASE* cipher, const std::optional<std::string>& id, std::string data,
                                  bool decompress, bool check_id) const override;
  std::string seal_envelope(AES256_CTR_BASE* cipher, std::string_view payload,
                            const EncryptionReservation& reservation) const override;
  std::unique_ptr<AES256_CTR_BASE> thread_cipher() const override;

  std::unique_ptr<AES256_CTR_BASE> cipher_;
  std::unique_ptr<NonceManager> nonce_manager_;
};

// Legacy kind: key material derived from the passphrase. Only opened (by
// `key migrate-to-repokey`), never created.
class PassphraseKey : public AESKeyBase {
 public:
  static constexpr std::uint8_t TYPE = 1;
  explicit PassphraseKey(KeyRepository repo);
  std::uint8_t type() const override { return TYPE; }
  std::string_view name() const override { return "passphrase"; }
  std::string_view arg_name() const override { return {}; }
  KeyBlobStorage storage() const override { return KeyBlobStorage::NO_STORAGE; }
  IdFunction id_function() const override { return IdFunction::HMAC_SHA256; }
  // Derives the key material from the passphrase (PBKDF2 over the
  // repository id).
  void init_from_passphrase(const Passphrase& passphrase);
  void change_passphrase(std::optional<Passphrase> passphrase = std::nullopt) override;
};

// Kinds whose blob is stored (key file or repository).
class KeyfileKeyBase : public AESKeyBase {
 public:
  bool can_change_passphrase() const override { return true; }
  void change_passphrase(std::optional<Passphrase> passphrase = std::nullopt) override;

 protected:
  using AESKeyBase::AESKeyBase;
};

class KeyfileKey : public KeyfileKeyBase {
 public:
  static constexpr std::uint8_t TYPE = 0;
  static constexpr std::string_view FILE_ID = "VORN_KEY";
  explicit KeyfileKey(KeyRepository repo);
  std::uint8_t type() const override { return TYPE; }
  std::string_view name() const override { return "key file"; }
  std::string_view arg_name() const override { return "keyfile"; }
  KeyBlobStorage storage() const override { return KeyBlobStorage::KEYFILE; }
  IdFunction id_function() const override { return IdFunction::HMAC_SHA256; }

  std::string find_key() override;
  std::string get_new_target() override;
  // VORN_KEY_FILE, else a key file of this repository in the keys
  // directory, else a free new name there.
  std::string get_existing_or_new_target();
  bool load(const std::string& target, const Passphrase& passphrase) override;
  void save(const std::string& target, const Passphrase& passphrase, bool create = false) override;
  std::optional<std::string> key_location_text() const override { return target_; }
  // Checks that `filename` is a key file of the repository with id `id`;
  // returns the file name. KeyfileInvalidError / KeyfileMismatchError.
  std::string sanity_check(const std::string& filename, const std::string& id) const;
};

class RepoKey : public KeyfileKeyBase {
 public:
  static constexpr std::uint8_t TYPE = 3;
  explicit RepoKey(KeyRepository repo);
  std::uint8_t type() const override { return TYPE; }
  std::string_view name() const override { return "repokey"; }
  std::string_view arg_name() const override { return "repokey"; }
  KeyBlobStorage storage() const override { return KeyBlobStorage::REPO; }
  IdFunction id_function() const override { return IdFunction::HMAC_SHA256; }

  std::string find_key() override;
  std::string get_new_target() override;
  bool load(const std::string& target, const Passphrase& passphrase) override;
  void save(const std::string& target, const Passphrase& passphrase, bool create = false) override;
  std::optional<std::string> key_location_text() const override { return repo_.location_text(); }

 protected:
  // Objects of the legacy passphrase kind (type 1) are accepted too.
  bool accepts_type(std::uint8_t t) const override { return t == type() || t == PassphraseKey::TYPE; }
};

class Blake2KeyfileKey : public KeyfileKey {
 public:
  static constexpr std::uint8_t TYPE = 4;
  using KeyfileKey::KeyfileKey;
  std::uint8_t type() const override { return TYPE; }
  std::string_view name() const override { return "key file BLAKE2b"; }
  std::string_view arg_name() const override { return "keyfile-blake2"; }
  IdFunction id_function() const override { return IdFunction::BLAKE2b_256; }

 protected:
  bool blake2_mac() const override { return true; }
};

class Blake2RepoKey : public RepoKey {
 public:
  static constexpr std::uint8_t TYPE = 5;
  using RepoKey::RepoKey;
  std::uint8_t type() const override { return TYPE; }
  std::string_view name() const override { return "repokey BLAKE2b"; }
  std::string_view arg_name() const override { return "repokey-blake2"; }
  IdFunction id_function() const override { return IdFunction::BLAKE2b_256; }

 protected:
  bool blake2_mac() const override { return true; }
};

// Plain envelopes with keyed ids; the blob is stored like a repokey.
class AuthenticatedKeyBase : public RepoKey {
 public:
  std::size_t payload_overhead() const override { return 1; }
  std::string encrypt(std::string_view chunk) override;
  std::string decrypt(const std::optional<std::string>& id, std::string_view data, bool decompress = true) override;
  // No counters: the envelope is not encrypted.
  EncryptionReservation reserve_encryption(std::uint64_t size) override;
  void init_ciphers(const std::optional<std::string>& manifest_data = std::nullopt) override;
  bool load(const std::string& target, const Passphrase& passphrase) override;
  void save(const std::string& target, const Passphrase& passphrase, bool create = false) override;

 protected:
  using RepoKey::RepoKey;
  bool accepts_type(std::uint8_t t) const override { return t == type(); }
  std::string_view wrong_type_text() const override { return "Invalid envelope"; }
  std::string open_envelope(AES256_CTR_BASE* cipher, const std::optional<std::string>& id, std::string_view data,
                            bool decompress, bool check_id) const override;
  // Nothing is deciphered: the payload is read where it is.
  std::string open_owned_envelope(AES256_CTR_BASE* cipher, const std::optional<std::string>& id, std::string data,
                                  bool decompress, bool check_id) const override {
    return open_envelope(cipher, id, data, decompress, check_id);
  }
  std::string seal_envelope(AES256_CTR_BASE* cipher, std::string_view payload,
                            const EncryptionReservation& reservation) const override;
  std::unique_ptr<AES256_CTR_BASE> thread_cipher() const override { return nullptr; }
  bool checks_ids() const override;
};

class AuthenticatedKey : public AuthenticatedKeyBase {
 public:
  static constexpr std::uint8_t TYPE = 7;
  explicit AuthenticatedKey(KeyRepository repo) : AuthenticatedKeyBase(std::move(repo)) {}
  std::uint8_t type() const override { return TYPE; }
  std::string_view name() const override { return "authenticated"; }
  std::string_view arg_name() const override { return "authenticated"; }
};

class Blake2AuthenticatedKey : public AuthenticatedKeyBase {
 public:
  static constexpr std::uint8_t TYPE = 6;
  explicit Blake2AuthenticatedKey(KeyRepository repo) : AuthenticatedKeyBase(std::move(repo)) {}
  std::uint8_t type() const override { return TYPE; }
  std::string_view name() const override { return "authenticated BLAKE2b"; }
  std::string_view arg_name() const override { return "authenticated-blake2"; }
  IdFunction id_function() const override { return IdFunction::BLAKE2b_256; }
};

// ---------------------------------------------------------------------------
// Kinds as a table
// ---------------------------------------------------------------------------

struct KeyKind {
  std::uint8_t type;
  std::string_view name;
  std::string_view arg_name;  // empty: not offered by init
  std::unique_ptr<KeyBase> (*make)(KeyRepository repo);
};
// In the order in which identify_key and key_creator search.
const std::vector<KeyKind>& available_key_types();

// The `init --encryption` choices, in table order.
std::vector<std::string> key_argument_names();

// The kind of the stored manifest object `manifest_data` (type 1 gives the
// repokey kind). UnsupportedPayloadError for an unknown type byte.
const KeyKind& identify_key(std::string_view manifest_data);

// Opens the key of an existing repository from its manifest object:
// finds the blob, obtains the passphrase (environment, then the empty one,
// then up to three prompts) and sets up the ciphers.
std::unique_ptr<KeyBase> key_factory(KeyRepository repo, std::string_view manifest_data);

// A new key for `init`, of the kind whose ARG_NAME is `encryption`
// ("Invalid encryption mode \"%s\"" otherwise): new passphrase, fresh
// material, ciphers from IV 0, blob saved (refusing to overwrite a key file).
std::unique_ptr<KeyBase> key_creator(KeyRepository repo, std::string_view encryption);

// Opens a legacy passphrase-kind repository from its manifest object
// (`key migrate-to-repokey`).
std::unique_ptr<PassphraseKey> open_passphrase_key(KeyRepository repo, std::string_view manifest_data);

}  // namespace vorn
