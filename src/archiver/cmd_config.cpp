// vorn config: read, change, delete or list keys of a local repository's
// configuration file, or (with --cache) of the configuration of this
// client's cache of it.
//
// Values given to change a key are validated before anything is written;
// a value that fails leaves the file as it was. Validation failures are
// plain value errors (std::invalid_argument): the frame reports them with
// exit code 2. Reading does not validate, so every key of the file can be
// read (including ones this version does not know).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "archiver/commands.h"
#include "archiver/with_repository.h"
#include "cache/cache.h"
#include "cache/cache_config.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/parseformat/location.h"
#include "helpers/parseformat/sizes.h"
#include "helpers/strformat.h"
#include "helpers/text.h"
#include "platform/fsio.h"
#include "repository/repository.h"

namespace vorn {

namespace {

// Sizes below this are refused for the space reserves (0 switches them off).
constexpr std::int64_t MIN_SPACE_RESERVE = 10 * 1000 * 1000;

std::string strip(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct ConfigName {
  std::string section;
  std::string key;
};

// "SECTION.KEY" when the name holds exactly one dot; any other name is a
// key of the default section.
ConfigName split_name(const std::string& name, const std::string& default_section) {
  if (std::count(name.begin(), name.end(), '.') == 1) {
    const auto dot = name.find('.');
    return {name.substr(0, dot), name.substr(dot + 1)};
  }
  return {default_section, name};
}

// A decimal integer with an optional sign and surrounding blanks.
bool is_integer(const std::string& text) {
  const std::string t = strip(text);
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i >= t.size()) return false;
  return std::all_of(t.begin() + static_cast<long>(i), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::int64_t parse_size_value(const std::string& value) {
  try {
    return parse_file_size(value);
  } catch (const std::exception&) {
    throw std::invalid_argument("Invalid value");
  }
}

// The keys a repository cannot be opened without: deleting one would lock
// every user out of the repository.
bool required_repository_key(const std::string& key) {
  return key == "segments_per_dir" || key == "max_segment_size" || key == "id";
}

// Checks a key of the repository configuration and, when given, its new
// value. Throws std::invalid_argument with the reason.
void validate_repository(Repository& repository, const ConfigName& name, const std::optional<std::string>& value) {
  if (name.section != "repository") throw std::invalid_argument("Invalid section");
  const std::string& key = name.key;
  if (key == "segments_per_dir" || key == "last_segment_checked") {
    if (!value) return;
    if (!is_integer(*value)) throw std::invalid_argument("Invalid value");
    if (key == "segments_per_dir") {
      // The number decides in which "data" subdirectory every segment
      // lives; segments already written would no longer be found under
      // another one (and a repair would drop their objects as missing).
      const auto number = [](const std::string& text) -> std::optional<long long> {
        try {
          return std::stoll(strip(text));
        } catch (const std::logic_error&) {
          return std::nullopt;
        }
      };
      const auto wanted = number(*value);
      if (!wanted || *wanted <= 0 || *wanted > 0xffffffffLL)
        throw std::invalid_argument("Invalid value: segments_per_dir must be between 1 and 4294967295");
      const auto current = repository.config().get("repository", "segments_per_dir");
      const bool changes = !current || number(*current) != wanted;
      if (changes && repository.io().get_latest_segment())
        throw std::invalid_argument(
            "Invalid value: segments_per_dir cannot be changed once the repository holds segments");
    }
  } else if (key == "max_segment_size") {
    if (!value) return;
    const std::int64_t size = parse_size_value(*value);
    if (size < 0) throw std::invalid_argument("Invalid value");
    if (static_cast<std::uint64_t>(size) >= MAX_SEGMENT_SIZE_LIMIT)
      throw std::invalid_argument(pformat("Invalid value: max_segment_size >= %d", MAX_SEGMENT_SIZE_LIMIT));
  } else if (key == "additional_free_space" || key == "storage_quota") {
    if (!value) return;
    const std::int64_t size = parse_size_value(*value);
    if (size != 0 && size < MIN_SPACE_RESERVE) throw std::invalid_argument("Invalid value: " + key + " < 10M");
  } else if (key == "append_only") {
    if (value && *value != "0" && *value != "1") throw std::invalid_argument("Invalid value");
  } else if (key == "id") {
    if (value) hex_to_bin(*value, 32);  // its error says what is wrong
  } else {
    throw std::invalid_argument("Invalid name");
  }
}

void validate_cache(const ConfigName& name, const std::optional<std::string>& value) {
  if (name.section != "cache") throw std::invalid_argument("Invalid section");
  if (name.key != "previous_location") throw std::invalid_argument("Invalid name");
  if (value) Location{*value};  // InvalidLocation (a value error) when it does not parse
}

void print_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The value as stored, or Error naming what is missing.
std::string stored_value(const RepositoryConfig& config, const ConfigName& name) {
  if (!config.has_section(name.section)) throw Error(pformat("No section: %r", name.section));
  auto value = config.get(name.section, name.key);
  if (!value) throw Error(pformat("No option %r in section: %r", lower(name.key), name.section));
  return *value;
}

void list_repository(Repository& repository) {
  const RepositoryConfig& config = repository.config();
  print_line("[repository]");
  for (const char* key : {"version", "segments_per_dir", "max_segment_size", "storage_quota",
                          "additional_free_space", "append_only", "id"}) {
    std::optional<std::string> value = config.get("repository", key);
    if (!value) {
      const std::string k = key;
      if (k == "storage_quota") {
        value = std::to_string(repository.storage_quota());
      } else if (k == "additional_free_space") {
        value = "0";
      } else if (k == "append_only") {
        value = repository.append_only() ? "True" : "False";
      } else {
        continue;  // a required key: the repository would not have opened
      }
    }
    print_line(std::string(key) + " = " + *value);
  }
  if (auto checked = config.get("repository", "last_segment_checked"))
    print_line("last_segment_checked = " + *checked);
  // The encrypted key is never listed.
}

void repository_config(const Args& args, CommandContext& ctx, const std::optional<std::string>& name_text) {
  auto* repository = dynamic_cast<Repository*>(ctx.repository.get());
  if (!repository) throw Error("config works on local repositories only");
  if (args.flag("list")) {
    list_repository(*repository);
    return;
  }
  const ConfigName name = split_name(*name_text, "repository");
  const auto value = args.get_opt<std::string>("value");
  if (args.flag("delete")) {
    validate_repository(*repository, name, std::nullopt);
    if (name.section == "repository" && required_repository_key(lower(name.key)))
      throw std::invalid_argument("Invalid name: " + name.key + " is required by the repository");
    RepositoryConfig config = repository->config();
    config.remove(name.section, name.key);
    if (config.items(name.section).empty()) config.remove_section(name.section);
    repository->save_config(repository->path(), config);
  } else if (value) {
    validate_repository(*repository, name, value);
    RepositoryConfig config = repository->config();
    config.add_section(name.section);
    config.set(name.section, name.key, *value);
    repository->save_config(repository->path(), config);
  } else {
    print_line(stored_value(repository->config(), name));
  }
}

std::string read_text_file(const std::string& path) {
  auto& fs = platform::current_fs();
  platform::UniqueFd fd(fs.open(path, O_RDONLY), fs);
  std::string out;
  for (;;) {
    std::string chunk = platform::read_full(fs, fd.get(), 65536, path);
    out += chunk;
    if (chunk.size() < 65536) break;
  }
  return out;
}

// The cache configuration as it is on disk, for reading and listing.
RepositoryConfig read_cache_config(const CacheConfig& config) {
  try {
    return RepositoryConfig::parse(read_text_file(config.config_path()));
  } catch (const std::invalid_argument& e) {
    throw Error(pformat("%s does not look like a Vorn cache.", config.config_path()));
  }
}

void cache_config(Archiver& archiver, Args& args, CommandContext& ctx, const std::optional<std::string>& name_text) {
  // The cache belongs to a repository state: open it as a writer would,
  // with the manifest loaded and checked against the security database.
  RepositoryOptions options;
  options.compatibility = std::vector<Operation>{Operation::WRITE};
  ScopeStack scope;
  std::unique_ptr<CacheBase> cache;
  try {
    auto& openers = resource_openers();
    if (!openers.manifest) throw RTError("manifest access is not available in this build of vorn");
    openers.manifest(args, options, ctx, archiver.lock_wait, scope);
    CacheOptions cache_options;
    cache_options.lock_wait = static_cast<double>(archiver.lock_wait);
    cache_options.progress = args.flag("progress");
    cache_options.iec = args.flag("iec");
    cache_options.location = ctx.repository->canonical_location();
    cache = Cache::open(*ctx.repository, *ctx.key, *ctx.manifest, std::move(cache_options));
    auto* local = dynamic_cast<LocalCache*>(cache.get());
    if (!local) throw RTError("the cache configuration is only kept by a local cache");
    CacheConfig& config = local->config();
    const auto value = args.get_opt<std::string>("value");
    if (args.flag("list")) {
      const RepositoryConfig stored = read_cache_config(config);
      for (const auto& section : stored.sections()) {
        print_line("[" + section + "]");
        for (const auto& [key, v] : stored.items(section)) print_line(key + " = " + v);
      }
    } else {
      const ConfigName name = split_name(*name_text, "cache");
      if (args.flag("delete")) {
        validate_cache(name, std::nullopt);
        config.previous_location.reset();
        config.current_location.reset();
        config.save();
      } else if (value) {
        validate_cache(name, value);
        config.previous_location = *value;
        config.current_location = *value;
        config.save();
      } else {
        print_line(stored_value(read_cache_config(config), name));
      }
    }
  } catch (...) {
    if (cache) cache->close();
    scope.release_all(std::current_exception());
    throw;
  }
  cache->close();
  scope.release_all(nullptr);
}

void do_config(Archiver& archiver, Args& args, CommandContext& ctx) {
  const auto name = args.get_opt<std::string>("name");
  if (!args.flag("list") && (!name || name->empty())) throw CommandError("No config key name was provided.");
  if (args.flag("cache")) {
    cache_config(archiver, args, ctx, name);
  } else {
    repository_config(args, ctx, name);
  }
}

}  // namespace

CommandDef config_command() {
  return CommandDef{
      "config",
      "get and set configuration values",
      "get, set, and delete values in a repository or cache config file",
      "This command gets and sets options in a local repository or cache config file. For security reasons, "
      "this command only works on local repositories.\n\n"
      "To delete a config value entirely, use ``--delete``. To list the values of the configuration file or "
      "the default values, use ``--list``. To get an existing key, pass only the key name. To set a key, pass "
      "both the key name and the new value. Keys can be specified in the format \"section.name\" or simply "
      "\"name\"; the section will default to \"repository\" and \"cache\" for the repo and cache configs, "
      "respectively.\n\n"
      "By default, vorn config manipulates the repository config file. Using ``--cache`` edits the repository "
      "cache's config file instead.\n\n"
      "The repository keys that can be changed are ``append_only`` (0 or 1), ``storage_quota`` and "
      "``additional_free_space`` (sizes such as 50G; 0 or at least 10M), ``max_segment_size`` (a size below "
      "4273995776), ``last_segment_checked`` and ``id``. ``segments_per_dir`` can only be set while the "
      "repository holds no segments, and the keys a repository cannot do without (``segments_per_dir``, "
      "``max_segment_size``, ``id``) cannot be deleted. The cache key that can be changed is "
      "``previous_location``. ``--list --cache`` shows the whole cache configuration as stored.\n\n"
      "Examples:\n\n"
      "    # make a repository append-only\n"
      "    $ vorn config /path/to/repo append_only 1\n"
      "    # show the repository's quota\n"
      "    $ vorn config /path/to/repo storage_quota\n"
      "    # list the repository configuration\n"
      "    $ vorn config --list /path/to/repo\n"
      "    # forget where this client saw the repository last\n"
      "    $ vorn config --cache --delete /path/to/repo previous_location",
      [](Archiver&, ArgumentParser& p, const CommonOptions&) {
        RepositoryOptions options;
        options.exclusive = true;
        options.manifest = false;
        set_handler(p, "config", "do_config", with_repository(options, do_config));
        p.flag({"-c", "--cache"}, "cache", "get and set values from the repo cache");
        const int group = p.add_mutually_exclusive_group();
        p.flag({"-d", "--delete"}, "delete", "delete the key from the config file").mutex = group;
        p.flag({"-l", "--list"}, "list", "list the configuration of the repo").mutex = group;
        p.positional("location", NArgs::Optional, "REPOSITORY", "repository to configure",
                     [](const std::string& text) -> std::any { return location_validator(false, "file")(text); })
            .default_value = std::any(std::string());
        p.positional("name", NArgs::Optional, "NAME", "name of config key");
        p.positional("value", NArgs::Optional, "VALUE", "new value for key");
      },
      false};
}

}  // namespace vorn
