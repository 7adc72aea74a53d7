#include "archive/chunk_store_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/chunks_processor.h"
#include "constants.h"
#include "crypto/low_level.h"
#include "support/fault_fs.h"
#include "support/repo_fixture.h"

namespace vorn {
namespace {

// One piece of a test file: data (shared with the chunk, like the
// read-ahead does, or not), or a run of zeros reported without data.
struct Piece {
  std::string data;
  int allocation = CH_DATA;
  std::size_t zeros = 0;
  bool shared = true;
};

Piece data(std::string d, bool shared = true) { return Piece{std::move(d), CH_DATA, 0, shared}; }
Piece zero_run(std::size_t n) { return Piece{{}, CH_ALLOC, n, false}; }

// The chunks of `pieces`, in order; each data chunk is handed out from a
// buffer that is overwritten by the next one unless it is shared, so that a
// pipeline keeping an unshared view would see the wrong bytes. Throws
// std::runtime_error instead of the chunk at index `fail_at`.
ChunkSource source(const std::vector<Piece>& pieces, std::optional<std::size_t> fail_at = std::nullopt) {
  auto next = std::make_shared<std::size_t>(0);
  auto scratch = std::make_shared<std::string>();
  return [pieces, fail_at, next, scratch]() -> std::optional<Chunk> {
    const std::size_t i = (*next)++;
    if (fail_at && i == *fail_at) throw std::runtime_error("read failed");
    if (i >= pieces.size()) return std::nullopt;
    const Piece& p = pieces[i];
    if (p.allocation != CH_DATA) return Chunk{{}, {p.allocation, p.zeros}};
    if (p.shared) {
      auto keep = std::make_shared<const std::string>(p.data);
      return Chunk{*keep, {CH_DATA, p.data.size()}, keep};
    }
    std::fill(scratch->begin(), scratch->end(), 'X');
    *scratch = p.data;
    return Chunk{*scratch, {CH_DATA, p.data.size()}};
  };
}

class ChunkStorePipelineTest : public test::RepoFixture, public ::testing::WithParamInterface<std::size_t> {
 protected:
  ChunkStorePipelineTest() : RepoFixture(std::filesystem::temp_directory_path(), "vorn-store") {}

  std::unique_ptr<ChunksProcessor> processor(std::size_t threads) {
    auto p = std::make_unique<ChunksProcessor>(
        *key_, *cache_, *repo_, [this](Item& item, bool, Statistics*) { added_.push_back(item); }, [] {}, 0.0);
    p->store_threads = threads;
    return p;
  }

  // Items as the archive received them.
  std::vector<Item> added_;

  std::string plaintext_of(const Piece& p) { return p.allocation == CH_DATA ? p.data : std::string(p.zeros, '\0'); }
};

TEST_P(ChunkStorePipelineTest, StoresEachChunkOnceWithExactEntriesReferencesAndStatistics) {
  // Large random chunks go to the workers; a twin right behind its original
  // (still in flight), zero runs, a small chunk, a chunk the cache knew
  // before and unshared buffers must all come out as if stored one by one.
  const std::string a = test::random_bytes(300000, 1), b = test::random_bytes(200000, 2),
                    known = test::random_bytes(150000, 3), small = test::random_bytes(1000, 4);
  std::string text;
  while (text.size() < 500000) text += "compressible line of text, again and again\n";
  const ChunkListEntry known_entry = store(known);
  const std::vector<Piece> pieces = {data(a),          data(a),          data(b, false), zero_run(131072),
                                     data(text, false), zero_run(131072), data(small),    data(known),
                                     data(b),          data(test::random_bytes(2000000, 5))};
  Item item = test::file_item("f");
  Statistics stats;
  auto p = processor(GetParam());
  p->process_file_chunks(item, *cache_, stats, false, source(pieces));
  p->add_item_in_order(item, false, &stats);
  p->flush_items();

  ASSERT_EQ(added_.size(), 1u);
  const ChunkList entries = added_[0].get_chunks({});
  ASSERT_EQ(entries.size(), pieces.size());
  std::map<std::string, int> references;
  std::set<std::string> unique;
  std::int64_t osize = 0, csize = 0, usize = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string plain = plaintext_of(pieces[i]);
    EXPECT_EQ(entries[i].id, key_->id_hash(plain));
    EXPECT_EQ(entries[i].size, plain.size());
    // The stored size is that of the object in the repository, which opens
    // to the chunk's data.
    const std::string object = repo_->get(entries[i].id);
    EXPECT_EQ(entries[i].csize, object.size());
    EXPECT_EQ(key_->decrypt(entries[i].id, object), plain);
    ++references[entries[i].id];
    osize += static_cast<std::int64_t>(entries[i].size);
    csize += static_cast<std::int64_t>(entries[i].csize);
    if (entries[i].id != known_entry.id && unique.insert(entries[i].id).second)
      usize += static_cast<std::int64_t>(entries[i].csize);
  }
  EXPECT_EQ(entries[7], known_entry);
  ++references[known_entry.id];  // the reference store() took
  const auto counts = refcounts();
  EXPECT_EQ(counts.size(), references.size());
  for (const auto& [id, n] : references) EXPECT_EQ(counts.at(id), static_cast<std::uint32_t>(n));
  EXPECT_EQ(stats.osize, osize);
  EXPECT_EQ(stats.csize, csize);
  EXPECT_EQ(stats.usize, usize);
  // Nothing else was written: one object per distinct chunk (plus the
  // manifest).
  EXPECT_EQ(repository_ids().size(), references.size() + 1);
  // Counters of the envelopes never overlap, whichever thread made them.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& [id, n] : references) {
    const std::string object = repo_->get(id);
    const std::uint64_t iv = bytes_to_long(object, 33);
    ranges.emplace_back(iv, iv + AES256_CTR_BASE::block_count(object.size() - AESKeyBase::PAYLOAD_OVERHEAD));
  }
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) EXPECT_LE(ranges[i - 1].second, ranges[i].first);
}

TEST_P(ChunkStorePipelineTest, FailureKeepsNoReferenceAndNoObject) {
  // A read failure after several large chunks (some stored, some still in
  // flight): the file's references are all dropped, nothing it stored
  // stays, and a chunk known before keeps exactly its own reference.
  const std::string known = test::random_bytes(100000, 9);
  const ChunkListEntry known_entry = store(known);
  std::vector<Piece> pieces;
  for (unsigned i = 0; i < 12; ++i) pieces.push_back(data(test::random_bytes(400000 + i, 20 + i)));
  pieces.insert(pieces.begin() + 5, data(known));
  Item item = test::file_item("f");
  Statistics stats;
  auto p = processor(GetParam());
  EXPECT_THROW(p->process_file_chunks(item, *cache_, stats, false, source(pieces, 11)), std::runtime_error);
  const auto counts = refcounts();
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts.at(known_entry.id), 1u);
  EXPECT_EQ(stats.osize, 0);
  EXPECT_EQ(stats.csize, 0);
  EXPECT_EQ(stats.usize, 0);
  const auto ids = repository_ids();
  for (const Piece& piece : pieces) {
    if (piece.data != known) {
      EXPECT_EQ(ids.count(key_->id_hash(piece.data)), 0u);
    }
  }
  // The processor stays usable: the next file stores normally.
  Item next = test::file_item("g");
  p->process_file_chunks(next, *cache_, stats, false, source({pieces[0], pieces[1]}));
  p->add_item_in_order(next, false, &stats);
  p->flush_items();
  EXPECT_EQ(refcounts().size(), 3u);
  ASSERT_EQ(added_.size(), 1u);
  for (const ChunkListEntry& e : added_[0].get_chunks({})) EXPECT_EQ(e.csize, repo_->get(e.id).size());
}

TEST_P(ChunkStorePipelineTest, ItemsReachTheArchiveInOrderAndComplete) {
  // Files whose chunks are still being encrypted, small files stored at
  // once and items without data, interleaved: the archive gets them in the
  // order they were added, each with the stored sizes of its chunks.
  auto p = processor(GetParam());
  Statistics stats;
  std::vector<std::string> order;
  for (unsigned i = 0; i < 30; ++i) {
    Item item = test::file_item("f" + std::to_string(i));
    std::vector<Piece> pieces;
    if (i % 3 == 0) pieces = {data(test::random_bytes(700000, 100 + i)), data(test::random_bytes(90000, 200 + i))};
    if (i % 3 == 1) pieces = {data(test::random_bytes(3000, 300 + i))};
    if (i % 3 != 2) {
      p->process_file_chunks(item, *cache_, stats, false, source(pieces));
    } else {
      item = test::typed_item("d" + std::to_string(i), S_IFDIR | 0755);
    }
    order.push_back(item.path());
    p->add_item_in_order(item, false, &stats);
  }
  p->flush_items();
  ASSERT_EQ(test::RepoFixture::paths(added_), order);
  for (const Item& item : added_) {
    if (!item.contains("chunks")) continue;
    for (const ChunkListEntry& e : item.get_chunks({})) EXPECT_EQ(e.csize, repo_->get(e.id).size()) << item.path();
  }
}

TEST_P(ChunkStorePipelineTest, AStoreFailureIsRethrownAsItselfByEveryLaterCall) {
  // The repository's disk fills while chunks are stored: the file fails
  // with the system's error, and so does the next file (the pipeline is
  // broken for good), never with a consequence standing in for the cause.
  std::vector<Piece> pieces;
  for (unsigned i = 0; i < 6; ++i) pieces.push_back(data(test::random_bytes(300000 + i, 40 + i)));
  testing::FaultFs faults;
  faults.fail_always(testing::FsOp::Write, ENOSPC, "/data/");
  platform::ScopedFileSystem scope(faults);
  auto p = processor(GetParam());
  Statistics stats;
  for (const char* path : {"f", "g"}) {
    SCOPED_TRACE(path);
    Item item = test::file_item(path);
    try {
      p->process_file_chunks(item, *cache_, stats, false, source(pieces));
      p->add_item_in_order(item, false, &stats);
      p->flush_items();
      ADD_FAILURE() << "no error";
    } catch (const SystemError& e) {
      EXPECT_EQ(e.errnum(), ENOSPC);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "another error: " << e.what();
    }
  }
}

TEST_P(ChunkStorePipelineTest, ARefusedReleaseAfterAFileFailureEndsTheRun) {
  // Reading the file fails after some chunks, and dropping their references
  // then finds the repository's disk full. The backup must not skip the
  // file and go on as if only the file had failed: the refusal passes on.
  std::vector<Piece> pieces;
  for (unsigned i = 0; i < 4; ++i) pieces.push_back(data(test::random_bytes(300000 + i, 60 + i)));
  bool disk_full = false;
  testing::FaultFs faults;
  faults.set_injector([&disk_full](const testing::FsCall& call) {
    return disk_full && call.op == testing::FsOp::Write && call.path.find("/data/") != std::string::npos ? ENOSPC
                                                                                                        : 0;
  });
  platform::ScopedFileSystem scope(faults);
  ChunkSource chunks = source(pieces);
  std::size_t produced = 0;
  ChunkSource failing = [&]() -> std::optional<Chunk> {
    if (produced++ == pieces.size() - 1) {
      disk_full = true;
      throw BackupIOError("read", SystemError(EIO, "/src/f"));
    }
    return chunks();
  };
  auto p = processor(GetParam());
  Statistics stats;
  Item item = test::file_item("f");
  try {
    p->process_file_chunks(item, *cache_, stats, false, failing);
    ADD_FAILURE() << "no error";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.errnum(), ENOSPC);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "another error: " << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, ChunkStorePipelineTest, ::testing::Values(0, 1, 3),
                         [](const auto& info) { return std::to_string(info.param) + "_workers"; });

}  // namespace
}  // namespace vorn
