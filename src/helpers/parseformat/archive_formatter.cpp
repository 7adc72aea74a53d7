/*
 * Turns one archive's listing entry into a line of output, either through a format template or as
 * JSON. The constructor checks once which keys the template names and records whether any of them
 * needs the archive itself opened. For each entry, format_item() has get_item_data() collect the
 * values and then renders them. Values found in the ArchiveInfo are always set; the others cost
 * opening the archive, so they are fetched only on demand.
 */
#include "helpers/parseformat/archive_formatter.h"

#include "archive/archive.h"
#include "helpers/shellwords.h"
#include "helpers/text.h"

namespace vorn {

namespace {

// Vectors keep groups and keys in the order written here for keys_help(). A name added here also
// enters available_keys(), so get_item_data() needs a matching set().
const std::vector<std::vector<std::pair<std::string, std::string>>>& key_groups() {
  static const std::vector<std::vector<std::pair<std::string, std::string>>> groups = {
      {
          {"archive", "archive name interpreted as text (might be missing non-text characters, see barchive)"},
          {"name", "alias of \"archive\""},
          {"barchive", "verbatim archive name, can contain any character except NUL"},
          {"comment", "archive comment interpreted as text (might be missing non-text characters, see bcomment)"},
          {"bcomment", "verbatim archive comment, can contain any character except NUL"},
          {"id", "internal ID of the archive"},
          {"tam", "TAM authentication state of this archive"},
      },
      {
          {"start", "time (start) of creation of the archive"},
          {"time", "alias of \"start\""},
          {"end", "time (end) of creation of the archive"},
          {"command_line", "command line which was used to create the archive"},
      },
      {
          {"hostname", "hostname of host on which this archive was created"},
          {"username", "username of user who created this archive"},
      },
  };
  return groups;
}

// Keys whose values come from the opened archive. It must match the keys set after the early
// return in get_item_data(): if one were missing here, a template naming only that key would never
// get its value.
const std::set<std::string, std::less<>>& metadata_keys() {
  static const std::set<std::string, std::less<>> keys = {"comment", "bcomment",  "tam",     "end",
                                                         "command_line", "hostname", "username"};
  return keys;
}

}  // namespace

// Static, because the constructor passes the result to the base class before this object's own
// members exist.
const std::set<std::string, std::less<>>& ArchiveFormatter::available_keys() {
  static const std::set<std::string, std::less<>> keys = [] {
    std::set<std::string, std::less<>> k;
    for (const auto& [name, v] : fixed_keys()) k.insert(name);
    for (const auto& group : key_groups())
      for (const auto& [name, d] : group) k.insert(name);
    return k;
  }();
  return keys;
}

std::string ArchiveFormatter::keys_help() { return fixed_keys_help() + "\n" + keys_help_text(key_groups()); }

ArchiveFormatter::ArchiveFormatter(std::string_view format, RepositoryInterface& repository, Manifest& manifest,
                                   KeyBase& key, bool json, bool /*iec*/)
    : BaseFormatter(format, json, {}, available_keys()),
      repository_(repository),
      manifest_(manifest),
      key_(key),
      needs_metadata_(false) {
  // A format naming only name and id leaves the flag false; adding hostname sets it, and every
  // formatted entry then opens its archive.
  for (const auto& k : template_.keys())
    if (metadata_keys().count(k)) needs_metadata_ = true;
}

FormatData ArchiveFormatter::get_item_data(const ArchiveInfo& info) const {
  FormatData data;
  const std::string name = remove_surrogates(info.name);
  data.set("name", name);
  data.set("archive", name);
  data.set("barchive", safe_encode(info.name));
  data.set("id", bin_to_hex(info.id));
  data.set("time", OutputTimestamp(info.ts));
  data.set("start", OutputTimestamp(info.ts));
  if (!needs_metadata_) return data;

  Archive archive(repository_, key_, manifest_, info.name, nullptr, /*create=*/false);
  auto want = [&](std::string_view key) { return template_.names(key); };
  const std::string comment = archive.comment();
  if (want("comment")) data.set("comment", remove_surrogates(comment));
  if (want("bcomment")) data.set("bcomment", safe_encode(comment));
  if (want("tam")) data.set("tam", archive.tam_verified() ? "verified" : "none");
  if (want("end")) data.set("end", OutputTimestamp(archive.ts_end()));
  if (want("command_line")) {
    std::vector<std::string> shown;
    for (const auto& arg : archive.cmdline()) shown.push_back(remove_surrogates(arg));
    // Joined in a statement of its own because the next one moves the list away; the value carries
    // both the list and the joined text.
    std::string joined = shell_join(shown);
    data.set("command_line", FormatValue(std::move(shown), std::move(joined)));
  }
  if (want("hostname")) data.set("hostname", remove_surrogates(archive.metadata().get_hostname("")));
  if (want("username")) data.set("username", remove_surrogates(archive.metadata().get_username("")));
  return data;
}

std::string ArchiveFormatter::format_item(const ArchiveInfo& archive) const {
  const FormatData data = get_item_data(archive);
  // JSON output ends each object with a newline, while the template's text is returned just as
  // rendered.
  if (json_) return json_dumps_compact(data.to_json()) + "\n";
  return template_.render(data);
}

}  // namespace vorn
