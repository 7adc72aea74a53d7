// Reading archives back: the item stream across chunk borders, part files,
// filters, the read-ahead contract, fetching objects and item contents.
#include "archive/download_pipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_reader.h"
#include "archive/read_ahead.h"
#include "helpers/errors.h"
#include "helpers/msgpack.h"
#include "item.h"
#include "support/repo_fixture.h"

namespace vorn {
namespace {

using test::file_item;
using test::random_bytes;
using test::typed_item;
using DownloadPipelineTest = test::RepoFixture;

// Writes an archive whose metadata needs more than three stream chunks, then reads it back and
// compares every item as a whole dictionary, so a lost or altered field shows up as well as a lost
// item.
TEST_F(DownloadPipelineTest, ReadsBackAManyChunkItemStreamUnchanged) {
  // Large extended attributes push the item stream well past the buffer
  // size, so it is cut into many chunks with records across the cuts.
  std::vector<Item> items;
  const ChunkListEntry data = store("file data");
  for (int i = 0; i < 200; ++i) {
    // The explicit length 2 keeps the path as raw bytes, ending in 0xff, which is not valid UTF-8.
    // Such names must survive the round trip. Each item lists the same chunk twice, so repeated
    // ids within one item have to be kept too.
    Item item = file_item("dir/file-" + std::to_string(i) + std::string("-\xff", 2), {data, data});
    item.set_xattrs({{"user.big", random_bytes(50000, static_cast<unsigned>(i))}});
    // "file data" is 9 bytes and the item refers to it twice, hence 18.
    item.set_size(18);
    items.push_back(std::move(item));
  }
  auto archive = write_archive("a", items);
  // 200 items with 50000 random bytes each make about 10 MB of metadata. Without this check the
  // test could pass on a stream that was never cut.
  ASSERT_GT(archive->metadata().items().size(), 3u);

  auto stream = iter_items(*archive);
  const std::vector<Item> got = drain(*stream);
  ASSERT_EQ(got.size(), items.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].as_dict(), items[i].as_dict()) << i;
    EXPECT_EQ(got[i].chunks(), (ChunkList{data, data}));
  }
  // A drained stream must go on reporting its end when it is asked again.
  EXPECT_FALSE(stream->next().has_value());
  // Preloading was not requested, so reading the items must not announce their file chunks to the
  // repository.
  EXPECT_TRUE(repo_->preloaded.empty());
}

// Covers each way a record can be torn, including inside a length prefix, a key or the non-UTF-8
// path, by storing the same three records as two pieces for every possible cut.
TEST_F(DownloadPipelineTest, RecordsSplitAtEveryBytePositionAreReassembled) {
  msgpack::Packer packer;
  std::vector<Item> items = {file_item("a", {store("x")}), typed_item("b", S_IFDIR | 0755),
                             file_item(std::string("c\xfe", 2))};
  for (const Item& i : items) packer.pack(msgpack::Value(i.as_dict()));
  const std::string stream = packer.data();
  // One pipeline serves all the cuts, so bytes left from one unpack_many call must not leak into
  // the next.
  DownloadPipeline pipeline(*repo_, *key_);
  // Running from 1 to size - 1 keeps both pieces non-empty.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    const auto ids = store_pieces({stream.substr(0, cut), stream.substr(cut)});
    auto s = pipeline.unpack_many(ids);
    EXPECT_EQ(paths(drain(*s)), (std::vector<std::string>{"a", "b", std::string("c\xfe", 2)}));
  }
}

// Each block feeds one kind of broken stream and pins the exception type, because callers can tell
// undecodable bytes, bad content and an absent object apart only by that type.
TEST_F(DownloadPipelineTest, BadStreamsAreClearErrors) {
  msgpack::Packer packer;
  packer.pack(msgpack::Value(file_item("a").as_dict()));
  const std::string good = packer.data();
  DownloadPipeline pipeline(*repo_, *key_);
  {
    SCOPED_TRACE("stream ends inside a record");
    // The second piece lacks its last 3 bytes. The complete record before it must still be
    // delivered, and the error comes only on the following call.
    auto s = pipeline.unpack_many(store_pieces({good, good.substr(0, good.size() - 3)}));
    EXPECT_EQ(s->next()->path(), "a");
    EXPECT_THROW(s->next(), msgpack::UnpackException);
  }
  {
    SCOPED_TRACE("a record that is no item");
    msgpack::Packer p;
    // The integer 5 is well-formed msgpack, so decoding succeeds and it is the check for an item
    // that has to reject it. That is why IntegrityError is expected here and not UnpackException.
    p.pack(msgpack::Value(std::int64_t{5}));
    auto s = pipeline.unpack_many(store_pieces({p.data()}));
    EXPECT_THROW(s->next(), IntegrityError);
  }
  {
    SCOPED_TRACE("an item without its required keys");
    msgpack::Map m;
    m.set("path", msgpack::Value(std::string("x")));
    msgpack::Packer p;
    p.pack(msgpack::Value(m));
    auto s = pipeline.unpack_many(store_pieces({p.data()}));
    EXPECT_THROW(s->next(), IntegrityError);
  }
  {
    SCOPED_TRACE("missing stream chunk");
    auto s = pipeline.unpack_many({std::string(32, '\x01')});
    EXPECT_THROW(s->next(), RepositoryObjectNotFound);
  }
  {
    SCOPED_TRACE("chunk stored under a wrong id");
    const std::string id = std::string(32, '\x02');
    // The envelope is properly encrypted and holds a valid item, but its id is not the hash of
    // that content. Decryption alone would not notice this; the id has to be compared with the
    // plaintext.
    repo_->put(id, key_->encrypt(good));
    auto s = pipeline.unpack_many({id});
    EXPECT_THROW(s->next(), IntegrityError);
  }
}

TEST_F(DownloadPipelineTest, PartFilesAreSkippedUnlessConsideredAndBeforeTheFilter) {
  Item part = file_item("big.vorn_part_1");
  part.set_part(1);
  std::vector<Item> items = {file_item("a"), part, file_item("b")};
  std::vector<std::string> seen;
  // Recording every path before deciding shows which items reach the filter at all, not just which
  // ones pass it.
  auto filter = [&](const Item& i) {
    seen.push_back(i.path());
    return i.path() != "b";
  };
  {
    auto archive = write_archive("normal", items);
    EXPECT_EQ(paths(drain(*iter_items(*archive))), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(paths(drain(*iter_items(*archive, filter))), (std::vector<std::string>{"a"}));
    // The unfiltered pass above never touches this list, so it reflects a single filtered pass.
    // The part file is absent because it was dropped before the filter ran.
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  }
  {
    seen.clear();
    // The iter_items call is the same as before; only this last argument to write_archive differs,
    // and it is what lets the part file through to the filter.
    auto archive = write_archive("parts", items, true);
    EXPECT_EQ(paths(drain(*iter_items(*archive, filter))), (std::vector<std::string>{"a", "big.vorn_part_1"}));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "big.vorn_part_1", "b"}));
  }
}

TEST_F(DownloadPipelineTest, PreloadsTheChunksOfEveryKeptItemInOrder) {
  const ChunkListEntry c1 = store("one"), c2 = store("two"), c3 = store("three");
  auto archive = write_archive("a", {file_item("f1", {c1, c2}), typed_item("d", S_IFDIR | 0755),
                                     file_item("skipped", {c3}), file_item("f2", {c3, c1})});
  auto keep = [](const Item& i) { return i.path() != "skipped"; };
  auto stream = iter_items(*archive, keep, false, true);
  // Items are read ahead: by the time the first is handed out, the chunks
  // of the following kept ones are announced too, in stream order.
  ASSERT_EQ(stream->next()->path(), "f1");
  // The list has c1 twice because f1 and f2 both use it: announcements are made per use and are
  // not deduplicated. c3 appears once, for f2, since the filtered-out item must not announce its
  // own chunks.
  EXPECT_EQ(repo_->preloaded, (std::vector<std::string>{c1.id, c2.id, c3.id, c1.id}));
  const std::vector<Item> rest = drain(*stream);
  EXPECT_EQ(paths(rest), (std::vector<std::string>{"d", "f2"}));
  // Handing out items that were already read ahead must not announce their chunks a second time.
  EXPECT_EQ(repo_->preloaded, (std::vector<std::string>{c1.id, c2.id, c3.id, c1.id}));
}

// Every item has exactly one chunk, so the length of the preloaded list equals the number of items
// read ahead so far.
TEST_F(DownloadPipelineTest, ReadingAheadIsBoundedAndHoldsBackErrorsUntilTheirPlace) {
  const ChunkListEntry c = store("content");
  msgpack::Packer packer;
  for (int i = 0; i < 1000; ++i) packer.pack(msgpack::Value(file_item("f" + std::to_string(i), {c}).as_dict()));
  // A good stream chunk followed by a missing one.
  std::vector<std::string> ids = store_pieces({packer.data()});
  ids.push_back(std::string(32, '\x05'));
  DownloadPipeline pipeline(*repo_, *key_);
  auto stream = pipeline.unpack_many(ids, {}, false, true);
  ASSERT_EQ(stream->next()->path(), "f0");
  EXPECT_GT(repo_->preloaded.size(), 1u);
  // All 1000 records sit in the first stream chunk, so this limit has to come from the read-ahead
  // itself, not from running out of decoded data.
  EXPECT_LT(repo_->preloaded.size(), 1000u);
  for (int i = 1; i < 1000; ++i) ASSERT_EQ(stream->next()->path(), "f" + std::to_string(i));
  EXPECT_EQ(repo_->preloaded.size(), 1000u);
  // The missing chunk may be met while reading ahead, yet the failure must surface only after all
  // 1000 good items have been handed out.
  EXPECT_THROW(stream->next(), RepositoryObjectNotFound);
}

TEST_F(DownloadPipelineTest, ReadAheadHandsBackDataInOrderWithErrorsAtTheirPlace) {
  // Contents of several sizes (small ones are opened by the owner, large
  // ones on the workers), damaged objects of both kinds and a missing one
  // among them, taken with and without worker threads.
  std::vector<std::string> contents;
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    // Sizes cycle from 100 bytes (i % 9 == 0) to 160100 bytes (i % 9 == 8), so small and large
    // objects alternate and may finish opening out of order. The seed i makes each content
    // different.
    contents.push_back(random_bytes(100 + 20000 * static_cast<std::size_t>(i % 9), static_cast<unsigned>(i)));
    ids.push_back(store(contents.back()).id);
  }
  std::set<std::string> damaged;
  for (const std::string& content : {std::string("damaged"), random_bytes(200000, 99)}) {
    const std::string id = key_->id_hash(content);
    std::string env = key_->encrypt(content);
    // Flipping one bit in the middle of the envelope leaves the object findable under its right id
    // but impossible to open.
    env[env.size() / 2] = static_cast<char>(env[env.size() / 2] ^ 0x10);
    repo_->put(id, env);
    damaged.insert(id);
  }
  const std::string missing(32, '\x09');
  // Ids and contents are inserted at the same index to stay parallel, and in rising order so that
  // the entries end up at exactly 10, 20 and 30. The empty contents are placeholders that are
  // never compared, since those takes throw. The set is sorted by id, so which damaged object
  // comes first does not depend on its size.
  ids.insert(ids.begin() + 10, *damaged.begin());
  contents.insert(contents.begin() + 10, "");
  ids.insert(ids.begin() + 20, *damaged.rbegin());
  contents.insert(contents.begin() + 20, "");
  ids.insert(ids.begin() + 30, missing);
  contents.insert(contents.begin() + 30, "");
  for (std::size_t threads : {0u, 1u, 3u}) {
    SCOPED_TRACE(threads);
    ReadAhead ra(*repo_, *key_, threads);
    // Announced in pieces, as an item stream does.
    for (std::size_t i = 0; i < ids.size(); i += 7) {
      ra.announce(std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                           ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + 7))));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (damaged.contains(ids[i])) {
        EXPECT_THROW(ra.take(ids[i]), IntegrityError);
      } else if (ids[i] == missing) {
        EXPECT_THROW(ra.take(ids[i]), RepositoryObjectNotFound);
      } else {
        ASSERT_EQ(ra.take(ids[i]), contents[i]) << i;
      }
    }
    // Takes that threw count as consumed as well; otherwise three entries would remain here.
    EXPECT_EQ(ra.outstanding(), 0u);
  }
}

// A take for an id that was not announced must neither consume nor reorder the announced entries,
// so a and b still follow normally.
TEST_F(DownloadPipelineTest, ReadAheadServesAStrayRequestDirectly) {
  const std::string a = store("alpha").id, b = store("beta").id, c = store("gamma").id;
  ReadAhead ra(*repo_, *key_, 1);
  ra.announce({a, b});
  EXPECT_EQ(ra.take(c), "gamma");  // never announced
  EXPECT_EQ(ra.take(a), "alpha");
  EXPECT_EQ(ra.take(b), "beta");
  EXPECT_EQ(ra.outstanding(), 0u);
}

TEST_F(DownloadPipelineTest, ReadAheadRunsOfOneObjectAreOwnCopiesAndKeepThePreloadContract) {
  // Runs of a large object (opened on a worker), of a small one, of a
  // damaged one and of a missing one, broken up and resumed.
  const std::string big = random_bytes(300000, 7);
  const std::string a = store(big).id, s = store("small").id;
  std::string env = key_->encrypt("damaged run");
  env[env.size() / 2] = static_cast<char>(env[env.size() / 2] ^ 0x10);
  const std::string d = key_->id_hash("damaged run");
  repo_->put(d, env);
  const std::string missing(32, '\x0b');
  // Fifteen entries. The first announcement ends after index 7, which cuts the run of three d in
  // two, so a run must also work when its members arrive in separate announcements.
  const std::vector<std::string> ids{a, a, a, s, s, a, d, d, d, a, missing, missing, s, a, a};
  for (std::size_t threads : {0u, 1u, 3u}) {
    SCOPED_TRACE(threads);
    // The fixture's log outlives each ReadAhead, so it is emptied to make the comparison below
    // cover one thread count only.
    repo_->fetched_preloaded.clear();
    ReadAhead ra(*repo_, *key_, threads);
    ra.announce(std::vector<std::string>(ids.begin(), ids.begin() + 8));
    ra.announce(std::vector<std::string>(ids.begin() + 8, ids.end()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(i);
      if (ids[i] == d) {
        // Every repeat of a failing object has to throw again, not just the first one in the run.
        EXPECT_THROW(ra.take(ids[i]), IntegrityError);
      } else if (ids[i] == missing) {
        EXPECT_THROW(ra.take(ids[i]), RepositoryObjectNotFound);
      } else {
        std::string plain = ra.take(ids[i]);
        ASSERT_EQ(plain, ids[i] == a ? big : std::string("small"));
        // The caller owns what it took: changing it changes no later take.
        plain.assign(3, 'x');
      }
    }
    EXPECT_EQ(ra.outstanding(), 0u);
    // Each announced entry is fetched exactly once and in order, repeats and failures included.
    // Reusing an opened object within a run must therefore not skip the matching fetch.
    EXPECT_EQ(repo_->fetched_preloaded, ids);
  }
}

TEST_F(DownloadPipelineTest, PartialExtractionPreloadsAnUnselectedMastersChunksOnceForItsSlaves) {
  const ChunkListEntry m = store("master content"), o = store("other"), q = store("third");
  Item slave1 = file_item("sel/slave1");
  // The slaves carry no chunks of their own; the source path is the only link to the master that
  // has them.
  slave1.set_source("unsel/master");
  slave1.set_hardlink_master(false);
  Item slave2 = slave1;
  slave2.set_path("sel/slave2");
  Item own_master = file_item("sel/own", {q});
  Item own_slave = file_item("sel/own-link");
  own_slave.set_source("sel/own");
  own_slave.set_hardlink_master(false);
  // A symlink also keeps its target in source. This one deliberately names the same path as the
  // hardlinks, so treating any item with a source as a slave would announce the master's chunks
  // wrongly.
  Item symlink = typed_item("sel/link", S_IFLNK | 0777);
  symlink.set_source("unsel/master");
  auto archive = write_archive("a", {file_item("unsel/master", {m}), file_item("unsel/plain", {o}), slave1, slave2,
                                     typed_item("sel", S_IFDIR | 0755), symlink, own_master, own_slave});
  // The filter fills this map while iter_items reads it, so both must share the same object. It
  // works because a master precedes its slaves in the stream.
  HardlinkMasters masters;
  // The extraction's peek: unselected masters keep their chunks reachable.
  auto filter = [&](const Item& i) {
    const bool selected = i.path().starts_with("sel");
    // unsel/plain passes this test too, as nothing in the item tells whether a slave will follow.
    // Being in the map is thus no reason to preload: its chunk o must stay unannounced.
    if (!selected && hardlinkable(i.mode()) && i.is_hardlink_master() && !i.contains("source")) {
      masters[i.path()] = HardlinkMaster{i.get_chunks({}), std::nullopt};
    }
    return selected;
  };
  // Partial extraction without a masters map is refused by the call itself, before any item is
  // requested.
  EXPECT_THROW(iter_items(*archive, filter, true, true, nullptr), std::invalid_argument);
  const std::vector<Item> got = drain(*iter_items(*archive, filter, true, true, &masters));
  EXPECT_EQ(paths(got), (std::vector<std::string>{"sel/slave1", "sel/slave2", "sel", "sel/link", "sel/own",
                                                  "sel/own-link"}));
  // The master's chunks once (for the first slave), the selected master's
  // own; nothing for the second slave, the directory, the symlink or a
  // slave whose master was already announced.
  EXPECT_EQ(repo_->preloaded, (std::vector<std::string>{m.id, q.id}));
  // Checked before the lookup because operator[] would insert an empty entry. The chunks must
  // still be there after preloading.
  ASSERT_TRUE(masters.contains("unsel/master"));
  EXPECT_EQ(masters["unsel/master"].chunks, ChunkList{m});
  EXPECT_TRUE(masters.contains("unsel/plain"));
}

TEST_F(DownloadPipelineTest, FetchManyAndOpenItemReturnContentInOrder) {
  const std::string a = random_bytes(1000, 1), b = random_bytes(10, 2), c = random_bytes(3000, 3);
  Item item = file_item("f", {store(a), store(b), store(c)});
  DownloadPipeline pipeline(*repo_, *key_);
  auto s = pipeline.fetch_many(chunk_ids(item.chunks()), false);
  EXPECT_EQ(*s->next(), a);
  EXPECT_EQ(*s->next(), b);
  EXPECT_EQ(*s->next(), c);
  EXPECT_FALSE(s->next().has_value());

  std::string pieces;
  auto reader = open_item(pipeline, item, [&](std::string_view p) { pieces += p; });
  // The blocks are 1000, 10 and 3000 bytes. The reads take all of a plus 5 bytes of b, then 2
  // bytes inside b, then the remaining 3 of b with all of c, which is 3003 bytes although 100000
  // were asked for.
  EXPECT_EQ(reader->read(1005), a + b.substr(0, 5));
  EXPECT_EQ(reader->read(2), b.substr(5, 2));
  EXPECT_EQ(reader->read(100000), b.substr(7) + c);
  EXPECT_EQ(reader->read(10), "");
  // Joined together, the pieces passed to the callback give the whole content once, however the
  // reads were sized.
  EXPECT_EQ(pieces, a + b + c);

  // An item without chunks reads as empty at once, with no error.
  EXPECT_EQ(open_item(pipeline, file_item("empty"))->read(10), "");
}

TEST(ChunkIteratorFileWrapper, ReadsExactlyAcrossBlockBorders) {
  struct Case {
    std::vector<std::string> blocks;
    std::vector<std::size_t> reads;
    std::vector<std::string> expected;
  };
  // In the first case the second read joins "c" and "d" across an empty block, so an empty block
  // must not be taken for the end of data. A read of 0 returns nothing and consumes nothing, and a
  // read past the end returns what is left.
  const std::vector<Case> cases = {
      {{"abc", "", "de", "f"}, {2, 2, 2, 2}, {"ab", "cd", "ef", ""}},
      {{}, {5}, {""}},
      {{"", ""}, {1, 1}, {"", ""}},
      {{"abcdef"}, {0, 6, 1}, {"", "abcdef", ""}},
      {{"a", "b", "c"}, {10}, {"abc"}},
  };
  for (const Case& c : cases) {
    std::size_t next = 0;
    // The source keeps returning nullopt once its blocks are used up, so reads after the end get
    // the same answer each time.
    ChunkIteratorFileWrapper w([&]() -> std::optional<std::string> {
      if (next == c.blocks.size()) return std::nullopt;
      return c.blocks[next++];
    });
    for (std::size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(w.read(c.reads[i]), c.expected[i]) << i;
  }
}

}  // namespace
}  // namespace vorn
