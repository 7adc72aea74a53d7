// The line formats of the listing commands, with items built in memory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algorithms/checksums.h"
#include "helpers/errors.h"
#include "helpers/parseformat/archive_formatter.h"
#include "helpers/parseformat/base_formatter.h"
#include "helpers/parseformat/item_formatter.h"
#include "helpers/text.h"
#include "item.h"
#include "support/env.h"

namespace vorn {
namespace {

// A chunk id made of one repeated byte.
std::string cid(char c) { return std::string(32, c); }

// Items refer to chunks by id; the "repository" is this map.
struct FakeArchive {
  // source() looks ids up with at(), so a format that reads content throws std::out_of_range when
  // an item names a chunk that is not listed here.
  std::map<std::string, std::string> chunks;
  std::map<std::string, std::uint32_t> refcounts;
  // Counts calls of fetch_chunks, not chunks: reading a file of three chunks in one call adds 1.
  int fetches = 0;

  // The callbacks capture this, so the FakeArchive must stay alive and in place while a formatter
  // may still call them. With with_cache false the refcount callback stays empty, which stands for
  // a listing without a chunk cache.
  ItemFormatterSource source(bool with_cache = true) {
    ItemFormatterSource s;
    s.archive_name = "arch";
    s.archive_id = cid('\x01');
    // Content goes out in list order, one sink call per entry, and a chunk listed twice is
    // delivered twice. The digests depend on this order.
    s.fetch_chunks = [this](const ChunkList& list, const std::function<void(std::string_view)>& sink) {
      ++fetches;
      for (const auto& c : list) sink(chunks.at(c.id));
    };
    if (with_cache)
      s.refcount = [this](const std::string& id) {
        auto it = refcounts.find(id);
        return it == refcounts.end() ? 0u : it->second;
      };
    return s;
  }
};

class ItemFormatterTest : public ::testing::Test {
 protected:
  // The member tz_ is constructed before SetUp() runs, so tzset() makes the C library take up the
  // UTC setting on which the expected times rest.
  void SetUp() override { ::tzset(); }
  void TearDown() override { ::tzset(); }
  test::ScopedEnv tz_{"TZ", std::string("UTC")};
};

// Makes a regular file whose stored size is the sum of the chunk sizes. Nothing here compares
// those sizes with the content in FakeArchive, so a test has to keep the two in step.
Item file_item(const std::string& path, const ChunkList& chunks) {
  Item item;
  item.set_path(path);
  item.set_mode(S_IFREG | 0644);
  item.set_user(std::string("alice"));
  item.set_group(std::string("staff"));
  item.set_uid(1000);
  item.set_gid(50);
  // Nanoseconds since the epoch: 1500000000 s is 2017-07-14 02:40:00 UTC, and the other 123456789
  // ns appear as .123456 in the ISO text, cut and not rounded up.
  item.set_mtime(1500000000123456789LL);
  item.set_chunks(chunks);
  std::int64_t size = 0;
  for (const auto& c : chunks) size += static_cast<std::int64_t>(c.size);
  item.set_size(size);
  return item;
}

// The special bits share a column with an execute bit, and the letter's case tells whether that
// bit is set as well: 04755 gives rws for the owner, 04644 gives rwS. Group and sticky bits follow
// the same pattern with 02745 and 01776.
TEST(FileMode, LongListingPermissionStrings) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {S_IFREG | 0644, "-rw-r--r--"}, {S_IFDIR | 0755, "drwxr-xr-x"}, {S_IFLNK | 0777, "lrwxrwxrwx"},
      {S_IFCHR | 0620, "crw--w----"}, {S_IFBLK | 0660, "brw-rw----"}, {S_IFIFO | 0600, "prw-------"},
      {S_IFREG | 04755, "-rwsr-xr-x"}, {S_IFREG | 04644, "-rwSr--r--"}, {S_IFREG | 02755, "-rwxr-sr-x"},
      {S_IFREG | 02745, "-rwxr-Sr-x"}, {S_IFDIR | 01777, "drwxrwxrwt"}, {S_IFDIR | 01776, "drwxrwxrwT"},
      {S_IFREG | 0, "----------"},   {S_IFSOCK | 0755, "srwxr-xr-x"},
  };
  for (const auto& [mode, expected] : cases) EXPECT_EQ(filemode(mode), expected) << std::oct << mode;
}

TEST_F(ItemFormatterTest, TextValuesOfEveryKind) {
  FakeArchive fake;
  fake.chunks = {{cid('a'), "hello "}, {cid('b'), "world"}};
  const Item file = file_item("dir/file", {{cid('a'), 6, 4}, {cid('b'), 5, 3}});

  // A hard-link slave is a regular file with a source and no chunks. The default format shows it
  // with h as its type letter and with size 0, as it has neither a size nor chunks.
  Item slave;
  slave.set_path("dir/other");
  slave.set_mode(S_IFREG | 0600);
  slave.set_source("dir/file");
  slave.set_uid(1000);
  slave.set_gid(50);
  slave.set_user(std::string("alice"));
  slave.set_group(std::string("staff"));
  slave.set_mtime(0);

  Item link;
  link.set_path("dir/link");
  link.set_mode(S_IFLNK | 0777);
  link.set_source("../target");
  link.set_uid(0);
  link.set_gid(0);
  link.set_mtime(0);

  // No user or group name stored: the numbers stand in, right-aligned.
  Item nameless;
  nameless.set_path("dir");
  nameless.set_mode(S_IFDIR | 0755);
  nameless.set_uid(1234);
  nameless.set_gid(56);
  // The user is stored as null while the group is never set; both ways of having no name must lead
  // to the number.
  nameless.set_user(std::nullopt);
  nameless.set_mtime(0);

  struct Case {
    std::string name;
    const Item* item;
    std::string format;
    std::string expected;
  };
  // The rows point at the items above. In the sizes row 6 + 5 gives 11 and 4 + 3 gives 7. Triple
  // braces are an escaped brace, the field {path} and another escaped brace.
  const std::vector<Case> cases = {
      {"default format, file", &file, std::string(ItemFormatter::DEFAULT_FORMAT),
       "-rw-r--r-- alice  staff        11 Fri, 2017-07-14 02:40:00 dir/file\n"},
      {"default format, hard-link slave", &slave, std::string(ItemFormatter::DEFAULT_FORMAT),
       "hrw------- alice  staff         0 Thu, 1970-01-01 00:00:00 dir/other link to dir/file\n"},
      {"default format, symlink", &link, std::string(ItemFormatter::DEFAULT_FORMAT),
       "lrwxrwxrwx      0      0        0 Thu, 1970-01-01 00:00:00 dir/link -> ../target\n"},
      {"user column without a name", &nameless, "[{user:6}] [{group:6}] {type}", "[  1234] [    56] d"},
      {"short", &file, std::string(ItemFormatter::SHORT_FORMAT), "dir/file\n"},
      {"sizes and counts", &file, "{size} {csize} {num_chunks}", "11 7 2"},
      {"source and linktarget", &link, "{source}|{linktarget}|{type}", "../target|../target|l"},
      {"ids and flags", &file, "{uid}:{gid} {flags} {health}", "1000:50 0 healthy"},
      {"static archive keys", &file, "{archivename} {archiveid:.8}", "arch 01010101"},
      {"times with strftime and iso text", &file, "{mtime:%Y-%m-%d} {isomtime} {isoctime}",
       "2017-07-14 2017-07-14T02:40:00.123456 2017-07-14T02:40:00.123456"},
      {"fixed keys", &file, "{path}{TAB}{SPACE}{CR}{LF}{NEWLINE}{NL}", "dir/file\t \r\n\n\n"},
      {"literal braces", &file, "{{{path}}}", "{dir/file}"},
      {"padding of text keys", &file, "[{path:>10}] [{isomtime:.4}]", "[  dir/file] [2017]"},
  };
  ItemFormatterSource source = fake.source();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ItemFormatter formatter(c.format, source);
    EXPECT_EQ(formatter.format_item(*c.item), c.expected);
  }
  EXPECT_EQ(fake.fetches, 0) << "no key read the content";
}

// The text is split unevenly, 6 + 3 + 2 bytes, so a digest matches only when the chunks are fed in
// list order. The xxh64 row is compared with the project's own one-shot function: it shows that
// both ways agree, not that the algorithm is right.
TEST_F(ItemFormatterTest, DigestsOverTheContentInChunkOrder) {
  FakeArchive fake;
  fake.chunks = {{cid('a'), "hello "}, {cid('b'), "wor"}, {cid('c'), "ld"}};
  const Item file = file_item("f", {{cid('a'), 6, 6}, {cid('b'), 3, 3}, {cid('c'), 2, 2}});
  // Standard test values of "hello world".
  const std::map<std::string, std::string> expected = {
      {"blake2b",
       "021ced8799296ceca557832ab941a50b4a11f83478cf141f51f933f653ab9fbcc05a037cddbed06e309bf334942c4e58cdf1a46e23"
       "7911ccd7fcf9787cbc7fd0"},
      {"blake2s", "9aec6806794561107e594b1f6a8a6b0c92a0cba9acf5e5e93cca06f781813b0b"},
      {"md5", "5eb63bbbe01eeed093cb22bb8f5acdc3"},
      {"sha1", "2aae6c35c94fcfb415dbe95f408b9ce91ee846ed"},
      {"sha224", "2f05477fc24bb4faefd86517156dafdecec45b8ad3cf2522a563582b"},
      {"sha256", "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9"},
      {"sha384",
       "fdbd8e75a67f29f701a4e040385e2e23986303ea10239211af907fcbb83578b3e417cb71ce646efd0819dd8c088de1bd"},
      {"sha3_224", "dfb7f18c77e928bb56faeb2da27291bd790bc1045cde45f3210bb6c5"},
      {"sha3_256", "644bcc7e564373040999aac89e7622f3ca71fba1d972fd94a31c3bfbf24e3938"},
      {"sha3_384",
       "83bff28dde1b1bf5810071c6643c08e5b05bdb836effd70b403ea8ea0a634dc4997eb1053aa3593f590f9c63630dd90b"},
      {"sha3_512",
       "840006653e9ac9e95117a15c915caab81662918e925de9e004f774ff82d7079a40d4d27b1b372657c61d46d470304c88c788b3a452"
       "7ad074d1dccbee5dbaa99a"},
      {"sha512",
       "309ecc489c12d6eb4cc40f50c902f2b4d0ed77ee511a7c7a9bcd3ca86d4cd86f989dd35bc5ff499670da34255b45b0cfd830e81f60"
       "5dcf7dc5542e93ae9cd76f"},
      {"xxh64", bin_to_hex(xxh64("hello world"))},
  };
  for (const auto& [key, digest] : expected) {
    SCOPED_TRACE(key);
    ItemFormatter formatter("{" + key + "}", fake.source());
    EXPECT_EQ(formatter.format_item(file), digest);
  }

  // Items without content have empty digests; an empty file has the
  // digests of empty content. Neither reads anything.
  Item dir;
  dir.set_path("d");
  dir.set_mode(S_IFDIR | 0755);
  // The empty file has a chunk list of length zero, while the directory has no list at all. That
  // difference decides between digests of empty content and empty text.
  Item empty = file_item("e", {});
  fake.fetches = 0;
  ItemFormatter all("{md5}|{sha256}|{xxh64}|{blake2b}", fake.source());
  EXPECT_EQ(all.format_item(dir), "|||");
  EXPECT_EQ(all.format_item(empty),
            "d41d8cd98f00b204e9800998ecf8427e|e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855|" +
                bin_to_hex(xxh64("")) +
                "|786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b"
                "1448b755d56f701afe9be2ce");
  EXPECT_EQ(fake.fetches, 0);
}

// A chunk is unique when the item's own uses equal its total references: a has 2 of 2, b 1 of 3, c
// 1 of 1. So dsize is 10 + 10 + 1 = 21, dcsize 5 + 5 + 1 = 11, three of four entries are unique,
// and csize is 5 + 50 + 5 + 1 = 61.
TEST_F(ItemFormatterTest, UniqueChunksCountEveryOccurrenceOfChunksNoOtherItemShares) {
  FakeArchive fake;
  // a occurs twice in the item and has two references in all: unique.
  // b is referenced by another item too: not unique. c occurs once.
  fake.refcounts = {{cid('a'), 2}, {cid('b'), 3}, {cid('c'), 1}};
  const Item file = file_item("f", {{cid('a'), 10, 5}, {cid('b'), 100, 50}, {cid('a'), 10, 5}, {cid('c'), 1, 1}});
  ItemFormatter formatter("{dsize} {dcsize} {unique_chunks} {num_chunks} {csize}", fake.source());
  EXPECT_EQ(formatter.format_item(file), "21 11 3 4 61");

  // A format spec after the key does not hide it, but escaped braces make plain text, so
  // "{{dsize}}" needs no cache.
  EXPECT_TRUE(ItemFormatter::format_needs_cache("{path} {dsize}"));
  EXPECT_TRUE(ItemFormatter::format_needs_cache("{unique_chunks:>5}"));
  EXPECT_FALSE(ItemFormatter::format_needs_cache(ItemFormatter::DEFAULT_FORMAT));
  EXPECT_FALSE(ItemFormatter::format_needs_cache("{{dsize}}"));
  EXPECT_THROW(ItemFormatter("{dcsize}", fake.source(/*with_cache=*/false)), std::invalid_argument);
}

TEST_F(ItemFormatterTest, JsonLinesHoldTheBasicKeysAndTheNamedCallKeys) {
  FakeArchive fake;
  fake.chunks = {{cid('a'), "x"}};
  Item file = file_item("caf\xc3\xa9/\xff", {{cid('a'), 1, 1}});
  // The presence of this list is what makes the item unhealthy: it equals the chunk list here, and
  // healthy is still false.
  file.set_chunks_healthy({{cid('a'), 1, 1}});
  ItemFormatter formatter(std::string(ItemFormatter::DEFAULT_FORMAT) + "{md5}{bpath}{archivename}", fake.source(),
                          /*json_lines=*/true);
  const std::string line = formatter.format_item(file);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  // Non-ASCII characters are escaped; undecodable bytes are shown as "?".
  EXPECT_NE(line.find("\"path\": \"caf\\u00e9/?\""), std::string::npos) << line;
  // ordered_json keeps the members in the order of the line; the plain json type would sort them
  // and hide a wrong order.
  const auto j = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> expected = {"type",   "mode",       "user",  "group", "uid",  "gid", "path",
                                             "healthy", "source",     "linktarget", "flags", "size", "mtime", "md5"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(j["healthy"], false);
  EXPECT_EQ(j["size"], 1);
  EXPECT_EQ(j["mtime"], "2017-07-14T02:40:00.000000");
  EXPECT_EQ(j["md5"], "9dd4e461268c8034f5c8564e155c67a6");
}

TEST_F(ItemFormatterTest, StaticKeysAndVerbatimBytes) {
  FakeArchive fake;
  ItemFormatterSource source = fake.source();
  // If the filled-in name were parsed again, {ir} would be taken for a key.
  source.archive_name = "we{ir}d}";
  // The literal is split because a hex escape takes in all the hex digits that follow, and b is
  // one.
  const Item file = file_item("a\xff" "b", {});
  ItemFormatter formatter("{archivename}:{bpath}{NUL}{path}", source);
  // Without the length the string would end at the NUL: 8 bytes of name, a colon, 3 bytes of
  // bpath, the NUL and 3 bytes of path make 16. The byte 0xff stays as it is in bpath and becomes
  // "?" in path.
  EXPECT_EQ(formatter.format_item(file), std::string("we{ir}d}:a\xff" "b\0a?b", 16));
}

TEST_F(ItemFormatterTest, BrokenItemsAndBadFormats) {
  FakeArchive fake;
  Item file = file_item("f", {});
  file.set_chunks_healthy({});
  EXPECT_EQ(ItemFormatter("{health}", fake.source()).format_item(file), "broken");

  EXPECT_THROW(ItemFormatter("{nosuchkey}", fake.source()), InvalidPlaceholder);
  EXPECT_THROW(ItemFormatter("{name}", fake.source()), InvalidPlaceholder) << "an archive key";
  // In turn: two unmatched braces, an empty name, a conversion, an attribute and a nested field.
  // The constructor refuses them before any item is seen.
  for (const char* bad : {"{path", "path}", "{}", "{path!r}", "{path.x}", "{path:{NL}}"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ItemFormatter(bad, fake.source()), Error);
  }
  // A field format that does not fit its value.
  ItemFormatter wrong("{size:s}{path:d}", fake.source());
  // The constructor accepted both specs, since whether a spec fits shows only when a value is
  // rendered with it.
  EXPECT_THROW(wrong.format_item(file), PlaceholderError);
}

TEST(FormatterHelp, KeyListsAndGroups) {
  const std::string items = ItemFormatter::keys_help();
  EXPECT_EQ(items.rfind("- NEWLINE: OS dependent line separator\n- NL: alias of NEWLINE\n", 0), 0u);
  EXPECT_NE(items.find("\n\n- type\n- mode\n"), std::string::npos);
  EXPECT_NE(items.find("- xxh64: XXH64 checksum of this file (note: this is NOT a cryptographic hash!)\n"),
            std::string::npos);
  EXPECT_NE(items.find("- csize: compressed size\n"), std::string::npos);
  const std::string archives = ArchiveFormatter::keys_help();
  EXPECT_NE(archives.find("- name: alias of \"archive\"\n"), std::string::npos);
  EXPECT_NE(archives.find("- tam: TAM authentication state of this archive\n\n- start:"), std::string::npos);
  for (const char* k : {"archive", "name", "barchive", "comment", "bcomment", "id", "tam", "start", "time", "end",
                        "command_line", "hostname", "username", "NUL", "NL"})
    EXPECT_TRUE(ArchiveFormatter::available_keys().count(k)) << k;
  EXPECT_EQ(ItemFormatter::available_keys().count("archive"), 0u);
  // The groups add up to 47 keys; adding or removing a key means changing its group's number here.
  EXPECT_EQ(ItemFormatter::available_keys().size(), 7u + 11 + 6 + 6 + 13 + 4);
}

TEST(FormatTemplate, ResolvesStaticFieldsOnce) {
  // The braces inside the value of a must survive both resolve() and render(): "x{y}" stays text
  // and y never becomes a field. The spec >3 pads 7 with two blanks.
  FormatTemplate t("{a}-{b:>3}-{{c}}");
  EXPECT_TRUE(t.names("a"));
  t.resolve({{"a", FormatValue("x{y}")}});
  EXPECT_FALSE(t.names("a"));
  EXPECT_TRUE(t.names("b"));
  FormatData data;
  data.set("b", FormatValue(std::int64_t{7}));
  EXPECT_EQ(t.render(data), "x{y}-  7-{c}");
  // resolve() has settled only a, so b still needs a value, and render() throws instead of leaving
  // a gap.
  EXPECT_THROW(t.render(FormatData{}), InvalidPlaceholder);
}

}  // namespace
}  // namespace vorn
