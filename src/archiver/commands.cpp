#include "archiver/commands.h"

namespace vorn {

std::vector<CommandDef> builtin_commands() {
  return {
      check_command(),
      compact_command(),
      create_command(),
      debug_command(),
      delete_command(),
      diff_command(),
      export_tar_command(),
      extract_command(),
      import_tar_command(),
      help_command(),
      info_command(),
      init_command(),
      key_command(),
      list_command(),
      prune_command(),
      recreate_command(),
      rename_command(),
      serve_command(),
      upgrade_command(),
      version_command(),
  };
}

}  // namespace vorn
