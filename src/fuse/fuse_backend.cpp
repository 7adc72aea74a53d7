/*
 * Builds the directory tree of a mounted repository and answers lookups, listings and attribute
 * queries on it. build_tree makes the root and either loads archives at once or leaves each one as
 * a pending directory that ensure_loaded fills later. Loading streams items through process_item
 * and process_leaf, which create missing parents and link names to inodes. A directory is first
 * "open" in the heap, then "sealed" into bytes appended to the ItemCache file; node lookups and
 * listings accept both forms, and writable reopens a sealed one. Metadata comes from records_
 * where an override exists, otherwise from the item cache.
 */
#include "fuse/fuse_backend.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>

#include "archive/archive.h"
#include "archive/extract.h"
#include "crypto/low_level.h"
#include "helpers/errors.h"
#include "logger.h"
#include "platform/identity.h"

namespace vorn {

namespace {

const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.fuse");
  return l;
}

// Directories whose names are looked up through a hash index from this size on.
constexpr std::size_t INDEX_FROM = 16;

// A name that may be linked into a directory: none of these could be
// reached (or would stand for something else) through a path.
bool linkable_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos;
}

// Empty elements are kept: "a//b" gives "a", "", "b", and an empty path gives one empty element.
// The result therefore has at least one element and callers may use back() unchecked;
// linkable_name later rejects the empty ones.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

bool is_directory_item(const Item& item) {
  return item.contains("mode") && S_ISDIR(static_cast<mode_t>(item.mode()));
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The size of the item's content: its stored size, else the sum of its
// chunks (as Item::get_size, without touching the shared record); for a
// symbolic link the length of its target.
std::uint64_t item_size(const Item& item) {
  // A symbolic link's size is the length of its target, as everywhere
  // else (programs size their readlink buffer by it).
  if (item.contains("mode") && S_ISLNK(static_cast<mode_t>(item.mode())) && item.contains("source"))
    return item.source().size();
  // A negative stored size counts as 0, because the cast to unsigned would turn it into a huge
  // length.
  if (item.contains("size")) {
    const std::int64_t size = item.size();
    return size < 0 ? 0 : static_cast<std::uint64_t>(size);
  }
  if (!item.contains("chunks")) return 0;
  std::uint64_t sum = 0;
  for (const auto& e : item.chunks()) sum += e.size;
  return sum;
}

}  // namespace

// Linear probing over a table that holds entry index + 1, with 0 for a free slot. Returns the slot
// holding the name or the first free one on its probe path, so it serves both finding and
// inserting. The size must be a power of two for the mask to work (with 64 slots, hash 130 starts
// at 130 & 63 = 2), and a free slot must exist or a search for an absent name would not end.
std::size_t FuseBackend::Directory::slot_of(std::string_view name) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = std::hash<std::string_view>()(name) & mask;
  while (slots_[slot] != 0 && this->name(slots_[slot] - 1) != name) slot = (slot + 1) & mask;
  return slot;
}

// Needs a power of two larger than the number of entries. Names are unique within a directory, so
// each slot_of call here ends on a free slot.
void FuseBackend::Directory::rebuild(std::size_t size) {
  slots_.assign(size, 0);
  for (std::size_t i = 0; i < entries_.size(); ++i) slots_[slot_of(name(i))] = static_cast<std::uint32_t>(i + 1);
}

std::optional<std::uint64_t> FuseBackend::Directory::find(std::string_view name) const {
  // Without an index the directory is still small and is scanned linearly below.
  if (!slots_.empty()) {
    const std::uint32_t held = slots_[slot_of(name)];
    if (held == 0) return std::nullopt;
    return entries_[held - 1].inode;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (this->name(i) == name) return entries_[i].inode;
  return std::nullopt;
}

// Linking a name that is already there replaces its inode but keeps its position, so positions
// handed out by a listing stay meaningful.
void FuseBackend::Directory::link(std::string_view name, std::uint64_t inode) {
  std::optional<std::size_t> slot;
  if (!slots_.empty()) {
    slot = slot_of(name);
    if (slots_[*slot] != 0) {
      entries_[slots_[*slot] - 1].inode = inode;
      return;
    }
  } else {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (this->name(i) == name) {
        entries_[i].inode = inode;
        return;
      }
  }
  // Offsets and lengths into names_ are 32-bit. The limit is tested by subtraction, since adding
  // the two sizes could itself overflow.
  if (name.size() > std::numeric_limits<std::uint32_t>::max() - names_.size())
    throw Error("fuse: too many names in one directory");
  entries_.push_back(Entry{static_cast<std::uint32_t>(names_.size()), static_cast<std::uint32_t>(name.size()), inode});
  names_.append(name);
  // The slot found before the append is still right, as the table has not changed since. The index
  // is kept at most half full: with 64 slots the 33rd entry gives 66 > 64 and the table grows to
  // 128.
  if (slot) {
    slots_[*slot] = static_cast<std::uint32_t>(entries_.size());
    if (2 * entries_.size() > slots_.size()) rebuild(2 * slots_.size());
  } else if (entries_.size() >= INDEX_FROM) {
    // The first index is made at the 16th entry with 64 slots, since 2 * 16 does not exceed 64.
    std::size_t size = 64;
    while (size < 2 * entries_.size()) size *= 2;
    rebuild(size);
  }
}

// Packs the directory as four consecutive arrays: inodes (8 bytes each), name ends (4 each), hash
// slots (4 each) and the name bytes. Three entries without an index take 36 bytes before the
// names. SealedLayout computes the same offsets, so the two must change together.
std::pair<std::string, std::uint32_t> FuseBackend::Directory::seal() const {
  const std::size_t count = entries_.size();
  const std::size_t slots = slots_.size();
  std::string out;
  out.resize(count * (sizeof(std::uint64_t) + sizeof(std::uint32_t)) + slots * sizeof(std::uint32_t));
  char* p = out.data();
  for (const Entry& e : entries_) {
    std::memcpy(p, &e.inode, sizeof e.inode);
    p += sizeof e.inode;
  }
  // Names are stored in insertion order, so each one ends where the next
  // begins.
  std::uint32_t end = 0;
  // Stores running totals instead of lengths, so one name can be located without summing the
  // earlier ones: "a" and "bcd" give the ends 1 and 4.
  for (const Entry& e : entries_) {
    end += e.length;
    std::memcpy(p, &end, sizeof end);
    p += sizeof end;
  }
  if (slots != 0) std::memcpy(p, slots_.data(), slots * sizeof(std::uint32_t));
  for (std::size_t i = 0; i < count; ++i) out.append(name(i));
  return {std::move(out), static_cast<std::uint32_t>(slots)};
}

namespace {

// Where the parts of a sealed directory lie.
struct SealedLayout {
  // Absolute file positions of the four arrays. With position 1000, count 20 and 64 slots they are
  // 1000, 1160, 1240 and 1496. The counts are widened to 64 bits before multiplying so that large
  // directories do not wrap. The members initialise one from another and must stay declared in
  // this order.
  std::uint64_t inodes, ends, slots, names;
  explicit SealedLayout(const FuseBackend::SealedDirectory& d)
      : inodes(d.position),
        ends(inodes + std::uint64_t{d.count} * sizeof(std::uint64_t)),
        slots(ends + std::uint64_t{d.count} * sizeof(std::uint32_t)),
        names(slots + std::uint64_t{d.slots} * sizeof(std::uint32_t)) {}
};

[[noreturn]] void damaged_directory() { throw Error("fuse: a stored directory is damaged"); }

// [begin, end) of the name of child `i`.
std::pair<std::uint32_t, std::uint32_t> name_range(const ItemCache& file, const SealedLayout& at, std::uint32_t i) {
  // Child 0 has no stored predecessor, so its begin stays 0 and only its end is read. For others
  // the previous end and their own are neighbours and come in one read: with the ends 1 and 4,
  // child 1 is [1, 4).
  std::uint32_t bounds[2] = {0, 0};
  if (i == 0)
    file.read_at(at.ends, &bounds[1], sizeof bounds[1]);
  else
    file.read_at(at.ends + (std::uint64_t{i} - 1) * sizeof(std::uint32_t), bounds, sizeof bounds);
  if (bounds[1] < bounds[0]) damaged_directory();
  return {bounds[0], bounds[1]};
}

}  // namespace

// Searches the stored bytes directly, without rebuilding a Directory in the heap.
std::optional<std::uint64_t> FuseBackend::SealedDirectory::find(const ItemCache& file, std::string_view name) const {
  if (count == 0) return std::nullopt;
  const SealedLayout at(*this);
  std::string held;
  // Whether child `i` has `name`.
  auto matches = [&](std::uint32_t i) {
    // The index comes from the file and is checked before it is used to compute a position.
    if (i >= count) damaged_directory();
    const auto [begin, end] = name_range(file, at, i);
    // Comparing lengths first saves reading the name bytes of most colliding entries of another
    // length.
    if (end - begin != name.size()) return false;
    held.resize(name.size());
    file.read_at(at.names + begin, held.data(), held.size());
    return held == name;
  };
  auto inode_of = [&](std::uint32_t i) {
    std::uint64_t inode;
    file.read_at(at.inodes + std::uint64_t{i} * sizeof inode, &inode, sizeof inode);
    return inode;
  };
  if (slots == 0) {
    // A small directory: read at once and scanned.
    std::optional<std::uint64_t> found;
    for_each(file, 0, [&](std::string_view child, std::uint64_t inode) {
      if (child == name) found = inode;
      // Returning false ends the scan at the first match.
      return !found;
    });
    return found;
  }
  // Probing as Directory does, a run of slots per read.
  constexpr std::size_t RUN = 16;
  std::uint32_t run[RUN];
  // Hash, mask and probe order must equal those of Directory::slot_of, which filled this table.
  // std::hash is only required to give equal results within one run of a program, so sealed
  // directories cannot be reused by a later process.
  const std::size_t mask = slots - 1;
  std::size_t slot = std::hash<std::string_view>()(name) & mask;
  for (std::size_t probed = 0; probed < slots;) {
    // A run stops at the end of the table and the next one wraps to the start: from slot 60 of 64
    // it reads 4 slots, then continues at slot 0.
    const std::size_t n = std::min<std::size_t>(RUN, slots - slot);
    file.read_at(at.slots + slot * sizeof(std::uint32_t), run, n * sizeof(std::uint32_t));
    for (std::size_t k = 0; k < n; ++k) {
      // A free slot proves the name absent, because inserting would have used the first free slot
      // on this same path.
      if (run[k] == 0) return std::nullopt;
      if (matches(run[k] - 1)) return inode_of(run[k] - 1);
    }
    probed += n;
    slot = (slot + n) & mask;
  }
  // At most half full: never reached unless damaged.
  damaged_directory();
}

// Visits children in insertion order from index `from` until `fn` returns false. The name passed
// to `fn` points into a buffer that the next batch overwrites, so it must be copied to outlive the
// call.
void FuseBackend::SealedDirectory::for_each(const ItemCache& file, std::size_t from,
                                            const std::function<bool(std::string_view, std::uint64_t)>& fn) const {
  const SealedLayout at(*this);
  // A listing usually wants a page of entries at a time: begin small.
  std::size_t batch = 32;
  std::vector<std::uint64_t> inodes;
  std::vector<std::uint32_t> ends;
  std::string names;
  // The step uses the old batch size before it is enlarged, so the batches of a full listing begin
  // at 0, 32, 288, 544 and so on.
  for (std::size_t i = from; i < count; i += batch, batch = 256) {
    const std::size_t n = std::min<std::size_t>(batch, count - i);
    inodes.resize(n);
    file.read_at(at.inodes + i * sizeof(std::uint64_t), inodes.data(), n * sizeof(std::uint64_t));
    // The end of the name before the first one is where it begins.
    ends.assign(n + 1, 0);
    if (i == 0)
      file.read_at(at.ends, ends.data() + 1, n * sizeof(std::uint32_t));
    else
      file.read_at(at.ends + (i - 1) * sizeof(std::uint32_t), ends.data(), (n + 1) * sizeof(std::uint32_t));
    // Checked before any use of the ends: a decreasing pair would make the unsigned differences
    // below wrap to huge lengths.
    for (std::size_t k = 0; k < n; ++k)
      if (ends[k + 1] < ends[k]) damaged_directory();
    names.resize(ends[n] - ends[0]);
    file.read_at(at.names + ends[0], names.data(), names.size());
    for (std::size_t k = 0; k < n; ++k)
      if (!fn(std::string_view(names).substr(ends[k] - ends[0], ends[k + 1] - ends[k]), inodes[k])) return;
  }
}

// Relinking in stored order gives each child its former index and rebuilds the hash index on the
// way.
FuseBackend::Directory FuseBackend::SealedDirectory::open(const ItemCache& file) const {
  Directory dir;
  for_each(file, 0, [&dir](std::string_view name, std::uint64_t inode) {
    dir.link(name, inode);
    return true;
  });
  return dir;
}

FuseBackend::FuseBackend(RepositoryInterface& repository, KeyBase& key, Manifest& manifest, ItemCache& items,
                         MountSettings settings, MountSelection selection)
    : repository_(repository),
      key_(key),
      manifest_(manifest),
      items_(items),
      settings_(std::move(settings)),
      selection_(selection) {
  Item dir;
  // The umask clears permission bits: 077 turns 0755 into 0700.
  dir.set_mode(static_cast<std::int64_t>(S_IFDIR | (0755 & ~settings_.umask)));
  dir.set_mtime(now_ns());
  // A forced id wins over the default one; the user and group names are then looked up from the id
  // chosen.
  const std::int64_t uid = settings_.uid_forced.value_or(settings_.default_uid);
  const std::int64_t gid = settings_.gid_forced.value_or(settings_.default_gid);
  dir.set_uid(uid);
  dir.set_gid(gid);
  dir.set_user(platform::uid2user(static_cast<uid_t>(uid)));
  dir.set_group(platform::gid2group(static_cast<gid_t>(gid)));
  default_dir_ = std::make_shared<const Item>(std::move(dir));
}

// Puts the version before the last extension: "file.txt" with version 3 becomes "file.00003.txt"
// and "a.tar.gz" becomes "a.tar.00003.gz". A name without a dot, or with its only dot in front
// such as ".profile", gets it at the end.
std::string FuseBackend::versioned_name(const std::string& name, int version) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%05d", version);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

std::uint64_t FuseBackend::allocate_inode() {
  ++synthetic_count_;
  const std::uint64_t n = next_synthetic_++;
  // The first item entry lies at INODE_BASE + ID_BYTES at the earliest.
  if (n < ItemCache::INODE_BASE + ItemCache::ID_BYTES) return n;
  // From that bound on, a plain number could equal an item's inode, so the number is moved into
  // the high range.
  return SYNTHETIC_HIGH + n;
}

// Returns null for an inode that is no directory, which is also how callers tell directories from
// other inodes. Synthetic inodes are found by their number, item inodes by binary search.
const FuseBackend::DirectoryNode* FuseBackend::node_of(std::uint64_t inode) const {
  if (synthetic(inode)) {
    const std::uint64_t n = synthetic_number(inode);
    // Numbers from the first item inode on are only ever given out high.
    if ((inode >= SYNTHETIC_HIGH) != (n >= ItemCache::INODE_BASE + ItemCache::ID_BYTES)) return nullptr;
    if (n == 0 || n > synthetic_directories_.size()) return nullptr;
    return &directories_[synthetic_directories_[n - 1]];
  }
  // Two parallel arrays: the sorted inodes, and at the same position the index into directories_.
  const auto it = std::lower_bound(item_directory_inodes_.begin(), item_directory_inodes_.end(), inode);
  if (it == item_directory_inodes_.end() || *it != inode) return nullptr;
  return &directories_[item_directory_nodes_[static_cast<std::size_t>(it - item_directory_inodes_.begin())]];
}

const FuseBackend::Directory* FuseBackend::open_form(const DirectoryNode& node) const {
  // Once everything is sealed the map is empty, and lookups skip hashing altogether.
  if (open_.empty()) return nullptr;
  const auto it = open_.find(&node);
  return it == open_.end() ? nullptr : &it->second;
}

// Returns an existing node as it is, without changing its parent. A new node starts open and
// empty, and is queued in open_order_ for the next sealing.
FuseBackend::DirectoryNode& FuseBackend::add_directory(std::uint64_t inode, std::uint64_t parent) {
  if (DirectoryNode* existing = node_of(inode)) return *existing;
  if (directories_.size() >= std::numeric_limits<std::uint32_t>::max()) throw Error("fuse: too many directories");
  const auto index = static_cast<std::uint32_t>(directories_.size());
  if (synthetic(inode)) {
    // Synthetic inodes are made in the order of their numbers, each one a
    // directory at once.
    if (synthetic_number(inode) != synthetic_directories_.size() + 1)
      throw std::logic_error("FuseBackend: synthetic inodes out of order");
    synthetic_directories_.push_back(index);
  } else {
    // Both arrays get their new element at the same position, otherwise node_of would return the
    // wrong directory.
    const auto at = std::lower_bound(item_directory_inodes_.begin(), item_directory_inodes_.end(), inode);
    const auto place = at - item_directory_inodes_.begin();
    item_directory_inodes_.insert(at, inode);
    item_directory_nodes_.insert(item_directory_nodes_.begin() + place, index);
  }
  // The address of the node is kept in open_order_ and as a key of open_, so directories_ must not
  // move existing elements when it grows.
  DirectoryNode& node = directories_.emplace_back();
  node.parent = parent;
  open_order_.push_back(&node);
  open_.try_emplace(&node);
  return node;
}

// Returns the heap form for changes, reading a sealed directory back first. The reference is valid
// until the directory is sealed again.
FuseBackend::Directory& FuseBackend::writable(DirectoryNode& node) {
  if (const auto it = open_.find(&node); it != open_.end()) return it->second;
  // Read before any table is touched: if the read throws, the node is still sealed and usable.
  Directory reopened = node.sealed.open(items_);
  open_order_.push_back(&node);
  Directory& dir = open_.emplace(&node, std::move(reopened)).first->second;
  // Its sealed bytes stay in the file unused: the tree rarely changes once
  // an archive is loaded.
  node.sealed = SealedDirectory{};
  return dir;
}

std::optional<std::uint64_t> FuseBackend::find_child(const DirectoryNode& node, std::string_view name) const {
  const Directory* open = open_form(node);
  return open ? open->find(name) : node.sealed.find(items_, name);
}

void FuseBackend::seal_open_directories() {
  // Written in batches: one write for many small directories.
  constexpr std::size_t BATCH_BYTES = 1 << 20;
  std::string batch;
  std::vector<std::pair<DirectoryNode*, SealedDirectory>> done;
  auto flush = [&] {
    // An empty directory seals to no bytes, so `done` can hold nodes while the batch is empty.
    // Their position is irrelevant, as nothing is read when the count is 0.
    const std::uint64_t base = batch.empty() ? 0 : items_.append(batch);
    for (auto& [node, sealed] : done) {
      // Positions were recorded relative to the batch and become file positions here. This happens
      // only after the append succeeded, and the heap form is dropped last, so a node always has
      // one complete form.
      sealed.position += base;
      node->sealed = sealed;
      open_.erase(node);
    }
    batch.clear();
    done.clear();
  };
  try {
    for (DirectoryNode* node : open_order_) {
      const Directory* open = open_form(*node);
      // Sealed already (a directory opened twice is listed twice).
      if (!open) continue;
      auto [bytes, slots] = open->seal();
      done.emplace_back(node, SealedDirectory{batch.size(), static_cast<std::uint32_t>(open->size()), slots});
      batch += bytes;
      if (batch.size() >= BATCH_BYTES) flush();
    }
    flush();
  } catch (const SystemError& e) {
    // The tree stays whole: what could not be written stays in the heap
    // (and is tried again with the next archive).
    logger().warning("fuse: directories kept in memory, the temporary file failed: %s", e.what());
    return;
  }
  // Reached only when everything was written. After a failure the list is kept, as it tells the
  // next call what is still open.
  open_order_.clear();
  open_order_.shrink_to_fit();
  // Gives back the table itself, not only its entries.
  std::unordered_map<const DirectoryNode*, Directory>().swap(open_);
}

// Creates the directory without linking it into its parent; the caller does that. The root is its
// own parent, so ".." there stays in the root.
std::uint64_t FuseBackend::new_directory(std::uint64_t parent, std::shared_ptr<const Item> record) {
  const std::uint64_t inode = allocate_inode();
  add_directory(inode, inode == ROOT ? ROOT : parent);
  // Most synthetic directories share the default record without an entry.
  if (record != default_dir_) records_[inode] = std::move(record);
  return inode;
}

// A name that cannot be linked is dropped silently: its inode exists but no path leads to it.
void FuseBackend::link(std::uint64_t parent, const std::string& name, std::uint64_t inode) {
  if (!linkable_name(name)) return;
  DirectoryNode* node = node_of(parent);
  if (!node) throw std::logic_error("FuseBackend: linking into an inode that is no directory");
  writable(*node).link(name, inode);
  ++edges_;
}

// Reuses a child directory of that name or makes one. A child that is not a directory is replaced
// in the parent by the new directory. For an unlinkable name such as ".." a detached directory is
// made, so that whatever is put below it stays unreachable.
std::uint64_t FuseBackend::directory_below(std::uint64_t parent, const std::string& name) {
  if (linkable_name(name)) {
    if (const DirectoryNode* node = node_of(parent))
      if (const auto child = find_child(*node, name); child && is_directory(*child)) return *child;
  }
  const std::uint64_t inode = new_directory(parent, default_dir_);
  link(parent, name, inode);
  return inode;
}

// An empty element ends the search without a result, so an empty path does not find `base` itself.
std::optional<std::uint64_t> FuseBackend::find_path(std::uint64_t base, const std::string& path) const {
  std::uint64_t inode = base;
  for (const std::string& element : split_path(path)) {
    if (!linkable_name(element)) return std::nullopt;
    const DirectoryNode* node = node_of(inode);
    if (!node) return std::nullopt;
    const auto child = find_child(*node, element);
    if (!child) return std::nullopt;
    inode = *child;
  }
  return inode;
}

void FuseBackend::build_tree(const std::optional<std::string>& archive, const std::vector<ArchiveInfo>& archives) {
  // Must be the first inode allocated, since the rest of the tree is linked below ROOT.
  new_directory(ROOT, default_dir_);
  if (archive) {
    if (settings_.versions)
      throw Error(
          "for versions view, do not specify a single archive, but always give the repository as location.");
    load_archive(*archive, ROOT);
    seal_open_directories();
    return;
  }
  for (const ArchiveInfo& info : archives) {
    if (settings_.versions) {
      // Versions are numbered in the order the archives are loaded, so the order of `archives`
      // decides which content gets which number.
      load_archive(info.name, ROOT);
      continue;
    }
    auto record = std::make_shared<Item>(*default_dir_);
    record->set_mtime(info.ts.to_ns());
    const std::uint64_t inode = new_directory(ROOT, std::move(record));
    link(ROOT, info.name, inode);
    // Only the archive's directory exists so far; its items are read by ensure_loaded.
    pending_[inode] = info.name;
  }
  seal_open_directories();
}

// Has to be called before the children of an archive directory are looked up or listed, as lookup
// and for_each_child do not load anything themselves.
void FuseBackend::ensure_loaded(std::uint64_t inode) {
  const auto it = pending_.find(inode);
  if (it == pending_.end()) return;
  // Copied because erasing destroys the stored name. The entry goes before loading starts, so an
  // archive is read once, even when reading it fails.
  const std::string name = it->second;
  pending_.erase(it);
  load_archive(name, inode);
}

void FuseBackend::load_archive(const std::string& name, std::uint64_t prefix) {
  const auto started = std::chrono::steady_clock::now();
  try {
    ArchiveOptions options;
    options.consider_part_files = selection_.consider_part_files;
    Archive archive(repository_, key_, manifest_, name, nullptr, /*create=*/false, options);
    PatternMatcher* matcher = selection_.matcher;
    const int strip = selection_.strip_components;
    const bool partial = (matcher && !matcher->empty()) || strip != 0;
    HardlinkMasters masters;
    // Hard links refer to paths within one archive, so the master table and the path versions
    // start afresh here, while versions_index_ carries on across archives.
    file_versions_.clear();
    ItemCache::Filter filter;
    if (partial) {
      filter = [matcher, strip, &masters](const Item& item) {
        const std::string path = item.path();
        // A path on which the matcher makes no decision counts as not selected.
        bool selected = matcher ? matcher->match(path).value_or(false) : true;
        if (selected && strip > 0) selected = !strip_path_components(path, strip).empty();
        // A slave selected without its master needs the master's content.
        const bool linkable = item.contains("mode") && hardlinkable(item.mode());
        // Keyed by the path before stripping, because slaves name their master by it. No link path
        // is set yet: the first selected slave fills it in process_leaf.
        if (!selected && linkable && item.is_hardlink_master() && !item.contains("source"))
          masters[path] = HardlinkMaster{
              item.contains("chunks") ? std::optional<ChunkList>(item.chunks()) : std::nullopt, std::nullopt};
        return selected;
      };
    }
    items_.iter_archive_items(archive.metadata().items(), filter, selection_.consider_part_files,
                              [&](std::uint64_t inode, Item& item) { process_item(prefix, inode, item, masters); });
  } catch (const std::exception& e) {
    // What was read stays browsable; the mount goes on.
    logger().error("fuse: reading archive %s failed: %s", name, e.what());
  }
  // Archives merged into one tree (versions) change it until the last one
  // is loaded; any other archive's subtree is complete now.
  if (!settings_.versions) seal_open_directories();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  logger().debug("fuse: _process_archive completed in %.1f s for archive %s", seconds, name);
}

void FuseBackend::process_item(std::uint64_t prefix, std::uint64_t inode, Item& item, HardlinkMasters& masters) {
  std::string path = item.path();
  if (selection_.strip_components > 0) path = strip_path_components(path, selection_.strip_components);
  if (is_directory_item(item)) {
    // The directory may already exist as the parent of an earlier item or from a merged archive.
    // It then keeps its inode and children and only takes over this item's metadata; the item's
    // own inode is not linked.
    if (const auto existing = find_path(prefix, path); existing && is_directory(*existing)) {
      records_[*existing] = std::make_shared<const Item>(std::move(item));
      recent_.erase(*existing);
      return;
    }
  }
  const std::vector<std::string> elements = split_path(path);
  std::uint64_t parent = prefix;
  // Creates the parents that are missing: for "a/b/c" the directories "a" and "a/b", leaving "c"
  // as the leaf.
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) parent = directory_below(parent, elements[i]);
  process_leaf(prefix, path, elements.back(), parent, inode, item, masters);
}

// Compares a path's content with that of the previous archive holding it, by a hash of the
// concatenated chunk ids. Only the latest content is remembered: contents X, X, Y, X give the
// versions 1, 1, 2, 3.
int FuseBackend::file_version(const std::string& path, const Item& item) {
  std::string ids;
  const ChunkList& chunks = item.chunks();
  ids.reserve(chunks.size() * ItemCache::ID_BYTES);
  for (std::size_t i = 0; i < chunks.size(); ++i) ids.append(chunks.id(i));
  const std::string key = blake2b_128(path);
  const std::string content = blake2b_128(ids);
  auto it = versions_index_.find(key);
  if (it == versions_index_.end()) {
    versions_index_.emplace(key, std::make_pair(1, content));
    return 1;
  }
  if (it->second.second != content) {
    it->second.first += 1;
    it->second.second = content;
  }
  return it->second.first;
}

void FuseBackend::process_leaf(std::uint64_t prefix, const std::string& path, const std::string& leaf_name,
                               std::uint64_t parent, std::uint64_t inode, Item& item, HardlinkMasters& masters) {
  std::string name = leaf_name;
  std::uint64_t target = inode;
  bool held = false;
  const bool directory = is_directory_item(item);
  if (item.contains("source") && item.contains("mode") && hardlinkable(item.mode())) {
    // A hard-link slave.
    const std::string source = item.source();
    std::string master_path = source;
    if (selection_.strip_components > 0) master_path = strip_path_components(source, selection_.strip_components);
    std::optional<ChunkList> chunks;
    std::optional<std::string> link_path = master_path.empty() ? std::nullopt : std::optional(master_path);
    // An entry here means the filter dropped the master. Its path is empty for the first slave,
    // which receives the chunks instead, and names that first slave for the later ones.
    if (const auto it = masters.find(source); it != masters.end()) {
      chunks = it->second.chunks;
      link_path = it->second.path;
    }
    if (link_path) {
      std::string lookup_path = *link_path;
      // In the versions view a file is a directory holding its versions, so a master "a/f.txt" at
      // version 2 is found as "a/f.txt/f.00002.txt".
      if (settings_.versions) {
        const std::string last = split_path(lookup_path).back();
        const auto v = file_versions_.find(lookup_path);
        lookup_path += "/" + (v != file_versions_.end() ? versioned_name(last, v->second) : last);
      }
      // The master must already be in the tree, so it has to come before its slaves in the
      // archive.
      const auto master = find_path(prefix, lookup_path);
      if (!master || is_directory(*master)) {
        logger().warning("Skipping broken hard link: %s -> %s", path, lookup_path);
        return;
      }
      // Only the link count changes: the master's record stays in the
      // table (fetching it here would interrupt the stream being read).
      auto& count = nlinks_[*master];
      // The first slave makes the count 2, for the master and itself; each further one adds 1.
      // Inodes without an entry are reported with 1 link.
      count = count == 0 ? 2 : count + 1;
      target = *master;
    } else if (chunks) {
      item.set_chunks(*chunks);
      held = true;
      // From here on this file stands in for the master: later slaves find its path and link to
      // its inode.
      if (!masters.empty()) masters[source].path = path;
    }
  }
  // The file's own name becomes a directory and the file is linked inside it under a versioned
  // name. A slave linked to its master keeps its plain name there.
  if (settings_.versions && !directory) {
    parent = directory_below(parent, name);
    if (target == inode && item.contains("chunks")) {
      const int version = file_version(path, item);
      name = versioned_name(name, version);
      file_versions_[path] = version;
    }
  }
  // The chunks were added to the item in memory only, so the record must be held here; one fetched
  // from the item cache would lack them.
  if (held) records_[inode] = std::make_shared<const Item>(item);
  // Only directories need their parent (for ".."): leaving it out for
  // everything else saves an entry per file.
  if (directory && target == inode) add_directory(inode, parent);
  if (DirectoryNode* node = node_of(target)) node->parent = parent;
  link(parent, name, target);
}

// The order matters: records_ holds metadata that replaces the stored item, and a synthetic inode
// has no stored item to fetch. The returned pointer keeps the record alive even if the cache lets
// go of it.
std::shared_ptr<const Item> FuseBackend::get_item(std::uint64_t inode) {
  if (const auto it = records_.find(inode); it != records_.end()) return it->second;
  if (synthetic(inode) && is_directory(inode)) return default_dir_;
  if (auto* recent = recent_.find(inode)) return *recent;
  auto item = std::make_shared<const Item>(items_.get(inode));
  recent_.insert(inode, item);
  return item;
}

// Follows the same order of sources as get_item, but asks the item cache for its hint instead of
// loading the item.
bool FuseBackend::may_have_xattrs(std::uint64_t inode) const {
  if (const auto it = records_.find(inode); it != records_.end())
    return it->second->contains("xattrs") && !it->second->xattrs().empty();
  if (synthetic(inode) && is_directory(inode))
    return default_dir_->contains("xattrs") && !default_dir_->xattrs().empty();
  return items_.may_have_xattrs(inode);
}

// Inodes that are not directories have no parent recorded and get the root.
std::uint64_t FuseBackend::parent_of(std::uint64_t inode) const {
  const DirectoryNode* node = node_of(inode);
  return node ? node->parent : ROOT;
}

// Open and sealed directories list children in the same order, so a listing can continue from its
// index after the directory was sealed in between.
void FuseBackend::for_each_child(std::uint64_t inode, std::size_t from,
                                 const std::function<bool(std::string_view, std::uint64_t)>& fn) const {
  const DirectoryNode* node = node_of(inode);
  if (!node) return;
  const Directory* open = open_form(*node);
  if (!open) {
    node->sealed.for_each(items_, from, fn);
    return;
  }
  for (std::size_t i = from; i < open->size(); ++i)
    if (!fn(open->name(i), open->inode(i))) return;
}

std::optional<std::uint64_t> FuseBackend::lookup(std::uint64_t parent, const std::string& name) const {
  // link refuses "." and "..", so no directory contains them and they are answered here.
  if (name == ".") return parent;
  if (name == "..") return parent_of(parent);
  const DirectoryNode* node = node_of(parent);
  if (!node) return std::nullopt;
  return find_child(*node, name);
}

struct stat FuseBackend::attributes(std::uint64_t inode) {
  const std::shared_ptr<const Item> item = get_item(inode);
  struct stat st {};
  st.st_ino = inode;
  st.st_mode = static_cast<mode_t>(item->get_mode(0)) & ~settings_.umask;
  const auto nl = nlinks_.find(inode);
  st.st_nlink = nl == nlinks_.end() ? 1 : nl->second;
  const auto [uid, gid] = get_item_uid_gid(*item, settings_.numeric_ids, settings_.uid_forced, settings_.gid_forced,
                                           settings_.default_uid, settings_.default_gid);
  st.st_uid = static_cast<uid_t>(uid);
  st.st_gid = static_cast<gid_t>(gid);
  st.st_rdev = static_cast<dev_t>(item->get_rdev(0));
  const std::uint64_t size = item_size(*item);
  st.st_size = static_cast<off_t>(size);
  st.st_blksize = 512;
  // Rounds up to whole 512-byte blocks: 512 bytes give 1 block, 513 give 2, and 0 gives 0.
  st.st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
  // Also stands in for the access and change times when the item lacks them.
  const std::int64_t mtime = item->get_mtime(0);
  auto set = [](struct timespec& ts, std::int64_t ns) {
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    // Division truncates towards zero, so times before 1970 leave a negative remainder, while
    // tv_nsec must be non-negative: -1 ns becomes -1 s plus 999999999 ns.
    if (ts.tv_nsec < 0) {
      ts.tv_nsec += 1000000000;
      ts.tv_sec -= 1;
    }
  };
  set(st.st_mtim, mtime);
  set(st.st_atim, item->get_atime(mtime));
  set(st.st_ctim, item->get_ctime(mtime));
  return st;
}

}  // namespace vorn
