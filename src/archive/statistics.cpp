#include "archive/statistics.h"

#include <stdexcept>

#include "helpers/parseformat/sizes.h"
#include "helpers/strformat.h"

namespace vorn {

void Statistics::update(std::int64_t size, std::int64_t csize_, bool unique, bool part) {
  if (part) {
    osize_parts += size;
    csize_parts += csize_;
    if (unique) usize_parts += csize_;
  } else {
    osize += size;
    csize += csize_;
    if (unique) usize += csize_;
  }
}

Statistics& Statistics::operator+=(const Statistics& o) {
  osize += o.osize;
  csize += o.csize;
  usize += o.usize;
  nfiles += o.nfiles;
  osize_parts += o.osize_parts;
  csize_parts += o.csize_parts;
  usize_parts += o.usize_parts;
  nfiles_parts += o.nfiles_parts;
  return *this;
}

Statistics Statistics::operator+(const Statistics& other) const {
  Statistics s = *this;
  s += other;
  return s;
}

Json Statistics::as_dict() const {
  Json j = Json::object();
  j["original_size"] = osize;
  j["compressed_size"] = csize;
  j["deduplicated_size"] = usize;
  j["nfiles"] = nfiles;
  return j;
}

Json Statistics::as_raw_dict() const {
  Json j = Json::object();
  j["size"] = osize;
  j["csize"] = csize;
  j["nfiles"] = nfiles;
  j["size_parts"] = osize_parts;
  j["csize_parts"] = csize_parts;
  j["nfiles_parts"] = nfiles_parts;
  return j;
}

Statistics Statistics::from_raw_dict(const Json& raw, bool output_json, bool iec) {
  if (!raw.is_object()) throw std::invalid_argument("raw statistics must be a map");
  auto get = [&](const char* key) -> std::int64_t {
    auto it = raw.find(key);
    if (it == raw.end()) return 0;
    if (!it->is_number_integer()) throw std::invalid_argument(std::string("raw statistics: ") + key + " is not an integer");
    return it->get<std::int64_t>();
  };
  Statistics s(output_json, iec);
  s.osize = get("size");
  s.csize = get("csize");
  s.nfiles = get("nfiles");
  s.osize_parts = get("size_parts");
  s.csize_parts = get("csize_parts");
  s.nfiles_parts = get("nfiles_parts");
  return s;
}

std::string Statistics::text() const {
  auto fs = [&](std::int64_t v) { return format_file_size(static_cast<double>(v), 2, false, iec); };
  return pformat("%-15s %20s %20s %20s", "This archive:", fs(osize), fs(csize), fs(usize));
}

std::string Statistics::header_line() {
  return std::string(23, ' ') + "Original size      Compressed size    Deduplicated size";
}

}  // namespace vorn
