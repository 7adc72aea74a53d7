// vorn check: the archive consistency check and repair.
//
// The damage scenarios work on real repositories made by `vorn create`:
// the test opens the repository in this process to do the damage (delete,
// replace or add objects, or cut segment files), then runs `vorn check`
// without and with --repair as a user would, checks again, and extracts
// every archive that is left, comparing it with the files it was made from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "archive/checker.h"
#include "archive/robust_unpacker.h"
#include "crypto/key.h"
#include "helpers/manifest.h"
#include "helpers/msgpack.h"
#include "helpers/parseformat/location.h"
#include "helpers/shellwords.h"
#include "helpers/text.h"
#include "item.h"
#include "logger.h"
#include "repository/repository.h"
#include "support/cli_fixture.h"
#include "support/env.h"
#include "support/files.h"
#include "support/repo_fixture.h"
#include "support/shell.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using msgpack::Value;
using test::RunResult;
using test::file_item;
using test::random_bytes;
using test::read_file;
using test::sh;
using test::write_file;

// ---------------------------------------------------------------------------
// Finding items in damaged streams
// ---------------------------------------------------------------------------

std::string packed_key(const std::string& k) { return msgpack::packb(Value(k)); }

// Each case hands valid_msgpacked_dict raw bytes and asks whether they begin like a map whose
// first key is in `keys`. Just the header and first key decide: the first case announces two pairs
// (0x82) but carries one, and still counts as valid. A data string that ends inside the header or
// key must give false.
TEST(ValidMsgpackedDict, RecognisesTheStartOfAnItemMap) {
  const std::vector<std::string> keys = {packed_key("path"), packed_key("mtime")};
  const std::string path_key = packed_key("path");
  struct Case {
    const char* what;
    std::string data;
    bool valid;
  };
  // Strings with a zero byte inside are built with an explicit length, because the const char*
  // constructor would stop at the zero: "\xde\x00\x02" would shrink to one byte and the map16 case
  // would no longer test a map16 header. A new case with embedded zeros needs the same, with its
  // length counted by hand.
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"fixmap, first key path", "\x82" + path_key + "\xa1x", true},
      {"fixmap, first key mtime", "\x81" + packed_key("mtime") + "\x00", true},
      {"map16 header", std::string("\xde\x00\x02", 3) + path_key, true},
      {"map32 header is not taken", std::string("\xdf\x00\x00\x00\x02", 5) + path_key, false},
      {"first key is another key", "\x81" + packed_key("user") + "\xa1x", false},
      {"first key is not a string", "\x81\x01\x02", false},
      {"header without key byte", "\x81", false},
      {"map16 header cut short", std::string("\xde\x00", 2), false},
      {"key cut short", "\x81\xa4pa", false},
      {"array, not a map", "\x92" + path_key, false},
      {"raw8 key header", std::string("\x81\xd9\x04path", 7), false},
  };
  // Keys are compared in their packed form, not decoded. "path" packed with the short header 0xa4
  // is listed, so the same word behind 0xd9 0x04 is refused here and accepted below, where the
  // list holds that spelling.
  for (const Case& c : cases) EXPECT_EQ(valid_msgpacked_dict(c.data, keys), c.valid) << c.what;
  // A raw8 header followed by the bytes of a listed (raw8-packed) key.
  EXPECT_TRUE(valid_msgpacked_dict(std::string("\x81\xd9\x04path", 7), {std::string("\xd9\x04path", 6)}));
}

class RobustUnpackerTest : public ::testing::Test {
 protected:
  // Packs a two-pair map with a one-digit mtime. For a one-letter path that is 15 bytes: 1 for the
  // map header, 5 and 2 for "path" and its value, 6 and 1 for "mtime" and its value. The tests
  // below cut records at fixed offsets, so a change of layout here moves those cuts.
  static std::string item(const std::string& path) {
    msgpack::Map m;
    m.set(Value("path"), Value(path));
    m.set(Value("mtime"), Value(1));
    return msgpack::packb(Value(std::move(m)));
  }
  static RobustUnpacker make() {
    // The two arguments act at different stages of resynchronising: the packed keys mark the
    // places where a record may start, and the predicate judges the decoded value. "mtime" is a
    // listed key but the predicate insists on "path", so a map can pass the first test and fail
    // the second.
    return RobustUnpacker([](const Value& v) { return v.is_map() && v.as_map().contains("path"); },
                          {packed_key("path"), packed_key("mtime")});
  }
  // Takes records until next() has no complete one left, so it can be called after each feed and
  // leaves a partial record waiting. Maps are reduced to their path and other values to their text
  // form, which turns the integer 7 into "7".
  static std::vector<std::string> drain(RobustUnpacker& u) {
    std::vector<std::string> out;
    while (auto r = u.next()) {
      const Value& v = r->value;
      out.push_back(v.is_map() ? v.at("path").as_bytes() : v.repr());
    }
    return out;
  }
};

TEST_F(RobustUnpackerTest, NormalModePassesRecordsThroughAcrossFeeds) {
  RobustUnpacker u = make();
  // The bare integer 7 fails the predicate given in make(), yet is expected in the output: outside
  // a resync, records are passed on unjudged. The checker can therefore meet values that are not
  // items.
  const std::string data = item("a") + item("b") + msgpack::packb(Value(7)) + item("c");
  // Five bytes end inside the first record's first key, so nothing can be returned yet. The
  // unpacker must hold on to them, or the second feed would begin in the middle of a record.
  u.feed(data.substr(0, 5));
  EXPECT_TRUE(drain(u).empty());
  u.feed(data.substr(5));
  EXPECT_EQ(drain(u), (std::vector<std::string>{"a", "b", "7", "c"}));
}

TEST_F(RobustUnpackerTest, ResyncSkipsGarbageAndPartialRecords) {
  struct Case {
    const char* what;
    std::vector<std::string> feeds;
    std::vector<std::string> expected;
  };
  // The longer path makes b.substr(3) a realistic tail: it starts in the middle of the key "path"
  // and still contains the packed key "mtime". With no map header directly before that key, it
  // must not be taken for a start.
  const std::string b = item("bbbb"), c = item("c");
  // The false starts fail at different points. 0xc1 is a byte msgpack never uses, so decoding
  // breaks there; the map with just mtime decodes but is refused by the predicate; 0xdb 0x7fffffff
  // announces a string of 2,147,483,647 bytes, and waiting for it would swallow the good records
  // behind it.
  const std::vector<Case> cases = {
      {"tail of a record before the next one", {b.substr(3) + c + item("d")}, {"c", "d"}},
      {"garbage that looks like a map start", {std::string("\x81\xa4path\xc1", 7) + c}, {"c"}},
      {"a map without path is not taken", {msgpack::packb(Value(msgpack::Map{{Value("mtime"), Value(1)}})) + c}, {"c"}},
      {"a record split over feeds after garbage", {"zz" + c.substr(0, 4), c.substr(4) + item("e")}, {"c", "e"}},
      {"only garbage", {"\x01\x02\x03\x81", "\xa4pa"}, {}},
      {"a false start that claims a huge string", {std::string("\x81\xa4path\xdb\x7f\xff\xff\xff", 11) + c, item("d")},
       {"c", "d"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    RobustUnpacker u = make();
    // This record is complete but is never drained before resync(). No expected list contains
    // "first", so a resync that kept old bytes would show up in every case.
    u.feed(item("first"));
    u.resync();  // drops what was buffered
    // Results are gathered over all feeds of a case, so the test fixes which records come out and
    // in which order, but not after which feed. That matters for the huge string, where the
    // unpacker may need more input before it can give up a false start.
    std::vector<std::string> got;
    for (const std::string& f : tc.feeds) {
      u.feed(f);
      for (const std::string& p : drain(u)) got.push_back(p);
    }
    EXPECT_EQ(got, tc.expected);
  }
}

TEST_F(RobustUnpackerTest, GarbledDataInNormalModeThrowsAndResyncRecovers) {
  RobustUnpacker u = make();
  u.feed(item("a") + "\xc1");
  EXPECT_EQ(u.next()->value.at("path").as_bytes(), "a");
  // The good record before the bad byte has already been delivered; the error appears when the bad
  // byte itself is reached. In normal mode garbage is an error for the caller to handle, and
  // skipping starts only after an explicit resync().
  EXPECT_THROW(u.next(), msgpack::UnpackException);
  u.resync();
  u.feed("\xc1\xc1" + item("b"));
  EXPECT_EQ(drain(u), std::vector<std::string>{"b"});
  // Finding one acceptable record ends the resync by itself. From then on, records are again
  // passed through without the predicate, and garbage would throw again.
  EXPECT_FALSE(u.resyncing());
}

// ---------------------------------------------------------------------------
// File chunk lists: replacement, healing and their messages
// ---------------------------------------------------------------------------

class ChunkListCheck : public test::RepoFixture {
 protected:
  // With no archive named, all archives are checked. The result is true when the repository is
  // clean or was repaired, and false when problems were found and left in place; whether problems
  // were seen at all is asked separately through error_found(). Both error_found() and chunks() on
  // checker_ describe the latest run.
  bool run_check(bool repair, std::optional<std::string> archive = std::nullopt) {
    ArchiveCheckOptions o;
    o.repair = repair;
    o.archive = archive;
    return checker_.check(*repo_, Location::from_path(repo_path_), o);
  }
  // Loads the manifest again from the repository rather than using the fixture's copy, since a
  // repair gives a changed archive a new id that the old copy would not know. It expects an
  // archive with exactly one item, and at(0) throws if there is none.
  Item stored_item(const std::string& archive) {
    auto [manifest, key] = Manifest::load(KeyRepository{repo_.get(), Location::from_path(repo_path_)},
                                          Manifest::NO_OPERATION_CHECK, key_);
    Archive a(*repo_, *key_, manifest, archive, nullptr, false);
    auto stream = iter_items(a);
    std::vector<Item> items = drain(*stream);
    EXPECT_EQ(items.size(), 1u);
    return items.at(0);
  }
  ArchiveChecker checker_;
};

// Every case becomes an archive of its own holding one file "f", and all of them are checked
// together: once without repair, which must report and change nothing, once with repair, and once
// more to see that the result is accepted. Chunks are then compared by id against the letters in
// the table.
TEST_F(ChunkListCheck, ReplacementAndHealingOfFileChunks) {
  struct Case {
    std::string name;
    // Chunk lists by letter: A and B are data chunks, Z is the all-zero
    // chunk of A's size, z the same of B's size.
    std::string chunks;
    // The chunk list the file had before it was damaged. It is set only for files that already
    // hold replacements, or, in "invalid-healthy", to a list of the wrong length: one chunk
    // against the file's two.
    std::optional<std::string> healthy;
    std::string deleted;  // letters deleted from the repository
    // Difference between the size recorded in the item and the sum of its chunks; without a value
    // no size is set here. The "size" case records 3011 for chunks of 1005 and 2005 bytes, which
    // add up to 3010.
    std::optional<std::int64_t> size_delta;
    std::vector<std::string> found;  // checked without repair (with %A, %B, %a, %b)
    std::string after_chunks;
    std::optional<std::string> after_healthy;
  };
  // Read "ZB" with healthy "AB" as a file whose first chunk was lost and replaced by zeros. If A
  // is absent the file stays as it is; if Z is absent too, Z must be made again; if A is back, the
  // list returns to "AB" and the healthy list goes. "new-missing" is the step before: losing B
  // turns "AB" into "Az" and keeps "AB" as the healthy list.
  const std::vector<Case> cases = {
      {"new-missing", "AB", std::nullopt, "B", std::nullopt,
       {"E: new-missing: f: New missing file chunk detected (Byte %a-%ab, Chunk %B). Would replace it with all-zero "
        "chunk with --repair."},
       "Az", "AB"},
      {"still-missing", "ZB", "AB", "A", std::nullopt,
       {"I: still-missing: f: Previously missing file chunk is still missing (Byte 0-%a, Chunk %A). It has an "
        "all-zero replacement chunk already."},
       "ZB", "AB"},
      {"replacement-missing", "ZB", "AB", "AZ", std::nullopt,
       {"W: replacement-missing: f: Missing all-zero replacement chunk detected (Byte 0-%a, Chunk %A). Would "
        "generate new replacement chunk with --repair."},
       "ZB", "AB"},
      {"healed", "ZB", "AB", "", std::nullopt,
       {"I: healed: f: Missing file chunk would be healed with --repair! (Byte 0-%a, Chunk %A)",
        "I: healed: f: Would completely heal damaged file with --repair!"},
       "AB", std::nullopt},
      {"invalid-healthy", "AB", "A", "", std::nullopt,
       {"W: invalid-healthy: f: Invalid chunks_healthy metadata would be removed with --repair!"}, "AB",
       std::nullopt},
      {"size", "AB", std::nullopt, "", 1, {"W: size: f: size inconsistency detected: size %s1, chunks size %s"},
       "AB", std::nullopt},
  };
  struct Chunks {
    ChunkListEntry A, B, Z, z;
  };
  std::vector<Chunks> made;
  // Any letter other than A, B and Z yields z, so a typing error in the table would silently
  // select the zero chunk of B's size.
  auto entry = [](const Chunks& c, char l) { return l == 'A' ? c.A : l == 'B' ? c.B : l == 'Z' ? c.Z : c.z; };
  auto list_of = [&entry](const Chunks& c, const std::string& letters) {
    ChunkList out;
    for (char l : letters) out.push_back(entry(c, l));
    return out;
  };
  auto ids_of = [](const ChunkList& l) {
    std::vector<std::string> out;
    for (const auto& e : l) out.push_back(bin_to_hex(e.id));
    return out;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Sizes differ per case, so that no two cases share a chunk.
    Chunks k;
    // For case i, A has 1000 + i bytes and B has 2000 + i. In "new-missing" (i = 0) the lost chunk
    // B therefore covers bytes 1000 to 3000, which is what %a and %ab stand for in its message.
    k.A = store(random_bytes(1000 + i, 10 + static_cast<unsigned>(i)));
    k.B = store(random_bytes(2000 + i, 20 + static_cast<unsigned>(i)));
    // The content of a zero chunk depends on nothing but its length, so two files with equally
    // long A chunks would share one Z. Deleting Z for "replacement-missing" would then damage the
    // other archives as well, and a replacement still used elsewhere could not be expected to
    // disappear after healing.
    k.Z = store(std::string(k.A.size, '\0'));
    // This replacement is not stored: its id is computed from the same zeros the repair will use.
    // That lets the table name the chunk in advance, and the contains() checks at the end show
    // that the repair really created it.
    k.z = ChunkListEntry{key_->id_hash(std::string(k.B.size, '\0')), k.B.size, 0};
    made.push_back(k);
    Item item = file_item("f", list_of(k, c.chunks));
    if (c.healthy) item.set_chunks_healthy(list_of(k, *c.healthy));
    if (c.size_delta) item.set_size(static_cast<std::int64_t>(k.A.size + k.B.size) + *c.size_delta);
    write_archive(c.name, {item});
  }
  // Objects are removed only after all archives have been written, so writing one archive cannot
  // bring back a chunk that was just deleted for another.
  for (std::size_t i = 0; i < cases.size(); ++i)
    for (char l : cases[i].deleted) repo_->delete_(entry(made[i], l).id);
  repo_->commit(false, false);

  ASSERT_FALSE(run_check(false));
  EXPECT_TRUE(checker_.error_found());
  const std::string log = new_log();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Chunks& k = made[i];
    for (std::string text : cases[i].found) {
      text = text.substr(3);  // the level letter documents the log level only
      // The order matters because replacement is plain text search. %ab has to go before %a and
      // %s1 before %s: with %s first, the size case would turn "%s1" into "30101" instead of 3011.
      // The inner loop ends because the inserted numbers and hex digits contain no percent sign.
      const std::vector<std::pair<std::string, std::string>> subst = {
          {"%ab", std::to_string(k.A.size + k.B.size)}, {"%s1", std::to_string(k.A.size + k.B.size + 1)},
          {"%s", std::to_string(k.A.size + k.B.size)},  {"%A", bin_to_hex(k.A.id)},
          {"%B", bin_to_hex(k.B.id)},                   {"%a", std::to_string(k.A.size)}};
      for (const auto& [from, to] : subst)
        for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
      EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    }
  }
  // Nothing was written: every archive reads as before.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Item item = stored_item(cases[i].name);
    EXPECT_EQ(ids_of(item.chunks()), ids_of(list_of(made[i], cases[i].chunks))) << cases[i].name;
  }

  // With repair the result is true although the same problems are met again, since each of them
  // could be dealt with. The log texts below differ from the first run's: they report what was
  // done, not what would be done.
  ASSERT_TRUE(run_check(true));
  const std::string repair_log = new_log();
  EXPECT_NE(repair_log.find("new-missing: f: New missing file chunk detected"), std::string::npos);
  EXPECT_NE(repair_log.find("Replacing with all-zero chunk."), std::string::npos);
  EXPECT_NE(repair_log.find("healed: f: Healed previously missing file chunk! (Byte 0-"), std::string::npos);
  EXPECT_NE(repair_log.find("healed: f: Completely healed previously damaged file!"), std::string::npos);
  EXPECT_NE(repair_log.find("Generating new replacement chunk."), std::string::npos);
  EXPECT_NE(repair_log.find("invalid-healthy: f: Invalid chunks_healthy metadata removed!"), std::string::npos);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Item item = stored_item(cases[i].name);
    // chunks() is what extraction reads, with zeros where data is lost, while chunks_healthy()
    // remembers the real ids. Both are checked, because without the second list a later repair
    // could not tell which chunk to put back.
    EXPECT_EQ(ids_of(item.chunks()), ids_of(list_of(made[i], cases[i].after_chunks)));
    EXPECT_EQ(item.contains("chunks_healthy"), cases[i].after_healthy.has_value());
    if (cases[i].after_healthy) {
      EXPECT_EQ(ids_of(item.chunks_healthy()), ids_of(list_of(made[i], *cases[i].after_healthy)));
    }
    // Every chunk the item now names is stored, replacements included.
    for (const ChunkListEntry& e : item.chunks()) EXPECT_TRUE(repo_->contains(e.id)) << bin_to_hex(e.id);
  }
  // The replacement that healing made unnecessary is gone; the data chunk
  // that healed it stays.
  EXPECT_FALSE(repo_->contains(made[3].Z.id));
  // Index 3 is the "healed" case by its position in the table, so inserting or moving a case above
  // it means changing both uses of this index.
  EXPECT_TRUE(repo_->contains(made[3].A.id));

  // Three archives still hold zero replacements at this point, and the check nevertheless counts
  // no error. A missing chunk that already has its replacement in place is mentioned in the log,
  // but is a known state and not a new problem.
  ASSERT_TRUE(run_check(false));
  EXPECT_FALSE(checker_.error_found()) << new_log();
}

TEST_F(ChunkListCheck, UnchangedArchivesKeepTheirIdsAndOrphansNeedAFullCheck) {
  write_archive("one", {file_item("a", {store("data a")}), file_item("b", {store("data b")})});
  write_archive("two", {file_item("c", {store("data c")})});
  // The ids are copied as strings before any check runs, as later lines compare them with a
  // freshly loaded manifest. An archive the repair had no reason to change must not be rewritten,
  // and an unchanged id proves that, since the id is derived from the content.
  const std::string one = manifest_->archives().at("one").id, two = manifest_->archives().at("two").id;
  const std::string orphan = store("nobody refers to this").id;
  repo_->commit(false, false);

  // A check of one archive leaves the orphan alone even when repairing.
  ASSERT_TRUE(run_check(true, "one"));
  // An object counts as orphaned when nothing refers to it. After looking at archive "one" alone,
  // the chunks of "two" would seem just as unreferenced as the real orphan, so deleting at that
  // point would destroy good data.
  EXPECT_NE(new_log().find("Orphaned objects check skipped (needs all archives checked)."), std::string::npos);
  EXPECT_TRUE(repo_->contains(orphan));

  ASSERT_FALSE(run_check(false));
  EXPECT_NE(new_log().find("1 orphaned objects found!"), std::string::npos);
  ASSERT_TRUE(run_check(true));
  EXPECT_NE(new_log().find("Deleting 1 orphaned and 0 superseded objects..."), std::string::npos);
  EXPECT_FALSE(repo_->contains(orphan));
  auto [manifest, key] = Manifest::load(KeyRepository{repo_.get(), Location::from_path(repo_path_)},
                                        Manifest::NO_OPERATION_CHECK, key_);
  EXPECT_EQ(manifest.archives().at("one").id, one);
  EXPECT_EQ(manifest.archives().at("two").id, two);
  // Every object is referenced once per reference found.
  ChunkIndex table = checker_.chunks();
  // The counts belong to the last of three runs with the same checker. They are 1 and not 3, so
  // each run has to start counting from nothing. The archive object is counted through the
  // manifest entry, and "data a" through its file.
  EXPECT_EQ(table.get(one).refcount, 1u);
  EXPECT_EQ(table.get(key_->id_hash("data a")).refcount, 1u);
}

// ---------------------------------------------------------------------------
// End to end
// ---------------------------------------------------------------------------

const char* const PASSPHRASE = "check-pass";

// One item of an archive's item stream and where its bytes lie in the
// concatenated stream.
struct StreamItem {
  std::string path;
  // Half-open range: `end` is the offset of the first byte after the item, and so equals the next
  // item's `start`.
  std::size_t start, end;
};

// The repository opened in this process for inspecting and damaging it.
// Changes are made durable by commit(); anything else is rolled back.
class Inside {
 public:
  Inside(const std::string& path, const std::string& home)
      : env_({{"VORN_BASE_DIR", home},
              {"VORN_PASSPHRASE", PASSPHRASE},
              {"VORN_CACHE_DIR", std::nullopt},
              {"VORN_KEYS_DIR", std::nullopt},
              {"VORN_SECURITY_DIR", std::nullopt},
              {"VORN_CONFIG_DIR", std::nullopt}}),
        repo(path, false, true) {
    repo.enter();
    // One id is enough here: it tells whether the repository holds anything at all, and gives
    // key_factory an object to recognise the key type from when the manifest is gone. `key` and
    // `manifest` stay null for an empty repository.
    const std::vector<std::string> ids = repo.list(1);
    const KeyRepository where{&repo, Location::from_path(path)};
    if (ids.empty()) return;
    try {
      key = std::shared_ptr<KeyBase>(key_factory(where, repo.get(repo.contains(MANIFEST_ID) ? MANIFEST_ID : ids.at(0))));
    } catch (const UnsupportedPayloadError&) {
      return;  // damaged beyond use: only the repository itself is available
    }
    // After this, `key` may be set while `manifest` is still null, namely when the manifest object
    // has been deleted. archive_id() and the functions that look up an archive by name use the
    // manifest without testing it, so they need a repository that still has one.
    if (repo.contains(MANIFEST_ID))
      manifest = std::make_unique<Manifest>(Manifest::load(where, Manifest::NO_OPERATION_CHECK, key).first);
  }
  ~Inside() { repo.leave(nullptr); }

  std::string archive_id(const std::string& name) const { return manifest->archives().at(name).id; }
  // The returned map is a separate copy and still contains the "tam" entry. A caller that changes
  // anything has to erase that entry and authenticate the map again, or the archive would be
  // refused for a wrong TAM instead of for the damage the test meant to do.
  msgpack::Map metadata(const std::string& id) {
    return msgpack::unpackb(key->decrypt(id, repo.get(id)), msgpack::limited_unpack_options("archive")).as_map();
  }
  std::vector<std::string> stream_ids(const std::string& name) {
    return ArchiveItem(metadata(archive_id(name))).items();
  }
  // The items of an archive with their byte ranges; `bounds` receives the
  // stream offset at which each item-stream chunk starts.
  std::vector<StreamItem> stream_items(const std::string& name, std::vector<std::size_t>* bounds = nullptr) {
    // The chunks are joined before decoding because chunk borders pay no regard to items: one item
    // may begin in one chunk and end in the next. With chunks of 100 and 80 bytes, `bounds`
    // receives 0 and 100.
    std::string stream;
    for (const std::string& id : stream_ids(name)) {
      if (bounds) bounds->push_back(stream.size());
      stream += key->decrypt(id, repo.get(id));
    }
    std::vector<StreamItem> out;
    std::size_t pos = 0;
    while (pos < stream.size()) {
      std::size_t used = 0;
      // unpack_prefix decodes one value from the front and reports its length in `used`, which
      // moves `pos` to the next item. This works only on an undamaged stream, so call it before
      // the damage is done.
      const Value v = msgpack::unpack_prefix(std::string_view(stream).substr(pos), used);
      out.push_back(StreamItem{v.at("path").as_bytes(), pos, pos + used});
      pos += used;
    }
    return out;
  }
  std::vector<Item> items(const std::string& archive) {
    std::string stream;
    for (const std::string& id : stream_ids(archive)) stream += key->decrypt(id, repo.get(id));
    std::vector<Item> out;
    std::size_t pos = 0;
    while (pos < stream.size()) {
      std::size_t used = 0;
      out.emplace_back(msgpack::unpack_prefix(std::string_view(stream).substr(pos), used).as_map());
      pos += used;
    }
    return out;
  }
  Item item(const std::string& archive, const std::string& path) {
    std::string stream;
    for (const std::string& id : stream_ids(archive)) stream += key->decrypt(id, repo.get(id));
    std::size_t pos = 0;
    while (pos < stream.size()) {
      std::size_t used = 0;
      const Value v = msgpack::unpack_prefix(std::string_view(stream).substr(pos), used);
      pos += used;
      if (v.at("path").as_bytes() == path) return Item(v.as_map());
    }
    // A wrong path stops the test here, instead of letting it go on with an empty item and damage
    // nothing.
    throw std::runtime_error("no item " + path);
  }
  // Stores `plain` as a new object; returns its id.
  std::string put_plain(const std::string& plain) {
    // The id is computed from the plain bytes, so changed metadata lands under a new id and leaves
    // the old object in place. Whoever replaces an object must delete the old one and point the
    // manifest at the new id.
    const std::string id = key->id_hash(plain);
    repo.put(id, key->encrypt(plain));
    return id;
  }
  void commit() { repo.commit(false, false); }

 private:
  // Members are constructed in the order they are declared, so the environment is set before
  // `repo` is opened and before the key needs its passphrase. In the other direction, manifest and
  // key go first, then the repository, and the environment last. Moving this line below `repo`
  // would break both.
  test::ScopedEnv env_;

 public:
  Repository repo;
  std::shared_ptr<KeyBase> key;
  std::unique_ptr<Manifest> manifest;
};

class CheckTest : public test::CliFixture {
 public:
  // The "modern" setting belongs to what is tested: the tests below expect distinct codes such as
  // 3 for a refused question, 4 for contradictory options and 90 for an integrity error.
  test::EnvVars base_env() const override {
    return {{"VORN_BASE_DIR", home()}, {"VORN_EXIT_CODES", "modern"}, {"VORN_PASSPHRASE", PASSPHRASE}};
  }
  // Builds "check --repair -v ARGS REPO". Many of the expected texts are informational, which is
  // why -v is added to every run. The answer to the repair question is given through the
  // environment only when repairing, and is otherwise explicitly left without a value.
  RunResult check(std::vector<std::string> args, bool repair = false) {
    args.insert(args.begin(), "check");
    args.insert(args.begin() + 1, "-v");
    if (repair) args.insert(args.begin() + 1, "--repair");
    args.push_back(repo());
    return vorn(args, {{"VORN_CHECK_I_KNOW_WHAT_I_AM_DOING", repair ? std::optional<std::string>("YES") : std::nullopt}});
  }
  std::unique_ptr<Inside> inside() { return std::make_unique<Inside>(repo(), home()); }

  // The tree of the first archive: a large and a medium file of several
  // chunks, a small one, and `small_files` more (6000 make an item stream
  // of several chunks).
  void make_tree(int small_files) {
    write_file(src() + "/big.bin", random_bytes(7 << 20, 1));
    write_file(src() + "/dir/other.bin", random_bytes(1 << 20, 2));
    write_file(src() + "/small.txt", "hello\n");
    for (int i = 0; i < small_files; ++i)
      write_file(src() + "/many/file-with-a-rather-long-name-to-fill-the-item-stream-" + std::to_string(i),
                 "content " + std::to_string(i));
  }
  // Makes the archive `name` of the current tree and keeps a copy of the
  // tree to compare its extraction with.
  void backup(const std::string& name) {
    // Passing "src" as a relative path makes archived paths start with "src/". That is why other
    // helpers cut four characters off item paths before comparing them with the snapshot, which is
    // a copy of the directory's contents without that prefix.
    RunResult r = vorn({"create", repo() + "::" + name, "src"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(sh("cp -a " + shell_quote(src()) + " " + shell_quote(dir_ / ("snap-" + name))).first, 0);
  }
  // a1 of the tree, a2 after changing it (most chunks are shared).
  void make_repository(int small_files = 100) {
    // a2 differs from a1 in small.txt and new.bin; the two big files stay the same and share their
    // chunks. Damage to a chunk of dir/other.bin therefore affects both archives, while losing
    // a1's own objects leaves a2 whole.
    make_tree(small_files);
    RunResult r = vorn({"init", "-e", "repokey", repo()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    backup("a1");
    write_file(src() + "/small.txt", "hello again\n");
    write_file(src() + "/new.bin", random_bytes(300000, 3));
    backup("a2");
  }

  std::vector<std::string> archives() {
    RunResult r = vorn({"list", "--format", "{archive}{NL}", repo()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> names = test::lines_of(r.out);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Extracts `name` and compares it with the copy of the tree it was made
  // from. Files in `damaged` must be reported as damaged and must keep
  // their size; files in `lost` are expected to be missing. Everything else
  // must come back unchanged.
  void expect_intact(const std::string& name, const std::set<std::string>& damaged = {},
                     const std::set<std::string>& lost = {}) {
    SCOPED_TRACE("archive " + name);
    const fs::path out = dir_ / ("out-" + name);
    // The same archive is extracted more than once in some tests, for instance before and after
    // healing. Files left from the earlier extraction could hide one that the later extraction
    // failed to write.
    fs::remove_all(out);
    fs::create_directories(out);
    RunResult r = vorn({"extract", repo() + "::" + name}, {}, "", out.string());
    // Extracting a damaged file still writes it, so the command ends with a warning: 1, or a
    // specific code from 100 to 127. Lost files alone do not change the expected code of 0,
    // because the archive no longer mentions them.
    if (damaged.empty())
      EXPECT_EQ(r.exit_code, 0) << r.err;
    else
      EXPECT_TRUE(r.exit_code == 1 || (r.exit_code >= 100 && r.exit_code <= 127)) << r.exit_code << r.err;
    const fs::path snap = dir_ / ("snap-" + name);
    std::size_t compared = 0;
    // The walk goes over the snapshot and not over the output, so it notices files that are absent
    // or changed, but not additional ones in the output.
    for (const auto& e : fs::recursive_directory_iterator(snap)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), snap).string();
      const fs::path got = out / "src" / rel;
      if (lost.count(rel)) {
        EXPECT_FALSE(fs::exists(got)) << rel;
        continue;
      }
      ASSERT_TRUE(fs::exists(got)) << rel;
      // A replacement chunk has the length of the lost one, so the size must match although the
      // content differs. The content has to be different, too: a file listed as damaged that comes
      // back whole would mean that the test's idea of the damage is wrong.
      if (damaged.count(rel)) {
        EXPECT_EQ(fs::file_size(got), fs::file_size(e.path())) << rel;
        EXPECT_NE(read_file(got), read_file(e.path())) << rel;
        EXPECT_NE(r.err.find(rel + ": File has damaged (all-zero) chunks. Try running vorn check --repair."),
                  std::string::npos)
            << r.err;
      } else {
        // Comparing inside EXPECT_TRUE keeps megabytes of binary file content out of the failure
        // message.
        EXPECT_TRUE(read_file(got) == read_file(e.path())) << rel;
      }
      ++compared;
    }
    // Guards against an empty or wrongly placed snapshot, with which the loop would compare
    // nothing and pass. Files expected to be lost are not counted.
    EXPECT_GT(compared, 0u);
  }
};


// Looks for each text on its own, anywhere in the output. The order of the messages and anything
// between them is not checked.
void expect_all(const std::string& text, const std::vector<std::string>& parts, const char* what) {
  for (const std::string& p : parts) EXPECT_NE(text.find(p), std::string::npos) << what << ": " << p << "\n" << text;
}

// What one scenario does and what a check must report.
struct Scenario {
  // Also becomes part of the test's name through the instantiation at the end, where GoogleTest
  // accepts only letters, digits and underscores and wants each name once.
  const char* name;
  // Extra check arguments (both runs).
  std::vector<std::string> args;
  // Damages the repository; returns facts the other steps need.
  std::function<std::map<std::string, std::string>(CheckTest&)> damage;
  // Texts the check without repair reports (it ends with a warning).
  std::vector<std::string> found;
  // Texts the repair reports (it ends successfully).
  std::vector<std::string> repaired;
  // Verifies the repaired repository (archives left, extraction).
  std::function<void(CheckTest&, std::map<std::string, std::string>&)> verify;
  int small_files = 100;
};

class DamageScenario : public CheckTest, public ::testing::WithParamInterface<Scenario> {};

// Runs the same sequence for every scenario: build, damage, check, repair, check again, verify.
// The third check is what shows that the repair was written to the repository and left no further
// work, and `verify` then looks at the content through normal commands.
TEST_P(DamageScenario, FoundRepairedAndCleanAfterwards) {
  const Scenario& s = GetParam();
  make_repository(s.small_files);
  std::map<std::string, std::string> facts = s.damage(*this);

  RunResult r = check(s.args);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  std::vector<std::string> found = s.found;
  // Puts the facts returned by `damage` into the expected texts, so "chunk {id}" becomes the hex
  // id chosen at run time. A placeholder without a matching fact stays as it is and makes the
  // search fail. A fact must not contain its own placeholder, or the loop would not end.
  for (auto& f : found)
    for (const auto& [k, v] : facts) {
      const std::string key = "{" + k + "}";
      for (std::size_t at; (at = f.find(key)) != std::string::npos;) f.replace(at, key.size(), v);
    }
  expect_all(r.err, found, "check");

  r = check(s.args, /*repair=*/true);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> repaired = s.repaired;
  for (auto& f : repaired)
    for (const auto& [k, v] : facts) {
      const std::string key = "{" + k + "}";
      for (std::size_t at; (at = f.find(key)) != std::string::npos;) f.replace(at, key.size(), v);
    }
  expect_all(r.err, repaired, "repair");

  r = check(s.args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Archive consistency check complete, no problems found."), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("orphaned objects found"), std::string::npos) << r.err;

  s.verify(*this, facts);
}

// ---- the scenarios ----

std::map<std::string, std::string> flip_byte_in_data_chunk(CheckTest& t) {
  // Changes one bit in the middle of the stored, encrypted object and puts it back under its old
  // id. The repository stage sees a well-formed entry, so this damage is found only by decrypting,
  // which is why the scenario passes --verify-data.
  auto in = t.inside();
  const Item item = in->item("a1", "src/dir/other.bin");
  const ChunkListEntry chunk = item.chunks().at(0);
  std::string stored = in->repo.get(chunk.id);
  stored[stored.size() / 2] ^= 0x10;  // the segment entry's CRC stays valid
  in->repo.put(chunk.id, stored);
  in->commit();
  // The victim is the file's first chunk, so its size is also the end of the damaged range in the
  // message "Byte 0-{end}".
  return {{"id", bin_to_hex(chunk.id)}, {"end", std::to_string(chunk.size)}};
}

void verify_flipped_byte(CheckTest& t, std::map<std::string, std::string>& facts) {
  // Both archives hold the file: it extracts with a zero-filled range.
  t.expect_intact("a1", {"dir/other.bin"});
  {
    // Checks the zeros exactly: the lost chunk's range must be zero from byte 0 up to `end`.
    // expect_intact has only shown that the file keeps its size and differs somewhere.
    const std::string got = read_file(t.dir_ / "out-a1/src/dir/other.bin");
    const std::size_t end = std::stoul(facts["end"]);
    EXPECT_EQ(got.substr(0, end), std::string(end, '\0'));
  }
  t.expect_intact("a2", {"dir/other.bin"});
  EXPECT_NE(t.vorn({"list", "--format", "{health} {path}{NL}", t.repo() + "::a1"}).out.find("broken src/dir/other.bin"),
            std::string::npos);

  // The same data backed up again stores the chunk again; the next repair
  // heals both archives.
  t.backup("a3");
  RunResult r = t.check({}, /*repair=*/true);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expect_all(r.err,
             {"a1: src/dir/other.bin: Healed previously missing file chunk! (Byte 0-" + facts["end"] + ", Chunk " +
                  facts["id"] + ")",
              "a1: src/dir/other.bin: Completely healed previously damaged file!",
              "a2: src/dir/other.bin: Completely healed previously damaged file!"},
             "healing");
  r = t.check({"--verify-data"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("missing"), std::string::npos) << r.err;
  t.expect_intact("a1");
  t.expect_intact("a2");
  t.expect_intact("a3");
}

std::map<std::string, std::string> delete_archive_metadata(CheckTest& t) {
  auto in = t.inside();
  // Without its metadata object nothing leads from a1 to its item stream any more. Whatever only
  // a1 used becomes orphaned, while chunks shared with a2 are still referenced and have to
  // survive.
  const std::string id = in->archive_id("a1");
  in->repo.delete_(id);
  in->commit();
  return {{"id", bin_to_hex(id)}};
}

void verify_only_a2_left(CheckTest& t, std::map<std::string, std::string>&) {
  EXPECT_EQ(t.archives(), std::vector<std::string>{"a2"});
  t.expect_intact("a2");
}

std::map<std::string, std::string> delete_item_stream_chunk(CheckTest& t) {
  auto in = t.inside();
  const std::vector<std::string> ids = in->stream_ids("a1");
  EXPECT_GE(ids.size(), 3u) << "the item stream must have several chunks";
  // A chunk in the middle (the archives share most of their stream).
  const std::size_t victim = ids.size() / 2;
  std::map<std::string, std::string> facts;
  for (const std::string archive : {"a1", "a2"}) {
    std::vector<std::size_t> bounds;
    const std::vector<StreamItem> items = in->stream_items(archive, &bounds);
    const std::vector<std::string> own = in->stream_ids(archive);
    // Adds the end of the stream as a last border, so bounds[k + 1] also exists for the final
    // chunk.
    bounds.push_back(items.empty() ? 0 : items.back().end);
    std::string lost;
    for (std::size_t k = 0; k < own.size(); ++k) {
      if (own[k] != ids[victim]) continue;
      // An item is lost when any of its bytes lie in the deleted chunk. For a chunk covering 100
      // to 200, an item at 90 to 110 is lost although it starts earlier, while items at 80 to 100
      // and 200 to 220 just touch the border and must be kept.
      for (const StreamItem& it : items)
        if (it.start < bounds[k + 1] && it.end > bounds[k])
          lost += (it.path.size() > 4 ? it.path.substr(4) : "") + "\n";  // without "src/"
    }
    facts["lost-" + archive] = lost;
  }
  in->repo.delete_(ids[victim]);
  in->commit();
  char number[32];
  // The check names a stream chunk by its position, padded to six digits, and its id. Index 3
  // gives "000003_" followed by the hex id.
  std::snprintf(number, sizeof number, "%06zu", victim);
  facts["chunk"] = std::string(number) + "_" + bin_to_hex(ids[victim]);
  return facts;
}

void verify_items_after_gap_kept(CheckTest& t, std::map<std::string, std::string>& facts) {
  EXPECT_EQ(t.archives(), (std::vector<std::string>{"a1", "a2"}));
  // If no item were lost the rest would pass without testing anything, so the damage itself is
  // confirmed first.
  EXPECT_NE(facts["lost-a1"], "");
  for (const std::string archive : {"a1", "a2"}) {
    // Directories among the lost items are not compared; their files are.
    std::set<std::string> lost_files;
    // The entry for "src" itself was recorded as an empty line, and directories may be in the list
    // too. Both name directories in the snapshot and are dropped here, because expect_intact looks
    // at regular files only.
    for (const std::string& l : test::lines_of(facts["lost-" + archive]))
      if (fs::is_regular_file(fs::path(t.dir_ / ("snap-" + archive)) / l)) lost_files.insert(l);
    t.expect_intact(archive, {}, lost_files);
  }
}

std::map<std::string, std::string> delete_manifest(CheckTest& t) {
  auto in = t.inside();
  // A second archive named a2 (another start time) and one without
  // authentication: the rebuilt manifest keeps the first two, not the
  // third.
  msgpack::Map twin = in->metadata(in->archive_id("a2"));
  // The old TAM covers the old content, so it is removed before the changed map is authenticated
  // again. With a valid TAM and another time, the twin is a proper archive under an id of its own,
  // and its name clash with a2 is the only thing the rebuild has to resolve.
  twin.erase("tam");
  twin.set(Value("time"), Value("2020-01-02T03:04:05.000000"));
  twin.set(Value("comment"), Value("twin"));
  in->put_plain(in->key->pack_and_authenticate_metadata(twin, "archive"));
  msgpack::Map unauthenticated = in->metadata(in->archive_id("a1"));
  unauthenticated.erase("tam");
  unauthenticated.set(Value("name"), Value("unauth"));
  // Packed directly instead of through pack_and_authenticate_metadata, so it carries no TAM. Its
  // item stream is that of a1, which stays referenced; that leaves this metadata object alone to
  // be counted in "1 orphaned objects found!".
  in->put_plain(msgpack::packb(Value(std::move(unauthenticated))));
  in->repo.delete_(MANIFEST_ID);
  in->commit();
  return {};
}

void verify_rebuilt_manifest(CheckTest& t, std::map<std::string, std::string>&) {
  // "a2.1" is the twin, renamed because its name was already taken, and "unauth" is absent. The
  // twin has no snapshot of its own to compare with, so it is only opened with `info`.
  EXPECT_EQ(t.archives(), (std::vector<std::string>{"a1", "a2", "a2.1"}));
  t.expect_intact("a1");
  t.expect_intact("a2");
  EXPECT_EQ(t.vorn({"info", t.repo() + "::a2.1"}).exit_code, 0);
}

// Points the manifest entry of a1 at a copy of its metadata whose TAM is
// missing (`tam` empty) or wrong.
std::map<std::string, std::string> replace_a1_tam(CheckTest& t, bool drop) {
  auto in = t.inside();
  const ArchiveInfo info = in->manifest->archives().at("a1");
  std::string plain;
  if (drop) {
    msgpack::Map meta = in->metadata(info.id);
    meta.erase("tam");
    meta.make_stable();
    plain = msgpack::packb(Value(std::move(meta)));
  } else {
    // Works on the packed bytes rather than on the map, so that nothing but the HMAC differs. One
    // bit of its first byte is flipped and the length stays the same, which keeps the packing
    // valid and makes authentication the only thing that can fail.
    plain = in->key->decrypt(info.id, in->repo.get(info.id));
    msgpack::Map tam = msgpack::unpackb(plain).at("tam").as_map();
    const std::string hmac = tam.at("hmac").as_bytes();
    std::string bad = hmac;
    bad[0] ^= 1;
    plain.replace(plain.find(hmac), hmac.size(), bad);
  }
  const std::string id = in->put_plain(plain);
  in->repo.delete_(info.id);
  // The entry keeps its name and time and points to the new object. The old one was deleted just
  // before, so a genuine copy of a1's metadata no longer exists. write() has to come before
  // commit(), as set() changes only the manifest in memory.
  in->manifest->archives().set("a1", id, info.ts);
  in->manifest->write();
  in->commit();
  return {};
}

std::map<std::string, std::string> put_orphans(CheckTest& t) {
  auto in = t.inside();
  // Neither object is named by an archive or the manifest, so exactly these two must be counted
  // and deleted, and both archives must come through unchanged.
  in->put_plain("orphan one");
  in->put_plain(random_bytes(5000, 9));
  in->commit();
  return {};
}

void verify_both_intact(CheckTest& t, std::map<std::string, std::string>&) {
  EXPECT_EQ(t.archives(), (std::vector<std::string>{"a1", "a2"}));
  t.expect_intact("a1");
  t.expect_intact("a2");
}

// The arguments of a scenario apply to all three checks, and texts in braces are filled in from
// its damage function. Texts under `found` describe what would be done, those under `repaired`
// what is done, so a message worded alike in both modes appears in both lists.
const Scenario SCENARIOS[] = {
    {"FlippedByteInFileData",
     {"--verify-data"},
     flip_byte_in_data_chunk,
     {"chunk {id}, integrity error: Data integrity error:",
      "Found defect chunks. With --repair, they would get deleted, so affected files could get repaired then and "
      "maybe healed later.",
      "Finished cryptographic data integrity verification, verified"},
     {"Found defect chunks. They will be deleted now, so affected files can get repaired now and maybe healed later.",
      "a1: src/dir/other.bin: New missing file chunk detected (Byte 0-{end}, Chunk {id}). Replacing with all-zero "
      "chunk.",
      "a2: src/dir/other.bin: New missing file chunk detected (Byte 0-{end}, Chunk {id}). Replacing with all-zero "
      "chunk."},
     verify_flipped_byte},
    {"DeletedArchiveMetadata",
     {},
     delete_archive_metadata,
     {"Archive metadata block {id} is missing!", "orphaned objects found!",
      "Archive consistency check complete, problems found."},
     {"Archive metadata block {id} is missing!", "Deleting ", "Finished deleting orphaned/superseded objects.",
      "Writing Manifest.", "Committing repo."},
     verify_only_a2_left},
    {"DeletedItemStreamChunk",
     {},
     delete_item_stream_chunk,
     {"item metadata chunk missing [chunk: {chunk}]"},
     {"item metadata chunk missing [chunk: {chunk}]", "superseded objects..."},
     verify_items_after_gap_kept,
     6000},
    {"DeletedManifest",
     {},
     delete_manifest,
     {"Repository manifest not found!", "Rebuilding missing manifest, this might take some time...",
      "Found archive a1", "Found archive a2", "Duplicate archive name a2, storing as a2.1",
      "Archive TAM authentication issue for archive unauth: ",
      "This archive will *not* be added to the rebuilt manifest! It will be deleted.", "Manifest rebuild complete.",
      "The rebuilt manifest will only be committed when using --repair!"},
     {"Repository manifest not found!", "Manifest rebuild complete.", "1 orphaned objects found!"},
     verify_rebuilt_manifest},
    {"ArchiveWithoutTam",
     {},
     [](CheckTest& t) { return replace_a1_tam(t, true); },
     {"Archive TAM authentication issue for archive a1: Archive 'a1' is unauthenticated, but it is required for this "
      "repository.",
      "This archive would be *removed* / *deleted* when using --repair!", "orphaned objects found!"},
     {"This archive will be *removed* from the manifest! It will be deleted.", "Deleting "},
     verify_only_a2_left},
    {"ArchiveWithWrongTam",
     {},
     [](CheckTest& t) { return replace_a1_tam(t, false); },
     {"Archive TAM authentication issue for archive a1: Data integrity error: Archive authentication did not verify"},
     {"This archive will be *removed* from the manifest! It will be deleted."},
     verify_only_a2_left},
    {"OrphanObjects",
     {},
     put_orphans,
     {"2 orphaned objects found!"},
     {"2 orphaned objects found!", "Deleting 2 orphaned and 0 superseded objects..."},
     verify_both_intact},
};

// ---- damage to the segment files ----

struct SegmentDamage {
  const char* name;
  // Damages the segment files below "data".
  std::function<void(const fs::path& data)> damage;
  // Exit code of the check without repair. Anything other than 0 also means that the archive stage
  // must not have started; 0 is used where the damage leaves a valid, merely older repository.
  int plain_exit_code;
  std::vector<std::string> found;
  std::vector<std::string> repaired;
  std::vector<std::string> archives_left;
};

class SegmentDamageTest : public CheckTest, public ::testing::WithParamInterface<SegmentDamage> {};

std::vector<fs::path> segment_files(const fs::path& data) {
  // Sorting pairs orders by the number first, so segment 10 comes after segment 9, where comparing
  // names as text would put it before. std::stol throws on a file whose name does not begin with a
  // number.
  std::vector<std::pair<long, fs::path>> found;
  for (const auto& e : fs::recursive_directory_iterator(data))
    if (e.is_regular_file()) found.emplace_back(std::stol(e.path().filename().string()), e.path());
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& [n, p] : found) out.push_back(p);
  return out;
}

TEST_P(SegmentDamageTest, RepositoryStageThenArchiveStage) {
  const SegmentDamage& s = GetParam();
  make_repository();
  // The chunks of every file, to tell afterwards which files lost data.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> file_chunks;
  {
    // Has to happen before the damage, since afterwards the item streams may be unreadable or the
    // lists changed by the repair. Only archives expected to survive are read. Items without
    // chunks, such as directories, are skipped, and "src/" is cut off to match the snapshot's
    // paths.
    auto in = inside();
    for (const std::string& name : s.archives_left)
      for (const Item& item : in->items(name))
        if (item.contains("chunks") && item.path().size() > 4)
          for (const ChunkListEntry& e : item.chunks()) file_chunks[name][item.path().substr(4)].push_back(e.id);
  }
  s.damage(fs::path(repo()) / "data");

  RunResult r = check({});
  EXPECT_EQ(r.exit_code, s.plain_exit_code) << r.err;
  expect_all(r.err, s.found, "check");
  if (s.plain_exit_code != 0) {  // the archive stage needs a sound repository
    EXPECT_EQ(r.err.find("Starting archive consistency check..."), std::string::npos) << r.err;
  }

  r = check({}, /*repair=*/true);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expect_all(r.err, s.repaired, "repair");

  r = check({"--verify-data"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Finished full repository check, no problems found."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Archive consistency check complete, no problems found."), std::string::npos) << r.err;

  EXPECT_EQ(archives(), s.archives_left);
  // Files whose chunks all survived come back unchanged; the others come
  // back at their size, zero-filled where data was lost, and are reported.
  std::map<std::string, std::set<std::string>> damaged;
  {
    // The damage cuts bytes without regard to objects, so which files suffer is worked out rather
    // than written down: a file is damaged if one of the chunks it had before is no longer stored.
    auto in = inside();
    for (const auto& [name, files] : file_chunks)
      for (const auto& [path, ids] : files)
        for (const std::string& id : ids)
          if (!in->repo.contains(id)) damaged[name].insert(path);
  }
  for (const std::string& name : s.archives_left) expect_intact(name, damaged[name]);
  if (s.plain_exit_code) {
    EXPECT_FALSE(damaged.empty());
  }
}

const SegmentDamage SEGMENT_DAMAGE[] = {
    {"TruncatedDataSegment",
     [](const fs::path& data) {
       // The largest segment holds most file data of the first backup.
       std::vector<fs::path> segments = segment_files(data);
       // The result is at once the place to cut. Half of a large segment very likely ends inside
       // an entry, which the repository stage reports as a short read and the repair has to drop
       // together with what followed.
       const fs::path biggest = *std::max_element(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
         return fs::file_size(a) < fs::file_size(b);
       });
       fs::resize_file(biggest, fs::file_size(biggest) / 2);
     },
     1,
     {"Segment entry data short read", "Finished full repository check, errors found."},
     {"Finished full repository check, errors found and repaired.", "Starting archive consistency check...",
      "New missing file chunk detected", "Replacing with all-zero chunk."},
     {"a2"}},
    {"MissingLastCommit",
     [](const fs::path& data) {
       // The last backup's transaction ends with a segment holding only its
       // COMMIT: without it the backup never happened.
       fs::remove(segment_files(data).back());
     },
     0,
     {"Archive consistency check complete, no problems found."},
     {"Archive consistency check complete, no problems found."},
     {"a1"}},
};

INSTANTIATE_TEST_SUITE_P(Check, SegmentDamageTest, ::testing::ValuesIn(SEGMENT_DAMAGE),
                         [](const ::testing::TestParamInfo<SegmentDamage>& info) { return std::string(info.param.name); });

// ---- the command ----

TEST_F(CheckTest, ContradictoryOptionsAreRefusedBeforeTheRepositoryIsOpened) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string contradicts =
      "--repository-only contradicts --first, --last, --glob-archives, --prefix and --verify-data arguments.";
  const std::vector<Case> cases = {
      {{"--repository-only", "--verify-data"}, contradicts},
      {{"--repository-only", "--first", "1"}, contradicts},
      {{"--repository-only", "--last", "2"}, contradicts},
      {{"--repository-only", "--prefix", "a"}, contradicts},
      {{"--repository-only", "--glob-archives", "a*"}, contradicts},
      {{"--repair", "--repository-only", "--max-duration", "5"}, "--repair does not allow --max-duration argument."},
      {{"--max-duration", "5"}, "--repository-only is required for --max-duration support."},
      {{"--archives-only", "--max-duration", "5"}, "--repository-only is required for --max-duration support."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"check"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The path does not exist, so opening it would fail in a different way. Getting the command
    // error with code 4 shows that the options are examined first.
    args.push_back(dir_ / "does-not-exist");
    // The repair question is answered beforehand, so the row with --repair cannot end at the
    // prompt instead of at the contradiction.
    RunResult r = vorn(args, {{"VORN_CHECK_I_KNOW_WHAT_I_AM_DOING", "YES"}});
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_NE(r.err.find("Command Error: " + c.message), std::string::npos) << r.err;
  }
}

TEST_F(CheckTest, RepairAsksForAnExactYes) {
  RunResult r = vorn({"init", "-e", "none", repo()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string question =
      "This is a potentially dangerous function.\n"
      "check --repair might lead to data loss (for kinds of corruption it is not\n"
      "capable of dealing with). BE VERY CAREFUL!\n"
      "\n"
      "Type 'YES' if you understand this and want to continue: ";
  struct Case {
    std::optional<std::string> env;
    std::string input;
    int exit_code;
    std::string said;
  };
  // Only the exact word "YES" goes on. Empty input and "no" abort, while "yes" is called an
  // invalid answer. The environment value takes the place of typed input: in the last row "y" is
  // refused even though "YES" is waiting on standard input.
  const std::vector<Case> cases = {
      {std::nullopt, "", 3, "Aborting."},
      {std::nullopt, "no\n", 3, "Aborting."},
      {std::nullopt, "yes\n", 3, "Invalid answer, aborting."},
      {std::nullopt, "YES\n", 0, "Archive consistency check complete, no problems found."},
      {"YES", "", 0, "YES (from VORN_CHECK_I_KNOW_WHAT_I_AM_DOING)"},
      {"y", "YES\n", 3, "Invalid answer, aborting."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("-") + " / " + c.input);
    r = vorn({"check", "-v", "--repair", repo()}, {{"VORN_CHECK_I_KNOW_WHAT_I_AM_DOING", c.env}}, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // rfind with position 0 can match only at the very start, so the whole question has to be the
    // first thing printed, including in the row where the environment answers it.
    EXPECT_EQ(r.err.rfind(question, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    if (c.exit_code) {
      // A refusal must come before any work on the repository, not merely before the first change.
      EXPECT_EQ(r.err.find("Starting repository check"), std::string::npos) << r.err;
    }
  }
}

TEST_F(CheckTest, SelectionOfArchivesAndStages) {
  make_repository();
  struct Case {
    std::vector<std::string> args;
    std::string target;  // appended to the repository
    int exit_code;
    std::vector<std::string> said;
    std::vector<std::string> not_said;
  };
  const std::string skipped = "Orphaned objects check skipped (needs all archives checked).";
  // The first row is the only one that checks all archives without a selection, so only there must
  // the "skipped" text be absent. "--first 5" covers both archives and still counts as a
  // selection. A pattern without a match ends with 0, while a named archive that does not exist
  // ends with 1.
  const std::vector<Case> cases = {
      {{}, "", 0, {"Analyzing archive a1 (1/2)", "Analyzing archive a2 (2/2)"}, {skipped}},
      {{"--sort-by", "name", "--last", "1"}, "", 0, {"Analyzing archive a2 (1/1)", skipped}, {"archive a1"}},
      {{"--first", "1"}, "", 0, {"Analyzing archive a1 (1/1)", skipped}, {"archive a2"}},
      {{"--first", "5"}, "", 0, {"--first 5 archives: only found 2 archives", skipped}, {}},
      {{"--archives-only", "--glob-archives", "*2"}, "", 0, {"Analyzing archive a2 (1/1)", skipped},
       {"Starting repository check"}},
      {{"--prefix", "a1"}, "", 0, {"Analyzing archive a1 (1/1)", skipped}, {"archive a2"}},
      {{"--glob-archives", "zz*"}, "", 0, {"--glob-archives zz* does not match any archives", skipped}, {}},
      {{}, "::a2", 0, {"Analyzing archive a2 (1/1)", skipped}, {"archive a1"}},
      {{}, "::nope", 1, {"Archive 'nope' not found.", "Archive consistency check complete, problems found."}, {}},
      {{"--repository-only"}, "", 0, {"Finished full repository check, no problems found."},
       {"Starting archive consistency check..."}},
      {{"--archives-only", "--verify-data"}, "", 0,
       {"Starting cryptographic data integrity verification...", "with 0 integrity errors."},
       {"Starting repository check"}},
  };
  for (const Case& c : cases) {
    // Built by hand because check() appends the plain repository path, and here the archive name
    // has to be joined to it.
    std::vector<std::string> args = {"check", "-v"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(repo() + c.target);
    SCOPED_TRACE(args.back() + " " + (c.args.empty() ? "" : c.args[0]));
    RunResult r = vorn(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    for (const std::string& t : c.said) EXPECT_NE(r.err.find(t), std::string::npos) << t << "\n" << r.err;
    for (const std::string& t : c.not_said) EXPECT_EQ(r.err.find(t), std::string::npos) << t << "\n" << r.err;
  }
}

TEST_F(CheckTest, LostSegmentFilesAreReportedAndRepaired) {
  make_repository();
  const fs::path data = fs::path(repo()) / "data";
  std::vector<fs::path> segments = segment_files(data);
  // The largest segment holds the first backup's data and metadata.
  const fs::path biggest = *std::max_element(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
    return fs::file_size(a) < fs::file_size(b);
  });
  fs::remove(biggest);
  const std::string missing = "Segment " + biggest.filename().string() + " is missing";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list", repo() + "::a1"}, {"extract", "--dry-run", repo() + "::a1"}, {"delete", repo() + "::a1"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = vorn(args);
    // A lost segment is an expected kind of failure: the commands must end with the integrity
    // error and name the segment, not with the "Local Exception" report. All three leave the
    // repository as it was, so the loop can use it again and again.
    EXPECT_EQ(r.exit_code, 90) << r.err;
    EXPECT_NE(r.err.find("Data integrity error: " + missing), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Local Exception"), std::string::npos) << r.err;
  }
  // With --force the archive can be removed although its metadata is unreadable. The warning code
  // tells the user so, and the repair afterwards deals with whatever the deletion could not reach.
  RunResult r = vorn({"delete", "--force", repo() + "::a1"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("forced deletion succeeded, but the deleted archive was corrupted."), std::string::npos)
      << r.err;
  EXPECT_EQ(archives(), (std::vector<std::string>{"a2"}));
  r = check({}, /*repair=*/true);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = check({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(archives(), (std::vector<std::string>{"a2"}));

  // Every segment gone: the repair leaves an empty, usable repository.
  fs::remove_all(data);
  // The archive stage is left out because an empty repository has nothing for it to work on. The
  // repair must add a commit of its own, or the next check would find no valid state.
  r = check({"--repository-only"}, /*repair=*/true);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Adding commit tag to segment"), std::string::npos) << r.err;
  r = check({"--repository-only"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The three blocks share one repository and build on each other: the second overwrites the objects
// the first left, and the third deletes those. Their order cannot be changed freely, as the first
// needs a readable manifest and key.
TEST_F(CheckTest, ChecksThatCannotGoOn) {
  make_repository();
  {
    SCOPED_TRACE("archive metadata of an unknown version ends the check with an error");
    {
      auto in = inside();
      const ArchiveInfo info = in->manifest->archives().at("a2");
      msgpack::Map meta = in->metadata(info.id);
      meta.erase("tam");
      meta.set(Value("version"), Value(2));
      // The changed metadata gets a valid TAM, so authentication passes and the version number is
      // what stops the check. Without that, the archive would just be removed for failing
      // authentication.
      const std::string id = in->put_plain(in->key->pack_and_authenticate_metadata(meta, "archive"));
      in->manifest->archives().set("future", id, info.ts);
      in->manifest->write();
      in->commit();
    }
    RunResult r = check({"--archives-only"}, /*repair=*/true);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("Unknown archive metadata version"), std::string::npos) << r.err;
    // Nothing was committed: the archive is still listed.
    EXPECT_EQ(archives(), (std::vector<std::string>{"a1", "a2", "future"}));
  }
  {
    SCOPED_TRACE("no object of a kind this program knows");
    {
      auto in = inside();
      // The manifest is overwritten along with the rest, so no object is left from which the key
      // type could be told. The ids remain, which separates this case from the empty repository
      // below.
      for (const std::string& id : in->repo.list()) in->repo.put(id, "\xff not an envelope");
      in->commit();
    }
    RunResult r = check({"--archives-only"});
    EXPECT_EQ(r.exit_code, 90) << r.err;
    EXPECT_NE(r.err.find("make_key: failed to create the key (tried "), std::string::npos) << r.err;
  }
  {
    SCOPED_TRACE("a repository without any object");
    {
      // Opening still works here because Inside returns early when the key type is unknown. `key`
      // and `manifest` are null, and just `repo` may be used.
      auto in = inside();
      for (const std::string& id : in->repo.list()) in->repo.delete_(id);
      in->commit();
    }
    RunResult r = check({"--archives-only"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("Repository contains no apparent data at all, cannot continue check/repair."),
              std::string::npos)
        << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Check, DamageScenario, ::testing::ValuesIn(SCENARIOS),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn
