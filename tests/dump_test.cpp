/*
 * Runs a nested msgpack map through prepare_dump_dict and checks that byte strings come out either
 * as plain text or as hex behind a \x7f marker, in keys as well as values.
 */
#include <gtest/gtest.h>

#include "helpers/dump.h"

namespace vorn {
namespace {

TEST(PrepareDumpDict, BytesBecomeTextOrMarkedHex) {
  msgpack::Map inner;
  inner.set("bin", std::string("\x00\xff", 2));
  // Text that already starts with the marker is hexed too, so it can't be mistaken for marked hex.
  inner.set("marked", std::string("\x7f" "abc"));
  msgpack::Map m;
  m.set("name", "archive");
  m.set("nested", msgpack::Value(inner));
  m.set("list", msgpack::Value(msgpack::Array{msgpack::Value(std::string("ok")), msgpack::Value(std::int64_t{3})}));
  m.set(std::string("\xff", 1), true);
  Json j = prepare_dump_dict(msgpack::Value(m));
  EXPECT_EQ(j["name"], "archive");
  EXPECT_EQ(j["nested"]["bin"], "\x7f" "00ff");
  EXPECT_EQ(j["nested"]["marked"], "\x7f" "7f616263");
  EXPECT_EQ(j["list"][0], "ok");
  EXPECT_EQ(j["list"][1], 3);
  EXPECT_EQ(j["\x7f" "ff"], true);
}

}  // namespace
}  // namespace vorn
