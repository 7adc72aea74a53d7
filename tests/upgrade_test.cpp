// vorn upgrade's archive authentication modes, run as users run them, on a
// repository whose archives lack or carry a broken metadata TAM.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "crypto/key.h"
#include "helpers/manifest.h"
#include "helpers/msgpack.h"
#include "helpers/parseformat/location.h"
#include "repository/repository.h"
#include "support/cli_fixture.h"
#include "support/env.h"
#include "support/files.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

constexpr const char* PASSPHRASE = "pw";

// Every file below `dir` with its content, to prove that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().string()] = test::read_file(e.path());
  return files;
}

class UpgradeArchivesTamTest : public test::CliFixture {
 protected:
  test::EnvVars base_env() const override {
    return {{"VORN_BASE_DIR", home()}, {"VORN_EXIT_CODES", "modern"}, {"VORN_PASSPHRASE", PASSPHRASE}};
  }

  // a1 authenticated as written; a2 stripped of its TAM; a3 with a TAM
  // that does not verify (both as older or damaged writers left them).
  void make_repository() {
    test::write_file(src() + "/file", "content\n");
    ASSERT_EQ(vorn({"init", "-e", "repokey", repo()}, {{"VORN_NEW_PASSPHRASE", PASSPHRASE}}).exit_code, 0);
    for (const char* name : {"a1", "a2", "a3"}) ASSERT_EQ(vorn({"create", repo() + "::" + name, "src"}).exit_code, 0);
    test::ScopedEnv env({{"VORN_BASE_DIR", home()}, {"VORN_PASSPHRASE", PASSPHRASE}});
    Repository repository(repo(), false, true);
    repository.enter();
    auto [manifest, key] =
        Manifest::load(KeyRepository{&repository, Location::from_path(repo())}, Manifest::NO_OPERATION_CHECK);
    auto rewrite = [&](const std::string& name, auto change) {
      const ArchiveInfo info = manifest.archives().at(name);
      msgpack::Map meta =
          msgpack::unpackb(key->decrypt(info.id, repository.get(info.id)), msgpack::limited_unpack_options("archive"))
              .as_map();
      change(meta);
      meta.make_stable();
      const std::string packed = msgpack::packb(msgpack::Value(meta));
      const std::string id = key->id_hash(packed);
      repository.put(id, key->encrypt(packed));
      repository.delete_(info.id);
      manifest.archives().set(name, id, info.ts);
    };
    rewrite("a2", [](msgpack::Map& meta) { meta.erase("tam"); });
    rewrite("a3", [](msgpack::Map& meta) {
      msgpack::Map tam = meta.at("tam").as_map();
      tam.set(msgpack::Value("hmac"), msgpack::Value(std::string(64, 'x')));
      meta.set(msgpack::Value("tam"), msgpack::Value(std::move(tam)));
    });
    manifest.write();
    repository.commit(false, false);
    repository.leave(nullptr);
  }

  // The line of an archive: its name in 36 columns, then its time.
  static std::string line_of(const std::string& status, const std::string& name) {
    return status + name + std::string(36 - name.size(), ' ') + " ";
  }
};

TEST_F(UpgradeArchivesTamTest, ChecksThenAuthenticatesEveryArchive) {
  make_repository();
  const std::string listed_before = vorn({"list", "--format", "{archive} {time}{NL}", repo()}).out;
  // The archive check demands archive TAMs: both damaged archives fail it.
  EXPECT_NE(vorn({"check", "--archives-only", repo()}).exit_code, 0);

  // Checking reports and changes nothing.
  const auto before = snapshot(repo());
  RunResult check = vorn({"upgrade", "--check-archives-tam", repo()});
  EXPECT_EQ(check.exit_code, 1) << check.err;
  EXPECT_NE(check.out.find(line_of("Archive TAM present: ", "a1")), std::string::npos) << check.out;
  EXPECT_NE(check.out.find(line_of("Archive TAM missing: ", "a2")), std::string::npos) << check.out;
  EXPECT_NE(check.out.find(line_of("Archive TAM missing: ", "a3")), std::string::npos) << check.out;
  EXPECT_NE(check.err.find("Found 2 archives with TAM issues!"), std::string::npos) << check.err;
  EXPECT_EQ(snapshot(repo()), before);

  // Writing gives both a fresh TAM, in time order.
  RunResult fix = vorn({"upgrade", "--archives-tam", repo()});
  ASSERT_EQ(fix.exit_code, 0) << fix.err;
  const std::size_t a1 = fix.out.find(line_of("Archive TAM present: ", "a1"));
  const std::size_t a2 = fix.out.find(line_of("Added archive TAM:   ", "a2"));
  const std::size_t a3 = fix.out.find(line_of("Added archive TAM:   ", "a3"));
  ASSERT_NE(a1, std::string::npos) << fix.out;
  ASSERT_NE(a2, std::string::npos) << fix.out;
  ASSERT_NE(a3, std::string::npos) << fix.out;
  EXPECT_LT(a1, a2);
  EXPECT_LT(a2, a3);
  EXPECT_NE(fix.out.find("] -> ["), std::string::npos) << fix.out;
  EXPECT_NE(fix.out.find("Fixed 2 archives with TAM issues!\nAll archives are TAM authenticated now.\n"),
            std::string::npos)
      << fix.out;

  RunResult again = vorn({"upgrade", "--check-archives-tam", repo()});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("All archives are TAM authenticated.\n"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("missing"), std::string::npos) << again.out;
  RunResult nothing = vorn({"upgrade", "--archives-tam", repo()});
  EXPECT_EQ(nothing.exit_code, 0) << nothing.err;
  EXPECT_NE(nothing.out.find("All archives are TAM authenticated.\n"), std::string::npos) << nothing.out;
  EXPECT_EQ(nothing.out.find("Fixed"), std::string::npos) << nothing.out;

  // The repository is consistent (reference counts, no orphan left by the
  // old metadata objects, every archive TAM valid), the archives keep their
  // names and times, and their contents are intact.
  RunResult full = vorn({"check", repo()});
  EXPECT_EQ(full.exit_code, 0) << full.err;
  EXPECT_EQ(vorn({"list", "--format", "{archive} {time}{NL}", repo()}).out, listed_before);
  fs::create_directories(dir_ / "out");
  ASSERT_EQ(vorn({"extract", repo() + "::a3"}, {}, {}, dir_ / "out").exit_code, 0);
  EXPECT_EQ(test::read_file(dir_ / "out/src/file"), "content\n");

  // Both writing runs rewrote the manifest; the cache recorded it each
  // time, so the next backup finds it in step and rebuilds nothing.
  RunResult next = vorn({"create", "--info", repo() + "::a4", "src"});
  ASSERT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(next.err.find("Synchronizing chunks cache"), std::string::npos) << next.err;
}

}  // namespace
}  // namespace vorn
