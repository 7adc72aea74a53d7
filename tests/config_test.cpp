// vorn config on real repositories and caches, through the built binary.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cli_fixture.h"
#include "support/files.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace stdfs = std::filesystem;
using test::read_file;
using test::write_file;

class ConfigTest : public test::CliFixture {
 protected:
  void SetUp() override {
    CliFixture::SetUp();
    ok({"init", "-e", "none", repo()});
  }
  std::string config_text() const { return read_file(repo() + "/config"); }
  std::string get(const std::string& name, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args{"config"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(repo());
    args.push_back(name);
    return ok(args).out;
  }
  test::EnvVars base_env() const override {
    test::EnvVars env = CliFixture::base_env();
    for (const auto& [k, v] : extra_env_) env[k] = v;
    return env;
  }
  test::EnvVars extra_env_;
};

TEST_F(ConfigTest, SettingValidatesBeforeWriting) {
  struct Case {
    std::vector<std::string> words;  // NAME and VALUE
    int exit_code;
    std::string message;  // on standard error when refused
  };
  const std::vector<Case> refused = {
      {{"storage_quota", "5M"}, 2, "Invalid value: storage_quota < 10M"},
      {{"additional_free_space", "1M"}, 2, "Invalid value: additional_free_space < 10M"},
      {{"max_segment_size", "5G"}, 2, "Invalid value: max_segment_size >= 4273995776"},
      {{"max_segment_size", "lots"}, 2, "Invalid value"},
      {{"append_only", "2"}, 2, "Invalid value"},
      {{"append_only", "yes"}, 2, "Invalid value"},
      {{"segments_per_dir", "many"}, 2, "Invalid value"},
      {{"segments_per_dir", "0"}, 2, "Invalid value: segments_per_dir must be between 1 and 4294967295"},
      {{"last_segment_checked", "1.5"}, 2, "Invalid value"},
      {{"id", "abcd"}, 2, "Expected 32 bytes (64 hex digits), got 4 hex digits"},
      {{"version", "2"}, 2, "Invalid name"},
      {{"key", "x"}, 2, "Invalid name"},
      {{"repository.nosuchkey", "1"}, 2, "Invalid name"},
      // Two dots: the whole name is a key of the repository section.
      {{"repository.append_only.x", "1"}, 2, "Invalid name"},
      {{"cache.previous_location", "/x"}, 2, "Invalid section"},
  };
  const std::string before = config_text();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    auto r = vorn({"config", repo(), c.words[0], c.words[1]});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(config_text(), before);
  }

  ok({"config", repo(), "storage_quota", "0"});
  EXPECT_EQ(get("storage_quota"), "0\n");
  ok({"config", repo(), "storage_quota", "20M"});
  EXPECT_EQ(get("storage_quota"), "20M\n");  // kept as given
  ok({"config", repo(), "repository.append_only", "1"});
  EXPECT_EQ(get("append_only"), "1\n");
  ok({"config", repo(), "additional_free_space", "0"});
  ok({"config", repo(), "last_segment_checked", "3"});
  EXPECT_EQ(get("repository.last_segment_checked"), "3\n");
  const std::string id(64, 'a');
  ok({"config", repo(), "id", id});
  EXPECT_EQ(get("id"), id + "\n");
  // The configuration is replaced securely: no old copy stays behind.
  EXPECT_FALSE(stdfs::exists(repo() + "/config.old"));
  // And the repository still opens with what was set.
  ok({"config", "--list", repo()});
}

TEST_F(ConfigTest, ReadingNeedsANameAndNamesWhatIsMissing) {
  const std::string id = get("id");
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{64}\n"));
  EXPECT_THAT(config_text(), HasSubstr("id = " + id));

  auto none = vorn({"config", repo()});
  EXPECT_EQ(none.exit_code, 4);
  EXPECT_THAT(none.err, HasSubstr("Command Error: No config key name was provided."));

  auto missing = vorn({"config", repo(), "no_such_key"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_THAT(missing.err, HasSubstr("no_such_key"));
  auto section = vorn({"config", repo(), "nosection.key"});
  EXPECT_EQ(section.exit_code, 2);
  EXPECT_THAT(section.err, HasSubstr("nosection"));

  // Reading does not validate: any key of the file can be read.
  write_file(repo() + "/config", config_text() + "[extra]\nnote = hello\n");
  EXPECT_EQ(get("extra.note"), "hello\n");

  // Remote repositories are refused by the location check.
  auto remote = vorn({"config", "ssh://user@host/repo", "id"});
  EXPECT_EQ(remote.exit_code, 2);
  EXPECT_THAT(remote.err, HasSubstr("Repository must be local"));
}

TEST_F(ConfigTest, DeletingRemovesKeyAndKeepsRequiredOnes) {
  ok({"config", repo(), "last_segment_checked", "7"});
  ok({"config", "--delete", repo(), "last_segment_checked"});
  EXPECT_THAT(config_text(), Not(HasSubstr("last_segment_checked")));
  ok({"config", "-d", repo(), "storage_quota"});
  EXPECT_THAT(config_text(), Not(HasSubstr("storage_quota")));
  EXPECT_THAT(ok({"config", "--list", repo()}).out, HasSubstr("storage_quota = 0\n"));

  auto invalid = vorn({"config", "--delete", repo(), "version"});
  EXPECT_EQ(invalid.exit_code, 2);
  EXPECT_THAT(invalid.err, HasSubstr("Invalid name"));

  // Without these the repository could not be opened any more.
  const std::string before = config_text();
  for (const char* key : {"id", "segments_per_dir", "max_segment_size"}) {
    SCOPED_TRACE(key);
    auto r = vorn({"config", "--delete", repo(), key});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_THAT(r.err, HasSubstr("Invalid name: " + std::string(key) + " is required by the repository"));
    EXPECT_EQ(config_text(), before);
  }
  ok({"list", repo()});
}

TEST_F(ConfigTest, SegmentsPerDirIsFixedOnceSegmentsExist) {
  // Segment N lives in data/(N / segments_per_dir): another value would
  // hide every segment already written.
  write_file(src() + "/file", "content");
  ok({"create", repo() + "::a", "src"});
  auto r = vorn({"config", repo(), "segments_per_dir", "1"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr("segments_per_dir cannot be changed once the repository holds segments"));
  ok({"config", repo(), "segments_per_dir", "1000"});  // the same value is fine
  EXPECT_EQ(get("segments_per_dir"), "1000\n");
  ok({"extract", "--dry-run", repo() + "::a"});
  ok({"check", repo()});
}

TEST_F(ConfigTest, ListingShowsEffectiveValuesAndNeverTheKey) {
  // A configuration as an older version wrote it: no free-space reserve,
  // no quota, no append-only key, plus an encrypted key blob.
  std::string text;
  for (const auto& line : test::lines_of(config_text())) {
    if (line.rfind("additional_free_space", 0) == 0 || line.rfind("storage_quota", 0) == 0 ||
        line.rfind("append_only", 0) == 0)
      continue;
    text += line + "\n";
  }
  text += "last_segment_checked = 5\nkey = c2VjcmV0\n";
  write_file(repo() + "/config", text);
  const std::string id = get("id");
  const std::string listing = ok({"config", "--list", repo()}).out;
  EXPECT_EQ(listing,
            "[repository]\n"
            "version = 1\n"
            "segments_per_dir = 1000\n"
            "max_segment_size = 524288000\n"
            "storage_quota = 0\n"
            "additional_free_space = 0\n"
            "append_only = False\n"
            "id = " +
                id + "last_segment_checked = 5\n");
  EXPECT_THAT(listing, Not(HasSubstr("c2VjcmV0")));

  auto both = vorn({"config", "--list", "--delete", repo(), "id"});
  EXPECT_EQ(both.exit_code, 2);  // mutually exclusive options
}

TEST_F(ConfigTest, CacheConfiguration) {
  write_file(src() + "/file", "content");
  ok({"create", repo() + "::a", "src"});
  const std::string location = get("previous_location", {"--cache"});
  EXPECT_THAT(location, HasSubstr(repo()));

  // A cache that says the repository was elsewhere makes the next access
  // ask whether it moved: refused, nothing changes; agreed, the cache
  // follows the repository's place again.
  ok({"config", "--cache", repo(), "previous_location", "/elsewhere/repo"});
  extra_env_["VORN_RELOCATED_REPO_ACCESS_IS_OK"] = "no";
  const test::RunResult refused = vorn({"config", "--cache", "--list", repo()});
  EXPECT_EQ(refused.exit_code, 62) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("was previously located at /elsewhere/repo"));
  extra_env_["VORN_RELOCATED_REPO_ACCESS_IS_OK"] = "yes";
  const std::string listing = ok({"config", "--cache", "--list", repo()}).out;
  extra_env_.clear();
  EXPECT_THAT(listing, HasSubstr("[cache]\n"));
  EXPECT_THAT(listing, HasSubstr("previous_location = " + location));
  EXPECT_EQ(get("cache.previous_location", {"--cache"}), location);
  // Any key can be read, the manifest the cache reflects for example.
  EXPECT_THAT(get("manifest", {"--cache"}), ::testing::MatchesRegex("[0-9a-f]{64}\n"));

  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{{"manifest", "00"}, "Invalid name"},
                                         {{"repository.previous_location", "/x"}, "Invalid section"},
                                         {{"previous_location", "ssh://host:notaport/x"}, "Invalid location"}}) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    auto r = vorn({"config", "--cache", repo(), c.words[0], c.words[1]});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
  EXPECT_EQ(get("previous_location", {"--cache"}), location);

  ok({"config", "--cache", "--delete", repo(), "previous_location"});
  auto gone = vorn({"config", "--cache", repo(), "previous_location"});
  EXPECT_EQ(gone.exit_code, 2);
  EXPECT_THAT(gone.err, HasSubstr("previous_location"));
  // The cache itself is still in step with the repository.
  ok({"create", repo() + "::b", "src"});
}

}  // namespace
}  // namespace vorn
