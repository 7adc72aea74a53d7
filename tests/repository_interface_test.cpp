// The behaviour of the repository interface, run against the local
// Repository and against a RemoteRepository talking to `vorn serve` through
// a local remote-shell script: both must behave alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>

#include "helpers/errors.h"
#include "logger.h"
#include "remote/remote_repository.h"
#include "repository/repository.h"
#include "support/remote_fixture.h"
#include "support/temp_dir.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using State = std::map<std::string, std::string>;

// The number goes into the first two bytes, low byte first, so ids are distinct for n from 0 to
// 65535. For example, 299 gives 2B 01 followed by thirty filler bytes.
std::string id_of(int n) {
  std::string id(32, '\x5a');
  id[0] = static_cast<char>(n);
  id[1] = static_cast<char>(n >> 8);
  return id;
}

// Byte i is n * 131 + i * 7, cut to eight bits, so payload(1, 3) is 83 8A 91 in hex. Contents
// repeat for numbers that differ by 256. The sum is computed in int, which limits size to roughly
// 300 million.
std::string payload(int n, int size) {
  std::string s(static_cast<std::size_t>(size), '\0');
  for (int i = 0; i < size; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((n * 131 + i * 7) & 0xff);
  return s;
}

// Gives an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison.
std::string slurp(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Reads each object by its id, so it also fails if list names an id that get cannot find.
State read_state(RepositoryInterface& repo) {
  State st;
  for (const auto& id : repo.list()) st[id] = repo.get(id);
  return st;
}

enum class Kind { Local, Remote };

// Each test runs once per Kind and sees just the RepositoryInterface that open returns. Callers
// end with leave, which gives up the lock that the next open needs.
class RepositoryInterfaceTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    setup_logging(stderr, {}, "VORN_LOGGING_CONF", LogLevel::WARNING);
    path_ = dir_ / "repo";
    // Written in both cases, but used only by the remote one.
    rsh_ = test::write_local_rsh(dir_.path());
  }

  bool remote() const { return GetParam() == Kind::Remote; }

  // Opens (with `create`: creates) the repository in the way under test.
  std::unique_ptr<RepositoryInterface> open(bool create = false, bool exclusive = true, bool append_only = false,
                                            std::optional<std::int64_t> quota = std::nullopt) {
    if (remote()) {
      RemoteOptions o = test::local_remote_options(rsh_);
      // The remote constructor takes no quota, so it travels in the options that form the server's
      // command line; the local one gets it as a constructor argument.
      o.storage_quota = quota;
      return std::make_unique<RemoteRepository>(test::remote_location(path_), create, exclusive, std::nullopt, true,
                                                append_only, false, o);
    }
    auto repo = std::make_unique<Repository>(path_, create, exclusive, std::nullopt, true, append_only, quota);
    // A local repository has to be entered after construction before it can be used. The remote
    // one is ready once its constructor returns.
    repo->enter();
    return repo;
  }
  void create(bool append_only = false, std::optional<std::int64_t> quota = std::nullopt) {
    // Leaves at once, so that tests start from a closed repository. The null pointer means that no
    // error is under way.
    open(true, true, append_only, quota)->leave(nullptr);
  }

  test::TempDir dir_;
  std::string path_;
  std::string rsh_;
};

TEST_P(RepositoryInterfaceTest, PutGetDeleteCommitRollback) {
  create();
  {
    auto repo = open();
    repo->put(id_of(1), "one");
    repo->put(id_of(2), "two");
    EXPECT_EQ(repo->get(id_of(1)), "one");
    repo->commit(false, false);
    // From here to the rollback nothing may last: object 3 must vanish and object 1 must come
    // back.
    repo->put(id_of(3), "three");
    repo->delete_(id_of(1));
    repo->rollback();
    EXPECT_EQ(repo->get(id_of(1)), "one");
    EXPECT_THROW(repo->get(id_of(3)), RepositoryObjectNotFound);
    EXPECT_THROW(repo->delete_(id_of(9)), RepositoryObjectNotFound);
    // Keys of 0, 31 and 33 bytes. A key of the wrong length counts as not found, and so does a
    // marker given to list.
    for (const std::string& bad : {std::string(), std::string(31, 'x'), id_of(1) + "x"}) {
      EXPECT_THROW(repo->get(bad), RepositoryObjectNotFound) << bad.size();
      EXPECT_THROW(repo->list(1, bad), RepositoryObjectNotFound) << bad.size();
    }
    repo->leave(nullptr);
  }
  auto repo = open();
  EXPECT_EQ(read_state(*repo), (State{{id_of(1), "one"}, {id_of(2), "two"}}));
  EXPECT_EQ(repo->size(), 2u);
  // Answers come in the order asked for, here the reverse of the order in which the objects were
  // written.
  auto stream = repo->get_many({id_of(2), id_of(1)});
  EXPECT_EQ(stream->next(), "two");
  EXPECT_EQ(stream->next(), "one");
  EXPECT_EQ(stream->next(), std::nullopt);
  EXPECT_EQ(repo->async_response(), std::nullopt);
  EXPECT_EQ(repo->id().size(), 32u);
  EXPECT_EQ(repo->is_remote(), remote());
  repo->leave(nullptr);
}

TEST_P(RepositoryInterfaceTest, ErrorInScopeRollsBackAndReleasesTheLock) {
  create();
  {
    auto repo = open();
    repo->put(id_of(1), "committed");
    repo->commit(false, false);
    repo->put(id_of(2), "uncommitted");
    // A non-null exception makes leave drop the open transaction instead of keeping it.
    repo->leave(std::make_exception_ptr(std::runtime_error("boom")));
  }
  EXPECT_FALSE(fs::exists(fs::path(path_) / "lock.exclusive"));
  auto repo = open();
  EXPECT_EQ(read_state(*repo), (State{{id_of(1), "committed"}}));
  repo->leave(nullptr);
}

TEST_P(RepositoryInterfaceTest, ListAndScanPaging) {
  create();
  auto repo = open();
  for (int i = 0; i < 50; ++i) repo->put(id_of(i), payload(i, 200));
  // Fifty objects less this one leave 49. Replacing object 8 in the next line does not change the
  // count.
  repo->delete_(id_of(7));
  repo->put(id_of(8), "new");
  repo->commit(false, false);
  std::vector<std::string> all, scanned;
  std::optional<std::string> marker;
  for (;;) {
    auto page = repo->list(7, marker);
    // Only an empty page ends the walk. With 49 ids and pages of 7, the seventh page is full and
    // the eighth is empty. The marker itself is not part of the page that follows it.
    if (page.empty()) break;
    all.insert(all.end(), page.begin(), page.end());
    marker = page.back();
  }
  marker.reset();
  for (;;) {
    auto page = repo->scan(6, marker);
    if (page.empty()) break;
    scanned.insert(scanned.end(), page.begin(), page.end());
    marker = page.back();
  }
  EXPECT_EQ(all.size(), 49u);
  ASSERT_EQ(scanned.size(), 49u);
  // Scan follows the order of writing, and object 8 was written again last, so it has moved to the
  // end.
  EXPECT_EQ(scanned.back(), id_of(8));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), std::set<std::string>(scanned.begin(), scanned.end()));
  repo->leave(nullptr);
}

TEST_P(RepositoryInterfaceTest, KeyAndNonceStorage) {
  create();
  auto repo = open();
  EXPECT_EQ(repo->load_key(), "");
  repo->save_key("the key data");
  EXPECT_EQ(repo->load_key(), "the key data");
  EXPECT_EQ(repo->get_free_nonce(), std::nullopt);
  // The second argument is the value that the caller believes is stored; nullopt stands for none
  // yet. The file holds the number as 16 hex digits.
  repo->commit_nonce_reservation(0x1234, std::nullopt);
  EXPECT_EQ(slurp(fs::path(path_) / "nonce"), "0000000000001234");
  EXPECT_EQ(repo->get_free_nonce(), 0x1234u);
  // The stored value is 0x1234, not 0x1000, so the reservation is refused. This keeps two clients
  // from reserving the same nonces.
  EXPECT_THROW(repo->commit_nonce_reservation(0x2000, 0x1000), Error);
  repo->leave(nullptr);
}

TEST_P(RepositoryInterfaceTest, CreateAndOpenRefusals) {
  create();
  EXPECT_THROW(open(true), RepositoryAlreadyExists);
  path_ = dir_ / "missing";
  EXPECT_THROW(open(), RepositoryDoesNotExist);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_P(RepositoryInterfaceTest, AppendOnlyRefusesDestroyAndKeepsSegments) {
  create(true);
  {
    // Opened without the append-only flag, yet destroy is refused, so the mode set at creation is
    // stored in the repository itself.
    auto repo = open();
    EXPECT_THROW(repo->destroy(), Error);
    repo->put(id_of(1), "a");
    repo->commit();
    repo->delete_(id_of(1));
    repo->commit(false, true, 0.0);
    repo->leave(nullptr);
  }
  const std::string log = slurp(fs::path(path_) / "transactions");
  // One line for each of the two commits.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  // The segment stays on disk although its object was deleted and the second commit asked for
  // compaction with a threshold of 0.
  EXPECT_TRUE(fs::exists(fs::path(path_) / "data" / "0" / "1"));
  fs::remove_all(path_);
  create();
  auto repo = open();
  repo->destroy();
  repo->leave(nullptr);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_P(RepositoryInterfaceTest, StorageQuota) {
  create(false, 10000000);
  auto repo = open(false, true, false, 10000000);
  repo->put(id_of(1), payload(1, 4000000));
  repo->commit(false, false);
  repo->put(id_of(2), payload(2, 4000000));
  // 4 + 4 million bytes fit under the limit of 10 million, and a third object would make 12. The
  // failed put also spoils the transaction: commit throws as well, and only the first committed
  // object remains.
  EXPECT_THROW(repo->put(id_of(3), payload(3, 4000000)), RepositoryStorageQuotaExceeded);
  EXPECT_THROW(repo->commit(false, false), RepositoryStorageQuotaExceeded);
  EXPECT_EQ(read_state(*repo), (State{{id_of(1), payload(1, 4000000)}}));
  repo->delete_(id_of(1));
  // Compaction must give back the space of the deleted object. If its 4 million bytes still
  // counted, the next 8 million would go over the limit.
  repo->commit(false, true);
  repo->put(id_of(4), payload(4, 8000000));
  EXPECT_NO_THROW(repo->commit(false, false));
  repo->leave(nullptr);
}

TEST_P(RepositoryInterfaceTest, AsynchronousWritesReportErrorsLater) {
  create();
  auto repo = open();
  for (int i = 0; i < 300; ++i) repo->put(id_of(i), payload(i, 1000), /*wait=*/false);
  // Deleting what does not exist fails on the server; a remote client
  // learns it from async_response, a local one at once.
  if (remote()) {
    repo->delete_(id_of(999), /*wait=*/false);
    bool raised = false;
    try {
      // Each call waits for one outstanding answer and returns nullopt when none is left. The
      // failing delete was sent last, so nothing remains after it has been reported.
      while (repo->async_response(true)) {
      }
    } catch (const RepositoryObjectNotFound&) {
      raised = true;
    }
    EXPECT_TRUE(raised);
    EXPECT_EQ(repo->async_response(true), std::nullopt);
  } else {
    EXPECT_THROW(repo->delete_(id_of(999), false), RepositoryObjectNotFound);
  }
  // The failed delete does not spoil the transaction, so all 300 objects are still committed.
  repo->commit(false, false);
  EXPECT_EQ(repo->size(), 300u);
  EXPECT_EQ(repo->get(id_of(299)), payload(299, 1000));
  repo->leave(nullptr);
}

TEST_P(RepositoryInterfaceTest, PreloadedGetManyKeepsOrder) {
  create();
  auto repo = open();
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    repo->put(id_of(i), payload(i, 300), false);
    // 7 and 1000 have no common factor, so i * 7 % 1000 hits each number once, in an order unlike
    // the order of writing.
    ids.push_back(id_of((i * 7) % 1000));
  }
  while (repo->async_response(true)) {
  }
  repo->commit(false, false);
  // Sends the requests ahead. The get_many after it must be given the same ids and be told that
  // they are preloaded, or the waiting answers would not be collected.
  repo->preload(ids);
  auto stream = repo->get_many(ids, /*is_preloaded=*/true);
  for (int i = 0; i < 1000; ++i) {
    auto data = stream->next();
    ASSERT_TRUE(data) << i;
    EXPECT_EQ(*data, payload((i * 7) % 1000, 300)) << i;
  }
  EXPECT_EQ(stream->next(), std::nullopt);
  // Plain get_many of many ids, one of them twice.
  ids = {id_of(5), id_of(3), id_of(5)};
  auto again = repo->get_many(ids);
  EXPECT_EQ(again->next(), payload(5, 300));
  EXPECT_EQ(again->next(), payload(3, 300));
  EXPECT_EQ(again->next(), payload(5, 300));
  EXPECT_EQ(again->next(), std::nullopt);
  repo->leave(nullptr);
}

// A walk that asks for each next page ahead and announces every page's
// objects as soon as its ids are known (how the data verification reads the
// repository) sees exactly the pages and objects of a plain scan walk.
TEST_P(RepositoryInterfaceTest, ScanAheadWithPreloadedPagesMatchesPlainScan) {
  create();
  auto repo = open();
  for (int i = 0; i < 50; ++i) repo->put(id_of(i), payload(i, 200));
  repo->delete_(id_of(7));
  repo->commit(false, false);
  std::vector<std::vector<std::string>> plain;
  std::optional<std::string> marker;
  for (;;) {
    auto page = repo->scan(6, marker);
    if (page.empty()) break;
    plain.push_back(page);
    marker = page.back();
  }
  // 49 objects in pages of 6 make eight full pages and one with a single id.
  ASSERT_EQ(plain.size(), 9u);

  std::vector<std::vector<std::string>> ahead;
  std::vector<std::string> ids = repo->scan(6, std::nullopt);
  // The next page needs only the last id of this one as its marker, so it can be requested before
  // any object has been read.
  std::unique_ptr<PendingIds> next_page = repo->scan_ahead(6, ids.back());
  repo->preload(ids);
  while (!ids.empty()) {
    ahead.push_back(ids);
    std::vector<std::string> next_ids = next_page->take();
    next_page.reset();
    if (!next_ids.empty()) {
      // Requested before the current page's objects are read, so answers for pages and objects are
      // under way at the same time and must not be mixed up. An empty page stops further requests.
      next_page = repo->scan_ahead(6, next_ids.back());
      repo->preload(next_ids);
    }
    auto stream = repo->get_many(ids, /*is_preloaded=*/true);
    for (const auto& id : ids) {
      auto data = stream->next();
      ASSERT_TRUE(data);
      // Undoes id_of: the first byte plus the second shifted by eight. The casts to unsigned char
      // keep bytes of 128 and above positive.
      const int i = static_cast<int>(static_cast<unsigned char>(id[0])) | static_cast<unsigned char>(id[1]) << 8;
      EXPECT_EQ(id, id_of(i));
      EXPECT_EQ(*data, payload(i, 200));
    }
    EXPECT_EQ(stream->next(), std::nullopt);
    ids = std::move(next_ids);
  }
  EXPECT_EQ(ahead, plain);
  // Nothing was left over as an asynchronous answer, and the connection
  // still answers in step.
  EXPECT_EQ(repo->async_response(false), std::nullopt);
  EXPECT_EQ(repo->get(id_of(3)), payload(3, 200));
  repo->leave(nullptr);
}

TEST_P(RepositoryInterfaceTest, LargeObjectsCrossIntact) {
  create();
  auto repo = open();
  // 41 bytes short of 20 MiB, far more than a single read from a connection is likely to return.
  const std::string big = payload(7, 20971479);
  repo->put(id_of(1), big);
  repo->commit(false, false);
  EXPECT_EQ(repo->get(id_of(1)), big);
  EXPECT_TRUE(repo->check());
  repo->leave(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Both, RepositoryInterfaceTest, ::testing::Values(Kind::Local, Kind::Remote),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return info.param == Kind::Local ? std::string("Local") : std::string("Remote");
                         });

}  // namespace
}  // namespace vorn
