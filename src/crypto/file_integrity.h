// Integrity-checked local files: index, hints and cache files carry a
// running hash over their name, contents and length, checkpointed at named
// "parts". A writer produces the digests as a small JSON text (the integrity
// data), which the caller stores elsewhere or, for the detached form, is
// written to a companion file NAME.integrity; a reader given that data
// verifies every part as it reaches it and throws FileIntegrityError on a
// mismatch.
//
// Hashing (identical for writing and reading, so a reader that repeats the
// writer's calls reproduces every digest):
//   1. the file name (last component of `filename`, else of the path): its
//      length in characters as "%10d", then its bytes;
//   2. every byte string written or read, in order;
//   3. at each part: the part name's length as "%10d" and the name, then the
//      decimal file position (the end of the file for the final part); the
//      digest at that point is the part's digest.
// So a reader detects changed bytes before a part, a file copied under
// another name, and truncated or appended data (through the final part's
// end position, even when it stopped reading early).
//
// Integrity data: {"algorithm": "XXH64", "digests": {"PART": "hex", ...,
// "final": "hex"}} with ", " and ": " separators, parts in the order taken.
// Files are always written with XXH64; "SHA512" is accepted when reading.
//
// Scope protocol: C++ destructors cannot report errors, so the successful
// end of the scope is close(): it takes the "final" part (verifying it when
// reading), closes the file and, for a writer, produces the integrity data.
// An object destroyed without close() is treated as a failed scope: no part
// is taken, no integrity data is made, the file is closed.
//
// All file access goes through platform::current_fs().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hashindex.h"
#include "helpers/errors.h"

namespace vorn::platform {
class SyncFile;
}

namespace vorn {

inline constexpr std::string_view XXH64_ALGORITHM = "XXH64";
inline constexpr std::string_view SHA512_ALGORITHM = "SHA512";
// The algorithms a reader can verify.
inline constexpr std::string_view SUPPORTED_ALGORITHMS[] = {"SHA512", "XXH64"};
bool is_supported_integrity_algorithm(std::string_view name);

// ---------------------------------------------------------------------------
// Backing files

// The file underneath an integrity-checked file. Positions are logical
// (buffered data counts).
class BackingFile {
 public:
  virtual ~BackingFile() = default;
  // Up to n bytes; fewer only at the end of the file. SystemError on
  // failure; std::logic_error on a file opened for writing.
  virtual std::size_t read(void* buf, std::size_t n) = 0;
  // All of `data`. SystemError on failure; std::logic_error on a file
  // opened for reading.
  virtual void write(std::string_view data) = 0;
  // lseek semantics; returns the new position.
  virtual std::uint64_t seek(std::int64_t offset, int whence) = 0;
  virtual std::uint64_t tell() const = 0;
  // Pushes buffered data to the operating system.
  virtual void flush() = 0;
  virtual int fileno() const = 0;
  // Size of the file when known (readers).
  virtual std::optional<std::uint64_t> size() const { return std::nullopt; }
  // Flushes and closes. SystemError on failure (the file is closed anyway).
  // Idempotent.
  virtual void close() = 0;
  // Closes without flushing or reporting errors.
  virtual void abandon() noexcept = 0;
};

// A file opened by path through the file-system seam: read-only, or
// write-only created/truncated (mode 0666 before the umask). Buffered.
class FdBackingFile : public BackingFile {
 public:
  // Throws SystemError when the file cannot be opened.
  FdBackingFile(const std::string& path, bool write);
  ~FdBackingFile() override;
  FdBackingFile(const FdBackingFile&) = delete;
  FdBackingFile& operator=(const FdBackingFile&) = delete;

  std::size_t read(void* buf, std::size_t n) override;
  void write(std::string_view data) override;
  std::uint64_t seek(std::int64_t offset, int whence) override;
  std::uint64_t tell() const override;
  void flush() override;
  int fileno() const override { return fd_; }
  std::optional<std::uint64_t> size() const override;
  void close() override;
  void abandon() noexcept override;

 private:
  std::string path_;
  bool write_;
  int fd_ = -1;
  std::uint64_t pos_ = 0;   // position of the descriptor
  std::string wbuf_;        // pending writes (at pos_)
  std::string rbuf_;        // read-ahead (from pos_ - rbuf_.size() + rpos_)
  std::size_t rpos_ = 0;
};

// A writer over a platform::SyncFile (typically SaveFile::file()), which is
// append-only: seek supports only finding the end (or the current
// position). Not owned: close() leaves the SyncFile to its owner.
class SyncFileBackingFile : public BackingFile {
 public:
  explicit SyncFileBackingFile(platform::SyncFile& file) : file_(file) {}
  std::size_t read(void* buf, std::size_t n) override;
  void write(std::string_view data) override;
  std::uint64_t seek(std::int64_t offset, int whence) override;
  std::uint64_t tell() const override { return pos_; }
  void flush() override {}
  int fileno() const override;
  void close() override {}
  void abandon() noexcept override {}

 private:
  platform::SyncFile& file_;
  std::uint64_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Hashing wrapper

// Passes I/O through to a backing file (not owned) and feeds every byte
// string written or read into a hash.
class FileHashingWrapper {
 public:
  FileHashingWrapper(BackingFile& file, bool write) : file_(file), write_(write) {}
  virtual ~FileHashingWrapper() = default;
  virtual std::string_view algorithm() const = 0;

  std::uint64_t tell() const { return file_.tell(); }
  std::uint64_t seek(std::int64_t offset, int whence) { return file_.seek(offset, whence); }
  void write(std::string_view data);
  std::size_t read(void* buf, std::size_t n);
  void flush() { file_.flush(); }
  int fileno() const { return file_.fileno(); }

  // The digest so far as lower-case hex; hashing goes on.
  virtual std::string hexdigest() const = 0;
  // Feeds bytes without file I/O.
  virtual void update(std::string_view data) = 0;
  // Feeds the decimal file position, optionally after seeking to the end.
  void hash_length(bool seek_to_end = false);
  // The successful end of the wrapper's scope: feeds the position once
  // more. The backing file is closed by its owner.
  void finish() { hash_length(); }

  BackingFile& file() { return file_; }
  bool writing() const { return write_; }

 private:
  BackingFile& file_;
  bool write_;
};

class XXH64FileHashingWrapper : public FileHashingWrapper {
 public:
  static constexpr std::string_view ALGORITHM = XXH64_ALGORITHM;
  XXH64FileHashingWrapper(BackingFile& file, bool write);
  ~XXH64FileHashingWrapper() override;
  std::string_view algorithm() const override { return ALGORITHM; }
  std::string hexdigest() const override;
  void update(std::string_view data) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class SHA512FileHashingWrapper : public FileHashingWrapper {
 public:
  static constexpr std::string_view ALGORITHM = SHA512_ALGORITHM;
  SHA512FileHashingWrapper(BackingFile& file, bool write);
  ~SHA512FileHashingWrapper() override;
  std::string_view algorithm() const override { return ALGORITHM; }
  std::string hexdigest() const override;
  void update(std::string_view data) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Integrity-checked files

// Parsed integrity data.
struct IntegrityData {
  std::string algorithm;
  std::vector<std::pair<std::string, std::string>> digests;  // part name -> hex, in order
  // The digest recorded for a part, if any.
  const std::string* find(std::string_view part) const;
};

class IntegrityCheckedFile : public HashIndexSink, public HashIndexSource {
 public:
  // Opens `path` for binary writing (created/truncated) or reading, unless
  // `override_file` (not owned, must outlive this object) is given.
  // `filename`: the name the file will finally have (its last component is
  // hashed instead of the path's). `integrity_data`: for reading, the
  // expected integrity data; absent: read unverified. Throws SystemError
  // when the file cannot be opened, FileIntegrityError when the integrity
  // data is malformed.
  IntegrityCheckedFile(std::string path, bool write, std::optional<std::string> filename = std::nullopt,
                       BackingFile* override_file = nullptr,
                       std::optional<std::string> integrity_data = std::nullopt);
  // Without close(): a failed scope (see the file comment).
  ~IntegrityCheckedFile() override;
  IntegrityCheckedFile(const IntegrityCheckedFile&) = delete;
  IntegrityCheckedFile& operator=(const IntegrityCheckedFile&) = delete;

  // I/O through the hash. Reads return fewer bytes only at the end of file.
  std::size_t read(void* buf, std::size_t n) override;
  std::string read(std::size_t n);
  // Everything up to the end of the file.
  std::string read_to_end();
  void write(const void* data, std::size_t n) override;
  void write(std::string_view data);
  std::uint64_t tell() const;
  std::uint64_t seek(std::int64_t offset, int whence);
  void flush();
  int fileno() const;
  // Bytes from the current position to the end, when known (readers).
  std::optional<std::uint64_t> remaining() const override;
  std::string name() const override { return path_; }

  // Takes a part checkpoint (see the file comment). A reader with expected
  // digests throws FileIntegrityError (path) when the digest differs from
  // the one recorded under `part` (or none was). A reader without expected
  // digests does nothing.
  void hash_part(std::string_view part, bool is_final);
  void hash_part(std::string_view part) override { hash_part(part, false); }

  // The successful end of the scope: the final part (verified when
  // reading: FileIntegrityError), the file closed (SystemError on failure,
  // and then no integrity data), the integrity data made for a writer.
  // Idempotent after success.
  void close();

  // The writer's integrity data, available after close().
  const std::optional<std::string>& integrity_data() const { return integrity_data_; }
  // Whether reading verifies (expected digests were given).
  bool verifying() const { return !writing_ && expected_.has_value(); }
  bool writing() const { return writing_; }
  const std::string& path() const { return path_; }

  // Parses integrity data. Absent when it names an algorithm this program
  // cannot verify (a warning is logged; read the file unverified). Logs a
  // warning and throws FileIntegrityError (path) for text that is not JSON,
  // lacks "algorithm" or "digests" (or "final" in it), or has wrong types.
  static std::optional<IntegrityData> parse_integrity_data(const std::string& path, std::string_view data);

 protected:
  struct ParsedTag {};
  IntegrityCheckedFile(ParsedTag, std::string path, bool write, std::optional<std::string> filename,
                       BackingFile* override_file, std::optional<IntegrityData> expected);
  // Receives the writer's integrity data after the file was closed.
  virtual void store_integrity_data(const std::string& data) { integrity_data_ = data; }

 private:
  void open(BackingFile* override_file, const std::optional<std::string>& filename);
  void abandon() noexcept;

  std::string path_;
  bool writing_;
  std::optional<IntegrityData> expected_;
  std::unique_ptr<FdBackingFile> owned_file_;
  BackingFile* file_ = nullptr;
  std::unique_ptr<FileHashingWrapper> hasher_;
  std::vector<std::pair<std::string, std::string>> digests_;
  std::optional<std::string> integrity_data_;
  bool closed_ = false;
};

// The same, with the integrity data in the companion file NAME.integrity:
// read from beside `path` when reading, written (atomically, durably) beside
// the file's final name (the directory of `path` joined with `filename`, or
// the path itself) when the writer closes. A missing companion file means
// the file is read unverified; an unreadable or malformed one throws
// FileIntegrityError.
class DetachedIntegrityCheckedFile : public IntegrityCheckedFile {
 public:
  DetachedIntegrityCheckedFile(std::string path, bool write, std::optional<std::string> filename = std::nullopt,
                               BackingFile* override_file = nullptr);

  static std::string integrity_file_path(const std::string& path) { return path + ".integrity"; }
  // The expected integrity data of `path` from its companion file.
  static std::optional<IntegrityData> read_integrity_file(const std::string& path);
  const std::string& output_integrity_file() const { return output_integrity_file_; }

 protected:
  void store_integrity_data(const std::string& data) override;

 private:
  std::string output_integrity_file_;
};

}  // namespace vorn
