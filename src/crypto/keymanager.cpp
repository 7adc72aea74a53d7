/*
 * Moves a repository's encrypted key blob between the place its key kind keeps it and the forms a
 * user can store elsewhere. The constructor reads the manifest object to settle the storage kind,
 * and loading and storing switch on it. Both directions meet in keyblob_: an export needs
 * load_keyblob() first and then renders that text, while an import checks its input, fills
 * keyblob_ and ends in store_keyblob(). The paper form works on the decoded binary, so importing
 * it rebuilds the base64 text. The free functions do formatting, checksums and file access and
 * keep no state.
 */
#include "crypto/keymanager.h"

#include <qrencode.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "crypto/low_level.h"
#include "helpers/base64.h"
#include "helpers/data_files.h"
#include "helpers/errors.h"
#include "helpers/fs.h"
#include "helpers/manifest.h"
#include "helpers/strformat.h"
#include "helpers/text.h"
#include "helpers/yes.h"
#include "platform/durable.h"
#include "repository/interface.h"

namespace vorn {

namespace {

constexpr std::size_t KEY_TEXT_LINE = 70;
// No key backup comes near this; more input is not a key backup.
constexpr std::size_t MAX_IMPORT_SIZE = 1024 * 1024;
// Largest line count an id line may name (far beyond any real blob).
constexpr long MAX_PAPERKEY_LINES = 10000;

std::string file_id() { return std::string(KeyfileKey::FILE_ID); }

// `hex` in groups of 6 characters separated by single blanks.
std::string grouped(std::string_view hex) {
  std::string out;
  // The last group may be shorter and an empty string stays empty. The 18 digits of a repository
  // id become three groups, the 12 of a blob checksum two.
  for (std::size_t i = 0; i < hex.size(); i += 6) {
    if (i) out += ' ';
    out += hex.substr(i, 6);
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return bin_to_hex(sha256(data)); }

// The id line's checksum over "L/R/C" (without grouping blanks).
std::string id_checksum(std::string_view text) { return sha256_hex(text).substr(0, 2); }

// Typed lines pass through here before any check, so the user may group the digits differently
// from the printout or not at all.
std::string without_blanks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t') out += c;
  return out;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::size_t count(std::string_view s, char c) {
  std::size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

// Base64 of `data` in lines of 70 characters joined by newlines.
std::string blob_text(std::string_view data) {
  const std::string text = base64_encode(data);
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += KEY_TEXT_LINE) {
    if (i) out += '\n';
    out += text.substr(i, KEY_TEXT_LINE);
  }
  return out;
}

bool is_directory(const std::string& path) {
  struct stat st;
  // A path that does not exist yet makes stat() fail and counts as "not a directory", which lets
  // an export create a new file.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes `data` to `path` ("-": standard output) and reports every failure,
// so that a truncated export is never taken for a complete one.
void write_export(const std::string& path, std::string_view data) {
  if (path != "-" && is_directory(path)) throw CommandError(pformat("'%s' must be a file, not a directory", path));
  DashFile f = dash_open(path, "wb");
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f.get()) != data.size())
    throw_errno(errno ? errno : EIO, path == "-" ? "<stdout>" : path);
  try {
    // Buffered bytes may reach the file only here, so a full disk can show up at close even though
    // fwrite() took everything. The error is thrown again with the path the user gave.
    f.close();
  } catch (const SystemError& e) {
    throw SystemError(e.errnum(), path == "-" ? "<stdout>" : path);
  }
}

// Up to MAX_IMPORT_SIZE + 1 bytes of `path` ("-": standard input).
std::string read_import(const std::string& path) {
  DashFile f = dash_open(path, "rb");
  std::string data;
  char buf[65536];
  // Reads whole chunks. After 16 of them the size equals the limit exactly, so one more read tells
  // input that just fits from input that is too long. A result above MAX_IMPORT_SIZE therefore
  // means "too long", and the caller has to check for it.
  while (data.size() <= MAX_IMPORT_SIZE) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    data.append(buf, n);
    // A short read is either an error or the end of input, and only ferror() tells them apart.
    if (n < sizeof buf) {
      if (std::ferror(f.get())) throw_errno(errno ? errno : EIO, path == "-" ? "<stdin>" : path);
      break;
    }
  }
  return data;
}

std::string html_escape(std::string_view text) {
  std::string out;
  // Each input character is looked at once, so the '&' of an entity written here is not escaped
  // again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Inserts `insert` before every occurrence of `tag` in `page`.
std::string insert_before(std::string_view page, std::string_view tag, std::string_view insert) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = page.find(tag); at != std::string_view::npos; at = page.find(tag, at + tag.size())) {
    out += page.substr(start, at - start);
    out += insert;
    // The copy resumes at the tag itself, so the tag goes out with the next piece, after the
    // inserted text.
    start = at;
  }
  out += page.substr(start);
  return out;
}

std::string replace_all(std::string_view page, std::string_view marker, std::string_view with) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = page.find(marker); at != std::string_view::npos; at = page.find(marker, start)) {
    out += page.substr(start, at - start);
    out += with;
    // Skips the marker and searches on in the original page only, so a marker inside the
    // replacement would not be expanded.
    start = at + marker.size();
  }
  out += page.substr(start);
  return out;
}

// One answer line without its line end; absent at end of input.
std::optional<std::string> ask(std::istream& in, std::FILE* out, const std::string& prompt) {
  std::fputs(prompt.c_str(), out);
  // The prompt has no line end, so without a flush it could stay in the buffer while the program
  // waits for the answer.
  std::fflush(out);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // Input with CRLF line ends leaves a carriage return that would otherwise become part of the
  // line's checksum.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void say(std::FILE* out, const std::string& text) {
  std::fputs(text.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

// After an empty answer: whether the user wants to abort (end of input
// counts as yes).
bool abort_wanted(std::istream& in, std::FILE* out) {
  YesOptions o;
  o.msg = "Abort import? [yN]:";
  o.retry_msg = o.msg;
  o.invalid_msg = "Invalid answer, try again.";
  o.input = &in;
  o.ofile = out;
  const bool yes_answer = yes(o);
  // The stream state is tested after the question, so input that ran out ends the import instead
  // of asking forever.
  return yes_answer || !in.good();
}

// The outcome of reading the id line.
struct IdLine {
  long lines = 0;
  std::string checksum;  // C, lower case
};

}  // namespace

std::string paperkey_line_checksum(unsigned number, std::string_view data) {
  std::string buf;
  buf += static_cast<char>((number >> 8) & 0xff);
  buf += static_cast<char>(number & 0xff);
  buf += data;
  return sha256_hex(buf).substr(0, 2);
}

std::string paperkey_text(std::string_view blob, std::string_view repository_id) {
  // Rounds up: a blob of 40 bytes gives (40 + 17) / 18 = 3 lines, holding 18, 18 and 4 bytes.
  const std::size_t lines = (blob.size() + PAPERKEY_LINE_BYTES - 1) / PAPERKEY_LINE_BYTES;
  const std::string length = std::to_string(lines);
  const std::string repoid = bin_to_hex(repository_id).substr(0, 18);
  const std::string checksum = sha256_hex(blob).substr(0, 12);
  // Computed over the ungrouped lower-case text. import_paperkey() must rebuild exactly this
  // string from the typed line, so a change of separators or case here breaks the import of keys
  // already printed.
  const std::string id_sum = id_checksum(length + "/" + repoid + "/" + checksum);
  std::string out;
  out += "To restore key use vorn key import --paper /path/to/repo\n";
  out += "\n";
  out += "VORN PAPER KEY v1\n";
  out += "id: " + length + " / " + grouped(repoid) + " / " + grouped(checksum) + " - " + id_sum + "\n";
  for (std::size_t i = 0; i < lines; ++i) {
    const std::string_view part = blob.substr(i * PAPERKEY_LINE_BYTES, PAPERKEY_LINE_BYTES);
    const unsigned number = static_cast<unsigned>(i + 1);
    out += pformat("%2d", number) + ": " + grouped(bin_to_hex(part)) + " - " + paperkey_line_checksum(number, part) +
           "\n";
  }
  return out;
}

std::string qr_svg(std::string_view text) {
  // The deleter is the library's own QRcode_free, and reset() in the loop releases whatever an
  // earlier attempt left.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(nullptr, QRcode_free);
  // Level M survives a stain or a crease on paper; L still holds a longer
  // text than any key.
  for (QRecLevel level : {QR_ECLEVEL_M, QR_ECLEVEL_L}) {
    // Cleared first so that an old value is not mistaken for the reason of this failure. ERANGE
    // and EINVAL move on to the next level; any other failure is treated as lack of memory.
    errno = 0;
    code.reset(QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                 0, level));
    if (code) break;
    if (errno != ERANGE && errno != EINVAL) throw std::bad_alloc();
  }
  if (!code) throw std::length_error("the key is too long for a QR code");
  const int width = code->width;
  constexpr int QUIET = 4;     // modules of blank border required around the code
  constexpr int MODULE_PX = 4;  // default size of one module on screen
  // The border counts on both sides: a code 21 modules wide gives 29 units, shown at 116 pixels.
  const int total = width + 2 * QUIET;
  std::string path;
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width;) {
      // The lowest bit of each module byte says whether it is dark; the other bits describe the
      // module's role and are ignored.
      if (!(code->data[y * width + x] & 1)) {
        ++x;
        continue;
      }
      // Joins neighbouring dark modules of a row into one rectangle, which keeps the path short.
      // Seven dark modules from the top left corner become "M4 4h7v1h-7z", moved by the quiet zone
      // of 4.
      int run = 1;
      while (x + run < width && (code->data[y * width + x + run] & 1)) ++run;
      path += pformat("M%d %dh%dv1h-%dz", x + QUIET, y + QUIET, run, run);
      x += run;
    }
  }
  return pformat(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"qrcode\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
      "shape-rendering=\"crispEdges\"><rect width=\"%d\" height=\"%d\" fill=\"#fff\"/><path fill=\"#000\" "
      "d=\"%s\"/></svg>",
      total * MODULE_PX, total * MODULE_PX, total, total, total, total, path);
}

std::string render_key_page(std::string_view page, std::string_view keyfile_text) {
  std::string out = insert_before(page, "</textarea>", html_escape(keyfile_text));
  // The search runs over the page with the key text already in it. That is harmless because the
  // escaped text holds no '<' and so cannot contain the marker. A template without the marker
  // skips the QR code, so a key too long for one can still be exported through it.
  if (out.find(QR_MARKER) != std::string::npos) out = replace_all(out, QR_MARKER, qr_svg(keyfile_text));
  return out;
}

// ---------------------------------------------------------------------------
// KeyManager
// ---------------------------------------------------------------------------

KeyManager::KeyManager(RepositoryInterface& repository, Location location)
    : repository_(repository), location_(std::move(location)) {
  std::string cdata;
  try {
    cdata = repository_.get(MANIFEST_ID);
  } catch (const RepositoryObjectNotFound&) {
    throw NoManifestError();
  }
  const KeyKind& kind = identify_key(cdata);
  // The key object is made only to ask where its kind keeps the blob. key_repository() can be used
  // here because repository_ and location_ are set by the initializer list.
  storage_ = kind.make(key_repository())->storage();
  if (storage_ == KeyBlobStorage::NO_STORAGE) throw UnencryptedRepo();
}

KeyRepository KeyManager::key_repository() const { return KeyRepository{&repository_, location_}; }

void KeyManager::load_keyblob() {
  switch (storage_) {
    case KeyBlobStorage::KEYFILE: {
      KeyfileKey key(key_repository());
      const std::string target = key.find_key();
      const std::string content = read_import(target);
      const std::size_t nl = content.find('\n');
      // Drops the first line, which get_keyfile_data() writes anew. A file without any line end
      // yields an empty blob text, not an absent one.
      keyblob_ = nl == std::string::npos ? std::string() : content.substr(nl + 1);
      return;
    }
    case KeyBlobStorage::REPO: {
      std::string text = repository_.load_key();
      if (text.empty()) throw RepoKeyNotFoundError(key_repository().location_text());
      keyblob_ = std::move(text);
      return;
    }
    case KeyBlobStorage::NO_STORAGE:
      break;
  }
  throw UnknownKeyType(std::string(key_blob_storage_name(storage_)));
}

void KeyManager::store_keyblob() {
  // An absent blob is a caller's mistake, not a user error: either a load or an import has to come
  // first.
  if (!keyblob_) throw std::logic_error("no key blob to store");
  switch (storage_) {
    case KeyBlobStorage::KEYFILE: {
      KeyfileKey key(key_repository());
      store_keyfile(key.get_existing_or_new_target());
      return;
    }
    case KeyBlobStorage::REPO: {
      // The configuration keeps the text without its final line end, as a
      // key saved by the key itself.
      std::string text = *keyblob_;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      repository_.save_key(text);
      return;
    }
    case KeyBlobStorage::NO_STORAGE:
      break;
  }
  throw UnknownKeyType(std::string(key_blob_storage_name(storage_)));
}

std::string KeyManager::get_keyfile_data() const {
  if (!keyblob_) throw std::logic_error("no key blob loaded");
  std::string data = file_id() + " " + bin_to_hex(repository_.id()) + "\n" + *keyblob_;
  // back() is valid even for an empty blob, since the first line is already in the string.
  if (data.back() != '\n') data += '\n';
  return data;
}

void KeyManager::store_keyfile(const std::string& target) {
  platform::SaveFile file(target);
  file.write(get_keyfile_data());
  file.commit();
}

std::string KeyManager::binary_blob() const {
  if (!keyblob_) throw std::logic_error("no key blob loaded");
  auto blob = base64_decode(*keyblob_);
  if (!blob) throw KeyfileInvalidError(key_repository().location_text(), "(key blob)");
  return *blob;
}

void KeyManager::export_(const std::string& path) { write_export(path, get_keyfile_data()); }

void KeyManager::export_qr(const std::string& path) {
  // Checked before the template is read and the page built, although write_export() checks again,
  // so a wrong target is reported first.
  if (path != "-" && is_directory(path)) throw CommandError(pformat("'%s' must be a file, not a directory", path));
  const auto template_path = find_data_file(PAPERKEY_HTML);
  if (!template_path)
    throw Error(pformat("The key export template \"%s\" was not found in the data directory.",
                        std::string(PAPERKEY_HTML)));
  std::string page;
  try {
    page = render_key_page(read_import(*template_path), get_keyfile_data());
  } catch (const std::length_error& e) {
    throw Error(pformat("Cannot create the key page: %s.", std::string(e.what())));
  }
  write_export(path, page);
}

void KeyManager::export_paperkey(const std::string& path) {
  write_export(path, paperkey_text(binary_blob(), repository_.id()));
}

void KeyManager::import_keyfile(const std::string& path) {
  // The line end belongs to the comparison, so extra characters after the id are a mismatch. Input
  // shorter than this line also compares unequal, which makes the substr() below valid once the
  // check has passed.
  const std::string expected = file_id() + " " + bin_to_hex(repository_.id()) + "\n";
  const std::string data = read_import(path);
  if (data.compare(0, expected.size(), expected) != 0) {
    if (data.compare(0, KeyfileKey::FILE_ID.size(), KeyfileKey::FILE_ID) != 0) throw NotAVornKeyFile();
    throw RepoIdMismatch();
  }
  std::string blob = data.substr(expected.size());
  // Whatever follows a right first line replaces the only copy of the key:
  // it must at least be key text.
  if (data.size() > MAX_IMPORT_SIZE) throw NotAVornKeyFile();
  auto binary = base64_decode(blob);
  if (!binary || binary->empty()) throw NotAVornKeyFile();
  // Set only after all checks, so refused input leaves an earlier loaded blob in place.
  keyblob_ = std::move(blob);
  store_keyblob();
}

bool KeyManager::import_paperkey(std::istream& in, std::FILE* out) {
  const std::string repoid = bin_to_hex(repository_.id()).substr(0, 18);
  say(out, "Note: No line editing available due to missing readline support");
  auto aborted = [&]() {
    std::fputs("\n - aborted\n", out);
    std::fflush(out);
    return false;
  };
  // One round reads a whole key. A failed overall checksum starts again at the id line, with
  // nothing kept from the previous round.
  for (;;) {
    // The id line.
    IdLine id;
    for (;;) {
      auto answer = ask(in, out, "id: ");
      if (!answer) return aborted();
      const std::string line = without_blanks(*answer);
      if (line.empty()) {
        if (abort_wanted(in, out)) return aborted();
        continue;
      }
      if (count(line, '-') != 1) {
        say(out, "each line must contain exactly one '-', try again");
        continue;
      }
      const std::size_t dash = line.find('-');
      // The printed checksum was made from lower-case hex, so typed capitals are folded before it
      // is compared.
      const std::string left = lower(line.substr(0, dash));
      const std::string right = line.substr(dash + 1);
      if (count(left, '/') != 2) {
        say(out, "the id line must contain exactly two '/', try again");
        continue;
      }
      if (id_checksum(left) != right) {
        say(out, "line checksum did not match, try same line again");
        continue;
      }
      const std::size_t s1 = left.find('/');
      const std::size_t s2 = left.find('/', s1 + 1);
      const std::string length = left.substr(0, s1);
      long lines = 0;
      // At most six digits and no sign may reach std::stol(), so it can neither throw nor
      // overflow. "3" passes, while "-3" and "1234567" are refused before conversion.
      bool number = !length.empty() && length.size() <= 6;
      for (char c : length) number = number && c >= '0' && c <= '9';
      if (number) lines = std::stol(length);
      if (!number || lines < 1 || lines > MAX_PAPERKEY_LINES) {
        say(out, "internal error while parsing length");
        continue;
      }
      // Comes after the line checksum, so a difference most likely means a key of another
      // repository and not a typing error; asking again would not help.
      if (left.substr(s1 + 1, s2 - s1 - 1) != repoid) throw RepoIdMismatch();
      id.lines = lines;
      id.checksum = left.substr(s2 + 1);
      break;
    }
    // The data lines.
    std::string result;
    // The counter moves only when a line is accepted, so every refused line is asked for again
    // under the same number.
    for (long n = 1; n <= id.lines;) {
      auto answer = ask(in, out, pformat("%2d: ", n));
      if (!answer) return aborted();
      const std::string line = without_blanks(*answer);
      if (line.empty()) {
        if (abort_wanted(in, out)) return aborted();
        continue;
      }
      if (count(line, '-') != 1) {
        say(out, "each line must contain exactly one '-', try again");
        continue;
      }
      const std::size_t dash = line.find('-');
      std::string data;
      try {
        data = hex_to_bin(line.substr(0, dash));
      } catch (const std::invalid_argument& e) {
        say(out, pformat("only characters 0-9 and a-f and '-' are valid, try again [%s]", std::string(e.what())));
        continue;
      }
      // The count limit of 10000 keeps the number within the two bytes that the checksum hashes.
      if (paperkey_line_checksum(static_cast<unsigned>(n), data) != line.substr(dash + 1)) {
        say(out, pformat("line checksum did not match, try line %d again", n));
        continue;
      }
      result += data;
      ++n;
    }
    // Covers what the short line checksums let through. Nothing has been stored at this point.
    if (sha256_hex(result).substr(0, 12) != id.checksum) {
      say(out, "The overall checksum did not match, retry or enter a blank line to abort.");
      continue;
    }
    // Rebuilds the base64 text in the line length of a key file. The final line end suits the key
    // file; store_keyblob() strips it when the blob goes into the repository configuration.
    keyblob_ = blob_text(result) + "\n";
    store_keyblob();
    return true;
  }
}

}  // namespace vorn
