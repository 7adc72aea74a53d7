// Key blobs and where they are kept: key files in the keys directory (or
// VORN_KEY_FILE) and the repokey in the repository configuration; opening
// the key of an existing repository and creating one for a new repository.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "constants.h"
#include "crypto/key.h"
#include "helpers/base64.h"
#include "helpers/errors.h"
#include "helpers/fs.h"
#include "helpers/msgpack.h"
#include "helpers/text.h"
#include "helpers/workarounds.h"
#include "item.h"
#include "logger.h"
#include "platform/durable.h"
#include "repository/interface.h"

namespace vorn {

namespace {

const LoggerHandle logger = create_logger("vorn.crypto.key");

// Characters per line of stored key text. save_blob wraps at this width, and both readers accept
// other widths because key file lines are joined before decoding.
constexpr std::size_t KEY_TEXT_LINE = 70;
// Least number of decoded bytes that is tried as a blob. sanity_check uses it to skip a file
// early, and load_blob applies it again for text that did not come through sanity_check, such as a
// repokey.
constexpr std::size_t MIN_BLOB_SIZE = 20;

// A variable that is set but empty counts as unset, so an empty VORN_KEY_FILE leads to the keys
// directory and not to a path with no name.
std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// A relative path is resolved against the working directory at the time of the call. The result
// may be kept in target_ and written to later, so it must not depend on a chdir in between.
std::string make_absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return normpath_lexical(path);
  // With a null buffer getcwd allocates the result itself, which is why it is copied into a string
  // and then released with free.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) throw_errno(errno, "getcwd");
  std::string base(cwd);
  std::free(cwd);
  return normpath_lexical(path_join(base, path));
}

// Uses lstat, so a symbolic link whose target is gone still counts as existing and get_new_target
// does not choose its name.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Uses stat and so follows symbolic links: a link to a key file is accepted, while directories,
// pipes and dangling links are not.
bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The whole file; SystemError when it cannot be read.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream does not promise to set errno, so EIO stands in when it is zero.
  if (!in) throw_errno(errno ? errno : EIO, path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw_errno(EIO, path);
  return ss.str();
}

std::string rstrip(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r' || s[end - 1] == '\n' ||
                     s[end - 1] == '\v' || s[end - 1] == '\f'))
    --end;
  return std::string(s.substr(0, end));
}

// A final newline does not produce an empty last line: "a\nb\n" gives "a" and "b", and "a\n\nb"
// gives three entries. Empty text gives no lines, so callers must check the size before they use
// lines[0]. A '\r' stays at the end of its line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Concatenates without a separator, which removes the line breaks of the base64 text. A `from`
// past the end gives an empty string.
std::string join(const std::vector<std::string>& lines, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) out += lines[i];
  return out;
}

// Encrypts a packed key record under the passphrase: a new salt every time.
std::string encrypt_key_file(std::string_view data, const Passphrase& passphrase) {
  const std::string salt = random_bytes(32);
  const SecretBytes key = passphrase.kdf(salt, PBKDF2_ITERATIONS, 32);
  EncryptedKey enc;
  enc.set_version(1);
  enc.set_salt(salt);
  enc.set_iterations(PBKDF2_ITERATIONS);
  enc.set_algorithm("sha256");
  // The MAC is taken over the plain record with the same derived key that encrypts it.
  // decrypt_key_file therefore has to decipher first, and tells a wrong passphrase only by
  // comparing this value.
  enc.set_hash(hmac_sha256(key.view(), data));
  enc.set_data(AES(key.view(), std::string(16, '\0')).encrypt(data));
  return msgpack::packb(msgpack::Value(enc.as_dict()));
}

}  // namespace

// ---------------------------------------------------------------------------
// Blob
// ---------------------------------------------------------------------------

// Whether deciphered blob data are a packed key record, intact or not. The
// record names its fields; data deciphered under a wrong passphrase are
// noise that holds none of these names, while damage to stored bytes (CTR
// mode changes exactly the bytes hit) can spoil at most a few of them.
bool names_key_record_fields(std::string_view plain) {
  // None of the six names is contained in another, so each one counts for itself. A record from
  // save_blob scores 6 when intact and still reaches the limit of 3 after damage to three of its
  // names.
  int found = 0;
  for (std::string_view field : {"repository_id", "enc_hmac_key", "enc_key", "id_key", "chunk_seed", "version"})
    if (plain.find(field) != std::string_view::npos) ++found;
  return found >= 3;
}

// The packed key record, or absent for a wrong passphrase. Throws
// KeyfileInvalidError naming `source` for data that are no encrypted key
// record or that are damaged (the passphrase opens them but their MAC
// fails), Error for unsupported versions and algorithms.
static std::optional<std::string> decrypt_key_file(std::string_view data, const Passphrase& passphrase,
                                                   const KeyRepository& repo, const std::string& source) {
  EncryptedKey enc;
  std::string salt, hash, ciphertext;
  std::int64_t iterations = 0;
  try {
    msgpack::Value v = msgpack::unpackb(data, msgpack::limited_unpack_options("key"));
    if (!v.is_map()) throw KeyfileInvalidError(repo.location_text(), source);
    enc = EncryptedKey(v.as_map());
    // All six fields are checked before an accessor reads them, so an incomplete record is
    // reported as an invalid key and not as an unsupported version.
    if (!enc.contains("version") || !enc.contains("algorithm") || !enc.contains("salt") ||
        !enc.contains("iterations") || !enc.contains("hash") || !enc.contains("data"))
      throw KeyfileInvalidError(repo.location_text(), source);
    if (enc.version() != 1)
      throw Error(pformat("encrypted key version %d is not supported by this vorn version.", enc.version()));
    if (enc.algorithm() != "sha256")
      throw Error(pformat("encrypted key algorithm '%s' is not supported by this vorn version.",
                          safe_decode(enc.algorithm())));
    // The values are copied out so that key derivation and deciphering run after the try block. An
    // exception from those steps is then not reported as an invalid key file.
    salt = enc.salt();
    hash = enc.hash();
    ciphertext = enc.data();
    iterations = enc.iterations();
  } catch (const Error&) {
    // Passed on unchanged, so that the messages about an unsupported version or algorithm are not
    // replaced by the general handler below.
    throw;
  } catch (const std::exception&) {
    throw KeyfileInvalidError(repo.location_text(), source);
  }
  // A MAC of another length verifies under no passphrase.
  if (iterations < 1 || hash.size() != 32) throw KeyfileInvalidError(repo.location_text(), source);
  const SecretBytes key = passphrase.kdf(salt, static_cast<std::uint64_t>(iterations), 32);
  std::string plain = AES(key.view(), std::string(16, '\0')).decrypt(ciphertext);
  // A mismatch has two meanings that callers treat differently. Noise gives an absent result,
  // which lets open_stored_key ask again; a recognisable record means the passphrase was right and
  // the bytes are damaged, so the exception ends the prompting.
  if (!constant_time_equal(hmac_sha256(key.view(), plain), hash)) {
    const bool damaged = names_key_record_fields(plain);
    std::fill(plain.begin(), plain.end(), '\0');
    if (damaged) throw KeyfileInvalidError(repo.location_text(), source);
    return std::nullopt;
  }
  return plain;
}

// Packs the key material, encrypts it and returns base64 text. Nothing in the key object changes,
// and since each call uses a new salt, saving the same key twice gives different text.
std::string KeyBase::save_blob(const Passphrase& passphrase) {
  Key record;
  record.set_version(1);
  record.set_repository_id(repository_id_);
  record.set_enc_key(enc_key_.str());
  record.set_enc_hmac_key(enc_hmac_key_.str());
  record.set_id_key(id_key_.str());
  record.set_chunk_seed(chunk_seed_);
  record.set_tam_required(tam_required_);
  std::string packed = msgpack::packb(msgpack::Value(record.as_dict()));
  const std::string text = base64_encode(encrypt_key_file(packed, passphrase));
  std::fill(packed.begin(), packed.end(), '\0');
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += KEY_TEXT_LINE) {
    // The break goes in front of every line but the first, so the text has no newline at its end.
    // 152 characters become lines of 70, 70 and 12; KeyfileKey::save adds the final newline
    // itself.
    if (i) out += '\n';
    out += text.substr(i, KEY_TEXT_LINE);
  }
  return out;
}

// Returns false only for a wrong passphrase; text that is no valid record throws. The members are
// assigned after every check has passed, so a failed call leaves the key as it was and the caller
// can try another passphrase on the same object.
bool KeyBase::load_blob(std::string_view key_text, const Passphrase& passphrase, const std::string& source) {
  auto blob = base64_decode(key_text);
  if (!blob || blob->size() < MIN_BLOB_SIZE) throw KeyfileInvalidError(repo_.location_text(), source);
  auto plain = decrypt_key_file(*blob, passphrase, repo_, source);
  if (!plain) return false;
  Key record;
  try {
    msgpack::Value v = msgpack::unpackb(*plain, msgpack::limited_unpack_options("key"));
    std::fill(plain->begin(), plain->end(), '\0');
    if (!v.is_map()) throw KeyfileInvalidError(repo_.location_text(), source);
    record = Key(v.as_map());
  } catch (const KeyfileInvalidError&) {
    throw;
  } catch (const std::exception&) {
    throw KeyfileInvalidError(repo_.location_text(), source);
  }
  if (!record.contains("version")) throw KeyfileInvalidError(repo_.location_text(), source);
  if (record.version() != 1)
    throw Error(pformat("key version %d is not supported by this vorn version.", record.version()));
  for (const char* field : {"repository_id", "enc_key", "enc_hmac_key", "id_key", "chunk_seed"})
    if (!record.contains(field)) throw KeyfileInvalidError(repo_.location_text(), source);
  // The blob's MAC proves it was written with this passphrase; the sizes
  // are checked anyway so that a malformed record cannot reach the ciphers.
  const bool blake2 = id_function() == IdFunction::BLAKE2b_256;
  // The id key must have exactly this size, while enc_hmac_key may also have 32 bytes. With
  // BLAKE2b that allows 128 or 32 bytes for enc_hmac_key but only 128 for id_key; with the other
  // id function both must have 32.
  const std::size_t mac_size = blake2 ? 128 : 32;
  if (record.repository_id().size() != 32 || record.enc_key().size() != 32 || record.id_key().size() != mac_size ||
      (record.enc_hmac_key().size() != mac_size && record.enc_hmac_key().size() != 32))
    throw KeyfileInvalidError(repo_.location_text(), source);
  repository_id_ = record.repository_id();
  enc_key_ = SecretBytes(record.enc_key());
  enc_hmac_key_ = SecretBytes(record.enc_hmac_key());
  id_key_ = SecretBytes(record.id_key());
  chunk_seed_ = static_cast<std::int32_t>(record.chunk_seed());
  // A record without this field takes the setting from the namespace function, looked up by
  // repository id. repository_id_ must therefore be assigned before this line.
  tam_required_ = record.contains("tam_required") ? record.tam_required() : vorn::tam_required(repository_id_);
  return true;
}

// ---------------------------------------------------------------------------
// Storage defaults (kinds without a blob)
// ---------------------------------------------------------------------------

std::string KeyBase::find_key() { throw std::logic_error(std::string(name()) + " keys have no key storage"); }
// Kinds without a blob keep these throwing defaults. key_factory and key_creator check storage()
// for NO_STORAGE first and so do not get here for such kinds; a kind that reports another storage
// has to override them.
std::string KeyBase::get_new_target() { throw std::logic_error(std::string(name()) + " keys have no key storage"); }
bool KeyBase::load(const std::string&, const Passphrase&) {
  throw std::logic_error(std::string(name()) + " keys have no key storage");
}
void KeyBase::save(const std::string&, const Passphrase&, bool) {
  throw std::logic_error(std::string(name()) + " keys have no key storage");
}
void KeyBase::change_passphrase(std::optional<Passphrase>) {
  throw std::logic_error(std::string(name()) + " keys have no passphrase");
}

// Encrypts the unchanged key material under another passphrase and writes it to the place the key
// was last loaded from or saved to. Without an argument the user is asked for the new passphrase.
void KeyfileKeyBase::change_passphrase(std::optional<Passphrase> passphrase) {
  if (!passphrase) passphrase = Passphrase::new_passphrase(true);
  if (!target_) throw std::logic_error("the key has no target to save to");
  save(*target_, *passphrase);
  // Replaced only after save has returned, so that after a failed save the object still remembers
  // the previous passphrase.
  passphrase_ = std::move(passphrase);
}

// ---------------------------------------------------------------------------
// Key files
// ---------------------------------------------------------------------------

std::string KeyfileKey::sanity_check(const std::string& filename, const std::string& id) const {
  const std::string location = repo_.location_text();
  const std::string content = read_file(filename);
  const std::string file_id = std::string(FILE_ID) + " ";
  // The header is the file id, one space and the repository id in hex. This prefix check also
  // guarantees that the offset used in the next comparison lies within the content; beyond the
  // end, compare would throw std::out_of_range.
  if (content.compare(0, file_id.size(), file_id) != 0) throw KeyfileInvalidError(location, filename);
  const std::string hex = bin_to_hex(id);
  // A well-formed header with another id gets its own exception, which tells a key of another
  // repository from a file that is no key at all.
  if (content.compare(file_id.size(), hex.size(), hex) != 0) throw KeyfileMismatchError(location, filename);
  const std::vector<std::string> lines = split_lines(content);
  if (lines.size() < 2) {
    logger.warning("vorn key sanity check: expected 2+ lines total. [%s]", filename);
    throw KeyfileInvalidError(location, filename);
  }
  // The comparison above only looks at the beginning of the id, so a line with 65 hex digits would
  // pass it. The limit allows the 64 digits of a 32-byte id, and stripping keeps a trailing '\r'
  // or blank from counting.
  if (rstrip(lines[0]).size() > FILE_ID.size() + 1 + 64) {
    logger.warning("vorn key sanity check: key line 1 seems too long. [%s]", filename);
    throw KeyfileInvalidError(location, filename);
  }
  auto blob = base64_decode(join(lines, 1));
  if (!blob) {
    logger.warning("vorn key sanity check: key line 2+ does not look like base64. [%s]", filename);
    throw KeyfileInvalidError(location, filename);
  }
  if (blob->size() < MIN_BLOB_SIZE) {
    logger.warning("vorn key sanity check: binary encrypted key data from key line 2+ suspiciously short. [%s]",
                   filename);
    throw KeyfileInvalidError(location, filename);
  }
  return filename;
}

std::string KeyfileKey::find_key() {
  // The id of the opened repository takes precedence; the id held by the key serves when there is
  // no repository object.
  const std::string id = repo_.repository != nullptr ? repo_.repository->id() : repository_id_;
  // A file named by the environment is the only candidate. Its errors reach the caller, whereas
  // the same errors during the directory search just move on to the next file.
  if (auto file = env_nonempty("VORN_KEY_FILE")) return sanity_check(make_absolute(*file), id);
  const std::string keys_dir = get_keys_dir();
  DIR* dir = ::opendir(keys_dir.c_str());
  // A directory that cannot be opened is treated like one without a matching key and ends in
  // KeyfileNotFoundError.
  if (dir != nullptr) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // Runs after the directory is closed, so an exception from a check cannot leave the handle
    // open. Files are tried in the order readdir gave them, and the first match wins.
    for (const auto& name : names) {
      const std::string path = path_join(keys_dir, name);
      if (!is_regular_file(path)) continue;
      try {
        return sanity_check(path, id);
      } catch (const KeyfileInvalidError&) {
      } catch (const KeyfileMismatchError&) {
      } catch (const OsError&) {
        // An unreadable foreign file is not ours either.
      }
    }
  }
  throw KeyfileNotFoundError(repo_.location_text(), keys_dir);
}

std::string KeyfileKey::get_new_target() {
  if (auto file = env_nonempty("VORN_KEY_FILE")) return make_absolute(*file);
  const std::string base = path_join(get_keys_dir(), repo_.location.to_key_filename());
  std::string path = base;
  // Numbering starts at 2: if "repo" and "repo.2" are taken, the result is "repo.3". Nothing is
  // created here, so the name is not reserved until save writes the file.
  for (int i = 2; exists(path); ++i) path = base + "." + std::to_string(i);
  return path;
}

std::string KeyfileKey::get_existing_or_new_target() {
  // Returned without a check, so the file need not exist yet. find_key would read it and fail if
  // it were missing.
  if (auto file = env_nonempty("VORN_KEY_FILE")) return make_absolute(*file);
  try {
    // Only a key that was not found leads to a new name; other errors from the search reach the
    // caller.
    return find_key();
  } catch (const KeyfileNotFoundError&) {
    return get_new_target();
  }
}

bool KeyfileKey::load(const std::string& target, const Passphrase& passphrase) {
  const std::vector<std::string> lines = split_lines(read_file(target));
  if (!load_blob(join(lines, 1), passphrase, target)) return false;
  target_ = target;
  return true;
}

void KeyfileKey::save(const std::string& target, const Passphrase& passphrase, bool create) {
  // get_new_target avoids names in use in the keys directory, but it returns a VORN_KEY_FILE path
  // as it is. This check keeps a new key from replacing an existing file there. A passphrase
  // change has to overwrite its file and so must not pass create.
  if (create && is_regular_file(target))
    throw Error(pformat("Aborting because key in \"%s\" already exists.", target));
  // The complete text is built before the target is opened, so a failure while deriving or
  // encrypting does not touch the existing file. The first line has the form that sanity_check
  // expects.
  const std::string text = std::string(FILE_ID) + " " + bin_to_hex(repository_id_) + "\n" + save_blob(passphrase) + "\n";
  platform::SaveFile file(target);
  file.write(text);
  file.commit();
  target_ = target;
}

// ---------------------------------------------------------------------------
// Repokeys
// ---------------------------------------------------------------------------

namespace {

// A stored key that consists only of whitespace counts as no key.
bool blank(std::string_view s) { return rstrip(s).find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

std::string RepoKey::find_key() {
  if (repo_.repository == nullptr || blank(repo_.repository->load_key()))
    throw RepoKeyNotFoundError(repo_.location_text());
  // The location serves as the target and appears in the passphrase prompt. The key text itself is
  // fetched through the repository object, not through this string.
  return repo_.location_text();
}

std::string RepoKey::get_new_target() { return repo_.location_text(); }

bool RepoKey::load(const std::string& target, const Passphrase& passphrase) {
  const std::string text = repo_.repository != nullptr ? repo_.repository->load_key() : std::string();
  if (blank(text)) throw RepoKeyNotFoundError(repo_.location_text());
  if (!load_blob(text, passphrase)) return false;
  target_ = target;
  // The blob lies in the repository itself, so with an empty passphrase whoever can read the
  // repository can also open its key. Such a key is not counted as encryption.
  logically_encrypted_ = !passphrase.empty();
  return true;
}

// The create flag has no effect for a repokey. As in load, logically_encrypted_ follows the
// passphrase, so changing to an empty one clears it.
void RepoKey::save(const std::string& target, const Passphrase& passphrase, bool) {
  if (repo_.repository == nullptr) throw std::logic_error("a repokey needs its repository to be saved");
  repo_.repository->save_key(save_blob(passphrase));
  target_ = target;
  logically_encrypted_ = !passphrase.empty();
}

bool AuthenticatedKeyBase::load(const std::string& target, const Passphrase& passphrase) {
  if (workaround_enabled("authenticated_no_key")) {
    // Recovery without the key: the blob must exist, its content is not
    // used (ids are not checked under this workaround).
    find_key();
    enc_key_ = SecretBytes(std::string(32, '\0'));
    enc_hmac_key_ = SecretBytes(std::string(32, '\0'));
    id_key_ = SecretBytes(std::string(32, '\0'));
    chunk_seed_ = 0;
    tam_required_ = false;
    if (repo_.repository != nullptr) repository_id_ = repo_.repository->id();
    target_ = target;
    logically_encrypted_ = false;
    return true;
  }
  const bool ok = RepoKey::load(target, passphrase);
  // Must come after RepoKey::load, which sets the flag to true for a passphrase that is not empty.
  logically_encrypted_ = false;
  return ok;
}

void AuthenticatedKeyBase::save(const std::string& target, const Passphrase& passphrase, bool create) {
  RepoKey::save(target, passphrase, create);
  logically_encrypted_ = false;
}

// ---------------------------------------------------------------------------
// Opening and creating
// ---------------------------------------------------------------------------

namespace {

// Opens a blob-carrying key: environment passphrase (wrong → PassphraseWrong),
// else the empty passphrase silently, else up to three prompts.
void open_stored_key(KeyBase& key, std::string_view manifest_data) {
  // Comes first so that a missing key is reported before the user is asked for a passphrase.
  const std::string target = key.find_key();
  const std::string prompt = pformat("Enter passphrase for key %s: ", target);
  std::optional<Passphrase> passphrase = Passphrase::env_passphrase();
  if (passphrase) {
    // A wrong passphrase from the environment ends the attempt at once, with no fallback to a
    // prompt.
    if (!key.load(target, *passphrase)) throw PassphraseWrong();
  } else {
    Passphrase empty{std::string()};
    if (key.load(target, empty)) {
      passphrase = std::move(empty);
    } else {
      // Only a false result from load uses up an attempt. A damaged or malformed blob throws out
      // of the loop, as no other passphrase would help.
      for (int attempt = 0; attempt < 3 && !passphrase; ++attempt) {
        Passphrase answer = Passphrase::getpass(prompt);
        if (key.load(target, answer)) passphrase = std::move(answer);
      }
      if (!passphrase) throw PasswordRetriesExceeded();
    }
  }
  // Needs the key material that a successful load has put into the key, so it cannot run earlier.
  key.init_ciphers(std::string(manifest_data));
  key.remember_passphrase(std::move(*passphrase));
}

}  // namespace

std::unique_ptr<KeyBase> key_factory(KeyRepository repo, std::string_view manifest_data) {
  // The kind of key is determined from the manifest data alone, so the caller does not name an
  // encryption mode for an existing repository.
  const KeyKind& kind = identify_key(manifest_data);
  std::unique_ptr<KeyBase> key = kind.make(std::move(repo));
  if (key->storage() == KeyBlobStorage::NO_STORAGE) {
    key->init_ciphers(std::string(manifest_data));
  } else {
    open_stored_key(*key, manifest_data);
  }
  return key;
}

std::unique_ptr<KeyBase> key_creator(KeyRepository repo, std::string_view encryption) {
  const KeyKind* kind = nullptr;
  for (const auto& k : available_key_types())
    if (!k.arg_name.empty() && k.arg_name == encryption) {
      kind = &k;
      break;
    }
  if (kind == nullptr) throw Error(pformat("Invalid encryption mode \"%s\"", std::string(encryption)));
  // Passed as a copy, not moved as in key_factory, because repo is still used below for the id and
  // the message.
  std::unique_ptr<KeyBase> key = kind->make(repo);
  if (key->storage() == KeyBlobStorage::NO_STORAGE) {
    key->init_ciphers();
    logger.info("Encryption NOT enabled.\nUse the \"--encryption=repokey|keyfile\" to enable encryption.");
    return key;
  }
  Passphrase passphrase = Passphrase::new_passphrase(true);
  if (repo.repository == nullptr) throw std::logic_error("a new key needs its repository");
  key->init_from_random_data();
  // The id and the TAM setting must be in place before save, since save_blob writes both into the
  // record and a key file also carries the id in its header.
  key->set_repository_id(repo.repository->id());
  key->set_tam_required(true);
  key->init_ciphers();
  const std::string target = key->get_new_target();
  key->save(target, passphrase, true);
  const std::string shown = key->storage() == KeyBlobStorage::KEYFILE ? target : repo.repr();
  logger.info("Key in \"%s\" created.", shown);
  logger.info("Keep this key safe. Your data will be inaccessible without it.");
  // The passphrase is moved away here, so this has to follow save, which still needs it.
  key->remember_passphrase(std::move(passphrase));
  return key;
}

std::unique_ptr<PassphraseKey> open_passphrase_key(KeyRepository repo, std::string_view manifest_data) {
  auto key = std::make_unique<PassphraseKey>(repo);
  const std::string prompt = pformat("Enter passphrase for %s: ", repo.location_text());
  std::optional<Passphrase> passphrase = Passphrase::env_passphrase();
  if (!passphrase) passphrase = Passphrase::getpass(prompt);
  // There is no stored blob whose MAC could confirm the passphrase, so the keys are derived from
  // it and tried on the manifest. Two passphrases are tried at most: the first from the
  // environment or a prompt, and after an IntegrityError one more from a prompt. A second failure
  // throws, and other exceptions leave the loop at once.
  for (int attempt = 0;; ++attempt) {
    key->init_from_passphrase(*passphrase);
    key->init_ciphers(std::string(manifest_data));
    try {
      key->decrypt(std::nullopt, manifest_data);
      break;
    } catch (const IntegrityError&) {
      if (attempt >= 1) throw PasswordRetriesExceeded();
      passphrase = Passphrase::getpass(prompt);
    }
  }
  // The trial decryption has already used the ciphers, so they are set up again before the key is
  // handed out.
  key->init_ciphers(std::string(manifest_data));
  key->remember_passphrase(std::move(*passphrase));
  return key;
}

}  // namespace vorn
