/*
 * Checks how file system objects become archive items, how file data is cut into stored chunks,
 * how operating system errors turn into backup errors, and how a files cache mode is parsed. Most
 * tests share a fixture: it connects the processors to a real repository, key and cache, runs one
 * object through them, then looks at the collected items, the printed statuses and the chunk
 * reference counts. Rebuilding the processors within a test resets their statistics but keeps the
 * cache and the collected results, which is how a second backup run is imitated. A recording file
 * system, active only while its scope object lives, counts reads or injects errors.
 */
#include "archive/fs_processors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <random>
#include <sstream>
#include <thread>
#include <typeinfo>

#include "archive/archive.h"
#include "archive/backup_io.h"
#include "archive/chunk_read_ahead.h"
#include "archive/chunks_processor.h"
#include "archive/files_cache_mode.h"
#include "archive/metadata_collector.h"
#include "cache/cache.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/parseformat/location.h"
#include "helpers/process.h"
#include "helpers/time.h"
#include "helpers/workarounds.h"
#include "logger.h"
#include "platform/identity.h"
#include "repository/repository.h"
#include "support/env.h"
#include "support/log_capture.h"
#include "support/repo_fixture.h"
#include "support/fault_fs.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// The same size and seed give the same bytes again, so a test can recompute the id of a block
// without keeping the data. Random content also makes equal blocks practically impossible, which
// the exact reference counts rely on: two equal blocks would share one id and count twice.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Describes a symbolic link itself and not its target. A failure throws, so that no test goes on
// with a zeroed status.
struct stat lstat_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) throw_errno(p.string());
  return st;
}

// Runs a shell tool on our own scratch paths; false when it fails (for
// example because the file system does not support what it sets).
bool run_tool(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

// Reads of files whose path contains `needle`, as recorded by a FaultFs.
int reads_of(const testing::FaultFs& ffs, const std::string& needle) {
  // The match is by substring: "/src/f" would also count reads of "/src/fifo". A test that uses
  // this needs names that do not begin with one another.
  int n = 0;
  for (const auto& call : ffs.calls())
    if (call.op == testing::FsOp::Read && call.path.find(needle) != std::string::npos) ++n;
  return n;
}

// A real repository with a repokey, a written manifest and a local cache,
// in memory when possible; the processors add their items to a list
// instead of an archive.
class FsProcessorsTest : public test::RepoFixture {
 protected:
  FsProcessorsTest() : RepoFixture(test::scratch_dir(), "vorn-fsproc") {}

  void SetUp() override {
    RepoFixture::SetUp();
    src_ = base_ / "src";
    fs::create_directories(src_);
    // The remembered ids of zero runs outlive a test. Without clearing them, a test that counts
    // the entries would also see those of earlier tests.
    zero_chunk_ids().clear();
  }

  void TearDown() override {
    // procs_ was built on *chunks_processor_, so it goes first. Both were given the key, cache and
    // repository, so they go before the base class tears those down.
    procs_.reset();
    chunks_processor_.reset();
    // Tests take permissions away; the directory must stay removable.
    std::error_code ec;
    // The base directory comes first, because it cannot be listed without its own permissions. In
    // the loop a directory gets its rights back before the iterator steps into it. Links are
    // skipped because fs::permissions follows them and could change something outside the tree.
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& e : fs::recursive_directory_iterator(base_, ec))
      if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    RepoFixture::TearDown();
  }

  // (Re)builds the processors.
  void make_processors(ChunkerParams params = ChunkerParams::fixed(4096), bool sparse = false,
                       double checkpoint_interval = 0, MetadataCollector metadata = {}) {
    // The assignment below destroys the previous ChunksProcessor, so the object built on it must
    // be gone by then. items_, printed_, checkpoints_ and the cache stay as they are, which lets a
    // test call this again to start a second run.
    procs_.reset();
    chunks_processor_ = std::make_unique<ChunksProcessor>(
        *key_, *cache_, *repo_,
        [this](Item& item, bool show_progress, Statistics* stats) {
          (void)show_progress;
          // A copy, since the caller keeps the item and can go on changing it, for example while
          // it collects the chunks after a part file.
          items_.push_back(item);
          item_stats_.push_back(stats);
        },
        [this] { ++checkpoints_; }, checkpoint_interval);
    // Takes the add_item callback of the ChunksProcessor, so part files and complete items arrive
    // in the same list, in the order in which they were added.
    procs_ = std::make_unique<FilesystemObjectProcessors>(
        metadata, *cache_, *key_, chunks_processor_->add_item, *chunks_processor_, params, false, sparse,
        [this](const std::string& status, const std::string& path) { printed_.emplace_back(status, path); });
  }

  // Takes the status right before processing and passes no parent handle (-1 and an empty name),
  // so the file is opened by its full path. Tests that need an outdated status call
  // procs_->process_file themselves.
  std::optional<std::string> process_file(const fs::path& p, int flags = flags_normal) {
    return procs_->process_file(p.string(), -1, {}, lstat_of(p), *cache_, flags);
  }

  std::vector<std::string> ids_of(const ChunkList& chunks) {
    std::vector<std::string> ids;
    for (const auto& c : chunks) ids.push_back(c.id);
    return ids;
  }

  fs::path src_;
  std::unique_ptr<ChunksProcessor> chunks_processor_;
  std::unique_ptr<FilesystemObjectProcessors> procs_;
  // In order of arrival: the part files of a file stand before its complete item.
  std::vector<Item> items_;
  // Runs parallel to items_: entry i is the statistics pointer that came with item i, null for a
  // part file.
  std::vector<Statistics*> item_stats_;
  // Pairs of status and path that the processors printed themselves. A status that is returned
  // instead, such as "h" or "d", does not show up here.
  std::vector<std::pair<std::string, std::string>> printed_;
  // Counts calls of the checkpoint callback, which commits nothing in this fixture.
  int checkpoints_ = 0;
};

// ---------------------------------------------------------------------------
// Regular files
// ---------------------------------------------------------------------------

TEST_F(FsProcessorsTest, RegularFileStoresDataMetadataAndStatus) {
  make_processors();
  // 12388 bytes in blocks of 4096 give four chunks: three full ones and a last one of 100 bytes.
  const std::string data = random_bytes(3 * 4096 + 100, 1);
  write_file(src_ / "f", data);
  ::chmod((src_ / "f").c_str(), 0640);
  const struct stat st = lstat_of(src_ / "f");

  EXPECT_EQ(process_file(src_ / "f"), std::nullopt);  // "A" was printed already
  ASSERT_EQ(printed_.size(), 1u);
  EXPECT_EQ(printed_[0], std::make_pair(std::string("A"), (src_ / "f").string()));
  ASSERT_EQ(items_.size(), 1u);
  Item& item = items_[0];
  // Stored without the leading "/".
  EXPECT_EQ(item.path(), (src_ / "f").string().substr(1));
  EXPECT_EQ(item.mode(), static_cast<std::int64_t>(S_IFREG | 0640));
  EXPECT_EQ(item.uid(), static_cast<std::int64_t>(st.st_uid));
  EXPECT_EQ(item.mtime(), timespec_ns(st.st_mtim));
  EXPECT_TRUE(item.contains("atime"));
  EXPECT_TRUE(item.contains("ctime"));
  EXPECT_FALSE(item.contains("birthtime"));  // Linux reports none
  EXPECT_EQ(item.user(), platform::uid2user(st.st_uid));
  EXPECT_FALSE(item.hardlink_master());
  EXPECT_EQ(item.size(), static_cast<std::int64_t>(data.size()));
  const ChunkList chunks = item.chunks();
  ASSERT_EQ(chunks.size(), 4u);
  std::string joined;
  for (const auto& c : chunks) {
    // Only this item refers to the chunk, and the random blocks differ from each other, so the
    // count is exactly one.
    EXPECT_EQ(cache_->seen_chunk(c.id), 1u);
    joined += key_->decrypt(c.id, repo_->get(c.id));
  }
  EXPECT_EQ(joined, data);
  // Compares addresses: a complete item is counted in the processors' own statistics, not in a
  // copy.
  EXPECT_EQ(item_stats_[0], &procs_->stats);
  EXPECT_EQ(procs_->stats.nfiles, 1);
  EXPECT_EQ(procs_->stats.osize, static_cast<std::int64_t>(data.size()));
}

// The chunk list must be present though empty. That tells an empty file from items without any
// content of their own, such as a hard link to a stored file or a fifo, which have no "chunks" at
// all.
TEST_F(FsProcessorsTest, EmptyFileHasEmptyChunkList) {
  make_processors();
  write_file(src_ / "empty", "");
  EXPECT_EQ(process_file(src_ / "empty"), std::nullopt);
  ASSERT_EQ(items_.size(), 1u);
  EXPECT_TRUE(items_[0].contains("chunks"));
  EXPECT_TRUE(items_[0].chunks().empty());
  EXPECT_EQ(items_[0].size(), 0);
  EXPECT_EQ(procs_->stats.nfiles, 1);
}

TEST_F(FsProcessorsTest, HardLinksStoreDataOnceAndFailedMasterIsNotRemembered) {
  make_processors();
  write_file(src_ / "a", "linked content");
  fs::create_hard_link(src_ / "a", src_ / "b");
  fs::create_hard_link(src_ / "a", src_ / "c");
  {
    // The first name cannot be opened: no item, and the inode is not taken
    // as stored, so the next name becomes the master.
    testing::FaultFs ffs;
    ffs.fail_always(testing::FsOp::Open, EACCES, "/src/a");
    platform::ScopedFileSystem scope(ffs);
    EXPECT_THROW(process_file(src_ / "a"), BackupPermissionError);
  }
  EXPECT_TRUE(items_.empty());
  // Had the failed "a" been entered here, "b" would be stored as a link to an item that is not in
  // the archive, and the content would be lost.
  EXPECT_TRUE(procs_->hard_links.empty());
  const fs::path master = src_ / "b";
  const fs::path slave = src_ / "c";
  // "b" now stores the single chunk and is marked as master. "c" has the same inode, so it becomes
  // a bare reference whose source is the stored path of "b".
  EXPECT_EQ(process_file(master), std::nullopt);
  EXPECT_EQ(process_file(slave), "h");

  ASSERT_EQ(items_.size(), 2u);
  const Item& m = items_[0];
  const Item& s = items_[1];
  EXPECT_EQ(m.path(), master.string().substr(1));
  EXPECT_TRUE(m.hardlink_master());
  EXPECT_EQ(m.chunks().size(), 1u);
  EXPECT_EQ(s.source(), m.path());
  EXPECT_FALSE(s.contains("chunks"));
  EXPECT_FALSE(s.contains("hardlink_master"));
  EXPECT_EQ(s.mode(), m.mode());
  // Only the master's status was printed; "h" is the caller's to print.
  ASSERT_EQ(printed_.size(), 1u);
  EXPECT_EQ(printed_[0].first, "A");
  // The link is neither counted as a file nor does it add a reference to the chunk: both numbers
  // stay at one.
  EXPECT_EQ(procs_->stats.nfiles, 1);
  EXPECT_EQ(cache_->seen_chunk(m.chunks()[0].id), 1u);
}

TEST_F(FsProcessorsTest, FilesCacheSkipsUnchangedFilesAndNoticesMissingChunks) {
  make_processors();
  const std::string data = random_bytes(2 * 4096, 2);
  write_file(src_ / "f", data);
  EXPECT_EQ(process_file(src_ / "f"), std::nullopt);
  const ChunkList first = items_.back().chunks();
  ASSERT_EQ(first.size(), 2u);

  // No failure is set up: this file system only records the calls, so that the reads can be
  // counted.
  testing::FaultFs ffs;
  platform::ScopedFileSystem scope(ffs);
  // Second run: unchanged, nothing read, chunks referenced again.
  make_processors();
  // The files cache lives in cache_ and has survived the rebuild, while the statistics are new. So
  // the numbers checked below belong to this second run alone: one file, no newly stored bytes.
  EXPECT_EQ(process_file(src_ / "f"), std::nullopt);
  EXPECT_EQ(printed_.back().first, "U");
  EXPECT_EQ(reads_of(ffs, "/src/f"), 0);
  EXPECT_EQ(items_.back().chunks(), first);
  EXPECT_EQ(items_.back().size(), static_cast<std::int64_t>(data.size()));
  // One reference from the item of each run, although the second run never saw the data.
  for (const auto& c : first) EXPECT_EQ(cache_->seen_chunk(c.id), 2u);
  EXPECT_EQ(procs_->stats.nfiles, 1);
  EXPECT_EQ(procs_->stats.usize, 0);

  // A chunk vanished from the index: the file is read and stored again.
  Statistics scratch;
  // Two runs left two references, so two decrements remove the chunk. They are booked on a scratch
  // object to keep the processors' statistics out of it.
  cache_->chunk_decref(first[1].id, scratch);
  cache_->chunk_decref(first[1].id, scratch);
  ASSERT_EQ(cache_->seen_chunk(first[1].id), 0u);
  // The file itself still matches its files cache entry. The missing chunk alone must be enough to
  // have it read again, otherwise the new item would refer to data that is no longer stored.
  EXPECT_EQ(process_file(src_ / "f"), std::nullopt);
  EXPECT_EQ(printed_.back().first, "M");
  EXPECT_GT(reads_of(ffs, "/src/f"), 0);
  EXPECT_EQ(items_.back().chunks(), first);
  // The surviving chunk gets its third reference, the vanished one is stored anew and starts at
  // one.
  EXPECT_EQ(cache_->seen_chunk(first[0].id), 3u);
  EXPECT_EQ(cache_->seen_chunk(first[1].id), 1u);
}

TEST_F(FsProcessorsTest, ChangedWhileReadIsStoredButNotRemembered) {
  make_processors();
  const fs::path p = src_ / "changing";
  write_file(p, random_bytes(3 * 4096, 3));
  testing::FaultFs ffs;
  bool touched = false;
  ffs.set_injector([&](const testing::FsCall& call) {
    // Acts on the first read of this file only. Returning 0 injects no error, so the read itself
    // goes on as usual.
    if (call.op != testing::FsOp::Read || touched || call.path != p.string()) return 0;
    touched = true;
    // Change the status (ctime) while the file is read. The clock behind
    // ctime is coarse: repeat until the change shows.
    const auto before = lstat_of(p).st_ctim;
    // At most 2000 rounds of one millisecond, about two seconds, so a clock that never moves
    // cannot hang the test.
    for (int i = 0; i < 2000; ++i) {
      ::chmod(p.c_str(), (i % 2) ? 0644 : 0600);
      const auto now = lstat_of(p).st_ctim;
      if (now.tv_sec != before.tv_sec || now.tv_nsec != before.tv_nsec) break;
      ::usleep(1000);
    }
    return 0;
  });
  {
    platform::ScopedFileSystem scope(ffs);
    // The two statuses take different ways: "A" was printed by the processors during the run,
    // while "C" is returned for the caller to report.
    EXPECT_EQ(process_file(p), "C");
  }
  ASSERT_TRUE(touched);
  ASSERT_EQ(items_.size(), 1u);
  EXPECT_EQ(items_[0].chunks().size(), 3u);  // stored as read
  EXPECT_EQ(printed_.back().first, "A");
  // Not in the files cache: the next run reads the file again.
  ASSERT_NE(cache_->files(), nullptr);
  // Looks the entry up as the processors do, by the id hash of the absolute path. The same lookup
  // succeeds after the undisturbed run below, which shows that the key is right and that this miss
  // means something.
  EXPECT_FALSE(cache_->files()->get(key_->id_hash(procs_->hashed_path(p.string()))).has_value());
  EXPECT_EQ(process_file(p), std::nullopt);
  // "A" and not "M": with nothing remembered from the first run, the file counts as new.
  EXPECT_EQ(printed_.back().first, "A");
  EXPECT_TRUE(cache_->files()->get(key_->id_hash(procs_->hashed_path(p.string()))).has_value());
}

// The files cache key is made from this path. Were relative names left as they are, "rel/x" seen
// from two working directories would share one entry.
TEST_F(FsProcessorsTest, HashedPathIsAbsolute) {
  make_processors();
  EXPECT_EQ(procs_->hashed_path("/abs/x"), "/abs/x");
  EXPECT_EQ(procs_->hashed_path("rel/x"), procs_->cwd + "/rel/x");
}

// ---------------------------------------------------------------------------
// Sparse files and runs of zeros
// ---------------------------------------------------------------------------

TEST_F(FsProcessorsTest, SparseHoleIsNotReadAndStoredOnce) {
  make_processors(ChunkerParams::fixed(4096), /*sparse=*/true);
  const fs::path p = src_ / "hole";
  {
    // Extending an empty file with ftruncate writes no data, so the whole 262144 bytes are one
    // hole of 64 blocks.
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64 * 4096), 0);
    ::close(fd);
  }
  testing::FaultFs ffs;
  {
    platform::ScopedFileSystem scope(ffs);
    EXPECT_EQ(process_file(p), std::nullopt);
  }
  // The hole is found without reading; its chunks are known to be zeros from the file's layout
  // alone.
  EXPECT_EQ(reads_of(ffs, "/src/hole"), 0);
  ASSERT_EQ(items_.size(), 1u);
  const ChunkList chunks = items_[0].chunks();
  ASSERT_EQ(chunks.size(), 64u);
  const std::string zero_id = key_->id_hash(std::string(4096, '\0'));
  for (const auto& c : chunks) EXPECT_EQ(c.id, zero_id);
  EXPECT_EQ(items_[0].size(), 64 * 4096);
  // Stored once, referenced by every block.
  EXPECT_EQ(cache_->seen_chunk(zero_id), 64u);
  EXPECT_EQ(key_->decrypt(zero_id, repo_->get(zero_id)), std::string(4096, '\0'));
  // Only the first reference stores anything, so the deduplicated size grows by one compressed
  // chunk and not by 64.
  EXPECT_EQ(procs_->stats.usize, static_cast<std::int64_t>(chunks[0].csize));
  // The 64 blocks have the same length, hence one remembered id serves them all.
  EXPECT_EQ(zero_chunk_ids().size(), 1u);
}

TEST(CachedHash, ZeroRunsAreHashedOncePerLength) {
  // Other tests share these entries, and one left over for length 4096 could spoil the call counts
  // below.
  zero_chunk_ids().clear();
  int calls = 0;
  // The returned id shows what was hashed: the length, and the position of the first byte that is
  // not zero. For a run of zeros there is none, so npos appears in the text.
  const IdHashFunction counting = [&](std::string_view data) {
    ++calls;
    return "id:" + std::to_string(data.size()) + ":" + std::to_string(data.find_first_not_of('\0'));
  };
  // Carries a length but no bytes; cached_hash has to supply the zeros itself.
  auto zero_chunk = [](int allocation, std::size_t size) { return Chunk{{}, ChunkMeta{allocation, size}}; };

  // The rounds go allocated, hole, allocated. The second and third find the entry made by the
  // first, so both kinds of zero run share it.
  for (int i = 0; i < 3; ++i) {
    const HashedChunk h = cached_hash(zero_chunk(i % 2 ? CH_HOLE : CH_ALLOC, 4096), counting, "f");
    EXPECT_EQ(h.id, "id:4096:" + std::to_string(std::string::npos));
    EXPECT_EQ(h.data, std::string(4096, '\0'));
  }
  EXPECT_EQ(calls, 1);
  // Another id function does not share the entry.
  cached_hash(zero_chunk(CH_ALLOC, 4096), counting, "g");
  // The name of the id function is part of the key: with a different key or algorithm the same
  // zeros get a different id.
  EXPECT_EQ(calls, 2);
  // Data chunks are always hashed.
  const std::string data = "abc";
  EXPECT_EQ(cached_hash(Chunk{data, ChunkMeta{CH_DATA, 3}}, counting, "f").data, "abc");
  cached_hash(Chunk{data, ChunkMeta{CH_DATA, 3}}, counting, "f");
  // Two more calls for the same three bytes: data is not looked up, even when it repeats.
  EXPECT_EQ(calls, 4);
  // Ten lengths are remembered; the least recently used one goes first.
  zero_chunk_ids().clear();
  calls = 0;
  // Length 11 pushes out length 1, the one unused for longest. So asking for 11 again costs no
  // call, while asking for 1 hashes a twelfth time.
  for (std::size_t n = 1; n <= 11; ++n) cached_hash(zero_chunk(CH_ALLOC, n), counting, "f");
  EXPECT_EQ(calls, 11);
  EXPECT_EQ(zero_chunk_ids().size(), ZERO_CHUNK_IDS_ENTRIES);
  cached_hash(zero_chunk(CH_ALLOC, 11), counting, "f");
  EXPECT_EQ(calls, 11);
  cached_hash(zero_chunk(CH_ALLOC, 1), counting, "f");
  EXPECT_EQ(calls, 12);
  // The largest run, and beyond.
  EXPECT_EQ(cached_hash(zero_chunk(CH_HOLE, MAX_DATA_SIZE), counting, "f").data.size(), MAX_DATA_SIZE);
  // A run longer than the largest permitted chunk is an error of the calling code, hence
  // logic_error and not a backup error. The same goes for an allocation kind that is not known, in
  // the next check.
  EXPECT_THROW(cached_hash(zero_chunk(CH_HOLE, MAX_DATA_SIZE + 1), counting, "f"), std::logic_error);
  EXPECT_THROW(cached_hash(zero_chunk(3, 10), counting, "f"), std::logic_error);
  zero_chunk_ids().clear();
}

// ---------------------------------------------------------------------------
// Part files and checkpoints
// ---------------------------------------------------------------------------

TEST_F(FsProcessorsTest, TimedCheckpointsWritePartFilesThatPartitionTheChunks) {
  // Every chunk takes longer than the interval.
  make_processors(ChunkerParams::fixed(4096), false, 1e-9);
  // 20490 bytes make six chunks, the last of 10 bytes. With a part after each of them, six part
  // files precede the complete item, seven items in all.
  const std::string data = random_bytes(5 * 4096 + 10, 4);
  write_file(src_ / "big", data);
  EXPECT_EQ(process_file(src_ / "big"), std::nullopt);

  ASSERT_EQ(items_.size(), 7u);
  // Adding the complete item causes no checkpoint of its own.
  EXPECT_EQ(checkpoints_, 6);
  const Item& whole = items_.back();
  EXPECT_FALSE(whole.contains("part"));
  EXPECT_EQ(whole.path(), (src_ / "big").string().substr(1));
  EXPECT_EQ(whole.size(), static_cast<std::int64_t>(data.size()));
  const ChunkList all = whole.chunks();
  ASSERT_EQ(all.size(), 6u);
  ChunkList concatenated;
  for (int n = 1; n <= 6; ++n) {
    // Part numbers start at one, list positions at zero.
    const Item& part = items_[static_cast<std::size_t>(n - 1)];
    EXPECT_EQ(part.path(), whole.path() + ".vorn_part_" + std::to_string(n));
    EXPECT_EQ(part.part(), n);
    std::int64_t size = 0;
    for (const auto& c : part.chunks()) {
      concatenated.push_back(c);
      size += static_cast<std::int64_t>(c.size);
    }
    EXPECT_EQ(part.size(), size);
    EXPECT_EQ(item_stats_[static_cast<std::size_t>(n - 1)], nullptr);  // the archive's own statistics
  }
  // Equal lists in equal order mean that no chunk is missing from the parts and none appears in
  // two of them.
  EXPECT_EQ(concatenated, all);
  // One reference from a part file, one from the complete item.
  for (const auto& c : all) EXPECT_EQ(cache_->seen_chunk(c.id), 2u);
  // Parts are counted apart from files. Otherwise the same 20490 bytes would show up twice in the
  // file's totals.
  EXPECT_EQ(procs_->stats.nfiles_parts, 6);
  EXPECT_EQ(procs_->stats.nfiles, 1);
  EXPECT_EQ(procs_->stats.osize, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(procs_->stats.osize_parts, static_cast<std::int64_t>(data.size()));
}

TEST_F(FsProcessorsTest, InterruptRequestWritesOnePartAndTheRestGoesIntoAFinalPart) {
  make_processors(ChunkerParams::fixed(4096));
  const std::string data = random_bytes(5 * 4096, 5);
  auto chunker = get_chunker(ChunkerParams::fixed(4096));
  MemoryInputStream stream(data);
  Item item;
  item.set_path("stdin");
  item.set_mtime(0);
  // Set beforehand so that the check further down can see it removed: once the chunks are written
  // anew, the old list no longer describes them.
  item.set_chunks_healthy({});
  Statistics stats;
  new_log();
  {
    // The scope must be open before the signal is raised, since the default action of SIGINT would
    // end the test program.
    auto scope = sig_int.scope();
    ::raise(SIGINT);
    // raise returns only after the handler has run, so the request is already pending when the
    // first chunk arrives. That is why part 1 holds exactly one chunk.
    ASSERT_TRUE(sig_int.action_triggered());
    chunks_processor_->rechunkify = true;
    chunks_processor_->process_file_chunks(item, *cache_, stats, false, backup_io_iter(chunker->chunkify(stream)));
    // The finished checkpoint turns the request from triggered into done, so the remaining chunks
    // do not each start another one.
    EXPECT_TRUE(sig_int.action_done());
    EXPECT_FALSE(sig_int.action_triggered());
  }
  const std::string log = new_log();
  EXPECT_NE(log.find("checkpoint requested: starting checkpoint creation..."), std::string::npos) << log;
  EXPECT_NE(log.find("checkpoint requested: finished checkpoint creation!"), std::string::npos) << log;
  EXPECT_FALSE(item.contains("chunks_healthy"));

  // One chunk in part 1 and the other four in part 2. The complete item is absent because
  // process_file_chunks only fills it; adding it is up to the caller.
  ASSERT_EQ(items_.size(), 2u);
  EXPECT_EQ(checkpoints_, 2);
  EXPECT_EQ(items_[0].path(), "stdin.vorn_part_1");
  EXPECT_EQ(items_[0].chunks().size(), 1u);
  EXPECT_EQ(items_[1].path(), "stdin.vorn_part_2");
  EXPECT_EQ(items_[1].part(), 2);
  EXPECT_EQ(items_[1].chunks().size(), 4u);
  EXPECT_EQ(items_[1].size(), 4 * 4096);
  EXPECT_EQ(item.chunks().size(), 5u);
  EXPECT_EQ(stats.nfiles_parts, 2);
  // One reference from the part file and one from the item that was passed in.
  for (const auto& c : item.chunks()) EXPECT_EQ(cache_->seen_chunk(c.id), 2u);
}

TEST_F(FsProcessorsTest, FailedReadDropsTheReferencesOfTheUnfinishedItem) {
  make_processors(ChunkerParams::fixed(4096));
  const std::string data = random_bytes(4 * 4096, 10);
  auto chunker = get_chunker(ChunkerParams::fixed(4096));
  MemoryInputStream stream(data);
  ChunkSource chunks = backup_io_iter(chunker->chunkify(stream));
  int calls = 0;
  // Hands on the first three chunks and fails on the fourth call. The error is thrown inside
  // backup_io, so it looks like a real failed read and arrives as BackupIOError.
  const ChunkSource failing = [&]() -> std::optional<Chunk> {
    if (++calls == 4) return backup_io("read", []() -> std::optional<Chunk> { throw SystemError(EIO, "f"); });
    return chunks();
  };
  Item item;
  item.set_path("f");
  item.set_mtime(0);
  Statistics stats;
  {
    // A part file after the first chunk keeps that one.
    auto scope = sig_int.scope();
    ::raise(SIGINT);
    EXPECT_THROW(chunks_processor_->process_file_chunks(item, *cache_, stats, false, failing), BackupIOError);
  }
  ASSERT_EQ(items_.size(), 1u);
  EXPECT_EQ(items_[0].path(), "f.vorn_part_1");
  const std::string kept = key_->id_hash(data.substr(0, 4096));
  EXPECT_EQ(items_[0].chunks()[0].id, kept);
  // The part file is in the archive already and needs this chunk, so its reference has to survive
  // the clean-up of the unfinished item.
  EXPECT_EQ(cache_->seen_chunk(kept), 1u);
  // The second and third blocks were stored but belong to no item. With their last reference gone
  // they leave the repository too. The fourth was never delivered.
  for (int i = 1; i <= 2; ++i) {
    const std::string dropped = key_->id_hash(data.substr(static_cast<std::size_t>(i) * 4096, 4096));
    EXPECT_EQ(cache_->seen_chunk(dropped), 0u) << i;
    EXPECT_FALSE(repo_->contains(dropped)) << i;
  }
  // The statistics go back along with the references and leave only the 4096 bytes that the part
  // file holds.
  EXPECT_EQ(stats.osize, 4096);
  EXPECT_EQ(stats.usize, static_cast<std::int64_t>(items_[0].chunks()[0].csize));
}

// An hour does not pass during the test. The closing part file is written only when an earlier
// part exists, so an undisturbed file has no parts and single references.
TEST_F(FsProcessorsTest, WithoutCheckpointsNoPartFiles) {
  make_processors(ChunkerParams::fixed(4096), false, 3600);
  write_file(src_ / "f", random_bytes(4 * 4096, 6));
  process_file(src_ / "f");
  ASSERT_EQ(items_.size(), 1u);
  EXPECT_EQ(checkpoints_, 0);
  EXPECT_EQ(procs_->stats.nfiles_parts, 0);
  for (const auto& c : items_[0].chunks()) EXPECT_EQ(cache_->seen_chunk(c.id), 1u);
}

TEST_F(FsProcessorsTest, CheckpointsOfARealArchiveKeepReferenceCountsExact) {
  // The processors feed a real archive; every chunk of the file falls into
  // its own part file, each followed by a committed checkpoint.
  ArchiveOptions options;
  options.chunker_params = ChunkerParams::fixed(4096);
  options.checkpoint_interval = 1e-9;
  options.cmdline = std::vector<std::string>{"vorn", "create"};
  Archive archive(*repo_, *key_, *manifest_, "a", cache_.get(), true, options);
  // Built by hand and not with make_processors, because these callbacks have to reach the archive:
  // items go into its item stream and checkpoints are really written.
  ChunksProcessor chunks_processor(
      *key_, *cache_, *repo_,
      [&](Item& item, bool show_progress, Statistics* stats) { archive.add_item(item, show_progress, stats); },
      [&] { archive.write_checkpoint(); }, options.checkpoint_interval);
  FilesystemObjectProcessors procs({}, *cache_, *key_, chunks_processor.add_item, chunks_processor,
                                   options.chunker_params);
  // 12289 bytes give four chunks, the last of a single byte, and thus four part files.
  const std::string data = random_bytes(3 * 4096 + 1, 9);
  write_file(src_ / "big", data);
  fs::create_directory(src_ / "d");
  // Processed before the file, so the directory is the first item when the archive is read back.
  EXPECT_EQ(procs.process_dir((src_ / "d").string(), -1, {}, lstat_of(src_ / "d")), "d");
  EXPECT_EQ(procs.process_file((src_ / "big").string(), -1, {}, lstat_of(src_ / "big"), *cache_), std::nullopt);
  // The processors count in their own statistics. They have to be merged before save(), because
  // the counts are expected in the metadata read back below.
  archive.stats += procs.stats;
  archive.save();
  const ArchiveItem md = archive.metadata();
  EXPECT_EQ(md.nfiles(), 1);
  EXPECT_EQ(md.nfiles_parts(), 4);
  EXPECT_EQ(md.size_parts(), static_cast<std::int64_t>(data.size()));
  // Only the final name is left; the checkpoints wrote archives of their own on the way.
  EXPECT_EQ(manifest_->archives().names(), (std::vector<std::string>{"a"}));

  // The stored items: the directory, four parts, the file.
  msgpack::Unpacker unpacker(msgpack::limited_unpack_options("archive"));
  // One unpacker is fed with all the blocks in turn, so an item that starts in one block and ends
  // in the next is still read whole.
  std::vector<Item> items;
  for (const std::string& id : md.items()) {
    unpacker.feed(key_->decrypt(id, repo_->get(id)));
    while (auto v = unpacker.next()) items.push_back(Item::from_value(*v));
  }
  ASSERT_EQ(items.size(), 6u);
  EXPECT_TRUE(S_ISDIR(items[0].mode()));
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(items[static_cast<std::size_t>(n)].part(), n);
  const Item& whole = items[5];
  EXPECT_EQ(whole.chunks().size(), 4u);
  std::string joined;
  for (const auto& c : whole.chunks()) joined += key_->decrypt(c.id, repo_->get(c.id));
  EXPECT_EQ(joined, data);

  // Reference counts recomputed from what the archive references; the
  // repository holds nothing else (the checkpoints' metadata is gone).
  std::map<std::string, std::uint32_t> expected{{archive.id(), 1}};
  // A missing key starts at zero. In the end each chunk of the file has two references, one from
  // its part and one from the complete item, while a metadata block has one for each time it is
  // listed.
  for (const std::string& id : md.items()) expected[id] += 1;
  for (const Item& item : items)
    for (const ChunkListEntry& c : item.get_chunks({})) expected[c.id] += 1;
  std::map<std::string, std::uint32_t> counted;
  for (const auto& e : cache_->chunks().iteritems()) counted[std::string(e.key)] = e.value.refcount;
  // Comparing whole maps also finds chunks that nothing refers to, not just wrong counts.
  EXPECT_EQ(counted, expected);
  std::set<std::string> ids{std::string(32, '\0')};
  for (const auto& [id, count] : expected) ids.insert(id);
  const auto listed = repo_->list();
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), ids);
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

TEST_F(FsProcessorsTest, UnreadableFileIsPermissionError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads everything";
  make_processors();
  write_file(src_ / "secret", "x");
  ::chmod((src_ / "secret").c_str(), 0);
  try {
    process_file(src_ / "secret");
    FAIL() << "no error";
  } catch (const BackupPermissionError& e) {
    EXPECT_EQ(e.op(), "open");
    EXPECT_EQ(e.errnum(), EACCES);
    // rfind with position 0 matches only at the start, so this tests a prefix. 13 is EACCES on
    // Linux.
    EXPECT_EQ(e.get_message().rfind("open: [Errno 13]", 0), 0u) << e.get_message();
  }
  EXPECT_TRUE(items_.empty());
  EXPECT_TRUE(printed_.empty());
}

TEST_F(FsProcessorsTest, VanishedFileIsFileNotFound) {
  make_processors();
  write_file(src_ / "gone", "x");
  // Taken while the file still exists, as a directory walk would do. The helper process_file is of
  // no use here: its own lstat would fail first.
  const struct stat st = lstat_of(src_ / "gone");
  fs::remove(src_ / "gone");
  try {
    procs_->process_file((src_ / "gone").string(), -1, {}, st, *cache_);
    FAIL() << "no error";
  } catch (const BackupFileNotFoundError& e) {
    EXPECT_EQ(e.op(), "open");
  }
  EXPECT_TRUE(items_.empty());
}

TEST_F(FsProcessorsTest, ReplacedObjectIsRaceCondition) {
  make_processors();
  // Type changed: a file became a directory.
  write_file(src_ / "t", "x");
  // Opening a directory for reading succeeds, so the open gives no hint. The change shows only
  // when the status of the opened object is compared with this earlier one.
  const struct stat file_st = lstat_of(src_ / "t");
  fs::remove(src_ / "t");
  fs::create_directory(src_ / "t");
  try {
    procs_->process_file((src_ / "t").string(), -1, {}, file_st, *cache_);
    FAIL() << "no error";
  } catch (const BackupRaceConditionError& e) {
    EXPECT_NE(e.get_message().find("file type changed (race condition), skipping file"), std::string::npos);
  }
  // Inode changed: another file was renamed over it.
  write_file(src_ / "i", "old");
  const struct stat old_st = lstat_of(src_ / "i");
  // The new file is written while the old one still exists, so their inode numbers must differ.
  // After removing the old file first, its number might be given out again and the test would see
  // no change.
  write_file(src_ / "i.new", "new");
  fs::rename(src_ / "i.new", src_ / "i");
  try {
    procs_->process_file((src_ / "i").string(), -1, {}, old_st, *cache_);
    FAIL() << "no error";
  } catch (const BackupRaceConditionError& e) {
    EXPECT_NE(e.get_message().find("file inode changed (race condition), skipping file"), std::string::npos);
  }
  // Directories are checked the same way (one replaced by a file fails to
  // open as a directory; one replaced by another directory is caught here).
  const struct stat dir_st = lstat_of(src_ / "t");
  // Renamed and not removed for the same reason: the old directory keeps its inode number in use.
  fs::rename(src_ / "t", src_ / "t.old");
  fs::create_directory(src_ / "t");
  EXPECT_THROW(procs_->process_dir((src_ / "t").string(), -1, {}, dir_st), BackupRaceConditionError);
  EXPECT_TRUE(items_.empty());
  EXPECT_TRUE(procs_->hard_links.empty());
}

TEST_F(FsProcessorsTest, StorageFailuresAreNotReadErrorsOfTheFile) {
  // The file reads fine; storing its chunks or the checkpoint taken while
  // it is read fails. That is no problem of this file (a BackupError would
  // let the backup go on with the next one): the failure passes on as it
  // is, small files and large ones (read ahead on a helper) alike.
  struct Case {
    const char* name;
    std::size_t size;
    // Chooses the failure: true makes the checkpoint callback throw, false makes writes to the
    // file system fail.
    bool checkpoint_fails;
  };
  // Chunks larger than what the segment file buffers, so that storing the
  // first one writes.
  for (const Case& c : {Case{"store, small file", 3 << 18, false}, Case{"store, large file", 3 << 20, false},
                        Case{"checkpoint", 3 * 4096, true}}) {
    SCOPED_TRACE(c.name);
    // The sizes give 3 chunks, 12 chunks and a single short one of 12288 bytes. The tiny interval
    // is set only for the checkpoint case, so the other two meet no checkpoint before their write
    // fails.
    make_processors(ChunkerParams::fixed(256 * 1024), false, c.checkpoint_fails ? 1e-9 : 0);
    // Each chunk is stored before the next is read (with workers it could
    // still be in flight when the file is done; the store pipeline's own
    // tests cover that).
    chunks_processor_->store_threads = 0;
    if (c.checkpoint_fails)
      chunks_processor_->write_checkpoint = [] { throw SystemError(ENOSPC, "/repo/data/0/7"); };
    write_file(src_ / "f", random_bytes(c.size, 8));
    {
      testing::FaultFs ffs;
      // Only writes fail. Reading the source file goes through the same file system and stays
      // undisturbed.
      if (!c.checkpoint_fails) ffs.fail_always(testing::FsOp::Write, ENOSPC);
      platform::ScopedFileSystem scope(ffs);
      try {
        process_file(src_ / "f");
        ADD_FAILURE() << "no error";
      } catch (const SystemError& e) {
        EXPECT_EQ(e.errnum(), ENOSPC);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "another error: " << e.what();
      }
    }
    // Nothing but the part file that the failed checkpoint was to save.
    EXPECT_EQ(items_.size(), c.checkpoint_fails ? 1u : 0u);
    // make_processors does not empty this list, and the next case expects to count from zero.
    items_.clear();
    // As the failed command would: the next case starts afresh.
    procs_.reset();
    chunks_processor_.reset();
    // Repository and cache go back together. If only one did, the chunk index would no longer
    // match what is stored.
    repo_->rollback();
    cache_->rollback();
  }
}

TEST_F(FsProcessorsTest, ReadErrorIsIOErrorAndAddsNothing) {
  // A small file is read on this thread, a large one on the read-ahead
  // helper: the failure looks the same. For the large one the read fails
  // after the first chunks were stored, whose references must be dropped.
  make_processors(ChunkerParams::fixed(256 * 1024));
  // Pairs of file size and number of the failing read. The small file fails on its first read, the
  // 3 MiB one on its third, after earlier blocks have been delivered.
  for (const auto& [size, fail_at] : std::vector<std::pair<std::size_t, int>>{{3 * 4096, 1}, {3 << 20, 3}}) {
    SCOPED_TRACE(size);
    write_file(src_ / "bad", random_bytes(size, 7));
    {
      testing::FaultFs ffs;
      if (fail_at == 1) {
        ffs.fail_always(testing::FsOp::Read, EIO, "/src/bad");
      } else {
        ffs.fail_nth(testing::FsOp::Read, fail_at, EIO, "/src/bad");
      }
      platform::ScopedFileSystem scope(ffs);
      try {
        process_file(src_ / "bad");
        FAIL() << "no error";
      } catch (const BackupIOError& e) {
        EXPECT_EQ(e.op(), "read");
      }
    }
    EXPECT_TRUE(items_.empty());
    EXPECT_EQ(procs_->stats.nfiles, 0);
    // The first chunk is the whole small file (12288 bytes) or the first 262144 bytes of the large
    // one. The generator repeats its output for the same seed, so the id can be computed afresh.
    const std::string first = key_->id_hash(random_bytes(size, 7).substr(0, std::min<std::size_t>(size, 256 * 1024)));
    EXPECT_EQ(cache_->seen_chunk(first), 0u);
    fs::remove(src_ / "bad");
  }
}

TEST_F(FsProcessorsTest, ChunksReadAheadOnAHelperThreadAreTheChunkersOwn) {
  const std::string data = random_bytes(12 << 20, 21);
  auto chunker = get_chunker(ChunkerParams::buzhash(16, 20, 18, 4095));
  // The expected result, made on this thread. The data is copied into strings so that the
  // comparison does not depend on how long a chunk's own data stays valid.
  std::vector<std::pair<std::string, int>> direct;
  {
    MemoryInputStream stream(data);
    ChunkSource chunks = backup_io_iter(chunker->chunkify(stream));
    while (auto c = chunks()) direct.emplace_back(std::string(c->data), c->meta.allocation);
  }
  // Guards the comparison: with only a few chunks the helper would hardly get the chance to run
  // ahead.
  ASSERT_GT(direct.size(), 10u);
  {
    // Named on the helper with the key's id function; each chunk owns its
    // data, so all of them can be held until the end.
    MemoryInputStream stream(data);
    // The id function runs on the helper thread and holds the key by reference, so the key must
    // outlive the source. Here it belongs to the fixture.
    const KeyBase& key = *key_;
    ChunkSource chunks =
        backup_io_iter_ahead(chunker->chunkify(stream), [&key](std::string_view d) { return key.id_hash(d); });
    std::vector<Chunk> held;
    while (auto c = chunks()) held.push_back(std::move(*c));
    ASSERT_EQ(held.size(), direct.size());
    for (std::size_t i = 0; i < held.size(); ++i) {
      EXPECT_EQ(held[i].data, direct[i].first) << i;
      EXPECT_EQ(held[i].meta.allocation, direct[i].second) << i;
      // Chunks the consumer waited for are left to it to name.
      if (!held[i].id.empty()) {
        EXPECT_EQ(held[i].id, key_->id_hash(direct[i].first)) << i;
      }
      // The consumer gets the right id either way: already set by the helper, or computed here.
      EXPECT_EQ(cached_hash(held[i], key).id, key_->id_hash(direct[i].first)) << i;
    }
    // Asking again after the end gives the end once more and does not wait for a helper that has
    // finished.
    EXPECT_FALSE(chunks().has_value());
  }
  {
    // Dropped after one chunk while the helper is ahead: it stops.
    MemoryInputStream stream(data);
    // Declared after the stream and therefore destroyed before it, so the helper has stopped by
    // the time the stream it reads from goes away.
    ChunkSource chunks = backup_io_iter_ahead(chunker->chunkify(stream));
    ASSERT_TRUE(chunks().has_value());
  }
  {
    // The chunker can be used again afterwards.
    const std::string head = data.substr(0, 1000);  // the stream keeps a view
    MemoryInputStream stream(head);
    ChunkSource chunks = backup_io_iter(chunker->chunkify(stream));
    // 1000 bytes come back as one chunk, with nothing left over from the run that was dropped
    // halfway.
    EXPECT_EQ(chunks()->data, head);
  }
}

// ---------------------------------------------------------------------------
// The error mapping
// ---------------------------------------------------------------------------

TEST(BackupIO, MapsOperatingSystemErrorsToBackupErrors) {
  struct Case {
    int err;
    // A reference is enough, since type_info objects live until the program ends.
    const std::type_info& kind;
  };
  const Case cases[] = {
      {EPERM, typeid(BackupPermissionError)}, {EACCES, typeid(BackupPermissionError)},
      {EBUSY, typeid(BackupPermissionError)}, {ENOENT, typeid(BackupFileNotFoundError)},
      {EIO, typeid(BackupIOError)},           {ENOSPC, typeid(BackupOSError)},
      {ELOOP, typeid(BackupOSError)},
  };
  for (const Case& c : cases) {
    try {
      backup_io("extended stat (xattrs)", [&] { throw SystemError(c.err, "/x"); });
      ADD_FAILURE() << "no error for errno " << c.err;
    } catch (const BackupOSError& e) {
      // Compares the exact dynamic type. The catch clause also accepts derived classes, so on its
      // own it could not tell whether ENOSPC stays a plain BackupOSError.
      EXPECT_EQ(typeid(e), c.kind) << "errno " << c.err;
      EXPECT_EQ(e.op(), "extended stat (xattrs)");
      EXPECT_EQ(e.errnum(), c.err);
      EXPECT_EQ(e.filename(), "/x");
    }
  }
  // Results pass through; other failures are left alone; an inner guard's
  // backup error keeps its operation; the operation name is restored.
  EXPECT_EQ(backup_io("stat", [] { return 42; }), 42);
  EXPECT_THROW(backup_io("read", [] { throw std::runtime_error("x"); }), std::runtime_error);
  try {
    backup_io("read", [] {
      EXPECT_EQ(backup_io.op(), "read");
      // The inner call turns the error into a BackupIOError for "fstat". The outer one sees a
      // backup error already and lets it through, so the report names the operation that really
      // failed.
      backup_io("fstat", [] { throw SystemError(EIO); });
    });
  } catch (const BackupIOError& e) {
    EXPECT_EQ(e.op(), "fstat");
  }
  // The name must be cleared on the way out through exceptions too, otherwise a later error could
  // be reported under an old operation.
  EXPECT_EQ(backup_io.op(), "");
}

// Only the type decides, not the permissions. The type values share bits (on Linux S_IFBLK
// contains the bit of S_IFDIR), so the masked type has to be compared as a whole; testing single
// bits would mix them up.
TEST(BackupIO, IsSpecial) {
  EXPECT_TRUE(is_special(S_IFIFO | 0644));
  EXPECT_TRUE(is_special(S_IFCHR | 0644));
  EXPECT_TRUE(is_special(S_IFBLK | 0644));
  EXPECT_FALSE(is_special(S_IFREG | 0644));
  EXPECT_FALSE(is_special(S_IFDIR | 0755));
  EXPECT_FALSE(is_special(S_IFLNK | 0777));
  EXPECT_FALSE(is_special(S_IFSOCK | 0777));
}

// ---------------------------------------------------------------------------
// Other object types
// ---------------------------------------------------------------------------

TEST_F(FsProcessorsTest, DirectoriesWithAndWithoutHandleAndStripPrefix) {
  make_processors();
  fs::create_directories(src_ / "a" / "b" / "c");
  const std::string root = (src_ / "a").string();
  // Ends in a slash, so the directory "b" itself is one character shorter than the prefix and has
  // to be recognised as well.
  const std::string prefix = (src_ / "a" / "b").string() + "/";
  // Above and at the prefix: nothing stored.
  EXPECT_EQ(procs_->process_dir(root, -1, {}, lstat_of(root), prefix), "x");
  EXPECT_EQ(procs_->process_dir(root + "/b", -1, {}, lstat_of(root + "/b"), prefix), "x");
  EXPECT_TRUE(items_.empty());
  // Below it, stored without the prefix; opened relative to the parent.
  const int parent = ::open((root + "/b").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(parent, 0);
  // The full path decides the stored name, here "c" once the prefix is cut off. The short name is
  // used only for opening below the parent handle.
  EXPECT_EQ(procs_->process_dir(root + "/b/c", parent, "c", lstat_of(root + "/b/c"), prefix), "d");
  ::close(parent);
  ASSERT_EQ(items_.size(), 1u);
  EXPECT_EQ(items_[0].path(), "c");
  EXPECT_TRUE(S_ISDIR(items_[0].mode()));
  EXPECT_FALSE(items_[0].contains("hardlink_master"));

  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // Works on a handle that the caller opened and also closes afterwards. Without a prefix only the
  // leading slash is dropped.
  EXPECT_EQ(procs_->process_dir_with_fd(root, fd, lstat_of(root)), "d");
  ::close(fd);
  EXPECT_EQ(items_.back().path(), root.substr(1));
  EXPECT_TRUE(printed_.empty());
}

TEST_F(FsProcessorsTest, SymlinkStoresTarget) {
  make_processors();
  // The target does not exist. Only the text of the link is read, so that makes no difference.
  fs::create_symlink("../elsewhere/target", src_ / "link");
  EXPECT_EQ(procs_->process_symlink((src_ / "link").string(), -1, {}, lstat_of(src_ / "link")), "s");
  const int parent = ::open(src_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(parent, 0);
  // The same link again, now read relative to a parent handle. Both ways must give the same item.
  EXPECT_EQ(procs_->process_symlink((src_ / "link").string(), parent, "link", lstat_of(src_ / "link")), "s");
  ::close(parent);
  ASSERT_EQ(items_.size(), 2u);
  for (const Item& item : items_) {
    EXPECT_EQ(item.source(), "../elsewhere/target");
    EXPECT_TRUE(S_ISLNK(item.mode()));
    EXPECT_FALSE(item.contains("chunks"));
  }
  // A long target is read whole.
  const std::string long_target(1000, 'x');
  fs::create_symlink(long_target, src_ / "long");
  procs_->process_symlink((src_ / "long").string(), -1, {}, lstat_of(src_ / "long"));
  EXPECT_EQ(items_.back().source(), long_target);
}

// Opening a fifo for reading normally blocks until someone opens it for writing. No writer exists
// here, so a plain open would hang the test.
TEST_F(FsProcessorsTest, FifoIsStoredAsMetadataWithoutWaitingForAWriter) {
  make_processors();
  const fs::path p = src_ / "fifo";
  // mkfifo applies the umask, which may take away the group's write bit; the chmod below sets the
  // exact mode that is compared later.
  ASSERT_EQ(::mkfifo(p.c_str(), 0620), 0);
  ::chmod(p.c_str(), 0620);
  testing::FaultFs ffs;
  {
    platform::ScopedFileSystem scope(ffs);
    EXPECT_EQ(procs_->process_fifo(p.string(), -1, {}, lstat_of(p)), "f");
  }
  EXPECT_EQ(reads_of(ffs, "/src/fifo"), 0);
  ASSERT_EQ(items_.size(), 1u);
  EXPECT_TRUE(S_ISFIFO(items_[0].mode()));
  EXPECT_EQ(items_[0].mode() & 07777, 0620);
  EXPECT_FALSE(items_[0].hardlink_master());
  EXPECT_FALSE(items_[0].contains("chunks"));
}

TEST_F(FsProcessorsTest, FifoReadAsDataIsARegularFileNeverRemembered) {
  make_processors();
  const fs::path p = src_ / "fifo";
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  ::chmod(p.c_str(), 0600);
  // Needs a thread of its own: each side of a fifo waits in open for the other, so one thread
  // doing both would block forever.
  std::thread writer([&] {
    std::ofstream out(p, std::ios::binary);
    out << "streamed data";
  });
  const auto status = process_file(p, flags_special);
  // Joined before any ASSERT can leave the test, because destroying a thread that is still
  // joinable ends the program.
  writer.join();
  EXPECT_EQ(status, std::nullopt);
  EXPECT_EQ(printed_.back().first, "A");
  ASSERT_EQ(items_.size(), 1u);
  // Stored as a regular file with the fifo's permissions, so that extracting it yields a file with
  // the data that was read.
  EXPECT_EQ(items_[0].mode(), static_cast<std::int64_t>(S_IFREG | 0600));
  ASSERT_EQ(items_[0].chunks().size(), 1u);
  EXPECT_EQ(key_->decrypt(items_[0].chunks()[0].id, repo_->get(items_[0].chunks()[0].id)), "streamed data");
  // The status of a fifo says nothing about the data that comes through it next time, so an entry
  // could wrongly skip new data.
  EXPECT_EQ(cache_->files()->size(), 0u);
}

TEST_F(FsProcessorsTest, CharacterDeviceIsMetadataOnly) {
  make_processors();
  const struct stat st = lstat_of("/dev/null");
  ASSERT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(procs_->process_dev("/dev/null", -1, {}, st, 'c'), "c");
  ASSERT_EQ(items_.size(), 1u);
  EXPECT_EQ(items_[0].path(), "dev/null");
  EXPECT_EQ(items_[0].rdev(), static_cast<std::int64_t>(st.st_rdev));
  EXPECT_TRUE(S_ISCHR(items_[0].mode()));
  EXPECT_FALSE(items_[0].contains("chunks"));
  // The status taken by name must still describe the same object.
  struct stat other = st;
  // Imitates a replaced device by changing the status passed in; the real /dev/null cannot be
  // swapped by a test.
  other.st_ino += 1;
  EXPECT_THROW(procs_->process_dev("/dev/null", -1, {}, other, 'c'), BackupRaceConditionError);
}

TEST_F(FsProcessorsTest, PipeIsStoredUnderTheGivenPathAndOwner) {
  make_processors();
  const std::string user = platform::uid2user(::getuid()).value_or("root");
  const std::string group = platform::gid2group(::getgid()).value_or("root");
  const std::string data = random_bytes(2 * 4096 + 7, 8);
  MemoryInputStream stream(data);
  // Taken before the call, as a lower bound for the time that process_pipe puts into the item.
  const auto before = std::time(nullptr);
  // The set-user-ID bit must come through next to the file type: the item's mode is a regular file
  // with 04640. The path is kept exactly as given, with its leading slash.
  EXPECT_EQ(procs_->process_pipe("/../stdin", *cache_, stream, 0100640 | 04000, user, group), std::nullopt);
  ASSERT_EQ(printed_.size(), 1u);
  EXPECT_EQ(printed_[0], std::make_pair(std::string("i"), std::string("/../stdin")));
  ASSERT_EQ(items_.size(), 1u);
  const Item& item = items_[0];
  EXPECT_EQ(item.path(), "/../stdin");
  EXPECT_EQ(item.mode(), static_cast<std::int64_t>(S_IFREG | 04640));
  EXPECT_EQ(item.user(), user);
  EXPECT_EQ(item.gid(), static_cast<std::int64_t>(::getgid()));
  // The current time is taken in whole seconds, so the nanosecond value divides evenly by
  // 1000000000. The other two timestamps are the same value.
  EXPECT_EQ(item.mtime() % 1000000000, 0);
  EXPECT_GE(item.mtime() / 1000000000, before);
  EXPECT_EQ(item.atime(), item.mtime());
  EXPECT_EQ(item.ctime(), item.mtime());
  EXPECT_FALSE(item.hardlink_master());
  EXPECT_EQ(item.size(), static_cast<std::int64_t>(data.size()));
  // 8199 bytes: two full blocks and a last one of 7 bytes.
  EXPECT_EQ(item.chunks().size(), 3u);
  EXPECT_EQ(procs_->stats.nfiles, 1);
}

TEST_F(FsProcessorsTest, PipeWithUnknownOwnerFails) {
  make_processors();
  const std::string group = platform::gid2group(::getgid()).value_or("root");
  MemoryInputStream stream("x");
  try {
    procs_->process_pipe("stdin", *cache_, stream, 0644, "no-such-user-vorn", group);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.get_message(), "Error: no such user: no-such-user-vorn");
    // Must be exactly Error. A wrong owner concerns the command and not a single file, so it must
    // not look like an error that the backup may skip.
    EXPECT_EQ(typeid(e), typeid(Error));
  }
  try {
    // The user is valid this time, so the check of the group is what fails.
    procs_->process_pipe("stdin", *cache_, stream, 0644, platform::uid2user(::getuid()), "no-such-group-vorn");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.get_message(), "Error: no such group: no-such-group-vorn");
  }
  EXPECT_TRUE(items_.empty());
}

// ---------------------------------------------------------------------------
// Extended metadata
// ---------------------------------------------------------------------------

TEST_F(FsProcessorsTest, ExtendedAttributesAreCollected) {
  const fs::path p = src_ / "x";
  write_file(p, "data");
  if (!run_tool("setfattr -n user.vorn -v value '" + p.string() + "'") ||
      !run_tool("setfattr -n user.empty '" + p.string() + "'"))
    GTEST_SKIP() << "no user xattrs here";
  make_processors();
  process_file(p);
  ASSERT_TRUE(items_[0].contains("xattrs"));
  // An attribute with an empty value is kept as such and not mistaken for a missing one.
  const XattrMap expected{{"user.empty", ""}, {"user.vorn", "value"}};
  EXPECT_EQ(items_[0].xattrs(), expected);
  // Directories and symbolic links too (a link's own attributes, none).
  if (run_tool("setfattr -n user.dir -v 1 '" + src_.string() + "'")) {
    procs_->process_dir(src_.string(), -1, {}, lstat_of(src_));
    EXPECT_EQ(items_.back().xattrs(), (XattrMap{{"user.dir", "1"}}));
  }
  // The link points to "x", which has attributes. Finding none in the link's item shows that the
  // link was not followed.
  fs::create_symlink("x", src_ / "l");
  procs_->process_symlink((src_ / "l").string(), -1, {}, lstat_of(src_ / "l"));
  EXPECT_FALSE(items_.back().contains("xattrs"));

  MetadataCollector off;
  off.noxattrs = true;
  // The options are handed over when the processors are built, so changing them takes a rebuild.
  make_processors(ChunkerParams::fixed(4096), false, 0, off);
  process_file(p);
  EXPECT_FALSE(items_.back().contains("xattrs"));
}

TEST_F(FsProcessorsTest, AclsAreCollected) {
  const fs::path p = src_ / "acl";
  write_file(p, "data");
  fs::create_directory(src_ / "d");
  // The named user and the mask go beyond what the mode bits can express, so this is a real
  // extended ACL. The second command sets a default ACL, which exists only on directories.
  if (!run_tool("setfacl -m u:" + std::to_string(::getuid()) + ":r,g::r,m::rwx '" + p.string() + "'") ||
      !run_tool("setfacl -d -m u::rwx,g::r-x,o::- '" + (src_ / "d").string() + "'"))
    GTEST_SKIP() << "no ACLs here";
  make_processors();
  process_file(p);
  ASSERT_TRUE(items_[0].contains("acl_access")) << "item has no ACL";
  EXPECT_NE(items_[0].acl_access().find("user:"), std::string::npos) << items_[0].acl_access();
  EXPECT_NE(items_[0].acl_access().find("mask::rwx"), std::string::npos) << items_[0].acl_access();
  procs_->process_dir((src_ / "d").string(), -1, {}, lstat_of(src_ / "d"));
  ASSERT_TRUE(items_.back().contains("acl_default"));
  EXPECT_NE(items_.back().acl_default().find("user::rwx"), std::string::npos);

  MetadataCollector off;
  off.noacls = true;
  make_processors(ChunkerParams::fixed(4096), false, 0, off);
  process_file(p);
  EXPECT_FALSE(items_.back().contains("acl_access"));
}

TEST_F(FsProcessorsTest, MetadataOptions) {
  write_file(src_ / "f", "x");
  MetadataCollector m;
  m.noatime = true;
  m.noctime = true;
  m.numeric_ids = true;
  make_processors(ChunkerParams::fixed(4096), false, 0, m);
  process_file(src_ / "f");
  const Item& item = items_[0];
  EXPECT_FALSE(item.contains("atime"));
  EXPECT_FALSE(item.contains("ctime"));
  EXPECT_TRUE(item.contains("mtime"));
  ASSERT_TRUE(item.contains("user"));
  // The key "user" is present but holds no name, which differs from a missing key. The numeric id
  // is still stored.
  EXPECT_EQ(item.user(), std::nullopt);
  EXPECT_EQ(item.group(), std::nullopt);
  EXPECT_EQ(item.uid(), static_cast<std::int64_t>(::getuid()));
  // Times outside the supported range are clamped.
  Item clamped;
  // Only this copy of the status is altered; the file keeps its times. -5 seconds is before the
  // epoch and becomes 0. The largest time_t would overflow a 64-bit count of nanoseconds when
  // multiplied and becomes MAX_NS.
  struct stat st = lstat_of(src_ / "f");
  st.st_mtim.tv_sec = -5;
  st.st_atim.tv_sec = std::numeric_limits<time_t>::max();
  MetadataCollector().stat_simple_attrs(clamped, st, (src_ / "f").string());
  EXPECT_EQ(clamped.mtime(), 0);
  EXPECT_EQ(clamped.atime(), MAX_NS);
}

// ---------------------------------------------------------------------------
// --files-cache
// ---------------------------------------------------------------------------

TEST(FilesCacheMode, Table) {
  struct Case {
    const char* text;
    const char* result;  // nullptr: rejected
    // Which of the two texts below is expected: "words" for an unknown word, "short" for known
    // words in a combination that is not offered.
    const char* message;
  };
  const std::string words = "cache mode must be a comma-separated list of: ctime,disabled,inode,mtime,rechunk,size";
  const std::string shorts = "cache mode short must be one of: cis,ims,cs,ms,cr,mr,d,s";
  // The initials of the words in alphabetical order form the short mode, so "size,ctime,inode"
  // gives "cis" and a repeated word counts once. Blanks around the whole text are dropped, but
  // "ctime, size" fails because " size" with its blank is no known word. "ctime" alone is a known
  // word, yet "c" is not among the modes.
  const Case cases[] = {
      {"ctime,size,inode", "cis", nullptr},
      {"size,ctime,inode", "cis", nullptr},
      {"  mtime,size,inode ", "ims", nullptr},
      {"ctime,size", "cs", nullptr},
      {"mtime,size", "ms", nullptr},
      {"ctime,rechunk", "cr", nullptr},
      {"rechunk,mtime", "mr", nullptr},
      {"disabled", "d", nullptr},
      {"size", "s", nullptr},
      {"size,size", "s", nullptr},
      {"ctime,mtime", nullptr, "short"},
      {"ctime", nullptr, "short"},
      {"inode", nullptr, "short"},
      {"ctime,foo", nullptr, "words"},
      {"ctime, size", nullptr, "words"},
      {"", nullptr, "words"},
      {"CTIME", nullptr, "words"},
  };
  for (const Case& c : cases) {
    if (c.result) {
      EXPECT_EQ(FilesCacheMode(c.text), c.result) << c.text;
      continue;
    }
    try {
      FilesCacheMode(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ArgumentTypeError& e) {
      EXPECT_EQ(e.what(), std::string(c.message) == "short" ? shorts : words) << c.text;
    }
  }
  EXPECT_EQ(FilesCacheMode(FILES_CACHE_MODE_DEFAULT), "cis");
}

}  // namespace
}  // namespace vorn
