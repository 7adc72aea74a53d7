// vorn serve: the repository server at the far end of a remote shell.
#include <any>
#include <csignal>
#include <optional>
#include <cstdint>
#include <string>

#include "archiver/commands.h"
#include "helpers/errors.h"
#include "helpers/process.h"
#include "helpers/parseformat/sizes.h"
#include "helpers/strformat.h"
#include "remote/server.h"

namespace vorn {

namespace {

// Ten million bytes, counted in powers of 1000. The error message in the parser below calls this
// amount 10M, so the two must change together.
constexpr std::int64_t MIN_SERVE_STORAGE_QUOTA = 10 * 1000 * 1000;

// Converts the QUOTA text into a byte count and wraps it in std::any as std::int64_t. do_serve
// reads the option back as that same type, so a change of the integer type has to be made in both
// places.
std::any parse_serve_storage_quota(const std::string& text) {
  std::int64_t quota = 0;
  try {
    // The size parser may throw any standard exception on malformed text. Turning it into
    // ArgumentTypeError gives bad syntax and a too small quota the same kind of error.
    quota = parse_file_size(text);
  } catch (const std::exception& e) {
    throw ArgumentTypeError(e.what());
  }
  // Zero passes although it is below the minimum, while negative values are refused together with
  // small ones. For example 0 and 10000000 are accepted, but 9999999 and -1 are not.
  if (quota != 0 && quota < MIN_SERVE_STORAGE_QUOTA)
    throw ArgumentTypeError(pformat("quota is too small (%s). At least 10M are required.", text));
  return quota;
}

// Translates the parsed arguments into server options and then stays in serve() for as long as the
// server runs. No repository is opened here, which is why the Archiver argument has no name.
void do_serve(Archiver&, Args& args) {
  remote::ServerOptions options;
  // Without the option the list is empty. The two restriction lists are handed over separately
  // because they mean different things: the first also admits what lies below a path, the second
  // only the exact repository.
  options.restrict_to_paths = args.get_or<std::vector<std::string>>("restrict_to_paths", {});
  options.restrict_to_repositories = args.get_or<std::vector<std::string>>("restrict_to_repositories", {});
  options.append_only = args.flag("append_only");
  // Kept as an optional, so that a quota never given on the command line stays distinct from an
  // explicit 0.
  options.storage_quota = args.get_opt<std::int64_t>("storage_quota");
  // The client keeps the terminal's Ctrl-C for itself and shuts the
  // connection down in order; a server started with SIGINT ignored keeps
  // ignoring it rather than dying under the client's feet.
  std::optional<ScopedSignalHandler> keep_ignoring;
  // The handler object lives in the enclosing function scope, so the signal stays ignored during
  // the whole serve() call. If SIGINT was not ignored at startup, the optional stays empty and
  // nothing is changed.
  if (sigint_ignored_at_startup()) keep_ignoring.emplace(SIGINT, SignalAction::ignore());
  remote::RepositoryServer server(std::move(options));
  // Descriptors 0, 1 and 2 are standard input, output and error. Output carries the protocol
  // answers, so anything else printed there would end up in the middle of the RPC stream.
  server.serve(0, 1, 2);
}

}  // namespace

// Supplies the help texts and a callback that registers the handler and options. The option keys
// given there must match the names do_serve looks up.
CommandDef serve_command() {
  return CommandDef{
      "serve",
      "start repository server process",
      "Start in server mode. This command is usually not used manually.",
      "This command starts a repository server process. It reads requests of the vorn RPC protocol from "
      "standard input and writes the answers to standard output; log lines and progress go to standard "
      "error. It is not meant to be run by hand: a vorn client starts it on the remote host through the "
      "remote shell (ssh by default) when it is given an ssh:// repository location.\n\n"
      "The options restrict what the clients of this server may do. They are most useful in a forced "
      "command of an ssh key, so that the key's owner cannot change them: in ``~/.ssh/authorized_keys`` "
      "write for example::\n\n"
      "    command=\"vorn serve --restrict-to-path /srv/backups/alice\",restrict ssh-ed25519 AAAA... alice@host\n\n"
      "Then only repositories at or below /srv/backups/alice can be opened with that key. "
      "``--restrict-to-repository`` allows exactly the given repositories (no subdirectories). Both may be "
      "given several times. Paths are resolved (symbolic links, ``..``, ``~``) before they are compared, "
      "so a client cannot leave an allowed directory through a link or a relative path.\n\n"
      "With a forced command, the command the client asked for (in ``SSH_ORIGINAL_COMMAND``) is only "
      "consulted for ``--lock-wait``, the log level and ``--debug-topic``; everything else is as the "
      "forced command says.\n\n"
      "``--append-only`` opens existing repositories in append-only mode: clients can add archives, but "
      "deleting, pruning and compacting free no space, and the transaction log in the repository lets the "
      "administrator go back to an earlier state. ``--storage-quota`` overrides the repository's quota "
      "for this connection and is stored in repositories created through this server.",
      [](Archiver&, ArgumentParser& p, const CommonOptions&) {
        // The handler is registered without the with_repository wrapper used by the tar and
        // upgrade commands, because the clients name the repositories only after the server has
        // started.
        set_handler(p, "serve", "do_serve", do_serve);
        p.append_option({"--restrict-to-path"}, "restrict_to_paths", "PATH",
                        "restrict repository access to PATH. Can be specified multiple times to allow the client "
                        "access to several directories. Access to all sub-directories is granted implicitly; PATH "
                        "doesn't need to directly point to a repository.");
        p.append_option({"--restrict-to-repository"}, "restrict_to_repositories", "PATH",
                        "restrict repository access. Only the repository located at PATH (no sub-directories are "
                        "considered) is accessible. Can be specified multiple times to allow the client access to "
                        "several repositories. Unlike ``--restrict-to-path`` sub-directories are not accessible; "
                        "PATH needs to directly point at a repository location. PATH may be an empty directory "
                        "or the last element of PATH may not exist, in which case the client may initialize a "
                        "repository there.");
        p.flag({"--append-only"}, "append_only",
               "only allow appending to repository segment files. Note that this only affects the low level "
               "structure of the repository, and running `delete` or `prune` will still be allowed.");
        // The converter hands over a number, not the text, so do_serve has no parsing or range
        // check of its own.
        p.option({"--storage-quota"}, "storage_quota", "QUOTA",
                 "Override storage quota of the repository (e.g. 5G, 1.5T). When a new repository is "
                 "initialized, sets the storage quota on the new repository as well. Default: no quota.",
                 parse_serve_storage_quota, "parse_storage_quota");
      },
      false};
}

}  // namespace vorn
