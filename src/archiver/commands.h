// Factories of the program's commands, one per cmd_*.cpp file.
#pragma once

#include "archiver/archiver.h"

namespace vorn {

// Each factory takes no arguments and returns its CommandDef by value, so the caller owns the
// result. A new command needs a declaration here and a call in builtin_commands(); without that
// call it still compiles but is missing from the list.
CommandDef benchmark_command();
CommandDef break_lock_command();
CommandDef check_command();
CommandDef compact_command();
CommandDef config_command();
CommandDef create_command();
CommandDef debug_command();
CommandDef delete_command();
CommandDef diff_command();
CommandDef export_tar_command();
CommandDef extract_command();
CommandDef import_tar_command();
CommandDef help_command();
CommandDef info_command();
CommandDef init_command();
CommandDef key_command();
CommandDef list_command();
CommandDef mount_command();
CommandDef prune_command();
CommandDef recreate_command();
CommandDef rename_command();
CommandDef umount_command();
CommandDef serve_command();
CommandDef upgrade_command();
CommandDef version_command();
CommandDef with_lock_command();

}  // namespace vorn
