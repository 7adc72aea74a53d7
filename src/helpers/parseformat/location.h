// Repository locations ("REPO" or "REPO::ARCHIVE" on the command line) and
// the command-line value checks for locations, archive names and paths.
//
// Accepted forms, tried in this order (placeholders are expanded first):
//   ssh://[USER@]HOST[:PORT]/ABS/PATH[::ARCHIVE]   remote, URL form
//   file://[SERVER]/PATH[::ARCHIVE]                 local, URL form
//   [[USER@]HOST:]PATH[::ARCHIVE]                   scp-style remote, or a
//                                                   plain local path
// HOST is a name or IPv4 address, or an IPv6 address in square brackets.
// A path never contains "::"; the archive name is everything after the
// first "::" and must not contain "/". An empty text, "::" or "::ARCHIVE"
// takes the repository from the environment variable VORN_REPO.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "helpers/parseformat/placeholders.h"
#include "helpers/time.h"

namespace vorn {

// A text that is no valid location. Its message is
// "Invalid location format: "TEXT"" with the expanded text.
class InvalidLocation : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class Location {
 public:
  // Parses `text` after expanding its placeholders with `overrides`.
  // Throws InvalidLocation; placeholder failures propagate
  // (InvalidPlaceholder, PlaceholderError, ArgumentTypeError for malformed
  // braces).
  explicit Location(std::string_view text, PlaceholderMap overrides = {});

  // The location of a local repository at `absolute_path`, as
  // "file://PATH". The path is taken literally: unlike the text
  // constructor, braces are not expanded and "::" does not start an
  // archive name, so any directory name works. Throws InvalidLocation for a
  // path that is empty or not absolute.
  static Location from_path(std::string_view absolute_path);

  // "ssh" or "file".
  const std::string& proto() const { return proto_; }
  bool is_remote() const { return proto_ == "ssh"; }
  const std::optional<std::string>& user() const { return user_; }
  // The host without the brackets of an IPv6 address; absent when local.
  std::optional<std::string> host() const;
  // The host as written, brackets included.
  const std::optional<std::string>& host_as_written() const { return host_; }
  std::optional<int> port() const { return port_; }
  // Lexically normalised; "/./" at the start of a remote path (relative to
  // the remote home directory) and a leading "~" are kept.
  const std::string& path() const { return path_; }
  const std::optional<std::string>& archive() const { return archive_; }
  // The text before expansion, and after (for a repository taken from
  // VORN_REPO: the variable's value, plus "::ARCHIVE" when one was named).
  // Messages about the repository show processed().
  const std::string& raw() const { return raw_; }
  const std::string& processed() const { return processed_; }

  // The repository's identity: the path for a local repository,
  // "ssh://[USER@]HOST[:PORT]PATH" for a remote one, where a path starting
  // with "~" gets "/" and any other relative path "/./" in front.
  std::string canonical_path() const;
  // Name of this repository's key file in the keys directory: the path's
  // bytes other than ASCII letters, digits and "_" replaced by "_", outer
  // "_" removed; for a remote repository the host (so replaced) and "__"
  // in front; at most 100 characters.
  std::string to_key_filename() const;
  // This location without its archive (raw and processed cut before the
  // first "::"). The repository part is kept exactly as resolved.
  Location omit_archive() const;
  // The location parsed again from raw(), with "now" and "utcnow" fixed to
  // the instant `t` ("now" as local time). Throws as the constructor. A
  // location made by from_path has nothing to expand and is returned as it
  // is.
  Location with_timestamp(const Instant& t) const;

  // For logs: Location(proto='ssh', user=..., host=..., port=..., path=..., archive=...).
  std::string repr() const;

  bool operator==(const Location& o) const {
    return proto_ == o.proto_ && user_ == o.user_ && host_ == o.host_ && port_ == o.port_ && path_ == o.path_ &&
           archive_ == o.archive_;
  }

 private:
  Location() = default;
  bool parse_forms(std::string_view text);

  std::string proto_;
  std::optional<std::string> user_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> archive_;
  std::string raw_;
  std::string processed_;
  PlaceholderMap overrides_;
  bool literal_ = false;  // made by from_path: raw() is not a text to parse
};

// ---------------------------------------------------------------------------
// Command-line value checks. All throw ArgumentTypeError with a message for
// the user; placeholder failures (InvalidPlaceholder, PlaceholderError)
// propagate as they are.
// ---------------------------------------------------------------------------

// Checks a location argument. `archive`: true requires an archive
// (""TEXT": No archive specified"), false forbids one (""TEXT": No archive
// can be specified"), absent accepts both. `proto`: when given, the
// location must have it (""TEXT": Repository must be local" for "file",
// ""TEXT": Repository must be remote" otherwise). A text that does not
// parse gives the parse error's message. TEXT is the argument as supplied.
std::function<Location(std::string_view)> location_validator(std::optional<bool> archive = std::nullopt,
                                                             std::optional<std::string> proto = std::nullopt);

// Expands placeholders in a new archive name; the result must be non-empty
// and contain neither "/" nor "::" ("Invalid archive name: "NAME"" with the
// expanded name).
std::function<std::string(std::string_view)> archivename_validator();
std::string validate_archive_name(std::string_view text);

// Names ending in ".checkpoint" or ".checkpoint." and digits are reserved
// for the checkpoint archives the program writes: listings hide them and
// prune deletes them, so an archive given such a name by a user would
// silently disappear. Every command that gives an archive a name it chose
// (create, import-tar, rename, recreate --target) checks the name with these:
// ArgumentTypeError "Invalid archive name: "NAME" (names ending in
// ".checkpoint" or ".checkpoint.N" are reserved for checkpoints)".
void check_new_archive_name(std::string_view name);
// archivename_validator(), then check_new_archive_name().
std::string validate_new_archive_name(std::string_view text);
// location_validator(archive = true), then check_new_archive_name() of the
// archive part.
std::function<Location(std::string_view)> new_archive_location_validator();

// A path argument: "Empty strings are not accepted as paths." for "".
std::string PathSpec(std::string_view text);

// "--prefix", "--glob-archives" and "--comment" values: placeholder
// expansion.
std::string PrefixSpec(std::string_view text);
std::string GlobSpec(std::string_view text);
std::string CommentSpec(std::string_view text);

}  // namespace vorn
