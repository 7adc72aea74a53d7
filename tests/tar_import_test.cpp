// The mapping of tar members to items (TarfileObjectProcessors) against a
// real repository and cache: names made safe, types, owners, times,
// devices, link targets, and the members that are not stored.
#include "archive/tar_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/chunks_processor.h"
#include "cache/cache.h"
#include "crypto/key.h"
#include "helpers/time.h"
#include "repository/repository.h"
#include "support/repo_fixture.h"
#include "support/temp_dir.h"

namespace vorn {
namespace {

// Serves a member's content from memory. Reads move pos_ forward and return 0 once the data is
// used up: 10000 bytes read 4096 at a time come as 4096, 4096, 1808 and then 0.
class StringStream final : public InputStream {
 public:
  explicit StringStream(std::string data) : data_(std::move(data)) {}
  std::size_t read(char* buf, std::size_t n) override {
    const std::size_t k = std::min(n, data_.size() - pos_);
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

TarMember member(TarMember::Type type, std::string name, mode_t bits = 0) {
  TarMember m;
  m.type = type;
  m.type_bits = bits;
  m.name = std::move(name);
  m.mode = 0644;
  m.uid = 1000;
  m.gid = 100;
  m.uname = "user";
  m.gname = "group";
  m.mtime = 1600000000;
  m.mtime_nsec = 250000000;
  return m;
}

// Collects what the processors produce: a stored item passes through the callback given to procs_
// into chunks_processor_ and from there into items_, while status lines go to printed_. The tests
// read items_ after flush_items() only.
class TarfileObjectProcessorsTest : public test::RepoFixture {
 protected:
  TarfileObjectProcessorsTest() : RepoFixture(test::scratch_dir(), "vorn-tarimport") {}

  void SetUp() override {
    RepoFixture::SetUp();
    chunks_processor_ = std::make_unique<ChunksProcessor>(
        *key_, *cache_, *repo_, [this](Item& item, bool, Statistics*) { items_.push_back(item); }, [] {}, 0);
    procs_ = std::make_unique<TarfileObjectProcessors>(
        *cache_, *key_,
        [this](Item& item, bool show_progress, Statistics* stats) {
          chunks_processor_->add_item_in_order(item, show_progress, stats);
        },
        *chunks_processor_, ChunkerParams::fixed(4096), false, false, false,
        [this](const std::string& status, const std::string& path) { printed_.push_back(status + " " + path); });
  }

  // The reverse of SetUp(): procs_ works with the chunks processor, and that with the key, cache
  // and repository of the base fixture, which therefore goes last.
  void TearDown() override {
    procs_.reset();
    chunks_processor_.reset();
    RepoFixture::TearDown();
  }

  std::unique_ptr<ChunksProcessor> chunks_processor_;
  std::unique_ptr<TarfileObjectProcessors> procs_;
  std::vector<Item> items_;
  std::vector<std::string> printed_;
};

// Runs in two passes: the members are processed first, with warning and status line checked one by
// one, then the queue is flushed and the stored items are compared in member order with the cases
// that expect no warning.
TEST_F(TarfileObjectProcessorsTest, MembersBecomeItemsWithSafePathsOwnersTimesAndTypes) {
  struct Case {
    TarMember m;
    std::string content;
    std::string printed;                  // status line
    std::optional<std::string> warning;   // then nothing is stored
    std::string path;
    std::int64_t mode = 0;
    std::optional<std::string> source;
    std::optional<std::int64_t> rdev;
  };
  std::vector<Case> cases;
  {
    TarMember m = member(TarMember::Type::Regular, "/etc//passwd");
    m.mode = 04755;
    m.gname = "";
    // Only the leading slash goes, the double one inside stays. The 10000 bytes make three chunks
    // of the fixed 4096 size (4096, 4096, 1808), so the content check below has to join them.
    cases.push_back({m, std::string(10000, 'x'), "A etc//passwd", {}, "etc//passwd", S_IFREG | 04755, {}, {}});
  }
  // Leading ".." elements and the trailing slash are dropped, leaving "d"; a name with nothing
  // left, as in the next case, becomes ".".
  cases.push_back({member(TarMember::Type::Directory, "../../d/"), "", "d d", {}, "d", S_IFDIR | 0644, {}, {}});
  cases.push_back({member(TarMember::Type::Directory, "/"), "", "d .", {}, ".", S_IFDIR | 0644, {}, {}});
  {
    TarMember m = member(TarMember::Type::Symlink, "l");
    m.linkname = "../outside";
    cases.push_back({m, "", "s l", {}, "l", S_IFLNK | 0644, "../outside", {}});
  }
  {
    TarMember m = member(TarMember::Type::HardLink, "h");
    m.linkname = "/etc//passwd";
    // A hard link is stored as a regular file whose source is the target's name, made safe like a
    // path.
    cases.push_back({m, "", "h h", {}, "h", S_IFREG | 0644, "etc//passwd", {}});
  }
  {
    TarMember m = member(TarMember::Type::BlockDevice, "b");
    m.devmajor = 259;
    m.devminor = 70000;
    // 70000 does not fit into eight bits, so the case fails if the device number is packed the old
    // 16-bit way.
    cases.push_back({m, "", "b b", {}, "b", S_IFBLK | 0644, {}, static_cast<std::int64_t>(makedev(259, 70000))});
  }
  {
    TarMember m = member(TarMember::Type::CharDevice, "c");
    m.devmajor = 1;
    m.devminor = 3;
    cases.push_back({m, "", "c c", {}, "c", S_IFCHR | 0644, {}, static_cast<std::int64_t>(makedev(1, 3))});
  }
  cases.push_back({member(TarMember::Type::Fifo, "f"), "", "f f", {}, "f", S_IFIFO | 0644, {}, {}});
  cases.push_back({member(TarMember::Type::Other, "sock", 0140000), "", "E sock",
                   "sock: Unsupported tarinfo type 140000", "", 0, {}, {}});
  // Here ".." follows another element, so it cannot be dropped as a leading one and the member is
  // refused.
  cases.push_back({member(TarMember::Type::Regular, "a/../../b"), "abc", "E a/../../b",
                   "a/../../b: path with \"..\" elements, skipped", "", 0, {}, {}});
  {
    TarMember m = member(TarMember::Type::HardLink, "h2");
    m.linkname = "x/../../y";
    cases.push_back({m, "", "E h2", "h2: path with \"..\" elements, skipped", "", 0, {}, {}});
  }

  // Points into cases, which must not grow from here on.
  std::vector<const Case*> stored;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m.name);
    printed_.clear();
    StringStream data(c.content);
    std::optional<std::string> warning;
    procs_->process_member(c.m, data, warning);
    EXPECT_EQ(warning, c.warning);
    EXPECT_EQ(printed_, std::vector<std::string>{c.printed});
    if (!c.warning) stored.push_back(&c);
  }
  chunks_processor_->flush_items();
  // Stops the test on a mismatch, since the loop indexes items_ by position in stored.
  ASSERT_EQ(items_.size(), stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const Case& c = *stored[i];
    const Item& item = items_[i];
    SCOPED_TRACE(c.m.name);
    EXPECT_EQ(item.path(), c.path);
    EXPECT_EQ(item.mode(), c.mode);
    EXPECT_EQ(item.uid(), 1000);
    EXPECT_EQ(item.gid(), 100);
    EXPECT_EQ(item.user(), std::optional<std::string>("user"));
    EXPECT_EQ(item.group(), c.m.gname.empty() ? std::nullopt : std::optional<std::string>("group"));
    EXPECT_EQ(item.mtime(), 1600000000250000000LL);
    EXPECT_EQ(item.contains("source") ? std::optional<std::string>(item.source()) : std::nullopt, c.source);
    EXPECT_EQ(item.contains("rdev") ? std::optional<std::int64_t>(item.rdev()) : std::nullopt, c.rdev);
    // A hard link has a regular file's mode too, but its source stands in for chunks.
    EXPECT_EQ(item.contains("chunks"), S_ISREG(c.mode) && !c.source);
    if (item.contains("chunks")) {
      EXPECT_EQ(item.size(), static_cast<std::int64_t>(c.content.size()));
      std::string joined;
      for (const auto& chunk : item.chunks()) joined += key_->decrypt(chunk.id, repo_->get(chunk.id));
      EXPECT_EQ(joined, c.content);
    }
  }
  // Only the regular file's content counts as a file.
  EXPECT_EQ(procs_->stats.nfiles, 1);
}

// Item times are nanoseconds in 64 bits, so seconds beyond about 9.2 billion overflow when
// multiplied by 10^9. Such times must end at MAX_NS, and times before 1970 at 0.
TEST_F(TarfileObjectProcessorsTest, TimesOutsideTheRepresentableRangeAreClamped) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {-5, 0},
      {std::numeric_limits<std::int64_t>::max(), MAX_NS},
      {std::numeric_limits<std::int64_t>::min(), 0},
  };
  for (const auto& [seconds, expected] : cases) {
    SCOPED_TRACE(seconds);
    // Gives d0, d1 and d2, as each round leaves one more item in items_.
    TarMember m = member(TarMember::Type::Directory, "d" + std::to_string(items_.size()));
    m.mtime = seconds;
    m.mtime_nsec = 0;
    StringStream none("");
    std::optional<std::string> warning;
    procs_->process_member(m, none, warning);
    // Flushed in each round so that back() is the member just processed.
    chunks_processor_->flush_items();
    ASSERT_FALSE(items_.empty());
    EXPECT_EQ(items_.back().mtime(), expected);
  }
}

}  // namespace
}  // namespace vorn
