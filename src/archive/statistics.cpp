/*
 * Keeps the size and file counters of one run and turns them into JSON, a summary row and a live
 * progress line. Callers feed sizes through update, which never touches nfiles, and can merge
 * whole objects with the operators. as_raw_dict and from_raw_dict carry the counters to and from
 * storage, while as_dict, text and show_progress read the normal counters and leave out the part
 * counters.
 */
#include "archive/statistics.h"

#include <chrono>
#include <stdexcept>

#include "helpers/progress.h"
#include "helpers/text.h"
#include "helpers/time.h"
#include "item.h"
#include "platform/swidth.h"

#include "helpers/parseformat/sizes.h"
#include "helpers/strformat.h"

namespace vorn {

void Statistics::update(std::int64_t size, std::int64_t csize_, bool unique, bool part) {
  if (part) {
    osize_parts += size;
    csize_parts += csize_;
    // The deduplicated counters grow by the compressed size, not the plain one: a new chunk of 100
    // bytes stored in 40 adds 100, 40 and 40, and a repeated one adds 100, 40 and 0.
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
  // usize and usize_parts have no key in the raw form, so they stay 0 after a round trip.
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

namespace {

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Terminal width used when none is known (not a terminal, no COLUMNS).
constexpr int FALLBACK_COLUMNS = 80;

}  // namespace

void Statistics::show_progress(const Item* item, bool final, std::FILE* stream, std::optional<double> dt) {
  const double now = monotonic_seconds();
  // Without an earlier line nothing is held back. With dt 0.2 and a last line at 10.0, a call at
  // 10.1 returns here and leaves last_progress alone, so skipped calls do not delay the next line.
  if (dt && last_progress && now - *last_progress <= *dt) return;
  last_progress = now;
  std::string line;
  if (output_json) {
    Json data = Json::object();
    if (!final) {
      data = as_dict();
      data["path"] = item ? remove_surrogates(item->get_path("")) : std::string();
    }
    data["time"] = utcnow().to_seconds();
    data["type"] = "archive_progress";
    data["finished"] = final;
    line = json_dumps_compact(data) + "\n";
  } else {
    const long columns = terminal_width().value_or(FALLBACK_COLUMNS);
    if (final) {
      // Text lines end in a carriage return, so these blanks overwrite the progress line still
      // standing on the terminal.
      line.assign(static_cast<std::size_t>(columns > 0 ? columns : 0), ' ');
    } else {
      auto fs = [&](std::int64_t v) { return format_file_size(static_cast<double>(v), 2, false, iec); };
      std::string msg = fs(osize) + " O " + fs(csize) + " C " + fs(usize) + " D " + std::to_string(nfiles) + " N ";
      // Measured in display columns rather than bytes, because the result is compared with the
      // terminal width.
      long space = columns - static_cast<long>(platform::swidth(msg));
      // With 80 columns and numbers 70 wide, 10 are left: the numbers go and the path gets all 80.
      // On a 7-column terminal the path fails the next test too, and only the carriage return is
      // written.
      if (space < 12) {
        msg.clear();
        space = columns;
      }
      if (space >= 8) {
        const std::string path = item ? remove_surrogates(item->get_path("")) : std::string();
        msg += ellipsis_truncate(path, space);
      }
      line = std::move(msg);
    }
    line += '\r';
  }
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace vorn
