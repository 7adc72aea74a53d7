// What create stores must not drift: the same tree gives, byte for byte,
// the same item stream and the same stored objects as the program has
// always written. Speed work on the walk, the file processing, the files
// cache or the chunk store changes how the work is done, never its result;
// this test pins the result.
//
// The tree lives on a tmpfs of its own, so that inode numbers (and with
// them the walk's order, which follows inode numbers) come out the same in
// every run. Encryption is off, so object ids are plain SHA-256 of the
// contents and the stored bytes depend on nothing random. Times, owners and
// everything else the items record are set explicitly; ctime and birthtime,
// which cannot be set, are left out by the create options.
//
// When a change is meant to alter what is stored, the expected digests are
// the thing to update, with the reason in the commit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crypto/key.h"
#include "crypto/low_level.h"
#include "helpers/manifest.h"
#include "helpers/text.h"
#include "archive/archive.h"
#include "helpers/parseformat/location.h"
#include "repository/repository.h"
#include "support/cli_fixture.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace vorn {
namespace {

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

void set_times(const fs::path& p, std::int64_t sec, long nsec) {
  const struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Every kind of object create handles, in a fixed creation order: many
// small files (the common case of a home directory), a file of many chunks,
// a sparse one, empty ones, hard links, a symbolic link, a FIFO, extended
// attributes and an ACL; owners and times set on everything.
void build_tree(const fs::path& root) {
  std::mt19937_64 rng(20270103);
  for (int d = 0; d < 3; ++d) {
    const fs::path dir = root / ("dir" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f)
      test::write_file(dir / ("f" + std::to_string(f)), random_bytes(rng, rng() % 4097));
  }
  test::write_file(root / "big", random_bytes(rng, 3 * 1024 * 1024 + 17));
  {
    const int fd = ::open((root / "sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string tail = random_bytes(rng, 5000);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), 2 * 1024 * 1024), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  test::write_file(root / "empty", "");
  fs::create_directories(root / "emptydir");
  test::write_file(root / "linked", "one content, three names");
  ASSERT_EQ(::link((root / "linked").c_str(), (root / "dir1/link2").c_str()), 0);
  ASSERT_EQ(::link((root / "linked").c_str(), (root / "dir2/link3").c_str()), 0);
  ASSERT_EQ(::symlink("dir0/f1", (root / "symlink").c_str()), 0);
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0640), 0);
  ASSERT_EQ(::setxattr((root / "dir0/f0").c_str(), "user.note", "kept", 4, 0), 0);
  ASSERT_EQ(::setxattr((root / "dir0/f0").c_str(), "user.empty", "", 0, 0), 0);
  ASSERT_EQ(std::system(("setfacl -m u:4243:r " + (root / "dir0/f2").string()).c_str()), 0);

  // Owners, modes and times, deepest first so that setting them on a
  // directory's entries does not move the directory's own times.
  std::vector<fs::path> all;
  for (const auto& e : fs::recursive_directory_iterator(root)) all.push_back(e.path());
  std::sort(all.begin(), all.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  std::int64_t t = 1600000000;
  for (const auto& p : all) {
    ASSERT_EQ(::lchown(p.c_str(), 4242, 4343), 0) << p;
    set_times(p, t, static_cast<long>(t % 1000000000));
    t += 3601;
  }
  ASSERT_EQ(::lchown(root.c_str(), 4242, 4343), 0);
  set_times(root, 1700000000, 123456789);
}

// SHA-256 (hex) of the archive's item stream: its chunk ids in order,
// which for unencrypted objects name the stream's bytes.
std::string item_stream_digest(const ArchiveItem& meta) {
  std::string ids;
  for (const auto& id : meta.items()) ids += id;
  return bin_to_hex(sha256(ids));
}

struct Stored {
  std::map<std::string, std::string> item_streams;  // archive name -> digest
  std::string objects;  // digest of every object but the manifest and archives
  std::size_t object_count = 0;
};

Stored read_stored(const std::string& path) {
  Stored out;
  Repository repo(path, /*create=*/false, /*exclusive=*/false, 5.0);
  repo.enter();
  try {
    auto [manifest, key] = Manifest::load(KeyRepository{&repo, Location::from_path(path)}, {});
    std::set<std::string> skip{std::string(32, '\0')};
    for (const auto& info : manifest.list()) {
      skip.insert(info.id);
      Archive archive(repo, *key, manifest, info.name, nullptr, /*create=*/false);
      out.item_streams[info.name] = item_stream_digest(archive.metadata());
    }
    std::vector<std::string> ids = repo.list();
    std::sort(ids.begin(), ids.end());
    std::string all;
    for (const auto& id : ids) {
      if (skip.count(id)) continue;
      const std::string data = repo.get(id);
      all += id;
      all += sha256(data);
      ++out.object_count;
    }
    out.objects = bin_to_hex(sha256(all));
  } catch (...) {
    repo.leave(std::current_exception());
    throw;
  }
  repo.leave(nullptr);
  return out;
}

class StoredBytesTest : public test::CliFixture {
 protected:
  void SetUp() override {
    CliFixture::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "owners and a tmpfs of its own need root";
    mnt_ = dir_ / "mnt";
    fs::create_directories(mnt_);
    if (std::system(("mount -t tmpfs -o mode=0755 vorn-bytes " + mnt_.string() + " 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) std::system(("umount -l " + mnt_.string()).c_str());
  }

  fs::path mnt_;
  bool mounted_ = false;
};

TEST_F(StoredBytesTest, CreateStoresWhatItAlwaysStored) {
  build_tree(mnt_ / "tree");
  ok({"init", "--encryption", "none", repo()});
  const std::vector<std::string> opts = {"--noctime", "--nobirthtime", "--chunker-params", "buzhash,10,16,12,4095"};
  auto create = [&](const std::string& name) {
    std::vector<std::string> args = {"create"};
    args.insert(args.end(), opts.begin(), opts.end());
    args.push_back(repo() + "::" + name);
    args.push_back("tree");
    test::RunResult r = vorn(args, {}, {}, mnt_.string());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  create("first");
  // Unchanged: every file comes from the files cache this time, which must
  // give exactly the items that reading the files gave.
  create("second");
  const Stored stored = read_stored(repo());

  EXPECT_EQ(stored.item_streams.at("first"), "e2ab41de0b1b07a5832b8d5d20480543c48bb01f8de4e89595ec8f1a7a8eb18a");
  EXPECT_EQ(stored.item_streams.at("second"), stored.item_streams.at("first"));
  EXPECT_EQ(stored.objects, "8ed0ac9fb257e68e2276f0c5dcd2cd970e6a42a34bf46bcc4f0ffab4992916e1");
  EXPECT_EQ(stored.object_count, 693u);
}

}  // namespace
}  // namespace vorn
