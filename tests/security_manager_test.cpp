// The client's security record against replaced, moved, re-keyed and
// rolled-back repositories, as users meet it through the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cache/security_manager.h"
#include "support/cli_fixture.h"
#include "support/files.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::RunResult;
using test::write_file;

class SecurityTest : public test::CliFixture {
 protected:
  test::EnvVars base_env() const override {
    return {{"VORN_BASE_DIR", home()},
            {"VORN_EXIT_CODES", "modern"},
            {"VORN_PASSPHRASE", "secret"},
            {"VORN_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", std::nullopt},
            {"VORN_RELOCATED_REPO_ACCESS_IS_OK", std::nullopt}};
  }
  void SetUp() override {
    CliFixture::SetUp();
    write_file(fs::path(src()) / "file", "some content");
  }
  void init(const std::string& mode, const std::string& name = "repo") {
    ok({"init", "-e", mode, repo(name)}, {{"VORN_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"}});
  }
  std::string repository_id(const std::string& name = "repo") const {
    std::istringstream config(read_file(fs::path(repo(name)) / "config"));
    std::string line;
    while (std::getline(config, line))
      if (line.rfind("id = ", 0) == 0) return line.substr(5);
    return {};
  }
  fs::path security_dir(const std::string& id) const { return fs::path(home()) / ".config/vorn/security" / id; }
  fs::path cache_dir(const std::string& id) const { return fs::path(home()) / ".cache/vorn" / id; }
  // The three record files by name (absent ones are not listed).
  std::map<std::string, std::string> record(const std::string& id) const {
    std::map<std::string, std::string> out;
    for (const char* name : {"key-type", "location", "manifest-timestamp"}) {
      const fs::path p = security_dir(id) / name;
      if (fs::exists(p)) out[name] = read_file(p);
    }
    return out;
  }
  static void replace_dir(const std::string& target, const std::string& source) {
    fs::remove_all(target);
    fs::copy(source, target, fs::copy_options::recursive);
  }
};

// A repository directory replaced by an older copy of itself is refused
// before anything of it is shown, also after the cache was deleted (the
// security record remains), and the refusal leaves the record unchanged.
// Without a key to tell copies apart, the plaintext kind reports a
// repository id that is not unique.
TEST_F(SecurityTest, OlderCopyOfARepositoryIsRefused) {
  struct Case {
    std::string mode;
    int exit_code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"repokey", 64, "this is either an attack or unsafe"},
      {"none", 63, "do you have multiple, independently updated repos with same ID?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string name = "repo-" + c.mode;
    init(c.mode, name);
    ok({"create", repo(name) + "::first", "src"});
    fs::copy(repo(name), repo(name + ".old"), fs::copy_options::recursive);
    ok({"create", repo(name) + "::second", "src"});
    const std::string id = repository_id(name);
    const auto before = record(id);
    ASSERT_EQ(before.size(), 3u);

    replace_dir(repo(name), repo(name + ".old"));
    for (const bool without_cache : {false, true}) {
      SCOPED_TRACE(without_cache ? "cache deleted" : "with cache");
      if (without_cache) fs::remove_all(cache_dir(id));
      for (const std::vector<std::string>& command :
           {std::vector<std::string>{"list", repo(name)}, std::vector<std::string>{"create", repo(name) + "::third", "src"}}) {
        const RunResult r = vorn(command);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(record(id), before);
      }
    }
  }
}

// An older copy found at a new place: agreeing to the new place does not
// let the replay through, and the refusal records neither the place nor
// anything else.
TEST_F(SecurityTest, AgreeingToANewPlaceDoesNotRecordItWhenTheReplayIsRefused) {
  init("repokey");
  ok({"create", repo() + "::first", "src"});
  fs::copy(repo(), repo("copy"), fs::copy_options::recursive);
  ok({"create", repo() + "::second", "src"});
  const std::string id = repository_id();
  const auto before = record(id);
  const std::string cache_config = read_file(cache_dir(id) / "config");

  const RunResult r = vorn({"create", repo("copy") + "::third", "src"}, {{"VORN_RELOCATED_REPO_ACCESS_IS_OK", "yes"}});
  EXPECT_EQ(r.exit_code, 64) << r.err;
  EXPECT_EQ(record(id), before);
  EXPECT_EQ(read_file(cache_dir(id) / "config"), cache_config);
}

// Without a security record, the cache configuration alone still tells an
// older copy apart; a sound repository is then recorded again.
TEST_F(SecurityTest, CacheConfigurationAloneIsCheckedAndThenRecorded) {
  init("repokey");
  ok({"create", repo() + "::first", "src"});
  fs::copy(repo(), repo("old"), fs::copy_options::recursive);
  ok({"create", repo() + "::second", "src"});
  const std::string id = repository_id();
  const auto before = record(id);
  fs::remove_all(security_dir(id));

  fs::rename(repo(), repo("new"));
  replace_dir(repo(), repo("old"));
  RunResult r = vorn({"list", repo()});
  EXPECT_EQ(r.exit_code, 64) << r.err;
  EXPECT_TRUE(record(id).empty());

  replace_dir(repo(), repo("new"));
  r = vorn({"list", repo()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(record(id), before);
}

// The key type recorded in the security directory or in the cache
// configuration must match the repository's.
TEST_F(SecurityTest, ChangedKeyTypeIsRefused) {
  init("repokey");
  ok({"create", repo() + "::a", "src"});
  const std::string id = repository_id();
  const fs::path key_type = security_dir(id) / "key-type";
  const fs::path cache_config = cache_dir(id) / "config";
  const std::string real_type = read_file(key_type);
  const std::string real_config = read_file(cache_config);
  ASSERT_NE(real_config.find("key_type = " + real_type), std::string::npos) << real_config;

  struct Case {
    std::string what;
    fs::path file;
    std::string text;
  };
  std::string other_config = real_config;
  other_config.replace(other_config.find("key_type = " + real_type), 11 + real_type.size(), "key_type = 2");
  const std::vector<Case> cases = {
      {"security record", key_type, "2"},
      {"unreadable security record", key_type, "not a number"},
      {"cache configuration", cache_config, other_config},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(c.file, c.text);
    const auto before = record(id);
    const RunResult r = vorn({"list", repo()});
    EXPECT_EQ(r.exit_code, 61) << r.err;
    EXPECT_NE(r.err.find("Repository encryption method changed since last access, refusing to continue"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(record(id), before);
    write_file(key_type, real_type);
    write_file(cache_config, real_config);
  }
  ok({"list", repo()});
}

// A moved repository asks; a no-answer from the environment refuses without
// asking and changes nothing; yes records the new place, and the next access
// asks nothing.
TEST_F(SecurityTest, MovedRepositoryAsks) {
  init("repokey");
  ok({"create", repo() + "::a", "src"});
  const std::string id = repository_id();
  fs::rename(repo(), repo("moved"));
  const auto before = record(id);

  RunResult r = vorn({"list", repo("moved")}, {{"VORN_RELOCATED_REPO_ACCESS_IS_OK", "no"}});
  EXPECT_EQ(r.exit_code, 62) << r.err;
  EXPECT_NE(r.err.find("Repository access aborted"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(record(id), before);

  r = vorn({"list", repo("moved")}, {}, "n\n");
  EXPECT_EQ(r.exit_code, 62) << r.err;
  EXPECT_NE(r.err.find("Warning: The repository at location " + repo("moved") + " was previously located at " +
                       repo()),
            std::string::npos)
      << r.err;
  EXPECT_EQ(record(id), before);

  r = vorn({"list", repo("moved")}, {}, "y\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("a "), std::string::npos) << r.out;
  EXPECT_EQ(record(id)["location"], repo("moved"));

  r = vorn({"create", repo("moved") + "::b", "src"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("previously located"), std::string::npos) << r.err;
}

// An unencrypted repository never seen by this client asks first; a
// deleted cache does not make it unknown again.
TEST_F(SecurityTest, UnknownUnencryptedRepositoryAsksOnce) {
  init("none");
  ok({"create", repo() + "::a", "src"});
  const std::string id = repository_id();
  // Another client (its own per-user state).
  const test::EnvVars other = {{"VORN_BASE_DIR", std::string(dir_ / "other")}};
  RunResult r = vorn({"list", repo()}, other, "n\n");
  EXPECT_EQ(r.exit_code, 60) << r.err;
  EXPECT_NE(r.err.find("Warning: Attempting to access a previously unknown unencrypted repository!"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(fs::path(dir_ / "other/.config/vorn/security") / id / "location"));

  r = vorn({"list", repo()}, other, "y\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  fs::remove_all(std::string(dir_ / "other/.cache"));
  r = vorn({"create", repo() + "::b", "src"}, other);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("previously unknown"), std::string::npos) << r.err;
}

// Deleting a repository removes its security record unless asked to keep
// it; a new repository at the same place is then a stranger, not a replay.
TEST_F(SecurityTest, DeletingARepositoryForgetsItsRecord) {
  init("repokey");
  const std::string id = repository_id();
  ASSERT_TRUE(fs::exists(security_dir(id) / "key-type"));
  ok({"delete", repo()}, {{"VORN_DELETE_I_KNOW_WHAT_I_AM_DOING", "YES"}});
  EXPECT_FALSE(fs::exists(security_dir(id)));
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// A location recorded in the older remote form "/~/" names the same place
// as the current "/./" form of the same host; nothing else is taken as
// equal.
TEST(SecurityLocation, OlderRemoteFormCountsAsTheSamePlace) {
  struct Case {
    std::string previous, current;
    bool same;
  };
  const std::vector<Case> cases = {
      {"/srv/repo", "/srv/repo", true},
      {"/srv/repo", "/srv/other", false},
      {"ssh://user@host:2222/~/repo", "ssh://user@host:2222/./repo", true},
      {"ssh://user@host/~/repo", "ssh://user@host/./repo", true},
      {"ssh://user@host:2222/~/repo", "ssh://user@other:2222/./repo", false},
      {"ssh://user@host:2222/~/repo", "ssh://someone@host:2222/./repo", false},
      {"ssh://user@host:2222/~/repo", "ssh://user@host:22/./repo", false},
      {"ssh://user@host:2222/~/repo", "ssh://user@host:2222/./other", false},
      {"ssh://user@host:2222/./repo", "ssh://user@host:2222/~/repo", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_location(c.previous, c.current), c.same) << c.previous << " " << c.current;
}

}  // namespace
}  // namespace vorn
