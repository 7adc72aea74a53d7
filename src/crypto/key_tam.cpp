// Metadata authentication (TAM): an HMAC-SHA512 over the packed manifest or
// archive metadata map, keyed by an HKDF of the repository key, so that a
// repository server can neither forge nor swap these objects unnoticed.
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/msgpack.h"
#include "helpers/workarounds.h"
#include "logger.h"

namespace vorn {

namespace {

const LoggerHandle logger = create_logger("vorn.crypto.key");

constexpr std::size_t TAM_HMAC_SIZE = 64;
constexpr std::size_t TAM_SALT_SIZE = 64;
constexpr std::string_view TAM_TYPE = "HKDF_HMAC_SHA512";
// Fixed HKDF info prefix (29 ASCII bytes), followed by the context name so
// that manifest and archive keys never coincide. Changing it invalidates
// every stored TAM.
constexpr std::string_view TAM_LABEL = "vorn-metadata-authentication-";
// Catches an edit that changes the length of the label. An edit that keeps the length would still
// compile and still invalidate stored TAMs.
static_assert(TAM_LABEL.size() == 29);

// Bytes as ASCII with every other byte replaced by U+FFFD.
std::string ascii_replace(std::string_view bytes) {
  // Works on bytes, not characters, so a two-byte UTF-8 letter becomes two replacement marks. The
  // three bytes appended are U+FFFD in UTF-8.
  std::string out;
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80)
      out += c;
    else
      out += "\xEF\xBF\xBD";
  }
  return out;
}

// The packed map `metadata` with a TAM map carrying `hmac`.
std::string pack_with_tam(const msgpack::Map& metadata, std::string_view salt, std::string_view hmac) {
  // Works on a copy, so the caller's map gets no TAM entry. The order of entries must be the same
  // on each call: pack_and_authenticate_metadata packs twice and needs results that differ in the
  // HMAC bytes alone.
  msgpack::Map copy = metadata;
  copy.make_stable();
  copy.set(msgpack::Value("tam"), msgpack::Value(msgpack::StableDict({
                                      {msgpack::Value("type"), msgpack::Value(TAM_TYPE)},
                                      {msgpack::Value("hmac"), msgpack::Value(std::string(hmac))},
                                      {msgpack::Value("salt"), msgpack::Value(std::string(salt))},
                                  })));
  return msgpack::packb(msgpack::Value(std::move(copy)));
}

// What verify hands back: the map without its "tam" entry, whether it counts as verified, and the
// salt. The salt is set only when an HMAC was computed and matched.
struct Verification {
  msgpack::Map map;
  bool verified = false;
  std::optional<std::string> salt;
};

enum class Context { Manifest, Archive };

// The common verification of manifests and archive metadata.
Verification verify(const KeyBase& key, std::string_view data, bool force_tam_not_required, Context context) {
  const bool manifest = context == Context::Manifest;
  // MessagePack never uses the byte 0xC1, so this marker cannot begin a valid manifest. It is
  // tested before unpacking, which would otherwise report the data as an invalid TAM.
  if (manifest && data.size() >= 4 && data.substr(0, 4) == std::string_view("\xC1\xC1\xC1\xC1", 4))
    throw UnsupportedManifestError();
  // Lifting the requirement excuses a TAM that is missing or of an unknown type. A TAM of the
  // known type is still checked, and a bad one is still an error.
  bool required = key.tam_required();
  if (force_tam_not_required && required) {
    if (manifest)
      logger.warning("Manifest authentication DISABLED.");
    else
      logger.debug("Archive authentication DISABLED.");
    required = false;
  }
  msgpack::Value unpacked;
  try {
    unpacked = msgpack::unpackb(data, msgpack::limited_unpack_options(manifest ? "manifest" : "archive"));
  } catch (const msgpack::UnpackException&) {
    // Bytes that are not even MessagePack cannot carry a valid TAM.
    if (manifest) throw TAMInvalid();
    throw ArchiveTAMInvalid();
  }
  if (!unpacked.is_map()) {
    if (manifest) throw TAMInvalid();
    throw ArchiveTAMInvalid();
  }
  Verification result;
  result.map = unpacked.as_map();
  // No real keys are loaded under this workaround, so there is nothing to compute an HMAC with.
  // The map is reported as verified without a check, and no salt is returned.
  if (workaround_enabled("authenticated_no_key")) {
    result.map.erase("tam");
    result.verified = true;
    return result;
  }
  const msgpack::Value* tam_value = result.map.find("tam");
  if (tam_value == nullptr) {
    if (required) {
      if (manifest) throw TAMRequiredError(key.repository().location_text());
      // The name serves the error message only. It comes from metadata that has not been
      // authenticated, hence the test for its type and the reduction to ASCII.
      const msgpack::Value* name = result.map.find("name");
      throw ArchiveTAMRequiredError(name && name->is_bytes() ? ascii_replace(name->as_bytes())
                                                             : std::string("<unknown>"));
    }
    logger.debug(manifest ? "Manifest TAM not found and not required" : "Archive TAM not found and not required");
    return result;
  }
  // Copied before the erase, because tam_value points into result.map and would dangle after it.
  const msgpack::Value tam = *tam_value;
  result.map.erase("tam");
  if (!tam.is_map()) {
    if (manifest) throw TAMInvalid();
    throw ArchiveTAMInvalid();
  }
  const msgpack::Map& tam_map = tam.as_map();
  const msgpack::Value* type = tam_map.find("type");
  const std::string type_text = type && type->is_bytes() ? ascii_replace(type->as_bytes()) : std::string("<none>");
  if (type_text != TAM_TYPE) {
    if (required) {
      throw TAMUnsupportedSuiteError(type_text);
    }
    logger.debug(manifest ? "Ignoring manifest TAM made with unsupported suite, since TAM is not required: %r"
                          : "Ignoring archive TAM made with unsupported suite, since TAM is not required: %r",
                 type_text);
    return result;
  }
  const msgpack::Value* hmac = tam_map.find("hmac");
  const msgpack::Value* salt = tam_map.find("salt");
  if (!hmac || !salt || !hmac->is_bytes() || !salt->is_bytes()) {
    if (manifest) throw TAMInvalid();
    throw ArchiveTAMInvalid();
  }
  const std::string& hmac_bytes = hmac->as_bytes();
  // The MAC was computed over the packing with 64 zero bytes in its place.
  std::string copy(data);
  bool ok = false;
  // The size test has to come before the search. It keeps the fill inside the buffer, and it
  // rejects an empty value, which find would locate at offset 0.
  if (hmac_bytes.size() == TAM_HMAC_SIZE) {
    const std::size_t at = copy.find(hmac_bytes);
    if (at != std::string::npos) {
      // The received bytes are changed in place and not packed again, so the result does not
      // depend on how this side would order or encode the map. With the HMAC at offset 100, bytes
      // 100 to 163 are zeroed.
      std::fill(copy.begin() + static_cast<std::ptrdiff_t>(at),
                copy.begin() + static_cast<std::ptrdiff_t>(at + TAM_HMAC_SIZE), '\0');
      // The context goes into the key derivation, so archive metadata presented as a manifest
      // fails even with an otherwise correct HMAC.
      const SecretBytes tam_key = key.tam_key(salt->as_bytes(), manifest ? "manifest" : "archive");
      ok = constant_time_equal(hmac_sha512(tam_key.view(), copy), hmac_bytes);
    }
  }
  if (!ok) {
    if (manifest) throw TAMInvalid();
    // Applies to archives only. The map is returned with verified still false and without a salt,
    // so the caller can tell it from a checked one.
    if (workaround_enabled("ignore_invalid_archive_tam")) {
      logger.debug("ignoring invalid archive TAM due to VORN_WORKAROUNDS");
      return result;
    }
    throw ArchiveTAMInvalid();
  }
  logger.debug(manifest ? "TAM-verified manifest" : "TAM-verified archive");
  result.verified = true;
  result.salt = salt->as_bytes();
  return result;
}

}  // namespace

SecretBytes KeyBase::tam_key(std::string_view salt, std::string_view context) const {
  // PassphraseKey also has no storage, but it does have key material derived from the passphrase,
  // so it is sent through the HKDF below.
  if (storage() == KeyBlobStorage::NO_STORAGE && type() != PassphraseKey::TYPE) {
    // No key material: the "TAM" of the plaintext kind is a checksum.
    return SecretBytes(std::string(salt) + std::string(context));
  }
  // The order of the three keys is part of the derivation. Changing it gives another key, and
  // existing TAMs no longer verify.
  std::string ikm = id_key_.str() + enc_key_.str() + enc_hmac_key_.str();
  SecretBytes out = hkdf_hmac_sha512(ikm, salt, std::string(TAM_LABEL) + std::string(context), 64);
  std::fill(ikm.begin(), ikm.end(), '\0');
  return out;
}

// Packs the metadata with a zeroed HMAC field, computes the HMAC over that, then packs again with
// the real value. Both fields have 64 bytes, so all other bytes keep their place and verify can
// restore the first form by zeroing.
std::string KeyBase::pack_and_authenticate_metadata(const msgpack::Map& metadata, std::string_view context,
                                                    std::optional<std::string> salt) const {
  // A salt given by the caller is used as it is, which makes the result repeatable for the same
  // key and metadata; otherwise each call draws a new one.
  if (!salt) salt = random_bytes(TAM_SALT_SIZE);
  const std::string zeros(TAM_HMAC_SIZE, '\0');
  const std::string packed = pack_with_tam(metadata, *salt, zeros);
  const SecretBytes key = tam_key(*salt, context);
  const std::string hmac = hmac_sha512(key.view(), packed);
  return pack_with_tam(metadata, *salt, hmac);
}

// The flag has to be looked at as well as the map: when a TAM is not required, a manifest without
// one is returned normally with false.
std::pair<msgpack::Map, bool> KeyBase::unpack_and_verify_manifest(std::string_view data,
                                                                  bool force_tam_not_required) const {
  Verification v = verify(*this, data, force_tam_not_required, Context::Manifest);
  return {std::move(v.map), v.verified};
}

std::tuple<msgpack::Map, bool, std::optional<std::string>> KeyBase::unpack_and_verify_archive(
    std::string_view data, bool force_tam_not_required) const {
  Verification v = verify(*this, data, force_tam_not_required, Context::Archive);
  if (workaround_enabled("authenticated_no_key")) v.salt.reset();
  return {std::move(v.map), v.verified, std::move(v.salt)};
}

}  // namespace vorn
