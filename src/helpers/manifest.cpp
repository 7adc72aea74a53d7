/*
 * Keeps a repository's manifest in memory (archive list, config, item keys, timestamp) and moves
 * it to and from the object stored under MANIFEST_ID. Manifest::load fetches, decrypts and
 * verifies the blob, fills Archives through set_raw_dict, brings the local TAM record into line
 * and finally checks required features. Manifest::write goes the other way: check limits, pack,
 * authenticate, encrypt, put. Archives holds its entries in insertion order, with a hash index of
 * iterators into them, so both must change together. Changes to Archives stay in memory until
 * write is called.
 */
#include "helpers/manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "archiver/args.h"
#include "constants.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/fs.h"
#include "helpers/parseformat/location.h"
#include "helpers/strformat.h"
#include "helpers/text.h"
#include "item.h"
#include "logger.h"
#include "platform/durable.h"
#include "repository/interface.h"
#include "shellpattern.h"

namespace vorn {

namespace {

const LoggerHandle logger = create_logger("vorn.helpers.manifest");

// Code points in UTF-8 text (escaped bytes count as one each).
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  // Skips UTF-8 continuation bytes (10xxxxxx), so the two bytes C3 A9 count as one character.
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// A stored time text as a time value; nothing when it does not parse.
std::optional<Instant> parse_time(std::string_view text) {
  // Both exceptions become an empty result so that callers can raise their own error:
  // std::invalid_argument in Archives::set, IntegrityError while loading.
  try {
    return parse_timestamp(text, TimeZone::UTC);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

// Python-style truthiness of a config value.
bool truthy(const msgpack::Value* v) {
  // A null pointer is what a lookup of an absent key yields, so a missing config entry counts as
  // false.
  if (v == nullptr || v->is_nil()) return false;
  if (v->is_bool()) return v->as_bool();
  if (v->is_int()) return v->as_int() != 0;
  if (v->is_bytes()) return !v->as_bytes().empty();
  return true;
}

// A copy of `v` in which every map keeps its keys sorted, so that the
// packed form is reproducible.
msgpack::Value stabilized(const msgpack::Value& v) {
  // Descends into arrays as well, because a map may sit inside one. Keys are taken over as they
  // are; just the values are rebuilt.
  if (v.is_map()) {
    msgpack::Map out = msgpack::StableDict();
    for (const auto& [k, val] : v.as_map()) out.set(k, stabilized(val));
    return msgpack::Value(std::move(out));
  }
  if (v.is_array()) {
    msgpack::Array out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) out.push_back(stabilized(e));
    return msgpack::Value(std::move(out));
  }
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Archives
// ---------------------------------------------------------------------------

Archives::Archives(const Archives& other) : entries_(other.entries_) { rebuild_index(); }

// Copying the other object's index would leave iterators pointing into its entries, so the index
// is rebuilt over the copied ones.
Archives& Archives::operator=(const Archives& other) {
  if (this != &other) {
    entries_ = other.entries_;
    rebuild_index();
  }
  return *this;
}

// Must run after entries_ has been replaced by a copy. The index stores iterators, so the
// container has to keep them valid while other entries are added or erased.
void Archives::rebuild_index() {
  index_.clear();
  index_.reserve(entries_.size());
  for (auto it = entries_.begin(); it != entries_.end(); ++it) index_.emplace(it->key, it);
}

// The index is keyed by the stored bytes, hence the encoding of the name first. The returned
// pointer is good until that entry is erased or the entries are replaced.
const Archives::Entry* Archives::find(std::string_view name) const {
  auto it = index_.find(safe_encode(name));
  return it == index_.end() ? nullptr : &*it->second;
}

std::optional<ArchiveInfo> Archives::get(std::string_view name) const {
  const Entry* e = find(name);
  if (e == nullptr) return std::nullopt;
  return info(*e);
}

// For callers that need the archive to exist: a missing name throws, where get returns nothing.
ArchiveInfo Archives::at(std::string_view name) const {
  const Entry* e = find(name);
  if (e == nullptr) throw ArchiveDoesNotExist(safe_decode(name));
  return info(*e);
}

// An existing key is updated in place and keeps its position; a new one goes to the end. Callers
// must have checked the id and time already, and ts must be the parsed form of time.
void Archives::store(std::string key, std::string id, std::string time, Instant ts) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    it->second->id = std::move(id);
    it->second->time = std::move(time);
    it->second->ts = ts;
    return;
  }
  std::string name = safe_decode(key);
  entries_.push_back(Entry{key, std::move(name), std::move(id), std::move(time), ts});
  // The key can be moved from here because the entry above took its own copy.
  index_.emplace(std::move(key), std::prev(entries_.end()));
}

void Archives::set(std::string_view name, std::string id, const Instant& ts) {
  set(name, std::move(id), std::string_view(isoformat_time(ts)));
}

// The overload taking an Instant ends up here too, so the stored text and the parsed value agree.
// Both checks come before store, so a rejected id or time leaves the list unchanged. They match
// what set_raw_dict demands, so a bad entry is refused now and not at the next load.
void Archives::set(std::string_view name, std::string id, std::string_view time) {
  if (id.size() != 32) throw std::invalid_argument("archive id must be 32 bytes, got " + std::to_string(id.size()));
  const std::optional<Instant> ts = parse_time(time);
  if (!ts) throw std::invalid_argument("invalid archive time \"" + std::string(time) + "\"");
  store(safe_encode(name), std::move(id), std::string(time), *ts);
}

// The entry goes first because its iterator is read from the index slot, which the next step
// destroys.
bool Archives::erase(std::string_view name) {
  auto it = index_.find(safe_encode(name));
  if (it == index_.end()) return false;
  entries_.erase(it->second);
  index_.erase(it);
  return true;
}

void Archives::clear() {
  entries_.clear();
  index_.clear();
}

std::vector<std::string> Archives::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.name);
  return out;
}

// Measured in characters, not bytes, as the limit in Manifest::write is. Gives 0 for an empty
// list.
std::size_t Archives::longest_name() const {
  std::size_t longest = 0;
  for (const Entry& e : entries_) longest = std::max(longest, count_chars(e.name));
  return longest;
}

// Works in a fixed order: filter, sort, cut to first or last, then reverse. The cut therefore
// refers to the ascending order, whatever reverse says.
std::vector<ArchiveInfo> Archives::list(const ArchiveFilter& filter) const {
  // Checked up front, so the sorting loop below can treat whatever is neither "ts" nor "name" as
  // "id".
  for (const std::string& key : filter.sort_by)
    if (key != "ts" && key != "name" && key != "id") throw std::invalid_argument("invalid sort key: " + key);

  const Regex regex(translate(filter.glob.value_or("*"), filter.match_end));
  std::vector<const Entry*> selected;
  for (const Entry& e : entries_) {
    // The pattern is matched against the stored key bytes, while the checkpoint test looks at the
    // decoded name.
    if (!regex.search(std::string_view(e.key))) continue;
    if (!filter.consider_checkpoints && e.name.find(".checkpoint") != std::string::npos) continue;
    selected.push_back(&e);
  }
  // The first key ranks highest: sort by the last one first.
  for (auto k = filter.sort_by.rbegin(); k != filter.sort_by.rend(); ++k) {
    if (*k == "ts") {
      // A stable sort keeps the order of the previous pass among equals. For "name,ts" the ts pass
      // runs first, and the name pass then leaves archives of equal name in time order.
      std::stable_sort(selected.begin(), selected.end(), [](const Entry* a, const Entry* b) { return a->ts < b->ts; });
    } else if (*k == "name") {
      std::stable_sort(selected.begin(), selected.end(),
                       [](const Entry* a, const Entry* b) { return a->name < b->name; });
    } else {
      std::stable_sort(selected.begin(), selected.end(), [](const Entry* a, const Entry* b) { return a->id < b->id; });
    }
  }
  // Zero or absent means no limit, and first wins when both are set. With five archives selected,
  // first = 2 keeps the two at the front, and last = 2 erases the three at the front.
  const std::size_t first = filter.first.value_or(0);
  const std::size_t last = filter.last.value_or(0);
  if (first > 0) {
    if (selected.size() > first) selected.resize(first);
  } else if (last > 0) {
    if (selected.size() > last) selected.erase(selected.begin(), selected.end() - static_cast<std::ptrdiff_t>(last));
  }
  // With first = 2 and ts order, this yields the two oldest archives, the newer of them in front.
  if (filter.reverse) std::reverse(selected.begin(), selected.end());

  std::vector<ArchiveInfo> out;
  out.reserve(selected.size());
  for (const Entry* e : selected) out.push_back(info(*e));
  return out;
}

ArchiveFilter archive_filter_from_args(const Args& args) {
  // Values of another type than the filter options store are programming
  // errors (Args::get throws): silently ignoring a filter could make a
  // delete or prune act on every archive.
  ArchiveFilter filter;
  if (args.has("glob_archives")) filter.glob = args.get<std::string>("glob_archives");
  // Comes second on purpose of effect: a prefix replaces a glob given alongside it. "home-"
  // becomes "home-*".
  if (args.has("prefix")) filter.glob = args.get<std::string>("prefix") + "*";
  const std::string sort_by = args.has("sort_by") ? args.get<std::string>("sort_by") : std::string("ts");
  // Splits at commas: "name,ts" gives "name" (comma at 4) and then "ts" from position 5. An empty
  // piece, as in "ts,", is kept here and makes Archives::list throw.
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = sort_by.find(',', start);
    filter.sort_by.push_back(sort_by.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (args.has("consider_checkpoints")) filter.consider_checkpoints = args.get<bool>("consider_checkpoints");
  // Zero and negative numbers leave the option unset, which list reads as no limit.
  for (auto [name, target] : {std::pair{"first", &filter.first}, std::pair{"last", &filter.last}}) {
    if (!args.has(name)) continue;
    const long long n = args.get<long long>(name);
    if (n > 0) *target = static_cast<std::size_t>(n);
  }
  return filter;
}

std::vector<ArchiveInfo> Archives::list_considering(const Args& args) const {
  // A location that already names one archive leaves nothing to select from, so the filter options
  // are refused.
  if (args.has("location") && args.get<Location>("location").archive()) {
    throw Error(
        "The options --first, --last, --prefix, and --glob-archives, and --consider-checkpoints can only be used on "
        "repository targets.");
  }
  return list(archive_filter_from_args(args));
}

// Fills local containers and moves them in at the end, so a malformed entry throws without
// disturbing the current contents.
void Archives::set_raw_dict(const msgpack::Map& archives) {
  Entries entries;
  std::unordered_map<std::string, Entries::iterator> index;
  index.reserve(archives.size());
  for (const auto& [k, v] : archives) {
    if (!k.is_bytes()) throw IntegrityError("Manifest: archive name is not a string: " + k.repr());
    const std::string& key = k.as_bytes();
    // Used in the error messages only; the entry itself keeps the raw key bytes.
    const std::string shown = remove_surrogates(safe_decode(key));
    // A value that is not a map leaves both pointers null and so fails the id check below.
    const msgpack::Value* id = v.is_map() ? v.get("id") : nullptr;
    const msgpack::Value* time = v.is_map() ? v.get("time") : nullptr;
    if (id == nullptr || !id->is_bytes() || id->as_bytes().size() != 32)
      throw IntegrityError("Manifest: archive " + shown + " has no valid id");
    // A time that is missing, of the wrong type or unparsable ends in the same error.
    std::optional<Instant> ts;
    if (time != nullptr && time->is_bytes()) ts = parse_time(time->as_bytes());
    if (!ts) throw IntegrityError("Manifest: archive " + shown + " has no valid time");
    entries.push_back(Entry{key, safe_decode(key), id->as_bytes(), time->as_bytes(), *ts});
    index.emplace(key, std::prev(entries.end()));
  }
  // The new index refers to the new entries, so the two have to be moved together.
  entries_ = std::move(entries);
  index_ = std::move(index);
}

// Gives back the time text as stored, not reformatted from ts, so a loaded entry is written with
// the same time bytes. The order is that of entries_; Manifest::write makes it stable.
msgpack::Map Archives::get_raw_dict() const {
  msgpack::Map out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) {
    out.append_unchecked(msgpack::Value(e.key), msgpack::Value(msgpack::StableDict({
                                                    {msgpack::Value("id"), msgpack::Value(e.id)},
                                                    {msgpack::Value("time"), msgpack::Value(e.time)},
                                                })));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Manifest
// ---------------------------------------------------------------------------

std::string_view Manifest::operation_name(Operation operation) {
  // These names are the keys looked up in the stored feature_flags map, so renaming one would stop
  // existing requirements from being found.
  switch (operation) {
    case Operation::READ: return "read";
    case Operation::CHECK: return "check";
    case Operation::WRITE: return "write";
    case Operation::DELETE: return "delete";
  }
  throw std::invalid_argument("unknown manifest operation");
}

// The repository is held by pointer and must outlive the manifest. Without item_keys the program's
// own set is used; the qualified call is needed because the parameter has the same name.
Manifest::Manifest(std::shared_ptr<KeyBase> key, RepositoryInterface& repository,
                   std::optional<std::set<std::string>> item_keys)
    : key_(std::move(key)),
      repository_(&repository),
      config_(msgpack::StableDict()),
      item_keys_(item_keys ? std::move(*item_keys) : vorn::item_keys()),
      clock_(utcnow) {
  // Tests the member, since the parameter has been moved from by now.
  if (!key_) throw std::invalid_argument("Manifest needs a key");
}

std::pair<Manifest, std::shared_ptr<KeyBase>> Manifest::load(const KeyRepository& repo,
                                                             const std::vector<Operation>& operations,
                                                             std::shared_ptr<KeyBase> key,
                                                             bool force_tam_not_required) {
  if (repo.repository == nullptr) throw std::invalid_argument("Manifest::load needs a repository");
  RepositoryInterface& repository = *repo.repository;
  std::string cdata;
  try {
    // Just a missing object is reported as a missing manifest; other repository errors pass
    // through unchanged.
    cdata = repository.get(MANIFEST_ID);
  } catch (const RepositoryObjectNotFound&) {
    throw NoManifestError();
  }
  // Without a key from the caller, one is made with the help of the manifest blob itself.
  if (!key) key = std::shared_ptr<KeyBase>(key_factory(repo, cdata));

  Manifest manifest(key, repository);
  const std::string data = key->decrypt(std::nullopt, cdata);
  msgpack::Map m;
  bool verified = false;
  try {
    std::tie(m, verified) = key->unpack_and_verify_manifest(data, force_tam_not_required);
  } catch (const msgpack::UnpackException& e) {
    // Damage that leaves no valid MessagePack is damage all the same.
    throw IntegrityError(std::string("Manifest: ") + e.what());
  }
  // The manifest lies under a fixed id, so the hash of its plaintext serves to tell one content
  // from another. Manifest::write computes it the same way.
  manifest.id_ = key->id_hash(data);

  // Tested before the other fields are interpreted, since their meaning depends on it. A missing
  // or non-integer version is refused like an unknown one.
  const msgpack::Value* version = m.find("version");
  if (version == nullptr || !version->is_int() || (version->as_int() != 1 && version->as_int() != 2))
    throw Error("Invalid manifest version");

  // Checks the types of the known keys (IntegrityError).
  const ManifestItem item(m);
  if (const msgpack::Value* archives = item.find("archives")) manifest.archives_.set_raw_dict(archives->as_map());
  // Parsed here just to validate it. The text is what is kept, and last_timestamp and write parse
  // it again later.
  if (const msgpack::Value* timestamp = item.find("timestamp")) {
    if (!parse_time(timestamp->as_bytes()))
      throw IntegrityError("Manifest: invalid timestamp " + msgpack::Value(timestamp->as_bytes()).repr());
    manifest.timestamp_ = timestamp->as_bytes();
  }
  // This orders the top-level map; maps nested deeper are put in order by stabilized when writing.
  if (const msgpack::Value* config = item.find("config")) {
    manifest.config_ = config->as_map();
    manifest.config_.make_stable();
  }
  // Stored keys are added to the set from the constructor, not put in its place, so the next write
  // keeps both.
  if (const msgpack::Value* keys = item.find("item_keys"))
    for (const msgpack::Value& k : keys->as_array()) manifest.item_keys_.insert(k.as_bytes());

  if (verified) manifest.tam_verified_ = true;
  // The plaintext kind's TAM is a checksum anybody can compute: it must not
  // change this client's security record (a forged plaintext manifest would
  // otherwise switch off the TAM requirement for a key whose blob does not
  // record it).
  if (verified && key->type() != PlaintextKey::TYPE) {
    // Compares what the manifest asks for with this client's local record. Nothing happens when
    // they agree; otherwise the local record follows the verified manifest.
    const bool required = truthy(manifest.config_.find("tam_required"));
    const bool recorded = tam_required(repository.id());
    if (required && !recorded) {
      logger.debug("Manifest is TAM verified and says TAM is required, updating security database...");
      // Nothing is written into the file: its presence is the record, which the other branch
      // removes again.
      platform::SaveFile f(tam_required_file(repository.id(), true));
      f.commit();
    } else if (!required && recorded) {
      logger.debug("Manifest is TAM verified and says TAM is *not* required, updating security database...");
      const std::string path = tam_required_file(repository.id(), false);
      // A file that is already gone is the wanted state, so ENOENT is not an error.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_errno(path);
      // Syncs the directory so that the removal of the name survives a crash.
      platform::sync_dir(path_dirname(path));
    }
  }
  // Needs config_ to be filled. It throws when an intended operation has unsupported requirements,
  // so the caller gets no manifest; the security record may have been updated by then.
  manifest.check_repository_compatibility(operations);
  return {std::move(manifest), std::move(key)};
}

// Covers the operations named in the config, whether or not this program knows them, unlike
// check_repository_compatibility, which looks up just the ones passed in.
std::map<std::string, std::set<std::string>> Manifest::get_all_mandatory_features() const {
  std::map<std::string, std::set<std::string>> result;
  const msgpack::Value* flags = config_.find("feature_flags");
  if (flags == nullptr) return result;
  if (!flags->is_map()) throw IntegrityError("Manifest: feature_flags is not a map");
  for (const auto& [operation, requirements] : flags->as_map()) {
    if (!operation.is_bytes() || !requirements.is_map())
      throw IntegrityError("Manifest: malformed feature_flags entry " + operation.repr());
    const msgpack::Value* mandatory = requirements.get("mandatory");
    // An operation without "mandatory" does not appear in the result, while one with an empty list
    // appears with an empty set.
    if (mandatory == nullptr) continue;
    if (!mandatory->is_array()) throw IntegrityError("Manifest: malformed feature_flags entry " + operation.repr());
    std::set<std::string>& features = result[operation.as_bytes()];
    for (const msgpack::Value& f : mandatory->as_array()) {
      if (!f.is_bytes()) throw IntegrityError("Manifest: malformed feature_flags entry " + operation.repr());
      features.insert(f.as_bytes());
    }
  }
  return result;
}

// Malformed entries are reported as IntegrityError and not skipped, because skipping could hide a
// requirement. An operation that the config does not mention has no requirements and passes.
void Manifest::check_repository_compatibility(const std::vector<Operation>& operations) const {
  const msgpack::Value* flags = config_.find("feature_flags");
  if (flags == nullptr) return;
  if (!flags->is_map()) throw IntegrityError("Manifest: feature_flags is not a map");
  // This program supports no optional features yet.
  const std::set<std::string> supported;
  for (Operation operation : operations) {
    const msgpack::Value* requirements = flags->as_map().find(operation_name(operation));
    if (requirements == nullptr) continue;
    if (!requirements->is_map())
      throw IntegrityError("Manifest: malformed feature_flags entry for " + std::string(operation_name(operation)));
    const msgpack::Value* mandatory = requirements->get("mandatory");
    if (mandatory == nullptr) continue;
    if (!mandatory->is_array())
      throw IntegrityError("Manifest: malformed feature_flags entry for " + std::string(operation_name(operation)));
    // Gathers the unsupported features of one operation, so the error names them together. As the
    // supported set is empty, a single listed feature is enough to fail.
    std::vector<std::string> unsupported;
    for (const msgpack::Value& f : mandatory->as_array()) {
      if (!f.is_bytes())
        throw IntegrityError("Manifest: malformed feature_flags entry for " + std::string(operation_name(operation)));
      if (!supported.contains(f.as_bytes())) unsupported.push_back(f.as_bytes());
    }
    if (!unsupported.empty()) {
      std::string shown = "[";
      for (std::size_t i = 0; i < unsupported.size(); ++i)
        shown += (i ? ", " : "") + FormatArg(remove_surrogates(safe_decode(unsupported[i]))).repr();
      shown += "]";
      throw MandatoryFeatureUnsupported(shown);
    }
  }
}

Instant Manifest::last_timestamp() const {
  // The text is set by write, or by load when the stored manifest has one, so a loaded manifest
  // without a timestamp also ends up here.
  if (!timestamp_) throw std::logic_error("the manifest has no timestamp before it is loaded or written");
  return parse_timestamp(*timestamp_, TimeZone::UTC);
}

std::string Manifest::id_str() const { return bin_to_hex(id_); }

void Manifest::write() {
  // Only ever switches the flag on. When the key does not require TAM, an entry already in the
  // config stays as it is.
  if (key_->tam_required()) config_.set(msgpack::Value("tam_required"), msgpack::Value(true));

  // The stored timestamp only grows, even when the clock does not advance
  // or goes back (the security checks rely on it to detect rollbacks).
  std::string timestamp = isoformat_time(clock_());
  // Example: with 12:00:00.000005 stored and a clock at 11:59:00 the same day, the new timestamp
  // is 12:00:00.000006. The comparison is between texts, which works because both come from
  // isoformat_time.
  if (timestamp_) {
    const std::string next = isoformat_time(parse_timestamp(*timestamp_, TimeZone::UTC) + std::chrono::microseconds(1));
    if (next > timestamp) timestamp = next;
  }

  // The limits are enforced here and not when archives are added, so the list may exceed them in
  // memory. Reaching a limit exactly is allowed. These checks must stay ahead of put, so that an
  // oversized manifest does not replace the stored one.
  if (archives_.size() > MAX_ARCHIVES)
    throw Error(pformat("Too many archives in the manifest: %d (at most %d).", archives_.size(), MAX_ARCHIVES));
  if (const std::size_t longest = archives_.longest_name(); longest > MAX_ARCHIVE_NAME_LENGTH)
    throw Error(pformat("Archive name too long: %d characters (at most %d).", longest, MAX_ARCHIVE_NAME_LENGTH));
  if (item_keys_.size() > MAX_ITEM_KEYS)
    throw Error(pformat("Too many item keys in the manifest: %d (at most %d).", item_keys_.size(), MAX_ITEM_KEYS));

  // Archives are in insertion order at this point; making the map stable lets equal content pack
  // to equal bytes.
  msgpack::Map archives = archives_.get_raw_dict();
  archives.make_stable();
  msgpack::Array item_keys;
  item_keys.reserve(item_keys_.size());
  for (const std::string& k : item_keys_) item_keys.emplace_back(k);
  const msgpack::Map manifest = msgpack::StableDict({
      {msgpack::Value("version"), msgpack::Value(1)},
      {msgpack::Value("archives"), msgpack::Value(std::move(archives))},
      {msgpack::Value("timestamp"), msgpack::Value(timestamp)},
      {msgpack::Value("config"), stabilized(msgpack::Value(config_))},
      {msgpack::Value("item_keys"), msgpack::Value(std::move(item_keys))},
  });
  const std::string data = key_->pack_and_authenticate_metadata(manifest, "manifest");
  // Hashes the packed plaintext, not the encrypted blob, to match the id that load derives after
  // decrypting.
  const std::string id = key_->id_hash(data);
  repository_->put(MANIFEST_ID, key_->encrypt(data));
  // These members change after put has returned, so a failed write leaves the old timestamp and id
  // in place and can be repeated.
  timestamp_ = std::move(timestamp);
  id_ = id;
  // The content was authenticated with this manifest's own key just above, so it counts as
  // verified without being loaded again.
  tam_verified_ = true;
}

}  // namespace vorn
