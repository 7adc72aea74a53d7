// vorn break-lock and vorn with-lock: the two commands that act on the
// repository lock itself.
//
// break-lock removes the repository lock and the lock of this client's
// cache of the repository, whoever holds them: for locks left behind by a
// process on another host (or in another PID namespace), which stale-lock
// detection cannot prove dead.
//
// with-lock holds the exclusive lock while a user command runs, so that the
// command sees a repository nobody changes, e.g. to copy it. Before the
// command starts, an open transaction (the manifest stored again, unchanged)
// and a closed segment ensure that everything written so far is on disk and
// that the next write goes to a new segment; the transaction is committed
// afterwards whatever the command did.
#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "archiver/commands.h"
#include "archiver/with_repository.h"
#include "cache/cache.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/process.h"
#include "helpers/strformat.h"
#include "logger.h"
#include "repository/interface.h"
#include "repository/repository.h"

namespace vorn {

namespace {

const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.archiver");
  return l;
}

void do_break_lock(Archiver&, Args&, CommandContext& ctx) {
  // Through the repository interface, so that for a remote repository the
  // server breaks its own lock.
  ctx.repository->break_lock();
  Cache::break_lock(*ctx.repository);
}

// The exit status of a child as an exit code of this program: its own
// code, or 128 + N when signal N ended it.
int child_exit_code(int status) { return status >= 0 ? status : EXIT_SIGNAL_BASE - status; }

void do_with_lock(Archiver&, Args& args, CommandContext& ctx) {
  RepositoryInterface& repository = *ctx.repository;
  std::vector<std::string> argv{args.get<std::string>("command")};
  for (const auto& word : args.get_or<std::vector<std::string>>("args", {})) argv.push_back(word);

  // Storing the manifest again opens a transaction that the commit below
  // ends, without changing any content.
  const std::string manifest = repository.get(MANIFEST_ID);
  repository.put(MANIFEST_ID, manifest);
  if (auto* local = dynamic_cast<Repository*>(&repository)) local->io().close_segment();

  std::exception_ptr failure;
  try {
    StartOptions options;
    options.env = prepare_subprocess_env(/*system=*/true);
    options.ignore_sigint = true;
    std::optional<ChildProcess> child;
    try {
      child.emplace(start_program(argv, std::move(options)));
    } catch (const SystemError& e) {
      throw CommandError(pformat("Error while trying to run '%s': %s", argv.front(), e.os_message()));
    }
    set_ec(child_exit_code(child->wait()));
  } catch (...) {
    failure = std::current_exception();
  }
  // Never leave the repository with a transaction this command opened.
  try {
    repository.commit(/*save_space=*/false, /*compact=*/false);
  } catch (...) {
    if (failure) logger().debug("with-lock: the command failed before the commit failed");
    throw;
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

CommandDef break_lock_command() {
  return CommandDef{
      "break-lock",
      "break repository and cache locks",
      "Break the repository lock (e.g. in case it was left by a dead vorn process).",
      "This command breaks the repository and cache locks.\n\n"
      "Please use carefully and only while no vorn process (on any machine) is trying to access the Cache or "
      "the Repository: the locks are removed whoever holds them, also when the holder is still alive.\n\n"
      "Locks of processes on this machine that died are removed automatically by the next vorn that needs "
      "the lock; break-lock is for locks that cannot be proven stale, for example those left by a machine "
      "that crashed while it used a shared repository.\n\n"
      "Example:\n\n"
      "    $ vorn break-lock /path/to/repo",
      [](Archiver&, ArgumentParser& p, const CommonOptions&) {
        RepositoryOptions options;
        options.lock = false;
        options.manifest = false;
        set_handler(p, "break-lock", "do_break_lock", with_repository(options, do_break_lock));
        p.positional("location", NArgs::Optional, "REPOSITORY", "repository for which to break the locks",
                     [](const std::string& text) -> std::any { return location_validator(false)(text); })
            .default_value = std::any(std::string());
      },
      false};
}

CommandDef with_lock_command() {
  return CommandDef{
      "with-lock",
      "run user command with lock held",
      "run a user specified command with the repository lock held",
      "This command runs a user-specified command while the repository lock is held.\n\n"
      "It will first try to acquire the lock (make sure that no other operation is running in the repo), then "
      "execute the given command as a subprocess and wait for its termination, release the lock and return the "
      "user command's return code as vorn's return code (the more severe of it and vorn's own).\n\n"
      "Note: If you copy a repository with the lock held, the lock will be present in the copy. Thus, before "
      "using vorn on the copy from a different host, you need to use \"vorn break-lock\" on the copied "
      "repository, because vorn is cautious and does not automatically remove stale locks made by a different "
      "host.\n\n"
      "The command is run directly, not by a shell; it does not get VORN_PASSPHRASE, and Ctrl-C in the "
      "terminal reaches only vorn. When it cannot be started, vorn ends with a command error; in every case the "
      "repository is left without an open transaction.\n\n"
      "Example:\n\n"
      "    $ vorn with-lock /path/to/repo rsync -av /path/to/repo /path/to/copy",
      [](Archiver&, ArgumentParser& p, const CommonOptions&) {
        RepositoryOptions options;
        options.exclusive = true;
        options.manifest = false;
        set_handler(p, "with-lock", "do_with_lock", with_repository(options, do_with_lock));
        p.positional("location", NArgs::One, "REPOSITORY", "repository to lock",
                     [](const std::string& text) -> std::any { return location_validator(false)(text); });
        p.positional("command", NArgs::One, "COMMAND", "command to run");
        p.positional("args", NArgs::Remainder, "ARGS", "command arguments");
      },
      false};
}

}  // namespace vorn
