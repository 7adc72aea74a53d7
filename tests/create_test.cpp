// vorn create, run as users run it, and the pieces of its walk.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "archive/archive.h"
#include "archiver/create_walk.h"
#include "cache/cache.h"
#include "crypto/key.h"
#include "helpers/errors.h"
#include "helpers/manifest.h"
#include "helpers/msgpack.h"
#include "helpers/shellwords.h"
#include "item.h"
#include "logger.h"
#include "repository/repository.h"
#include "support/env.h"
#include "support/cli_fixture.h"
#include "support/files.h"
#include "support/run.h"
#include "support/shell.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::BackgroundVorn;
using test::RunResult;
using test::write_file;

// ---------------------------------------------------------------------------
// iter_separated

struct SeparatedCase {
  std::string name;
  std::string input;
  std::string separator;
  std::size_t piece;
  std::vector<std::string> expected;
};

TEST(IterSeparated, SplitsAtEverySeparatorWhateverThePieceSize) {
  const std::vector<SeparatedCase> cases = {
      {"newlines", "a\nb\nc\n", "\n", 4096, {"a", "b", "c"}},
      {"no final separator", "a\nb", "\n", 4096, {"a", "b"}},
      {"empty entries kept", "a\n\nb\n\n", "\n", 4096, {"a", "", "b", ""}},
      {"only separators", "\n\n", "\n", 4096, {"", ""}},
      {"empty input", "", "\n", 4096, {}},
      {"not trimmed", " a \n\tb\t", "\n", 4096, {" a ", "\tb\t"}},
      {"nul", std::string("x\0y\0", 4), std::string("\0", 1), 4096, {"x", "y"}},
      {"one byte pieces", "ab\ncd\n", "\n", 1, {"ab", "cd"}},
      // A separator of several bytes that straddles two pieces.
      {"long separator across pieces", "one<->two<->three", "<->", 2, {"one", "two", "three"}},
      {"long separator, piece 4", "one<->two<->", "<->", 4, {"one", "two"}},
      {"overlapping candidates", "aab", "ab", 1, {"a"}},
      {"undecodable bytes kept", "\xff\xfe\n\xc3\n", "\n", 3, {"\xff\xfe", "\xc3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t pos = 0;
    std::size_t reads = 0;
    auto read = [&](char* buf, std::size_t n) -> std::size_t {
      ++reads;
      EXPECT_LE(n, c.piece);
      const std::size_t k = std::min(n, c.input.size() - pos);
      std::memcpy(buf, c.input.data() + pos, k);
      pos += k;
      return k;
    };
    std::vector<std::string> got;
    iter_separated(read, c.separator, [&](std::string e) { got.push_back(std::move(e)); }, c.piece);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(IterSeparated, YieldsEntriesBeforeTheInputEnds) {
  // A slow producer: the first entry must be handed over before the
  // second piece is even asked for.
  std::vector<std::string> pieces = {"first\nsec", "ond\n"};
  std::size_t next = 0;
  std::vector<std::string> got;
  auto read = [&](char* buf, std::size_t) -> std::size_t {
    if (next == 1) {
      EXPECT_EQ(got, std::vector<std::string>{"first"});
    }
    if (next == pieces.size()) return 0;
    std::memcpy(buf, pieces[next].data(), pieces[next].size());
    return pieces[next++].size();
  };
  iter_separated(read, "\n", [&](std::string e) { got.push_back(std::move(e)); }, 64);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

TEST(IterSeparated, RefusesEmptySeparatorAndEndlessEntries) {
  auto none = [](char*, std::size_t) -> std::size_t { return 0; };
  EXPECT_THROW(iter_separated(none, "", [](std::string) {}), std::invalid_argument);
  // A stream without separators stops at the limit instead of growing.
  std::size_t total = 0;
  auto endless = [&](char* buf, std::size_t n) -> std::size_t {
    std::memset(buf, 'a', n);
    total += n;
    return n;
  };
  EXPECT_THROW(iter_separated(endless, "\n", [](std::string) {}, 4096, 100000), Error);
  EXPECT_LT(total, 200000u);
}


// ---------------------------------------------------------------------------
// Reading back what a run stored, with the library

// Everything the repository holds, checked: every archive's metadata and
// item stream, and every chunk an item refers to, decrypted with its id
// verified. `refcounts` are the references recomputed from the archives
// (metadata object, item-stream chunks, file chunks, part files included).
struct RepoView {
  std::vector<std::string> archives;
  std::map<std::string, std::vector<Item>> items;
  std::map<std::string, std::uint32_t> refcounts;
  // Plaintext of the file items by archive and path.
  std::map<std::string, std::map<std::string, std::string>> contents;
  // Archive metadata by name.
  std::map<std::string, ArchiveItem> metadata;
};

// With `data_of` set, file chunks are fetched and verified only for the
// archives it names; the other archives' file chunks are only checked to be
// present in the repository (cheaper, for repeated checks of many archives).
RepoView read_repository(const std::string& path, const std::set<std::string>* data_of = nullptr) {
  RepoView view;
  Repository repo(path, /*create=*/false, /*exclusive=*/false, 5.0);
  repo.enter();
  try {
    auto [manifest, key] = Manifest::load(KeyRepository{&repo, Location::from_path(path)}, {});
    view.archives = manifest.archives().names();
    std::set<std::string> present;
    if (data_of) {
      for (const auto& id : repo.list()) present.insert(id);
    }
    for (const auto& name : view.archives) {
      const bool fetch = !data_of || data_of->count(name);
      Archive archive(repo, *key, manifest, name, nullptr, /*create=*/false);
      view.metadata[name] = archive.metadata();
      view.refcounts[archive.id()]++;
      std::string stream;
      for (const auto& id : archive.metadata().items()) {
        view.refcounts[id]++;
        stream += key->decrypt(id, repo.get(id));
      }
      msgpack::Unpacker unpacker;
      unpacker.feed(stream);
      auto& items = view.items[name];
      while (auto value = unpacker.next()) {
        items.push_back(Item::from_value(*value));
        const Item& item = items.back();
        if (!item.contains("chunks")) continue;
        std::string data;
        for (const auto& c : item.chunks()) {
          view.refcounts[c.id]++;
          if (fetch) {
            data += key->decrypt(c.id, repo.get(c.id));
          } else if (!present.count(c.id)) {
            throw std::runtime_error("archive " + name + ": a chunk of " + item.path() + " is missing");
          }
        }
        if (fetch) view.contents[name][item.path()] = data;
      }
    }
  } catch (...) {
    repo.leave(std::current_exception());
    throw;
  }
  repo.leave(nullptr);
  return view;
}

// The reference counts of the client's cache of the repository (without
// synchronizing it), or nothing when the cache does not reflect the
// repository's manifest.
std::optional<std::map<std::string, std::uint32_t>> cache_refcounts(const std::string& path,
                                                                    const std::string& base_dir) {
  test::ScopedEnv env("VORN_BASE_DIR", base_dir);
  Repository repo(path, /*create=*/false, /*exclusive=*/true, 5.0);
  repo.enter();
  std::optional<std::map<std::string, std::uint32_t>> counts;
  try {
    auto [manifest, key] = Manifest::load(KeyRepository{&repo, Location::from_path(path)}, {});
    CacheOptions options;
    options.lock_wait = 5.0;
    options.cache_mode = "d";
    // As it is: a cache behind the repository must show as such.
    options.sync = false;
    auto cache = Cache::open(repo, *key, manifest, options);
    auto* local = dynamic_cast<LocalCache*>(cache.get());
    if (local && local->config().manifest_id == manifest.id_str()) {
      counts.emplace();
      for (const auto& e : local->chunks().iteritems()) (*counts)[std::string(e.key)] = e.value.refcount;
    }
  } catch (...) {
    repo.leave(std::current_exception());
    throw;
  }
  repo.leave(nullptr);
  return counts;
}

std::set<std::string> paths_of(const std::vector<Item>& items) {
  std::set<std::string> p;
  for (const auto& i : items) p.insert(i.path());
  return p;
}

const Item* find_item(const std::vector<Item>& items, const std::string& path) {
  for (const auto& i : items)
    if (i.path() == path) return &i;
  return nullptr;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ULL * (seed + 1);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

void set_old_times(const std::string& path) {
  // Files whose time is not older than the newest file of a run are not
  // trusted by the files cache in the next run; old files are.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// ---------------------------------------------------------------------------
// The command, end to end

// One "--list" line: status letter and path.
using Listed = std::vector<std::pair<std::string, std::string>>;

Listed listed(const std::string& err) {
  Listed out;
  for (const auto& line : test::lines_of(err)) {
    if (line.size() >= 3 && line[1] == ' ' && std::string("AMUCEdbchsfi-x").find(line[0]) != std::string::npos)
      out.emplace_back(line.substr(0, 1), line.substr(2));
  }
  return out;
}

std::map<std::string, std::string> by_path(const Listed& l) {
  std::map<std::string, std::string> m;
  for (const auto& [s, p] : l) m[p] += s;
  return m;
}

const std::string CACHE_TAG = "Signature: 8a477f597d28d172789f06886806bc55";

class CreateTest : public test::CliFixture {
 protected:
  void init() {
    RunResult r = vorn({"init", "-e", "none", repo()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
};

TEST_F(CreateTest, DryRunListsWhatWouldBeStoredAndOpensNoRepository) {
  write_file(fs::path(src()) / "a.txt", "a");
  write_file(fs::path(src()) / "sub/b.o", "b");
  write_file(fs::path(src()) / "sub/c.txt", "c");
  write_file(fs::path(src()) / "cache/CACHEDIR.TAG", CACHE_TAG + "\n");
  write_file(fs::path(src()) / "cache/junk", "j");
  write_file(fs::path(src()) / "tagged/.nobackup", "");
  write_file(fs::path(src()) / "tagged/inside", "i");
  ::symlink("a.txt", (fs::path(src()) / "link").c_str());
  ASSERT_EQ(::mkfifo((fs::path(src()) / "fifo").c_str(), 0600), 0);

  // The repository does not exist and must not be created.
  RunResult r = vorn({"create", "--dry-run", "--list", "--stats", "-e", "*.o", "--exclude-caches",
                      "--exclude-if-present", ".nobackup", repo() + "::a", "src"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(repo()));
  EXPECT_NE(r.err.find("Ignoring --stats. It is not supported when using --dry-run."), std::string::npos);
  const auto m = by_path(listed(r.err));
  const std::map<std::string, std::string> expected = {
      {"src", "-"},       {"src/a.txt", "-"}, {"src/sub", "-"},    {"src/sub/b.o", "x"}, {"src/sub/c.txt", "-"},
      {"src/cache", "x"}, {"src/link", "-"},  {"src/fifo", "-"},   {"src/tagged", "x"},
  };
  EXPECT_EQ(m, expected) << r.err;
  // A directory's line comes after the lines of its entries.
  const Listed l = listed(r.err);
  EXPECT_EQ(l.back(), (std::pair<std::string, std::string>{"-", "src"}));

  // With --keep-exclude-tags the tagged directories' tags are listed (and
  // would be stored), their other contents not.
  RunResult k = vorn({"create", "-n", "--list", "--exclude-caches", "--exclude-if-present", ".nobackup",
                      "--keep-exclude-tags", repo() + "::a", "src"});
  ASSERT_EQ(k.exit_code, 0) << k.err;
  const auto mk = by_path(listed(k.err));
  EXPECT_EQ(mk.at("src/cache/CACHEDIR.TAG"), "-");
  EXPECT_EQ(mk.at("src/cache"), "x");
  EXPECT_EQ(mk.at("src/tagged/.nobackup"), "-");
  EXPECT_EQ(mk.count("src/cache/junk"), 0u);
  EXPECT_EQ(mk.count("src/tagged/inside"), 0u);

  // Root lines and exclusions from pattern files and options; the roots
  // come from the patterns alone.
  write_file(dir_ / "patterns", "# roots and rules\nR src\n- **/*.o\n+ src/cache/junk\n- src/cache\n");
  write_file(dir_ / "excludes", "\n*.txt\n");
  RunResult pat = vorn({"create", "-n", "--list", "--patterns-from", "patterns", "--exclude-from", "excludes",
                        repo() + "::a"});
  ASSERT_EQ(pat.exit_code, 0) << pat.err;
  const auto mp = by_path(listed(pat.err));
  EXPECT_EQ(mp.at("src/sub/b.o"), "x");
  EXPECT_EQ(mp.at("src/a.txt"), "x");
  EXPECT_EQ(mp.at("src/cache/junk"), "-");  // included below an excluded directory
  EXPECT_EQ(mp.at("src/cache"), "x");
  EXPECT_EQ(mp.at("src/sub"), "-");

  // --filter shows only the letters asked for.
  RunResult f = vorn({"create", "-n", "--list", "--filter=x", "-e", "*.o", repo() + "::a", "src"});
  ASSERT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(listed(f.err), (Listed{{"x", "src/sub/b.o"}}));
}

TEST_F(CreateTest, DryRunStripPrefixesAndRepeatedRoots) {
  write_file(fs::path(src()) / "data/f", "f");
  write_file(fs::path(src()) / "g", "g");
  const std::string s = src();
  // /srv/./data: everything below src is stored without the prefix; the
  // root written as /srv/./ is itself not stored.
  RunResult r = vorn({"create", "-n", "--list", repo() + "::a", s + "/./"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto m = by_path(listed(r.err));
  EXPECT_EQ(m.at(s), "x");
  EXPECT_EQ(m.at(s + "/data"), "-");
  EXPECT_EQ(m.at(s + "/data/f"), "-");
  EXPECT_EQ(m.at(s + "/g"), "-");

  // A root given twice, and a root inside an earlier one, are walked once.
  RunResult twice = vorn({"create", "-n", "--list", repo() + "::a", "src", "src", "src/data", "./src", "src/data/f"});
  ASSERT_EQ(twice.exit_code, 0) << twice.err;
  std::map<std::string, int> seen;
  for (const auto& [status, path] : listed(twice.err)) seen[path]++;
  EXPECT_EQ(seen, (std::map<std::string, int>{{"src", 1}, {"src/data", 1}, {"src/data/f", 1}, {"src/g", 1}}));

  // A root that does not exist: a warning, no line, the others go on.
  RunResult missing = vorn({"create", "-n", "--list", repo() + "::a", "nothere", "src/g"});
  EXPECT_EQ(missing.exit_code, 107) << missing.err;
  EXPECT_NE(missing.err.find("nothere: stat: "), std::string::npos) << missing.err;
  EXPECT_EQ(listed(missing.err), (Listed{{"-", "src/g"}}));
}

TEST_F(CreateTest, DryRunOfTheInputModes) {
  write_file(fs::path(src()) / "one", "1");
  write_file(fs::path(src()) / "sub/two", "2");
  // Paths from standard input: each object alone, no recursion, no
  // patterns; empty entries are skipped.
  const std::string list = std::string("src/one\0src/sub\0\0src/./sub/two\0", 30);
  RunResult r = vorn({"create", "-n", "--list", "--paths-from-stdin", "--paths-delimiter", "\\0", "-e", "src/one",
                      repo() + "::a"},
                     {}, list);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(listed(r.err), (Listed{{"-", "src/one"}, {"-", "src/sub"}, {"-", "src/sub/two"}}));

  // Paths from a command, delimiter newline.
  RunResult c = vorn({"create", "-n", "--list", "--paths-from-command", repo() + "::a", "--", "sh", "-c",
                      "echo src/one; echo src/sub/two"});
  ASSERT_EQ(c.exit_code, 0) << c.err;
  EXPECT_EQ(listed(c.err), (Listed{{"-", "src/one"}, {"-", "src/sub/two"}}));
  // A failing paths command fails the run, also in a dry run.
  RunResult bad = vorn({"create", "-n", "--paths-from-command", repo() + "::a", "--", "sh", "-c", "exit 3"});
  EXPECT_EQ(bad.exit_code, 4) << bad.err;
  EXPECT_NE(bad.err.find("Command 'sh' exited with status 3"), std::string::npos) << bad.err;

  // Content from a command is not run in a dry run.
  const std::string marker = dir_ / "ran";
  RunResult content = vorn({"create", "-n", "--list", "--content-from-command", "--stdin-name", "dump.sql",
                            repo() + "::a", "--", "touch", marker});
  ASSERT_EQ(content.exit_code, 0) << content.err;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(listed(content.err), (Listed{{"-", "dump.sql"}}));

  // Standard input as a root.
  RunResult dash = vorn({"create", "-n", "--list", repo() + "::a", "-"}, {}, "data");
  ASSERT_EQ(dash.exit_code, 0) << dash.err;
  EXPECT_EQ(listed(dash.err), (Listed{{"-", "stdin"}}));
}

TEST_F(CreateTest, CommandLineRules) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  const std::string a = repo() + "::a";
  const std::vector<Case> cases = {
      {{"create", a}, 2, "Need at least one PATH argument."},
      {{"create", "--paths-from-stdin", a, "x"}, 2, "Must not pass PATH with ``--paths-from-stdin``."},
      {{"create", "--content-from-command", a}, 2, "No command given."},
      {{"create", "--paths-from-command", a}, 2, "No command given."},
      {{"create", "--filter", "AM", "--filter", "E", a, "x"}, 2, "There can be only one."},
      {{"create", "--files-cache", "ctime,foo", a, "x"}, 2, "cache mode must be a comma-separated list of"},
      {{"create", "--files-cache", "ctime,mtime", a, "x"}, 2, "cache mode short must be one of: cis,ims,cs,ms,cr,mr,d,s"},
      {{"create", "--chunker-params", "buzhash,10,24,16,4095", a, "x"}, 2, "max. chunk size exponent"},
      {{"create", "--chunker-params", "default", "--chunker-params", "default", a, "x"}, 2, "There can be only one."},
      {{"create", "--chunker-params", "fixed,20971479", a, "x"}, 2, "the largest chunk one object can hold"},
      {{"create", "--stdin-mode", "99", a, "-"}, 2, "--stdin-mode"},
      {{"create", "--paths-delimiter", "", "--paths-from-stdin", a}, 2, "the paths delimiter must not be empty"},
      {{"create", repo(), "x"}, 2, "No archive specified"},
      {{"create", "--bypass-lock", a, "x"}, 2, "Not allowed to bypass locking mechanism for chosen command"},
      {{"create", "-e", "zz:foo", a, "x"}, 2, "Unknown pattern style: zz"},
      {{"create", "--pattern", "?foo", a, "x"}, 4, "A pattern/command must start with any of"},
      {{"create", a, ""}, 2, "Empty strings are not accepted as paths."},
      {{"create", "--comment", "{nope}", a, "x"}, 6, "Invalid placeholder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.at(1));
    RunResult r = vorn(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(repo()));
  }
  // Deprecated spellings still work, with a notice.
  write_file(fs::path(src()) / "f", "f");
  RunResult old = vorn({"create", "-n", "--numeric-owner", "--nobsdflags", "--noatime", a, "src"});
  EXPECT_EQ(old.exit_code, 0) << old.err;
  EXPECT_NE(old.err.find("Use --numeric-ids instead."), std::string::npos);
  EXPECT_NE(old.err.find("Use --noflags instead."), std::string::npos);
}


TEST_F(CreateTest, StoresEveryKindOfObjectAndReportsItsStatus) {
  init();
  const fs::path s = src();
  write_file(s / "a.txt", "alpha");
  write_file(s / "sub/b.bin", random_bytes(300000, 1));
  write_file(s / "empty", "");
  ::symlink("a.txt", (s / "link").c_str());
  ASSERT_EQ(::mkfifo((s / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::link((s / "a.txt").c_str(), (s / "hard").c_str()), 0);
  ASSERT_EQ(std::system(("setfattr -n user.vorn -v value " + (s / "sub/b.bin").string()).c_str()), 0);
  // A socket cannot be stored: no item, no letter.
  {
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sp = (s / "sock").string();
    ASSERT_LT(sp.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sp.c_str(), sp.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(sock);
  }
  const bool have_dev = ::mknod((s / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  for (const char* f : {"a.txt", "sub/b.bin", "empty"}) set_old_times((s / f).string());
  // The files cache does not trust entries whose ctime is not older than
  // the newest file of the run (ctime ticks coarsely): give the run a
  // newer file.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  write_file(s / "newest", "n");

  RunResult r = vorn({"create", "--list", "--chunker-params", "10,16,12,4095", repo() + "::one", "src"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto first = by_path(listed(r.err));
  // One of the two names of the hard-linked file is stored with its data
  // ("A"), the other refers to it ("h"), whichever the walk meets first.
  std::string hard_statuses = first.at("src/a.txt") + first.at("src/hard");
  std::sort(hard_statuses.begin(), hard_statuses.end());
  EXPECT_EQ(hard_statuses, "Ah");
  EXPECT_EQ(first.at("src/sub/b.bin"), "A");
  EXPECT_EQ(first.at("src/empty"), "A");
  EXPECT_EQ(first.at("src/link"), "s");
  EXPECT_EQ(first.at("src/fifo"), "f");
  EXPECT_EQ(first.at("src/sub"), "d");
  EXPECT_EQ(first.at("src"), "d");
  EXPECT_EQ(first.count("src/sock"), 0u);
  if (have_dev) {
    EXPECT_EQ(first.at("src/null"), "c");
  }

  RepoView view = read_repository(repo());
  EXPECT_EQ(view.archives, std::vector<std::string>{"one"});
  const auto& items = view.items.at("one");
  std::set<std::string> expected_paths = {"src",       "src/a.txt", "src/hard", "src/sub",   "src/sub/b.bin",
                                           "src/empty", "src/link",  "src/fifo", "src/newest"};
  if (have_dev) {
    expected_paths.insert("src/null");
    EXPECT_EQ(find_item(items, "src/null")->rdev(), static_cast<std::int64_t>(makedev(1, 3)));
  }
  EXPECT_EQ(paths_of(items), expected_paths);
  EXPECT_EQ(view.contents.at("one").at("src/sub/b.bin"), random_bytes(300000, 1));
  EXPECT_EQ(view.contents.at("one").at("src/empty"), "");
  EXPECT_EQ(find_item(items, "src/link")->source(), "a.txt");
  EXPECT_EQ(find_item(items, "src/sub/b.bin")->xattrs().at("user.vorn"), "value");
  EXPECT_TRUE(S_ISFIFO(find_item(items, "src/fifo")->mode()));
  // Several chunks were cut and stored.
  EXPECT_GT(find_item(items, "src/sub/b.bin")->chunks().size(), 3u);

  // The second run reads nothing it knows; a changed file is "M"; the
  // filter shows only the letters asked for (no directories).
  write_file(s / "a.txt", "alpha, changed");
  set_old_times((s / "a.txt").string());
  RunResult again =
      vorn({"create", "--list", "--filter=AME", "--chunker-params", "10,16,12,4095", repo() + "::two", "src"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  const Listed second = listed(again.err);
  for (const auto& [status, path] : second) EXPECT_NE(std::string("AME").find(status), std::string::npos) << path;
  const auto m2 = by_path(second);
  EXPECT_EQ(m2.count("src/sub/b.bin"), 0u);  // "U", filtered out
  EXPECT_EQ(m2.count("src"), 0u);
  EXPECT_TRUE(m2.count("src/a.txt") || m2.count("src/hard"));
  RunResult third = vorn({"create", "--list", "--chunker-params", "10,16,12,4095", repo() + "::three", "src"});
  ASSERT_EQ(third.exit_code, 0) << third.err;
  const auto m3 = by_path(listed(third.err));
  EXPECT_EQ(m3.at("src/sub/b.bin"), "U");
  EXPECT_EQ(m3.at("src/empty"), "U");

  view = read_repository(repo());
  EXPECT_EQ(view.archives.size(), 3u);
  EXPECT_EQ(view.contents.at("three").at("src/sub/b.bin"), random_bytes(300000, 1));
  const std::string changed = view.contents.at("three").count("src/a.txt") ? view.contents.at("three").at("src/a.txt")
                                                                            : view.contents.at("three").at("src/hard");
  EXPECT_EQ(changed, "alpha, changed");
  // The cache counts exactly the references the archives hold.
  EXPECT_EQ(cache_refcounts(repo(), home()), view.refcounts);
}

// A file the files cache knows is stored from its remembered chunk list and
// status, never read: the records must be byte for byte those of the run
// that read it, for every kind of object and metadata (else unchanged
// archives would stop deduplicating against each other, and the item
// stream would differ by the path a file took).
TEST_F(CreateTest, RunsFromTheFilesCacheStoreTheSameItemStreamAsReadingRuns) {
  init();
  const fs::path s = src();
  write_file(s / "a.txt", "alpha");
  write_file(s / "sub/b.bin", random_bytes(300000, 7));
  write_file(s / "sub/deep/c", "c");
  write_file(s / "empty", "");
  ::symlink("a.txt", (s / "link").c_str());
  ASSERT_EQ(::mkfifo((s / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::link((s / "a.txt").c_str(), (s / "hard").c_str()), 0);
  ASSERT_EQ(::chmod((s / "sub/deep/c").c_str(), 04751), 0);
  ASSERT_EQ(std::system(("setfattr -n user.vorn -v value " + (s / "sub/b.bin").string()).c_str()), 0);
  ASSERT_EQ(std::system(("setfattr -n user.none " + (s / "empty").string()).c_str()), 0);
  // ACLs where the tools and the file system have them.
  (void)std::system(("setfacl -m u:nobody:r " + (s / "a.txt").string() + " 2>/dev/null").c_str());
  (void)std::system(("setfacl -d -m u:nobody:rx " + (s / "sub").string() + " 2>/dev/null").c_str());
  (void)::mknod((s / "null").c_str(), S_IFCHR | 0600, makedev(1, 3));
  for (const char* f : {"a.txt", "sub/b.bin", "sub/deep/c", "empty"}) set_old_times((s / f).string());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  write_file(s / "newest", "n");

  const auto item_stream = [&](const std::string& archive) {
    const fs::path out = dir_ / ("items-" + archive);
    fs::create_directories(out);
    const RunResult r = vorn({"debug", "dump-archive-items", repo() + "::" + archive}, {}, {}, out.string());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string bytes;
    for (const std::string& name : test::names_in(out.string())) bytes += test::read_file(out / name);
    return bytes;
  };
  struct Run {
    const char* archive;
    std::vector<std::string> options;
    const char* status_of_b;  // how the multi-chunk file was taken
  };
  const std::vector<Run> runs = {
      {"read", {}, "A"},
      {"cached", {}, "U"},
      {"cached-again", {}, "U"},
      {"rechunked", {"--files-cache=rechunk,ctime"}, "A"},
      {"cached-by-mtime", {"--files-cache=mtime,size"}, "M"},
      {"cached-by-mtime-again", {"--files-cache=mtime,size"}, "U"},
  };
  std::string first;
  for (const Run& run : runs) {
    std::vector<std::string> args = {"create", "--list", "--chunker-params", "10,16,12,4095"};
    args.insert(args.end(), run.options.begin(), run.options.end());
    args.push_back(repo() + "::" + run.archive);
    args.push_back("src");
    const RunResult r = vorn(args);
    ASSERT_EQ(r.exit_code, 0) << run.archive << ": " << r.err;
    EXPECT_EQ(by_path(listed(r.err)).at("src/sub/b.bin"), run.status_of_b) << run.archive;
    const std::string stream = item_stream(run.archive);
    ASSERT_FALSE(stream.empty()) << run.archive;
    if (first.empty()) first = stream;
    else EXPECT_TRUE(stream == first) << run.archive << " differs from the first run's item stream";
  }
}

// Objects as large as they get: the heaviest obfuscation pads every chunk
// to the largest payload, and the largest fixed blocks of random data grow
// under compression. Every such object must still be stored, under the
// encrypted envelope (41 bytes) and the plain ones (1 byte) alike, and come
// back intact.
TEST_F(CreateTest, LargestObjectsAreStoredUnderEveryEnvelope) {
  const std::string big = random_bytes(20900000, 3);
  write_file(fs::path(src()) / "big/random.bin", big);
  // Padded by a factor of at least 1000 (obfuscation level 6) or 100 (level 5), a
  // 300000-byte chunk always reaches the largest payload.
  const std::string medium = random_bytes(300000, 4);
  write_file(fs::path(src()) / "medium/random.bin", medium);
  struct Case {
    const char* encryption;
    std::vector<std::string> options;
    const char* root;  // below src
    const std::string& content;
  };
  const std::vector<Case> cases = {
      {"repokey", {"-C", "obfuscate,6,none"}, "medium", medium},
      {"none", {"-C", "obfuscate,6,none"}, "medium", medium},
      {"authenticated-blake2", {"-C", "obfuscate,5,lz4"}, "medium", medium},
      {"repokey-blake2", {"--chunker-params", "fixed,20900000"}, "big", big},
      {"none", {"--chunker-params", "fixed,20971430", "-C", "zstd,1"}, "big", big},
  };
  const test::EnvVars env = {{"VORN_PASSPHRASE", "secret"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.encryption) + " " + c.options.at(1));
    const std::string r = repo("repo" + std::to_string(i));
    ASSERT_EQ(vorn({"init", "-e", c.encryption, r}, env).exit_code, 0);
    std::vector<std::string> args = {"create"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {r + "::a", "src/" + std::string(c.root)});
    RunResult created = vorn(args, env);
    ASSERT_EQ(created.exit_code, 0) << created.err;
    RunResult checked = vorn({"check", "--verify-data", r}, env);
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    const fs::path out = dir_ / ("out" + std::to_string(i));
    fs::create_directories(out);
    RunResult extracted = vorn({"extract", r + "::a"}, env, {}, out.string());
    ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
    const fs::path file = out / "src" / c.root / "random.bin";
    EXPECT_TRUE(test::read_file(file) == c.content) << file;
    fs::remove_all(r);
  }
}

TEST_F(CreateTest, StripPrefixesTagsAndRepeatedRootsShapeTheArchive) {
  init();
  const fs::path s = src();
  write_file(s / "data/f", "f");
  write_file(s / "g", "g");
  write_file(s / "cache/CACHEDIR.TAG", CACHE_TAG + "\n");
  write_file(s / "cache/junk", "junk");
  write_file(s / "notcache/CACHEDIR.TAG", CACHE_TAG.substr(0, 40));
  const std::string base = s.string();

  RunResult r = vorn({"create", "--list", repo() + "::prefix", base + "/./data", base + "/./g"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  RunResult whole = vorn({"create", "--list", "--exclude-caches", repo() + "::whole", base + "/./"});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_EQ(by_path(listed(whole.err)).at(base), "x");
  EXPECT_EQ(by_path(listed(whole.err)).at(base + "/cache"), "x");
  RunResult keep = vorn({"create", "--exclude-caches", "--keep-exclude-tags", repo() + "::keep", "src"});
  ASSERT_EQ(keep.exit_code, 0) << keep.err;
  RunResult twice = vorn({"create", repo() + "::twice", "src", "src/data", "src", "src/g"});
  ASSERT_EQ(twice.exit_code, 0) << twice.err;

  const RepoView view = read_repository(repo());
  EXPECT_EQ(paths_of(view.items.at("prefix")), (std::set<std::string>{"data", "data/f", "g"}));
  EXPECT_EQ(paths_of(view.items.at("whole")),
            (std::set<std::string>{"data", "data/f", "g", "notcache", "notcache/CACHEDIR.TAG"}));
  EXPECT_EQ(paths_of(view.items.at("keep")),
            (std::set<std::string>{"src", "src/data", "src/data/f", "src/g", "src/cache", "src/cache/CACHEDIR.TAG",
                                   "src/notcache", "src/notcache/CACHEDIR.TAG"}));
  const auto& items = view.items.at("twice");
  EXPECT_EQ(items.size(), paths_of(items).size()) << "an item was stored twice";
  EXPECT_EQ(paths_of(items).size(), 9u);
}

TEST_F(CreateTest, TheRepositoryAndTheCacheAreNeverStored) {
  init();
  write_file(fs::path(src()) / "f", "f");
  // Everything below the test directory: the source, the repository and
  // the client's home with its cache.
  RunResult r = vorn({"create", "--list", repo() + "::a", "."});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const RepoView view = read_repository(repo());
  const std::set<std::string> paths = paths_of(view.items.at("a"));
  EXPECT_TRUE(paths.count("src/f"));
  for (const auto& p : paths) {
    EXPECT_NE(p.rfind("repo", 0), 0u) << p;
    EXPECT_NE(p.rfind("home/.cache/vorn", 0), 0u) << p;
  }
}

TEST_F(CreateTest, OneFileSystemStoresMountPointsEmpty) {
  init();
  const fs::path s = src();
  write_file(s / "f", "f");
  fs::create_directories(s / "mnt");
  if (std::system(("mount -t tmpfs vorn-test " + (s / "mnt").string() + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a file system here";
  write_file(s / "mnt/inner", "i");
  RunResult r = vorn({"create", "-x", repo() + "::x", "src"});
  RunResult all = vorn({"create", repo() + "::all", "src"});
  std::system(("umount " + (s / "mnt").string()).c_str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(all.exit_code, 0) << all.err;
  const RepoView view = read_repository(repo());
  EXPECT_EQ(paths_of(view.items.at("x")), (std::set<std::string>{"src", "src/f", "src/mnt"}));
  EXPECT_EQ(paths_of(view.items.at("all")), (std::set<std::string>{"src", "src/f", "src/mnt", "src/mnt/inner"}));
}

TEST_F(CreateTest, ExcludeNodumpSkipsFlaggedObjects) {
  init();
  write_file(fs::path(src()) / "keep", "k");
  write_file(fs::path(src()) / "skip", "s");
  if (std::system(("chattr +d " + src() + "/skip 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "the file system has no NODUMP flag";
  RunResult r = vorn({"create", "--list", "--exclude-nodump", repo() + "::a", "src"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(by_path(listed(r.err)).at("src/skip"), "x");
  EXPECT_EQ(paths_of(read_repository(repo()).items.at("a")), (std::set<std::string>{"src", "src/keep"}));
}

TEST_F(CreateTest, HardLinksOfARootFileAreStoredAsLinksToIt) {
  init();
  const fs::path s = src();
  write_file(s / "m", "master content");
  write_file(s / "d/other", "other");
  ASSERT_EQ(::link((s / "m").c_str(), (s / "d/s").c_str()), 0);
  ASSERT_EQ(::link((s / "m").c_str(), (s / "d/t").c_str()), 0);
  // The root file first, then a directory holding its other links; then
  // the other way round; then the same root by several spellings, and a
  // root file that is also met inside an earlier directory root.
  RunResult first = vorn({"create", "--list", repo() + "::file-first", "m", "d"}, {}, {}, s.string());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  RunResult dir_first = vorn({"create", "--list", repo() + "::dir-first", "d", "m"}, {}, {}, s.string());
  ASSERT_EQ(dir_first.exit_code, 0) << dir_first.err;
  RunResult repeated = vorn({"create", "--list", repo() + "::repeated", "m", "./m", "m", "d/s", "d"}, {}, {}, s.string());
  ASSERT_EQ(repeated.exit_code, 0) << repeated.err;

  EXPECT_EQ(by_path(listed(first.err)),
            (std::map<std::string, std::string>{{"m", "A"}, {"d/other", "A"}, {"d/s", "h"}, {"d/t", "h"}, {"d", "d"}}));
  EXPECT_EQ(by_path(listed(dir_first.err)).at("m"), "h");
  EXPECT_EQ(by_path(listed(repeated.err)).at("d/t"), "h");

  const RepoView view = read_repository(repo());
  const auto& items = view.items.at("file-first");
  EXPECT_EQ(paths_of(items), (std::set<std::string>{"m", "d", "d/other", "d/s", "d/t"}));
  for (const char* slave : {"d/s", "d/t"}) {
    const Item* item = find_item(items, slave);
    ASSERT_NE(item, nullptr) << slave;
    EXPECT_EQ(item->get_source(""), "m") << slave;
  }
  EXPECT_EQ(find_item(view.items.at("dir-first"), "m")->get_source(""), "d/s");
  const auto& rep = view.items.at("repeated");
  EXPECT_EQ(rep.size(), paths_of(rep).size()) << "an item was stored twice";
  EXPECT_EQ(paths_of(rep), (std::set<std::string>{"m", "d", "d/other", "d/s", "d/t"}));

  // Extracted, the links share the root file's inode again; extracted
  // alone, a link gets the content of its unselected master.
  fs::create_directories(dir_ / "out");
  RunResult x = vorn({"extract", repo() + "::file-first"}, {}, {}, dir_ / "out");
  ASSERT_EQ(x.exit_code, 0) << x.err;
  EXPECT_TRUE(fs::equivalent(dir_ / "out/m", dir_ / "out/d/s"));
  EXPECT_TRUE(fs::equivalent(dir_ / "out/m", dir_ / "out/d/t"));
  EXPECT_EQ(test::read_file(dir_ / "out/d/t"), "master content");
  fs::create_directories(dir_ / "part");
  x = vorn({"extract", repo() + "::file-first", "d/t"}, {}, {}, dir_ / "part");
  ASSERT_EQ(x.exit_code, 0) << x.err;
  EXPECT_FALSE(fs::exists(dir_ / "part/m"));
  EXPECT_EQ(test::read_file(dir_ / "part/d/t"), "master content");
}

TEST_F(CreateTest, TheWalkLeavesAccessTimesAlone) {
  init();
  const fs::path s = src();
  write_file(s / "top/sub/deep/f", "data");
  write_file(s / "top/cache/CACHEDIR.TAG", CACHE_TAG + "\n");
  write_file(s / "top/g", "g");
  // Access times far older than the modification times: relatime (the
  // usual mount option) updates such a time at the next read. They are
  // looked at by name only, as listing a directory would update its time.
  const std::vector<fs::path> objects = {s, s / "top", s / "top/sub", s / "top/sub/deep", s / "top/sub/deep/f",
                                         s / "top/cache", s / "top/cache/CACHEDIR.TAG", s / "top/g"};
  const struct timespec old_atime = {981173106, 123456789};
  using Time = std::pair<std::int64_t, std::int64_t>;
  const Time old_time{981173106, 123456789};
  auto set_old_atimes = [&] {
    for (const auto& p : objects) {
      const struct timespec times[2] = {old_atime, {0, UTIME_OMIT}};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    }
  };
  auto atime_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return Time(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  };
  set_old_atimes();
  {
    // Does reading a directory update its access time here at all?
    ASSERT_EQ(test::sh("ls " + shell_quote((s / "top").string()) + " >/dev/null").first, 0);
    if (atime_of(s / "top") == old_time)
      GTEST_SKIP() << "the file system here does not update access times";
    set_old_atimes();
  }

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"create", "--exclude-caches", repo() + "::a", "src"},
           {"create", "--exclude-caches", "--keep-exclude-tags", repo() + "::b", "src"},
           {"create", "--exclude-if-present", "g", repo() + "::c", "src"}}) {
    SCOPED_TRACE(args.back());
    RunResult r = vorn(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const auto& p : objects)
      EXPECT_EQ(atime_of(p), old_time) << p;
  }
}

TEST_F(CreateTest, ContentFromCommandAndStandardInput) {
  init();
  RunResult r = vorn({"create", "--list", "--content-from-command", "--stdin-name", "dump.sql", "--stdin-mode",
                      "0600", repo() + "::cmd", "--", "sh", "-c", "printf 'line one\\nline two\\n'"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(listed(r.err), (Listed{{"i", "dump.sql"}}));
  RunResult in = vorn({"create", "--list", repo() + "::stdin", "-"}, {}, "from standard input");
  ASSERT_EQ(in.exit_code, 0) << in.err;
  EXPECT_EQ(listed(in.err), (Listed{{"i", "stdin"}}));

  // A failing command: CommandError, nothing saved.
  RunResult failed = vorn({"create", "--content-from-command", repo() + "::failed", "--", "sh", "-c", "echo x; exit 3"});
  EXPECT_EQ(failed.exit_code, 4) << failed.err;
  EXPECT_NE(failed.err.find("Command Error: Command 'sh' exited with status 3"), std::string::npos) << failed.err;
  RunResult missing = vorn({"create", "--content-from-command", repo() + "::missing", "--", "no-such-program-vorn"});
  EXPECT_EQ(missing.exit_code, 4) << missing.err;
  EXPECT_NE(missing.err.find("Failed to execute command: "), std::string::npos) << missing.err;
  RunResult legacy = vorn({"create", "--content-from-command", repo() + "::legacy", "--", "false"},
                          {{"VORN_EXIT_CODES", std::nullopt}});
  EXPECT_EQ(legacy.exit_code, 2) << legacy.err;
  // An unknown owner for stream input is an error of the command.
  RunResult nouser = vorn({"create", "--stdin-user", "no-such-user-vorn", repo() + "::nouser", "-"}, {}, "x");
  EXPECT_EQ(nouser.exit_code, 2) << nouser.err;
  EXPECT_NE(nouser.err.find("no such user: no-such-user-vorn"), std::string::npos) << nouser.err;

  const RepoView view = read_repository(repo());
  EXPECT_EQ(view.archives, (std::vector<std::string>{"cmd", "stdin"}));
  const Item* dump = find_item(view.items.at("cmd"), "dump.sql");
  ASSERT_NE(dump, nullptr);
  EXPECT_EQ(view.contents.at("cmd").at("dump.sql"), "line one\nline two\n");
  EXPECT_EQ(dump->mode() & 07777, 0600);
  EXPECT_TRUE(S_ISREG(dump->mode()));
  EXPECT_EQ(dump->user().value_or(""), "root");
  EXPECT_EQ(view.contents.at("stdin").at("stdin"), "from standard input");
}

TEST_F(CreateTest, PathsFromStdinStoresExactlyTheListedObjects) {
  init();
  const fs::path s = src();
  const std::string odd = "new\nline";
  write_file(s / odd, "odd");
  write_file(s / "dir/inner", "not listed");
  write_file(s / "plain", "plain");
  const std::string list = "src/" + odd + std::string(1, '\0') + "src/dir" + std::string(1, '\0') + "src/./plain" +
                           std::string(1, '\0') + "src/gone" + std::string(1, '\0');
  RunResult r = vorn({"create", "--list", "--paths-from-stdin", "--paths-delimiter", "\\0", repo() + "::a"}, {}, list);
  // The missing entry is a warning (file not found) and "E"; the run goes on.
  EXPECT_EQ(r.exit_code, 107) << r.err;
  const auto m = by_path(listed(r.err));
  EXPECT_EQ(m.at("src/gone"), "E");
  EXPECT_EQ(m.at("src/dir"), "d");
  const RepoView view = read_repository(repo());
  EXPECT_EQ(paths_of(view.items.at("a")), (std::set<std::string>{"src/" + odd, "src/dir", "plain"}));
  EXPECT_EQ(view.contents.at("a").at("src/" + odd), "odd");

  RunResult cmd = vorn({"create", "--paths-from-command", repo() + "::b", "--", "sh", "-c", "echo src/plain"});
  ASSERT_EQ(cmd.exit_code, 0) << cmd.err;
  RunResult bad = vorn({"create", "--paths-from-command", repo() + "::c", "--", "sh", "-c", "echo src/plain; exit 3"});
  EXPECT_EQ(bad.exit_code, 4) << bad.err;
  EXPECT_EQ(read_repository(repo()).archives, (std::vector<std::string>{"a", "b"}));
}

TEST_F(CreateTest, FifoIsMetadataUnlessReadSpecial) {
  init();
  const fs::path s = src();
  fs::create_directories(s);
  const std::string fifo = (s / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without --read-special nobody writes, and nothing waits for a writer.
  RunResult meta = vorn({"create", "--list", repo() + "::meta", "src"});
  ASSERT_EQ(meta.exit_code, 0) << meta.err;
  EXPECT_EQ(by_path(listed(meta.err)).at("src/pipe"), "f");

  // With it, the data a writer sends until it closes is the file.
  const std::string payload = random_bytes(200000, 7);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < payload.size()) {
      const ssize_t n = ::write(fd, payload.data() + done, payload.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  RunResult data = vorn({"create", "--list", "--read-special", repo() + "::data", "src/pipe"});
  writer.join();
  ASSERT_EQ(data.exit_code, 0) << data.err;
  EXPECT_EQ(by_path(listed(data.err)).at("src/pipe"), "A");
  // A symbolic link to a FIFO is read through; a dangling one stays a link.
  ::symlink("pipe", (s / "to-pipe").c_str());
  ::symlink("nowhere", (s / "dangling").c_str());
  std::thread writer2([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    (void)!::write(fd, "through the link", 16);
    ::close(fd);
  });
  RunResult via = vorn({"create", "--list", "--read-special", repo() + "::via", "src/to-pipe", "src/dangling"});
  writer2.join();
  ASSERT_EQ(via.exit_code, 0) << via.err;
  EXPECT_EQ(by_path(listed(via.err)).at("src/to-pipe"), "A");
  EXPECT_EQ(by_path(listed(via.err)).at("src/dangling"), "s");
  const RepoView view = read_repository(repo());
  EXPECT_TRUE(S_ISFIFO(find_item(view.items.at("meta"), "src/pipe")->mode()));
  EXPECT_FALSE(find_item(view.items.at("meta"), "src/pipe")->contains("chunks"));
  EXPECT_TRUE(S_ISREG(find_item(view.items.at("data"), "src/pipe")->mode()));
  EXPECT_EQ(view.contents.at("data").at("src/pipe"), payload);
  EXPECT_EQ(view.contents.at("via").at("src/to-pipe"), "through the link");
}

TEST_F(CreateTest, UnreadableObjectsAreWarningsAndTheRunGoesOn) {
  init();
  write_file(fs::path(src()) / "good", "good");
  // Reading this file fails with an I/O error (address 0 of the process is
  // not mapped); the root that does not exist fails when its status is
  // taken.
  RunResult r = vorn({"create", "--list", repo() + "::a", "/proc/self/mem", "missing", "src"},
                     {{"VORN_EXIT_CODES", std::nullopt}});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const auto m = by_path(listed(r.err));
  EXPECT_NE(m.at("/proc/self/mem").find('E'), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/proc/self/mem: read: [Errno 5]"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("missing: stat: [Errno 2]"), std::string::npos) << r.err;
  EXPECT_EQ(m.count("missing"), 0u);
  EXPECT_EQ(m.at("src/good"), "A");
  const RepoView view = read_repository(repo());
  EXPECT_EQ(paths_of(view.items.at("a")), (std::set<std::string>{"src", "src/good"}));
  // Modern codes: a read error (106) and a vanished root (107) give 1.
  RunResult modern = vorn({"create", repo() + "::b", "/proc/self/mem", "src"});
  EXPECT_EQ(modern.exit_code, 106) << modern.err;
}

TEST_F(CreateTest, NamesThatAreNotTextNewlinesAndDeepPathsSurvive) {
  init();
  const fs::path s = src();
  const std::string latin1 = "caf\xe9";
  const std::string nl = "two\nlines";
  write_file(s / latin1, "latin1");
  write_file(s / nl, "newline");
  // A path far longer than PATH_MAX, made relative to open directories.
  int fd = ::open(src().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string component(200, 'd');
  std::string deep = "src";
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(::mkdirat(fd, component.c_str(), 0700), 0);
    const int next = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
    deep += "/" + component;
  }
  const int f = ::openat(fd, "leaf", O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(f, 0);
  ASSERT_EQ(::write(f, "deep", 4), 4);
  // The files cache does not keep a file whose ctime equals the newest one
  // memorized in the run (it may change again within the same clock tick).
  // The second run below expects the latin1 file to be known, so the leaf
  // must be strictly newer, also on a system with coarse timestamps.
  struct stat latin1_st {};
  struct stat leaf_st {};
  ASSERT_EQ(::stat((s / latin1).c_str(), &latin1_st), 0);
  for (;;) {
    ASSERT_EQ(::fstat(f, &leaf_st), 0);
    if (std::pair(leaf_st.st_ctim.tv_sec, leaf_st.st_ctim.tv_nsec) >
        std::pair(latin1_st.st_ctim.tv_sec, latin1_st.st_ctim.tv_nsec))
      break;
    ::usleep(2000);
    ASSERT_EQ(::fchmod(f, 0600), 0);  // a new ctime
  }
  ::close(f);
  ::close(fd);
  deep += "/leaf";
  ASSERT_GT(deep.size(), 4096u);

  // ACLs included: a directory's default ACL is read through its open
  // descriptor, not by a path the system would refuse beyond PATH_MAX.
  RunResult r = vorn({"create", "--list", repo() + "::a", "src"});
  ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("A src/caf?"), std::string::npos) << "undecodable bytes are shown as '?'";
  const RepoView view = read_repository(repo());
  EXPECT_EQ(view.archives, std::vector<std::string>{"a"});
  const auto& contents = view.contents.at("a");
  EXPECT_EQ(contents.at("src/" + latin1), "latin1");
  EXPECT_EQ(contents.at("src/" + nl), "newline");
  EXPECT_EQ(contents.at(deep), "deep");

  // JSON status lines carry the path as text.
  RunResult json = vorn({"--log-json", "create", "--list", "--filter=U", repo() + "::b", "src/" + latin1});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  bool found = false;
  for (const auto& line : test::lines_of(json.err)) {
    if (line.find("file_status") == std::string::npos) continue;
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(line.rfind("{\"type\": \"file_status\", \"status\": ", 0), 0u) << line;
    EXPECT_EQ(j.at("status"), "U");
    EXPECT_EQ(j.at("path"), "src/caf?");
    found = true;
  }
  EXPECT_TRUE(found) << json.err;
}

TEST_F(CreateTest, ExistingArchiveNameFailsBeforeAnythingIsRead) {
  init();
  write_file(fs::path(src()) / "f", "f");
  ASSERT_EQ(vorn({"create", repo() + "::a", "src"}).exit_code, 0);
  const std::string marker = dir_ / "ran";
  RunResult r = vorn({"create", "--content-from-command", repo() + "::a", "--", "touch", marker});
  EXPECT_EQ(r.exit_code, 30) << r.err;
  EXPECT_NE(r.err.find("Archive a already exists"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(marker));
  // Placeholders and --timestamp: the archive name follows the given time.
  RunResult ts = vorn({"create", "--timestamp", "2021-03-04T05:06:07", "--comment", "on {hostname}",
                       repo() + "::at-{utcnow:%Y-%m-%d}", "src"});
  ASSERT_EQ(ts.exit_code, 0) << ts.err;
  const RepoView view = read_repository(repo());
  EXPECT_EQ(view.archives, (std::vector<std::string>{"a", "at-2021-03-04"}));
  const ArchiveItem& meta = view.metadata.at("at-2021-03-04");
  EXPECT_EQ(meta.time(), "2021-03-04T05:06:07.000000");
  EXPECT_EQ(meta.comment().rfind("on ", 0), 0u);
  EXPECT_EQ(meta.comment().find('{'), std::string::npos) << meta.comment();
  EXPECT_EQ(view.metadata.at("a").comment(), "");
}

// --no-cache-sync with an outdated (here: missing) cache backs up through
// the ad-hoc cache: nothing is synchronized, chunks that exist are not
// stored again, and the next normal run's synchronization gives the exact
// reference counts, with the stored sizes the ad-hoc run could not know.
TEST_F(CreateTest, NoCacheSyncUsesTheAdHocCacheWhenTheCacheIsOutdated) {
  init();
  write_file(fs::path(src()) / "f", std::string(100000, 'f'));
  write_file(fs::path(src()) / "g", "g");
  // With a cache in sync the option changes nothing.
  RunResult in_sync = vorn({"create", "--no-cache-sync", repo() + "::a", "src"}, {{"VORN_LOGGING_CONF", std::nullopt}});
  ASSERT_EQ(in_sync.exit_code, 0) << in_sync.err;
  EXPECT_EQ(in_sync.err.find("experimental"), std::string::npos) << in_sync.err;
  fs::remove_all(home() + "/.cache");
  const std::size_t objects_before = read_repository(repo()).refcounts.size();
  RunResult r = vorn({"create", "--no-cache-sync", "--debug", repo() + "::b", "src"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Note: --no-cache-sync is an experimental feature."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Cache: choosing ad-hoc cache"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Synchronizing chunks cache"), std::string::npos) << r.err;
  // Only the new archive's item stream and metadata were added.
  EXPECT_EQ(read_repository(repo()).refcounts.size(), objects_before + 2);
  EXPECT_EQ(read_repository(repo()).archives, (std::vector<std::string>{"a", "b"}));
  // The ad-hoc cache left nothing behind; the next run synchronizes.
  if (fs::exists(home() + "/.cache/vorn")) {
    for (const auto& e : fs::directory_iterator(home() + "/.cache/vorn")) {
      EXPECT_FALSE(e.is_directory()) << e.path();
    }
  }
  RunResult synced = vorn({"create", "--debug", repo() + "::c", "src"});
  ASSERT_EQ(synced.exit_code, 0) << synced.err;
  EXPECT_NE(synced.err.find("(due to --no-cache-sync)"), std::string::npos) << synced.err;
  const RepoView view = read_repository(repo());
  EXPECT_EQ(view.archives, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(cache_refcounts(repo(), home()), view.refcounts);
  RunResult check = vorn({"check", repo()});
  EXPECT_EQ(check.exit_code, 0) << check.err;
}

TEST_F(CreateTest, StatsAndJsonOutput) {
  init();
  write_file(fs::path(src()) / "f", random_bytes(10000, 3));
  RunResult stats = vorn({"create", "--stats", repo() + "::a", "src"});
  ASSERT_EQ(stats.exit_code, 0) << stats.err;
  const auto lines = test::lines_of(stats.err);
  const std::string dashes(78, '-');
  ASSERT_GE(lines.size(), 17u) << stats.err;
  EXPECT_EQ(lines[0], dashes);
  EXPECT_EQ(lines[1], "Repository: " + repo());
  EXPECT_EQ(lines[2], "Archive name: a");
  EXPECT_EQ(lines[9], dashes);
  EXPECT_EQ(lines[10], "                       Original size      Compressed size    Deduplicated size");
  EXPECT_EQ(lines[11].rfind("This archive:", 0), 0u);
  EXPECT_EQ(lines[12].rfind("All archives:", 0), 0u);
  EXPECT_EQ(lines.back(), dashes);
  EXPECT_TRUE(stats.out.empty());

  RunResult json = vorn({"create", "--json", repo() + "::b", "src"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const auto j = nlohmann::json::parse(json.out);
  for (const char* key : {"archive", "cache", "encryption", "repository"}) EXPECT_TRUE(j.contains(key)) << key;
  for (const char* key : {"command_line", "duration", "end", "id", "limits", "name", "start", "stats"})
    EXPECT_TRUE(j.at("archive").contains(key)) << key;
  EXPECT_EQ(j.at("archive").at("name"), "b");
  EXPECT_EQ(j.at("archive").at("stats").at("nfiles"), 1);
  // The file's data and the archive's item stream.
  EXPECT_GT(j.at("archive").at("stats").at("original_size").get<std::int64_t>(), 10000);
  EXPECT_EQ(j.at("encryption").at("mode"), "none");
  EXPECT_EQ(j.at("repository").at("location"), repo());
  EXPECT_TRUE(j.at("repository").contains("last_modified"));
  EXPECT_TRUE(j.at("cache").contains("path"));
  EXPECT_TRUE(j.at("cache").at("stats").contains("total_chunks"));
  // Sorted keys, indented by 4.
  EXPECT_EQ(json.out.rfind("{\n    \"archive\": {", 0), 0u) << json.out;
  EXPECT_EQ(json.err.find("This archive:"), std::string::npos);
}

// A command that writes `total` 64 KiB blocks slowly, touching `started`
// first.
std::vector<std::string> slow_producer(const std::string& started, int blocks) {
  return {"sh", "-c",
          "touch '" + started + "'; i=0; while [ $i -lt " + std::to_string(blocks) +
              " ]; do head -c 65536 /dev/urandom; sleep 0.05; i=$((i+1)); done"};
}

void wait_for_file(const std::string& path) {
  for (int i = 0; i < 600 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST_F(CreateTest, FirstSigintKeepsACheckpointSecondStopsAtOnce) {
  init();
  const std::string started = dir_ / "started";
  std::vector<std::string> args = {"create", "--chunker-params", "10,14,12,4095", "--content-from-command",
                                   repo() + "::slow", "--"};
  for (auto& a : slow_producer(started, 60)) args.push_back(a);
  auto env = base_env();
  env["VORN_EXIT_CODES"] = std::nullopt;
  {
    const std::string out = dir_ / "o1";
    fs::create_directories(out);
    BackgroundVorn run(args, env, dir_.path(), out);
    wait_for_file(started);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 2) << run.err();
    EXPECT_NE(run.err().find("Got Ctrl-C / SIGINT."), std::string::npos) << run.err();
  }
  RepoView view = read_repository(repo());
  EXPECT_EQ(view.archives, std::vector<std::string>{"slow.checkpoint"});
  // The checkpoint holds what was read before the signal, as a part file.
  const auto& items = view.items.at("slow.checkpoint");
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.front().path(), "stdin.vorn_part_1");
  EXPECT_EQ(cache_refcounts(repo(), home()), view.refcounts);

  fs::remove(started);
  {
    const std::string out = dir_ / "o2";
    fs::create_directories(out);
    args[4] = repo() + "::slow2";
    BackgroundVorn run(args, env, dir_.path(), out);
    wait_for_file(started);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 130) << run.err();
  }
  // The repository is still usable; the earlier checkpoint is intact.
  write_file(fs::path(src()) / "f", "f");
  RunResult after = vorn({"create", repo() + "::after", "src"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  view = read_repository(repo());
  EXPECT_NE(std::find(view.archives.begin(), view.archives.end(), "after"), view.archives.end());
  EXPECT_EQ(cache_refcounts(repo(), home()), view.refcounts);
}

TEST_F(CreateTest, KilledAtAnyMomentTheNextRunWorksAndNothingIsLost) {
  init();
  const fs::path data = dir_ / "data";
  const int files = 8;
  for (int i = 0; i < files; ++i) write_file(data / ("f" + std::to_string(i)), random_bytes(256 * 1024, i));
  const std::vector<std::string> common = {"create", "--chunker-params", "10,14,12,4095", "--checkpoint-interval",
                                           "1"};
  auto create_args = [&](const std::string& name) {
    std::vector<std::string> a = common;
    a.push_back(repo() + "::" + name);
    a.push_back("data");
    return a;
  };
  RunResult full = vorn(create_args("full"));
  ASSERT_EQ(full.exit_code, 0) << full.err;
  unsigned seed = 1000;
  auto change_some_files = [&](int k) {
    // New data for every run, so that kills meet chunks being stored.
    for (int i = 0; i < 2; ++i)
      write_file(data / ("f" + std::to_string((k * 2 + i) % files)), random_bytes(256 * 1024, ++seed));
  };
  // How long a run like the killed ones takes here.
  change_some_files(99);
  const auto t0 = std::chrono::steady_clock::now();
  RunResult warm = vorn(create_args("warm"));
  ASSERT_EQ(warm.exit_code, 0) << warm.err;
  const auto duration = std::chrono::steady_clock::now() - t0;

  std::set<std::string> completed = {"full", "warm"};
  for (int k = 0; k < 20; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    change_some_files(k);
    {
      const std::string out = dir_ / ("kill" + std::to_string(k));
      fs::create_directories(out);
      BackgroundVorn run(create_args("killed" + std::to_string(k)), base_env(), dir_.path(), out);
      std::this_thread::sleep_for(duration * (k + 1) / 21);
      run.signal(SIGKILL);
      run.wait();
    }
    // The next run works.
    const std::string name = "next" + std::to_string(k);
    RunResult next = vorn(create_args(name));
    ASSERT_EQ(next.exit_code, 0) << next.err;
    completed.insert(name);
    // Earlier archives are intact (every chunk present; the new ones read
    // back with their ids verified), and the cache's reference counts are
    // what the archives hold.
    std::set<std::string> fresh = {name};
    const RepoView view = read_repository(repo(), &fresh);
    for (const auto& a : completed)
      EXPECT_NE(std::find(view.archives.begin(), view.archives.end(), a), view.archives.end()) << a;
    EXPECT_EQ(view.contents.at(name).size(), static_cast<std::size_t>(files));
    EXPECT_EQ(cache_refcounts(repo(), home()), view.refcounts);
  }
  // At the end every chunk of every archive is read back, ids verified.
  const RepoView all = read_repository(repo());
  for (const auto& a : completed) EXPECT_EQ(all.contents.at(a).size(), static_cast<std::size_t>(files)) << a;
}

}  // namespace
}  // namespace vorn
