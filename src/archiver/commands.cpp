#include "archiver/commands.h"

namespace vorn {

std::vector<CommandDef> builtin_commands() {
  return {
      debug_command(),
      version_command(),
  };
}

}  // namespace vorn
