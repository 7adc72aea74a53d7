// Answers the kernel's requests for a mounted archive tree through libfuse's low-level interface.
// mount() creates the session with the FuseOperations object as its user data; run(), which needs
// that session, then receives and processes requests one after another and destroys the session at
// the end. The callbacks fetch the object from the request, take names, attributes and records
// from its backend, and send the reply. File content goes through read(), which combines
// remembered positions, a cache of decrypted chunks and chunks fetched ahead on helper threads.
// Signal handlers reach the loop through a few globals, which it resets before it starts.
#define FUSE_USE_VERSION 35
#include "fuse/fuse_operations.h"

#include <fuse3/fuse_lowlevel.h>
#include <signal.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

#include "crypto/key.h"
#include "helpers/errors.h"
#include "logger.h"
#include "platform/cpus.h"
#include "repository/interface.h"

namespace vorn {

namespace {

const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.fuse");
  return l;
}

constexpr const char* DAMAGED_WARNING =
    "File has damaged (all-zero) chunks. Try running vorn check --repair. Mount with allow_damaged_files to read "
    "damaged files.";

// The session the signal handlers end, and what they saw.
struct fuse_session* g_session = nullptr;
volatile std::sig_atomic_t g_end_signal = 0;
volatile std::sig_atomic_t g_statistics = 0;

// The first signal is the one that counts, because run() decides by it whether to unmount: SIGINT
// followed by SIGTERM is still treated as SIGINT. The session pointer is set before the handlers
// are installed and cleared after they are gone.
extern "C" void on_end_signal(int signo) {
  if (g_end_signal == 0) g_end_signal = signo;
  if (g_session) fuse_session_exit(g_session);
}

extern "C" void on_statistics_signal(int) { g_statistics = 1; }

FuseOperations& ops_of(fuse_req_t req) { return *static_cast<FuseOperations*>(fuse_req_userdata(req)); }

// Runs one operation: any failure is logged and answered with EIO.
template <typename Fn>
void guarded(fuse_req_t req, const char* what, Fn&& fn) {
  // A request takes exactly one reply, so `fn` must do whatever can throw before it replies;
  // otherwise the EIO below would be a second answer.
  try {
    fn();
  } catch (const std::exception& e) {
    logger().error("fuse: %s failed: %s", what, e.what());
    fuse_reply_err(req, EIO);
  }
}

fuse_entry_param entry_of(FuseBackend& backend, std::uint64_t inode) {
  fuse_entry_param e{};
  e.ino = inode;
  e.generation = 0;
  e.attr = backend.attributes(inode);
  e.attr_timeout = FuseOperations::TIMEOUT;
  e.entry_timeout = FuseOperations::TIMEOUT;
  return e;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  guarded(req, "lookup", [&] {
    FuseBackend& backend = ops_of(req).backend();
    // Loading comes before the search, since the children of a pending archive directory are not
    // in the tree until then.
    backend.ensure_loaded(parent);
    const auto child = backend.lookup(parent, name);
    if (!child) {
      // A plain ENOENT, unlike an entry with inode 0, does not let the kernel cache that the name
      // is missing.
      fuse_reply_err(req, ENOENT);
      return;
    }
    const fuse_entry_param e = entry_of(backend, *child);
    fuse_reply_entry(req, &e);
  });
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  guarded(req, "getattr", [&] {
    const struct stat st = ops_of(req).backend().attributes(ino);
    fuse_reply_attr(req, &st, FuseOperations::TIMEOUT);
  });
}

// Runs during the handshake with the kernel, before other requests. It records whether this kernel
// accepts ENOSYS from opendir as "go on without it"; on others the same answer would reach the
// program as an error.
void op_init(void* userdata, fuse_conn_info* conn) {
  static_cast<FuseOperations*>(userdata)->set_zero_message_opendir((conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) != 0);
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  guarded(req, "opendir", [&] {
    FuseBackend& backend = ops_of(req).backend();
    backend.ensure_loaded(ino);
    if (!backend.is_directory(ino)) {
      fuse_reply_err(req, ENOTDIR);
      return;
    }
    // Where the kernel can open directories by itself, it is told so: two
    // requests fewer for every directory listed (readdir loads what
    // opendir would have). Directories never change, so the kernel may
    // also keep their listings.
    if (ops_of(req).zero_message_opendir()) {
      fuse_reply_err(req, ENOSYS);
      return;
    }
    fi->fh = ino;
    fuse_reply_open(req, fi);
  });
}

// Lists the directory `ino` from index `off` on: ".", "..", then the
// children in insertion order; each entry's offset is its index plus 1.
// With `plus` every entry carries its full attributes (readdirplus), so the
// kernel needs no lookup of its own for it.
void list_directory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, bool plus) {
  FuseBackend& backend = ops_of(req).backend();
  // Without opendir requests, the first listing is where a pending archive
  // directory is entered.
  backend.ensure_loaded(ino);
  if (!backend.is_directory(ino)) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  // Filled by fuse_add_direntry*; no need to clear it first.
  std::unique_ptr<char[]> buf(new char[size]);
  std::size_t used = 0;
  // Adds one entry; false once the buffer is full.
  std::string name;
  // "." and ".." are directories whose attributes the kernel takes from
  // elsewhere: their entries carry the inode and the type only (and, in a
  // readdirplus reply, node 0: "no attributes given"), so listing decodes
  // no record for them.
  auto add = [&](std::string_view entry_name, std::uint64_t child, std::size_t index, bool dot = false) {
    name.assign(entry_name);
    std::size_t n;
    if (plus) {
      fuse_entry_param e{};
      if (dot) {
        e.attr.st_ino = child;
        e.attr.st_mode = S_IFDIR;
      } else {
        e = entry_of(backend, child);
      }
      n = fuse_add_direntry_plus(req, buf.get() + used, size - used, name.c_str(), &e, static_cast<off_t>(index + 1));
    } else {
      struct stat st {};
      if (dot) {
        st.st_ino = child;
        st.st_mode = S_IFDIR;
      } else {
        st = backend.attributes(child);
      }
      n = fuse_add_direntry(req, buf.get() + used, size - used, name.c_str(), &st, static_cast<off_t>(index + 1));
    }
    // libfuse returns the space the entry needs and writes nothing if that exceeds what is left.
    // `used` then stays as it was, and the kernel asks for this entry again with its next offset.
    if (n > size - used) return false;
    used += n;
    return true;
  };
  // The offset equals the number of entries already delivered. At 0 the listing starts with ".",
  // at 1 with ".."; at 5 both are skipped and it resumes with child 5 - 2 = 3.
  std::size_t index = off < 0 ? 0 : static_cast<std::size_t>(off);
  bool room = true;
  if (index == 0) room = add(".", ino, index++, true);
  if (room && index == 1) room = add("..", backend.parent_of(ino), index++, true);
  if (room && index >= 2)
    backend.for_each_child(ino, index - 2, [&](std::string_view child_name, std::uint64_t child) {
      return add(child_name, child, index++);
    });
  // With nothing left to list `used` is 0, and the empty reply tells the kernel that the directory
  // has ended.
  fuse_reply_buf(req, buf.get(), used);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  guarded(req, "readdir", [&] { list_directory(req, ino, size, off, false); });
}

void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  guarded(req, "readdirplus", [&] { list_directory(req, ino, size, off, true); });
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  guarded(req, "open", [&] {
    FuseBackend& backend = ops_of(req).backend();
    // The record is fetched before the flags are looked at, so an item whose record cannot be read
    // fails here with EIO, whatever the access mode.
    const auto item = backend.get_item(ino);
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
      fuse_reply_err(req, EROFS);
      return;
    }
    // The mere presence of the key marks the file as damaged; its value is not looked at.
    if (!backend.settings().allow_damaged_files && item->contains("chunks_healthy")) {
      logger().warning("%s", DAMAGED_WARNING);
      fuse_reply_err(req, EIO);
      return;
    }
    // The handle is the inode number, so nothing is allocated per open and nothing has to be
    // released. All opens of one file therefore share the position that read() remembers.
    fi->fh = ino;
    // Archived content never changes: the kernel may keep what it read.
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
  });
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  guarded(req, "read", [&] {
    if (off < 0) {
      fuse_reply_err(req, EINVAL);
      return;
    }
    const std::vector<FuseOperations::Piece> pieces =
        ops_of(req).read(fi->fh, ino, static_cast<std::uint64_t>(off), size);
    if (pieces.size() == 1) {
      // Straight from the decrypted chunk.
      struct fuse_bufvec buf = FUSE_BUFVEC_INIT(pieces[0].size);
      // The cast is needed because the libfuse buffer type has no const form; the reply just reads
      // from it. `pieces` holds a reference to the chunk, so the memory stays valid until the
      // reply has been sent.
      buf.buf[0].mem = const_cast<char*>(pieces[0].chunk->data() + pieces[0].offset);
      fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
      return;
    }
    // Several pieces, from a read that crosses chunk borders, are joined into one reply. No pieces
    // at all give an empty reply, which means end of file.
    std::string data;
    for (const auto& p : pieces) data.append(*p.chunk, p.offset, p.size);
    fuse_reply_buf(req, data.data(), data.size());
  });
}

void op_readlink(fuse_req_t req, fuse_ino_t ino) {
  guarded(req, "readlink", [&] {
    const auto item = ops_of(req).backend().get_item(ino);
    // A source alone does not make a link: the mode must say so as well. EINVAL is what readlink
    // reports for anything else.
    if (!item->contains("source") || !item->contains("mode") || !S_ISLNK(static_cast<mode_t>(item->mode()))) {
      fuse_reply_err(req, EINVAL);
      return;
    }
    const std::string source = item->source();
    fuse_reply_readlink(req, source.c_str());
  });
}

// Answers an xattr request for `value` of which `size` bytes fit.
void reply_xattr(fuse_req_t req, const std::string& value, size_t size) {
  // Size 0 asks for the length alone. For a value of 24 bytes, size 0 is answered with 24, size 10
  // with ERANGE, and size 24 or more with the bytes themselves.
  if (size == 0)
    fuse_reply_xattr(req, value.size());
  else if (size < value.size())
    fuse_reply_err(req, ERANGE);
  else
    fuse_reply_buf(req, value.data(), value.size());
}

void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  guarded(req, "listxattr", [&] {
    FuseBackend& backend = ops_of(req).backend();
    std::string names;
    // Programs listing a tree ask for every file; most have none.
    if (!backend.may_have_xattrs(ino)) {
      reply_xattr(req, names, size);
      return;
    }
    const auto item = backend.get_item(ino);
    if (item->contains("xattrs"))
      for (const auto& [name, value] : item->xattrs()) {
        (void)value;
        // The reply is a sequence of names each ended by a NUL, so a name that contains one would
        // be read as two names.
        if (name.find('\0') != std::string::npos) continue;
        names += name;
        names.push_back('\0');
      }
    reply_xattr(req, names, size);
  });
}

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  guarded(req, "getxattr", [&] {
    FuseBackend& backend = ops_of(req).backend();
    // `ls -l` asks every file for its security label and access ACL.
    if (!backend.may_have_xattrs(ino)) {
      fuse_reply_err(req, ENODATA);
      return;
    }
    const auto item = backend.get_item(ino);
    if (item->contains("xattrs")) {
      const auto xattrs = item->xattrs();
      if (const auto it = xattrs.find(name); it != xattrs.end()) {
        reply_xattr(req, it->second, size);
        return;
      }
    }
    fuse_reply_err(req, ENODATA);
  });
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
  // Block and file counts stay zero, so the mount reports no size and no free space.
  struct statvfs st {};
  st.f_bsize = 512;
  st.f_frsize = 512;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

const fuse_lowlevel_ops& lowlevel_ops() {
  // Operations without an entry here, such as write or mkdir, are answered by libfuse itself with
  // ENOSYS.
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.init = op_init;
    o.lookup = op_lookup;
    o.getattr = op_getattr;
    o.opendir = op_opendir;
    o.readdir = op_readdir;
    o.readdirplus = op_readdirplus;
    o.open = op_open;
    o.read = op_read;
    o.readlink = op_readlink;
    o.listxattr = op_listxattr;
    o.getxattr = op_getxattr;
    o.statfs = op_statfs;
    return o;
  }();
  return ops;
}

// Installs a handler for the duration of the loop, restoring the previous one.
class ScopedSignal {
 public:
  ScopedSignal(int signo, void (*handler)(int)) : signo_(signo) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: the signal interrupts the wait for the next request.
    sa.sa_flags = 0;
    // The previous action is saved for the destructor. Copying is deleted below because a second
    // object would restore it too, possibly while the first is still in use.
    sigaction(signo, &sa, &old_);
  }
  ~ScopedSignal() { sigaction(signo_, &old_, nullptr); }
  ScopedSignal(const ScopedSignal&) = delete;
  ScopedSignal& operator=(const ScopedSignal&) = delete;

 private:
  int signo_;
  struct sigaction old_ {};
};

}  // namespace

// An empty value counts as unset and gives one entry per usable CPU. Otherwise the whole text must
// be a number: "8" gives 8, "0" and "-3" are raised to 1, and "8x" is an error.
std::size_t data_cache_entries() {
  if (const char* v = std::getenv("VORN_MOUNT_DATA_CACHE_ENTRIES"); v && *v) {
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    if (end && *end == '\0') return n < 1 ? 1 : static_cast<std::size_t>(n);
    throw Error(std::string("VORN_MOUNT_DATA_CACHE_ENTRIES must be an integer: ") + v);
  }
  const std::size_t cpus = platform::usable_cpus();
  return cpus < 1 ? 1 : cpus;
}

FuseOperations::FuseOperations(FuseBackend& backend, RepositoryInterface& repository, KeyBase& key,
                               std::function<void()> object_cache_stats)
    : backend_(backend),
      repository_(repository),
      key_(key),
      object_cache_stats_(std::move(object_cache_stats)),
      data_cache_(data_cache_entries()) {}

FuseOperations::~FuseOperations() {
  // A session is still present if run() was not called or was left by an exception, as it destroys
  // the session and clears the pointer when it finishes. In the second case the global may still
  // point to it.
  if (session_) {
    if (g_session == session_) g_session = nullptr;
    fuse_session_destroy(session_);
  }
}

void FuseOperations::mount(const std::string& mountpoint, const std::vector<std::string>& options) {
  std::string joined;
  for (const std::string& o : options) {
    if (!joined.empty()) joined += ",";
    joined += o;
  }
  std::vector<std::string> words = {"vornfs", "-o", joined};
  std::vector<char*> argv;
  // The pointers lead into `words`, which must neither change nor go away until fuse_session_new
  // has parsed the arguments.
  for (std::string& w : words) argv.push_back(w.data());
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  // `this` becomes the user data that the callbacks cast back, so the object must stay at its
  // address while the session exists.
  session_ = fuse_session_new(&args, &lowlevel_ops(), sizeof(fuse_lowlevel_ops), this);
  fuse_opt_free_args(&args);
  if (!session_) throw RTError("FUSE mount failed");
  if (fuse_session_mount(session_, mountpoint.c_str()) != 0) {
    // Clearing the pointer keeps the destructor from destroying the same session a second time.
    fuse_session_destroy(session_);
    session_ = nullptr;
    throw RTError("FUSE mount failed");
  }
  mounted_ = true;
}

void FuseOperations::log_statistics() {
  ItemCache& items = backend_.items();
  logger().debug("fuse: %zu synthetic inodes, %zu edges, %zu pending archives", backend_.synthetic_inodes(),
                 backend_.edges(), backend_.pending_archives());
  logger().debug("fuse: item table: %llu direct and %llu indirect entries, %zu of %zu bytes in use, %llu bytes in "
                 "the temporary file",
                 static_cast<unsigned long long>(items.direct_entries()),
                 static_cast<unsigned long long>(items.indirect_entries()), items.meta_size(), items.meta_capacity(),
                 static_cast<unsigned long long>(items.temp_file_size()));
  logger().debug("fuse: data cache: %zu of %zu entries", data_cache_.size(), data_cache_.capacity());
  if (object_cache_stats_) object_cache_stats_();
}

void FuseOperations::run(bool foreground) {
  if (!session_) throw std::logic_error("FuseOperations::run before mount");
  g_session = session_;
  g_end_signal = 0;
  g_statistics = 0;
  bool failed = false;
  {
    ScopedSignal sigint(SIGINT, on_end_signal);
    ScopedSignal sigterm(SIGTERM, on_end_signal);
    ScopedSignal sighup(SIGHUP, on_end_signal);
    ScopedSignal sigusr1(SIGUSR1, on_statistics_signal);
    ScopedSignal sigpipe(SIGPIPE, SIG_IGN);
    // libfuse allocates the memory of this buffer on the first receive and uses it again for later
    // requests; it belongs to the caller, who frees it once after the loop.
    struct fuse_buf buf {};
    while (!fuse_session_exited(session_)) {
      // Logging is not allowed inside a signal handler, so the handler sets a flag and the work is
      // done here, between two requests.
      if (g_statistics) {
        g_statistics = 0;
        log_statistics();
      }
      const int res = fuse_session_receive_buf(session_, &buf);
      // A signal interrupted the wait. Going round again tests both the session's exit flag and
      // the statistics flag.
      if (res == -EINTR) continue;
      if (res < 0) {
        logger().error("fuse: receiving a request failed: %s", std::strerror(-res));
        failed = true;
        break;
      }
      // Zero means the session has ended, for example because the file system was unmounted from
      // outside; this is not a failure.
      if (res == 0) break;
      fuse_session_process_buf(session_, &buf);
    }
    std::free(buf.mem);
  }
  g_session = nullptr;
  // No helper outlives the loop.
  ahead_.clear();
  const int signo = g_end_signal;
  // A loop that ended without a signal, or by SIGINT in the foreground, unmounts. SIGTERM, SIGHUP,
  // SIGINT in the background and a receive error leave the mount point in place.
  const bool unmount = !failed && (signo == 0 || (signo == SIGINT && foreground));
  if (unmount && mounted_) {
    fuse_session_unmount(session_);
    mounted_ = false;
  }
  // Without unmounting, closing the session leaves the mount point to
  // whoever unmounts it later.
  fuse_session_destroy(session_);
  session_ = nullptr;
}

// Looks in the cache, then among the chunks fetched ahead, and last in the repository. Without
// `keep` the chunk also leaves the cache, while the returned pointer keeps its data alive for the
// caller.
std::shared_ptr<const std::string> FuseOperations::data_chunk(const std::string& id, bool keep) {
  if (auto* cached = data_cache_.find(id)) {
    auto data = *cached;
    if (!keep) data_cache_.erase(id);
    return data;
  }
  std::shared_ptr<const std::string> data;
  if (auto* pending = ahead_.find(id)) {
    // Throws what fetching and decrypting threw on the helper.
    auto future = *pending;
    // The future is copied out and its entry removed before get(), so a fetch that failed is not
    // found again: the next read of this chunk starts afresh.
    ahead_.erase(id);
    data = future.get();
  } else {
    data = std::make_shared<const std::string>(key_.decrypt(id, repository_.get(id)));
  }
  if (keep) data_cache_.insert(id, data);
  return data;
}

void FuseOperations::read_ahead(const ChunkList& chunks, std::size_t from) {
  for (std::size_t i = from; i < chunks.size() && i < from + READ_AHEAD; ++i) {
    const std::string id(chunks.id(i));
    if (data_cache_.contains(id) || ahead_.contains(id)) continue;
    std::optional<RepositoryInterface::DetachedGet> get = repository_.detached_get(id);
    // Without a detached read there is nothing a helper could run, so reading ahead stops and
    // data_chunk() fetches these chunks itself.
    if (!get) return;
    std::shared_ptr<Decryptor> decryptor = key_.decryptor();
    // The task owns all it needs: the detached read, a reference to the decryptor and a copy of
    // the id. It touches neither the caches nor this object.
    auto task = [read = std::move(get->read), decryptor, id]() {
      return std::make_shared<const std::string>(decryptor->decrypt_owned(id, read()));
    };
    try {
      // The async policy starts the thread now instead of deferring the work to get(). Dropping
      // the last copy of such a future waits for its thread, which is how clearing `ahead_` in
      // run() joins the helpers.
      ahead_.insert(id, std::async(std::launch::async, std::move(task)).share());
    } catch (const std::system_error&) {
      // No thread to spare: the chunk is fetched when it is read.
      return;
    }
  }
}

std::vector<FuseOperations::Piece> FuseOperations::read(std::uint64_t handle, std::uint64_t inode,
                                                        std::uint64_t offset, std::size_t size) {
  const auto item = backend_.get_item(inode);
  std::vector<Piece> out;
  if (!item->contains("chunks") || size == 0) return out;
  const ChunkList& chunks = item->chunks();
  std::size_t index = 0;
  std::uint64_t chunk_start = 0;
  if (auto* remembered = handle_positions_.find(handle)) {
    // A remembered chunk helps if it starts at or before the wanted offset; for a jump backward
    // past it the search begins at the first chunk again.
    if (remembered->second <= offset && remembered->first < chunks.size()) {
      index = remembered->first;
      chunk_start = remembered->second;
    }
  }
  std::uint64_t rel = offset - chunk_start;
  std::optional<std::pair<std::size_t, std::uint64_t>> first;
  std::size_t left = size;
  // `rel` is the offset counted from the start of the current chunk. With chunks of 100, 50 and
  // 200 bytes, reading 100 bytes at offset 120 skips the first (`rel` 20), takes 30 bytes from the
  // second and 70 from the third. The second is used to its end and not kept in the cache; the
  // third is kept for the next read.
  for (; index < chunks.size() && left > 0; ++index) {
    const std::uint64_t chunk_size = chunks.size_of(index);
    if (chunk_size <= rel) {
      rel -= chunk_size;
      chunk_start += chunk_size;
      continue;
    }
    if (!first) first = std::make_pair(index, chunk_start);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk_size - rel));
    const bool reaches_end = rel + n >= chunk_size;
    const std::string id(chunks.id(index));
    const auto data = data_chunk(id, !reaches_end);
    // A chunk shorter than its list entry says yields what it has.
    if (rel < data->size())
      out.push_back(Piece{data, static_cast<std::size_t>(rel), std::min<std::size_t>(n, data->size() - rel)});
    left -= n;
    rel = 0;
    chunk_start += chunk_size;
  }
  // The chunks after the last one this read used (`index` is past it).
  if (first) read_ahead(chunks, index);
  // The first chunk used is remembered, not the last, so a later read that overlaps this one can
  // still start from it. In the example above that is index 1 with start 100. A read beyond the
  // end leaves the old position untouched.
  if (first) {
    if (auto* remembered = handle_positions_.find(handle))
      *remembered = *first;
    else
      handle_positions_.insert(handle, *first);
  }
  return out;
}

}  // namespace vorn
