#include "crypto/passphrase.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "helpers/errors.h"
#include "helpers/process.h"
#include "helpers/shellwords.h"
#include "helpers/strformat.h"
#include "helpers/text.h"
#include "helpers/yes.h"
#include "logger.h"

namespace vorn {

namespace {

LoggerHandle& logger() {
  static LoggerHandle l = create_logger("vorn.crypto.passphrase");
  return l;
}

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string strip_blanks(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

void strip_trailing_newlines(std::string& s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == '\n') --n;
  // Wipe the part that is cut off before shrinking (it is secret-adjacent
  // and the buffer stays allocated).
  if (n < s.size()) {
    OPENSSL_cleanse(s.data() + n, s.size() - n);
    s.resize(n);
  }
}

// A growing byte buffer for secrets that wipes every storage it leaves
// behind, so a passphrase read byte by byte leaves no copies in freed heap
// memory.
class SecretBuffer {
 public:
  SecretBuffer() { bytes_.reserve(128); }
  ~SecretBuffer() { clear(); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  void append(const char* data, std::size_t n) {
    if (bytes_.size() + n > bytes_.capacity()) {
      std::vector<char> bigger;
      bigger.reserve(std::max(bytes_.capacity() * 2, bytes_.size() + n));
      bigger.assign(bytes_.begin(), bytes_.end());
      clear();
      bytes_.swap(bigger);
    }
    bytes_.insert(bytes_.end(), data, data + n);
  }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
  void clear() {
    if (bytes_.capacity() > 0) OPENSSL_cleanse(bytes_.data(), bytes_.capacity());
    bytes_.clear();
  }

 private:
  std::vector<char> bytes_;
};

Passphrase take(SecretBuffer& buf) {
  std::string s(buf.view());
  buf.clear();
  return Passphrase(std::move(s));
}

// Reads `fd` to its end into `buf`. Returns 0 or the errno of the failure;
// -1 when more than MAX_PASSPHRASE_SIZE bytes arrive.
int read_all(int fd, SecretBuffer& buf) {
  char chunk[4096];
  for (;;) {
    ssize_t n = retry_on_eintr([&] { return ::read(fd, chunk, sizeof chunk); });
    if (n < 0) {
      int err = errno;
      OPENSSL_cleanse(chunk, sizeof chunk);
      return err;
    }
    if (n == 0) break;
    if (buf.size() + static_cast<std::size_t>(n) > MAX_PASSPHRASE_SIZE) {
      OPENSSL_cleanse(chunk, sizeof chunk);
      return -1;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  return 0;
}

std::string too_long_text() {
  return "passphrase is longer than " + std::to_string(MAX_PASSPHRASE_SIZE) + " bytes";
}

// Why a program named `program` cannot be started from PATH (or as a path),
// or nothing when it can. Mirrors the search of the process helpers so the
// failure is reported as the reason of the PasscommandFailure.
std::optional<std::string> start_problem(const std::string& program, const Environment& env) {
  std::vector<std::string> candidates;
  if (program.find('/') != std::string::npos) {
    candidates.push_back(program);
  } else {
    std::string path = "/bin:/usr/bin";
    if (auto it = env.find("PATH"); it != env.end()) path = it->second;
    std::size_t start = 0;
    for (;;) {
      std::size_t colon = path.find(':', start);
      std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  bool seen = false;
  for (const auto& c : candidates) {
    struct stat st;
    if (::stat(c.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    seen = true;
    if (::access(c.c_str(), X_OK) == 0) return std::nullopt;
  }
  return std::string(seen ? "permission denied: " : "executable not found: ") + program;
}

// ---------------------------------------------------------------------------
// Terminal handling
// ---------------------------------------------------------------------------

// Switches echo off on a terminal for its lifetime. Pending input (typed
// ahead, hence echoed in clear) is discarded on the way in.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (fd_ < 0 || ::tcgetattr(fd_, &saved_) != 0) return;
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = retry_on_eintr([&] { return ::tcsetattr(fd_, TCSAFLUSH, &quiet); }) == 0;
  }
  ~EchoOff() {
    if (!active_) return;
    // Runs also while a KeyboardInterrupt unwinds: the terminal must never
    // be left without echo. EINTR is retried without acting on signals.
    while (::tcsetattr(fd_, TCSAFLUSH, &saved_) != 0 && errno == EINTR) {
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
};

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

enum class LineEnd { Newline, EndOfInput };

// Reads up to and excluding a newline from a descriptor, byte by byte (a
// terminal in canonical mode delivers whole lines anyway; nothing after the
// line is consumed). The wait includes the signal wake-up pipe, so a Ctrl-C
// that arrives just before the wait begins still ends it.
LineEnd read_line_fd(int fd, SecretBuffer& buf) {
  const int wake = signal_wakeup_fd();
  for (;;) {
    check_signals();
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw NoPassphraseFailure(std::string("waiting for the terminal failed: ") + std::strerror(errno));
    }
    if (fds[1].revents & POLLIN) {
      drain_signal_wakeup_fd();
      check_signals();
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
    char c;
    ssize_t n = retry_on_eintr([&] { return ::read(fd, &c, 1); });
    if (n < 0) throw NoPassphraseFailure(std::string("reading the terminal failed: ") + std::strerror(errno));
    if (n == 0) return LineEnd::EndOfInput;
    if (c == '\n') return LineEnd::Newline;
    if (buf.size() >= MAX_PASSPHRASE_SIZE) throw NoPassphraseFailure(too_long_text());
    buf.append(&c, 1);
    c = 0;
  }
}

// The same through a stdio stream, so that input buffered by earlier stdio
// reads of the same stream (the yes/no question reads standard input) is
// not skipped.
LineEnd read_line_stream(std::FILE* in, SecretBuffer& buf) {
  for (;;) {
    check_signals();
    int c = std::getc(in);
    if (c == EOF) {
      if (std::ferror(in) && errno == EINTR) {
        std::clearerr(in);
        check_signals();
        continue;
      }
      return LineEnd::EndOfInput;
    }
    if (c == '\n') return LineEnd::Newline;
    if (buf.size() >= MAX_PASSPHRASE_SIZE) throw NoPassphraseFailure(too_long_text());
    char ch = static_cast<char>(c);
    buf.append(&ch, 1);
  }
}

PassphraseConsole*& installed_console() {
  static PassphraseConsole* console = nullptr;
  return console;
}

}  // namespace

// ---------------------------------------------------------------------------
// Passphrase
// ---------------------------------------------------------------------------

Passphrase::Passphrase(std::string text) : text_(text) { wipe(text); }

Passphrase::Passphrase(const Passphrase& other) : text_(other.text_) {}

namespace {

// Moves a secret string without leaving a copy behind and without
// allocating: a long string's buffer changes hands; a short one lives in
// the string object itself, so it is copied (into the inline buffer of
// `to`, which needs no allocation) and wiped in `from`.
void move_secret(std::string& to, std::string& from) noexcept {
  wipe(to);
  if (from.capacity() <= std::string().capacity()) {
    to.assign(from.data(), from.size());
    wipe(from);
  } else {
    to = std::move(from);
    from.clear();
  }
}

}  // namespace

Passphrase::Passphrase(Passphrase&& other) noexcept { move_secret(text_, other.text_); }

Passphrase& Passphrase::operator=(const Passphrase& other) {
  if (this != &other) {
    wipe(text_);
    text_ = other.text_;
  }
  return *this;
}

Passphrase& Passphrase::operator=(Passphrase&& other) noexcept {
  if (this != &other) move_secret(text_, other.text_);
  return *this;
}

Passphrase::~Passphrase() { wipe(text_); }

std::string Passphrase::repr() const { return "<Passphrase \"***hidden***\">"; }

bool operator==(const Passphrase& a, const Passphrase& b) { return constant_time_equal(a.text_, b.text_); }

std::ostream& operator<<(std::ostream& os, const Passphrase& passphrase) { return os << passphrase.repr(); }

SecretBytes Passphrase::kdf(std::string_view salt, std::uint64_t iterations, std::size_t length) const {
  if (iterations < 1) throw std::invalid_argument("kdf: iterations must be at least 1");
  return pbkdf2_hmac_sha256(text_, salt, iterations, length);
}

std::optional<Passphrase> Passphrase::env_passphrase() {
  if (auto v = env_value("VORN_PASSPHRASE")) return Passphrase(std::move(*v));
  if (auto p = env_passcommand()) return p;
  if (auto p = fd_passphrase()) return p;
  return std::nullopt;
}

std::optional<Passphrase> Passphrase::env_passcommand() {
  auto cmd = env_value("VORN_PASSCOMMAND");
  if (!cmd) return std::nullopt;
  std::vector<std::string> words;
  try {
    words = shell_split(*cmd);
  } catch (const ShellSplitError& e) {
    throw PasscommandFailure(std::string(e.what()));
  }
  if (words.empty()) throw PasscommandFailure("an empty command line is not permitted");
  Environment env = prepare_subprocess_env(true);
  if (auto problem = start_problem(words[0], env)) throw PasscommandFailure(*problem);

  StartOptions opts;
  opts.stdout_spec = StdioSpec::pipe();
  opts.env = std::move(env);
  // The command line may carry the passphrase itself ("echo SECRET").
  opts.log_command_line = false;
  auto child = popen_with_error_handling(*cmd, "VORN_PASSCOMMAND: ", std::move(opts));
  if (!child) throw PasscommandFailure("could not start " + words[0]);

  SecretBuffer out;
  const int err = read_all(child->stdout_fd(), out);
  child->close_stdout();
  if (err != 0) {
    // Stop the command rather than wait for a program that may never end.
    child->kill();
    child->wait();
    if (err < 0) throw PasscommandFailure(too_long_text());
    throw PasscommandFailure(std::string("reading its output failed: ") + std::strerror(err));
  }
  const int rc = child->wait();
  if (rc != 0) {
    if (rc < 0)
      throw PasscommandFailure(pformat("Command '%s' died with signal %d.", *cmd, -rc));
    throw PasscommandFailure(pformat("Command '%s' returned non-zero exit status %d.", *cmd, rc));
  }
  Passphrase p = take(out);
  strip_trailing_newlines(p.text_);
  return p;
}

namespace {

// What VORN_PASSPHRASE_FD delivered. The descriptor is read and closed
// once; asking again (opening a key and then choosing a new passphrase)
// gives the same answer instead of reading the number again, which by then
// may belong to a file opened since.
struct FdPassphraseMemo {
  std::optional<std::string> variable;  // the variable's text that was used
  std::optional<Passphrase> value;
  std::string failure;  // when reading failed
};

FdPassphraseMemo& fd_memo() {
  static FdPassphraseMemo memo;
  return memo;
}

}  // namespace

void reset_fd_passphrase_for_tests() { fd_memo() = FdPassphraseMemo(); }

std::optional<Passphrase> Passphrase::fd_passphrase() {
  auto v = env_value("VORN_PASSPHRASE_FD");
  if (!v) return std::nullopt;
  // An integer as the usual number parsers accept it: optional blanks
  // around, optional sign, decimal digits.
  const std::string t = strip_blanks(*v);
  char* end = nullptr;
  errno = 0;
  const long fd = t.empty() ? 0 : std::strtol(t.c_str(), &end, 10);
  if (t.empty() || errno != 0 || end == t.c_str() || *end != '\0') return std::nullopt;
  if (fd < 0 || fd > INT_MAX)
    throw NoPassphraseFailure(pformat("VORN_PASSPHRASE_FD=%s: not a file descriptor", t));

  FdPassphraseMemo& memo = fd_memo();
  if (memo.variable == *v) {
    if (memo.value) return memo.value;
    throw NoPassphraseFailure(memo.failure);
  }
  memo = FdPassphraseMemo();
  memo.variable = *v;
  const int ifd = static_cast<int>(fd);
  {
    FdCloser closer(ifd);
    SecretBuffer buf;
    const int err = read_all(ifd, buf);
    if (err != 0) {
      memo.failure = err < 0 ? too_long_text() : pformat("VORN_PASSPHRASE_FD=%d: %s", ifd, std::strerror(err));
      throw NoPassphraseFailure(memo.failure);
    }
    memo.value = take(buf);
  }
  strip_trailing_newlines(memo.value->text_);
  return memo.value;
}

std::optional<Passphrase> Passphrase::env_new_passphrase() {
  if (auto v = env_value("VORN_NEW_PASSPHRASE")) return Passphrase(std::move(*v));
  return std::nullopt;
}

Passphrase Passphrase::getpass(std::string_view prompt) {
  if (auto p = passphrase_console().read_hidden(prompt)) return std::move(*p);
  auto is_set = [](const char* name) { return std::getenv(name) ? "set" : "not set"; };
  throw NoPassphraseFailure(pformat("%s is %s. %s is %s. Interactive password query failed.", "VORN_PASSPHRASE",
                                    is_set("VORN_PASSPHRASE"), "VORN_PASSCOMMAND", is_set("VORN_PASSCOMMAND")));
}

void Passphrase::verification(const Passphrase& passphrase) {
  PassphraseConsole& console = passphrase_console();
  const std::string question = "Do you want your passphrase to be displayed for verification? [yN]: ";
  YesOptions o;
  o.msg = question;
  o.retry_msg = question;
  o.invalid_msg = "Invalid answer, try again.";
  o.retry = true;
  o.default_answer = false;
  o.env_var_override = "VORN_DISPLAY_PASSPHRASE";
  o.input = console.answer_input();
  o.ofile = console.question_output();
  if (!yes(o)) return;
  // The user asked to see it: this is the one place a passphrase is shown.
  std::string line = "Your passphrase (between double-quotes): \"";
  line += passphrase.text_;
  line += "\"";
  console.notice(line);
  wipe(line);
  console.notice("Make sure the passphrase displayed above is exactly what you wanted.");
  if (!is_ascii(passphrase.text_)) {
    std::string hex = "Your passphrase (UTF-8 encoding in hex): " + bin_to_hex(passphrase.text_);
    console.notice(hex);
    wipe(hex);
    console.notice(
        "As you have a non-ASCII passphrase, it is recommended to keep the UTF-8 encoding in hex together with the "
        "passphrase at a safe place.");
  }
}

Passphrase Passphrase::new_passphrase(bool allow_empty) {
  if (auto p = env_new_passphrase()) return std::move(*p);
  if (auto p = env_passphrase()) return std::move(*p);
  PassphraseConsole& console = passphrase_console();
  for (int attempt = 0; attempt < 10; ++attempt) {
    Passphrase first = getpass("Enter new passphrase: ");
    if (!allow_empty && first.empty()) {
      console.notice("Passphrase must not be blank");
      continue;
    }
    Passphrase second = getpass("Enter same passphrase again: ");
    if (!(first == second)) {
      console.notice("Passphrases do not match");
      continue;
    }
    verification(first);
    logger().info("Remember your passphrase. Your data will be inaccessible without it.");
    return first;
  }
  throw PasswordRetriesExceeded();
}

// ---------------------------------------------------------------------------
// Consoles
// ---------------------------------------------------------------------------

TerminalConsole::TerminalConsole(std::string tty_path, std::FILE* fallback_in, std::FILE* out)
    : tty_path_(std::move(tty_path)), fallback_in_(fallback_in), out_(out) {}

std::optional<Passphrase> TerminalConsole::read_hidden(std::string_view prompt) {
  auto end_prompt_line = [&] {
    if (prompt.empty()) return;
    std::fputc('\n', out_);
    std::fflush(out_);
  };
  SecretBuffer buf;
  LineEnd end;
  {
    // Ctrl-C must end the read (and restore the echo on the way out) even
    // where the program's handlers only record SIGINT for later.
    auto sigint = signal_handler(SIGINT, raising_signal_handler<KeyboardInterrupt>());
    const int tty = ::open(tty_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    FdCloser closer(tty);
    const int echo_fd = tty >= 0 ? tty : (fallback_in_ && is_terminal(fallback_in_) ? fileno(fallback_in_) : -1);
    try {
      // Echo goes off before the prompt appears, so nothing the user types
      // in answer is shown or discarded.
      EchoOff quiet(echo_fd);
      if (!prompt.empty()) {
        std::fwrite(prompt.data(), 1, prompt.size(), out_);
        std::fflush(out_);
      }
      if (tty >= 0)
        end = read_line_fd(tty, buf);
      else
        end = fallback_in_ ? read_line_stream(fallback_in_, buf) : LineEnd::EndOfInput;
    } catch (const KeyboardInterrupt&) {
      // The echo is back on; end the prompt's line so the shell does not
      // continue on it.
      end_prompt_line();
      throw;
    }
  }
  // The user's Enter was not echoed.
  end_prompt_line();
  if (end == LineEnd::EndOfInput && buf.empty()) return std::nullopt;
  return take(buf);
}

void TerminalConsole::notice(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

PassphraseConsole& passphrase_console() {
  if (PassphraseConsole* c = installed_console()) return *c;
  static TerminalConsole terminal;
  return terminal;
}

ScopedPassphraseConsole::ScopedPassphraseConsole(PassphraseConsole& console) : previous_(installed_console()) {
  installed_console() = &console;
}

ScopedPassphraseConsole::~ScopedPassphraseConsole() { installed_console() = previous_; }

}  // namespace vorn
