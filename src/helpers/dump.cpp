#include "helpers/dump.h"

#include "helpers/text.h"

namespace vorn {

namespace {

bool is_valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 6) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c >> 4) == 14) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c >> 3) == 30) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

Json dump_bytes(const std::string& b) {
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
    try {
      return Json(value.as_int());
    } catch (const std::exception&) {
      return Json(value.as_uint());
    }
  }
  return Json(value.repr());
}

}  // namespace vorn
