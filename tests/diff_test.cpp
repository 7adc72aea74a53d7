// Comparing archives: ItemDiff on single pairs, the pairing of two
// archives' items (hard links included), and vorn diff as users run it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/archive.h"
#include "archive/archive_compare.h"
#include "item_diff.h"
#include "patterns.h"
#include "support/cli_fixture.h"
#include "support/env.h"
#include "support/files.h"
#include "support/repo_fixture.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::write_file;

// ---------------------------------------------------------------------------
// ItemDiff
// ---------------------------------------------------------------------------

ChunkListEntry entry(char tag, std::uint64_t size) { return ChunkListEntry{std::string(32, tag), size, size}; }

// Delivers the given blocks one by one and counts how many were taken.
struct Blocks {
  std::vector<std::string> blocks;
  std::size_t taken = 0;
  ItemDiff::ChunkSource source() {
    return [this]() -> std::optional<std::string> {
      if (taken == blocks.size()) return std::nullopt;
      return blocks[taken++];
    };
  }
};

Item file(ChunkList chunks, std::int64_t mode = S_IFREG | 0644) {
  Item item = test::file_item("f", std::move(chunks));
  item.set_mode(mode);
  if (!item.contains("chunks")) item.set_chunks({});
  item.set_user(std::string("alice"));
  item.set_group(std::string("staff"));
  item.set_uid(1000);
  item.set_gid(100);
  item.set_mtime(1600000000000000000LL);
  item.set_ctime(1600000000000000000LL);
  return item;
}

Item symlink(const std::string& target) {
  Item item = test::typed_item("f", S_IFLNK | 0777);
  item.set_source(target);
  return item;
}

std::vector<Json> maps_of(const ItemDiff& diff) {
  std::vector<Json> maps;
  for (const auto& [map, text] : diff.changes()) maps.push_back(map);
  return maps;
}

std::vector<std::string> texts_of(const ItemDiff& diff) {
  std::vector<std::string> texts;
  for (const auto& [map, text] : diff.changes()) texts.push_back(text);
  return texts;
}

TEST(ItemDiffTest, ReportsEachKindOfChange) {
  const ChunkList ab{entry('a', 100), entry('b', 50)};
  const ChunkList ac{entry('a', 100), entry('c', 70)};
  Item chmodded = file(ab, S_IFREG | 04755);
  Item renamed_owner = file(ab);
  renamed_owner.set_user(std::string("bob"));
  Item touched = file(ab);
  touched.set_mtime(1700000000000000000LL);
  Item changed = file(ab);
  changed.set_ctime(1700000000000000000LL);
  Item fifo = test::typed_item("f", S_IFIFO | 0644);
  Item dir = file({}, S_IFDIR | 0644);
  dir.erase("chunks");

  struct Case {
    const char* name;
    Item item1, item2;
    std::vector<Json> maps;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"same", file(ab), file(ab), {}, {}},
      {"content by chunk ids", file(ab), file(ac),
       {{{"added", 70}, {"removed", 50}, {"type", "modified"}}},
       {"    +70 B     -50 B"}},
      {"rearranged chunks", file(ab), file({entry('b', 50), entry('a', 100)}),
       {{{"added", 0}, {"removed", 0}, {"type", "modified"}}},
       {"     +0 B      -0 B"}},
      {"mode with set-id bit", file(ab), chmodded,
       {{{"new_mode", "-rwsr-xr-x"}, {"old_mode", "-rw-r--r--"}, {"type", "mode"}}},
       {"[-rw-r--r-- -> -rwsr-xr-x]"}},
      {"owner by name", file(ab), renamed_owner,
       {{{"new_group", "staff"}, {"new_user", "bob"}, {"old_group", "staff"}, {"old_user", "alice"},
         {"type", "owner"}}},
       {"[alice:staff -> bob:staff]"}},
      {"mtime", file(ab), touched, {}, {}},  // filled below: local time
      {"ctime", file(ab), changed, {}, {}},
      {"link target", symlink("a"), symlink("b"), {{{"type", "changed link"}}}, {"changed link"}},
      {"type change", file(ab), dir,
       {{{"new_type", "directory"}, {"old_type", "file"}, {"type", "type"}}},
       {"[file -> directory]"}},
      {"added file", Item::create_deleted("f"), file(ab), {{{"size", 150}, {"type", "added"}}},
       {"added         150 B"}},
      {"removed file", file(ab), Item::create_deleted("f"), {{{"size", 150}, {"type", "removed"}}},
       {"removed       150 B"}},
      {"added directory", Item::create_deleted("f"), test::typed_item("f", S_IFDIR | 0755),
       {{{"type", "added directory"}}}, {"added directory"}},
      {"removed link", symlink("a"), Item::create_deleted("f"), {{{"type", "removed link"}}}, {"removed link"}},
      {"added fifo", Item::create_deleted("f"), fifo, {{{"size", 0}, {"type", "added"}}}, {"added           0 B"}},
  };
  // Times are shown in local time.
  test::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ItemDiff::Options o;
    o.can_compare_chunk_ids = true;
    const ItemDiff diff(c.item1, c.item2, {}, {}, o);
    const std::string name = c.name;
    if (name == "mtime" || name == "ctime") {
      ASSERT_EQ(diff.changes().size(), 1u);
      const auto& [map, text] = diff.changes()[0];
      EXPECT_EQ(map["type"], name);
      EXPECT_EQ(map["old_" + name], "2020-09-13T12:26:40.000000");
      EXPECT_EQ(map["new_" + name], "2023-11-14T22:13:20.000000");
      EXPECT_EQ(text, "[" + name + ": Sun, 2020-09-13 12:26:40 -> Tue, 2023-11-14 22:13:20]");
      continue;
    }
    EXPECT_EQ(diff.equal(), c.maps.empty());
    EXPECT_EQ(maps_of(diff), c.maps);
    EXPECT_EQ(texts_of(diff), c.texts);
  }
}

TEST(ItemDiffTest, OwnersByNumericIdsAndIdsStandingInForMissingNames) {
  Item renumbered = file({});
  renumbered.set_uid(1001);
  ItemDiff::Options names;
  ItemDiff::Options numeric;
  numeric.numeric_ids = true;
  // Same names, other uid: only the numeric comparison sees it.
  EXPECT_TRUE(ItemDiff(file({}), renumbered, {}, {}, names).equal());
  const ItemDiff by_id(file({}), renumbered, {}, {}, numeric);
  ASSERT_EQ(maps_of(by_id).size(), 1u);
  EXPECT_EQ(maps_of(by_id)[0], (Json{{"new_group", 100}, {"new_user", 1001}, {"old_group", 100},
                                     {"old_user", 1000}, {"type", "owner"}}));
  EXPECT_EQ(texts_of(by_id)[0], "[1000:100 -> 1001:100]");

  // Without names (a uid the backup host did not know), the ids count.
  Item nameless1 = file({});
  nameless1.set_user(std::nullopt);
  Item nameless2 = nameless1;
  nameless2.set_uid(0);
  const ItemDiff nameless(nameless1, nameless2, {}, {}, names);
  ASSERT_EQ(texts_of(nameless).size(), 1u);
  EXPECT_EQ(texts_of(nameless)[0], "[1000:staff -> 0:staff]");
}

TEST(ItemDiffTest, ContentOnlyIgnoresMetadata) {
  Item other = file({entry('a', 10)}, S_IFREG | 0600);
  other.set_user(std::string("bob"));
  other.set_mtime(1);
  ItemDiff::Options o;
  o.can_compare_chunk_ids = true;
  o.content_only = true;
  EXPECT_TRUE(ItemDiff(file({entry('a', 10)}), other, {}, {}, o).equal());
  const ItemDiff changed(file({entry('a', 10)}), file({entry('b', 10)}), {}, {}, o);
  EXPECT_EQ(maps_of(changed), (std::vector<Json>{{{"added", 10}, {"removed", 10}, {"type", "modified"}}}));
}

TEST(ItemDiffTest, ContentByDataReadsOnlyAsFarAsNeeded) {
  struct Case {
    const char* name;
    std::vector<std::string> blocks1, blocks2;
    bool equal;
    std::size_t taken1, taken2;  // blocks read from each side
  };
  // Different chunk ids on both sides (other chunker parameters): only the
  // data decide.
  const std::vector<Case> cases = {
      {"same data cut differently", {"abc", "defgh"}, {"ab", "cdefg", "h"}, true, 2, 3},
      {"first bytes differ", {"xbc", "defgh"}, {"ab", "cdefg", "h"}, false, 1, 1},
      {"last byte differs", {"abc", "defgh"}, {"ab", "cdefg", "x"}, false, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Blocks b1{c.blocks1}, b2{c.blocks2};
    ChunkList l1, l2;
    char tag = 'a';
    for (const auto& b : c.blocks1) l1.push_back(entry(tag++, b.size()));
    for (const auto& b : c.blocks2) l2.push_back(entry(tag++, b.size()));
    const ItemDiff diff(file(l1), file(l2), b1.source(), b2.source(), ItemDiff::Options{});
    EXPECT_EQ(diff.equal(), c.equal);
    if (!c.equal) {
      EXPECT_EQ(maps_of(diff), (std::vector<Json>{{{"type", "modified"}}}));
    }
    EXPECT_EQ(b1.taken, c.taken1);
    EXPECT_EQ(b2.taken, c.taken2);
  }
  // Different sizes decide without reading anything.
  Blocks b1{{"abc"}}, b2{{"abcd"}};
  const ItemDiff sized(file({entry('a', 3)}), file({entry('b', 4)}), b1.source(), b2.source(), ItemDiff::Options{});
  EXPECT_FALSE(sized.equal());
  EXPECT_EQ(b1.taken + b2.taken, 0u);
}

TEST(ItemDiffTest, OnlyModifiedWithNothingAddedOrRemovedIsNotActual) {
  EXPECT_FALSE(ItemDiff::is_actual({{"added", 0}, {"removed", 0}, {"type", "modified"}}));
  EXPECT_TRUE(ItemDiff::is_actual({{"added", 0}, {"removed", 1}, {"type", "modified"}}));
  EXPECT_TRUE(ItemDiff::is_actual({{"type", "modified"}}));
  EXPECT_TRUE(ItemDiff::is_actual({{"type", "mode"}, {"added", 0}, {"removed", 0}}));
}

// ---------------------------------------------------------------------------
// Pairing of two archives
// ---------------------------------------------------------------------------

class CompareArchivesTest : public test::RepoFixture {
 protected:
  CompareArchivesTest() : RepoFixture(test::scratch_dir(), "vorn-compare") {}

  ChunkListEntry chunk(const std::string& data) {
    Statistics stats;
    return cache_->add_chunk(key_->id_hash(data), data, stats);
  }

  void make_archive(const std::string& name, const std::vector<Item>& items) {
    Archive archive(*repo_, *key_, *manifest_, name, cache_.get(), true);
    for (const Item& item : items) archive.add_item(item, false);
    archive.save();
  }

  // (path, the change types) of every compared path, in the order
  // produced, and the warnings.
  struct Result {
    std::vector<std::pair<std::string, std::vector<std::string>>> diffs;
    std::vector<std::string> warnings;
  };
  Result compare(const std::string& name1, const std::string& name2, std::vector<std::string> paths = {}) {
    Archive a1(*repo_, *key_, *manifest_, name1, nullptr, false);
    Archive a2(*repo_, *key_, *manifest_, name2, nullptr, false);
    PatternMatcher matcher = build_matcher({}, paths);
    Result result;
    ItemDiff::Options o;
    o.can_compare_chunk_ids = true;
    auto it = compare_archives_iter([&result](const std::string& w) { result.warnings.push_back(w); }, a1, a2,
                                    matcher, o);
    while (auto entry = it->next()) {
      std::vector<std::string> types;
      for (const auto& [map, text] : entry->second.changes()) types.push_back(map["type"]);
      result.diffs.emplace_back(entry->first, types);
    }
    return result;
  }

  Item master(const std::string& path, const ChunkListEntry& c) {
    Item item = test::file_item(path, {c});
    item.set_hardlink_master(true);
    return item;
  }
  Item slave(const std::string& path, const std::string& source) {
    Item item = test::file_item(path);
    item.set_source(source);
    item.set_hardlink_master(false);
    return item;
  }
  Item plain(const std::string& path, const ChunkListEntry& c) {
    Item item = test::file_item(path, {c});
    item.set_hardlink_master(false);
    return item;
  }
};

using Diffs = std::vector<std::pair<std::string, std::vector<std::string>>>;

TEST_F(CompareArchivesTest, PairsByPathThenAddedThenRemoved) {
  const ChunkListEntry x = chunk("x"), y = chunk("y");
  // Paths in different orders on the two sides: "b" and "c" pair up
  // across steps; "d" is only in archive 1, "e" and "f" only in 2.
  make_archive("one", {plain("a", x), plain("b", x), plain("c", x), plain("d", x)});
  make_archive("two", {plain("a", x), plain("c", y), plain("f", x), plain("b", x), plain("e", x)});
  const Result r = compare("one", "two");
  EXPECT_EQ(r.diffs, (Diffs{{"a", {}},
                            {"c", {"modified"}},
                            {"b", {}},
                            {"f", {"added"}},
                            {"e", {"added"}},
                            {"d", {"removed"}}}));
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(compare("one", "one").diffs.size() == 4u);
}

TEST_F(CompareArchivesTest, HardLinksCompareThroughTheirMasters) {
  const ChunkListEntry x = chunk("x"), y = chunk("y");
  // In archive 2 the link group got new content through its master; the
  // slave itself is unchanged as a record, but its content changed.
  make_archive("one", {master("m", x), slave("s", "m"), plain("t", x)});
  // "t" became a link to "m".
  make_archive("two", {master("m", y), slave("s", "m"), slave("t", "m")});
  EXPECT_EQ(compare("one", "two").diffs,
            (Diffs{{"m", {"modified"}}, {"s", {"modified"}}, {"t", {"modified"}}}));

  // A slave met before its master (on both sides) waits until the end
  // and is then compared against the masters found.
  make_archive("early", {slave("s", "m"), plain("a", x), master("m", x)});
  make_archive("early2", {slave("s", "m"), plain("a", x), master("m", y)});
  const Result r = compare("early", "early2");
  EXPECT_EQ(r.diffs, (Diffs{{"a", {}}, {"m", {"modified"}}, {"s", {"modified"}}}));
  EXPECT_TRUE(r.warnings.empty());
}

TEST_F(CompareArchivesTest, SlaveWithoutMasterIsSkippedWithWarning) {
  const ChunkListEntry x = chunk("x");
  make_archive("one", {plain("a", x), slave("s", "gone")});
  make_archive("two", {plain("a", x), slave("s", "gone")});
  const Result r = compare("one", "two");
  EXPECT_EQ(r.diffs, (Diffs{{"a", {}}}));
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"cannot find hardlink source for s (gone), skipping compare.",
                                                  "cannot find hardlink source for s (gone), skipping compare."}));
}

TEST_F(CompareArchivesTest, SelectedSlaveFindsAnUnselectedMaster) {
  const ChunkListEntry x = chunk("x"), y = chunk("y");
  make_archive("one", {master("a/m", x), slave("b/s", "a/m")});
  make_archive("two", {master("a/m", y), slave("b/s", "a/m")});
  const Result r = compare("one", "two", {"b"});
  EXPECT_EQ(r.diffs, (Diffs{{"b/s", {"modified"}}}));
  EXPECT_TRUE(r.warnings.empty());
}

}  // namespace
}  // namespace vorn
