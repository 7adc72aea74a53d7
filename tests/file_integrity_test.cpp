// Integrity-checked files: digests over name, content and length, part
// checkpoints, the integrity data and its companion file, and what readers
// detect (bit flips, truncation, appended data, renamed copies).
#include "crypto/file_integrity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "algorithms/checksums.h"
#include "hashindex.h"
#include "helpers/text.h"
#include "helpers/json.h"
#include "logger.h"
#include "platform/durable.h"
#include "support/fault_fs.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;
namespace stdfs = std::filesystem;
using test::CaptureHandler;
using test::read_file;
using test::write_file;

// Every test gets its own temporary directory and a handler on the file_integrity logger, so log
// lines can be counted next to what the reader returns or throws. The two helpers below write and
// read a file with the same single part boundary; a test that wants a mismatch departs from that
// pattern itself.
class FileIntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The level must be DEBUG, because the message that confirms a verified file is logged at that
    // level and RoundTripVerifies counts it.
    setup_logging(stderr, {}, "VORN_LOGGING_CONF", LogLevel::DEBUG);
    capture_ = std::make_shared<CaptureHandler>();
    get_logger("vorn.crypto.file_integrity").add_handler(capture_);
  }
  void TearDown() override { get_logger("vorn.crypto.file_integrity").remove_handler(capture_); }

  // Writes a file with a header part, returns its integrity data.
  std::string write_sample(const std::string& path, const std::string& header, const std::string& body,
                           std::optional<std::string> filename = std::nullopt) {
    // Without a filename the last component of the path goes into the hash. The digests are
    // complete only once close() has added the final part, so integrity_data() is read after it.
    IntegrityCheckedFile f(path, true, filename);
    f.write(header);
    f.hash_part("HashHeader");
    f.write(body);
    f.close();
    EXPECT_TRUE(f.integrity_data().has_value());
    return *f.integrity_data();
  }

  // Reads it back the way the writer wrote it; throws on a mismatch.
  std::string read_sample(const std::string& path, const std::optional<std::string>& data, std::size_t header_size,
                          std::optional<std::string> filename = std::nullopt) {
    // The reader has to call hash_part at the same offset and with the same name as the writer.
    // header_size must therefore equal the length of the header that was written, or the first
    // checkpoint throws.
    IntegrityCheckedFile f(path, false, filename, nullptr, data);
    std::string content = f.read(header_size);
    f.hash_part("HashHeader");
    content += f.read_to_end();
    f.close();
    return content;
  }

  test::TempDir dir_;
  std::shared_ptr<CaptureHandler> capture_;
};

// The digest is the plain XXH64 of exactly the documented byte sequence.
TEST_F(FileIntegrityTest, DigestsFollowTheDocumentedByteSequence) {
  const std::string path = dir_ / "index.5";
  const std::string data = write_sample(path, "HDR", "payload");
  EXPECT_EQ(read_file(path), "HDRpayload");

  // The name is preceded by its length, right-aligned in ten columns: "index.5" has 7 characters,
  // so nine spaces and a 7. A part adds its own name in the same form and then the number of
  // content bytes so far, here 3 for "HDR". The final part continues the same running hash and
  // ends with 3 + 7 = 10.
  const std::string header_seq = "         7index.5HDR        10HashHeader3";
  const std::string final_seq = header_seq + "payload         5final10";
  const Json j = Json::parse(data);
  // Parsing and dumping again must give the identical text, which holds only if the key order and
  // the spacing survive the round trip.
  EXPECT_EQ(data, json_dumps_compact(j));
  EXPECT_EQ(j["algorithm"], "XXH64");
  ASSERT_EQ(j["digests"].size(), 2u);
  EXPECT_EQ(j["digests"].begin().key(), "HashHeader");  // parts in the order taken
  EXPECT_EQ(j["digests"]["HashHeader"], bin_to_hex(xxh64(header_seq)));
  EXPECT_EQ(j["digests"]["final"], bin_to_hex(xxh64(final_seq)));
  EXPECT_EQ(data, R"({"algorithm": "XXH64", "digests": {"HashHeader": ")" + bin_to_hex(xxh64(header_seq)) +
                      R"(", "final": ")" + bin_to_hex(xxh64(final_seq)) + R"("}})");
}

TEST_F(FileIntegrityTest, RoundTripVerifies) {
  const std::string path = dir_ / "hints.3";
  // The length is 3145745 bytes, so the last block is a partial one. The factor 131 is odd, so the
  // pattern runs through all 256 byte values, zero and the high ones included.
  std::string body(3 * 1024 * 1024 + 17, '\0');  // beyond the I/O buffer
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131);
  const std::string data = write_sample(path, "header", body);
  EXPECT_EQ(read_sample(path, data, 6), "header" + body);
  EXPECT_EQ(capture_->count_containing("DEBUG Verified integrity of " + path), 1);
}

TEST_F(FileIntegrityTest, EmptyFileHasFinalDigest) {
  const std::string path = dir_ / "empty";
  IntegrityCheckedFile w(path, true);
  w.close();
  const Json j = Json::parse(*w.integrity_data());
  EXPECT_EQ(j["digests"].size(), 1u);
  // Even with no content the name and the final part are hashed: "empty" and "final" both have
  // length 5, and the byte count is 0. A reader of an empty file therefore still has something to
  // verify at close().
  EXPECT_EQ(j["digests"]["final"], bin_to_hex(xxh64("         5empty         5final0")));
  IntegrityCheckedFile r(path, false, std::nullopt, nullptr, *w.integrity_data());
  EXPECT_EQ(r.read_to_end(), "");
  EXPECT_NO_THROW(r.close());
}

// Every kind of damage is caught, at the part it affects.
TEST_F(FileIntegrityTest, DamageIsDetected) {
  const std::string header = "HEADER", body = "the body of the file, long enough to damage";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> damage;
    // The first checkpoint covers the name and the six bytes of "HEADER". Damage there is thrown
    // by hash_part, while damage behind it leaves that checkpoint intact and shows only at
    // close().
    bool fails_at_header;
  };
  const std::vector<Case> cases = {
      {"first three bytes overwritten", [](const std::string& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.write("XYZ", 3);
       }, true},
      {"bit flip in body", [&](const std::string& p) {
         std::string d = read_file(p);
         d[header.size() + 10] ^= 0x01;
         write_file(p, d);
       }, false},
      {"last byte flipped", [](const std::string& p) {
         std::string d = read_file(p);
         d.back() ^= 0x80;
         write_file(p, d);
       }, false},
      {"truncated", [](const std::string& p) { stdfs::resize_file(p, stdfs::file_size(p) - 1); }, false},
      {"truncated into header", [](const std::string& p) { stdfs::resize_file(p, 3); }, true},
      {"appended byte", [](const std::string& p) { std::ofstream(p, std::ios::app | std::ios::binary) << "x"; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / "f";
    // Each case writes the sample afresh under the same name, so the damage of one case does not
    // carry over into the next.
    const std::string data = write_sample(path, header, body);
    c.damage(path);
    IntegrityCheckedFile f(path, false, std::nullopt, nullptr, data);
    (void)f.read(header.size());
    if (c.fails_at_header) {
      EXPECT_THROW(f.hash_part("HashHeader"), FileIntegrityError);
      // The rest of the content is of no interest after a failed checkpoint; the reader is dropped
      // here without close().
      continue;
    }
    EXPECT_NO_THROW(f.hash_part("HashHeader"));
    (void)f.read_to_end();
    try {
      f.close();
      // A non-fatal failure, so the remaining kinds of damage are still tried. The try block is
      // used instead of EXPECT_THROW because the message and the exit code are checked too.
      ADD_FAILURE() << "damage not detected";
    } catch (const FileIntegrityError& e) {
      EXPECT_EQ(e.get_message(), "File failed integrity check: " + path);
      EXPECT_EQ(e.exit_mcode(), 91);
    }
  }
}

// The file has 11 bytes and the reader takes only the 7 that were written, so all it has hashed
// matches. close() must still notice the 4 bytes behind them.
TEST_F(FileIntegrityTest, AppendedDataFailsEvenWhenReaderStopsEarly) {
  const std::string path = dir_ / "f";
  const std::string data = write_sample(path, "HDR", "body");
  std::ofstream(path, std::ios::app | std::ios::binary) << "more";
  IntegrityCheckedFile f(path, false, std::nullopt, nullptr, data);
  (void)f.read(3);
  f.hash_part("HashHeader");
  (void)f.read(4);  // exactly what the writer wrote
  EXPECT_THROW(f.close(), FileIntegrityError);
}

TEST_F(FileIntegrityTest, NameIsPartOfTheHash) {
  // Written under a temporary name, to live under its final name.
  const std::string tmp = dir_ / "index.7.tmp", final_path = dir_ / "index.7";
  // The digest is made over "index.7" although the file is still called "index.7.tmp". A writer
  // that renames its file has to pass the final name, since a reader that is told nothing hashes
  // the name it opens.
  const std::string data = write_sample(tmp, "H", "data", "index.7");
  stdfs::rename(tmp, final_path);
  EXPECT_EQ(read_sample(final_path, data, 1), "Hdata");
  // A copy under any other name fails.
  stdfs::copy_file(final_path, dir_ / "index.8");
  EXPECT_THROW(read_sample(dir_ / "index.8", data, 1), FileIntegrityError);
  // Unless told the name it was written for.
  EXPECT_EQ(read_sample(dir_ / "index.8", data, 1, "index.7"), "Hdata");
}

// The bytes are undamaged here. A part name for which the integrity data has no digest counts as a
// mismatch and is not skipped.
TEST_F(FileIntegrityTest, PartsMustMatchByName) {
  const std::string path = dir_ / "f";
  const std::string data = write_sample(path, "HDR", "body");
  IntegrityCheckedFile f(path, false, std::nullopt, nullptr, data);
  (void)f.read(3);
  EXPECT_THROW(f.hash_part("OtherPart"), FileIntegrityError);  // not expected: compared with ""
}

// With no integrity data there is nothing to compare, so unknown part names and replaced content
// pass. The three bytes "com" are consumed first, which leaves "pletely different". The log must
// not claim a verification that did not take place.
TEST_F(FileIntegrityTest, ReaderWithoutDigestsNeverFails) {
  const std::string path = dir_ / "f";
  write_sample(path, "HDR", "body");
  write_file(path, "completely different");
  IntegrityCheckedFile f(path, false);
  EXPECT_FALSE(f.verifying());
  (void)f.read(3);
  f.hash_part("HashHeader");
  f.hash_part("Anything");
  EXPECT_EQ(f.read_to_end(), "pletely different");
  EXPECT_NO_THROW(f.close());
  EXPECT_EQ(capture_->count_containing("Verified"), 0);
}

TEST_F(FileIntegrityTest, MalformedIntegrityData) {
  const std::string path = dir_ / "f";
  write_sample(path, "HDR", "body");
  // The cases go from text that is not JSON, over JSON of the wrong type, to objects lacking a
  // usable algorithm, digests or "final" entry. All are refused in the constructor, before any
  // content can be read.
  const std::vector<std::string> bad = {
      "{}",
      "not json",
      "",
      "null",
      "[]",
      R"({"algorithm": 5, "digests": {"final": "00"}})",
      R"({"algorithm": "XXH64"})",
      R"({"algorithm": "XXH64", "digests": []})",
      R"({"algorithm": "XXH64", "digests": {"HashHeader": "00"}})",
      R"({"algorithm": "XXH64", "digests": {"final": 17}})",
  };
  for (const auto& text : bad) {
    // Cleared for each text, so the count of 1 below refers to this text alone.
    capture_->messages.clear();
    try {
      IntegrityCheckedFile f(path, false, std::nullopt, nullptr, text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const FileIntegrityError& e) {
      EXPECT_EQ(e.get_message(), "File failed integrity check: " + path) << text;
    }
    EXPECT_EQ(capture_->count_containing("WARNING Could not parse integrity data for " + path + ": "), 1) << text;
  }
}

// An algorithm that is not known differs from malformed data: the reader warns, reports
// verifying() as false and hands out the content. The digest "00" would match nothing, so close()
// passing shows that it was not compared.
TEST_F(FileIntegrityTest, UnknownAlgorithmReadsUnverified) {
  const std::string path = dir_ / "f";
  write_sample(path, "HDR", "body");
  const std::string data = R"({"algorithm": "MD5", "digests": {"final": "00"}})";
  IntegrityCheckedFile f(path, false, std::nullopt, nullptr, data);
  EXPECT_FALSE(f.verifying());
  EXPECT_EQ(capture_->count_containing("WARNING Cannot verify integrity of " + path + ": Unknown algorithm 'MD5'"),
            1);
  EXPECT_EQ(f.read_to_end(), "HDRbody");
  EXPECT_NO_THROW(f.close());
}

TEST_F(FileIntegrityTest, SHA512DataIsVerified) {
  // Integrity data naming SHA512 is verified with SHA-512 over the same
  // byte sequence.
  const std::string path = dir_ / "f";
  write_file(path, "abc");
  // No part is taken in this file, so the name "f", the content and the final part follow each
  // other directly. The expected digest comes straight from OpenSSL and does not depend on the
  // class under test.
  const std::string seq = "         1fabc         5final3";
  unsigned char md[64];
  unsigned int len = 0;
  EVP_Digest(seq.data(), seq.size(), md, &len, EVP_sha512(), nullptr);
  const std::string digest = bin_to_hex(std::string(reinterpret_cast<char*>(md), len));
  const std::string good = R"({"algorithm": "SHA512", "digests": {"final": ")" + digest + R"("}})";
  {
    IntegrityCheckedFile f(path, false, std::nullopt, nullptr, good);
    EXPECT_EQ(f.read_to_end(), "abc");
    EXPECT_NO_THROW(f.close());
  }
  // Same length and same name, so only the content can make the digest differ.
  write_file(path, "abd");
  IntegrityCheckedFile f(path, false, std::nullopt, nullptr, good);
  (void)f.read_to_end();
  EXPECT_THROW(f.close(), FileIntegrityError);
}

TEST_F(FileIntegrityTest, FailedScopeMakesNoIntegrityData) {
  const std::string path = dir_ / "f";
  std::optional<std::string> data;
  // The exception unwinds through the writer, which is destroyed without close(). Its destructor
  // must not throw at this point, because a second exception during unwinding would terminate the
  // program.
  try {
    IntegrityCheckedFile f(path, true);
    f.write("partial");
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  // A write error at close: the error propagates, no integrity data.
  testing::FaultFs faults;
  {
    platform::ScopedFileSystem scope(faults);
    faults.fail_always(testing::FsOp::Write, ENOSPC);
    IntegrityCheckedFile f(path, true);
    // write() is expected to return normally even though writes are failing; the error surfaces at
    // close(). A caller that skips close() would not learn of it.
    f.write("data that cannot be written");
    EXPECT_THROW(f.close(), SystemError);
    EXPECT_FALSE(f.integrity_data().has_value());
  }
}

TEST_F(FileIntegrityTest, ReadErrorsPropagate) {
  const std::string path = dir_ / "f";
  const std::string data = write_sample(path, "HDR", "body");
  testing::FaultFs faults;
  platform::ScopedFileSystem scope(faults);
  // Set only after the sample was written, so the first read of the reader is the one that fails.
  // It must arrive as a SystemError: a failing device is not the same as damaged content.
  faults.fail_nth(testing::FsOp::Read, 1, EIO);
  IntegrityCheckedFile f(path, false, std::nullopt, nullptr, data);
  EXPECT_THROW((void)f.read(3), SystemError);
}

TEST_F(FileIntegrityTest, SeekTellAndRemaining) {
  const std::string path = dir_ / "f";
  const std::string data = write_sample(path, "0123456789", "abcdef");
  IntegrityCheckedFile f(path, false, std::nullopt, nullptr, data);
  // The file has 10 + 6 = 16 bytes. The header is written in one call but read back as 4 and 6
  // bytes, so digests must not depend on how the reads are divided. Asking for 100 bytes returns
  // what is left, and then an empty string at the end.
  EXPECT_EQ(f.remaining(), std::optional<std::uint64_t>(16));
  EXPECT_EQ(f.read(4), "0123");
  EXPECT_EQ(f.tell(), 4u);
  EXPECT_EQ(f.remaining(), std::optional<std::uint64_t>(12));
  EXPECT_EQ(f.read(6), "456789");
  f.hash_part("HashHeader");
  EXPECT_EQ(f.read(100), "abcdef");
  EXPECT_EQ(f.read(100), "");
  EXPECT_EQ(f.remaining(), std::optional<std::uint64_t>(0));
  EXPECT_NO_THROW(f.close());
}

// Durable replacement: the integrity-checked writer over a SaveFile.
TEST_F(FileIntegrityTest, WritesThroughSaveFile) {
  const std::string path = dir_ / "chunks";
  write_file(path, "old content");
  std::string data;
  {
    platform::SaveFile save(path);
    SyncFileBackingFile backing(save.file());
    // The bytes go to the SaveFile through the backing, while the name in the hash still comes
    // from path. close() has to precede commit(), so that everything has reached the save file
    // before it replaces the old one.
    IntegrityCheckedFile f(path, true, std::nullopt, &backing);
    f.write("HDR");
    f.hash_part("HashHeader");
    f.write("new content");
    f.close();
    save.commit();
    data = *f.integrity_data();
  }
  EXPECT_EQ(read_file(path), "HDRnew content");
  EXPECT_EQ(read_sample(path, data, 3), "HDRnew content");
  EXPECT_EQ(data, write_sample(dir_ / "chunks", "HDR", "new content"));
}

// A hash index written and read through an integrity-checked file.
TEST_F(FileIntegrityTest, HashIndexThroughIntegrityCheckedFile) {
  const std::string path = dir_ / "index.1";
  NSIndex index;
  for (int i = 0; i < 100; ++i) {
    // Keys of 32 bytes that differ only in their first one, which is enough for 100 distinct
    // entries.
    std::string key(32, '\0');
    key[0] = static_cast<char>(i);
    index.set(NSIndex::Key(key), NSIndexEntry{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i * 8)});
  }
  std::string data;
  {
    IntegrityCheckedFile f(path, true);
    index.write(f);
    f.close();
    data = *f.integrity_data();
  }
  // The test takes no part itself, so this digest shows that the index calls hash_part for its own
  // header.
  EXPECT_TRUE(Json::parse(data)["digests"].contains("HashHeader"));
  {
    IntegrityCheckedFile f(path, false, std::nullopt, nullptr, data);
    NSIndex back = NSIndex::read(f);
    f.close();
    EXPECT_EQ(back.len(), 100u);
  }
  std::string bytes = read_file(path);
  // One bit in the middle of the file. The exception may come from reading the index or from
  // close(), so the block covers both and expects the more general IntegrityError.
  bytes[bytes.size() / 2] ^= 0x10;
  write_file(path, bytes);
  EXPECT_THROW(
      {
        IntegrityCheckedFile f(path, false, std::nullopt, nullptr, data);
        NSIndex back = NSIndex::read(f);
        f.close();
      },
      IntegrityError);
}

// ---------------------------------------------------------------------------
// Detached form

TEST_F(FileIntegrityTest, DetachedWritesCompanionOfFinalName) {
  const std::string tmp = dir_ / "archive.tmp";
  {
    // The third argument decides both the name in the hash and the name of the companion, so
    // nothing needs to be rewritten after the rename.
    DetachedIntegrityCheckedFile f(tmp, true, "archive");
    f.write("content");
    f.close();
    EXPECT_EQ(f.output_integrity_file(), dir_ / "archive.integrity");
  }
  EXPECT_FALSE(stdfs::exists(dir_ / "archive.tmp.integrity"));
  stdfs::rename(tmp, dir_ / "archive");
  const std::string companion = read_file(dir_ / "archive.integrity");
  EXPECT_EQ(Json::parse(companion)["algorithm"], "XXH64");
  {
    DetachedIntegrityCheckedFile f(dir_ / "archive", false);
    EXPECT_TRUE(f.verifying());
    EXPECT_EQ(f.read_to_end(), "content");
    EXPECT_NO_THROW(f.close());
  }
  write_file(dir_ / "archive", "contenT");
  DetachedIntegrityCheckedFile f(dir_ / "archive", false);
  (void)f.read_to_end();
  EXPECT_THROW(f.close(), FileIntegrityError);
}

TEST_F(FileIntegrityTest, DetachedCompanionMissingOrBroken) {
  const std::string path = dir_ / "files";
  write_file(path, "data");
  {
    DetachedIntegrityCheckedFile f(path, false);
    // A missing companion is no error: the file is read unverified and the log says so. A
    // companion that exists but cannot be parsed or read makes the constructor throw, as the two
    // cases below show.
    EXPECT_FALSE(f.verifying());
    EXPECT_EQ(capture_->count_containing("INFO No integrity file found for " + path), 1);
    EXPECT_EQ(f.read_to_end(), "data");
    f.close();
  }
  write_file(path + ".integrity", "garbage");
  EXPECT_THROW(DetachedIntegrityCheckedFile(path, false), FileIntegrityError);
  EXPECT_EQ(capture_->count_containing("WARNING Could not parse integrity data for " + path), 1);

  stdfs::remove(path + ".integrity");
  // This must not be taken for a missing companion, or verification would be dropped silently.
  stdfs::create_directory(path + ".integrity");  // unreadable as a file
  EXPECT_THROW(DetachedIntegrityCheckedFile(path, false), FileIntegrityError);
  EXPECT_EQ(capture_->count_containing("WARNING Could not read integrity file for " + path + ": "), 1);
}

}  // namespace
}  // namespace vorn
