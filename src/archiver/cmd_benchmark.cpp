// vorn benchmark crud: throughput of creating, extracting, re-creating
// (unchanged files) and deleting archives of synthetic data. Every measured
// command runs in this process through the ordinary command-line frame, so
// a remote repository is measured the same way as a local one.
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archiver/commands.h"
#include "helpers/errors.h"
#include "helpers/parseformat/location.h"
#include "helpers/parseformat/sizes.h"
#include "helpers/strformat.h"
#include "platform/durable.h"

namespace vorn {

namespace {

// Runs a full create, update, extract and delete cycle for one synthetic data set after another
// and prints a throughput line for each step. do_benchmark_crud makes a scratch directory,
// make_files fills it, and measure times the steps by sending complete command lines through
// run_command. The sets share one directory name and the same three archive names, so each round
// has to clean up before the next can start. A command that ends with a non-zero exit code throws,
// which removes the scratch data and ends the whole benchmark.
struct TestSet {
  const char* name;
  std::size_t count;
  std::size_t size;
  bool random;
};

// The mere presence of the variable, even with an empty value, selects two sets of a single
// one-byte file. Otherwise each shape appears twice, once with zeros and once with random bytes,
// so the two results can be compared directly.
std::vector<TestSet> test_sets() {
  if (const char* v = std::getenv("_VORN_BENCHMARK_CRUD_TEST"); v != nullptr)
    return {{"Z-TEST", 1, 1, false}, {"R-TEST", 1, 1, true}};
  return {
      {"Z-BIG", 10, 100000000, false},   {"R-BIG", 10, 100000000, true},   {"Z-MEDIUM", 1000, 1000000, false},
      {"R-MEDIUM", 1000, 1000000, true}, {"Z-SMALL", 10000, 10000, false}, {"R-SMALL", 10000, 10000, true},
  };
}

// Writes `count` files "file_N" of `size` bytes below `dir`, each synced.
void make_files(const std::string& dir, const TestSet& set) {
  constexpr std::size_t BLOCK = std::size_t(1) << 20;
  // The buffer is never larger than one file, so a 10000-byte file needs only 10000 bytes. A file
  // of 100000000 bytes is written as 95 full blocks of 1048576 and a last one of 385280.
  std::string block(std::min(BLOCK, set.size), '\0');
  for (std::size_t i = 0; i < set.count; ++i) {
    platform::SyncFile file(dir + "/file_" + std::to_string(i));
    for (std::size_t left = set.size; left > 0;) {
      const std::size_t n = std::min(left, block.size());
      // Random data is drawn anew for every block, because a repeated block could be deduplicated
      // and would make the run look faster. For the all-zero sets the buffer keeps its initial
      // contents. The cast to int cannot overflow, as n is at most 1 MiB.
      if (set.random && RAND_bytes(reinterpret_cast<unsigned char*>(block.data()), static_cast<int>(n)) != 1)
        throw RTError("no random bytes for the benchmark data");
      file.write(std::string_view(block.data(), n));
      left -= n;
    }
    file.close();
  }
}

// Runs one vorn command in this process, as if given on the command line;
// anything but exit code 0 ends the benchmark.
void run_command(std::vector<std::string> argv) {
  // Copied first because argv is moved into parse_args below, while the error message still needs
  // the command name.
  const std::string shown = argv[0];
  init_ec_warnings();
  Archiver archiver;
  Args args = archiver.parse_args(std::move(argv));
  archiver.run(args);
  const int rc = get_reset_ec();
  if (rc != 0) throw RTError(pformat("benchmark: vorn %s ended with exit code %d", shown, rc));
}

// Wall time of fn in seconds. The steady clock does not jump when the system time is adjusted; an
// exception from fn passes through and no time is returned.
double timed(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Times {
  double create = 0, update = 0, read = 0, remove = 0;
};

// The order of the steps matters. Archive 1 has to exist until the extract and the final delete,
// and archive 2 prepares the files cache for the timed update that makes archive 3.
Times measure(const std::vector<std::string>& passed_on, const std::string& repo, const std::string& data) {
  auto command = [&](std::vector<std::string> words) {
    std::vector<std::string> argv{words[0]};
    // Sub-command words first, then the options passed on.
    std::size_t i = 1;
    // The passed-on options go straight after the command word, giving for example: create --rsh
    // CMD --compression none REPO::NAME DATA.
    argv.insert(argv.end(), passed_on.begin(), passed_on.end());
    for (; i < words.size(); ++i) argv.push_back(words[i]);
    return argv;
  };
  const std::string name = "vorn-benchmark-crud";
  Times t;
  t.create = timed([&] {
    run_command(command({"create", "--compression", "none", "--files-cache", "disabled", repo + "::" + name + "1",
                         data}));
  });
  // Not timed: the first create ran with the files cache disabled, so this one fills it. Without
  // it, the update below would be measured with a cache that does not know the files yet.
  run_command(command({"create", "--compression", "none", repo + "::" + name + "2", data}));
  run_command(command({"delete", repo + "::" + name + "2"}));
  t.update = timed([&] { run_command(command({"create", "--compression", "none", repo + "::" + name + "3", data})); });
  run_command(command({"delete", repo + "::" + name + "3"}));
  t.read = timed([&] { run_command(command({"extract", "--dry-run", repo + "::" + name + "1"})); });
  // Archives 2 and 3 are gone by now, so no other archive of this benchmark still refers to the
  // data when this delete is timed.
  t.remove = timed([&] { run_command(command({"delete", repo + "::" + name + "1"})); });
  return t;
}

void do_benchmark_crud(Archiver&, Args& args) {
  const Location location = args.get<Location>("location");
  const std::string repo = location.processed();
  // Checked before any test data is written, so a mistyped local path fails at once. For a remote
  // repository, the first create is what finds out.
  if (!location.is_remote() && !std::filesystem::is_directory(location.path()))
    throw RepositoryDoesNotExist(location.canonical_path());
  // run_command parses each command line from scratch, so connection options given to the
  // benchmark reach the inner commands only if they are repeated here.
  std::vector<std::string> passed_on;
  if (auto rsh = args.get_opt<std::string>("rsh")) passed_on.insert(passed_on.end(), {"--rsh", *rsh});
  if (auto remote_path = args.get_opt<std::string>("remote_path"))
    passed_on.insert(passed_on.end(), {"--remote-path", *remote_path});
  const std::string data = std::filesystem::absolute(args.get<std::string>("path")) / "vorn-test-data";
  for (const TestSet& set : test_sets()) {
    // A directory of that name that is already there is not ours to fill
    // and remove afterwards: refuse it, as a missing PATH, as a system error.
    if (::mkdir(data.c_str(), 0777) != 0) throw_errno(data);
    Times t;
    try {
      make_files(data, set);
      t = measure(passed_on, repo, data);
    } catch (...) {
      std::error_code ignored;
      // The overload with an error code does not throw on a failed removal, so the exception that
      // is rethrown stays the one that ended the run.
      std::filesystem::remove_all(data, ignored);
      throw;
    }
    // Here a failed removal does throw; a leftover directory would make the mkdir of the next set
    // fail anyway.
    std::filesystem::remove_all(data);
    // Megabytes are decimal: 1000 files of 1000000 bytes are 1000 MB, and a step of 50 s is then
    // shown as 20.00 MB/s.
    const double total_mb = static_cast<double>(set.count) * static_cast<double>(set.size) / 1000000.0;
    const std::string size_text = format_file_size(static_cast<double>(set.size));
    const char* kind = set.random ? "random" : "all-zero";
    // Printed in the order C, R, U, D, although the update is measured before the read.
    const std::pair<const char*, double> steps[] = {{"C", t.create}, {"R", t.read}, {"U", t.update}, {"D", t.remove}};
    for (const auto& [letter, seconds] : steps) {
      std::printf("%s-%-10s %9.2f MB/s (%d * %s %s files: %.2fs)\n", letter, set.name, total_mb / seconds,
                  static_cast<int>(set.count), size_text.c_str(), kind, seconds);
    }
    // Shows the results of a set before the next long one starts, even when stdout is a pipe or a
    // file.
    std::fflush(stdout);
  }
}

}  // namespace

CommandDef benchmark_command() {
  return CommandDef{
      "benchmark",
      "benchmark command",
      "benchmark command",
      "These commands do various benchmarks.",
      [](Archiver&, ArgumentParser& group, const CommonOptions& common) {
        // The handler is registered without with_repository: the benchmark does not open the
        // repository itself, but leaves that to each inner command.
        auto& p = add_subcommand(
            group, common, "crud", "benchmarks vorn CRUD (create, extract, update, delete).",
            "Benchmark Create, Read, Update, Delete for archives.",
            "This command benchmarks vorn CRUD (create, read, update, delete) operations.\n\n"
            "It creates input data below the given path, backs it up to the repository, restores it and "
            "deletes the archives it made again, and measures the time each step takes:\n\n"
            "- C: create (a first backup, files cache disabled, no compression)\n"
            "- R: read (extract --dry-run of that archive, no file is written)\n"
            "- U: update (a backup of the same, unchanged files, with the files cache)\n"
            "- D: delete (of the first archive)\n\n"
            "Each line shows the throughput in MB/s (the data size divided by the step's time), how much data "
            "of which kind was used and the step's time in seconds. The data sets are 10 files of 100 MB, "
            "1000 files of 1 MB and 10000 files of 10 kB, each of zeros (Z-...) and of random bytes "
            "(R-...); together they take a while and about 1 GB of space below PATH at a time.\n\n"
            "Measure on a quiet machine, with the repository, PATH and the cache on the devices you are "
            "interested in. The archives are named vorn-benchmark-crud1 to 3: do not use these names.\n\n"
            "::\n\n"
            "    $ vorn benchmark crud /path/to/repo /path/to/scratch\n"
            "    $ vorn benchmark crud ssh://user@host/path/to/repo /path/to/scratch",
            "do_benchmark_crud", do_benchmark_crud);
        p.positional("location", NArgs::One, "REPOSITORY", "repository to use for benchmark (must exist)",
                     [](const std::string& text) -> std::any { return location_validator(false)(text); });
        p.positional("path", NArgs::One, "PATH", "path where to create benchmark input data");
      },
      true};
}

}  // namespace vorn
