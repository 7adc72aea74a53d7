/*
 * Runs archives against a real repository, key, manifest and cache and checks what is stored. A
 * typical test creates an archive, adds items, saves it, drops the object, reopens everything and
 * then compares the manifest, the object ids and the reference counts with values worked out from
 * the items. Other tests plant hand-made metadata objects or roll a failed save back. The
 * item-stream buffer is tested through a subclass that records chunks instead of storing them, and
 * the progress line through a stream in memory.
 */
#include "archive/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "archive/chunk_buffer.h"
#include "archive/statistics.h"
#include "cache/cache.h"
#include "constants.h"
#include "crypto/key.h"
#include "hashindex.h"
#include "helpers/errors.h"
#include "helpers/json.h"
#include "helpers/manifest.h"
#include "helpers/msgpack.h"
#include "helpers/parseformat/location.h"
#include "helpers/progress.h"
#include "helpers/text.h"
#include "helpers/time.h"
#include "helpers/workarounds.h"
#include "item.h"
#include "logger.h"
#include "platform/identity.h"
#include "repository/repository.h"
#include "support/env.h"
#include "support/repo_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::file_item;
using namespace std::chrono_literals;

// The generator has a fixed algorithm, so the same length and seed give the same bytes in every
// run, while different seeds keep chunks from being deduplicated against each other. Each 64-bit
// draw is spread out low byte first, and the inner bound cuts the last one short: for 10 bytes,
// two draws are made and two bytes of the second are used.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) s[i + j] = static_cast<char>(v >> (8 * j));
  }
  return s;
}

// A real local repository with a repokey and a written manifest, its cache,
// and the per-user directories, in memory when possible (the tests write
// many archives, and every commit syncs).
class ArchiveTest : public test::RepoFixture {
 protected:
  ArchiveTest() : RepoFixture(test::scratch_dir(), "vorn-archive") {}

  ArchiveOptions fixed_cmdline_options() {
    ArchiveOptions o;
    // The last argument ends in the byte 0xff, which is not valid UTF-8, so reading the command
    // line back also covers undecodable arguments. The summary test counts these four entries.
    o.cmdline = std::vector<std::string>{"vorn", "create", "repo::a", std::string("dir-\xff", 5)};
    return o;
  }

  std::unique_ptr<Archive> new_archive(const std::string& name, ArchiveOptions options = {}) {
    // Only a missing command line is filled in; one that a test sets itself is kept. The `true`
    // below asks for a new archive, where load_archive() passes false to open one that the
    // manifest already lists.
    if (!options.cmdline) options.cmdline = fixed_cmdline_options().cmdline;
    return std::make_unique<Archive>(*repo_, *key_, *manifest_, name, cache_.get(), true, std::move(options));
  }

  std::unique_ptr<Archive> load_archive(const std::string& name) {
    return std::make_unique<Archive>(*repo_, *key_, *manifest_, name, cache_.get(), false);
  }

  // Stores a file chunk through the cache, as the file processors do.
  ChunkListEntry store_file_chunk(const std::string& data, Statistics& stats) {
    // The id is derived from the plain data, so equal data leads to the same id and the cache can
    // recognize it as a duplicate.
    return cache_->add_chunk(key_->id_hash(data), data, stats);
  }

  // The items of an archive, read back from its item-stream chunks.
  std::vector<Item> read_items(const ArchiveItem& md) {
    // One unpacker serves all chunks, because the stream is cut by content and size and not at
    // item borders: an item may begin in one chunk and end in the next.
    msgpack::Unpacker unpacker(msgpack::limited_unpack_options("archive"));
    std::vector<Item> items;
    for (const std::string& id : md.items()) {
      unpacker.feed(key_->decrypt(id, repo_->get(id)));
      while (auto v = unpacker.next()) items.push_back(Item::from_value(*v));
    }
    // Bytes left over here would mean that the stream ends in the middle of an item.
    EXPECT_EQ(unpacker.buffered(), 0u);
    return items;
  }
};

// ---------------------------------------------------------------------------
// Saving
// ---------------------------------------------------------------------------

TEST_F(ArchiveTest, EmptyArchiveCommitsManifestRepositoryAndCache) {
  auto archive = new_archive("empty");
  archive->save(std::nullopt, std::string("a comment"));
  // save() ends the cache transaction itself, so the caller has nothing left to commit.
  EXPECT_FALSE(cache_->txn_active());
  const std::string metadata_id = archive->id();
  ASSERT_EQ(metadata_id.size(), 32u);
  EXPECT_EQ(archive->fpr(), bin_to_hex(metadata_id));
  // The archive was built on the fixture's repository, manifest and cache, so it is dropped before
  // they are reopened; the id was copied above for the same reason.
  archive.reset();

  // Everything is durable: a new process sees the archive, and the cache
  // already reflects the manifest (no resynchronization needed).
  reopen();
  ASSERT_TRUE(manifest_->archives().contains("empty"));
  EXPECT_EQ(manifest_->archives().at("empty").id, metadata_id);
  EXPECT_EQ(cache_->config().manifest_id, manifest_->id_str());
  // Without items there is no item-stream chunk, so the manifest and the metadata object are the
  // only objects. The reference counts below list the metadata object but not the manifest.
  EXPECT_EQ(repository_ids(), (std::set<std::string>{MANIFEST_ID, metadata_id}));
  EXPECT_EQ(refcounts(), (std::map<std::string, std::uint32_t>{{metadata_id, 1}}));

  auto loaded = load_archive("empty");
  EXPECT_TRUE(loaded->tam_verified());
  EXPECT_TRUE(loaded->metadata().items().empty());
  EXPECT_EQ(loaded->name(), "empty");
  EXPECT_EQ(loaded->comment(), "a comment");
  EXPECT_EQ(loaded->id(), metadata_id);
}

TEST_F(ArchiveTest, StoredMetadataRecordsTheRun) {
  Statistics file_stats;
  const ChunkListEntry c1 = store_file_chunk(random_bytes(1000, 1), file_stats);
  ArchiveOptions o = fixed_cmdline_options();
  o.chunker_params = ChunkerParams::fixed(4096, 512);
  auto archive = new_archive("meta", o);
  // The items cover an entry without content, a file with one chunk and a name that is not valid
  // UTF-8. The explicit length of 14 takes in the whole name, including the byte 0xfe.
  std::vector<Item> added = {file_item("dir"), file_item("dir/file", {c1}),
                             file_item(std::string("dir/bad-\xfe-name", 14))};
  for (const Item& item : added) archive->add_item(item);
  // The raw statistics come from the given statistics (the archive's own
  // also count the item stream).
  Statistics run;
  // These numbers have to come back as nfiles, size and nfiles_parts after loading, whatever the
  // archive counted on its own while three items were added.
  run.nfiles = 2;
  run.osize = 1000;
  run.nfiles_parts = 1;
  msgpack::Map extra;
  // Additional entries passed to save() are stored as ordinary metadata fields and are covered by
  // the authentication, as the loaded archive shows.
  extra.set(msgpack::Value("recreate_source_id"), msgpack::Value(std::string(32, 'x')));
  archive->save(std::nullopt, std::nullopt, std::nullopt, &run, extra);
  archive.reset();

  reopen();
  auto loaded = load_archive("meta");
  const ArchiveItem& md = loaded->metadata();
  EXPECT_TRUE(loaded->tam_verified());
  EXPECT_EQ(md.version(), 1);
  EXPECT_EQ(md.name(), "meta");
  EXPECT_EQ(md.comment(), "");
  EXPECT_EQ(md.cmdline(), (TextList{"vorn", "create", "repo::a", std::string("dir-\xff", 5)}));
  // The text form carries the undecodable byte as an escaped code point.
  EXPECT_EQ(safe_encode(loaded->cmdline().back()), std::string("dir-\xff", 5));
  EXPECT_EQ(md.hostname(), platform::hostname());
  EXPECT_EQ(md.username(), platform::getosusername());
  // The stored parameters are a plain list, so they are normalized before they can be compared
  // with the typed value.
  EXPECT_EQ(normalize_chunker_params(msgpack::Value(md.chunker_params())), ChunkerParams::fixed(4096, 512));
  EXPECT_EQ(md.nfiles(), 2);
  EXPECT_EQ(md.size(), 1000);
  EXPECT_EQ(md.nfiles_parts(), 1);
  EXPECT_EQ(md.recreate_source_id(), std::string(32, 'x'));
  EXPECT_NO_THROW(parse_timestamp(md.time()));
  // The text has a fixed width of 26 characters, with six digits of microseconds even when they
  // are zero.
  EXPECT_EQ(md.time().size(), std::string("2020-01-01T00:00:00.000000").size());

  // The item stream reads back record by record, in order and unchanged.
  const std::vector<Item> items = read_items(md);
  ASSERT_EQ(items.size(), added.size());
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i], added[i]) << i;
}

TEST_F(ArchiveTest, TimesOfSave) {
  const auto measured = 3s;
  struct Case {
    const char* name;
    std::optional<Instant> timestamp;
  };
  const Instant given = parse_timestamp("2020-01-02T03:04:05");
  const Case cases[] = {{"now", std::nullopt}, {"explicit timestamp", given}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveOptions o;
    // The wall-clock start is set years away from the monotonic one on purpose. A duration taken
    // from the wall clock would be decades long and break the upper bound below; the monotonic
    // clock gives about 3 seconds.
    o.start = parse_timestamp("2001-01-01T00:00:00");
    o.start_monotonic = Archive::MonotonicClock::now() - measured;
    auto archive = new_archive(std::string("t-") + c.name, o);
    const Instant before = utcnow();
    archive->save(std::nullopt, std::nullopt, c.timestamp);
    const Instant after = utcnow();
    const ArchiveItem& md = archive->metadata();
    const Instant start = parse_timestamp(md.time());
    const Instant end = parse_timestamp(md.time_end());
    // The measured duration lies between time and time_end in both cases.
    EXPECT_GE(end - start, std::chrono::nanoseconds(measured));
    EXPECT_LT(end - start, std::chrono::nanoseconds(measured + 60s));
    if (c.timestamp) {
      EXPECT_EQ(md.time(), "2020-01-02T03:04:05.000000");
      EXPECT_EQ(manifest_->archives().at(archive->name()).ts, given);
    } else {
      // The stored text keeps microseconds only, so the end may appear slightly earlier than
      // `before`. Rounding the bound down evens this out: 1234567 ns becomes 1234000 ns.
      EXPECT_GE(end, Instant::from_ns(before.to_ns() / 1000 * 1000));
      EXPECT_LE(end, after);
    }
    EXPECT_EQ(archive->ts(), start);
    EXPECT_EQ(archive->ts_end(), end);
  }
}

TEST_F(ArchiveTest, StartAndItsMonotonicTwinGoTogether) {
  ArchiveOptions only_start;
  only_start.start = utcnow();
  // Either clock alone is refused when the archive is constructed. Leaving both out is fine, as
  // most tests here do.
  EXPECT_THROW(new_archive("x", only_start), std::logic_error);
  ArchiveOptions only_monotonic;
  only_monotonic.start_monotonic = Archive::MonotonicClock::now();
  EXPECT_THROW(new_archive("x", only_monotonic), std::logic_error);
  // Creating an archive needs a cache, so a null one is refused as an invalid argument.
  EXPECT_THROW(Archive(*repo_, *key_, *manifest_, "x", nullptr, true), std::invalid_argument);
}

TEST_F(ArchiveTest, NamesAndCheckpointNames) {
  // Only names matter in this test, so the entries share one made-up id and no object is stored
  // for it.
  const std::string some_id(32, 'i');
  manifest_->archives().set("a", some_id, utcnow());
  manifest_->archives().set("b.checkpoint", some_id, utcnow());
  manifest_->archives().set("c.checkpoint", some_id, utcnow());
  manifest_->archives().set("c.checkpoint.1", some_id, utcnow());
  manifest_->archives().set("d.checkpoint.1", some_id, utcnow());
  struct Case {
    std::string name;
    std::string checkpoint;
  };
  // The search starts with the plain suffix and then counts up from 1. "c" has both "c.checkpoint"
  // and "c.checkpoint.1" taken and gets number 2, while "d" gets the plain name, because an
  // existing "d.checkpoint.1" does not block it.
  const Case cases[] = {
      {"new", "new.checkpoint"},
      {"b", "b.checkpoint.1"},
      {"c", "c.checkpoint.2"},
      {"d", "d.checkpoint"},
  };
  // The archives are temporary and not saved, so the manifest stays the same from one case to the
  // next.
  for (const Case& c : cases) EXPECT_EQ(new_archive(c.name)->checkpoint_name(), c.checkpoint) << c.name;

  try {
    new_archive("a");
    ADD_FAILURE() << "created an archive whose name exists";
  } catch (const Archive::AlreadyExists& e) {
    EXPECT_EQ(e.get_message(), "Archive a already exists");
    EXPECT_EQ(e.exit_mcode(), 30);
  }
  // save() checks again, also for another target name.
  auto archive = new_archive("later");
  // The name was free when the archive was constructed and is taken only now, so the exception has
  // to come from save() and not from the constructor.
  manifest_->archives().set("later", some_id, utcnow());
  EXPECT_THROW(archive->save(), Archive::AlreadyExists);
  EXPECT_THROW(archive->save(std::string("a")), Archive::AlreadyExists);
}

// ---------------------------------------------------------------------------
// Checkpoints
// ---------------------------------------------------------------------------

TEST_F(ArchiveTest, CheckpointsLeaveOnlyTheFinalArchiveWithExactReferenceCounts) {
  Statistics file_stats;
  auto archive = new_archive("a");
  // The same single item before each checkpoint gives identical item-stream
  // chunks: deduplicated, one reference per occurrence.
  const ChunkListEntry shared = store_file_chunk(random_bytes(5000, 2), file_stats);
  std::vector<Item> added;
  // Keeps a copy of each item in order, to compare with the stream of the final archive, which
  // must hold the items from before both checkpoints as well.
  auto add = [&](const Item& item) {
    archive->add_item(item);
    added.push_back(item);
  };
  std::vector<std::string> checkpoint_ids;

  add(file_item("same", {shared}));
  archive->write_checkpoint();
  checkpoint_ids.push_back(archive->id());
  // The manifest in memory does not show the checkpoint. Only the stored one does, which is why it
  // is loaded separately below.
  EXPECT_FALSE(manifest_->archives().contains("a.checkpoint"));
  // The checkpoint is committed: the repository lists it in its manifest.
  {
    auto [stored, k] = Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key_);
    EXPECT_EQ(stored.archives().names(), (std::vector<std::string>{"a.checkpoint"}));
  }

  // The second item refers to a chunk that is already stored, so no add_chunk() call counts this
  // use. Raising the count by hand makes it 2, which the recomputation at the end expects.
  cache_->chunk_incref(shared.id, file_stats);
  add(file_item("same", {shared}));
  archive->write_checkpoint();
  checkpoint_ids.push_back(archive->id());
  {
    auto [stored, k] = Manifest::load(where(), Manifest::NO_OPERATION_CHECK, key_);
    // The second checkpoint has replaced the first one under the same name; it did not move on to
    // "a.checkpoint.1".
    EXPECT_EQ(stored.archives().names(), (std::vector<std::string>{"a.checkpoint"}));
  }

  const ChunkListEntry other = store_file_chunk(random_bytes(7000, 3), file_stats);
  add(file_item("other", {other}));
  add(file_item("dir"));
  archive->save();
  const std::string final_id = archive->id();
  // The chunk ids are copied now, because the archive object is gone by the time they are
  // compared.
  const std::vector<std::string> stream = archive->metadata().items();
  archive.reset();

  reopen();
  EXPECT_EQ(manifest_->archives().names(), (std::vector<std::string>{"a"}));
  // Each checkpoint closes the stream chunk it has begun, which gives one chunk per checkpoint and
  // a third for the last two items. The first two chunks both hold nothing but the item "same", so
  // their ids are equal.
  ASSERT_EQ(stream.size(), 3u);
  EXPECT_EQ(stream[0], stream[1]);

  // Reference counts recomputed from what the archive references.
  std::map<std::string, std::uint32_t> expected{{final_id, 1}};
  // The first two ids are equal, so that entry reaches 2 and the third chunk stays at 1.
  for (const std::string& id : stream) expected[id] += 1;
  auto loaded = load_archive("a");
  const std::vector<Item> items = read_items(loaded->metadata());
  ASSERT_EQ(items.size(), added.size());
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i], added[i]) << i;
  // File chunks are counted once per mention: `shared` occurs in two items and reaches 2, `other`
  // reaches 1. The empty default stands in for an item without a chunk list.
  for (const Item& item : items)
    for (const ChunkListEntry& c : item.get_chunks({})) expected[c.id] += 1;
  EXPECT_EQ(refcounts(), expected);

  // The checkpoints' metadata objects are gone; the repository holds
  // exactly the manifest and what the archive references.
  std::set<std::string> ids{MANIFEST_ID};
  for (const auto& [id, count] : expected) ids.insert(id);
  EXPECT_EQ(repository_ids(), ids);
  for (const std::string& id : checkpoint_ids) EXPECT_FALSE(repo_->contains(id));
}

TEST_F(ArchiveTest, AbortedRunKeepsItsLastCheckpoint) {
  auto archive = new_archive("a");
  archive->add_item(file_item("first"));
  archive->write_checkpoint();
  archive->add_item(file_item("second"));
  archive->write_checkpoint();
  const std::string last = archive->id();
  // This item comes after the last checkpoint and is therefore expected to be lost.
  archive->add_item(file_item("third"));
  archive.reset();
  // The run dies here: repository and cache are closed without a commit.
  reopen();
  EXPECT_EQ(manifest_->archives().names(), (std::vector<std::string>{"a.checkpoint"}));
  // The entry points to the second checkpoint, not to the first.
  EXPECT_EQ(manifest_->archives().at("a.checkpoint").id, last);
  auto loaded = load_archive("a.checkpoint");
  const std::vector<Item> items = read_items(loaded->metadata());
  // A checkpoint holds everything added since the start of the run, not just what came after the
  // previous checkpoint, so both "first" and "second" are there.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].path(), "second");
  // If the id were missing, operator[] would supply 0 and the comparison would fail just the same.
  EXPECT_EQ(refcounts()[last], 1u);
}

// ---------------------------------------------------------------------------
// Failures before the manifest is written
// ---------------------------------------------------------------------------

TEST_F(ArchiveTest, FailedSaveLeavesNothingAfterRollback) {
  struct Case {
    const char* name;
    std::string archive_name;
    msgpack::Map extra;
    std::string message_part;
  };
  msgpack::Map too_big;
  // Incompressible, so the stored object exceeds the largest object.
  too_big.set(msgpack::Value("recreate_source_id"), msgpack::Value(random_bytes(MAX_DATA_SIZE + 1000, 4)));
  // An empty message part is found in any text, so the first case only demands that an Error is
  // thrown. The second also looks at the wording.
  const Case cases[] = {
      {"name beyond the manifest's limit", std::string(300, 'n'), msgpack::Map(), ""},
      {"metadata too big", "big", too_big, " - archive too big (issue #1473)!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Statistics file_stats;
    // Each round stores the same data again. That works as a fresh start only because the previous
    // round left neither the object nor its reference count behind.
    const ChunkListEntry chunk = store_file_chunk(random_bytes(3000, 5), file_stats);
    auto archive = new_archive(c.archive_name);
    archive->add_item(file_item("file", {chunk}));
    try {
      archive->save(std::nullopt, std::nullopt, std::nullopt, nullptr, c.extra);
      ADD_FAILURE() << "saved";
    } catch (const Error& e) {
      const std::string message = e.get_message();
      EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
      if (!c.message_part.empty()) {
        EXPECT_NE(message.find("More than allowed put data"), std::string::npos);
      }
    }
    archive.reset();
    // What the caller's scopes do on an error: roll back and close.
    repo_->rollback();
    cache_->rollback();
    reopen();
    EXPECT_TRUE(manifest_->archives().empty());
    // Only the manifest from the fixture's setup is left: no file chunk, no item stream and no
    // metadata object.
    EXPECT_EQ(repository_ids(), std::set<std::string>{MANIFEST_ID});
    EXPECT_TRUE(refcounts().empty());
  }
}

// ---------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------

TEST_F(ArchiveTest, LoadingChecksTheStoredObject) {
  new_archive("good")->save();
  const std::string good_id = manifest_->archives().at("good").id;
  // The metadata of an intact archive is the template for the variants below. Each changes one
  // thing, so that a failure can be traced to that one change.
  const msgpack::Map good_map = load_archive("good")->metadata().as_dict(true);

  // Stores a hand-made metadata object under its id and enters it.
  auto store = [&](const std::string& name, const std::string& packed) {
    // The id is computed from the altered bytes, so the id check passes and loading gets as far as
    // the defect being tested.
    const std::string id = key_->id_hash(packed);
    repo_->put(id, key_->encrypt(packed));
    manifest_->archives().set(name, id, "2021-01-01T00:00:00.000000");
  };
  msgpack::Map renamed = good_map;
  renamed.set(msgpack::Value("name"), msgpack::Value("untagged"));
  store("untagged", msgpack::packb(msgpack::Value(renamed)));

  msgpack::Map v2 = good_map;
  v2.set(msgpack::Value("version"), msgpack::Value(2));
  // Version 2 carries a correct tag, so the refusal is due to the version number and not to the
  // authentication.
  store("v2", key_->pack_and_authenticate_metadata(v2, "archive"));

  std::string forged = key_->pack_and_authenticate_metadata(good_map, "archive");
  const std::size_t at = forged.find("good");
  ASSERT_NE(at, std::string::npos);
  // Changing one letter after the tag was computed turns "good" into "food". The length stays the
  // same, so the data still unpacks and only the tag no longer fits.
  forged[at] = 'f';
  store("forged", forged);

  msgpack::Map bad_time = good_map;
  bad_time.set(msgpack::Value("time"), msgpack::Value("yesterday"));
  // The tag is valid here too; only the time text cannot be parsed, which is reported as an
  // integrity error.
  store("bad-time", key_->pack_and_authenticate_metadata(bad_time, "archive"));

  // Authenticated with the manifest's context instead of the archive's.
  store("wrong-context", key_->pack_and_authenticate_metadata(good_map, "manifest"));

  EXPECT_TRUE(load_archive("good")->tam_verified());
  auto untagged = load_archive("untagged");
  // An absent tag does not stop loading and only shows up in tam_verified(). A tag that does not
  // match throws, as "forged" and "wrong-context" show.
  EXPECT_FALSE(untagged->tam_verified());
  EXPECT_EQ(untagged->name(), "untagged");
  try {
    load_archive("v2");
    ADD_FAILURE() << "loaded version 2";
  } catch (const Error& e) {
    EXPECT_NE(e.get_message().find("Unknown archive metadata version"), std::string::npos);
  }
  EXPECT_THROW(load_archive("forged"), ArchiveTAMInvalid);
  EXPECT_THROW(load_archive("wrong-context"), ArchiveTAMInvalid);
  EXPECT_THROW(load_archive("bad-time"), IntegrityError);
  try {
    load_archive("missing");
    ADD_FAILURE() << "loaded a missing archive";
  } catch (const Archive::DoesNotExist& e) {
    EXPECT_EQ(e.get_message(), "Archive missing does not exist");
    EXPECT_EQ(e.exit_mcode(), 31);
  }
  // A manifest entry whose object is somebody else's: the id check fails.
  manifest_->archives().set("swapped", std::string(32, 's'), "2021-01-01T00:00:00.000000");
  repo_->put(std::string(32, 's'), repo_->get(good_id));
  EXPECT_THROW(load_archive("swapped"), IntegrityError);
}

// ---------------------------------------------------------------------------
// Rewriting metadata
// ---------------------------------------------------------------------------

TEST_F(ArchiveTest, RenameRewritesMetadataAndDropsTheOldObject) {
  auto archive = new_archive("old");
  archive->add_item(file_item("f"));
  archive->save();
  const std::string old_id = archive->id();
  const std::string time = archive->metadata().time();
  manifest_->archives().set("taken", std::string(32, 't'), utcnow());
  EXPECT_THROW(archive->rename("taken"), Archive::AlreadyExists);
  // The refused rename has left the archive under its old name, so the object can still be used
  // for the next attempt.
  EXPECT_EQ(archive->name(), "old");
  // The entry was there only to cause the conflict. No object exists under its id, and the list of
  // names below must hold nothing but "new".
  manifest_->archives().erase("taken");

  archive->rename("new");
  EXPECT_EQ(archive->name(), "new");
  EXPECT_NE(archive->id(), old_id);
  EXPECT_EQ(manifest_->archives().names(), (std::vector<std::string>{"new"}));
  const std::string new_id = archive->id();
  const std::vector<std::string> stream = archive->metadata().items();
  archive.reset();
  // rename() leaves committing to the caller. The manifest is an object in the repository, so it
  // has to be written before the repository commit; the cache follows last, as it records which
  // manifest it matches.
  manifest_->write();
  repo_->commit(false, false);
  cache_->commit();

  reopen();
  auto loaded = load_archive("new");
  EXPECT_TRUE(loaded->tam_verified());
  EXPECT_EQ(loaded->metadata().name(), "new");
  // Only the metadata object is replaced: the time and the item-stream ids are carried over, so no
  // file data or item chunk is rewritten.
  EXPECT_EQ(loaded->metadata().time(), time);
  EXPECT_EQ(loaded->metadata().items(), stream);
  EXPECT_EQ(manifest_->archives().at("new").ts, parse_timestamp(time));
  EXPECT_FALSE(repo_->contains(old_id));
  EXPECT_EQ(refcounts().count(old_id), 0u);
  EXPECT_EQ(refcounts()[new_id], 1u);

  loaded->set_meta("comment", msgpack::Value("now with a comment"));
  EXPECT_EQ(loaded->comment(), "now with a comment");
  // The fields are typed: text in a numeric field is refused.
  EXPECT_THROW(loaded->set_meta("nfiles", msgpack::Value("not a number")), IntegrityError);
}

// ---------------------------------------------------------------------------
// Summary
// ---------------------------------------------------------------------------

TEST_F(ArchiveTest, SummaryWhileCreatingAndAfterLoading) {
  auto archive = new_archive("sum");
  // The counters are set directly, without adding items, to have known numbers in the summary.
  archive->stats.nfiles = 7;
  archive->stats.osize = 1234;
  archive->save();
  const Json info = archive->info();
  EXPECT_EQ(info["name"], "sum");
  EXPECT_EQ(info["id"], archive->fpr());
  EXPECT_EQ(info["stats"]["nfiles"], 7);
  // The item stream and the metadata object count too.
  EXPECT_GT(info["stats"]["original_size"].get<std::int64_t>(), 1234);
  EXPECT_EQ(info["command_line"].size(), 4u);
  // The value is the fraction of the size limit in use, so a tiny archive gives something just
  // above zero, which the text form shows as 0%.
  EXPECT_GT(info["limits"]["max_archive_size"].get<double>(), 0.0);
  EXPECT_LT(info["limits"]["max_archive_size"].get<double>(), 0.001);
  EXPECT_TRUE(info["start"].get<std::string>().ends_with(".000000"));
  // The host name is reported only for a loaded archive, as the check after load_archive() shows.
  EXPECT_FALSE(info.contains("hostname"));

  const std::string text = archive->info_text("/some/repo");
  // Entries that end in a newline fix a whole line. The three time lines vary from run to run, so
  // only their beginnings are compared.
  const std::vector<std::string> prefixes = {
      "Repository: /some/repo\n", "Archive name: sum\n", "Archive fingerprint: " + archive->fpr() + "\n",
      "Time (start): ",           "Time (end):   ",       "Duration: ",
      "Number of files: 7\n",     "Utilization of max. archive size: 0%"};
  std::size_t pos = 0;
  for (const std::string& p : prefixes) {
    // Each prefix has to be found exactly at the start of the current line, so a missing,
    // additional or reordered line fails here. The position then moves past the next newline, or
    // to the end of the text for the last line.
    const std::size_t found = text.find(p, pos);
    ASSERT_EQ(found, pos) << p << "\n" << text;
    pos = text.find('\n', pos);
    pos = pos == std::string::npos ? text.size() : pos + 1;
  }
  // Reaching the end exactly means that there are no lines beyond the eight expected ones.
  EXPECT_EQ(pos, text.size());
  EXPECT_FALSE(text.ends_with("\n"));

  auto loaded = load_archive("sum");
  const Json linfo = loaded->info();
  EXPECT_EQ(linfo["stats"]["nfiles"], 7);
  EXPECT_EQ(linfo["hostname"], platform::hostname());
  EXPECT_EQ(linfo["comment"], "");
  // No parameters were given when the archive was created, so these are the defaults.
  EXPECT_EQ(linfo["chunker_params"], Json::parse(R"(["buzhash", 19, 23, 21, 4095])"));
  EXPECT_EQ(linfo["limits"], info["limits"]);
  Statistics computed;
  computed.nfiles = 9;
  // Statistics passed by the caller take the place of the archive's own: 9 files are reported here
  // instead of the stored 7.
  EXPECT_EQ(loaded->info(&computed)["stats"]["nfiles"], 9);
  EXPECT_EQ(loaded->duration(), loaded->ts_end() - loaded->ts());
}

// ---------------------------------------------------------------------------
// The item-stream buffer
// ---------------------------------------------------------------------------

// Keeps what would be stored.
class RecordingBuffer : public ChunkBuffer {
 public:
  // The key is held by reference, so it has to outlive the buffer. The fixture's key does.
  explicit RecordingBuffer(const KeyBase& key) : ChunkBuffer(key), key_(key) {}
  std::vector<std::string> written;

 protected:
  std::string write_chunk(std::string_view chunk) override {
    written.emplace_back(chunk);
    // Returning the real id of the data makes `chunks` comparable with `written`, and lets two
    // buffers be compared by their ids alone.
    return key_.id_hash(chunk);
  }

 private:
  const KeyBase& key_;
};

TEST_F(ArchiveTest, BufferKeepsTheLastChunkUntilTheFinalFlush) {
  struct Case {
    const char* name;
    std::string data;
    std::size_t min_chunks;  // chunks the stream is cut into
  };
  const Case cases[] = {
      {"one small chunk", random_bytes(1000, 6), 1},
      {"several chunks", random_bytes(3 << 20, 7), 3},
      {"all zeros", std::string(2 << 20, '\0'), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBuffer buffer(*key_);
    buffer.add_packed(c.data);
    buffer.flush();
    // The last chunk (here possibly the only one) stays in the buffer.
    std::string joined;
    for (const std::string& w : buffer.written) joined += w;
    // What was written plus what is still buffered must give the input again, so no byte is lost,
    // repeated or moved by the cutting.
    EXPECT_EQ(joined + buffer.buffer(), c.data);
    EXPECT_GT(buffer.buffered(), 0u);
    EXPECT_EQ(buffer.chunks.size(), buffer.written.size());
    // When the whole stream is a single chunk, that chunk is also the last one, so a flush that is
    // not final writes nothing at all.
    if (c.min_chunks == 1) {
      EXPECT_TRUE(buffer.written.empty());
    }
    buffer.flush(true);
    joined.clear();
    for (const std::string& w : buffer.written) joined += w;
    EXPECT_EQ(joined, c.data);
    EXPECT_EQ(buffer.buffered(), 0u);
    // The number of chunks is a lower bound, because the exact cut points depend on the content.
    EXPECT_GE(buffer.written.size(), c.min_chunks);
    for (std::size_t i = 0; i < buffer.written.size(); ++i)
      EXPECT_EQ(buffer.chunks[i], key_->id_hash(buffer.written[i]));
    buffer.flush(true);  // nothing left: nothing written
    EXPECT_EQ(joined.size(), c.data.size());
  }
}

TEST_F(ArchiveTest, BufferFlushesItselfBeyondItsSize) {
  RecordingBuffer buffer(*key_);
  const std::string data = random_bytes(ChunkBuffer::BUFFER_SIZE, 8);
  buffer.add_packed(data);
  EXPECT_TRUE(buffer.written.empty());  // not more than BUFFER_SIZE yet
  // One more byte takes the buffer over its limit, and the flush happens inside add_packed()
  // without a call from the caller.
  buffer.add_packed("x");
  EXPECT_FALSE(buffer.written.empty());
  // After that flush only the last, possibly unfinished chunk may remain, at most 512 KiB here.
  EXPECT_LE(buffer.buffered(), std::size_t{1} << 19);
  buffer.flush(true);
  std::string joined;
  for (const std::string& w : buffer.written) joined += w;
  EXPECT_EQ(joined, data + "x");
}

TEST_F(ArchiveTest, BufferCutsARecordLargerThanItselfAsIfPackedInOnePiece) {
  // 300000 chunks: 13.5 MB packed, flushed several times while it is packed.
  Item item;
  item.set_path("disk.img");
  item.set_mtime(1);
  ChunkList chunks;
  for (std::uint64_t i = 0; i < 300000; ++i) {
    std::string id(32, '\x11');
    // The counter fills the first eight bytes of the id, so all ids differ and the packed list is
    // not merely one repeated entry.
    std::memcpy(id.data(), &i, sizeof i);
    chunks.append(id, 4096, 100 + i % 1000);
  }
  item.set_chunks(std::move(chunks));
  RecordingBuffer streamed(*key_);
  streamed.add(item);
  EXPECT_FALSE(streamed.written.empty());  // flushed on the way
  streamed.flush(true);
  RecordingBuffer whole(*key_);
  whole.add_packed(msgpack::packb(msgpack::Value(item.as_dict())));
  whole.flush(true);
  // The ids are hashes of the chunk contents, so equal lists mean that both buffers cut at the
  // same places, although one flushed while packing and the other received the record whole.
  EXPECT_EQ(streamed.chunks, whole.chunks);
}

// An item added with its packed form gives the stream add() gives, also
// when it fills the buffer, whatever the length of its chunk lists.
TEST_F(ArchiveTest, BufferTakesAnItemsPackedFormAsItsPacking) {
  // The sizes lie on both sides of PACK_SPILL_ENTRIES, one entry below it and exactly at it,
  // besides an empty list, a short one and a very long one.
  for (std::size_t entries : {std::size_t{0}, std::size_t{3}, PropDict::PACK_SPILL_ENTRIES - 1,
                              PropDict::PACK_SPILL_ENTRIES, std::size_t{200000}}) {
    SCOPED_TRACE(entries);
    Item item;
    item.set_path("file");
    item.set_mtime(1);
    ChunkList chunks;
    for (std::uint64_t i = 0; i < entries; ++i) {
      std::string id(32, '\x22');
      std::memcpy(id.data(), &i, sizeof i);
      chunks.append(id, 4096 + i % 7, 100 + i % 1000);
    }
    item.set_chunks(std::move(chunks));
    msgpack::Packer packer;
    item.pack(packer);
    const std::string packed = packer.take();
    RecordingBuffer packing(*key_);
    RecordingBuffer taking(*key_);
    // Just short of full, so that the item makes the buffer flush.
    const std::string filler = random_bytes(ChunkBuffer::BUFFER_SIZE - 10, 9);
    for (RecordingBuffer* b : {&packing, &taking}) b->add_packed(filler);
    packing.add(item);
    taking.add(item, packed);
    // Comparing before the final flush shows that both buffers wrote the same chunks at this point
    // and kept the same rest, not merely that the complete streams agree.
    EXPECT_EQ(packing.written, taking.written);
    EXPECT_EQ(packing.buffer(), taking.buffer());
    for (RecordingBuffer* b : {&packing, &taking}) b->flush(true);
    EXPECT_EQ(packing.chunks, taking.chunks);
  }
}

// ---------------------------------------------------------------------------
// Progress line
// ---------------------------------------------------------------------------

// A stream in memory for show_progress.
class MemStream {
 public:
  MemStream() : f_(::open_memstream(&buf_, &size_)) {}
  // The stream is closed first because closing may still write to the buffer. The buffer allocated
  // by open_memstream() belongs to the caller and is released with free().
  ~MemStream() {
    std::fclose(f_);
    std::free(buf_);
  }
  std::FILE* file() { return f_; }
  std::string take() {
    // `buf_` and `size_` are only up to date after a flush, so it has to come before the copy.
    std::fflush(f_);
    std::string s(buf_, size_);
    // Going back to the start makes the next output overwrite the old one, so each take() returns
    // only what was written since the previous call, and an empty string if nothing was.
    std::rewind(f_);
    std::fflush(f_);
    return s;
  }

 private:
  // `buf_` and `size_` have to stay declared before `f_`. Members are initialized in this order,
  // and open_memstream() receives the addresses of both; declared after it, their initializers
  // would overwrite what it stored.
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* f_;
};

Statistics progress_stats(bool json) {
  Statistics s(json);
  // The sizes show up as "1.23 kB", "1.00 kB" and "0 B" in the text line, and unformatted in the
  // JSON line.
  s.osize = 1234;
  s.csize = 1000;
  s.usize = 0;
  s.nfiles = 3;
  return s;
}

TEST(StatisticsProgress, TextLineFitsTheTerminal) {
  const std::string numbers = "1.23 kB O 1.00 kB C 0 B D 3 N ";  // 30 columns
  const std::string long_path(100, 'p');
  struct Case {
    const char* columns;
    std::string path;
    std::string expected;  // without the final carriage return
  };
  // From 8 columns on, the line is padded or shortened to exactly the given width, so that it
  // covers a longer line printed before it. In the first case that is 30 + 8 + 42 = 80 columns;
  // with the long path it is 30 + 22 + 3 + 25 = 80.
  const Case cases[] = {
      {"80", "dir/file", numbers + "dir/file" + std::string(42, ' ')},
      {"80", long_path, numbers + std::string(22, 'p') + "..." + std::string(25, 'p')},
      // 12 columns left for the path: numbers kept.
      {"42", "dir/file", numbers + "dir/file    "},
      // 11 columns left: numbers dropped, the path gets the whole width.
      {"41", "dir/file", "dir/file" + std::string(33, ' ')},
      // Fewer than 8 columns: nothing but the carriage return.
      {"7", "dir/file", ""},
      {"8", long_path, "p...pppp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.columns) + " " + c.path.substr(0, 10));
    // Setting COLUMNS makes the width independent of the terminal in which the tests run.
    test::ScopedEnv env("COLUMNS", c.columns);
    MemStream out;
    Statistics s = progress_stats(false);
    const Item item = file_item(c.path);
    s.show_progress(&item, false, out.file());
    EXPECT_EQ(out.take(), c.expected + "\r");
  }
  test::ScopedEnv env("COLUMNS", "50");
  MemStream out;
  Statistics s = progress_stats(false);
  // The final call wipes the line: 50 blanks and a carriage return, with no numbers, so the next
  // output starts on an empty line.
  s.show_progress(nullptr, true, out.file());
  EXPECT_EQ(out.take(), std::string(50, ' ') + "\r");
}

TEST(StatisticsProgress, JsonLinesAndRateLimit) {
  MemStream out;
  Statistics s = progress_stats(true);
  const Item item = file_item(std::string("a/\xff-b", 5));
  const double before = utcnow().to_seconds();
  s.show_progress(&item, false, out.file());
  std::string line = out.take();
  ASSERT_TRUE(line.ends_with("}\n")) << line;
  Json j = Json::parse(line);
  std::vector<std::string> keys;
  // The keys are compared in the order in which they stand in the line, so Json has to preserve
  // that order. Sorted by name, "compressed_size" would come first.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"original_size", "compressed_size", "deduplicated_size", "nfiles", "path",
                                            "time", "type", "finished"}));
  EXPECT_EQ(j["original_size"], 1234);
  EXPECT_EQ(j["nfiles"], 3);
  // The byte 0xff cannot be written as JSON text and is replaced by a question mark.
  EXPECT_EQ(j["path"], "a/?-b");
  EXPECT_EQ(j["type"], "archive_progress");
  EXPECT_EQ(j["finished"], false);
  EXPECT_GE(j["time"].get<double>(), before - 1);

  // Within `dt` of the last line nothing is written; without `dt` always.
  s.show_progress(&item, false, out.file(), 60.0);
  EXPECT_EQ(out.take(), "");
  // Without an item the path is still present, but empty, so readers of the lines find the same
  // keys.
  s.show_progress(nullptr, false, out.file());
  EXPECT_EQ(Json::parse(out.take())["path"], "");
  // A limit of zero has always run out, so this call writes a line although the previous one came
  // just before.
  s.show_progress(&item, false, out.file(), 0.0);
  EXPECT_NE(out.take(), "");

  // The final line leaves out the counters and the path and only reports that the operation is
  // finished.
  s.show_progress(nullptr, true, out.file());
  j = Json::parse(out.take());
  keys.clear();
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "type", "finished"}));
  EXPECT_EQ(j["finished"], true);
}

}  // namespace
}  // namespace vorn
