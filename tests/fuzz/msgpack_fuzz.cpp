// libFuzzer target for the MessagePack reader. Not part of the regular
// build (it needs clang's -fsanitize=fuzzer); build and run it by hand:
//
//   clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined \
//     -DMSGPACK_NO_BOOST -Isrc tests/fuzz/msgpack_fuzz.cpp \
//     src/helpers/msgpack.cpp -o /tmp/msgpack_fuzz
//   /tmp/msgpack_fuzz -max_total_time=300 -rss_limit_mb=1024
//
// The first input byte chooses the unpacker kind and how the rest is split
// into feeds. Anything but success or an UnpackException is a finding, and
// whatever decodes must survive packing and unpacking unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helpers/msgpack.h"

using vorn::msgpack::UnpackException;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  static const char* kinds[] = {"server", "client", "manifest", "archive", "key"};
  const unsigned mode = bytes[0];
  const std::string_view data(reinterpret_cast<const char*>(bytes + 1), size - 1);

  try {
    const vorn::msgpack::Value v = vorn::msgpack::unpackb(data);
    if (!(vorn::msgpack::unpackb(vorn::msgpack::packb(v)) == v)) std::abort();
  } catch (const UnpackException&) {
  }

  vorn::msgpack::Unpacker u = vorn::msgpack::get_limited_unpacker(kinds[mode % 5]);
  const std::size_t piece = 1 + (mode >> 3);
  try {
    for (std::size_t i = 0; i < data.size(); i += piece) {
      u.feed(data.substr(i, piece));
      while (auto v = u.next()) {
        if (!(vorn::msgpack::unpackb(vorn::msgpack::packb(*v), u.options()) == *v)) std::abort();
      }
    }
  } catch (const UnpackException&) {
  }
  return 0;
}
