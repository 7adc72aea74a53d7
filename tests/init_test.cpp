// vorn init and the key commands, run as users run them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "support/cli_fixture.h"
#include "support/files.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::RunResult;
using test::read_file;

// Every file below `dir` with its content, to prove that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  // A missing directory counts as empty, which the modes that write no key file rely on when their
  // keys are counted.
  if (!fs::exists(dir)) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().string()] = read_file(e.path());
  return files;
}

// Keeps key files in a directory below dir_, where snapshot can count them, and selects the
// "modern" exit codes that the tests compare against.
class InitTest : public test::CliFixture {
 protected:
  test::EnvVars base_env() const override {
    return {{"VORN_BASE_DIR", home()},
            {"VORN_KEYS_DIR", keys_dir()},
            {"VORN_EXIT_CODES", "modern"},
            {"VORN_DISPLAY_PASSPHRASE", "no"}};
  }
  std::string keys_dir() const { return dir_ / "keys"; }
  std::string config() const { return read_file(fs::path(repo()) / "config"); }
};

TEST_F(InitTest, EveryModeStoresItsKeyWhereItBelongs) {
  // At most one flag is set: the key lies in a file of its own, in the repository's config, or,
  // for "none", nowhere.
  struct Case {
    std::string mode;
    bool keyfile;
    bool repokey;
  };
  const std::vector<Case> cases = {
      {"none", false, false},          {"keyfile", true, false},          {"repokey", false, true},
      {"authenticated", false, true},  {"keyfile-blake2", true, false},   {"repokey-blake2", false, true},
      {"authenticated-blake2", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Both places are cleared for each mode: init refuses an existing repository, and a key file
    // left by the previous mode would spoil the count.
    fs::remove_all(repo());
    fs::remove_all(keys_dir());
    RunResult r = vorn({"init", "-e", c.mode, repo()}, {{"VORN_NEW_PASSPHRASE", "pw"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Every mode but "none" reminds the user to keep key and passphrase.
    EXPECT_EQ(r.err.find("IMPORTANT: you will need both KEY AND PASSPHRASE") != std::string::npos, c.mode != "none")
        << r.err;
    const auto keys = snapshot(keys_dir());
    EXPECT_EQ(keys.size(), c.keyfile ? 1u : 0u);
    if (c.keyfile) {
      // The prefix is nine characters long, including the space that ends it.
      EXPECT_EQ(keys.begin()->second.substr(0, 9), "VORN_KEY ");
    }
    const std::string cfg = config();
    // The leading newline ties the match to the start of a line, so a longer option name that ends
    // in "key" does not count.
    const bool has_key = cfg.find("\nkey = ") != std::string::npos;
    EXPECT_EQ(has_key, c.repokey) << cfg;
    // The repository opens again: the passphrase change reads the manifest.
    if (c.mode != "none") {
      // VORN_PASSPHRASE unlocks the existing key and VORN_NEW_PASSPHRASE supplies its replacement,
      // so the command has nothing to ask.
      RunResult k =
          vorn({"--info", "key", "change-passphrase", repo()}, {{"VORN_PASSPHRASE", "pw"}, {"VORN_NEW_PASSPHRASE", "pw2"}});
      EXPECT_EQ(k.exit_code, 0) << k.err;
      EXPECT_NE(k.err.find("Key updated"), std::string::npos);
    } else {
      // With no key there is nothing to unlock, so this run gets no passphrase and must end with
      // its own code, 4, rather than a passphrase error.
      RunResult k = vorn({"key", "change-passphrase", repo()});
      EXPECT_EQ(k.exit_code, 4) << k.err;
      EXPECT_NE(k.err.find("This repository is not encrypted, cannot change the passphrase."), std::string::npos);
    }
  }
}

TEST_F(InitTest, WrongPassphraseFromEverySourceChangesNothing) {
  ASSERT_EQ(vorn({"init", "-e", "repokey", repo()}, {{"VORN_NEW_PASSPHRASE", "right"}}).exit_code, 0);
  // Taken after init, as the state that every failed attempt below must leave byte for byte.
  const auto before = snapshot(repo());
  const std::string pwfile = dir_ / "pw";
  test::write_file(pwfile, "wrong\n");
  // Each source, given a wrong passphrase: exit 52, no prompt, no change.
  std::vector<std::map<std::string, std::optional<std::string>>> sources = {
      {{"VORN_PASSPHRASE", "wrong"}},
      {{"VORN_PASSCOMMAND", "cat " + pwfile}},
  };
  for (const auto& env : sources) {
    auto e = env;
    // A new passphrase is supplied each time, so the run can fail only over the old one.
    e["VORN_NEW_PASSPHRASE"] = "new";
    RunResult r = vorn({"key", "change-passphrase", repo()}, e);
    EXPECT_EQ(r.exit_code, 52) << r.err;
    EXPECT_NE(r.err.find("is incorrect"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(repo()), before);
  }
  // The file-descriptor source, through a shell that opens the descriptor.
  RunOptions o;
  o.executable = "/bin/sh";
  // This run bypasses the fixture's vorn(), so it spells out its environment. The keys directory
  // can be left out because a repokey repository holds its key in its own config.
  o.env = {{"VORN_BASE_DIR", dir_ / "home"}, {"VORN_EXIT_CODES", "modern"}, {"VORN_PASSPHRASE_FD", "3"},
           {"VORN_NEW_PASSPHRASE", "new"}};
  // After -c and the script, the arguments become $0, $1 and $2: the binary, the repository and
  // the passphrase file. The redirection opens that file as descriptor 3, matching
  // VORN_PASSPHRASE_FD, and exec replaces the shell, so the exit code is the program's own.
  // Quoting keeps paths with spaces whole.
  RunResult fd = test::run_vorn({"-c", std::string("exec \"$0\" key change-passphrase \"$1\" 3<\"$2\""), VORN_BINARY,
                                 repo(), pwfile},
                                o);
  EXPECT_EQ(fd.exit_code, 52) << fd.err;
  EXPECT_EQ(snapshot(repo()), before);
  // A passcommand that fails.
  RunResult pc = vorn({"key", "change-passphrase", repo()}, {{"VORN_PASSCOMMAND", "false"}});
  // A command that fails is told apart from one that delivers a wrong passphrase: 51 here, 52
  // above.
  EXPECT_EQ(pc.exit_code, 51) << pc.err;
  // No source and no terminal: the empty passphrase is tried, then the
  // query fails.
  RunResult none = vorn({"key", "change-passphrase", repo()});
  EXPECT_EQ(none.exit_code, 50) << none.err;
  EXPECT_EQ(snapshot(repo()), before);
}

TEST_F(InitTest, ChangedPassphraseReplacesTheOldOne) {
  ASSERT_EQ(vorn({"init", "-e", "keyfile", repo()}, {{"VORN_NEW_PASSPHRASE", "old"}}).exit_code, 0);
  RunResult r =
      vorn({"--info", "key", "change-passphrase", repo()}, {{"VORN_PASSPHRASE", "old"}, {"VORN_NEW_PASSPHRASE", "new"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // In keyfile mode the reported location must be a path that starts with the keys directory.
  EXPECT_NE(r.err.find("Key location: " + keys_dir()), std::string::npos) << r.err;
  // No new passphrase is given, yet the result must be 52: the old one is rejected before a
  // replacement matters.
  EXPECT_EQ(vorn({"key", "change-passphrase", repo()}, {{"VORN_PASSPHRASE", "old"}}).exit_code, 52);
  // The replacement now unlocks the key, which rules out a change that merely broke the old
  // passphrase.
  EXPECT_EQ(vorn({"key", "change-passphrase", repo()}, {{"VORN_PASSPHRASE", "new"}, {"VORN_NEW_PASSPHRASE", "x"}})
                .exit_code,
            0);
}

TEST_F(InitTest, RefusesExistingPlaces) {
  ASSERT_EQ(vorn({"init", "-e", "none", repo()}).exit_code, 0);
  // An existing repository.
  RunResult again = vorn({"init", "-e", "none", repo()});
  // Each kind of refused place has its own code: 10 for an existing repository, 19 for a non-empty
  // directory, 18 for missing parents.
  EXPECT_EQ(again.exit_code, 10) << again.err;
  // Inside another repository.
  RunResult inside = vorn({"init", "-e", "none", repo() + "/sub"});
  EXPECT_NE(inside.exit_code, 0);
  // The exit code alone would not show whether a nested repository had been started before the
  // refusal.
  EXPECT_FALSE(fs::exists(repo() + "/sub/config"));
  // A non-empty directory.
  test::write_file(dir_ / "full/file", "x");
  RunResult full = vorn({"init", "-e", "none", dir_ / "full"});
  EXPECT_EQ(full.exit_code, 19) << full.err;
  // Missing parents, unless asked to create them.
  EXPECT_EQ(vorn({"init", "-e", "none", dir_ / "a/b/c"}).exit_code, 18);
  // Using the same path again also shows that the refused run left no repository there, since that
  // would give 10.
  EXPECT_EQ(vorn({"init", "-e", "none", "--make-parent-dirs", dir_ / "a/b/c"}).exit_code, 0);
}

TEST_F(InitTest, OptionsAndUsageErrors) {
  RunResult missing = vorn({"init", repo()});
  // Usage errors share exit code 2. All three failing runs name the same path, and the successful
  // init below depends on none of them having created a repository.
  EXPECT_EQ(missing.exit_code, 2);
  RunResult bad = vorn({"init", "-e", "rot13", repo()});
  EXPECT_EQ(bad.exit_code, 2);
  RunResult small = vorn({"init", "-e", "none", "--storage-quota", "5M", repo()});
  EXPECT_EQ(small.exit_code, 2);
  EXPECT_NE(small.err.find("quota is too small (5M). At least 10M are required."), std::string::npos) << small.err;
  ASSERT_EQ(vorn({"init", "-e", "none", "--append-only", "--storage-quota", "1G", repo()}).exit_code, 0);
  const std::string cfg = config();
  EXPECT_NE(cfg.find("append_only = 1"), std::string::npos) << cfg;
  // The suffix is decimal: 1G is stored as 1000000000, not 1073741824.
  EXPECT_NE(cfg.find("storage_quota = 1000000000"), std::string::npos) << cfg;
}

TEST_F(InitTest, EndOfInputWhileAskingLeavesNoRepository) {
  // No passphrase variable and no answers: the dialogue ends at once.
  RunResult r = vorn({"init", "-e", "repokey", repo()}, {}, "");
  EXPECT_EQ(r.exit_code, 3) << r.err;
  // A dialogue that breaks off must not leave even an empty directory, which would survive as a
  // half-made repository.
  EXPECT_FALSE(fs::exists(repo()));
}

// However key creation fails, the new repository (and a key file made for
// it) is removed, so that the next init at the same place succeeds; a key
// file that was there before is never touched.
TEST_F(InitTest, FailedKeyCreationLeavesNoRepository) {
  const std::string existing_key = dir_ / "existing.key";
  std::string mismatches;
  for (int i = 0; i < 10; ++i) mismatches += "a\nb\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    test::EnvVars env;
    std::string input;
    int exit_code;
    const char* message;
  };
  const Case cases[] = {
      {"ten passphrase mismatches", {"init", "-e", "repokey", repo()}, {}, mismatches, 53,
       "exceeded the maximum password retries"},
      {"VORN_KEY_FILE exists", {"init", "-e", "keyfile", repo()},
       {{"VORN_KEY_FILE", existing_key}, {"VORN_NEW_PASSPHRASE", "pw"}}, "", 2, "already exists."},
      {"end of input, append-only", {"init", "-e", "repokey", "--append-only", repo()}, {}, "", 3,
       "Cancelled by user."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo());
    fs::remove_all(keys_dir());
    test::write_file(existing_key, "precious");
    RunResult r = vorn(c.args, c.env, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(repo()));
    EXPECT_TRUE(snapshot(keys_dir()).empty());
    EXPECT_EQ(read_file(existing_key), "precious");
    RunResult again = vorn({"init", "-e", "repokey", repo()}, {{"VORN_NEW_PASSPHRASE", "pw"}});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(vorn({"list", repo()}, {{"VORN_PASSPHRASE", "pw"}}).exit_code, 0);
  }
}

// The repository named by its absolute path, whatever the working
// directory the location was typed in.
TEST_F(InitTest, CreatedKeyNamesTheRepositoryByItsAbsolutePath) {
  fs::create_directories(dir_ / "sub");
  RunResult r = vorn({"--info", "init", "-e", "repokey", "../repo"}, {{"VORN_NEW_PASSPHRASE", "pw"}}, "",
                     dir_ / "sub");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Key in \"<Repository " + repo() + ">\" created."), std::string::npos) << r.err;
}

// Damaged key data are reported as damage, naming where they are, not as a
// wrong passphrase (which would only make the user retype it).
TEST_F(InitTest, DamagedKeyDataAreNamed) {
  // A repokey with one changed character in the middle of its blob, which
  // the right passphrase still opens.
  ASSERT_EQ(vorn({"init", "-e", "repokey", repo()}, {{"VORN_NEW_PASSPHRASE", "pw"}}).exit_code, 0);
  std::string cfg = config();
  const std::size_t at = cfg.find("\nkey = ") + 7 + 150;
  cfg[at] = cfg[at] == 'A' ? 'B' : 'A';
  test::write_file(fs::path(repo()) / "config", cfg);
  RunResult repokey = vorn({"list", repo()}, {{"VORN_PASSPHRASE", "pw"}});
  EXPECT_EQ(repokey.exit_code, 40) << repokey.err;
  EXPECT_NE(repokey.err.find("found in (repokey)."), std::string::npos) << repokey.err;
  // Another passphrase cannot tell damage from a wrong passphrase.
  EXPECT_EQ(vorn({"list", repo()}, {{"VORN_PASSPHRASE", "other"}}).exit_code, 52);

  // A key file cut after its fourth line of key text: still base64, but no
  // whole key.
  ASSERT_EQ(vorn({"init", "-e", "keyfile", repo("kf")}, {{"VORN_NEW_PASSPHRASE", "pw"}}).exit_code, 0);
  const auto keys = snapshot(keys_dir());
  ASSERT_EQ(keys.size(), 1u);
  const std::string key_file = keys.begin()->first;
  std::string text = keys.begin()->second;
  std::size_t cut = 0;
  for (int line = 0; line < 5; ++line) cut = text.find('\n', cut) + 1;
  test::write_file(key_file, text.substr(0, cut));
  RunResult truncated = vorn({"list", repo("kf")}, {{"VORN_PASSPHRASE", "pw"}});
  EXPECT_EQ(truncated.exit_code, 40) << truncated.err;
  EXPECT_NE(truncated.err.find("found in " + key_file + "."), std::string::npos) << truncated.err;
}

TEST_F(InitTest, CompactKeepsTheRepositoryAndDryRunChangesNothing) {
  ASSERT_EQ(vorn({"init", "-e", "repokey", repo()}, {{"VORN_NEW_PASSPHRASE", "pw"}}).exit_code, 0);
  const auto before = snapshot(repo());
  // Neither compact run is given the passphrase, although the key is protected by "pw"; both must
  // still succeed.
  RunResult dry = vorn({"compact", "--dry-run", repo()});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(snapshot(repo()), before);
  // Nothing deleted: one transaction is still written (the manifest stored
  // again), and the repository opens as before.
  RunResult r = vorn({"compact", "--threshold", "0", "--cleanup-commits", repo()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The inequality is deliberate: it shows that snapshot notices a real run, so the equality after
  // the dry run means something.
  EXPECT_NE(snapshot(repo()), before);
  // Unlocking with "pw" after compaction shows that the key and the manifest are still readable.
  RunResult k = vorn({"key", "change-passphrase", repo()}, {{"VORN_PASSPHRASE", "pw"}, {"VORN_NEW_PASSPHRASE", "x"}});
  EXPECT_EQ(k.exit_code, 0) << k.err;
  // A threshold that is not a number is a usage error, reported as 2.
  EXPECT_EQ(vorn({"compact", "--threshold", "ten", repo()}).exit_code, 2);
}

}  // namespace
}  // namespace vorn
