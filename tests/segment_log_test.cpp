/*
 * These tests drive LoggedIO, an append-only log of numbered segment files, through real files in
 * a temporary directory. Most write a few PUT, DELETE and COMMIT entries, then damage the file's
 * bytes directly with spit() and check what reading, commit detection, cleanup or salvage make of
 * it. The byte arithmetic rests on one layout: 8 bytes of magic, then entries of a 4-byte CRC, a
 * 4-byte little-endian size, a 1-byte tag and, for PUT and DELETE, a 32-byte key. A PUT thus takes
 * 41 bytes plus its data, a DELETE 41 and a COMMIT 9. Tests of failing or short writes swap in a
 * FaultFs instead.
 */
#include "repository/segment_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "algorithms/checksums.h"
#include "constants.h"
#include "helpers/errors.h"
#include "logger.h"
#include "support/fault_fs.h"
#include "support/temp_dir.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Makes a 32-byte key that differs for each n below 65536: the low byte of n goes first, the next
// byte second, and the rest is filled with 0x11.
std::string id_of(int n) {
  std::string id(32, '\x11');
  id[0] = static_cast<char>(n);
  id[1] = static_cast<char>(n >> 8);
  return id;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Replaces the whole file, going around LoggedIO, so damage reaches the disk without any of the
// log's own checks or bookkeeping.
void spit(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Gives each test its own empty directory with the "data" folder in it. The LoggedIO objects are
// locals of the test bodies, so they are gone before TearDown removes the files under them.
class SegmentLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_logging(stderr, {}, "VORN_LOGGING_CONF", LogLevel::DEBUG);
    dir_ = test::fresh_test_dir(fs::temp_directory_path(), "vorn-seglog");
    fs::create_directories(dir_ / "data");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The defaults, a limit of 1 MiB and 1000 segments per directory, keep small tests within one
  // segment unless a commit or close_segment() ends it.
  std::unique_ptr<LoggedIO> make(std::uint64_t limit = 1 << 20, std::uint32_t spd = 1000) {
    return std::make_unique<LoggedIO>(dir_.string(), limit, spd);
  }

  std::vector<SegmentEntry> entries(LoggedIO& io, std::uint32_t seg) { return io.read_all(seg); }

  fs::path dir_;
};

TEST_F(SegmentLogTest, FreshLogHasNoSegments) {
  auto io = make();
  EXPECT_FALSE(io->get_latest_segment());
  EXPECT_FALSE(io->get_segments_transaction_id());
  EXPECT_TRUE(io->segment_iterator().empty());
}

// A plain write_commit() puts the COMMIT in a segment of its own, so commit, put, commit gives
// segments 0, 1 and 2. write_commit(true), used further down, appends it to the open segment
// instead.
TEST_F(SegmentLogTest, CommitPlacementAndConstantCommitEntry) {
  auto io = make();
  EXPECT_EQ(io->write_commit(), 0u);
  EXPECT_EQ(slurp(io->segment_filename(0)), std::string(SEGMENT_MAGIC) + std::string(COMMIT_ENTRY));
  auto [seg, off] = io->write_put(id_of(1), "hello");
  EXPECT_EQ(seg, 1u);
  // The first entry starts right after the 8 bytes of magic, which is why many tests here read at
  // offset 8.
  EXPECT_EQ(off, 8u);
  EXPECT_EQ(io->write_commit(), 2u);
  EXPECT_EQ(io->segment_size(2), COMMIT_ONLY_SEGMENT_SIZE);
  EXPECT_EQ(io->get_segments_transaction_id(), 2u);
  EXPECT_EQ(io->read(1, 8, id_of(1)), "hello");
  // read_size() counts the whole entry, header and key included, not just the 5 data bytes.
  EXPECT_EQ(io->read_size(1, 8, id_of(1)), 41u + 5u);
  // The commit constant is the CRC of its own last five bytes.
  EXPECT_EQ(crc32(COMMIT_ENTRY.substr(4)), 0x253cf440u);
}

TEST_F(SegmentLogTest, ManifestIdStartsNewSegmentAndLimitClosesSegments) {
  auto io = make(100);
  EXPECT_EQ(io->write_put(id_of(1), "a").first, 0u);
  // Segment 0 holds only 8 + 42 = 50 bytes, under the limit of 100, so it is the id and not the
  // size that starts segment 1.
  EXPECT_EQ(io->write_put(std::string(32, '\0'), "m").first, 1u);
  // The limit is checked before writing: the segment may exceed it once.
  EXPECT_EQ(io->write_put(id_of(2), std::string(200, 'x')).first, 1u);
  // Segment 1 now has 8 + 42 + 241 = 291 bytes, over the limit, so this write closes it and opens
  // segment 2.
  EXPECT_EQ(io->write_put(id_of(3), "b").first, 2u);
  EXPECT_EQ(io->write_put(id_of(5), std::string(200, 'x')).first, 2u);
  const auto offset = io->offset();
  // Segment 2 is also at 291 bytes. With the last argument true, a full segment is reported by
  // SegmentFull instead of being closed and followed by a new one.
  EXPECT_THROW(io->write_put(id_of(4), "y", true), SegmentFull);
  EXPECT_THROW(io->write_delete(id_of(4), true), SegmentFull);
  // raise_full left the segment open and unchanged.
  EXPECT_EQ(io->segment(), 2u);
  EXPECT_EQ(io->offset(), offset);
  // The same full segment without that argument: the write moves on to segment 3.
  auto [seg, size] = io->write_delete(id_of(3));
  EXPECT_EQ(seg, 3u);
  EXPECT_EQ(size, 41u);
  io->close();
  auto e = entries(*io, 2);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].key, id_of(5));
  e = entries(*io, 3);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].tag, TAG_DELETE);
  EXPECT_EQ(e[0].key, id_of(3));
}

TEST_F(SegmentLogTest, ReadChecksIdAndSizes) {
  auto io = make();
  auto [seg, off] = io->write_put(id_of(1), "data");
  // The entry itself is intact; only the id asked for differs from the stored key. The message
  // must name the place, here the first entry of segment 0.
  try {
    io->read(seg, off, id_of(2));
    FAIL();
  } catch (const IntegrityError& e) {
    EXPECT_NE(std::string(e.what()).find("is not for wanted id [segment 0, offset 8]"), std::string::npos);
  }
  // The largest data allowed, 20971479 bytes, makes an entry of 20971479 + 41 = 20971520 bytes,
  // which is MAX_OBJECT_SIZE. The segment goes past its 1 MiB limit, as it was below it before
  // this write.
  EXPECT_NO_THROW(io->write_put(id_of(3), std::string(MAX_DATA_SIZE, 'z')));
  try {
    io->write_put(id_of(4), std::string(MAX_DATA_SIZE + 1, 'z'));
    FAIL();
  } catch (const IntegrityError& e) {
    EXPECT_NE(std::string(e.what()).find("More than allowed put data [20971480 > 20971479]"), std::string::npos);
  }
  io->write_commit();
  auto e = entries(*io, 0);
  // Two entries, not three: the refused PUT left nothing behind, and the COMMIT went to segment 1.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].size, MAX_OBJECT_SIZE);
}

TEST_F(SegmentLogTest, SegmentsPerDirectoryLayoutAndForeignNames) {
  // With 3 segments per directory, segment n lies in directory n / 3: segment 2 in "0", 3 in "1"
  // and 6 in "2".
  auto io = make(1 << 20, 3);
  for (int i = 0; i < 7; ++i) io->write_commit();
  EXPECT_TRUE(fs::exists(dir_ / "data" / "0" / "2"));
  EXPECT_TRUE(fs::exists(dir_ / "data" / "1" / "3"));
  EXPECT_TRUE(fs::exists(dir_ / "data" / "2" / "6"));
  // A file name that is not purely a number, a stray file beside the directories and a directory
  // with a non-numeric name must all be passed over by the iteration.
  spit((dir_ / "data" / "1" / "4.tmp").string(), "junk");
  spit((dir_ / "data" / "README").string(), "junk");
  fs::create_directories(dir_ / "data" / "x1");
  std::vector<std::uint32_t> seen;
  for (auto& [n, p] : io->segment_iterator()) seen.push_back(n);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  seen.clear();
  // The start segment is included in both directions: backwards from 4 gives 4 to 0, forwards
  // gives 4 to 6.
  for (auto& [n, p] : io->segment_iterator(4, true)) seen.push_back(n);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{4, 3, 2, 1, 0}));
  seen.clear();
  for (auto& [n, p] : io->segment_iterator(4)) seen.push_back(n);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{4, 5, 6}));
  LoggedIO big(dir_.string(), 1 << 20, 1000);
  EXPECT_EQ(big.segment_filename(999), dir_.string() + "/data/0/999");
  EXPECT_EQ(big.segment_filename(1000), dir_.string() + "/data/1/1000");
}

// Every single flipped byte of a segment is found by a CRC-checked read.
TEST_F(SegmentLogTest, EveryBitFlipIsDetected) {
  auto io = make();
  io->write_put(id_of(1), "first object");
  io->write_delete(id_of(2));
  io->write_put(id_of(3), std::string(100, 'q'));
  io->write_commit(true);
  io->close();
  const std::string path = io->segment_filename(0);
  const std::string good = slurp(path);
  // Each round starts from the good copy, so just one bit is wrong at a time. The positions cover
  // the magic, CRCs, sizes, tags, keys, data and the closing COMMIT.
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x04);
    spit(path, bad);
    // A new LoggedIO carries over no open handle or other state from the previous round.
    LoggedIO fresh(dir_.string(), 1 << 20, 1000);
    EXPECT_THROW(fresh.read_all(0), IntegrityError) << "byte " << i;
    EXPECT_FALSE(fresh.is_committed_segment(0)) << "byte " << i;
  }
}

// Truncation anywhere either fails a read or ends exactly at an entry
// boundary, and a segment cut before its COMMIT is not committed.
TEST_F(SegmentLogTest, TruncationsAreDetectedOrEndOnBoundary) {
  auto io = make();
  io->write_put(id_of(1), "first object");
  io->write_put(id_of(3), std::string(100, 'q'));
  io->write_commit(true);
  io->close();
  const std::string path = io->segment_filename(0);
  const std::string good = slurp(path);
  // After the magic, the first PUT takes 41 + 12 = 53 bytes and the second 41 + 100 = 141, so the
  // entries end at 61 and 202; the COMMIT brings the file to 211.
  const std::vector<std::size_t> boundaries = {8, 8 + 53, 8 + 53 + 141, good.size()};
  for (std::size_t len = 0; len < good.size(); ++len) {
    spit(path, good.substr(0, len));
    LoggedIO fresh(dir_.string(), 1 << 20, 1000);
    EXPECT_FALSE(fresh.is_committed_segment(0)) << len;
    bool boundary = std::find(boundaries.begin(), boundaries.end(), len) != boundaries.end();
    if (boundary) {
      // A cut between entries leaves a shorter but well-formed segment, which reading alone can't
      // tell from a complete one. The missing COMMIT is what shows it, hence the check above at
      // each length.
      EXPECT_NO_THROW(fresh.read_all(0)) << len;
    } else {
      // Length 0 belongs here too: a file without its magic is an error and not an empty segment.
      EXPECT_THROW(fresh.read_all(0), IntegrityError) << len;
    }
  }
}

// Reading a whole segment for checking gives exactly what iterating it
// gives: the same entries, or the same error at the same place, whatever
// the damage, also where entries, headers and keys straddle the blocks in
// which the file is read.
TEST_F(SegmentLogTest, CheckedEntriesAgreeWithIterationOnAnyDamage) {
  constexpr std::size_t BLOCK = std::size_t{4} << 20;
  // The 64 MiB limit keeps all entries, more than 8 MiB in total, in segment 0.
  auto io = make(std::uint64_t{64} << 20);
  io->write_put(id_of(1), "small");
  io->write_delete(id_of(2));
  // Large enough to reach past the first block; the next header then
  // starts 4 bytes before the block's end.
  const std::uint64_t first_two = 8 + 46 + 41;
  // The third entry starts at 95 and takes 41 + big bytes, so it ends at BLOCK - 4. The fourth
  // then has its CRC in the first block and its size and tag in the second.
  const std::size_t big = BLOCK - 4 - first_two - 41;
  io->write_put(id_of(3), std::string(big, 'b'));
  io->write_put(id_of(4), std::string(3000, 'c'));
  // This one's key straddles the end of the second block.
  const std::uint64_t fourth_end = BLOCK - 4 + 41 + 3000;
  // This entry ends 20 bytes before the end of the second block. The entry for id 6 starts there:
  // its header takes 9 bytes, so its 32-byte key has 11 bytes in the second block and 21 in the
  // third.
  io->write_put(id_of(5), std::string(2 * BLOCK - fourth_end - 20 - 41, 'd'));
  io->write_put(id_of(6), "after");
  io->write_commit(true);
  io->close();
  const std::string path = io->segment_filename(0);
  const std::string good = slurp(path);
  ASSERT_GT(good.size(), 2 * BLOCK);

  // Turns a read into text, so that two ways of reading can be compared as strings. Both readers
  // return a complete vector, so if one throws, the text holds the error message alone and none of
  // the entries before it.
  auto outcome = [&](const std::function<std::vector<SegmentEntry>(LoggedIO&)>& read) {
    LoggedIO fresh(dir_.string(), 1 << 20, 1000);
    std::string out;
    try {
      for (const SegmentEntry& e : read(fresh))
        out += std::to_string(e.tag) + " " + std::to_string(e.offset) + " " + std::to_string(e.size) + " " +
               e.key + " " + std::to_string(e.data.size()) + "\n";
    } catch (const IntegrityError& e) {
      out += std::string("error: ") + e.what();
    }
    return out;
  };
  auto iterated = [](LoggedIO& l) {
    std::vector<SegmentEntry> all;
    SegmentEntryIterator it = l.iter_objects(0, 0, false, true);
    SegmentEntry e;
    while (it.next(e)) all.push_back(std::move(e));
    return all;
  };
  auto checked = [](LoggedIO& l) { return l.read_checked_entries(0); };
  auto expect_same = [&](const std::string& what) {
    const std::string want = outcome(iterated);
    EXPECT_EQ(outcome(checked), want) << what;
  };
  expect_same("intact");
  // Without this check, two readers that both fail in the same way on a good file would pass as
  // agreeing.
  ASSERT_EQ(outcome(checked).find("error"), std::string::npos);

  // Every byte of the small entries, and the bytes around both block ends.
  std::vector<std::size_t> positions;
  // The first 95 bytes are the magic and the two small entries; the other 64 reach through the
  // header and key of the third entry into its data.
  for (std::size_t i = 0; i < first_two + 64; ++i) positions.push_back(i);
  // The file ends 35 bytes past the second block (26 bytes left of the PUT and a 9-byte COMMIT),
  // so the range must be capped at the file's size.
  for (std::size_t end : {BLOCK, 2 * BLOCK})
    for (std::size_t i = end - 48; i < std::min(end + 48, good.size()); ++i) positions.push_back(i);
  for (std::size_t i = good.size() - 40; i < good.size(); ++i) positions.push_back(i);
  for (std::size_t pos : positions) {
    std::string bad = good;
    bad[pos] = static_cast<char>(bad[pos] ^ 0x21);
    spit(path, bad);
    expect_same("flip at " + std::to_string(pos));
  }
  // Cut anywhere near the interesting places, and exactly at block ends.
  for (std::size_t len : positions) {
    spit(path, good.substr(0, len));
    expect_same("cut at " + std::to_string(len));
  }
  // Sizes and tags of the first entry that no writer makes.
  const std::pair<std::uint32_t, std::uint8_t> headers[] = {
      {0xffffffffu, TAG_PUT}, {3, TAG_PUT}, {20, TAG_PUT}, {MAX_OBJECT_SIZE, TAG_PUT}, {46, 7}, {46, TAG_COMMIT}};
  // Bytes 12 to 16 are the size and tag of the first entry, after the magic and its CRC. Its true
  // size is 46, so the last two cases change the tag alone.
  for (const auto& [size, tag] : headers) {
    std::string bad = good;
    std::string rest;
    for (int i = 0; i < 4; ++i) rest.push_back(static_cast<char>(size >> (8 * i)));
    rest.push_back(static_cast<char>(tag));
    bad.replace(12, 5, rest);
    // With a fitting CRC, so that the later checks are reached too.
    const std::uint32_t crc = crc32(std::string_view(bad).substr(12, std::min<std::size_t>(size, bad.size() - 8) - 4));
    std::string fixed = bad;
    for (int i = 0; i < 4; ++i) fixed[8 + i] = static_cast<char>(crc >> (8 * i));
    for (const std::string& b : {bad, fixed}) {
      spit(path, b);
      expect_same("size " + std::to_string(size) + " tag " + std::to_string(tag));
    }
  }
}

TEST_F(SegmentLogTest, CommittedSegmentRules) {
  auto io = make();
  io->write_put(id_of(1), "x");
  io->write_commit(true);  // segment 0: PUT, COMMIT
  io->write_commit();      // segment 1: COMMIT
  io->write_put(id_of(2), "y");
  io->close_segment();  // segment 2: PUT only
  EXPECT_TRUE(io->is_committed_segment(0));
  EXPECT_TRUE(io->is_committed_segment(1));
  EXPECT_FALSE(io->is_committed_segment(2));
  EXPECT_EQ(io->get_segments_transaction_id(), 1u);
  // Corrupt entry in the middle, COMMIT tail intact: not committed.
  std::string s0 = slurp(io->segment_filename(0));
  // Byte 12 is the low byte of the first entry's size. Commit detection must therefore look at the
  // whole segment and not just at its tail.
  s0[12] ^= 1;
  spit(io->segment_filename(0), s0);
  EXPECT_FALSE(io->is_committed_segment(0));
  // A 5-byte segment above the transaction id is removed by cleanup.
  spit(io->segment_filename(3), "VORN_");
  EXPECT_FALSE(io->is_committed_segment(3));
  // Cleanup removes the segments above the given transaction and sets the log to go on at the next
  // number, so segment 2 is used again.
  io->cleanup(1);
  EXPECT_FALSE(fs::exists(io->segment_filename(2)));
  EXPECT_FALSE(fs::exists(io->segment_filename(3)));
  EXPECT_TRUE(fs::exists(io->segment_filename(1)));
  EXPECT_EQ(io->segment(), 2u);
  EXPECT_EQ(io->write_put(id_of(5), "z").first, 2u);
}

TEST_F(SegmentLogTest, EmptySegmentFileCountsAsMissing) {
  auto io = make();
  io->write_commit();
  spit(io->segment_filename(1), "");
  EXPECT_FALSE(io->segment_exists(1));
  EXPECT_TRUE(io->segment_exists(0));
  EXPECT_EQ(io->get_latest_segment(), 1u);  // iteration still reports it
  io->cleanup(0);
  EXPECT_FALSE(fs::exists(io->segment_filename(1)));
}

// Salvage rewrites the file in place, dropping the damaged entry and keeping what follows it. It
// has to find the next good entry after the damage, and the COMMIT survives, so the segment still
// counts as committed.
TEST_F(SegmentLogTest, SalvageKeepsEveryIntactEntry) {
  auto io = make();
  io->write_put(id_of(1), std::string(50, 'a'));
  auto [s2, o2] = io->write_put(id_of(2), std::string(50, 'b'));
  io->write_put(id_of(3), std::string(50, 'c'));
  io->write_delete(id_of(4));
  io->write_commit(true);
  io->close();
  const std::string path = io->segment_filename(0);
  std::string data = slurp(path);
  // Overwrite a few bytes inside the second PUT's data.
  for (int i = 0; i < 4; ++i) data[o2 + 50 + i] = 'X';
  spit(path, data);
  EXPECT_THROW(io->read_all(0), IntegrityError);
  io->recover_segment(0, path);
  auto e = io->read_all(0);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].key, id_of(1));
  EXPECT_EQ(e[1].key, id_of(3));
  EXPECT_EQ(e[1].data, std::string(50, 'c'));
  EXPECT_EQ(e[2].tag, TAG_DELETE);
  EXPECT_EQ(e[3].tag, TAG_COMMIT);
  EXPECT_TRUE(io->is_committed_segment(0));
  (void)s2;
}

// With nothing to save, the result is a bare magic, whether the input began with one or, like the
// 5000 bytes of 0xff, had none.
TEST_F(SegmentLogTest, SalvageOfTinyOrGarbageFile) {
  auto io = make();
  fs::create_directories(dir_ / "data" / "0");
  spit((dir_ / "data" / "0" / "0").string(), "VORN_SEG\x01\x02");
  io->recover_segment(0, (dir_ / "data" / "0" / "0").string());
  EXPECT_EQ(slurp((dir_ / "data" / "0" / "0").string()), "VORN_SEG");
  spit((dir_ / "data" / "0" / "1").string(), std::string(5000, '\xff'));
  io->recover_segment(1, (dir_ / "data" / "0" / "1").string());
  EXPECT_EQ(slurp((dir_ / "data" / "0" / "1").string()), "VORN_SEG");
}

TEST_F(SegmentLogTest, AbsurdHeaderSizesGiveErrors) {
  auto io = make();
  io->write_put(id_of(1), "x");
  io->close();
  std::string data = slurp(io->segment_filename(0));
  struct Case {
    std::uint32_t size;
    const char* text;
  } cases[] = {{0xffffffffu, "too big"},
               {3, "too small"},
               // Room for a header but not for a key: a damaged size, found
               // by its checksum as any other.
               {20, "checksum mismatch"},
               {40, "checksum mismatch"},
               {MAX_OBJECT_SIZE, "data short read"}};
  // The file has 50 bytes, 42 of them the entry. Sizes 20 and 40 fit in that and fail on the CRC;
  // MAX_OBJECT_SIZE is a size an entry may have, so it is noticed only when the data runs out.
  for (const auto& c : cases) {
    std::string bad = data;
    for (int i = 0; i < 4; ++i) bad[12 + i] = static_cast<char>(c.size >> (8 * i));
    spit(io->segment_filename(0), bad);
    LoggedIO fresh(dir_.string(), 1 << 20, 1000);
    try {
      fresh.read_all(0);
      FAIL() << c.text;
    } catch (const IntegrityError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    // Iterating with the last argument false must refuse these sizes as well.
    SegmentEntryIterator it = fresh.iter_objects(0, 0, false, false);
    SegmentEntry e;
    EXPECT_THROW(it.next(e), IntegrityError);
  }
}

// An intact entry (valid CRC) of the given tag whose data is `data`.
std::string framed_entry(std::uint8_t tag, const std::string& data) {
  std::string rest;
  // The size counts the 9 header bytes too: 4 bytes of data give 13. For a PUT or DELETE, the key
  // is passed as the start of the data.
  const auto size = static_cast<std::uint32_t>(9 + data.size());
  for (int i = 0; i < 4; ++i) rest.push_back(static_cast<char>(size >> (8 * i)));
  rest.push_back(static_cast<char>(tag));
  rest += data;
  const std::uint32_t crc = crc32(rest);
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(crc >> (8 * i)));
  return out + rest;
}

// A matching CRC is not enough for salvage to keep an entry: it must also have a known tag and
// room for its key. The short PUT has size 9 + 11 = 20 and the short DELETE 9 + 31 = 40, one byte
// under the 41 needed.
TEST_F(SegmentLogTest, SalvageDropsIntactEntriesThatNoReaderAccepts) {
  struct Case {
    const char* what;
    std::string entry;
  } cases[] = {{"unknown tag", framed_entry(5, "abcd")},
               {"largest tag", framed_entry(MAX_TAG_ID, "")},
               {"PUT without room for its key", framed_entry(TAG_PUT, std::string(11, 'k'))},
               {"DELETE without room for its key", framed_entry(TAG_DELETE, std::string(31, 'k'))}};
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "data");
    fs::create_directories(dir_ / "data");
    auto io = make();
    io->write_put(id_of(1), "one");
    auto [seg, second] = io->write_put(id_of(2), "two");
    io->write_commit(true);
    io->close();
    const std::string path = io->segment_filename(0);
    std::string data = slurp(path);
    // Inserted at 8 + 44 = 52, exactly between the two PUTs, so both neighbours stay whole and
    // salvage has to go on past the bad entry.
    data.insert(second, c.entry);
    spit(path, data);
    EXPECT_THROW(io->read_all(0), IntegrityError) << c.what;
    io->recover_segment(0, path);
    // The salvaged segment reads back cleanly, with every usable entry.
    std::vector<SegmentEntry> e;
    ASSERT_NO_THROW(e = io->read_all(0)) << c.what;
    ASSERT_EQ(e.size(), 3u) << c.what;
    EXPECT_EQ(e[0].data, "one");
    EXPECT_EQ(e[1].data, "two");
    EXPECT_EQ(e[2].tag, TAG_COMMIT);
    EXPECT_TRUE(io->is_committed_segment(0)) << c.what;
    (void)seg;
  }
}

// Covers both places a COMMIT can have: alone in segment 1 and behind a PUT in segment 2. Each
// tail is appended to both.
TEST_F(SegmentLogTest, GarbageAfterTheLastCommitKeepsTheCommit) {
  struct Case {
    const char* what;
    std::string tail;
    bool committed;
  } cases[] = {
      {"random bytes", std::string("\x13\x99\xfe\x01\x77\x42\x10\x88\xab") + std::string(91, '\x5c'), true},
      {"zeros", std::string(100, '\0'), true},
      {"a few bytes", "xyz", true},
      {"a partial entry", framed_entry(TAG_PUT, std::string(32, 'k') + "data").substr(0, 30), true},
      // An intact entry after the COMMIT is no garbage: the writer never
      // puts one there, so the segment is not committed.
      {"an intact PUT", framed_entry(TAG_PUT, std::string(32, 'k') + "data"), false},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "data");
    fs::create_directories(dir_ / "data");
    auto io = make();
    io->write_put(id_of(1), "x");
    io->write_commit();  // segment 1: COMMIT
    io->write_put(id_of(2), "y");
    io->write_commit(true);  // segment 2: PUT, COMMIT
    for (std::uint32_t seg : {1u, 2u}) {
      // The temporary stream is closed at the end of the statement, so the tail is in the file
      // before the check below reads it.
      std::ofstream(io->segment_filename(seg), std::ios::binary | std::ios::app) << c.tail;
      EXPECT_EQ(io->is_committed_segment(seg), c.committed) << c.what << " segment " << seg;
    }
    // With the intact PUT appended, neither segment 1 nor 2 counts, and segment 0 has no COMMIT,
    // so no transaction is left at all.
    EXPECT_EQ(io->get_segments_transaction_id(), c.committed ? std::optional<std::uint32_t>(2) : std::nullopt)
        << c.what;
  }
  // Damage before the COMMIT still undoes it.
  auto io = make();
  std::string s2 = slurp(io->segment_filename(2));
  s2[12] ^= 1;
  spit(io->segment_filename(2), s2 + "garbage");
  EXPECT_FALSE(io->is_committed_segment(2));
}

TEST_F(SegmentLogTest, ReadingAMissingSegmentIsAnIntegrityError) {
  auto io = make();
  auto [seg, off] = io->write_put(id_of(1), "x");
  io->write_commit(true);
  io->close();
  fs::remove(io->segment_filename(seg));
  LoggedIO fresh(dir_.string(), 1 << 20, 1000);
  // The detached read is only prepared here and not run, so for a missing segment the error must
  // already come from the preparation.
  for (const auto& read : std::vector<std::function<void()>>{
           [&] { fresh.read(seg, off, id_of(1)); }, [&] { fresh.read_size(seg, off, id_of(1)); },
           [&] { fresh.read_all(seg); }, [&] { fresh.detached_read(seg, off, id_of(1)); }}) {
    try {
      read();
      ADD_FAILURE() << "no error";
    } catch (const IntegrityError& e) {
      EXPECT_NE(std::string(e.what()).find("Segment 0 is missing"), std::string::npos) << e.what();
    }
  }
}

TEST_F(SegmentLogTest, FailedWriteRefusesFurtherWritesUntilCleanup) {
  // The order of these three matters: locals are destroyed in reverse, so the log goes first, then
  // the scope, and the FaultFs outlives both.
  testing::FaultFs ffs;
  platform::ScopedFileSystem scope(ffs);
  auto io = make();
  io->write_commit();
  ffs.fail_nth(testing::FsOp::Write, 1, ENOSPC);
  // A large PUT is written through at once and hits the failure.
  try {
    io->write_put(id_of(1), std::string(100000, 'x'));
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.errnum(), ENOSPC);
  }
  // After a failed write, the state of the open segment is in doubt, so both puts and commits are
  // refused until cleanup() has removed it. Segment number 1 is then free again.
  EXPECT_THROW(io->write_put(id_of(2), "y"), Error);
  EXPECT_THROW(io->write_commit(), Error);
  io->cleanup(0);
  EXPECT_FALSE(fs::exists(io->segment_filename(1)));
  auto [seg, off] = io->write_put(id_of(3), "z");
  EXPECT_EQ(seg, 1u);
  EXPECT_EQ(io->write_commit(), 2u);
  EXPECT_EQ(io->read(1, off, id_of(3)), "z");
}

TEST_F(SegmentLogTest, ShortWritesAreCompleted) {
  testing::FaultFs ffs;
  // With at most 7 bytes per write, the PUT of 100041 bytes needs more than 14000 calls, and each
  // must go on where the last one stopped.
  ffs.set_max_write(7);
  platform::ScopedFileSystem scope(ffs);
  auto io = make();
  auto [seg, off] = io->write_put(id_of(1), std::string(100000, 'x'));
  io->write_commit();
  EXPECT_EQ(io->read(seg, off, id_of(1)), std::string(100000, 'x'));
  EXPECT_TRUE(io->is_committed_segment(1));
}

TEST_F(SegmentLogTest, IntermediateCommitSyncsBeforeCommitEntry) {
  testing::FaultFs ffs;
  platform::ScopedFileSystem scope(ffs);
  auto io = make();
  io->write_put(id_of(1), "abc");
  // Drops the calls made so far, so that the log holds only what the commit itself does.
  ffs.clear_calls();
  io->write_commit(true);
  auto log = ffs.call_log();
  // Data (magic + PUT) is written and synced before the COMMIT bytes.
  auto first_sync = std::find_if(log.begin(), log.end(), [](auto& l) { return l.rfind("datasync", 0) == 0; });
  auto commit_write = std::find_if(log.begin(), log.end(), [](auto& l) { return l.find("write") == 0 && l.ends_with(" 9"); });
  ASSERT_NE(first_sync, log.end());
  ASSERT_NE(commit_write, log.end());
  EXPECT_LT(first_sync - log.begin(), commit_write - log.begin());
}

TEST_F(SegmentLogTest, ReadHandleCacheIsBounded) {
  LoggedIO io(dir_.string(), 1 << 20, 1000, 3);
  // Closing after each put gives every value its own segment, with its entry at offset 8. Ten
  // segments against a cache size of 3 mean that the second round has to reopen files.
  for (int i = 0; i < 10; ++i) io.write_put(id_of(i), "v" + std::to_string(i), false), io.close_segment();
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 10; ++i) EXPECT_EQ(io.read(i, 8, id_of(i)), "v" + std::to_string(i));
}

TEST_F(SegmentLogTest, DetachedReadsOutliveTheHandleCacheAndCheckLikeRead) {
  // Reads prepared now and run later on other threads give what read()
  // gives, even after their segments left the (small) handle cache or were
  // deleted; damage shows as the same error when the read runs.
  LoggedIO io(dir_.string(), 1 << 20, 1000, 2);
  std::vector<std::string> values;
  for (int i = 0; i < 6; ++i) {
    values.push_back(std::string(1000 + i, static_cast<char>('a' + i)));
    io.write_put(id_of(i), values.back());
    io.write_commit();
  }
  std::vector<DetachedRead> reads;
  std::vector<std::uint32_t> segments;
  for (int i = 0; i < 6; ++i) {
    // Each PUT is followed by a COMMIT in its own segment, so object i lies in segment 2 * i.
    const std::uint32_t seg = static_cast<std::uint32_t>(2 * i);
    segments.push_back(seg);
    reads.push_back(io.detached_read(seg, 8, id_of(i)));
    EXPECT_EQ(reads.back().size(), 41u + values[static_cast<std::size_t>(i)].size());
  }
  // Deleted after its read was prepared but before it runs: the prepared read must hold on to what
  // it needs by itself.
  io.delete_segment(segments[0]);
  std::vector<std::string> got(reads.size());
  std::vector<std::thread> threads;
  // Each thread writes only to its own slot of a vector that is already full size, so no lock is
  // needed. The index is captured by value because the loop goes on changing it.
  for (std::size_t t = 0; t < reads.size(); ++t) threads.emplace_back([&, t] { got[t] = reads[t](); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(got, values);

  // A flipped data byte: the prepared read reports what read() reports.
  const std::string path = io.segment_filename(segments[3]);
  std::string bytes = slurp(path);
  // Past the magic, header and key, this is byte 10 of the data. The header stays valid, so
  // preparing the read succeeds and the CRC fails only when it runs.
  bytes[8 + 41 + 10] ^= 1;
  spit(path, bytes);
  LoggedIO fresh(dir_.string(), 1 << 20, 1000, 2);
  const DetachedRead damaged = fresh.detached_read(segments[3], 8, id_of(3));
  std::string read_message, detached_message;
  try {
    fresh.read(segments[3], 8, id_of(3));
  } catch (const IntegrityError& e) {
    read_message = e.what();
  }
  try {
    damaged();
  } catch (const IntegrityError& e) {
    detached_message = e.what();
  }
  EXPECT_NE(read_message.find("checksum mismatch"), std::string::npos) << read_message;
  EXPECT_EQ(detached_message, read_message);
  // Another object's id: the same error as read(), when the read runs.
  const DetachedRead wrong_id = fresh.detached_read(segments[4], 8, id_of(5));
  std::string wrong_id_message;
  try {
    wrong_id();
  } catch (const IntegrityError& e) {
    wrong_id_message = e.what();
  }
  EXPECT_NE(wrong_id_message.find("is not for wanted id"), std::string::npos) << wrong_id_message;
  EXPECT_THROW(fresh.read(segments[4], 8, id_of(5)), IntegrityError);
  // A size no entry can have is refused when the read is prepared, before
  // anything is allocated for it.
  const std::string path5 = io.segment_filename(segments[5]);
  bytes = slurp(path5);
  // The size was 41 + 1005 = 1046. With 0x7f in its high byte it comes to over 2 billion, far
  // beyond MAX_OBJECT_SIZE.
  bytes[8 + 4 + 3] = static_cast<char>(0x7f);  // size field, high byte
  spit(path5, bytes);
  EXPECT_THROW(fresh.detached_read(segments[5], 8, id_of(5)), IntegrityError);
}

}  // namespace
}  // namespace vorn
