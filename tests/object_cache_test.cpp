/*
 * Checks the object cache that sits between a caller and the repository, both as a plain
 * pass-through and as a cache on disk. The fixture stores four encrypted objects and keeps their
 * ids, plaintexts and stored bytes for comparison, while a counting repository shows which
 * requests got past the cache. Results come from a lazy stream: fetching, caching and errors
 * happen as next() is called, so a stream must be drained to fill the cache. Tests about disk
 * space or write errors install a replacement file system before they create the cache.
 */
#include "remote/cache.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/text.h"
#include "platform/fsio.h"
#include "support/fault_fs.h"
#include "support/repo_fixture.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Counts what reaches the repository through the wrapper.
class CountingRepository : public test::RecordingRepository {
 public:
  using RecordingRepository::RecordingRepository;
  // Records the ids before they are moved into the base call, then wraps the stream so that gets
  // made while it runs can be told apart.
  std::unique_ptr<ObjectStream> get_many(std::vector<std::string> ids, bool is_preloaded) override {
    ++get_many_calls;
    requested.insert(requested.end(), ids.begin(), ids.end());
    return std::make_unique<Marked>(*this, RecordingRepository::get_many(std::move(ids), is_preloaded));
  }
  // Only gets asked for directly count, not those serving get_many.
  std::string get(const std::string& id) override {
    if (!in_stream_) ++single_gets;
    return RecordingRepository::get(id);
  }
  class Marked : public ObjectStream {
   public:
    // Holds a reference to the repository, which must therefore outlive the stream.
    Marked(CountingRepository& repo, std::unique_ptr<ObjectStream> inner) : repo_(repo), inner_(std::move(inner)) {}
    std::optional<std::string> next() override {
      repo_.in_stream_ = true;
      // Lowers the flag when next() is left, also by an exception such as a missing object.
      // Otherwise later direct gets would go uncounted.
      struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
      } reset{repo_.in_stream_};
      return inner_->next();
    }

   private:
    CountingRepository& repo_;
    std::unique_ptr<ObjectStream> inner_;
  };
  bool in_stream_ = false;
  int get_many_calls = 0;
  int single_gets = 0;
  // Ids in the order requested, over all get_many calls and with repeats kept, until a test clears
  // it.
  std::vector<std::string> requested;
};

class ObjectCacheTest : public test::RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    // The base fixture's repository is closed first, because the same path is opened again as a
    // counting one.
    close_all();
    repo_ = std::make_unique<CountingRepository>(repo_path_, false, true);
    repo_->enter();
    auto [manifest, key] = Manifest::load(where(), {Manifest::Operation::READ});
    key_ = key;
    for (int i = 0; i < 4; ++i) {
      // Lengths are 3000, 3500, 4000 and 4500 bytes, so no two plaintexts, and hence no two ids,
      // should be equal.
      plain_.push_back(test::random_bytes(3000 + static_cast<std::size_t>(i) * 500, 10 + i));
      ids_.push_back(key_->id_hash(plain_.back()));
      // The stored bytes are kept as well, since a cache without a key hands them out as they are.
      stored_.push_back(key_->encrypt(plain_.back()));
      repo_->put(ids_.back(), stored_.back());
    }
    repo_->commit();
    // Direct reads made during set-up must not count in the tests.
    counting().single_gets = 0;
  }

  // The cast is valid because SetUp put a CountingRepository into repo_.
  CountingRepository& counting() { return static_cast<CountingRepository&>(*repo_); }

  // Drains the stream to its end. Some tests ignore the result and call this just to fill the
  // cache; flag says whether fetched objects may be added to it.
  std::vector<CachedObject> all(ObjectCache& cache, std::vector<std::string> ids, bool flag = true) {
    std::vector<CachedObject> out;
    auto stream = cache.get_many(std::move(ids), flag);
    while (auto v = stream->next()) out.push_back(std::move(*v));
    return out;
  }

  static std::size_t files_in(const std::string& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
  }

  std::vector<std::string> plain_, ids_, stored_;
};

TEST_F(ObjectCacheTest, LocalRepositoryPassesStraightThroughAndWritesNothing) {
  auto cache = cache_if_remote(*repo_);
  ASSERT_NE(dynamic_cast<RepositoryNoCache*>(cache.get()), nullptr);
  EXPECT_EQ(dynamic_cast<RepositoryCache*>(cache.get()), nullptr);
  // The repeated id is passed on like the others: three ids give three results in the order asked.
  auto got = all(*cache, {ids_[1], ids_[0], ids_[1]});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data, stored_[1]);
  EXPECT_EQ(got[1].data, stored_[0]);
  EXPECT_EQ(got[2].data, stored_[1]);
  EXPECT_EQ(got[0].stored_size, stored_[1].size());
  EXPECT_EQ(counting().get_many_calls, 1);  // one pipelined request
}

TEST_F(ObjectCacheTest, DecryptingWrapperGivesPlaintextAndStoredSize) {
  // Both wrappers must look the same from outside. The data is plaintext, but stored_size remains
  // the size of the encrypted object.
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    auto cache = cache_if_remote(*repo_, {.decrypted_cache = key_.get(), .force_cache = force});
    auto got = all(*cache, {ids_[2], ids_[3]});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, plain_[2]);
    EXPECT_EQ(got[0].stored_size, stored_[2].size());
    EXPECT_EQ(got[1].data, plain_[3]);
    EXPECT_EQ(cache->get(ids_[2]).data, plain_[2]);
  }
}

TEST_F(ObjectCacheTest, KeyAndCustomFunctionsAreIncompatible) {
  ObjectCacheOptions o;
  o.decrypted_cache = key_.get();
  // One custom function next to the key is enough for a refusal, which comes when the cache is
  // created and not at first use.
  o.pack = [](const CachedObject& v) { return v.data; };
  try {
    cache_if_remote(*repo_, o);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "decrypted_cache and pack/unpack/transform are incompatible");
  }
}

TEST_F(ObjectCacheTest, RepeatedIdIsFetchedOncePerCallThenServedFromTheCache) {
  auto cache = cache_if_remote(*repo_, {.decrypted_cache = key_.get(), .force_cache = true});
  auto& rc = dynamic_cast<RepositoryCache&>(*cache);
  // Copied now because the path is still needed after close() has removed the directory.
  const std::string dir = rc.directory();
  auto got = all(*cache, {ids_[0], ids_[0], ids_[1]});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data, plain_[0]);
  EXPECT_EQ(got[1].data, plain_[0]);
  EXPECT_EQ(got[2].data, plain_[1]);
  // Both uncached ids went out in one request (the repeated one twice); the
  // second answer for ids_[0] was dropped, the value came from the cache.
  EXPECT_EQ(counting().get_many_calls, 1);
  EXPECT_EQ(counting().requested, (std::vector<std::string>{ids_[0], ids_[0], ids_[1]}));
  EXPECT_EQ(counting().single_gets, 0);
  // The first and third requests miss; the repeated id hits, as the first answer is cached by
  // then. The second call adds two hits, which makes three.
  EXPECT_EQ(rc.counters().misses, 2u);
  EXPECT_EQ(rc.counters().hits, 1u);
  EXPECT_EQ(files_in(dir), 2u);

  // A later call asks the repository for nothing.
  counting().requested.clear();
  auto again = all(*cache, {ids_[1], ids_[0]});
  EXPECT_EQ(again[0].data, plain_[1]);
  EXPECT_EQ(again[1].data, plain_[0]);
  EXPECT_TRUE(counting().requested.empty());
  EXPECT_EQ(rc.counters().hits, 3u);

  cache->close();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(fs::path(dir).filename().string().rfind("vorn-cache-", 0), 0u);
}

TEST_F(ObjectCacheTest, CacheFlagOffWritesNoFile) {
  auto cache = cache_if_remote(*repo_, {.force_cache = true});
  auto& rc = dynamic_cast<RepositoryCache&>(*cache);
  auto got = all(*cache, {ids_[0], ids_[1]}, /*flag=*/false);
  EXPECT_EQ(got[1].data, stored_[1]);
  EXPECT_EQ(files_in(rc.directory()), 0u);
  EXPECT_EQ(rc.items(), 0u);
  // get() never adds either.
  EXPECT_EQ(cache->get(ids_[2]).data, stored_[2]);
  EXPECT_EQ(files_in(rc.directory()), 0u);
}

TEST_F(ObjectCacheTest, LimitSmallerThanAnEntryEvictsAtOnceAndEveryRequestMisses) {
  // Declared before the guard that installs it, so it is destroyed after it. The cache, declared
  // later still, is gone before the guard ends.
  testing::FaultFs faults;
  faults.set_free_space(1000);  // limit 250 bytes: smaller than any entry
  platform::ScopedFileSystem scoped(faults);
  auto cache = cache_if_remote(*repo_, {.force_cache = true});
  auto& rc = dynamic_cast<RepositoryCache&>(*cache);
  EXPECT_EQ(rc.size_limit(), 250u);
  // Each object is over 3000 bytes, so it is evicted as soon as it is stored, yet the caller gets
  // its data. Two rounds of two ids make four misses and four evictions.
  for (int round = 0; round < 2; ++round) {
    auto got = all(*cache, {ids_[0], ids_[1]});
    EXPECT_EQ(got[0].data, stored_[0]);
    EXPECT_EQ(got[1].data, stored_[1]);
  }
  EXPECT_EQ(rc.counters().hits, 0u);
  EXPECT_EQ(rc.counters().misses, 4u);
  EXPECT_EQ(rc.counters().evictions, 4u);
  EXPECT_EQ(rc.items(), 0u);
  EXPECT_EQ(files_in(rc.directory()), 0u);
}

TEST_F(ObjectCacheTest, EvictedWhileTheCallRunsIsAFetchedAloneAsSlowMiss) {
  // The space shrinks meanwhile: caching the second id evicts everything,
  // so the first, cached when the call began, is then fetched alone.
  testing::FaultFs faults;
  // The limit is a quarter of the free space, so this gives the first entry's size plus 100 bytes.
  faults.set_free_space(4 * (stored_[0].size() + 100));  // room for the first entry only
  platform::ScopedFileSystem scoped(faults);
  auto cache = cache_if_remote(*repo_, {.force_cache = true});
  auto& rc = dynamic_cast<RepositoryCache&>(*cache);
  all(*cache, {ids_[0]});
  ASSERT_EQ(rc.items(), 1u);
  // The limit falls to 100 bytes, less than either entry.
  faults.set_free_space(400);
  // The cached id comes second on purpose: it must still be present when the call begins and gone
  // when its turn comes.
  auto got = all(*cache, {ids_[1], ids_[0]});
  EXPECT_EQ(got[0].data, stored_[1]);
  EXPECT_EQ(got[1].data, stored_[0]);
  EXPECT_EQ(rc.counters().slow_misses, 1u);
  EXPECT_EQ(counting().single_gets, 1);
}

TEST_F(ObjectCacheTest, FullDiskIsNotAnErrorOtherFailuresAre) {
  testing::FaultFs faults;
  platform::ScopedFileSystem scoped(faults);
  auto cache = cache_if_remote(*repo_, {.decrypted_cache = key_.get(), .force_cache = true});
  auto& rc = dynamic_cast<RepositoryCache&>(*cache);
  // Limited to the cache directory. Each object fails to be stored once, hence two in the counter,
  // and the values still reach the caller.
  faults.fail_always(testing::FsOp::Write, ENOSPC, rc.directory());
  auto got = all(*cache, {ids_[0], ids_[1]});
  EXPECT_EQ(got[0].data, plain_[0]);
  EXPECT_EQ(got[1].data, plain_[1]);
  EXPECT_EQ(rc.counters().enospc, 2u);
  EXPECT_EQ(rc.items(), 0u);
  EXPECT_EQ(files_in(rc.directory()), 0u);  // partial files removed

  testing::FaultFs eio;
  platform::ScopedFileSystem scoped_eio(eio);
  auto cache2 = cache_if_remote(*repo_, {.force_cache = true});
  eio.fail_always(testing::FsOp::Write, EIO, dynamic_cast<RepositoryCache&>(*cache2).directory());
  // Asking for the stream raises nothing; the failed write shows up at next().
  auto stream = cache2->get_many({ids_[0]});
  EXPECT_THROW(stream->next(), SystemError);
}

TEST_F(ObjectCacheTest, DamagedDecryptedEntryIsAnIntegrityError) {
  auto cache = cache_if_remote(*repo_, {.decrypted_cache = key_.get(), .force_cache = true});
  auto& rc = dynamic_cast<RepositoryCache&>(*cache);
  all(*cache, {ids_[0]});
  // An entry is a file named after the hex form of its id.
  const fs::path file = fs::path(rc.directory()) / bin_to_hex(ids_[0]);
  ASSERT_TRUE(fs::exists(file));
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // One flipped bit keeps the length the same, so the damage has to be found from the content.
  bytes[bytes.size() - 3] ^= 0x01;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  try {
    // The entry is in the cache, so this reads the damaged file. The error is reported and not
    // hidden by fetching the object again.
    cache->get(ids_[0]);
    FAIL() << "damage not detected";
  } catch (const IntegrityError& e) {
    EXPECT_NE(std::string(e.what()).find("detected corrupted data in metadata cache"), std::string::npos);
  }
}

TEST_F(ObjectCacheTest, RepositoryErrorsPassThrough) {
  const std::string unknown(32, '\x77');
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    auto cache = cache_if_remote(*repo_, {.force_cache = force});
    // The known object is delivered first; the error waits for the turn of the missing one, with
    // and without the disk cache.
    auto stream = cache->get_many({ids_[0], unknown});
    EXPECT_EQ(stream->next()->data, stored_[0]);
    EXPECT_THROW(stream->next(), RepositoryObjectNotFound);
  }
}

}  // namespace
}  // namespace vorn
