/*
 * Collects the program's command definitions into one vector by calling each factory once.
 */
#include "archiver/commands.h"

namespace vorn {

std::vector<CommandDef> builtin_commands() {
  // The vector keeps the order written here. Its elements are copied out of the braced list, so
  // CommandDef must stay copyable.
  return {
      benchmark_command(),
      break_lock_command(),
      check_command(),
      compact_command(),
      config_command(),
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
      mount_command(),
      prune_command(),
      recreate_command(),
      rename_command(),
      umount_command(),
      serve_command(),
      upgrade_command(),
      version_command(),
      with_lock_command(),
  };
}

}  // namespace vorn
