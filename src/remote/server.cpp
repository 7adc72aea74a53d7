/*
 * Turns MessagePack requests read from a pipe into calls on one local repository. The serve loop
 * feeds bytes to an unpacker, answer_message reduces both request formats to a method name and a
 * named argument map, and dispatch picks the handler; the result or the exception is then packed
 * in the format the request came in. The handlers share repository_, which a successful open fills
 * and which end of input, a malformed message or another open closes. Object and transaction
 * methods therefore fail until open has succeeded, while negotiate works without a repository.
 */
#include "remote/server.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "constants.h"
#include "helpers/errors.h"
#include "helpers/fs.h"
#include "helpers/process.h"
#include "helpers/text.h"
#include "logger.h"
#include "remote/protocol.h"
#include "repository/repository.h"

namespace vorn::remote {

namespace {

using msgpack::Array;
using msgpack::Map;
using msgpack::Value;

// Created at first use rather than during static initialization, so create_logger does not run
// before main; later calls return the same handle.
const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.remote");
  return l;
}

// Results from this size on are sent behind their head instead of being
// copied into the packed answer.
constexpr std::size_t RAW_TAIL_MIN_SIZE = 4096;

// The names dispatch accepts. A method handled in call_repository must be listed here too, or it
// is refused with InvalidRPCMethod before its handler is reached.
const std::vector<std::string>& rpc_methods() {
  static const std::vector<std::string> m = {
      "__len__", "check",    "commit",   "delete",     "destroy",        "get",
      "list",    "scan",     "negotiate", "open",      "put",            "rollback",
      "save_key", "load_key", "break_lock", "get_free_nonce", "commit_nonce_reservation", "inject_exception"};
  return m;
}

// Argument accessors: absent or null arguments take the default.
const Value* arg(const Map& a, const char* name) {
  const Value* v = a.find(name);
  return v && !v->is_nil() ? v : nullptr;
}
// Integers count as booleans, so 0 is false and 1 or 7 is true; other values go through as_bool.
bool arg_bool(const Map& a, const char* name, bool def) {
  const Value* v = arg(a, name);
  if (!v) return def;
  if (v->is_int()) return v->as_int() != 0;
  return v->as_bool();
}
// Keeps "not given" apart from false. The exclusive argument of open needs this, because an absent
// value means a shared lock that is upgraded at the first write.
std::optional<bool> arg_opt_bool(const Map& a, const char* name) {
  const Value* v = arg(a, name);
  if (!v) return std::nullopt;
  return v->is_int() ? v->as_int() != 0 : v->as_bool();
}
// The range test is written as a negated "inside the range" because every comparison with NaN is
// false: NaN fails the inner test and is rejected, whereas testing for "outside the range" would
// let it through.
std::optional<double> arg_opt_number(const Map& a, const char* name) {
  const Value* v = arg(a, name);
  if (!v) return std::nullopt;
  const double d = v->as_number();
  // Times and thresholds from the client: NaN, infinities or absurd values
  // would reach arithmetic that cannot represent them.
  if (!(d >= -1e12 && d <= 1e12)) throw msgpack::TypeError(std::string("argument ") + name + " out of range");
  return d;
}
std::optional<std::uint64_t> arg_opt_uint(const Map& a, const char* name) {
  const Value* v = arg(a, name);
  if (!v) return std::nullopt;
  return v->as_uint();
}
std::optional<std::string> arg_opt_bytes(const Map& a, const char* name) {
  const Value* v = arg(a, name);
  if (!v) return std::nullopt;
  return v->as_bytes();
}
// For required arguments: null counts as missing, just like an absent name. The returned reference
// points into the argument map, so it must not outlive that map.
const std::string& arg_bytes(const Map& a, const char* name) {
  const Value* v = arg(a, name);
  if (!v) throw msgpack::TypeError(std::string("missing argument ") + name);
  return v->as_bytes();
}
Value id_list(const std::vector<std::string>& ids) {
  Array a;
  a.reserve(ids.size());
  for (const auto& id : ids) a.emplace_back(id);
  return Value(std::move(a));
}

// Ending both sides of a comparison in "/" makes prefix tests stop at directory names: "/srv/a/"
// is no prefix of "/srv/ab/", though "/srv/a" is a prefix of "/srv/ab". The root "/" stays a
// single slash.
std::string with_separator(std::string p) {
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

// The path need not exist, as when a repository is about to be created: weakly_canonical resolves
// symbolic links in the leading part that exists and only normalises the rest. Trailing slashes
// are dropped, except for the root itself. File system errors are thrown as SystemError with the
// path as it was passed in.
std::string canonical(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) throw SystemError(ec.value(), path);
  fs::path c = fs::weakly_canonical(p, ec);
  if (ec) throw SystemError(ec.value(), path);
  std::string s = c.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The path must begin with "~", since the first character is skipped unseen. For "~bob/repo" the
// slash is at 4, so user is the 3 characters "bob" and rest is "/repo"; for "~" alone both are
// empty.
std::string expand_user(const std::string& path) {
  // "~" or "~USER", up to the first "/".
  const std::size_t slash = path.find('/');
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  std::string home;
  if (user.empty()) {
    // An unset or empty HOME falls back to the password database entry of the real user id.
    if (const char* h = std::getenv("HOME"); h && *h) {
      home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid())) {
      home = pw->pw_dir;
    }
  } else if (const passwd* pw = ::getpwnam(user.c_str())) {
    home = pw->pw_dir;
  }
  if (home.empty()) return path;  // like the shell: an unknown user stays as written
  return home + rest;
}

// Writes `head` and then `tail` completely (one system call for both when
// the pipe takes them).
void write_all(int fd, std::string_view head, std::string_view tail) {
  // Counts bytes across head and tail together, so a short write can end anywhere. With a head of
  // 10 and a tail of 100 bytes, a first write of 30 leaves done at 30; the next round skips the
  // head, computes tail_done as 20 and offers the remaining 80 bytes.
  std::size_t done = 0;
  const std::size_t total = head.size() + tail.size();
  while (done < total) {
    iovec iov[2];
    int count = 0;
    if (done < head.size()) iov[count++] = {const_cast<char*>(head.data()) + done, head.size() - done};
    const std::size_t tail_done = done > head.size() ? done - head.size() : 0;
    if (tail_done < tail.size()) iov[count++] = {const_cast<char*>(tail.data()) + tail_done, tail.size() - tail_done};
    const ssize_t n = retry_on_eintr([&] { return ::writev(fd, iov, count); });
    if (n < 0) {
      // A full pipe on a non-blocking descriptor is no error: wait up to a second for room, then
      // try again from the same position, however often that takes.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        retry_on_eintr([&] { return ::poll(&p, 1, 1000); });
        continue;
      }
      if (errno == EPIPE) throw ConnectionBrokenWithHint("Broken Pipe");
      throw_errno();
    }
    done += static_cast<std::size_t>(n);
  }
}

// Changes only O_NONBLOCK and keeps the other status flags. If the flags cannot be read the
// descriptor is left as it is, because the -1 must not be used as a flag set.
void set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

}  // namespace

// Version 1.0.8 is assumed until negotiate learns more, and it stays in place for a client that
// sends only the bare protocol number.
RepositoryServer::RepositoryServer(ServerOptions options)
    : options_(std::move(options)), client_version_(parse_version("1.0.8")) {}

// An exception leaving a destructor would terminate the process, so errors from closing are
// dropped here. Callers that need to see them call close_repository themselves first.
RepositoryServer::~RepositoryServer() {
  try {
    close_repository();
  } catch (...) {
  }
}

// The pointer is moved out before close runs, so repository_ is already null if close throws: the
// object is still destroyed, and a second call does nothing.
void RepositoryServer::close_repository() {
  if (!repository_) return;
  std::unique_ptr<Repository> repo = std::move(repository_);
  repo->close();
}

// The order of the tests matters, because "/~/" and "~/" also match the shorter prefixes "/~" and
// "~", which would expand to the home directory instead of the base directory. "/~/repos/a" loses
// 3 characters and becomes "repos/a" below the base directory; "/~bob/a" loses only the slash and
// goes to expand_user as "~bob/a".
std::string RepositoryServer::resolve_path(const std::string& requested) {
  std::string path = safe_decode(requested);
  if (path.rfind("/~/", 0) == 0) {
    path = get_base_dir() + "/" + path.substr(3);
  } else if (path.rfind("~/", 0) == 0) {
    path = get_base_dir() + "/" + path.substr(2);
  } else if (path.rfind("/~", 0) == 0) {
    path = expand_user(path.substr(1));
  } else if (path.rfind("~", 0) == 0) {
    path = expand_user(path);
  } else if (path.rfind("/./", 0) == 0) {
    path = path.substr(3);
  }
  // "/./" alone leaves nothing after its prefix and so stands for the working directory.
  if (path.empty()) path = ".";
  return canonical(path);
}

// Expects a path from resolve_path, since the comparison is purely textual. An empty list
// restricts nothing; when both lists are set, the path must satisfy both. With "/srv/a" listed,
// restrict_to_paths admits "/srv/a" and "/srv/a/b" but not "/srv/ab", while
// restrict_to_repositories admits "/srv/a" alone.
void RepositoryServer::check_path_allowed(const std::string& resolved) const {
  const std::string path = with_separator(resolved);
  if (!options_.restrict_to_paths.empty()) {
    bool ok = false;
    for (const auto& p : options_.restrict_to_paths)
      if (path.rfind(with_separator(canonical(p)), 0) == 0) ok = true;
    if (!ok) throw PathNotAllowed(path);
  }
  if (!options_.restrict_to_repositories.empty()) {
    bool ok = false;
    for (const auto& p : options_.restrict_to_repositories)
      if (path == with_separator(canonical(p))) ok = true;
    if (!ok) throw PathNotAllowed(path);
  }
}

Value RepositoryServer::negotiate(const Value& client_data) {
  // A bare protocol number is answered with the same number and leaves client_version_ unchanged.
  if (client_data == Value(RPC_PROTOCOL_VERSION)) return Value(RPC_PROTOCOL_VERSION);
  if (client_data.is_map()) {
    if (const Value* v = client_data.as_map().find("client_version"); v && v->is_array()) {
      // Collected in a local first, so that an element as_int rejects leaves the previous
      // client_version_ intact.
      VersionSequence seq;
      for (const auto& e : v->as_array()) seq.push_back(e.as_int());
      client_version_ = seq;
    }
    if (logging_is_set_up()) {
      setup_logging(stderr, std::nullopt, "VORN_LOGGING_CONF", root_logger().effective_level(), true, true);
      logger().debug("Initialized logging system for JSON-based protocol");
    }
  } else {
    // Data that is neither the protocol number nor a map, including null, is taken to mean a
    // client of the server's own version.
    client_version_ = program_version();
  }
  Map answer;
  Array server_version;
  for (auto e : program_version()) server_version.emplace_back(e);
  answer.set(Value("server_version"), Value(std::move(server_version)));
  return Value(std::move(answer));
}

Value RepositoryServer::open(const Map& args) {
  const std::string requested = arg_bytes(args, "path");
  logger().debug("Resolving repository path %r", safe_decode(requested));
  const std::string path = resolve_path(requested);
  logger().debug("Resolved repository path to %r", path);
  // Checked before the current repository is closed or the new one constructed, so a refused path
  // changes nothing.
  check_path_allowed(path);
  const bool create = arg_bool(args, "create", false);
  // The client can add append-only mode but cannot switch off the server's option when opening
  // without create. With create, only the client's own argument counts.
  const bool append_only = (options_.append_only && !create) || arg_bool(args, "append_only", false);
  std::optional<std::int64_t> quota;
  if (options_.storage_quota && *options_.storage_quota > 0) quota = options_.storage_quota;
  // The old repository goes first, so at most one is held at a time. If construction or enter then
  // throws, repository_ stays null and the client has to open again.
  close_repository();
  auto repo = std::make_unique<Repository>(path, create, arg_opt_bool(args, "exclusive"),
                                           arg_opt_number(args, "lock_wait"), arg_bool(args, "lock", true),
                                           append_only, quota, /*check_segment_magic=*/true,
                                           arg_bool(args, "make_parent_dirs", false));
  repo->enter();
  repository_ = std::move(repo);
  return Value(repository_->id());
}

// Raises a chosen error on request, so that the way errors travel to the client can be exercised.
// "divide" throws a plain standard exception, unlike the repository and RPC errors; an unknown or
// non-string kind returns null.
Value RepositoryServer::inject_exception(const Map& args) {
  const Value* k = arg(args, "kind");
  const std::string kind = k && k->is_bytes() ? k->as_bytes() : std::string();
  const std::string s1 = "test string", s2 = "test string2";
  if (kind == "DoesNotExist") throw RepositoryDoesNotExist(s1);
  if (kind == "AlreadyExists") throw RepositoryAlreadyExists(s1);
  if (kind == "CheckNeeded") throw RepositoryCheckNeeded(s1);
  if (kind == "IntegrityError") throw IntegrityError(s1);
  if (kind == "PathNotAllowed") throw PathNotAllowed(std::string("foo"));
  if (kind == "ObjectNotFound") throw RepositoryObjectNotFound(s1, s2);
  if (kind == "InvalidRPCMethod") throw InvalidRPCMethod(s1);
  if (kind == "divide") throw std::domain_error("division by zero");
  return Value();
}

Value RepositoryServer::call_repository(const std::string& m, const Map& a) {
  if (!repository_) throw Error(std::string("no repository is open (\"open\" must come first)"));
  Repository& r = *repository_;
  if (m == "__len__") return Value(r.size());
  if (m == "check") {
    const double md = arg_opt_number(a, "max_duration").value_or(0);
    // The accessor admits values up to 1e12, more than a 32-bit int can hold, so the range is
    // narrowed before the cast below. Fractions are cut off: 90.7 becomes 90.
    if (md < 0 || md > 1e9) throw msgpack::TypeError("argument max_duration out of range");
    return Value(r.check(arg_bool(a, "repair", false), arg_bool(a, "save_space", false), static_cast<int>(md)));
  }
  if (m == "commit") {
    r.commit(arg_bool(a, "save_space", false), arg_bool(a, "compact", true), arg_opt_number(a, "threshold").value_or(0.1),
             arg_bool(a, "cleanup_commits", false));
    return Value();
  }
  if (m == "delete") {
    r.delete_(arg_bytes(a, "id"));
    return Value();
  }
  if (m == "destroy") {
    r.destroy();
    return Value();
  }
  if (m == "get") return Value(r.get(arg_bytes(a, "id")));
  if (m == "list" || m == "scan") {
    std::optional<std::size_t> limit;
    if (auto l = arg_opt_uint(a, "limit")) limit = static_cast<std::size_t>(*l);
    const auto marker = arg_opt_bytes(a, "marker");
    return id_list(m == "list" ? r.list(limit, marker) : r.scan(limit, marker));
  }
  if (m == "put") {
    r.put(arg_bytes(a, "id"), arg_bytes(a, "data"));
    return Value();
  }
  if (m == "rollback") {
    r.rollback();
    return Value();
  }
  if (m == "save_key") {
    r.save_key(arg_bytes(a, "keydata"));
    return Value();
  }
  if (m == "load_key") return Value(r.load_key());
  if (m == "break_lock") {
    r.break_lock();
    return Value();
  }
  if (m == "get_free_nonce") {
    auto n = r.get_free_nonce();
    // Null tells the client that no nonce is recorded, which differs from a recorded value of 0.
    return n ? Value(*n) : Value();
  }
  if (m == "commit_nonce_reservation") {
    const auto next = arg_opt_uint(a, "next_unreserved");
    if (!next) throw msgpack::TypeError("missing argument next_unreserved");
    r.commit_nonce_reservation(*next, arg_opt_uint(a, "start_nonce"));
    return Value();
  }
  throw InvalidRPCMethod(m);
}

// The name is checked against the list before anything else, even before call_repository can
// complain that no repository is open.
Value RepositoryServer::dispatch(const std::string& method, const Map& args) {
  bool allowed = false;
  for (const auto& m : rpc_methods())
    if (m == method) allowed = true;
  if (!allowed) throw InvalidRPCMethod(method);
  if (method == "negotiate") {
    const Value* cd = args.find("client_data");
    return negotiate(cd ? *cd : Value());
  }
  if (method == "open") return open(args);
  if (method == "inject_exception") return inject_exception(args);
  return call_repository(method, args);
}

std::string RepositoryServer::handle_message(const Value& message) {
  PackedAnswer answer = answer_message(message);
  answer.head += answer.tail;
  return std::move(answer.head);
}

RepositoryServer::PackedAnswer RepositoryServer::answer_message(const Value& message) {
  std::uint64_t msgid = 0;
  std::string method;
  Map args;
  bool dict_format = false;
  // Closes the repository and returns the exception for the caller to throw. Malformed input thus
  // ends the session instead of producing an error answer, since the byte stream can no longer be
  // relied on.
  const auto malformed = [&]() {
    close_repository();
    return UnexpectedRPCDataFormatFromClient(std::string(VORN_VERSION_STRING));
  };
  try {
    if (message.is_map()) {
      dict_format = true;
      const Map& m = message.as_map();
      const Value* i = m.find("i");
      const Value* meth = m.find("m");
      const Value* a = m.find("a");
      if (!i || !i->is_int() || !meth || !meth->is_bytes() || (a && !a->is_map() && !a->is_nil())) throw malformed();
      msgid = i->as_uint();
      method = safe_decode(meth->as_bytes());
      if (a && a->is_map()) {
        for (const auto& [k, v] : a->as_map()) {
          if (!k.is_bytes()) throw malformed();
          args.set(Value(safe_decode(k.as_bytes())), v);
        }
      }
    } else if (message.is_array() && message.as_array().size() == 4) {
      const Array& arr = message.as_array();
      if (!arr[1].is_int() || !arr[2].is_bytes() || !arr[3].is_array()) throw malformed();
      msgid = arr[1].as_uint();
      method = safe_decode(arr[2].as_bytes());
      const Array& positional = arr[3].as_array();
      const auto* names = compat_args(method);
      if (!names) throw Error("RPC method " + method + " has no positional form");
      std::size_t count = names->size();
      if (positional.size() < names->size()) {
        // For open, four positional arguments are enough; the names beyond them stay out of the
        // map, so the accessors supply their defaults. For other methods a short list is an error.
        // Extra arguments are ignored, because the loop below stops at count.
        if (method == "open" && positional.size() == 4) {
          count = 4;
        } else {
          throw Error("too few arguments for RPC method " + method);
        }
      }
      for (std::size_t k = 0; k < count; ++k) args.set(Value((*names)[k]), positional[k]);
    } else {
      throw malformed();
    }
  } catch (const UnexpectedRPCDataFormatFromClient&) {
    throw;
  } catch (const msgpack::Error&) {
    // Values of the wrong type or range met while decoding count as malformed too. Type errors
    // thrown later, inside dispatch, are answered as ordinary errors and keep the session going.
    throw malformed();
  }

  try {
    Value result = dispatch(method, args);
    if (dict_format) {
      // The head announces the length, so exactly that many raw bytes must follow it. A result of
      // 4095 bytes is packed whole below; one of 4096 is split. Only the map format uses this.
      if (result.is_bytes() && result.as_bytes().size() >= RAW_TAIL_MIN_SIZE) {
        std::string head = pack_raw_result_head(msgid, result.as_bytes().size());
        return {std::move(head), std::move(result.as_bytes())};
      }
      Map answer;
      answer.set(Value("i"), Value(msgid));
      answer.set(Value("r"), std::move(result));
      return {msgpack::packb(Value(std::move(answer))), {}};
    }
    // The third element is the error slot: null here, the exception's class name in the error
    // answer at the end.
    return {msgpack::packb(Value(Array{Value(1), Value(msgid), Value(), std::move(result)})), {}};
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    const std::string cls = exception_class_name(error);
    bool tb_wanted = true;
    std::string message;
    try {
      // Rethrown to select the text by type. The specific handlers must stay ahead of
      // std::exception, which would otherwise take any of them that derive from it.
      std::rethrow_exception(error);
    } catch (const ErrorBase& e) {
      message = e.get_message();
      tb_wanted = e.traceback() || !e.user_facing();
    } catch (const SystemError& e) {
      message = cls + " Exception in RPC call: " + e.os_message();
    } catch (const std::exception& e) {
      message = cls + " Exception in RPC call: " + e.what();
    } catch (...) {
      message = cls + " Exception in RPC call";
    }
    const bool recreated = is_recreated_on_client(cls);
    if (dict_format) {
      if (!recreated && logging_is_set_up()) logger().debug("%s", message);
      PackedAnswer answer{pack_error_answer(msgid, error), {}};
      try {
        std::rethrow_exception(error);
      } catch (const SigTerm&) {
        // An administrator's SIGTERM ends the server once the client has been told.
        throw;
      } catch (const SigHup&) {
        throw;
      } catch (...) {
      }
      return answer;
    }
    // Errors the client can rebuild from their class name are not logged here, as the client
    // reports them itself.
    if (!recreated && logging_is_set_up()) {
      logger().error("%s", message);
      log_multi(logger(), {message + "\n" + sysinfo()}, tb_wanted ? LogLevel::ERROR : LogLevel::DEBUG);
    }
    return {msgpack::packb(Value(Array{Value(1), Value(msgid), Value(cls), Value(LEGACY_EXCEPTION_TEXT)})), {}};
  }
}

void RepositoryServer::serve(int in_fd, int out_fd, int err_fd) {
  // With non-blocking input, a read after a wakeup that finds no data returns EAGAIN and goes back
  // to poll, where signals are noticed, instead of hanging. Output blocks, so write_all normally
  // just waits for a slow client.
  set_blocking(in_fd, false);
  set_blocking(out_fd, true);
  set_blocking(err_fd, true);
  enlarge_pipe(in_fd);
  enlarge_pipe(out_fd);
  msgpack::Unpacker unpacker = msgpack::get_limited_unpacker("server");
  // Not zero-filled: a read from a pipe touches only the first pages, so
  // the rest of the buffer never becomes resident.
  const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(BUFSIZE);
  for (;;) {
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {signal_wakeup_fd(), POLLIN, 0}};
    const int r = ::poll(fds, 2, 10000);
    if (r < 0 && errno != EINTR) throw_errno();
    // Drained before the signals are checked: one arriving in between leaves the descriptor
    // readable and ends the next poll at once. In the opposite order its wakeup could be swallowed
    // and the signal left waiting for up to the 10 second timeout.
    drain_signal_wakeup_fd();
    check_signals();
    // A timeout or an interrupted poll returns before revents is looked at. POLLHUP and POLLERR
    // also lead to the read, which is what reports the end of input or the error.
    if (r <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::read(in_fd, buffer.get(), BUFSIZE);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      throw_errno();
    }
    if (n == 0) {
      if (repository_) {
        close_repository();
      } else {
        const std::string notice =
            "Vorn " + std::string(VORN_VERSION_STRING) + ": Got connection close before repository was opened.\n";
        write_all(err_fd, notice, {});
      }
      return;
    }
    try {
      unpacker.feed(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
    } catch (const msgpack::UnpackException&) {
      close_repository();
      throw UnexpectedRPCDataFormatFromClient(std::string(VORN_VERSION_STRING));
    }
    // One read may carry several requests, or only part of one. Each complete request is answered
    // in order before more input is read; an incomplete rest stays in the unpacker until the next
    // feed.
    for (;;) {
      std::optional<Value> message;
      try {
        message = unpacker.next();
      } catch (const msgpack::UnpackException&) {
        close_repository();
        throw UnexpectedRPCDataFormatFromClient(std::string(VORN_VERSION_STRING));
      }
      if (!message) break;
      const PackedAnswer answer = answer_message(*message);
      write_all(out_fd, answer.head, answer.tail);
    }
  }
}

}  // namespace vorn::remote
