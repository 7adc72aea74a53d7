// Export and import of a repository's key blob.
//
// The encrypted key blob is the one thing without which a repository's data
// cannot be read, so users keep a copy elsewhere. KeyManager exports it in
// three forms and imports it back where the repository's key kind keeps it.
// Neither direction needs the passphrase: the blob stays encrypted.
//
// Forms:
//  - key-file text: "VORN_KEY <repository id in hex>\n", the blob text (base64
//    lines of 70 characters), a final newline unless the blob ends with one.
//    It is a key file as such and can be used as one.
//  - paper key: the binary blob in lines of 18 bytes of hex, each with a
//    checksum of its own, behind an id line that names the number of lines,
//    the start of the repository id and a checksum of the whole blob, so
//    that a typed-in copy is checked line by line (paperkey_text()).
//  - HTML page: the template "paperkey.html" (a data file) with the key-file
//    text inserted before every "</textarea>" and a QR code of the same
//    text in place of every QR_MARKER (render_key_page()).
//
// Import of key-file text writes a key file through SaveFile (atomic: a
// crash leaves the old key file or the new one, never a mix), or stores the
// blob in the repository configuration (itself replaced atomically). Every
// check of an import happens before anything is written: a refused or
// aborted import changes nothing.
//
// The repository is used without its lock and without loading the manifest
// through the command frame; it must outlive the manager.
#pragma once

#include <cstdio>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/key.h"
#include "helpers/parseformat/location.h"

namespace vorn {

class RepositoryInterface;

// Where render_key_page() puts the QR code of the key.
inline constexpr std::string_view QR_MARKER = "<!-- vorn:qrcode -->";

// Bytes of the binary blob per paper-key data line.
inline constexpr std::size_t PAPERKEY_LINE_BYTES = 18;

// The paper-key text (every line ended by a newline) of the binary blob
// `blob` of the repository whose binary id is `repository_id`.
std::string paperkey_text(std::string_view blob, std::string_view repository_id);

// The checksum of paper-key data line `number` (from 1) holding `data`: the
// first 2 hex digits of SHA-256 over the number as 2 bytes big-endian and
// the bytes.
std::string paperkey_line_checksum(unsigned number, std::string_view data);

// An SVG image (inline markup, no script, no external reference) of a QR
// code of `text` in byte mode, error correction level M (L when the text
// does not fit M), with the standard quiet zone. std::length_error when the
// text does not fit a QR code at all.
std::string qr_svg(std::string_view text);

// The HTML export of `keyfile_text` into the template `page`: the text,
// HTML-escaped, before every "</textarea>", and qr_svg(keyfile_text) in
// place of every QR_MARKER.
std::string render_key_page(std::string_view page, std::string_view keyfile_text);

class KeyManager {
 public:
  // Reads the manifest object to learn the key kind. NoManifestError when
  // the repository has none, UnencryptedRepo for kinds without a key blob
  // (plaintext, legacy passphrase), UnsupportedPayloadError for an unknown
  // kind.
  KeyManager(RepositoryInterface& repository, Location location);

  KeyBlobStorage storage() const { return storage_; }
  // The blob text (after load_keyblob(), or what an import stored).
  const std::optional<std::string>& keyblob() const { return keyblob_; }

  // Key-file kinds: the key file (VORN_KEY_FILE or the keys directory, as
  // when the key is opened), everything after its first line. Repokey
  // kinds: the key text of the repository configuration
  // (RepoKeyNotFoundError when there is none).
  void load_keyblob();
  // Key-file kinds: store_keyfile() into VORN_KEY_FILE, else the key file of
  // this repository in the keys directory, else a new name there. Repokey
  // kinds: save_key() of the repository.
  void store_keyblob();
  // The key-file text of the loaded blob.
  std::string get_keyfile_data() const;
  // Replaces `target` atomically with get_keyfile_data().
  void store_keyfile(const std::string& target);

  // The exports write to `path`, "-" meaning standard output; a path that is
  // a directory is a CommandError. Write failures throw (never a silently
  // truncated export). export_qr(): Error when the template cannot be found
  // or the key does not fit a QR code.
  void export_(const std::string& path);
  void export_qr(const std::string& path);
  void export_paperkey(const std::string& path);

  // Imports key-file text from `path` ("-": standard input). The first line
  // must be this repository's (NotAVornKeyFile when the input does not
  // even begin with "VORN_KEY", else RepoIdMismatch); the rest must be
  // base64 text (NotAVornKeyFile otherwise). Then store_keyblob().
  void import_keyfile(const std::string& path);
  // Interactive import of a paper key: questions go to `out`, answers come
  // from `in`, line by line. Returns true when a key was stored, false when
  // the user aborted (or the input ended), in which case nothing changed.
  // RepoIdMismatch for a paper key of another repository.
  bool import_paperkey(std::istream& in, std::FILE* out);

 private:
  RepositoryInterface& repository_;
  Location location_;
  KeyBlobStorage storage_ = KeyBlobStorage::NO_STORAGE;
  std::optional<std::string> keyblob_;

  KeyRepository key_repository() const;
  // The binary blob of the loaded blob text.
  std::string binary_blob() const;
};

}  // namespace vorn
