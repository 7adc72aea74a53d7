/*
 * Converts tar members into archive items, one call per member. process_member rejects paths that
 * extraction would refuse, then dispatches by type to a handler, which builds the item with
 * create_item, adds what its type needs and passes it to add_item together with the shared
 * statistics. Only regular files read from the data stream; their bytes go through the one chunker
 * into the chunks processor. A handler returns its status letter for process_member to print,
 * except that the one for regular files prints it itself and returns nothing.
 */
#include "archive/tar_import.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <limits>

#include "archive/backup_io.h"
#include "crypto/key.h"
#include "helpers/fs.h"
#include "helpers/time.h"

namespace vorn {

namespace {

// Stored paths never end in "/" (tar writers mark directories so).
std::string safe_member_path(const std::string& name) {
  std::string path = make_path_safe(name);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // By now "dir/" has become "dir"; a path that is empty or down to a single slash is stored as
  // ".".
  return path.empty() || path == "/" ? std::string(".") : path;
}

// Whether a path still has ".." elements after make_path_safe ("a/../b",
// ".."): extraction refuses such paths and stops, so they are not stored.
bool has_dotdot_element(const std::string& path) {
  std::size_t start = 0;
  // Compares whole elements: in "a/../b" the span from 2 to 4 is ".." and matches, while "a/..b"
  // does not. start may equal the size, which stands for the empty element after a trailing slash.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

std::int64_t member_mtime_ns(const TarMember& m) {
  // Clamped in seconds first, so that the product cannot overflow.
  const std::int64_t seconds = safe_s(m.mtime);
  std::int64_t nsec = m.mtime_nsec;
  // A fraction outside 0 to 999999999 counts as 0, so it cannot shift the seconds; 5 s with 250 ns
  // gives 5000000250.
  if (nsec < 0 || nsec > 999999999) nsec = 0;
  return safe_ns(seconds * 1000000000LL + nsec);
}

}  // namespace

TarfileObjectProcessors::TarfileObjectProcessors(CacheBase& cache, KeyBase& key, AddItem add_item,
                                                 ChunksProcessor& chunks_processor,
                                                 const ChunkerParams& chunker_params, bool show_progress,
                                                 bool output_json, bool iec, StatusPrinter print_file_status)
    : cache(cache),
      key(key),
      add_item(std::move(add_item)),
      chunks_processor(chunks_processor),
      show_progress(show_progress),
      print_file_status(std::move(print_file_status)),
      stats(output_json, iec),
      chunker(get_chunker(chunker_params, key.chunk_seed(), /*sparse=*/false)) {}

void TarfileObjectProcessors::print_status(const std::string& status, const std::string& path) const {
  if (print_file_status) print_file_status(status, path);
}

Item TarfileObjectProcessors::create_item(const TarMember& m, mode_t type) const {
  Item item;
  item.set_path(safe_member_path(m.name));
  // The type bits come from the caller, not from the member's header: S_IFREG with 0644 gives
  // 0100644.
  item.set_mode(static_cast<std::int64_t>(type | (m.mode & 07777)));
  item.set_uid(m.uid);
  item.set_gid(m.gid);
  item.set_user(m.uname.empty() ? std::nullopt : std::optional<std::string>(m.uname));
  item.set_group(m.gname.empty() ? std::nullopt : std::optional<std::string>(m.gname));
  item.set_mtime(member_mtime_ns(m));
  return item;
}

std::optional<std::string> TarfileObjectProcessors::process_file(const TarMember& m, const std::string& status,
                                                                 mode_t type, InputStream& data) {
  Item item = create_item(m, type);
  print_status(status, item.path());
  chunks_processor.process_file_chunks(item, cache, stats, show_progress, backup_io_iter(chunker->chunkify(data)));
  // Needs the chunks stored above, and comes before add_item so that the item is added with its
  // size.
  item.get_size({}, /*memorize=*/true);
  stats.nfiles += 1;
  add_item(item, show_progress, &stats);
  // The status went out before the content was read; returning it here would make process_member
  // print it twice.
  return std::nullopt;
}

std::optional<std::string> TarfileObjectProcessors::process_dir(const TarMember& m, const std::string& status,
                                                                mode_t type) {
  Item item = create_item(m, type);
  add_item(item, show_progress, &stats);
  return status;
}

std::optional<std::string> TarfileObjectProcessors::process_link(const TarMember& m, const std::string& status,
                                                                 mode_t type) {
  Item item = create_item(m, type);
  // A hard link names another member, whose stored path was made safe;
  // a symbolic link's target is data and stays as it is.
  item.set_source(S_ISLNK(type) ? m.linkname : safe_member_path(m.linkname));
  add_item(item, show_progress, &stats);
  return status;
}

std::optional<std::string> TarfileObjectProcessors::process_dev(const TarMember& m, const std::string& status,
                                                                mode_t type) {
  Item item = create_item(m, type);
  // Packs both numbers into one value, which the export splits again with major and minor.
  item.set_rdev(static_cast<std::int64_t>(makedev(m.devmajor, m.devminor)));
  add_item(item, show_progress, &stats);
  return status;
}

std::optional<std::string> TarfileObjectProcessors::process_fifo(const TarMember& m, const std::string& status,
                                                                 mode_t type) {
  Item item = create_item(m, type);
  add_item(item, show_progress, &stats);
  return status;
}

std::string TarfileObjectProcessors::process_member(const TarMember& m, InputStream& data,
                                                    std::optional<std::string>& warning) {
  // Clears what an earlier call may have left, so a warning set on return belongs to this member.
  warning.reset();
  std::optional<std::string> status;
  // Of the link targets only those of hard links are checked, as they name stored paths; a
  // symbolic link may point to "../x".
  if (has_dotdot_element(safe_member_path(m.name)) ||
      (m.type == TarMember::Type::HardLink && has_dotdot_element(safe_member_path(m.linkname)))) {
    warning = m.name + ": path with \"..\" elements, skipped";
    print_status("E", safe_member_path(m.name));
    return "E";
  }
  switch (m.type) {
    case TarMember::Type::Regular: status = process_file(m, "A", S_IFREG, data); break;
    case TarMember::Type::Directory: status = process_dir(m, "d", S_IFDIR); break;
    case TarMember::Type::Symlink: status = process_link(m, "s", S_IFLNK); break;
    // S_IFREG is what makes process_link treat the target as a member path rather than as link
    // text.
    case TarMember::Type::HardLink: status = process_link(m, "h", S_IFREG); break;
    case TarMember::Type::BlockDevice: status = process_dev(m, "b", S_IFBLK); break;
    case TarMember::Type::CharDevice: status = process_dev(m, "c", S_IFCHR); break;
    case TarMember::Type::Fifo: status = process_fifo(m, "f", S_IFIFO); break;
    case TarMember::Type::Other: {
      char bits[32];
      // Octal without a leading 0: type bits 0140000 appear as 140000.
      std::snprintf(bits, sizeof bits, "%o", static_cast<unsigned>(m.type_bits));
      warning = m.name + ": Unsupported tarinfo type " + bits;
      status = "E";
      break;
    }
  }
  if (status) print_status(*status, safe_member_path(m.name));
  // Empty for a regular file that was stored, since process_file returns nothing; the other types
  // give their letter.
  return status.value_or("");
}

}  // namespace vorn
