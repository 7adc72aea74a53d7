/*
 * Turns failures into message text and process exit codes. Error kinds supply a template and
 * arguments, which are formatted on demand, while the environment decides whether their own codes
 * or the generic ones apply. Codes and warnings gather in process-wide variables: codes are merged
 * by severity as they arrive, and the collected warnings matter at the end if no code other than
 * success was set. A system report for diagnostics is built from the environment and the stored
 * argument vector.
 */
#include "helpers/errors.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <msgpack/version.hpp>
#include <optional>

#include "constants.h"
#include "fuse/fuse_impl.h"
#include "helpers/text.h"

namespace vorn {

// ---------------------------------------------------------------------------
// Exit-code scheme and classes
// ---------------------------------------------------------------------------

namespace {
// Empty until the first query, which is how a cached "legacy" differs from "not read yet".
std::optional<bool> g_modern;
}

bool modern_exit_codes() {
  if (!g_modern) {
    const char* v = std::getenv("VORN_EXIT_CODES");
    g_modern = v != nullptr && std::string_view(v) == "modern";
  }
  return *g_modern;
}

void reset_exit_code_scheme() { g_modern.reset(); }

std::string classify_ec(int code) {
  if (code == 0) return "success";
  // Codes 1 and 2 lie below both ranges and need their own tests. So 1 and 105 are warnings, 2 and
  // 90 are errors, and 143 is a signal; negative codes and those above 255 reach the throw.
  if (code == EXIT_WARNING || (code >= EXIT_WARNING_BASE && code < EXIT_SIGNAL_BASE)) return "warning";
  if (code == EXIT_ERROR || (code >= EXIT_ERROR_BASE && code < EXIT_WARNING_BASE)) return "error";
  if (code >= EXIT_SIGNAL_BASE && code <= 255) return "signal";
  throw std::invalid_argument("invalid error code: " + std::to_string(code));
}

namespace {
int ec_rank(int code) {
  const std::string cls = classify_ec(code);
  if (cls == "signal") return 3;
  if (cls == "error") return 2;
  if (cls == "warning") return 1;
  return 0;
}
}  // namespace

// The strict comparison keeps the earlier code within a class: max_ec(13, 2) stays 13, while
// max_ec(105, 2) gives 2.
int max_ec(int a, int b) { return ec_rank(b) > ec_rank(a) ? b : a; }

// ---------------------------------------------------------------------------
// OS errors
// ---------------------------------------------------------------------------

OsError::OsError(int errnum, std::string filename, std::string strerror_text)
    : errno_(errnum), strerror_(std::move(strerror_text)), filename_(std::move(filename)) {
  // A caller's own text wins over the system's, as BufferMemoryLimitExceeded needs for its ENOMEM.
  if (strerror_.empty()) strerror_ = std::strerror(errnum);
}

std::string OsError::os_message() const {
  std::string s = "[Errno " + std::to_string(errno_) + "] " + strerror_;
  if (!filename_.empty()) s += ": " + FormatArg(filename_).repr();
  return s;
}

// The OsError base is built before what_, so os_message() can already read its fields here.
SystemError::SystemError(int errnum, std::string filename, std::string strerror_text)
    : OsError(errnum, std::move(filename), std::move(strerror_text)), what_(os_message()) {}

void throw_errno(const std::string& filename) { throw SystemError(errno, filename); }
void throw_errno(int errnum, const std::string& filename) { throw SystemError(errnum, filename); }

// ---------------------------------------------------------------------------
// Error kinds
// ---------------------------------------------------------------------------

std::string ErrorBase::get_message() const { return curly_format(message_template(), args_); }

int ErrorBase::exit_code() const { return modern_exit_codes() ? exit_mcode() : EXIT_ERROR; }

// The text is rebuilt on each call and kept in the mutable member, so the returned pointer holds
// until the next what() on this object. Since formatting may throw and this function must not, the
// msgid stands in on failure.
const char* ErrorBase::what() const noexcept {
  try {
    what_ = get_message();
  } catch (...) {
    what_ = std::string(msgid());
  }
  return what_.c_str();
}

BufferMemoryLimitExceeded::BufferMemoryLimitExceeded(std::size_t requested, std::size_t limit)
    : Error(requested, limit), OsError(ENOMEM, {}, "Requested buffer size " + std::to_string(requested) +
                                                        " is above the limit of " + std::to_string(limit) + ".") {}

UnexpectedRPCDataFormatFromServer::UnexpectedRPCDataFormatFromServer(std::string data) {
  std::string shown;
  if (is_valid_utf8(data)) {
    // Cut to 128 characters (code points, not bytes).
    std::size_t chars = 0, i = 0;
    while (i < data.size() && chars < 128) {
      unsigned char c = data[i];
      // The lead byte gives the sequence length, so the cut never splits a character. The final 4
      // is sound because the data was already checked to be valid UTF-8.
      i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
      ++chars;
    }
    shown = data.substr(0, i);
  } else {
    std::string line;
    const std::size_t n = std::min<std::size_t>(data.size(), 128);
    static const char digits[] = "0123456789ABCDEF";
    for (std::size_t k = 0; k < n; ++k) {
      const unsigned char b = static_cast<unsigned char>(data[k]);
      // A pair after the first also needs a space. Sixteen pairs take 2 + 15 * 3 = 47 characters
      // and a seventeenth would make 50, so each full line shows 16 bytes.
      const std::size_t width = line.empty() ? 2 : 3;
      if (line.size() + width > 48) {
        shown.append(line).push_back('\n');
        line.clear();
      }
      if (!line.empty()) line.push_back(' ');
      line.push_back(digits[b >> 4]);
      line.push_back(digits[b & 15]);
    }
    shown += line;
  }
  args_ = {FormatArg(shown)};
}

// Copying into a plain OsError keeps the number, text and file name after the caught exception is
// gone.
BackupOSError::BackupOSError(std::string op, const OsError& os_error)
    : BackupError(os_error.os_message()), op_(std::move(op)), os_error_(os_error) {}

// Bypasses the template, whose two placeholders do not fit the single stored argument;
// BackupWarning later fills them with the path and this text.
std::string BackupOSError::get_message() const {
  if (op_.empty()) return os_error_.os_message();
  return op_ + ": " + os_error_.os_message();
}

// ---------------------------------------------------------------------------
// Warnings
// ---------------------------------------------------------------------------

int VornWarning::exit_code() const { return modern_exit_codes() ? exit_mcode() : EXIT_WARNING; }

std::string VornWarning::get_message() const { return curly_format(message_template(), args_); }

// The template and msgid are copied into owned strings, so the warning can outlive the error it
// describes.
BackupWarning::BackupWarning(std::string path, const BackupError& error)
    : VornWarning({FormatArg(std::move(path)), FormatArg(error.get_message())}),
      msgid_(error.msgid()),
      template_(error.message_template()),
      mcode_(error.exit_mcode()) {}

// ---------------------------------------------------------------------------
// Exit-code state
// ---------------------------------------------------------------------------

namespace {
int g_exit_code = 0;
std::vector<CollectedWarning> g_warnings;
std::vector<std::string> g_argv;
}  // namespace

// An invalid code throws during classification, before the assignment, so the stored code stays as
// it was.
void set_ec(int code) { g_exit_code = max_ec(g_exit_code, code); }

void add_warning(std::string message_template, FormatArgs args, int wc, std::string wt) {
  if (wt != "percent" && wt != "curly") throw std::logic_error("warning style must be percent or curly");
  g_warnings.push_back({wc, std::move(message_template), std::move(args), std::move(wt)});
}

int get_ec(std::optional<int> code) {
  // The given code is merged into the stored state, so it also affects later calls.
  if (code) set_ec(*code);
  const std::string cls = classify_ec(g_exit_code);
  if (cls != "success") return g_exit_code;
  if (g_warnings.empty()) return 0;
  int first = g_warnings.front().code;
  // Warnings 100 and 100 give 100, but 100 and 105 give the generic 1.
  for (const auto& w : g_warnings)
    if (w.code != first) return EXIT_WARNING;
  return first;
}

int get_reset_ec(std::optional<int> code) {
  int ec = get_ec(code);
  // The code must be computed first, because this call empties the state it is derived from.
  init_ec_warnings();
  return ec;
}

void init_ec_warnings(int code, std::vector<CollectedWarning> warnings) {
  // Assigned directly rather than through max_ec, so a reset can also lower the code.
  g_exit_code = code;
  g_warnings = std::move(warnings);
}

const std::vector<CollectedWarning>& collected_warnings() { return g_warnings; }

void set_sysinfo_argv(std::vector<std::string> argv) { g_argv = std::move(argv); }
const std::vector<std::string>& process_argv() { return g_argv; }

std::string sysinfo() {
  if (const char* v = std::getenv("VORN_SHOW_SYSINFO")) {
    std::string s(v);
    // tolower is undefined for negative values, hence the detour through unsigned char.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s == "no") return {};
  }
  std::string out;
  struct utsname u {};
  // If uname fails, the platform lines are left out and the rest of the report still follows.
  if (uname(&u) == 0) {
    out += std::string("Platform: ") + u.sysname + " " + u.nodename + " " + u.release + " " + u.version + " " +
           u.machine + "\n";
    if (std::string_view(u.sysname) == "Linux") out += "Linux: Unknown Linux  \n";
  }
  out += "Vorn: " + std::string(VORN_VERSION_STRING) + "  C++: GCC " + __VERSION__ +
         "  msgpack: " + msgpack_version() + "  fuse: " + fuse_sysinfo() + "\n";
  char cwd[4096];
  const char* cwdp = getcwd(cwd, sizeof cwd) ? cwd : "?";
  out += "PID: " + std::to_string(getpid()) + "  CWD: " + cwdp + "\n";
  std::string argv = "[";
  // Each argument is written in its repr form, so spaces inside one cannot be mistaken for a
  // boundary between two.
  for (std::size_t i = 0; i < g_argv.size(); ++i) argv += (i ? ", " : "") + FormatArg(g_argv[i]).repr();
  out += argv + "]\n";
  const char* soc = std::getenv("SSH_ORIGINAL_COMMAND");
  out += std::string("SSH_ORIGINAL_COMMAND: ") + (soc ? FormatArg(soc).repr() : "None") + "\n";
  out += "\n";
  return out;
}

}  // namespace vorn
