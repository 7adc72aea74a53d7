/*
 * Turns the comma-separated mount option text into a MountOptions. parse_mount_options splits the
 * text, interprets the options it knows through boolean_value and integer_value, and collects the
 * others for libfuse. The final libfuse list is built after the loop, because it depends on the
 * last value ignore_permissions took. A bad value throws through unsupported, which quotes the
 * whole option.
 */
#include "fuse/mount_options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "helpers/errors.h"

namespace vorn {

namespace {

[[noreturn]] void unsupported(const std::string& option) {
  throw Error("unsupported value in option: " + option);
}

// A bare name means true, but "versions=" has an empty value, which matches no word and is
// refused.
bool boolean_value(const std::string& option, const std::optional<std::string>& value) {
  if (!value) return true;
  std::string v = *value;
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v == "y" || v == "yes" || v == "true" || v == "1") return true;
  if (v == "n" || v == "no" || v == "false" || v == "0") return false;
  unsupported(option);
}

std::int64_t integer_value(const std::string& option, const std::optional<std::string>& value, int base) {
  if (!value || value->empty()) unsupported(option);
  const std::string& v = *value;
  // strtoll would skip leading blanks, so the first character is checked here.
  if (!std::isdigit(static_cast<unsigned char>(v[0])) && v[0] != '-' && v[0] != '+') unsupported(option);
  // Cleared first because strtoll sets errno on overflow but does not reset it on success.
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(v.c_str(), &end, base);
  if (errno != 0 || !end || *end != '\0') unsupported(option);
  return n;
}

}  // namespace

MountOptions parse_mount_options(const std::string& text) {
  MountOptions result;
  std::vector<std::string> rest;
  std::size_t start = 0;
  while (!text.empty() && start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string option = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Moving past size() ends the loop after the last option. A trailing comma leaves start equal
    // to size(), giving one more, empty option that is skipped.
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (option.empty()) continue;
    const std::size_t eq = option.find('=');
    const std::string name = option.substr(0, eq);
    const std::optional<std::string> value =
        eq == std::string::npos ? std::nullopt : std::optional<std::string>(option.substr(eq + 1));
    if (name == "versions") {
      result.versions = boolean_value(option, value);
    } else if (name == "allow_damaged_files") {
      result.allow_damaged_files = boolean_value(option, value);
    } else if (name == "ignore_permissions") {
      result.ignore_permissions = boolean_value(option, value);
    } else if (name == "uid") {
      // Base 0 takes the prefix into account: "16", "0x10" and "020" all give 16.
      result.uid = integer_value(option, value, 0);
      if (*result.uid < 0) unsupported(option);
    } else if (name == "gid") {
      result.gid = integer_value(option, value, 0);
      if (*result.gid < 0) unsupported(option);
    } else if (name == "umask") {
      // Read as octal, with or without a leading zero: "22" and "022" both give 18.
      const std::int64_t mask = integer_value(option, value, 8);
      if (mask < 0 || mask > 07777) unsupported(option);
      result.umask = static_cast<mode_t>(mask);
    } else if (name == "default_permissions" && result.ignore_permissions) {
      // ignore_permissions wins over an explicit default_permissions.
    } else if (option == "rw") {
      // The view is read-only whatever is asked: a later "rw" would
      // otherwise override the "ro" given to libfuse.
    } else {
      rest.push_back(option);
    }
  }
  result.fuse_options = {"fsname=vornfs", "ro"};
  if (!result.ignore_permissions) result.fuse_options.push_back("default_permissions");
  // Drops a default_permissions that stood before ignore_permissions in the text, when the loop
  // could not yet know to ignore it.
  for (const std::string& o : rest)
    if (!(result.ignore_permissions && o == "default_permissions")) result.fuse_options.push_back(o);
  return result;
}

}  // namespace vorn
