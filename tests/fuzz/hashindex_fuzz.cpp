// libFuzzer target for the hash index reader: NSIndex or ChunkIndex read
// from the input bytes, then used. Build and run through scripts/fuzz.sh.
//
// Option byte: bit 0 chooses ChunkIndex over NSIndex, bit 1 permits a
// compacted file, bit 2 puts a matching header in front of the data (magic,
// key and value size, the bucket count that fits the data, the entry count
// from the first data byte) so that the fuzzer starts with the buckets.
//
// Findings: anything but IntegrityError escaping the reader; an index that
// was accepted but then misbehaves: iteration and length disagree, the
// written form does not read back the same, or (for hashed, not compacted
// tables) an iterated key cannot be found with its value or changing the
// table leaves it inconsistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hashindex.h"
#include "helpers/errors.h"

namespace {

using vorn::IntegrityError;

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}

template <typename Index>
std::vector<std::pair<std::string, typename Index::Value>> items_of(const Index& index) {
  std::vector<std::pair<std::string, typename Index::Value>> out;
  for (auto item : index.iteritems()) out.emplace_back(std::string(item.key), item.value);
  return out;
}

template <typename Index>
void exercise(std::string_view data, bool permit_compact, const typename Index::Value& sample) {
  std::optional<Index> read;
  try {
    vorn::StringSource source(data);
    read.emplace(Index::read(source, permit_compact));
  } catch (const IntegrityError&) {
    return;
  }
  Index& index = *read;
  const auto items = items_of(index);
  if (items.size() != index.len()) std::abort();

  // The written form reads back as the same table.
  const std::string bytes = index.to_bytes();
  if (bytes.size() != index.size()) std::abort();
  vorn::StringSource again(bytes);
  const Index copy = Index::read(again, permit_compact);
  if (items_of(copy) != items) std::abort();

  // A compacted file is only read for iteration and merging, and its
  // layout is not checked (a key stored twice is merged twice); the checks
  // below are for hashed tables.
  if (index.compacted()) {
    // Still, using it must not crash.
    for (const auto& [key, value] : items) (void)index.pop(key, value);
    index.set(std::string(Index::KEY_SIZE, '\x01'), sample);
    return;
  }

  // Every key is found with its value; lookups may reorganise the table.
  for (const auto& [key, value] : items) {
    const auto found = index.peek(key);
    if (!found || !(*found == value)) std::abort();
  }
  for (const auto& [key, value] : items) {
    const auto found = index.find(key);
    if (!found || !(*found == value)) std::abort();
  }
  // Changes keep it consistent.
  std::string fresh(Index::KEY_SIZE, '\xa5');
  while (index.peek(fresh)) fresh[0] = static_cast<char>(fresh[0] + 1);
  index.set(fresh, sample);
  if (index.len() != items.size() + 1 || !(index.get(fresh) == sample)) std::abort();
  for (const auto& [key, value] : items) {
    if (!(index.pop(key) == value)) std::abort();
    if (index.peek(key)) std::abort();
  }
  if (index.len() != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const unsigned options = bytes[0];
  const bool chunks = options & 1;
  const bool permit_compact = options & 2;
  std::string data(reinterpret_cast<const char*>(bytes + 1), size - 1);
  if (options & 4) {
    const std::size_t value_size = chunks ? 12 : 8;
    const std::size_t bucket_size = 32 + value_size;
    const std::uint32_t buckets = static_cast<std::uint32_t>(data.size() / bucket_size);
    const std::uint32_t entries = data.empty() ? 0 : static_cast<std::uint8_t>(data[0]);
    std::string header = std::string("VORN_IDX") + le32(entries) + le32(buckets);
    header.push_back(32);
    header.push_back(static_cast<char>(value_size));
    data = header + data;
  }
  if (chunks) {
    exercise<vorn::ChunkIndex>(data, permit_compact, vorn::ChunkIndexEntry{3, 4, 5});
  } else {
    exercise<vorn::NSIndex>(data, permit_compact, vorn::NSIndexEntry{6, 7});
  }
  return 0;
}
