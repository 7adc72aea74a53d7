// A real local repository (repokey, written manifest, local cache) in a
// temporary place, for tests that write archives and read them back.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/download_pipeline.h"
#include "cache/cache.h"
#include "crypto/key.h"
#include "helpers/manifest.h"
#include "helpers/msgpack.h"
#include "helpers/parseformat/location.h"
#include "helpers/workarounds.h"
#include "item.h"
#include "logger.h"
#include "repository/repository.h"
#include "support/env.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/user_fixture.h"

namespace vorn::test {

namespace fs = std::filesystem;

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A local repository that records what is announced and fetched.
class RecordingRepository : public Repository {
 public:
  using Repository::Repository;
  void preload(const std::vector<std::string>& ids) override {
    preloaded.insert(preloaded.end(), ids.begin(), ids.end());
    Repository::preload(ids);
  }
  std::unique_ptr<ObjectStream> get_many(std::vector<std::string> ids, bool is_preloaded) override {
    if (is_preloaded) fetched_preloaded.insert(fetched_preloaded.end(), ids.begin(), ids.end());
    return Repository::get_many(std::move(ids), is_preloaded);
  }
  // A detached read counts as a fetch of an announced object.
  std::optional<DetachedGet> detached_get(const std::string& id) override {
    std::optional<DetachedGet> got = Repository::detached_get(id);
    if (got) fetched_preloaded.push_back(id);
    return got;
  }
  std::vector<std::string> preloaded;
  std::vector<std::string> fetched_preloaded;
};

inline Item file_item(const std::string& path, ChunkList chunks = {}) {
  Item item;
  item.set_path(path);
  item.set_mode(S_IFREG | 0644);
  item.set_mtime(1600000000123456789LL);
  if (!chunks.empty()) item.set_chunks(chunks);
  return item;
}

inline Item typed_item(const std::string& path, mode_t mode) {
  Item item;
  item.set_path(path);
  item.set_mode(mode);
  item.set_mtime(1600000000000000000LL);
  return item;
}

// The repository "repo" in the test's directory beside the per-user state
// (see UserStateFixture), with a repokey, a written manifest and an open
// cache. Everything is closed without committing and removed in TearDown.
class RepoFixture : public UserStateFixture {
 protected:
  // `parent` and `prefix` place the test's directory.
  explicit RepoFixture(fs::path parent = fs::temp_directory_path(), std::string prefix = "vorn-repo")
      : UserStateFixture(std::move(parent), std::move(prefix)) {}

  void SetUp() override {
    UserStateFixture::SetUp();
    repo_path_ = (base_ / "repo").string();
    repo_ = std::make_unique<RecordingRepository>(repo_path_, true, true);
    repo_->enter();
    key_ = std::shared_ptr<KeyBase>(key_creator(where(), "repokey"));
    manifest_ = std::make_unique<Manifest>(key_, *repo_);
    manifest_->write();
    repo_->commit();
    open_cache();
  }

  void TearDown() override {
    close_all();
    UserStateFixture::TearDown();
  }

  KeyRepository where() { return KeyRepository{repo_.get(), Location::from_path(repo_path_)}; }

  void open_cache() {
    CacheOptions o;
    o.cache_mode = "cis";
    cache_ = std::make_unique<LocalCache>(*repo_, *key_, *manifest_, o);
  }

  // Closes everything without committing (a repository left with an open
  // transaction is rolled back, as when a process dies).
  void close_all() {
    cache_.reset();
    manifest_.reset();
    if (repo_) repo_->leave(nullptr);
    repo_.reset();
  }

  // Reopens repository, key (from the repository, with the passphrase),
  // manifest and cache as the next run would.
  void reopen() {
    close_all();
    repo_ = std::make_unique<RecordingRepository>(repo_path_, false, true);
    repo_->enter();
    auto [manifest, key] = Manifest::load(where(), {Manifest::Operation::WRITE});
    key_ = key;
    manifest_ = std::make_unique<Manifest>(std::move(manifest));
    open_cache();
  }

  // Writes an archive holding `items` and loads it for reading.
  std::unique_ptr<Archive> write_archive(const std::string& name, const std::vector<Item>& items,
                                         bool consider_part_files = false) {
    ArchiveOptions o;
    o.cmdline = std::vector<std::string>{"vorn", "create"};
    {
      Archive a(*repo_, *key_, *manifest_, name, cache_.get(), true, o);
      for (const Item& i : items) a.add_item(i, false);
      a.save();
    }
    ArchiveOptions r;
    r.consider_part_files = consider_part_files;
    return std::make_unique<Archive>(*repo_, *key_, *manifest_, name, cache_.get(), false, r);
  }

  ChunkListEntry store(const std::string& data) {
    Statistics stats;
    return cache_->add_chunk(key_->id_hash(data), data, stats);
  }

  // Stores raw item-stream pieces as objects and returns their ids.
  std::vector<std::string> store_pieces(const std::vector<std::string>& pieces) {
    std::vector<std::string> ids;
    for (const std::string& p : pieces) {
      ids.push_back(key_->id_hash(p));
      repo_->put(ids.back(), key_->encrypt(p));
    }
    return ids;
  }

  // The reference count of every chunk the cache knows.
  std::map<std::string, std::uint32_t> refcounts() {
    std::map<std::string, std::uint32_t> out;
    for (const auto& e : cache_->chunks().iteritems()) out[std::string(e.key)] = e.value.refcount;
    return out;
  }

  // The ids of every object in the repository.
  std::set<std::string> repository_ids() {
    const auto ids = repo_->list();
    return {ids.begin(), ids.end()};
  }

  static std::vector<Item> drain(ItemStream& s) {
    std::vector<Item> out;
    while (auto i = s.next()) out.push_back(std::move(*i));
    return out;
  }

  static std::vector<std::string> paths(const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const Item& i : items) out.push_back(i.path());
    return out;
  }

  std::string repo_path_;
  std::unique_ptr<RecordingRepository> repo_;
  std::shared_ptr<KeyBase> key_;
  std::unique_ptr<Manifest> manifest_;
  std::unique_ptr<LocalCache> cache_;
};

}  // namespace vorn::test
