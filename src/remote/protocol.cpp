/*
 * Translates RPC requests, raw results and exceptions to and from their msgpack form. Requests are
 * packed either as a map or as a legacy positional list, and the head of a raw result has a writer
 * and a matching parser, so the object bytes can be handled apart from it. A failure is packed as
 * an answer map holding a class name, arguments and texts, and raise_remote_error turns such a map
 * back into a typed exception, or an RPCError when the name is unknown. Class names and map keys
 * are plain strings that both directions must spell alike.
 */
#include "remote/protocol.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <new>
#include <stdexcept>

#include "helpers/text.h"

namespace vorn::remote {

namespace {

using msgpack::Array;
using msgpack::Map;
using msgpack::Value;

// The order of the names is the order of the arguments on the wire, so reordering or inserting one
// changes the legacy protocol. An empty list means a method without arguments, while an absent
// method has no legacy form. The transparent comparator allows lookups by string_view without
// building a string.
const std::map<std::string, std::vector<std::string>, std::less<>>& compat_map() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> m = {
      {"check", {"repair", "save_space"}},
      {"commit", {"save_space"}},
      {"rollback", {}},
      {"destroy", {}},
      {"__len__", {}},
      {"list", {"limit", "marker"}},
      {"put", {"id", "data"}},
      {"get", {"id"}},
      {"delete", {"id"}},
      {"save_key", {"keydata"}},
      {"load_key", {}},
      {"break_lock", {}},
      {"negotiate", {"client_data"}},
      {"open", {"path", "create", "lock_wait", "lock", "exclusive", "append_only"}},
      {"get_free_nonce", {}},
      {"commit_nonce_reservation", {"next_unreserved", "start_nonce"}},
  };
  return m;
}

// With simple_only, floats and booleans become nil; pack_error_answer uses that for a second
// attempt when the full arguments cannot be packed.
Value format_arg_value(const FormatArg& a, bool simple_only) {
  switch (a.kind()) {
    case FormatArg::Kind::Text:
      return Value(a.str());
    case FormatArg::Kind::Int:
    case FormatArg::Kind::UInt:
      return Value(a.as_int());
    case FormatArg::Kind::Float:
      return simple_only ? Value() : Value(a.as_double());
    case FormatArg::Kind::Bool:
      return simple_only ? Value() : Value(a.str() == "True");
    case FormatArg::Kind::None:
      return Value();
  }
  return Value();
}

// Lines keep their newline: "a\nb" gives "a\n" and "b", while "a\n" gives one line and an empty
// text none.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // start equals the size after a final newline; the search then finds nothing, and the inner test
  // prevents an empty last line.
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      if (start < text.size()) out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start + 1));
    start = nl + 1;
  }
  return out;
}

Array text_lines(const std::string& text) {
  Array a;
  for (auto& l : split_lines(text)) a.emplace_back(std::move(l));
  return a;
}

// Accepts what a peer may have sent: a missing or non-array value gives an empty text, and
// elements that are not byte strings are skipped. A newline is added between lines just where it
// is lacking, so "a\n", "b", "c" become "a\nb\nc".
std::string join_lines(const Value* lines) {
  std::string out;
  if (!lines || !lines->is_array()) return out;
  for (const auto& l : lines->as_array()) {
    if (!l.is_bytes()) continue;
    std::string s = decode_text(l);
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += s;
  }
  return out;
}

}  // namespace

// Best effort: descriptors that are not pipes are left alone, and a refused resize is ignored
// because a smaller pipe still works.
void enlarge_pipe(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  // A pipe that is already large enough is never shrunk. If the query itself fails it returns -1,
  // and the resize is still tried.
  if (::fcntl(fd, F_GETPIPE_SZ) >= PIPE_CAPACITY) return;
  (void)::fcntl(fd, F_SETPIPE_SZ, PIPE_CAPACITY);
}

std::string decode_text(const Value& v) {
  if (v.is_bytes()) return safe_decode(v.as_bytes());
  if (v.is_nil()) return "None";
  return v.repr();
}

// The pointer stays valid for the rest of the process, as it points into a constant static map.
// Null means no legacy form, which differs from a pointer to an empty list.
const std::vector<std::string>* compat_args(std::string_view method) {
  const auto& m = compat_map();
  auto it = m.find(method);
  return it == m.end() ? nullptr : &it->second;
}

std::string pack_request(std::uint64_t msgid, std::string_view method, const Map& args, bool dict_format) {
  if (dict_format) {
    // Packed piece by piece: the same bytes as the map {"i", "m", "a"}
    // without copying the arguments (a put's data) into it first.
    msgpack::Packer p;
    // The count must match the key and value pairs packed below, or the receiver would misread
    // everything that follows.
    p.pack_map_header(3);
    p.pack_raw("i");
    p.pack(Value(msgid));
    p.pack_raw("m");
    p.pack_raw(method);
    p.pack_raw("a");
    p.pack_map_header(args.size());
    for (const auto& [k, v] : args) {
      p.pack(k);
      p.pack(v);
    }
    return p.take();
  }
  const auto* names = compat_args(method);
  if (!names) throw std::logic_error("no legacy form of RPC method " + std::string(method));
  Array positional;
  for (const auto& name : *names) {
    const Value* v = args.find(std::string_view(name));
    // A missing argument becomes nil so that later ones keep their position: "list" with just a
    // marker sends nil, then the marker. Arguments the table does not name are not sent.
    positional.push_back(v ? *v : Value());
  }
  return msgpack::packb(Value(Array{Value(1), Value(msgid), Value(std::string(method)), Value(std::move(positional))}));
}

// Ends right after the length of the "r" value, so the caller must send exactly size bytes next to
// complete the map. For msgid 7 and size 5 the head is 82 a1 69 07 a1 72 a5.
std::string pack_raw_result_head(std::uint64_t msgid, std::size_t size) {
  // The longest raw header has a 32-bit length, so a larger size cannot be expressed.
  if (size > 0xffffffffu) throw msgpack::PackException("raw string of " + std::to_string(size) + " bytes");
  msgpack::Packer p;
  p.pack_map_header(2);
  p.pack_raw("i");
  p.pack(Value(msgid));
  p.pack_raw("r");
  std::string head = p.take();
  // The raw family's header (fixraw, raw16, raw32), as Packer::pack_raw
  // writes it.
  if (size < 32) {
    head += static_cast<char>(0xa0 | size);
  } else if (size < 65536) {
    // Two length bytes, high byte first: size 300 gives da 01 2c.
    head += static_cast<char>(0xda);
    head += static_cast<char>(size >> 8);
    head += static_cast<char>(size);
  } else {
    head += static_cast<char>(0xdb);
    for (int shift = 24; shift >= 0; shift -= 8) head += static_cast<char>(size >> shift);
  }
  return head;
}

// Returns false both for an answer of another shape and for data that ends within the head. msgid
// and size may already have been written by then, so they mean something only after true. The body
// is not checked; head_size is the offset where it starts.
bool parse_raw_result_head(std::string_view data, std::uint64_t& msgid, std::size_t& size, std::size_t& head_size) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  // Big-endian unsigned integer of n bytes at k.
  const auto be = [&](std::size_t k, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t j = 0; j < n; ++j) v = (v << 8) | byte(k + j);
    return v;
  };
  // Four bytes cover the map header, the key "i" and the tag read next, so that read needs no
  // check of its own.
  if (data.size() < 4 || byte(0) != 0x82 || byte(1) != 0xa1 || data[2] != 'i') return false;
  std::size_t k = 3;
  const unsigned char tag = byte(k++);
  std::size_t id_len = 0;
  if (tag <= 0x7f) {
    msgid = tag;
  } else if ((tag >= 0xcc && tag <= 0xcf) || (tag >= 0xd0 && tag <= 0xd3)) {
    // Unsigned, or signed and not negative: the unpacker takes both.
    const bool is_signed = tag >= 0xd0;
    // The low bits of the tag give the width as a power of two: 0xcd is offset 1, hence 2 bytes,
    // and 0xd3 is offset 3, hence 8.
    id_len = std::size_t{1} << (tag - (is_signed ? 0xd0 : 0xcc));
    if (data.size() < k + id_len) return false;
    // In big-endian two's complement the top bit of the first byte is the sign, and a negative
    // number cannot be a msgid here.
    if (is_signed && (byte(k) & 0x80)) return false;
    msgid = be(k, id_len);
    k += id_len;
  } else {
    return false;
  }
  // Three bytes are needed: the two of the key "r" and the tag of the raw value.
  if (data.size() < k + 3 || byte(k) != 0xa1 || data[k + 1] != 'r') return false;
  k += 2;
  const unsigned char raw = byte(k++);
  if (raw >= 0xa0 && raw <= 0xbf) {
    size = raw & 0x1f;
  } else if (raw == 0xda || raw == 0xdb) {
    const std::size_t n = raw == 0xda ? 2 : 4;
    if (data.size() < k + n) return false;
    size = static_cast<std::size_t>(be(k, n));
    k += n;
  } else {
    return false;
  }
  head_size = k;
  return true;
}

// Rethrows to find the type, so the pointer must not be null. Handlers are tried from top to
// bottom, and a new one for a derived class has to stand before that of its base.
std::string exception_class_name(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ErrorBase& e) {
    std::string id(e.msgid());
    const auto dot = id.rfind('.');
    // Keeps what follows the last dot, since raise_remote_error compares unqualified names: "A.B"
    // becomes "B".
    return dot == std::string::npos ? id : id.substr(dot + 1);
  } catch (const SystemError&) {
    return "OSError";
  } catch (const msgpack::TypeError&) {
    return "TypeError";
  } catch (const msgpack::KeyError&) {
    return "KeyError";
  } catch (const std::bad_alloc&) {
    return "MemoryError";
  } catch (const std::invalid_argument&) {
    return "ValueError";
  } catch (const std::domain_error&) {
    return "ZeroDivisionError";
  } catch (const KeyboardInterrupt&) {
    return "KeyboardInterrupt";
  } catch (const SignalException& e) {
    return e.what();
  } catch (...) {
    return "Exception";
  }
}

// Expects the short name that exception_class_name returns. The list is narrower than what
// raise_remote_error rebuilds: LockTimeout, for one, is rebuilt there but gives false here.
bool is_recreated_on_client(std::string_view name) {
  for (std::string_view n : {"InvalidRepository", "InvalidRepositoryConfig", "DoesNotExist", "AlreadyExists",
                             "PathAlreadyExists", "PathNotAllowed", "InsufficientFreeSpaceError",
                             "StorageQuotaExceeded"})
    if (n == name) return true;
  return false;
}

// An ErrorBase is sent with its typed arguments, so the client can rebuild it; anything else is
// sent with its message as the sole argument and with the trace flag set.
std::string pack_error_answer(std::uint64_t msgid, std::exception_ptr error) {
  const std::string cls = exception_class_name(error);
  std::string short_text;
  bool trace = true;
  std::string what;
  try {
    std::rethrow_exception(error);
  } catch (const ErrorBase& e) {
    short_text = e.get_message();
    // The flag is off only for a user-facing error that does not ask for a traceback.
    trace = e.traceback() || !e.user_facing();
    if (!e.user_facing()) short_text = cls + ": " + short_text;
    what = short_text;
    // Keep the arguments alive past the catch: copy them now.
    FormatArgs copy = e.args();
    auto build = [&](bool simple_only) {
      Array a;
      for (const auto& arg : copy) a.push_back(format_arg_value(arg, simple_only));
      return a;
    };
    auto pack_with = [&](Array packed_args) {
      Map m;
      m.set(Value("i"), Value(msgid));
      m.set(Value("exception_class"), Value(cls));
      m.set(Value("exception_args"), Value(std::move(packed_args)));
      m.set(Value("exception_full"), Value(text_lines(cls + ": " + what + "\n")));
      m.set(Value("exception_short"), Value(text_lines(short_text)));
      m.set(Value("exception_trace"), Value(trace));
      m.set(Value("sysinfo"), Value(sysinfo()));
      return msgpack::packb(Value(std::move(m)));
    };
    try {
      return pack_with(build(false));
    } catch (const msgpack::PackException&) {
      // The second attempt gives up float and boolean arguments but still delivers the class and
      // the texts. If packing fails again, the exception goes to the caller.
      return pack_with(build(true));
    }
  } catch (const SystemError& e) {
    what = e.os_message();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  // what is empty for an exception not derived from std::exception; the class name then stands
  // alone, without a dangling colon.
  short_text = what.empty() ? cls : cls + ": " + what;
  Map m;
  m.set(Value("i"), Value(msgid));
  m.set(Value("exception_class"), Value(cls));
  m.set(Value("exception_args"), Value(Array{Value(what)}));
  m.set(Value("exception_full"), Value(text_lines(short_text + "\n")));
  m.set(Value("exception_short"), Value(text_lines(short_text)));
  m.set(Value("exception_trace"), Value(true));
  m.set(Value("sysinfo"), Value(sysinfo()));
  return msgpack::packb(Value(std::move(m)));
}

// Every field of the answer is optional. class_ is read first because it is the fallback for the
// message, and args_ is set last, once the message is final.
RPCError::RPCError(Map answer) {
  if (const Value* c = answer.find("exception_class")) class_ = decode_text(*c);
  const Value* shorts = answer.find("exception_short");
  message_ = shorts ? join_lines(shorts) : class_;
  while (!message_.empty() && message_.back() == '\n') message_.pop_back();
  // Covers a short text that is present but empty or made up of newlines.
  if (message_.empty()) message_ = class_;
  if (const Value* t = answer.find("exception_trace"); t && t->is_bool()) traceback_ = t->as_bool();
  if (const Value* full = answer.find("exception_full")) {
    full_ = join_lines(full);
  } else {
    full_ = message_ + "\n" + LEGACY_EXCEPTION_TEXT;
  }
  if (const Value* s = answer.find("sysinfo"); s && s->is_bytes()) sysinfo_ = decode_text(*s);
  args_ = {FormatArg(message_)};
}

// Does not return: each path ends in a throw. The class name selects the exception type, and
// several types take the caller's location instead of anything the server sent.
void raise_remote_error(const Map& answer, const std::string& location) {
  const Value* cls_v = answer.find("exception_class");
  const std::string cls = cls_v ? decode_text(*cls_v) : std::string();
  const Value* args_v = answer.find("exception_args");
  // Judged by the absence of the key alone; a server that sends an empty argument list does not
  // count as old.
  const bool old_server = !args_v;
  std::vector<FormatArg> args;
  if (args_v && args_v->is_array()) {
    for (const auto& a : args_v->as_array()) {
      if (a.is_int()) {
        // Integers stay integers and nil stays an empty argument; the remaining types, floats and
        // booleans included, are turned into text.
        args.emplace_back(a.as_int());
      } else if (a.is_nil()) {
        args.emplace_back();
      } else {
        args.emplace_back(decode_text(a));
      }
    }
  }
  // An old server yields the given placeholder, while a newer one that sent too few arguments
  // yields an empty string. ObjectNotFound thus shows "(not available)" in the first case and an
  // empty id in the second.
  auto arg = [&](std::size_t i, const char* old_text = "") -> FormatArg {
    if (old_server) return FormatArg(std::string(old_text));
    return i < args.size() ? args[i] : FormatArg(std::string());
  };
  const char* NA = "(not available)";
  if (cls == "Error") throw Error(arg(0));
  if (cls == "ErrorWithTraceback") throw ErrorWithTraceback(arg(0));
  if (cls == "InvalidRepository") throw RepositoryInvalidRepository(location);
  if (cls == "DoesNotExist") throw RepositoryDoesNotExist(location);
  if (cls == "AlreadyExists") throw RepositoryAlreadyExists(location);
  if (cls == "CheckNeeded") throw RepositoryCheckNeeded(location);
  if (cls == "IntegrityError") throw IntegrityError(arg(0, NA));
  if (cls == "TolvaRepository") throw RepositoryTolvaRepository(arg(0, NA));
  if (cls == "PathNotAllowed") throw PathNotAllowed(arg(0, "(unknown)"));
  if (cls == "PathPermissionDenied") throw RepositoryPathPermissionDenied(arg(0));
  if (cls == "PathAlreadyExists") throw RepositoryPathAlreadyExists(arg(0));
  if (cls == "ParentPathDoesNotExist") throw RepositoryParentPathDoesNotExist(arg(0));
  if (cls == "ObjectNotFound") throw RepositoryObjectNotFound(arg(0, NA), location);
  if (cls == "InvalidRPCMethod") throw InvalidRPCMethod(arg(0, NA));
  if (cls == "LockTimeout") throw LockTimeout(arg(0, NA));
  if (cls == "LockFailed") throw LockFailed(arg(0, NA), arg(1, ""));
  if (cls == "NotLocked") throw NotLocked(arg(0, NA));
  if (cls == "NotMyLock") throw NotMyLock(arg(0, NA));
  if (cls == "InsufficientFreeSpaceError") throw RepositoryInsufficientFreeSpaceError(arg(0), arg(1));
  // The client's location takes the place of argument 0, so the argument passed on is number 1.
  if (cls == "InvalidRepositoryConfig") throw RepositoryInvalidRepositoryConfig(location, arg(1));
  if (cls == "StorageQuotaExceeded") throw RepositoryStorageQuotaExceeded(arg(0), arg(1));
  // Names without a case above end here, among them "OSError" and "ValueError" from
  // exception_class_name, and keep the texts the server sent.
  throw RPCError(answer);
}

}  // namespace vorn::remote
