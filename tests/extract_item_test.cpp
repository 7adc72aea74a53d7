// Recreating items on disk from hand-made archives: contents, holes, hard
// links, attributes, dry runs, and archives that try to write elsewhere.
#include "archive/extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_reader.h"
#include "helpers/errors.h"
#include "item.h"
#include "support/files.h"
#include "support/repo_fixture.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::file_item;
using test::random_bytes;
using test::read_file;
using test::typed_item;

// Each test gets a destination to extract into and a sibling directory holding one file that no
// archive may change. The known content and modes there make a write, chmod or link that escapes
// show up in expect_outside_untouched.
class ExtractItemTest : public test::RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    dest_ = base_ / "dest";
    outside_ = base_ / "outside";
    fs::create_directories(dest_);
    fs::create_directories(outside_);
    std::ofstream(outside_ / "secret") << "keep me";
    ::chmod((outside_ / "secret").c_str(), 0600);
    ::chmod(outside_.c_str(), 0755);
    init_ec_warnings();
  }

  // Writes `items` as an archive, loads it with the destination as its
  // directory and extracts every item as the extract command does (the
  // directory attributes last). Returns the texts of the per-item errors.
  std::vector<std::string> extract(const std::vector<Item>& items, ArchiveExtractor::ItemOptions o = {},
                                   std::FILE* out = nullptr) {
    // A fresh name per call, a1, a2 and so on, lets one test write several archives to the same
    // repository.
    auto archive = write_archive("a" + std::to_string(++n_), items);
    archive->cwd = dest_.string();
    ArchiveExtractor ex(*archive);
    if (out) ex.set_output(out);
    std::vector<std::string> errors;
    std::vector<Item> dirs;
    // Chunks are announced ahead during iteration, so an item that fails must still take its own
    // off the wire.
    auto stream = iter_items(*archive, {}, false, true);
    while (auto item = stream->next()) {
      try {
        // A directory is created now but gets its attributes last: a mode such as 0500 would block
        // creating its contents, and each new entry would change its mtime. Dry runs and stdout
        // make no directories, so there is nothing to defer.
        if (!o.dry_run && !o.to_stdout && S_ISDIR(static_cast<mode_t>(item->mode()))) {
          dirs.push_back(*item);
          ArchiveExtractor::ItemOptions d = o;
          d.restore_attrs = false;
          ex.extract_item(*item, d);
        } else {
          ex.extract_item(*item, o);
        }
      } catch (const BackupError& e) {
        // Only BackupError is tied to one item and collected; other errors, such as a path that
        // leaves the destination, end the whole run and reach the caller.
        errors.push_back(item->path() + ": " + e.get_message());
      }
    }
    // Backwards, so that a directory listed after its parent is finished before the parent's mode
    // can shut it off.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
      try {
        ex.restore_directory_attrs(*it);
      } catch (const BackupError& e) {
        errors.push_back(it->path() + ": " + e.get_message());
      }
    }
    return errors;
  }

  // The outside directory is exactly as SetUp left it.
  void expect_outside_untouched() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside_)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"secret"});
    EXPECT_EQ(read_file(outside_ / "secret"), "keep me");
    struct stat st {};
    ASSERT_EQ(::stat((outside_ / "secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A second link would mean that an extracted name shares the secret's inode.
    EXPECT_EQ(st.st_nlink, 1u);
    ASSERT_EQ(::stat(outside_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }

  Item symlink_item(const std::string& path, const std::string& target) {
    Item i = typed_item(path, S_IFLNK | 0777);
    i.set_source(target);
    return i;
  }

  // A slave carries no chunks of its own, just the path of the master whose content it shares.
  Item slave_item(const std::string& path, const std::string& source) {
    Item i = file_item(path);
    i.set_source(source);
    i.set_hardlink_master(false);
    return i;
  }

  fs::path dest_, outside_;
  int n_ = 0;
};

TEST_F(ExtractItemTest, PathsLeavingTheDestinationStopTheExtraction) {
  // The check looks at the path's elements and not at where it ends up: "a/.." would resolve to
  // the destination itself and is refused all the same.
  for (const std::string path : {"/abs/file", "../escape", "a/../../escape", "a/..", ".."}) {
    SCOPED_TRACE(path);
    try {
      extract({file_item(path, {store("data")})});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("Path should be relative and local"), std::string::npos) << e.what();
    }
    expect_outside_untouched();
  }
  // Both "../escape" and "a/../../escape" would have landed here, next to the destination.
  EXPECT_FALSE(fs::exists(base_ / "escape"));
  EXPECT_FALSE(fs::exists("/abs/file"));
}

TEST_F(ExtractItemTest, NothingIsWrittenThroughASymlinkTheArchiveMade) {
  const std::string out = outside_.string();
  const ChunkListEntry data = store("pwned");
  Item dir_in_link = typed_item("link/sub", S_IFDIR | 0777);
  Item slave_through_link = slave_item("inside-link", "link/secret");
  Item dev = typed_item("link/dev", S_IFCHR | 0666);
  dev.set_rdev(0);
  const std::vector<std::string> errors = extract({
      symlink_item("link", out),
      file_item("link/secret", {data}),
      file_item("link/new", {data}),
      dir_in_link,
      typed_item("link/fifo", S_IFIFO | 0666),
      dev,
      symlink_item("link/evil", "/etc/passwd"),
      slave_through_link,
      // A symlink stored over a file whose later attributes must not
      // reach the link's target.
      symlink_item("f", out + "/secret"),
      // A FIFO as a parent is refused without opening (and blocking on) it.
      typed_item("pipe", S_IFIFO | 0600),
      file_item("pipe/x", {data}),
  });
  // Eight items fail: the six below "link", the slave and "pipe/x". The ninth error is "link/sub"
  // again, when its deferred attributes are restored.
  EXPECT_EQ(errors.size(), 9u);
  for (const std::string& e : errors) {
    // Its own path is harmless; the trouble lies in its source, so the wording below isn't
    // expected of it.
    if (e.starts_with("inside-link")) continue;
    if (e.starts_with("pipe/x")) {
      EXPECT_NE(e.find("refusing to extract below \"pipe\""), std::string::npos) << e;
      continue;
    }
    EXPECT_NE(e.find("refusing to extract below \"link\""), std::string::npos) << e;
  }
  expect_outside_untouched();
  // What the refused files announced ahead was taken off the wire.
  EXPECT_EQ(repo_->fetched_preloaded, repo_->preloaded);
  // Two empty lists would also be equal, so make sure something was announced.
  EXPECT_FALSE(repo_->preloaded.empty());
  EXPECT_EQ(fs::read_symlink(dest_ / "link"), outside_);
  EXPECT_FALSE(fs::exists(dest_ / "inside-link"));
}

TEST_F(ExtractItemTest, AnObjectStoredOverASymlinkReplacesTheLinkNotItsTarget) {
  const std::string secret = (outside_ / "secret").string();
  Item file = file_item("f", {store("new content")});
  // 0777 differs from the secret's 0600, so a chmod that followed the old link would be noticed.
  file.set_mode(S_IFREG | 0777);
  Item dir = typed_item("d", S_IFDIR | 0777);
  Item fifo = typed_item("p", S_IFIFO | 0666);
  const std::vector<std::string> errors = extract({symlink_item("f", secret), file, symlink_item("d", outside_.string()),
                                                   dir, symlink_item("p", secret), fifo});
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(read_file(dest_ / "f"), "new content");
  // symlink_status doesn't follow links, so a link left in place would fail here even though its
  // target is a directory.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest_ / "d")));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dest_ / "p")));
  expect_outside_untouched();
}

TEST_F(ExtractItemTest, DeferredDirectoryAttributesNeverReachASymlinkPutInItsPlace) {
  // "d" is created (empty), then a later item of the same path replaces it
  // with a symlink to the outside; the deferred attributes of "d" must not
  // be applied to the link's target.
  Item dir = typed_item("d", S_IFDIR | 0777);
  dir.set_mtime(1000000000000000000LL);
  const std::vector<std::string> errors = extract({dir, symlink_item("d", outside_.string())});
  // Creating "d" and replacing it both succeed; the single error comes from the deferred step.
  // Applied to the link's target, mode 0777 would have replaced the outside directory's 0755.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("no longer a directory"), std::string::npos) << errors[0];
  expect_outside_untouched();
}

TEST_F(ExtractItemTest, HardLinkSourcesOutsideTheDestinationAreRefused) {
  try {
    // Seen from the destination this source leads to the secret, and a hard link to it would let
    // later writes change it.
    extract({slave_item("x", "../outside/secret")});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Path should be relative and local"), std::string::npos);
  }
  try {
    extract({slave_item("y", "/etc/passwd")});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Path should be relative and local"), std::string::npos);
  }
  expect_outside_untouched();
  EXPECT_FALSE(fs::exists(dest_ / "x"));
}

TEST_F(ExtractItemTest, FilesGetContentHolesSizeAndAttributes) {
  const std::string a = random_bytes(70000, 1);
  const std::string zeros(1 << 20, '\0');
  Item plain = file_item("dir/plain", {store(a), store("tail")});
  // The declared size must equal the sum of the chunks, here 70000 + 4.
  plain.set_size(static_cast<std::int64_t>(a.size() + 4));
  plain.set_mode(S_IFREG | 0640);
  // Nanoseconds since the epoch: this splits into 1500000000 s and 123456789 ns, so rounding to a
  // coarser unit would show.
  plain.set_mtime(1500000000123456789LL);
  plain.set_atime(1400000000987654321LL);
  plain.set_xattrs({{"user.one", "1"}, {"user.empty", ""}});
  // Holes at the start and at the end, around a single byte of data: 2 * 1048576 + 1 = 2097153
  // bytes.
  Item sparse = file_item("dir/sparse", {store(zeros), store("x"), store(zeros)});
  sparse.set_size(static_cast<std::int64_t>(2 * zeros.size() + 1));
  Item wrong = file_item("dir/wrong-size", {store("abc")});
  wrong.set_size(5);
  Item damaged = file_item("dir/damaged", {store("abc")});
  // The presence of healthy chunks marks the file as damaged; the current chunks are the ones
  // extracted, so "abc" and not "abd" is written.
  damaged.set_chunks_healthy({store("abd")});
  Item link = symlink_item("dir/link", "plain");
  link.set_mtime(1300000000000000001LL);
  // 0500 forbids writing, and the directory comes first in the archive, so five entries are still
  // to be created in it.
  Item dir = typed_item("dir", S_IFDIR | 0500);
  dir.set_mtime(1200000000000000002LL);

  ArchiveExtractor::ItemOptions o;
  o.sparse = true;
  const std::vector<std::string> errors = extract({dir, plain, sparse, wrong, damaged, link}, o);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "dir/wrong-size: Size inconsistency detected: size 5, chunks size 3");
  EXPECT_EQ(errors[1], "dir/damaged: File has damaged (all-zero) chunks. Try running vorn check --repair.");
  // The files stay in both cases.
  EXPECT_EQ(read_file(dest_ / "dir/wrong-size"), "abc");
  EXPECT_EQ(read_file(dest_ / "dir/damaged"), "abc");

  // Status first: reading the file would move its access time.
  struct stat st {};
  ASSERT_EQ(::stat((dest_ / "dir/plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_atim.tv_sec, 1400000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 987654321);
  char buf[16];
  // getxattr returns the length of the value and -1 if the attribute is missing, so 0 proves that
  // the empty one exists.
  EXPECT_EQ(::getxattr((dest_ / "dir/plain").c_str(), "user.one", buf, sizeof buf), 1);
  EXPECT_EQ(::getxattr((dest_ / "dir/plain").c_str(), "user.empty", buf, sizeof buf), 0);
  EXPECT_EQ(read_file(dest_ / "dir/plain"), a + "tail");

  ASSERT_EQ(::stat((dest_ / "dir/sparse").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(2 * zeros.size() + 1));
  // st_blocks counts 512-byte units. Writing just one of the two zero runs would already reach
  // 1048576 bytes, so staying below that needs both to be holes.
  EXPECT_LT(st.st_blocks * 512, static_cast<blkcnt_t>(zeros.size()));  // holes, not written zeros
  EXPECT_EQ(read_file(dest_ / "dir/sparse"), zeros + "x" + zeros);

  // lstat, because the time belongs to the link and stat would report that of "plain".
  ASSERT_EQ(::lstat((dest_ / "dir/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 1);
  // The directory's restrictive mode and its time were set after its
  // contents were written.
  ASSERT_EQ(::stat((dest_ / "dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0500u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 2);
  ::chmod((dest_ / "dir").c_str(), 0700);
}

TEST_F(ExtractItemTest, AFileOfOneZeroChunkBecomesOneHoleOfFullLength) {
  const std::string zeros(3 << 20, '\0');
  Item f = file_item("z", {store(zeros)});
  f.set_size(static_cast<std::int64_t>(zeros.size()));
  ArchiveExtractor::ItemOptions o;
  o.sparse = true;
  EXPECT_TRUE(extract({f}, o).empty());
  struct stat st {};
  ASSERT_EQ(::stat((dest_ / "z").c_str(), &st), 0);
  // Seeking past the end doesn't lengthen a file, so a trailing hole needs its length set
  // explicitly; without that the size would be 0 and not 3145728.
  EXPECT_EQ(st.st_size, static_cast<off_t>(zeros.size()));
  EXPECT_EQ(st.st_blocks, 0);
  // Without --sparse the zeros are written.
  fs::remove(dest_ / "z");
  EXPECT_TRUE(extract({f}).empty());
  ASSERT_EQ(::stat((dest_ / "z").c_str(), &st), 0);
  EXPECT_GE(st.st_blocks * 512, static_cast<blkcnt_t>(zeros.size()));
}

TEST_F(ExtractItemTest, ItemsJumpingBetweenDirectoriesLandWhereTheirPathsSay) {
  // The extractor keeps the directories of the last parent open: items that
  // go deeper, back up, sideways and below the depth it caches must still
  // land exactly at their paths, and a directory replaced by a symlink must
  // not be reused from the cache.
  std::string deep = "d";
  for (int i = 1; i < 70; ++i) deep += "/d";  // 70 levels
  // n levels of "d" joined by slashes take 2 * n - 1 characters, so 129 characters give 65 levels.
  const std::string deep65 = deep.substr(0, 2 * 65 - 1);
  // The order is the point: neighbours share some or none of their parents, and "p/q/r" comes back
  // after being left.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"p/q/r/f1", "1"}, {"p/s/f2", "2"},      {"p/q/r/f3", "3"},       {"x/f4", "4"},
      {deep + "/g", "g"}, {deep65 + "/h", "h"}, {"f5", "5"},            {deep + "/i", "i"},
      {"p/q/f6", "6"},    {"d/d/f7", "7"},      {deep65 + "/d/f8", "8"}, {"p/q/r/f9", "9"},
  };
  std::vector<Item> items;
  for (const auto& [path, content] : files) items.push_back(file_item(path, {store(content)}));
  items.push_back(typed_item("m/n", S_IFDIR | 0755));
  items.push_back(symlink_item("m/n", outside_.string()));
  items.push_back(file_item("m/n/evil", {store("pwned")}));
  items.push_back(file_item("m/after", {store("a")}));
  const std::vector<std::string> errors = extract(items);
  // The file below the symlink is refused, and so are the deferred
  // attributes of the directory the symlink replaced.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("m/n/evil: ")) << errors[0];
  EXPECT_NE(errors[0].find("refusing to extract below \"m/n\""), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("no longer a directory"), std::string::npos) << errors[1];
  for (const auto& [path, content] : files) EXPECT_EQ(read_file(dest_ / path), content) << path;
  EXPECT_EQ(read_file(dest_ / "m/after"), "a");
  // Nothing but the items' own paths was made.
  std::size_t regular = 0;
  // The iterator doesn't descend into symlinked directories, so the secret behind "m/n" isn't
  // counted.
  for (const auto& e : fs::recursive_directory_iterator(dest_)) regular += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(regular, files.size() + 1);
  expect_outside_untouched();
}

TEST_F(ExtractItemTest, ExistingObjectsAreReplacedAndNonEmptyDirectoriesReused) {
  fs::create_directories(dest_ / "full/inner");
  fs::create_directories(dest_ / "empty");
  std::ofstream(dest_ / "file") << "old";
  std::ofstream(dest_ / "dir-over-file") << "old";
  // Replacing works for files and empty directories; a directory item over an existing directory
  // keeps what is in it.
  const std::vector<std::string> errors =
      extract({typed_item("full", S_IFDIR | 0755), file_item("file", {store("new")}),
               typed_item("dir-over-file", S_IFDIR | 0755), file_item("empty", {store("was a dir")}),
               file_item("full", {store("cannot replace a full directory")})});
  ASSERT_EQ(errors.size(), 1u);
  // A directory with entries can't be removed to make room, so the file can't be opened in its
  // place and "full/inner" survives.
  EXPECT_TRUE(errors[0].starts_with("full: open: ")) << errors[0];
  EXPECT_TRUE(fs::is_directory(dest_ / "full/inner"));
  EXPECT_EQ(read_file(dest_ / "file"), "new");
  EXPECT_TRUE(fs::is_directory(dest_ / "dir-over-file"));
  EXPECT_EQ(read_file(dest_ / "empty"), "was a dir");
}

TEST_F(ExtractItemTest, HardLinkGroupsWholeAndPartial) {
  const ChunkListEntry c = store("shared content");
  Item master = file_item("m", {c});
  master.set_size(14);
  const std::vector<Item> items = {master, slave_item("s1", "m"), slave_item("sub/s2", "m")};
  EXPECT_TRUE(extract(items).empty());
  struct stat m {}, s1{}, s2{};
  ASSERT_EQ(::stat((dest_ / "m").c_str(), &m), 0);
  ASSERT_EQ(::stat((dest_ / "s1").c_str(), &s1), 0);
  ASSERT_EQ(::stat((dest_ / "sub/s2").c_str(), &s2), 0);
  EXPECT_EQ(m.st_ino, s1.st_ino);
  EXPECT_EQ(m.st_ino, s2.st_ino);
  EXPECT_EQ(m.st_nlink, 3u);

  // Only the slaves selected: the first gets the master's content, the
  // second links to it.
  fs::remove_all(dest_);
  fs::create_directories(dest_);
  auto archive = write_archive("partial", items);
  archive->cwd = dest_.string();
  HardlinkMasters masters;
  // Runs on the items as they stream past. The unselected master is remembered by path, as its
  // chunks are the only source of content for slaves that name it later.
  auto filter = [&](const Item& i) {
    const bool selected = i.path() != "m";
    if (!selected && i.is_hardlink_master() && !i.contains("source")) masters[i.path()] = {i.get_chunks({}), {}};
    return selected;
  };
  ArchiveExtractor ex(*archive);
  // The map filled by the filter is the one handed to the iteration and to the extractor, so it
  // must outlive both, and the master must precede its slaves.
  auto stream = iter_items(*archive, filter, true, true, &masters);
  ArchiveExtractor::ItemOptions o;
  o.hardlink_masters = &masters;
  while (auto item = stream->next()) {
    o.original_path = item->path();
    ex.extract_item(*item, o);
  }
  EXPECT_FALSE(fs::exists(dest_ / "m"));
  EXPECT_EQ(read_file(dest_ / "s1"), "shared content");
  ASSERT_EQ(::stat((dest_ / "s1").c_str(), &s1), 0);
  ASSERT_EQ(::stat((dest_ / "sub/s2").c_str(), &s2), 0);
  EXPECT_EQ(s1.st_ino, s2.st_ino);
  // Every announced chunk was fetched, in order.
  EXPECT_EQ(repo_->fetched_preloaded, repo_->preloaded);
}

TEST_F(ExtractItemTest, AFailedFirstSlaveLeavesNothingAnnouncedAndTheNextSlaveGetsTheContent) {
  const ChunkListEntry c = store("shared content");
  Item master = file_item("m", {c});
  master.set_size(14);
  // "link/s1" is refused because its parent is a symlink, so the first slave is not the first to
  // get the content.
  const std::vector<Item> items = {symlink_item("link", outside_.string()), master, slave_item("link/s1", "m"),
                                   slave_item("s2", "m"), slave_item("s3", "m")};
  auto archive = write_archive("partial", items);
  archive->cwd = dest_.string();
  HardlinkMasters masters;
  auto filter = [&](const Item& i) {
    const bool selected = i.path() != "m";
    if (!selected && i.is_hardlink_master() && !i.contains("source")) masters[i.path()] = {i.get_chunks({}), {}};
    return selected;
  };
  ArchiveExtractor ex(*archive);
  auto stream = iter_items(*archive, filter, true, true, &masters);
  ArchiveExtractor::ItemOptions o;
  o.hardlink_masters = &masters;
  std::vector<std::string> failed;
  while (auto item = stream->next()) {
    o.original_path = item->path();
    try {
      ex.extract_item(*item, o);
    } catch (const BackupError&) {
      failed.push_back(item->path());
    }
  }
  EXPECT_EQ(failed, std::vector<std::string>{"link/s1"});
  // The chunk was announced once for three slaves; the failure neither left it unread nor caused a
  // second announcement.
  EXPECT_EQ(repo_->preloaded, std::vector<std::string>{c.id});
  EXPECT_EQ(repo_->fetched_preloaded, repo_->preloaded);
  EXPECT_EQ(read_file(dest_ / "s2"), "shared content");
  // equivalent compares device and inode, so s3 must be a link to s2 and not a second copy.
  EXPECT_TRUE(fs::equivalent(dest_ / "s2", dest_ / "s3"));
  expect_outside_untouched();
}

TEST_F(ExtractItemTest, DryRunAndStdoutReadEverythingAndCreateNothing) {
  const std::string a = random_bytes(5000, 7);
  Item f1 = file_item("d/f1", {store(a)});
  f1.set_size(5000);
  Item f2 = file_item("f2", {store("second")});
  Item broken = file_item("broken", {store("abc")});
  // One more than the three bytes stored, to show that the size check runs without a file on disk
  // too.
  broken.set_size(4);
  const std::vector<Item> items = {typed_item("d", S_IFDIR | 0755), f1, f2, broken};
  {
    ArchiveExtractor::ItemOptions o;
    o.dry_run = true;
    const std::vector<std::string> errors = extract(items, o);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "broken: Size inconsistency detected: size 4, chunks size 3");
    EXPECT_TRUE(fs::is_empty(dest_));
    // A dry run still reads the content, which is how it finds the size mismatch.
    EXPECT_EQ(repo_->fetched_preloaded, repo_->preloaded);
  }
  {
    std::FILE* out = std::tmpfile();
    ArchiveExtractor::ItemOptions o;
    o.to_stdout = true;
    EXPECT_EQ(extract(items, o, out).size(), 1u);
    EXPECT_TRUE(fs::is_empty(dest_));
    const std::string got = test::read_stream(out);
    std::fclose(out);
    // Contents follow each other in archive order with nothing between them. The three bytes of
    // "broken" are out before its size is found wrong.
    EXPECT_EQ(got, a + "second" + "abc");
  }
}

TEST_F(ExtractItemTest, OwnerResolution) {
  Item i = file_item("x");
  i.set_uid(1234);
  i.set_gid(2345);
  i.set_user(std::string("root"));
  i.set_group(std::string("no-such-group-here"));
  // Names come first: root gives 0, while the unknown group falls back to the stored gid.
  EXPECT_EQ(get_item_uid_gid(i, false), (std::pair<std::int64_t, std::int64_t>{0, 2345}));
  // With numeric ids the names are ignored, so 1234 takes the place of root's 0.
  EXPECT_EQ(get_item_uid_gid(i, true), (std::pair<std::int64_t, std::int64_t>{1234, 2345}));
  EXPECT_EQ(get_item_uid_gid(i, true, 7, 8), (std::pair<std::int64_t, std::int64_t>{7, 8}));
  Item none = file_item("y");
  none.set_uid(-5);
  // A negative uid counts as absent, so like the gid it gives way to the default.
  EXPECT_EQ(get_item_uid_gid(none, false, std::nullopt, std::nullopt, 99, 98),
            (std::pair<std::int64_t, std::int64_t>{99, 98}));
  Item null_names = file_item("z");
  null_names.set_user(std::nullopt);
  null_names.set_uid(42);
  null_names.set_gid(43);
  // A null name counts as no name, so the numbers are used.
  EXPECT_EQ(get_item_uid_gid(null_names, false), (std::pair<std::int64_t, std::int64_t>{42, 43}));
}

TEST(ExtractPaths, StripAndLocalElements) {
  EXPECT_EQ(strip_path_components("a/b/c", 1), "b/c");
  EXPECT_EQ(strip_path_components("a/b/c", 2), "c");
  // A path with no more components than are to be stripped becomes empty; it is not an error.
  EXPECT_EQ(strip_path_components("a", 1), "");
  EXPECT_EQ(strip_path_components("a/b", 3), "");
  EXPECT_EQ(strip_path_components("a/b", 0), "a/b");
  // Empty elements and single dots are dropped, so "a//b" and "a/b" mean the same.
  EXPECT_EQ(local_path_elements("a//b/./c/"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(local_path_elements("."), std::vector<std::string>{});
  // Two dots count as a parent reference only when they are the whole element.
  EXPECT_EQ(local_path_elements("a/..b/c.."), (std::vector<std::string>{"a", "..b", "c.."}));
  EXPECT_THROW(local_path_elements("/a"), Error);
  EXPECT_THROW(local_path_elements("a/../b"), Error);
}

}  // namespace
}  // namespace vorn
