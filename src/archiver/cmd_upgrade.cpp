// vorn upgrade: switching metadata authentication (TAM) on, off, or
// checking it, for the manifest, the key and this client's security
// records.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <string>

#include "archiver/commands.h"
#include "archiver/with_repository.h"
#include "archive/statistics.h"
#include "cache/cache.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/msgpack.h"
#include "helpers/strformat.h"
#include "helpers/text.h"
#include "helpers/time.h"
#include "platform/durable.h"
#include "repository/interface.h"
#include "upgrader/upgrader.h"

namespace vorn {

namespace {

// Follows symbolic links and accepts any kind of file. Every failure of stat counts as absent,
// including a directory that may not be searched, and not only a missing file.
bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Goes to standard output through a fixed format, so percent signs in archive names are harmless.
void print_line(const std::string& text) { std::printf("%s\n", text.c_str()); }

// "NAME (36 columns) Mon, 2026-12-14 10:00:00 [ID]".
std::string format_archive(const ArchiveInfo& info) {
  // Works on a copy, because the padding below must not change the archive's real name.
  std::string name = info.name;
  // 36 characters, not bytes.
  std::size_t chars = 0;
  // Counts each byte that is not a UTF-8 continuation byte, that is, not of the form 10xxxxxx. The
  // letter é is stored as C3 A9: C3 is counted, A9 is not, which gives one character.
  for (const unsigned char c : name) chars += (c & 0xC0) != 0x80;
  // Monday has 6 characters and gets 30 spaces. Longer names are kept whole, and the comparison
  // also prevents the unsigned subtraction from wrapping around to a huge count.
  if (chars < 36) name.append(36 - chars, ' ');
  return name + " " + format_time(to_localtime(info.ts), "%a, %Y-%m-%d %H:%M:%S") + " [" + bin_to_hex(info.id) + "]";
}

void report_key_update(const KeyBase& key) {
  print_line("Key updated");
  // Not every key can tell where it is kept, so this line is optional.
  if (auto where = key.key_location_text()) print_line("Key location: " + *where);
}

// Re-saves the key with its current passphrase after its TAM flag changed.
void save_key_flag(KeyBase& key, bool required) {
  // The flag has to be set before the save, since changing the passphrase to the same value is
  // what writes the key out again. Callers check can_change_passphrase() first.
  key.set_tam_required(required);
  key.change_passphrase(key.passphrase());
}

// Examines the manifest, the key and this client's record independently, so one run can find or
// repair all three. With check_only each finding becomes a warning and nothing is written.
void upgrade_tam(Archiver& archiver, Args& args, CommandContext& ctx, bool check_only) {
  RepositoryInterface& repository = *ctx.repository;
  const Location location = command_location(args);
  // Held until the function returns, so it covers both loading the manifest and listing its
  // archives.
  IgnoreInvalidArchiveTam ignore;
  auto [manifest, key] = Manifest::load(KeyRepository{&repository, location}, {Manifest::Operation::CHECK}, nullptr,
                                        args.flag("force"));
  bool issues = false;
  // An explicit "false" (left by --disable-tam) counts as missing: the
  // manifest does not require a TAM either way.
  const msgpack::Value* flag = manifest.config().find("tam_required");
  // A missing entry or one that is not a boolean counts as not required. The type test must come
  // before as_bool().
  const bool manifest_requires = flag != nullptr && flag->is_bool() && flag->as_bool();
  // A manifest that verifies but does not demand a TAM is handled like one that fails to verify:
  // both are written anew.
  if (!manifest.tam_verified() || !manifest_requires) {
    issues = true;
    if (check_only) {
      archiver.print_warning("Repository Manifest is not TAM verified or a TAM is not required!");
    } else {
      print_line("Manifest contents:");
      // The archives are listed before the manifest is written, so the user can see which contents
      // are about to be authenticated.
      for (const auto& info : manifest.list()) print_line(format_archive(info));
      // The setting must be in the configuration before write(), and the commit then makes the new
      // manifest permanent in the repository.
      manifest.config().set(msgpack::Value("tam_required"), msgpack::Value(true));
      manifest.write();
      repository.commit(/*save_space=*/false, /*compact=*/false);
    }
  }
  // A key whose passphrase cannot be changed could not be saved by save_key_flag. Such a key is
  // passed over and is not reported as an issue either.
  if (!key->tam_required() && key->can_change_passphrase()) {
    issues = true;
    if (check_only) {
      archiver.print_warning("Key does not require TAM authentication!");
    } else {
      save_key_flag(*key, true);
      report_key_update(*key);
    }
  }
  // The record is a file belonging to this repository id. Only its existence is looked at, not its
  // content.
  const std::string record = tam_required_file(repository.id());
  if (!file_exists(record)) {
    issues = true;
    if (check_only) {
      archiver.print_warning("Client-side security database does not require a TAM!");
    } else {
      // Nothing is written between opening and committing, so an empty file appears, which is all
      // that the check above looks for.
      platform::SaveFile file(record);
      file.commit();
      print_line("Updated security database");
    }
  }
  // Printed only in checking mode. The writing mode reports each change itself and stays silent if
  // there was nothing to do.
  if (check_only && !issues) print_line("Manifest authentication setup OK for this client and this repository.");
}

// --archives-tam / --check-archives-tam: every archive, oldest first, is
// checked for a valid metadata TAM. The writing mode gives each archive
// without one a fresh TAM: its metadata are stored again under their new
// id, the manifest points the archive there (its time kept as stored) and
// the old object loses its reference. Archives whose TAM does not verify
// count as unauthenticated here (the handler runs while invalid archive
// TAMs are ignored), so they are re-authenticated as well.
void upgrade_archives_tam(Archiver& archiver, Args& args, CommandContext& ctx, bool check_only) {
  RepositoryInterface& repository = *ctx.repository;
  const Location location = command_location(args);
  IgnoreInvalidArchiveTam ignore;
  auto [manifest, key] = Manifest::load(KeyRepository{&repository, location}, {Manifest::Operation::CHECK}, nullptr,
                                        args.flag("force"));
  CacheOptions options;
  options.progress = args.flag("progress");
  options.lock_wait = static_cast<double>(archiver.lock_wait);
  options.location = repository.canonical_location();
  // Needed for the reference counts: the new metadata object gains a reference and the old one
  // loses it.
  auto cache = Cache::open(repository, *key, manifest, std::move(options));
  // Taken before the loop starts replacing entries, so the times can be looked up in the form in
  // which they were stored.
  const msgpack::Map stored = manifest.archives().get_raw_dict();
  ArchiveFilter by_time;
  by_time.sort_by = {"ts"};
  // Counts the archives without a valid TAM in both modes: found ones when checking, repaired ones
  // when writing.
  std::size_t fixed = 0;
  Statistics stats;
  for (const ArchiveInfo& info : manifest.list(by_time)) {
    const std::string shown = format_archive(info);
    const std::string data = key->decrypt(info.id, repository.get(info.id));
    // The argument lets an archive without a valid TAM be unpacked all the same. The result then
    // arrives in verified, which decides what happens next.
    auto [metadata, verified, salt] = key->unpack_and_verify_archive(data, /*force_tam_not_required=*/true);
    (void)salt;
    if (verified) {
      print_line("Archive TAM present: " + shown);
      continue;
    }
    ++fixed;
    if (check_only) {
      print_line("Archive TAM missing: " + shown);
      continue;
    }
    // Text and byte strings are stored alike, so the command line needs no
    // conversion to be packed as text.
    const std::string packed = key->pack_and_authenticate_metadata(metadata, "archive");
    // The id is computed from the packed bytes. New authentication data changes those bytes and
    // thereby the id, so the manifest entry has to be pointed to the new object.
    const std::string new_id = key->id_hash(packed);
    // The new object is stored before the old one is released, and both steps take place before
    // the manifest is written.
    cache->add_chunk(new_id, packed, stats);
    cache->chunk_decref(info.id, stats);
    // The raw entries are keyed by the encoded name, so the name is encoded again for the lookup.
    const msgpack::Value* entry = stored.find(std::string_view(safe_encode(info.name)));
    // The stored time text is reused as it is when there is one, which avoids any change through
    // parsing and formatting. Otherwise the parsed time serves as a fallback.
    if (entry != nullptr && entry->is_map() && entry->get("time") != nullptr)
      manifest.archives().set(info.name, new_id, std::string_view(entry->at("time").as_bytes()));
    else
      manifest.archives().set(info.name, new_id, info.ts);
    print_line("Added archive TAM:   " + shown + " -> [" + bin_to_hex(new_id) + "]");
  }
  // The checking mode ends here, ahead of every write and commit.
  if (check_only) {
    if (fixed > 0)
      archiver.print_warning("Found %d archives with TAM issues!", {static_cast<std::int64_t>(fixed)});
    else
      print_line("All archives are TAM authenticated.");
    return;
  }
  // The order matters: the manifest has to be written to be part of the repository commit, and the
  // cache is committed last, so that it does not describe a state the repository has not reached.
  // This also runs when no archive needed a change.
  manifest.write();
  repository.commit(/*save_space=*/false, /*compact=*/false);
  cache->commit();
  if (fixed > 0) {
    print_line(pformat("Fixed %d archives with TAM issues!", fixed));
    print_line("All archives are TAM authenticated now.");
  } else {
    print_line("All archives are TAM authenticated.");
  }
}

// Undoes the three settings made by upgrade_tam. The manifest is loaded with no operation check
// and with force always on, whatever the command line says.
void disable_tam(Args& args, CommandContext& ctx) {
  RepositoryInterface& repository = *ctx.repository;
  const Location location = command_location(args);
  auto [manifest, key] =
      Manifest::load(KeyRepository{&repository, location}, Manifest::NO_OPERATION_CHECK, nullptr, true);
  const std::string record = tam_required_file(repository.id());
  // A record that is already gone is fine, so the command can be repeated. Any other failure stops
  // here, before the key or the manifest has been touched.
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) throw_errno(errno, record);
  // A key that does not demand a TAM needs no saving, and one that cannot change its passphrase
  // cannot be saved this way.
  if (key->tam_required() && key->can_change_passphrase()) {
    save_key_flag(*key, false);
    report_key_update(*key);
  }
  // An explicit false is stored instead of removing the entry. upgrade_tam treats both alike, so
  // --tam can switch the requirement on again later.
  manifest.config().set(msgpack::Value("tam_required"), msgpack::Value(false));
  manifest.write();
  repository.commit(/*save_space=*/false, /*compact=*/false);
}

// The conversion of a Tolva repository, then of an early-version one, on
// the location's path, each step in its own scope. A step this build cannot
// perform is a warning; the next step still runs.
void convert_older_repository(Archiver& archiver, Args& args) {
  const Location location = command_location(args);
  const bool dry_run = args.flag("dry_run");
  const bool inplace = args.flag("inplace");
  const bool progress = args.flag("progress");
  // Called inside each try block and not once beforehand, so the exception for a remote location
  // is caught there. Such a location therefore produces one warning per step.
  auto local_path = [&]() -> std::string {
    if (location.is_remote())
      throw UpgradeNotImplemented("converting a remote repository is not implemented; run vorn upgrade on the "
                                  "repository's machine");
    return location.path();
  };
  // Only UpgradeNotImplemented is turned into a warning. Any other error leaves the function, and
  // the second step does not run on a half converted repository.
  try {
    TolvaRepositoryUpgrader repository(local_path());
    repository.upgrade(dry_run, inplace, progress);
  } catch (const UpgradeNotImplemented& e) {
    archiver.print_warning("warning: %s", {std::string(e.what())});
  }
  try {
    // A dry run left Tolva's segments as they were.
    VornRepositoryUpgrader repository(local_path(), /*check_segment_magic=*/!dry_run);
    // Both steps receive the same three settings, so a dry run or --inplace applies to the whole
    // conversion.
    repository.upgrade(dry_run, inplace, progress);
  } catch (const UpgradeNotImplemented& e) {
    archiver.print_warning("warning: %s", {std::string(e.what())});
  }
}

// The first matching branch wins and the others are ignored. Archive options come before manifest
// options, and --tam before --disable-tam. If a checking option is given together with its writing
// one, only the check is done.
void do_upgrade(Archiver& archiver, Args& args, CommandContext& ctx) {
  if (args.flag("archives_tam") || args.flag("check_archives_tam")) {
    upgrade_archives_tam(archiver, args, ctx, args.flag("check_archives_tam"));
  } else if (args.flag("tam") || args.flag("check_tam")) {
    upgrade_tam(archiver, args, ctx, args.flag("check_tam"));
  } else if (args.flag("disable_tam")) {
    disable_tam(args, ctx);
  } else {
    // Only this branch works without ctx, since an old repository cannot be opened in the normal
    // way before it is converted.
    convert_older_repository(archiver, args);
  }
}

}  // namespace

// Describes the command and registers its options. The flag names in the fake list must equal the
// keys defined further down and those tested in do_upgrade.
CommandDef upgrade_command() {
  return CommandDef{
      "upgrade",
      "upgrade repository format",
      "upgrade a repository from a previous version",
      "Upgrade an existing, local vorn repository.\n\n"
      "Without any of the TAM options, this converts a repository of the predecessor program Tolva, or of an "
      "early 0.xx version of vorn, to the current format. Nothing is decrypted: the magic strings of segment "
      "and index files are rewritten, Tolva's key file (in ~/.tolva/keys or TOLVA_KEYS_DIR) is converted into "
      "the current keys directory, Tolva's cache (in ~/.cache/tolva or TOLVA_CACHE_DIR) is copied, and an "
      "early-version key file (in ~/.vorn/keys) is moved to the current keys directory. Files already in the "
      "current format are left alone, so an interrupted conversion is finished by running it again.\n\n"
      "By default a copy of the repository is made first, as REPOSITORY.before-upgrade-DATETIME, with hard "
      "links instead of copies of the files' contents (it takes almost no space), and every converted file is "
      "written anew, so the copy keeps the old format and stays usable with the old program. Remove it once "
      "you are satisfied with the result. --inplace skips the copy and rewrites the files where they are: "
      "there is no way back to the old program then.\n\n"
      "::\n\n"
      "    # see what would be done\n"
      "    $ vorn upgrade --dry-run -v /path/to/repo\n"
      "    # convert, keeping a hard-link copy of the old repository\n"
      "    $ vorn upgrade -v /path/to/repo\n\n"
      "Only local repositories can be converted, and no other process may use the repository meanwhile.\n\n"
      "Run --tam to protect the manifest against tampering by a repository server: it makes the manifest, the key and this client's security database require "
      "manifest authentication. --check-tam reports what --tam would change without changing anything; "
      "--disable-tam turns manifest authentication off again (not recommended).\n\n"
      "Run --archives-tam to authenticate every archive's metadata: archives without a valid TAM get a new "
      "one. --check-archives-tam lists which archives lack one without changing anything.",
      [](Archiver&, ArgumentParser& p, const CommonOptions&) {
        RepositoryOptions options;
        // With the inversion set below, these are the modes that get a real repository. If none of
        // them is given, the conversion runs without one. A new mode that uses ctx.repository has
        // to be added here.
        options.fake =
            std::vector<std::string>{"tam", "check_tam", "disable_tam", "archives_tam", "check_archives_tam"};
        options.invert_fake = true;
        options.exclusive = true;
        // The manifest is not loaded by the wrapper, because each TAM mode loads it itself with
        // its own operation check and force setting.
        options.manifest = false;
        set_handler(p, "upgrade", "do_upgrade", with_repository(options, do_upgrade));
        p.flag({"-n", "--dry-run"}, "dry_run", "do not change repository");
        p.flag({"--inplace"}, "inplace",
               "rewrite repository in place, with no chance of going back to older versions of the repository.");
        // Read by the modes that check or add a TAM, which pass it to Manifest::load; the
        // conversion does not look at it.
        p.flag({"--force"}, "force", "Force upgrade");
        p.flag({"--tam"}, "tam", "Enable manifest authentication (in key and cache).");
        p.flag({"--check-tam"}, "check_tam", "check manifest authentication (in key and cache).");
        p.flag({"--disable-tam"}, "disable_tam", "Disable manifest authentication (in key and cache).");
        p.flag({"--check-archives-tam"}, "check_archives_tam", "check TAM authentication for all archives.");
        p.flag({"--archives-tam"}, "archives_tam",
               "add TAM authentication for all archives that lack a valid one.");
        // The argument may be left out and then becomes an empty string, stored as std::string
        // like a typed value.
        p.positional("location", NArgs::Optional, "REPOSITORY", "path to the repository to be upgraded",
                     [](const std::string& text) -> std::any { return location_validator(false)(text); })
            .default_value = std::any(std::string());
      },
      false};
}

}  // namespace vorn
