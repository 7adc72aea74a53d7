// The debug command group: low-level access for diagnosis. Sub-commands
// are added here as the parts of the program they inspect become available.
#include <cstdio>

#include "algorithms/checksums.h"
#include "archiver/commands.h"
#include "helpers/data_files.h"
#include "helpers/errors.h"
#include "helpers/strformat.h"
#include "platform/identity.h"

namespace vorn {

namespace {

void do_debug_info(Archiver&, Args&) {
  std::string out = sysinfo();
  out += "CRC implementation: " + std::string(crc32_implementation()) + "\n";
  const auto pid = platform::get_process_id();
  out += "Process ID: (" + FormatArg(pid.host).repr() + ", " + std::to_string(pid.pid) + ", " +
         std::to_string(pid.thread) + ")\n";
  const auto data_dir = find_data_dir(PAPERKEY_HTML, executable_path());
  out += "Data directory: " + data_dir.value_or("(not found)") + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

CommandDef debug_command() {
  return CommandDef{
    "debug",
    "debugging command (not intended for normal use)",
    "debugging command (not intended for normal use)",
    "These commands are not intended for normal use and potentially very dangerous if used incorrectly.\n\n"
    "They exist to improve debugging capabilities without direct system access, e.g. in case you ever run into "
    "some severe malfunction. Use them only if you know what you are doing or if a trusted developer tells you "
    "what to do.",
    [](Archiver&, ArgumentParser& group, const CommonOptions& common) {
      add_subcommand(group, common, "info", "show system infos for debugging / bug reports (debug)",
                     "display system information for debugging / bug reports",
                     "This command displays some system information that might be useful for bug reports and "
                     "debugging problems. If a traceback happens, this information is already appended at the end "
                     "of the traceback.",
                     "do_debug_info", do_debug_info);
    },
    true};
}

}  // namespace vorn
