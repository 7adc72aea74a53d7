/*
 * Keeps a cache directory's INI configuration in step with the fields of CacheConfig, under the
 * cache lock. The open methods take the lock first and then load(), which parses the whole file
 * into an Ini and copies its values into the fields; a failure on the way gives the lock back.
 * save() goes the other way and builds a fresh Ini from the fields, so a key that load() does not
 * carry over is dropped at the next save. Parsing reports bad text as std::invalid_argument, which
 * load() turns into CacheConfigUnreadable, the one error open_replacing_unreadable() answers with
 * a new file.
 */
#include "cache/cache_config.h"

#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>
#include <exception>

#include "helpers/errors.h"
#include "helpers/strformat.h"
#include "helpers/text.h"
#include "locking.h"
#include "logger.h"
#include "platform/durable.h"
#include "platform/fsio.h"

namespace vorn {

namespace {

const auto& logger() {
  static auto l = create_logger("vorn.cache");
  return l;
}

// The version that create() and save() write and the only one load() accepts.
constexpr int CACHE_VERSION = 1;

std::string strip(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}


// A chunk shorter than the buffer marks the end, so a file of exactly 65536 bytes takes a second
// read, which comes back empty.
std::string read_file(const std::string& path) {
  auto& fs = platform::current_fs();
  platform::UniqueFd fd(fs.open(path, O_RDONLY), fs);
  std::string out;
  std::string buf(65536, '\0');
  for (;;) {
    std::string chunk = platform::read_full(fs, fd.get(), buf.size(), path);
    out += chunk;
    if (chunk.size() < buf.size()) break;
  }
  return out;
}

// INI text: "[section]" lines and "key = value" lines (the first "=" or ":"
// ends the key); "#" and ";" start comment lines. Keys are kept as they are
// (file names with a suffix keep their case); a later key replaces an
// earlier one.
class Ini {
 public:
  static Ini parse(const std::string& text) {
    Ini ini;
    std::size_t pos = 0;
    int lineno = 0;
    Section* current = nullptr;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      // A last line without a newline ends at the end of the text; pos then becomes size + 1 and
      // the loop stops.
      if (nl == std::string::npos) nl = text.size();
      const std::string s = strip(text.substr(pos, nl - pos));
      pos = nl + 1;
      ++lineno;
      if (s.empty() || s[0] == '#' || s[0] == ';') continue;
      if (s.front() == '[') {
        // A lone "[" fails here too, as its last character is also "[". Past this check the line
        // has at least two characters, so size() - 2 below can't wrap around.
        if (s.back() != ']') throw std::invalid_argument("malformed section header in line " + std::to_string(lineno));
        ini.sections_.emplace_back(s.substr(1, s.size() - 2), Section{});
        // Growing sections_ may move its elements, so the pointer is taken anew after each
        // emplace_back.
        current = &ini.sections_.back().second;
        continue;
      }
      if (!current) throw std::invalid_argument("key outside of a section in line " + std::to_string(lineno));
      // Only the first separator counts: "key = a=b" gives the key "key" and the value "a=b".
      const std::size_t eq = s.find_first_of("=:");
      if (eq == std::string::npos) throw std::invalid_argument("malformed line " + std::to_string(lineno));
      ini.set_in(*current, strip(s.substr(0, eq)), strip(s.substr(eq + 1)));
    }
    return ini;
  }
  std::string to_string() const {
    std::string out;
    for (const auto& [name, sec] : sections_) {
      out += "[" + name + "]\n";
      for (const auto& [k, v] : sec) out += k + " = " + v + "\n";
      out += "\n";
    }
    return out;
  }
  bool has_section(const std::string& name) const { return find(name) != nullptr; }
  void add_section(const std::string& name) {
    if (!find(name)) sections_.emplace_back(name, Section{});
  }
  std::optional<std::string> get(const std::string& section, const std::string& key) const {
    const Section* s = find(section);
    if (!s) return std::nullopt;
    for (const auto& [k, v] : *s)
      if (k == key) return v;
    return std::nullopt;
  }
  // The section is added first, so find() can't return null where its result is dereferenced.
  void set(const std::string& section, const std::string& key, const std::string& value) {
    add_section(section);
    set_in(*find(section), key, value);
  }
  std::vector<std::pair<std::string, std::string>> items(const std::string& section) const {
    const Section* s = find(section);
    return s ? *s : Section{};
  }

 private:
  using Section = std::vector<std::pair<std::string, std::string>>;
  // Replaces the value in place, so a key set twice keeps its first position in the written file.
  static void set_in(Section& sec, const std::string& key, const std::string& value) {
    for (auto& kv : sec)
      if (kv.first == key) {
        kv.second = value;
        return;
      }
    sec.emplace_back(key, value);
  }
  // The pointer holds only until the next section is added, which may move the vector's elements.
  Section* find(const std::string& name) {
    for (auto& [n, sec] : sections_)
      if (n == name) return &sec;
    return nullptr;
  }
  const Section* find(const std::string& name) const {
    for (const auto& [n, sec] : sections_)
      if (n == name) return &sec;
    return nullptr;
  }
  std::vector<std::pair<std::string, Section>> sections_;
};

}  // namespace

std::set<std::string> parse_feature_list(const std::string& text) {
  std::set<std::string> out;
  std::size_t start = 0;
  // With "<=" an empty text or one ending in a comma gets one more pass, whose empty item is
  // dropped; start then is size() + 1 and the loop ends.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = strip(text.substr(start, comma - start));
    if (!item.empty()) out.insert(item);
    start = comma + 1;
  }
  return out;
}

// The set is sorted, so equal sets give the same text whatever the order of insertion.
std::string format_feature_list(const std::set<std::string>& features) {
  std::string out;
  for (const auto& f : features) {
    if (!out.empty()) out += ",";
    out += f;
  }
  return out;
}

// config_path_ is built from path_, since the parameter has been moved from by then. This relies
// on path_ being declared before config_path_ in the class.
CacheConfig::CacheConfig(std::string repository_id, std::string path, std::optional<double> lock_wait)
    : id(bin_to_hex(repository_id)), path_(std::move(path)), config_path_(path_ + "/config"), lock_wait_(lock_wait) {}

// Defined here because the header only forward-declares Lock, and destroying the unique_ptr needs
// the complete type.
CacheConfig::~CacheConfig() { close(); }

// Any SystemError from stat counts as absent, not just a missing file.
bool CacheConfig::exists() const {
  try {
    platform::current_fs().stat(config_path_);
    return true;
  } catch (const SystemError&) {
    return false;
  }
}

// Writes only the file and leaves the fields alone, so a caller that wants them to match must
// load() afterwards. Both manifest values are empty and therefore equal, which lets load() accept
// the integrity section without a warning.
void CacheConfig::create() {
  Ini cfg;
  cfg.add_section("cache");
  cfg.set("cache", "version", std::to_string(CACHE_VERSION));
  cfg.set("cache", "repository", id);
  cfg.set("cache", "manifest", "");
  cfg.add_section("integrity");
  cfg.set("integrity", "manifest", "");
  platform::SaveFile f(config_path_);
  f.write(cfg.to_string());
  f.commit();
}

void CacheConfig::acquire_lock() {
  auto lock = std::make_unique<Lock>(path_ + "/lock", true, std::nullopt, lock_wait_);
  lock->acquire();
  // Stored only once acquire() has succeeded, so after a failure is_open() stays false and close()
  // has nothing to release.
  lock_ = std::move(lock);
}

void CacheConfig::open() {
  acquire_lock();
  try {
    load();
  } catch (...) {
    close();
    throw;
  }
}

bool CacheConfig::open_replacing_unreadable() {
  acquire_lock();
  try {
    // The inner try handles only CacheConfigUnreadable. Another cache version or a read error
    // passes to the outer handler, so such a file is not overwritten.
    try {
      load();
      return true;
    } catch (const CacheConfigUnreadable& e) {
      // The message without the "Error: " frame: this is no error any more.
      logger().warning("%s", e.args().empty() ? e.get_message() : e.args().front().str());
    }
    create();
    // A load that failed at key_type has already set manifest_id and timestamp; loading the new
    // file clears them.
    load();
    return false;
  } catch (...) {
    close();
    throw;
  }
}

void CacheConfig::load() {
  Ini cfg;
  try {
    cfg = Ini::parse(read_file(config_path_));
  } catch (const std::invalid_argument&) {
    throw CacheConfigUnreadable(pformat("%s does not look like a Vorn cache.", config_path_));
  } catch (const SystemError& e) {
    // Only a missing file counts as unreadable. Other failures, such as denied access, go on
    // unchanged, which keeps open_replacing_unreadable() from replacing a file that may be intact.
    if (e.errnum() != ENOENT) throw;
    throw CacheConfigUnreadable(pformat("%s does not look like a Vorn cache.", config_path_));
  }
  if (!cfg.has_section("cache"))
    throw CacheConfigUnreadable(pformat("%s does not look like a Vorn cache.", config_path_));
  const std::string version_text = cfg.get("cache", "version").value_or("");
  long long version = -1;
  try {
    std::size_t used = 0;
    version = std::stoll(version_text, &used);
    // stoll stops at the first character that is no digit: for "1x" it returns 1 with used = 1,
    // but the text has 2 characters, so the version becomes -1.
    if (used != version_text.size()) version = -1;
  } catch (const std::logic_error&) {
    version = -1;
  }
  if (version != CACHE_VERSION) {
    // Text that is no number is quoted as it stands; a missing or empty version is reported as -1.
    if (version == -1 && !version_text.empty())
      throw Error(pformat("%s has unexpected cache version %s (wanted: %d).", config_path_, version_text, CACHE_VERSION));
    throw Error(pformat("%s has unexpected cache version %d (wanted: %d).", config_path_, version, CACHE_VERSION));
  }
  // The file's repository id replaces the one given to the constructor. Fields change only from
  // here on, so a version error leaves them as they were.
  id = cfg.get("cache", "repository").value_or("");
  manifest_id = cfg.get("cache", "manifest").value_or("");
  timestamp = cfg.get("cache", "timestamp");
  key_type.reset();
  if (auto kt = cfg.get("cache", "key_type"); kt && !kt->empty()) {
    try {
      key_type = std::stoi(*kt);
    } catch (const std::logic_error&) {
      throw CacheConfigUnreadable(pformat("%s does not look like a Vorn cache.", config_path_));
    }
  }
  ignored_features = parse_feature_list(cfg.get("cache", "ignored_features").value_or(""));
  mandatory_features = parse_feature_list(cfg.get("cache", "mandatory_features").value_or(""));
  integrity.clear();
  if (cfg.has_section("integrity")) {
    const std::string integrity_manifest = cfg.get("integrity", "manifest").value_or("");
    // The integrity data hold only for the manifest they were saved with. If [cache] names "aa"
    // and [integrity] names "bb", the manifest was changed without renewing them, and the map
    // stays empty.
    if (integrity_manifest != manifest_id) {
      logger().warning("Cache integrity data not available: old Vorn version modified the cache.");
    } else {
      // Every key but "manifest" is the integrity data of the file of that name.
      for (const auto& [key, value] : cfg.items("integrity"))
        if (key != "manifest") integrity[key] = value;
    }
  } else {
    logger().debug("Cache integrity: No integrity data found (files, chunks). Cache is from old version.");
  }
  previous_location = cfg.get("cache", "previous_location");
  if (previous_location && previous_location->empty()) previous_location.reset();
}

// An absent argument keeps the field's value. The fields change before the file is written, so
// they keep the new values even if writing fails.
void CacheConfig::save(const std::optional<std::string>& manifest_id_, const std::optional<std::string>& timestamp_,
                       std::optional<int> key_type_) {
  if (manifest_id_) manifest_id = *manifest_id_;
  if (timestamp_) timestamp = *timestamp_;
  if (key_type_) key_type = *key_type_;
  Ini cfg;
  cfg.add_section("cache");
  cfg.set("cache", "version", std::to_string(CACHE_VERSION));
  cfg.set("cache", "repository", id);
  cfg.set("cache", "manifest", manifest_id);
  if (timestamp) cfg.set("cache", "timestamp", *timestamp);
  if (key_type) cfg.set("cache", "key_type", std::to_string(*key_type));
  cfg.set("cache", "ignored_features", format_feature_list(ignored_features));
  cfg.set("cache", "mandatory_features", format_feature_list(mandatory_features));
  // Without a current location the one loaded earlier is written back rather than lost.
  const std::optional<std::string>& loc = current_location ? current_location : previous_location;
  if (loc) cfg.set("cache", "previous_location", *loc);
  cfg.add_section("integrity");
  // The same manifest id goes into both sections; load() compares the two and would otherwise drop
  // the integrity data.
  cfg.set("integrity", "manifest", manifest_id);
  for (const auto& [name, data] : integrity) cfg.set("integrity", name, data);
  platform::SaveFile f(config_path_);
  f.write(cfg.to_string());
  f.commit();
}

void CacheConfig::close() noexcept {
  if (!lock_) return;
  try {
    lock_->release();
  } catch (const std::exception& e) {
    logger().warning("Could not release the cache lock: %s", e.what());
  }
  // Reached after a failed release as well, so is_open() turns false and a second close() returns
  // at once.
  lock_.reset();
}

}  // namespace vorn
