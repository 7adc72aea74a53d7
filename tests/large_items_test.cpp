// Items whose chunk lists are larger than any unpacker buffer: a disk image
// cut into 4 KiB blocks lists millions of chunks in one item record. They
// must be read back by every reader (the item-stream unpacker, list,
// extract, check), in memory close to their stored size.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "algorithms/checksums.h"
#include "archive/download_pipeline.h"
#include "archive/item_unpacker.h"
#include "cache/files_cache.h"
#include "helpers/errors.h"
#include "helpers/msgpack.h"
#include "helpers/shellwords.h"
#include "item.h"
#include "logger.h"
#include "support/cli_fixture.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace vorn {
namespace {

using msgpack::Packer;
using msgpack::Value;

// A distinct 32-byte id per number.
std::string id_of(std::uint64_t n) {
  std::string id(32, '\x5a');
  std::memcpy(id.data(), &n, sizeof n);
  return id;
}

// Packs [id, size, csize] as every writer does.
void pack_entry(Packer& p, std::uint64_t n) {
  p.pack_array_header(3);
  p.pack_raw(id_of(n));
  p.pack_uint(4096 + n % 3);
  p.pack_uint(n % 70000);
}

std::vector<Item> unpack_all(const std::string& stream, std::size_t piece,
                             msgpack::UnpackOptions options = item_stream_unpack_options()) {
  ItemUnpacker u(options);
  std::vector<Item> out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    u.feed(std::string_view(stream).substr(at, piece));
    while (auto r = u.next()) out.push_back(std::move(*r).item());
  }
  EXPECT_EQ(u.buffered(), 0u);
  return out;
}

// What a plain unpacker makes of the same bytes.
std::vector<Item> unpack_plain(const std::string& stream) {
  msgpack::Unpacker u(item_stream_unpack_options());
  u.feed(stream);
  std::vector<Item> out;
  while (auto v = u.next()) out.push_back(Item::from_value(*v));
  return out;
}

Item sample_item(const std::string& path, std::size_t entries) {
  Item item;
  item.set_path(path);
  item.set_mode(0100644);
  item.set_mtime(1234567890123456789);
  ChunkList chunks;
  for (std::size_t i = 0; i < entries; ++i) chunks.append(id_of(i), 100 + i, 50 + i);
  item.set_chunks(chunks);
  item.set_xattrs({{"user.a", std::string(300, 'v')}});
  if (entries > 1) item.set_chunks_healthy(ChunkList(chunks.begin() + 1, chunks.end()));
  item.set_size(7);
  return item;
}

TEST(ChunkList, LongListsKeepEveryEntryAcrossTheirBlocks) {
  constexpr std::size_t N = 100000;  // several blocks
  ChunkList list;
  for (std::size_t i = 0; i < N; ++i) list.append(id_of(i), i, 2 * i);
  ASSERT_EQ(list.size(), N);
  // A part file's slice, crossing blocks, and the same entries appended.
  const ChunkList slice(list.begin() + 40000, list.end());
  ChunkList expected;
  for (std::size_t i = 40000; i < N; ++i) expected.push_back(list[i]);
  EXPECT_EQ(slice, expected);
  EXPECT_EQ(slice[0], (ChunkListEntry{id_of(40000), 40000, 80000}));
  EXPECT_EQ(slice.back(), (ChunkListEntry{id_of(N - 1), N - 1, 2 * (N - 1)}));
  // Placeholders completed in place, anywhere in the list.
  ChunkList changed = list;
  changed.set_csize(N - 1, 7);
  changed.set(32768, ChunkListEntry{id_of(1), 1, 1});
  EXPECT_EQ(changed[N - 1].csize, 7u);
  EXPECT_EQ(changed[32768], (ChunkListEntry{id_of(1), 1, 1}));
  EXPECT_FALSE(changed == list);
  EXPECT_EQ(list.ids().at(N - 1), id_of(N - 1));
  EXPECT_THROW((void)list.at(N), std::out_of_range);
  EXPECT_THROW(list.append("short", 1, 1), std::invalid_argument);
}

TEST(ItemUnpacker, ReadsWhatAPlainUnpackerReadsWhereverTheFeedsSplit) {
  Packer p;
  sample_item("a", 3).pack(p);
  p.pack(Value(msgpack::Map{{Value("path"), Value("b")}, {Value("mtime"), Value(1)}}));
  sample_item("c", 0).pack(p);
  // Entries in forms other writers may use: signed integers, str8 and bin8
  // ids. They are read as values and checked.
  p.pack_map_header(3);
  p.pack_raw("path");
  p.pack_raw("d");
  p.pack_raw("mtime");
  p.pack_int(5);
  p.pack_raw("chunks");
  p.pack_array_header(3);
  const std::string signed_entry =
      std::string("\x93\xda\x00\x20", 4) + id_of(1) + std::string("\xd0\x05\xd1\x00\x06", 5);
  const std::string str8_entry = std::string("\x93\xd9\x20", 3) + id_of(2) + "\x07\x08";
  const std::string bin8_entry =
      std::string("\x93\xc4\x20", 3) + id_of(3) + "\xcc\xff\xcf" + std::string(7, '\0') + "\x09";
  const std::string stream = p.take() + signed_entry + str8_entry + bin8_entry;

  const std::vector<Item> expected = unpack_plain(stream);
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(expected[3].chunks(), (ChunkList{{id_of(1), 5, 6}, {id_of(2), 7, 8}, {id_of(3), 255, 9}}));
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{33}, stream.size()}) {
    SCOPED_TRACE(piece);
    const std::vector<Item> got = unpack_all(stream, piece);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(got[i] == expected[i]) << i;
      // Packed again, an item gives the bytes it was read from (the key
      // order is kept), so rewritten item streams deduplicate.
      Packer a, b;
      got[i].pack(a);
      b.pack(Value(expected[i].as_dict()));
      EXPECT_EQ(a.data(), b.data()) << i;
    }
  }
}

// Every form a key or a scalar value may take on the wire, in records that
// are items, that repeat keys, that hold unknown or non-text keys or values
// of the wrong type: each is read as the plain unpacker reads it (the same
// values, in the same order), and becomes the same item or fails the same
// way, wherever the feeds split it.
TEST(ItemUnpacker, ReadsEveryKeyAndValueFormAsAPlainUnpacker) {
  auto raw = [](std::string_view bytes, int form) {
    std::string out;
    const std::size_t n = bytes.size();
    if (form == 0 && n < 32) out.push_back(static_cast<char>(0xa0 | n));
    else if (form == 1) out += std::string{'\xd9', static_cast<char>(n)};
    else if (form == 2) out += std::string{'\xda', static_cast<char>(n >> 8), static_cast<char>(n)};
    else if (form == 3) out += std::string{'\xdb', '\0', '\0', static_cast<char>(n >> 8), static_cast<char>(n)};
    else out += std::string{'\xc4', static_cast<char>(n)};  // bin8
    return out + std::string(bytes);
  };
  const std::vector<std::pair<const char*, std::string>> values = {
      {"fixint", "\x05"},
      {"negative fixint", "\xfb"},
      {"uint8", "\xcc\xc8"},
      {"uint16", std::string("\xcd\x01\x00", 3)},
      {"uint32", std::string("\xce\x00\x01\x00\x00", 5)},
      {"uint64", std::string("\xcf\x00\x00\x00\x01\x00\x00\x00\x00", 9)},
      {"uint64 beyond int64", "\xcf\xff\xff\xff\xff\xff\xff\xff\xfe"},
      {"int8", "\xd0\x85"},
      {"int8 positive", "\xd0\x05"},
      {"int16", "\xd1\xff\x01"},
      {"int32", std::string("\xd2\x80\x00\x00\x00", 5)},
      {"int64", std::string("\xd3\x80\x00\x00\x00\x00\x00\x00\x00", 9)},
      {"nil", "\xc0"},
      {"false", "\xc2"},
      {"true", "\xc3"},
      {"float32", std::string("\xca\x3f\x80\x00\x00", 5)},
      {"float64", std::string("\xcb\x3f\xf0\x00\x00\x00\x00\x00\x00", 9)},
      {"fixraw", raw("text", 0)},
      {"empty raw", raw("", 0)},
      {"str8", raw("str8 text", 1)},
      {"raw16", raw(std::string(300, 'r'), 2)},
      {"raw32", raw("raw32", 3)},
      {"bin8", raw("bin", 4)},
      {"array", std::string("\x92\x01\xa1x", 4)},
      {"map", std::string("\x81\xa1k\xc0", 4)},
  };
  const std::vector<std::pair<const char*, std::string>> keys = {
      {"user", raw("user", 0)},       {"user as str8", raw("user", 1)}, {"user as raw16", raw("user", 2)},
      {"user as raw32", raw("user", 3)}, {"user as bin8", raw("user", 4)}, {"unknown", raw("colour", 0)},
      {"int key", "\x07"},            {"nil key", "\xc0"},
  };
  const std::string path = raw("path", 0) + raw("some/file", 0);
  const std::string mtime = raw("mtime", 0) + "\x01";
  // The values in the form the packer writes them.
  const std::set<std::string> packer_forms = {
      "fixint", "negative fixint", "uint8", "uint16", "uint32", "uint64", "uint64 beyond int64", "int8", "int16",
      "int32",  "int64",           "nil",   "false", "true",   "fixraw", "empty raw", "raw16"};
  struct Record {
    std::string what;
    std::string bytes;
    bool packer_form;  // an item key and value in the packer's form each
  };
  std::vector<Record> records;
  for (const auto& [kwhat, key] : keys)
    for (const auto& [vwhat, value] : values)
      records.push_back({std::string(kwhat) + " = " + vwhat, "\x83" + path + key + value + mtime,
                         std::string(kwhat) == "user" && packer_forms.count(vwhat)});
  // Repeated keys: the first position keeps the last value.
  records.push_back({"repeated item key", "\x83" + path + mtime + raw("path", 0) + raw("other", 0), false});
  records.push_back(
      {"repeated unknown key", "\x84" + path + raw("x", 0) + "\x01" + mtime + raw("x", 0) + "\x02", false});
  records.push_back({"wrong type", "\x82" + path + raw("mtime", 0) + raw("late", 0), true});
  records.push_back({"missing mtime", "\x81" + path, true});
  records.push_back({"map16", std::string("\xde\x00\x02", 3) + path + mtime, false});
  records.push_back({"not a map", raw("loose", 0), false});
  // Items as the packer writes them.
  for (const Item& item : {sample_item("packed", 3), sample_item("no chunks", 0)}) {
    Packer p;
    Item copy = item;
    copy.erase("xattrs");  // a map: read the general way
    copy.set_uid(-40000);
    copy.set_gid(70000);
    copy.set_user(std::nullopt);
    copy.set_hardlink_master(false);
    copy.pack(p);
    records.push_back({"packed " + item.path(), p.take(), true});
  }

  auto packed = [](const Value& v) { return msgpack::packb(v); };
  auto as_item = [](auto make) {
    try {
      Item item = make();
      Packer p;
      item.pack(p);
      return p.take();
    } catch (const IntegrityError& e) {
      return "IntegrityError: " + e.get_message();
    }
  };
  for (const auto& [what, bytes, packer_form] : records) {
    SCOPED_TRACE(what);
    const Value plain = msgpack::unpackb(bytes, item_stream_unpack_options());
    const std::string plain_item = as_item([&] { return Item(plain.is_map() ? plain.as_map() : msgpack::Map()); });
    // A record after it shows that the unpacker kept in step.
    const std::string stream = bytes + "\x82" + path + mtime;
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, stream.size()}) {
      SCOPED_TRACE(piece);
      ItemUnpacker u(item_stream_unpack_options(), /*keep_packed=*/true);
      std::vector<UnpackedRecord> got;
      for (std::size_t at = 0; at < stream.size(); at += piece) {
        u.feed(std::string_view(stream).substr(at, piece));
        while (auto r = u.next()) got.push_back(std::move(*r));
      }
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(u.buffered(), 0u);
      // Chunk lists are read apart (nil in the value); the items compare.
      const bool lists_apart = !got[0].lists.empty();
      if (!lists_apart) {
        EXPECT_EQ(packed(got[0].value), packed(plain));
        EXPECT_TRUE(got[0].value == plain);
      }
      // The bytes are handed on only where packing gives them back.
      EXPECT_EQ(got[0].packed.has_value(), packer_form);
      if (got[0].packed) {
        EXPECT_EQ(*got[0].packed, bytes);
        if (plain_item.rfind("IntegrityError", 0) != 0) {
          EXPECT_EQ(plain_item, bytes);
        }
      }
      if (plain.is_map()) {
        for (std::size_t i = 0; !lists_apart && i < plain.as_map().size(); ++i) {
          const Value& a = got[0].value.as_map().entries()[i].second;
          const Value& b = plain.as_map().entries()[i].second;
          EXPECT_EQ(a.type(), b.type()) << i;
          if (a.is_int() && b.is_int()) {
            // Signedness as held, not only the number.
            EXPECT_EQ(packed(a), packed(b)) << i;
          }
        }
        EXPECT_EQ(as_item([&] { return std::move(got[0]).item(); }), plain_item);
      }
      EXPECT_EQ(std::move(got[1]).item().path(), "some/file");
    }
    // Only an unpacker asked to keep them hands the bytes on.
    {
      ItemUnpacker u(item_stream_unpack_options());
      u.feed(bytes);
      std::optional<UnpackedRecord> r = u.next();
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->packed);
    }
    // Cut anywhere, a record is not complete, and the bytes are held.
    for (std::size_t len = 1; len < bytes.size(); ++len) {
      ItemUnpacker u(item_stream_unpack_options());
      u.feed(std::string_view(bytes).substr(0, len));
      EXPECT_FALSE(u.next()) << len;
      EXPECT_EQ(u.buffered(), len);
    }
  }
  // Malformed bytes and a string beyond the limit (12 bytes) fail as they do for the
  // plain unpacker.
  msgpack::UnpackOptions small = item_stream_unpack_options();
  small.max_str_len = 12;
  for (const std::string& bad : {"\x82" + path + raw("mtime", 0) + "\xc1",
                                 "\x82" + path + raw("mtime", 0) + raw("longer than twelve", 0)}) {
    ItemUnpacker u(small);
    u.feed(bad);
    EXPECT_THROW(u.next(), msgpack::UnpackException);
    EXPECT_THROW(msgpack::unpackb(bad, small), msgpack::UnpackException);
  }
}

TEST(ItemUnpacker, RefusesBadRecordsAndKeepsInStep) {
  struct Case {
    const char* what;
    std::string entry;         // one chunk-list entry, packed
    const char* message_part;  // of the IntegrityError of that item
  };
  const std::vector<Case> cases = {
      {"short id", msgpack::packb(Value(msgpack::Array{Value(std::string(31, 'i')), Value(1), Value(1)})),
       "id must be 32 bytes"},
      {"negative size", msgpack::packb(Value(msgpack::Array{Value(id_of(1)), Value(-1), Value(1)})),
       "sizes must not be negative"},
      {"not a triple", msgpack::packb(Value(msgpack::Array{Value(id_of(1)), Value(1)})), "expected [id, size, csize]"},
      {"not a list", msgpack::packb(Value(7)), "expected [id, size, csize]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Packer p;
    p.pack_map_header(3);
    p.pack_raw("path");
    p.pack_raw("bad");
    p.pack_raw("chunks");
    p.pack_array_header(2);
    pack_entry(p, 1);
    const std::string head = p.take();
    p.pack_raw("mtime");
    p.pack_int(1);
    sample_item("good", 2).pack(p);
    const std::string stream = head + c.entry + p.take();
    ItemUnpacker u(item_stream_unpack_options());
    u.feed(stream);
    std::optional<UnpackedRecord> bad = u.next();
    ASSERT_TRUE(bad);
    try {
      (void)std::move(*bad).item();
      ADD_FAILURE() << "accepted";
    } catch (const IntegrityError& e) {
      EXPECT_NE(e.get_message().find("Item.chunks"), std::string::npos) << e.get_message();
      EXPECT_NE(e.get_message().find(c.message_part), std::string::npos) << e.get_message();
    }
    std::optional<UnpackedRecord> good = u.next();
    ASSERT_TRUE(good);
    EXPECT_EQ(std::move(*good).item().path(), "good");
  }

  // Not a map: handed out as a value, refused as an item.
  ItemUnpacker u(item_stream_unpack_options());
  u.feed(msgpack::packb(Value(msgpack::Array{Value(1)})));
  std::optional<UnpackedRecord> r = u.next();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->value.is_array());
  EXPECT_THROW((void)std::move(*r).item(), IntegrityError);
}

TEST(ItemUnpacker, OnlyChunkListsEscapeTheBufferLimit) {
  msgpack::UnpackOptions small = item_stream_unpack_options();
  small.max_buffer_size = 4096;
  small.max_str_len = small.max_bin_len = 4096;

  // A chunk list of 100 times the limit, fed in pieces, reads whole.
  Packer p;
  sample_item("big", 10000).pack(p);
  const std::string big = p.take();
  ASSERT_GT(big.size(), 100 * small.max_buffer_size);
  const std::vector<Item> got = unpack_all(big, 1000, small);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].chunks().size(), 10000u);
  EXPECT_EQ(got[0].chunks_healthy().size(), 9999u);
  EXPECT_EQ(got[0].chunks()[9999], (ChunkListEntry{id_of(9999), 100 + 9999, 50 + 9999}));

  // Everything else keeps the limit: one value above it, and many values
  // that are together above it.
  struct Case {
    const char* what;
    Item item;
  };
  Item one_large;
  one_large.set_path("x");
  one_large.set_mtime(1);
  one_large.set_xattrs({{"user.big", std::string(5000, 'b')}});
  Item many;
  many.set_path("y");
  many.set_mtime(1);
  XattrMap xattrs;
  for (int i = 0; i < 20; ++i) xattrs["user." + std::to_string(i)] = std::string(300, 'c');
  many.set_xattrs(xattrs);
  for (const Case& c : {Case{"one value", one_large}, Case{"many values", many}}) {
    SCOPED_TRACE(c.what);
    Packer q;
    c.item.pack(q);
    const std::string data = q.take();
    ItemUnpacker u(small);
    EXPECT_THROW(
        {
          for (std::size_t at = 0; at < data.size(); at += 1000) {
            u.feed(std::string_view(data).substr(at, 1000));
            while (u.next()) {
            }
          }
        },
        msgpack::UnpackException);
  }
}

// Proves at unit level what the end-to-end test below cannot afford under
// the sanitizers: one item of ten million chunks (450 MB packed, seven
// times the unpacker buffer) is read from a stream fed in item-stream
// sized pieces, and packs again to the very same bytes.
TEST(ItemUnpacker, TenMillionChunksInOneItem) {
  constexpr std::uint64_t N = 10'000'000;
  constexpr std::size_t PIECE = 512 * 1024;
  ItemUnpacker u(item_stream_unpack_options());
  StreamingXXH64 fed_hash;
  std::optional<UnpackedRecord> record;
  auto feed = [&](Packer& p) {
    fed_hash.update(p.data());
    u.feed(p.data());
    p.clear();
    std::optional<UnpackedRecord> r = u.next();
    if (r) record = std::move(r);
  };
  Packer p;
  p.pack_map_header(3);
  p.pack_raw("path");
  p.pack_raw("disk.img");
  p.pack_raw("chunks");
  p.pack_array_header(N);
  for (std::uint64_t n = 0; n < N; ++n) {
    pack_entry(p, n);
    if (p.size() >= PIECE) feed(p);
  }
  p.pack_raw("mtime");
  p.pack_int(1);
  feed(p);
  ASSERT_TRUE(record);
  EXPECT_EQ(u.buffered(), 0u);

  Item item = std::move(*record).item();
  const ChunkList& chunks = item.chunks();
  ASSERT_EQ(chunks.size(), N);
  for (std::uint64_t n : {std::uint64_t{0}, N / 2, N - 1}) {
    EXPECT_EQ(chunks[n], (ChunkListEntry{id_of(n), 4096 + n % 3, n % 70000})) << n;
  }

  StreamingXXH64 packed_hash;
  Packer out;
  auto spill = [&] {
    packed_hash.update(out.data());
    out.clear();
  };
  item.pack(out, spill);
  spill();
  EXPECT_EQ(packed_hash.hexdigest(), fed_hash.hexdigest());
}

// ---------------------------------------------------------------------------
// The files cache remembers the chunk ids of such files
// ---------------------------------------------------------------------------

class FilesCacheLoad : public ::testing::Test {
 protected:
  void SetUp() override { setup_logging(stderr, {}, "VORN_LOGGING_CONF", LogLevel::WARNING); }
};

TEST_F(FilesCacheLoad, EntriesOfEveryFormComeBackOneRunOlder) {
  test::TempDir dir;
  const std::string path = dir / "files";
  struct Case {
    std::int64_t cmtime;
    std::size_t ids;
  };
  const std::vector<Case> cases = {{0, 0},      {5, 1},          {-5, 2},         {-200, 3},
                                   {-70000, 1}, {1LL << 40, 17}, {INT64_MIN, 1}, {INT64_MAX - 1, 40}};
  FilesCache written;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    FileCacheEntry e;
    e.age = 1 + i % 3;
    e.inode = i * 1000003;
    e.size = i << 33;
    e.cmtime = cases[i].cmtime;
    for (std::size_t k = 0; k < cases[i].ids; ++k) e.chunk_ids.push_back(id_of(i * 100 + k));
    written.put(id_of(i), e);
  }
  written.save(path, 20);
  FilesCache loaded;
  ASSERT_TRUE(loaded.load(path, std::nullopt));
  ASSERT_EQ(loaded.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    FileCacheEntry expected = *written.get(id_of(i));
    expected.age += 1;
    EXPECT_EQ(loaded.get(id_of(i)), expected) << i;
  }
}

// Many files, as a large tree has: every entry stays findable while the
// table grows, a lookup of an unchanged file makes it current (age 0, the
// inode seen now, whatever the width of the new numbers) and hands back its
// ids, and a lookup that finds a change leaves the entry as it was.
TEST_F(FilesCacheLoad, ManyFilesLookedUpMemorizedSavedAndLoaded) {
  constexpr std::size_t N = 5000;
  const auto path_hash = [](std::string_view p) { return id_of(std::stoull(std::string(p))); };
  const auto status = [](std::size_t i, ino_t ino) {
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_ino = ino;
    st.st_size = static_cast<off_t>(i * 7);
    st.st_ctim.tv_sec = static_cast<time_t>(1000 + i);
    st.st_ctim.tv_nsec = static_cast<long>(i);
    return st;
  };
  const auto ids_of = [](std::size_t i) {
    std::vector<std::string> ids;
    for (std::size_t k = 0; k < i % 4; ++k) ids.push_back(id_of(1000000 + i * 10 + k));
    return ids;
  };
  FilesCache cache;
  for (std::size_t i = 0; i < N; ++i) {
    cache.memorize(std::to_string(i), path_hash, status(i, i % 3 == 0 ? 5 : 70000), ids_of(i), "cis");
  }
  // Entries of one run ago, and one whose ctime the clamp took to the
  // lowest int64 (the wide form).
  for (std::size_t i = 0; i < N; i += 2) {
    FileCacheEntry e = *cache.get(id_of(i));
    e.age = 1;
    cache.put(id_of(i), e);
  }
  FileCacheEntry oldest{3, 9, 1, INT64_MIN, {id_of(424242)}};
  cache.put(id_of(N), oldest);
  ASSERT_EQ(cache.size(), N + 1);

  for (std::size_t i = 0; i < N; ++i) {
    SCOPED_TRACE(i);
    // Inodes of other widths than the remembered ones (only compared with
    // "i"; remembered from the lookup).
    const ino_t now = i % 3 == 0 ? 1ULL << 40 : (i % 3 == 1 ? 6 : 70000);
    if (i % 5 == 0) {
      struct stat changed = status(i, now);
      changed.st_size += 1;
      EXPECT_EQ(cache.known_and_unchanged(std::to_string(i), path_hash, changed, "cis"), (FileLookup{true, {}}));
      continue;
    }
    EXPECT_EQ(cache.known_and_unchanged(std::to_string(i), path_hash, status(i, now), "cs"),
              (FileLookup{true, ids_of(i)}));
  }
  EXPECT_EQ(cache.known_and_unchanged(std::to_string(N + 1), path_hash, status(N + 1, 1), "cs"), FileLookup{});
  const auto expected_entry = [&](std::size_t i) {
    FileCacheEntry e{i % 2 == 0 ? 1u : 0u, i % 3 == 0 ? 5u : 70000u, i * 7, static_cast<std::int64_t>((1000 + i) * 1000000000 + i),
                     ids_of(i)};
    if (i % 5 != 0) {
      e.age = 0;
      e.inode = i % 3 == 0 ? 1ULL << 40 : (i % 3 == 1 ? 6 : 70000);
    }
    return e;
  };
  for (std::size_t i = 0; i < N; ++i) EXPECT_EQ(cache.get(id_of(i)), expected_entry(i)) << i;
  EXPECT_EQ(cache.get(id_of(N)), oldest);

  // Saved (age 0 below the run's newest cmtime, and 1 .. ttl-1 kept: all
  // but the last file, which has the newest ctime) and loaded one run older.
  test::TempDir dir;
  const std::string path = dir / "files";
  cache.save(path, 20);
  FilesCache loaded;
  ASSERT_TRUE(loaded.load(path, std::nullopt));
  ASSERT_EQ(loaded.size(), N);
  EXPECT_FALSE(loaded.get(id_of(N - 1)));
  for (std::size_t i = 0; i + 1 < N; ++i) {
    FileCacheEntry e = expected_entry(i);
    e.age += 1;
    EXPECT_EQ(loaded.get(id_of(i)), e) << i;
  }
  oldest.age += 1;
  EXPECT_EQ(loaded.get(id_of(N)), oldest);

  // A key that is no path hash could not be saved: refused.
  EXPECT_THROW(loaded.put("short", oldest), std::invalid_argument);
  EXPECT_FALSE(loaded.get("short"));
}

TEST_F(FilesCacheLoad, AnEntryOfMillionsOfChunksIsNoDamage) {
  // 8 million ids: 272 MB for one entry, a 32 GiB image in 4 KiB blocks.
  constexpr std::uint64_t N = 8'000'000;
  test::TempDir dir;
  const std::string path = dir / "files";
  {
    Packer p;
    p.pack_array_header(2);
    p.pack_raw(id_of(7));
    p.pack_array_header(5);
    p.pack_uint(1);
    p.pack_uint(2);
    p.pack_uint(3);
    p.pack_int(4);
    p.pack_array_header(N);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (std::uint64_t n = 0; n < N; ++n) {
      p.pack_raw(id_of(n));
      if (p.size() >= (1u << 20) || n + 1 == N) {
        ASSERT_EQ(std::fwrite(p.data().data(), 1, p.size(), f), p.size());
        p.clear();
      }
    }
    ASSERT_EQ(std::fclose(f), 0);
  }
  FilesCache cache;
  EXPECT_TRUE(cache.load(path, std::nullopt));
  EXPECT_EQ(cache.size(), 1u);
}

// ---------------------------------------------------------------------------
// The whole program on a 6.5 GiB sparse disk image with 4 KiB blocks: its
// item lists 1.7 million chunks (77 MB packed, more than the 62914560 bytes
// an unpacker may buffer).
// ---------------------------------------------------------------------------

class LargeItemCli : public test::CliFixture {};

TEST_F(LargeItemCli, SparseDiskImageWithFixedBlocksRoundTrips) {
  const std::string image = src() + "/disk.img";
  const std::string q_image = shell_quote(image);
  // Data at both ends, a hole of 6.5 GiB between.
  ASSERT_EQ(test::sh("mkdir -p " + shell_quote(src()) + " && printf 'boot sector' > " + q_image +
                     " && truncate -s 6979321856 " + q_image + " && printf 'the end' >> " + q_image)
                .first,
            0);
  ok({"init", "--encryption", "none", repo()});
  ok({"create", "--sparse", "--chunker-params", "fixed,4096", repo() + "::img", "src"});

  const test::RunResult listed = ok({"list", "--format", "{path} {size} {num_chunks}{NL}", repo() + "::img"});
  EXPECT_NE(listed.out.find("src/disk.img 6979321863 1703937"), std::string::npos) << listed.out;

  const std::string out = dir_ / "out";
  ASSERT_EQ(test::sh("mkdir -p " + shell_quote(out)).first, 0);
  const test::RunResult extracted = vorn({"extract", "--sparse", repo() + "::img"}, {}, {}, out);
  EXPECT_EQ(extracted.exit_code, 0) << extracted.err;
  const auto [cmp_rc, cmp_out] = test::sh("cmp " + q_image + " " + shell_quote(out + "/src/disk.img") + " 2>&1");
  EXPECT_EQ(cmp_rc, 0) << cmp_out;

  const test::RunResult checked = vorn({"check", repo()});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
}

}  // namespace
}  // namespace vorn
