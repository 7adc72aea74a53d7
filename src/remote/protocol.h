// The RPC protocol between RemoteRepository (the client) and
// RepositoryServer (`vorn serve`): constants, the two message forms, the
// positional argument order of the legacy form, and the translation of
// errors into answers and back.
//
// Every message is one MessagePack value on the pipe, without other
// framing. Requests are maps {"i": id, "m": method, "a": {name: value}} or,
// in the legacy form, arrays [1, id, method, [positional arguments]];
// answers are maps {"i": id, "r": result} or error maps with
// "exception_class", "exception_args", "exception_full", "exception_short",
// "exception_trace" and "sysinfo", in the legacy form [1, id, null, result]
// or [1, id, class name, "Remote Exception (see remote log for the
// traceback)"].
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/errors.h"
#include "helpers/msgpack.h"

namespace vorn::remote {

inline constexpr std::int64_t RPC_PROTOCOL_VERSION = 2;
// The most answers one call of call_many awaits at a time.
inline constexpr std::size_t MAX_INFLIGHT = 100;
// Outgoing data is queued in pieces of at most this size.
inline constexpr std::size_t SEND_PIECE_SIZE = 1048576;
// Reads from the remote shell's standard error.
inline constexpr std::size_t STDERR_READ_SIZE = 32768;
// Requests for objects are tiny: this many bytes of them may be queued
// together, so that they leave in one write (and travel in one packet of
// the remote shell) instead of one write, one packet and one wake-up of
// every process on the way per object.
inline constexpr std::size_t SMALL_REQUEST_BATCH = 32768;
// The capacity asked for the pipes between client, remote shell and
// server (the system's default is 64 KiB): objects of several MiB then
// pass in a few large reads and writes instead of dozens of 64 KiB ones.
inline constexpr int PIPE_CAPACITY = 1048576;
inline constexpr const char* LEGACY_EXCEPTION_TEXT = "Remote Exception (see remote log for the traceback)";

// Asks for a pipe capacity of PIPE_CAPACITY when `fd` is a pipe. Only a
// matter of speed: a refusal (limits of the system, not a pipe) leaves the
// pipe as it is.
void enlarge_pipe(int fd);

// The legacy form's argument names of `method`, in positional order;
// nothing for a method without a legacy form.
const std::vector<std::string>* compat_args(std::string_view method);

// The request in map or legacy form.
std::string pack_request(std::uint64_t msgid, std::string_view method, const msgpack::Map& args, bool dict_format);

// The first bytes of the map-form result answer {"i": msgid, "r": R} whose
// result R is a raw string of `size` bytes: everything up to R's contents,
// which follow unchanged. An object's data can so be sent after the head
// as it is, without being copied into the packed answer.
std::string pack_raw_result_head(std::uint64_t msgid, std::size_t size);

// Recognizes, at the start of `data`, the head that pack_raw_result_head
// writes, with the message id in any encoding of a non-negative integer;
// sets `msgid`, `size` and `head_size` (the bytes of the head). False when
// `data` starts with anything else or ends inside the head.
bool parse_raw_result_head(std::string_view data, std::uint64_t& msgid, std::size_t& size, std::size_t& head_size);

// The class name under which an error travels: the last part of the msgid
// of the program's errors ("Repository.DoesNotExist" -> "DoesNotExist"),
// else the name of the C++ failure's kind ("OSError", "TypeError",
// "MemoryError", "Exception").
std::string exception_class_name(std::exception_ptr error);

// The error answer for `error` in map form. The arguments of the program's
// errors travel as they are; when they cannot be packed they are sent again
// with every argument that is not text, bytes or an integer replaced by null.
std::string pack_error_answer(std::uint64_t msgid, std::exception_ptr error);

// Errors that the client re-creates from class name and arguments, so the
// server need not log their tracebacks.
bool is_recreated_on_client(std::string_view class_name);

// An error answer of the server whose class the client does not know.
class RPCError : public Error {
 public:
  explicit RPCError(msgpack::Map answer);
  std::string_view msgid() const override { return "RPCError"; }
  std::string_view message_template() const override { return "{}"; }
  int exit_mcode() const override { return 2; }
  bool traceback() const override { return traceback_; }
  std::string get_message() const override { return message_; }
  const std::string& exception_class() const { return class_; }
  // The formatted remote traceback (or the message and the legacy notice).
  const std::string& exception_full() const { return full_; }
  // The server's system information (empty when it sent none).
  const std::string& sysinfo() const { return sysinfo_; }

 private:
  std::string class_;
  std::string message_;
  std::string full_;
  std::string sysinfo_;
  bool traceback_ = true;
};

// Throws the local error for an error answer (table of the protocol;
// unknown classes give RPCError). `location` is the processed location text
// used where the remote error named the repository.
[[noreturn]] void raise_remote_error(const msgpack::Map& answer, const std::string& location);

// Decodes a byte string as UTF-8 text (undecodable bytes escaped).
std::string decode_text(const msgpack::Value& v);

}  // namespace vorn::remote
