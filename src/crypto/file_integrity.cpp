/*
 * Passes file content through a running digest while it is read or written, so that damage shows
 * up as a digest mismatch. IntegrityCheckedFile sends its reads and writes to a hashing wrapper,
 * which updates the digest and forwards the bytes to a backing file, either its own buffered
 * descriptor or one supplied by the caller. At chosen points hash_part() takes a snapshot of the
 * digest, recorded when writing and compared with the expected value when reading. close() handles
 * the last part and, when writing, emits the digests as JSON; the detached variant keeps that JSON
 * in a companion file. Reader and writer must name the same parts at the same positions.
 */
#include "crypto/file_integrity.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algorithms/checksums.h"
#include "helpers/fs.h"
#include "helpers/json.h"
#include "helpers/text.h"
#include "logger.h"
#include "platform/durable.h"
#include "platform/fsio.h"

namespace vorn {

namespace {

const LoggerHandle logger = create_logger("vorn.crypto.file_integrity");

// Serves as the read-ahead size, the limit for buffered writes and the growth step of string
// reads.
constexpr std::size_t BUFFER_SIZE = 1 << 20;
// Integrity data is a few hundred bytes; a companion file far larger than
// that is not integrity data and is not read into memory.
constexpr std::size_t MAX_INTEGRITY_FILE_SIZE = 1 << 20;

platform::FileSystem& fs() { return platform::current_fs(); }

// Number of characters of a name: undecodable bytes count one each, like
// the escape code points that carry them.
std::size_t char_length(std::string_view name) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per code
  // point: "é" is C3 A9, only C3 is counted, so the result is 1.
  const std::string text = safe_decode(name);
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Right-aligns the number in at least ten columns, so 5 becomes nine spaces and "5". This text
// goes into the digest, so changing the width or padding would invalidate every stored digest.
std::string length_field(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%10zu", n);
  return buf;
}

bool digests_equal(const std::string& a, const std::string& b) {
  // CRYPTO_memcmp takes a single length for both buffers, so unequal sizes have to be ruled out
  // first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool is_supported_integrity_algorithm(std::string_view name) {
  // The match is exact, including case.
  return std::find(std::begin(SUPPORTED_ALGORITHMS), std::end(SUPPORTED_ALGORITHMS), name) !=
         std::end(SUPPORTED_ALGORITHMS);
}

// ---------------------------------------------------------------------------
// FdBackingFile

FdBackingFile::FdBackingFile(const std::string& path, bool write) : path_(path), write_(write) {
  // Opening for writing empties an existing file at once; the mode 0666 is still reduced by the
  // process umask.
  fd_ = fs().open(path, write ? (O_WRONLY | O_CREAT | O_TRUNC) : O_RDONLY, 0666);
}

FdBackingFile::~FdBackingFile() { abandon(); }

// Loops until n bytes are delivered or the file system returns 0, so a short count means end of
// file. pos_ advances by what was taken from the descriptor, not by what the caller received;
// tell() corrects for the difference.
std::size_t FdBackingFile::read(void* buf, std::size_t n) {
  if (write_) throw std::logic_error("read from a file opened for writing: " + path_);
  if (fd_ < 0) throw std::logic_error("read from a closed file: " + path_);
  char* out = static_cast<char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    if (rpos_ < rbuf_.size()) {
      const std::size_t take = std::min(n - done, rbuf_.size() - rpos_);
      std::memcpy(out + done, rbuf_.data() + rpos_, take);
      rpos_ += take;
      done += take;
      continue;
    }
    rbuf_.clear();
    rpos_ = 0;
    // By now the buffer is empty, so reading straight into the caller's memory cannot skip
    // buffered bytes.
    if (n - done >= BUFFER_SIZE) {  // large reads bypass the buffer
      const std::size_t got = fs().read(fd_, out + done, n - done);
      if (got == 0) break;
      pos_ += got;
      done += got;
      continue;
    }
    rbuf_.resize(BUFFER_SIZE);
    const std::size_t got = fs().read(fd_, rbuf_.data(), rbuf_.size());
    rbuf_.resize(got);
    pos_ += got;
    if (got == 0) break;
  }
  return done;
}

void FdBackingFile::write(std::string_view data) {
  if (!write_) throw std::logic_error("write to a file opened for reading: " + path_);
  if (fd_ < 0) throw std::logic_error("write to a closed file: " + path_);
  // Earlier data must reach the file before the new data, hence the flush first. With 600 KiB
  // buffered, another 600 KiB flushes the old bytes and buffers the new ones, while a 2 MiB write
  // goes directly to the descriptor after the flush.
  if (wbuf_.size() + data.size() > BUFFER_SIZE) {
    flush();
    if (data.size() >= BUFFER_SIZE) {
      platform::write_all(fs(), fd_, data, path_);
      pos_ += data.size();
      return;
    }
  }
  wbuf_.append(data);
}

void FdBackingFile::flush() {
  if (fd_ < 0 || wbuf_.empty()) return;
  // Emptying wbuf_ before the write means that after a failure no later flush writes the same
  // bytes a second time.
  std::string pending;
  pending.swap(wbuf_);
  platform::write_all(fs(), fd_, pending, path_);
  pos_ += pending.size();
}

// Converts the descriptor's offset into the caller's position. After reading 10 bytes of a
// 100-byte file, pos_ is 100 and 90 bytes are unread in the buffer, which gives 10; pending writes
// count as already written.
std::uint64_t FdBackingFile::tell() const { return pos_ + wbuf_.size() - (rbuf_.size() - rpos_); }

std::uint64_t FdBackingFile::seek(std::int64_t offset, int whence) {
  if (fd_ < 0) throw std::logic_error("seek on a closed file: " + path_);
  flush();
  // The descriptor is ahead of the caller by the unread bytes, so a relative offset must be
  // reduced by them. With pos_ at 100 and 90 bytes unread, moving by 5 becomes -85 and lands on
  // 15.
  if (whence == SEEK_CUR) {
    offset -= static_cast<std::int64_t>(rbuf_.size() - rpos_);
  }
  rbuf_.clear();
  rpos_ = 0;
  const off_t at = fs().lseek(fd_, static_cast<off_t>(offset), whence);
  pos_ = static_cast<std::uint64_t>(at);
  return pos_;
}

std::optional<std::uint64_t> FdBackingFile::size() const {
  if (fd_ < 0) return std::nullopt;
  const struct stat st = fs().fstat(fd_);
  // Pipes, devices and the like have no meaningful st_size, so their size is reported as unknown.
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size) + (write_ ? wbuf_.size() : 0);
}

void FdBackingFile::close() {
  if (fd_ < 0) return;
  try {
    flush();
  } catch (...) {
    abandon();
    throw;
  }
  // fd_ is cleared before the close, so if that call throws, the destructor does not close the
  // same descriptor number again.
  const int fd = fd_;
  fd_ = -1;
  fs().close(fd);
}

// Drops buffered writes and swallows close errors, since it also runs from the destructor and
// while another exception is being handled.
void FdBackingFile::abandon() noexcept {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  wbuf_.clear();
  try {
    fs().close(fd);
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// SyncFileBackingFile

std::size_t SyncFileBackingFile::read(void*, std::size_t) {
  throw std::logic_error("read from a file opened for writing: " + file_.path());
}

void SyncFileBackingFile::write(std::string_view data) {
  file_.write(data);
  // Advanced only once the write has returned, so a write that throws is not counted.
  pos_ += data.size();
}

std::uint64_t SyncFileBackingFile::seek(std::int64_t offset, int whence) {
  // Only seeks that leave the position unchanged succeed. The first form is what hash_length()
  // uses for the final part; with pos_ at 500, an absolute seek to 500 passes and one to 499
  // throws.
  if (offset == 0 && (whence == SEEK_END || whence == SEEK_CUR)) return pos_;
  if (whence == SEEK_SET && offset >= 0 && static_cast<std::uint64_t>(offset) == pos_) return pos_;
  throw std::logic_error("an append-only file can only seek to its end: " + file_.path());
}

int SyncFileBackingFile::fileno() const { return file_.fd(); }

// ---------------------------------------------------------------------------
// Hashing wrappers

void FileHashingWrapper::write(std::string_view data) {
  update(data);
  file_.write(data);
}

std::size_t FileHashingWrapper::read(void* buf, std::size_t n) {
  // Hashing has to follow the read, because only then is it known how many bytes of buf are valid.
  const std::size_t got = file_.read(buf, n);
  update(std::string_view(static_cast<const char*>(buf), got));
  return got;
}

// Feeds the position to the digest as decimal text, such as "1234". The seek goes to the file
// directly, so skipped bytes are not hashed; data appended after the point where the reader
// stopped still changes the length and thus the digest.
void FileHashingWrapper::hash_length(bool seek_to_end) {
  if (seek_to_end) file_.seek(0, SEEK_END);
  update(std::to_string(file_.tell()));
}

struct XXH64FileHashingWrapper::Impl {
  StreamingXXH64 hash;
};

XXH64FileHashingWrapper::XXH64FileHashingWrapper(BackingFile& file, bool write)
    : FileHashingWrapper(file, write), impl_(std::make_unique<Impl>()) {}
XXH64FileHashingWrapper::~XXH64FileHashingWrapper() = default;
std::string XXH64FileHashingWrapper::hexdigest() const { return impl_->hash.hexdigest(); }
void XXH64FileHashingWrapper::update(std::string_view data) { impl_->hash.update(data); }

struct SHA512FileHashingWrapper::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

SHA512FileHashingWrapper::SHA512FileHashingWrapper(BackingFile& file, bool write)
    : FileHashingWrapper(file, write), impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  // If this throws, the already constructed impl_ is destroyed and frees the context.
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha512(), nullptr) != 1) {
    throw std::runtime_error("SHA-512 is not available");
  }
}
SHA512FileHashingWrapper::~SHA512FileHashingWrapper() = default;

void SHA512FileHashingWrapper::update(std::string_view data) {
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) throw std::runtime_error("SHA-512 update failed");
}

std::string SHA512FileHashingWrapper::hexdigest() const {
  // Finalizing ends a context's use for further updates, yet hash_part() needs digests in
  // mid-stream. The copy is finalized and the running context stays usable.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok = copy && EVP_MD_CTX_copy_ex(copy, impl_->ctx) == 1 && EVP_DigestFinal_ex(copy, md, &len) == 1;
  EVP_MD_CTX_free(copy);
  if (!ok) throw std::runtime_error("SHA-512 digest failed");
  return bin_to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

// ---------------------------------------------------------------------------
// IntegrityCheckedFile

const std::string* IntegrityData::find(std::string_view part) const {
  for (const auto& [name, digest] : digests) {
    if (name == part) return &digest;
  }
  return nullptr;
}

// An unsupported algorithm gives nullopt, which makes hash_part() do nothing when reading;
// malformed data raises FileIntegrityError instead. The "final" digest is required because close()
// checks it.
std::optional<IntegrityData> IntegrityCheckedFile::parse_integrity_data(const std::string& path,
                                                                        std::string_view data) {
  try {
    const Json j = Json::parse(data.begin(), data.end());
    const std::string algorithm = j.at("algorithm").get<std::string>();
    if (!is_supported_integrity_algorithm(algorithm)) {
      logger.warning("Cannot verify integrity of %s: Unknown algorithm %r", path, algorithm);
      return std::nullopt;
    }
    const Json& digests = j.at("digests");
    if (!digests.is_object()) throw std::invalid_argument("digests is not an object");
    if (!digests.contains("final")) throw std::invalid_argument("digests lack the final part");
    IntegrityData result;
    result.algorithm = algorithm;
    for (auto it = digests.begin(); it != digests.end(); ++it) {
      result.digests.emplace_back(it.key(), it.value().get<std::string>());
    }
    return result;
  } catch (const std::exception& e) {  // JSON syntax, missing members, wrong types
    logger.warning("Could not parse integrity data for %s: %s", path, e.what());
    throw FileIntegrityError(path);
  }
}

IntegrityCheckedFile::IntegrityCheckedFile(std::string path, bool write, std::optional<std::string> filename,
                                           BackingFile* override_file, std::optional<std::string> integrity_data)
    : path_(std::move(path)), writing_(write) {
  if (!write && integrity_data) expected_ = parse_integrity_data(path_, *integrity_data);
  open(override_file, filename);
}

IntegrityCheckedFile::IntegrityCheckedFile(ParsedTag, std::string path, bool write,
                                           std::optional<std::string> filename, BackingFile* override_file,
                                           std::optional<IntegrityData> expected)
    : path_(std::move(path)), writing_(write), expected_(write ? std::nullopt : std::move(expected)) {
  open(override_file, filename);
}

void IntegrityCheckedFile::open(BackingFile* override_file, const std::optional<std::string>& filename) {
  if (override_file) {
    file_ = override_file;
  } else {
    owned_file_ = std::make_unique<FdBackingFile>(path_, writing_);
    file_ = owned_file_.get();
  }
  // The stored algorithm decides only when reading. Writing uses XXH64, as does reading without
  // expected data.
  if (!writing_ && expected_ && expected_->algorithm == SHA512_ALGORITHM) {
    hasher_ = std::make_unique<SHA512FileHashingWrapper>(*file_, writing_);
  } else {
    hasher_ = std::make_unique<XXH64FileHashingWrapper>(*file_, writing_);
  }
  // The base name is hashed ahead of any content, so the same bytes under another name fail
  // verification, while a move to another directory does not matter. A given filename replaces the
  // one in path.
  const std::string name = path_basename(filename ? *filename : path_);
  hasher_->update(length_field(char_length(name)));
  hasher_->update(name);
}

IntegrityCheckedFile::~IntegrityCheckedFile() {
  if (!closed_) abandon();
}

// A caller's override file is left open here, and no integrity data is stored.
void IntegrityCheckedFile::abandon() noexcept {
  closed_ = true;
  if (owned_file_) owned_file_->abandon();
}

std::size_t IntegrityCheckedFile::read(void* buf, std::size_t n) { return hasher_->read(buf, n); }

std::string IntegrityCheckedFile::read(std::size_t n) {
  std::string out;
  // Each step asks for at most 1 MiB: n of 2.5 MiB is read as 1, 1 and 0.5. This lets
  // read_to_end() pass a huge n without allocating it.
  std::size_t chunk = std::min<std::size_t>(n, BUFFER_SIZE);
  // Grows with the data actually there, not with what was asked for.
  while (out.size() < n) {
    const std::size_t at = out.size();
    out.resize(at + std::min(chunk, n - at));
    const std::size_t got = read(out.data() + at, out.size() - at);
    out.resize(at + got);
    if (got == 0) break;
  }
  return out;
}

std::string IntegrityCheckedFile::read_to_end() { return read(std::string::npos - 1); }

void IntegrityCheckedFile::write(const void* data, std::size_t n) {
  write(std::string_view(static_cast<const char*>(data), n));
}

void IntegrityCheckedFile::write(std::string_view data) { hasher_->write(data); }

std::uint64_t IntegrityCheckedFile::tell() const { return hasher_->tell(); }

std::uint64_t IntegrityCheckedFile::seek(std::int64_t offset, int whence) { return hasher_->seek(offset, whence); }

void IntegrityCheckedFile::flush() { hasher_->flush(); }

int IntegrityCheckedFile::fileno() const { return hasher_->fileno(); }

std::optional<std::uint64_t> IntegrityCheckedFile::remaining() const {
  if (writing_ || closed_) return std::nullopt;
  const auto size = file_->size();
  if (!size) return std::nullopt;
  const std::uint64_t pos = file_->tell();
  // Clamped to 0 because the unsigned subtraction would wrap if the file is now shorter than the
  // position.
  return *size > pos ? *size - pos : 0;
}

// The part name, its length and the current file length enter the running digest before the
// snapshot, so each digest depends on all content and parts before it. Different part names, order
// or positions on the reading side therefore lead to a mismatch.
void IntegrityCheckedFile::hash_part(std::string_view part, bool is_final) {
  if (closed_) throw std::logic_error("hash_part on a closed integrity-checked file: " + path_);
  if (!writing_ && !expected_) return;
  hasher_->update(length_field(char_length(part)));
  hasher_->update(part);
  hasher_->hash_length(is_final);
  std::string digest = hasher_->hexdigest();
  if (writing_) {
    // Repeating a part name when writing replaces its digest, so names stay unique.
    for (auto& [name, value] : digests_) {
      if (name == part) {
        value = std::move(digest);
        return;
      }
    }
    digests_.emplace_back(std::string(part), std::move(digest));
  } else {
    // A part without a stored digest is compared as an empty string, whose size differs from a
    // real digest, and so counts as a mismatch.
    const std::string* want = expected_->find(part);
    if (!digests_equal(digest, want ? *want : std::string())) throw FileIntegrityError(path_);
  }
}

void IntegrityCheckedFile::close() {
  if (closed_) return;
  try {
    // Must precede closing the file, since it seeks to the end and asks for the position.
    hash_part("final", true);
    hasher_->finish();
    if (owned_file_) owned_file_->close();
  } catch (...) {
    abandon();
    throw;
  }
  // Reached only after the owned file was flushed and closed without error, so digests are not
  // stored for a failed write.
  closed_ = true;
  if (writing_) {
    Json digests = Json::object();
    for (const auto& [name, value] : digests_) digests[name] = value;
    Json data = Json::object();
    data["algorithm"] = std::string(hasher_->algorithm());
    data["digests"] = std::move(digests);
    store_integrity_data(json_dumps_compact(data));
  } else if (expected_) {
    logger.debug("Verified integrity of %s", path_);
  }
}

// ---------------------------------------------------------------------------
// DetachedIntegrityCheckedFile

DetachedIntegrityCheckedFile::DetachedIntegrityCheckedFile(std::string path, bool write,
                                                           std::optional<std::string> filename,
                                                           BackingFile* override_file)
    : IntegrityCheckedFile(ParsedTag{}, path, write, filename, override_file,
                           write ? std::nullopt : read_integrity_file(path)),
      output_integrity_file_(integrity_file_path(filename ? path_join(path_dirname(path), *filename) : path)) {}

std::optional<IntegrityData> DetachedIntegrityCheckedFile::read_integrity_file(const std::string& path) {
  const std::string integrity_file = integrity_file_path(path);
  std::string text;
  try {
    platform::UniqueFd fd;
    try {
      fd = platform::UniqueFd(fs().open(integrity_file, O_RDONLY), fs());
    } catch (const SystemError& e) {
      // Only a missing companion file means there is nothing to verify against; other failures to
      // read it become FileIntegrityError below.
      if (e.errnum() == ENOENT) {
        logger.info("No integrity file found for %s", path);
        return std::nullopt;
      }
      throw;
    }
    // Asking for one byte beyond the limit tells a file of exactly 1048576 bytes, which is
    // accepted, from a larger one.
    text = platform::read_full(fs(), fd.get(), MAX_INTEGRITY_FILE_SIZE + 1, integrity_file);
    if (text.size() > MAX_INTEGRITY_FILE_SIZE) throw SystemError(EFBIG, integrity_file);
  } catch (const SystemError& e) {
    logger.warning("Could not read integrity file for %s: %s", path, e.what());
    throw FileIntegrityError(path);
  }
  return IntegrityCheckedFile::parse_integrity_data(path, text);
}

void DetachedIntegrityCheckedFile::store_integrity_data(const std::string& data) {
  // If writing or committing the companion file throws, the base class never receives the data.
  platform::SaveFile out(output_integrity_file_);
  out.write(data);
  out.commit();
  IntegrityCheckedFile::store_integrity_data(data);
}

}  // namespace vorn
