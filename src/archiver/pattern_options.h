// The "Include/Exclude options" every command that selects paths by
// patterns offers (create, extract, list and the commands that read
// archives like them): -e/--exclude, --exclude-from, --pattern and
// --patterns-from, and the PATH arguments they share a list with.
//
// Contract of the stored values: "patterns" holds the include/exclude
// entries in command-line order (a vector of CmdTuple), "paths" holds the
// PATH arguments followed by the root paths that pattern files and
// --pattern "R" lines add. Both are created on first use, so a command
// reads them with get_or(..., {}).
#pragma once

#include <string>
#include <vector>

#include "archiver/args.h"
#include "archiver/argparse.h"
#include "patterns.h"

namespace vorn {

// Adds the group "Include/Exclude options" with the four pattern options to
// `parser` and returns the group, so a command can add its own exclusion
// options (tags, nodump, ...) to the same group.
int add_pattern_options(ArgumentParser& parser);

// Adds the positional PATH arguments (zero or more) that append to
// "paths". `convert` checks and converts one argument (e.g. PathSpec).
void add_paths_argument(ArgumentParser& parser, const std::string& help, Converter convert,
                        const std::string& type_name);

// The lists the options above fill (created empty when absent).
std::vector<CmdTuple>& patterns_of(Args& args);
std::vector<std::string>& paths_of(Args& args);

}  // namespace vorn
