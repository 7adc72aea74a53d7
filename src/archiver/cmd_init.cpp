// vorn init: create an empty repository with a new key and an empty
// manifest.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "archiver/commands.h"
#include "archiver/with_repository.h"
#include "cache/cache.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/parseformat/location.h"
#include "helpers/parseformat/sizes.h"
#include "logger.h"
#include "platform/durable.h"
#include "repository/interface.h"

namespace vorn {

namespace {

// Creates a repository in one sequence that either completes or is undone. By the time do_init
// runs, with_repository has made the bare repository; do_init then creates the key, writes an
// empty manifest and commits. If any of these steps fails, remove_half_made_repository deletes the
// repository and a separate key file, and the error is passed on. After the commit the repository
// is kept whatever happens, and the remaining steps only prepare local state, the cache and a
// marker file, and remind the user to back up the key.
const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.archiver");
  return l;
}

// A decimal 10 MB, that is 10,000,000 bytes and not 10 MiB. The error text in parse_storage_quota
// names the same limit in words, so both have to change together.
constexpr std::int64_t MIN_STORAGE_QUOTA = 10 * 1000 * 1000;

// Converts the option's text while the arguments are parsed, so a bad quota is refused before a
// repository is created. Any parsing error is turned into an ArgumentTypeError with the same
// message.
std::any parse_storage_quota(const std::string& text) {
  std::int64_t quota = 0;
  try {
    quota = parse_file_size(text);
  } catch (const std::exception& e) {
    throw ArgumentTypeError(e.what());
  }
  // Zero is exempt from the minimum. Otherwise 9,999,999 is refused and 10,000,000 accepted; a
  // negative number is below the limit and is refused as well.
  if (quota != 0 && quota < MIN_STORAGE_QUOTA)
    throw ArgumentTypeError(pformat("quota is too small (%s). At least 10M are required.", text));
  // The std::any holds a std::int64_t, and any_cast needs the exact type, so code that reads the
  // value must ask for that type and not for int or long long in general.
  return quota;
}

constexpr const char* KEY_BACKUP_NOTICE =
    "\n"
    "IMPORTANT: you will need both KEY AND PASSPHRASE to access this repo!\n"
    "\n"
    "Key storage location depends on the mode:\n"
    "- repokey modes: key is stored in the repository directory.\n"
    "- keyfile modes: key is stored in the home directory of this user.\n"
    "\n"
    "For any mode, you should:\n"
    "1. Export the vorn key and store the result at a safe place:\n"
    "   vorn key export           REPOSITORY encrypted-key-backup\n"
    "   vorn key export --paper   REPOSITORY encrypted-key-backup.txt\n"
    "   vorn key export --qr-html REPOSITORY encrypted-key-backup.html\n"
    "2. Write down the vorn key passphrase and store it at safe place.\n";

// Removes a repository whose initialization failed, and the key file made
// for it (a key of a repository that does not exist protects nothing). A
// failure here is only logged: the error that stopped the initialization
// is the one to report.
void remove_half_made_repository(RepositoryInterface& repository, const KeyBase* key) {
  // Errors of destroy are caught here so that the key file below is still dealt with and the
  // caller can go on to report the original error.
  try {
    repository.destroy();
  } catch (const std::exception& e) {
    logger().warning("Could not remove the new repository: %s", e.what());
  }
  // The key is null when its creation was what failed. A key stored in the repository has gone
  // with it, so only a key in a file of its own is left to delete.
  if (key == nullptr || key->storage() != KeyBlobStorage::KEYFILE || !key->target()) return;
  // ENOENT means that the file is already gone, which is the wanted result, so it causes no
  // warning.
  if (::unlink(key->target()->c_str()) != 0 && errno != ENOENT)
    logger().warning("Could not remove the new key file %s: %s", *key->target(), std::strerror(errno));
}

// The context brings only the repository: the command is registered without a manifest, so key and
// manifest are made here as local objects.
void do_init(Archiver&, Args& args, CommandContext& ctx) {
  const Location location = command_location(args);
  RepositoryInterface& repository = *ctx.repository;
  logger().info("Initializing repository at \"%s\"", location.canonical_path());
  const std::string encryption = args.get<std::string>("encryption");
  // Declared outside the try block because the handler needs the key for cleaning up and the later
  // steps need both. The manifest is optional because it can be built only once the key exists.
  std::shared_ptr<KeyBase> key;
  std::optional<Manifest> manifest;
  try {
    key = key_creator(KeyRepository{&repository, location}, encryption);
    manifest.emplace(key, repository);
    manifest->write();
    // The turning point of the function: up to and including this call an error removes the
    // repository, after it no error does. The manifest has to be written before, so that the
    // commit includes it.
    repository.commit(/*save_space=*/false, /*compact=*/false);
  } catch (...) {
    // Until its manifest is committed the new repository is of no use, and
    // left in place it would refuse the next init; whatever went wrong,
    // leave nothing behind.
    remove_half_made_repository(repository, key.get());
    // Throws the current exception again just to sort it by type, after the cleanup has been done
    // for every kind of error. The two types named below become CancelledByUser; all others leave
    // this block unchanged.
    try {
      throw;
    } catch (const NoPassphraseFailure&) {
      // The user ended the passphrase dialogue.
      throw CancelledByUser();
    } catch (const KeyboardInterrupt&) {
      // An interrupt during the initialization is reported in the same way as a passphrase
      // dialogue that was ended, and by now the repository has been dealt with.
      throw CancelledByUser();
    }
  }
  // Opening the cache once creates it, so that the first backup finds it
  // bound to this repository.
  {
    CacheOptions options;
    // The user has just chosen the encryption mode, so a warning about an unencrypted repository
    // would tell them nothing new.
    options.warn_if_unencrypted = false;
    options.location = repository.canonical_location();
    auto cache = Cache::open(repository, *key, *manifest, options);
    cache->close();
  }
  // Nothing is written to the file before the commit: its existence under a name derived from the
  // repository id is the whole message. It is made only for keys that require it.
  if (key->tam_required()) {
    platform::SaveFile file(tam_required_file(repository.id()));
    file.commit();
  }
  // The notice is passed as an argument to "%s" and not as the format, so its text may contain any
  // character. Every mode except "none" gets it, including the authenticated ones, which have a
  // key to back up although they do not encrypt.
  if (encryption != "none") logger().warning("%s", std::string(KEY_BACKUP_NOTICE));
}

}  // namespace

// The parser set up at the end supplies what do_init reads; the encryption mode has no default,
// and do_init fetches it without a fallback.
CommandDef init_command() {
  return CommandDef{
      "init",
      "initialize empty repository",
      "Initialize an empty repository",
      "This command initializes an empty repository. A repository is a file system directory containing the "
      "deduplicated data from zero or more archives.\n\n"
      "Encryption mode TLDR\n\n"
      "The encryption mode can only be configured when creating a new repository: you can neither configure it "
      "on a per-archive basis nor change the mode of an existing repository.\n\n"
      "Use repokey: if you want ease of use and \"passphrase\" security is good enough; the key is stored in the "
      "repository (encrypted with your passphrase).\n\n"
      "Use keyfile: if you want \"passphrase and having-the-key\" security; the key is stored in your home "
      "directory (encrypted with your passphrase).\n\n"
      "Use authenticated: if you want integrity and authentication of your data, but no encryption.\n\n"
      "Use none: if you trust the storage completely (no encryption, no authentication).\n\n"
      "The -blake2 variants use keyed BLAKE2b-256 instead of HMAC-SHA256 for ids and authentication, which is "
      "faster on CPUs without SHA hardware support.\n\n"
      "Whatever the mode, keep a backup of the key (vorn key export) and of the passphrase: without both, "
      "the data cannot be read.\n\n"
      "The passphrase is asked for twice on the terminal; VORN_NEW_PASSPHRASE (or VORN_PASSPHRASE, "
      "VORN_PASSCOMMAND) gives it without asking. ``--append-only`` makes a repository in which nothing is "
      "ever removed, ``--storage-quota`` limits its size.\n\n"
      "Examples::\n\n"
      "    # A local repository, key stored in it\n"
      "    $ vorn init --encryption repokey-blake2 /path/to/repo\n\n"
      "    # A repository on another host, key stored only here\n"
      "    $ vorn init --encryption keyfile-blake2 user@backuphost:repo\n\n"
      "    # Then make a copy of the key somewhere safe\n"
      "    $ vorn key export /path/to/repo /safe/place/repo.key",
      [](Archiver&, ArgumentParser& p, const CommonOptions&) {
        // The repository is to be created and held exclusively while it is set up. Loading a
        // manifest must be switched off, because a new repository has none until do_init writes
        // it.
        RepositoryOptions options;
        options.create = true;
        options.exclusive = true;
        options.manifest = false;
        set_handler(p, "init", "do_init", with_repository(options, do_init));
        p.positional("location", NArgs::Optional, "REPOSITORY", "repository to create",
                     [](const std::string& text) -> std::any { return location_validator(false)(text); })
            .default_value = std::any(std::string());
        // The permitted modes come from the key code itself, so a new mode is accepted here
        // without a change. Since the option is required and limited to these choices, do_init can
        // hand the value to key_creator without checking it.
        auto& enc = p.option({"-e", "--encryption"}, "encryption", "MODE", "select encryption key mode **(required)**");
        enc.choices = key_argument_names();
        enc.required = true;
        p.flag({"--append-only"}, "append_only", "create an append-only mode repository.");
        p.option({"--storage-quota"}, "storage_quota", "QUOTA",
                 "Set storage quota of the new repository (e.g. 5G, 1.5T). Default: no quota.", parse_storage_quota,
                 "parse_storage_quota");
        p.flag({"--make-parent-dirs"}, "make_parent_dirs", "create the parent directories of the repository directory, "
                                                           "if they are missing.");
      },
      false};
}

}  // namespace vorn
