// Statistics of one run (an archive being written, deleted data, a
// recreation): plaintext, stored and deduplicated sizes and file counts,
// with part files (pieces of a file interrupted by a checkpoint) counted
// apart so that they can be left out of what users are shown.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "helpers/json.h"

namespace vorn {

class Item;

class Statistics {
 public:
  explicit Statistics(bool output_json = false, bool iec = false) : output_json(output_json), iec(iec) {}

  // Adds one chunk reference: `size` and `csize` go to the normal or (with
  // `part`) the part counters; with `unique` (the chunk was stored by this
  // reference) `csize` also goes to the matching deduplicated counter.
  // Negative values subtract (dropped references).
  void update(std::int64_t size, std::int64_t csize, bool unique, bool part = false);

  // Field-wise sums; the options are those of the left operand.
  Statistics operator+(const Statistics& other) const;
  Statistics& operator+=(const Statistics& other);

  // {"original_size", "compressed_size", "deduplicated_size", "nfiles"};
  // the sizes are numbers (JSON) — format them with format_file_size for
  // people (see text()).
  Json as_dict() const;
  // The stored form: size, csize, nfiles, size_parts, csize_parts,
  // nfiles_parts (the deduplicated counters are not kept).
  Json as_raw_dict() const;
  // Inverse of as_raw_dict; missing keys count as 0. std::invalid_argument
  // for a value that is not an integer.
  static Statistics from_raw_dict(const Json& raw, bool output_json = false, bool iec = false);

  // "This archive:" in 15 columns, then the original, compressed and
  // deduplicated sizes, each right-aligned in 20 columns, single blanks
  // between them.
  std::string text() const;
  // The column header line shown above text() by the create command.
  static std::string header_line();

  // Writes one progress line to `stream` and flushes it, unless `dt` is
  // given and no more than `dt` seconds (monotonic clock) passed since the
  // last line written by this object.
  //  - JSON (output_json): {as_dict(), "path" (the item's path for display,
  //    "" without item), "time" (seconds since the epoch), "type":
  //    "archive_progress", "finished": false} and a newline; with `final`
  //    only {"time", "type", "finished": true}.
  //  - Text: "<orig> O <comp> C <dedup> D <nfiles> N " followed by the
  //    item's path shortened in the middle to the rest of the terminal
  //    width (80 columns when unknown). With fewer than 12 columns left for
  //    the path the numbers are dropped; the path is shown only with at
  //    least 8 columns. With `final` a line of blanks as wide as the
  //    terminal. Text lines end with a carriage return.
  void show_progress(const Item* item = nullptr, bool final = false, std::FILE* stream = stderr,
                     std::optional<double> dt = {});

  std::int64_t osize = 0;
  std::int64_t csize = 0;
  std::int64_t usize = 0;
  std::int64_t nfiles = 0;
  std::int64_t osize_parts = 0;
  std::int64_t csize_parts = 0;
  std::int64_t usize_parts = 0;
  std::int64_t nfiles_parts = 0;

  bool output_json = false;
  bool iec = false;
  // Monotonic time (seconds) of the last progress line; absent before the
  // first one.
  std::optional<double> last_progress;
};

}  // namespace vorn
