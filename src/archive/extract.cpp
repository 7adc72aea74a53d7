#include "archive/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "archive/archive.h"
#include "archive/archive_reader.h"
#include "archive/backup_io.h"
#include "helpers/process.h"
#include "helpers/progress.h"
#include "helpers/text.h"
#include "logger.h"
#include "platform/acl.h"
#include "platform/flags.h"
#include "platform/identity.h"
#include "platform/xattr.h"

namespace vorn {

namespace {

const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.archive");
  return l;
}

// An owned descriptor.
class FdGuard {
 public:
  explicit FdGuard(int fd = -1) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  FdGuard& operator=(FdGuard&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now, reporting the error of close.
  int close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

 private:
  int fd_;
};

[[noreturn]] void throw_os(const char* op, int err, const std::string& path) {
  throw_backup_error(op, SystemError(err, path));
}

std::string join(const std::vector<std::string>& elements, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < elements.size(); ++i) {
    if (i) out += '/';
    out += elements[i];
  }
  return out;
}

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool all_zero(std::string_view data) {
  return data.empty() || (data[0] == 0 && std::memcmp(data.data(), data.data() + 1, data.size() - 1) == 0);
}

void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        check_signals();
        continue;
      }
      throw_os("write", errno, path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Removes what is at `name` in `parent`: a non-directory is unlinked, an
// empty directory removed; failures are ignored (a non-empty directory stays
// and is reused).
void remove_existing(int parent, const std::string& name) {
  if (::unlinkat(parent, name.c_str(), 0) == 0) return;
  if (errno == EISDIR || errno == EPERM) (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// Extracted data is handed to the disk while the extraction goes on, so
// that it is not all left dirty in memory for one long flush at the end (a
// sync after the extraction, or the kernel's own write-back, would then
// write everything at once): the write-back of every WRITEBACK_STEP bytes
// of a file, and of the rest of every file of WRITEBACK_MIN_FILE bytes or
// more, is started without waiting for it. Small files are left to the
// kernel, which gathers them better. Advisory: failures are ignored.
constexpr std::uint64_t WRITEBACK_STEP = 8u << 20;
constexpr std::uint64_t WRITEBACK_MIN_FILE = 128u << 10;

void start_writeback(int fd, std::uint64_t from, std::uint64_t to) {
  (void)::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE);
}

// Large runs of zeros (the holes of sparse files, when holes are not asked
// for) are not copied into the page cache and written out: the file system
// allocates them as zeroed blocks, which reads back as the zeros written
// would and, like them, takes its place on disk. Smaller runs are written.
constexpr std::size_t ZERO_RANGE_MIN = 64u << 10;

// Puts `size` zero bytes at `fd`'s position `pos` (its end) and moves the
// position past them, as writing them would. False when the file system
// cannot allocate zeroed blocks (nothing changed then); failures such as
// a full disk are the write's.
bool allocate_zeros(int fd, std::uint64_t pos, std::size_t size, const std::string& path) {
  if (::fallocate(fd, FALLOC_FL_ZERO_RANGE, static_cast<off_t>(pos), static_cast<off_t>(size)) != 0) {
    if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return false;
    throw_os("write", errno, path);
  }
  if (::lseek(fd, static_cast<off_t>(size), SEEK_CUR) < 0) throw_os("seek", errno, path);
  return true;
}

struct timespec ns_to_timespec(std::int64_t ns) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

}  // namespace

// ---------------------------------------------------------------------------

std::vector<std::string> local_path_elements(const std::string& path) {
  if (!path.empty() && path[0] == '/') throw Error("Path should be relative and local");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string e = path.substr(start, end - start);
    if (e == "..") throw Error("Path should be relative and local");
    if (!e.empty() && e != ".") out.push_back(std::move(e));
    start = end + 1;
  }
  return out;
}

std::string strip_path_components(const std::string& path, int n) {
  if (n <= 0) return path;
  std::size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    const std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) return "";
    pos = slash + 1;
  }
  return path.substr(pos);
}

std::pair<std::int64_t, std::int64_t> get_item_uid_gid(const Item& item, bool numeric,
                                                        std::optional<std::int64_t> uid_forced,
                                                        std::optional<std::int64_t> gid_forced,
                                                        std::int64_t uid_default, std::int64_t gid_default) {
  std::optional<std::int64_t> uid = uid_forced;
  if (!uid) {
    if (!numeric && item.contains("user")) {
      if (auto u = platform::user2uid(item.user())) uid = static_cast<std::int64_t>(*u);
    }
    if (!uid && item.contains("uid")) uid = item.uid();
  }
  if (!uid || *uid < 0) uid = uid_default;
  std::optional<std::int64_t> gid = gid_forced;
  if (!gid) {
    if (!numeric && item.contains("group")) {
      if (auto g = platform::group2gid(item.group())) gid = static_cast<std::int64_t>(*g);
    }
    if (!gid && item.contains("gid")) gid = item.gid();
  }
  if (!gid || *gid < 0) gid = gid_default;
  return {*uid, *gid};
}

// ---------------------------------------------------------------------------

ArchiveExtractor::ArchiveExtractor(Archive& archive)
    : archive_(archive),
      pipeline_(pipeline_of(archive)),
      destination_(archive.cwd),
      out_(stdout) {
  dest_fd_ = ::open(destination_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dest_fd_ < 0) throw_errno(destination_);
}

ArchiveExtractor::~ArchiveExtractor() {
  invalidate_parent_cache();
  if (dest_fd_ >= 0) ::close(dest_fd_);
}

void ArchiveExtractor::invalidate_parent_cache() { trim_parent_cache(0); }

void ArchiveExtractor::trim_parent_cache(std::size_t levels) {
  if (deep_parent_fd_ >= 0) ::close(deep_parent_fd_);
  deep_parent_fd_ = -1;
  deep_parent_.clear();
  while (cached_dir_fds_.size() > levels) {
    ::close(cached_dir_fds_.back());
    cached_dir_fds_.pop_back();
  }
  cached_dirs_.resize(cached_dir_fds_.size());
}

// Opens directory `elements[i]` in `at` (the directory of the elements
// before it), never following a symbolic link; with `create`, makes it when
// it is missing. Returns an owned descriptor.
int ArchiveExtractor::open_dir_step(int at, const std::vector<std::string>& elements, std::size_t i,
                                    bool create) const {
  const std::string& e = elements[i];
  int next = ::openat(at, e.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (next < 0 && errno == ENOENT && create) {
    if (::mkdirat(at, e.c_str(), 0777) != 0 && errno != EEXIST) throw_os("mkdir", errno, join(elements, i + 1));
    next = ::openat(at, e.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (next < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      throw ExtractItemError("refusing to extract below \"" + join(elements, i + 1) +
                             "\": it is a symbolic link or not a directory");
    }
    throw_os("open", errno, join(elements, i + 1));
  }
  return next;
}

// Opens the directory made of the first `count` elements below the
// destination, never following a symbolic link; with `create`, missing
// directories are made. The walk starts at `from`, the open directory of
// the first `first` elements (by default the destination itself). Returns
// an owned descriptor.
int ArchiveExtractor::walk_dirs(const std::vector<std::string>& elements, std::size_t count, bool create,
                                std::size_t first, int from) const {
  FdGuard cur(::fcntl(first == 0 ? dest_fd_ : from, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) throw_os("open", errno, first == 0 ? destination_ : join(elements, first));
  for (std::size_t i = first; i < count; ++i) cur = FdGuard(open_dir_step(cur.get(), elements, i, create));
  return cur.release();
}

int ArchiveExtractor::parent_fd(const std::vector<std::string>& elements) {
  const std::size_t depth = elements.size() - 1;
  // Keep the levels this parent shares with the last one.
  std::size_t common = 0;
  const std::size_t cached = cached_dirs_.size();
  while (common < cached && common < depth && cached_dirs_[common] == elements[common]) ++common;
  if (common < cached || depth <= cached) trim_parent_cache(common);
  // Open the levels below, caching the first MAX_CACHED_DIRS of them.
  while (cached_dirs_.size() < std::min(depth, MAX_CACHED_DIRS)) {
    const std::size_t i = cached_dirs_.size();
    const int at = i == 0 ? dest_fd_ : cached_dir_fds_.back();
    const int fd = open_dir_step(at, elements, i, true);
    cached_dir_fds_.push_back(fd);
    cached_dirs_.push_back(elements[i]);
  }
  if (depth <= MAX_CACHED_DIRS) return depth == 0 ? dest_fd_ : cached_dir_fds_.back();
  // A deeper parent is walked from the last cached level; only the parent
  // itself is kept.
  const std::vector<std::string> parent(elements.begin(), elements.end() - 1);
  if (deep_parent_fd_ >= 0 && deep_parent_ == parent) return deep_parent_fd_;
  if (deep_parent_fd_ >= 0) ::close(deep_parent_fd_);
  deep_parent_fd_ = -1;
  deep_parent_.clear();
  deep_parent_fd_ = walk_dirs(elements, depth, true, MAX_CACHED_DIRS, cached_dir_fds_.back());
  deep_parent_ = parent;
  return deep_parent_fd_;
}

void ArchiveExtractor::extract_data_only(Item& item, const ItemOptions& o) {
  // Pointers, not copies: the list of a large file is large.
  const ChunkList* chunks = nullptr;
  if (item.contains("chunks")) {
    chunks = &item.chunks();
  } else if (o.hardlink_masters && item.contains("source") && item.contains("mode") && hardlinkable(item.mode())) {
    // The read-ahead announced an unselected master's content for the
    // first selected slave: read it here so that nothing is left waiting.
    const std::string source = item.source();
    const auto it = o.hardlink_masters->find(source);
    if (it != o.hardlink_masters->end() && it->second.chunks && !consumed_masters_.contains(source)) {
      consumed_masters_.insert(source);
      chunks = &*it->second.chunks;
    }
  }
  if (chunks) {
    std::uint64_t total = 0;
    const std::string shown = remove_surrogates(item.path());
    auto stream = pipeline_.fetch_many(*chunks, true);
    while (std::optional<std::string> data = stream->next()) {
      if (o.pi) o.pi->show(std::nullopt, static_cast<std::int64_t>(data->size()), std::vector<std::string>{shown});
      if (o.to_stdout && !data->empty() && std::fwrite(data->data(), 1, data->size(), out_) != data->size()) {
        throw_errno("<stdout>");
      }
      total += data->size();
    }
    if (o.to_stdout && std::fflush(out_) != 0) throw_errno("<stdout>");
    if (item.contains("size") && static_cast<std::uint64_t>(item.size()) != total) {
      throw ExtractItemError("Size inconsistency detected: size " + std::to_string(item.size()) + ", chunks size " +
                             std::to_string(total));
    }
  }
  if (item.contains("chunks_healthy")) {
    throw ExtractItemError("File has damaged (all-zero) chunks. Try running vorn check --repair.");
  }
}

bool ArchiveExtractor::try_hardlink(Item& item, const ItemOptions& o, int parent, const std::string& name) {
  if (!item.contains("source")) return false;
  const std::string source = item.source();
  std::vector<std::string> src = local_path_elements(source);
  const std::size_t strip = static_cast<std::size_t>(std::max(0, o.stripped_components));
  src.erase(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(std::min(strip, src.size())));
  HardlinkMaster entry{std::nullopt, join(src, src.size())};
  if (o.hardlink_masters) {
    const auto it = o.hardlink_masters->find(source);
    if (it != o.hardlink_masters->end()) entry = it->second;
  }
  if (entry.path && has_link) {
    const std::vector<std::string> target = local_path_elements(*entry.path);
    if (target.empty()) throw ExtractItemError("hard-link master \"" + source + "\" was not extracted");
    FdGuard src_parent(walk_dirs(target, target.size() - 1, false));
    if (::linkat(src_parent.get(), target.back().c_str(), parent, name.c_str(), 0) != 0) {
      throw_os("link", errno, *entry.path);
    }
    return true;
  }
  if (entry.chunks) {
    item.set_chunks(*entry.chunks);
    // The read-ahead announced the master's content once, for the first
    // slave that needs it; a later slave (after the first one failed)
    // fetches it without read-ahead.
    content_preloaded_ = consumed_masters_.insert(source).second;
  }
  return false;
}

void ArchiveExtractor::remember_written(const Item& item, const ItemOptions& o, const std::string& rel_path) {
  if (!o.hardlink_masters || o.hardlink_masters->empty() || !has_link) return;
  const std::string key = item.contains("source") ? item.source() : o.original_path.value_or(item.path());
  (*o.hardlink_masters)[key] = HardlinkMaster{std::nullopt, rel_path};
}

std::uint64_t ArchiveExtractor::write_content(int fd, const Item& item, const ItemOptions& o) {
  std::uint64_t pos = 0;
  if (!item.contains("chunks")) return pos;
  const std::string path = item.path();
  const std::string shown = remove_surrogates(path);
  auto stream = pipeline_.fetch_many(item.chunks(), content_preloaded_);
  std::uint64_t flushed = 0;
  try {
    while (std::optional<std::string> data = stream->next()) {
      check_signals();
      if (o.pi) o.pi->show(std::nullopt, static_cast<std::int64_t>(data->size()), std::vector<std::string>{shown});
      if (o.sparse && all_zero(*data)) {
        if (::lseek(fd, static_cast<off_t>(data->size()), SEEK_CUR) < 0) throw_os("seek", errno, path);
      } else if (!o.sparse && zero_range_works_ && data->size() >= ZERO_RANGE_MIN && all_zero(*data)) {
        zero_range_works_ = allocate_zeros(fd, pos, data->size(), path);
        if (!zero_range_works_) write_all(fd, *data, path);
      } else {
        write_all(fd, *data, path);
      }
      pos += data->size();
      if (pos - flushed >= WRITEBACK_STEP) {
        start_writeback(fd, flushed, pos);
        flushed = pos;
      }
    }
    if (pos >= WRITEBACK_MIN_FILE && pos > flushed) start_writeback(fd, flushed, pos);
  } catch (const BackupError&) {
    // The rest was announced ahead: take it off the wire before giving up
    // on this file, or it would pile up in the client.
    drain(*stream);
    throw;
  }
  return pos;
}

void ArchiveExtractor::drain(ChunkDataStream& stream) {
  try {
    while (stream.next()) {
    }
  } catch (const std::exception& e) {
    logger().debug("discarding announced chunks: %s", e.what());
  }
}

void ArchiveExtractor::discard_announced(const Item& item, const HardlinkMasters* masters) {
  if (!content_preloaded_) return;
  const ChunkList* chunks = nullptr;
  if (item.contains("chunks")) {
    chunks = &item.chunks();
  } else if (masters && item.contains("source")) {
    // A slave that would have taken its unselected master's content.
    const std::string source = item.source();
    const auto it = masters->find(source);
    if (it == masters->end() || !it->second.chunks || it->second.path) return;
    if (!consumed_masters_.insert(source).second) return;
    chunks = &*it->second.chunks;
  }
  if (!chunks) return;
  auto stream = pipeline_.fetch_many(*chunks, true);
  drain(*stream);
}

void ArchiveExtractor::extract_item(Item& item, const ItemOptions& o) {
  if (o.dry_run || o.to_stdout) {
    extract_data_only(item, o);
    return;
  }
  content_preloaded_ = true;
  const std::string original = o.original_path.value_or(item.path());
  const std::vector<std::string> elements = local_path_elements(item.path());
  const std::int64_t mode = item.get_mode(0);
  const auto m = static_cast<mode_t>(mode);
  if (elements.empty()) {
    // The item stands for the destination directory itself.
    if (!S_ISDIR(m)) throw ExtractItemError("refusing to replace the destination directory");
    if (o.restore_attrs) restore_directory_attrs(item);
    return;
  }
  int parent = -1;
  try {
    parent = parent_fd(elements);
  } catch (const BackupError&) {
    if (S_ISREG(m)) discard_announced(item, o.hardlink_masters);
    throw;
  }
  const std::string& name = elements.back();
  const std::string rel_path = join(elements, elements.size());

  // Whatever is at `name` is replaced. The cached parent is the parent of
  // `name`, so removing `name` cannot leave it stale. A plain file (the
  // common case, usually into an empty directory) is created first and
  // only an existing object removed, which saves a call per file.
  const int pfd = parent;
  const bool plain_file = S_ISREG(m) && !item.contains("source");
  if (!plain_file) remove_existing(parent, name);

  if (S_ISREG(m)) {
    if (try_hardlink(item, o, pfd, name)) return;
    constexpr int create_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int created = ::openat(pfd, name.c_str(), create_flags, 0600);
    if (created < 0 && errno == EEXIST && plain_file) {
      remove_existing(pfd, name);
      created = ::openat(pfd, name.c_str(), create_flags, 0600);
    }
    FdGuard fd(created);
    if (fd.get() < 0) {
      const int err = errno;
      discard_announced(item, nullptr);
      throw_os("open", err, rel_path);
    }
    std::uint64_t written = 0;
    {
      PublishedItem published(CurrentItem{CurrentItem::Kind::Extract, original, fd.get(), std::nullopt});
      written = write_content(fd.get(), item, o);
      // Only a sparse write can end in a hole (a seek without a write);
      // otherwise the new file already has exactly the bytes written.
      if (o.sparse && ::ftruncate(fd.get(), static_cast<off_t>(written)) != 0) throw_os("truncate", errno, rel_path);
      if (o.restore_attrs) restore_attrs(pfd, name, item, false, fd.get());
    }
    if (fd.close() != 0) throw_os("close", errno, rel_path);
    remember_written(item, o, rel_path);
    if (item.contains("size") && static_cast<std::uint64_t>(item.size()) != written) {
      throw ExtractItemError("Size inconsistency detected: size " + std::to_string(item.size()) +
                             ", chunks size " + std::to_string(written));
    }
    if (item.contains("chunks_healthy")) {
      throw ExtractItemError("File has damaged (all-zero) chunks. Try running vorn check --repair.");
    }
    return;
  }
  if (S_ISDIR(m)) {
    if (::mkdirat(pfd, name.c_str(), 0777) != 0 && errno != EEXIST) throw_os("mkdir", errno, rel_path);
    FdGuard dir(::openat(pfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        throw ExtractItemError("refusing to use \"" + rel_path + "\": it is a symbolic link or not a directory");
      }
      throw_os("open", errno, rel_path);
    }
    if (o.restore_attrs) restore_attrs(pfd, name, item, false, dir.get());
    return;
  }
  if (S_ISLNK(m)) {
    const std::string target = item.source();
    if (::symlinkat(target.c_str(), pfd, name.c_str()) != 0) throw_os("symlink", errno, rel_path);
    if (o.restore_attrs) restore_attrs(pfd, name, item, true, -1);
    return;
  }
  if (S_ISFIFO(m)) {
    if (try_hardlink(item, o, pfd, name)) return;
    if (::mkfifoat(pfd, name.c_str(), m & 07777) != 0) throw_os("mkfifo", errno, rel_path);
    if (o.restore_attrs) restore_attrs(pfd, name, item, false, -1);
    remember_written(item, o, rel_path);
    return;
  }
  if (S_ISBLK(m) || S_ISCHR(m)) {
    if (try_hardlink(item, o, pfd, name)) return;
    if (::mknodat(pfd, name.c_str(), m, static_cast<dev_t>(item.get_rdev(0))) != 0) {
      throw_os("mknod", errno, rel_path);
    }
    if (o.restore_attrs) restore_attrs(pfd, name, item, false, -1);
    remember_written(item, o, rel_path);
    return;
  }
  throw Error("Unknown archive item type " + std::to_string(mode));
}

void ArchiveExtractor::restore_directory_attrs(const Item& item) {
  const std::vector<std::string> elements = local_path_elements(item.path());
  if (elements.empty()) {
    FdGuard dir(::fcntl(dest_fd_, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0) throw_os("open", errno, destination_);
    restore_attrs(-1, "", item, false, dir.get());
    return;
  }
  const int pfd = parent_fd(elements);
  const std::string& name = elements.back();
  const std::string rel_path = join(elements, elements.size());
  int fd = ::openat(pfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(pfd, name.c_str(), 0777) != 0 && errno != EEXIST) throw_os("mkdir", errno, rel_path);
    fd = ::openat(pfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      throw ExtractItemError("refusing to set the attributes of \"" + rel_path +
                             "\": it is no longer a directory");
    }
    throw_os("open", errno, rel_path);
  }
  FdGuard dir(fd);
  restore_attrs(pfd, name, item, false, dir.get());
}

// Owner, mode, ACLs, extended attributes, times, flags, in this order.
// `fd` >= 0: the object's own descriptor (regular files, directories);
// otherwise the object is `name` in `parent` (symbolic links, FIFOs,
// devices) and is never followed.
void ArchiveExtractor::restore_attrs(int parent, const std::string& name, const Item& item, bool symlink, int fd) {
  const ArchiveOptions& opts = archive_.options();
  const bool by_fd = fd >= 0;
  const std::string at_path = by_fd ? proc_fd_path(fd) : proc_fd_path(parent) + "/" + name;

  // 1. Owner; unprivileged users keep ownership (failures ignored).
  const auto [uid, gid] = get_item_uid_gid(item, opts.numeric_ids);
  if (by_fd) {
    (void)::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  } else {
    (void)::fchownat(parent, name.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_SYMLINK_NOFOLLOW);
  }

  // 2. Mode (Linux cannot set the mode of a symbolic link).
  if (!symlink && item.contains("mode")) {
    const auto mode = static_cast<mode_t>(item.mode() & 07777);
    const int rc = by_fd ? ::fchmod(fd, mode) : ::fchmodat(parent, name.c_str(), mode, 0);
    if (rc != 0) throw_os("attrs", errno, item.path());
  }

  // 3. ACLs (symbolic links have none).
  if (!opts.noacls && !symlink) {
    platform::AclFields acls;
    for (const char* key : {platform::ACL_ACCESS_KEY, platform::ACL_DEFAULT_KEY, platform::ACL_EXTENDED_KEY,
                            platform::ACL_NFS4_KEY}) {
      if (item.contains(key)) acls[key] = item.get_value(key).as_bytes();
    }
    if (!acls.empty()) {
      try {
        platform::acl_set(at_path, acls, opts.numeric_ids, fd);
      } catch (const SystemError& e) {
        if (e.errnum() != ENOTSUP) throw_backup_error("attrs", e);
      }
    }
  }

  // 4. Extended attributes; failures are logged by set_all and make the
  // run's result a warning.
  if (!opts.noxattrs) {
    platform::XattrMap xattrs;
    for (const auto& [k, v] : item.get_xattrs({})) xattrs[k] = v;
    if (!xattrs.empty()) {
      const bool problem = by_fd ? platform::set_all(platform::FileRef::from_fd(fd), xattrs, false)
                                 : platform::set_all(platform::FileRef(at_path), xattrs, false);
      if (problem) set_ec(EXIT_WARNING);
    }
  }

  // 5. Times, with nanoseconds, never following a link; failures ignored.
  if (item.contains("mtime")) {
    const std::int64_t mtime = item.mtime();
    const std::int64_t atime = item.get_atime(mtime);
    auto set_times = [&](std::int64_t a, std::int64_t mt) {
      const struct timespec ts[2] = {ns_to_timespec(a), ns_to_timespec(mt)};
      if (by_fd) {
        (void)::futimens(fd, ts);
      } else {
        (void)::utimensat(parent, name.c_str(), ts, AT_SYMLINK_NOFOLLOW);
      }
    };
    if (item.contains("birthtime")) set_times(atime, item.birthtime());
    set_times(atime, mtime);
  }

  // 6. Flags last, so that an immutable flag cannot block the other
  // changes. Only files and directories carry them here.
  if (!opts.noflags && item.contains("bsdflags") && by_fd) {
    try {
      platform::set_flags(at_path, static_cast<std::uint64_t>(item.bsdflags()), fd);
    } catch (const SystemError& e) {
      logger().debug("%s: setting flags failed: %s", item.path(), e.what());
    }
  }
}

}  // namespace vorn
