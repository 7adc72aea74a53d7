// The manifest: the root object of a repository.
//
// It lists the archives (name -> metadata object id and start time), holds
// the repository-wide configuration (TAM requirement, feature flags), the
// item keys the archives may use, and a timestamp that only grows. It is
// stored under MANIFEST_ID, sealed in the ordinary object envelope and
// authenticated with a TAM (see KeyBase::pack_and_authenticate_metadata).
//
// Stored form (a packed map, keys sorted):
//   version    1 (1 and 2 are accepted on loading)
//   archives   {name bytes: {id: 32 bytes, time: "%Y-%m-%dT%H:%M:%S.%f"}}
//   timestamp  UTC time of the last write, "%Y-%m-%dT%H:%M:%S.%f"
//   config     {tam_required: bool, feature_flags: {op: {mandatory: [...]}}}
//   item_keys  sorted list of item keys in use
//   tam        the authentication map
//
// Besides the repository, the manifest keeps the client-side TAM record
// (the file "tam_required" in the repository's security directory) in line
// with what a TAM-verified manifest says; nothing about a manifest that
// failed verification is ever used or recorded.
//
// Ownership: a Manifest refers to its repository (which must outlive it)
// and shares its key with the caller.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "helpers/msgpack.h"
#include "helpers/time.h"
#include "helpers/workarounds.h"

namespace vorn {

class Args;
class KeyBase;
class RepositoryInterface;
struct KeyRepository;

// The storage id of the manifest: 32 zero bytes.
inline const std::string MANIFEST_ID(32, '\0');

// Longest archive name, in characters (code points), and most item keys a
// manifest may list; checked on every write.
inline constexpr std::size_t MAX_ARCHIVE_NAME_LENGTH = 255;
inline constexpr std::size_t MAX_ITEM_KEYS = 100;

// One entry of the archive list.
struct ArchiveInfo {
  // Text: UTF-8 with every undecodable byte carried as an escaped code
  // point (see safe_decode).
  std::string name;
  // The 32-byte id of the archive's metadata object.
  std::string id;
  // Start time (UTC).
  Instant ts;

  bool operator==(const ArchiveInfo&) const = default;
};

// Selection and ordering of the archive list (Archives::list). The
// defaults select every archive in map order.
struct ArchiveFilter {
  // Shell-style glob over the names (see translate in shellpattern.h);
  // absent means "*".
  std::optional<std::string> glob = std::nullopt;
  // Expression text that ends the translated glob (default: end of text).
  std::string match_end = "\\z";
  // Sort keys out of "ts", "name" and "id"; the first key ranks highest.
  // Sorting is stable, so entries equal in every key keep map order.
  // Other keys throw std::invalid_argument.
  std::vector<std::string> sort_by = {};
  // False hides every name containing ".checkpoint".
  bool consider_checkpoints = true;
  // Keep only the first / last N (0 or absent: off; `first` wins when both
  // are set; all when fewer match).
  std::optional<std::size_t> first = std::nullopt;
  std::optional<std::size_t> last = std::nullopt;
  bool reverse = false;
};

// The filter the archive filter options of a command select (--prefix,
// --glob-archives, --sort-by, --first, --last, --consider-checkpoints as
// stored by add_archive_filter_options; absent ones keep the defaults, the
// sort order defaults to "ts").
ArchiveFilter archive_filter_from_args(const Args& args);

// The archive list of a manifest.
//
// Names are stored as bytes (the archive name with escaped code points
// turned back into their bytes, see safe_encode) and handed out as text.
// Callers may pass a name either as text with escaped code points or as the
// raw bytes; both denote the same archive.
//
// Order: after loading (set_raw_dict of a loaded manifest) the names are
// sorted by their stored bytes; names added later come at the end;
// replacing the entry of a present name keeps its position.
class Archives {
  // One stored entry.
  struct Entry {
    std::string key;   // name as stored (bytes)
    std::string name;  // name as text
    std::string id;
    std::string time;  // start time text as stored
    Instant ts;
  };
  using Entries = std::list<Entry>;

 public:
  Archives() = default;
  Archives(const Archives& other);
  Archives& operator=(const Archives& other);
  Archives(Archives&&) noexcept = default;
  Archives& operator=(Archives&&) noexcept = default;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }

  // The entry of `name`, or nothing.
  std::optional<ArchiveInfo> get(std::string_view name) const;
  // The entry of `name`; ArchiveDoesNotExist when there is none.
  ArchiveInfo at(std::string_view name) const;

  // Adds or replaces the entry of `name` with the 32-byte metadata id `id`
  // and the start time, given as a time value or as stored text
  // ("%Y-%m-%dT%H:%M:%S.%f" or without the fraction; text is stored as it
  // is). std::invalid_argument for an id that is not 32 bytes or a time
  // text that does not parse (programming errors).
  void set(std::string_view name, std::string id, const Instant& ts);
  void set(std::string_view name, std::string id, std::string_view time);
  // Removes the entry; false when there was none.
  bool erase(std::string_view name);
  void clear();

  // Names (text) in map order.
  std::vector<std::string> names() const;

  // Iteration over the names (text) in map order.
  class const_iterator {
   public:
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const std::string& operator*() const { return it_->name; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++it_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return it_ == o.it_; }

   private:
    friend class Archives;
    explicit const_iterator(Entries::const_iterator it) : it_(it) {}
    Entries::const_iterator it_;
  };
  const_iterator begin() const { return const_iterator(entries_.begin()); }
  const_iterator end() const { return const_iterator(entries_.end()); }

  // The selected entries (see ArchiveFilter).
  std::vector<ArchiveInfo> list(const ArchiveFilter& filter = {}) const;
  // list() with the archive filter options of a command (see
  // archiver/archive_filters.h): Error "The options --first, --last,
  // --prefix, and --glob-archives, and --consider-checkpoints can only be
  // used on repository targets." when the location names an archive; a
  // prefix P selects like the glob "P*"; `consider_checkpoints` defaults to
  // true for commands without that option.
  std::vector<ArchiveInfo> list_considering(const Args& args) const;

  // Replaces the whole list with the stored map (name bytes -> {id, time}),
  // in that map's order. IntegrityError for a malformed map (a key that is
  // not a byte string, an entry without a 32-byte id or a valid time text);
  // the list is unchanged then.
  void set_raw_dict(const msgpack::Map& archives);
  // The stored map in map order (entries are sorted maps {id, time}).
  msgpack::Map get_raw_dict() const;

 private:
  friend class Manifest;
  // Length of the longest name, in characters.
  std::size_t longest_name() const;
  static ArchiveInfo info(const Entry& e) { return ArchiveInfo{e.name, e.id, e.ts}; }
  const Entry* find(std::string_view name) const;
  void store(std::string key, std::string id, std::string time, Instant ts);
  void rebuild_index();

  Entries entries_;
  // Stored name bytes -> entry.
  std::unordered_map<std::string, Entries::iterator> index_;
};

class Manifest {
 public:
  // The operation classes whose feature flags are checked on loading.
  enum class Operation { READ, CHECK, WRITE, DELETE };
  // "read", "check", "write", "delete".
  static std::string_view operation_name(Operation operation);
  // Check nothing.
  static inline const std::vector<Operation> NO_OPERATION_CHECK{};

  // The clock that write() reads (replaceable for tests).
  using Clock = std::function<Instant()>;

  // An empty manifest (no archives, empty config, no timestamp, not
  // verified). `item_keys` defaults to the built-in item keys.
  Manifest(std::shared_ptr<KeyBase> key, RepositoryInterface& repository,
           std::optional<std::set<std::string>> item_keys = std::nullopt);

  // Loads the manifest of `repository` (whose `repository` pointer must be
  // set; the location names it in messages and finds its key). Without a
  // key, the key is identified and opened from the stored manifest object
  // (key_factory; this may ask for a passphrase). Returns the manifest and
  // the key it was loaded with.
  //
  // Throws NoManifestError when the repository has none; IntegrityError
  // (TAMInvalid, TAMRequiredError, TAMUnsupportedSuiteError, damaged
  // envelope or malformed contents) when it does not verify;
  // UnsupportedManifestError for a newer envelope; Error "Invalid manifest
  // version" for versions other than 1 and 2; MandatoryFeatureUnsupported
  // when `operations` need a feature this program lacks.
  //
  // After a TAM-verified load, the client-side "tam_required" file is
  // created or removed to match the manifest's config (before the
  // compatibility check). The plaintext kind's TAM proves nothing, so its
  // manifests never change that file.
  static std::pair<Manifest, std::shared_ptr<KeyBase>> load(const KeyRepository& repository,
                                                            const std::vector<Operation>& operations,
                                                            std::shared_ptr<KeyBase> key = nullptr,
                                                            bool force_tam_not_required = false);

  // Packs, authenticates, encrypts and stores the manifest under
  // MANIFEST_ID (the caller commits the repository). Sets config
  // "tam_required" when the key requires TAMs, advances the timestamp
  // (strictly: at least the previous one plus one microsecond, even when
  // the clock went back) and makes the manifest TAM-verified.
  // Error when a limit is exceeded (MAX_ARCHIVES archives, names longer
  // than MAX_ARCHIVE_NAME_LENGTH characters, more than MAX_ITEM_KEYS item
  // keys); nothing is stored then.
  void write();

  // MandatoryFeatureUnsupported (naming the features) when an operation's
  // mandatory feature flags name features this program lacks (it supports
  // none). IntegrityError for malformed feature flags.
  void check_repository_compatibility(const std::vector<Operation>& operations) const;
  // Operation name -> mandatory feature names, for every operation that
  // lists any. IntegrityError for malformed feature flags.
  std::map<std::string, std::set<std::string>> get_all_mandatory_features() const;

  // The timestamp as a UTC time; std::logic_error before the manifest was
  // loaded or written.
  Instant last_timestamp() const;

  // The archive list and its selections.
  Archives& archives() { return archives_; }
  const Archives& archives() const { return archives_; }
  std::vector<ArchiveInfo> list(const ArchiveFilter& filter = {}) const { return archives_.list(filter); }
  std::vector<ArchiveInfo> list_considering(const Args& args) const { return archives_.list_considering(args); }

  // The configuration map (keys: "tam_required", "feature_flags").
  msgpack::Map& config() { return config_; }
  const msgpack::Map& config() const { return config_; }

  KeyBase& key() const { return *key_; }
  const std::shared_ptr<KeyBase>& key_ptr() const { return key_; }
  RepositoryInterface& repository() const { return *repository_; }

  // The built-in item keys plus those the loaded manifest listed.
  const std::set<std::string>& item_keys() const { return item_keys_; }
  void set_item_keys(std::set<std::string> keys) { item_keys_ = std::move(keys); }

  // True once loaded with a valid TAM or written.
  bool tam_verified() const { return tam_verified_; }
  // The stored timestamp text; absent until loaded (from a manifest that
  // has one) or written.
  const std::optional<std::string>& timestamp() const { return timestamp_; }
  // id_hash of the packed manifest (not its storage id); empty until
  // loaded or written.
  const std::string& id() const { return id_; }
  std::string id_str() const;

  void set_clock(Clock clock) { clock_ = std::move(clock); }

 private:
  std::shared_ptr<KeyBase> key_;
  RepositoryInterface* repository_;
  Archives archives_;
  msgpack::Map config_;
  std::set<std::string> item_keys_;
  bool tam_verified_ = false;
  std::optional<std::string> timestamp_;
  std::string id_;
  Clock clock_;
};

// While it lives, archive metadata whose TAM does not verify is accepted as
// unverified instead of failing (the workaround
// "ignore_invalid_archive_tam"); the previous workaround list is restored
// afterwards. Used by `upgrade` to re-authenticate such archives.
class IgnoreInvalidArchiveTam {
 public:
  IgnoreInvalidArchiveTam() : workaround_("ignore_invalid_archive_tam") {}

 private:
  ScopedWorkaround workaround_;
};

// The same switch by its function name:
//   auto ignoring = ignore_invalid_archive_tam();
inline IgnoreInvalidArchiveTam ignore_invalid_archive_tam() { return {}; }

}  // namespace vorn
