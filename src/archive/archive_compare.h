// Pairing the items of two loaded archives by path for comparison.
//
// Both archives are read in one parallel pass, one item from each per
// step. Items of the same path met in the same step are compared at once;
// an item whose path the other side has not shown yet waits among its
// side's orphans until it does. Only orphans (and the items of hard-link
// masters, see below) are held in memory.
//
// Hard links: a master is a regular file, device or FIFO without `source`
// whose `hardlink_master` is absent or true. Whenever either item of a
// compared pair is a master, the pair is remembered under the master's
// path. A slave (hard-linkable type with `source`) is compared as its
// master's item of its own side; a pair with a slave whose master was not
// remembered yet waits until the end.
//
// Order of the results: pairs in the order they complete during the walk;
// then the paths only in archive 2 (added), then the paths only in archive
// 1 (removed), each in the order met; then the waiting hard-link pairs,
// in order. A waiting pair whose master never appeared is skipped with the
// warning "cannot find hardlink source for PATH (SOURCE), skipping
// compare." for each such side (through `print_warning`).
//
// Content is read (without read-ahead) only when ItemDiff compares data;
// the archives, matcher and callback must outlive the comparison.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "archive/archive.h"
#include "item_diff.h"
#include "patterns.h"

namespace vorn {

class ArchiveComparison {
 public:
  using PrintWarning = std::function<void(const std::string& message)>;

  virtual ~ArchiveComparison() = default;
  // The next compared path and its comparison, or nothing at the end.
  // Throws what reading the archives throws.
  virtual std::optional<std::pair<std::string, ItemDiff>> next() = 0;
};

// Compares every path of either archive accepted by `matcher` (items of
// part files follow each archive's consider_part_files option).
// `options` go to every ItemDiff.
std::unique_ptr<ArchiveComparison> compare_archives_iter(ArchiveComparison::PrintWarning print_warning,
                                                         Archive& archive1, Archive& archive2,
                                                         PatternMatcher& matcher, ItemDiff::Options options);

// Whether the chunk ids of the two archives' files can be compared: both
// store chunker parameters and they are equal once normalised. A stored
// set that cannot be read counts as absent.
enum class ChunkerParamsComparison { Same, Different, Unknown };
ChunkerParamsComparison compare_chunker_params(const Archive& archive1, const Archive& archive2);

}  // namespace vorn
