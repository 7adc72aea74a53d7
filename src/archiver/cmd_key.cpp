// The key command group: passphrase changes and the migration of legacy
// passphrase-mode repositories. Export and import of keys join the group
// with the key manager.
#include <string>

#include "archiver/commands.h"
#include "archiver/with_repository.h"
#include "crypto/key.h"
#include "crypto/passphrase.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "logger.h"
#include "repository/interface.h"

namespace vorn {

namespace {

const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.archiver");
  return l;
}

void do_change_passphrase(Archiver&, Args&, CommandContext& ctx) {
  KeyBase& key = *ctx.key;
  if (!key.can_change_passphrase()) throw CommandError("This repository is not encrypted, cannot change the passphrase.");
  key.change_passphrase();
  logger().info("Key updated");
  if (auto where = key.key_location_text()) logger().info("Key location: %s", *where);
}

void do_migrate_to_repokey(Archiver&, Args& args, CommandContext& ctx) {
  RepositoryInterface& repository = *ctx.repository;
  const Location location = command_location(args);
  const KeyRepository where{&repository, location};
  const std::string manifest_data = repository.get(MANIFEST_ID);
  std::unique_ptr<PassphraseKey> old_key = open_passphrase_key(where, manifest_data);
  RepoKey key(where);
  key.set_key_material(old_key->enc_key(), old_key->enc_hmac_key(), old_key->id_key(), old_key->chunk_seed(),
                       old_key->repository_id());
  // A legacy repository has no authenticated manifest yet; requiring TAMs
  // here would lock the user out of it. `upgrade --tam` switches that on.
  key.set_tam_required(old_key->tam_required());
  Passphrase passphrase = Passphrase::new_passphrase(true);
  key.save(key.get_new_target(), passphrase);
  logger().info("Key updated");
}

}  // namespace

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
