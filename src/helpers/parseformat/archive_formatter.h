// The line format of the archive list (`vorn list REPOSITORY`).
//
// Keys: archive, name, barchive, comment, bcomment, id, tam, start, time,
// end, command_line, hostname, username (plus the fixed keys). name,
// archive, barchive, id, time and start come from the manifest entry; the
// others need the archive's metadata object, which is loaded (once per
// archive) only when the format names one of them.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "helpers/manifest.h"
#include "helpers/parseformat/base_formatter.h"

namespace vorn {

class KeyBase;
class RepositoryInterface;

class ArchiveFormatter : public BaseFormatter {
 public:
  // "{archive:<36} {time} [{id}]{NL}" and the --short one.
  static constexpr std::string_view DEFAULT_FORMAT = "{archive:<36} {time} [{id}]{NL}";
  static constexpr std::string_view SHORT_FORMAT = "{archive}{NL}";

  // Throws what FormatTemplate and BaseFormatter throw for a bad format
  // (Error, InvalidPlaceholder for an unknown key). `repository`,
  // `manifest` and `key` must outlive the formatter.
  ArchiveFormatter(std::string_view format, RepositoryInterface& repository, Manifest& manifest, KeyBase& key,
                   bool json = false, bool iec = false);

  // Every key name, fixed keys included.
  static const std::set<std::string, std::less<>>& available_keys();
  // The help text of the keys (fixed keys first, then the three groups).
  static std::string keys_help();

  // The values of one archive: always name, archive, barchive, id, time,
  // start; and the metadata keys the format names. Throws what loading the
  // archive throws (ArchiveDoesNotExist, IntegrityError, ...).
  FormatData get_item_data(const ArchiveInfo& archive) const;
  // The formatted text of one archive; in JSON mode one JSON object on
  // one line (the list command collects get_item_data instead).
  std::string format_item(const ArchiveInfo& archive) const;

  // Whether the format names a key that needs the archive's metadata.
  bool needs_metadata() const { return needs_metadata_; }

 private:
  RepositoryInterface& repository_;
  Manifest& manifest_;
  KeyBase& key_;
  bool needs_metadata_;
};

}  // namespace vorn
