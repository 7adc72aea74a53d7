// Item records: typed access, packing round trips, key sets, and untrusted
// input that does not fit the record.
#include "item.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers/msgpack.h"

namespace vorn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using msgpack::Array;
using msgpack::Map;
using msgpack::Value;

// Chunk and archive ids must be exactly 32 bytes long, or the record refuses the list that holds
// them.
std::string id_of(char c) { return std::string(32, c); }

Map unpack_map(const std::string& packed) { return msgpack::unpackb(packed).as_map(); }

// Turns the expected IntegrityError into its message for comparison. Another kind of exception
// passes through and fails the test, and "(no error)" makes a call that did not throw show up as a
// plain mismatch.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const IntegrityError& e) {
    return e.get_message();
  }
  return "(no error)";
}

TEST(ItemTest, FieldsRoundTripThroughPacking) {
  Item item;
  // The explicit length counts bytes, not characters: 7 for "dir/caf", 2 for the accented letter,
  // the slash, 2 bytes that are not UTF-8, and 6 for "-bytes" make 18.
  const std::string raw_path = std::string("dir/caf\xc3\xa9/\xff\xfe-bytes", 18);
  item.set_path(raw_path);
  item.set_mode(0100644);
  item.set_user("alice");
  item.set_group(std::nullopt);
  item.set_uid(1000);
  item.set_gid(100);
  item.set_mtime(1700000000123456789);
  item.set_atime(-5);  // before the epoch
  item.set_size(12);
  item.set_chunks({{id_of('a'), 5, 7}, {id_of('b'), 7, 9}});
  item.set_xattrs({{"user.b", "2"}, {"user.a", std::string("\0\1", 2)}});
  item.set_hardlink_master(false);
  item.set_acl_access("user::rw-\n");

  const Item back(unpack_map(msgpack::packb(Value(item.as_dict()))));
  EXPECT_EQ(back.path(), raw_path);  // undecodable bytes survive unchanged
  EXPECT_EQ(back.mode(), 0100644);
  EXPECT_EQ(back.user(), std::optional<std::string>("alice"));
  EXPECT_EQ(back.group(), std::nullopt);
  // A null group is a stored key with a nil value, so contains() is true although group() gives
  // nullopt. An absent key is a different state.
  EXPECT_TRUE(back.contains("group"));
  EXPECT_EQ(back.uid(), 1000);
  EXPECT_EQ(back.mtime(), 1700000000123456789);
  EXPECT_EQ(back.atime(), -5);
  EXPECT_EQ(back.chunks(), (ChunkList{{id_of('a'), 5, 7}, {id_of('b'), 7, 9}}));
  EXPECT_EQ(back.xattrs(), (XattrMap{{"user.a", std::string("\0\1", 2)}, {"user.b", "2"}}));
  EXPECT_FALSE(back.is_hardlink_master());
  EXPECT_EQ(back.acl_access(), "user::rw-\n");
  // The comparison of whole records also covers the fields without a check of their own, such as
  // gid and size.
  EXPECT_TRUE(back == item);
  // Keys are the text names; the chunk list holds plain triples.
  const Map d = item.as_dict();
  EXPECT_TRUE(d.at("chunks").as_array()[0].is_array());
  EXPECT_EQ(d.at("chunks").as_array()[0].as_array().size(), 3u);
}

TEST(ItemTest, AccessorsForAbsentKeys) {
  Item item;
  EXPECT_THROW((void)item.path(), RecordKeyError);
  EXPECT_EQ(item.get_size(), 0u);
  EXPECT_EQ(item.get_uid(-1), -1);
  EXPECT_TRUE(item.is_hardlink_master());  // absent means true
  EXPECT_FALSE(item.contains("mode"));
  item.set_mode(0755);
  EXPECT_TRUE(item.erase("mode"));
  EXPECT_FALSE(item.erase("mode"));
  // An unknown name given by the program is an argument error, not an IntegrityError. The same
  // name arriving in a stored map is kept, as UnknownKeysAreKeptAndReported shows.
  EXPECT_THROW(item.set_value("no_such_key", Value(1)), std::invalid_argument);
  // mode was erased again and is not required anyway. The names come in a fixed order, path before
  // mtime, which the message below repeats.
  EXPECT_EQ(item.missing_required_keys(), (std::vector<std::string>{"path", "mtime"}));
  EXPECT_EQ(error_of([&] { item.check_required_keys(); }),
            "Data integrity error: Item: missing required keys: path, mtime");
}

TEST(ItemTest, NullXattrsReadAsEmpty) {
  const Item item(Map{{"path", "p"}, {"mtime", 0}, {"xattrs", nullptr}});
  EXPECT_TRUE(item.xattrs().empty());
}

TEST(ItemTest, WideTimesAreStoredAsBigints) {
  Item item;
  item.set_mtime(1);
  EXPECT_TRUE(item.get_value("mtime").is_int());
  // Older writers stored times as little-endian byte strings.
  const Item old(Map{{"path", "p"}, {"mtime", msgpack::int_to_bigint(static_cast<msgpack::Int128>(1) << 62)}});
  // The byte-string form is accepted as long as the number fits into 64 signed bits, and 2 to the
  // power of 62 does.
  EXPECT_EQ(old.mtime(), std::int64_t{1} << 62);
  // The cast comes before the shift because 1 is an int, and shifting it by 80 bits would be
  // undefined. The result is far outside the int64 range, so building the item has to fail with
  // the field's name.
  const Value huge = msgpack::int_to_bigint(static_cast<msgpack::Int128>(1) << 80);
  EXPECT_THAT(error_of([&] { Item(Map{{"path", "p"}, {"mtime", huge}}); }), HasSubstr("Item.mtime"));
}

// The bytes of a record as the backup builds it: keys in the order first
// set (a key set again keeps its place), times as integers at the edges of
// the int64 range (the lowest takes the wide form), chunk lists as triples.
// Stored item streams deduplicate only while these bytes stay the same.
TEST(ItemTest, PackedBytesFollowTheOrderKeysWereFirstSet) {
  Item item;
  item.set_path("dir/file");
  item.set_mode(0100644);
  item.set_uid(0);
  item.set_gid(1000);
  item.set_mtime(INT64_MAX);
  item.set_atime(INT64_MIN);
  item.set_ctime(-1);
  item.set_user("root");
  item.set_group(std::nullopt);
  item.set_mode(0100600);  // set again: stays second
  item.set_hardlink_master(false);
  ChunkList chunks;
  chunks.append(id_of('a'), 10, 20);
  item.set_chunks(chunks);
  item.set_size(10);
  msgpack::Packer packer;
  item.pack(packer);

  msgpack::Packer expected;
  // Thirteen setter calls make twelve keys, because mode is set twice and keeps its first place
  // with its second value.
  expected.pack_map_header(12);
  const auto key = [&](const char* k) { expected.pack_raw(k); };
  // The comma operator runs its left side first, so the key is packed before its value. As two
  // arguments of one call the order would be open.
  key("path"), expected.pack_raw("dir/file");
  key("mode"), expected.pack_int(0100600);
  key("uid"), expected.pack_int(0);
  key("gid"), expected.pack_int(1000);
  key("mtime"), expected.pack_int(INT64_MAX);
  // INT64_MAX above is packed as a plain integer, but INT64_MIN takes the byte-string form. A
  // writer that packed it as an integer would change the bytes of stored records.
  key("atime"), expected.pack(msgpack::int_to_bigint(INT64_MIN));
  key("ctime"), expected.pack_int(-1);
  key("user"), expected.pack_raw("root");
  key("group"), expected.pack_nil();
  key("hardlink_master"), expected.pack_bool(false);
  key("chunks"), expected.pack_array_header(1);
  expected.pack_array_header(3), expected.pack_raw(id_of('a')), expected.pack_uint(10), expected.pack_uint(20);
  key("size"), expected.pack_int(10);
  EXPECT_EQ(packer.data(), expected.data());
  EXPECT_TRUE(msgpack::unpackb(packer.data()).as_map().find("atime")->is_bytes());
}

TEST(ItemTest, SortedDictForHashing) {
  Item item;
  item.set_path("p");
  item.set_mtime(1);
  item.set_mode(1);
  // The argument asks for sorted keys: path, mtime, mode were set in that order and come out as
  // mode, mtime, path. Without it the order of setting remains.
  const Map sorted = item.as_dict(true);
  EXPECT_TRUE(sorted.is_stable());
  std::vector<std::string> keys;
  for (const auto& [k, v] : sorted) keys.push_back(k.as_bytes());
  EXPECT_THAT(keys, ElementsAre("mode", "mtime", "path"));
  const Map plain = item.as_dict();
  EXPECT_EQ(plain.begin()->first.as_bytes(), "path");  // insertion order
}

TEST(ItemTest, UnknownKeysAreKeptAndReported) {
  // A key this program does not know must not be lost when a record is read and written again;
  // invalid_keys() only reports it.
  const Map d{{"path", "p"}, {"mtime", 1}, {"future_key", Array{1, 2}}};
  const Item item(d);
  EXPECT_EQ(item.invalid_keys(), std::vector<std::string>{"future_key"});
  EXPECT_TRUE(unpack_map(msgpack::packb(Value(item.as_dict()))) == d);
}

// Untrusted input of the wrong shape gives a clear error, never a crash.
TEST(ItemTest, WrongTypesFromUntrustedInput) {
  struct Case {
    Map map;
    std::string message;
  };
  // The maps lack required keys on purpose: the constructor checks only the types of what is
  // present, while from_value() and check_required_keys() look for what is missing. The uid row
  // uses 2 to the power of 63, one more than a signed 64-bit integer holds. A 1 is not taken as a
  // bool.
  const std::vector<Case> cases = {
      {Map{{"path", 5}}, "Item.path: expected bytes, got int"},
      {Map{{"mode", "x"}}, "Item.mode: expected int, got bytes"},
      {Map{{"uid", std::uint64_t{1} << 63}}, "Item.uid: integer out of range"},
      {Map{{"user", 1.5}}, "Item.user: expected bytes or nil, got float"},
      {Map{{"hardlink_master", 1}}, "Item.hardlink_master: expected bool, got int"},
      {Map{{"mtime", Array{}}}, "Item.mtime: expected int, got array"},
      {Map{{"chunks", "x"}}, "Item.chunks: expected array, got bytes"},
      {Map{{"chunks", Array{Value(Array{id_of('a'), 1})}}}, "Item.chunks: invalid chunk list entry"},
      {Map{{"chunks", Array{Value(Array{"short", 1, 2})}}}, "id must be 32 bytes"},
      {Map{{"chunks", Array{Value(Array{id_of('a'), -1, 2})}}}, "sizes must not be negative"},
      {Map{{"chunks", Array{Value(Array{id_of('a'), "1", 2})}}}, "sizes must be integers"},
      {Map{{"xattrs", Array{}}}, "Item.xattrs: expected map, got array"},
      {Map{{"xattrs", Map{{1, "v"}}}}, "Item.xattrs: names and values must be bytes"},
      {Map{{5, "x"}}, "Item: key 5 is not a string"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(error_of([&] { Item{c.map}; }), HasSubstr(c.message)) << Value(c.map).repr();
  }
  // A failed update leaves the record unchanged.
  Item item(Map{{"path", "p"}, {"mtime", 1}});
  // mode is valid and stands before the bad uid, so an update that stored values while still
  // checking would leave it behind.
  EXPECT_THROW(item.update(Map{{"mode", 1}, {"uid", "bad"}}), IntegrityError);
  EXPECT_FALSE(item.contains("mode"));
}

TEST(ItemTest, FromValueChecksShapeAndRequiredKeys) {
  EXPECT_EQ(error_of([] { Item::from_value(Value(Array{})); }), "Data integrity error: Item: expected a map, got array");
  EXPECT_EQ(error_of([] { Item::from_value(Value(Map{{"path", "p"}})); }),
            "Data integrity error: Item: missing required keys: mtime");
  EXPECT_EQ(Item::from_value(Value(Map{{"path", "p"}, {"mtime", 3}})).mtime(), 3);
  // From a limited unpacker's stream, as the archive reader gets it.
  msgpack::Unpacker u = msgpack::get_limited_unpacker("archive");
  // Two packed objects are fed as one byte string, and next() hands them out one at a time. The
  // second is a bare 7, which from_value() refuses because it is not a map.
  u.feed(msgpack::packb(Value(Map{{"path", "a"}, {"mtime", 1}})) + msgpack::packb(Value(7)));
  EXPECT_EQ(Item::from_value(*u.next()).path(), "a");
  EXPECT_THROW(Item::from_value(*u.next()), IntegrityError);
}

// The arguments of get_size() are, in order, the lookup for hard-link masters, whether to store
// the result as size, whether to add up compressed sizes, and whether to ignore a stored size. The
// two chunks give 10 + 20 = 30 plain and 4 + 8 = 12 compressed.
TEST(ItemTest, GetSize) {
  Item file;
  file.set_chunks({{id_of('a'), 10, 4}, {id_of('b'), 20, 8}});
  EXPECT_EQ(file.get_size(), 30u);
  EXPECT_EQ(file.get_size({}, false, true), 12u);
  // The calls so far only computed the sum; size appears once the second argument asks for it.
  EXPECT_FALSE(file.contains("size"));
  EXPECT_EQ(file.get_size({}, true), 30u);
  EXPECT_EQ(file.size(), 30);
  file.set_size(99);  // a stored size wins unless asked otherwise
  EXPECT_EQ(file.get_size(), 99u);
  EXPECT_EQ(file.get_size({}, false, false, true), 30u);
  // The stored 99 is a plain size, so a request for the compressed size still adds up the chunks.
  EXPECT_EQ(file.get_size({}, false, true), 12u);
  // Storing a compressed sum would put a wrong value under size, so this combination is refused.
  EXPECT_THROW(file.get_size({}, true, true), std::logic_error);

  // A hard-link slave without chunks takes its master's list.
  const ChunkList master_chunks{{id_of('c'), 7, 3}};
  Item slave;
  slave.set_source("master/path");
  // The lookup returns a pointer into the caller's data, or null for a path it does not know.
  // master_chunks has to outlive the calls that use it.
  auto masters = [&](const std::string& p) -> const ChunkList* {
    return p == "master/path" ? &master_chunks : nullptr;
  };
  EXPECT_EQ(slave.get_size(masters), 7u);
  EXPECT_EQ(slave.get_size(masters, false, true), 3u);
  EXPECT_EQ(slave.get_size(), 0u);
  slave.set_source("unknown");
  // With an unknown master the answer is 0, and it is not stored although storing was asked for: a
  // later call with a better lookup could otherwise never find the true size.
  EXPECT_EQ(slave.get_size(masters, true), 0u);
  EXPECT_FALSE(slave.contains("size"));

  Item dir;
  EXPECT_EQ(dir.get_size(), 0u);
}

TEST(ItemTest, CreateDeleted) {
  const Item item = Item::create_deleted("gone/file");
  EXPECT_TRUE(item.is_deleted());
  EXPECT_EQ(item.path(), "gone/file");
  EXPECT_EQ(item.mode(), 0);
  EXPECT_TRUE(item.chunks().empty());
  EXPECT_FALSE(Item().is_deleted());
}

TEST(ItemTest, ArchiveItem) {
  ArchiveItem a;
  a.set_version(1);
  a.set_name("host-2024");
  a.set_items({id_of('1'), id_of('2')});
  a.set_cmdline({"vorn", "create", "::x"});
  a.set_time("2024-01-02T03:04:05.000006");
  a.set_chunker_params(Array{"buzhash", 19, 23, 21, 4095});
  EXPECT_TRUE(a.missing_required_keys().empty());
  // from_value() also checks the required keys, so this round trip covers more than the
  // constructor would.
  const ArchiveItem back = ArchiveItem::from_value(msgpack::unpackb(msgpack::packb(Value(a.as_dict(true)))));
  EXPECT_EQ(back.name(), "host-2024");
  EXPECT_EQ(back.items(), (TextList{id_of('1'), id_of('2')}));
  EXPECT_EQ(back.cmdline(), (TextList{"vorn", "create", "::x"}));
  EXPECT_EQ(back.chunker_params().size(), 5u);
  EXPECT_EQ(back.get_comment(""), "");

  // Only version is given; the message lists the other four required keys in their fixed order.
  EXPECT_THAT(error_of([] { ArchiveItem::from_value(Value(Map{{"version", 1}})); }),
              HasSubstr("ArchiveItem: missing required keys: name, items, cmdline, time"));
  EXPECT_THAT(error_of([] { ArchiveItem(Map{{"items", Array{"short-id"}}}); }),
              HasSubstr("ArchiveItem.items: expected a list of 32-byte ids"));
  EXPECT_THAT(error_of([] { ArchiveItem(Map{{"cmdline", Array{1}}}); }),
              HasSubstr("ArchiveItem.cmdline: expected a list of bytes, found int"));
}

TEST(ItemTest, ManifestAndKeyRecords) {
  ManifestItem m;
  m.set_version(1);
  m.set_archives(msgpack::StableDict({{"a", Map{{"id", id_of('x')}, {"time", "t"}}}}));
  m.set_timestamp("2024-01-01T00:00:00.000000");
  m.set_config(Map{});
  m.set_item_keys({"mtime", "path"});
  const ManifestItem mb(unpack_map(msgpack::packb(Value(m.as_dict(true)))));
  EXPECT_EQ(mb.item_keys(), (TextList{"mtime", "path"}));
  EXPECT_EQ(mb.archives().size(), 1u);
  EXPECT_THAT(error_of([] { ManifestItem(Map{{"archives", Array{}}}); }),
              HasSubstr("ManifestItem.archives: expected map, got array"));

  Key k;
  k.set_version(1);
  k.set_repository_id(id_of('r'));
  k.set_enc_key(id_of('e'));
  // The seed is signed, so a negative value has to come back with its sign.
  k.set_chunk_seed(-123);
  k.set_tam_required(true);
  const Key kb(unpack_map(msgpack::packb(Value(k.as_dict()))));
  EXPECT_EQ(kb.chunk_seed(), -123);
  EXPECT_TRUE(kb.tam_required());
  // The constructor does not ask for the fields that are missing; a key record without id_key can
  // be read, and contains() tells.
  EXPECT_FALSE(kb.contains("id_key"));
  EXPECT_THAT(error_of([] { Key(Map{{"tam_required", "yes"}}); }), HasSubstr("Key.tam_required: expected bool"));

  EncryptedKey ek;
  ek.set_version(1);
  ek.set_algorithm("sha256");
  ek.set_iterations(100000);
  ek.set_salt(id_of('s'));
  const EncryptedKey ekb(unpack_map(msgpack::packb(Value(ek.as_dict()))));
  EXPECT_EQ(ekb.algorithm(), "sha256");
  EXPECT_EQ(ekb.iterations(), 100000);
  EXPECT_THAT(error_of([] { EncryptedKey(Map{{"iterations", "many"}}); }),
              HasSubstr("EncryptedKey.iterations: expected int"));
}

TEST(ItemTest, KeySets) {
  // A key added to or removed from a record type needs its number changed here and in the check of
  // the archive keys below.
  EXPECT_EQ(item_keys().size(), 23u);
  EXPECT_TRUE(item_keys().count("acl_extended"));
  EXPECT_EQ(required_item_keys(), (std::set<std::string>{"path", "mtime"}));
  EXPECT_EQ(archive_keys().size(), 20u);
  EXPECT_EQ(required_archive_keys(), (std::set<std::string>{"version", "name", "items", "cmdline", "time"}));
}

}  // namespace
}  // namespace vorn
