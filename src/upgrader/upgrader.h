// Conversion of older repositories to the current format, in place.
//
// Two kinds are converted:
//   - repositories of the predecessor program Tolva, whose segment files,
//     hash indexes (repository index, cache chunks index) and key files
//     differ from the current ones only in their magic strings, and whose
//     key files and caches live in Tolva's own per-user directories;
//   - repositories of this program's early 0.xx versions, whose key files
//     lived in "~/.vorn/keys".
// Nothing is decrypted: magic strings are rewritten, cache files copied and
// key files moved or rewritten. Files that already carry the current magic
// are left alone, so a conversion that was interrupted (even by SIGKILL) or
// that already finished can simply be run again.
//
// Crash safety: a file whose magic is rewritten "not in place" is written
// completely under "NAME.tmp", made durable and then renamed over NAME, so
// that at every moment NAME holds either the old or the new content, and a
// hard link elsewhere (the backup copy) keeps the old content. In place,
// only the first bytes of the file are overwritten (one write within the
// first block) and synced.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "repository/repository.h"

namespace vorn {

inline constexpr std::string_view TOLVA_INDEX_MAGIC = "TOLVAIDX";
inline constexpr std::string_view TOLVA_KEY_FILE_ID = "TOLVA KEY";

// A conversion step that this build cannot perform (for instance on a
// remote location). The upgrade command reports it as a warning and goes on
// with the next step.
class UpgradeNotImplemented : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Replaces `old_magic` at the start of the file at `path` by `new_magic`
// (of the same length). A file that does not start with `old_magic` is not
// touched; returns whether the file was changed. `inplace`: see above.
// Throws SystemError when the file cannot be read or written.
bool replace_magic(const std::string& path, std::string_view old_magic, std::string_view new_magic, bool inplace);

// Copies the tree at `source` to the new directory `target`, hard-linking
// regular files instead of copying their contents (symbolic links are
// copied as links). Throws SystemError / std::filesystem errors.
void hardlink_copy_tree(const std::string& source, const std::string& target);

// Key files of the predecessor: "TOLVA KEY <repository id hex>" on the
// first line. The directory is TOLVA_KEYS_DIR, else BASE/.tolva/keys.
class TolvaKeyfileKey {
 public:
  static std::string keys_dir();
  // The first key file (in name order) of the repository with the binary
  // id `repository_id`, or nothing (also when the directory is missing).
  static std::optional<std::string> find_key_file(const std::string& repository_id);
};

// Key files of the early 0.xx versions: the current first line, but in
// VORN_KEYS_DIR, else BASE/.vorn/keys.
class Vorn0xxKeyfileKey {
 public:
  static std::string keys_dir();
  static std::optional<std::string> find_key_file(const std::string& repository_id);
};

// The predecessor's cache directory: TOLVA_CACHE_DIR, else BASE/.cache/tolva.
std::string tolva_cache_dir();

// Converts a Tolva repository (opened without locking and without the
// segment-magic check; the conversion takes the repository lock itself).
class TolvaRepositoryUpgrader : public Repository {
 public:
  explicit TolvaRepositoryUpgrader(std::string path);
  // Runs the conversion; returns the path of the hard-link backup copy, or
  // nothing with `inplace`. `dry_run` changes nothing but the README.
  // LockTimeout when another process holds the repository for more than a
  // second at the start.
  std::optional<std::string> upgrade(bool dry_run, bool inplace, bool progress);

 private:
  void convert_keyfile(bool dry_run);
  void convert_cache(bool dry_run);
  void convert_repo_index(bool dry_run, bool inplace);
  void convert_segments(const std::vector<std::string>& segments, bool dry_run, bool inplace, bool progress);
};

// Moves an early-version key file of the repository into the current keys
// directory. The repository is opened normally with a shared lock.
class VornRepositoryUpgrader : public Repository {
 public:
  // `check_segment_magic` false lets a dry run look at a repository whose
  // Tolva segments it did not convert.
  explicit VornRepositoryUpgrader(std::string path, bool check_segment_magic = true);
  std::optional<std::string> upgrade(bool dry_run, bool inplace, bool progress);
};

}  // namespace vorn
