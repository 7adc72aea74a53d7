// vorn version [REPOSITORY]: the client version and the version of the
// server that serves the repository.
#include <cstdio>
#include <optional>

#include "archiver/commands.h"
#include "constants.h"
#include "helpers/parseformat/location.h"
#include "remote/remote_repository.h"
#include "version.h"

namespace vorn {

namespace {

void do_version(Archiver&, Args& args) {
  // For a local or absent location the server is this program itself; a
  // remote server reports its version when the connection is negotiated.
  std::string server_version(VORN_VERSION_STRING);
  std::optional<Location> location;
  if (const auto* loc = args.get_ptr<Location>("location")) {
    location = *loc;
  } else {
    try {
      location = Location("");  // VORN_REPO, when set
    } catch (const std::exception&) {
    }
  }
  if (location && location->is_remote()) {
    RemoteRepository repo(*location, false, false, std::nullopt, /*lock=*/false, false, false,
                          remote_options_from_args(args));
    server_version = format_version(repo.server_version());
    repo.close();
  }
  std::printf("%s / %s\n", std::string(VORN_VERSION_STRING).c_str(), server_version.c_str());
}

}  // namespace

CommandDef version_command() {
  return CommandDef{
    "version",
    "display vorn client version / vorn server version",
    "Display the vorn client / vorn server version",
    "This command displays the vorn client version / vorn server version.\n\n"
    "If a local repo is given, the client code directly accesses the server code.\n"
    "For a remote repo, the version of the vorn serve process at the other end is shown.\n\n"
    "Examples::\n\n"
    "    $ vorn version\n"
    "    1.4.1 / 1.4.1\n"
    "    $ vorn version user@backuphost:repo",
    [](Archiver&, ArgumentParser& p, const CommonOptions&) {
      set_handler(p, "version", "do_version", do_version);
      // The repository is optional and falls back to VORN_REPO; with
      // neither, the version is the program's own.
      p.positional("location", NArgs::Optional, "REPOSITORY", "repository (used to determine server version)",
                   [](const std::string& text) -> std::any {
                     return location_validator(/*archive=*/false)(text);
                   });
    },
    false};
}

}  // namespace vorn
