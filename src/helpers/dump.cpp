/*
 * Turns a decoded msgpack value into JSON by recursing through maps and arrays and converting each
 * leaf by its type. Byte strings go through one helper both as values and as map keys, so the two
 * get the same text-or-hex form.
 */
#include "helpers/dump.h"

#include "helpers/text.h"

namespace vorn {

namespace {

Json dump_bytes(const std::string& b) {
  // Text that itself starts with 0x7f goes to the hex branch, so the marker stays unambiguous. The
  // empty test must come before b[0] is read.
  if (is_valid_utf8(b) && (b.empty() || static_cast<unsigned char>(b[0]) != 0x7f)) return Json(b);
  return Json("\x7f" + bin_to_hex(b));
}

std::string key_text(const msgpack::Value& key) {
  if (key.is_bytes()) return dump_bytes(key.as_bytes()).get<std::string>();
  return key.repr();
}

}  // namespace

Json prepare_dump_dict(const msgpack::Value& value) {
  if (value.is_map()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.as_map()) out[key_text(k)] = prepare_dump_dict(v);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value.as_array()) out.push_back(prepare_dump_dict(v));
    return out;
  }
  if (value.is_bytes()) return dump_bytes(value.as_bytes());
  if (value.is_nil()) return Json(nullptr);
  if (value.is_bool()) return Json(value.as_bool());
  if (value.is_float()) return Json(value.as_float());
  if (value.is_int()) {
    // An integer that as_int() refuses by throwing is read as unsigned instead.
    try {
      return Json(value.as_int());
    } catch (const std::exception&) {
      return Json(value.as_uint());
    }
  }
  return Json(value.repr());
}

}  // namespace vorn
