/*
 * Keeps a repository's chunk index, files cache and configuration in one directory on local disk,
 * and picks between this and an in-memory-style ad-hoc cache when the caller permits that. Opening
 * takes the lock through the configuration object, rolls back an unfinished transaction, loads the
 * files, and rebuilds from the repository when the recorded manifest differs. Adding or dropping
 * chunk references first starts a transaction, then changes the repository, the in-memory index
 * and the caller's statistics. Nothing of the index reaches disk until commit, which writes the
 * data files, then the configuration holding their integrity values, and last retires the
 * snapshot. Without that commit, the next open restores the snapshot.
 */
#include "cache/cache.h"

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>

#include "cache/adhoc_cache.h"
#include "cache/archive_sync.h"
#include "crypto/file_integrity.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/fs.h"
#include "helpers/manifest.h"
#include "helpers/msgpack.h"
#include "helpers/parseformat/sizes.h"
#include "helpers/progress.h"
#include "helpers/strformat.h"
#include "helpers/text.h"
#include "locking.h"
#include "logger.h"
#include "platform/durable.h"
#include "platform/fsio.h"
#include "repository/interface.h"

namespace vorn {

namespace {

const auto& logger() {
  static auto l = create_logger("vorn.cache");
  return l;
}

constexpr const char* README_TEXT =
    "This is a Vorn Backup cache.\n"
    "See the vorn documentation (\"vorn help\" and the cache section of the manual) for what it holds.\n";

// Repository features this program implements; a cache built while a
// repository demanded features outside this set is rebuilt once they are
// supported.
const std::set<std::string>& supported_features() {
  // The set is empty, so a feature the manifest demands is filed under ignored_features, and a
  // recorded mandatory feature forces a rebuild.
  static const std::set<std::string> features;
  return features;
}

std::string join(const std::string& a, const std::string& b) { return a + "/" + b; }

bool path_exists(const std::string& p) {
  try {
    platform::current_fs().stat(p, false);
    return true;
  } catch (const SystemError& e) {
    // ENOTDIR means that a parent in the path is not a directory, so nothing can exist below it.
    // Other errors, such as a denied permission, are passed on, so that an unreadable path is not
    // mistaken for a missing one.
    if (e.errnum() == ENOENT || e.errnum() == ENOTDIR) return false;
    throw;
  }
}

bool is_dir(const std::string& p) {
  try {
    return S_ISDIR(platform::current_fs().stat(p).st_mode);
  } catch (const SystemError& e) {
    if (e.errnum() == ENOENT || e.errnum() == ENOTDIR) return false;
    throw;
  }
}

void make_dirs(const std::string& p) {
  // The recursion stops at the first ancestor that is a directory. For "/a/b/c" with only "/a"
  // present, it climbs to "/a", then creates "/a/b" and "/a/b/c" on the way back.
  if (p.empty() || is_dir(p)) return;
  const auto slash = p.rfind('/');
  // The test for slash > 0 stops the climb at the root: "/a" has its slash at position 0 and has
  // no parent to create.
  if (slash != std::string::npos && slash > 0) make_dirs(p.substr(0, slash));
  try {
    platform::current_fs().mkdir(p, 0777);
  } catch (const SystemError& e) {
    // Another process may create the directory between the check above and this call, which is as
    // good as creating it here.
    if (e.errnum() != EEXIST) throw;
  }
}

// Removes a file or a whole directory tree; a missing path is fine.
void remove_tree(const std::string& p) {
  auto& fs = platform::current_fs();
  struct stat st;
  try {
    st = fs.stat(p, false);
  } catch (const SystemError& e) {
    if (e.errnum() == ENOENT) return;
    throw;
  }
  if (!S_ISDIR(st.st_mode)) {
    fs.unlink(p);
    return;
  }
  // Children go first, because rmdir only accepts an empty directory.
  for (const auto& entry : fs.list_dir(p)) remove_tree(join(p, entry.name));
  fs.rmdir(p);
}

constexpr std::size_t COPY_BUFFER = 1 << 20;

// Streams `src` into `write`.
template <typename W>
void read_into(const std::string& src, W&& write) {
  auto& fs = platform::current_fs();
  platform::UniqueFd in(fs.open(src, O_RDONLY), fs);
  for (;;) {
    std::string piece = platform::read_full(fs, in.get(), COPY_BUFFER, src);
    if (!piece.empty()) write(piece);
    // A piece shorter than the buffer marks the end of the file. A file of 2.5 MiB gives pieces of
    // 1, 1 and 0.5 MiB; one of exactly 2 MiB gives two full pieces and an empty third, which is
    // not passed to `write`.
    if (piece.size() < COPY_BUFFER) break;
  }
}

// A durable copy under a new name (the target must not exist).
void copy_file_durable(const std::string& src, const std::string& dst) {
  platform::SyncFile out(dst);
  read_into(src, [&](const std::string& piece) { out.write(piece); });
  out.close();
}

// Saves the state of `src` under `dst` (which must not exist) for a later
// rollback. A hard link is enough and costs no data writes or syncs,
// however large the file: every writer of the cache's files replaces them
// by rename (SaveFile), never in place, so the linked inode keeps the
// committed state. File systems without hard links get a durable copy.
void snapshot_file(const std::string& src, const std::string& dst) {
  // Any failure of link() leads to the copy, not just a missing feature of the file system. If
  // `src` itself is the trouble, opening it for the copy throws in turn.
  try {
    platform::current_fs().link(src, dst);
  } catch (const SystemError&) {
    copy_file_durable(src, dst);
  }
}

// Replaces `dst` atomically by a copy of `src`.
void copy_file_atomic(const std::string& src, const std::string& dst) {
  platform::SaveFile out(dst);
  read_into(src, [&](const std::string& piece) { out.write(piece); });
  out.commit();
}

void write_file_atomic(const std::string& path, std::string_view data) {
  platform::SaveFile out(path);
  out.write(data);
  out.commit();
}

// Holds the whole file in memory, so it suits small files such as pre12-meta. The chunks index is
// read through IntegrityCheckedFile instead.
std::string read_whole_file(const std::string& path) {
  std::string out;
  read_into(path, [&](const std::string& piece) { out += piece; });
  return out;
}

// Shows transaction steps when progress is wanted.
class StepMessages {
 public:
  StepMessages(bool enabled, const char* msgid) {
    // When progress is off, pi_ stays empty and both show() and the destructor do nothing, so
    // callers need no checks of their own.
    if (enabled) pi_.emplace(std::string(msgid));
  }
  // Finishing in the destructor ends the progress output even when a transaction step throws.
  ~StepMessages() {
    if (pi_) pi_->finish();
  }
  void show(const std::string& text) {
    if (pi_) pi_->output(text);
  }

 private:
  std::optional<ProgressIndicatorMessage> pi_;
};

// Errors of reading the cache's own files that mean "rebuild the cache":
// a missing file or one that fails its integrity check.
bool is_missing_or_corrupt(const std::exception_ptr& ep) {
  // Rethrowing is the way to learn the type behind an exception_ptr. Errors such as a denied
  // permission give false, so they reach the caller and do not cost an intact cache.
  try {
    std::rethrow_exception(ep);
  } catch (const IntegrityError&) {
    return true;
  } catch (const SystemError& e) {
    return e.errnum() == ENOENT;
  } catch (...) {
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening, creating, wiping
// ---------------------------------------------------------------------------

LocalCache::LocalCache(RepositoryInterface& repository, KeyBase& key, Manifest& manifest, CacheOptions options)
    : repository_(repository), key_(key), manifest_(manifest), options_(std::move(options)) {
  // The path has to be settled first, since the configuration object below is built with it.
  path_ = options_.path ? *options_.path : Cache::default_path(repository_);
  files_name_ = vorn::files_cache_name();
  ttl_ = files_cache_ttl();
  security_ = std::make_unique<SecurityManager>(repository_);
  config_ = std::make_unique<CacheConfig>(repository_.id(), path_, options_.lock_wait);

  // The access check runs before create(), so if it throws, no cache directory is left behind.
  if (!path_exists(path_)) {
    security_->assert_access_unknown(options_.warn_if_unencrypted, manifest_, key_);
    create();
  }
  open();
  // A destructor does not run for an object whose constructor throws, so the handler below has to
  // call close() to release the lock. Failures inside open() are handled there.
  try {
    const char* use = std::getenv("VORN_USE_CHUNKS_ARCHIVE");
    std::string v = use ? use : "yes";
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // An unset variable counts as "yes". Only "yes", "1" and "true" in any letter case switch this
    // on, so "on" switches it off. The directory must exist as well, so deleting it also turns
    // per-archive indexes off.
    do_cache_ = (v == "yes" || v == "1" || v == "true") && is_dir(join(path_, "chunks.archive.d"));

    // Needs the configuration that open() has loaded, and runs before any synchronization reads
    // the archives.
    security_->assert_secure(manifest_, key_, config_.get(), options_.warn_if_unencrypted, options_.lock_wait);
    // Two cases make the cache unfit: a feature ignored when it was built is supported now, or one
    // it relied on then is not supported now.
    bool compatible = true;
    for (const auto& f : config_->ignored_features)
      if (supported_features().count(f)) compatible = false;
    for (const auto& f : config_->mandatory_features)
      if (!supported_features().count(f)) compatible = false;
    if (!compatible) {
      // A cache built with a different view of the repository's features
      // may lack or misjudge objects: rebuild it.
      wipe_cache();
      // wipe_cache() has just written an empty state; loading it again brings memory and disk into
      // step.
      do_open();
    }
    // This follows the check above, which must see the features recorded by earlier runs. The
    // additions stay in memory until the configuration is next saved.
    for (const auto& [operation, features] : manifest_.get_all_mandatory_features())
      for (const auto& f : features)
        (supported_features().count(f) ? config_->mandatory_features : config_->ignored_features).insert(f);

    // With sync off, a stale index stays as it is and in_sync_ becomes false below. After a wipe
    // the recorded id is empty, so it differs from the manifest's and the index is rebuilt here.
    if (options_.sync && manifest_.id_str() != config_->manifest_id) {
      sync();
      commit();
    }
    in_sync_ = manifest_.id_str() == config_->manifest_id;
  } catch (...) {
    close();
    throw;
  }
}

LocalCache::~LocalCache() { close(); }

// The files written here get no integrity entry from this method, so do_open() finds none for them
// and passes an empty optional. The index starts empty, and the constructor's synchronization
// fills it.
void LocalCache::create() {
  make_dirs(path_);
  write_file_atomic(join(path_, "README"), README_TEXT);
  config_->create();
  write_file_atomic(join(path_, "chunks"), ChunkIndex().to_bytes());
  make_dirs(join(path_, "chunks.archive.d"));
  write_file_atomic(join(path_, files_name_), "");
  write_file_atomic(join(path_, "pre12-meta"), "{}");
}

// On return the cache is locked and loaded; on an exception the lock is released. The directory
// test comes before locking, so its error has nothing to undo.
void LocalCache::open() {
  if (!is_dir(path_)) throw Error(pformat("%s Does not look like a Vorn cache", path_));
  // Lock + load; releases the lock itself on failure. The cache can always
  // be rebuilt from the repository, so a missing or unreadable
  // configuration only costs a rebuild.
  const bool config_usable = config_->open_replacing_unreadable();
  try {
    // Set before a possible wipe, because wipe_cache() saves the configuration. do_open() sets it
    // again, since load() reads the old value back from disk.
    if (options_.location) config_->current_location = options_.location;
    if (!config_usable) {
      wipe_cache();
      do_open();
      return;
    }
    try {
      // This is also the normal way to load: without a "txn.active" directory nothing is restored
      // and rollback() goes straight on to do_open().
      rollback();
    } catch (...) {
      // Only a missing file or a failed integrity check justifies discarding the cache. Anything
      // else is passed on with the files left in place.
      if (!is_missing_or_corrupt(std::current_exception())) throw;
      try {
        std::rethrow_exception(std::current_exception());
      } catch (const std::exception& e) {
        logger().debug("Cache: cannot load the cache (%s)", e.what());
      }
      wipe_cache();
      do_open();
    }
  } catch (...) {
    config_->close();
    throw;
  }
}

void LocalCache::do_open() {
  // The configuration comes first because it holds the integrity values that the chunks index and
  // the files cache are checked against.
  config_->load();
  if (options_.location) config_->current_location = options_.location;
  {
    std::optional<std::string> integrity;
    if (auto it = config_->integrity.find("chunks"); it != config_->integrity.end()) integrity = it->second;
    IntegrityCheckedFile fd(join(path_, "chunks"), false, std::nullopt, nullptr, integrity);
    chunks_ = ChunkIndex::read(fd);
    fd.close();
  }
  // The letter "d" disables the files cache. files_ then stays empty and commit() skips it, so a
  // file on disk from an earlier run survives for later commands that use it.
  if (options_.cache_mode.find('d') == std::string::npos) {
    files_.emplace();
    std::optional<std::string> integrity;
    if (auto it = config_->integrity.find(files_name_); it != config_->integrity.end()) integrity = it->second;
    files_->load(join(path_, files_name_), integrity);
  } else {
    files_.reset();
  }
  // Starting from an empty object, and accepting only an object from disk, lets stats() search by
  // key without checking the type.
  pre12_meta_ = Json::object();
  try {
    Json j = Json::parse(read_whole_file(join(path_, "pre12-meta")));
    if (j.is_object()) pre12_meta_ = std::move(j);
  } catch (const std::exception&) {
    // Missing or not JSON: the statistics are computed again when needed.
  }
}

void LocalCache::wipe_cache() {
  logger().warning("Discarding incompatible or corrupted cache and forcing a cache rebuild");
  // Any saved transaction state belongs to the discarded cache: restoring
  // it over the wiped state on the next open would bring the damage back.
  remove_tree(join(path_, "txn.active"));
  remove_tree(join(path_, "txn.tmp"));
  txn_active_ = false;
  const std::string archive_path = join(path_, "chunks.archive.d");
  // The directory is recreated only if it was there, so a user who removed it to turn per-archive
  // indexes off keeps that choice.
  if (is_dir(archive_path)) {
    remove_tree(archive_path);
    make_dirs(archive_path);
  }
  chunks_ = ChunkIndex();
  files_.reset();
  if (options_.cache_mode.find('d') == std::string::npos) files_.emplace();
  // Passing true replaces the files cache on disk even in mode "d". An old one would name chunks
  // that the emptied index no longer knows.
  write_chunks_and_files(true);
  // The empty id cannot match a manifest, so a later open with sync enabled rebuilds the index.
  config_->manifest_id.clear();
  config_->ignored_features.clear();
  config_->mandatory_features.clear();
  // Saved last, once the files whose integrity values it records are in place.
  config_->save();
}

// Writes "chunks" and (with `write_files`) the files cache atomically and
// records their integrity data in the configuration (not yet saved).
void LocalCache::write_chunks_and_files(bool write_files) {
  if (write_files) {
    if (files_) {
      config_->integrity[files_name_] = files_->save(join(path_, files_name_), ttl_);
    } else {
      FilesCache empty;
      config_->integrity[files_name_] = empty.save(join(path_, files_name_), ttl_);
    }
  }
  platform::SaveFile sf(join(path_, "chunks"));
  SyncFileBackingFile backing(sf.file());
  // Data goes through `backing` into the temporary file of `sf`. As that file has another name
  // until the commit, the final name "chunks" is given explicitly.
  IntegrityCheckedFile fd(sf.tmp_path(), true, std::string("chunks"), &backing);
  chunks_.write(fd);
  // The checked file must be closed before the rename makes it visible, and its integrity data is
  // read only after that.
  fd.close();
  sf.commit();
  config_->integrity["chunks"] = *fd.integrity_data();
}

void LocalCache::sync() { sync_chunks_index(*this, sync_counters_); }

void LocalCache::close() noexcept {
  if (closed_) return;
  // Setting the flag first makes a second call do nothing, which happens when the destructor runs
  // after an explicit close().
  closed_ = true;
  // Written only while the configuration is open, and before closing it, because closing gives up
  // the lock that keeps other processes out.
  if (config_ && config_->is_open()) save_pre12_meta();
  if (config_) config_->close();
}

// Works outside transactions: these are only statistics that can be computed again, so a failure
// is logged and the cache still closes.
void LocalCache::save_pre12_meta() noexcept {
  try {
    write_file_atomic(join(path_, "pre12-meta"), json_dumps_sorted(pre12_meta_, 4));
  } catch (const std::exception& e) {
    logger().warning("Could not save %s: %s", join(path_, "pre12-meta"), e.what());
  }
}

// ---------------------------------------------------------------------------
// Transactions
// ---------------------------------------------------------------------------

void LocalCache::begin_txn() {
  StepMessages msg(options_.progress, "cache.begin_transaction");
  const std::string txn_dir = join(path_, "txn.tmp");
  // Clears what an interrupted begin or a finished commit may have left. Callers check txn_active_
  // first, since the rename below fails if a filled "txn.active" already exists.
  remove_tree(txn_dir);
  auto& fs = platform::current_fs();
  fs.mkdir(txn_dir, 0777);
  msg.show("Initializing cache transaction: Reading config");
  snapshot_file(join(path_, "config"), join(txn_dir, "config"));
  msg.show("Initializing cache transaction: Reading chunks");
  snapshot_file(join(path_, "chunks"), join(txn_dir, "chunks"));
  msg.show("Initializing cache transaction: Reading files");
  const std::string files_path = join(path_, files_name_);
  // The files cache may not exist yet under this name, for example with a new suffix. The empty
  // file put in the snapshot makes a rollback restore an empty one.
  if (path_exists(files_path)) {
    snapshot_file(files_path, join(txn_dir, files_name_));
  } else {
    platform::SyncFile empty(join(txn_dir, files_name_));
    empty.close();
  }
  // The snapshot's entries must be on disk before the rename, or a crash could leave a
  // "txn.active" with files missing. The second sync_dir makes the rename itself durable before
  // any cache file changes.
  platform::sync_dir(txn_dir);
  fs.rename(txn_dir, join(path_, "txn.active"));
  platform::sync_dir(path_);
  txn_active_ = true;
}

void LocalCache::commit() {
  if (!txn_active_) {
    // A manifest rewritten without any chunk changing (an upgrade that
    // found nothing to fix) must still be recorded, or the next command
    // would take the cache for stale and rebuild it. A cache that was not
    // in step with the manifest when opened is never marked as in step.
    if (!in_sync_ || config_->manifest_id == manifest_.id_str()) return;
    // The rest of the method replaces files, so even this small update needs a snapshot to fall
    // back on.
    begin_txn();
  }
  // This record is not among the snapshotted files, so a later rollback does not undo it.
  security_->save(manifest_, key_);
  StepMessages msg(options_.progress, "cache.commit");
  if (files_) {
    msg.show("Saving files cache");
    config_->integrity[files_name_] = files_->save(join(path_, files_name_), ttl_);
  }
  msg.show("Saving chunks cache");
  // False, because the files cache was saved just above under its own progress message, or is
  // disabled and must stay untouched.
  write_chunks_and_files(false);
  msg.show("Saving cache config");
  // Comes after the data files, because it stores the integrity values they produced along with
  // the manifest's id.
  config_->save(manifest_.id_str(), manifest_.timestamp(), static_cast<int>(key_.type()));
  auto& fs = platform::current_fs();
  // This rename is the moment the commit takes effect. A crash before it makes the next open
  // restore the snapshot; a crash after it leaves only "txn.tmp", which the next open deletes.
  fs.rename(join(path_, "txn.active"), join(path_, "txn.tmp"));
  platform::sync_dir(path_);
  remove_tree(join(path_, "txn.tmp"));
  txn_active_ = false;
}

void LocalCache::rollback() {
  auto& fs = platform::current_fs();
  // "txn.tmp" is either an unfinished snapshot or the rest of a completed commit. In both cases
  // the live files are valid, so it is dropped unread.
  remove_tree(join(path_, "txn.tmp"));
  const std::string txn_dir = join(path_, "txn.active");
  if (is_dir(txn_dir)) {
    // Files are copied, not moved, so the snapshot stays complete until all are restored. If the
    // rollback is interrupted, the next open simply repeats it.
    copy_file_atomic(join(txn_dir, "config"), join(path_, "config"));
    copy_file_atomic(join(txn_dir, "chunks"), join(path_, "chunks"));
    // Goes by what the snapshot holds and not by files_name_, because the interrupted run may have
    // used another files cache suffix.
    for (const auto& entry : fs.list_dir(txn_dir))
      if (is_files_cache_name(entry.name)) copy_file_atomic(join(txn_dir, entry.name), join(path_, entry.name));
    fs.rename(txn_dir, join(path_, "txn.tmp"));
    platform::sync_dir(path_);
    remove_tree(join(path_, "txn.tmp"));
  }
  txn_active_ = false;
  // Reloading drops the changes held in memory. Objects already put into or deleted from the
  // repository are not reverted; only the cache directory is.
  do_open();
}

// ---------------------------------------------------------------------------
// Chunks
// ---------------------------------------------------------------------------

ChunkListEntry LocalCache::add_chunk(const std::string& id, std::string_view chunk, Statistics& stats, bool overwrite,
                                     bool wait) {
  if (!txn_active_) begin_txn();
  const std::uint64_t size = chunk.size();
  // Throws if the id is known with another size, before anything is encrypted or stored.
  const std::uint32_t refcount = seen_chunk(id, size);
  if (refcount && !overwrite) return chunk_incref(id, stats);
  const std::string data = key_.encrypt(chunk);
  const std::uint64_t csize = data.size();
  // The object is put before the index learns of it, so if put() throws, the index has no entry
  // pointing at data that was not stored.
  repository_.put(id, data, wait);
  chunks_.add(id, 1, static_cast<std::int64_t>(size), static_cast<std::int64_t>(csize));
  // Counted as unique only when the id was unknown. A chunk of 1000 bytes stored again through
  // `overwrite` adds 1000 to the size but is not reported as new.
  stats.update(static_cast<std::int64_t>(size), static_cast<std::int64_t>(csize), refcount == 0);
  return ChunkListEntry{id, size, csize};
}

ChunkListEntry LocalCache::add_encrypted_chunk(const std::string& id, std::uint64_t size, const std::string& envelope,
                                               Statistics& stats, bool wait) {
  if (!txn_active_) begin_txn();
  if (seen_chunk(id, size)) return chunk_incref(id, stats);
  const std::uint64_t csize = envelope.size();
  repository_.put(id, envelope, wait);
  chunks_.add(id, 1, static_cast<std::int64_t>(size), static_cast<std::int64_t>(csize));
  // There is no overwrite here, so reaching this line means the chunk was unknown and counts as
  // unique.
  stats.update(static_cast<std::int64_t>(size), static_cast<std::int64_t>(csize), true);
  return ChunkListEntry{id, size, csize};
}

std::uint32_t LocalCache::seen_chunk(const std::string& id, std::optional<std::uint64_t> size) {
  auto e = chunks_.find(id);
  if (!e) return 0;
  // Checked only if the caller gives a size. Accepting a mismatch would make an archive refer to
  // different content under the same id.
  if (size && e->size != *size)
    throw Error(pformat("chunk has same id [%r], but different size (stored: %d new: %d)!", bin_to_hex(id), e->size,
                        *size));
  return e->refcount;
}

ChunkListEntry LocalCache::chunk_incref(const std::string& id, Statistics& stats, std::optional<std::uint64_t> size,
                                        bool part) {
  (void)size;  // the recorded size is authoritative here
  if (!txn_active_) begin_txn();
  const ChunkIndexEntry e = chunks_.incref(id);
  stats.update(e.size, e.csize, false, part);
  return ChunkListEntry{id, e.size, e.csize};
}

void LocalCache::chunk_decref(const std::string& id, Statistics& stats, bool wait, bool part) {
  if (!txn_active_) begin_txn();
  // `e` is a copy holding the count after the decrement, so its sizes remain usable once the entry
  // is removed.
  const ChunkIndexEntry e = chunks_.decref(id);
  // The cast comes before the minus sign, since negating an unsigned value would wrap round. A
  // size of 1000 becomes -1000, which takes the chunk out of the totals.
  const auto size = -static_cast<std::int64_t>(e.size);
  const auto csize = -static_cast<std::int64_t>(e.csize);
  if (e.refcount == 0) {
    // From 2 references to 1 only the statistics change; from 1 to 0 the entry goes first, then
    // the object. A later add_chunk() of the same content then stores it afresh instead of
    // referring to the deleted object.
    chunks_.remove(id);
    repository_.delete_(id, wait);
    stats.update(size, csize, true, part);
  } else {
    stats.update(size, csize, false, part);
  }
}

// ---------------------------------------------------------------------------
// Files cache
// ---------------------------------------------------------------------------

FileLookup LocalCache::file_known_and_unchanged(std::string_view hashed_path, const PathHasher& path_hash,
                                                const struct stat& st) {
  if (!files_) {
    FilesCache disabled;  // answers "not known" for mode "d" without reading anything
    return disabled.known_and_unchanged(hashed_path, path_hash, st, "d");
  }
  return files_->known_and_unchanged(hashed_path, path_hash, st, options_.cache_mode);
}

bool LocalCache::files_cache_knows_nothing() const {
  return !files_ || files_->empty() || options_.cache_mode.find('d') != std::string::npos ||
         options_.cache_mode.find('r') != std::string::npos;
}

void LocalCache::memorize_file(std::string_view hashed_path, const PathHasher& path_hash, const struct stat& st,
                               const std::vector<std::string>& chunk_ids) {
  if (!files_) {
    // The object is local and gets mode "d", so whatever is handed in is gone when the method
    // returns.
    FilesCache disabled;
    disabled.memorize(hashed_path, path_hash, st, chunk_ids, "d");
    return;
  }
  files_->memorize(hashed_path, path_hash, st, chunk_ids, options_.cache_mode);
}

void LocalCache::memorize_file(std::string_view hashed_path, const PathHasher& path_hash, const struct stat& st,
                               const ChunkList& chunks) {
  // Looks ids up one at a time in the caller's list. It holds a reference, so it is valid only
  // while `chunks` lives, here the length of this call.
  const FilesCache::IdAt id_at = [&chunks](std::size_t i) { return chunks.id(i); };
  if (!files_) {
    FilesCache disabled;
    disabled.memorize(hashed_path, path_hash, st, chunks.size(), id_at, "d");
    return;
  }
  files_->memorize(hashed_path, path_hash, st, chunks.size(), id_at, options_.cache_mode);
}

// ---------------------------------------------------------------------------
// Totals
// ---------------------------------------------------------------------------

CacheSummary LocalCache::stats() {
  const ChunkIndexSummary s = chunks_.summarize();
  CacheSummary out{s.size, s.csize, s.unique_size, s.unique_csize, s.unique_chunks, s.chunks};
  // The archives' own statistics (plaintext and stored sizes of all their
  // references), from their metadata objects, or from pre12-meta for
  // archives that carry none.
  std::uint64_t total_size = 0, total_csize = 0;
  // Fetches and decrypts one metadata object per archive, so the cost grows with the number of
  // archives.
  for (const ArchiveInfo& info : manifest_.list()) {
    std::optional<Statistics> st;
    try {
      const std::string plain = key_.decrypt(info.id, repository_.get(info.id));
      const msgpack::Value meta = msgpack::unpackb(plain, msgpack::limited_unpack_options("archive"));
      // Both sizes must be present, or the archive falls back to pre12-meta. The part sizes are
      // optional and keep their defaults when absent.
      if (meta.get("size") && meta.get("csize")) {
        Statistics s;
        s.osize = meta.at("size").as_int();
        s.csize = meta.at("csize").as_int();
        if (auto* v = meta.get("size_parts")) s.osize_parts = v->as_int();
        if (auto* v = meta.get("csize_parts")) s.csize_parts = v->as_int();
        st = s;
      }
    } catch (const std::exception& e) {
      // One unreadable archive does not stop the summary; it too is looked up in pre12-meta.
      logger().debug("Cache stats: cannot read the metadata of archive %s: %s", info.name, e.what());
    }
    if (!st) {
      auto it = pre12_meta_.find(bin_to_hex(info.id));
      if (it != pre12_meta_.end()) {
        try {
          st = Statistics::from_raw_dict(*it);
        } catch (const std::exception&) {
        }
      }
    }
    if (!st) {
      logger().debug("Cache stats: no statistics known for archive %s", info.name);
      // Such an archive adds nothing, and the totals then cover only the others.
      continue;
    }
    total_size += static_cast<std::uint64_t>(st->osize);
    total_csize += static_cast<std::uint64_t>(st->csize);
    if (options_.consider_part_files) {
      total_size += static_cast<std::uint64_t>(st->osize_parts);
      total_csize += static_cast<std::uint64_t>(st->csize_parts);
    }
  }
  // Only these two index figures are replaced. With archives of 10 GB and 12 GB the total is 22
  // GB, while the unique sizes still come from the index and can be far smaller.
  out.total_size = total_size;
  out.total_csize = total_csize;
  return out;
}

// Counts the stored size of each chunk once, however many references it has, and needs no
// repository access, unlike stats().
std::uint64_t LocalCache::chunks_stored_size() { return chunks_.summarize().unique_csize; }

std::string LocalCache::text() {
  const CacheSummary s = stats();
  auto fsz = [&](std::uint64_t v) { return format_file_size(static_cast<double>(v), 2, false, options_.iec); };
  std::string out = pformat("All archives:   %20s %20s %20s", fsz(s.total_size), fsz(s.total_csize),
                            fsz(s.unique_csize));
  out += "\n\n";
  // The padding lines the headings up with the numbers below. The 16-character label and a 20-wide
  // number end at column 36, as do 23 spaces plus "Unique chunks"; the second pair ends at column
  // 57.
  out += std::string(23, ' ') + "Unique chunks" + std::string(9, ' ') + "Total chunks\n";
  out += pformat("Chunk index:    %20d %20d", s.total_unique_chunks, s.total_chunks);
  return out;
}

// ---------------------------------------------------------------------------
// Facade
// ---------------------------------------------------------------------------

std::unique_ptr<CacheBase> Cache::open(RepositoryInterface& repository, KeyBase& key, Manifest& manifest,
                                       CacheOptions options) {
  if (options.permit_adhoc_cache) {
    const std::string path = options.path ? *options.path : default_path(repository);
    bool in_sync = false;
    {
      // This inner scope only looks at the recorded manifest. The configuration is closed before a
      // LocalCache is built, because that one takes the same lock itself.
      CacheConfig config(repository.id(), path, options.lock_wait);
      if (config.exists()) {
        try {
          config.open();
          in_sync = config.manifest_id == manifest.id_str();
        } catch (const CacheConfigUnreadable&) {
          // An unreadable configuration counts as out of date, so the ad-hoc cache is used and the
          // local one is left as it is.
          in_sync = false;
        }
        config.close();
      }
    }
    if (!in_sync) {
      logger().debug("Cache: choosing ad-hoc cache (local cache does not exist or is not in sync)");
      AdHocCacheOptions o;
      o.warn_if_unencrypted = options.warn_if_unencrypted;
      o.lock_wait = options.lock_wait;
      o.consider_part_files = options.consider_part_files;
      o.iec = options.iec;
      return std::make_unique<AdHocCache>(repository, key, manifest, o);
    }
    logger().debug("Cache: choosing local cache (in sync)");
  }
  // The LocalCache opens and checks everything again on its own, so it does not rely on the result
  // found above, whose lock has been released.
  return std::make_unique<LocalCache>(repository, key, manifest, std::move(options));
}

std::string Cache::default_path(const RepositoryInterface& repository) {
  return join(get_cache_dir(), repository.id_str());
}

void Cache::break_lock(const RepositoryInterface& repository, std::optional<std::string> path) {
  const std::string p = path ? *path : default_path(repository);
  Lock(join(p, "lock"), true).break_lock();
}

void Cache::destroy(const RepositoryInterface& repository, std::optional<std::string> path) {
  const std::string p = path ? *path : default_path(repository);
  const std::string config = join(p, "config");
  if (!path_exists(config)) return;
  // The configuration goes first, so an interrupted removal leaves a directory without one. The
  // next open then rebuilds it and does not take a half-emptied cache for a usable one.
  platform::current_fs().unlink(config);
  remove_tree(p);
}

}  // namespace vorn
