// The free-standing help topics that `vorn help TOPIC` shows, in their
// order: "patterns", "placeholders", "compression". Their texts are
// written in the markup of archiver/nanorst.h.
#pragma once

#include <string>
#include <vector>

namespace vorn {

struct HelpTopic {
  std::string name;
  std::string summary;  // one line, for the manual pages
  std::string text;
};

const std::vector<HelpTopic>& help_topics();

}  // namespace vorn
