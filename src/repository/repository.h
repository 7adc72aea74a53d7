// The local repository: a transactional key-value store on a directory.
//
// Layout (see docs/repository-format.md): "README", "config" (INI,
// section [repository]), "data" (the segment log, segment_log.h),
// "index.N", "hints.N" and "integrity.N" of the last transaction N,
// "nonce", "transactions" (append-only mode) and the lock ("lock.exclusive",
// "lock.roster").
//
// All changes are appended to the segment log; a COMMIT makes them durable,
// and the number of the segment holding it is the transaction id. An
// in-memory NSIndex maps every live id to its current PUT. At each commit
// the index and the segment bookkeeping (hints) are written under the
// transaction id, protected by integrity data; when they are missing, stale
// or damaged they are rebuilt by replaying the log. A crash at any point
// leaves the repository at its last committed state.
//
// Use: construct, then enter()/leave() through RepositoryScope or
// with_repository() (interface.h); leave() rolls back on error and releases
// the lock on every outcome. One Repository serves one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hashindex.h"
#include "platform/identity.h"
#include "repository/interface.h"
#include "repository/segment_log.h"

namespace vorn {

class Lock;

// The repository's INI configuration file: sections of ordered key/value
// pairs. Keys are case-insensitive (stored in lower case); values are kept
// as text, without interpolation.
class RepositoryConfig {
 public:
  // Throws std::invalid_argument with a description for malformed text.
  static RepositoryConfig parse(const std::string& text);
  std::string to_string() const;

  bool has_section(const std::string& section) const;
  void add_section(const std::string& section);
  std::optional<std::string> get(const std::string& section, const std::string& key) const;
  void set(const std::string& section, const std::string& key, const std::string& value);
  bool remove(const std::string& section, const std::string& key);
  // Removes a whole section; false when there is none of that name.
  bool remove_section(const std::string& section);
  // Section names and a section's key/value pairs, in file order (empty
  // for a missing section).
  std::vector<std::string> sections() const;
  std::vector<std::pair<std::string, std::string>> items(const std::string& section) const;

 private:
  using Section = std::vector<std::pair<std::string, std::string>>;
  std::vector<std::pair<std::string, Section>> sections_;
  Section* find(const std::string& section);
  const Section* find(const std::string& section) const;
};

// One entry found by scan_low_level.
struct LowLevelEntry {
  std::string key;  // empty for COMMIT
  std::string data;
  std::uint8_t tag = 0;
  std::uint32_t segment = 0;
  std::uint32_t offset = 0;
};

class Repository : public RepositoryInterface {
 public:
  // Nothing touches the disk until enter() (or open()).
  // `exclusive` absent: open shared and upgrade at the first write.
  // `storage_quota` absent: take it from the configuration.
  explicit Repository(std::string path, bool create = false, std::optional<bool> exclusive = false,
                      std::optional<double> lock_wait = std::nullopt, bool lock = true, bool append_only = false,
                      std::optional<std::int64_t> storage_quota = std::nullopt, bool check_segment_magic = true,
                      bool make_parent_dirs = false);
  ~Repository() override;
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  // "README" of the directory mentions a vorn repository.
  static bool is_repository(const std::string& path);
  // The text of a new repository's "README".
  static std::string_view readme_text();

  // ---- RepositoryInterface ----
  void open(std::optional<bool> exclusive, std::optional<double> lock_wait, bool lock) override;
  void close() override;
  void enter() override;
  // Rolls back when `error` is set (also deleting the uncommitted segments
  // when it is a no-space error during a transaction), then closes.
  void leave(std::exception_ptr error) override;
  void commit(bool save_space = false, bool compact = true, double threshold = 0.1,
              bool cleanup_commits = false) override;
  void rollback() override;
  void destroy() override;
  bool check(bool repair = false, bool save_space = false, int max_duration = 0) override;
  std::string get(const std::string& id) override;
  std::unique_ptr<ObjectStream> get_many(std::vector<std::string> ids, bool is_preloaded = false) override;
  // Resolves the id and reads the entry's header now (errors such as a
  // missing segment are thrown here), the data in `read` (DetachedRead).
  std::optional<DetachedGet> detached_get(const std::string& id) override;
  void put(const std::string& id, const std::string& data, bool wait = true) override;
  void delete_(const std::string& id, bool wait = true) override;
  std::vector<std::string> list(std::optional<std::size_t> limit = std::nullopt,
                                std::optional<std::string> marker = std::nullopt) override;
  std::vector<std::string> scan(std::optional<std::size_t> limit = std::nullopt,
                                std::optional<std::string> marker = std::nullopt) override;
  std::uint64_t size() override;
  bool contains(const std::string& id) override;
  void release_index() override;
  void save_key(const std::string& keydata) override;
  std::string load_key() override;
  std::optional<std::uint64_t> get_free_nonce() override;
  void commit_nonce_reservation(std::uint64_t next_unreserved, std::optional<std::uint64_t> start_nonce) override;
  void break_lock() override;
  std::optional<std::string> async_response(bool wait = true) override;
  void preload(const std::vector<std::string>& ids) override;
  const std::string& id() const override { return id_; }
  std::string id_str() const override;
  // The absolute, normalised path().
  std::string canonical_location() const override { return path_; }

  // ---- local extras ----

  // Moves the held lock to another holder identity (after daemonizing).
  void migrate_lock(const platform::ProcessId& old_id, const platform::ProcessId& new_id);
  // Creates a new repository at `path` (see docs/repository-format.md).
  void create(const std::string& path);
  // Writes the configuration, securely erasing the old file (it may hold
  // an encrypted key).
  void save_config(const std::string& path, const RepositoryConfig& config);
  // Walks every entry of every segment file, committed or not; with
  // `segment` only that one, with `offset` only entries up to it. A damaged
  // segment is logged and the rest of it skipped. `fn` returns false to
  // stop.
  void scan_low_level(const std::function<bool(const LowLevelEntry&)>& fn,
                      std::optional<std::uint32_t> segment = std::nullopt,
                      std::optional<std::uint32_t> offset = std::nullopt);
  // Highest N with a non-empty "index.N", and the highest committed
  // segment. get_transaction_id replays the log first if they differ.
  std::optional<std::uint32_t> get_index_transaction_id();
  std::optional<std::uint32_t> get_transaction_id();
  void check_transaction();
  // Freeing space: called by commit. Emptied segments are deleted as soon
  // as no copy waits for a COMMIT, and copies get an intermediate COMMIT at
  // least every `interval` (when a segment fills, at the latest), so that
  // an interrupted compaction keeps what it freed.
  void compact_segments(double threshold);
  void set_compact_commit_interval(std::chrono::steady_clock::duration interval) {
    compact_commit_interval_ = interval;
  }

  const std::string& path() const { return path_; }
  bool append_only() const { return append_only_; }
  std::int64_t storage_quota() const { return storage_quota_; }
  std::uint64_t storage_quota_use() const { return storage_quota_use_; }
  std::uint64_t max_segment_size() const { return max_segment_size_; }
  bool created() const { return created_; }
  bool is_open() const { return io_ != nullptr; }
  const RepositoryConfig& config() const { return config_; }
  LoggedIO& io() { return *io_; }
  Lock* lock() { return lock_.get(); }

  // Bookkeeping of the active transaction, for tests and debugging.
  const std::map<std::uint32_t, std::int64_t>& segments() const { return segments_; }
  const std::map<std::uint32_t, std::int64_t>& compact_map() const { return compact_; }
  // Superseded PUTs per id: the segments still holding them.
  const std::unordered_map<std::string, std::vector<std::uint32_t>>& shadow_index() const { return shadow_index_; }
  // Starts a transaction on top of the last commit unless one is active,
  // so that the bookkeeping above describes the repository's state.
  void ensure_transaction();

 private:
  using ShadowIndex = std::unordered_map<std::string, std::vector<std::uint32_t>>;

  void check_can_create_repository(const std::string& path);
  void load_config();
  NSIndex& ensure_index();
  NSIndex open_index(std::optional<std::uint32_t> transaction_id, bool auto_recover);
  // Starts a transaction on top of `transaction_id`. Damaged index or
  // hints files of it are deleted and rebuilt by a replay up to the last
  // commit, which then becomes the base; returns the base used.
  std::optional<std::uint32_t> prepare_txn(std::optional<std::uint32_t> transaction_id, bool do_cleanup = true);
  // After a damaged index file was deleted: replays and returns the index
  // transaction id.
  std::optional<std::uint32_t> recover_transaction();
  // The index transaction id after such a rebuild (CheckNeeded if none).
  std::optional<std::uint32_t> rebuilt_transaction_id();
  bool load_hints(std::uint32_t transaction_id);
  void rebuild_sparse(std::uint32_t segment);
  void write_index(std::uint32_t transaction_id);
  void replay_segments(std::optional<std::uint32_t> from, std::uint32_t to);
  // Applies one segment's entries; returns the problems met (only with
  // `report`, else they throw CheckNeeded).
  // The per-segment object counts of the hints of transaction N; absent
  // when they cannot be read.
  std::optional<std::map<std::uint32_t, std::int64_t>> committed_segment_counts(std::uint32_t transaction_id);
  void update_index(std::uint32_t segment, const std::vector<SegmentEntry>& entries, bool report,
                    bool* error_found);
  // Raises InsufficientFreeSpaceError unless the file system has room for
  // what this commit may write: its own files, and with `compacting` the
  // live data of the segments above `threshold`, at most one segment.
  void check_free_space(bool compacting, double threshold);
  void complete_xfer(bool intermediate, std::vector<std::uint32_t>& emptied);
  // Deletes the emptied segments (their live entries are committed
  // elsewhere) and forgets them.
  void delete_emptied(std::vector<std::uint32_t>& emptied);
  // Discards uncommitted copies and every index, hints and integrity file,
  // then starts the transaction again on a replay of the whole log.
  void rebuild_index_from_log();
  void delete_entry(const std::string& id, NSIndexEntry entry);
  void rollback_internal(bool cleanup);
  void require_exclusive_for_nonce() const;
  void log_quota() const;
  // The members of "integrity.N": member name -> integrity data. Empty
  // when the file is missing or of an unknown version (read unverified);
  // FileIntegrityError when it is damaged.
  std::map<std::string, std::string> read_integrity(std::uint32_t transaction_id);
  // The integrity data of one file of transaction N ("index" or "hints"),
  // if there is any.
  std::optional<std::string> integrity_data_of(std::uint32_t transaction_id, const std::string& member);
  std::string file_path(const std::string& name) const { return path_ + "/" + name; }

  // Construction and configuration.
  std::string path_;
  bool do_create_;
  std::optional<bool> exclusive_;
  std::optional<double> lock_wait_;
  bool do_lock_;
  bool append_only_ctor_;
  std::optional<std::int64_t> storage_quota_ctor_;
  bool check_segment_magic_;
  bool make_parent_dirs_;
  bool created_ = false;

  RepositoryConfig config_;
  std::string id_;
  std::uint32_t segments_per_dir_ = 1000;
  std::uint64_t max_segment_size_ = 0;
  std::int64_t additional_free_space_ = 0;
  bool append_only_ = false;
  std::int64_t storage_quota_ = 0;

  std::unique_ptr<LoggedIO> io_;
  std::unique_ptr<Lock> lock_;

  // Transaction state.
  std::optional<NSIndex> index_;
  std::map<std::uint32_t, std::int64_t> segments_;
  std::map<std::uint32_t, std::int64_t> compact_;
  ShadowIndex shadow_index_;
  std::uint64_t storage_quota_use_ = 0;
  bool transaction_active_ = false;
  std::exception_ptr transaction_doomed_;
  std::uint32_t last_commit_segment_ = 0;
  std::chrono::steady_clock::duration compact_commit_interval_ = std::chrono::seconds(60);
  std::chrono::steady_clock::time_point last_xfer_;
};

}  // namespace vorn
