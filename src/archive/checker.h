// The archive consistency check and repair (the archive stage of `check`).
//
// ArchiveChecker walks the manifest, every selected archive's metadata
// object, its item stream and every file's chunk list, and rebuilds the
// reference count of every object of the repository from what it finds. It
// reports missing and corrupted objects, archives whose authentication
// fails, unreadable items and objects that nothing references. With
// `verify_data` it also decrypts and authenticates every object.
//
// With `repair` it fixes what it can:
//  - a lost or corrupted manifest is rebuilt from the archive metadata
//    objects found in the repository (only authenticated ones when the key
//    requires authentication);
//  - archives whose metadata is missing, corrupted or fails authentication
//    are dropped from the manifest;
//  - a missing file chunk is replaced by an all-zero chunk of the same size;
//    the file keeps its original list as `chunks_healthy`, so that a later
//    repair heals it once the chunk is stored again (by a new backup of the
//    same data);
//  - item streams are rewritten without the unreadable parts;
//  - objects that nothing references are deleted (only when every archive
//    was checked);
//  - with `verify_data`, objects that fail authentication twice are
//    deleted first, so the files using them get all-zero replacements.
// Everything is written in the repository's open transaction and made
// durable by one commit at the end; an interruption before it leaves the
// repository as it was.
//
// Without `repair` nothing is written: the rebuilt manifest, item streams
// and counts live in memory only and are discarded. (New objects are not
// even encrypted then, since encrypting reserves counter values, which
// writes to the repository.)
//
// An unchanged archive is rewritten to identical bytes (same item-stream
// chunks, metadata packed with its TAM salt reused), so a repair touches
// only what was damaged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "hashindex.h"
#include "helpers/parseformat/location.h"
#include "item.h"

namespace vorn {

class KeyBase;
class Manifest;
class RepositoryInterface;
struct ArchiveInfo;

struct ArchiveCheckOptions {
  bool repair = false;
  // Check only this archive (text name).
  std::optional<std::string> archive = std::nullopt;
  // Archive selection (0: off); the glob is the --glob-archives value (a
  // --prefix P is passed as "P*").
  std::size_t first = 0;
  std::size_t last = 0;
  std::optional<std::string> glob = std::nullopt;
  // Sort keys out of "ts", "name", "id".
  std::vector<std::string> sort_by = {"ts"};
  bool verify_data = false;
  // Passed to the final repository commit.
  bool save_space = false;
};

class ArchiveChecker {
 public:
  ArchiveChecker();
  ~ArchiveChecker();
  ArchiveChecker(const ArchiveChecker&) = delete;
  ArchiveChecker& operator=(const ArchiveChecker&) = delete;

  // Runs the archive check on an open repository (exclusively locked, no
  // transaction active). Returns true when repairing or when no problem
  // was found. Findings are logged and the check goes on; it ends early
  // (returning false) only for a repository without any object, and by
  // throwing for: no object that yields a key (IntegrityError, or the key
  // storage error met on the way, e.g. KeyfileNotFoundError), an archive
  // metadata version other than 1 (Error "Unknown archive metadata
  // version"), unexpected failures while reading an item stream, and
  // whatever the repository, key or manifest throw otherwise (a wrong
  // passphrase, an unsupported feature, ...). After a throw in repair mode
  // nothing is committed.
  // `location` is the repository's: it names the repository in messages
  // and finds its key.
  bool check(RepositoryInterface& repository, const Location& location, const ArchiveCheckOptions& options);

  bool error_found() const { return error_found_; }
  // The object table after the check: every object id with the number of
  // references found (objects written by the repair included).
  const ChunkIndex& chunks() const { return chunks_; }

 private:
  struct Run;
  std::unique_ptr<Run> run_;
  ChunkIndex chunks_;
  bool error_found_ = false;

  void init_chunks();
  void identify_key();
  void verify_data();
  void rebuild_manifest();
  void rebuild_refcounts();
  void check_archive(const ArchiveInfo& info, std::size_t number, std::size_t count);
  void orphan_chunks_check();
  void finish();

  // Counts one reference to `id`; a new id enters with the sizes of
  // `data` and, when repairing, is stored. Returns its chunk list entry.
  ChunkListEntry add_reference(const std::string& id, const std::string& data);
  // Counts one reference to an id known to be in the table.
  void add_reference(const std::string& id);
  // The all-zero chunk of `size` bytes, referenced once.
  ChunkListEntry replacement_chunk(std::uint64_t size);
  // Counts the references of a file's chunks and repairs its chunk lists.
  // Returns true when the item was left as it was (every chunk present,
  // no `chunks_healthy`), false when its lists were rebuilt.
  bool verify_file_chunks(const std::string& archive_name, Item& item);
  void mark_superseded(const std::string& id);
  bool in_table(const std::string& id);
};

}  // namespace vorn
