// Removing archives: Archive::delete_ against a real repository and cache,
// and vorn delete, prune and rename run as users run them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archiver/archiver.h"
#include "archiver/with_repository.h"
#include "cache/cache.h"
#include "crypto/key.h"
#include "hashindex.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/msgpack.h"
#include "helpers/process.h"
#include "helpers/text.h"
#include "item.h"
#include "logger.h"
#include "repository/repository.h"
#include "support/env.h"
#include "support/repo_fixture.h"
#include "support/cli_fixture.h"
#include "support/files.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::TempDir;
using test::read_file;
using test::read_stream;
using test::write_file;

// ---------------------------------------------------------------------------
// Archive::delete_
// ---------------------------------------------------------------------------

class ArchiveDeleteTest : public test::RepoFixture {
 protected:
  // An archive whose item stream is made of `pieces` (raw stream bytes);
  // every stream piece and the metadata object hold one reference in the
  // cache, as a written archive's do.
  std::unique_ptr<Archive> craft_archive(const std::string& name, const std::vector<std::string>& pieces) {
    // Writing a real archive without items first yields metadata of the genuine shape; the name
    // and the item list are then replaced, and the other fields stay as that archive had them.
    msgpack::Map md = write_archive("template-" + name, {})->metadata().as_dict(true);
    msgpack::Array items;
    // Each piece is stored on its own, so the stream breaks exactly where the test wants it to,
    // even in the middle of a record.
    for (const std::string& p : pieces) items.push_back(msgpack::Value(store(p).id));
    md.set(msgpack::Value("name"), msgpack::Value(name));
    md.set(msgpack::Value("items"), msgpack::Value(std::move(items)));
    // The metadata must be complete before it is packed, because the manifest entry below points
    // to the ID of these packed bytes.
    const std::string packed = key_->pack_and_authenticate_metadata(md, "archive");
    const ChunkListEntry meta = store(packed);
    // The entry has to be in the manifest before the archive is opened by name on the next line.
    manifest_->archives().set(name, meta.id, "2021-01-01T00:00:00.000000");
    return std::make_unique<Archive>(*repo_, *key_, *manifest_, name, cache_.get(), false);
  }
  static std::string packed(const Item& item) { return msgpack::packb(msgpack::Value(item.as_dict(true))); }
  // One reference more, as an item that lists the chunk holds.
  ChunkListEntry ref(const ChunkListEntry& e) {
    // The increment has to report its sizes somewhere; they play no part in the tests, so they are
    // thrown away.
    Statistics ignored;
    cache_->chunk_incref(e.id, ignored);
    // Returning the entry unchanged allows the call to stand directly in an item's chunk list, as
    // in file_item("x", {ref(shared)}).
    return e;
  }
};

// Predicts the effect of deleting archive a from the index as it was before, compares that with
// the counts and statistics afterwards, then deletes b and checks that nothing of either archive
// is left.
TEST_F(ArchiveDeleteTest, DropsEveryReferenceAndCountsWhatWasFreed) {
  // Storing takes one reference, which stands for another user of the
  // chunks; each item reference takes one more, as the file processors do.
  const ChunkListEntry shared = store(test::random_bytes(5000, 1));
  // With the items below, shared ends up with three references (storing, a and b), and only_a and
  // only_b with two each.
  const ChunkListEntry only_a = store(test::random_bytes(7000, 2));
  const ChunkListEntry only_b = store(test::random_bytes(3000, 3));
  auto a = write_archive("a", {test::file_item("x", {ref(shared), ref(only_a)})});
  auto b = write_archive("b", {test::file_item("x", {ref(shared), ref(only_b)})});
  const auto before = refcounts();
  // Indexes 0 and 1 are content chunks that outlive the deletion; from index 2 on come the
  // archive's own metadata object and item stream, which do not. The loop further down relies on
  // this order.
  std::vector<std::string> dropped = {shared.id, only_a.id, a->id()};
  for (const std::string& id : a->metadata().items()) dropped.push_back(id);
  // The expectation has to be computed before the deletion, since the sizes and counts it needs
  // come from index entries that the deletion removes.
  Statistics expected;
  for (const std::string& id : dropped) {
    const auto e = cache_->chunks().peek(id);
    ASSERT_TRUE(e);
    // The last argument says whether this reference is the final one. At counts of 3 and 2, shared
    // and only_a lower just the original and compressed totals, while the archive's own objects,
    // at 1, also lower the deduplicated size.
    expected.update(-static_cast<std::int64_t>(e->size), -static_cast<std::int64_t>(e->csize), e->refcount == 1);
  }

  Statistics stats;
  a->delete_(stats);
  EXPECT_FALSE(manifest_->archives().contains("a"));
  EXPECT_TRUE(manifest_->archives().contains("b"));
  auto after = refcounts();
  EXPECT_EQ(after.at(shared.id), before.at(shared.id) - 1);
  EXPECT_EQ(after.at(only_a.id), before.at(only_a.id) - 1);
  EXPECT_EQ(after.at(only_b.id), before.at(only_b.id));
  // Starts at 2 to skip the two content chunks, which are still referenced.
  for (std::size_t i = 2; i < dropped.size(); ++i) {
    EXPECT_FALSE(after.count(dropped[i])) << "the archive's own objects leave the index";
    EXPECT_FALSE(repository_ids().count(dropped[i])) << "and the repository";
  }
  EXPECT_EQ(stats.osize, expected.osize);
  EXPECT_EQ(stats.csize, expected.csize);
  EXPECT_EQ(stats.usize, expected.usize);
  // The comparison above would also hold if both sides were zero, so this makes sure that
  // something was really counted as freed.
  EXPECT_LT(stats.usize, 0);
  EXPECT_EQ(stats.osize_parts, 0);

  // After b too, only the references taken when storing remain.
  Statistics stats_b;
  b->delete_(stats_b);
  after = refcounts();
  // Comparing the whole map also shows that no metadata object or item stream of either archive
  // stayed behind in the index.
  EXPECT_EQ(after, (std::map<std::string, std::uint32_t>{{shared.id, 1}, {only_a.id, 1}, {only_b.id, 1}}));
  EXPECT_TRUE(manifest_->archives().empty());
}

// Force levels 1 and 2 get past damaged archives, but an index that lacks a referenced chunk
// cannot be trusted for counting, so the error has to come through at each level.
TEST_F(ArchiveDeleteTest, AChunkMissingFromTheIndexAbortsAtEveryForceLevel) {
  const ChunkListEntry c = store(test::random_bytes(2000, 6));
  for (int forced : {0, 1, 2}) {
    SCOPED_TRACE(forced);
    // Each level gets a name of its own, because rolling back the cache does not take the earlier
    // archive out of the manifest.
    const std::string name = "a" + std::to_string(forced);
    auto archive = write_archive(name, {test::file_item(name, {ref(c)})});
    // Forget the chunk: the index no longer describes the repository.
    cache_->chunks().remove(c.id);
    Statistics stats;
    // A try block instead of EXPECT_THROW, because the message with the chunk's hexadecimal ID is
    // compared too.
    try {
      archive->delete_(stats, false, forced);
      ADD_FAILURE() << "deleted with a chunk missing from the index";
    } catch (const ChunksIndexError& e) {
      EXPECT_EQ(e.get_message(), "Chunk ID " + bin_to_hex(c.id) +
                                     " missing from chunks index, corrupted chunks index - aborting transaction.");
    }
    // The next round takes another reference to c, so the index entry removed above has to be back
    // by then.
    cache_->rollback();
  }
}

TEST_F(ArchiveDeleteTest, DamagedItemStreamsFailUnlessForced) {
  // Each kind of damage is tried twice: unforced, where the deletion must throw and keep the
  // archive listed, and at force level 1, where it must drop the references it can still read and
  // end with a warning.
  const ChunkListEntry good_chunk = store(test::random_bytes(3000, 7));
  // Packing an item takes no reference for the chunks it lists, so whatever the deletions drop
  // comes out of those taken here: one from storing and twenty from the loop below.
  const std::string good = packed(test::file_item("good", {good_chunk}));
  // Plenty of references: each run drops some.
  for (int i = 0; i < 20; ++i) ref(good_chunk);
  // A map that is not an item (no path), and a record cut in half.
  msgpack::Map not_an_item;
  not_an_item.set(msgpack::Value("mode"), msgpack::Value(0100644));
  const std::string bad_item = msgpack::packb(msgpack::Value(not_an_item));
  const std::string after = packed(test::file_item("after", {good_chunk}));
  // The expected drops show how far a forced deletion reads. After a record that is not an item it
  // carries on, so good and after are both released, giving 2. Half a record, or a piece starting
  // with 0xc1, a byte msgpack leaves unused, yields nothing more, so just good is released, giving
  // 1.
  const struct {
    const char* title;
    std::vector<std::string> pieces;
    int drops_of_good_chunk;  // at force level 1
  } cases[] = {
      {"a record that is not an item, the next record in the same piece", {good + bad_item + after}, 2},
      {"a record that is not an item, then another piece", {good + bad_item, after}, 2},
      {"a stream that ends inside a record", {good + after.substr(0, after.size() / 2)}, 1},
      {"a stream piece that is not msgpack", {good, std::string("\xc1\xc1\xc1", 3)}, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string name = "damaged" + std::to_string(n++);
    {
      auto archive = craft_archive(name, c.pieces);
      Statistics stats;
      // Different damage may surface as different exception types, so it matters here just that
      // something is thrown.
      EXPECT_ANY_THROW(archive->delete_(stats, false, 0));
      EXPECT_TRUE(manifest_->archives().contains(name));
      // The rollback on the next line covers the cache; the manifest entry has to be taken out by
      // hand.
      manifest_->archives().erase(name);
      cache_->rollback();
    }
    // Built again on the restored cache, and forced.
    auto archive = craft_archive(name + "f", c.pieces);
    // Read after the archive is built, so that the difference below measures the deletion alone
    // and not what building it or the failed run did to the counts.
    const std::uint32_t ready = refcounts().at(good_chunk.id);
    // The exit code is state shared by the whole process. Without this reset, the warning of an
    // earlier case would satisfy the check below.
    init_ec_warnings();
    Statistics stats;
    archive->delete_(stats, false, 1);
    EXPECT_FALSE(manifest_->archives().contains(name + "f"));
    EXPECT_EQ(refcounts().at(good_chunk.id), ready - c.drops_of_good_chunk);
    EXPECT_EQ(get_ec(), EXIT_WARNING) << "a forced deletion of a damaged archive is reported";
  }
  // Leaves no warning behind for tests that run later in the same process.
  init_ec_warnings();
}

TEST_F(ArchiveDeleteTest, AMissingObjectFailsUnlessForced) {
  const ChunkListEntry c = store(test::random_bytes(3000, 8));
  // The chunk is passed without ref(), so the reference from storing becomes the item's, and the
  // count is 1. Dropping it reaches zero, which is what sends the deletion to the repository; with
  // a second reference the missing object would go unnoticed.
  auto archive = write_archive("a", {test::file_item("x", {c})});
  // The object goes from the repository behind the cache's back; the
  // archive holds its only reference.
  repo_->delete_(c.id);
  Statistics stats;
  EXPECT_THROW(archive->delete_(stats, false, 0), RepositoryObjectNotFound);
  // Brings back the references the failed attempt may already have dropped, so the forced attempt
  // starts from the same counts.
  cache_->rollback();
  init_ec_warnings();
  Statistics forced;
  // The forced attempt uses a freshly opened archive, not the object whose deletion has just
  // failed halfway.
  auto again = std::make_unique<Archive>(*repo_, *key_, *manifest_, "a", cache_.get(), false);
  again->delete_(forced, false, 1);
  EXPECT_FALSE(manifest_->archives().contains("a"));
  EXPECT_EQ(get_ec(), EXIT_WARNING);
  init_ec_warnings();
}

// ---------------------------------------------------------------------------
// Checkpoints between deletions
// ---------------------------------------------------------------------------

TEST(MaybeCheckpoint, RunsWhenTheIntervalPassedOrCtrlCAsksForIt) {
  reset_logging_for_tests();
  // Log output goes to a temporary file so that the messages can be searched afterwards.
  std::FILE* log = std::tmpfile();
  setup_logging(log, std::nullopt, "VORN_LOGGING_CONF", LogLevel::INFO);
  Archiver archiver;
  int runs = 0;
  const std::function<void()> checkpoint = [&] { ++runs; };
  using std::chrono::seconds;
  // With an interval of 1800, an age of 1799 is too young and 1801 is due. An interval of 0
  // switches timed checkpoints off, so even an age of 100000 seconds triggers nothing.
  const struct {
    double interval;
    int age;  // seconds since the last checkpoint
    bool runs;
  } cases[] = {
      {1800, 0, false}, {1800, 1799, false}, {1800, 1801, true}, {5, 6, true}, {0, 100000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.interval) + " after " + std::to_string(c.age));
    runs = 0;
    // Moving the last checkpoint into the past simulates the waiting time without sleeping.
    archiver.last_checkpoint = std::chrono::steady_clock::now() - seconds(c.age);
    EXPECT_EQ(archiver.maybe_checkpoint(checkpoint, c.interval), c.runs);
    EXPECT_EQ(runs, c.runs ? 1 : 0);
    if (c.runs) {
      // A checkpoint that ran must restart the interval. The youngest case that runs was set to 6
      // seconds ago, so a value within the last second can just come from the call.
      EXPECT_GT(archiver.last_checkpoint, std::chrono::steady_clock::now() - seconds(1));
    }
  }
  // Checkpoints that come from the timer must not log the messages meant for a requested one.
  EXPECT_EQ(read_stream(log).find("checkpoint requested"), std::string::npos);

  {
    // While this scope lives, SIGINT is recorded as a request that can be queried. Outside it, the
    // raise below could end the test process.
    auto scope = sig_int.scope();
    ::raise(SIGINT);
    ASSERT_TRUE(sig_int.action_triggered());
    // Together with the interval of 0 below, this rules out the timer, so the pending request is
    // the sole reason for a checkpoint.
    archiver.last_checkpoint = std::chrono::steady_clock::now();
    // A checkpoint that fails leaves the request pending.
    EXPECT_THROW(archiver.maybe_checkpoint([] { throw Error("disk full"); }, 0), Error);
    // The request must not count as served when the callback throws, or the user's Ctrl-C would be
    // lost together with the failed checkpoint.
    EXPECT_TRUE(sig_int.action_triggered());
    EXPECT_FALSE(sig_int.action_done());
    runs = 0;
    // The same request is served on the second attempt, without another signal.
    EXPECT_TRUE(archiver.maybe_checkpoint(checkpoint, 0));
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(sig_int.action_done());
    EXPECT_FALSE(sig_int.action_triggered());
    // Served: no further checkpoint until the interval passes.
    EXPECT_FALSE(archiver.maybe_checkpoint(checkpoint, 1800));
    EXPECT_EQ(runs, 1);
  }
  const std::string text = read_stream(log);
  const auto start = text.find("checkpoint requested: starting checkpoint creation...");
  const auto finish = text.find("checkpoint requested: finished checkpoint creation!");
  ASSERT_NE(start, std::string::npos) << text;
  ASSERT_NE(finish, std::string::npos) << text;
  // The callback was called twice for this request, but the failed attempt must not announce that
  // it finished.
  EXPECT_EQ(text.find("checkpoint requested: finished", finish + 1), std::string::npos) << "once only";
  // The logger has to let go of the stream before it is closed on the next line.
  reset_logging_for_tests();
  std::fclose(log);
}

// ---------------------------------------------------------------------------
// The commands, end to end
// ---------------------------------------------------------------------------

// What a repository holds, recomputed from its archives, next to what its
// cache says.
struct RepoState {
  std::vector<std::string> archives;  // manifest order (sorted by name)
  // Each use counts: one for an archive's metadata object, one for each entry in its item list and
  // one for each place an item lists a chunk, so a chunk listed twice by one file counts 2.
  std::map<std::string, std::uint32_t> refcounts;
  std::set<std::string> objects;  // every object in the repository but the manifest
  std::optional<std::map<std::string, std::uint32_t>> cache_refcounts;  // absent: cache out of sync
};

class ManageCommandsTest : public test::CliFixture {
 protected:
  // Environment for the commands run as child processes. The helpers below that use the library
  // inside the test process have to set the same directories themselves.
  test::EnvVars base_env() const override {
    test::EnvVars env = CliFixture::base_env();
    // Keeping the cache and security directories at known places inside the test directory lets
    // cache_dir() and security_dir() find them, and keeps the user's own out of the tests.
    env["VORN_CACHE_DIR"] = dir_ / "cache";
    env["VORN_SECURITY_DIR"] = dir_ / "security";
    // Given no value, so that an answer set in the environment of whoever runs the tests cannot
    // confirm a deletion.
    env["VORN_DELETE_I_KNOW_WHAT_I_AM_DOING"] = std::nullopt;
    // The prune test compares printed times literally with the timestamps it passed in, so the
    // time zone has to be fixed.
    env["TZ"] = "UTC";
    return env;
  }

  // Without encryption no passphrase is needed, neither by the commands nor by the helpers that
  // open the repository directly.
  void init(const std::string& name = "repo") { ok({"init", "-e", "none", repo(name)}); }
  // Archive `name` of the directory `src` (relative to the test directory).
  void create(const std::string& name, const std::string& src = "src", std::vector<std::string> extra = {}) {
    // Options go before the positional arguments. Because the source is given as a relative path,
    // an extracted archive reproduces it below the target directory, for example as out/src/own/b.
    std::vector<std::string> args = {"create"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(repo() + "::" + name);
    args.push_back(src);
    ok(args);
  }
  // Renames an archive through the library, which (unlike the command line)
  // may give it a name reserved for checkpoints: the state an interrupted
  // create leaves, but with the archive's own timestamp.
  void rename_archive(const std::string& from, const std::string& to) {
    // This runs in the test process, which does not get base_env(). The directories must match
    // those of the child commands, or a different cache would be updated.
    test::ScopedEnv scoped({{"VORN_BASE_DIR", dir_ / "home"},
                            {"VORN_CACHE_DIR", dir_ / "cache"},
                            {"VORN_SECURITY_DIR", dir_ / "security"},
                            {"VORN_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"}});
    Repository repository(repo(), /*create=*/false, /*exclusive=*/true, 5.0);
    repository.enter();
    auto [manifest, key] = Manifest::load(KeyRepository{&repository, Location::from_path(repo())}, {});
    CacheOptions options;
    options.location = repository.canonical_location();
    auto cache = Cache::open(repository, *key, manifest, options);
    Archive archive(repository, *key, manifest, from, cache.get(), /*create=*/false);
    archive.rename(to);
    // The order matters: the manifest joins the repository's transaction before that is committed,
    // and the cache commits last, so that it does not get ahead of the repository it describes.
    manifest.write();
    repository.commit(/*save_space=*/false, /*compact=*/false);
    cache->commit();
    cache->close();
    repository.leave(nullptr);
  }
  // A checkpoint archive NAME.checkpoint... of `src` from `timestamp`.
  void create_checkpoint(const std::string& name, const std::string& timestamp) {
    // "host-6.checkpoint.1" gives "host-6". An archive of that plain name exists for a moment, so
    // a checkpoint has to be created before a complete archive of the same base name, as the prune
    // test does with solo.
    const std::string base = name.substr(0, name.find(".checkpoint"));
    create(base, "src", {"--timestamp", timestamp});
    rename_archive(base, name);
  }
  std::vector<std::string> names(const std::string& name = "repo") {
    // Checkpoint archives are asked for explicitly so that tests see them too, and the names are
    // sorted so that expectations do not depend on the order of the listing.
    std::vector<std::string> out = test::lines_of(ok({"list", "--short", "--consider-checkpoints", repo(name)}).out);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The ID names the repository's directories below the cache and security directories, which is
  // what the tests need it for. It is read from the "id = " line of the config file, and is empty
  // if there is none.
  std::string repository_id(const std::string& name = "repo") {
    std::istringstream config(read_file(fs::path(repo(name)) / "config"));
    std::string line;
    while (std::getline(config, line))
      if (line.rfind("id = ", 0) == 0) return line.substr(5);
    return {};
  }
  fs::path cache_dir(const std::string& id) const { return fs::path(dir_ / "cache") / id; }
  fs::path security_dir(const std::string& id) const { return fs::path(dir_ / "security") / id; }

  // Derives the counts from the archives themselves, independently of the cache, so that the two
  // can be compared. It opens the repository exclusively, so no other holder of the lock may be
  // active.
  RepoState state(const std::string& name = "repo") {
    test::ScopedEnv scoped({{"VORN_BASE_DIR", dir_ / "home"},
                            {"VORN_CACHE_DIR", dir_ / "cache"},
                            {"VORN_SECURITY_DIR", dir_ / "security"},
                            {"VORN_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"}});
    RepoState s;
    Repository repository(repo(name), /*create=*/false, /*exclusive=*/true, 5.0);
    repository.enter();
    try {
      auto [manifest, key] = Manifest::load(KeyRepository{&repository, Location::from_path(repo(name))}, {});
      s.archives = manifest.archives().names();
      for (const std::string& id : repository.list())
        if (id != MANIFEST_ID) s.objects.insert(id);
      for (const std::string& archive_name : s.archives) {
        // Opened without a cache, since nothing but reading is done with it.
        Archive archive(repository, *key, manifest, archive_name, nullptr, false);
        s.refcounts[archive.id()]++;
        // One unpacker takes the whole stream of an archive, because a record may begin in one
        // chunk and end in the next. Each archive starts with a new one.
        msgpack::Unpacker unpacker;
        for (const std::string& id : archive.metadata().items()) {
          s.refcounts[id]++;
          unpacker.feed(key->decrypt(id, repository.get(id)));
        }
        while (auto value = unpacker.next()) {
          const Item item = Item::from_value(*value);
          if (item.contains("chunks"))
            for (const auto& c : item.chunks()) s.refcounts[c.id]++;
        }
      }
      CacheOptions options;
      options.lock_wait = 5.0;
      // Synchronising on opening would bring a stale cache up to date and hide the very mismatch
      // this is meant to find.
      options.sync = false;
      auto cache = Cache::open(repository, *key, manifest, options);
      auto* local = dynamic_cast<LocalCache*>(cache.get());
      // Counts are reported just when the cache was written for the current manifest; otherwise
      // the field stays absent, which expect_consistent() reports as a cache out of step.
      if (local && local->config().manifest_id == manifest.id_str()) {
        // Created before the loop, so that a matching cache without chunks gives an empty map and
        // not an absent one.
        s.cache_refcounts.emplace();
        for (const auto& e : local->chunks().iteritems()) (*s.cache_refcounts)[std::string(e.key)] = e.value.refcount;
      }
    } catch (...) {
      // Passing the exception on lets the repository close as failed; it is then rethrown so that
      // the test still sees it.
      repository.leave(std::current_exception());
      throw;
    }
    repository.leave(nullptr);
    return s;
  }
  // The repository holds exactly what its archives reference, and the
  // cache counts exactly their references.
  void expect_consistent(const std::string& name = "repo") {
    // Comparing the sets works in both directions: an object no archive refers to was leaked, and
    // a referenced ID without an object was lost.
    const RepoState s = state(name);
    std::set<std::string> referenced;
    for (const auto& [id, count] : s.refcounts) referenced.insert(id);
    EXPECT_EQ(s.objects, referenced) << "objects leaked or missing";
    // An assertion and not an expectation, because the next line dereferences the optional. It
    // leaves this helper, not the calling test.
    ASSERT_TRUE(s.cache_refcounts) << "cache not in step with the repository";
    EXPECT_EQ(*s.cache_refcounts, s.refcounts);
  }
};

// A tree whose content changes between archives: a shared file and one of
// its own per archive.
void make_source(const TempDir& dir, const std::string& own, unsigned seed) {
  // The fixed seed gives the same bytes each time, so all archives made from this tree share the
  // chunks of this file.
  write_file(fs::path(dir / "src") / "shared", test::random_bytes(200000, 99));
  // Removes the file of the previous archive, so that each archive has exactly one file of its
  // own.
  fs::remove_all(fs::path(dir / "src") / "own");
  write_file(fs::path(dir / "src") / "own" / own, test::random_bytes(100000, seed));
}

TEST_F(ManageCommandsTest, DeleteByNameAndFilterWarnsAboutMissingNames) {
  init();
  // A new seed per archive gives each one content that no other archive refers to, so deleting it
  // has something to free.
  unsigned seed = 1;
  for (const char* name : {"a1", "a2", "b1", "b2", "c1"}) {
    make_source(dir_, name, seed++);
    create(name);
  }
  ok({"delete", repo() + "::a1"});
  EXPECT_EQ(names(), (std::vector<std::string>{"a2", "b1", "b2", "c1"}));
  expect_consistent();

  // The location's archive first, then the extra names; a missing one
  // warns and the others are still deleted.
  RunResult r = vorn({"delete", "--list", repo() + "::nosuch", "a2"});
  // A missing name makes the whole run end with a warning, although a2 is deleted. It also takes
  // part in the numbering, which is why a2 is reported as 2 of 2.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("Archive nosuch not found (1/2)."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Deleting archive: a2 "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(2/2)"), std::string::npos) << r.err;
  EXPECT_EQ(names(), (std::vector<std::string>{"b1", "b2", "c1"}));
  expect_consistent();

  r = vorn({"delete", "--glob-archives", "b*", repo() + "::b1"});
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_NE(r.err.find("Mixing archive filters and explicitly named archives is not supported."), std::string::npos);
  // Names given as extra arguments conflict with a filter just as one in the location does.
  r = vorn({"delete", "--last", "1", repo(), "b1"});
  EXPECT_EQ(r.exit_code, 4) << r.err;

  // Nothing matches: quietly nothing.
  r = ok({"delete", "--glob-archives", "zz*", repo()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(names(), (std::vector<std::string>{"b1", "b2", "c1"}));

  r = ok({"delete", "--stats", "--glob-archives", "b*", repo()});
  EXPECT_NE(r.err.find("Deleted data:  "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("                       Original size      Compressed size    Deduplicated size"),
            std::string::npos);
  EXPECT_NE(r.err.find("All archives:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(std::string(78, '-')), std::string::npos);
  EXPECT_EQ(names(), (std::vector<std::string>{"c1"}));
  expect_consistent();

  // --first / --last select by time.
  make_source(dir_, "d1", 20);
  create("d1");
  // c1 was created before d1, so the oldest one picked here is c1.
  ok({"delete", "--first", "1", repo()});
  EXPECT_EQ(names(), (std::vector<std::string>{"d1"}));
  ok({"delete", repo() + "::d1"});
  EXPECT_TRUE(names().empty());
  // The manifest object itself is left out by state(), so a repository without archives is
  // expected to show no objects at all.
  const RepoState empty = state();
  EXPECT_TRUE(empty.objects.empty()) << "every object of the deleted archives is gone";
  expect_consistent();
}

TEST_F(ManageCommandsTest, DoubleForceOnlyDropsManifestEntries) {
  init();
  make_source(dir_, "a", 1);
  create("a");
  make_source(dir_, "b", 2);
  create("b");
  const RepoState before = state();
  // The index file is compared byte for byte, because state() reports counts just when the cache
  // matches the manifest, and this deletion changes the manifest without touching the cache.
  const fs::path chunks = cache_dir(repository_id()) / "chunks";
  const std::string cache_index = read_file(chunks);

  RunResult r = ok({"delete", "--force", "--force", "--list", repo() + "::a"});
  EXPECT_NE(r.err.find("Deleted archive: a "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Done. Run \"vorn check --repair\" to clean up the mess."), std::string::npos) << r.err;
  const RepoState after = state();
  EXPECT_EQ(after.archives, std::vector<std::string>{"b"});
  // Nothing was read or freed: every object stays, and the cache still
  // counts a's references until a repair.
  EXPECT_EQ(after.objects, before.objects);
  EXPECT_EQ(read_file(chunks), cache_index);

  // With no archive removed, the command reports that it aborted instead of advising a repair.
  r = vorn({"delete", "--force", "--force", repo() + "::nosuch"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("Archive nosuch not found (1/1)."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Aborted."), std::string::npos) << r.err;

  // A dry run takes precedence over the double force: b is reported but stays in the manifest.
  r = ok({"delete", "--info", "--force", "--force", "--dry-run", "--list", repo() + "::b"});
  EXPECT_NE(r.err.find("Would delete: b "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Finished dry-run."), std::string::npos) << r.err;
  EXPECT_EQ(names(), std::vector<std::string>{"b"});
}

TEST_F(ManageCommandsTest, ForcedDeletionOfACorruptedArchive) {
  init();
  make_source(dir_, "a", 1);
  create("a");
  make_source(dir_, "b", 2);
  create("b");
  // Lose the first item-stream chunk of "a" behind everybody's back.
  {
    Repository repository(repo(), false, true, 5.0);
    repository.enter();
    auto [manifest, key] = Manifest::load(KeyRepository{&repository, Location::from_path(repo())}, {});
    Archive archive(repository, *key, manifest, "a", nullptr, false);
    // Committed directly to the repository without telling the cache, so the cache goes on
    // counting a chunk that no longer exists.
    repository.delete_(archive.metadata().items().front());
    repository.commit(false, false);
    repository.leave(nullptr);
  }
  RunResult r = vorn({"delete", repo() + "::a"});
  EXPECT_EQ(r.exit_code, 17) << r.err;  // Repository.ObjectNotFound
  // The failed deletion must not have removed the archive from the manifest, since the forced run
  // below still has to find it.
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));

  r = vorn({"delete", "--force", repo() + "::a"});
  // The deletion succeeds, but because references that could not be read were not released, it
  // ends with a warning and not with 0.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("forced deletion succeeded, but the deleted archive was corrupted."), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("vorn check --repair is required to free all space."), std::string::npos);
  EXPECT_EQ(names(), std::vector<std::string>{"b"});
  // b is untouched and still complete.
  fs::create_directories(dir_ / "out");
  r = vorn({"extract", repo() + "::b"}, {}, {}, dir_ / "out");
  // The file "shared" has the same content in both archives, so this also shows that forcing a
  // away did not free chunks that b still needs.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(fs::path(dir_ / "out") / "src" / "own" / "b"), test::random_bytes(100000, 2));
}

TEST_F(ManageCommandsTest, RepositoryDeletionNeedsExactlyYES) {
  init();
  make_source(dir_, "a", 1);
  create("a");
  const std::string id = repository_id();
  // Puts a known file into the security directory, so that its removal at the end can be observed.
  write_file(security_dir(id) / "location", repo());
  ASSERT_TRUE(fs::exists(cache_dir(id) / "config"));

  // Lower-case "yes" is called invalid and not taken as a no. An explicit no, an empty line and
  // input that ends without any answer all abort plainly.
  const struct {
    const char* answer;
    const char* shown;
  } refusals[] = {{"yes\n", "Invalid answer, aborting."}, {"no\n", "Aborting."}, {"", "Aborting."}, {"\n", "Aborting."}};
  for (const auto& refusal : refusals) {
    RunResult r = vorn({"delete", "--list", repo()}, {}, refusal.answer);
    EXPECT_EQ(r.exit_code, 3) << r.err;  // CancelledByUser
    EXPECT_NE(r.err.find(refusal.shown), std::string::npos) << r.err;
    // The repository must survive each refusal; the next one starts from it.
    EXPECT_EQ(names(), std::vector<std::string>{"a"});
  }
  // Refused once more, this time to check the text of the prompt. The expected text stops after
  // "Location: " because the value that follows is not compared.
  RunResult r = vorn({"delete", "--list", repo()}, {}, "yes\n");
  const std::string prompt =
      "You requested to completely DELETE the following repository *including* 1 archives it contains:\n" +
      std::string(78, '-') + "\nRepository ID: " + id + "\nLocation: ";
  EXPECT_NE(r.err.find(prompt), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\n\nArchives:\na    "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(std::string(78, '-') + "\nType 'YES' if you understand this and want to continue: "),
            std::string::npos);
  EXPECT_NE(r.err.find("Cancelled by user."), std::string::npos);

  // The environment answers in advance, but only with the exact answer.
  r = vorn({"delete", repo()}, {{"VORN_DELETE_I_KNOW_WHAT_I_AM_DOING", "yes"}});
  EXPECT_EQ(r.exit_code, 3) << r.err;

  // Even with the right answer, a dry run just names the three things it would remove: repository,
  // security information and cache.
  r = ok({"delete", "--info", "--dry-run", repo()}, {}, "YES\n");
  EXPECT_NE(r.err.find("Would delete repository."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Would delete security info."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Would delete cache."), std::string::npos) << r.err;
  EXPECT_EQ(names(), std::vector<std::string>{"a"});

  r = ok({"delete", "--info", repo()}, {}, "YES\n");
  EXPECT_NE(r.err.find("Repository deleted."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Cache deleted."), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(repo()));
  EXPECT_FALSE(fs::exists(cache_dir(id)));
  EXPECT_FALSE(fs::exists(security_dir(id)));
}

TEST_F(ManageCommandsTest, RepositoryDeletionByEnvironmentKeepingSecurityInfo) {
  init();
  const std::string id = repository_id();
  write_file(security_dir(id) / "location", repo());
  // Answering no shows the message for an empty repository while keeping that repository for the
  // deletion below.
  RunResult r = vorn({"delete", "--list", repo()}, {}, "no\n");
  EXPECT_NE(r.err.find("This repository seems to not have any archives."), std::string::npos) << r.err;
  // No input is supplied here, so the confirmation has to come from the environment variable,
  // which is accepted in exactly this spelling.
  r = ok({"delete", "--keep-security-info", repo()}, {{"VORN_DELETE_I_KNOW_WHAT_I_AM_DOING", "YES"}});
  EXPECT_FALSE(fs::exists(repo()));
  EXPECT_TRUE(fs::exists(security_dir(id) / "location"));
}

TEST_F(ManageCommandsTest, CacheOnlyLeavesTheRepositoryAlone) {
  init();
  make_source(dir_, "a", 1);
  create("a");
  const std::string id = repository_id();
  ASSERT_TRUE(fs::exists(cache_dir(id)));
  RunResult r = vorn({"delete", "--cache-only", repo() + "::a"});
  EXPECT_EQ(r.exit_code, 4) << "--cache-only never deletes archives";
  EXPECT_EQ(names(), std::vector<std::string>{"a"});

  ok({"delete", "--cache-only", repo()});
  // The cache directory goes, while the check below shows that the repository keeps its
  // configuration.
  EXPECT_FALSE(fs::exists(cache_dir(id)));
  EXPECT_TRUE(fs::exists(fs::path(repo()) / "config"));
  // The cache is rebuilt when next needed, and the archive is intact.
  EXPECT_EQ(names(), std::vector<std::string>{"a"});
  make_source(dir_, "b", 2);
  // Creating b needs a cache again. It has to be rebuilt with a's references included, or the
  // counts compared below would cover b alone.
  create("b");
  expect_consistent();
}

// Every file of a directory tree with its content, lock files left out.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keys are paths relative to the root, so two snapshots compare equal exactly when names, kinds
  // and contents agree.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    // This skips any relative path that contains "lock", at any depth; a data file with such a
    // name would not be compared either.
    if (rel.find("lock") != std::string::npos) continue;
    // Directories get a marker, so that one that appears or vanishes shows up even when it is
    // empty.
    out[rel] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
  }
  return out;
}

TEST_F(ManageCommandsTest, DryRunsChangeNothing) {
  init();
  make_source(dir_, "a", 1);
  create("a");
  make_source(dir_, "b", 2);
  // The far later timestamp makes b clearly the newest, so that --keep-last 1 selects a for
  // pruning.
  create("b", "src", {"--timestamp", "2030-01-01T00:00:00"});
  const auto repo_before = snapshot(repo());
  const auto cache_before = snapshot(cache_dir(repository_id()));
  // Covers single archives, filters, double force, the whole repository, the cache alone and
  // prune. As each run is compared with the same first snapshots, a change made by one would show
  // at once.
  const std::vector<std::vector<std::string>> runs = {
      {"delete", "-n", "--list", repo() + "::a"},
      {"delete", "--dry-run", "--glob-archives", "*", repo()},
      {"delete", "-n", "--force", "--force", repo() + "::a"},
      {"delete", "-n", "--force", repo()},
      {"delete", "-n", "--cache-only", repo()},
      {"prune", "-n", "--list", "--keep-last", "1", repo()},
  };
  for (const auto& args : runs) {
    RunResult r = ok(args);
    EXPECT_EQ(snapshot(repo()), repo_before) << args[1];
    EXPECT_EQ(snapshot(cache_dir(repository_id())), cache_before) << args[1];
  }
  RunResult r = ok({"delete", "-n", "--list", repo() + "::a"});
  EXPECT_NE(r.err.find("Would delete archive: a "), std::string::npos) << r.err;
  r = ok({"prune", "-n", "--list", "--keep-last", "1", repo()});
  // "Would prune:" has 12 characters, and 32 spaces fill the label column up to its 44.
  EXPECT_NE(r.err.find("Would prune:" + std::string(32, ' ') + " a "), std::string::npos) << r.err;
}

TEST_F(ManageCommandsTest, PruneListsWhatItKeepsAndWhatItPrunes) {
  init();
  unsigned seed = 1;
  // Five days of host archives, an older and a newest checkpoint, and
  // archives of another series that the glob leaves alone.
  for (int day = 1; day <= 5; ++day) {
    make_source(dir_, "h" + std::to_string(day), seed++);
    create("host-" + std::to_string(day), "src", {"--timestamp", "2026-03-0" + std::to_string(day) + "T10:00:00"});
  }
  create_checkpoint("host-0.checkpoint", "2026-02-20T10:00:00");
  // Newer than any complete host archive, so it may belong to a backup that can still be continued
  // and has to be kept.
  create_checkpoint("host-6.checkpoint.1", "2026-03-06T10:00:00");
  // The oldest archive of all. It survives just because the glob does not cover it, which shows
  // that the filter limits what prune considers.
  create("other-1", "src", {"--timestamp", "2026-01-01T10:00:00"});

  RunResult r = ok({"prune", "--list", "--keep-daily", "2", "--glob-archives", "host-*", repo()});
  std::vector<std::string> lines;
  // Cuts each line after the label (44), the name (36) and the time (24) with a space between
  // them, 106 characters in all. Whatever follows is not compared.
  for (const std::string& line : test::lines_of(r.err)) lines.push_back(line.substr(0, 44 + 1 + 36 + 1 + 24));
  auto line = [](const std::string& label, const std::string& name, const std::string& time) {
    std::string l = label;
    l.resize(44, ' ');
    std::string n = name;
    n.resize(36, ' ');
    return l + " " + n + " " + time;
  };
  // The run goes from newest to oldest. --keep-daily 2 keeps 5 and 4 March, the checkpoint of 6
  // March is kept outside the rule without using up a daily slot, and the remaining four,
  // including the old checkpoint, are numbered 1 to 4.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       line("Keeping checkpoint archive:", "host-6.checkpoint.1", "Fri, 2026-03-06 10:00:00"),
                       line("Keeping archive (rule: daily #1):", "host-5", "Thu, 2026-03-05 10:00:00"),
                       line("Keeping archive (rule: daily #2):", "host-4", "Wed, 2026-03-04 10:00:00"),
                       line("Pruning archive (1/4):", "host-3", "Tue, 2026-03-03 10:00:00"),
                       line("Pruning archive (2/4):", "host-2", "Mon, 2026-03-02 10:00:00"),
                       line("Pruning archive (3/4):", "host-1", "Sun, 2026-03-01 10:00:00"),
                       line("Pruning archive (4/4):", "host-0.checkpoint", "Fri, 2026-02-20 10:00:00"),
                   }));
  EXPECT_EQ(names(), (std::vector<std::string>{"host-4", "host-5", "host-6.checkpoint.1", "other-1"}));
  expect_consistent();

  // A complete archive newer than the checkpoint supersedes it.
  create("host-7", "src", {"--timestamp", "2026-03-07T10:00:00"});
  // The rule keeps host-7, so host-4, host-5 and the checkpoint host-6.checkpoint.1 all go;
  // other-1 does not have the prefix.
  r = ok({"prune", "--stats", "--keep-last", "1", "--prefix", "host-", repo()});
  EXPECT_NE(r.err.find("Deleted data:  "), std::string::npos) << r.err;
  EXPECT_EQ(names(), (std::vector<std::string>{"host-7", "other-1"}));
  expect_consistent();

  // A glob matches the name with or without a checkpoint suffix, and
  // nothing else.
  create_checkpoint("solo.checkpoint", "2026-03-08T10:00:00");
  create("solo", "src", {"--timestamp", "2026-03-09T10:00:00"});
  create("solo2", "src", {"--timestamp", "2026-03-01T10:00:00"});
  r = ok({"prune", "--list", "--keep-last", "1", "-a", "solo", repo()});
  // One line keeps solo and one prunes solo.checkpoint. If the pattern also matched solo2, there
  // would be a third.
  EXPECT_EQ(test::lines_of(r.err).size(), 2u) << r.err;
  EXPECT_EQ(names(), (std::vector<std::string>{"host-7", "other-1", "solo", "solo2"}));
}

TEST_F(ManageCommandsTest, PruneRefusesMissingOrBadRules) {
  init();
  // Exit code 2 stands for arguments the parser rejects, and 4 for a command that parses but makes
  // no sense. A count of 0 parses, yet amounts to no rule, so it gives the same message as no
  // option at all.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  } cases[] = {
      {{"prune", repo()},
       4,
       "At least one of the \"keep-within\", \"keep-last\", \"keep-secondly\", \"keep-minutely\", \"keep-hourly\", "
       "\"keep-daily\", \"keep-weekly\", \"keep-monthly\", \"keep-13weekly\", \"keep-3monthly\", or \"keep-yearly\" "
       "settings must be specified."},
      {{"prune", "--keep-daily", "0", repo()}, 4, "At least one of"},
      {{"prune", "--keep-within", "0d", repo()},
       2,
       "Unexpected interval number \"0\": expected an integer greater than 0"},
      {{"prune", "--keep-within", "3q", repo()}, 2, "Unexpected interval time unit \"q\""},
      {{"prune", "--keep-13weekly", "1", "--keep-3monthly", "1", repo()}, 2, "not allowed with argument"},
      {{"prune", "--keep-daily", "1", "--first", "1", repo()}, 2, "unrecognized arguments"},
  };
  for (const auto& c : cases) {
    RunResult r = vorn(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST_F(ManageCommandsTest, RenameChecksTheNewName) {
  init();
  for (const char* name : {"a", "b"}) {
    // The first letter's character code is the seed, which is how the end of the test can generate
    // a's content again with 'a'.
    make_source(dir_, name, name[0]);
    create(name);
  }
  ok({"rename", repo() + "::a", "x-{now:%Y}"});
  const std::vector<std::string> after = names();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], "b");
  // The placeholder must have been replaced by the year: "x-" and four digits make the 6
  // characters checked below, and the year is known just to begin with 2.
  EXPECT_EQ(after[1].rfind("x-2", 0), 0u) << after[1];
  EXPECT_EQ(after[1].size(), 6u);
  // Would report the former metadata object if the renaming left it in the repository or in the
  // counts.
  expect_consistent();

  // The first three names or archives fail for different reasons: a taken target and an unknown
  // source have codes of their own, while malformed names and a location without an archive end
  // with 2.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  } cases[] = {
      {{"rename", repo() + "::b", after[1]}, 30, "Archive " + after[1] + " already exists"},
      {{"rename", repo() + "::nosuch", "z"}, 31, "Archive nosuch does not exist"},
      {{"rename", repo() + "::b", "bad/name"}, 2, "Invalid archive name: \"bad/name\""},
      {{"rename", repo() + "::b", "bad::name"}, 2, "Invalid archive name"},
      {{"rename", repo(), "z"}, 2, "No archive specified"},
  };
  for (const auto& c : cases) {
    RunResult r = vorn(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[2] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // None of the refused renames may have changed the list.
  EXPECT_EQ(names(), after);

  // The renamed archive's metadata carries the new name and its content is
  // unchanged.
  fs::create_directories(dir_ / "out");
  RunResult r = vorn({"extract", repo() + "::" + after[1]}, {}, {}, dir_ / "out");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(fs::path(dir_ / "out") / "src" / "own" / "a"), test::random_bytes(100000, 'a'));
}

std::uintmax_t data_size(const std::string& repository) {
  std::uintmax_t total = 0;
  // Just the files below "data" are added up, so indexes and configuration do not blur the
  // comparison.
  for (const auto& e : fs::recursive_directory_iterator(fs::path(repository) / "data"))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

TEST_F(ManageCommandsTest, DeleteThenCompactGivesTheSpaceBack) {
  init();
  write_file(fs::path(dir_ / "keep") / "shared", test::random_bytes(1000000, 1));
  write_file(fs::path(dir_ / "keep") / "own", test::random_bytes(1500000, 2));
  write_file(fs::path(dir_ / "drop") / "shared", test::random_bytes(1000000, 1));
  write_file(fs::path(dir_ / "drop") / "own", test::random_bytes(2000000, 3));
  // drop goes first, so the shared chunks are written while it is created, and keep merely refers
  // to them. Deleting drop must leave them in place.
  ok({"create", repo() + "::drop", "drop"});
  ok({"create", repo() + "::keep", "keep"});
  const std::uintmax_t both = data_size(repo());
  ok({"delete", repo() + "::drop"});
  ok({"compact", repo()});
  const std::uintmax_t after = data_size(repo());

  // A new repository that holds keep alone serves as the yardstick, which avoids hard-coding the
  // overhead of the storage format.
  init("fresh");
  ok({"create", repo("fresh") + "::keep", "keep"});
  const std::uintmax_t fresh = data_size(repo("fresh"));
  // Random data hardly compresses, so both archives take about 1 + 2 + 1.5 million bytes and keep
  // alone about 2.5 million. The difference is near 2 million, and 1900000 leaves some room.
  EXPECT_GT(both, fresh + 1900000);
  // Compaction has to come within 3 percent of the yardstick, here about 75000 bytes, in both
  // directions: too large means space was not returned, too small means data is missing.
  EXPECT_LT(static_cast<double>(after), static_cast<double>(fresh) * 1.03) << after << " vs " << fresh;
  EXPECT_GT(static_cast<double>(after), static_cast<double>(fresh) * 0.97) << after << " vs " << fresh;
  expect_consistent();

  fs::create_directories(dir_ / "out");
  RunResult r = vorn({"extract", repo() + "::keep"}, {}, {}, dir_ / "out");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The shared file is the critical one, as its chunks came in with the deleted archive.
  EXPECT_EQ(read_file(fs::path(dir_ / "out") / "keep" / "shared"), test::random_bytes(1000000, 1));
  EXPECT_EQ(read_file(fs::path(dir_ / "out") / "keep" / "own"), test::random_bytes(1500000, 2));
}

// A local repository that delivers a first Ctrl-C once the metadata object
// `trigger` is deleted, i.e. at the end of deleting one archive.
class InterruptingRepository : public Repository {
 public:
  InterruptingRepository(const std::string& path, bool exclusive, bool lock, std::string trigger)
      : Repository(path, false, exclusive, 5.0, lock), trigger_(std::move(trigger)) {}
  // The signal follows the real deletion, so the object is already gone when the interruption is
  // noticed. Deleting any other object behaves as usual.
  void delete_(const std::string& id, bool wait) override {
    Repository::delete_(id, wait);
    if (id == trigger_) ::raise(SIGINT);
  }

 private:
  std::string trigger_;
};

TEST_F(ManageCommandsTest, InterruptedDeletionKeepsWhatWasDeletedBefore) {
  init();
  unsigned seed = 1;
  for (const char* name : {"a1", "a2", "a3", "a4"}) {
    make_source(dir_, name, seed++);
    create(name);
  }
  // The runs build on each other: the first leaves a1, a2 and a4, which is what the second starts
  // with. In both, at least one more archive would be deleted if the Ctrl-C were ignored.
  const struct {
    const char* command;
    const char* victim;  // the archive whose deletion brings the Ctrl-C
    std::vector<std::string> expected;
  } runs[] = {
      // prune goes from the newest: a4 is kept, a3 deleted, then it stops.
      {"prune", "a3", {"a1", "a2", "a4"}},
      // delete goes by the given order: a1 deleted, a2 never started.
      {"delete", "a1", {"a2", "a4"}},
  };
  for (const auto& run : runs) {
    const std::string command = run.command;
    SCOPED_TRACE(command);
    // The commands run inside the test process here, since the repository has to be replaced by
    // the interrupting one; they therefore need the child processes' directories.
    test::ScopedEnv scoped({{"VORN_BASE_DIR", dir_ / "home"},
                            {"VORN_CACHE_DIR", dir_ / "cache"},
                            {"VORN_SECURITY_DIR", dir_ / "security"},
                            {"VORN_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"}});
    const std::string victim = run.victim;
    std::string trigger;
    {
      // The metadata ID of the victim has to be known in advance. This opening is closed again
      // before the command opens the repository itself.
      Repository repository(repo(), false, false, 5.0);
      repository.enter();
      auto [manifest, key] = Manifest::load(KeyRepository{&repository, Location::from_path(repo())}, {});
      trigger = manifest.archives().at(victim).id;
      repository.leave(nullptr);
    }
    // A copy of the openers, which are shared by the whole process, so that they can be put back
    // afterwards.
    auto saved = resource_openers();
    // The trigger is captured by reference; it lives until the end of this round, and the openers
    // are restored before that.
    resource_openers().repository = [&](Args& args, const RepositoryOptions&, bool lock, bool exclusive, long long,
                                        ScopeStack& scope) -> std::shared_ptr<RepositoryInterface> {
      auto r = std::make_shared<InterruptingRepository>(command_location(args).path(), exclusive, lock, trigger);
      r->enter();
      // The closing step holds a shared pointer of its own, which keeps the repository alive until
      // the scope has run it. A failed command closes with an exception, a successful one without.
      scope.push("repository", [r](bool failed) {
        r->leave(failed ? std::make_exception_ptr(std::runtime_error("failed")) : nullptr);
      });
      return r;
    };
    Archiver archiver;
    // Either command would go on without the signal: delete has a2 still to do, and prune has a2
    // and a1.
    Args args = command == "delete" ? archiver.parse_args({"delete", repo() + "::a1", "a2"})
                                    : archiver.parse_args({"prune", "--keep-last", "1", repo()});
    {
      // Needed so that the raised SIGINT becomes a request the command can notice between
      // archives, instead of ending the process.
      auto scope = sig_int.scope();
      try {
        get_func(args).fn(archiver, args);
        ADD_FAILURE() << "no interruption reported";
      } catch (const Error& e) {
        EXPECT_EQ(e.get_message(), "Error: Got Ctrl-C / SIGINT.");
      }
    }
    // Restored before the checks, so that nothing after this point gets the interrupting
    // repository.
    resource_openers() = saved;
    EXPECT_EQ(names(), run.expected);
    // The interrupted command must have committed the finished deletion in the repository and the
    // cache alike; a half-done one would show as leaked objects or wrong counts.
    expect_consistent();
  }
}

}  // namespace
}  // namespace vorn
