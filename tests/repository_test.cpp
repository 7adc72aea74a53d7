/*
 * Exercises a transactional key-value store kept as a log of numbered segment files beside index,
 * hints and integrity files. The fixture owns a temporary directory; a typical test calls
 * create(), then open(), changes objects, commits, and compares read_state() with a map of
 * expected objects, often after reopening. Damage is done by editing the files directly, while
 * FaultFs, installed through ScopedFileSystem, injects errors, short writes and crashes. The
 * closing part repeats one workload with a crash after each write or sync and accepts only the
 * last committed state or the one being committed.
 */
#include "repository/repository.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <openssl/evp.h>

#include "algorithms/checksums.h"
#include "helpers/errors.h"
#include "helpers/msgpack.h"
#include "helpers/text.h"
#include "locking.h"
#include "logger.h"
#include "support/log_capture.h"
#include "support/fault_fs.h"
#include "support/temp_dir.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::FaultFs;
using testing::FsOp;
using testing::SimulatedCrash;
using State = std::map<std::string, std::string>;

// Builds a 32-byte id whose first two bytes hold n, low byte first, and whose other bytes are
// 0x5a. Ids are distinct for n from 0 to 65535, and id_of(0) still differs from the all-zero
// MANIFEST because of the filler.
std::string id_of(int n) {
  std::string id(32, '\x5a');
  id[0] = static_cast<char>(n);
  id[1] = static_cast<char>(n >> 8);
  return id;
}
const std::string MANIFEST(32, '\0');

// Returns the raw bytes, which matters because the files compared here are binary. A file that
// cannot be opened reads as an empty string, so a missing file shows up as a failed comparison and
// not as an exception.
std::string slurp(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Replaces the whole content; the stream closes on return, so the data is visible to a repository
// opened afterwards.
void spit(const fs::path& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Deterministic content, so an expected value can be computed again instead of stored. Byte i is
// (n * 131 + i * 7) mod 256: payload(1, 3) is 131, 138, 145. Because 131 is odd, two values of n
// that differ modulo 256 differ in every byte, and a mixed-up object cannot pass for the right
// one.
std::string payload(int n, int size) {
  std::string s(static_cast<std::size_t>(size), '\0');
  for (int i = 0; i < size; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((n * 131 + i * 7) & 0xff);
  return s;
}

// Fetches each listed object, so comparing the result checks the index and the stored data
// together. An id that is listed but cannot be read makes get() throw, which fails the test.
State read_state(Repository& repo) {
  State st;
  for (const auto& id : repo.list()) st[id] = repo.get(id);
  return st;
}

class RepositoryTest : public ::testing::Test {
 protected:
  // Only base_ exists after this; path_ is a name inside it until create() or the test itself
  // makes the directory. Tests can therefore start from a missing repository, and may point path_
  // elsewhere below base_ and still have it removed.
  void SetUp() override {
    setup_logging(stderr, {}, "VORN_LOGGING_CONF", LogLevel::WARNING);
    base_ = test::fresh_test_dir(fs::temp_directory_path(), "vorn-repo");
    path_ = (base_ / "repo").string();
  }
  void TearDown() override { fs::remove_all(base_); }

  // A new repository, optionally with a small segment size limit.
  void create(std::optional<std::uint64_t> max_segment_size = std::nullopt, bool append_only = false,
              std::optional<std::int64_t> quota = std::nullopt) {
    // The scope opens the new repository and closes it again at the end of the function, so the
    // lock is free for the open() that follows. append_only and the quota are given only here;
    // open() passes neither, so they must come back from the stored configuration.
    Repository repo(path_, true, true, std::nullopt, true, append_only, quota);
    RepositoryScope scope(repo);
    if (max_segment_size) {
      // The limit is edited in a copy of the configuration and saved to disk; the tests see it
      // through the later open(), which reads the file again.
      RepositoryConfig cfg = repo.config();
      cfg.set("repository", "max_segment_size", std::to_string(*max_segment_size));
      repo.save_config(path_, cfg);
    }
  }

  // Enters the repository without a scope object, so the caller ends the session with
  // leave(nullptr) or by destroying the object. Do that before opening the same path again with a
  // lock, since both sessions would want to hold it.
  std::unique_ptr<Repository> open(bool exclusive = true, bool lock = true) {
    auto repo = std::make_unique<Repository>(path_, false, exclusive, std::nullopt, lock);
    repo->enter();
    return repo;
  }

  // Looks only at the top directory, not inside data. The result is sorted as text, so "index.10"
  // would come before "index.9"; callers here use it where a single file is expected or the order
  // does not matter.
  std::vector<std::string> files_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_))
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path base_;
  std::string path_;
};

// ---------------------------------------------------------------------------
// Directory and configuration

TEST_F(RepositoryTest, CreateWritesLayoutAndConfig) {
  create();
  EXPECT_TRUE(Repository::is_repository(path_));
  // rfind(text, 0) can match only at position 0, so this and the similar checks below test for a
  // prefix.
  EXPECT_EQ(slurp(fs::path(path_) / "README").rfind("This is a Vorn Backup repository.\n", 0), 0u);
  EXPECT_TRUE(fs::is_directory(fs::path(path_) / "data"));
  std::string cfg = slurp(fs::path(path_) / "config");
  // The expected text stops at "id = " because the id differs from one repository to the next; the
  // lines below check that it has 32 bytes and agrees with its hex form.
  EXPECT_EQ(cfg.rfind("[repository]\nversion = 1\nsegments_per_dir = 1000\nmax_segment_size = 524288000\n"
                      "append_only = 0\nstorage_quota = 0\nadditional_free_space = 0\nid = ",
                      0),
            0u)
      << cfg;
  EXPECT_FALSE(fs::exists(fs::path(path_) / "config.old"));
  auto repo = open();
  EXPECT_EQ(repo->id().size(), 32u);
  EXPECT_EQ(repo->id_str(), bin_to_hex(repo->id()));
  EXPECT_EQ(repo->size(), 0u);
}

TEST_F(RepositoryTest, CreateRefusals) {
  create();
  // The path does not exist yet, but it lies inside an existing repository, and that alone is
  // enough for refusal.
  Repository nested((fs::path(path_) / "data" / "sub").string(), true, true);
  EXPECT_THROW(nested.enter(), RepositoryAlreadyExists);
  Repository again(path_, true, true);
  EXPECT_THROW(again.enter(), RepositoryAlreadyExists);
  // A directory with any content is refused with a different error from an existing repository,
  // while the empty directory further down is accepted.
  fs::create_directories(base_ / "full");
  spit(base_ / "full" / "x", "x");
  Repository full((base_ / "full").string(), true, true);
  EXPECT_THROW(full.enter(), RepositoryPathAlreadyExists);
  fs::create_directories(base_ / "empty");
  Repository empty((base_ / "empty").string(), true, true);
  EXPECT_NO_THROW(empty.enter());
  empty.leave(nullptr);
  Repository orphan((base_ / "no" / "such" / "r").string(), true, true);
  EXPECT_THROW(orphan.enter(), RepositoryParentPathDoesNotExist);
  // The parents are missing here just as for the orphan above; the two extra flags at the end turn
  // the refusal into creation of the whole path.
  Repository made((base_ / "made" / "deep" / "r").string(), true, true, std::nullopt, true, false, std::nullopt,
                  true, true);
  EXPECT_NO_THROW(made.enter());
  made.leave(nullptr);
}

TEST_F(RepositoryTest, OpenRefusals) {
  Repository missing(path_, false, true);
  EXPECT_THROW(missing.enter(), RepositoryDoesNotExist);
  // A directory that exists but holds no configuration is reported as invalid, not as missing.
  fs::create_directories(path_);
  Repository noconfig(path_, false, true);
  EXPECT_THROW(noconfig.enter(), RepositoryInvalidRepository);
  // The failed open released the lock.
  EXPECT_FALSE(fs::exists(fs::path(path_) / "lock.exclusive"));
  // Each text fails at a different check. The third uses the limit itself, 4273995776, which must
  // already be refused because the largest allowed size is one less.
  struct Case {
    const char* text;
    const char* expect;
  } cases[] = {
      {"[other]\nx = 1\n", "no repository section found"},
      {"[repository]\nversion = 2\nsegments_per_dir = 1000\nmax_segment_size = 1000\nid = 00\n",
       "repository version 2 is not supported"},
      {"[repository]\nversion = 1\nsegments_per_dir = 1000\nmax_segment_size = 4273995776\nid = 00\n",
       "max_segment_size >= 4273995776"},
  };
  for (const auto& c : cases) {
    spit(fs::path(path_) / "config", c.text);
    Repository r(path_, false, true);
    try {
      r.enter();
      // FAIL() returns from the test and throws nothing, so the handler below sees only what
      // enter() throws. An exception of another type also fails the test, because nothing here
      // catches it.
      FAIL() << c.text;
    } catch (const RepositoryInvalidRepositoryConfig& e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
    }
    // Checked for each text, since a lock left behind would make the next enter() wait for it or
    // fail for the wrong reason.
    EXPECT_FALSE(fs::exists(fs::path(path_) / "lock.exclusive"));
  }
}

TEST_F(RepositoryTest, KeyStorageErasesOldConfig) {
  create();
  {
    auto repo = open();
    // Two saves in a row, so that the second has an earlier key to get rid of. Neither the new
    // configuration nor a leftover config.old may contain the first one afterwards.
    repo->save_key("secret-key-blob-1");
    repo->save_key("secret-key-blob-2");
    EXPECT_EQ(repo->load_key(), "secret-key-blob-2");
    repo->leave(nullptr);
  }
  EXPECT_FALSE(fs::exists(fs::path(path_) / "config.old"));
  EXPECT_EQ(slurp(fs::path(path_) / "config").find("secret-key-blob-1"), std::string::npos);
  // A leftover from an interrupted update is erased at the next one.
  spit(fs::path(path_) / "config.old", "stale");
  auto repo = open();
  repo->save_key("k3");
  EXPECT_FALSE(fs::exists(fs::path(path_) / "config.old"));
  EXPECT_EQ(repo->load_key(), "k3");
  // Multi-line key texts (base64 lines) survive the configuration file.
  repo->save_key("line1\nline2\nline3");
  repo->leave(nullptr);
  auto again = open();
  EXPECT_EQ(again->load_key(), "line1\nline2\nline3");
  // Continuation lines are stored with a leading tab, which marks them as part of the same value.
  // load_key() must take the tabs off again, as the comparison above shows.
  EXPECT_NE(slurp(fs::path(path_) / "config").find("line1\n\tline2\n\tline3\n"), std::string::npos);
  again->leave(nullptr);
}

// The old configuration is kept under a second name while the new one is
// put in place, so it can be overwritten afterwards. Where hard links are
// not available the update goes on with a warning; other failures stop it.
TEST_F(RepositoryTest, ConfigUpdateWhenHardLinksFail) {
  create();
  struct Case {
    int err;
    bool saved;
  };
  // The errno values with true mean that the update goes on without the second name. With false
  // the save must fail with that same errno and leave the previous key in force.
  const Case cases[] = {{EPERM, true}, {EMLINK, true}, {ENOTSUP, true}, {EIO, true}, {EACCES, true},
                        {ENOSYS, true}, {EROFS, false}, {ENOSPC, false}};
  for (const Case& c : cases) {
    auto repo = open();
    repo->save_key("before");
    // The errno is part of the value, so a key left over from the previous case cannot be taken
    // for this one.
    const std::string value = "after-" + std::to_string(c.err);
    FaultFs ffs;
    // The failure applies only to link calls whose path matches "config". The "before" key was
    // saved on the real file system, so each case starts from a known configuration.
    ffs.fail_always(FsOp::Link, c.err, "config");
    {
      platform::ScopedFileSystem scoped(ffs);
      if (c.saved) {
        EXPECT_NO_THROW(repo->save_key(value)) << c.err;
      } else {
        try {
          repo->save_key(value);
          ADD_FAILURE() << "no error for errno " << c.err;
        } catch (const SystemError& e) {
          EXPECT_EQ(e.errnum(), c.err);
        }
      }
    }
    // A single link attempt is expected: the failure is neither retried nor skipped over by
    // leaving the link out.
    EXPECT_EQ(ffs.count(FsOp::Link), 1) << c.err;
    EXPECT_FALSE(fs::exists(fs::path(path_) / "config.old")) << c.err;
    const std::string cfg = slurp(fs::path(path_) / "config");
    // Exactly one of the two keys is in the file. This pair of checks rules out both a lost update
    // and a half-finished one.
    EXPECT_EQ(cfg.find("key = " + value) != std::string::npos, c.saved) << c.err;
    EXPECT_EQ(cfg.find("key = before") != std::string::npos, !c.saved) << c.err;
    repo->leave(nullptr);
  }
}

// The nonce file holds 16 hex digits, so 0x1234 is stored as "0000000000001234". A reservation
// names the value it expects to find: nothing at first, and 0x1000 is refused later because the
// file says 0x1234.
TEST_F(RepositoryTest, NonceStorage) {
  create();
  auto repo = open();
  EXPECT_EQ(repo->get_free_nonce(), std::nullopt);
  repo->commit_nonce_reservation(0x1234, std::nullopt);
  EXPECT_EQ(slurp(fs::path(path_) / "nonce"), "0000000000001234");
  EXPECT_EQ(repo->get_free_nonce(), 0x1234u);
  EXPECT_THROW(repo->commit_nonce_reservation(0x2000, 0x1000), Error);
  // One digit short, 15 instead of 16. It would still parse as a number, so the length itself has
  // to be checked.
  spit(fs::path(path_) / "nonce", "000000000000123");
  try {
    repo->get_free_nonce();
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Repository has an invalid nonce file: "), std::string::npos);
  }
  // The exclusive session must end first, or the shared open below would wait for its lock. Under
  // a shared lock even reading the nonce is refused.
  repo->leave(nullptr);
  auto shared = open(false);
  EXPECT_THROW(shared->get_free_nonce(), std::logic_error);
}

TEST_F(RepositoryTest, DestroyAndAppendOnlyRefusal) {
  create(std::nullopt, true);
  {
    auto repo = open();
    EXPECT_TRUE(repo->append_only());
    // In an append-only repository both destroy() and a repairing check, check(true), are refused,
    // as either could remove history. The directory is then deleted by hand to make room for an
    // ordinary repository.
    EXPECT_THROW(repo->destroy(), Error);
    EXPECT_THROW(repo->check(true), Error);
    repo->leave(nullptr);
  }
  EXPECT_TRUE(fs::exists(fs::path(path_) / "config"));
  fs::remove_all(path_);
  create();
  auto repo = open();
  repo->destroy();
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(RepositoryTest, ScopeRollsBackAndReleasesLock) {
  create();
  Repository repo(path_, false, true);
  // The exception must come out of with_repository() unchanged, after the put has been rolled back
  // and the lock files removed. The reopened repository therefore has no objects.
  EXPECT_THROW(with_repository(repo,
                               [&] {
                                 repo.put(id_of(1), "uncommitted");
                                 throw std::runtime_error("boom");
                               }),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(fs::path(path_) / "lock.exclusive"));
  EXPECT_FALSE(fs::exists(fs::path(path_) / "lock.roster"));
  auto again = open();
  EXPECT_EQ(again->size(), 0u);
}

TEST_F(RepositoryTest, SharedOpenUpgradesOnFirstWriteWhenModeUnset) {
  create();
  // With no lock mode given the session starts shared and becomes exclusive at the first put,
  // before anything is written. Compare open(false), which asks for a shared lock outright.
  Repository repo(path_, false, std::nullopt);
  RepositoryScope scope(repo);
  EXPECT_FALSE(repo.lock()->got_exclusive_lock());
  repo.put(id_of(1), "x");
  EXPECT_TRUE(repo.lock()->got_exclusive_lock());
  repo.commit();
}

// ---------------------------------------------------------------------------
// Transactions

TEST_F(RepositoryTest, PutGetDeleteCommitRollback) {
  create();
  {
    auto repo = open();
    repo->put(id_of(1), "one");
    repo->put(id_of(2), "two");
    EXPECT_EQ(repo->get(id_of(1)), "one");
    // The second argument of commit() turns compaction on or off. Many tests switch it off so that
    // segment numbers stay predictable: the data of the first transaction goes to segment 0 and
    // its COMMIT to segment 1.
    repo->commit(false, false);
    repo->put(id_of(3), "three");
    repo->delete_(id_of(1));
    // Undoes the put of id 3 and the delete of id 1 together, back to the commit above and not to
    // an empty repository.
    repo->rollback();
    EXPECT_EQ(repo->get(id_of(1)), "one");
    EXPECT_THROW(repo->get(id_of(3)), RepositoryObjectNotFound);
    EXPECT_THROW(repo->delete_(id_of(9)), RepositoryObjectNotFound);
    // Ids of another length (from a remote client) name no object.
    for (const std::string& bad : {std::string(), std::string(31, 'x'), id_of(1) + "x"}) {
      EXPECT_THROW(repo->get(bad), RepositoryObjectNotFound) << bad.size();
      EXPECT_THROW(repo->delete_(bad), RepositoryObjectNotFound) << bad.size();
      EXPECT_THROW(repo->scan(1, bad), RepositoryObjectNotFound) << bad.size();
      EXPECT_THROW(repo->list(1, bad), RepositoryObjectNotFound) << bad.size();
      EXPECT_FALSE(repo->contains(bad));
      EXPECT_THROW(repo->put(bad, "x"), std::invalid_argument) << bad.size();
    }
    repo->leave(nullptr);
  }
  auto repo = open();
  EXPECT_EQ(read_state(*repo), (State{{id_of(1), "one"}, {id_of(2), "two"}}));
  EXPECT_TRUE(repo->contains(id_of(2)));
  EXPECT_FALSE(repo->contains(id_of(3)));
  // Results come in the order of the request, not of the ids or of the log, and an empty optional
  // marks the end.
  auto stream = repo->get_many({id_of(2), id_of(1)});
  EXPECT_EQ(stream->next(), "two");
  EXPECT_EQ(stream->next(), "one");
  EXPECT_EQ(stream->next(), std::nullopt);
  EXPECT_EQ(repo->async_response(), std::nullopt);
}

// Dropping the in-memory index is invisible: outside a transaction the
// next operation loads the committed one again; inside one (uncommitted
// puts and deletes) it is kept. The same operations with and without the
// releases leave the same files behind, byte for byte.
TEST_F(RepositoryTest, ReleasingTheIndexChangesNothing) {
  // Performs one fixed series of operations in its own directory and returns the resulting files
  // by relative name, so that the two runs can be compared. It changes path_, because create() and
  // open() work on that.
  auto run = [&](const std::string& path, bool release) {
    path_ = path;
    create();
    auto repo = open();
    auto maybe_release = [&] {
      if (release) repo->release_index();
    };
    for (int i = 0; i < 50; ++i) repo->put(id_of(i), "v" + std::to_string(i));
    repo->commit(false, false);
    maybe_release();
    EXPECT_EQ(repo->get(id_of(7)), "v7");
    maybe_release();
    EXPECT_EQ(repo->size(), 50u);
    repo->put(id_of(50), "new");
    repo->delete_(id_of(3));
    maybe_release();  // inside the transaction: kept
    EXPECT_EQ(repo->get(id_of(50)), "new");
    EXPECT_FALSE(repo->contains(id_of(3)));
    repo->put(id_of(7), "again");
    repo->commit(false, true);
    maybe_release();
    // 50 objects, plus id 50, minus id 3. The overwrite of id 7 does not change the count.
    EXPECT_EQ(repo->list().size(), 50u);
    repo->leave(nullptr);
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(path)) {
      const std::string name = fs::relative(e.path(), path).string();
      // The configuration and the lock files are left out, as they are not the product of the
      // operations being compared.
      if (!e.is_regular_file() || name == "config" || name.rfind("lock", 0) == 0) continue;
      std::ifstream in(e.path(), std::ios::binary);
      files[name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
  };
  const auto plain = run((base_ / "plain").string(), false);
  const auto released = run((base_ / "released").string(), true);
  EXPECT_EQ(released, plain);
  // Makes sure that the comparison above covered an index file; two maps without one would also
  // have been equal.
  EXPECT_TRUE(std::any_of(plain.begin(), plain.end(), [](const auto& f) { return f.first.rfind("index.", 0) == 0; }));
}

// Overwriting an id appends a DELETE for the old entry before the new PUT. The old entry stays in
// the segment until compaction.
TEST_F(RepositoryTest, OverwriteWritesDeleteBetweenPuts) {
  create();
  auto repo = open();
  repo->put(id_of(1), "first");
  repo->put(id_of(1), "second");
  EXPECT_EQ(repo->size(), 1u);
  // Freeable bytes in the open segment: the superseded PUT with its 41-byte header and the 5 bytes
  // of "first", plus the 41-byte DELETE, 87 in all. A header is 9 bytes of framing and the 32-byte
  // id.
  EXPECT_EQ(repo->compact_map().at(repo->io().segment()), 41 + 5 + 41);
  repo->commit(false, false);
  auto e = repo->io().read_all(0);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].tag, TAG_PUT);
  EXPECT_EQ(e[1].tag, TAG_DELETE);
  EXPECT_EQ(e[2].tag, TAG_PUT);
  EXPECT_EQ(repo->get(id_of(1)), "second");
}

TEST_F(RepositoryTest, ListAndScanPaging) {
  // Each entry takes 241 bytes, so the 50 puts come to about 12 kB and spread over several
  // segments. Pages then have to continue across a segment boundary.
  create(3000);
  auto repo = open();
  for (int i = 0; i < 50; ++i) repo->put(id_of(i), payload(i, 200));
  repo->delete_(id_of(7));
  repo->put(id_of(8), "new");
  repo->commit(false, false);
  std::vector<std::string> all;
  std::optional<std::string> marker;
  for (;;) {
    auto page = repo->list(7, marker);
    if (page.empty()) break;
    // The marker is the last id of the previous page and is itself left out of the next one. If it
    // were returned again, this loop would not end.
    all.insert(all.end(), page.begin(), page.end());
    marker = page.back();
  }
  EXPECT_EQ(all.size(), 49u);
  std::vector<std::string> scanned;
  marker.reset();
  for (;;) {
    auto page = repo->scan(6, marker);
    if (page.empty()) break;
    scanned.insert(scanned.end(), page.begin(), page.end());
    marker = page.back();
  }
  ASSERT_EQ(scanned.size(), 49u);
  // On-disk order: ascending (segment, offset); the overwritten id is last.
  EXPECT_EQ(scanned.back(), id_of(8));
  // list() and scan() return the same ids in different orders, so they are compared as sets.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), std::set<std::string>(scanned.begin(), scanned.end()));
  // A limit of zero is refused; an empty page would look the same as the end of the data.
  EXPECT_THROW(repo->scan(0), std::invalid_argument);
}

TEST_F(RepositoryTest, IndexFilesRebuiltFromLog) {
  create();
  // The log gets a delete and an overwrite after the first commit, so a rebuild that ignored
  // DELETE entries or the order of PUTs would give a different state.
  State expected;
  {
    auto repo = open();
    for (int i = 0; i < 20; ++i) repo->put(id_of(i), payload(i, 100 + i)), expected[id_of(i)] = payload(i, 100 + i);
    repo->commit(false, false);
    repo->delete_(id_of(3));
    expected.erase(id_of(3));
    repo->put(id_of(4), "four");
    expected[id_of(4)] = "four";
    repo->commit(false, false);
    repo->leave(nullptr);
  }
  // Drops the 6 characters of "index." to get the transaction id, which is the suffix shared by
  // the index, hints and integrity files.
  const auto tid = files_starting("index.").at(0).substr(6);
  struct Damage {
    const char* name;
    std::function<void()> apply;
  };
  const fs::path p(path_);
  // Each entry damages one or more of the three files in a different way: missing, shortened, one
  // bit changed, or not parseable. The bytes 0xc1 are the one value that MessagePack leaves
  // unused. Whatever the damage, the log is intact, so the state must come out the same.
  std::vector<Damage> damages = {
      {"all index files deleted",
       [&] {
         for (auto& f : files_starting("index.")) fs::remove(p / f);
         for (auto& f : files_starting("hints.")) fs::remove(p / f);
         for (auto& f : files_starting("integrity.")) fs::remove(p / f);
       }},
      {"index truncated to zero", [&] { spit(p / ("index." + tid), ""); }},
      {"index truncated", [&] { auto s = slurp(p / ("index." + tid)); spit(p / ("index." + tid), s.substr(0, s.size() / 2)); }},
      {"index byte flipped", [&] { auto s = slurp(p / ("index." + tid)); s[s.size() - 5] ^= 1; spit(p / ("index." + tid), s); }},
      {"index header flipped", [&] { auto s = slurp(p / ("index." + tid)); s[9] ^= 0x40; spit(p / ("index." + tid), s); }},
      {"hints byte flipped", [&] { auto s = slurp(p / ("hints." + tid)); s[s.size() / 2] ^= 1; spit(p / ("hints." + tid), s); }},
      {"hints truncated", [&] { auto s = slurp(p / ("hints." + tid)); spit(p / ("hints." + tid), s.substr(0, 3)); }},
      {"hints garbage", [&] { spit(p / ("hints." + tid), "\xc1\xc1\xc1"); }},
      {"integrity byte flipped", [&] { auto s = slurp(p / ("integrity." + tid)); s[s.size() - 3] ^= 1; spit(p / ("integrity." + tid), s); }},
      {"integrity truncated", [&] { auto s = slurp(p / ("integrity." + tid)); spit(p / ("integrity." + tid), s.substr(0, 10)); }},
  };
  const fs::path saved = base_ / "saved";
  // Each case starts from this undamaged copy, so that neither the damage nor the rebuild of one
  // case affects the next.
  fs::copy(path_, saved, fs::copy_options::recursive);
  for (auto& d : damages) {
    fs::remove_all(path_);
    fs::copy(saved, path_, fs::copy_options::recursive);
    d.apply();
    {
      auto repo = open();
      EXPECT_EQ(read_state(*repo), expected) << d.name;
      // Writing works on top of the rebuilt state.
      repo->put(id_of(100), "more");
      repo->commit(false, false);
      EXPECT_EQ(repo->get(id_of(100)), "more") << d.name;
      repo->leave(nullptr);
    }
    // A second session reads the files written after the rebuild, so the check also covers what
    // was put on disk and not only what was in memory.
    auto repo = open();
    EXPECT_TRUE(repo->check()) << d.name;
  }
}

// "%10d" of a length, as the integrity hash feeds it.
std::string length_field(std::size_t n) {
  // A number is padded on the left to ten characters, so length_field(5) gives nine spaces and
  // "5". The buffer has room for that, the terminator and some spare digits; the lengths passed in
  // here are small.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%10zu", n);
  return buf;
}

// The byte sequences hashed for the hints file (final part only) and the
// index file (the "HashHeader" part after its 18-byte header, then final).
struct HashedSequences {
  std::string hints_final;
  std::string index_header;
  std::string index_final;
};

// Reproduces the exact byte streams behind the digests by reading the files as they are now, so
// call it before they are changed. A stream starts with the length and name of the file, for
// example "index.1" with length 7. The transaction id is therefore part of the digest, and a file
// renamed to another transaction no longer matches.
HashedSequences hashed_sequences(const fs::path& repo, const std::string& tid) {
  const std::string hints = slurp(repo / ("hints." + tid));
  const std::string index = slurp(repo / ("index." + tid));
  const std::string hints_name = "hints." + tid, index_name = "index." + tid;
  HashedSequences out;
  // After the content come the length of the part name, the name "final", and the file size as
  // plain decimal text without padding.
  out.hints_final = length_field(hints_name.size()) + hints_name + hints + length_field(5) + "final" +
                    std::to_string(hints.size());
  // The index is hashed in two parts. This first one ends with the name "HashHeader", 10
  // characters long, and the position "18" at which the header stops.
  out.index_header = length_field(index_name.size()) + index_name + index.substr(0, 18) + length_field(10) +
                     "HashHeader" + "18";
  // Continues the stream of the first part, markers included, and does not start again. A change
  // in the header therefore alters both digests.
  out.index_final = out.index_header + index.substr(18) + length_field(5) + "final" + std::to_string(index.size());
  return out;
}

// EVP_Digest sets len to the 64 bytes of SHA-512, so the result has 128 hex digits.
std::string sha512_hex(const std::string& data) {
  unsigned char md[64];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha512(), nullptr);
  return bin_to_hex(std::string(reinterpret_cast<char*>(md), len));
}

TEST_F(RepositoryTest, IntegrityFileHoldsDigestsOfTheIndexFiles) {
  create();
  {
    auto repo = open();
    for (int i = 0; i < 5; ++i) repo->put(id_of(i), payload(i, 50));
    repo->commit(false, false);
    repo->leave(nullptr);
  }
  const std::string tid = files_starting("index.").at(0).substr(6);
  const HashedSequences seq = hashed_sequences(path_, tid);
  const msgpack::Value integrity = msgpack::unpackb(slurp(fs::path(path_) / ("integrity." + tid)));
  std::vector<std::string> keys;
  for (const auto& [k, v] : integrity.as_map()) keys.push_back(k.as_bytes());
  // Compared as a vector, so the order of the keys counts as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "hints", "index"}));
  EXPECT_EQ(integrity.at("version").as_int(), 2);
  // The digests are stored as JSON text inside the MessagePack map and compared character for
  // character, so the spacing after colons and commas is part of the format.
  EXPECT_EQ(integrity.at("hints").as_bytes(),
            R"({"algorithm": "XXH64", "digests": {"final": ")" + bin_to_hex(xxh64(seq.hints_final)) + R"("}})");
  EXPECT_EQ(integrity.at("index").as_bytes(), R"({"algorithm": "XXH64", "digests": {"HashHeader": ")" +
                                                  bin_to_hex(xxh64(seq.index_header)) + R"(", "final": ")" +
                                                  bin_to_hex(xxh64(seq.index_final)) + R"("}})");
  // Exactly one file of each kind may be left, belonging to the last transaction.
  EXPECT_TRUE(files_starting("hints.") == std::vector<std::string>{"hints." + tid});
  EXPECT_TRUE(files_starting("index.") == std::vector<std::string>{"index." + tid});
}

// Older repositories may carry SHA-512 integrity data; it is verified, so a
// damaged index that still parses is rebuilt instead of being trusted.
TEST_F(RepositoryTest, LegacySHA512IntegrityDataIsVerified) {
  create();
  State expected;
  {
    auto repo = open();
    for (int i = 0; i < 5; ++i) repo->put(id_of(i), payload(i, 50)), expected[id_of(i)] = payload(i, 50);
    repo->commit(false, false);
    repo->leave(nullptr);
  }
  const fs::path p(path_);
  const std::string tid = files_starting("index.").at(0).substr(6);
  const HashedSequences seq = hashed_sequences(p, tid);
  // Builds the same structure as the current integrity file, only with SHA-512 digests. The
  // digests are right for the files on disk, so the first open below has no reason to rebuild.
  msgpack::Map legacy;
  legacy.append_unchecked("version", 2);
  legacy.append_unchecked(
      "hints", msgpack::Value(R"({"algorithm": "SHA512", "digests": {"final": ")" + sha512_hex(seq.hints_final) +
                              R"("}})"));
  legacy.append_unchecked("index", msgpack::Value(R"({"algorithm": "SHA512", "digests": {"HashHeader": ")" +
                                                  sha512_hex(seq.index_header) + R"(", "final": ")" +
                                                  sha512_hex(seq.index_final) + R"("}})"));
  const std::string legacy_bytes = msgpack::packb(msgpack::Value(std::move(legacy)));
  spit(p / ("integrity." + tid), legacy_bytes);
  {
    auto repo = open();
    EXPECT_EQ(read_state(*repo), expected);
    repo->leave(nullptr);
  }
  // Verified and accepted: nothing was rebuilt.
  EXPECT_EQ(slurp(p / ("integrity." + tid)), legacy_bytes);

  // Point the entry of one id at a wrong offset: the file still parses.
  std::string index = slurp(p / ("index." + tid));
  // The raw 32-byte id is searched for in the file, which works because the index stores its keys
  // as they are.
  const std::size_t at = index.find(id_of(2));
  ASSERT_NE(at, std::string::npos);
  // Skips the 32 bytes of the id and 4 bytes of segment number and changes one bit in the offset
  // that follows. The index keeps its size and structure, so only the digest can reveal the
  // damage.
  index[at + 32 + 4] ^= 0x01;
  spit(p / ("index." + tid), index);
  {
    auto repo = open();
    EXPECT_EQ(read_state(*repo), expected);
    repo->leave(nullptr);
  }
  EXPECT_NE(slurp(p / ("integrity." + tid)), legacy_bytes);  // rebuilt, with XXH64 data
}

TEST_F(RepositoryTest, LostIndexFilesReplayOnlyNewSegments) {
  create();
  {
    auto repo = open();
    repo->put(id_of(1), "a");
    repo->commit(false, false);
    repo->put(id_of(2), "b");
    repo->commit(false, false);
    repo->leave(nullptr);
  }
  // Simulate a crash between the COMMIT and the index files: keep only the
  // previous transaction's files.
  auto idx = files_starting("index.");
  // After two commits a single index file is left, because writing the new one replaces the old.
  // With its three files removed below, the open has to recover the state from the log.
  ASSERT_EQ(idx.size(), 1u);
  const std::string tid = idx[0].substr(6);
  fs::remove(fs::path(path_) / ("index." + tid));
  fs::remove(fs::path(path_) / ("hints." + tid));
  fs::remove(fs::path(path_) / ("integrity." + tid));
  auto repo = open();
  EXPECT_EQ(read_state(*repo), (State{{id_of(1), "a"}, {id_of(2), "b"}}));
  // The rebuilt files get the same suffix as the deleted ones, since the transaction id comes from
  // the segment that holds the last COMMIT and not from a counter.
  EXPECT_EQ(files_starting("index."), std::vector<std::string>{"index." + tid});
}

// Integrity data of a version this program does not know are ignored with a
// warning that shows the version as it is stored (an integer unquoted);
// the index and hints are then read unverified.
TEST_F(RepositoryTest, UnknownIntegrityDataVersionIsShownAndIgnored) {
  create();
  {
    auto repo = open();
    repo->put(id_of(1), "a");
    repo->commit(false, false);
    repo->leave(nullptr);
  }
  const std::string tid = files_starting("index.").at(0).substr(6);
  const fs::path integrity = fs::path(path_) / ("integrity." + tid);
  msgpack::Map future = msgpack::unpackb(slurp(integrity)).as_map();
  // Only the version is changed; both digests stay correct, so the warning can come from nothing
  // else.
  future.set(msgpack::Value("version"), msgpack::Value(std::int64_t{3}));
  spit(integrity, msgpack::packb(msgpack::Value(future)));
  // The capture starts before open(), so it records the warning whether it comes from opening the
  // repository or from the first read.
  test::LogCapture log(LogLevel::WARNING);
  auto repo = open();
  EXPECT_EQ(read_state(*repo), (State{{id_of(1), "a"}}));
  const std::string text = log.all_text();
  EXPECT_NE(text.find("Unknown integrity data version 3 in " + integrity.string()), std::string::npos) << text;
  repo->leave(nullptr);
}

TEST_F(RepositoryTest, DamagedOlderIndexFilesBehindANewerCommitRecoverAtOnce) {
  // The files of an older transaction are all there is (the newer commit's
  // files were never written), and one of them is damaged: the very first
  // read must rebuild everything from the log.
  for (const char* damaged : {"index.1", "hints.1"}) {
    fs::remove_all(path_);
    create();
    std::map<std::string, std::string> older;
    {
      auto repo = open();
      repo->put(id_of(1), "a");
      repo->commit(false, false);  // transaction 1
      // Copied now, because the next commit removes the files of transaction 1.
      for (const char* f : {"index.1", "hints.1", "integrity.1"}) older[f] = slurp(fs::path(path_) / f);
      repo->put(id_of(2), "b");
      repo->commit(false, false);  // transaction 3
      repo->leave(nullptr);
    }
    for (const char* f : {"index.3", "hints.3", "integrity.3"}) fs::remove(fs::path(path_) / f);
    // Changes one bit in the last byte of either the index or the hints. The other two files stay
    // as they were, so the integrity data still tells which file is bad.
    older[damaged].back() ^= 0x01;
    for (const auto& [f, content] : older) spit(fs::path(path_) / f, content);
    auto repo = open();
    EXPECT_EQ(read_state(*repo), (State{{id_of(1), "a"}, {id_of(2), "b"}})) << damaged;
    // The recovered state must also carry a new transaction and a compaction, and this needs
    // correct hints as well as a correct index.
    repo->put(id_of(3), "c");
    repo->commit(false, true);
    EXPECT_EQ(read_state(*repo), (State{{id_of(1), "a"}, {id_of(2), "b"}, {id_of(3), "c"}})) << damaged;
    EXPECT_TRUE(repo->check()) << damaged;
    repo->leave(nullptr);
  }
}

TEST_F(RepositoryTest, GarbageAfterTheLastCommitKeepsTheTransaction) {
  create();
  {
    auto repo = open();
    repo->put(id_of(1), "a1");
    repo->commit(false, false);  // segments 0 and 1
    repo->put(id_of(2), "a2");
    repo->commit(false, false);  // segments 2 and 3
    repo->leave(nullptr);
  }
  const fs::path last = fs::path(path_) / "data" / "0" / "3";
  // The temporary stream closes at the end of the statement, so the 100 extra bytes are in the
  // file before the repository is opened. They follow a complete COMMIT in segment 3.
  std::ofstream(last, std::ios::binary | std::ios::app) << payload(7, 100);
  const State both{{id_of(1), "a1"}, {id_of(2), "a2"}};
  {
    auto repo = open();
    EXPECT_EQ(read_state(*repo), both);
    // The next transaction builds on it instead of reusing its segments.
    repo->put(id_of(3), "a3");
    repo->commit(false, false);
    EXPECT_EQ(read_state(*repo), (State{{id_of(1), "a1"}, {id_of(2), "a2"}, {id_of(3), "a3"}}));
    repo->leave(nullptr);
  }
  // A replay from scratch passes over the garbage.
  for (auto& f : files_starting("index.")) fs::remove(fs::path(path_) / f);
  {
    auto repo = open();
    EXPECT_EQ(read_state(*repo).size(), 3u);
    EXPECT_EQ(repo->get(id_of(2)), "a2");
    // Reading tolerates the garbage but a plain check reports it. The repair then cuts it off, and
    // segment 3 is back to the size of a segment with only a COMMIT, as checked below.
    EXPECT_FALSE(repo->check());
    EXPECT_TRUE(repo->check(true));
    repo->leave(nullptr);
  }
  EXPECT_EQ(fs::file_size(last), COMMIT_ONLY_SEGMENT_SIZE);
  auto repo = open();
  EXPECT_TRUE(repo->check());
  EXPECT_EQ(read_state(*repo), (State{{id_of(1), "a1"}, {id_of(2), "a2"}, {id_of(3), "a3"}}));
}

TEST_F(RepositoryTest, MissingSegmentFile) {
  create();
  {
    auto repo = open();
    repo->put(id_of(1), "a");
    repo->put(id_of(4), "d");
    repo->commit(false, false);  // segments 0 and 1
    repo->put(id_of(2), "b");
    repo->commit(false, false);  // segments 2 and 3
    repo->leave(nullptr);
  }
  // Segment 0 holds ids 1 and 4, while the index still points to it. The loss is therefore noticed
  // when an object is read and not when the repository is opened.
  fs::remove(fs::path(path_) / "data" / "0" / "0");
  auto repo = open();
  try {
    repo->get(id_of(1));
    FAIL() << "no error";
  } catch (const IntegrityError& e) {
    EXPECT_NE(std::string(e.what()).find("Segment 0 is missing"), std::string::npos) << e.what();
  }
  EXPECT_EQ(repo->get(id_of(2)), "b");
  // Objects of the lost segment can be deleted and overwritten.
  repo->delete_(id_of(1));
  repo->put(id_of(4), "new d");
  repo->commit(false, false);
  EXPECT_EQ(read_state(*repo), (State{{id_of(2), "b"}, {id_of(4), "new d"}}));
  repo->commit(false, true);
  EXPECT_EQ(read_state(*repo), (State{{id_of(2), "b"}, {id_of(4), "new d"}}));
  EXPECT_TRUE(repo->check());
}

TEST_F(RepositoryTest, RepairWithTheSegmentDirectoryGone) {
  create();
  {
    auto repo = open();
    repo->put(id_of(1), "a");
    repo->commit(false, false);
    repo->leave(nullptr);
  }
  // Removes the directory itself and not only the segments in it, while the index files still
  // describe transaction 1.
  fs::remove_all(fs::path(path_) / "data");
  {
    auto repo = open();
    // The repair succeeds with nothing to recover. The next session sees an empty repository that
    // passes a check and accepts new transactions.
    EXPECT_TRUE(repo->check(true));
    repo->leave(nullptr);
  }
  auto repo = open();
  EXPECT_EQ(repo->size(), 0u);
  EXPECT_TRUE(repo->check());
  repo->put(id_of(2), "b");
  repo->commit(false, true);
  EXPECT_EQ(read_state(*repo), (State{{id_of(2), "b"}}));
}

TEST_F(RepositoryTest, ReadingAndCheckingNeedNoFreeSpace) {
  create();
  State expected;
  {
    auto repo = open();
    for (int i = 0; i < 5; ++i) repo->put(id_of(i), payload(i, 100)), expected[id_of(i)] = payload(i, 100);
    repo->commit(false, false);
    repo->leave(nullptr);
  }
  // A full file system: everything that would write fails. (Without the
  // lock, whose files are its own business.)
  FaultFs ffs;
  // Refuses each listed operation that needs space. Opens are refused only if one of the write or
  // create flags is set; the flags are tested this way round because O_RDONLY is zero and cannot
  // be tested as a bit.
  ffs.set_injector([](const testing::FsCall& c) {
    switch (c.op) {
      case FsOp::Write: case FsOp::Rename: case FsOp::Link: case FsOp::Mkdir: case FsOp::Truncate:
        return ENOSPC;
      case FsOp::Open:
        return (c.flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0 ? ENOSPC : 0;
      default:
        return 0;
    }
  });
  platform::ScopedFileSystem scope(ffs);
  // The second argument turns locking off, since creating the lock files would itself run into the
  // injected error.
  auto repo = open(true, false);
  EXPECT_EQ(read_state(*repo), expected);
  EXPECT_EQ(repo->scan().size(), expected.size());
  EXPECT_TRUE(repo->check());
  repo->leave(nullptr);
}

TEST_F(RepositoryTest, IndexWithoutCommittedSegmentNeedsCheck) {
  create();
  {
    auto repo = open();
    repo->put(id_of(1), "a");
    repo->commit(false, false);
    repo->leave(nullptr);
  }
  // Removes the segments but leaves the index files, which now name a transaction that the log
  // cannot confirm.
  for (const auto& e : fs::recursive_directory_iterator(fs::path(path_) / "data"))
    if (e.is_regular_file()) fs::remove(e.path());
  auto repo = open();
  try {
    // The error comes from the first operation that needs the index, not from open(). Treating the
    // repository as empty instead would hide the loss of all its data.
    repo->list();
    FAIL();
  } catch (const RepositoryCheckNeeded& e) {
    EXPECT_NE(std::string(e.what()).find("\" - although likely this is \"beyond repair\"."), std::string::npos)
        << e.what();
  }
}

TEST_F(RepositoryTest, StorageQuota) {
  // Each of the first puts takes 4041 bytes with its header. Two come to 8082, within the quota of
  // 10000; the third would make 12123.
  create(std::nullopt, false, 10000);
  auto repo = open();
  EXPECT_EQ(repo->storage_quota(), 10000);
  repo->put(id_of(1), payload(1, 4000));
  repo->commit(false, false);
  repo->put(id_of(2), payload(2, 4000));
  EXPECT_THROW(repo->put(id_of(3), payload(3, 4000)), RepositoryStorageQuotaExceeded);
  // Exceeding the quota spoils the whole transaction: the commit fails too, and id 2, which had
  // fitted, is rolled back along with id 3.
  EXPECT_THROW(repo->commit(false, false), RepositoryStorageQuotaExceeded);
  EXPECT_EQ(read_state(*repo), (State{{id_of(1), payload(1, 4000)}}));
  // Compaction gives superseded space back to the quota.
  repo->delete_(id_of(1));
  repo->commit(false, true);
  EXPECT_EQ(repo->size(), 0u);
  // Needs 8041 bytes. With the 4041 bytes of id 1 still counted that would be 12082, over the
  // quota, so this commit succeeds only if compaction gave the space back.
  repo->put(id_of(4), payload(4, 8000));
  EXPECT_NO_THROW(repo->commit(false, false));
}

TEST_F(RepositoryTest, AppendOnlyLogsTransactionsAndKeepsSegments) {
  create(std::nullopt, true);
  auto repo = open();
  repo->put(id_of(1), "a");
  repo->commit();
  repo->delete_(id_of(1));
  // Asks for compaction with a threshold of zero, the most eager setting. Segment 0 holds only a
  // deleted object, but an append-only repository must keep it. Both commits add one line to the
  // transactions file.
  repo->commit(false, true, 0.0);
  std::string log = slurp(fs::path(path_) / "transactions");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  EXPECT_EQ(log.rfind("transaction 1, UTC time ", 0), 0u) << log;
  EXPECT_TRUE(repo->io().segment_exists(0));
  EXPECT_TRUE(repo->io().segment_exists(1));
}

TEST_F(RepositoryTest, FreeSpaceCheckBeforeCommit) {
  create();
  FaultFs ffs;
  auto repo = open();
  repo->put(id_of(1), "a");
  repo->commit(false, false);
  {
    platform::ScopedFileSystem scope(ffs);
    // Set only after the first commit, so there is a committed state to fall back to. The 1000
    // bytes show up in the message as "1.00 kB", in decimal units.
    ffs.set_free_space(1000);
    repo->put(id_of(2), "b");
    try {
      repo->commit(false, false);
      FAIL();
    } catch (const RepositoryInsufficientFreeSpaceError& e) {
      EXPECT_NE(std::string(e.what()).find("available: 1.00 kB"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(read_state(*repo), (State{{id_of(1), "a"}}));
  // The uncommitted segment was removed.
  EXPECT_FALSE(repo->io().segment_exists(2));
}

TEST_F(RepositoryTest, NewRepositoryWithoutSpaceIsRemovedAgain) {
  FaultFs ffs;
  platform::ScopedFileSystem scope(ffs);
  ffs.set_free_space(100);
  Repository repo(path_, true, true);
  // The failure happens in the session that created the repository, so the directory is removed as
  // well and no empty repository is left behind. A later attempt can then use the same path.
  EXPECT_THROW(with_repository(repo, [&] { repo.put(MANIFEST, "m"), repo.commit(); }),
               RepositoryInsufficientFreeSpaceError);
  EXPECT_FALSE(fs::exists(path_));
}

// ---------------------------------------------------------------------------
// Failures of the file system

TEST_F(RepositoryTest, DiskFullDuringPutLosesNothingCommitted) {
  create();
  State committed;
  {
    auto repo = open();
    for (int i = 0; i < 5; ++i) repo->put(id_of(i), payload(i, 1000)), committed[id_of(i)] = payload(i, 1000);
    repo->commit(false, false);
    repo->leave(nullptr);
  }
  // Lets the first, second, third and fourth write below /data/ fail in turn, so the error hits at
  // different points of the transaction. The ten objects of 70000 bytes provide enough writes for
  // each of them to be reached.
  for (int failing_write = 1; failing_write <= 4; ++failing_write) {
    FaultFs ffs;
    // Only that one write fails. The cleanup done by with_repository() still runs on the fault
    // file system, but is not hit by the error again.
    ffs.fail_nth(FsOp::Write, failing_write, ENOSPC, "/data/");
    Repository repo(path_, false, true);
    try {
      platform::ScopedFileSystem scope(ffs);
      with_repository(repo, [&] {
        for (int i = 10; i < 20; ++i) repo.put(id_of(i), payload(i, 70000));
        repo.commit(false, false);
      });
      FAIL() << "no error at write " << failing_write;
    } catch (const SystemError& e) {
      EXPECT_EQ(e.errnum(), ENOSPC);
      // The error must name the segment file, so that the user can tell which disk is full.
      EXPECT_NE(e.filename().find("/data/"), std::string::npos);
    }
    auto again = open();
    // Opening again shows that the committed objects are intact and that the number following the
    // last COMMIT is free, so the next transaction can start there.
    EXPECT_EQ(read_state(*again), committed);
    EXPECT_TRUE(again->check());
    // The partial transaction was cleaned up.
    EXPECT_FALSE(again->io().segment_exists(*again->io().get_segments_transaction_id() + 1));
  }
}

TEST_F(RepositoryTest, ErrorsDuringCommitLoseNothing) {
  create();
  State committed;
  {
    auto repo = open();
    repo->put(id_of(1), "one");
    committed[id_of(1)] = "one";
    repo->commit(false, false);
    repo->leave(nullptr);
  }
  struct Case {
    const char* name;
    FsOp op;
    int err;
    const char* filter;
  } cases[] = {
      {"sync of the data segment fails", FsOp::Sync, EIO, "/data/"},
      {"index write fails", FsOp::Write, ENOSPC, "index."},
      {"hints rename fails", FsOp::Rename, EIO, "hints."},
      {"integrity write fails", FsOp::Write, EIO, "integrity."},
  };
  for (const auto& c : cases) {
    FaultFs ffs;
    ffs.fail_always(c.op, c.err, c.filter);
    Repository repo(path_, false, true);
    // Becomes true only if commit() returns normally. That catches an error that was swallowed,
    // which the handler below would not notice.
    bool committed_now = false;
    try {
      platform::ScopedFileSystem scope(ffs);
      with_repository(repo, [&] {
        repo.put(id_of(2), "two");
        repo.commit(false, false);
        committed_now = true;
      });
    } catch (const SystemError& e) {
      EXPECT_EQ(e.errnum(), c.err) << c.name;
    }
    EXPECT_FALSE(committed_now) << c.name;
    auto again = open();
    // Either outcome is right, depending on how far the commit got. If an index, hints or
    // integrity file could not be written, the COMMIT is already in the log and the reopened
    // repository may show id 2 although commit() reported an error.
    State st = read_state(*again);
    // The COMMIT may be durable even though the index files were not
    // written: then the transaction is there, rebuilt by replay.
    State with_two = committed;
    with_two[id_of(2)] = "two";
    EXPECT_TRUE(st == committed || st == with_two) << c.name;
    EXPECT_TRUE(again->check()) << c.name;
    // Brings the repository back to the single object, so that the next case again compares with
    // the same two states.
    if (st == with_two) {
      again->delete_(id_of(2));
      again->commit(false, false);
    }
    again->leave(nullptr);
  }
}

TEST_F(RepositoryTest, ReadErrorsAreReported) {
  create();
  {
    auto repo = open();
    repo->put(id_of(1), "one");
    repo->commit(false, false);
    repo->leave(nullptr);
  }
  FaultFs ffs;
  auto repo = open();
  // Loads the index before reads start to fail, so the error below comes from reading the object
  // in its segment.
  repo->list();
  platform::ScopedFileSystem scope(ffs);
  ffs.fail_always(FsOp::Read, EIO, "/data/");
  try {
    repo->get(id_of(1));
    FAIL();
  } catch (const SystemError& e) {
    // A read failure must reach the caller as the system error itself; it must not be turned into
    // a missing object or a damaged one.
    EXPECT_EQ(e.errnum(), EIO);
  }
}

TEST_F(RepositoryTest, ShortWritesAreHarmless) {
  create(4000);
  FaultFs ffs;
  // No write call takes more than 13 bytes, so a 541-byte entry needs at least 42 of them. Code
  // that took a short write for a complete one would leave truncated entries.
  ffs.set_max_write(13);
  State expected;
  {
    platform::ScopedFileSystem scope(ffs);
    auto repo = open();
    for (int i = 0; i < 30; ++i) repo->put(id_of(i), payload(i, 500)), expected[id_of(i)] = payload(i, 500);
    repo->commit();
    for (int i = 0; i < 20; ++i) repo->delete_(id_of(i)), expected.erase(id_of(i));
    // The zero threshold makes compaction copy entries under the same restriction. The result is
    // then read back on the real file system.
    repo->commit(false, true, 0.0);
    repo->leave(nullptr);
  }
  auto repo = open();
  EXPECT_EQ(read_state(*repo), expected);
  EXPECT_TRUE(repo->check());
}

// ---------------------------------------------------------------------------
// Compaction

TEST_F(RepositoryTest, CompactionWithNothingDeletedReplacesCommitSegment) {
  create();
  auto repo = open();
  repo->put(MANIFEST, "manifest");
  repo->commit(false, false);
  auto segs_before = repo->io().segment_iterator();
  repo->put(MANIFEST, "manifest");
  // Called without arguments, so it also compacts. The first manifest has been superseded, and its
  // segment has nothing left worth keeping.
  repo->commit();
  auto tid = repo->io().get_segments_transaction_id();
  ASSERT_TRUE(tid);
  // Compaction ends with a segment of its own for the COMMIT, and the transaction id now names
  // that one.
  EXPECT_EQ(repo->io().segment_size(*tid), COMMIT_ONLY_SEGMENT_SIZE);
  EXPECT_EQ(repo->get(MANIFEST), "manifest");
  // Old data and commit segments are gone.
  for (auto& [n, p] : segs_before) EXPECT_FALSE(repo->io().segment_exists(n)) << n;
  EXPECT_TRUE(repo->check());
}

TEST_F(RepositoryTest, CompactionThresholdIsStrict) {
  create();
  auto repo = open();
  repo->put(id_of(1), std::string(59, 'a'));   // 100-byte entry
  repo->put(id_of(2), std::string(259, 'b'));  // 300-byte entry
  repo->commit(false, false);                  // segment 0: 8 + 100 + 300 = 408 bytes
  repo->delete_(id_of(1));
  // 100 of 408 bytes freeable: 24.5%.
  repo->commit(false, true, 100.0 / 408.0);
  EXPECT_TRUE(repo->io().segment_exists(0));
  repo->put(id_of(3), "x");
  // The share is still 100 of 408 bytes, now just above a threshold of 99 of 408. Segment 0 is
  // rewritten, and id 2 has to survive the move.
  repo->commit(false, true, 99.0 / 408.0);
  EXPECT_FALSE(repo->io().segment_exists(0));
  EXPECT_EQ(read_state(*repo), (State{{id_of(2), std::string(259, 'b')}, {id_of(3), "x"}}));
  EXPECT_TRUE(repo->check());
}

TEST_F(RepositoryTest, DeleteIsKeptWhileOlderPutExists) {
  create();
  auto repo = open();
  repo->put(id_of(1), std::string(1000, 'a'));
  repo->put(id_of(9), std::string(1000, 'z'));
  repo->commit(false, false);  // PUTs in 0, commit 1
  repo->put(id_of(2), std::string(10, 'b'));
  repo->delete_(id_of(1));
  repo->commit(false, false);  // segment 2 holds PUT 2 and DELETE 1
  repo->delete_(id_of(2));
  // Segment 2 now holds only dead entries; segment 0 stays mostly live, so
  // the DELETE of id 1 must be carried forward.
  repo->commit(false, true, 0.6);
  EXPECT_TRUE(repo->io().segment_exists(0));
  EXPECT_FALSE(repo->io().segment_exists(2));
  repo->leave(nullptr);
  // Replaying from scratch must not resurrect id 1.
  for (auto& f : files_starting("index.")) fs::remove(fs::path(path_) / f);
  auto again = open();
  EXPECT_EQ(read_state(*again), (State{{id_of(9), std::string(1000, 'z')}}));
  EXPECT_TRUE(again->check());
}

TEST_F(RepositoryTest, CompactionSpillsOverWithIntermediateCommits) {
  create(1500);
  State expected;
  auto repo = open();
  // With a limit of 1500 bytes and entries of 341 bytes, a segment holds only a few objects and
  // the forty spread over many.
  for (int i = 0; i < 40; ++i) repo->put(id_of(i), payload(i, 300)), expected[id_of(i)] = payload(i, 300);
  repo->commit(false, false);
  // Deletes 14 of the 40 objects. The 26 that remain take 8866 bytes, so the compacted data cannot
  // fit into one new segment.
  for (int i = 0; i < 40; i += 3) repo->delete_(id_of(i)), expected.erase(id_of(i));
  repo->commit(false, true, 0.05);
  EXPECT_EQ(read_state(*repo), expected);
  // More than one COMMIT shows that the compaction committed along the way, which allows it to
  // delete old segments before all the copying is done.
  int commits = 0;
  for (auto& [n, p] : repo->io().segment_iterator()) commits += repo->io().is_committed_segment(n);
  EXPECT_GT(commits, 1);
  EXPECT_TRUE(repo->check());
}

TEST_F(RepositoryTest, CleanupCommitsRemovesCommitOnlySegments) {
  create();
  auto repo = open();
  repo->put(id_of(1), std::string(100, 'a'));
  repo->commit(false, false);
  // Commits without changes still write a COMMIT segment each. With the one from the commit
  // before, that makes the five counted below.
  for (int i = 0; i < 4; ++i) repo->commit(false, false);
  int small = 0;
  for (auto& [n, p] : repo->io().segment_iterator()) small += repo->io().segment_size(n) == COMMIT_ONLY_SEGMENT_SIZE;
  EXPECT_EQ(small, 5);
  repo->put(id_of(2), "b");
  // The last argument asks for the removal of segments that hold nothing but a COMMIT. Only the
  // one written by this commit may remain, since it is what marks the current transaction.
  repo->commit(false, true, 0.1, true);
  small = 0;
  for (auto& [n, p] : repo->io().segment_iterator()) small += repo->io().segment_size(n) == COMMIT_ONLY_SEGMENT_SIZE;
  EXPECT_EQ(small, 1);
  EXPECT_EQ(read_state(*repo), (State{{id_of(1), std::string(100, 'a')}, {id_of(2), "b"}}));
  EXPECT_TRUE(repo->check());
}

TEST_F(RepositoryTest, WrongHintsWithoutIntegrityDataAreRebuiltByCompaction) {
  create();
  {
    auto repo = open();
    repo->put(id_of(1), std::string(1000, 'a'));
    repo->put(id_of(2), std::string(1000, 'b'));
    repo->commit(false, false);  // segments 0 and 1
    repo->delete_(id_of(1));
    repo->commit(false, false);  // segments 2 and 3
    repo->leave(nullptr);
  }
  // Hints that claim more objects in segment 0 than the index has there,
  // and no integrity data to tell.
  msgpack::Map segments, compact;
  // Claims five live objects in segment 0 where the index has one, id 2. The 1041 freeable bytes
  // below are right: a 41-byte header and the 1000 bytes of id 1.
  segments.append_unchecked(msgpack::Value(0), msgpack::Value(5));
  compact.append_unchecked(msgpack::Value(0), msgpack::Value(1041));
  msgpack::Map hints;
  hints.append_unchecked("version", 2);
  hints.append_unchecked("segments", msgpack::Value(std::move(segments)));
  hints.append_unchecked("compact", msgpack::Value(std::move(compact)));
  hints.append_unchecked("storage_quota_use", msgpack::Value(2082));
  hints.append_unchecked("shadow_index", msgpack::Value(msgpack::Map()));
  // Written for transaction 3, the current one, so the hints are picked up as valid. Removing the
  // integrity file takes away the digest that would have exposed them.
  spit(fs::path(path_) / "hints.3", msgpack::packb(msgpack::Value(std::move(hints))));
  fs::remove(fs::path(path_) / "integrity.3");
  {
    // The check sees it ...
    auto repo = open();
    EXPECT_FALSE(repo->check());
    repo->leave(nullptr);
  }
  // ... and compaction copes with it.
  auto repo = open();
  repo->put(MANIFEST, "m");
  repo->commit(false, true);
  // With the false count of five, segment 0 would still seem to hold objects after id 2 was copied
  // out. It may go only once the count has been made to agree with the index.
  EXPECT_FALSE(repo->io().segment_exists(0));
  EXPECT_EQ(read_state(*repo), (State{{MANIFEST, "m"}, {id_of(2), std::string(1000, 'b')}}));
  EXPECT_TRUE(repo->check());
  repo->put(MANIFEST, "m");
  // The corrected hints were written by the previous commit, so another compaction starts from
  // them without trouble.
  EXPECT_NO_THROW(repo->commit(false, true));
}

TEST_F(RepositoryTest, InterruptedCompactionKeepsTheSpaceItFreed) {
  // Five transactions of two objects each; then one object of each (empty
  // segments) or both but the last (segments with live data) are deleted,
  // and a compaction is cut off by a read error in the fourth data segment.
  for (bool with_copies : {false, true}) {
    // Both variants need a new repository, because the test relies on fixed segment numbers. The
    // ten objects fill segments 0 to 9, data in the even ones.
    fs::remove_all(path_);
    create();
    State expected;
    {
      auto repo = open();
      for (int t = 0; t < 5; ++t) {
        for (int k = 0; k < 2; ++k) repo->put(id_of(2 * t + k), payload(2 * t + k, 2000));
        repo->commit(false, false);  // data in segment 2t, COMMIT in 2t + 1
      }
      for (int t = 0; t < 5; ++t) {
        // With copies, one object per segment survives and five are expected. Without, segments 0,
        // 2, 4 and 6 lose both objects, and only id 9 in segment 8 is left.
        repo->delete_(id_of(2 * t));
        if (with_copies) expected[id_of(2 * t + 1)] = payload(2 * t + 1, 2000);
        else if (t < 4) repo->delete_(id_of(2 * t + 1));
        else expected[id_of(2 * t + 1)] = payload(2 * t + 1, 2000);
      }
      repo->commit(false, false);
      repo->leave(nullptr);
    }
    const auto data_segment = [&](int n) { return fs::path(path_) / "data" / "0" / std::to_string(n); };
    {
      FaultFs ffs;
      // Segment 6 belongs to the fourth transaction, t = 3, so three data segments have been dealt
      // with when the compaction fails.
      ffs.fail_nth(FsOp::Open, 1, EIO, "/data/0/6");
      platform::ScopedFileSystem scope(ffs);
      Repository repo(path_, false, true);
      // With copies, every segment's copies get their COMMIT at once.
      repo.set_compact_commit_interval(std::chrono::seconds(0));
      EXPECT_THROW(with_repository(repo, [&] { repo.commit(false, true); }), SystemError) << with_copies;
    }
    // The three finished data segments and the COMMIT segments between them are gone for good,
    // even though commit() threw. Otherwise a nearly full disk would gain nothing from a
    // compaction that keeps failing.
    for (int n = 0; n < 6; ++n) EXPECT_FALSE(fs::exists(data_segment(n))) << with_copies << " segment " << n;
    EXPECT_TRUE(fs::exists(data_segment(6)));
    auto repo = open();
    EXPECT_EQ(read_state(*repo), expected) << with_copies;
    EXPECT_TRUE(repo->check()) << with_copies;
    // A second compaction, now without the error, takes up the remaining segments, including the
    // one that could not be opened.
    repo->commit(false, true);
    EXPECT_FALSE(fs::exists(data_segment(6)));
    EXPECT_EQ(read_state(*repo), expected) << with_copies;
    EXPECT_TRUE(repo->check()) << with_copies;
    repo->leave(nullptr);
  }
}

// A tmpfs of `megabytes` at `dir` for the life of the object.
class SmallFileSystem {
 public:
  // Mounting usually needs root privileges. A failure is not an error here: mounted_ stays false,
  // the directory is an ordinary one, and the caller has to ask mounted() before relying on the
  // size.
  SmallFileSystem(const fs::path& dir, int megabytes) : dir_(dir) {
    fs::create_directories(dir_);
    mounted_ = std::system(("mount -t tmpfs -o size=" + std::to_string(megabytes) + "m vorn-test " + dir_.string() +
                            " 2>/dev/null")
                               .c_str()) == 0;
  }
  ~SmallFileSystem() {
    // Unmounts only what was mounted. The object has to outlive the repositories placed on it,
    // because a file system with open files is busy, and must end before the fixture removes
    // base_.
    if (mounted_) std::system(("umount " + dir_.string()).c_str());
  }
  bool mounted() const { return mounted_; }
  std::uint64_t available() const { return fs::space(dir_).available; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

TEST_F(RepositoryTest, SmallFileSystemCanBeMaintained) {
  // Default segment size (far beyond the file system), many transactions:
  // deleting and compacting must still work, and free the space.
  SmallFileSystem small(base_ / "small", 180);
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a file system here";
  path_ = (base_ / "small" / "repo").string();
  create();
  constexpr int MiB = 1 << 20;
  auto repo = open();
  // Writes 96 objects of 1 MiB, eight per transaction. That leaves about 84 MiB of the 180, too
  // little to hold a second copy of everything.
  for (int t = 0; t < 12; ++t) {
    for (int k = 0; k < 8; ++k) repo->put(id_of(8 * t + k), payload(8 * t + k, MiB));
    repo->commit(false, false);
  }
  const std::uint64_t full = small.available();
  EXPECT_LT(full, std::uint64_t(90) * 1000 * 1000);
  // Removes the first 11 transactions completely and keeps ids 88 to 95, so most of the space can
  // be freed without copying.
  for (int n = 0; n < 88; ++n) repo->delete_(id_of(n));
  repo->commit(false, false);
  repo->put(MANIFEST, "m");
  repo->commit(false, true);
  // 88 MiB of objects were deleted; the test asks for at least 80 MiB back, which leaves some room
  // for new segments and index files.
  EXPECT_GT(small.available(), full + std::uint64_t(80) * MiB);
  State expected{{MANIFEST, "m"}};
  for (int n = 88; n < 96; ++n) expected[id_of(n)] = payload(n, MiB);
  EXPECT_EQ(read_state(*repo), expected);
  EXPECT_TRUE(repo->check());
  repo->leave(nullptr);
}

TEST_F(RepositoryTest, CompactionDemandsRoomForTheLiveDataItCopies) {
  // Free space for the deletions, not for copying a live segment: the
  // deleting commit goes through, the compaction that would copy is
  // refused before it writes anything.
  create();
  auto repo = open();
  repo->put(id_of(1), payload(1, 1000000));
  repo->put(id_of(2), payload(2, 1000000));
  repo->commit(false, false);
  FaultFs ffs;
  platform::ScopedFileSystem scope(ffs);
  // About 1.65 MB free. That is enough for the deleting commit, but not once the live entry of
  // 1000041 bytes has to be copied as well.
  ffs.set_free_space((std::uint64_t(1) << 20) + 600000);
  repo->delete_(id_of(1));
  repo->commit(false, false);
  repo->put(MANIFEST, "m");
  EXPECT_THROW(repo->commit(false, true), RepositoryInsufficientFreeSpaceError);
  ffs.set_free_space(std::nullopt);
  // The refused commit rolled its transaction back, so the manifest has to be put again. The same
  // compaction then succeeds with the real free space.
  repo->put(MANIFEST, "m");
  repo->commit(false, true);
  EXPECT_FALSE(repo->io().segment_exists(0));
  EXPECT_EQ(read_state(*repo), (State{{MANIFEST, "m"}, {id_of(2), payload(2, 1000000)}}));
}

// ---------------------------------------------------------------------------
// Check and repair

TEST_F(RepositoryTest, CheckOfEmptyRepository) {
  create();
  auto repo = open();
  // A repository that has never been committed has no transaction to check against, and the check
  // reports that as a failure.
  EXPECT_FALSE(repo->check());
}

TEST_F(RepositoryTest, CheckFindsEveryFlippedSegmentByteAndRepairKeepsIntactEntries) {
  create();
  {
    auto repo = open();
    for (int i = 0; i < 6; ++i) repo->put(id_of(i), payload(i, 40));
    repo->commit(false, false);
    repo->leave(nullptr);
  }
  // Layout of this file: 8 bytes of magic, then six entries of 81 bytes, a 41-byte header and 40
  // bytes of data each, 494 bytes in all.
  const fs::path seg0 = fs::path(path_) / "data" / "0" / "0";
  const std::string good = slurp(seg0);
  const fs::path saved = base_ / "saved";
  fs::copy(path_, saved, fs::copy_options::recursive);
  // Every byte of the magic and of the first entry's header, then a
  // sample of the rest (the segment log tests flip every byte).
  std::vector<std::size_t> positions;
  // Steps by 1 up to position 48, the end of the first header, then by 7 from 49 on. That gives 49
  // + 64 = 113 positions.
  for (std::size_t pos = 0; pos < good.size(); pos += pos < 8 + 41 ? 1 : 7) positions.push_back(pos);
  for (std::size_t pos : positions) {
    fs::remove_all(path_);
    fs::copy(saved, path_, fs::copy_options::recursive);
    std::string bad = good;
    bad[pos] ^= 0x10;
    spit(seg0, bad);
    {
      auto repo = open();
      EXPECT_FALSE(repo->check()) << "byte " << pos;
      repo->leave(nullptr);
    }
    auto repo = open();
    EXPECT_TRUE(repo->check(true)) << "byte " << pos;
    // Entries before and after the damaged one survive.
    const std::size_t entry = pos < 8 ? 99 : (pos - 8) / 81;
    for (int i = 0; i < 6; ++i) {
      if (static_cast<std::size_t>(i) == entry) continue;
      if (pos < 8 && i == 0) continue;  // the salvage scan may resync late after a damaged magic
      EXPECT_EQ(repo->get(id_of(i)), payload(i, 40)) << "byte " << pos << " id " << i;
    }
    EXPECT_TRUE(repo->check()) << "byte " << pos;
    repo->leave(nullptr);
  }
}

TEST_F(RepositoryTest, RepairDropsIntactEntriesThatCannotBeRead) {
  // Entries whose CRC is right but which no reader accepts.
  const auto framed = [](std::uint8_t tag, const std::string& data) {
    // Builds an entry by hand: a 4-byte CRC, a 4-byte size, a 1-byte tag and the data, numbers low
    // byte first. The size includes the 9 bytes of header, so framed(7, "unknown") records 16. The
    // CRC covers everything after itself, so size and tag must be in place before it is computed.
    std::string rest;
    const auto size = static_cast<std::uint32_t>(9 + data.size());
    for (int i = 0; i < 4; ++i) rest.push_back(static_cast<char>(size >> (8 * i)));
    rest.push_back(static_cast<char>(tag));
    rest += data;
    const std::uint32_t crc = crc32(rest);
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(crc >> (8 * i)));
    return out + rest;
  };
  // The first entry has a tag that no reader knows. The second is a PUT of 20 bytes, too short for
  // the 32-byte id it should start with.
  for (const std::string& odd : {framed(7, "unknown"), framed(TAG_PUT, std::string(20, 'p'))}) {
    fs::remove_all(path_);
    create();
    {
      auto repo = open();
      repo->put(id_of(1), "a");
      repo->put(id_of(2), "b");
      repo->commit(false, false);
      repo->leave(nullptr);
    }
    const fs::path seg0 = fs::path(path_) / "data" / "0" / "0";
    std::string data = slurp(seg0);
    // Offset 50 is the end of the 8-byte magic and the 42-byte first PUT. The insertion also moves
    // the second PUT, so the stored index no longer points at it.
    data.insert(8 + 42, odd);  // between the two PUTs
    spit(seg0, data);
    {
      auto repo = open();
      EXPECT_TRUE(repo->check(true));
      repo->leave(nullptr);
    }
    auto repo = open();
    EXPECT_TRUE(repo->check());
    // Repairing a sound repository must succeed as well and leave both objects alone.
    EXPECT_TRUE(repo->check(true));
    EXPECT_EQ(read_state(*repo), (State{{id_of(1), "a"}, {id_of(2), "b"}}));
    repo->leave(nullptr);
  }
}

TEST_F(RepositoryTest, RepairOfUncommittedTail) {
  create();
  {
    auto repo = open();
    repo->put(id_of(1), "a");
    repo->commit(false, false);
    repo->leave(nullptr);
  }
  // An uncommitted segment after the last commit.
  {
    // Writes to the log directly, without a lock, an index or a COMMIT, as an interrupted session
    // might leave it. The number 10 leaves a gap after segment 1, which repair has to cope with.
    LoggedIO io(path_, 1 << 20, 1000);
    io.set_segment(10);
    io.write_put(id_of(2), "b");
    io.close_segment();
  }
  auto repo = open();
  EXPECT_TRUE(repo->check(true));
  EXPECT_FALSE(repo->io().segment_exists(10));
  EXPECT_EQ(read_state(*repo), (State{{id_of(1), "a"}}));
}

TEST_F(RepositoryTest, RepairAddsCommitWhenNoneExists) {
  create();
  {
    // The log has entries but no COMMIT at all. Here the repair keeps them and adds one, unlike
    // the test above, where entries after an existing COMMIT are dropped.
    LoggedIO io(path_, 1 << 20, 1000);
    io.write_put(id_of(1), "a");
    io.write_put(id_of(2), "b");
    io.close_segment();
  }
  auto repo = open();
  EXPECT_TRUE(repo->check(true));
  EXPECT_EQ(read_state(*repo), (State{{id_of(1), "a"}, {id_of(2), "b"}}));
  EXPECT_TRUE(repo->check());
}

TEST_F(RepositoryTest, CheckReportsIndexDifferences) {
  create();
  {
    auto repo = open();
    repo->put(id_of(1), "a");
    repo->commit(false, false);
    repo->leave(nullptr);
  }
  // A committed index with one id that the log does not have.
  const std::string index_path = (fs::path(path_) / "index.1").string();
  NSIndex fake = NSIndex::read(index_path);
  // Points the extra id at segment 0, offset 8, the place of the real entry for id 1. The position
  // is valid, so only a comparison with the log shows that the id does not belong there.
  fake.set(id_of(2), NSIndexEntry{0, 8});
  fake.write(index_path);
  // With the integrity file in place the altered index would be rejected and rebuilt on loading,
  // and the check would have no difference to find.
  fs::remove(fs::path(path_) / "integrity.1");  // read unverified
  auto repo = open();
  EXPECT_FALSE(repo->check());
  repo->leave(nullptr);
  auto again = open();
  EXPECT_TRUE(again->check(true));
  EXPECT_TRUE(again->check());
  EXPECT_EQ(read_state(*again), (State{{id_of(1), "a"}}));
}

TEST_F(RepositoryTest, PartialCheckResumes) {
  create(600);
  {
    auto repo = open();
    for (int i = 0; i < 30; ++i) repo->put(id_of(i), payload(i, 300));
    repo->commit(false, false);
    repo->leave(nullptr);
  }
  auto repo = open();
  // A budget of 1 second checks everything here: the key is removed.
  EXPECT_TRUE(repo->check(false, false, 1));
  EXPECT_FALSE(repo->config().get("repository", "last_segment_checked"));
  RepositoryConfig cfg = repo->config();
  // Pretends that an earlier partial check stopped at segment 5. The full check below, without a
  // time limit, must clear the mark when it is done.
  cfg.set("repository", "last_segment_checked", "5");
  repo->save_config(path_, cfg);
  repo->leave(nullptr);
  auto again = open();
  EXPECT_TRUE(again->check());
  EXPECT_FALSE(again->config().get("repository", "last_segment_checked"));
}

TEST_F(RepositoryTest, ScanLowLevelSkipsDamagedSegments) {
  create();
  {
    auto repo = open();
    repo->put(id_of(1), "a");
    repo->put(id_of(2), "b");
    repo->commit(false, false);
    repo->leave(nullptr);
  }
  auto repo = open();
  std::vector<LowLevelEntry> seen;
  // The callback returns true to ask for the next entry; the comma expression stores the entry
  // first.
  repo->scan_low_level([&](const LowLevelEntry& e) { return seen.push_back(e), true; });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].data, "b");
  EXPECT_EQ(seen[2].tag, TAG_COMMIT);
  const fs::path seg0 = fs::path(path_) / "data" / "0" / "0";
  std::string s = slurp(seg0);
  // The second PUT starts at offset 50, after 8 bytes of magic and a 42-byte entry, and its header
  // takes 41 more. The changed byte makes its CRC wrong, and the scan goes on with the next
  // segment.
  s[50 + 41] ^= 1;  // the data byte of the second PUT
  spit(seg0, s);
  seen.clear();
  repo->scan_low_level([&](const LowLevelEntry& e) { return seen.push_back(e), true; });
  ASSERT_EQ(seen.size(), 2u);  // first PUT, then the COMMIT of segment 1
  EXPECT_EQ(seen[0].key, id_of(1));
  EXPECT_EQ(seen[1].segment, 1u);
}

// ---------------------------------------------------------------------------
// Crash consistency: crash at every write and every sync of a workload,
// reopen, and compare with the last committed state.

struct Txn {
  std::vector<std::pair<std::string, std::optional<std::string>>> ops;  // value absent: delete
  // Passed on to commit() together with cleanup_commits, so each transaction chooses its own kind
  // of commit.
  bool compact = false;
  bool cleanup_commits = false;
};

// Five transactions that cover new objects, overwrites, deletes, compaction and the removal of
// COMMIT segments. Each delete names an id that is present at that point, because delete_() throws
// for an unknown one; keep to that when changing the list. In the end ids 22, 30 to 33 and the
// manifest remain.
std::vector<Txn> workload() {
  std::vector<Txn> t(5);
  for (int i = 0; i < 12; ++i) t[0].ops.emplace_back(id_of(i), payload(i, 150 + 40 * i));
  t[0].ops.emplace_back(MANIFEST, "manifest-1");
  for (int i = 0; i < 3; ++i) t[1].ops.emplace_back(id_of(i), payload(100 + i, 90));  // overwrites
  for (int i = 3; i < 6; ++i) t[1].ops.emplace_back(id_of(i), std::nullopt);
  for (int i = 20; i < 23; ++i) t[1].ops.emplace_back(id_of(i), payload(i, 400));
  t[1].ops.emplace_back(MANIFEST, "manifest-2");
  t[2].ops.emplace_back(MANIFEST, "manifest-3");
  for (int i = 6; i < 9; ++i) t[2].ops.emplace_back(id_of(i), std::nullopt);
  t[2].compact = true;
  for (int i = 30; i < 34; ++i) t[3].ops.emplace_back(id_of(i), payload(i, 700));
  t[3].ops.emplace_back(id_of(0), std::nullopt);
  t[3].ops.emplace_back(MANIFEST, "manifest-4");
  t[3].compact = true;
  t[3].cleanup_commits = true;
  for (int i : {1, 2, 9, 10, 11, 20, 21}) t[4].ops.emplace_back(id_of(i), std::nullopt);
  t[4].ops.emplace_back(MANIFEST, "manifest-5");
  t[4].compact = true;
  return t;
}

// Applies the operations to plain maps. Element k is the state after k transactions, starting with
// the empty one, so the five transactions give six states.
std::vector<State> expected_states(const std::vector<Txn>& txns) {
  std::vector<State> states{State{}};
  for (const auto& t : txns) {
    State s = states.back();
    for (const auto& [id, v] : t.ops) {
      if (v) s[id] = *v; else s.erase(id);
    }
    states.push_back(s);
  }
  return states;
}

class CrashConsistencyTest : public RepositoryTest {
 protected:
  // Runs the workload with a crash after the nth call of `op`. Returns
  // false when the workload finished without reaching it.
  // With `drop_unsynced`, data not yet synced is lost in the crash;
  // without, everything written so far survives.
  bool run_with_crash(FsOp op, int n, bool drop_unsynced, const std::vector<Txn>& txns,
                      const std::vector<State>& states) {
    // Each run starts from the same empty repository, so the nth call is the same call each time
    // and raising n moves the crash forward step by step. The caller must have made the "fresh"
    // copy before.
    fs::remove_all(path_);
    fs::copy(base_ / "fresh", path_, fs::copy_options::recursive);
    FaultFs ffs;
    ffs.crash_after(op, n, drop_unsynced);
    std::size_t committed = 0;
    bool in_commit = false;
    {
      // Locking is off, because a crash would leave the lock files behind and the reopening below
      // would have to wait for a session that is gone.
      Repository repo(path_, false, true, std::nullopt, false);
      try {
        // Declared inside the try block, so the fault file system is taken out before the handler
        // runs and the recovery below works on the real one.
        platform::ScopedFileSystem scope(ffs);
        with_repository(repo, [&] {
          for (const auto& t : txns) {
            for (const auto& [id, v] : t.ops) {
              if (v) repo.put(id, *v); else repo.delete_(id);
            }
            // Set right around commit(), so that after the crash it is known whether the
            // transaction may have become durable.
            in_commit = true;
            repo.commit(false, t.compact, 0.1, t.cleanup_commits);
            in_commit = false;
            ++committed;
          }
        });
      } catch (const SimulatedCrash&) {
      }
    }
    // The workload ended before the nth call. The caller takes this as the sign that all crash
    // points of this kind have been visited.
    if (!ffs.crashed()) return false;
    const std::string where = std::string(testing::fs_op_name(op)) + " #" + std::to_string(n) +
                              (drop_unsynced ? " (unsynced data lost)" : "");
    Repository repo(path_, false, true, std::nullopt, false);
    RepositoryScope scope(repo);
    State st = read_state(repo);
    // During a commit, the state before and the state after are both correct, but no mixture of
    // them. The index committed + 1 is valid, since at most four transactions are complete while a
    // fifth is being committed. Outside a commit only the last committed state will do.
    if (in_commit) {
      EXPECT_TRUE(st == states[committed] || st == states[committed + 1]) << where;
    } else {
      EXPECT_EQ(st, states[committed]) << where;
    }
    // With nothing committed yet, check has no transaction to go by and
    // reports the leftovers of the interrupted first one.
    if (committed > 0) {
      EXPECT_TRUE(repo.check()) << where;
    }
    // The repository stays writable and consistent after the crash.
    repo.put(id_of(200), "after");
    repo.commit(false, true);
    EXPECT_EQ(repo.get(id_of(200)), "after") << where;
    EXPECT_TRUE(repo.check()) << where;
    return true;
  }
};

TEST_F(CrashConsistencyTest, CrashAtEveryWriteAndSync) {
  // The low limit of 1200 bytes makes the workload start new segments often, which adds writes and
  // syncs and thus places to crash.
  create(1200);
  // Taken while the repository is still empty; the run without faults below changes path_, but
  // run_with_crash() replaces it with this copy.
  fs::copy(path_, base_ / "fresh", fs::copy_options::recursive);
  const auto txns = workload();
  const auto states = expected_states(txns);
  // The workload itself, without faults, ends in the last state.
  {
    Repository repo(path_, false, true, std::nullopt, false);
    RepositoryScope scope(repo);
    for (const auto& t : txns) {
      for (const auto& [id, v] : t.ops) {
        if (v) repo.put(id, *v); else repo.delete_(id);
      }
      repo.commit(false, t.compact, 0.1, t.cleanup_commits);
    }
    // Establishes that the expected states are right without any fault, so a later mismatch can be
    // put down to the crash.
    EXPECT_EQ(read_state(repo), states.back());
    EXPECT_TRUE(repo.check());
  }
  // Four combinations: a crash after writes or after syncs, with unsynced data lost or kept.
  // Losing it shows a missing sync, keeping it shows a wrong treatment of partly written
  // transactions.
  for (bool drop : {true, false}) {
    for (FsOp op : {FsOp::Write, FsOp::Sync}) {
      // Counts from 1 and stops at the first n that the workload does not reach, so n - 1 crash
      // points were tried. The lower bound on n below guards against a loop that ends at once and
      // tests nothing.
      int n = 1;
      while (run_with_crash(op, n, drop, txns, states)) ++n;
      // Every write and sync of the workload was a crash point.
      EXPECT_GT(n, 20) << testing::fs_op_name(op);
      RecordProperty(std::string(testing::fs_op_name(op)) + (drop ? "_drop" : "") + "_crash_points", n - 1);
    }
  }
}

}  // namespace
}  // namespace vorn
