/*
 * Compares two items and records each difference as a JSON map paired with a display text. The
 * constructor does the whole comparison: it settles deleted sides first, then file type, link
 * target and content, then mode, owner and times. It appends to changes_ as it goes, so the order
 * of the code is the order of the output. The helpers in the unnamed namespace read values from
 * the items or build one change, and keep no state. Content is judged from chunk sizes and ids
 * where these can decide; otherwise chunk_contents_equal pulls data from both sources.
 */
#include "item_diff.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string_view>

#include "helpers/parseformat/item_formatter.h"
#include "helpers/parseformat/sizes.h"
#include "helpers/time.h"

namespace vorn {

namespace {

std::int64_t mode_of(const Item& item) { return item.get_mode(0); }

bool is_dir(const Item& item) { return S_ISDIR(static_cast<mode_t>(mode_of(item))); }
bool is_link(const Item& item) { return S_ISLNK(static_cast<mode_t>(mode_of(item))); }

std::string type_name(std::int64_t mode) {
  switch (static_cast<mode_t>(mode) & S_IFMT) {
    case S_IFREG: return "file";
    case S_IFDIR: return "directory";
    case S_IFLNK: return "link";
    case S_IFIFO: return "fifo";
    case S_IFCHR: return "chardev";
    case S_IFBLK: return "blockdev";
    case S_IFSOCK: return "socket";
    default: return "unknown";
  }
}

// The plaintext size of an item from its chunk list (the stored `size`
// may be absent in old archives).
std::uint64_t content_size(const Item& item) {
  if (!item.contains("chunks")) return 0;
  const ChunkList& chunks = item.chunks();
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) sum += chunks.size_of(i);
  return sum;
}

// Order and repeats count: the same ids in another order are not equal here, although
// bytes_only_in then gives 0 both ways.
bool same_chunk_ids(const ChunkList& a, const ChunkList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a.id(i) != b.id(i)) return false;
  return true;
}

// Bytes of the chunks of `a` whose ids `b` does not hold, each distinct
// chunk counted once.
std::uint64_t bytes_only_in(const ChunkList& a, const ChunkList& b) {
  // The keys are views, not copies, so the id bytes must stay in place while both maps live.
  std::map<std::string_view, std::uint64_t> other;
  for (std::size_t i = 0; i < b.size(); ++i) other.emplace(b.id(i), b.size_of(i));
  // emplace ignores an id it already holds. With a = [X, X, Y], b = [Y] and X of 10 bytes, the
  // result is 10, not 20.
  std::map<std::string_view, std::uint64_t> only;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!other.contains(a.id(i))) only.emplace(a.id(i), a.size_of(i));
  std::uint64_t sum = 0;
  for (const auto& [id, size] : only) sum += size;
  return sum;
}

Json change_map(std::string type) {
  Json j = Json::object();
  j["type"] = std::move(type);
  return j;
}

ItemDiff::Change simple(const std::string& type) { return {change_map(type), type}; }

ItemDiff::Change added_or_removed(bool added, std::uint64_t size) {
  Json j = Json::object();
  j["size"] = size;
  j["type"] = added ? "added" : "removed";
  const std::string text = format_file_size(static_cast<double>(size));
  // Padded so that the sizes of added and removed items line up.
  std::string shown = added ? "added " : "removed ";
  // "added " has 6 characters and "removed " has 8, so widths 13 and 11 both give a text of 19. A
  // longer size is not cut and simply makes the text wider.
  const std::size_t width = added ? 13 : 11;
  if (text.size() < width) shown.append(width - text.size(), ' ');
  return {std::move(j), shown + text};
}

std::string padded_left(const std::string& text, std::size_t width) {
  return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

ItemDiff::Change modified_by_ids(std::uint64_t added, std::uint64_t removed) {
  Json j = Json::object();
  j["added"] = added;
  j["removed"] = removed;
  j["type"] = "modified";
  // Two halves of at least 9 characters and a blank make 19, the same width as the text from
  // added_or_removed.
  const std::string text = padded_left("+" + format_file_size(static_cast<double>(added), 1), 9) + " " +
                           padded_left("-" + format_file_size(static_cast<double>(removed), 1), 9);
  return {std::move(j), text};
}

// The owner of an item as shown: numeric ids, or names with the id
// standing in where the name is absent.
std::pair<Json, Json> owner_of(const Item& item, bool numeric_ids) {
  // An absent id becomes JSON null, so two items that both lack it compare as equal.
  const Json uid = item.contains("uid") ? Json(item.uid()) : Json();
  const Json gid = item.contains("gid") ? Json(item.gid()) : Json();
  if (numeric_ids) return {uid, gid};
  const std::optional<std::string> user = item.contains("user") ? item.user() : std::nullopt;
  const std::optional<std::string> group = item.contains("group") ? item.group() : std::nullopt;
  // A name is a JSON string and an id a number, so an item with a user name differs from one that
  // has just the uid, even if both mean the same user.
  return {user ? Json(*user) : uid, group ? Json(*group) : gid};
}

std::string owner_text(const Json& v) {
  // Taken out directly because dump() would put quotes around a string.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  return v.dump();
}

std::optional<ItemDiff::Change> time_change(const Item& item1, const Item& item2, const char* key) {
  // A time missing on either side gives no change, since there is nothing to compare it with.
  if (!item1.contains(key) || !item2.contains(key)) return std::nullopt;
  // Any key other than "mtime" reads ctime, so callers must pass one of these two.
  const bool mtime = std::string_view(key) == "mtime";
  const std::int64_t t1 = mtime ? item1.mtime() : item1.ctime();
  const std::int64_t t2 = mtime ? item2.mtime() : item2.ctime();
  // The raw integers are compared, so a difference too fine for the formatted text still counts.
  if (t1 == t2) return std::nullopt;
  const DateTime d1 = safe_timestamp(t1);
  const DateTime d2 = safe_timestamp(t2);
  Json j = Json::object();
  j[std::string("new_") + key] = isoformat_time(d2);
  j[std::string("old_") + key] = isoformat_time(d1);
  j["type"] = key;
  return ItemDiff::Change{std::move(j), "[" + std::string(key) + ": " + format_time(d1) + " -> " + format_time(d2) + "]"};
}

}  // namespace

bool chunk_contents_equal(const ItemDiff::ChunkSource& a, const ItemDiff::ChunkSource& b) {
  std::string block_a, block_b;
  std::size_t pos_a = 0, pos_b = 0;
  bool end_a = false, end_b = false;
  while (true) {
    // A loop rather than a single call, because a source may deliver empty blocks. Afterwards this
    // side has either ended or has at least one unread byte, and an ended source is not called
    // again.
    while (!end_a && pos_a == block_a.size()) {
      std::optional<std::string> next = a();
      if (!next) {
        end_a = true;
      } else {
        block_a = std::move(*next);
        pos_a = 0;
      }
    }
    while (!end_b && pos_b == block_b.size()) {
      std::optional<std::string> next = b();
      if (!next) {
        end_b = true;
      } else {
        block_b = std::move(*next);
        pos_b = 0;
      }
    }
    // If just one side has ended, the other still holds unread bytes, so the contents differ in
    // length.
    if (end_a || end_b) return end_a && end_b;
    // Compares the overlap of the two blocks, at least 1 byte, so each round advances. For "abc",
    // "de" against "ab", "cde" the rounds take 2, 1 and 2 bytes.
    const std::size_t n = std::min(block_a.size() - pos_a, block_b.size() - pos_b);
    if (std::string_view(block_a).substr(pos_a, n) != std::string_view(block_b).substr(pos_b, n)) return false;
    pos_a += n;
    pos_b += n;
  }
}

bool ItemDiff::is_actual(const Json& change) {
  if (!change.is_object() || change.value("type", std::string()) != "modified") return true;
  // Must come before the lookups below: operator[] on a const JSON object requires the key to
  // exist.
  if (!change.contains("added") || !change.contains("removed")) return true;
  return !(change["added"] == 0 && change["removed"] == 0);
}

ItemDiff::ItemDiff(const Item& item1, const Item& item2, ChunkSource chunks1, ChunkSource chunks2, Options options) {
  const bool deleted1 = item1.is_deleted();
  const bool deleted2 = item2.is_deleted();
  if (deleted1 && deleted2) return;

  if (deleted1 || deleted2) {
    // When the first side is deleted, the item exists just in the second and so counts as added.
    const Item& present = deleted1 ? item2 : item1;
    const bool added = deleted1;
    if (is_link(present))
      changes_.push_back(simple(added ? "added link" : "removed link"));
    else if (is_dir(present))
      changes_.push_back(simple(added ? "added directory" : "removed directory"));
    else
      changes_.push_back(added_or_removed(added, content_size(present)));
    return;
  }

  const std::int64_t mode1 = mode_of(item1);
  const std::int64_t mode2 = mode_of(item2);
  const bool type_changed = (mode1 & S_IFMT) != (mode2 & S_IFMT);
  if (type_changed) {
    Json j = Json::object();
    j["new_type"] = type_name(mode2);
    j["old_type"] = type_name(mode1);
    j["type"] = "type";
    changes_.emplace_back(std::move(j), "[" + type_name(mode1) + " -> " + type_name(mode2) + "]");
  } else {
    // Testing item1 is enough, as both types are equal in this branch.
    if (is_link(item1) && item1.get_source("") != item2.get_source("")) changes_.push_back(simple("changed link"));
    if (item1.contains("chunks") && item2.contains("chunks")) {
      const ChunkList& c1 = item1.chunks();
      const ChunkList& c2 = item2.chunks();
      // Without comparable ids, differing ids do not prove differing content, so the else branch
      // falls back to the data; matching ids still settle equality.
      if (options.can_compare_chunk_ids) {
        if (!same_chunk_ids(c1, c2)) changes_.push_back(modified_by_ids(bytes_only_in(c2, c1), bytes_only_in(c1, c2)));
      } else {
        // Different sizes decide without reading a single chunk.
        const bool equal = content_size(item1) == content_size(item2) && (same_chunk_ids(c1, c2) ||
                                                                          chunk_contents_equal(chunks1, chunks2));
        if (!equal) changes_.push_back(simple("modified"));
      }
    }
  }
  if (options.content_only) return;

  // The mask keeps the permission, setuid, setgid and sticky bits: 0100644 and 0100755 compare as
  // 0644 and 0755.
  if (!type_changed && (mode1 & 07777) != (mode2 & 07777)) {
    Json j = Json::object();
    j["new_mode"] = filemode(mode2);
    j["old_mode"] = filemode(mode1);
    j["type"] = "mode";
    changes_.emplace_back(std::move(j), "[" + filemode(mode1) + " -> " + filemode(mode2) + "]");
  }
  const auto [user1, group1] = owner_of(item1, options.numeric_ids);
  const auto [user2, group2] = owner_of(item2, options.numeric_ids);
  if (user1 != user2 || group1 != group2) {
    Json j = Json::object();
    j["new_group"] = group2;
    j["new_user"] = user2;
    j["old_group"] = group1;
    j["old_user"] = user1;
    j["type"] = "owner";
    changes_.emplace_back(std::move(j), "[" + owner_text(user1) + ":" + owner_text(group1) + " -> " +
                                            owner_text(user2) + ":" + owner_text(group2) + "]");
  }
  for (const char* key : {"mtime", "ctime"})
    if (auto change = time_change(item1, item2, key)) changes_.push_back(std::move(*change));
}

}  // namespace vorn
