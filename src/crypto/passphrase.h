// Passphrases: the secret that protects a key blob, where it comes from
// (environment, a helper command, an inherited file descriptor, the
// terminal) and how a new one is chosen.
//
// A Passphrase never shows itself: repr() and operator<< give
// <Passphrase "***hidden***">, it converts to no text type implicitly, and
// its storage is wiped when it dies. Code that needs the bytes (key
// derivation) asks for view() explicitly.
//
// Interactive input goes through a PassphraseConsole. The default one,
// TerminalConsole, reads from the controlling terminal with echo off and
// writes prompts and notices to standard error; tests install their own
// with ScopedPassphraseConsole.
//
// Single-threaded, like the rest of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "crypto/low_level.h"

namespace vorn {

// Longest passphrase accepted from any source (terminal line, helper
// command output, file descriptor). Guards against a descriptor or command
// that delivers endless data; real passphrases are far shorter.
inline constexpr std::size_t MAX_PASSPHRASE_SIZE = 1024 * 1024;

class Passphrase {
 public:
  Passphrase() = default;
  // Takes the bytes (UTF-8 text as the user typed it; any bytes are kept
  // unchanged). The argument is wiped after the copy when it is an rvalue.
  explicit Passphrase(std::string text);
  explicit Passphrase(std::string_view text) : Passphrase(std::string(text)) {}
  explicit Passphrase(const char* text) : Passphrase(std::string(text)) {}
  Passphrase(const Passphrase& other);
  Passphrase(Passphrase&& other) noexcept;
  Passphrase& operator=(const Passphrase& other);
  Passphrase& operator=(Passphrase&& other) noexcept;
  ~Passphrase();

  // The secret bytes. Never log or show them.
  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

  // Always <Passphrase "***hidden***">.
  std::string repr() const;

  // Constant-time for equal lengths.
  friend bool operator==(const Passphrase& a, const Passphrase& b);

  // PBKDF2-HMAC-SHA256 over the passphrase bytes: the key that encrypts
  // and authenticates a key blob. `iterations` must be at least 1
  // (std::invalid_argument otherwise).
  SecretBytes kdf(std::string_view salt, std::uint64_t iterations, std::size_t length) const;

  // ---- sources ----

  // The passphrase the environment supplies, first match wins:
  // VORN_PASSPHRASE (set, even empty), env_passcommand(), fd_passphrase().
  // Nothing when none applies. Throws what those throw.
  static std::optional<Passphrase> env_passphrase();

  // VORN_PASSCOMMAND, when set: the command line is split by shell rules
  // and run without a shell, with the environment for system programs
  // (no VORN_PASSPHRASE, VORN_VERSION set); standard input and error are
  // inherited, standard output is captured and, with all trailing newlines
  // removed, is the passphrase. A command line that cannot be split or is
  // empty, a missing or non-executable program, a non-zero exit, a death by
  // signal or an output longer than MAX_PASSPHRASE_SIZE raise
  // PasscommandFailure with the reason.
  static std::optional<Passphrase> env_passcommand();

  // VORN_PASSPHRASE_FD, when it holds an integer: reads that descriptor to
  // its end, closes it (also on failure) and removes trailing newlines.
  // The descriptor is consumed once per process: later calls with the same
  // variable give the same passphrase (or failure) without touching the
  // number again, as it may belong to another file by then. A value that
  // is not an integer counts as unset. A descriptor that cannot be read,
  // or more than MAX_PASSPHRASE_SIZE bytes, raise NoPassphraseFailure with
  // the reason.
  static std::optional<Passphrase> fd_passphrase();

  // VORN_NEW_PASSPHRASE when set (an empty value is the empty passphrase).
  static std::optional<Passphrase> env_new_passphrase();

  // Asks on the console without echo. At end of input raises
  // NoPassphraseFailure ("VORN_PASSPHRASE is not set. VORN_PASSCOMMAND is
  // not set. Interactive password query failed.", with "set" where a
  // variable is set). A Ctrl-C while asking raises KeyboardInterrupt, with
  // the terminal restored.
  static Passphrase getpass(std::string_view prompt);

  // Offers to show the passphrase: the yes/no question "Do you want your
  // passphrase to be displayed for verification? [yN]: " (default no,
  // asked again after an invalid answer, answerable by
  // VORN_DISPLAY_PASSPHRASE). On yes writes the passphrase between double
  // quotes and, when it is not pure ASCII, its UTF-8 bytes in hex.
  static void verification(const Passphrase& passphrase);

  // A new passphrase: VORN_NEW_PASSPHRASE, else env_passphrase(), used
  // unchanged; else up to 10 interactive attempts (entered twice, blank
  // refused unless `allow_empty`), then verification(). Raises
  // PasswordRetriesExceeded after 10 failed attempts, NoPassphraseFailure
  // at end of input.
  static Passphrase new_passphrase(bool allow_empty = false);

 private:
  std::string text_;
};

// Forgets what VORN_PASSPHRASE_FD delivered, so the next fd_passphrase()
// reads a descriptor again. For tests that hand in several descriptors.
void reset_fd_passphrase_for_tests();

// Prints the representation, never the secret (also what test frameworks
// show for a failed comparison).
std::ostream& operator<<(std::ostream& os, const Passphrase& passphrase);

// ---------------------------------------------------------------------------
// Interactive input
// ---------------------------------------------------------------------------

// Where interactive passphrase input comes from and where prompts and
// notices go.
class PassphraseConsole {
 public:
  virtual ~PassphraseConsole() = default;
  // Shows `prompt` (nothing when empty), reads one line without echo and
  // returns it without its line end; nothing at end of input. When a
  // prompt was shown, the line is ended afterwards in either case (the
  // user's Enter is not echoed). Raises KeyboardInterrupt on Ctrl-C.
  virtual std::optional<Passphrase> read_hidden(std::string_view prompt) = 0;
  // Writes `text` and a newline (standard error).
  virtual void notice(std::string_view text) = 0;
  // Where the verification question reads its answer (null: standard
  // input) and writes its messages.
  virtual std::istream* answer_input() { return nullptr; }
  virtual std::FILE* question_output() { return stderr; }
};

// The real console. Reads from the terminal device `tty_path` (the
// controlling terminal) with echo switched off for the duration of the
// read; when it cannot be opened (no controlling terminal) reads from
// `fallback_in` instead, switching its echo off too when it is a terminal.
// Prompts, line ends and notices go to `out`. While a line is read, SIGINT
// raises KeyboardInterrupt (the previous handler is restored afterwards)
// and the terminal settings are restored on every way out. Input typed
// before echo was switched off is discarded, as it was echoed in clear.
// A line longer than MAX_PASSPHRASE_SIZE raises NoPassphraseFailure.
class TerminalConsole : public PassphraseConsole {
 public:
  explicit TerminalConsole(std::string tty_path = "/dev/tty", std::FILE* fallback_in = stdin,
                           std::FILE* out = stderr);
  std::optional<Passphrase> read_hidden(std::string_view prompt) override;
  void notice(std::string_view text) override;
  std::FILE* question_output() override { return out_; }

 private:
  std::string tty_path_;
  std::FILE* fallback_in_;
  std::FILE* out_;
};

// The console the Passphrase operations use: the one installed by the
// innermost ScopedPassphraseConsole, else a TerminalConsole with the
// defaults.
PassphraseConsole& passphrase_console();

// Installs `console` (which must outlive the scope) for the lifetime of
// the object; scopes nest and must end in reverse order.
class ScopedPassphraseConsole {
 public:
  explicit ScopedPassphraseConsole(PassphraseConsole& console);
  ~ScopedPassphraseConsole();
  ScopedPassphraseConsole(const ScopedPassphraseConsole&) = delete;
  ScopedPassphraseConsole& operator=(const ScopedPassphraseConsole&) = delete;

 private:
  PassphraseConsole* previous_;
};

}  // namespace vorn
