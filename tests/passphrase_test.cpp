/*
 * Checks how a passphrase is taken from a variable, a command, a descriptor or a prompt, and how
 * the value behaves when copied, printed and stretched into a key. The fixture unsets the
 * variables and drops the remembered descriptor value before a test, so a test sets just the
 * sources it needs. Dialogue tests install a scripted console and compare the prompts and notices
 * it recorded. Terminal tests with a pseudo-terminal fork a child that does the reading, while the
 * parent types or sends a signal and watches the echo flag; the child reports through a pipe or
 * its exit status.
 */
#include "crypto/passphrase.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "helpers/errors.h"
#include "helpers/text.h"
#include "logger.h"
#include "support/env.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vorn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using test::read_stream;
using test::ScopedEnv;

// SetUp unsets these. A variable missing here would reach the tests from the shell that started
// them, for example as a passphrase where "nothing set" is expected.
const char* const kPassphraseVars[] = {"VORN_PASSPHRASE",    "VORN_PASSCOMMAND",       "VORN_PASSPHRASE_FD",
                                       "VORN_NEW_PASSPHRASE", "VORN_DISPLAY_PASSPHRASE"};

// A console driven by the test: scripted lines (nothing = end of input),
// recorded prompts and notices, scripted answers to the yes/no question.
class ScriptedConsole : public PassphraseConsole {
 public:
  // The yes/no question is written to a FILE*, not through notice(), so a temporary file collects
  // it and question_text() reads it back.
  ScriptedConsole() : question_out_(std::tmpfile()) {}
  ~ScriptedConsole() override { std::fclose(question_out_); }

  // The prompt is recorded before the script is consulted, so a prompt that meets end of input
  // counts too.
  std::optional<Passphrase> read_hidden(std::string_view prompt) override {
    prompts.emplace_back(prompt);
    // An empty queue and a queued nullopt both read as end of input. Only the nullopt is used up,
    // so lines queued behind it would still be delivered.
    if (lines.empty()) return std::nullopt;
    // This must be a copy: pop_front destroys the element that a reference would name.
    auto line = lines.front();
    lines.pop_front();
    if (!line) return std::nullopt;
    return Passphrase(*line);
  }
  void notice(std::string_view text) override { notices.emplace_back(text); }
  // With nothing put into the stream the first read hits end of input, which is the "no answer"
  // case for the yes/no question.
  std::istream* answer_input() override { return &answers; }
  std::FILE* question_output() override { return question_out_; }
  std::string question_text() { return read_stream(question_out_); }

  std::deque<std::optional<std::string>> lines;
  std::vector<std::string> prompts;
  std::vector<std::string> notices;
  std::istringstream answers;

 private:
  // Owned here and closed by the destructor, so question_text() works only while the console
  // lives.
  std::FILE* question_out_;
};

class PassphraseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logging is reset before it is set up and again in TearDown, so that one test's logging state
    // does not carry over to the next.
    reset_logging_for_tests();
    setup_logging(stderr, {}, "VORN_LOGGING_CONF", LogLevel::DEBUG);
    for (const char* v : kPassphraseVars) env_.set(v, std::nullopt);
    // A passphrase read from a descriptor is remembered for the whole process, beyond a single
    // test. Without this reset a test could be answered with the secret of the one before it.
    reset_fd_passphrase_for_tests();
  }
  void TearDown() override {
    reset_fd_passphrase_for_tests();
    reset_logging_for_tests();
  }

  // A pipe whose read end holds `content` and whose write end is closed.
  int pipe_with(const std::string& content) {
    // The caller owns the returned descriptor, unless the code under test reads and closes it.
    // Because the write end is closed, a reader gets end of file after the content instead of
    // blocking.
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    // Nobody reads yet, so the content has to fit into the pipe's buffer; a larger one would block
    // here for good.
    EXPECT_EQ(::write(p[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(p[1]);
    return p[0];
  }

  ScopedEnv env_;
  test::TempDir dir_;
};

// F_GETFD touches neither the data nor the file position, so the check can be used on a descriptor
// whose offset is compared later. Only EBADF counts as closed.
bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// ---------------------------------------------------------------------------
// The value type

TEST_F(PassphraseTest, NeverShowsItself) {
  const Passphrase p("correct horse");
  // The mask has to come out the same by every route a value could take into a log: repr(), the
  // stream operator, and the printer the test library uses in failure messages.
  EXPECT_EQ(p.repr(), "<Passphrase \"***hidden***\">");
  std::ostringstream os;
  os << p;
  EXPECT_EQ(os.str(), "<Passphrase \"***hidden***\">");
  // What a failed test assertion would print.
  EXPECT_EQ(::testing::PrintToString(p), "<Passphrase \"***hidden***\">");
}

// The steps run as a chain on a, b and c, so each one also starts from the state the last one left
// behind.
TEST_F(PassphraseTest, CopiesAndMovesKeepTheValue) {
  // Short values live inside the string object, long ones on the heap;
  // moves handle the two differently.
  for (const std::string value : {"secret", "a much longer secret that lives on the heap"}) {
    SCOPED_TRACE(value);
    Passphrase a(value);
    Passphrase b = a;
    EXPECT_EQ(b.view(), value);
    Passphrase c = std::move(a);
    EXPECT_EQ(c.view(), value);
    // A moved-from std::string has an unspecified value. That the source is empty is therefore a
    // promise of Passphrase itself, and it has to hold for the short value as well as the long
    // one.
    EXPECT_TRUE(a.empty());
    b = Passphrase("other");
    EXPECT_EQ(b.view(), "other");
    b = std::move(c);
    EXPECT_EQ(b.view(), value);
    // c was emptied by the move just above; assigning to it must make it fully usable again.
    c = b;
    EXPECT_EQ(c.view(), value);
    EXPECT_TRUE(b == c);
    // Dropping the first character, "secret" to "ecret", gives a value that shares its tail but
    // must still compare unequal.
    EXPECT_FALSE(b == Passphrase(value.substr(1)));
  }
}

TEST_F(PassphraseTest, KdfIsPbkdf2HmacSha256OfThePassphraseBytes) {
  // RFC 7914, section 11: PBKDF2-HMAC-SHA256 with P="passwd", S="salt", c=1.
  const Passphrase p("passwd");
  // 64 bytes are two SHA-256 blocks, so this also covers joining the blocks of a longer key. In
  // hex they make 128 digits, 64 on each line below.
  EXPECT_EQ(bin_to_hex(p.kdf("salt", 1, 64).view()),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  // An iteration count of zero is refused with an exception instead of yielding a key.
  EXPECT_THROW(p.kdf("salt", 0, 32), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Environment sources

TEST_F(PassphraseTest, EnvironmentSourcesInOrder) {
  // One row sets up to three sources at once; the expected value tells which one won. An empty
  // optional leaves that variable unset, which differs from setting it to "".
  struct Case {
    const char* name;
    std::optional<std::string> passphrase;
    std::optional<std::string> passcommand;
    std::optional<std::string> fd_content;  // a pipe holding this
    std::optional<std::string> fd_text;     // the variable's value instead
    std::optional<std::string> expected;
  };
  // Expected order: VORN_PASSPHRASE, then the command, then the descriptor. The first row shows
  // that a set but empty variable already ends the search. In the row with "three" the text is no
  // number, so the result is no passphrase and not an exception.
  const Case cases[] = {
      {"empty VORN_PASSPHRASE is a passphrase", "", "printf cmd", "fd", {}, ""},
      {"VORN_PASSPHRASE first", "env", "printf cmd", "fd", {}, "env"},
      {"command before descriptor", {}, "printf 'cmd\\n\\n'", "fd", {}, "cmd"},
      {"descriptor last", {}, {}, "fd-secret\n", {}, "fd-secret"},
      {"descriptor with blanks around the number", {}, {}, "x", " %d ", "x"},
      {"descriptor that is not a number", {}, {}, {}, "three", {}},
      {"nothing set", {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset the value remembered from "descriptor last" would also answer the next
    // row, which expects "x".
    reset_fd_passphrase_for_tests();
    ScopedEnv env;
    env.set("VORN_PASSPHRASE", c.passphrase);
    env.set("VORN_PASSCOMMAND", c.passcommand);
    int fd = -1;
    if (c.fd_content) fd = pipe_with(*c.fd_content);
    // The text takes the place of the plain number. For " %d " and descriptor 7 the variable
    // becomes " 7 ", and the blanks must not keep the number from being read.
    if (c.fd_text)
      env.set("VORN_PASSPHRASE_FD", pformat(*c.fd_text, fd));
    else
      env.set("VORN_PASSPHRASE_FD", fd >= 0 ? std::optional<std::string>(std::to_string(fd)) : std::nullopt);
    auto p = Passphrase::env_passphrase();
    // Has to be an ASSERT: once both sides agree on having a value, dereferencing the expected one
    // below is valid.
    ASSERT_EQ(p.has_value(), c.expected.has_value());
    if (p) {
      EXPECT_EQ(p->view(), *c.expected);
    }
    // When an earlier source won, the pipe can still be open and is closed here. When the
    // descriptor was read it is closed already, and the number must not be closed a second time.
    if (fd >= 0 && fd_is_open(fd)) ::close(fd);
  }
}

// "\\n" in these strings reaches the command as a backslash and an n, and printf turns it into the
// newline. Blanks survive, as in " pw ", and so does a newline in the middle. The octal escapes
// yield the two UTF-8 bytes of one letter, which must come through unchanged.
TEST_F(PassphraseTest, PasscommandOutputKeepsAllButTrailingNewlines) {
  const std::pair<const char*, const char*> cases[] = {
      {"printf 'pw\\n\\n'", "pw"},
      {"printf 'a\\nb\\n'", "a\nb"},
      {"printf ' pw \\n'", " pw "},
      {"printf ''", ""},
      {"printf 'p\\303\\244ss'", "p\xc3\xa4ss"},
  };
  for (const auto& [cmd, expected] : cases) {
    SCOPED_TRACE(cmd);
    ScopedEnv env{{"VORN_PASSCOMMAND", cmd}};
    auto p = Passphrase::env_passcommand();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->view(), expected);
  }
}

TEST_F(PassphraseTest, PasscommandRunsWithTheSystemEnvironmentForChildren) {
  // The passphrase is never handed on to the command; the version is.
  ScopedEnv env{{"VORN_PASSPHRASE", "leak"},
                  {"VORN_PASSCOMMAND",
                   "sh -c 'printf \"%s|%s\" \"${VORN_PASSPHRASE-absent}\" \"${VORN_VERSION:+version}\"'"}};
  // Called directly because env_passphrase() would stop at VORN_PASSPHRASE and return "leak". In
  // the shell, ${X-absent} gives "absent" only if X is unset, and ${X:+version} gives "version"
  // only if X is set and not empty, so the check does not depend on the version number.
  auto p = Passphrase::env_passcommand();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->view(), "absent|version");
}

TEST_F(PassphraseTest, PasscommandFailures) {
  // The file gets mode 0644. With no execute bit at all, running it is denied even to root, so the
  // row works for any user.
  const std::string noexec = dir_ / "not-executable";
  std::ofstream(noexec) << "#!/bin/sh\necho pw\n";
  ::chmod(noexec.c_str(), 0644);
  // Pairs of a command and a part of the message it must lead to. An empty or blank command counts
  // as set and fails; it is not skipped like an unset variable.
  const std::pair<std::string, std::string> cases[] = {
      {"false", "Command 'false' returned non-zero exit status 1."},
      {"sh -c 'echo pw; exit 3'", "returned non-zero exit status 3"},
      {"sh -c 'kill -9 $$'", "died with signal 9"},
      {"no-such-program-for-vorn-tests", "executable not found: no-such-program-for-vorn-tests"},
      {"/nonexistent/dir/prog", "executable not found: /nonexistent/dir/prog"},
      {noexec, "permission denied: " + noexec},
      {"", "an empty command line is not permitted"},
      {"   ", "an empty command line is not permitted"},
      {"echo 'unterminated", "No closing quotation"},
  };
  for (const auto& [cmd, reason] : cases) {
    SCOPED_TRACE(cmd);
    ScopedEnv env{{"VORN_PASSCOMMAND", cmd}};
    try {
      // Goes through the general lookup on purpose: a failing command has to end the search with
      // its error rather than fall through to the descriptor.
      Passphrase::env_passphrase();
      ADD_FAILURE() << "no PasscommandFailure";
    } catch (const PasscommandFailure& e) {
      EXPECT_THAT(e.get_message(), HasSubstr("passcommand supplied in VORN_PASSCOMMAND failed: "));
      EXPECT_THAT(e.get_message(), HasSubstr(reason));
      EXPECT_EQ(e.exit_mcode(), 51);
    }
  }
}

// Of the four newlines only the three at the end are dropped, so a passphrase of several lines is
// possible.
TEST_F(PassphraseTest, PassphraseFdIsReadToTheEndAndClosed) {
  const int fd = pipe_with("line one\nline two\n\n\n");
  ScopedEnv env{{"VORN_PASSPHRASE_FD", std::to_string(fd)}};
  auto p = Passphrase::fd_passphrase();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->view(), "line one\nline two");
  EXPECT_FALSE(fd_is_open(fd));
}

TEST_F(PassphraseTest, PassphraseFdIsConsumedOnce) {
  // Opening a key and then choosing a new passphrase asks twice; by the
  // second time the number may belong to a file opened meanwhile, which
  // must be neither read nor closed.
  const std::string other = dir_ / "other";
  std::ofstream(other) << "not a passphrase";
  const int fd = pipe_with("pw\n");
  ScopedEnv env{{"VORN_PASSPHRASE_FD", std::to_string(fd)}};
  ASSERT_EQ(Passphrase::env_passphrase()->view(), "pw");
  // The rest of the test needs the number to be free, so it stops here if the descriptor was left
  // open.
  ASSERT_FALSE(fd_is_open(fd));
  const int reused = ::open(other.c_str(), O_RDONLY);
  ASSERT_GE(reused, 0);
  // open() returns the lowest free number, which is often fd itself. If a lower one was free, dup2
  // moves the file to fd, so that the variable now names the wrong file in either case.
  if (reused != fd) {
    ASSERT_EQ(::dup2(reused, fd), fd);
    ::close(reused);
  }
  // The variable still names fd, yet the answer has to be the remembered "pw". Reading again would
  // give "not a passphrase".
  EXPECT_EQ(Passphrase::env_passphrase()->view(), "pw");
  EXPECT_TRUE(fd_is_open(fd));
  // Any read through the descriptor would have moved the offset away from 0.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << "the other file was not read";
  ::close(fd);
}

TEST_F(PassphraseTest, PassphraseFdFailures) {
  // A descriptor that is not open.
  int p[2];
  // Creating a pipe and closing both ends gives a number that was valid a moment ago and is
  // certainly closed now.
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  ::close(p[1]);
  {
    ScopedEnv env{{"VORN_PASSPHRASE_FD", std::to_string(p[0])}};
    EXPECT_THROW(Passphrase::fd_passphrase(), NoPassphraseFailure);
  }
  // The attempts are kept apart, so that no outcome of an earlier one can answer the next.
  reset_fd_passphrase_for_tests();
  {
    // "-1" is a number, unlike "three" in the table of sources, but no valid descriptor. It raises
    // a failure where the text that is no number just gives no passphrase.
    ScopedEnv env{{"VORN_PASSPHRASE_FD", "-1"}};
    EXPECT_THROW(Passphrase::fd_passphrase(), NoPassphraseFailure);
  }
  // Endless data (here: a file one byte too long) is refused, and the
  // descriptor is still closed.
  const std::string big = dir_ / "big";
  std::ofstream(big) << std::string(MAX_PASSPHRASE_SIZE + 1, 'a');
  const int fd = ::open(big.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  reset_fd_passphrase_for_tests();
  {
    ScopedEnv env{{"VORN_PASSPHRASE_FD", std::to_string(fd)}};
    try {
      Passphrase::fd_passphrase();
      ADD_FAILURE() << "no NoPassphraseFailure";
    } catch (const NoPassphraseFailure& e) {
      EXPECT_THAT(e.get_message(), HasSubstr("longer than"));
    }
  }
  EXPECT_FALSE(fd_is_open(fd));
}

// ---------------------------------------------------------------------------
// Interactive query

TEST_F(PassphraseTest, GetpassReturnsTheLine) {
  ScriptedConsole console;
  // The console is declared before the scoped object, so it is destroyed after it and stays valid
  // as long as it is installed.
  ScopedPassphraseConsole use(console);
  console.lines = {"typed"};
  EXPECT_EQ(Passphrase::getpass("Enter passphrase for key /k: ").view(), "typed");
  EXPECT_THAT(console.prompts, ElementsAre("Enter passphrase for key /k: "));
}

// getpass() only asks the console. The variables matter for the message alone: with
// VORN_PASSPHRASE set to "x" it still fails, and merely says that the variable is set.
TEST_F(PassphraseTest, GetpassAtEndOfInputNamesWhatWasTried) {
  struct Case {
    std::optional<std::string> passphrase, passcommand;
    const char* expected;
  };
  const Case cases[] = {
      {{}, {}, "VORN_PASSPHRASE is not set. VORN_PASSCOMMAND is not set. Interactive password query failed."},
      {"x", {}, "VORN_PASSPHRASE is set. VORN_PASSCOMMAND is not set. Interactive password query failed."},
      {{}, "false", "VORN_PASSPHRASE is not set. VORN_PASSCOMMAND is set. Interactive password query failed."},
  };
  // No lines are queued, so every read is at end of input and one console can serve all rows.
  ScriptedConsole console;
  ScopedPassphraseConsole use(console);
  for (const auto& c : cases) {
    ScopedEnv env{{"VORN_PASSPHRASE", c.passphrase}, {"VORN_PASSCOMMAND", c.passcommand}};
    try {
      Passphrase::getpass("Enter passphrase: ");
      ADD_FAILURE() << "no NoPassphraseFailure";
    } catch (const NoPassphraseFailure& e) {
      EXPECT_EQ(e.get_message(), std::string("can not acquire a passphrase: ") + c.expected);
      EXPECT_EQ(e.exit_mcode(), 50);
    }
  }
}

// ---------------------------------------------------------------------------
// New passphrase

TEST_F(PassphraseTest, NewPassphraseDialogues) {
  using Lines = std::deque<std::optional<std::string>>;
  const std::string kNew = "Enter new passphrase: ";
  const std::string kAgain = "Enter same passphrase again: ";
  const std::string kBlank = "Passphrase must not be blank";
  const std::string kMismatch = "Passphrases do not match";
  struct Case {
    const char* name;
    bool allow_empty;
    Lines lines;
    std::optional<std::string> expected;  // nothing: PasswordRetriesExceeded
    std::vector<std::string> prompts;
    std::vector<std::string> notices;
  };
  // A blank first entry is refused before the confirmation is asked, so its row shows kNew twice
  // and then kAgain. A mismatch is noticed only after both entries and starts again at kNew. Ten
  // refused entries use up the retries, hence ten prompts and ten notices.
  const Case cases[] = {
      {"entered twice", false, {"pw", "pw"}, "pw", {kNew, kAgain}, {}},
      {"blank refused, asked again", false, {"", "pw", "pw"}, "pw", {kNew, kNew, kAgain}, {kBlank}},
      {"blank allowed", true, {"", ""}, "", {kNew, kAgain}, {}},
      {"mismatch, asked again", false, {"one", "two", "pw", "pw"}, "pw", {kNew, kAgain, kNew, kAgain}, {kMismatch}},
      {"mismatch by a trailing blank", false, {"pw", "pw ", "pw", "pw"}, "pw", {kNew, kAgain, kNew, kAgain},
       {kMismatch}},
      {"ten blanks", false, Lines(10, std::string()), {}, std::vector<std::string>(10, kNew),
       std::vector<std::string>(10, kBlank)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConsole console;
    ScopedPassphraseConsole use(console);
    console.lines = c.lines;
    if (c.expected) {
      EXPECT_EQ(Passphrase::new_passphrase(c.allow_empty).view(), *c.expected);
    } else {
      EXPECT_THROW(Passphrase::new_passphrase(c.allow_empty), PasswordRetriesExceeded);
    }
    // Comparing whole lists checks the order and also that no extra prompt was shown.
    EXPECT_EQ(console.prompts, c.prompts);
    EXPECT_EQ(console.notices, c.notices);
  }
}

TEST_F(PassphraseTest, NewPassphraseGivesUpAfterTenMismatches) {
  ScriptedConsole console;
  ScopedPassphraseConsole use(console);
  for (int i = 0; i < 10; ++i) {
    console.lines.push_back("a" + std::to_string(i));
    console.lines.push_back("b" + std::to_string(i));
  }
  // The two spare lines are equal on purpose: an eleventh round would accept them and return a
  // passphrase, so the missing exception would show it.
  console.lines.push_back("never read");
  console.lines.push_back("never read");
  try {
    Passphrase::new_passphrase();
    ADD_FAILURE() << "no PasswordRetriesExceeded";
  } catch (const PasswordRetriesExceeded& e) {
    EXPECT_EQ(e.get_message(), "exceeded the maximum password retries");
    EXPECT_EQ(e.exit_mcode(), 53);
  }
  // Ten rounds of two prompts each; the two spare lines must still be in the queue afterwards.
  EXPECT_EQ(console.prompts.size(), 20u);
  EXPECT_EQ(console.notices, std::vector<std::string>(10, "Passphrases do not match"));
  EXPECT_EQ(console.lines.size(), 2u);
}

// End of input at the confirmation is not a mismatch and must not lead to another round; it ends
// the dialogue with its own error.
TEST_F(PassphraseTest, NewPassphraseEndOfInputFails) {
  ScriptedConsole console;
  ScopedPassphraseConsole use(console);
  console.lines = {"pw"};  // then end of input at the confirmation
  EXPECT_THROW(Passphrase::new_passphrase(), NoPassphraseFailure);
}

TEST_F(PassphraseTest, NewPassphraseFromTheEnvironmentAsItIs) {
  struct Case {
    std::optional<std::string> new_pp, pp;
    std::string expected;
  };
  // Taken unchanged: the empty value too, although blank ones are refused
  // interactively.
  const Case cases[] = {{"new", "old", "new"}, {{}, "old", "old"}, {"", {}, ""}, {{}, "", ""}};
  // The new variable wins over the old one. An empty question text shows that no verification is
  // offered for a value from the environment.
  for (const auto& c : cases) {
    ScriptedConsole console;
    ScopedPassphraseConsole use(console);
    ScopedEnv env{{"VORN_NEW_PASSPHRASE", c.new_pp}, {"VORN_PASSPHRASE", c.pp}};
    EXPECT_EQ(Passphrase::new_passphrase(false).view(), c.expected);
    EXPECT_THAT(console.prompts, IsEmpty());
    EXPECT_THAT(console.question_text(), IsEmpty());
  }
}

TEST_F(PassphraseTest, NewPassphraseOffersVerification) {
  ScriptedConsole console;
  ScopedPassphraseConsole use(console);
  console.lines = {"pw", "pw"};
  console.answers.str("y\n");
  EXPECT_EQ(Passphrase::new_passphrase().view(), "pw");
  EXPECT_THAT(console.question_text(),
              HasSubstr("Do you want your passphrase to be displayed for verification? [yN]: "));
  EXPECT_THAT(console.notices, ElementsAre("Your passphrase (between double-quotes): \"pw\"",
                                           "Make sure the passphrase displayed above is exactly what you wanted."));
}

TEST_F(PassphraseTest, VerificationAnswers) {
  const std::string kShown = "Make sure the passphrase displayed above is exactly what you wanted.";
  const std::string kAdvice =
      "As you have a non-ASCII passphrase, it is recommended to keep the UTF-8 encoding in hex together with the "
      "passphrase at a safe place.";
  // A row's env answers the question instead of the typed input; invalid_shown says whether the
  // retry message must appear in the question's output.
  struct Case {
    const char* name;
    std::string passphrase;
    std::optional<std::string> env;
    std::string input;
    std::vector<std::string> notices;
    bool invalid_shown;
  };
  // When both are given the environment wins: "yes" beats a typed "n", and "no" beats a typed "y".
  // In the hex row "p" is 70, the next letter is c3a4, "ss" is 7373 and the blank is 20; the hex
  // form and the advice follow only for a non-ASCII value.
  const Case cases[] = {
      {"no answer means no", "pw", {}, "", {}, false},
      {"answered no", "pw", {}, "n\n", {}, false},
      {"answered yes", "pw", {}, "y\n", {"Your passphrase (between double-quotes): \"pw\"", kShown}, false},
      {"invalid answer, then yes", "pw", {}, "maybe\nYES\n",
       {"Your passphrase (between double-quotes): \"pw\"", kShown}, true},
      {"answered by the environment", "pw", "yes", "n\n",
       {"Your passphrase (between double-quotes): \"pw\"", kShown}, false},
      {"declined by the environment", "pw", "no", "y\n", {}, false},
      {"non-ASCII shown in hex as well", "p\xc3\xa4ss w\xc3\xb6rd", "y", "",
       {"Your passphrase (between double-quotes): \"p\xc3\xa4ss w\xc3\xb6rd\"", kShown,
        "Your passphrase (UTF-8 encoding in hex): 70c3a473732077c3b67264", kAdvice},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConsole console;
    ScopedPassphraseConsole use(console);
    ScopedEnv env{{"VORN_DISPLAY_PASSPHRASE", c.env}};
    console.answers.str(c.input);
    Passphrase::verification(Passphrase(c.passphrase));
    EXPECT_EQ(console.notices, c.notices);
    const std::string q = console.question_text();
    // The question is printed in every row, also when the environment answers it.
    EXPECT_THAT(q, HasSubstr("Do you want your passphrase to be displayed for verification? [yN]: "));
    EXPECT_EQ(q.find("Invalid answer, try again.") != std::string::npos, c.invalid_shown);
  }
}

// ---------------------------------------------------------------------------
// The real console

// A pseudo-terminal pair: the master end plays the user's keyboard and
// screen, the slave end's path is handed to TerminalConsole.
class Pty {
 public:
  // An early return leaves slave_ at -1, which ok() reports, so tests have to assert ok() first.
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_path_ = ::ptsname(master_);
    slave_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  int master() const { return master_; }
  const std::string& slave_path() const { return slave_path_; }
  // The settings belong to the terminal, not to one descriptor. That is how the parent sees
  // through its own slave descriptor what the child has changed.
  bool echo_on() const {
    struct termios t;
    return ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO);
  }
  // Waits (bounded) until the reader has switched echo off.
  bool wait_for_echo_off() const {
    // At most 1000 waits of 10 ms, about ten seconds.
    for (int i = 0; i < 1000; ++i) {
      if (!echo_on()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Everything the terminal showed so far.
  std::string screen() const {
    std::string s;
    // Draining needs a non-blocking read, or the loop would hang once the output is used up. The
    // old flags are put back afterwards. What is read is gone, so a second call returns only newer
    // output.
    const int flags = ::fcntl(master_, F_GETFL);
    ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    char buf[256];
    ssize_t n;
    while ((n = ::read(master_, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    ::fcntl(master_, F_SETFL, flags);
    return s;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
};

// Runs `body` in a child process and returns its exit status.
template <typename F>
pid_t fork_child(F body) {
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // 98 marks an exception that escaped the body, apart from the codes the bodies return
    // themselves. The child leaves by _exit, so it never runs the remaining tests or the parent's
    // exit handlers.
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
      rc = 98;
    }
    ::_exit(rc);
  }
  // The parent gets the process id at once; the exit status comes from a later wait_status().
  return pid;
}

// The child's exit status; a child that has not ended after a generous
// while (a hung read) is killed and -1 returned, so the test fails instead
// of hanging.
int wait_status(pid_t pid) {
  int status = 0;
  // 3000 polls of 10 ms allow about 30 seconds. Death by a signal becomes 128 plus its number, so
  // SIGINT gives 130 and cannot be taken for a body's own code; -2 means that waitpid itself
  // failed.
  for (int i = 0; i < 3000; ++i) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST_F(PassphraseTest, TerminalReadsWithoutEchoAndRestoresIt) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  // Echo has to be on at first, or wait_for_echo_off() would succeed before the child has done
  // anything.
  ASSERT_TRUE(pty.echo_on());
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t pid = fork_child([&] {
    ::close(result[0]);
    std::FILE* out = std::tmpfile();
    TerminalConsole console(pty.slave_path(), nullptr, out);
    auto p = console.read_hidden("Enter passphrase: ");
    // The child sends the value and what it printed as one string, split by "|". The parent
    // compares both at once.
    std::string report = (p ? std::string(p->view()) : std::string("<none>")) + "|" + read_stream(out);
    return ::write(result[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1;
  });
  ::close(result[1]);
  // Typing earlier could let the terminal echo the text, and the screen check at the end would
  // fail. The parent has closed its write end above, as the read loop below ends only when no
  // writer is left.
  ASSERT_TRUE(pty.wait_for_echo_off());
  const std::string typed = "s3cr\xc3\xa9t words\n";
  ASSERT_EQ(::write(pty.master(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // The child is waited for before its report is read, which works because the short report fits
  // into the pipe's buffer.
  EXPECT_EQ(wait_status(pid), 0);
  std::string report;
  char buf[256];
  ssize_t n;
  while ((n = ::read(result[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
  ::close(result[0]);
  // The line without its end; the prompt and a line end on the output.
  EXPECT_EQ(report, "s3cr\xc3\xa9t words|Enter passphrase: \n");
  EXPECT_TRUE(pty.echo_on());
  EXPECT_THAT(pty.screen(), ::testing::Not(HasSubstr("s3cr")));
}

TEST_F(PassphraseTest, TerminalEchoIsRestoredOnCtrlC) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  const pid_t pid = fork_child([&] {
    TerminalConsole console(pty.slave_path(), nullptr, std::tmpfile());
    try {
      console.read_hidden("Enter passphrase: ");
    } catch (const KeyboardInterrupt&) {
      // The program's default SIGINT disposition is back after the read.
      struct sigaction sa;
      ::sigaction(SIGINT, nullptr, &sa);
      // 42 means that the interrupt arrived as an exception and the default handling is back, 43
      // that it is not; 1 means the read returned normally.
      return sa.sa_handler == SIG_DFL ? 42 : 43;
    }
    return 1;
  });
  // Echo being off shows that the read has begun. A signal before that would meet the default
  // handling and end the child with status 130.
  ASSERT_TRUE(pty.wait_for_echo_off());
  ::kill(pid, SIGINT);
  EXPECT_EQ(wait_status(pid), 42);
  EXPECT_TRUE(pty.echo_on());
}

TEST_F(PassphraseTest, TerminalFallsBackToStandardInput) {
  std::FILE* out = std::tmpfile();
  // The second line has no line end, and the size passed below leaves out the terminating zero
  // byte, which would otherwise be read as input.
  char input[] = "first\nsecond";
  std::FILE* in = ::fmemopen(input, sizeof input - 1, "r");
  ASSERT_NE(in, nullptr);
  // The terminal path does not exist in the fresh directory, so the console has to use the given
  // input stream.
  TerminalConsole console(dir_ / "no-such-tty", in, out);
  auto a = console.read_hidden("Enter passphrase: ");
  // With an empty prompt not even the line end is written. That is why three reads leave only two
  // lines of output.
  auto b = console.read_hidden("");  // a last line without line end
  auto c = console.read_hidden("Again: ");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->view(), "first");
  EXPECT_EQ(b->view(), "second");
  EXPECT_FALSE(c);
  // The line is ended after a prompt, also at end of input.
  EXPECT_EQ(read_stream(out), "Enter passphrase: \nAgain: \n");
  std::fclose(in);
  std::fclose(out);
}

TEST_F(PassphraseTest, TerminalRefusesEndlessLines) {
  // One byte over the limit and no line end. The stream reads directly from this string, so the
  // string has to outlive it.
  std::string input(MAX_PASSPHRASE_SIZE + 1, 'x');
  std::FILE* in = ::fmemopen(input.data(), input.size(), "r");
  ASSERT_NE(in, nullptr);
  std::FILE* out = std::tmpfile();
  TerminalConsole console(dir_ / "no-such-tty", in, out);
  EXPECT_THROW(console.read_hidden("Enter passphrase: "), NoPassphraseFailure);
  std::fclose(in);
  std::fclose(out);
}

}  // namespace
}  // namespace vorn
