/*
 * Parses repository and archive locations and checks command-line arguments that hold locations,
 * names or paths. The `Location` constructor expands placeholders and then tries an ssh URL, a
 * file URL and the scp-like or plain path form, in that order; text that lacks only the repository
 * is completed from the environment. Each form is parsed into a scratch record that is handed over
 * only on success. The unexpanded text is kept beside the expanded one, so that `with_timestamp`
 * can expand it again for another time. The validators build on this and report bad values as
 * `ArgumentTypeError`.
 */
#include "helpers/parseformat/location.h"

#include <cstdlib>
#include <vector>

#include "helpers/errors.h"
#include "helpers/misc.h"

namespace vorn {

namespace {

constexpr std::size_t npos = std::string_view::npos;

struct ParsedLocation {
  std::string proto;
  std::optional<std::string> user;
  std::optional<std::string> host;
  std::optional<int> port;
  std::string path;
  std::optional<std::string> archive;
};

[[noreturn]] void invalid(const std::string& processed) {
  throw InvalidLocation("Invalid location format: \"" + processed + "\"");
}

// Admits the characters of an IPv6 address, with "." for an embedded IPv4 part. The structure of
// the address is not checked.
bool is_hex_or_v6(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// End of a host starting at `p`: a name or IPv4 address (no ":" or "/",
// not starting with "[" and not ending with "]") or an IPv6 address in
// brackets. npos when there is none.
std::size_t match_host(std::string_view t, std::size_t p) {
  const std::size_t n = t.size();
  if (p >= n) return npos;
  if (t[p] == '[') {
    std::size_t q = p + 1;
    while (q < n && is_hex_or_v6(t[q])) ++q;
    if (q == p + 1 || q >= n || t[q] != ']') return npos;
    return q + 1;
  }
  std::size_t q = p;
  while (q < n && t[q] != ':' && t[q] != '/') ++q;
  // Refuses an empty host and a stray closing bracket.
  if (q == p || t[q - 1] == ']') return npos;
  return q;
}

// End of "USER@" starting at `p` (USER: no "@", ":" or "/"), or npos.
std::size_t match_user(std::string_view t, std::size_t p) {
  std::size_t q = p;
  while (q < t.size() && t[q] != '@' && t[q] != ':' && t[q] != '/') ++q;
  if (q == p || q >= t.size() || t[q] != '@') return npos;
  // The returned index lies after the "@", which is why callers subtract one to get the end of the
  // name.
  return q + 1;
}

// Splits "PATH[::ARCHIVE]": the path ends at the first "::"; the archive
// is the (non-empty) rest and must not contain "/".
bool split_archive(std::string_view rest, std::string_view& path, std::optional<std::string>& archive) {
  // Only the first "::" splits: "r::x::y" has the path "r" and the archive "x::y".
  const std::size_t k = rest.find("::");
  if (k == npos) {
    path = rest;
    archive.reset();
    return true;
  }
  path = rest.substr(0, k);
  const std::string_view a = rest.substr(k + 2);
  if (a.empty() || a.find('/') != npos) return false;
  archive = std::string(a);
  return true;
}

// Lexical normalisation: redundant separators, "." and ".." resolved.
std::string normpath(std::string_view path) {
  // Works on the text alone and never asks the file system, so symbolic links are not followed.
  // "/a//b/../c/" becomes "/a/c", and an empty path becomes ".".
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound includes the end position so that an empty part after a trailing slash is still
  // visited; `i` then becomes size + 1 and the loop ends.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // ".." removes the part before it. With nothing left to remove it is dropped from an
      // absolute path ("/../a" gives "/a") but kept in a relative one ("../a" stays).
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// A path with a leading "~" is returned unchanged, so even "~/a/../b" keeps its "..". For
// "/./a/../b" the result is "/./b".
std::string normalise_location_path(std::string_view path) {
  if (!path.empty() && path.front() == '~') return std::string(path);
  // "/./" marks a path relative to the remote home directory; plain
  // normalisation would make it absolute.
  if (path.starts_with("/./")) return "/." + normpath(path);
  return normpath(path);
}

// The caller passes digits only. At most five of them keep `v` far below the int limit; 0 and
// values above 65535 fail, and `port` is written only on success.
bool parse_port(std::string_view digits, int& port) {
  if (digits.empty() || digits.size() > 5) return false;
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  if (v < 1 || v > 65535) return false;
  port = v;
  return true;
}

bool parse_ssh_url(std::string_view t, ParsedLocation& out) {
  if (!t.starts_with("ssh://")) return false;
  // Tries the text with a user first and then without one. The record is new in each round, so a
  // failed attempt leaves no user or port behind.
  for (const bool with_user : {true, false}) {
    ParsedLocation r;
    std::size_t q = 6;
    if (with_user) {
      const std::size_t u = match_user(t, q);
      if (u == npos) continue;
      r.user = std::string(t.substr(q, u - 1 - q));
      q = u;
    }
    const std::size_t h = match_host(t, q);
    if (h == npos) continue;
    r.host = std::string(t.substr(q, h - q));
    q = h;
    if (q < t.size() && t[q] == ':') {
      std::size_t e = q + 1;
      while (e < t.size() && t[e] >= '0' && t[e] <= '9') ++e;
      int port;
      if (!parse_port(t.substr(q + 1, e - q - 1), port)) continue;
      r.port = port;
      q = e;
    }
    if (q >= t.size() || t[q] != '/') continue;
    std::string_view path;
    // The path keeps its leading slash, so a size below 2 means the bare root "/", which is
    // refused.
    if (!split_archive(t.substr(q), path, r.archive) || path.size() < 2) continue;
    r.proto = "ssh";
    r.path = normalise_location_path(path);
    out = std::move(r);
    return true;
  }
  return false;
}

bool parse_file_url(std::string_view t, ParsedLocation& out) {
  if (!t.starts_with("file://")) return false;
  ParsedLocation r;
  std::string_view path;
  if (!split_archive(t.substr(7), path, r.archive)) return false;
  // An optional server name (part of the path), "/", and at least one more
  // character.
  const std::size_t slash = path.find('/');
  if (slash == npos || path.size() < slash + 2) return false;
  r.proto = "file";
  r.path = normalise_location_path(path);
  out = std::move(r);
  return true;
}

// Goes from the most specific reading to the least. "bob@h:r" has user and host, "h:r" only a
// host, and "a/b:c" is a local path because the slash comes before the colon.
bool parse_scp(std::string_view t, ParsedLocation& out) {
  enum Attempt { UserAndHost, HostOnly, NoHost };
  for (const Attempt attempt : {UserAndHost, HostOnly, NoHost}) {
    ParsedLocation r;
    std::size_t q = 0;
    if (attempt == UserAndHost) {
      const std::size_t u = match_user(t, q);
      if (u == npos) continue;
      r.user = std::string(t.substr(0, u - 1));
      q = u;
    }
    if (attempt != NoHost) {
      const std::size_t h = match_host(t, q);
      if (h == npos || h >= t.size() || t[h] != ':') continue;
      r.host = std::string(t.substr(q, h - q));
      q = h + 1;
    }
    const std::string_view rest = t.substr(q);
    // For "repo::a" the host attempt leaves ":a", which is refused here, and the last attempt then
    // reads a local "repo" with archive "a". The same test stops "::a", which lets the constructor
    // fill in the repository, and keeps a malformed ssh URL from becoming a local path.
    if (rest.starts_with(":") || rest.starts_with("//") || rest.starts_with("ssh://")) continue;
    std::string_view path;
    if (!split_archive(rest, path, r.archive) || path.empty()) continue;
    r.proto = r.host ? "ssh" : "file";
    r.path = normalise_location_path(path);
    out = std::move(r);
    return true;
  }
  return false;
}

std::string quoted_repr(const std::optional<std::string>& v) {
  return v ? FormatArg(*v).repr() : std::string("None");
}

}  // namespace

Location::Location(std::string_view text, PlaceholderMap overrides)
    : raw_(text), overrides_(std::move(overrides)) {
  processed_ = replace_placeholders(text, overrides_);
  if (parse_forms(processed_)) return;

  // Only the repository is missing: take it from VORN_REPO.
  const std::string_view p = processed_;
  // True for empty text, "::" and "::NAME" without a slash. Other text that matched no form is an
  // error and does not fall back to the environment.
  const bool archive_only = p.empty() || p == "::" || (p.starts_with("::") && p.find('/') == npos);
  if (!archive_only) invalid(processed_);
  const char* env = std::getenv("VORN_REPO");
  if (!env) invalid(processed_);
  const std::string repo_raw = env;
  const std::string repo = replace_placeholders(repo_raw, overrides_);
  // The result is kept and tested only at the end, so that the error message shows the completed
  // text.
  const bool ok = parse_forms(repo);
  if (p.size() > 2) {
    archive_ = std::string(p.substr(2));
    // The unexpanded parts are joined, so placeholders in both survive for `with_timestamp`. With
    // VORN_REPO "/srv/r" and the text "::a", both texts become "/srv/r::a".
    raw_ = repo_raw + raw_;
    processed_ = repo + "::" + *archive_;
  } else {
    archive_.reset();
    raw_ = repo_raw;
    processed_ = repo;
  }
  if (!ok) invalid(processed_);
}

// Takes the path as it is: placeholders are not expanded and "::" does not split off an archive.
// `literal_` makes `with_timestamp` keep it that way.
Location Location::from_path(std::string_view absolute_path) {
  if (absolute_path.empty() || absolute_path.front() != '/') {
    invalid("file://" + std::string(absolute_path));
  }
  Location loc;
  loc.proto_ = "file";
  loc.path_ = normpath(absolute_path);
  loc.raw_ = "file://" + loc.path_;
  loc.processed_ = loc.raw_;
  loc.literal_ = true;
  return loc;
}

bool Location::parse_forms(std::string_view text) {
  ParsedLocation r;
  if (!parse_ssh_url(text, r) && !parse_file_url(text, r) && !parse_scp(text, r)) return false;
  proto_ = std::move(r.proto);
  user_ = std::move(r.user);
  host_ = std::move(r.host);
  port_ = r.port;
  path_ = std::move(r.path);
  archive_ = std::move(r.archive);
  return true;
}

// `host_` keeps the brackets of an IPv6 address because `canonical_path` needs them to set the
// address apart from the port; here "[::1]" is returned as "::1".
std::optional<std::string> Location::host() const {
  if (host_ && host_->size() >= 2 && host_->front() == '[' && host_->back() == ']') {
    return host_->substr(1, host_->size() - 2);
  }
  return host_;
}

std::string Location::canonical_path() const {
  if (proto_ == "file") return path_;
  std::string path = path_;
  if (path.starts_with("~")) {
    path = "/" + path;
  } else if (!path.starts_with("/")) {
    path = "/./" + path;
  }
  std::string out = "ssh://";
  if (user_) out += *user_ + "@";
  out += host_.value_or("");
  if (port_) out += ":" + std::to_string(*port_);
  return out + path;
}

// Replaces each byte other than ASCII letters, digits and "_" with "_", then trims underscores at
// both ends of the path part. "/srv/my-repo" gives "srv_my_repo", and on host "h.lan" it gives
// "h_lan__srv_my_repo". The name is cut to 100 bytes.
std::string Location::to_key_filename() const {
  auto sanitize = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!keep) c = '_';
    }
    return out;
  };
  std::string name = sanitize(path_);
  const std::size_t first = name.find_first_not_of('_');
  name = first == npos ? std::string() : name.substr(first, name.find_last_not_of('_') - first + 1);
  if (proto_ != "file") name = sanitize(host().value_or("")) + "__" + name;
  if (name.size() > 100) name.resize(100);
  return name;
}

Location Location::omit_archive() const {
  Location loc = *this;
  loc.archive_.reset();
  // Without a "::" `find` returns npos, and `substr` then keeps the whole text.
  loc.raw_ = raw_.substr(0, raw_.find("::"));
  loc.processed_ = processed_.substr(0, processed_.find("::"));
  return loc;
}

Location Location::with_timestamp(const Instant& t) const {
  if (literal_) return *this;
  PlaceholderMap overrides = overrides_;
  // The time values replace overrides of the same name; the others carry over. Parsing starts
  // again from `raw_`, because `processed_` no longer holds the placeholders.
  for (auto& [key, value] : timestamp_overrides(t)) overrides.insert_or_assign(key, value);
  return Location(raw_, std::move(overrides));
}

std::string Location::repr() const {
  return "Location(proto=" + FormatArg(proto_).repr() + ", user=" + quoted_repr(user_) +
         ", host=" + quoted_repr(host_) + ", port=" + (port_ ? std::to_string(*port_) : std::string("None")) +
         ", path=" + FormatArg(path_).repr() + ", archive=" + quoted_repr(archive_) + ")";
}

// ---------------------------------------------------------------------------
// Command-line value checks
// ---------------------------------------------------------------------------

std::function<Location(std::string_view)> location_validator(std::optional<bool> archive,
                                                             std::optional<std::string> proto) {
  // Captures by value, as the returned function outlives this call. An unset `archive` equals
  // neither true nor false, so both archive checks below are skipped; an unset `proto` accepts
  // local and remote.
  return [archive, proto](std::string_view text) {
    std::optional<Location> loc;
    try {
      loc.emplace(text);
    } catch (const InvalidLocation& e) {
      throw ArgumentTypeError(e.what());
    }
    const std::string quoted = "\"" + std::string(text) + "\"";
    if (archive == true && !loc->archive()) throw ArgumentTypeError(quoted + ": No archive specified");
    if (archive == false && loc->archive()) throw ArgumentTypeError(quoted + ": No archive can be specified");
    if (proto && loc->proto() != *proto) {
      throw ArgumentTypeError(quoted + (*proto == "file" ? ": Repository must be local" : ": Repository must be remote"));
    }
    return std::move(*loc);
  };
}

std::string validate_archive_name(std::string_view text) {
  // Expansion comes first, so the checks also cover a "/" or "::" that a placeholder brings in.
  std::string name = replace_placeholders(text);
  if (name.empty() || name.find('/') != npos || name.find("::") != npos) {
    throw ArgumentTypeError("Invalid archive name: \"" + name + "\"");
  }
  return name;
}

std::function<std::string(std::string_view)> archivename_validator() { return validate_archive_name; }

void check_new_archive_name(std::string_view name) {
  if (is_checkpoint_name(name)) {
    throw ArgumentTypeError("Invalid archive name: \"" + std::string(name) +
                            "\" (names ending in \".checkpoint\" or \".checkpoint.N\" are reserved for checkpoints)");
  }
}

std::string validate_new_archive_name(std::string_view text) {
  std::string name = validate_archive_name(text);
  // Tests the expanded name, so a checkpoint ending that comes from a placeholder is refused too.
  check_new_archive_name(name);
  return name;
}

std::function<Location(std::string_view)> new_archive_location_validator() {
  return [](std::string_view text) {
    Location loc = location_validator(/*archive=*/true)(text);
    // The validator above has thrown if there was no archive, so the optional holds a value here.
    check_new_archive_name(*loc.archive());
    return loc;
  };
}

// Unlike the three functions below, this one leaves placeholders in the text as they are.
std::string PathSpec(std::string_view text) {
  if (text.empty()) throw ArgumentTypeError("Empty strings are not accepted as paths.");
  return std::string(text);
}

std::string PrefixSpec(std::string_view text) { return replace_placeholders(text); }
std::string GlobSpec(std::string_view text) { return replace_placeholders(text); }
std::string CommentSpec(std::string_view text) { return replace_placeholders(text); }

}  // namespace vorn
