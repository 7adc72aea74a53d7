/*
 * Exercises the local cache that holds chunk reference counts and remembered file states, using
 * real repositories in temporary directories. The shared test base writes a key and a manifest,
 * and tests then open a cache, change it, close it and open it again to see what reached the disk.
 * Opening with synchronization off shows the state exactly as it was left, while opening with it
 * on lets the counts be rebuilt from the archives. Crash tests run the commit on a faulty file
 * system and stop it at successive steps. Later tests compare a second cache, a remote-looking
 * repository and the ad-hoc cache with the counts kept by the cache that wrote the archives. A
 * cache directory is locked while open, so one cache must be closed before the next is opened on
 * the same directory.
 */
#include "cache/cache.h"
#include "cache/adhoc_cache.h"
#include "cache/archive_sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "archive/archive.h"
#include "archive/statistics.h"
#include "compress.h"
#include "crypto/file_integrity.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/msgpack.h"
#include "helpers/parseformat/location.h"
#include "helpers/parseformat/sizes.h"
#include "helpers/strformat.h"
#include "helpers/text.h"
#include "helpers/workarounds.h"
#include "item.h"
#include "locking.h"
#include "logger.h"
#include "platform/fsio.h"
#include "repository/repository.h"
#include "support/cli_fixture.h"
#include "support/env.h"
#include "support/log_capture.h"
#include "support/fault_fs.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/user_fixture.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::RunResult;
using test::write_file;

// The chunks index as a plain map, for comparing states.
std::map<std::string, ChunkIndexEntry> index_map(const ChunkIndex& idx) {
  // Keys are copied into owned strings, so the result stays usable after the index is changed or
  // closed. The ordered map also makes equality depend on contents alone and not on where the hash
  // table happened to place its entries.
  std::map<std::string, ChunkIndexEntry> m;
  for (const auto& item : idx.iteritems()) m[std::string(item.key)] = item.value;
  return m;
}

// A real repository with a repokey and a written manifest, the per-user
// directories in a temporary place and logging captured at DEBUG.
class CacheTest : public test::UserStateFixture {
 protected:
  CacheTest() : UserStateFixture(test::scratch_dir(), "vorn-cache") {}

  // The order follows the dependencies: the key is created in the entered repository, and the
  // manifest needs both the key and the repository. The final commit makes the manifest durable
  // before a test opens a cache that records its id.
  void SetUp() override {
    UserStateFixture::SetUp();
    repo_path_ = (base_ / "repo").string();
    repo_ = std::make_unique<Repository>(repo_path_, true, true);
    repo_->enter();
    key_ = std::shared_ptr<KeyBase>(key_creator(KeyRepository{repo_.get(), Location::from_path(repo_path_)}, "repokey"));
    manifest_ = std::make_unique<Manifest>(key_, *repo_);
    manifest_->write();
    repo_->commit();
  }
  // The null argument tells the repository that no error is in flight. manifest_ was built on
  // *repo_ and is destroyed later, together with the test object, so it must not be used after
  // this point.
  void TearDown() override {
    repo_->leave(nullptr);
    repo_.reset();
    UserStateFixture::TearDown();
  }

  // Recomputes the default directory from the repository id in hex, so a 32-byte id gives a name
  // of 64 digits. It does not apply to tests that set CacheOptions::path.
  std::string cache_path() const { return (base_ / "cache" / bin_to_hex(repo_->id())).string(); }

  // With sync left on, an outdated cache is brought in step with the manifest during the open.
  // Tests that inspect what is on disk pass false, because a synchronization would refill a wiped
  // index and hide the state they want to see. The returned cache refers to the members of this
  // class and must go before TearDown.
  std::unique_ptr<LocalCache> open_cache(std::string mode = "cis", bool sync = true,
                                         std::optional<double> lock_wait = std::nullopt) {
    CacheOptions o;
    o.cache_mode = std::move(mode);
    o.sync = sync;
    o.lock_wait = lock_wait;
    return std::make_unique<LocalCache>(*repo_, *key_, *manifest_, o);
  }

  // The closure holds its own shared pointer, so the key outlives it. Files are indexed by this
  // hash of their path, which is why tests can look an entry up directly with key_->id_hash(path).
  PathHasher hasher() {
    return [k = key_](std::string_view p) { return k->id_hash(p); };
  }

  // A status of a regular file with chosen fields.
  static struct stat file_status(ino_t ino, off_t size, std::int64_t ctime_ns, std::int64_t mtime_ns) {
    // Value initialization zeroes the fields not set below. The times are split into seconds and
    // remainder, so 1700000000123456789 becomes 1700000000 s and 123456789 ns. Arguments must not
    // be negative, since the remainder would then be a negative nanosecond count.
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_ino = ino;
    st.st_size = size;
    st.st_ctim.tv_sec = ctime_ns / 1000000000;
    st.st_ctim.tv_nsec = ctime_ns % 1000000000;
    st.st_mtim.tv_sec = mtime_ns / 1000000000;
    st.st_mtim.tv_nsec = mtime_ns % 1000000000;
    return st;
  }

  std::string repo_path_;
  std::unique_ptr<Repository> repo_;
  std::shared_ptr<KeyBase> key_;
  std::unique_ptr<Manifest> manifest_;
};

// Has the 32-byte length of a chunk id. The files cache tests use it without storing such a chunk,
// as remembering a file does not look its chunks up.
const std::string ID_A(32, 'a');

// ---------------------------------------------------------------------------
// Directory layout, opening, refusals
// ---------------------------------------------------------------------------

TEST_F(CacheTest, NewCacheLayoutAndConfig) {
  {
    auto cache = open_cache();
    EXPECT_EQ(cache->path(), cache_path());
  }
  // Looked at after the inner scope closed the cache, so the checks see what a finished open and
  // close leave behind, including the released lock and no transaction directory.
  const fs::path p = cache_path();
  EXPECT_TRUE(read_file(p / "README").starts_with("This is a Vorn Backup cache.\n"));
  EXPECT_TRUE(fs::is_regular_file(p / "chunks"));
  EXPECT_TRUE(fs::is_regular_file(p / "files"));
  EXPECT_TRUE(fs::is_directory(p / "chunks.archive.d"));
  EXPECT_FALSE(fs::exists(p / "txn.active"));
  EXPECT_FALSE(fs::exists(p / "txn.tmp"));
  // An empty JSON object, since the repository has no archives whose totals would have to be kept
  // here.
  EXPECT_EQ(read_file(p / "pre12-meta"), "{}");
  // The new, empty repository was adopted: the manifest is recorded with
  // the key type and integrity data of both files.
  const std::string config = read_file(p / "config");
  EXPECT_NE(config.find("version = 1\n"), std::string::npos) << config;
  EXPECT_NE(config.find("repository = " + repo_->id_str() + "\n"), std::string::npos) << config;
  EXPECT_NE(config.find("manifest = " + manifest_->id_str() + "\n"), std::string::npos) << config;
  EXPECT_NE(config.find("timestamp = " + *manifest_->timestamp() + "\n"), std::string::npos) << config;
  EXPECT_NE(config.find("key_type = " + std::to_string(key_->type()) + "\n"), std::string::npos) << config;
  EXPECT_NE(config.find("[integrity]\nmanifest = " + manifest_->id_str()), std::string::npos) << config;
  EXPECT_NE(config.find("chunks = {\"algorithm\": \"XXH64\""), std::string::npos) << config;
  EXPECT_NE(config.find("files = {\"algorithm\": \"XXH64\""), std::string::npos) << config;
  // The lock was released.
  EXPECT_FALSE(fs::exists(p / "lock.exclusive"));
}

TEST_F(CacheTest, RefusesForeignDirectoriesAndVersions) {
  { auto cache = open_cache(); }
  const fs::path p = cache_path();
  // Kept to put the configuration back after the damage, so that the later part of the test again
  // meets a usable cache.
  const std::string good = read_file(p / "config");
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string message;
  };
  const std::string cfg = p / "config";
  std::string versioned = good;
  // "version = 1" is 11 characters long, so exactly the old setting is replaced and the rest of
  // the configuration stays valid. The refusal can then come from the version alone.
  versioned.replace(versioned.find("version = 1"), 11, "version = 2");
  const Case cases[] = {
      {"newer version", [&] { write_file(p / "config", versioned); },
       cfg + " has unexpected cache version 2 (wanted: 1)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    try {
      // The returned cache is a temporary and would be closed at once. Reaching the next line
      // means that no error was thrown.
      open_cache();
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.get_message(), "Error: " + c.message);
    }
    // The lock was released before the error propagated.
    EXPECT_FALSE(fs::exists(p / "lock.exclusive"));
    write_file(p / "config", good);
  }
  // A path that is not a directory.
  const std::string file = (base_ / "plainfile").string();
  // A plain file given as the cache path must be refused and not replaced, unlike a cache
  // directory whose configuration is unusable, which is rebuilt.
  write_file(file, "x");
  CacheOptions o;
  o.path = file;
  try {
    LocalCache c(*repo_, *key_, *manifest_, o);
    ADD_FAILURE() << "opened";
  } catch (const Error& e) {
    EXPECT_EQ(e.get_message(), "Error: " + file + " Does not look like a Vorn cache");
  }
}

// A configuration that is missing or holds no cache configuration ties the
// cache to nothing: the cache is discarded and rebuilt, with warnings, and
// the next opens find a sound cache again.
TEST_F(CacheTest, UnreadableConfigIsReplacedAndTheCacheRebuilt) {
  const fs::path p = cache_path();
  const std::string cfg = p / "config";
  // The configuration is read while the cache is open, and the cache closes when the lambda
  // returns. The text serves as the base for the damaged key type below.
  const std::string good_state = [&] {
    auto cache = open_cache();
    return read_file(p / "config");
  }();
  std::string bad_key_type = good_state;
  // The 11 characters of "key_type = " are replaced by the same text plus an x, so a stored value
  // N becomes xN and no longer parses as a number.
  bad_key_type.replace(bad_key_type.find("key_type = "), 11, "key_type = x");
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"missing", [&] { fs::remove(cfg); }},
      {"no cache section", [&] { write_file(cfg, "[other]\nx = 1\n"); }},
      {"not INI", [&] { write_file(cfg, "garbage without sections\n"); }},
      {"key type not a number", [&] { write_file(cfg, bad_key_type); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Each round starts from a sound, synchronized cache. The one added chunk opens a
      // transaction, which the closing scope leaves unfinished on disk.
      auto cache = open_cache();
      Statistics st;
      // Left uncommitted: the saved transaction belongs to the lost state too.
      cache->add_chunk(key_->id_hash("data"), "data", st);
    }
    // Guards the premise: without a saved transaction the later check that it was thrown away
    // would prove nothing.
    ASSERT_TRUE(fs::exists(p / "txn.active"));
    c.damage();
    // Takes out what was logged so far, so that the next call returns just the messages of the
    // open under test.
    new_log();
    {
      // Synchronization is off so that the wiped state can be seen: no chunks and an empty
      // manifest id, but already tied to this repository's id.
      auto cache = open_cache("cis", false);
      const std::string log = new_log();
      EXPECT_NE(log.find(cfg + " does not look like a Vorn cache."), std::string::npos) << log;
      EXPECT_NE(log.find("Discarding incompatible or corrupted cache and forcing a cache rebuild"),
                std::string::npos)
          << log;
      EXPECT_EQ(cache->chunks().len(), 0u);
      EXPECT_EQ(cache->config().manifest_id, "");
      EXPECT_EQ(cache->config().id, repo_->id_str());
      // The unfinished transaction must be discarded and not rolled back, because restoring it
      // would bring back files of the state that was just given up.
      EXPECT_FALSE(fs::exists(p / "txn.active"));
    }
    EXPECT_FALSE(fs::exists(p / "lock.exclusive"));
    // The replacement is a sound cache: it opens silently and syncs.
    auto cache = open_cache();
    EXPECT_EQ(new_log().find("Discarding"), std::string::npos);
    EXPECT_EQ(cache->config().manifest_id, manifest_->id_str());
  }
}

// The same as users meet it: backups go on after the cache configuration
// was lost or overwritten, and the rebuilt cache serves the next ones.
class CacheCliTest : public test::CliFixture {};

// Runs the whole command line: one archive to create the cache, then damage to its configuration
// and two more archives per kind of damage. The first must warn and still succeed, the second must
// be silent.
TEST_F(CacheCliTest, CreateRebuildsACacheWhoseConfigIsUnusable) {
  write_file(src() + "/file", "content\n");
  ASSERT_EQ(vorn({"init", "-e", "none", repo()}).exit_code, 0);
  ASSERT_EQ(vorn({"create", repo() + "::a0", "src"}).exit_code, 0);
  const std::string repo_config = read_file(fs::path(repo()) / "config");
  // The leading newline makes the match begin at a line start, so a setting that merely ends in
  // "id" is not taken. The searched text is 6 characters long, and the 64 hex digits after it name
  // the cache directory.
  const std::size_t id_at = repo_config.find("\nid = ") + 6;
  const fs::path config = fs::path(home()) / ".cache/vorn" / repo_config.substr(id_at, 64) / "config";
  ASSERT_TRUE(fs::exists(config));
  int n = 0;
  for (const char* damage : {"garbage", "missing"}) {
    SCOPED_TRACE(damage);
    if (std::string(damage) == "garbage") write_file(config, "garbage\n");
    else fs::remove(config);
    // Archive names must be unique, so the rounds use a1 and a2, each followed by one with "-next"
    // added; a0 already exists.
    const std::string name = repo() + "::a" + std::to_string(++n);
    RunResult r = vorn({"create", name, "src"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(config.string() + " does not look like a Vorn cache."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Discarding incompatible or corrupted cache and forcing a cache rebuild"),
              std::string::npos)
        << r.err;
    RunResult next = vorn({"create", name + "-next", "src"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    // An empty error output shows that the rebuilt cache was saved and is now used without another
    // rebuild.
    EXPECT_EQ(next.err, "");
  }
  // Five archives exist by now: a0, a1, a1-next, a2 and a2-next. The check confirms that the
  // rebuilds in between did not harm the repository.
  EXPECT_EQ(vorn({"check", repo()}).exit_code, 0);
}

// The cache lock held by another process (another host's identity, which
// is never taken for stale).
std::unique_ptr<Lock> foreign_lock(const std::string& cache) {
  // The lock is placed inside the cache directory, so that directory must exist already; callers
  // open and close a cache first. The lock is held until the returned object releases it or
  // somebody breaks it.
  auto l = std::make_unique<Lock>(cache + "/lock", true, std::nullopt, std::nullopt, LockId{"otherhost@1", 1, 0});
  l->acquire();
  return l;
}

TEST_F(CacheTest, LockContention) {
  { auto cache = open_cache(); }
  auto theirs = foreign_lock(cache_path());
  // The short wait keeps the test quick. The same call succeeds after release(), so the timeout
  // came from the foreign lock and the failed attempt left no lock of its own.
  EXPECT_THROW(open_cache("cis", true, 0.2), LockTimeout);
  theirs->release();
  EXPECT_NO_THROW(open_cache("cis", true, 0.2));
}

TEST_F(CacheTest, BreakLockAndDestroy) {
  { auto cache = open_cache(); }
  auto theirs = foreign_lock(cache_path());
  Cache::break_lock(*repo_);
  // A wait of 0.0 leaves no time for a lock to go away, so success means break_lock had already
  // removed the foreign one.
  EXPECT_NO_THROW(open_cache("cis", true, 0.0));
  // destroy() removes the directory only if it holds a cache configuration. The second half of the
  // test relies on this to show that a directory with other contents survives.
  Cache::destroy(*repo_);
  EXPECT_FALSE(fs::exists(cache_path()));
  // Without a configuration file nothing is removed.
  fs::create_directories(cache_path());
  write_file(fs::path(cache_path()) / "keep", "x");
  Cache::destroy(*repo_);
  EXPECT_TRUE(fs::exists(fs::path(cache_path()) / "keep"));
}

// The chunks index cannot be trusted in part, since a wrong count could lead to deleting a chunk
// still in use. Both kinds of damage therefore reset the cache as a whole, visible as an empty
// index and an empty manifest id.
TEST_F(CacheTest, CorruptOrMissingChunksIndexWipesTheCache) {
  for (const char* what : {"corrupt", "missing"}) {
    SCOPED_TRACE(what);
    {
      auto cache = open_cache();
      Statistics st;
      cache->add_chunk(key_->id_hash("data"), "data", st);
      cache->commit();
    }
    const fs::path chunks = fs::path(cache_path()) / "chunks";
    if (std::string(what) == "corrupt") {
      std::string bytes = read_file(chunks);
      // Flips one bit of the last byte. The file keeps its length, so the damage shows in the
      // contents and not in the size.
      bytes[bytes.size() - 1] ^= 1;
      write_file(chunks, bytes);
    } else {
      fs::remove(chunks);
    }
    new_log();
    auto cache = open_cache("cis", false);
    EXPECT_NE(new_log().find("Discarding incompatible or corrupted cache and forcing a cache rebuild"),
              std::string::npos);
    EXPECT_EQ(cache->chunks().len(), 0u);
    EXPECT_EQ(cache->config().manifest_id, "");
  }
}

// A repository that cannot be read completely cannot give correct counts:
// the synchronization fails rather than keep a partial index.
TEST_F(CacheTest, SyncFailsOnAnArchiveThatCannotBeRead) {
  // The manifest names an archive whose metadata object was never stored, so a synchronization
  // fails as soon as it tries to fetch it.
  manifest_->archives().set("arch", std::string(32, 'x'), std::string_view("2026-01-01T00:00:00"));
  manifest_->write();
  repo_->commit();
  EXPECT_THROW(open_cache(), Error);
  // Not locked afterwards, and a caller that does not sync may open it.
  EXPECT_FALSE(fs::exists(fs::path(cache_path()) / "lock.exclusive"));
  EXPECT_NO_THROW(open_cache("cis", false, 0.0));
}

TEST_F(CacheTest, IncompatibleFeaturesWipe) {
  { auto cache = open_cache(); }
  const fs::path cfg = fs::path(cache_path()) / "config";
  std::string text = read_file(cfg);
  // The 21 characters of "mandatory_features = " are replaced by the same text plus a feature name
  // set off by commas, so whatever value followed stays on the line. An unknown feature means the
  // cache cannot be used as it is.
  text.replace(text.find("mandatory_features = "), 21, "mandatory_features = , quantum ,");
  write_file(cfg, text);
  new_log();
  auto cache = open_cache("cis", false);
  EXPECT_NE(new_log().find("Discarding incompatible"), std::string::npos);
  // The wipe also clears the recorded features; otherwise the next open would find the same
  // incompatibility and discard the cache again.
  EXPECT_TRUE(cache->config().mandatory_features.empty());
}

// ---------------------------------------------------------------------------
// Reference counts
// ---------------------------------------------------------------------------

TEST_F(CacheTest, ReferenceCountsThroughAddIncrefDecref) {
  // One chunk is followed through its whole life: the count goes 0, 1, 2, 3 by two adds and one
  // incref, then back to 0 by three decrefs. The statistics are compared at each stage.
  auto cache = open_cache();
  const std::string data = "some chunk contents";
  const std::string id = key_->id_hash(data);
  Statistics st;
  EXPECT_EQ(cache->seen_chunk(id), 0u);
  // Asking for a count changes nothing and so starts no transaction; the add below does.
  EXPECT_FALSE(cache->txn_active());
  const ChunkListEntry first = cache->add_chunk(id, data, st);
  EXPECT_TRUE(cache->txn_active());
  EXPECT_EQ(first.id, id);
  EXPECT_EQ(first.size, data.size());
  // The stored object is the key's envelope of the data.
  const std::string stored = repo_->get(id);
  EXPECT_EQ(first.csize, stored.size());
  EXPECT_EQ(key_->decrypt(id, stored), data);
  EXPECT_EQ(st.osize, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(st.csize, static_cast<std::int64_t>(first.csize));
  // A new chunk counts as unique, so its stored size also enters usize. Later references to it
  // raise osize but leave usize as it is.
  EXPECT_EQ(st.usize, static_cast<std::int64_t>(first.csize));

  // Known: only one more reference, not unique.
  const ChunkListEntry second = cache->add_chunk(id, data, st);
  EXPECT_EQ(second, first);
  EXPECT_EQ(cache->seen_chunk(id, data.size()), 2u);
  EXPECT_EQ(st.osize, 2 * static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(st.usize, static_cast<std::int64_t>(first.csize));
  // No size is given, so it comes from the index. The last argument books the reference under the
  // part-file totals, and since the chunk is already stored, usize_parts stays 0.
  cache->chunk_incref(id, st, std::nullopt, true);
  EXPECT_EQ(st.osize_parts, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(st.usize_parts, 0);
  EXPECT_EQ(cache->seen_chunk(id), 3u);

  // Same id, other size: a collision or a damaged index.
  try {
    // With a size given, seen_chunk compares it with the recorded one. The mismatch is an error
    // because counting on would let two different contents share one object.
    cache->seen_chunk(id, data.size() + 1);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.get_message(), pformat("Error: chunk has same id [%r], but different size (stored: %d new: %d)!",
                                       bin_to_hex(id), data.size(), data.size() + 1));
  }

  // A fresh object collects the removals with negative signs. The data has 19 bytes, so the two
  // ordinary decrefs give an osize of -38 and the part-file one an osize_parts of -19.
  Statistics del;
  cache->chunk_decref(id, del, true, true);
  cache->chunk_decref(id, del);
  EXPECT_EQ(cache->seen_chunk(id), 1u);
  EXPECT_TRUE(repo_->contains(id));
  // Dropping a reference to a chunk that others still use frees no space, hence no unique size
  // yet.
  EXPECT_EQ(del.usize, 0);
  cache->chunk_decref(id, del);
  // Last reference: gone from index and repository, counted as unique.
  EXPECT_EQ(cache->seen_chunk(id), 0u);
  EXPECT_FALSE(repo_->contains(id));
  EXPECT_EQ(del.osize, -2 * static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(del.osize_parts, -static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(del.usize, -static_cast<std::int64_t>(first.csize));
  // A reference can be added only to a known chunk. Silently creating an entry would count a chunk
  // that the repository no longer holds.
  EXPECT_THROW(cache->chunk_incref(id, st), HashIndexKeyError);
}

TEST_F(CacheTest, OverwriteStoresAgainAndCounts) {
  auto cache = open_cache();
  const std::string data = "recompress me";
  const std::string id = key_->id_hash(data);
  Statistics st;
  cache->add_chunk(id, data, st);
  // A different compressor makes the second store produce a new envelope for the same id, since
  // the id depends on the plain data and not on the compression.
  key_->set_compressor(Compressor("zlib,9"));
  // Overwriting stores the object again and still adds a reference, giving a count of 2. The index
  // must take over the new stored size, or later totals would describe the replaced object.
  const ChunkListEntry e = cache->add_chunk(id, data, st, true);
  EXPECT_EQ(e.csize, repo_->get(id).size());
  EXPECT_EQ(cache->seen_chunk(id), 2u);
  EXPECT_EQ(cache->chunks().get(id).csize, e.csize);
}

TEST_F(CacheTest, SummaryTextAndTotals) {
  auto cache = open_cache();
  Statistics st;
  // "aaaa" is added twice and "bbbbbb" once, so there are 2 unique chunks, 3 references and 4 + 6
  // = 10 unique bytes. The stored sizes are summed once per chunk.
  const ChunkListEntry a = cache->add_chunk(key_->id_hash("aaaa"), "aaaa", st);
  cache->add_chunk(key_->id_hash("aaaa"), "aaaa", st);
  const ChunkListEntry b = cache->add_chunk(key_->id_hash("bbbbbb"), "bbbbbb", st);
  EXPECT_EQ(cache->chunks_stored_size(), a.csize + b.csize);
  const CacheSummary s = cache->stats();
  EXPECT_EQ(s.total_unique_chunks, 2u);
  EXPECT_EQ(s.total_chunks, 3u);
  EXPECT_EQ(s.unique_size, 10u);
  // No archives: their totals are zero.
  EXPECT_EQ(s.total_size, 0u);
  const std::string text = cache->text();
  // The header lines up with the numbers below it: 16 characters of label plus a field of 20 end
  // at column 36, as do 23 spaces plus "Unique chunks". The next field with its space takes 21,
  // which is 9 spaces plus "Total chunks".
  const std::string expected =
      pformat("All archives:   %20s %20s %20s\n\n", "0 B", "0 B", format_file_size(double(a.csize + b.csize))) +
      std::string(23, ' ') + "Unique chunks" + std::string(9, ' ') + "Total chunks\n" +
      pformat("Chunk index:    %20d %20d", 2, 3);
  EXPECT_EQ(text, expected);
}

TEST_F(CacheTest, TotalsOverArchivesAndPre12Meta) {
  using msgpack::Value;
  // Stores a metadata object the way an archive would, encrypted and under the hash of its plain
  // form, and returns the id for the manifest.
  auto store_meta = [&](msgpack::Map m) {
    const std::string plain = msgpack::packb(Value(std::move(m)));
    const std::string id = key_->id_hash(plain);
    repo_->put(id, key_->encrypt(plain));
    return id;
  };
  const std::string with_stats = store_meta(msgpack::StableDict({
      {Value("version"), Value(1)},
      {Value("name"), Value("a1")},
      {Value("items"), Value(msgpack::Array{})},
      {Value("size"), Value(1000)},
      {Value("csize"), Value(400)},
      {Value("size_parts"), Value(7)},
      {Value("csize_parts"), Value(3)},
  }));
  // Has no size fields, so the totals of this archive must come from the pre12-meta data of the
  // cache.
  const std::string older = store_meta(msgpack::StableDict({
      {Value("version"), Value(1)},
      {Value("name"), Value("a2")},
      {Value("items"), Value(msgpack::Array{})},
  }));
  manifest_->archives().set("a1", with_stats, std::string_view("2026-01-01T00:00:00"));
  manifest_->archives().set("a2", older, std::string_view("2026-01-02T00:00:00"));
  manifest_->write();
  repo_->commit();
  CacheOptions o;
  // Keeps the open from synchronizing, so the totals rest on the metadata stored above and on the
  // pre12-meta entry set by the test.
  o.sync = false;
  {
    LocalCache c(*repo_, *key_, *manifest_, o);
    // Entries are found by the metadata id in hex, not by the archive name.
    c.pre12_meta()[bin_to_hex(older)] = Json::parse(R"({"size": 20, "csize": 10, "nfiles": 1})");
  }  // saved on close
  EXPECT_NE(read_file(fs::path(cache_path()) / "pre12-meta").find("\n    \""), std::string::npos);
  {
    LocalCache c(*repo_, *key_, *manifest_, o);
    const CacheSummary s = c.stats();
    // The first archive's own 1000 and 400 are added to the 20 and 10 recorded for the older one,
    // giving 1020 and 410. Part files are left out here.
    EXPECT_EQ(s.total_size, 1020u);
    EXPECT_EQ(s.total_csize, 410u);
  }
  // With part files considered, the 7 bytes in size_parts are added as well: 1020 + 7 = 1027.
  o.consider_part_files = true;
  LocalCache c(*repo_, *key_, *manifest_, o);
  EXPECT_EQ(c.stats().total_size, 1027u);
  // An unreadable pre12-meta is an empty one.
  c.close();
  // Must follow the explicit close, which saves pre12-meta and would overwrite the broken text.
  // Closing also gives up the lock, so a second cache can be opened while c is still in scope.
  write_file(fs::path(cache_path()) / "pre12-meta", "{not json");
  LocalCache again(*repo_, *key_, *manifest_, o);
  EXPECT_TRUE(again.pre12_meta().empty());
  // The older archive now contributes nothing, which leaves 1000 + 7 = 1007. The lost data lowers
  // the totals but does not stop the open.
  EXPECT_EQ(again.stats().total_size, 1007u);
}

TEST_F(CacheTest, PreviousLocationIsRecordedForTheNextOpen) {
  // The made-up locations differ from the repository's real one.
  test::ScopedEnv moved("VORN_RELOCATED_REPO_ACCESS_IS_OK", "yes");
  CacheOptions o;
  o.location = "/old/place";
  { LocalCache c(*repo_, *key_, *manifest_, o); }
  // The second open still reports the place recorded by the first, since the configuration on disk
  // is not updated by merely opening elsewhere.
  o.location = "/new/place";
  {
    LocalCache c(*repo_, *key_, *manifest_, o);
    EXPECT_EQ(c.config().previous_location, "/old/place");
    // The commit writes the current location into the configuration, which is what the third open
    // then reports as the previous one.
    c.begin_txn();
    c.commit();
  }
  LocalCache c(*repo_, *key_, *manifest_, o);
  EXPECT_EQ(c.config().previous_location, "/new/place");
}

// ---------------------------------------------------------------------------
// Transactions and crashes
// ---------------------------------------------------------------------------

TEST_F(CacheTest, CloseWithoutCommitRollsBackOnNextOpen) {
  const std::string id = key_->id_hash("x");
  {
    auto cache = open_cache();
    Statistics st;
    cache->add_chunk(id, "x", st);
    cache->commit();
    // The committed count is 1 and this raises it to 2 without a commit. The saved state in
    // txn.active is what lets the next open return to 1.
    cache->chunk_incref(id, st);
    EXPECT_TRUE(fs::exists(fs::path(cache_path()) / "txn.active"));
  }
  auto cache = open_cache();
  EXPECT_FALSE(fs::exists(fs::path(cache_path()) / "txn.active"));
  EXPECT_EQ(cache->seen_chunk(id), 1u);
  // Explicit rollback too.
  Statistics st;
  // Starts a transaction of its own, so rollback() has a saved state to restore. Here the return
  // to 1 happens in the running cache, without a reopen.
  cache->chunk_incref(id, st);
  cache->rollback();
  EXPECT_EQ(cache->seen_chunk(id), 1u);
  EXPECT_FALSE(cache->txn_active());
}

// State of the cache seen on opening: (recorded manifest, chunks, files).
struct CacheState {
  std::string manifest_id;
  std::map<std::string, ChunkIndexEntry> chunks;
  // Holds only those of the probed paths that the files cache still has.
  std::set<std::string> files;
  // Compares all three parts together, so a new manifest id combined with old chunks or old files
  // equals neither the old nor the new state.
  bool operator==(const CacheState&) const = default;
};

class CacheCrashTest : public CacheTest {
 protected:
  CacheState state_of(LocalCache& c) {
    CacheState s{c.config().manifest_id, index_map(c.chunks()), {}};
    // The files cache is keyed by path hashes and cannot be listed by name, so known paths are
    // probed. Callers open the cache in a mode that keeps a files cache, as files() is null
    // otherwise.
    for (const char* p : {"/f1", "/f2", "/f3"})
      if (c.files()->get(key_->id_hash(p))) s.files.insert(p);
    return s;
  }
  // Synchronization stays off because it would repair a mixed state before it could be noticed.
  // The cache is closed again when the function returns, so a caller can copy or replace the
  // directory afterwards.
  CacheState reopen_state() {
    Cache::break_lock(*repo_);  // the crashed process left it behind
    auto c = open_cache("cis", false);
    return state_of(*c);
  }
};

// Tries every crash point of a commit by counting upwards: round n stops at the n-th write or
// sync, and the loop ends with the first round in which the commit finishes. Whatever the point,
// the next open must show the complete old state or the complete new one.
TEST_F(CacheCrashTest, CrashAtAnyStepLeavesOldOrNewState) {
  const std::string x = key_->id_hash("x"), y = key_->id_hash("y");
  {
    // Committed state A: x once, "/f1" remembered ("/f9" is the run's newest).
    auto cache = open_cache();
    Statistics st;
    cache->add_chunk(x, "x", st);
    cache->memorize_file("/f1", hasher(), file_status(1, 1, 100, 100), {x});
    cache->memorize_file("/f9", hasher(), file_status(9, 1, 900, 900), {x});
    cache->commit();
  }
  const CacheState old_state = reopen_state();
  ASSERT_EQ(old_state.files, std::set<std::string>{"/f1"});
  const fs::path snapshot = base_ / "snapshot";
  // Copied while no cache is open. Every round restores this directory, so a round does not depend
  // on what the previous crash left behind.
  fs::copy(cache_path(), snapshot, fs::copy_options::recursive);
  int rounds = 0;
  for (testing::FsOp op : {testing::FsOp::Write, testing::FsOp::Sync}) {
    // With the flag set, data that was written but not yet synced is lost in the crash. This
    // catches a commit that relies on writes reaching the disk in order without syncing them.
    for (bool drop_unsynced : {false, true}) {
      bool crashed = true;
      // crashed starts true so that the loop runs at least once. The counter rounds is raised for
      // the final round as well, since the increment runs before the condition is tested.
      for (int n = 1; crashed; ++n, ++rounds) {
        SCOPED_TRACE(std::string(testing::fs_op_name(op)) + " " + std::to_string(n) +
                     (drop_unsynced ? " dropping unsynced data" : ""));
        fs::remove_all(cache_path());
        fs::copy(snapshot, cache_path(), fs::copy_options::recursive);
        auto cache = open_cache("cis", false);
        ASSERT_EQ(state_of(*cache), old_state);
        // The changes of state B: another manifest, chunks and files.
        manifest_->write();
        repo_->commit();
        // The repository is not reset between rounds, but the restored cache does not know y, so
        // each round counts y from zero and x from one.
        Statistics st;
        cache->chunk_incref(x, st);
        cache->add_chunk(y, "y", st);
        cache->memorize_file("/f2", hasher(), file_status(2, 1, 200, 200), {y});
        cache->memorize_file("/f3", hasher(), file_status(3, 1, 300, 300), {y});
        // Created after the changes were made, and installed just around the commit, so the crash
        // points counted are those of the commit and not of the transaction's start.
        testing::FaultFs ffs;
        ffs.crash_after(op, n, drop_unsynced);
        {
          platform::ScopedFileSystem scope(ffs);
          try {
            cache->commit();
          } catch (const testing::SimulatedCrash&) {
          }
          crashed = ffs.crashed();
          // Has to come before scope ends. Otherwise the destructor would close the cache on the
          // real file system and tidy up what the crash is meant to leave behind.
          cache.reset();  // the process is gone: nothing more reaches the disk
        }
        const CacheState after = reopen_state();
        // The new state has x counted 1 + 1 = 2 and y present. "/f1" is carried over from the
        // earlier run, while "/f3" has the newest ctime of this run and is held back.
        const bool is_new = after.manifest_id == manifest_->id_str() && after.chunks.size() == 2 &&
                            after.chunks.at(x).refcount == 2 && after.chunks.count(y) == 1 &&
                            after.files == std::set<std::string>{"/f1", "/f2"};  // "/f3": newest ctime
        // If the commit ran to its end, the old state is no longer acceptable.
        if (!crashed) {
          EXPECT_TRUE(is_new);
        } else {
          EXPECT_TRUE(after == old_state || is_new) << "mixed state after a crash";
        }
        EXPECT_FALSE(fs::exists(fs::path(cache_path()) / "txn.active"));
        EXPECT_FALSE(fs::exists(fs::path(cache_path()) / "txn.tmp"));
        // Stops the test if a crash is reported for every n, which would make the loop endless.
        ASSERT_LT(n, 300);
      }
    }
  }
  // Four loops run, and each has one round without a crash. More than 8 rounds therefore means
  // that crashes really took place and the test did not pass on completed commits alone.
  EXPECT_GT(rounds, 8);
}

// Covers the other half of a transaction, the saving of the old state. Nothing is changed or
// committed, so the old state must come back whether begin_txn() was interrupted or completed.
TEST_F(CacheCrashTest, CrashWhileBeginningLeavesOldState) {
  const std::string x = key_->id_hash("x");
  {
    auto cache = open_cache();
    Statistics st;
    cache->add_chunk(x, "x", st);
    cache->commit();
  }
  const CacheState before = reopen_state();
  bool crashed = true;
  for (int n = 1; crashed; ++n) {
    SCOPED_TRACE(n);
    auto cache = open_cache("cis", false);
    testing::FaultFs ffs;
    ffs.crash_after(testing::FsOp::Write, n);
    {
      platform::ScopedFileSystem scope(ffs);
      try {
        cache->begin_txn();
      } catch (const testing::SimulatedCrash&) {
      }
      crashed = ffs.crashed();
      // Closed while the faulty file system is still installed, so after a crash nothing else
      // reaches the disk. In the last round the finished transaction is left uncommitted, and the
      // next open rolls it back.
      cache.reset();
    }
    EXPECT_EQ(reopen_state(), before);
    EXPECT_FALSE(fs::exists(fs::path(cache_path()) / "txn.tmp"));
    ASSERT_LT(n, 50);
  }
}

// ---------------------------------------------------------------------------
// Files cache
// ---------------------------------------------------------------------------

TEST_F(CacheTest, FilesCacheModes) {
  const std::int64_t ct = 1700000000123456789, mt = 1600000000987654321;
  const struct stat base = file_status(42, 1000, ct, mt);
  // Returns a copy with one field changed by the smallest step, one nanosecond for the times.
  // "none" matches no branch and gives the unchanged status.
  auto changed = [&](const char* what) {
    struct stat st = base;
    std::string w = what;
    if (w == "size") st.st_size += 1;
    if (w == "inode") st.st_ino += 1;
    if (w == "ctime") st.st_ctim.tv_nsec += 1;
    if (w == "mtime") st.st_mtim.tv_nsec += 1;
    return st;
  };
  // Expected answer per change: 'U' unchanged (ids returned), 'C' known
  // but changed, 'N' not known.
  struct Case {
    const char* mode;
    const char* expected;  // for: none, size, inode, ctime, mtime
  };
  // The letters select what is compared: c the ctime, i the inode, s the size and m the mtime. For
  // "cis" a changed size, inode or ctime gives C, while a changed mtime goes unnoticed and stays
  // U. The modes containing r and the mode d answer N even for an unchanged file.
  const Case cases[] = {
      {"cis", "UCCCU"}, {"ims", "UCCUC"}, {"cs", "UCUCU"}, {"i", "UUCUU"},
      {"s", "UCUUU"},   {"cimrs", "NNNNN"}, {"cr", "NNNNN"}, {"d", "NNNNN"},
  };
  const char* changes[] = {"none", "size", "inode", "ctime", "mtime"};
  const std::vector<std::string> ids{std::string(32, '1'), std::string(32, '2')};
  for (const auto& c : cases) {
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(std::string(c.mode) + " / " + changes[i]);
      // A new cache per combination, closed without a commit, keeps remembered entries from
      // reaching the next one.
      auto cache = open_cache(c.mode, false);
      // The entry can be looked up at once although it has the newest ctime of the run, because
      // such entries are held back when the files cache is saved, not when they are memorized.
      cache->memorize_file("/data/file", hasher(), base, ids);
      const FileLookup r = cache->file_known_and_unchanged("/data/file", hasher(), changed(changes[i]));
      switch (c.expected[i]) {
        case 'U':
          EXPECT_EQ(r, (FileLookup{true, ids}));
          break;
        case 'C':
          // Known without ids differs from not known: the caller learns that the file was seen
          // before but must be read again.
          EXPECT_EQ(r, (FileLookup{true, std::nullopt}));
          break;
        default:
          EXPECT_EQ(r, (FileLookup{false, std::nullopt}));
      }
    }
  }
  // Other file types are never looked up or memorized.
  auto cache = open_cache("cis", false);
  struct stat dir = base;
  // The path and all other fields stay plausible, so the refusal can come from the file type
  // alone.
  dir.st_mode = S_IFDIR | 0755;
  cache->memorize_file("/data/dir", hasher(), dir, ids);
  EXPECT_EQ(cache->files()->size(), 0u);
  EXPECT_EQ(cache->file_known_and_unchanged("/data/dir", hasher(), dir), FileLookup{});
}

TEST_F(CacheTest, RechunkModeStillMemorizesAndDisabledModeNeverTouchesTheFile) {
  const struct stat st = file_status(7, 10, 5000, 5000);
  // Exists to be the newest file of the run. Its entry is dropped on commit, which lets the one
  // for "/a" be saved.
  const struct stat newer = file_status(8, 10, 9000, 9000);
  {
    auto cache = open_cache("cr", false);
    cache->begin_txn();
    // A mode with r never answers a lookup from the files cache, yet it records what it read, so a
    // later run in another mode can profit from it.
    cache->memorize_file("/a", hasher(), st, {ID_A});
    cache->memorize_file("/b", hasher(), newer, {ID_A});
    cache->commit();
  }
  {
    auto cache = open_cache("cis", false);
    EXPECT_EQ(cache->files()->size(), 1u);  // "/b" had the run's newest ctime
    EXPECT_EQ(cache->file_known_and_unchanged("/a", hasher(), st), (FileLookup{true, std::vector{ID_A}}));
  }
  const fs::path files = fs::path(cache_path()) / "files";
  const std::string before = read_file(files);
  // Any attempt to load this text would log a warning, and any save would replace it. Both checks
  // at the end therefore show that mode d leaves the file alone.
  write_file(files, "not a files cache at all");
  new_log();
  {
    auto cache = open_cache("d", false);
    EXPECT_EQ(cache->files(), nullptr);
    cache->begin_txn();
    // Must be harmless although files() is null in this mode.
    cache->memorize_file("/c", hasher(), st, {ID_A});
    cache->commit();
  }
  EXPECT_EQ(new_log().find("files cache seems invalid"), std::string::npos);
  EXPECT_EQ(read_file(files), "not a files cache at all");
}

TEST_F(CacheTest, NewestCmtimeOfTheRunIsNotTrusted) {
  {
    auto cache = open_cache("cis", false);
    cache->begin_txn();
    cache->memorize_file("/old", hasher(), file_status(1, 1, 1000, 0), {ID_A});
    cache->memorize_file("/newest", hasher(), file_status(2, 1, 3000, 0), {ID_A});
    // Has the same ctime as "/newest". A file could still change within the very timestamp it was
    // read at, and a comparison would then miss it, so all entries with the newest time are
    // dropped, not just one.
    cache->memorize_file("/tie", hasher(), file_status(3, 1, 3000, 0), {ID_A});
    cache->commit();
  }
  {
    auto cache = open_cache("cis", false);
    EXPECT_TRUE(cache->files()->get(key_->id_hash("/old")));
    EXPECT_FALSE(cache->files()->get(key_->id_hash("/newest")));
    EXPECT_FALSE(cache->files()->get(key_->id_hash("/tie")));
    // A run that memorizes nothing keeps what it saw unchanged.
    EXPECT_TRUE(cache->file_known_and_unchanged("/old", hasher(), file_status(1, 1, 1000, 0)).chunk_ids);
    // With nothing memorized the run has no newest time, so no entry is held back and the earlier
    // ones are written again.
    cache->begin_txn();
    cache->commit();
  }
  auto cache = open_cache("cis", false);
  auto e = cache->files()->get(key_->id_hash("/old"));
  ASSERT_TRUE(e);
  // The entry was loaded twice since it was stored but has an age of 1. It was found unchanged in
  // the second run, unlike the unseen entries of the lifetime test, which age until they are
  // dropped.
  EXPECT_EQ(e->age, 1u);
}

TEST_F(CacheTest, FilesCacheTtl) {
  struct Case {
    const char* ttl;
    int runs_unseen;  // runs after the one that stored the file
    bool survives;
  };
  // An entry survives as long as the runs that did not see it are fewer than the limit: with 20 it
  // is still there after 19 runs and gone after 20. A limit of 1 drops it after a single run.
  const Case cases[] = {{"1", 1, false}, {"20", 19, true}, {"20", 20, false}, {"3", 2, true}, {"3", 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("TTL ") + c.ttl + ", unseen for " + std::to_string(c.runs_unseen));
    // Each case starts without a cache, so entries and ages of the previous case cannot influence
    // it.
    Cache::destroy(*repo_);
    test::ScopedEnv ttl("VORN_FILES_CACHE_TTL", c.ttl);
    {
      auto cache = open_cache("cis", false);
      cache->begin_txn();
      cache->memorize_file("/f", hasher(), file_status(1, 1, 100, 100), {ID_A});
      cache->memorize_file("/g", hasher(), file_status(2, 1, 200, 200), {ID_A});  // newest of the run
      cache->commit();
    }
    // Each empty transaction stands for one backup run that does not meet the file, which ages the
    // entry by one.
    for (int run = 1; run <= c.runs_unseen; ++run) {
      auto cache = open_cache("cis", false);
      cache->begin_txn();
      cache->commit();
    }
    auto cache = open_cache("cis", false);
    EXPECT_EQ(cache->files()->get(key_->id_hash("/f")).has_value(), c.survives);
  }
  test::ScopedEnv bad("VORN_FILES_CACHE_TTL", "twenty");
  // A value that is not a number is refused on opening, instead of silently falling back to a
  // default.
  EXPECT_THROW(open_cache("cis", false), Error);
}

TEST_F(CacheTest, FilesCacheSuffixAndRollbackRestoresIt) {
  test::ScopedEnv suffix("VORN_FILES_CACHE_SUFFIX", "Part1");
  const fs::path dir = cache_path();
  {
    auto cache = open_cache("cis", false);
    // The suffix is appended to the name after a dot, so runs with different suffixes keep
    // separate files in one cache directory.
    EXPECT_EQ(cache->files_cache_name(), "files.Part1");
    cache->begin_txn();
    cache->memorize_file("/f", hasher(), file_status(1, 1, 100, 100), {ID_A});
    cache->memorize_file("/g", hasher(), file_status(2, 1, 200, 200), {ID_A});
    cache->commit();
  }
  // A suffix never used before has no files cache yet: that is no loss.
  EXPECT_EQ(new_log().find("The files cache"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(dir / "files.Part1"));
  // The integrity data is recorded under the suffixed name, so the files caches of different
  // suffixes are checked independently.
  EXPECT_NE(read_file(dir / "config").find("files.Part1 = {"), std::string::npos);
  const std::string committed = read_file(dir / "files.Part1");
  {
    auto cache = open_cache("cis", false);
    EXPECT_EQ(cache->files()->size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(dir / "files.Part1"));
    // Beginning a transaction saves the suffixed file too. Without that, a rollback would restore
    // the chunks and the configuration but keep a files cache from the abandoned run.
    cache->begin_txn();
    EXPECT_TRUE(fs::is_regular_file(dir / "txn.active" / "files.Part1"));
    // Writers replace the cache's files by rename, never in place (the
    // transaction's saved state may share their inodes).
    write_file(dir / "files.Part1.new", "clobbered");
    fs::rename(dir / "files.Part1.new", dir / "files.Part1");
  }
  // The previous cache was closed with its transaction open, so this open rolls back and replaces
  // the clobbered file with the saved one.
  auto cache = open_cache("cis", false);
  EXPECT_EQ(read_file(dir / "files.Part1"), committed);
  EXPECT_EQ(cache->files()->size(), 1u);
}

// A files cache only saves time, so losing it costs rereading files but no correctness. Each kind
// of damage must give a warning and an empty files cache, while the chunks index stays in use.
TEST_F(CacheTest, BrokenFilesCacheWarnsAndContinuesEmpty) {
  const fs::path files = fs::path(cache_path()) / "files";
  // Rebuilds the cache from nothing before each case. "/g" is the newest file of the run and is
  // dropped, so that "/f" is really written and there is an entry to damage.
  auto populate = [&] {
    Cache::destroy(*repo_);
    auto cache = open_cache("cis", false);
    cache->begin_txn();
    cache->memorize_file("/f", hasher(), file_status(1, 1, 100, 100), {ID_A});
    cache->memorize_file("/g", hasher(), file_status(2, 1, 200, 200), {ID_A});
    cache->commit();
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* warning;
  };
  const Case cases[] = {
      {"garbage, integrity data dropped",
       [&] {
         write_file(files, std::string("\xc1\xc1\xc1garbage", 10));
         std::string cfg = read_file(fs::path(cache_path()) / "config");
         // Removes the whole integrity line for the file, up to and including its newline. With no
         // recorded checksum to compare, the bad contents get as far as the parser, whose own
         // error handling is tested here.
         cfg.erase(cfg.find("files = "), cfg.find('\n', cfg.find("files = ")) - cfg.find("files = ") + 1);
         write_file(fs::path(cache_path()) / "config", cfg);
       },
       "The files cache seems invalid. ["},
      {"entry of the wrong shape, integrity data dropped",
       [&] {
         write_file(files, std::string("\x92\xa1x\x91\x01", 5));
         std::string cfg = read_file(fs::path(cache_path()) / "config");
         cfg.erase(cfg.find("files = "), cfg.find('\n', cfg.find("files = ")) - cfg.find("files = ") + 1);
         write_file(fs::path(cache_path()) / "config", cfg);
       },
       "The files cache seems invalid. ["},
      {"one changed byte",
       [&] {
         // The integrity data is left in the configuration, so this case is found by the checksum.
         // The parser alone would accept the changed id and return a wrong chunk.
         std::string bytes = read_file(files);
         bytes[bytes.size() - 1] ^= 0x01;  // inside a chunk id: still well-formed
         write_file(files, bytes);
       },
       "The files cache is corrupted. ["},
      {"truncated",
       [&] {
         std::string bytes = read_file(files);
         // Only the common start of the warnings is expected, so the case holds whether the
         // checksum or the parser notices the lost bytes first.
         write_file(files, bytes.substr(0, bytes.size() - 3));
       },
       "The files cache "},
      {"unreadable",
       [&] {
         // A directory in place of the file makes reading fail for every user, including root,
         // which removing the read permission would not.
         fs::remove(files);
         fs::create_directory(files);
       },
       "The files cache can't be read. ["},
      {"lost after a commit recorded it", [&] { fs::remove(files); }, "The files cache can't be read. ["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    populate();
    c.damage();
    new_log();
    auto cache = open_cache("cis", false);
    const std::string log = new_log();
    EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    EXPECT_NE(log.find("Continuing without files cache - expect lower performance."), std::string::npos) << log;
    EXPECT_EQ(cache->files()->size(), 0u);
    // The chunks index is unaffected: no wipe.
    EXPECT_EQ(log.find("Discarding"), std::string::npos) << log;
    // The cache is closed before its file is removed. remove_all is needed because one case leaves
    // a directory under that name.
    cache.reset();
    fs::remove_all(files);
  }
}

TEST_F(CacheTest, FileCacheEntryWireForm) {
  FileCacheEntry e{3, 77, 1234, -5, {std::string(32, 'z')}};
  const std::string packed = e.pack();
  EXPECT_EQ(FileCacheEntry::unpack(packed), e);
  const msgpack::Value v = msgpack::unpackb(packed);
  // The entry is stored as a plain array of 5 values in the order of the fields, so their
  // positions are part of the format on disk. The fourth value must keep its negative sign.
  ASSERT_EQ(v.as_array().size(), 5u);
  EXPECT_EQ(v.as_array()[3].as_int(), -5);
  // Too few elements and a chunk id of 5 bytes instead of 32 are both refused, so a damaged entry
  // cannot enter the cache as if it were valid.
  EXPECT_THROW(FileCacheEntry::unpack(msgpack::packb(msgpack::Value(msgpack::Array{1, 2, 3}))), std::exception);
  EXPECT_THROW(FileCacheEntry::unpack(msgpack::packb(
                   msgpack::Value(msgpack::Array{1, 2, 3, 4, msgpack::Value(msgpack::Array{msgpack::Value("short")})}))),
               std::exception);
}

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------

TEST(StatisticsTest, UpdateSumsAndForms) {
  Statistics a;
  // The third argument says whether the chunk is new. Two ordinary updates give 200 and 100 but
  // only the first adds its 50 to usize; the third goes to the part-file totals with 10 and 5.
  a.update(100, 50, true);
  a.update(100, 50, false);
  a.update(10, 5, true, true);
  a.nfiles = 2;
  EXPECT_EQ(a.osize, 200);
  EXPECT_EQ(a.csize, 100);
  EXPECT_EQ(a.usize, 50);
  EXPECT_EQ(a.osize_parts, 10);
  EXPECT_EQ(a.usize_parts, 5);
  Statistics b(true, true);
  b.update(-100, -50, true);
  // Adding a negative update works as subtraction: 200 - 100 = 100, and 50 - 50 = 0 for the unique
  // size.
  const Statistics sum = a + b;
  EXPECT_EQ(sum.osize, 100);
  EXPECT_EQ(sum.usize, 0);
  EXPECT_FALSE(sum.output_json);  // options of the left operand
  const Json raw = a.as_raw_dict();
  EXPECT_EQ(raw["size"], 200);
  // The raw form leaves out the unique size, so reading it back gives 0 there. What is unique
  // depends on the other archives in the repository and would not stay true once stored.
  EXPECT_FALSE(raw.contains("usize"));
  const Statistics back = Statistics::from_raw_dict(raw);
  EXPECT_EQ(back.osize_parts, 10);
  EXPECT_EQ(back.usize, 0);
  EXPECT_EQ(a.as_dict()["deduplicated_size"], 50);
  EXPECT_EQ(a.text(), pformat("%-15s %20s %20s %20s", "This archive:", "200 B", "100 B", "50 B"));
  EXPECT_THROW(Statistics::from_raw_dict(Json::parse(R"({"size": "x"})")), std::invalid_argument);
}

// ---- rebuilding the chunks index from the archives ----

class CacheSyncTest : public CacheTest {
 protected:
  // Stores, through `cache`, an archive with one item per element of
  // `files` (each a list of chunk contents) and commits everything, as a
  // backup run does. Returns the metadata object's id.
  std::string store_archive(LocalCache& cache, const std::string& name,
                            const std::vector<std::vector<std::string>>& files) {
    Statistics st;
    // Collects the packed items one after another. The whole stream is then stored as one chunk,
    // so the archives made here have a single entry in their item list.
    std::string stream;
    int n = 0;
    for (const auto& chunks : files) {
      ChunkList list;
      // Going through add_chunk puts the content in the repository and counts the reference in the
      // writer's index at once. The item stream and the metadata below are added the same way,
      // because a rebuild counts them too.
      for (const std::string& data : chunks) list.push_back(cache.add_chunk(key_->id_hash(data), data, st));
      Item item;
      item.set_path(name + "/file" + std::to_string(n++));
      item.set_mtime(0);
      item.set_chunks(list);
      stream += msgpack::packb(msgpack::Value(item.as_dict()));
    }
    const std::string items_id = key_->id_hash(stream);
    cache.add_chunk(items_id, stream, st);
    ArchiveItem meta;
    meta.set_version(1);
    meta.set_name(name);
    meta.set_items({items_id});
    meta.set_cmdline({"vorn", "create"});
    meta.set_time("2026-12-14T10:00:00.000000");
    const std::string packed = key_->pack_and_authenticate_metadata(meta.as_dict(true), "archive");
    const std::string id = key_->id_hash(packed);
    cache.add_chunk(id, packed, st);
    manifest_->archives().set(name, id, std::string_view("2026-12-14T10:00:00.000000"));
    // The archive enters the manifest only after all its objects are stored. The repository is
    // committed before the cache, so an interruption between the two leaves a cache with an older
    // manifest id, which the next open can synchronize.
    manifest_->write();
    repo_->commit();
    cache.commit();
    return id;
  }

  // A cache in its own directory, opened with the rebuilding synchronizer.
  std::unique_ptr<CacheBase> open_synced(const std::string& dir) {
    CacheOptions o;
    o.path = (base_ / dir).string();
    // The ad-hoc cache is not permitted by these options, so the result is a LocalCache, and the
    // tests rely on that when they cast it.
    return Cache::open(*repo_, *key_, *manifest_, o);
  }

  std::string archive_dir(const std::string& dir) const { return (base_ / dir / "chunks.archive.d").string(); }
  // The directory must exist, as the iterator throws otherwise. The caller that cannot be sure of
  // it asks first.
  std::set<std::string> files_in(const std::string& dir) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }
};

// A second cache that has never seen the repository gets exactly the
// reference counts and sizes the writing cache kept, and keeps one compact
// index per archive.
TEST_F(CacheSyncTest, RebuildEqualsTheWritersCountsAndKeepsPerArchiveIndexes) {
  auto writer = open_cache();
  // The chunk x is used by both files with content in "a" and once in "b", which gives the count
  // of 3 checked below. The third file has no chunks and must not disturb the rebuild.
  const std::string a = store_archive(*writer, "a", {{"x", "y"}, {"x"}, {}});
  const std::string b = store_archive(*writer, "b", {{"x", "z"}});
  const auto expected = index_map(writer->chunks());
  writer.reset();

  auto other = open_synced("other");
  EXPECT_EQ(index_map(static_cast<LocalCache&>(*other).chunks()), expected);
  EXPECT_EQ(index_map(static_cast<LocalCache&>(*other).chunks())[key_->id_hash("x")].refcount, 3u);
  // Each index is accompanied by a file with its integrity data, so two archives give four files.
  const std::set<std::string> want = {bin_to_hex(a) + ".compact", bin_to_hex(a) + ".compact.integrity",
                                      bin_to_hex(b) + ".compact", bin_to_hex(b) + ".compact.integrity"};
  EXPECT_EQ(files_in(archive_dir("other")), want);
  other.reset();

  // Reopening with nothing changed does not sync again; a change made by
  // the writer syncs again from the kept indexes plus the new archive.
  writer = open_cache();
  store_archive(*writer, "c", {{"w"}});
  const auto expected2 = index_map(writer->chunks());
  writer.reset();
  new_log();
  other = open_synced("other");
  EXPECT_EQ(index_map(static_cast<LocalCache&>(*other).chunks()), expected2);
  const std::string log = new_log();
  // The indexes of "a" and "b" are reused and just the new "c" is read from the repository.
  EXPECT_NE(log.find("Archives: 3, w/ cached Idx: 2, w/ outdated Idx: 0, w/o cached Idx: 1."), std::string::npos)
      << log;
}

// An archive deleted elsewhere loses its per-archive index at the next sync;
// a corrupt per-archive index is rebuilt with a warning exit code; with
// VORN_USE_CHUNKS_ARCHIVE=no nothing is kept on disk.
TEST_F(CacheSyncTest, DeletedArchivesCorruptIndexesAndNoPerArchiveIndexes) {
  auto writer = open_cache();
  const std::string a = store_archive(*writer, "a", {{"x", "y"}});
  const std::string b = store_archive(*writer, "b", {{"x", "z"}});
  writer.reset();
  // Fills the second cache with an index for each archive and closes it at once, so that there is
  // something to drop and something to corrupt later.
  open_synced("other").reset();

  // Delete "a" as the delete command does: drop every reference it holds.
  writer = open_cache();
  {
    // Gathers how often the archive uses each chunk. The loop then calls chunk_decref once per
    // reference, so a chunk used twice by the archive loses two.
    ChunkIndex refs;
    add_archive_references(*repo_, *key_, a, refs);
    Statistics st;
    for (const auto& item : refs.iteritems())
      for (std::uint32_t i = 0; i < item.value.refcount; ++i) writer->chunk_decref(std::string(item.key), st);
    manifest_->archives().erase("a");
    manifest_->write();
    repo_->commit();
    writer->commit();
  }
  const auto expected = index_map(writer->chunks());
  // y was used by the deleted archive alone and is gone, while x is still held by "b".
  EXPECT_EQ(expected.count(key_->id_hash("y")), 0u);
  writer.reset();

  // Corrupt the index of "b" at the same time.
  const std::string b_index = archive_dir("other") + "/" + bin_to_hex(b) + ".compact";
  std::string bytes = read_file(b_index);
  // Changes bits in the middle of the file and keeps its length, so the corruption has to be found
  // by the integrity data.
  bytes[bytes.size() / 2] ^= 0x55;
  write_file(b_index, bytes);
  // Clears the warning state first, so the exit code checked below comes from this open. It is
  // cleared again afterwards to keep the warning from reaching later tests.
  init_ec_warnings();
  new_log();
  auto other = open_synced("other");
  EXPECT_EQ(index_map(static_cast<LocalCache&>(*other).chunks()), expected);
  const std::string log = new_log();
  EXPECT_NE(log.find("Cached archive chunk index of b is corrupted"), std::string::npos) << log;
  EXPECT_EQ(get_ec(), EXIT_WARNING);
  init_ec_warnings();
  // The two files of "a" are gone and those of "b" are back under the same names, rebuilt from the
  // repository.
  EXPECT_EQ(files_in(archive_dir("other")),
            (std::set<std::string>{bin_to_hex(b) + ".compact", bin_to_hex(b) + ".compact.integrity"}));
  other.reset();

  // Another directory is used for this part, so no index from the earlier opens can be found there
  // and the counts must come straight from the archives.
  test::ScopedEnv no_files({{"VORN_USE_CHUNKS_ARCHIVE", "no"}});
  auto direct = open_synced("direct");
  EXPECT_EQ(index_map(static_cast<LocalCache&>(*direct).chunks()), expected);
  EXPECT_TRUE(!fs::exists(archive_dir("direct")) || files_in(archive_dir("direct")).empty());
}

// A per-archive index in the older, non-compacted form is read once and
// converted; failing to write a per-archive index costs nothing but a
// rebuild at the next synchronization.
TEST_F(CacheSyncTest, OlderFormIsConvertedAndFailedIndexWritesAreIgnored) {
  auto writer = open_cache();
  const std::string a = store_archive(*writer, "a", {{"x", "y"}});
  writer.reset();
  open_synced("other").reset();
  const std::string dir = archive_dir("other");
  const std::string hex = bin_to_hex(a);
  {
    // Builds the older form by hand: the same references written under the bare hex name without
    // the suffix. The compact files are removed first, as they would be used in its place.
    ChunkIndex old_form;
    add_archive_references(*repo_, *key_, a, old_form);
    fs::remove(dir + "/" + hex + ".compact");
    fs::remove(dir + "/" + hex + ".compact.integrity");
    DetachedIntegrityCheckedFile fd(dir + "/" + hex, true);
    old_form.write(fd);
    // Closing completes the file's integrity data, without which the index could not be checked
    // when it is read.
    fd.close();
  }
  writer = open_cache();
  // The new archive changes the manifest. Without that the second cache would be up to date and
  // would not look at the indexes at all.
  const std::string b = store_archive(*writer, "b", {{"x", "z"}});
  auto expected = index_map(writer->chunks());
  writer.reset();
  new_log();
  {
    auto other = open_synced("other");
    EXPECT_EQ(index_map(static_cast<LocalCache&>(*other).chunks()), expected);
    // The older form counts as cached, so "a" was converted from its file and not read from the
    // repository again.
    EXPECT_EQ(static_cast<LocalCache&>(*other).sync_counters().cached, 1u);
  }
  EXPECT_NE(new_log().find("Found non-compact index for a, converting to compact."), std::string::npos);
  EXPECT_EQ(files_in(dir), (std::set<std::string>{hex + ".compact", hex + ".compact.integrity",
                                                  bin_to_hex(b) + ".compact", bin_to_hex(b) + ".compact.integrity"}));

  writer = open_cache();
  const std::string c = store_archive(*writer, "c", {{"w"}});
  expected = index_map(writer->chunks());
  writer.reset();
  {
    testing::FaultFs ffs;
    // The index is written under a temporary name and then renamed, so failing that rename for "c"
    // alone acts like a full disk at the last step, while other renames still work.
    ffs.fail_always(testing::FsOp::Rename, ENOSPC, bin_to_hex(c) + ".tmp");
    platform::ScopedFileSystem scope(ffs);
    auto other = open_synced("other");
    EXPECT_EQ(index_map(static_cast<LocalCache&>(*other).chunks()), expected);
  }
  std::set<std::string> left = files_in(dir);
  // Neither the finished name nor the temporary one may remain, or a later synchronization could
  // meet a half-made index.
  EXPECT_EQ(left.count(bin_to_hex(c) + ".compact"), 0u);
  EXPECT_EQ(left.count(bin_to_hex(c) + ".tmp"), 0u);
  writer = open_cache();
  store_archive(*writer, "d", {{"v"}});
  expected = index_map(writer->chunks());
  writer.reset();
  auto other = open_synced("other");
  EXPECT_EQ(index_map(static_cast<LocalCache&>(*other).chunks()), expected);
  EXPECT_EQ(static_cast<LocalCache&>(*other).sync_counters().built, 2u);  // c again, and d
}

// A repository that says it is remote and counts what is read from it.
class RemoteLookingRepository : public RepositoryInterface {
 public:
  // Keeps just a reference, so the wrapped repository must outlive this object.
  explicit RemoteLookingRepository(RepositoryInterface& inner) : inner_(inner) {}
  bool is_remote() const override { return true; }
  std::string get(const std::string& id) override {
    ++requests;
    fetched.push_back(id);
    return inner_.get(id);
  }
  std::unique_ptr<ObjectStream> get_many(std::vector<std::string> ids, bool is_preloaded) override {
    // Counts one request however many ids are asked for, which is what lets a test tell a batch
    // from single fetches. The ids are recorded before they are moved on, as the vector is not to
    // be used afterwards.
    ++requests;
    fetched.insert(fetched.end(), ids.begin(), ids.end());
    return inner_.get_many(std::move(ids), is_preloaded);
  }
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
  // Writes and the calls around it are passed on without being counted; the counters follow get()
  // and get_many() only.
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
  std::optional<std::uint64_t> get_free_nonce() override { return inner_.get_free_nonce(); }
  void commit_nonce_reservation(std::uint64_t next_unreserved, std::optional<std::uint64_t> start_nonce) override {
    inner_.commit_nonce_reservation(next_unreserved, start_nonce);
  }
  void break_lock() override { inner_.break_lock(); }
  std::optional<std::string> async_response(bool wait) override { return inner_.async_response(wait); }
  void preload(const std::vector<std::string>& ids) override { inner_.preload(ids); }
  const std::string& id() const override { return inner_.id(); }
  std::string id_str() const override { return inner_.id_str(); }
  std::string canonical_location() const override { return inner_.canonical_location(); }

  // Both counters are public and keep growing until a test resets them.
  int requests = 0;
  std::vector<std::string> fetched;

 private:
  RepositoryInterface& inner_;
};

// Over a remote repository the synchronization asks for an archive's
// metadata object and then for all of its item-stream chunks in one
// request, and a resynchronization after one new archive reads nothing of
// the archives whose indexes it keeps.
TEST_F(CacheSyncTest, RemoteSyncFetchesOnlyNewArchivesAndItemStreamsTogether) {
  auto writer = open_cache();
  const std::string a = store_archive(*writer, "a", {{"x", "y"}, {"z"}});
  writer.reset();
  RemoteLookingRepository remote(*repo_);
  CacheOptions o;
  o.path = (base_ / "remote-client").string();
  Cache::open(remote, *key_, *manifest_, o).reset();
  // Read through the real repository, so that this lookup does not show up among the counted
  // requests.
  const std::vector<std::string> items_a = Archive(*repo_, *key_, *manifest_, "a", nullptr, false).metadata().items();
  // The expected order is the metadata object first, because the ids of the item stream are known
  // only from its contents. That makes two requests: one get() and one get_many().
  std::vector<std::string> want = {a};
  want.insert(want.end(), items_a.begin(), items_a.end());
  EXPECT_EQ(remote.fetched, want);
  EXPECT_EQ(remote.requests, 2);

  writer = open_cache();
  const std::string b = store_archive(*writer, "b", {{"x", "w"}});
  const auto expected = index_map(writer->chunks());
  writer.reset();
  // Reset before the second open, so the counts cover just the resynchronization. Any id belonging
  // to "a" in the list would mean its kept index was not used.
  remote.fetched.clear();
  remote.requests = 0;
  auto cache = Cache::open(remote, *key_, *manifest_, o);
  EXPECT_EQ(index_map(static_cast<LocalCache&>(*cache).chunks()), expected);
  const std::vector<std::string> items_b = Archive(*repo_, *key_, *manifest_, "b", nullptr, false).metadata().items();
  want = {b};
  want.insert(want.end(), items_b.begin(), items_b.end());
  EXPECT_EQ(remote.fetched, want);
  EXPECT_EQ(remote.requests, 2);
}

// ---- the ad-hoc cache ----

// permit_adhoc_cache gives the local cache only when it is in step with
// the manifest. The ad-hoc cache knows every object of the repository
// without their counts: a chunk that existed before is never stored again
// and never deleted through it, its size is learnt from the caller, and
// its unknown count is not passed off as billions of references.
TEST_F(CacheSyncTest, AdHocCacheKnowsEveryObjectAndNeverDeletesOldOnes) {
  auto writer = open_cache();
  store_archive(*writer, "a", {{"old1", "old2"}});
  writer.reset();

  CacheOptions o;
  o.permit_adhoc_cache = true;
  // The writer's last commit left the default cache in step with the manifest, so the local cache
  // is returned although the ad-hoc one is permitted.
  EXPECT_NE(dynamic_cast<LocalCache*>(Cache::open(*repo_, *key_, *manifest_, o).get()), nullptr);
  new_log();
  // No cache exists at this path, so it cannot be in step and the ad-hoc cache is chosen. The
  // later check that the path does not exist shows that it keeps nothing on disk.
  o.path = (base_ / "never-synced").string();
  auto cache = Cache::open(*repo_, *key_, *manifest_, o);
  auto* adhoc = dynamic_cast<AdHocCache*>(cache.get());
  ASSERT_NE(adhoc, nullptr);
  EXPECT_NE(new_log().find("Note: --no-cache-sync is an experimental feature."), std::string::npos);
  EXPECT_FALSE(fs::exists(*o.path));

  const std::string old1 = key_->id_hash("old1");
  // MAX_VALUE stands for an unknown number of references. Passing the size of 4 bytes also teaches
  // the index that size, as listing the repository yields ids alone.
  EXPECT_EQ(adhoc->seen_chunk(old1, 4), hashindex_detail::MAX_VALUE);
  EXPECT_EQ(adhoc->chunks().len(), repo_->size() - 1);  // all but the manifest
  EXPECT_EQ(adhoc->seen_chunk(MANIFEST_ID), 0u);
  Statistics st;
  const std::uint64_t objects = repo_->size();
  const ChunkListEntry again = adhoc->add_chunk(old1, "old1", st);
  EXPECT_EQ(again.size, 4u);
  EXPECT_EQ(again.csize, 0u);  // not known without fetching
  EXPECT_EQ(repo_->size(), objects);
  const ChunkListEntry fresh = adhoc->add_chunk(key_->id_hash("new"), "new", st);
  EXPECT_GT(fresh.csize, 0u);
  // Overwriting is refused for this cache: the caller would need correct counts and sizes of
  // existing chunks, which it does not have.
  EXPECT_THROW(adhoc->add_chunk(old1, "old1", st, /*overwrite=*/true), std::logic_error);

  // Three drops are more than the single reference the archive holds, yet the object must remain,
  // since the unknown count does not go down. The chunk added through this cache has a real count
  // of 1 and is deleted.
  for (int i = 0; i < 3; ++i) adhoc->chunk_decref(old1, st);
  adhoc->chunk_decref(key_->id_hash("new"), st);
  adhoc->commit();
  repo_->commit();
  EXPECT_TRUE(repo_->contains(old1));
  EXPECT_FALSE(repo_->contains(key_->id_hash("new")));

  const CacheSummary summary = adhoc->stats();
  EXPECT_EQ(summary.total_unique_chunks, adhoc->chunks().len());
  // Had the unknown counts been summed as they stand, the total would be in the billions. Only a
  // few chunks are involved here, so any sensible total is below 100.
  EXPECT_LT(summary.total_chunks, 100u);
  const std::vector<std::string> lines = test::lines_of(adhoc->text());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], pformat("All archives:   %20s %20s %20s", "unknown", "unknown", "unknown"));
  // The number of different chunks is known from the repository listing, but the number of
  // references is not, so the text says so.
  EXPECT_EQ(lines[3], pformat("Chunk index:    %20d %20s", adhoc->chunks().len(), "unknown"));
}

}  // namespace
}  // namespace vorn
