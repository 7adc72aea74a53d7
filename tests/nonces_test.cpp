/*
 * Checks how encryption counters are reserved in blocks, so that no counter is handed out twice
 * even when several clients share a repository or a file changes midway. The manager returns the
 * caller's counter while the request fits its current reservation; otherwise it starts a new one
 * at the highest counter known from the repository file, the local file, the manifest and its own
 * last end. It commits the new end to the repository first and to the local file second, and a
 * failure at either step leaves the manager's reservation as it was. The fixture runs this on a
 * real repository in a temporary directory, and a forwarding wrapper counts the two repository
 * calls, interferes between them or refuses them.
 */
#include "crypto/nonces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "helpers/errors.h"
#include "logger.h"
#include "repository/repository.h"
#include "support/temp_dir.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A file that cannot be opened reads as an empty string, so a missing nonce file shows up as a
// plain mismatch with the expected digits.
std::string slurp(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Creates the parent directories first, since a client's directory for this repository may not
// exist before its first reservation. The stream is closed on return, so the manager sees the full
// content.
void spit(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// Builds the content expected in a nonce file: 16 zero-padded lower-case hex digits. The buffer
// has one more byte for the terminating null, and the cast makes the argument match the format on
// platforms where uint64_t is unsigned long.
std::string hex16(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Forwards to a real repository and lets a test watch and disturb the nonce
// operations: count them, run a hook after reading or before committing
// (another process changing a file in between), or answer like a server
// that does not know them.
class ObservedRepository : public RepositoryInterface {
 public:
  // Keeps just a reference, so the inner repository must outlive this object.
  explicit ObservedRepository(RepositoryInterface& inner) : inner_(inner) {}

  std::optional<std::uint64_t> get_free_nonce() override {
    // Counted before the refusal below, so a refused call still shows up in gets.
    ++gets;
    if (unsupported) throw InvalidRPCMethod("get_free_nonce");
    auto v = inner_.get_free_nonce();
    // The value has been read by now, so a change made by the hook is missing from what the caller
    // gets. That is how a test makes the reading stale.
    if (after_get) after_get();
    return v;
  }
  void commit_nonce_reservation(std::uint64_t next_unreserved, std::optional<std::uint64_t> start_nonce) override {
    ++commits;
    if (unsupported) throw InvalidRPCMethod("commit_nonce_reservation");
    inner_.commit_nonce_reservation(next_unreserved, start_nonce);
    // Runs when the repository file already holds the new end but the manager has not yet written
    // its local file.
    if (after_commit) after_commit();
  }

  // From here on the calls are passed through with their arguments and results unchanged.
  void open(std::optional<bool> exclusive, std::optional<double> lock_wait, bool lock) override {
    inner_.open(exclusive, lock_wait, lock);
  }
  void close() override { inner_.close(); }
  void enter() override { inner_.enter(); }
  void leave(std::exception_ptr error) override { inner_.leave(error); }
  void commit(bool save_space, bool compact, double threshold, bool cleanup_commits) override {
    inner_.commit(save_space, compact, threshold, cleanup_commits);
  }
  void rollback() override { inner_.rollback(); }
  void destroy() override { inner_.destroy(); }
  bool check(bool repair, bool save_space, int max_duration) override {
    return inner_.check(repair, save_space, max_duration);
  }
  std::string get(const std::string& id) override { return inner_.get(id); }
  std::unique_ptr<ObjectStream> get_many(std::vector<std::string> ids, bool is_preloaded) override {
    return inner_.get_many(std::move(ids), is_preloaded);
  }
  void put(const std::string& id, const std::string& data, bool wait) override { inner_.put(id, data, wait); }
  void delete_(const std::string& id, bool wait) override { inner_.delete_(id, wait); }
  std::vector<std::string> list(std::optional<std::size_t> limit, std::optional<std::string> marker) override {
    return inner_.list(limit, std::move(marker));
  }
  std::vector<std::string> scan(std::optional<std::size_t> limit, std::optional<std::string> marker) override {
    return inner_.scan(limit, std::move(marker));
  }
  std::uint64_t size() override { return inner_.size(); }
  bool contains(const std::string& id) override { return inner_.contains(id); }
  void save_key(const std::string& keydata) override { inner_.save_key(keydata); }
  std::string load_key() override { return inner_.load_key(); }
  void break_lock() override { inner_.break_lock(); }
  std::optional<std::string> async_response(bool wait) override { return inner_.async_response(wait); }
  void preload(const std::vector<std::string>& ids) override { inner_.preload(ids); }
  const std::string& id() const override { return inner_.id(); }
  std::string id_str() const override { return inner_.id_str(); }
  std::string canonical_location() const override { return inner_.canonical_location(); }

  int gets = 0;
  int commits = 0;
  // Makes both nonce calls throw InvalidRPCMethod before they reach the inner repository.
  bool unsupported = false;
  // An empty hook is skipped; tests assign nullptr to switch one off again.
  std::function<void()> after_get;
  std::function<void()> after_commit;

 private:
  RepositoryInterface& inner_;
};

class NonceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_logging_for_tests();
    // Warnings must reach stderr, because one test captures that stream and compares the text.
    setup_logging(stderr, {}, "VORN_LOGGING_CONF", LogLevel::WARNING);
    const char* old = std::getenv("VORN_SECURITY_DIR");
    // Read before use_client overwrites the variable. No value means it was unset, which TearDown
    // restores differently from a variable that was set.
    saved_security_dir_ = old ? std::optional<std::string>(old) : std::nullopt;
    use_client("client-a");
    repo_ = std::make_unique<Repository>(dir_ / "repo", true, true);
    repo_->enter();
    observed_ = std::make_unique<ObservedRepository>(*repo_);
  }
  void TearDown() override {
    // The wrapper refers to the repository and therefore goes first; the repository is left before
    // it is destroyed.
    observed_.reset();
    repo_->leave(nullptr);
    repo_.reset();
    if (saved_security_dir_)
      ::setenv("VORN_SECURITY_DIR", saved_security_dir_->c_str(), 1);
    else
      ::unsetenv("VORN_SECURITY_DIR");
    reset_logging_for_tests();
  }

  // Points the security directory at another client's.
  void use_client(const std::string& name) {
    // Each name gets its own directory under the same temporary root, so the records of several
    // clients can be compared side by side.
    client_dir_ = dir_ / ("security-" + name);
    ::setenv("VORN_SECURITY_DIR", client_dir_.c_str(), 1);
  }
  // The local record sits in a subdirectory named after the repository id, so this needs repo_ to
  // be open.
  fs::path local_file() const { return fs::path(client_dir_) / repo_->id_str() / "nonce"; }
  fs::path repo_file() const { return fs::path(dir_ / "repo") / "nonce"; }

  test::TempDir dir_;
  std::string client_dir_;
  std::optional<std::string> saved_security_dir_;
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<ObservedRepository> observed_;
};

// The size is 2^28, or 0x10000000: the first test expects 0x10000005 in the files for R + 5.
constexpr std::uint64_t R = NONCE_SPACE_RESERVATION;

TEST_F(NonceManagerTest, FirstReservationWritesBothFiles) {
  NonceManager m(*repo_, 0);
  EXPECT_EQ(m.end_of_nonce_reservation(), std::nullopt);
  // A new end is start plus blocks needed plus R, here 0 + 5 + R. The needed blocks come on top,
  // so a full R remains after the request.
  EXPECT_EQ(m.ensure_reservation(0, 5), 0u);
  EXPECT_EQ(m.end_of_nonce_reservation(), R + 5);
  // 16 lower-case hex digits, no line end, in both places.
  EXPECT_EQ(slurp(repo_file()), "0000000010000005");
  EXPECT_EQ(slurp(local_file()), "0000000010000005");
  EXPECT_EQ(m.nonce_file(), local_file().string());
}

TEST_F(NonceManagerTest, StartsFromTheHighestKnownCounter) {
  struct Case {
    const char* name;
    // No value means that the file does not exist, which is different from a file holding zero.
    std::optional<std::uint64_t> repo, local;
    std::uint64_t manifest;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"nothing known", {}, {}, 0, 0},
      {"manifest only", {}, {}, 1000, 1000},
      {"local ahead of the repository (another copy of it)", 0x20000000, 0x50000000, 7, 0x50000000},
      {"local without repository file", {}, 0x30000000, 7, 0x30000000},
      {"repository ahead of local", 0x70000000, 0x10, 7, 0x70000000},
      {"manifest ahead of both", 0x100, 0x200, 0x300, 0x300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row wrote. Removing a file that does not exist is no error.
    fs::remove(repo_file());
    fs::remove(local_file());
    if (c.repo) spit(repo_file(), hex16(*c.repo));
    if (c.local) spit(local_file(), hex16(*c.local));
    // A new manager for each row, because an old one would still hold a reservation and might not
    // look at the files.
    NonceManager m(*repo_, c.manifest);
    // The caller asks for counter 0 but must go on from the one returned. With 0x50000000 as the
    // highest, both files then hold 0x60000003.
    EXPECT_EQ(m.ensure_reservation(0, 3), c.expected);
    EXPECT_EQ(slurp(repo_file()), hex16(c.expected + 3 + R));
    EXPECT_EQ(slurp(local_file()), hex16(c.expected + 3 + R));
  }
}

TEST_F(NonceManagerTest, SecondClientContinuesBeyondTheFirstReservation) {
  NonceManager first(*repo_, 0);
  EXPECT_EQ(first.ensure_reservation(0, 1), 0u);
  // The first client used one block of its reservation and went away.
  use_client("client-b");
  NonceManager second(*repo_, 1);
  // The second client has no local file and its manifest says 1, so the repository's R + 1 wins.
  // Counters 1 to R, reserved by the first client but not used, are skipped for good.
  EXPECT_EQ(second.ensure_reservation(1, 10), R + 1);
  EXPECT_EQ(slurp(repo_file()), hex16(R + 1 + 10 + R));
  EXPECT_EQ(slurp(local_file()), hex16(R + 1 + 10 + R));
  // The first client's own record is left as it was.
  EXPECT_EQ(slurp(fs::path(dir_ / "security-client-a") / repo_->id_str() / "nonce"), hex16(R + 1));
}

TEST_F(NonceManagerTest, SmallEncryptionsReserveOnce) {
  NonceManager m(*observed_, 0);
  std::uint64_t next_iv = 0;
  // The first reservation covers counters 0 to R, and 100000 is far below 2^28, so one read and
  // one commit serve the whole loop.
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t iv = m.ensure_reservation(next_iv, 1);
    ASSERT_EQ(iv, next_iv);
    next_iv = iv + 1;
  }
  EXPECT_EQ(observed_->gets, 1);
  EXPECT_EQ(observed_->commits, 1);
  EXPECT_EQ(slurp(repo_file()), hex16(R + 1));
}

TEST_F(NonceManagerTest, LargeEncryptionsReserveOncePerReservationSpace) {
  // 2^20 blocks (16 MiB) per encryption: 257 fit in the first reservation
  // (its end is 2^28 + 2^20), and so on.
  constexpr std::uint64_t kBlocks = 1u << 20;
  NonceManager m(*observed_, 0);
  std::uint64_t next_iv = 0;
  for (int i = 0; i < 600; ++i) {
    const std::uint64_t iv = m.ensure_reservation(next_iv, kBlocks);
    ASSERT_EQ(iv, next_iv) << "no counter is skipped while the caller keeps step";
    next_iv = iv + kBlocks;
  }
  // Counted in units of kBlocks, R is 256, so the reservations end at 257, then 257 + 1 + 256 =
  // 514, then 514 + 1 + 256 = 771. The 600 steps need the third but no fourth.
  EXPECT_EQ(observed_->commits, 3);
  EXPECT_EQ(slurp(repo_file()), hex16(*m.end_of_nonce_reservation()));
  EXPECT_EQ(*m.end_of_nonce_reservation(), 514 * kBlocks + kBlocks + R);
}

TEST_F(NonceManagerTest, NewReservationSkipsTheRestOfTheOldOne) {
  NonceManager m(*repo_, 0);
  m.ensure_reservation(0, 1);
  // The end is exclusive: the last reserved counter is end - 1.
  const std::uint64_t end = R + 1;
  EXPECT_EQ(m.ensure_reservation(end - 1, 1), end - 1) << "the last reserved block is still usable";
  // Two blocks from end - 1 would run one past the end. The new reservation starts at the old end,
  // so counter end - 1 is given up and the two blocks stay contiguous.
  EXPECT_EQ(m.ensure_reservation(end - 1, 2), end);
  EXPECT_EQ(m.end_of_nonce_reservation(), end + 2 + R);
}

TEST_F(NonceManagerTest, ProgrammingErrors) {
  {
    NonceManager m(*repo_, 0);
    // The reservation now ends at R + 1. A counter equal to the end is accepted and leads to a new
    // reservation; R + 2 lies past it, which a caller keeping step cannot reach.
    m.ensure_reservation(0, 1);
    EXPECT_THROW(m.ensure_reservation(R + 2, 1), std::logic_error) << "beyond the reservation end";
  }
  // A reservation must end below 2^64 - 1.
  struct Case {
    std::uint64_t free;
    std::uint64_t needed;
    bool fits;
  };
  // The first row ends at free + 10 + R, one below the maximum, and the second exactly at the
  // maximum, which is already refused. In the third and fourth the sum would wrap around 64 bits,
  // so it must not pass as a small number.
  const Case cases[] = {
      {MAX_REPRESENTABLE_NONCE - R - 10 - 1, 10, true},
      {MAX_REPRESENTABLE_NONCE - R - 10, 10, false},
      {MAX_REPRESENTABLE_NONCE - 5, 1, false},
      {0, MAX_REPRESENTABLE_NONCE, false},
      {0, MAX_REPRESENTABLE_NONCE - R, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    // Without a repository file and with manifest 0, the local file alone sets the start.
    fs::remove(repo_file());
    spit(local_file(), hex16(c.free));
    NonceManager m(*repo_, 0);
    if (c.fits) {
      EXPECT_EQ(m.ensure_reservation(0, c.needed), c.free);
      EXPECT_EQ(slurp(local_file()), "fffffffffffffffe");
    } else {
      EXPECT_THROW(m.ensure_reservation(0, c.needed), std::logic_error);
      EXPECT_EQ(slurp(local_file()), hex16(c.free)) << "nothing reserved";
      EXPECT_EQ(m.end_of_nonce_reservation(), std::nullopt);
    }
  }
}

TEST_F(NonceManagerTest, RepositoryChangedBetweenReadAndCommit) {
  NonceManager m(*observed_, 0);
  // The manager has read that no file exists and commits with that as the expected state. The file
  // written here contradicts it, so the commit is refused.
  observed_->after_get = [&] { spit(repo_file(), hex16(0x40000000)); };
  try {
    m.ensure_reservation(0, 1);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(std::string(e.what()), HasSubstr("nonce space reservation with mismatched previous state"));
  }
  EXPECT_EQ(m.end_of_nonce_reservation(), std::nullopt);
  // The repository commit comes first, so its failure means the local file is not touched.
  EXPECT_FALSE(fs::exists(local_file()));
  // Once the other writer is done, the next attempt starts after it.
  observed_->after_get = nullptr;
  EXPECT_EQ(m.ensure_reservation(0, 1), 0x40000000u);
}

TEST_F(NonceManagerTest, LocalFileChangedBetweenReadAndCommit) {
  NonceManager m(*observed_, 0);
  // The repository already holds R + 1 when the local file changes. The retry takes the larger
  // 0x50000000, so the end committed by the failed attempt does no harm.
  observed_->after_commit = [&] { spit(local_file(), hex16(0x50000000)); };
  try {
    m.ensure_reservation(0, 1);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(std::string(e.what()), HasSubstr("nonce space reservation with mismatched previous state"));
  }
  EXPECT_EQ(m.end_of_nonce_reservation(), std::nullopt);
  EXPECT_EQ(slurp(local_file()), hex16(0x50000000));
  observed_->after_commit = nullptr;
  EXPECT_EQ(m.ensure_reservation(0, 1), 0x50000000u);
}

TEST_F(NonceManagerTest, InvalidNonceFiles) {
  // Several entries have the right length but a wrong character, a prefix or a space inside, so a
  // length check alone would not reject them.
  const std::string bad_local[] = {
      "",
      "123",
      "00000000000000001",
      "000000000000000g",
      "0x00000000000000",
      "0000000000 00000",
      std::string(5000, 'a'),
  };
  for (const auto& content : bad_local) {
    SCOPED_TRACE(content.substr(0, 20));
    spit(local_file(), content);
    NonceManager m(*repo_, 0);
    try {
      m.ensure_reservation(0, 1);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_THAT(std::string(e.what()), HasSubstr("Local security dir has an invalid nonce file: "));
    }
    // The local file is checked before anything is committed to the repository.
    EXPECT_FALSE(fs::exists(repo_file())) << "nothing reserved in the repository";
  }
  // White space around the digits and upper-case digits are fine.
  const std::pair<std::string, std::uint64_t> good_local[] = {
      {" 00000000000000ff\n", 0xff},
      {"00000000000000FF", 0xff},
      {"\t0000000000000100\n\n", 0x100},
  };
  for (const auto& [content, value] : good_local) {
    SCOPED_TRACE(content);
    fs::remove(repo_file());
    spit(local_file(), content);
    NonceManager m(*repo_, 0);
    EXPECT_EQ(m.ensure_reservation(0, 1), value);
  }
  // The repository's own file is checked by the repository.
  fs::remove(local_file());
  spit(repo_file(), "000000000000123");
  NonceManager m(*repo_, 0);
  try {
    m.ensure_reservation(0, 1);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(std::string(e.what()), HasSubstr("Repository has an invalid nonce file: "));
  }
  EXPECT_FALSE(fs::exists(local_file()));
}

TEST_F(NonceManagerTest, ServerWithoutNonceSupport) {
  observed_->unsupported = true;
  spit(local_file(), hex16(0x100));
  NonceManager m(*observed_, 0);
  ::testing::internal::CaptureStderr();
  const std::uint64_t first = m.ensure_reservation(0, 1);
  // The first call ended its reservation at 0x101 + R. This one runs from 0x101 to 0x102 + R, one
  // too far, so a second reservation starts at the old end.
  const std::uint64_t second = m.ensure_reservation(first + 1, R + 1);  // needs a new reservation
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Please upgrade to vorn version 1.1+ on the server for safer AES-CTR nonce handling.\n");
  EXPECT_EQ(first, 0x100u);
  EXPECT_EQ(second, 0x100 + 1 + R);
  // Asked once, never again; the repository commit is skipped.
  EXPECT_EQ(observed_->gets, 1);
  EXPECT_EQ(observed_->commits, 0);
  // Without the server the local file alone carries the record, and it still advances with each
  // reservation.
  EXPECT_EQ(slurp(local_file()), hex16(second + R + 1 + R));
  EXPECT_FALSE(fs::exists(repo_file()));
}

}  // namespace
}  // namespace vorn
