// JSON text as the program writes it.
//
// All JSON written by the program escapes every non-ASCII character as
// \uXXXX (bytes that are not valid UTF-8 are written as the escaped code
// points U+DC80..U+DCFF, so nothing is lost and nothing throws). Compact
// lines (log lines, progress, prompts, status lines) separate items with
// ", " and keys from values with ": "; results on standard output are
// written with sorted keys and an indentation of 4.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vorn {

using Json = nlohmann::ordered_json;

// One line, keys in insertion order, ", " and ": " separators.
std::string json_dumps_compact(const Json& value);
// Indented by `indent` blanks, keys sorted at every level.
std::string json_dumps_sorted(const Json& value, int indent = 4);
// json_dumps_sorted(value) and a newline on standard output, flushed.
void json_print(const Json& value);

}  // namespace vorn
