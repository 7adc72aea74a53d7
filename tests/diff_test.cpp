// Comparing archives: ItemDiff on single pairs, the pairing of two
// archives' items (hard links included), and vorn diff as users run it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <ctime>
#include <map>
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
  // Doubles as the source of chunk data for ItemDiff and as a meter of how far it read. The
  // function from source() keeps a pointer to this object, so the Blocks must stay alive and in
  // place for as long as that function may be called.
  std::vector<std::string> blocks;
  std::size_t taken = 0;
  ItemDiff::ChunkSource source() {
    return [this]() -> std::optional<std::string> {
      // Running off the end returns nullopt without raising taken, so taken counts real blocks and
      // not the extra call that finds the end.
      if (taken == blocks.size()) return std::nullopt;
      return blocks[taken++];
    };
  }
};

// Builds a fully populated regular file, so a test can alter one attribute and know that nothing
// else differs. Callers that compare two of these rely on the path, owner, ids and times being
// identical.
Item file(ChunkList chunks, std::int64_t mode = S_IFREG | 0644) {
  Item item = test::file_item("f", std::move(chunks));
  item.set_mode(mode);
  // An empty file must still carry a chunk list, so an empty one is set when the helper left the
  // field out.
  if (!item.contains("chunks")) item.set_chunks({});
  item.set_user(std::string("alice"));
  item.set_group(std::string("staff"));
  item.set_uid(1000);
  item.set_gid(100);
  // Nanoseconds since the epoch: 1600000000 s is 2020-09-13 12:26:40 UTC, the old time expected in
  // the mtime and ctime cases.
  item.set_mtime(1600000000000000000LL);
  item.set_ctime(1600000000000000000LL);
  return item;
}

// The link target goes into the source field, the same field that names the master in a hard link
// slave; the mode tells the two apart.
Item symlink(const std::string& target) {
  Item item = test::typed_item("f", S_IFLNK | 0777);
  item.set_source(target);
  return item;
}

// Drops the text half of each change and keeps the order, so an expected vector checks number,
// order and content of the changes at once.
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

// Table of single pairs, each built to differ in one respect, so that a case expects either no
// change or exactly one, both as a map and as text.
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
  // Keeps the permission bits, owner and times of file(), so the type is the one thing that
  // differs. The chunk list is erased because a directory has none.
  Item dir = file({}, S_IFDIR | 0644);
  dir.erase("chunks");

  struct Case {
    const char* name;
    Item item1, item2;
    std::vector<Json> maps;
    std::vector<std::string> texts;
  };
  // With comparable chunk ids, sizes are summed over the ids found on one side only: from ab to
  // ac, chunk a (100) is shared, c adds 70 and b removes 50. Rearranged chunks share every id, so
  // both sums are 0, yet the pair still counts as modified. An item from create_deleted stands for
  // the side where the path is absent, which turns the result into added or removed.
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
    // Lets content be decided by the chunk lists alone, which is why empty chunk sources can be
    // passed here.
    o.can_compare_chunk_ids = true;
    const ItemDiff diff(c.item1, c.item2, {}, {}, o);
    const std::string name = c.name;
    // The two time cases have empty expectations in the table, so they must be caught here; the
    // general checks below would take them for equal pairs.
    if (name == "mtime" || name == "ctime") {
      ASSERT_EQ(diff.changes().size(), 1u);
      const auto& [map, text] = diff.changes()[0];
      EXPECT_EQ(map["type"], name);
      EXPECT_EQ(map["old_" + name], "2020-09-13T12:26:40.000000");
      EXPECT_EQ(map["new_" + name], "2023-11-14T22:13:20.000000");
      // The text form adds the weekday and drops the fraction, while the map holds ISO format with
      // microseconds. 1700000000 s gives the new time, 2023-11-14 22:13:20.
      EXPECT_EQ(text, "[" + name + ": Sun, 2020-09-13 12:26:40 -> Tue, 2023-11-14 22:13:20]");
      continue;
    }
    // An item pair is equal exactly when it has no changes, so an empty expected list also demands
    // equal().
    EXPECT_EQ(diff.equal(), c.maps.empty());
    EXPECT_EQ(maps_of(diff), c.maps);
    EXPECT_EQ(texts_of(diff), c.texts);
  }
}

// Shows which of name and number decides ownership: names by default, ids with numeric_ids, and an
// id in place of a name that is missing.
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
  // In numeric mode the map holds JSON integers rather than strings, and the unchanged group is
  // reported along with the user.
  EXPECT_EQ(maps_of(by_id)[0], (Json{{"new_group", 100}, {"new_user", 1001}, {"old_group", 100},
                                     {"old_user", 1000}, {"type", "owner"}}));
  EXPECT_EQ(texts_of(by_id)[0], "[1000:100 -> 1001:100]");

  // Without names (a uid the backup host did not know), the ids count.
  Item nameless1 = file({});
  // Only the user name is cleared; the group name stays, so the expected text mixes an id with a
  // name, as in 1000:staff.
  nameless1.set_user(std::nullopt);
  Item nameless2 = nameless1;
  // Set after the copy, so the two items differ in nothing but the uid, 1000 against 0.
  nameless2.set_uid(0);
  const ItemDiff nameless(nameless1, nameless2, {}, {}, names);
  ASSERT_EQ(texts_of(nameless).size(), 1u);
  EXPECT_EQ(texts_of(nameless)[0], "[1000:staff -> 0:staff]");
}

// Mode, user and mtime all differ in the first pair, and content_only must hide all three while
// still reporting a changed chunk list in the second.
TEST(ItemDiffTest, ContentOnlyIgnoresMetadata) {
  Item other = file({entry('a', 10)}, S_IFREG | 0600);
  other.set_user(std::string("bob"));
  other.set_mtime(1);
  ItemDiff::Options o;
  o.can_compare_chunk_ids = true;
  o.content_only = true;
  EXPECT_TRUE(ItemDiff(file({entry('a', 10)}), other, {}, {}, o).equal());
  // Both files are 10 bytes long, so the size cannot reveal the change; the differing chunk ids
  // do, giving 10 added and 10 removed.
  const ItemDiff changed(file({entry('a', 10)}), file({entry('b', 10)}), {}, {}, o);
  EXPECT_EQ(maps_of(changed), (std::vector<Json>{{{"added", 10}, {"removed", 10}, {"type", "modified"}}}));
}

// Checks the byte comparison used when chunk ids say nothing, including that it stops reading at
// the first difference.
TEST(ItemDiffTest, ContentByDataReadsOnlyAsFarAsNeeded) {
  struct Case {
    const char* name;
    std::vector<std::string> blocks1, blocks2;
    bool equal;
    // For abc|defgh against ab|cdefg|h the comparison runs over the pieces ab, c, defg and h, so
    // it needs 2 and 3 blocks. When the first bytes are x and a, one block from each side settles
    // it.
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
    // The tag runs on from the first list into the second, for example a, b and then c, d, e, so
    // the two sides never share a chunk id and equality can come from the data alone.
    char tag = 'a';
    for (const auto& b : c.blocks1) l1.push_back(entry(tag++, b.size()));
    for (const auto& b : c.blocks2) l2.push_back(entry(tag++, b.size()));
    // Default options leave chunk ids incomparable, which is what makes ItemDiff pull from the two
    // sources.
    const ItemDiff diff(file(l1), file(l2), b1.source(), b2.source(), ItemDiff::Options{});
    EXPECT_EQ(diff.equal(), c.equal);
    if (!c.equal) {
      // Without comparable ids there are no added or removed sums, so the map holds the type
      // alone.
      EXPECT_EQ(maps_of(diff), (std::vector<Json>{{{"type", "modified"}}}));
    }
    EXPECT_EQ(b1.taken, c.taken1);
    EXPECT_EQ(b2.taken, c.taken2);
  }
  // Different sizes decide without reading anything.
  Blocks b1{{"abc"}}, b2{{"abcd"}};
  // The sizes come from the chunk lists, 3 against 4, so the result is known before either source
  // is called.
  const ItemDiff sized(file({entry('a', 3)}), file({entry('b', 4)}), b1.source(), b2.source(), ItemDiff::Options{});
  EXPECT_FALSE(sized.equal());
  EXPECT_EQ(b1.taken + b2.taken, 0u);
}

// A modified record is dropped as not actual only if it has both counts and both are 0. A missing
// count, as after a comparison by data, or another type with the same zeros keeps the change.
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

  // Stores the data in the repository and returns its list entry. The id is computed from the
  // data, so calling it twice with the same string gives the same id, and differing strings stand
  // for differing content.
  ChunkListEntry chunk(const std::string& data) {
    Statistics stats;
    return cache_->add_chunk(key_->id_hash(data), data, stats);
  }

  // Items are stored in the order given, and the pairing tests depend on that order. The archive
  // has to be saved before compare() can open it by name.
  void make_archive(const std::string& name, const std::vector<Item>& items) {
    Archive archive(*repo_, *key_, *manifest_, name, cache_.get(), true);
    for (const Item& item : items) archive.add_item(item, false);
    archive.save();
  }

  // (path, the change types) of every compared path, in the order
  // produced, and the warnings.
  struct Result {
    // A vector rather than a map, because the order in which paths come out is part of what is
    // tested. An unchanged pair appears with an empty list of types.
    std::vector<std::pair<std::string, std::vector<std::string>>> diffs;
    std::vector<std::string> warnings;
  };
  // Opens both saved archives afresh and drains the iterator. With no paths the matcher lets
  // everything through; otherwise it limits which items are reported.
  Result compare(const std::string& name1, const std::string& name2, std::vector<std::string> paths = {}) {
    Archive a1(*repo_, *key_, *manifest_, name1, nullptr, false);
    Archive a2(*repo_, *key_, *manifest_, name2, nullptr, false);
    PatternMatcher matcher = build_matcher({}, paths);
    Result result;
    ItemDiff::Options o;
    o.can_compare_chunk_ids = true;
    // Warnings are gathered through a reference to result, which therefore has to be declared
    // before the iterator and outlive it.
    auto it = compare_archives_iter([&result](const std::string& w) { result.warnings.push_back(w); }, a1, a2,
                                    matcher, o);
    while (auto entry = it->next()) {
      std::vector<std::string> types;
      for (const auto& [map, text] : entry->second.changes()) types.push_back(map["type"]);
      result.diffs.emplace_back(entry->first, types);
    }
    return result;
  }

  // First item of a hard link group: it carries the chunks, and slaves refer to it by its path.
  Item master(const std::string& path, const ChunkListEntry& c) {
    Item item = test::file_item(path, {c});
    item.set_hardlink_master(true);
    return item;
  }
  // Carries no chunks of its own, only the path of its master, so its content is known only once
  // that master has been found in the same archive.
  Item slave(const std::string& path, const std::string& source) {
    Item item = test::file_item(path);
    item.set_source(source);
    item.set_hardlink_master(false);
    return item;
  }
  // A regular file with its own chunks and no source, so it is compared directly even though its
  // master flag is false, like that of a slave.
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
  // Read in step, the archives give a with a, which pair at once; b and c, which wait; c and f,
  // where c finds its partner; then d and b, where b does. That explains c before b. What stays
  // unpaired follows: f and e as added, then d as removed.
  make_archive("two", {plain("a", x), plain("c", y), plain("f", x), plain("b", x), plain("e", x)});
  const Result r = compare("one", "two");
  EXPECT_EQ(r.diffs, (Diffs{{"a", {}},
                            {"c", {"modified"}},
                            {"b", {}},
                            {"f", {"added"}},
                            {"e", {"added"}},
                            {"d", {"removed"}}}));
  EXPECT_TRUE(r.warnings.empty());
  // Equal pairs are still produced, one for each of the four items; leaving them out of the output
  // is up to the caller.
  EXPECT_TRUE(compare("one", "one").diffs.size() == 4u);
}

TEST_F(CompareArchivesTest, HardLinksCompareThroughTheirMasters) {
  const ChunkListEntry x = chunk("x"), y = chunk("y");
  // In archive 2 the link group got new content through its master; the
  // slave itself is unchanged as a record, but its content changed.
  make_archive("one", {master("m", x), slave("s", "m"), plain("t", x)});
  // "t" became a link to "m".
  make_archive("two", {master("m", y), slave("s", "m"), slave("t", "m")});
  // The records of s are identical on both sides, so its change shows only if each side is
  // resolved through its own archive's master. The same goes for t, which moves from chunk x to y
  // by becoming a link.
  EXPECT_EQ(compare("one", "two").diffs,
            (Diffs{{"m", {"modified"}}, {"s", {"modified"}}, {"t", {"modified"}}}));

  // A slave met before its master (on both sides) waits until the end
  // and is then compared against the masters found.
  make_archive("early", {slave("s", "m"), plain("a", x), master("m", x)});
  make_archive("early2", {slave("s", "m"), plain("a", x), master("m", y)});
  const Result r = compare("early", "early2");
  // Although s is stored first, it comes out last, after m has been seen on both sides.
  EXPECT_EQ(r.diffs, (Diffs{{"a", {}}, {"m", {"modified"}}, {"s", {"modified"}}}));
  EXPECT_TRUE(r.warnings.empty());
}

// The path s exists in both archives, but neither has its master. It must not turn up as equal,
// added or removed, since its content is unknown.
TEST_F(CompareArchivesTest, SlaveWithoutMasterIsSkippedWithWarning) {
  const ChunkListEntry x = chunk("x");
  make_archive("one", {plain("a", x), slave("s", "gone")});
  make_archive("two", {plain("a", x), slave("s", "gone")});
  const Result r = compare("one", "two");
  EXPECT_EQ(r.diffs, (Diffs{{"a", {}}}));
  // One warning for each archive, as the master is missing on both sides.
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"cannot find hardlink source for s (gone), skipping compare.",
                                                  "cannot find hardlink source for s (gone), skipping compare."}));
}

TEST_F(CompareArchivesTest, SelectedSlaveFindsAnUnselectedMaster) {
  const ChunkListEntry x = chunk("x"), y = chunk("y");
  make_archive("one", {master("a/m", x), slave("b/s", "a/m")});
  make_archive("two", {master("a/m", y), slave("b/s", "a/m")});
  // Only paths under b are selected, so a/m is not reported, yet its chunks must still be
  // collected or b/s could not be compared.
  const Result r = compare("one", "two", {"b"});
  EXPECT_EQ(r.diffs, (Diffs{{"b/s", {"modified"}}}));
  EXPECT_TRUE(r.warnings.empty());
}

TEST_F(CompareArchivesTest, ChunkIdsAreComparableOnlyWithEqualChunkerParams) {
  ArchiveOptions fixed;
  fixed.chunker_params = ChunkerParams::fixed(4096);
  // Two archives with default options and one with fixed 4096-byte chunks. They hold no items,
  // because only the parameters saved with them matter.
  for (const auto& [name, options] : {std::pair<std::string, ArchiveOptions>{"default", {}},
                                      {"default2", {}}, {"fixed", fixed}}) {
    Archive archive(*repo_, *key_, *manifest_, name, cache_.get(), true, options);
    archive.save();
  }
  Archive a(*repo_, *key_, *manifest_, "default", nullptr, false);
  Archive b(*repo_, *key_, *manifest_, "default2", nullptr, false);
  Archive f(*repo_, *key_, *manifest_, "fixed", nullptr, false);
  EXPECT_EQ(compare_chunker_params(a, b), ChunkerParamsComparison::Same);
  EXPECT_EQ(compare_chunker_params(a, f), ChunkerParamsComparison::Different);
}

// ---------------------------------------------------------------------------
// vorn diff
// ---------------------------------------------------------------------------

class DiffCliTest : public test::CliFixture {
 protected:
  test::EnvVars base_env() const override {
    test::EnvVars env = CliFixture::base_env();
    // Diff prints times in the local zone, so the zone of the vorn process is pinned to keep the
    // expected strings the same on every machine.
    env["TZ"] = "UTC";
    return env;
  }

  // Sets access and modification time alike, and does not follow a symlink. The kernel moves ctime
  // to the present as a side effect, so a ctime change comes along with the mtime change.
  void set_mtime(const std::string& rel, std::int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }

  // Archive "one" of a tree, then the tree changed in every way diff
  // tells apart, and archive "two" of it. `create_options` go to both
  // creates.
  void make_archives(const std::vector<std::string>& create_options = {},
                     const std::vector<std::string>& second_options = {}) {
    write_file(dir_ / "src/same", "unchanged");
    write_file(dir_ / "src/content", std::string(20000, 'a'));
    write_file(dir_ / "src/mode", "m");
    write_file(dir_ / "src/owner", "o");
    write_file(dir_ / "src/times", "t");
    write_file(dir_ / "src/was_file", "f");
    write_file(dir_ / "src/removed", "12345");
    write_file(dir_ / "src/master", "linked");
    // Linked before the first archive is made, so master and slave are already one group in
    // archive "one".
    ASSERT_EQ(::link((dir_ / "src/master").c_str(), (dir_ / "src/slave").c_str()), 0);
    write_file(dir_ / "src/joins", "alone");
    fs::create_symlink("same", dir_ / "src/link");
    ok({"init", "-e", "none", repo()});
    std::vector<std::string> create = {"create"};
    create.insert(create.end(), create_options.begin(), create_options.end());
    create.push_back(repo() + "::one");
    create.push_back("src");
    ok(create);

    // Same length and same first half as before, so a size check would miss the change.
    write_file(dir_ / "src/content", std::string(10000, 'a') + std::string(10000, 'b'));
    fs::permissions(dir_ / "src/mode", fs::perms(04755));
    // Changing the owner needs root, so the test checks the owner change under the same condition.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((dir_ / "src/owner").c_str(), 4321, 4321), 0);
    }
    set_mtime("src/times", 1000000000);
    fs::remove(dir_ / "src/was_file");
    fs::create_directory(dir_ / "src/was_file");
    fs::remove(dir_ / "src/removed");
    write_file(dir_ / "src/added", "123");
    // The length of 9 covers the 8 plain characters and the byte 0xff, which is not valid in
    // UTF-8.
    write_file(dir_ / std::string("src/bad-\xff", 9), "x");
    // The link group's content changes through its master; "joins" becomes
    // one more link of the group.
    write_file(dir_ / "src/master", "relinked");
    fs::remove(dir_ / "src/joins");
    // Has to follow the rewrite of master and the removal of the old joins, since link() fails if
    // the new name exists.
    ASSERT_EQ(::link((dir_ / "src/master").c_str(), (dir_ / "src/joins").c_str()), 0);
    fs::remove(dir_ / "src/link");
    fs::create_symlink("content", dir_ / "src/link");
    create.back() = "src";
    create[create.size() - 2] = repo() + "::two";
    // The last two arguments are the archive and the path, so inserting before them puts the extra
    // options after the shared ones and ahead of the positionals, as in create --chunker-params
    // fixed,4096 REPO::two src.
    create.insert(create.end() - 2, second_options.begin(), second_options.end());
    ok(create);
  }

  // path -> the change maps of one --json-lines run.
  std::map<std::string, nlohmann::json> json_diff(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"diff", "--json-lines"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(repo() + "::one");
    args.push_back("two");
    std::map<std::string, nlohmann::json> by_path;
    for (const std::string& line : test::lines_of(ok(args).out)) {
      const nlohmann::json j = nlohmann::json::parse(line);
      // Looks for a string member written without a space after the colon. No name in the tree
      // contains that sequence, so a hit can come only from the formatting.
      EXPECT_EQ(line.find("\":\""), std::string::npos) << "members are separated by \": \": " << line;
      by_path[j["path"]] = j["changes"];
    }
    return by_path;
  }

  // The change types of a path, leaving out the time changes that any
  // rewrite of an inode brings unless `with_times`.
  static std::vector<std::string> types(const nlohmann::json& changes, bool with_times = false) {
    std::vector<std::string> t;
    for (const auto& c : changes) {
      const std::string type = c["type"];
      if (with_times || (type != "mtime" && type != "ctime")) t.push_back(type);
    }
    return t;
  }
};

TEST_F(DiffCliTest, EachKindOfChangeInTextAndJsonLines) {
  make_archives();
  EXPECT_EQ(ok({"diff", repo() + "::one", "one"}).out, "") << "an archive equals itself";
  EXPECT_EQ(ok({"diff", "--json-lines", repo() + "::two", "two"}).out, "");

  const auto diffs = json_diff();
  struct Case {
    const char* path;
    std::vector<std::string> types;
  };
  const std::vector<Case> cases = {
      {"src/content", {"modified"}},
      {"src/mode", {"mode"}},
      {"src/was_file", {"type"}},
      {"src/link", {"changed link"}},
      {"src/added", {"added"}},
      {"src/removed", {"removed"}},
      {"src/master", {"modified"}},
      {"src/slave", {"modified"}},
      {"src/joins", {"modified"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Stops here with the path in the trace; at() below would otherwise throw for a missing key.
    ASSERT_TRUE(diffs.contains(c.path));
    EXPECT_EQ(types(diffs.at(c.path)), c.types);
  }
  EXPECT_FALSE(diffs.contains("src/same"));
  // The one place that asks for time changes too: set_mtime altered mtime, and ctime moved with
  // it. 1000000000 s is the 2001-09-09T01:46:40 expected next.
  EXPECT_EQ(types(diffs.at("src/times"), true), (std::vector<std::string>{"mtime", "ctime"}));
  EXPECT_EQ(diffs.at("src/times")[0]["new_mtime"], "2001-09-09T01:46:40.000000");
  EXPECT_EQ(diffs.at("src/added")[0], (nlohmann::json{{"size", 3}, {"type", "added"}}));
  EXPECT_EQ(diffs.at("src/removed")[0], (nlohmann::json{{"size", 5}, {"type", "removed"}}));
  // An undecodable byte of a name shows as "?".
  EXPECT_EQ(diffs.at("src/bad-?")[0], (nlohmann::json{{"size", 1}, {"type", "added"}}));
  EXPECT_EQ(diffs.at("src/mode")[0],
            (nlohmann::json{{"new_mode", "-rwsr-xr-x"}, {"old_mode", "-rw-r--r--"}, {"type", "mode"}}));
  if (::geteuid() == 0) {
    EXPECT_EQ(types(diffs.at("src/owner")), (std::vector<std::string>{"owner"}));
    const auto numeric = json_diff({"--numeric-ids"});
    EXPECT_EQ(numeric.at("src/owner")[0]["new_user"], 4321);
    // The tree was made by the test itself, which runs as root in this branch, so the old owner is
    // uid 0.
    EXPECT_EQ(numeric.at("src/owner")[0]["old_user"], 0);
  }

  // The text form of the same changes (content only: no times).
  const std::string text = ok({"diff", "--content-only", repo() + "::one", "two"}).out;
  for (const char* line : {"[file -> directory] src/was_file\n", "changed link        src/link\n",
                           "added           3 B src/added\n",
                           "added           1 B src/bad-?\n", "removed         5 B src/removed\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  EXPECT_EQ(text.find("src/mode"), std::string::npos) << text;
  // Added, removed and the rest: paired paths first, in archive order.
  const auto lines = test::lines_of(text);
  ASSERT_GE(lines.size(), 3u);
  // The two added files come in the order of the directory walk, which is not fixed, so only the
  // kind of change is checked. The single removed path must be last.
  EXPECT_EQ(lines[lines.size() - 3].rfind("added ", 0), 0u) << text;
  EXPECT_EQ(lines[lines.size() - 2].rfind("added ", 0), 0u) << text;
  EXPECT_NE(lines.back().find("src/removed"), std::string::npos) << text;

  // --sort orders by path.
  const auto sorted = test::lines_of(ok({"diff", "--sort", "--content-only", repo() + "::one", "two"}).out);
  std::vector<std::string> paths;
  // With --content-only the change column is 19 characters wide here, followed by a space, so the
  // path begins at offset 20: "[file -> directory]" fills it exactly.
  for (const auto& l : sorted) paths.push_back(l.substr(20));
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end())) << text;
  EXPECT_EQ(paths.size(), lines.size());
}

TEST_F(DiffCliTest, DifferentChunkerParamsWarnAndCompareByContent) {
  // Only the second archive uses fixed 4096-byte chunks, so the chunk ids of the two archives
  // cannot be compared.
  make_archives({}, {"--chunker-params", "fixed,4096"});
  const RunResult r = ok({"diff", "--content-only", repo() + "::one", "two"});
  EXPECT_NE(r.err.find("--chunker-params are different between archives, diff will be slow."), std::string::npos)
      << r.err;
  const auto lines = test::lines_of(r.out);
  // The line has no +/- sizes, because a comparison by data finds that the content differs but not
  // how much was added or removed.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "modified            src/content"), lines.end()) << r.out;
  // Equal content cut differently is equal.
  EXPECT_EQ(r.out.find("src/same"), std::string::npos) << r.out;

  // Told that they are the same, diff compares chunk ids (and so sees
  // every re-chunked file as changed, without a warning).
  const RunResult forced = ok({"diff", "--same-chunker-params", "--content-only", repo() + "::one", "two"});
  EXPECT_EQ(forced.err.find("diff will be slow"), std::string::npos) << forced.err;
}

TEST_F(DiffCliTest, PathsSelectItemsAndUnmatchedPathsWarn) {
  make_archives();
  // The slave is compared through its master even though the master is
  // not selected.
  const RunResult r = ok({"diff", "--content-only", repo() + "::one", "two", "src/slave", "src/content"});
  // (In the order of the archive, which is the walk's: sorted here.)
  std::vector<std::string> lines = test::lines_of(r.out);
  // Sorts by the text after the last space, which is the path, as none of these names contains a
  // space.
  std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.rfind(' ') + 1) < b.substr(b.rfind(' ') + 1);
  });
  // The content file shows 20.0 kB both ways although half its bytes are unchanged: sizes are
  // counted in whole chunks, and the file was one chunk on each side.
  EXPECT_EQ(lines, (std::vector<std::string>{" +20.0 kB  -20.0 kB src/content", "     +8 B      -6 B src/slave"}));
  const RunResult unmatched = vorn({"diff", repo() + "::one", "two", "src/nothing"});
  // A pattern that matches nothing is a warning, not a failure: there is no output, but the exit
  // code is still not zero.
  EXPECT_EQ(unmatched.exit_code, 101) << "the warning's own code: " << unmatched.err;
  EXPECT_EQ(unmatched.out, "");
  EXPECT_NE(unmatched.err.find("Include pattern 'src/nothing' never matched."), std::string::npos) << unmatched.err;

  const RunResult missing = vorn({"diff", repo() + "::one", "three"});
  // Requires a failure that names the absent archive, and leaves the exact code open.
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_NE(missing.err.find("three"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace vorn
