/*
 * Converts repositories of Tolva and of Vorn 0.xx for the current program, mainly by swapping the
 * magic at the head of a file and keeping the bytes after it. For Tolva, upgrade() makes a
 * hard-link copy unless told to work in place, then opens the repository twice under locks of its
 * own: first to list segments and carry over the key file, then to convert cache, index and
 * segments. That copy shares its files with the repository, so `inplace` must reach
 * replace_magic() unchanged for index and segments. A 0.xx repository merely has its key file
 * moved.
 */
#include "upgrader/upgrader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "hashindex.h"
#include "helpers/errors.h"
#include "helpers/fs.h"
#include "helpers/progress.h"
#include "helpers/text.h"
#include "helpers/time.h"
#include "locking.h"
#include "logger.h"
#include "platform/durable.h"
#include "platform/fsio.h"

namespace vorn {

namespace {

const LoggerHandle logger = create_logger("vorn.upgrader");

// 1 MiB: replace_magic() copies a file in blocks of this size, so memory use does not grow with
// the segment.
constexpr std::size_t COPY_BLOCK = std::size_t(1) << 20;

// ENOTDIR counts as missing too: it is what "a/b" yields when "a" is a plain file.
bool is_missing(const SystemError& e) { return e.errnum() == ENOENT || e.errnum() == ENOTDIR; }

// Errors other than a missing path are passed on. Callers write to a name reported as free, so a
// permission error must not look like "does not exist".
bool path_exists(const std::string& path) {
  try {
    platform::current_fs().stat(path, false);
    return true;
  } catch (const SystemError& e) {
    if (is_missing(e)) return false;
    throw;
  }
}

bool is_dir(const std::string& path) {
  try {
    return S_ISDIR(platform::current_fs().stat(path).st_mode);
  } catch (const SystemError& e) {
    if (is_missing(e)) return false;
    throw;
  }
}

// An unset variable and one set to nothing give the same result, so both fall back to the default
// directory in the callers.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Reads until a read returns 0 bytes, so short reads do no harm. The whole content is held in
// memory.
std::string read_whole(const std::string& path) {
  platform::FileSystem& fs = platform::current_fs();
  platform::UniqueFd fd(fs.open(path, O_RDONLY), fs);
  std::string data;
  char buf[65536];
  for (;;) {
    const std::size_t n = fs.read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

// Makes a single read of at most 4096 bytes, so a longer first line is cut off there. A file that
// cannot be read yields an empty string, which cannot start with a key file id; the search then
// moves on to the next file.
std::string first_line_stripped(const std::string& path) {
  std::string text;
  try {
    platform::FileSystem& fs = platform::current_fs();
    platform::UniqueFd fd(fs.open(path, O_RDONLY), fs);
    char buf[4096];
    const std::size_t n = fs.read(fd.get(), buf, sizeof buf);
    text.assign(buf, n);
  } catch (const SystemError&) {
    return {};
  }
  const std::size_t nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

// The first regular file in `dir` (name order) whose first line starts with
// `file_id` and carries `id_hex` from position `id_at` on.
std::optional<std::string> find_key_file_in(const std::string& dir, std::string_view file_id, std::size_t id_at,
                                            const std::string& id_hex) {
  if (!is_dir(dir)) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& entry : platform::current_fs().list_dir(dir)) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    try {
      st = platform::current_fs().stat(path);
    } catch (const SystemError&) {
      // A file that vanished since the listing, or a link that leads nowhere, does not end the
      // search.
      continue;
    }
    // Checked before opening: opening a FIFO, for one, would block until a writer appears.
    if (!S_ISREG(st.st_mode)) continue;
    const std::string line = first_line_stripped(path);
    // The size test comes before substr(), which throws when the position lies past the end. With
    // `id_at` 9, "VORN_KEY 12ab" gives "12ab", and this must equal the whole hex id, not just its
    // beginning.
    if (line.rfind(file_id, 0) == 0 && line.size() >= id_at && line.substr(id_at) == id_hex) return path;
  }
  return std::nullopt;
}

// Writes `data` to `path` atomically (temp file, sync, rename).
void save_atomically(const std::string& path, std::string_view data) {
  platform::SaveFile file(path);
  file.write(data);
  file.commit();
}

}  // namespace

// Returns false and leaves the file as it was when it does not start with `old_magic`, be it too
// short or already converted. This lets a conversion that was interrupted run again over the same
// files.
bool replace_magic(const std::string& path, std::string_view old_magic, std::string_view new_magic, bool inplace) {
  // Equal lengths keep all later offsets valid: the in-place write covers exactly the old magic,
  // and the copy resumes right behind it. A longer new magic would overwrite data.
  if (old_magic.size() != new_magic.size()) throw std::logic_error("replace_magic: magics differ in length");
  platform::FileSystem& fs = platform::current_fs();
  platform::UniqueFd fd(fs.open(path, O_RDWR), fs);
  std::string head(old_magic.size(), '\0');
  if (fs.pread(fd.get(), head.data(), head.size(), 0) != head.size() || head != old_magic) return false;
  // Writes into the existing inode, so the change shows under every hard link to it, including one
  // in a backup made by hardlink_copy_tree().
  if (inplace) {
    if (fs.pwrite(fd.get(), new_magic.data(), new_magic.size(), 0) != new_magic.size())
      throw SystemError(EIO, path);
    fs.fsync(fd.get());
    fd.close();
    return true;
  }
  // The new content goes to a file of its own, renamed over the old name
  // only once it is complete and durable: the old inode (and every hard
  // link to it) keeps the old content, and a crash leaves either version
  // under the name, never none. A ".tmp" left by a crash is overwritten.
  const struct stat st = fs.fstat(fd.get());
  // In the same directory, so that the rename stays within one file system.
  const std::string tmp = path + ".tmp";
  {
    // The mask keeps the permission bits of the old file and drops the file type bits that st_mode
    // also holds.
    platform::UniqueFd out(fs.open(tmp, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 07777), fs);
    platform::write_all(fs, out.get(), new_magic, tmp);
    std::string buf(COPY_BLOCK, '\0');
    // The new magic is already written, so copying starts behind the old one: with 8-byte magics,
    // at offset 8. Each round advances by the bytes actually read, so a short read just costs
    // another round.
    off_t offset = static_cast<off_t>(old_magic.size());
    for (;;) {
      const std::size_t n = fs.pread(fd.get(), buf.data(), buf.size(), offset);
      if (n == 0) break;
      platform::write_all(fs, out.get(), std::string_view(buf.data(), n), tmp);
      offset += static_cast<off_t>(n);
    }
    // Must come before the rename, or a crash could leave the name pointing at incomplete data.
    fs.fsync(out.get());
    out.close();
  }
  fd.close();
  fs.rename(tmp, path);
  // Makes the rename itself durable; syncing the file does not cover its directory entry.
  platform::sync_dir(path_dirname(path));
  return true;
}

// Creates new directories but links the regular files, so the copy takes little space and shares
// inodes with the source. It preserves the old content only as long as files in the source are
// replaced and not written in place.
void hardlink_copy_tree(const std::string& source, const std::string& target) {
  namespace fs = std::filesystem;
  try {
    fs::copy(source, target,
             fs::copy_options::recursive | fs::copy_options::create_hard_links | fs::copy_options::copy_symlinks);
  } catch (const fs::filesystem_error& e) {
    // Reports the destination path when the exception carries one, otherwise the source, in the
    // error type that the rest of the program handles.
    throw SystemError(e.code().value(), e.path2().empty() ? e.path1().string() : e.path2().string());
  }
}

std::string TolvaKeyfileKey::keys_dir() {
  const std::string dir = env_or_empty("TOLVA_KEYS_DIR");
  if (!dir.empty()) return dir;
  return get_base_dir() + "/.tolva/keys";
}

std::optional<std::string> TolvaKeyfileKey::find_key_file(const std::string& repository_id) {
  // "TOLVA KEY " is ten characters: the id starts at the eleventh.
  return find_key_file_in(keys_dir(), TOLVA_KEY_FILE_ID, TOLVA_KEY_FILE_ID.size() + 1, bin_to_hex(repository_id));
}

std::string Vorn0xxKeyfileKey::keys_dir() {
  const std::string dir = env_or_empty("VORN_KEYS_DIR");
  if (!dir.empty()) return dir;
  return get_base_dir() + "/.vorn/keys";
}

std::optional<std::string> Vorn0xxKeyfileKey::find_key_file(const std::string& repository_id) {
  // "VORN_KEY" has eight characters and a separator follows, so the id starts at index 9.
  return find_key_file_in(keys_dir(), "VORN_KEY", std::string_view("VORN_KEY").size() + 1, bin_to_hex(repository_id));
}

std::string tolva_cache_dir() {
  const std::string dir = env_or_empty("TOLVA_CACHE_DIR");
  if (!dir.empty()) return dir;
  return get_base_dir() + "/.cache/tolva";
}

// ---------------------------------------------------------------------------

TolvaRepositoryUpgrader::TolvaRepositoryUpgrader(std::string path)
    : Repository(std::move(path), /*create=*/false, /*exclusive=*/false, /*lock_wait=*/std::nullopt, /*lock=*/false,
                 /*append_only=*/false, /*storage_quota=*/std::nullopt, /*check_segment_magic=*/false) {}

// Returns the path of the hard-link copy, or nothing when working in place. A dry run returns the
// name the copy would have had, though no such directory is made.
std::optional<std::string> TolvaRepositoryUpgrader::upgrade(bool dry_run, bool inplace, bool progress) {
  if (!is_dir(this->path())) throw RepositoryDoesNotExist(this->path());
  std::optional<std::string> backup;
  if (!inplace) {
    backup = this->path() + ".before-upgrade-" + format_time(to_localtime(utcnow()), "%Y-%m-%d-%H:%M:%S");
    logger.info("making a hardlink copy in %s", *backup);
    // Has to happen before any conversion, and comes before this run takes its lock, so the copy
    // does not include that lock.
    if (!dry_run) hardlink_copy_tree(this->path(), *backup);
  }
  logger.info("opening tolva repository with vorn and converting");
  std::vector<std::string> segments;
  {
    // Another process using the repository now would see files change
    // under it: give up soon instead of waiting.
    Lock lock(this->path() + "/lock", /*exclusive=*/true, std::nullopt, /*timeout=*/1.0);
    lock.acquire();
    try {
      // The lock is already held by the object above, so open() is told not to take it again.
      open(false, std::nullopt, /*lock=*/false);
      // The names are gathered up front: convert_segments() then does not walk directories in
      // which replace_magic() is creating and renaming files.
      for (const auto& [segment, filename] : io().segment_iterator()) {
        (void)segment;
        segments.push_back(filename);
      }
      convert_keyfile(dry_run);
      close();
    } catch (...) {
      // An error from close() is dropped here so that the rethrow below still reports the one that
      // caused the failure.
      try {
        close();
      } catch (...) {
      }
      lock.release();
      throw;
    }
    lock.release();
  }
  Lock lock(this->path() + "/lock", /*exclusive=*/true);
  lock.acquire();
  try {
    open(false, std::nullopt, /*lock=*/false);
    convert_cache(dry_run);
    convert_repo_index(dry_run, inplace);
    convert_segments(segments, dry_run, inplace, progress);
    save_atomically(this->path() + "/README", Repository::readme_text());
    close();
  } catch (...) {
    try {
      close();
    } catch (...) {
    }
    lock.release();
    throw;
  }
  lock.release();
  return backup;
}

// The Tolva key file is only read; the converted text goes to a file of the same name in Vorn's
// keys directory. Without a key file the upgrade goes on after a warning.
void TolvaRepositoryUpgrader::convert_keyfile(bool dry_run) {
  const std::optional<std::string> keyfile = TolvaKeyfileKey::find_key_file(id());
  if (!keyfile) {
    logger.warning("no key file found for repository");
    return;
  }
  logger.info("converting keyfile %s", *keyfile);
  std::string text = read_whole(*keyfile);
  const std::size_t at = text.find(TOLVA_KEY_FILE_ID);
  // Changes the id alone and keeps the rest: "TOLVA KEY 12ab" becomes "VORN_KEY 12ab", the layout
  // in which the repository id is looked up.
  if (at != std::string::npos) text.replace(at, TOLVA_KEY_FILE_ID.size(), "VORN_KEY");
  const std::string target = get_keys_dir(!dry_run) + "/" + path_basename(*keyfile);
  logger.info("writing vorn keyfile to %s", target);
  if (dry_run) return;
  if (path_exists(target)) {
    // A key file the user may have changed since (a new passphrase) is
    // never replaced by the one converted from Tolva's.
    if (read_whole(target) != text) logger.warning("vorn key file already exists in %s, not copying from Tolva", target);
    return;
  }
  save_atomically(target, text);
}

// Copies the cache files one by one, so a missing or already present file does not stop the
// others. Having no Tolva cache at all is normal and passes without a warning.
void TolvaRepositoryUpgrader::convert_cache(bool dry_run) {
  const std::string source_dir = tolva_cache_dir() + "/" + id_str();
  if (!is_dir(source_dir)) return;
  const std::string target_dir = get_cache_dir(!dry_run) + "/" + id_str();
  if (!dry_run) ensure_dir(target_dir);
  auto copy_cache_file = [&](const std::string& name) {
    const std::string source = source_dir + "/" + name;
    const std::string target = target_dir + "/" + name;
    if (!path_exists(source)) {
      logger.warning("no %s cache file found in %s", name, source);
      return;
    }
    if (path_exists(target)) {
      logger.warning("vorn cache file already exists in %s, not copying from Tolva", target);
      return;
    }
    logger.info("copying tolva cache file from %s to %s", source, target);
    if (!dry_run) save_atomically(target, read_whole(source));
  };
  copy_cache_file("config");
  copy_cache_file("files");
  copy_cache_file("chunks");
  const std::string chunks = target_dir + "/chunks";
  // Tests the target, not the source: the file may stem from an earlier run. If it already has the
  // new magic, replace_magic() leaves it alone. In a dry run nothing was copied, so this step is
  // reported only if the file was there before.
  if (path_exists(chunks)) {
    logger.info("converting cache %s", chunks);
    // The copy belongs to this program alone: no hard link shares it.
    if (!dry_run) replace_magic(chunks, TOLVA_INDEX_MAGIC, hashindex_detail::MAGIC, /*inplace=*/true);
  }
}

void TolvaRepositoryUpgrader::convert_repo_index(bool dry_run, bool inplace) {
  const std::optional<std::uint32_t> transaction_id = get_index_transaction_id();
  if (!transaction_id) {
    logger.warning("no index file found for repository %s", this->path());
    return;
  }
  // The index file carries its transaction number in its name: transaction 17 gives "index.17".
  const std::string index = this->path() + "/index." + std::to_string(*transaction_id);
  logger.info("converting repo index %s", index);
  if (!dry_run) replace_magic(index, TOLVA_INDEX_MAGIC, hashindex_detail::MAGIC, inplace);
}

void TolvaRepositoryUpgrader::convert_segments(const std::vector<std::string>& segments, bool dry_run, bool inplace,
                                               bool progress) {
  logger.info("converting %d segments...", static_cast<std::int64_t>(segments.size()));
  std::optional<ProgressIndicatorPercent> pi;
  if (progress)
    pi.emplace(static_cast<std::int64_t>(segments.size()), 1, 0, "Converting segments %3.0f%%",
               "upgrade.convert_segments");
  for (const auto& filename : segments) {
    if (pi) pi->show();
    if (dry_run) {
      // Stands in for the rewriting, so the progress display can be watched: 5000 segments take at
      // least five seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // The result is ignored on purpose of resuming: false means a segment without the old magic,
    // such as one converted by an earlier run.
    replace_magic(filename, TOLVA_SEGMENT_MAGIC, SEGMENT_MAGIC, inplace);
  }
  if (pi) pi->finish();
}

// ---------------------------------------------------------------------------

VornRepositoryUpgrader::VornRepositoryUpgrader(std::string path, bool check_segment_magic)
    : Repository(std::move(path), /*create=*/false, /*exclusive=*/false, /*lock_wait=*/std::nullopt, /*lock=*/true,
                 /*append_only=*/false, /*storage_quota=*/std::nullopt, check_segment_magic) {}

// Moves the key file and changes nothing else, so the three flags have no effect and there is no
// backup path to return. The repository must be open first, because id() is what the key file is
// searched by.
std::optional<std::string> VornRepositoryUpgrader::upgrade(bool dry_run, bool inplace, bool progress) {
  (void)dry_run;
  (void)inplace;
  (void)progress;
  logger.info("converting vorn 0.xx to vorn current");
  open(false, std::nullopt, /*lock=*/true);
  try {
    const std::optional<std::string> keyfile = Vorn0xxKeyfileKey::find_key_file(id());
    if (!keyfile) {
      logger.warning("no key file found for repository");
    } else {
      // Moved also in a dry run: the file itself is not changed.
      const std::string target = get_keys_dir() + "/" + path_basename(*keyfile);
      // Equal when both lookups lead to the same directory. The file is then already in place, and
      // the check below would wrongly report it as a conflict with itself.
      if (target != *keyfile) {
        if (path_exists(target)) {
          // Never replace a current key file: it may be the only copy of a
          // key whose passphrase was changed since.
          logger.warning("vorn key file already exists in %s, leaving %s in place", target, *keyfile);
        } else {
          logger.info("moving key file %s to %s", *keyfile, target);
          try {
            platform::current_fs().rename(*keyfile, target);
            platform::sync_dir(path_dirname(target));
          } catch (const SystemError& e) {
            // rename() cannot cross file systems and reports EXDEV; any other error is a real
            // failure and ends the upgrade with the old file still there.
            if (e.errnum() != EXDEV) throw;
            // Another file system: the copy is complete and durable before
            // the old file goes.
            save_atomically(target, read_whole(*keyfile));
            platform::current_fs().unlink(*keyfile);
          }
        }
      }
    }
  } catch (...) {
    try {
      close();
    } catch (...) {
    }
    throw;
  }
  close();
  return std::nullopt;
}

}  // namespace vorn
