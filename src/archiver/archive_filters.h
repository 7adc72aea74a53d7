// The archive filter options shared by the commands that work on several
// archives of a repository (check, delete, info, list, mount; prune takes
// only the name filters).
//
// Values stored in the argument record (read by Archives::list_considering
// and the commands):
//   prefix         std::string, placeholders expanded; absent when not given
//   glob_archives  std::string, placeholders expanded; absent when not given
//   sort_by        std::string, comma-separated keys out of "ts", "name",
//                  "id" ("timestamp" given as "ts", "archive" as "name");
//                  default "ts"                     (full set only)
//   first, last    long long, 0 when not given      (full set only)
//   consider_checkpoints  bool, default false  (add_consider_checkpoints_option)
#pragma once

#include <string>

#include "archiver/argparse.h"

namespace vorn {

enum class ArchiveFilterSet {
  Full,           // --prefix, --glob-archives, --sort-by, --first, --last
  NameFiltersOnly,  // --prefix, --glob-archives
};

// Adds the group "Archive filters" ("Archive filters can be applied to
// repository targets.") with the options of `set` to `parser`:
//   -P/--prefix PREFIX  deprecated; at most once; not together with -a
//   -a/--glob-archives GLOB  at most once
//   --sort-by KEYS      unknown keys: "Invalid sort key: KEY"
//   --first N, --last N positive integers ("A positive integer is
//                       required: N"); not together
// Returns the group's index.
int add_archive_filter_options(ArgumentParser& parser, ArchiveFilterSet set = ArchiveFilterSet::Full);

// Adds --consider-checkpoints (list and mount; every other command
// considers checkpoint archives anyway). Returns the definition, e.g. to
// put it into a group.
ArgDef& add_consider_checkpoints_option(ArgumentParser& parser);

// The value checks behind the options, for reuse and tests: each throws
// ArgumentTypeError with the user-facing message.
// "timestamp,archive" -> "ts,name".
std::string sort_by_spec(const std::string& text);
// A decimal integer > 0 (std::invalid_argument for text that is no
// integer).
long long positive_int(const std::string& text);

}  // namespace vorn
