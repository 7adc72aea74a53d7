// Several clients, each with its own cache, taking turns on one
// repository: every cache must keep exactly the reference counts and sizes
// the archives hold, whatever the other clients did in between, and a
// client killed while synchronizing must be repaired by its next run.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "cache/cache.h"
#include "crypto/key.h"
#include "hashindex.h"
#include "helpers/manifest.h"
#include "helpers/msgpack.h"
#include "helpers/parseformat/location.h"
#include "helpers/text.h"
#include "item.h"
#include "repository/repository.h"
#include "support/cli_fixture.h"
#include "support/env.h"
#include "support/files.h"
#include "support/run.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::RunResult;
using test::write_file;

using Entries = std::map<std::string, ChunkIndexEntry>;

// "" when equal, else the first id whose entries differ, with both.
std::string difference(const Entries& got, const Entries& want) {
  auto show = [](const Entries& m, const std::string& id) {
    auto it = m.find(id);
    if (it == m.end()) return std::string("absent");
    return "(" + std::to_string(it->second.refcount) + ", " + std::to_string(it->second.size) + ", " +
           std::to_string(it->second.csize) + ")";
  };
  std::set<std::string> ids;
  for (const auto& [id, e] : got) ids.insert(id);
  for (const auto& [id, e] : want) ids.insert(id);
  for (const std::string& id : ids)
    if (show(got, id) != show(want, id)) return bin_to_hex(id) + ": cache " + show(got, id) + ", archives " + show(want, id);
  return "";
}

class MultiClientTest : public test::CliFixture {
 protected:
  test::EnvVars base_env() const override {
    return {{"VORN_BASE_DIR", home()}, {"VORN_EXIT_CODES", "modern"}, {"VORN_PASSPHRASE", "secret"}};
  }
  std::string client_home(int client) const { return dir_ / ("client" + std::to_string(client)); }
  test::EnvVars as_client(int client) const { return {{"VORN_BASE_DIR", client_home(client)}}; }
  RunResult run_as(int client, const std::vector<std::string>& args) const {
    RunResult r = vorn(args, as_client(client));
    EXPECT_EQ(r.exit_code, 0) << "client " << client << ": " << r.err;
    return r;
  }

  // In-process access with a client's per-user state.
  std::unique_ptr<test::ScopedEnv> client_env(int client) const {
    return std::make_unique<test::ScopedEnv>(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"VORN_BASE_DIR", client_home(client)},
        {"VORN_CACHE_DIR", std::nullopt},
        {"VORN_CONFIG_DIR", std::nullopt},
        {"VORN_SECURITY_DIR", std::nullopt},
        {"VORN_KEYS_DIR", std::nullopt},
        {"VORN_PASSPHRASE", "secret"}});
  }

  // The entries every archive's references add up to, computed from the
  // stored objects themselves: one reference per metadata object, item
  // stream chunk and chunk-list entry; sizes from the plaintext, stored
  // sizes from the objects as the repository holds them.
  Entries recomputed() const {
    auto env = client_env(0);
    Entries out;
    Repository repository(repo(), /*create=*/false, /*exclusive=*/false, 5.0);
    repository.enter();
    auto [manifest, key] = Manifest::load(KeyRepository{&repository, Location::from_path(repo())}, {});
    auto add = [&](const std::string& id, std::uint32_t size) {
      ChunkIndexEntry& e = out[id];
      const auto csize = static_cast<std::uint32_t>(repository.get(id).size());
      if (e.refcount) {
        EXPECT_EQ(e.size, size);
      }
      e = ChunkIndexEntry{e.refcount + 1, size, csize};
    };
    for (const std::string& name : manifest.archives().names()) {
      Archive archive(repository, *key, manifest, name, nullptr, false);
      add(archive.id(), static_cast<std::uint32_t>(key->decrypt(archive.id(), repository.get(archive.id())).size()));
      msgpack::Unpacker unpacker;
      for (const std::string& id : archive.metadata().items()) {
        const std::string plain = key->decrypt(id, repository.get(id));
        add(id, static_cast<std::uint32_t>(plain.size()));
        unpacker.feed(plain);
      }
      while (auto value = unpacker.next()) {
        const Item item = Item::from_value(*value);
        if (!item.contains("chunks")) continue;
        for (const auto& c : item.chunks()) add(c.id, static_cast<std::uint32_t>(c.size));
      }
    }
    repository.leave(nullptr);
    return out;
  }

  // The entries of `client`'s cache (or of a copy of it at `path`),
  // synchronized first when `sync`. Empty optional when the cache does not
  // reflect the repository's manifest.
  std::optional<Entries> cache_entries(int client, bool sync, const std::optional<std::string>& path = {}) const {
    auto env = client_env(client);
    Repository repository(repo(), /*create=*/false, /*exclusive=*/true, 5.0);
    repository.enter();
    auto [manifest, key] = Manifest::load(KeyRepository{&repository, Location::from_path(repo())}, {});
    CacheOptions options;
    options.sync = sync;
    options.lock_wait = 5.0;
    options.path = path;
    options.location = repository.canonical_location();
    std::optional<Entries> out;
    {
      auto cache = Cache::open(repository, *key, manifest, options);
      auto& local = dynamic_cast<LocalCache&>(*cache);
      if (local.config().manifest_id == manifest.id_str()) {
        out.emplace();
        for (const auto& e : local.chunks().iteritems()) (*out)[std::string(e.key)] = e.value;
      }
    }
    repository.leave(nullptr);
    return out;
  }

  std::string cache_path(int client) const {
    if (!fs::exists(client_home(client) + "/.cache/vorn")) return {};
    for (const auto& e : fs::directory_iterator(client_home(client) + "/.cache/vorn"))
      if (e.is_directory()) return e.path();
    return {};
  }

  // `client`'s cache as its next run would see it: a copy of it
  // synchronized in-process, leaving the client's own cache untouched.
  std::optional<Entries> synced_copy(int client) const {
    const std::string copy = dir_ / "cache-copy";
    fs::remove_all(copy);
    fs::copy(cache_path(client), copy, fs::copy_options::recursive);
    auto out = cache_entries(client, true, copy);
    fs::remove_all(copy);
    return out;
  }

  // A source tree for step `n`: one file shared by every step, one of its
  // own, and one that changes every third step.
  std::map<std::string, std::string> make_source(int n) {
    fs::remove_all(src());
    std::map<std::string, std::string> files = {
        {"src/common", std::string(70000, 'c')},
        {"src/own", "step " + std::to_string(n) + std::string(static_cast<std::size_t>(n) * 100, 'o')},
        {"src/sub/third", "third " + std::to_string(n / 3) + std::string(30000, 't')},
    };
    for (const auto& [path, content] : files) write_file(dir_ / path, content);
    return files;
  }

  void expect_extracts(int client, const std::string& archive, const std::map<std::string, std::string>& files) {
    const std::string out = dir_ / "extracted";
    fs::remove_all(out);
    fs::create_directories(out);
    test::RunOptions o;
    o.env = base_env();
    for (const auto& [k, v] : as_client(client)) o.env[k] = v;
    o.cwd = out;
    const RunResult r = test::run_vorn({"extract", repo() + "::" + archive}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::size_t found = 0;
    for (const auto& e : fs::recursive_directory_iterator(out)) found += e.is_regular_file();
    EXPECT_EQ(found, files.size()) << archive;
    for (const auto& [path, content] : files) EXPECT_EQ(read_file(fs::path(out) / path), content) << archive << path;
  }

  // Two clients alternate 20 steps of create, create, delete, prune and
  // compact (each client does each kind of step).
  // After each step the cache of the client that acted is in step with the
  // repository and counts exactly what the archives hold, and so does the
  // other client's cache once synchronized; check is clean; each new
  // archive extracts as backed up, and at the end every archive does.
  void alternate(bool second_without_cache_sync) {
    ok({"init", "-e", "repokey", repo()});
    std::map<std::string, std::map<std::string, std::string>> expected;  // archive -> files
    std::vector<std::string> archives;                                    // oldest first
    for (int step = 0; step < 20; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int client = step % 2;
      const bool ad_hoc = client == 1 && second_without_cache_sync;
      switch (step % 5) {
        case 0:
        case 1: {
          const std::string name = "s" + std::to_string(step);
          expected[name] = make_source(step);
          std::vector<std::string> args = {"create"};
          if (ad_hoc) args.push_back("--no-cache-sync");
          args.insert(args.end(), {repo() + "::" + name, "src"});
          run_as(client, args);
          archives.push_back(name);
          expect_extracts(1 - client, name, expected[name]);
          break;
        }
        case 2:
          run_as(client, {"delete", repo() + "::" + archives.front()});
          expected.erase(archives.front());
          archives.erase(archives.begin());
          break;
        case 3:
          run_as(client, {"prune", "--keep-last", "3", repo()});
          while (archives.size() > 3) {
            expected.erase(archives.front());
            archives.erase(archives.begin());
          }
          break;
        case 4:
          run_as(client, {"compact", repo()});
          break;
      }
      const Entries truth = recomputed();
      // compact works on the repository alone; an ad-hoc run leaves the
      // local cache behind by design.
      if (!(ad_hoc && step % 5 < 2) && step % 5 != 4 && !cache_path(client).empty()) {
        const auto own = cache_entries(client, /*sync=*/false);
        ASSERT_TRUE(own) << "the acting client's cache is not in step with the repository";
        EXPECT_EQ(difference(*own, truth), "");
      }
      for (int c : {0, 1}) {
        if (cache_path(c).empty()) continue;
        const auto synced = synced_copy(c);
        ASSERT_TRUE(synced);
        EXPECT_EQ(difference(*synced, truth), "") << "client " << c;
      }
      const RunResult check = vorn({"check", repo()}, as_client(client));
      EXPECT_EQ(check.exit_code, 0) << check.err;
    }
    std::vector<std::string> listed = test::lines_of(run_as(0, {"list", "--short", repo()}).out);
    EXPECT_EQ(listed, archives);
    for (const std::string& name : archives) expect_extracts(0, name, expected[name]);
  }
};

// A client killed (SIGKILL) while it synchronizes its cache leaves a
// transaction behind; its next run rolls back and synchronizes again, and
// ends with exact counts. A per-archive index damaged on disk is noticed
// through its integrity data, rebuilt from the repository (warning exit
// code) and never trusted.
TEST_F(MultiClientTest, KilledSyncIsRepairedAndDamagedArchiveIndexesRebuilt) {
  ok({"init", "-e", "repokey", repo()});
  // Item streams of some size, so that synchronizing takes a while.
  for (int f = 0; f < 300; ++f) write_file(dir_ / ("src/f" + std::to_string(f)), "file " + std::to_string(f));
  const int archives = 8;
  for (int a = 0; a < archives; ++a) {
    write_file(dir_ / "src/changing", "version " + std::to_string(a));
    run_as(0, {"create", repo() + "::a" + std::to_string(a), "src"});
  }
  run_as(1, {"list", repo()});  // client 1 knows the repository

  test::EnvVars env = base_env();
  for (const auto& [k, v] : as_client(1)) env[k] = v;
  env["VORN_SELFTEST"] = "disabled";
  // Killed inside the synchronization: its transaction is still there and
  // the configuration does not record any manifest yet (a cache that never
  // synchronized). A run that was too quick is repeated with a fresh cache.
  auto killed_while_syncing = [&] {
    const std::string path = cache_path(1);
    if (path.empty() || !fs::exists(path + "/txn.active")) return false;
    const std::string config = read_file(path + "/config");
    return config.find("\nmanifest = \n") != std::string::npos;
  };
  bool killed_inside = false;
  for (int attempt = 0; attempt < 5 && !killed_inside; ++attempt) {
    fs::remove_all(client_home(1) + "/.cache");
    const std::string out_dir = dir_ / ("bg" + std::to_string(attempt));
    fs::create_directories(out_dir);
    test::BackgroundVorn bg({"create", "--progress", repo() + "::killed" + std::to_string(attempt), "src"}, env,
                            dir_.path(), out_dir);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (bg.err().find("Syncing chunks cache. Processing archive") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bg.signal(SIGKILL);
    EXPECT_EQ(bg.wait(), 128 + SIGKILL);
    killed_inside = killed_while_syncing();
  }
  ASSERT_TRUE(killed_inside) << "the synchronization always ended before it could be killed";

  run_as(1, {"create", repo() + "::after", "src"});
  Entries truth = recomputed();
  auto own = cache_entries(1, /*sync=*/false);
  ASSERT_TRUE(own);
  EXPECT_EQ(difference(*own, truth), "");
  EXPECT_FALSE(fs::exists(cache_path(1) + "/txn.active"));
  std::size_t indexes = 0;
  std::string damaged;
  for (const auto& e : fs::directory_iterator(cache_path(1) + "/chunks.archive.d")) {
    const std::string name = e.path().filename();
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
    if (name.ends_with(".compact")) {
      ++indexes;
      damaged = e.path();
    }
  }
  EXPECT_EQ(indexes, static_cast<std::size_t>(archives));

  // Damage one per-archive index; another client changes the repository.
  std::string bytes = read_file(damaged);
  bytes[bytes.size() / 2] ^= 0x20;
  write_file(damaged, bytes);
  run_as(0, {"create", repo() + "::more", "src"});
  const RunResult r = vorn({"create", repo() + "::again", "src"}, as_client(1));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("is corrupted"), std::string::npos) << r.err;
  truth = recomputed();
  own = cache_entries(1, /*sync=*/false);
  ASSERT_TRUE(own);
  EXPECT_EQ(difference(*own, truth), "");
  // The rebuilt index is sound: the next synchronization reads it cleanly.
  ASSERT_TRUE(fs::exists(damaged));
  run_as(0, {"create", repo() + "::last", "src"});
  const RunResult clean = vorn({"create", repo() + "::clean", "src"}, as_client(1));
  EXPECT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_EQ(difference(*cache_entries(1, false), recomputed()), "");
  const RunResult check = vorn({"check", repo()}, as_client(1));
  EXPECT_EQ(check.exit_code, 0) << check.err;
}

TEST_F(MultiClientTest, TwoClientsAlternateWithExactReferenceCounts) { alternate(false); }

TEST_F(MultiClientTest, TwoClientsAlternateOneWithoutCacheSync) { alternate(true); }

}  // namespace
}  // namespace vorn
