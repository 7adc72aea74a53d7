// How recreate reads the content it rebuilds: announced ahead to the
// read-ahead (so that reading and opening the source's chunks overlaps with
// compressing and storing the new ones), exactly the chunks it then takes,
// and none at all when only reference counts change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_reader.h"
#include "archive/archive_recreater.h"
#include "patterns.h"
#include "support/repo_fixture.h"

namespace vorn {
namespace {

class RecreateReadingTest : public test::RepoFixture {
 protected:
  ChunkList chunks_of(const std::string& tag, int n) {
    ChunkList chunks;
    for (int i = 0; i < n; ++i) chunks.push_back(store(test::random_bytes(20000 + i, std::hash<std::string>{}(tag) + i)));
    return chunks;
  }

  static std::vector<std::string> ids(const ChunkList& chunks) {
    std::vector<std::string> out;
    for (const ChunkListEntry& c : chunks) out.push_back(c.id);
    return out;
  }

  ArchiveRecreater recreater(PatternMatcher matcher = PatternMatcher()) {
    ArchiveRecreater r(*repo_, *manifest_, *key_, *cache_, std::move(matcher));
    r.cmdline = std::vector<std::string>{"vorn", "recreate"};
    return r;
  }

  // The content of every file of the archive, by path.
  std::map<std::string, std::string> contents(const std::string& name) {
    Archive a(*repo_, *key_, *manifest_, name, cache_.get(), false);
    std::map<std::string, std::string> out;
    auto items = iter_items(a);
    while (auto item = items->next())
      if (item->contains("chunks")) out[item->path()] = open_item(a, *item)->read_all();
    return out;
  }
};

TEST_F(RecreateReadingTest, RebuiltContentIsAnnouncedInOrderAndTakenAsAnnounced) {
  const ChunkList one = chunks_of("one", 3);
  const ChunkList dropped = chunks_of("dropped", 2);
  const ChunkList master = chunks_of("master", 2);
  const ChunkList two = chunks_of("two", 4);
  Item master_item = test::file_item("x/master", master);
  Item slave = test::file_item("k/slave");
  slave.set_source("x/master");
  write_archive("a", {test::file_item("k/one", one), test::typed_item("k", S_IFDIR | 0755),
                      test::file_item("x/dropped", dropped), master_item, slave, test::file_item("k/two", two)});
  const auto before = contents("a");

  struct Case {
    const char* what;
    bool rechunk;
  };
  for (const Case c : {Case{"recompress", false}, Case{"rechunk", true}}) {
    SCOPED_TRACE(c.what);
    PatternMatcher matcher(true);
    matcher.add({make_pattern(PatternClass::PathPrefixPattern, "x", true)}, IECommand::Exclude);
    ArchiveRecreater r = recreater(std::move(matcher));
    r.recompress = RecompressMode::Always;
    if (c.rechunk) {
      r.rechunkify = true;
      r.chunker_params = parse_chunker_params("fixed,4096");
    }
    repo_->preloaded.clear();
    repo_->fetched_preloaded.clear();
    ASSERT_TRUE(r.recreate("a", std::nullopt, std::string("b") + (c.rechunk ? "2" : "1")));
    // The kept files in stream order; the slave of the excluded master takes
    // its content. Nothing of the excluded file is read.
    std::vector<std::string> expected;
    for (const ChunkList* l : {&one, &master, &two})
      for (const std::string& id : ids(*l)) expected.push_back(id);
    EXPECT_EQ(repo_->preloaded, expected);
    EXPECT_EQ(repo_->fetched_preloaded, expected);
    auto after = contents(std::string("b") + (c.rechunk ? "2" : "1"));
    EXPECT_EQ(after.size(), 3u);
    EXPECT_EQ(after["k/one"], before.at("k/one"));
    EXPECT_EQ(after["k/two"], before.at("k/two"));
    EXPECT_EQ(after["k/slave"], before.at("x/master"));
  }
}

TEST_F(RecreateReadingTest, OnlyReferenceCountsChangeWithoutRecompressionOrRechunking) {
  write_archive("a", {test::file_item("k/one", chunks_of("one", 3)), test::file_item("x/two", chunks_of("two", 2))});
  PatternMatcher matcher(true);
  matcher.add({make_pattern(PatternClass::PathPrefixPattern, "x", true)}, IECommand::Exclude);
  ArchiveRecreater r = recreater(std::move(matcher));
  repo_->preloaded.clear();
  repo_->fetched_preloaded.clear();
  ASSERT_TRUE(r.recreate("a"));
  EXPECT_TRUE(repo_->preloaded.empty());
  EXPECT_TRUE(repo_->fetched_preloaded.empty());
  EXPECT_EQ(contents("a").size(), 1u);
}

}  // namespace
}  // namespace vorn
