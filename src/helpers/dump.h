// Conversion of decoded records into JSON for the debug dumps.
#pragma once

#include "helpers/json.h"
#include "helpers/msgpack.h"

namespace vorn {

// A JSON copy of a decoded record in which byte-string map keys become text
// and every byte-string value becomes text when it is valid UTF-8 and does
// not start with the byte 0x7f; otherwise the character U+007F followed by
// the value in hexadecimal. Nested maps and arrays are converted likewise;
// map keys of other types are written as their text form.
Json prepare_dump_dict(const msgpack::Value& value);

}  // namespace vorn
