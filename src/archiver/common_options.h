// The common options, defined once and attached to the three parser levels:
// the main level (after "vorn"), the middle level (after a command group
// such as "key") and the leaf level (after the command). Each level stores
// its values under the option's target with a level suffix; resolve()
// merges them, the most specific level winning, and removes the suffixed
// names. Only the main level has defaults, so a level where an option was
// not given does not count.
#pragma once

#include <string>
#include <vector>

#include "archiver/args.h"
#include "archiver/argparse.h"

namespace vorn {

enum class OptionLevel { Main, Mid, Sub };

class CommonOptions {
 public:
  CommonOptions();
  // Adds the common options to `parser` for `level` (in the option group
  // titled "Common options" for the lower levels).
  void add_to(ArgumentParser& parser, OptionLevel level) const;
  // Merges the per-level values into the plain targets.
  void resolve(Args& args) const;

  static std::string suffix(OptionLevel level);

 private:
  std::vector<std::string> targets_;
  std::vector<std::string> append_targets_;
};

// Value converters shared by the commands. All store long long.
// A decimal integer (std::invalid_argument otherwise).
std::any convert_int(const std::string& text);
// A decimal integer of 0 or more; a negative one is refused with
// ArgumentTypeError "must not be negative: 'TEXT'".
std::any convert_non_negative_int(const std::string& text);
// A non-negative number written in octal ("077", "0777", "2777"). Only the
// permission bits of a umask take effect; the system ignores the others.
std::any convert_octal(const std::string& text);

}  // namespace vorn
