// Error and warning kinds, operating-system errors, signal exceptions and
// the process-wide exit-code state.
//
// Every user-facing failure is an exception derived from ErrorBase. A kind
// carries a message template ("{}" placeholders), a message identifier
// (msgid, written into JSON log lines), a traceback flag (whether the entry
// point logs a diagnostic report at ERROR rather than DEBUG) and a "modern"
// exit code. Which exit code a process actually uses depends on the scheme
// chosen by VORN_EXIT_CODES: "modern" gives every kind its own code, anything
// else ("legacy") maps every error to 2 and every warning to 1.
//
// Kinds that belong to a class of the program are spelled ClassKind in C++
// (RepositoryDoesNotExist) and shown as "Class.Kind" (the msgid,
// "Repository.DoesNotExist"); the class itself re-exports them
// (Repository::DoesNotExist).
#pragma once

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "helpers/strformat.h"

namespace vorn {

// ---------------------------------------------------------------------------
// Exit codes
// ---------------------------------------------------------------------------

inline constexpr int EXIT_SUCCESS_CODE = 0;
inline constexpr int EXIT_WARNING = 1;
inline constexpr int EXIT_ERROR = 2;
inline constexpr int EXIT_ERROR_BASE = 3;
inline constexpr int EXIT_WARNING_BASE = 100;
inline constexpr int EXIT_SIGNAL_BASE = 128;

// True when VORN_EXIT_CODES selects the modern scheme. Read once per process;
// reset_exit_code_scheme() makes the next call read the environment again
// (for tests that switch schemes).
bool modern_exit_codes();
void reset_exit_code_scheme();

// "success", "warning", "error" or "signal". Throws std::invalid_argument
// "invalid error code: N" for a code outside all ranges.
std::string classify_ec(int code);
// The more severe of two codes by class (signal > error > warning >
// success); with equal classes the first wins.
int max_ec(int a, int b);

// ---------------------------------------------------------------------------
// Operating-system errors
// ---------------------------------------------------------------------------

// Information about a failed operating-system call. Deliberately not derived
// from std::exception so that a kind can be both an Error and an OS error
// (BufferMemoryLimitExceeded) without an ambiguous base; catch OS errors as
// `const OsError&`.
class OsError {
 public:
  OsError(int errnum, std::string filename = {}, std::string strerror_text = {});
  virtual ~OsError() = default;
  int errnum() const { return errno_; }
  const std::string& strerror_text() const { return strerror_; }
  const std::string& filename() const { return filename_; }
  // "[Errno N] description: 'filename'" (the file part only when set).
  std::string os_message() const;

 private:
  int errno_;
  std::string strerror_;
  std::string filename_;
};

// The ordinary thrown form of an operating-system error.
class SystemError : public std::exception, public OsError {
 public:
  SystemError(int errnum, std::string filename = {}, std::string strerror_text = {});
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

// Throws SystemError for the current errno and the given file name.
[[noreturn]] void throw_errno(const std::string& filename = {});
[[noreturn]] void throw_errno(int errnum, const std::string& filename);

// A value given on the command line (or through a validator) that is not
// acceptable. The parser reports it as a usage error; outside the parser it
// ends the process with 4 (modern) or 2 (legacy).
class ArgumentTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// ---------------------------------------------------------------------------
// Signal exceptions (not errors; the entry point maps them to 128 + signal)
// ---------------------------------------------------------------------------

class SignalException : public std::exception {
 public:
  virtual int signal_number() const = 0;
};
class SigHup : public SignalException {
 public:
  int signal_number() const override { return 1; }
  const char* what() const noexcept override { return "SIGHUP"; }
};
class SigTerm : public SignalException {
 public:
  int signal_number() const override { return 15; }
  const char* what() const noexcept override { return "SIGTERM"; }
};
class KeyboardInterrupt : public SignalException {
 public:
  int signal_number() const override { return 2; }
  const char* what() const noexcept override { return "KeyboardInterrupt"; }
};

// ---------------------------------------------------------------------------
// Error kinds
// ---------------------------------------------------------------------------

template <typename T>
concept NotAnError = !std::is_base_of_v<class ErrorBase, std::remove_cvref_t<T>>;

class ErrorBase : public std::exception {
 public:
  ErrorBase() = default;
  template <typename... A>
    requires(sizeof...(A) > 0 && (NotAnError<A> && ...))
  explicit ErrorBase(A&&... args) : args_{FormatArg(std::forward<A>(args))...} {}

  virtual std::string_view msgid() const { return "ErrorBase"; }
  virtual std::string_view message_template() const { return "ErrorBase: {}"; }
  virtual int exit_mcode() const { return 2; }
  virtual bool traceback() const { return false; }
  // True for kinds that are reported as user-facing errors (Error and below).
  virtual bool user_facing() const { return false; }

  // The template with the arguments filled in.
  virtual std::string get_message() const;
  // The exit code under the process's scheme.
  int exit_code() const;
  const FormatArgs& args() const { return args_; }
  const char* what() const noexcept override;

 protected:
  FormatArgs args_;

 private:
  mutable std::string what_;
};

#define VORN_ERROR_KIND(Name, Parent, MsgId, Template, Code, Traceback)      \
  class Name : public Parent {                                              \
   public:                                                                  \
    using Parent::Parent;                                                   \
    std::string_view msgid() const override { return MsgId; }               \
    std::string_view message_template() const override { return Template; } \
    int exit_mcode() const override { return Code; }                        \
    bool traceback() const override { return Traceback; }                   \
  }

class Error : public ErrorBase {
 public:
  using ErrorBase::ErrorBase;
  std::string_view msgid() const override { return "Error"; }
  std::string_view message_template() const override { return "Error: {}"; }
  int exit_mcode() const override { return 2; }
  bool user_facing() const override { return true; }
};

VORN_ERROR_KIND(ErrorWithTraceback, Error, "ErrorWithTraceback", "Error: {}", 2, true);
VORN_ERROR_KIND(IntegrityError, ErrorWithTraceback, "IntegrityError", "Data integrity error: {}", 90, true);
VORN_ERROR_KIND(RTError, Error, "RTError", "Runtime Error: {}", 2, false);
VORN_ERROR_KIND(CommandError, Error, "CommandError", "Command Error: {}", 4, false);
VORN_ERROR_KIND(CancelledByUser, Error, "CancelledByUser", "Cancelled by user.", 3, false);

// A kind that is an Error and an operating-system error at once, so that
// handlers of OS errors catch it too.
class BufferMemoryLimitExceeded : public Error, public OsError {
 public:
  BufferMemoryLimitExceeded(std::size_t requested, std::size_t limit);
  std::string_view msgid() const override { return "Buffer.MemoryLimitExceeded"; }
  std::string_view message_template() const override {
    return "Requested buffer size {} is above the limit of {}.";
  }
};

VORN_ERROR_KIND(EfficientCollectionQueueSizeUnderflow, Error, "EfficientCollectionQueue.SizeUnderflow",
                "Could not pop_front first {} elements, collection only has {} elements..", 2, false);
VORN_ERROR_KIND(ChunksIndexError, Error, "ChunksIndexError",
                "Chunk ID {} missing from chunks index, corrupted chunks index - aborting transaction.", 2, false);
VORN_ERROR_KIND(ImmutablePassphraseError, Error, "ImmutablePassphraseError",
                "The passphrase for this encryption key type can't be changed.", 2, false);
VORN_ERROR_KIND(PlaceholderError, Error, "PlaceholderError", "Formatting Error: \"{}\".format({}): {}({})", 5,
                false);
VORN_ERROR_KIND(InvalidPlaceholder, PlaceholderError, "InvalidPlaceholder", "Invalid placeholder \"{}\" in string: {}",
                6, false);

VORN_ERROR_KIND(RepositoryAlreadyExists, Error, "Repository.AlreadyExists", "A repository already exists at {}.", 10,
                false);
VORN_ERROR_KIND(RepositoryTolvaRepository, Error, "Repository.TolvaRepository",
                "Tolva repository detected. Please run \"vorn upgrade {}\".", 11, false);
VORN_ERROR_KIND(RepositoryCheckNeeded, ErrorWithTraceback, "Repository.CheckNeeded",
                "Inconsistency detected. Please run \"vorn check {}\".", 12, true);
VORN_ERROR_KIND(RepositoryDoesNotExist, Error, "Repository.DoesNotExist", "Repository {} does not exist.", 13, false);
VORN_ERROR_KIND(RepositoryInsufficientFreeSpaceError, Error, "Repository.InsufficientFreeSpaceError",
                "Insufficient free space to complete transaction (required: {}, available: {}).", 14, false);
VORN_ERROR_KIND(RepositoryInvalidRepository, Error, "Repository.InvalidRepository",
                "{} is not a valid repository. Check repo config.", 15, false);
VORN_ERROR_KIND(RepositoryInvalidRepositoryConfig, Error, "Repository.InvalidRepositoryConfig",
                "{} does not have a valid configuration. Check repo config [{}].", 16, false);
VORN_ERROR_KIND(RepositoryObjectNotFound, ErrorWithTraceback, "Repository.ObjectNotFound",
                "Object with key {} not found in repository {}.", 17, true);
VORN_ERROR_KIND(RepositoryParentPathDoesNotExist, Error, "Repository.ParentPathDoesNotExist",
                "The parent path of the repo directory [{}] does not exist.", 18, false);
VORN_ERROR_KIND(RepositoryPathAlreadyExists, Error, "Repository.PathAlreadyExists", "There is already something at {}.",
                19, false);
VORN_ERROR_KIND(RepositoryStorageQuotaExceeded, Error, "Repository.StorageQuotaExceeded",
                "The storage quota ({}) has been exceeded ({}). Try deleting some archives.", 20, false);
VORN_ERROR_KIND(RepositoryPathPermissionDenied, Error, "Repository.PathPermissionDenied", "Permission denied to {}.", 21,
                false);

VORN_ERROR_KIND(MandatoryFeatureUnsupported, Error, "MandatoryFeatureUnsupported",
                "Unsupported repository feature(s) {}. A newer version of vorn is required to access this repository.",
                25, false);
VORN_ERROR_KIND(NoManifestError, Error, "NoManifestError", "Repository has no manifest.", 26, false);
VORN_ERROR_KIND(UnsupportedManifestError, Error, "UnsupportedManifestError",
                "Unsupported manifest envelope. A newer version is required to access this repository.", 27, false);

VORN_ERROR_KIND(ArchiveAlreadyExists, Error, "Archive.AlreadyExists", "Archive {} already exists", 30, false);
VORN_ERROR_KIND(ArchiveDoesNotExist, Error, "Archive.DoesNotExist", "Archive {} does not exist", 31, false);
VORN_ERROR_KIND(ArchiveIncompatibleFilesystemEncodingError, Error, "Archive.IncompatibleFilesystemEncodingError",
                "Failed to encode filename \"{}\" into file system encoding \"{}\". Consider configuring the LANG "
                "environment variable.",
                32, false);

VORN_ERROR_KIND(KeyfileInvalidError, Error, "KeyfileInvalidError", "Invalid key data for repository {} found in {}.", 40,
                false);
VORN_ERROR_KIND(KeyfileMismatchError, Error, "KeyfileMismatchError", "Mismatch between repository {} and key file {}.",
                41, false);
VORN_ERROR_KIND(KeyfileNotFoundError, Error, "KeyfileNotFoundError", "No key file for repository {} found in {}.", 42,
                false);
VORN_ERROR_KIND(NotAVornKeyFile, Error, "NotAVornKeyFile", "This file is not a vorn key backup, aborting.", 43, false);
VORN_ERROR_KIND(RepoKeyNotFoundError, Error, "RepoKeyNotFoundError",
                "No key entry found in the config of repository {}.", 44, false);
VORN_ERROR_KIND(RepoIdMismatch, Error, "RepoIdMismatch",
                "This key backup seems to be for a different backup repository, aborting.", 45, false);
VORN_ERROR_KIND(UnencryptedRepo, Error, "UnencryptedRepo",
                "Key management not available for unencrypted repositories.", 46, false);
VORN_ERROR_KIND(UnknownKeyType, Error, "UnknownKeyType", "Key type {0} is unknown.", 47, false);
VORN_ERROR_KIND(UnsupportedPayloadError, Error, "UnsupportedPayloadError",
                "Unsupported payload type {}. A newer version is required to access this repository.", 48, false);

VORN_ERROR_KIND(NoPassphraseFailure, Error, "NoPassphraseFailure", "can not acquire a passphrase: {}", 50, false);
VORN_ERROR_KIND(PasscommandFailure, Error, "PasscommandFailure", "passcommand supplied in VORN_PASSCOMMAND failed: {}",
                51, false);
VORN_ERROR_KIND(PassphraseWrong, Error, "PassphraseWrong",
                "passphrase supplied in VORN_PASSPHRASE, by VORN_PASSCOMMAND or via VORN_PASSPHRASE_FD is incorrect.",
                52, false);
VORN_ERROR_KIND(PasswordRetriesExceeded, Error, "PasswordRetriesExceeded", "exceeded the maximum password retries", 53,
                false);

VORN_ERROR_KIND(CacheInitAbortedError, Error, "Cache.CacheInitAbortedError", "Cache initialization aborted", 60, false);
VORN_ERROR_KIND(CacheEncryptionMethodMismatch, Error, "Cache.EncryptionMethodMismatch",
                "Repository encryption method changed since last access, refusing to continue", 61, false);
VORN_ERROR_KIND(CacheRepositoryAccessAborted, Error, "Cache.RepositoryAccessAborted", "Repository access aborted", 62,
                false);
VORN_ERROR_KIND(CacheRepositoryIDNotUnique, Error, "Cache.RepositoryIDNotUnique",
                "Cache is newer than repository - do you have multiple, independently updated repos with same ID?", 63,
                false);
VORN_ERROR_KIND(CacheRepositoryReplay, Error, "Cache.RepositoryReplay",
                "Cache, or information obtained from the security directory is newer than repository - this is either "
                "an attack or unsafe (multiple repos with same ID)",
                64, false);

VORN_ERROR_KIND(LockError, Error, "LockError", "Failed to acquire the lock {}.", 70, false);
VORN_ERROR_KIND(LockErrorT, ErrorWithTraceback, "LockErrorT", "Failed to acquire the lock {}.", 71, true);
VORN_ERROR_KIND(LockFailed, LockErrorT, "LockFailed", "Failed to create/acquire the lock {} ({}).", 72, true);
VORN_ERROR_KIND(LockTimeout, LockError, "LockTimeout", "Failed to create/acquire the lock {} (timeout).", 73, false);
VORN_ERROR_KIND(NotLocked, LockErrorT, "NotLocked", "Failed to release the lock {} (was not locked).", 74, true);
VORN_ERROR_KIND(NotMyLock, LockErrorT, "NotMyLock", "Failed to release the lock {} (was/is locked, but not by me).", 75,
                true);

VORN_ERROR_KIND(ConnectionClosed, Error, "ConnectionClosed", "Connection closed by remote host", 80, false);
VORN_ERROR_KIND(ConnectionClosedWithHint, ConnectionClosed, "ConnectionClosedWithHint",
                "Connection closed by remote host. {}", 81, false);
VORN_ERROR_KIND(InvalidRPCMethod, Error, "InvalidRPCMethod", "RPC method {} is not valid", 82, false);
VORN_ERROR_KIND(PathNotAllowed, Error, "PathNotAllowed", "Repository path not allowed: {}", 83, false);
VORN_ERROR_KIND(RemoteRepositoryRPCServerOutdated, Error, "RemoteRepository.RPCServerOutdated",
                "Vorn server is too old for {}. Required version {}", 84, false);
VORN_ERROR_KIND(UnexpectedRPCDataFormatFromClient, Error, "UnexpectedRPCDataFormatFromClient",
                "Vorn {}: Got unexpected RPC data format from client.", 85, false);

// Shows the offending data: decoded as UTF-8 and cut to 128 characters, or,
// when it does not decode, the first 128 bytes as upper-case hex pairs
// wrapped at 48 characters.
class UnexpectedRPCDataFormatFromServer : public Error {
 public:
  explicit UnexpectedRPCDataFormatFromServer(std::string data);
  std::string_view msgid() const override { return "UnexpectedRPCDataFormatFromServer"; }
  std::string_view message_template() const override { return "Got unexpected RPC data format from server:\n{}"; }
  int exit_mcode() const override { return 86; }
};

VORN_ERROR_KIND(ConnectionBrokenWithHint, Error, "ConnectionBrokenWithHint", "Connection to remote host is broken. {}",
                87, false);

VORN_ERROR_KIND(FileIntegrityError, IntegrityError, "FileIntegrityError", "File failed integrity check: {}", 91, true);
VORN_ERROR_KIND(DecompressionError, IntegrityError, "DecompressionError", "Decompression error: {}", 92, true);

// Authentication failures of the manifest and of archive metadata. Raised
// without arguments they carry their standard description.
class TAMInvalid : public IntegrityError {
 public:
  TAMInvalid() : IntegrityError("Manifest authentication did not verify") {}
  using IntegrityError::IntegrityError;
  std::string_view msgid() const override { return "TAMInvalid"; }
  int exit_mcode() const override { return 97; }
};
class ArchiveTAMInvalid : public IntegrityError {
 public:
  ArchiveTAMInvalid() : IntegrityError("Archive authentication did not verify") {}
  using IntegrityError::IntegrityError;
  std::string_view msgid() const override { return "ArchiveTAMInvalid"; }
  int exit_mcode() const override { return 95; }
};
VORN_ERROR_KIND(TAMRequiredError, IntegrityError, "TAMRequiredError",
                "Manifest is unauthenticated, but it is required for this repository.", 98, true);
VORN_ERROR_KIND(ArchiveTAMRequiredError, TAMRequiredError, "ArchiveTAMRequiredError",
                "Archive '{}' is unauthenticated, but it is required for this repository.", 96, true);
VORN_ERROR_KIND(TAMUnsupportedSuiteError, IntegrityError, "TAMUnsupportedSuiteError",
                "Could not verify manifest: Unsupported suite {!r}; a newer version is needed.", 99, true);

// ---------------------------------------------------------------------------
// Backup errors: failures while reading one file-system object. Not
// user-facing; the backup code turns each into a BackupWarning.
// ---------------------------------------------------------------------------

VORN_ERROR_KIND(BackupError, ErrorBase, "BackupError", "{}: backup error", 102, false);
VORN_ERROR_KIND(BackupRaceConditionError, BackupError, "BackupRaceConditionError",
                "{}: file type or inode changed while we backed it up (race condition, skipped file)", 103, false);

// Wraps an operating-system error with the name of the operation that
// failed. Its text is "OP: OS-ERROR-TEXT", or the OS error text alone when
// the operation is empty.
class BackupOSError : public BackupError {
 public:
  BackupOSError(std::string op, const OsError& os_error);
  std::string_view msgid() const override { return "BackupOSError"; }
  std::string_view message_template() const override { return "{}: {}"; }
  int exit_mcode() const override { return 104; }
  std::string get_message() const override;
  const std::string& op() const { return op_; }
  int errnum() const { return os_error_.errnum(); }
  const std::string& strerror_text() const { return os_error_.strerror_text(); }
  const std::string& filename() const { return os_error_.filename(); }
  const OsError& os_error() const { return os_error_; }

 private:
  std::string op_;
  OsError os_error_;
};
class BackupPermissionError : public BackupOSError {
 public:
  using BackupOSError::BackupOSError;
  std::string_view msgid() const override { return "BackupPermissionError"; }
  int exit_mcode() const override { return 105; }
};
class BackupIOError : public BackupOSError {
 public:
  using BackupOSError::BackupOSError;
  std::string_view msgid() const override { return "BackupIOError"; }
  int exit_mcode() const override { return 106; }
};
class BackupFileNotFoundError : public BackupOSError {
 public:
  using BackupOSError::BackupOSError;
  std::string_view msgid() const override { return "BackupFileNotFoundError"; }
  int exit_mcode() const override { return 107; }
};

#undef VORN_ERROR_KIND

// ---------------------------------------------------------------------------
// Warning kinds. Warnings are not thrown: they are handed to the warning
// printer (Archiver::print_warning_instance), which logs and collects them.
// ---------------------------------------------------------------------------

class VornWarning {
 public:
  VornWarning() = default;
  explicit VornWarning(FormatArgs args) : args_(std::move(args)) {}
  virtual ~VornWarning() = default;
  virtual std::string_view msgid() const { return "VornWarning"; }
  virtual std::string_view message_template() const { return "Warning: {}"; }
  virtual int exit_mcode() const { return 1; }
  int exit_code() const;
  std::string get_message() const;
  const FormatArgs& args() const { return args_; }

 protected:
  FormatArgs args_;
};

class FileChangedWarning : public VornWarning {
 public:
  explicit FileChangedWarning(std::string path) : VornWarning({FormatArg(std::move(path))}) {}
  std::string_view msgid() const override { return "FileChangedWarning"; }
  std::string_view message_template() const override { return "{}: file changed while we backed it up"; }
  int exit_mcode() const override { return 100; }
};

class IncludePatternNeverMatchedWarning : public VornWarning {
 public:
  explicit IncludePatternNeverMatchedWarning(std::string pattern) : VornWarning({FormatArg(std::move(pattern))}) {}
  std::string_view msgid() const override { return "IncludePatternNeverMatchedWarning"; }
  std::string_view message_template() const override { return "Include pattern '{}' never matched."; }
  int exit_mcode() const override { return 101; }
};

// A BackupError met while backing up PATH. Template and msgid are those of
// the wrapped error's kind; the exit code is its modern code (102-107) or 1.
class BackupWarning : public VornWarning {
 public:
  BackupWarning(std::string path, const BackupError& error);
  std::string_view msgid() const override { return msgid_; }
  std::string_view message_template() const override { return template_; }
  int exit_mcode() const override { return mcode_; }

 private:
  std::string msgid_;
  std::string template_;
  int mcode_;
};

// ---------------------------------------------------------------------------
// Process-wide exit-code state
// ---------------------------------------------------------------------------

struct CollectedWarning {
  int code;
  std::string message_template;
  FormatArgs args;
  std::string style;  // "percent" or "curly"
};

// The current code becomes max_ec(current, code).
void set_ec(int code);
void add_warning(std::string message_template, FormatArgs args, int wc = EXIT_WARNING,
                 std::string wt = "percent");
// The final exit code: the current code if it is not success; else 0 without
// warnings, the one distinct warning code, or 1 for several distinct codes.
int get_ec(std::optional<int> code = std::nullopt);
int get_reset_ec(std::optional<int> code = std::nullopt);
void init_ec_warnings(int code = 0, std::vector<CollectedWarning> warnings = {});
const std::vector<CollectedWarning>& collected_warnings();

// The system information block appended to diagnostic reports; empty when
// VORN_SHOW_SYSINFO is "no" in any letter case. `argv` is the process's
// argument vector.
std::string sysinfo();
void set_sysinfo_argv(std::vector<std::string> argv);
// The argument vector given to set_sysinfo_argv (the program name first);
// archives record it as their command line.
const std::vector<std::string>& process_argv();

}  // namespace vorn
