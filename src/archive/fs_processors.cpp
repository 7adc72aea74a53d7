#include "archive/fs_processors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <vector>

#include "archive/backup_io.h"
#include "archive/chunk_read_ahead.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/process.h"
#include "platform/fsio.h"
#include "platform/identity.h"

namespace vorn {

namespace {

std::string current_directory() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // ERANGE only means that the buffer is too small, so it is doubled and the call repeated;
    // other errors are thrown.
    if (errno != ERANGE) throw_errno();
    buf.resize(buf.size() * 2);
  }
}

// The target of a symbolic link, relative to `dir_fd` (or AT_FDCWD).
// Throws SystemError.
std::string read_link(int dir_fd, const std::string& name) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, name.c_str(), buf.data(), buf.size());
    if (n < 0) throw_errno(name);
    // readlinkat neither terminates the text nor reports truncation, so only a result shorter than
    // the buffer is known to be whole. A target of exactly 256 bytes is therefore read again with
    // 512.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    // The target may have been cut: ask again with more room.
    buf.resize(buf.size() * 2);
  }
}

struct stat fstat_fd(int fd) { return platform::current_fs().fstat(fd); }

}  // namespace

// The working directory is taken once here, so a later change of directory does not alter the
// paths used as cache keys. The chunker is seeded from the low 32 bits of the key's chunk seed;
// cut points, and with them deduplication between runs, depend on that seed and the chunker
// parameters.
FilesystemObjectProcessors::FilesystemObjectProcessors(MetadataCollector metadata_collector, CacheBase& cache,
                                                       KeyBase& key, AddItem add_item,
                                                       ChunksProcessor& chunks_processor,
                                                       const ChunkerParams& chunker_params, bool show_progress,
                                                       bool sparse, StatusPrinter print_file_status,
                                                       bool output_json, bool iec)
    : metadata_collector(metadata_collector),
      cache(cache),
      key(key),
      add_item(std::move(add_item)),
      chunks_processor(chunks_processor),
      show_progress(show_progress),
      print_file_status(std::move(print_file_status)),
      stats(output_json, iec),
      cwd(current_directory()),
      chunker(get_chunker(chunker_params, static_cast<std::uint32_t>(key.chunk_seed()), sparse)) {}

std::string FilesystemObjectProcessors::hashed_path(const std::string& path) const { return path_join(cwd, path); }

void FilesystemObjectProcessors::print_status(const std::string& status, const std::string& path) const {
  // The printer may be empty, in which case statuses are silently dropped.
  if (print_file_status) print_file_status(status, path);
}

// Common start of the stat-based methods: computes the stored path, takes over the initial status
// and decides the hard-link role. It only reads the hard-link map; a new master is entered by
// finish_item. An empty result means that the caller must store nothing.
std::optional<FilesystemObjectProcessors::Created> FilesystemObjectProcessors::create_helper(
    const std::string& path, const struct stat& st, std::optional<std::string> status, bool link_candidate,
    const std::optional<std::string>& strip_prefix) {
  std::string stored = path;
  if (strip_prefix) {
    // Still on a directory level that is to be stripped: no item for it.
    if (strip_prefix->starts_with(path + "/")) return std::nullopt;
    // With the prefix "a/b/", the paths "a" and "a/b" yield no item, "a/b/c" is stored as "c", and
    // a path outside the prefix keeps its full name.
    if (stored.starts_with(*strip_prefix)) stored.erase(0, strip_prefix->size());
  }
  Created created;
  created.item.set_path(make_path_safe(stored));
  created.status = std::move(status);
  // Inode numbers are unique only within one device, so both numbers form the map key.
  created.identity = {st.st_ino, st.st_dev};
  created.hardlinked = link_candidate && hardlinkable(st.st_mode) && st.st_nlink > 1;
  if (created.hardlinked) {
    // The first name met for an inode becomes the master and carries the content. If x and y share
    // an inode and x was added first, y gets x's stored path as its source and the status "h".
    auto found = hard_links.find(created.identity);
    if (found != hard_links.end()) {
      created.item.set_source(found->second);
      created.status = "h";
    } else {
      created.hardlink_master = true;
    }
  }
  return created;
}

// Last step for each item made by create_helper; the item must be complete, as it goes to the
// archive here. The map receives the stored path, stripped and made safe, so that a later link's
// source names an item as the archive knows it.
void FilesystemObjectProcessors::finish_item(Created& created) {
  add_item(created.item, true, &stats);
  // Only an item that made it into the archive may be referred to.
  if (created.hardlink_master) hard_links[created.identity] = created.item.path();
}

// For a directory the caller already holds open: the given stat result and descriptor are used as
// they are, without a second check. Directories are not link candidates, because their link count
// commonly exceeds one without there being hard links.
std::optional<std::string> FilesystemObjectProcessors::process_dir_with_fd(
    const std::string& path, int fd, const struct stat& st, const std::optional<std::string>& strip_prefix) {
  auto created = create_helper(path, st, "d", false, strip_prefix);
  if (!created) return "x";
  metadata_collector.stat_attrs(created->item, st, path, fd);
  finish_item(*created);
  return created->status;
}

std::optional<std::string> FilesystemObjectProcessors::process_dir(const std::string& path, int parent_fd,
                                                                   const std::string& name, const struct stat& st,
                                                                   const std::optional<std::string>& strip_prefix) {
  auto created = create_helper(path, st, "d", false, strip_prefix);
  if (!created) return "x";
  OsOpen dir(flags_dir, path, parent_fd, name, true, "dir_open");
  const struct stat current = backup_io("fstat", [&] { return fstat_fd(dir.fd()); });
  // The caller's stat result was taken by name before the open, so the name may have come to mean
  // another object since. The result is checked against the opened object, and the attributes are
  // then taken from the latter.
  stat_update_check(st, current);
  metadata_collector.stat_attrs(created->item, current, path, dir.fd());
  finish_item(*created);
  return created->status;
}

std::optional<std::string> FilesystemObjectProcessors::process_fifo(const std::string& path, int parent_fd,
                                                                    const std::string& name, const struct stat& st,
                                                                    const std::optional<std::string>& strip_prefix) {
  auto created = create_helper(path, st, "f", true, strip_prefix);
  if (!created) return "x";
  // Non-blocking: opening a FIFO for reading would otherwise wait for a
  // writer. Nothing is read from it.
  OsOpen fifo(flags_normal, path, parent_fd, name, true);
  const struct stat current = backup_io("fstat", [&] { return fstat_fd(fifo.fd()); });
  stat_update_check(st, current);
  // Three cases: an object with a single link is marked false, the first name of several true, and
  // later names get no mark because they already carry a source.
  if (!created->hardlinked || created->hardlink_master) created->item.set_hardlink_master(created->hardlinked);
  metadata_collector.stat_attrs(created->item, current, path, fifo.fd());
  finish_item(*created);
  return created->status;
}

std::optional<std::string> FilesystemObjectProcessors::process_dev(const std::string& path, int parent_fd,
                                                                   const std::string& name, const struct stat& st,
                                                                   char dev_type,
                                                                   const std::optional<std::string>& strip_prefix) {
  // The type letter doubles as the status, so anything else is a caller's mistake and is rejected
  // before an item is made.
  if (dev_type != 'c' && dev_type != 'b') throw std::invalid_argument("device type must be 'c' or 'b'");
  auto created = create_helper(path, st, std::string(1, dev_type), true, strip_prefix);
  if (!created) return "x";
  // The node is examined by name and not opened, since opening a device can block or act on the
  // hardware. No descriptor is therefore passed to the metadata collector below.
  const struct stat current = backup_io("stat", [&] { return os_stat(path, parent_fd, name, false); });
  stat_update_check(st, current);
  created->item.set_rdev(static_cast<std::int64_t>(current.st_rdev));
  if (!created->hardlinked || created->hardlink_master) created->item.set_hardlink_master(created->hardlinked);
  metadata_collector.stat_attrs(created->item, current, path);
  finish_item(*created);
  return created->status;
}

std::optional<std::string> FilesystemObjectProcessors::process_symlink(const std::string& path, int parent_fd,
                                                                       const std::string& name, const struct stat& st,
                                                                       const std::optional<std::string>& strip_prefix) {
  auto created = create_helper(path, st, "s", false, strip_prefix);
  if (!created) return "x";
  // The name is resolved against the parent only when both a descriptor and a name are given;
  // otherwise the path is resolved from the working directory.
  const bool relative = parent_fd >= 0 && !name.empty();
  const std::string target =
      backup_io("readlink", [&] { return read_link(relative ? parent_fd : AT_FDCWD, relative ? name : path); });
  // The source field holds the link target here, while for a hard link it holds the master's path.
  // Symbolic links are not link candidates, so the two uses cannot meet in one item.
  created->item.set_source(target);
  metadata_collector.stat_attrs(created->item, st, path);
  finish_item(*created);
  return created->status;
}

// Stores a stream as a regular file. With no file behind it, owner, mode and times come from the
// arguments and the clock. The status is printed at the start, so nothing is returned for the
// caller to print.
std::optional<std::string> FilesystemObjectProcessors::process_pipe(const std::string& path, CacheBase& cache,
                                                                    InputStream& stream, mode_t mode,
                                                                    const std::optional<std::string>& user,
                                                                    const std::optional<std::string>& group) {
  print_status("i", path);
  // Both names are resolved before the stream is read, so an unknown user or group fails without
  // storing any chunk.
  const auto uid = platform::user2uid(user);
  if (!uid) throw Error("no such user: " + user.value_or("None"));
  const auto gid = platform::group2gid(group);
  if (!gid) throw Error("no such group: " + group.value_or("None"));
  // Whole seconds scaled to nanoseconds; all three timestamps get this same value.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr)) * 1000000000LL;
  Item item;
  item.set_path(path);
  // Only permission, set-id and sticky bits are taken from the argument: 0660 becomes 0100660.
  item.set_mode(static_cast<std::int64_t>(S_IFREG | (mode & 07777)));
  item.set_uid(static_cast<std::int64_t>(*uid));
  item.set_user(user);
  item.set_gid(static_cast<std::int64_t>(*gid));
  item.set_group(group);
  item.set_mtime(now);
  item.set_atime(now);
  item.set_ctime(now);
  chunks_processor.process_file_chunks(item, cache, stats, show_progress, backup_io_iter(chunker->chunkify(stream)));
  item.get_size({}, /*memorize=*/true);
  stats.nfiles += 1;
  item.set_hardlink_master(false);
  add_item(item, true, &stats);
  return std::nullopt;
}

std::optional<std::string> FilesystemObjectProcessors::process_file(const std::string& path, int parent_fd,
                                                                    const std::string& name, const struct stat& st,
                                                                    CacheBase& cache, int flags,
                                                                    const std::optional<std::string>& strip_prefix) {
  auto created = create_helper(path, st, std::nullopt, true, strip_prefix);
  if (!created) return "x";
  Item& item = created->item;
  PublishedItem published(CurrentItem{CurrentItem::Kind::Backup, path, -1, st.st_size});

  OsOpen file(flags, path, parent_fd, name, true);
  const int fd = file.fd();
  published.set_fd(fd);
  const struct stat current = backup_io("fstat", [&] { return fstat_fd(fd); });
  stat_update_check(st, current);
  metadata_collector.stat_simple_attrs(item, current, path, fd);
  const bool special = is_special(current.st_mode);
  if (special) {
    // Read as data, stored as a regular file (extraction and the mounted
    // view then treat it as one). Done before any part file is written, so
    // that parts carry the same mode.
    item.set_mode(static_cast<std::int64_t>(S_IFREG | (current.st_mode & 07777)));
  }
  // The extended metadata is read before any chunk is referenced: a
  // failure here then leaves no references behind that no item holds.
  metadata_collector.stat_ext_attrs(item, current, path, fd);
  if (!created->hardlinked || created->hardlink_master) {
    std::string key_path;
    PathHasher path_hash;
    FileLookup lookup;
    // The lookup and the memorizing of a new file ask for the hash of the
    // same path: it is computed once.
    std::optional<std::string> path_id;
    if (!special) {
      key_path = hashed_path(path);
      path_hash = [this, &path_id, &key_path](std::string_view p) {
        if (p != key_path) return key.id_hash(p);
        if (!path_id) path_id = key.id_hash(p);
        return *path_id;
      };
      lookup = cache.file_known_and_unchanged(key_path, path_hash, current);
    }
    std::string status;
    std::optional<ChunkList> chunks;
    if (lookup.chunk_ids) {
      bool all_present = true;
      for (const std::string& id : *lookup.chunk_ids) {
        if (cache.seen_chunk(id) == 0) {
          all_present = false;
          break;
        }
      }
      if (all_present) {
        chunks.emplace();
        chunks->reserve(lookup.chunk_ids->size());
        for (const std::string& id : *lookup.chunk_ids) chunks->push_back(cache.chunk_incref(id, stats));
        status = "U";
      } else {
        // The cache says unchanged, but a chunk went missing: read it again.
        status = "M";
      }
    } else {
      status = lookup.known ? "M" : "A";
    }
    print_status(status, path);
    created->status.reset();  // printed
    item.set_hardlink_master(created->hardlinked);
    if (chunks) {
      item.set_chunks(*chunks);
    } else {
      // Large regular files are read, cut and hashed on a helper thread
      // while this one stores their chunks (FIFOs and devices may block).
      // Only reading the file is guarded (inside the chunk source): a
      // failure to store a chunk (a full repository disk, a failed
      // checkpoint) is not a problem of this file and must end the backup
      // as itself.
      const bool ahead = S_ISREG(current.st_mode) && current.st_size >= READ_AHEAD_MIN_SIZE;
      const KeyBase& chunk_key = chunks_processor.key;
      chunks_processor.process_file_chunks(
          item, cache, stats, show_progress,
          ahead ? backup_io_iter_ahead(chunker->chunkify(fd),
                                       [&chunk_key](std::string_view d) { return chunk_key.id_hash(d); })
                : backup_io_iter(chunker->chunkify(fd)));
      const struct stat after = backup_io("fstat2", [&] { return fstat_fd(fd); });
      // FIFOs change as they are fed and devices keep their ctime: only a
      // regular file tells by its ctime that it changed while being read.
      const bool changed = !special && timespec_ns(current.st_ctim) != timespec_ns(after.st_ctim);
      if (changed) created->status = "C";
      // Never remembered: special files (their contents change without
      // their status) and files that changed while read (possibly
      // inconsistent; the next run must read them again).
      if (!special && !changed) {
        cache.memorize_file(key_path, path_hash, current, item.chunks());
      }
    }
    stats.nfiles += 1;
  }
  item.get_size({}, /*memorize=*/true);
  finish_item(*created);
  return created->status;
}

}  // namespace vorn
