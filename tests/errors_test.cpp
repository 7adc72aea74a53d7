/*
 * Pins down how exit codes are classed, merged and numbered, and what error objects report about
 * themselves. The codes of errors depend on the VORN_EXIT_CODES variable, and warnings gather in
 * state shared by the whole process, so the tests that touch either go through a fixture that
 * clears both. add_warning and set_ec feed that state, and get_ec condenses it into one code. The
 * remaining tests check messages, class relations and the system report.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "helpers/errors.h"

namespace vorn {
namespace {

// Lets a test switch schemes freely. The environment and the recorded codes outlive a test, so
// they are put back at its end.
class ExitCodeScheme : public ::testing::Test {
 protected:
  // A null scheme removes the variable, which selects the legacy numbers.
  void use(const char* scheme) {
    if (scheme) {
      setenv("VORN_EXIT_CODES", scheme, 1);
    } else {
      unsetenv("VORN_EXIT_CODES");
    }
    // Resetting follows the change of the variable so that a scheme looked up earlier doesn't stay
    // in force.
    reset_exit_code_scheme();
    init_ec_warnings();
  }
  void TearDown() override { use(nullptr); }
};

TEST(ExitCodes, ClassifyAndMax) {
  struct Case {
    int code;
    const char* cls;
  } cases[] = {{0, "success"}, {1, "warning"}, {2, "error"}, {3, "error"},     {99, "error"},
               {100, "warning"}, {127, "warning"}, {128, "signal"}, {130, "signal"}, {255, "signal"}};
  for (const auto& c : cases) EXPECT_EQ(classify_ec(c.code), c.cls) << c.code;
  EXPECT_THROW(classify_ec(256), std::invalid_argument);
  EXPECT_THROW(classify_ec(-1), std::invalid_argument);
  try {
    classify_ec(256);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid error code: 256");
  }
  // Both are warnings, so the first argument is kept although 105 is larger; between classes the
  // more severe one wins.
  EXPECT_EQ(max_ec(104, 105), 104);
  EXPECT_EQ(max_ec(1, 2), 2);
  EXPECT_EQ(max_ec(2, 130), 130);
  EXPECT_EQ(max_ec(130, 2), 130);
  EXPECT_EQ(max_ec(0, 100), 100);
}

TEST_F(ExitCodeScheme, LegacyAndModernCodesOfErrors) {
  use(nullptr);
  EXPECT_EQ(RepositoryDoesNotExist("/r").exit_code(), 2);
  EXPECT_EQ(FileChangedWarning("f").exit_code(), 1);
  use("modern");
  EXPECT_EQ(RepositoryDoesNotExist("/r").exit_code(), 13);
  EXPECT_EQ(LockTimeout("x").exit_code(), 73);
  EXPECT_EQ(CancelledByUser().exit_code(), 3);
  EXPECT_EQ(FileChangedWarning("f").exit_code(), 100);
  use("legacy");
  EXPECT_EQ(LockTimeout("x").exit_code(), 2);
}

TEST_F(ExitCodeScheme, FinalCodeFromWarnings) {
  use("modern");
  // One vanished file and nothing else: its own code.
  BackupFileNotFoundError nf("open", OsError(ENOENT, "f"));
  // BackupWarning passes on the code of the error it wraps, so a vanished file gives 107 here
  // rather than a general warning code.
  add_warning("x", {}, BackupWarning("f", nf).exit_code(), "curly");
  EXPECT_EQ(get_ec(), 107);
  // Plus a changed file: distinct codes give 1.
  add_warning("y", {}, FileChangedWarning("g").exit_code(), "curly");
  EXPECT_EQ(get_ec(), 1);
  // An error wins over any warnings; a signal over an error.
  set_ec(2);
  // The recorded 107 and 100 are larger numbers than 2, so the ranking goes by class and not by
  // value.
  EXPECT_EQ(get_ec(), 2);
  EXPECT_EQ(get_reset_ec(130), 130);
  // Reading 130 above also emptied the state; leftover warnings would give something other than 0
  // here.
  EXPECT_EQ(get_ec(), 0);
  // Warnings sharing one code give that code; set_ec(1) directly gives 1.
  add_warning("a", {}, 100);
  add_warning("b", {}, 100);
  EXPECT_EQ(get_ec(), 100);
  set_ec(1);
  EXPECT_EQ(get_ec(), 1);
  // A warning never replaces a code of its own class already set.
  init_ec_warnings();
  set_ec(104);
  set_ec(105);
  EXPECT_EQ(get_ec(), 104);
}

TEST(ErrorKinds, MessagesAndFlags) {
  EXPECT_EQ(RepositoryDoesNotExist("/r").get_message(), "Repository /r does not exist.");
  EXPECT_EQ(Error("free text").get_message(), "Error: free text");
  EXPECT_EQ(CancelledByUser().get_message(), "Cancelled by user.");
  EXPECT_EQ(UnknownKeyType(7).get_message(), "Key type 7 is unknown.");
  EXPECT_EQ(TAMUnsupportedSuiteError("x").get_message(),
            "Could not verify manifest: Unsupported suite 'x'; a newer version is needed.");
  EXPECT_EQ(TAMInvalid().get_message(), "Data integrity error: Manifest authentication did not verify");
  EXPECT_EQ(ArchiveTAMInvalid().get_message(), "Data integrity error: Archive authentication did not verify");
  EXPECT_EQ(InvalidPlaceholder("x", "{x}").get_message(), "Invalid placeholder \"x\" in string: {x}");
  EXPECT_EQ(RepositoryDoesNotExist("/r").msgid(), "Repository.DoesNotExist");
  EXPECT_TRUE(RepositoryCheckNeeded("/r").traceback());
  EXPECT_FALSE(RepositoryDoesNotExist("/r").traceback());
  EXPECT_TRUE(IntegrityError("x").user_facing());
  EXPECT_FALSE(BackupError("x").user_facing());

  // Kind relations that handlers rely on.
  try {
    // Catching by the base reference keeps the thrown type's own msgid.
    throw ArchiveTAMRequiredError("a");
  } catch (const TAMRequiredError& e) {
    EXPECT_EQ(e.msgid(), "ArchiveTAMRequiredError");
  }
  // EXPECT_THROW accepts types derived from the one named, so these lines fail if a base class is
  // dropped.
  EXPECT_THROW(throw LockTimeout("l"), LockError);
  EXPECT_THROW(throw NotMyLock("l"), ErrorWithTraceback);
  EXPECT_THROW(throw DecompressionError("d"), IntegrityError);
  EXPECT_THROW(throw ConnectionClosedWithHint("h"), ConnectionClosed);
  EXPECT_THROW(throw InvalidPlaceholder("a", "b"), PlaceholderError);
  // A memory limit is an Error and an OS error at once.
  try {
    throw BufferMemoryLimitExceeded(10, 5);
  } catch (const OsError& e) {
    EXPECT_EQ(e.errnum(), ENOMEM);
  }
  EXPECT_THROW(throw BufferMemoryLimitExceeded(10, 5), Error);
  EXPECT_EQ(BufferMemoryLimitExceeded(10, 5).get_message(), "Requested buffer size 10 is above the limit of 5.");
}

TEST(ErrorKinds, BackupOSErrorAndWarning) {
  BackupOSError with_op("open", OsError(ENOENT, "/x/y"));
  EXPECT_EQ(with_op.get_message(), "open: [Errno 2] No such file or directory: '/x/y'");
  BackupOSError no_op("", OsError(EACCES, "/x"));
  EXPECT_EQ(no_op.get_message(), "[Errno 13] Permission denied: '/x'");
  // The warning puts its path in front of the wrapped message and takes over that error's msgid
  // and modern code.
  BackupWarning w("P", with_op);
  EXPECT_EQ(w.get_message(), "P: open: [Errno 2] No such file or directory: '/x/y'");
  EXPECT_EQ(w.msgid(), "BackupOSError");
  EXPECT_EQ(w.exit_mcode(), 104);
  BackupRaceConditionError race("P");
  EXPECT_EQ(BackupWarning("P", race).get_message(),
            "P: file type or inode changed while we backed it up (race condition, skipped file)");
}

TEST(ErrorKinds, UnexpectedServerDataIsShownSafely) {
  // Text is cut to its first 128 of 200 characters.
  UnexpectedRPCDataFormatFromServer text(std::string(200, 'a'));
  EXPECT_EQ(text.get_message(), "Got unexpected RPC data format from server:\n" + std::string(128, 'a'));
  // Bytes that aren't text are cut to 128 as well and shown as hex.
  std::string binary(130, '\xff');
  UnexpectedRPCDataFormatFromServer bin(binary);
  const std::string msg = bin.get_message();
  const std::string shown = msg.substr(msg.find('\n') + 1);
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < shown.size()) {
    std::size_t nl = shown.find('\n', start);
    std::string line = shown.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Sixteen two-digit pairs with single blanks between them take 16 * 2 + 15 = 47 characters.
    EXPECT_LE(line.size(), 48u);
    ++lines;
    // A last line without a newline is counted before the loop ends.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  EXPECT_EQ(lines, 8u);  // 128 hex pairs, 16 to a line
  EXPECT_EQ(shown.substr(0, 5), "FF FF");
}

TEST(Sysinfo, CanBeSwitchedOff) {
  setenv("VORN_SHOW_SYSINFO", "No", 1);
  EXPECT_EQ(sysinfo(), "");
  unsetenv("VORN_SHOW_SYSINFO");
  const std::string s = sysinfo();
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(s.rfind("Platform: ", 0), 0u);
  EXPECT_NE(s.find("\nVorn: 1.4.1  "), std::string::npos);
  EXPECT_NE(s.find("msgpack: "), std::string::npos);
  EXPECT_NE(s.find("\nPID: "), std::string::npos);
  EXPECT_NE(s.find("SSH_ORIGINAL_COMMAND: "), std::string::npos);
}

}  // namespace
}  // namespace vorn
