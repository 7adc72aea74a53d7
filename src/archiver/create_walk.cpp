#include "archiver/create_walk.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <stdexcept>

#include "archive/backup_io.h"
#include "archive/file_read_ahead.h"
#include "archiver/archiver.h"
#include "helpers/errors.h"
#include "helpers/fs.h"
#include "helpers/json.h"
#include "helpers/process.h"
#include "helpers/shellwords.h"
#include "helpers/text.h"
#include "logger.h"
#include "patterns.h"
#include "platform/flags.h"

namespace vorn {

namespace {

const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.archiver");
  return l;
}

// A descriptor closed when the scope ends.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The part of a root above its strip prefix is not stored: the prefix
// lies below the path.
bool above_strip_prefix(const std::string& path, const std::optional<std::string>& strip_prefix) {
  return strip_prefix && strip_prefix->rfind(path + "/", 0) == 0;
}

// Why a command cannot be started, as the operating system would say it,
// or nothing when it looks startable.
std::optional<std::string> command_start_problem(const std::string& program, const Environment& env) {
  auto check = [](const std::string& candidate) -> int {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EACCES;
    if (::access(candidate.c_str(), X_OK) != 0) return errno;
    return 0;
  };
  if (program.find('/') != std::string::npos) {
    if (int err = check(program)) return SystemError(err, program).os_message();
    return std::nullopt;
  }
  auto it = env.find("PATH");
  const std::string search = it != env.end() ? it->second : "/usr/local/bin:/usr/bin:/bin";
  int first_error = ENOENT;
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const int err = check(dir + "/" + program);
    if (err == 0) return std::nullopt;
    if (err != ENOENT && err != ENOTDIR && first_error == ENOENT) first_error = err;
    start = end + 1;
  }
  return SystemError(first_error, program).os_message();
}

// Starts the user's command (program and arguments, no shell) with its
// standard output connected to us, the environment prepared for system
// programs and SIGINT ignored in the child.
ChildProcess start_command(const std::vector<std::string>& command, std::string_view log_prefix) {
  Environment env = prepare_subprocess_env(true);
  if (auto problem = command_start_problem(command.at(0), env))
    throw CommandError("Failed to execute command: " + *problem);
  StartOptions options;
  options.stdout_spec = StdioSpec::pipe();
  options.env = std::move(env);
  options.ignore_sigint = true;
  std::optional<ChildProcess> proc;
  try {
    proc = popen_with_error_handling(shell_join(command), log_prefix, std::move(options));
  } catch (const SystemError& e) {
    throw CommandError("Failed to execute command: " + e.os_message());
  }
  if (!proc) throw CommandError("Failed to execute command: " + FormatArg(command.at(0)).repr());
  return std::move(*proc);
}

void check_command_status(ChildProcess& proc, const std::string& program) {
  const int rc = proc.wait();
  if (rc != 0) throw CommandError("Command " + FormatArg(program).repr() + " exited with status " + std::to_string(rc));
}

// Reads from a descriptor for iter_separated.
std::function<std::size_t(char*, std::size_t)> fd_reader(int fd, std::string what) {
  return [fd, what = std::move(what)](char* buffer, std::size_t size) -> std::size_t {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, buffer, size); });
    if (n < 0) throw Error("reading " + what + " failed: " + SystemError(errno).os_message());
    return static_cast<std::size_t>(n);
  };
}

// The identity of the directory holding the entry `path`: `parent_fd`'s
// when the entry is opened relative to it, else that of the path's
// directory part. Nothing when it cannot be taken.
std::optional<InodeKey> entry_parent(const std::string& path, int parent_fd) {
  struct stat st {};
  const int rc = parent_fd >= 0 ? ::fstat(parent_fd, &st) : ::stat(path_dirname(path).c_str(), &st);
  if (rc != 0) return std::nullopt;
  return InodeKey{st.st_ino, st.st_dev};
}

}  // namespace

void print_file_status(const Archiver& archiver, const std::optional<std::string>& status, std::string_view path) {
  if (!archiver.output_list || !status) return;
  if (archiver.output_filter && archiver.output_filter->find(*status) == std::string::npos) return;
  const std::string shown = remove_surrogates(safe_decode(path));
  if (archiver.log_json) {
    Json line = Json::object();
    line["type"] = "file_status";
    line["status"] = *status;
    line["path"] = shown;
    const std::string text = json_dumps_compact(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  } else {
    static const LoggerHandle list_logger = create_logger("vorn.output.list");
    list_logger.info("%1s %s", *status, shown);
  }
}

void iter_separated(const std::function<std::size_t(char*, std::size_t)>& read, std::string_view separator,
                    const std::function<void(std::string)>& yield, std::size_t piece,
                    std::optional<std::size_t> max_entry) {
  if (separator.empty()) throw std::invalid_argument("the separator must not be empty");
  if (piece == 0) throw std::invalid_argument("the read size must not be 0");
  std::string buffer;
  std::string chunk(piece, '\0');
  // Separators cannot start before this position of the buffer (earlier
  // positions were searched already).
  std::size_t scan_from = 0;
  for (;;) {
    const std::size_t n = read(chunk.data(), piece);
    if (n == 0) break;
    buffer.append(chunk.data(), n);
    std::size_t begin = 0;
    for (std::size_t pos; (pos = buffer.find(separator, scan_from)) != std::string::npos;) {
      yield(buffer.substr(begin, pos - begin));
      begin = pos + separator.size();
      scan_from = begin;
    }
    buffer.erase(0, begin);
    // A separator may begin in the last bytes and end in the next piece.
    scan_from = buffer.size() >= separator.size() ? buffer.size() - separator.size() + 1 : 0;
    if (max_entry && buffer.size() > *max_entry + separator.size())
      throw Error("an entry of the list is longer than " + std::to_string(*max_entry) + " bytes");
  }
  if (!buffer.empty()) {
    if (max_entry && buffer.size() > *max_entry)
      throw Error("an entry of the list is longer than " + std::to_string(*max_entry) + " bytes");
    yield(std::move(buffer));
  }
}

CreateWalk::CreateWalk(Archiver& archiver, PatternMatcher& matcher, WalkOptions options, WalkProcessors* processors)
    : archiver_(archiver), matcher_(matcher), options_(std::move(options)), processors_(processors) {
  if (options_.paths_delimiter.empty()) throw std::invalid_argument("the paths delimiter must not be empty");
}

CreateWalk::~CreateWalk() = default;

void CreateWalk::run() {
  for (const auto& dir : options_.skip_dirs) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) skip_inodes_.insert({st.st_ino, st.st_dev});
  }
  // Reading ahead pays only where every file is read anyway, and only
  // directories are walked ahead (not lists of paths); NODUMP flags could
  // exclude a file only the walk's own open can tell about.
  const bool walks_roots = !options_.content_from_command && !options_.paths_from_stdin && !options_.paths_from_command;
  if (processors_ && walks_roots && options_.read_ahead_threads > 0 && !options_.exclude_nodump &&
      processors_->reads_every_file()) {
    read_ahead_ = std::make_unique<FileReadAhead>(options_.read_ahead_threads, platform::current_fs());
    if (!read_ahead_->enabled()) read_ahead_.reset();
  }
  logger().debug("Processing files ...");
  if (options_.content_from_command) {
    content_from_command();
  } else if (options_.paths_from_stdin || options_.paths_from_command) {
    paths_from_list();
  } else {
    roots();
  }
}

void CreateWalk::content_from_command() {
  const std::string& path = options_.stdin_name;
  Status status;
  if (options_.dry_run) {
    status = "-";
  } else {
    ChildProcess proc = start_command(options_.paths, "content-from-command: ");
    try {
      processors_->process_pipe(path, proc.stdout_fd(), options_.stdin_mode, options_.stdin_user,
                                options_.stdin_group);
    } catch (const BackupError& e) {
      throw Error(FormatArg(path).repr() + ": " + e.get_message());
    }
    proc.close_stdout();
    check_command_status(proc, options_.paths.at(0));
  }
  print_file_status(archiver_, status, path);
}

void CreateWalk::paths_from_list() {
  std::optional<ChildProcess> proc;
  int fd = STDIN_FILENO;
  if (options_.paths_from_command) {
    proc = start_command(options_.paths, "paths-from-command: ");
    fd = proc->stdout_fd();
  }
  bool stopped = false;
  auto handle = [&](std::string entry) {
    check_signals();
    if (stopped || sig_int.action_done()) {
      // A SIGINT checkpoint was written: the run winds down.
      stopped = true;
      return;
    }
    // An empty entry (two delimiters in a row, or a blank line) names
    // nothing; taken as a path it would become "." and store the working
    // directory, which nobody asks for this way.
    if (entry.empty()) {
      logger().debug("skipping an empty entry in the list of paths");
      return;
    }
    const std::optional<std::string> strip_prefix = get_strip_prefix(entry);
    const std::string path = normpath_lexical(entry);
    Status status;
    try {
      const struct stat st = backup_io("stat", [&] { return os_stat(path); });
      status = process_any(path, -1, {}, st, strip_prefix);
    } catch (const BackupError& e) {
      archiver_.print_warning_instance(BackupWarning(path, e));
      status = "E";
    }
    finish_item(path, status);
  };
  iter_separated(fd_reader(fd, options_.paths_from_command ? "the output of the paths command" : "standard input"),
                 options_.paths_delimiter, handle, 4096, MAX_LISTED_PATH);
  if (proc) {
    proc->close_stdout();
    if (stopped) {
      // We stopped reading; the command may have died of the closed pipe.
      proc->wait();
    } else {
      check_command_status(*proc, options_.paths.at(0));
    }
  }
}

void CreateWalk::stdin_pipe() {
  const std::string& path = options_.stdin_name;
  Status status;
  if (options_.dry_run) {
    status = "-";
  } else {
    try {
      processors_->process_pipe(path, STDIN_FILENO, options_.stdin_mode, options_.stdin_user, options_.stdin_group);
    } catch (const BackupError& e) {
      archiver_.print_warning_instance(BackupWarning(path, e));
      status = "E";
    }
  }
  print_file_status(archiver_, status, path);
}

void CreateWalk::roots() {
  for (std::size_t k = 0; k < options_.paths.size(); ++k) {
    const std::string& given = options_.paths[k];
    check_signals();
    record_entered_ = k + 1 < options_.paths.size();
    if (given == "-") {
      stdin_pipe();
      continue;
    }
    const std::optional<std::string> strip_prefix = get_strip_prefix(given);
    const std::string path = normpath_lexical(given);
    struct stat st {};
    try {
      st = backup_io("stat", [&] { return os_stat(path); });
    } catch (const BackupError& e) {
      archiver_.print_warning_instance(BackupWarning(path, e));
      continue;
    }
    // A root inside an earlier root was considered there already (stored
    // or deliberately excluded); walking it again would store its items a
    // second time.
    if (covered_by_earlier_root(path, st)) continue;
    const std::optional<dev_t> restrict_dev = options_.one_file_system ? std::optional<dev_t>(st.st_dev) : std::nullopt;
    rec_walk(path, -1, {}, restrict_dev, strip_prefix);
    // A root given twice, or a root inside an earlier one, is not stored
    // again. A file is known by its directory entry, not by its inode:
    // skipping the inode would silently drop the file's other hard links
    // met later in the walk.
    if (S_ISDIR(st.st_mode)) {
      skip_inodes_.insert({st.st_ino, st.st_dev});
    } else if (auto parent = entry_parent(path, -1)) {
      root_entries_[{st.st_ino, st.st_dev}].insert({*parent, path_basename(path)});
    }
  }
}

bool CreateWalk::is_earlier_root_entry(const std::string& path, int parent_fd, const std::string& name,
                                       const struct stat& st) const {
  if (S_ISDIR(st.st_mode)) return false;
  auto found = root_entries_.find({st.st_ino, st.st_dev});
  if (found == root_entries_.end()) return false;
  const std::optional<InodeKey> parent = entry_parent(path, parent_fd);
  if (!parent) return false;
  const bool relative = parent_fd >= 0 && !name.empty();
  return found->second.count({*parent, relative ? name : path_basename(path)}) != 0;
}

bool CreateWalk::covered_by_earlier_root(const std::string& path, const struct stat& st) const {
  if (entered_dirs_.empty()) return false;
  if (S_ISDIR(st.st_mode)) return entered_dirs_.count({st.st_ino, st.st_dev}) != 0;
  struct stat parent {};
  if (::stat(path_dirname(path).c_str(), &parent) != 0) return false;
  return entered_dirs_.count({parent.st_ino, parent.st_dev}) != 0;
}

void CreateWalk::finish_item(const std::string& path, const Status& status) {
  if (status && *status == "C") archiver_.print_warning_instance(FileChangedWarning(path));
  print_file_status(archiver_, status, path);
}

void CreateWalk::rec_walk(const std::string& path, int parent_fd, const std::string& name,
                          const std::optional<dev_t>& restrict_dev, const std::optional<std::string>& strip_prefix) {
  check_signals();
  // After a SIGINT checkpoint the walk winds down without touching
  // anything else.
  if (sig_int.action_done()) return;

  Status status;
  bool excluded_but_entered = false;
  try {
    struct stat st {};
    const bool included = matcher_.match(path).value_or(true);
    if (!included) {
      print_file_status(archiver_, "x", path);
      // Do not even take the status of an excluded object unless the walk
      // must look below it: it may be an automounter or a slow network
      // file system.
      if (!matcher_.recurse_dir().value_or(PatternMatcher::recurse_dir_default)) return;
      excluded_but_entered = true;
      st = backup_io("stat", [&] { return os_stat(path, parent_fd, name); });
      if (!S_ISDIR(st.st_mode)) return;
    } else {
      st = backup_io("stat", [&] { return os_stat(path, parent_fd, name); });
    }
    if (skip_inodes_.count({st.st_ino, st.st_dev})) return;
    if (is_earlier_root_entry(path, parent_fd, name, st)) return;
    // A directory on another device is stored (as the root of the mounted
    // file system), but not entered.
    const bool recurse = !restrict_dev || st.st_dev == *restrict_dev;

    if (options_.exclude_nodump) {
      const std::uint64_t flags = backup_io("flags", [&] { return platform::get_flags(path, st); });
      if (flags & platform::UF_NODUMP) {
        print_file_status(archiver_, "x", path);
        return;
      }
    }

    if (!S_ISDIR(st.st_mode)) {
      // Directories take the other branch: their tags can exclude them.
      status = process_any(path, parent_fd, name, st, strip_prefix);
    } else {
      FdGuard fd(backup_io("dir_open", [&] { return os_open(flags_dir, path, parent_fd, name, /*noatime=*/true); }));
      const struct stat now = backup_io("fstat", [&] {
        struct stat current {};
        if (::fstat(fd.get(), &current) != 0) throw_errno(path);
        return current;
      });
      st = stat_update_check(st, now);
      if (recurse) {
        const std::vector<std::string> tags =
            dir_is_tagged(path, options_.exclude_caches, options_.exclude_if_present, fd.get());
        if (!tags.empty()) {
          // Below an excluded directory there is nothing to store anyway.
          if (!excluded_but_entered) {
            if (options_.keep_exclude_tags) {
              if (!options_.dry_run) processors_->process_dir_with_fd(path, fd.get(), st, strip_prefix);
              for (const auto& tag : tags)
                rec_walk(path_join(path, tag), fd.get(), tag, restrict_dev, strip_prefix);
            }
            print_file_status(archiver_, "x", path);
          }
          return;
        }
      }
      if (!excluded_but_entered) status = dir_with_fd(path, fd.get(), st, strip_prefix);
      if (recurse) {
        if (record_entered_) entered_dirs_.insert({st.st_ino, st.st_dev});
        const std::vector<platform::DirEntry> entries =
            backup_io("scandir", [&] { return scandir_inorder(fd.get()); });
        walk_entries(path, fd.get(), entries, restrict_dev, strip_prefix);
      }
    }
  } catch (const BackupError& e) {
    archiver_.print_warning_instance(BackupWarning(path, e));
    status = "E";
  }
  if (status && *status == "C") archiver_.print_warning_instance(FileChangedWarning(path));
  if (!excluded_but_entered) print_file_status(archiver_, status, path);
}

// One entry of a directory as the look-ahead saw it.
struct CreateWalk::Planned {
  std::string path;  // empty: not computed
  struct stat st {};
  bool candidate = false;    // a file to read ahead, when the bounds allow
  std::uint64_t ticket = 0;  // given to the read-ahead (0: not)
};

namespace {

// Entries the look-ahead plans at most beyond the one being walked.
constexpr std::size_t LOOK_AHEAD_ENTRIES = 256;

// Forgets the read-ahead requests of a directory before its descriptor is
// closed, on every way out of the walk over its entries.
class ForgetOnExit {
 public:
  explicit ForgetOnExit(FileReadAhead& read_ahead) : read_ahead_(read_ahead) {}
  ~ForgetOnExit() { read_ahead_.forget(); }
  ForgetOnExit(const ForgetOnExit&) = delete;
  ForgetOnExit& operator=(const ForgetOnExit&) = delete;

 private:
  FileReadAhead& read_ahead_;
};

}  // namespace

void CreateWalk::walk_entries(const std::string& path, int fd, const std::vector<platform::DirEntry>& entries,
                              const std::optional<dev_t>& restrict_dev,
                              const std::optional<std::string>& strip_prefix) {
  if (!read_ahead_) {
    for (const auto& entry : entries)
      rec_walk(normpath_lexical(path_join(path, entry.name)), fd, entry.name, restrict_dev, strip_prefix);
    return;
  }
  // The walk's own order, calls and decisions stay exactly as they are;
  // ahead of it, the entries are looked at without side effects (a pattern
  // query that counts nothing, lstat) and the regular files that will
  // surely be read are handed to the read-ahead, in order. The walk takes
  // every status again itself when it gets there: a status taken ahead
  // could be older than the one-threaded walk's by hundreds of files, and
  // a file replaced meanwhile would then fail as a race instead of being
  // stored. The look-ahead stops at a directory: the entries after it are
  // walked only once its whole subtree is done.
  ForgetOnExit forget(*read_ahead_);
  std::deque<Planned> window;  // entries base .. base + size - 1
  std::size_t base = 0;
  std::size_t next = 0;         // the first entry not planned
  std::size_t submit_from = 0;  // window index of the first candidate not yet submitted
  bool stopped = false;         // at a directory (entry next - 1)
  for (std::size_t i = 0; i < entries.size(); ++i) {
    while (base < i && !window.empty()) {
      window.pop_front();
      ++base;
      if (submit_from > 0) --submit_from;
    }
    if (window.empty()) {
      base = i;
      submit_from = 0;
      if (next < i) next = i;
    }
    if (stopped && next <= i) stopped = false;
    if (!window.empty() && window.front().ticket) read_ahead_->passed(window.front().ticket);
    if (!stopped) {
      while (next < entries.size() && next <= i + LOOK_AHEAD_ENTRIES) {
        bool stop = false;
        window.push_back(plan_entry(path, fd, entries[next], strip_prefix, stop));
        ++next;
        if (stop) {
          stopped = true;
          break;
        }
      }
    }
    // The next files to read, in order, as far as the bounds allow; in
    // batches. The entry being walked now is not worth it.
    if (submit_from == 0) submit_from = 1;
    if (submit_from < window.size() && read_ahead_->hungry()) {
      for (; submit_from < window.size(); ++submit_from) {
        Planned& planned = window[submit_from];
        if (!planned.candidate) continue;
        if (!read_ahead_->may_submit(planned.st.st_size)) break;
        planned.ticket = read_ahead_->submit(fd, entries[base + submit_from].name, planned.st);
      }
      read_ahead_->start();
    }
    const platform::DirEntry& entry = entries[i];
    if (!window.empty() && base == i) {
      Planned& planned = window.front();
      const std::string child = planned.path.empty() ? normpath_lexical(path_join(path, entry.name)) : planned.path;
      rec_walk(child, fd, entry.name, restrict_dev, strip_prefix);
    } else {
      rec_walk(normpath_lexical(path_join(path, entry.name)), fd, entry.name, restrict_dev, strip_prefix);
    }
  }
}

CreateWalk::Planned CreateWalk::plan_entry(const std::string& path, int fd, const platform::DirEntry& entry,
                                           const std::optional<std::string>& strip_prefix, bool& stop) {
  Planned planned;
  if (entry.d_type == DT_DIR) {
    stop = true;
    return planned;
  }
  // Symbolic links, devices, FIFOs and sockets are never read ahead.
  if (entry.d_type != DT_REG && entry.d_type != DT_UNKNOWN) return planned;
  planned.path = normpath_lexical(path_join(path, entry.name));
  // An excluded entry is not even looked at (as by the walk).
  if (!matcher_.peek(planned.path, peek_scratch_).value_or(true)) return planned;
  // While reading ahead does not pay, most files are not even looked at.
  if (!read_ahead_->worth_it()) return planned;
  try {
    planned.st = os_stat(planned.path, fd, entry.name);
  } catch (const SystemError&) {
    // The walk takes it again and reports the failure in its place.
    return planned;
  }
  const struct stat& st = planned.st;
  if (S_ISDIR(st.st_mode)) {
    stop = true;
    return planned;
  }
  planned.candidate = S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= FileReadAhead::SMALL_FILE_MAX &&
                      // A later name of a hard-linked file is not read.
                      st.st_nlink <= 1 && !skip_inodes_.count({st.st_ino, st.st_dev}) &&
                      !is_earlier_root_entry(planned.path, fd, entry.name, st) &&
                      !above_strip_prefix(planned.path, strip_prefix);
  return planned;
}

CreateWalk::Status CreateWalk::dir_with_fd(const std::string& path, int fd, const struct stat& st,
                                           const std::optional<std::string>& strip_prefix) {
  if (options_.dry_run) return above_strip_prefix(path, strip_prefix) ? "x" : "-";
  return processors_->process_dir_with_fd(path, fd, st, strip_prefix);
}

CreateWalk::Status CreateWalk::process_any(const std::string& path, int parent_fd, const std::string& name,
                                           const struct stat& st, const std::optional<std::string>& strip_prefix) {
  if (options_.dry_run) return above_strip_prefix(path, strip_prefix) ? "x" : "-";
  WalkProcessors& fso = *processors_;
  const mode_t mode = st.st_mode;
  if (S_ISREG(mode)) return fso.process_file(path, parent_fd, name, st, flags_normal, strip_prefix);
  if (S_ISDIR(mode)) return fso.process_dir(path, parent_fd, name, st, strip_prefix);
  if (S_ISLNK(mode)) {
    if (options_.read_special) {
      // A link to a device or FIFO is read as the data behind it; a
      // dangling link or one to anything else stays a link.
      struct stat target {};
      bool special = false;
      try {
        target = os_stat(path, parent_fd, name, /*follow_symlinks=*/true);
        special = is_special(target.st_mode);
      } catch (const SystemError&) {
        special = false;
      }
      if (special) return fso.process_file(path, parent_fd, name, target, flags_special_follow, strip_prefix);
    }
    return fso.process_symlink(path, parent_fd, name, st, strip_prefix);
  }
  if (S_ISFIFO(mode)) {
    if (options_.read_special) return fso.process_file(path, parent_fd, name, st, flags_special, strip_prefix);
    return fso.process_fifo(path, parent_fd, name, st, strip_prefix);
  }
  if (S_ISCHR(mode)) {
    if (options_.read_special) return fso.process_file(path, parent_fd, name, st, flags_special, strip_prefix);
    return fso.process_dev(path, parent_fd, name, st, 'c', strip_prefix);
  }
  if (S_ISBLK(mode)) {
    if (options_.read_special) return fso.process_file(path, parent_fd, name, st, flags_special, strip_prefix);
    return fso.process_dev(path, parent_fd, name, st, 'b', strip_prefix);
  }
  if (S_ISSOCK(mode)) return std::nullopt;  // cannot be stored; no letter
  archiver_.print_warning("Unknown file type: %s", {FormatArg(path)});
  return std::nullopt;
}

}  // namespace vorn
