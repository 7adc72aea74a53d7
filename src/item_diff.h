// The comparison of two items of one path, one from each of two archives.
//
// Either item may be the record of a path missing on its side
// (Item::create_deleted). Hard-link slaves must already be replaced by
// their master's item (the comparison of archives does that), since the
// content is taken from `chunks`.
//
// Changes, in this order (each at most once):
//   link       symbolic links: "added link", "removed link", "changed link"
//              (target differs);
//   content    items with chunks on both sides: "added" / "removed" with
//              the `size` of the present side (text "added" / "removed" and
//              the size), or "modified" when the content differs. With
//              `can_compare_chunk_ids` the content is equal when the chunk
//              id lists are, and "modified" carries `added` and `removed`:
//              the plaintext bytes of the chunks only in item 2 and only in
//              item 1 (both may be 0 when the same chunks are merely
//              rearranged). Otherwise the chunk data are read and compared
//              byte by byte, as far as needed, and "modified" carries
//              neither key;
//   directory  "added directory", "removed directory";
//   type       both present, the file type differs: old_type and new_type
//              ("file", "directory", "link", "fifo", "chardev", "blockdev",
//              "socket"); it replaces the link, content and mode changes
//              (shown also with `content_only`);
//   unless `content_only`, and only when both sides are present:
//   mode       old_mode, new_mode (permission strings);
//   owner      old_user, old_group, new_user, new_group: the numeric ids
//              with `numeric_ids`, else the names (an id stands in for a
//              missing name);
//   mtime, ctime  old_mtime/new_mtime resp. old_ctime/new_ctime (local
//              time, ISO text in the map, "%a, %Y-%m-%d %H:%M:%S" in the
//              text).
// Devices, FIFOs and other items without chunks that appear or disappear
// are "added" / "removed" with size 0.
//
// Every change map has "type"; the change text is what a line shows.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helpers/json.h"
#include "item.h"

namespace vorn {

class ItemDiff {
 public:
  // The decrypted data of an item's chunks, one per call, in order;
  // nothing after the last. Called only when the content is compared by
  // data, and only as far as needed. Errors of reading pass through.
  using ChunkSource = std::function<std::optional<std::string>()>;
  using Change = std::pair<Json, std::string>;

  struct Options {
    bool can_compare_chunk_ids = false;
    bool content_only = false;
    bool numeric_ids = false;
  };

  // Compares at once; the sources are used only during construction (they
  // may refer to the items).
  ItemDiff(const Item& item1, const Item& item2, ChunkSource chunks1, ChunkSource chunks2, Options options);

  // No change at all (a "modified" with 0 added and 0 removed bytes is a
  // change: the chunk lists differ).
  bool equal() const { return changes_.empty(); }
  const std::vector<Change>& changes() const { return changes_; }

  // Whether a change is worth showing: all but a "modified" carrying both
  // `added` and `removed` as 0.
  static bool is_actual(const Json& change);

 private:
  std::vector<Change> changes_;
};

// Whether two chunk sources deliver the same bytes, however the data are
// cut into pieces. Reads only until the first difference.
bool chunk_contents_equal(const ItemDiff::ChunkSource& a, const ItemDiff::ChunkSource& b);

}  // namespace vorn
