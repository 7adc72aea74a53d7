// The tree of a mounted file-system view, built in memory from the item
// streams of one archive or of all archives of a repository.
//
// Inodes: synthetic ones (the root, directories implied by paths, archive
// directories, version directories) count from 1 (the root, its own
// parent); item inodes are those of the ItemCache (INODE_BASE plus the
// entry position). Should a mount need more synthetic inodes than fit
// below the first item inode, the rest are numbered from SYNTHETIC_HIGH
// upward, far above any item inode, so the two ranges never meet.
//
// Item records come from the repository and are not trusted: a path
// element that is empty, "." or ".." (as in absolute paths or paths
// climbing upward) or holds a NUL byte gets a directory or leaf that is
// not linked by any name, so nothing of such a path is reachable and
// nothing leaves the mount's tree. A name that later items use for a
// directory while it holds a non-directory is replaced by a directory.
//
// Not thread-safe: the mount runs a single worker.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/download_pipeline.h"
#include "fuse/item_cache.h"
#include "helpers/manifest.h"
#include "item.h"
#include "lrucache.h"
#include "patterns.h"

namespace vorn {

class KeyBase;
class Manifest;
class RepositoryInterface;

// The settings of a mount that shape the tree and the attributes.
struct MountSettings {
  bool allow_damaged_files = false;
  bool versions = false;
  std::optional<std::int64_t> uid_forced;
  std::optional<std::int64_t> gid_forced;
  // Permission bits cleared from every mode.
  mode_t umask = 0;
  std::int64_t default_uid = 0;
  std::int64_t default_gid = 0;
  bool numeric_ids = false;
};

// Which items of each archive appear and how their paths are shortened
// (as extract selects them).
struct MountSelection {
  PatternMatcher* matcher = nullptr;  // may be null: everything
  int strip_components = 0;
  bool consider_part_files = false;
};

class FuseBackend {
 public:
  static constexpr std::uint64_t ROOT = 1;
  static constexpr std::uint64_t SYNTHETIC_HIGH = std::uint64_t{1} << 62;
  static constexpr std::size_t RECENT_ITEMS = 4;

  // A directory's children in insertion order (a name linked again keeps
  // its place and points to the new inode), while the directory may still
  // change. Names lie one after another in one byte array, so a child
  // costs its name's bytes and one small entry.
  struct Directory {
    std::size_t size() const { return entries_.size(); }
    std::string_view name(std::size_t i) const {
      return std::string_view(names_).substr(entries_[i].offset, entries_[i].length);
    }
    std::uint64_t inode(std::size_t i) const { return entries_[i].inode; }
    std::optional<std::uint64_t> find(std::string_view name) const;
    // Error when the names of one directory would exceed 4 GiB.
    void link(std::string_view name, std::uint64_t inode);

    // The sealed form: the same children in the same order as one byte
    // string that is searched where it lies (see SealedDirectory), and the
    // number of hash slots it holds (0: searched by scanning).
    std::pair<std::string, std::uint32_t> seal() const;

   private:
    struct Entry {
      std::uint32_t offset;
      std::uint32_t length;
      std::uint64_t inode;
    };
    // The slot of `name`: the one holding it, or the empty one where it
    // belongs.
    std::size_t slot_of(std::string_view name) const;
    void rebuild(std::size_t size);

    std::string names_;
    std::vector<Entry> entries_;
    // Once a directory grows large: an open-addressing hash index of its
    // names (each slot 0 or an index into entries_ plus 1; a power of two
    // in size, at most half full), 4 bytes a slot.
    std::vector<std::uint32_t> slots_;
  };

  // A directory that no longer changes, kept in the item table's temporary
  // file instead of the heap: `count` children at `position`, laid out as
  // the children's inodes (count x u64), the end offsets of their names
  // within the name bytes (count x u32), `slots` hash slots (u32 each, 0 or
  // a child's index plus 1, found from the hash of the name as in
  // Directory) and the name bytes, all in the machine's byte order. Every
  // question is answered with a few reads of that file (which the page
  // cache serves).
  struct SealedDirectory {
    std::uint64_t position = 0;
    std::uint32_t count = 0;
    std::uint32_t slots = 0;

    std::optional<std::uint64_t> find(const ItemCache& file, std::string_view name) const;
    // Calls `fn(name, inode)` for the children from index `from` on, in
    // order, until it returns false.
    void for_each(const ItemCache& file, std::size_t from,
                  const std::function<bool(std::string_view, std::uint64_t)>& fn) const;
    // The directory again in a form that may change.
    Directory open(const ItemCache& file) const;
  };

  // The repository, key and manifest must outlive the backend, as must the
  // matcher of `selection`.
  FuseBackend(RepositoryInterface& repository, KeyBase& key, Manifest& manifest, ItemCache& items,
              MountSettings settings, MountSelection selection);

  // Builds the tree: with `archive`, that archive in the root (Error for
  // the versions view); else for each of `archives` (in that order) a
  // pending directory named after it (mtime: its start time), or, in the
  // versions view, the archive merged into the root at once. An archive
  // that cannot be read completely is logged as an error and what was read
  // of it stays.
  void build_tree(const std::optional<std::string>& archive, const std::vector<ArchiveInfo>& archives);

  // Loads `inode` if it is a pending archive directory (once).
  void ensure_loaded(std::uint64_t inode);

  // The record of `inode` (throws what the item table throws).
  std::shared_ptr<const Item> get_item(std::uint64_t inode);
  // False only when `inode` is known to have no extended attributes
  // without decoding its record (answers exactly what its record would).
  bool may_have_xattrs(std::uint64_t inode) const;
  // Attributes as the mount shows them.
  struct stat attributes(std::uint64_t inode);
  std::uint64_t parent_of(std::uint64_t inode) const;
  bool is_directory(std::uint64_t inode) const { return node_of(inode) != nullptr; }
  // Calls `fn(name, inode)` for the children of the directory `inode` from
  // index `from` on, in insertion order, until it returns false (nothing
  // for an inode that is no directory).
  void for_each_child(std::uint64_t inode, std::size_t from,
                      const std::function<bool(std::string_view, std::uint64_t)>& fn) const;
  // The child `name` of `parent` ("." and ".." included).
  std::optional<std::uint64_t> lookup(std::uint64_t parent, const std::string& name) const;

  const MountSettings& settings() const { return settings_; }
  ItemCache& items() { return items_; }

  // Counters for the statistics signal.
  std::size_t synthetic_inodes() const { return synthetic_count_; }
  std::size_t edges() const { return edges_; }
  std::size_t pending_archives() const { return pending_.size(); }

  // The name with ".%05d" of `version` inserted before its extension (from
  // the last "."; a leading "." does not count).
  static std::string versioned_name(const std::string& name, int version);

 private:
  // What the tree keeps of one directory: its parent (for ".."), and where
  // its children are sealed in the temporary file unless they are in the
  // heap (open_) while the directory may still change.
  struct DirectoryNode {
    std::uint64_t parent = ROOT;
    SealedDirectory sealed;
  };

  // Synthetic numbers below the first item inode are used as they are.
  static bool synthetic(std::uint64_t inode) {
    return inode < ItemCache::INODE_BASE + ItemCache::ID_BYTES || inode >= SYNTHETIC_HIGH;
  }
  // The synthetic inode's number in allocation order (1 for the root).
  static std::uint64_t synthetic_number(std::uint64_t inode) {
    return inode >= SYNTHETIC_HIGH ? inode - SYNTHETIC_HIGH : inode;
  }
  const DirectoryNode* node_of(std::uint64_t inode) const;
  // The heap form of `node`, null when it is sealed.
  const Directory* open_form(const DirectoryNode& node) const;
  DirectoryNode* node_of(std::uint64_t inode) {
    return const_cast<DirectoryNode*>(static_cast<const FuseBackend*>(this)->node_of(inode));
  }
  // Makes `inode` a directory with no children (nothing if it is one).
  DirectoryNode& add_directory(std::uint64_t inode, std::uint64_t parent);
  // The children of `node` in a form that may change (opened again from
  // the temporary file when sealed).
  Directory& writable(DirectoryNode& node);
  std::optional<std::uint64_t> find_child(const DirectoryNode& node, std::string_view name) const;
  // Moves the children of every directory still in the heap into the
  // temporary file.
  void seal_open_directories();

  std::uint64_t allocate_inode();
  std::uint64_t new_directory(std::uint64_t parent, std::shared_ptr<const Item> record);
  std::uint64_t directory_below(std::uint64_t parent, const std::string& name);
  void link(std::uint64_t parent, const std::string& name, std::uint64_t inode);
  std::optional<std::uint64_t> find_path(std::uint64_t base, const std::string& path) const;
  void load_archive(const std::string& name, std::uint64_t prefix);
  void process_item(std::uint64_t prefix, std::uint64_t inode, Item& item, HardlinkMasters& masters);
  void process_leaf(std::uint64_t prefix, const std::string& path, const std::string& name, std::uint64_t parent,
                    std::uint64_t inode, Item& item, HardlinkMasters& masters);
  int file_version(const std::string& path, const Item& item);

  RepositoryInterface& repository_;
  KeyBase& key_;
  Manifest& manifest_;
  ItemCache& items_;
  MountSettings settings_;
  MountSelection selection_;

  std::uint64_t next_synthetic_ = ROOT;
  std::size_t synthetic_count_ = 0;
  std::size_t edges_ = 0;
  // Double-ended queues, not vectors: they grow without copying what they
  // hold (no second copy at the peak) and keep every node in place.
  std::deque<DirectoryNode> directories_;
  // Index into directories_ of each synthetic inode (all are directories),
  // by synthetic number minus 1.
  std::deque<std::uint32_t> synthetic_directories_;
  // The inodes of the items that are directories, sorted (items arrive in
  // increasing inode order), and at the same places their indexes into
  // directories_.
  std::deque<std::uint64_t> item_directory_inodes_;
  std::deque<std::uint32_t> item_directory_nodes_;
  // The children of the directories that may still change, and those
  // directories in the order they were opened.
  std::unordered_map<const DirectoryNode*, Directory> open_;
  std::vector<DirectoryNode*> open_order_;
  // Records held in memory: synthetic directories with a record of their
  // own (the others share default_dir_), directory items that replaced
  // one, slaves that took their master's chunks.
  std::unordered_map<std::uint64_t, std::shared_ptr<const Item>> records_;
  // Link counts of hard-link masters (absent: 1).
  std::unordered_map<std::uint64_t, std::uint32_t> nlinks_;
  LRUCache<std::uint64_t, std::shared_ptr<const Item>> recent_{RECENT_ITEMS};
  std::map<std::uint64_t, std::string> pending_;
  // BLAKE2b-128 of a path -> (version, BLAKE2b-128 of its chunk ids).
  std::unordered_map<std::string, std::pair<int, std::string>> versions_index_;
  // Version given to each path of the archive being loaded.
  std::unordered_map<std::string, int> file_versions_;
  std::shared_ptr<const Item> default_dir_;
};

}  // namespace vorn
