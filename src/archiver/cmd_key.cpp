// The key command group: export and import of the key blob, passphrase
// changes and the migration of legacy passphrase-mode repositories.
#include <sys/stat.h>

#include <iostream>
#include <optional>
#include <string>

#include "archiver/commands.h"
#include "archiver/with_repository.h"
#include "crypto/key.h"
#include "crypto/keymanager.h"
#include "crypto/passphrase.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/strformat.h"
#include "logger.h"
#include "repository/interface.h"

namespace vorn {

namespace {

// Builds the `vorn key` command group and the four handlers behind its sub-commands. key_command
// wraps each handler in with_repository, so a handler starts with an opened repository in its
// CommandContext and takes the location and flags from Args. Export and import hand the work to a
// KeyManager and choose its method from the flags; the passphrase change acts on the key already
// loaded in the context; the migration opens a legacy key itself and stores its secrets as a
// RepoKey. The RepositoryOptions of each sub-command must match what its handler dereferences,
// since ctx.key is used by the passphrase change alone.
const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.archiver");
  return l;
}

// Works on the key object that opening the repository has put into the context, so the sub-command
// must be registered with manifest loading left on. A key that has no passphrase to change ends
// the command before anything is altered. The location is logged only when the key can name one.
void do_change_passphrase(Archiver&, Args&, CommandContext& ctx) {
  KeyBase& key = *ctx.key;
  if (!key.can_change_passphrase()) throw CommandError("This repository is not encrypted, cannot change the passphrase.");
  key.change_passphrase();
  logger().info("Key updated");
  if (auto where = key.key_location_text()) logger().info("Key location: %s", *where);
}

// Turns a key whose secrets are derived from the passphrase into one that stores those same
// secrets under a new passphrase. Because the secrets are carried over and not generated afresh,
// data already in the repository stays readable and none of it has to be encrypted again.
void do_migrate_to_repokey(Archiver&, Args& args, CommandContext& ctx) {
  RepositoryInterface& repository = *ctx.repository;
  const Location location = command_location(args);
  const KeyRepository where{&repository, location};
  // Fetched as a raw object through the repository, because this command is registered without
  // manifest loading and so cannot rely on ctx.manifest or ctx.key. The legacy key has to be
  // opened from this data first.
  const std::string manifest_data = repository.get(MANIFEST_ID);
  std::unique_ptr<PassphraseKey> old_key = open_passphrase_key(where, manifest_data);
  RepoKey key(where);
  // Everything the old key derived moves across together: encryption key, HMAC key, id key, chunk
  // seed and repository id. With a different id key, the same content would get another chunk id
  // and no longer deduplicate against the existing chunks; another chunk seed would shift the
  // chunk boundaries with the same effect.
  key.set_key_material(old_key->enc_key(), old_key->enc_hmac_key(), old_key->id_key(), old_key->chunk_seed(),
                       old_key->repository_id());
  // A legacy repository has no authenticated manifest yet; requiring TAMs
  // here would lock the user out of it. `upgrade --tam` switches that on.
  key.set_tam_required(old_key->tam_required());
  // Asked for only after the old key has been opened and copied, so a failure there ends the
  // command before the user has to think of a new passphrase. An exception from this prompt
  // likewise leaves save uncalled.
  Passphrase passphrase = Passphrase::new_passphrase(true);
  key.save(key.get_new_target(), passphrase);
  logger().info("Key updated");
}

// Reports whether stat succeeds, nothing more. Symbolic links are followed, so a dangling link
// counts as missing; a directory counts as existing; and a path behind a directory that may not be
// searched counts as missing too, because the reason for the failure is not examined.
bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Loads the key blob first, since the three export methods write what load_keyblob has put into
// the manager. If both format flags are given, the paper format wins, because it is tested first.
void do_key_export(Archiver&, Args& args, CommandContext& ctx) {
  KeyManager manager(*ctx.repository, command_location(args));
  manager.load_keyblob();
  // An omitted PATH becomes "-", the name for standard output. So `vorn key export /path/to/repo`
  // and the same command with a trailing "-" take the same route through the manager.
  const std::string path = args.get_or<std::string>("path", "-");
  if (args.flag("paper")) {
    manager.export_paperkey(path);
  } else if (args.flag("qr")) {
    manager.export_qr(path);
  } else {
    manager.export_(path);
  }
}

// Settles the combination of PATH and --paper before a KeyManager exists, so a wrong command line
// never reaches the code that replaces the key. With --paper a PATH is refused, as the lines are
// typed in; without it a PATH is required. By the time the file branch below dereferences path, it
// therefore holds a value.
void do_key_import(Archiver&, Args& args, CommandContext& ctx) {
  const std::optional<std::string> path = args.get_opt<std::string>("path");
  if (args.flag("paper")) {
    if (path) throw CommandError("with --paper import from file is not supported");
  } else {
    if (!path) throw CommandError("expected input file to import key from");
    // "-" means standard input and must skip the existence test, or it would be looked up as a
    // file of that name. An empty PATH does not skip it: stat fails on an empty string, so the
    // command ends with the error.
    if (*path != "-" && !path_exists(*path)) throw CommandError(pformat("input file does not exist: %s", *path));
  }
  KeyManager manager(*ctx.repository, command_location(args));
  if (args.flag("paper")) {
    // Typed lines are read from standard input, while stderr is handed over as the stream for the
    // dialogue, which keeps standard output free of it.
    manager.import_paperkey(std::cin, stderr);
  } else {
    manager.import_keyfile(*path);
  }
}

// Shared by export and import. The validator is called with false here, as for the other arguments
// that name a repository only; commands that also accept an archive call it without an argument.
// The converter wraps its result in std::any because the parser stores values of different types.
void add_location(ArgumentParser& p) {
  p.positional("location", NArgs::Optional, "REPOSITORY", "",
               [](const std::string& text) -> std::any { return location_validator(false)(text); })
      .default_value = std::any(std::string());
}

}  // namespace

// Each sub-command is set up in a block of its own, so that options and p start afresh and a
// setting made for one cannot leak into the next. The options are handed to with_repository when
// the handler is built, so they must be complete before the add_subcommand call.
CommandDef key_command() {
  return CommandDef{
      "key",
      "manage repository key",
      "Manage a keyfile or repokey of a repository",
      "The key of a repository holds the secrets that encrypt and authenticate its data. Depending on the "
      "encryption mode chosen with ``vorn init``, it is kept in the repository (repokey, authenticated) or in "
      "a key file in your home directory (keyfile), in both cases protected by your passphrase.\n\n"
      "Without the key, the data of an encrypted repository cannot be read, whatever else survives: keep a "
      "copy of it in a safe place, and remember the passphrase. The sub-commands change the passphrase and "
      "convert old repositories.",
      [](Archiver&, ArgumentParser& group, const CommonOptions& common) {
        {
          RepositoryOptions options;
          options.lock = false;
          // Export needs the stored key blob, not the decrypted key. Loading the manifest would
          // require unlocking the key, although the export leaves it encrypted.
          options.manifest = false;
          auto& p = add_subcommand(
              group, common, "export", "export repository key for backup", "Export the repository key for backup",
              "If repository encryption is used, the repository is inaccessible without the key. This command "
              "allows one to backup this essential key. Note that the backup produced does not include the "
              "passphrase itself (i.e. the exported key stays encrypted). In order to regain access to a "
              "repository, one needs both the exported key and the original passphrase.\n\n"
              "There are three backup formats. The normal backup format is suitable for digital storage as a "
              "file. The ``--paper`` backup format is optimized for printing and typing in while importing, with "
              "per line checks to reduce problems with manual input. The ``--qr-html`` format creates a printable HTML "
              "page that shows the key as text and as a QR code of the same text, which a phone or scanner can "
              "read back; the page needs no script and no network.\n\n"
              "For repositories using keyfile encryption the key is saved locally on the system that is capable of "
              "doing backups. To guard against loss of this key, the key needs to be backed up independently of "
              "the main data backup.\n\n"
              "For repositories using the repokey encryption the key is saved in the repository in the config "
              "file. A backup is thus not strictly needed, but guards against the repository becoming inaccessible "
              "if the file is damaged for some reason.\n\n"
              "Examples::\n\n"
              "    vorn key export /path/to/repo > encrypted-key-backup\n"
              "    vorn key export --paper /path/to/repo encrypted-key-backup.txt\n"
              "    vorn key export --qr-html /path/to/repo encrypted-key-backup.html\n\n"
              "Without PATH (or with \"-\") the export goes to standard output. An existing file at PATH is "
              "overwritten.",
              "do_key_export", with_repository(options, do_key_export));
          // The order of the positional calls is the order on the command line: the repository
          // first, then PATH. Both are optional to the parser, and do_key_export supplies the
          // default for PATH.
          add_location(p);
          p.positional("path", NArgs::Optional, "PATH", "where to store the backup",
                       [](const std::string& text) -> std::any { return text; });
          p.flag({"--paper"}, "paper", "Create an export suitable for printing and later type-in");
          // The stored name is "qr", not the spelling of the option, and do_key_export has to ask
          // for exactly that name.
          p.flag({"--qr-html"}, "qr", "Create an html file suitable for printing and later type-in or qr scan");
        }
        {
          RepositoryOptions options;
          options.lock = false;
          // Import has to work when the current key is lost or damaged. Loading the manifest of an
          // encrypted repository needs that very key, so with it switched on the command would
          // fail before it could restore anything.
          options.manifest = false;
          auto& p = add_subcommand(
              group, common, "import", "import repository key from backup", "Import the repository key from backup",
              "This command restores a key previously backed up with the export command.\n\n"
              "If the ``--paper`` option is given, the import will be an interactive process in which each line "
              "is checked for plausibility before proceeding to the next line. For this format PATH must not be "
              "given. Enter an empty line at any question to be asked whether to abort.\n\n"
              "For repositories using keyfile encryption, the key file which ``vorn key import`` writes to "
              "depends on several factors. If the ``VORN_KEY_FILE`` environment variable is set and non-empty, "
              "``vorn key import`` creates or overwrites that file named by ``$VORN_KEY_FILE``. Otherwise, "
              "``vorn key import`` searches in the keys directory for a key file associated with the repository. "
              "If a key file is found, it is overwritten; if not, a new key file is created there.\n\n"
              "For repositories using repokey encryption, the key is stored in the repository's config file.\n\n"
              "The key is replaced atomically: an interrupted import leaves the previous key in place. A key "
              "backup of another repository is refused, and nothing is changed.\n\n"
              "Examples::\n\n"
              "    vorn key import /path/to/repo encrypted-key-backup\n"
              "    vorn key import /path/to/repo - < encrypted-key-backup\n"
              "    vorn key import --paper /path/to/repo",
              "do_key_import", with_repository(options, do_key_import));
          add_location(p);
          // Optional for the parser, because whether PATH is required or forbidden depends on
          // --paper. do_key_import enforces both cases.
          p.positional("path", NArgs::Optional, "PATH", "path to the backup ('-' to read from stdin)",
                       [](const std::string& text) -> std::any { return text; });
          p.flag({"--paper"}, "paper", "interactively import from a backup done with ``--paper``");
        }
        {
          RepositoryOptions options;
          // Manifest loading is left at its default, unlike in the other three sub-commands,
          // because do_change_passphrase dereferences ctx.key.
          options.compatibility = std::vector<Operation>{Operation::CHECK};
          auto& p = add_subcommand(
              group, common, "change-passphrase", "change repository passphrase",
              "Change repository key file passphrase",
              "The key files used for repository encryption are optionally passphrase protected. This command can "
              "be used to change this passphrase.\n\n"
              "Please note that this command only changes the passphrase, but not any secret protected by it (like "
              "e.g. encryption/MAC keys or chunker seed). Thus, changing the passphrase after passphrase and vorn "
              "key got compromised does not protect future (nor past) backups to the same repository.",
              "do_change_passphrase", with_repository(options, do_change_passphrase));
          p.positional("location", NArgs::Optional, "REPOSITORY", "",
                       [](const std::string& text) -> std::any { return location_validator(false)(text); })
              .default_value = std::any(std::string());
        }
        {
          RepositoryOptions options;
          // The usual way of loading manifest and key is skipped: do_migrate_to_repokey opens the
          // repository's key in passphrase mode by itself.
          options.manifest = false;
          auto& p = add_subcommand(
              group, common, "migrate-to-repokey", "migrate passphrase-mode repository to repokey",
              "Migrate passphrase -> repokey",
              "This command migrates a repository from passphrase mode (removed in vorn 1.0) to repokey mode.\n\n"
              "You will be first asked for the repository passphrase (to open it in passphrase mode). This is the "
              "same passphrase as you used to use for this repo before 1.0.\n\n"
              "It will then derive the different secrets from this passphrase.\n\n"
              "Then you will be asked for a new passphrase (twice, for safety). This passphrase will be used to "
              "protect the repokey (which contains these same secrets in encrypted form). You may use the same "
              "passphrase as you used to use, but you may also use a different one.\n\n"
              "After migrating to repokey mode, you can change the passphrase at any time. But please note: the "
              "secrets will always stay the same and they could always be derived from your (old) passphrase-mode "
              "passphrase.",
              "do_migrate_to_repokey", with_repository(options, do_migrate_to_repokey));
          p.positional("location", NArgs::Optional, "REPOSITORY", "",
                       [](const std::string& text) -> std::any { return location_validator(false)(text); })
              .default_value = std::any(std::string());
        }
      },
      true};
}

}  // namespace vorn
