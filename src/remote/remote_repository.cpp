/*
 * Runs the client end of the RPC protocol against a server process started through a remote shell.
 * Requests go through a Call, whose next() drives the poll loop: fill_queue packs requests into
 * the repository's send queue, send_queued writes them, and read_stdout files the answers by
 * message id until next() takes them in request order. Queue, ids in flight and stored answers
 * belong to the repository, so several Calls can be alive together and each moves the others' data
 * along. The constructor must negotiate before it opens, because the answer fixes the message form
 * and the version that check_api tests.
 */
#include "remote/remote_repository.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "archiver/args.h"
#include "constants.h"
#include "helpers/errors.h"
#include "helpers/parseformat/placeholders.h"
#include "helpers/parseformat/sizes.h"
#include "helpers/shellwords.h"
#include "helpers/strformat.h"
#include "helpers/text.h"
#include "remote/protocol.h"

namespace vorn {

namespace {

using msgpack::Array;
using msgpack::Map;
using msgpack::Value;

const LoggerHandle& logger() {
  static const LoggerHandle l = create_logger("vorn.remote");
  return l;
}

// An unfinished standard-error line longer than this is handled as a line.
constexpr std::size_t MAX_STDERR_LINE = 1048576;
// How long the loops of Call may go on after leave() was given an error.
constexpr double SHUTDOWN_SECONDS = 30.0;

// The event loop serves three pipes in one thread. If a write of a large piece could block on a
// full pipe, the client would stop reading answers, and a server blocked on its own output would
// never empty that pipe.
void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void write_stderr_text(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Unknown names and NOTSET both become CRITICAL, so that a remote message with an unusable level
// ranks highest instead of getting lost.
LogLevel level_or_critical(const std::string& name) {
  try {
    const LogLevel l = parse_level(name);
    if (l == LogLevel::NOTSET) return LogLevel::CRITICAL;
    return l;
  } catch (const std::exception&) {
    return LogLevel::CRITICAL;
  }
}

std::string rstrip(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

std::string strip(const std::string& s) {
  std::string r = rstrip(s);
  std::size_t k = 0;
  while (k < r.size() && (r[k] == ' ' || r[k] == '\t')) ++k;
  return r.substr(k);
}

// Spells a value in Python's manner for the message of RemoteRepositoryRPCServerOutdated, so a
// refused argument reads make_parent_dirs=True.
std::string value_repr(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? "True" : "False";
  if (v.is_nil()) return "None";
  if (v.is_int()) return v.repr();
  if (v.is_bytes()) return "'" + safe_decode(v.as_bytes()) + "'";
  return v.repr();
}

Value version_value(const VersionSequence& v) {
  Array a;
  for (auto e : v) a.emplace_back(e);
  return Value(std::move(a));
}

// Which server version each operation and restricted argument needs.
struct ArgRestriction {
  const char* name;
  // The first server version that accepts values other than `previously`.
  const char* since;
  Value previously;  // the only value older servers accept
  bool dontcare;     // older servers ignore it: always passes
};
struct ApiEntry {
  const char* method;
  const char* since;
  std::vector<ArgRestriction> restrictions;
};
// A method that is not in this table passes check_api without any test. The first request,
// negotiate, depends on that, since the server's version is still unknown when it is sent.
const std::vector<ApiEntry>& api_table() {
  static const std::vector<ApiEntry> t = {
      {"open", "1.0.0", {{"append_only", "1.0.7", Value(false), false}, {"make_parent_dirs", "1.1.9", Value(false), false}}},
      {"check", "1.0.0", {{"max_duration", "1.2.0a4", Value(0), false}}},
      {"commit",
       "1.0.0",
       {{"compact", "1.2.0a0", Value(true), true},
        {"threshold", "1.2.0a8", Value(0.1), true},
        {"cleanup_commits", "1.2.0a0", Value(false), true}}},
      {"rollback", "1.0.0", {}},
      {"destroy", "1.0.0", {}},
      {"__len__", "1.0.0", {}},
      {"list", "1.0.0", {}},
      {"put", "1.0.0", {}},
      {"delete", "1.0.0", {}},
      {"save_key", "1.0.0", {}},
      {"load_key", "1.0.0", {}},
      {"get_free_nonce", "1.0.0", {}},
      {"commit_nonce_reservation", "1.0.0", {}},
      {"break_lock", "1.0.0", {}},
      {"scan", "1.1.0b3", {}},
  };
  return t;
}

}  // namespace

RemoteOptions remote_options_from_args(const Args& args) {
  RemoteOptions o;
  o.rsh = args.get_opt<std::string>("rsh");
  o.remote_path = args.get_opt<std::string>("remote_path");
  o.forward_options = true;
  try {
    o.log_level = parse_level(args.get_or<std::string>("log_level", "warning"));
  } catch (const std::exception&) {
    // remote_command adds no level option for WARNING, so an unreadable level is simply not
    // forwarded.
    o.log_level = LogLevel::WARNING;
  }
  o.debug_topics = args.get_or<std::vector<std::string>>("debug_topics", {});
  o.storage_quota = args.get_opt<std::int64_t>("storage_quota");
  // The options count in KiB per second and in MiB: an upload_ratelimit of 100 becomes 102400
  // bytes per second. Negative numbers become 0, which the limiter takes as unlimited.
  if (auto r = args.get_opt<long long>("upload_ratelimit")) o.upload_ratelimit = static_cast<std::uint64_t>(std::max(0LL, *r)) * 1024;
  if (auto b = args.get_opt<long long>("upload_buffer")) o.upload_buffer = static_cast<std::uint64_t>(std::max(0LL, *b)) * 1048576;
  return o;
}

// ---------------------------------------------------------------------------
// The event loop of one call_many
// ---------------------------------------------------------------------------

class RemoteRepository::Call {
 public:
  Call(RemoteRepository& repo, std::string cmd, std::deque<Map> calls, bool wait, bool is_preloaded = false,
       bool async_wait = true)
      : r_(repo), cmd_(std::move(cmd)), calls_(std::move(calls)), wait_(wait), is_preloaded_(is_preloaded),
        async_wait_(async_wait) {
    // Without calls there is no answer to hand out. The command async_responses also starts
    // without calls, but it still has to look through the answers nobody waited for.
    if (calls_.empty() && cmd_ != "async_responses") done_ = true;
    // A waiting caller packs a request only when the queue is empty; one
    // that does not wait may keep up to the upload buffer queued.
    max_queued_ = wait_ ? 0 : r_.options_.upload_buffer;
    // Data left in the queue by earlier Calls gets a chance to leave before this one waits for
    // anything.
    if (!done_) r_.send_queued();
  }
  // This writes to the repository, so a Call, and with it a stream or pending list that owns one,
  // has to be destroyed before the repository is.
  ~Call() {
    // Answers nobody waits for any more become asynchronous answers.
    for (auto id : waiting_for_) r_.ignore_responses_.insert(id);
  }
  // A copy would wait for the same message ids, although a request gets one answer and the first
  // taker removes it from responses_.
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Packs the first call now, whatever is queued, so that its request goes
  // out ahead of everything packed later (preloads announced afterwards).
  void pack_first_now() {
    if (calls_.empty()) return;
    send_call();
    r_.send_queued();
  }

  // The next result in request order, or nothing at the end.
  std::optional<Value> next() {
    if (done_) return std::nullopt;
    // The call before this one handed out the last result; this one reports the end.
    if (stop_after_) {
      done_ = true;
      return std::nullopt;
    }
    // A caller that does not wait stays only until its calls are packed and never sees their
    // results. It can still be held up here, namely while the queue holds more than the upload
    // buffer or the pipe has no room.
    while (wait_ || !calls_.empty()) {
      // leave() sets this deadline before its rollback. Once it has passed the loop ends without a
      // result, which call() turns into ConnectionClosed, so a server that no longer answers
      // cannot hold the client for ever.
      if (r_.shutdown_time_ && Clock::now() > *r_.shutdown_time_) {
        logger().debug("shutdown_time reached, shutting down with %d waiting_for and %d async_responses.",
                       waiting_for_.size(), r_.async_responses_.size());
        done_ = true;
        return std::nullopt;
      }
      if (!waiting_for_.empty()) {
        // Only the oldest id is looked up, which is what keeps results in request order. If
        // requests 7 and 8 are waiting and 8 is answered first, its answer stays in responses_
        // until the one for 7 has been returned.
        auto it = r_.responses_.find(waiting_for_.front());
        if (it != r_.responses_.end()) {
          Map answer = std::move(it->second);
          r_.responses_.erase(it);
          waiting_for_.pop_front();
          const bool finished = waiting_for_.empty() && calls_.empty();
          if (answer.contains("exception_class")) {
            // An error uses up just its own request. When others remain, the caller may catch it
            // and go on with next() for the following result.
            if (finished) done_ = true;
            remote::raise_remote_error(answer, r_.location_.processed());
          }
          if (finished) stop_after_ = true;
          // Moved out, not copied: the result is usually an object's data.
          Value* result = answer.find("r");
          return result ? std::move(*result) : Value();
        }
      }
      if (cmd_ == "async_responses") {
        if (!r_.async_responses_.empty()) {
          // The newest stray answer comes first. It is removed before an error is raised from it,
          // so the same error is not reported twice.
          Map answer = std::move(r_.async_responses_.back().second);
          r_.async_responses_.pop_back();
          if (answer.contains("exception_class")) remote::raise_remote_error(answer, r_.location_.processed());
          Value* result = answer.find("r");
          return result ? std::move(*result) : Value();
        }
        // Waiting makes sense only while a request that nobody waits for is still in flight.
        // handle_answer takes its id out of ignore_responses_ even when the answer is a plain
        // null, so the loop also ends when there was nothing to report.
        if (!(async_wait_ && !r_.ignore_responses_.empty())) {
          done_ = true;
          return std::nullopt;
        }
      }
      step();
    }
    done_ = true;
    return std::nullopt;
  }

 private:
  // The limit counts requests this Call waits for. Preloads sent ahead are in flight too, but they
  // enter waiting_for_ only when a call claims them.
  bool may_send_more() const { return (!calls_.empty() || preload_due()) && waiting_for_.size() < MAX_INFLIGHT_; }

  // Announced objects are asked for in batches: a request per object as it
  // is announced would cost a write here and a packet and a wake-up of
  // every process on the way. They are held back while at least a batch of
  // earlier ones is still on the way (that keeps the pipe busy), until a
  // batch has gathered, or as soon as the caller waits for one of them.
  bool preload_due() const {
    if (r_.preload_ids_.empty()) return false;
    // For example, with 70 preloads unclaimed and 10 more announced, the 10 are held back. When 7
    // of the 70 have been claimed, 63 are left, which is below the batch of 64, and the 10 may go
    // out.
    if (r_.preload_ids_.size() >= PRELOAD_BATCH || r_.preloads_unclaimed_ < PRELOAD_BATCH) return true;
    // The caller's next object has no request yet while announced ones are still held back.
    // pack_call refuses to go on in that state, so without flushing here both would wait for each
    // other for ever.
    if (!is_preloaded_ || calls_.empty()) return false;
    const Value* idv = calls_.front().find("id");
    return !(idv && idv->is_bytes() && r_.chunkid_to_msgids_.count(idv->as_bytes()));
  }

  // One turn of the loop: wait, read both outputs, then pack and write. A turn may achieve nothing
  // at all; next() repeats it until its answer is there.
  void step() {
    if (!r_.child_) throw ConnectionClosed();
    ChildProcess& c = *r_.child_;
    const bool want_write = c.stdin_fd() >= 0 && (r_.to_send_bytes_ > 0 || may_send_more());
    // poll skips a descriptor of -1. The pipe to the server is watched only when there is
    // something for it, because a pipe with room would otherwise end each poll at once and the
    // loop would spin.
    pollfd fds[4] = {{c.stdout_fd(), POLLIN, 0},
                     {c.stderr_fd(), POLLIN, 0},
                     {want_write ? c.stdin_fd() : -1, POLLOUT, 0},
                     {signal_wakeup_fd(), POLLIN, 0}};
    // The timeout of one second brings control back to next() even when no pipe moves, so that it
    // can test shutdown_time_.
    const int n = ::poll(fds, 4, 1000);
    if (n < 0 && errno != EINTR) throw_errno();
    // The wake-up is drained before the signals are checked. In the other order a signal arriving
    // between the two steps would lose its wake-up and stay unnoticed until the next event or
    // timeout.
    if (fds[3].revents) drain_signal_wakeup_fd();
    check_signals();
    // After a timeout or an interrupted poll there are no events to look at.
    if (n <= 0) return;
    for (int k = 0; k < 3; ++k)
      if (fds[k].revents & POLLNVAL) throw Error(std::string("FD exception occurred"));
    // A hang-up is treated as readable, because bytes may still be in the pipe; the end itself
    // shows as a read of 0 bytes. If that throws here, the remaining error lines are still shown
    // by close_connection.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) r_.read_stdout();
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) r_.read_stderr();
    if (want_write && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // Filling comes before sending, so that requests packed in this turn can also leave in it.
      fill_queue();
      r_.send_queued();
    }
  }

  // Packs requests while there is room. A request goes out when the queue
  // holds at most max_queued_ bytes (a waiting caller: only when it is
  // empty), so that the pipe paces large writes; requests for objects (a
  // "get" of the caller or a preloaded one) are tiny and may also join a
  // queue of less than SMALL_REQUEST_BATCH bytes, so that a batch of them
  // leaves in one write. The caller's own requests go first, preloads fill
  // the rest.
  void fill_queue() {
    // Decided once for the whole batch. With 64 gathered and 64 unclaimed, packing the first
    // leaves 63 and 65, and preload_due() asked again could stop the batch after one request.
    const bool flush_preloads = preload_due();
    while (waiting_for_.size() < MAX_INFLIGHT_) {
      const bool small_room = r_.to_send_bytes_ < remote::SMALL_REQUEST_BATCH;
      bool progressed = false;
      if (!calls_.empty() && (r_.to_send_bytes_ <= max_queued_ || (small_room && cmd_ == "get")))
        progressed = pack_call();
      // Preloads are not in waiting_for_, so the condition of the loop does not bound them; here
      // the size of the queue does.
      if (!progressed && flush_preloads && small_room && !r_.preload_ids_.empty()) {
        std::string id = std::move(r_.preload_ids_.front());
        r_.preload_ids_.pop_front();
        const std::uint64_t msgid = ++r_.msgid_;
        // A list per object: one announced twice is requested twice, and later claims take the
        // oldest request first.
        r_.chunkid_to_msgids_[id].push_back(msgid);
        ++r_.preloads_unclaimed_;
        Map a;
        a.set(Value("id"), Value(std::move(id)));
        r_.queue_request(msgid, "get", a);
        progressed = true;
      }
      if (!progressed) break;
    }
  }

  // Packs (or, when its answer is already on the way, only awaits) the
  // front call; false when it has to wait for preloads to be sent first.
  bool pack_call() {
    if (!is_preloaded_) {
      send_call();
      return true;
    }
    const Value* idv = calls_.front().find("id");
    const std::string id = idv && idv->is_bytes() ? idv->as_bytes() : std::string();
    // The object was already asked for, so only the message id changes hands and nothing is sent.
    // Its answer may even be in responses_ by now.
    if (r_.chunkid_to_msgids_.count(id)) {
      waiting_for_.push_back(r_.pop_preload_msgid(id));
      calls_.pop_front();
      return true;
    }
    // The object may be among the ids not sent yet. Asking for it directly would fetch it twice
    // and leave the later preload without anyone to claim it.
    if (!r_.preload_ids_.empty()) return false;
    // Not announced (or already fetched): ask for it directly.
    send_call();
    return true;
  }

  void send_call() {
    Map args = std::move(calls_.front());
    calls_.pop_front();
    // An ordinary get takes over the request of a preloaded object as well, instead of sending a
    // second one.
    if (cmd_ == "get") {
      const Value* idv = args.find("id");
      if (idv && idv->is_bytes() && r_.chunkid_to_msgids_.count(idv->as_bytes())) {
        waiting_for_.push_back(r_.pop_preload_msgid(idv->as_bytes()));
        return;
      }
    }
    const std::uint64_t msgid = ++r_.msgid_;
    waiting_for_.push_back(msgid);
    r_.queue_request(msgid, cmd_, args);
  }

  static constexpr std::size_t MAX_INFLIGHT_ = remote::MAX_INFLIGHT;
  static constexpr std::size_t PRELOAD_BATCH = 64;
  RemoteRepository& r_;
  std::string cmd_;
  std::deque<Map> calls_;
  // Message ids still to be handed out, in request order; the front belongs to the next result.
  std::deque<std::uint64_t> waiting_for_;
  bool wait_;
  bool is_preloaded_;
  // Used for async_responses alone: whether to wait for answers still in flight or to be content
  // with those already stored.
  bool async_wait_;
  std::size_t max_queued_ = 0;
  bool done_ = false;
  bool stop_after_ = false;
};

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------

std::vector<std::string> RemoteRepository::remote_command(const Location& location, const RemoteOptions& options) {
  // The option wins over the environment variable, which counts only when it is not empty. With
  // port 2222, level WARNING and nothing else set, the words are: ssh -p 2222 host vorn serve.
  std::string rsh = "ssh";
  if (options.rsh) {
    rsh = *options.rsh;
  } else if (const char* env = std::getenv("VORN_RSH"); env && *env) {
    rsh = env;
  }
  // The setting may bring options of its own: "ssh -v" becomes two words, and port and host follow
  // them.
  std::vector<std::string> words = shell_split(rsh);
  if (location.port()) {
    words.push_back("-p");
    words.push_back(std::to_string(*location.port()));
  }
  const std::string host = location.host().value_or("");
  words.push_back(location.user() ? *location.user() + "@" + host : host);

  std::string remote_path = "vorn";
  if (options.remote_path) {
    remote_path = *options.remote_path;
  } else if (const char* env = std::getenv("VORN_REMOTE_PATH"); env && *env) {
    remote_path = env;
  }
  words.push_back(replace_placeholders(remote_path));
  words.push_back("serve");
  if (options.forward_options) {
    switch (options.log_level) {
      case LogLevel::DEBUG:
        words.push_back("--debug");
        break;
      case LogLevel::INFO:
        words.push_back("--info");
        break;
      case LogLevel::ERROR:
        words.push_back("--error");
        break;
      case LogLevel::CRITICAL:
        words.push_back("--critical");
        break;
      default:
        break;
    }
    for (std::string topic : options.debug_topics) {
      // The short form is completed before the test: "repository" becomes "vorn.debug.repository"
      // and is sent, while a topic that does not contain that word is not forwarded.
      if (topic.find('.') == std::string::npos) topic = "vorn.debug." + topic;
      if (topic.find("repository") != std::string::npos) words.push_back("--debug-topic=" + topic);
    }
    if (options.storage_quota && *options.storage_quota)
      words.push_back("--storage-quota=" + std::to_string(*options.storage_quota));
  }
  return words;
}

// Version 1.0.8 is assumed until negotiate is answered. It stays in force for a server that
// replies with the bare protocol number, since such a reply carries no version.
RemoteRepository::RemoteRepository(Location location, bool create, std::optional<bool> exclusive,
                                   std::optional<double> lock_wait, bool lock, bool append_only,
                                   bool make_parent_dirs, RemoteOptions options)
    : location_(std::move(location)),
      options_(std::move(options)),
      server_version_(parse_version("1.0.8")),
      unpacker_(msgpack::get_limited_unpacker("client")),
      limiter_(options_.upload_ratelimit) {
  try {
    connect();
    do_open(create, exclusive, lock_wait, lock, append_only, make_parent_dirs);
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the orderly end of the
    // connection has to happen here.
    close_connection();
    throw;
  }
}

RemoteRepository::~RemoteRepository() {
  try {
    close_connection();
  } catch (...) {
  }
}

void RemoteRepository::connect() {
  const std::vector<std::string> words = remote_command(location_, options_);
  const std::string cmd_line = shell_join(words);
  logger().debug("SSH command line: %s", cmd_line);
  StartOptions so;
  so.stdin_spec = StdioSpec::pipe();
  so.stdout_spec = StdioSpec::pipe();
  so.stderr_spec = StdioSpec::pipe();
  so.env = prepare_subprocess_env(true);
  // An interrupt typed at the terminal reaches the whole foreground process group. The remote
  // shell has to outlive it, because leave() still needs the connection for its rollback.
  so.ignore_sigint = true;
  so.log_command_line = false;
  child_ = popen_with_error_handling(cmd_line, "remote shell: ", so);
  if (!child_) throw ConnectionClosedWithHint(std::string("Is vorn working on the server?"));
  set_nonblocking(child_->stdin_fd());
  set_nonblocking(child_->stdout_fd());
  set_nonblocking(child_->stderr_fd());
  remote::enlarge_pipe(child_->stdin_fd());
  remote::enlarge_pipe(child_->stdout_fd());
  // The bytes are left uninitialized, as read_stdout looks only at the part that a read has just
  // filled.
  read_buffer_ = std::make_unique_for_overwrite<char[]>(BUFSIZE);

  // This has to be the first request: its answer sets dict_format_ and perhaps server_version_,
  // and both decide how later requests are checked and packed.
  Map client_data;
  client_data.set(Value("client_version"), version_value(program_version()));
  Value version;
  try {
    Map a;
    a.set(Value("client_data"), Value(std::move(client_data)));
    version = call("negotiate", std::move(a));
  } catch (const ConnectionClosed&) {
    throw ConnectionClosedWithHint(std::string("Is vorn working on the server?"));
  }
  // Two answers are understood. The bare number 2 selects the legacy form, and a map whose
  // server_version is an array of integers selects the map form; anything else ends the connection
  // attempt.
  if (version == Value(remote::RPC_PROTOCOL_VERSION)) {
    dict_format_ = false;
  } else if (version.is_map() && version.as_map().contains("server_version")) {
    const Value& sv = version.as_map().at("server_version");
    VersionSequence seq;
    if (!sv.is_array()) throw Error(pformat("Server insisted on using unsupported protocol version %s", version.repr()));
    for (const auto& e : sv.as_array()) {
      if (!e.is_int()) throw Error(pformat("Server insisted on using unsupported protocol version %s", version.repr()));
      seq.push_back(e.as_int());
    }
    server_version_ = seq;
    dict_format_ = true;
  } else {
    throw Error(pformat("Server insisted on using unsupported protocol version %s", version.repr()));
  }
}

// Shared by the constructor and open(). check_api looks at the arguments inside call(): with the
// assumed version 1.0.8 an append_only of true passes, but a make_parent_dirs of true is refused
// before anything is sent.
void RemoteRepository::do_open(bool create, std::optional<bool> exclusive, std::optional<double> lock_wait, bool lock,
                               bool append_only, bool make_parent_dirs) {
  Map a;
  a.set(Value("path"), Value(location_.path()));
  a.set(Value("create"), Value(create));
  a.set(Value("lock_wait"), lock_wait ? Value(*lock_wait) : Value());
  a.set(Value("lock"), Value(lock));
  a.set(Value("exclusive"), exclusive ? Value(*exclusive) : Value());
  a.set(Value("append_only"), Value(append_only));
  a.set(Value("make_parent_dirs"), Value(make_parent_dirs));
  Value result;
  try {
    // call() receives a copy, because the fallback below needs the same arguments again.
    result = call("open", a);
  } catch (const remote::RPCError& e) {
    // Only the legacy form passes arguments by position, so only there can a TypeError mean that
    // the server's open() takes fewer of them.
    if (dict_format_ || e.exception_class() != "TypeError") throw;
    write_stderr_text(
        "Please note:\n"
        "If you see a TypeError complaining about the number of positional arguments\n"
        "given to open(), you can ignore it if it comes from a vorn version < 1.0.7.\n"
        "This TypeError is a cosmetic side effect of the compatibility code vorn\n"
        "clients >= 1.0.7 have to support older vorn servers.\n"
        "This problem will go away as soon as the server has been upgraded to 1.0.7+.\n");
    // The version is lowered before the second attempt on purpose. The short form leaves
    // append_only out, and with 1.0.6 check_api refuses a value of true instead of letting it
    // vanish.
    server_version_ = parse_version("1.0.6");
    open_with_four_args_ = true;
    result = call("open", a);
  }
  if (!result.is_bytes()) throw UnexpectedRPCDataFormatFromServer(result.repr());
  id_ = result.as_bytes();
}

void RemoteRepository::close_connection() {
  if (!child_) return;
  // The child leaves child_ before anything else, so a nested or repeated call returns at once. A
  // moved-from optional still counts as filled, which is why the reset is needed as well.
  std::optional<ChildProcess> child = std::move(child_);
  child_.reset();
  // This end of input is the server's sign to finish. Requests still in to_send_ are not written
  // any more, so whatever must reach the server has to be awaited before closing.
  child->close_stdin();
  // The server now closes its repository (releasing the lock) and ends.
  // Until then its last log lines are still shown and its output pipes are
  // kept open, so that neither it nor the remote shell meets a closed pipe
  // while it cleans up; after the deadline ChildProcess terminates what is
  // left.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  bool out_open = child->stdout_fd() >= 0, err_open = child->stderr_fd() >= 0;
  std::string sink(65536, '\0');
  // Unread answers (preloaded objects nobody asked for) may still come; a
  // server that sends on and on is not waited for.
  std::size_t drained = 0;
  while ((out_open || err_open) && Clock::now() < deadline) {
    pollfd fds[2] = {{out_open ? child->stdout_fd() : -1, POLLIN, 0}, {err_open ? child->stderr_fd() : -1, POLLIN, 0}};
    const int n = ::poll(fds, 2, 100);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[0].revents) {
      const ssize_t r = ::read(child->stdout_fd(), sink.data(), sink.size());
      if (r > 0) drained += static_cast<std::size_t>(r);
      // Reading stops at the end of the stream, on a real failure, or after more than three
      // buffers of unread answers. Closing the pipe then makes a server that keeps writing fail
      // instead of blocking on a full pipe.
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR) || drained > 3 * BUFSIZE) {
        out_open = false;
        child->close_stdout();
      }
    }
    if (fds[1].revents) {
      const ssize_t r = ::read(child->stderr_fd(), sink.data(), sink.size());
      if (r > 0) {
        stderr_partial_.append(sink.data(), static_cast<std::size_t>(r));
        std::size_t start = 0;
        for (std::size_t k = 0; k < stderr_partial_.size(); ++k) {
          if (stderr_partial_[k] == '\n' || stderr_partial_[k] == '\r') {
            // A line that cannot be handled must not break off the shutdown, which also runs in
            // the destructor.
            try {
              handle_remote_line(stderr_partial_.substr(start, k + 1 - start));
            } catch (...) {
            }
            start = k + 1;
          }
        }
        stderr_partial_.erase(0, start);
        if (stderr_partial_.size() > MAX_STDERR_LINE) stderr_partial_.clear();
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        err_open = false;
      }
    }
  }
  // The process is awaited with what is left of the same deadline, so draining and waiting
  // together take about 30 seconds at most.
  child->close_stdout();
  child->close_stderr();
  while (!child->poll() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void RemoteRepository::close() {
  if (!child_) return;
  logger().debug("RemoteRepository: %s bytes sent, %s bytes received, %d messages sent",
                 format_file_size(static_cast<double>(tx_bytes_)), format_file_size(static_cast<double>(rx_bytes_)),
                 msgid_);
  close_connection();
}

// With an error the open transaction is given up on the server before the connection ends. Without
// one this only closes; it neither commits nor rolls back.
void RemoteRepository::leave(std::exception_ptr error) {
  if (error && child_) {
    shutdown_time_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(SHUTDOWN_SECONDS));
    try {
      rollback();
    } catch (...) {
      // The connection may be what failed; the original error is the one to report.
    }
  }
  close();
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

void RemoteRepository::check_api(const std::string& method, const Map& args) const {
  // Runs before anything is packed. Against a server of version 1.1.5, open with make_parent_dirs
  // true is refused, because 1.1.5 is below 1.1.9 and true is not the previous value; with false,
  // or without the argument, it passes.
  for (const auto& e : api_table()) {
    if (method != e.method) continue;
    if (server_version_ < parse_version(e.since)) throw RemoteRepositoryRPCServerOutdated(method, std::string(e.since));
    for (const auto& r : e.restrictions) {
      if (r.dontcare) continue;
      if (server_version_ >= parse_version(r.since)) continue;
      const Value* v = args.find(r.name);
      if (!v || *v == r.previously) continue;
      if (v->is_int() && r.previously.is_int() && v->as_int() == r.previously.as_int()) continue;
      throw RemoteRepositoryRPCServerOutdated(method + " " + r.name + "=" + value_repr(*v), std::string(r.since));
    }
  }
}

void RemoteRepository::queue_request(std::uint64_t msgid, const std::string& method, const Map& args) {
  std::string packed;
  // A server before 1.0.7 takes exactly these four arguments, in this order. The map `args` may
  // hold more, and they are left out here.
  if (!dict_format_ && method == "open" && open_with_four_args_) {
    Array positional;
    for (const char* n : {"path", "create", "lock_wait", "lock"}) {
      const Value* v = args.find(n);
      positional.push_back(v ? *v : Value());
    }
    packed = msgpack::packb(Value(Array{Value(1), Value(msgid), Value(method), Value(std::move(positional))}));
  } else {
    packed = remote::pack_request(msgid, method, args, dict_format_);
  }
  // The id is registered before any byte leaves; handle_answer rejects an answer whose id is not
  // in this set.
  outstanding_.insert(msgid);
  // Counts the unwritten bytes of all pieces together. send_queued subtracts what leaves, and
  // fill_queue measures its room by this number.
  to_send_bytes_ += packed.size();
  // The last piece may already be partly written. Appending is still correct, because
  // to_send_offset_ counts from its beginning and only its end grows. Both parts are below 32768
  // bytes, so a shared piece stays below 65536.
  if (packed.size() < remote::SMALL_REQUEST_BATCH && !to_send_.empty() &&
      to_send_.back().size() < remote::SMALL_REQUEST_BATCH) {
    // Small requests share a (small) piece, and so one write.
    to_send_.back() += packed;
  } else if (packed.size() <= remote::SEND_PIECE_SIZE) {
    to_send_.push_back(std::move(packed));
  } else {
    // A request of 2621440 bytes becomes pieces of 1048576, 1048576 and 524288 bytes. The server
    // sees no difference, as the pieces follow each other directly on the pipe.
    for (std::size_t off = 0; off < packed.size(); off += remote::SEND_PIECE_SIZE)
      to_send_.push_back(packed.substr(off, remote::SEND_PIECE_SIZE));
  }
}

void RemoteRepository::send_queued() {
  // Without a connection this does nothing, since the constructor of Call comes here too; step()
  // is the place that raises ConnectionClosed.
  if (!child_ || child_->stdin_fd() < 0) return;
  while (!to_send_.empty()) {
    const std::string& front = to_send_.front();
    const std::size_t want = front.size() - to_send_offset_;
    const std::size_t n = limiter_.write(child_->stdin_fd(), front.data() + to_send_offset_, want);
    tx_bytes_ += n;
    to_send_bytes_ -= n;
    to_send_offset_ += n;
    // After pop_front the reference `front` is dangling; the test at the end of the loop uses only
    // the numbers n and want.
    if (to_send_offset_ == front.size()) {
      to_send_.pop_front();
      to_send_offset_ = 0;
    }
    // A full pipe, or the rate limit's share of this period used up: the
    // rest waits for the next turn of the event loop.
    if (n < want || limiter_.limited()) break;
  }
}

// The id must be present in chunkid_to_msgids_, which callers test first. An entry is erased with
// its last message id, so being present means that at least one unclaimed request exists.
std::uint64_t RemoteRepository::pop_preload_msgid(const std::string& id) {
  auto it = chunkid_to_msgids_.find(id);
  const std::uint64_t msgid = it->second.front();
  it->second.pop_front();
  --preloads_unclaimed_;
  if (it->second.empty()) chunkid_to_msgids_.erase(it);
  return msgid;
}

void RemoteRepository::read_stdout() {
  if (direct_) {
    // The rest of a large result goes straight to its place.
    DirectResult& d = *direct_;
    // No more than the missing part is asked for, so the next answer stays in the pipe. The part
    // is never empty, because a full result is finished at once; a read of 0 bytes therefore means
    // the end of the stream.
    const ssize_t n = ::read(child_->stdout_fd(), d.data.data() + d.filled, d.data.size() - d.filled);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      throw_errno();
    }
    if (n == 0) throw ConnectionClosed();
    rx_bytes_ += static_cast<std::uint64_t>(n);
    const std::string sample = d.data.substr(d.filled, std::min<std::size_t>(128, static_cast<std::size_t>(n)));
    d.filled += static_cast<std::size_t>(n);
    if (d.filled == d.data.size()) finish_direct(sample);
    return;
  }
  const ssize_t n = ::read(child_->stdout_fd(), read_buffer_.get(), BUFSIZE);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    throw_errno();
  }
  if (n == 0) throw ConnectionClosed();
  rx_bytes_ += static_cast<std::uint64_t>(n);
  const std::string_view read(read_buffer_.get(), static_cast<std::size_t>(n));
  // The first bytes of this read serve as the text of a format error; the whole buffer could be
  // far too long for a message.
  const std::string sample(read.substr(0, 128));
  std::string_view data = read;
  // Suppose a read brings a short answer and then the beginning of a large object. The short
  // answer is no raw result head, so everything is fed to the unpacker, which yields that answer
  // and keeps the rest. The rest starts with a head, so it moves to direct_, and later reads fill
  // the object in place.
  while (!data.empty()) {
    // At an answer's start: a large raw result is taken out of the stream
    // here, the unpacker sees everything else.
    if (unpacker_.buffered() == 0 && start_direct(data, sample)) continue;
    try {
      unpacker_.feed(data);
    } catch (const msgpack::UnpackException&) {
      // More than the unpacker may hold: no answer of this protocol is that big.
      throw UnexpectedRPCDataFormatFromServer(sample);
    }
    for (;;) {
      std::optional<Value> message;
      try {
        message = unpacker_.next();
      } catch (const msgpack::UnpackException&) {
        throw UnexpectedRPCDataFormatFromServer(sample);
      }
      if (!message) break;
      handle_answer(std::move(*message), sample);
    }
    // An answer begun in these bytes and not finished: when it is a large
    // raw result whose head is here, it is taken back from the unpacker.
    const std::size_t partial = unpacker_.buffered();
    // When the unpacker holds more than this read brought, the answer began in an earlier read.
    // Its first bytes are no longer in `data`, so the unpacker has to finish it.
    if (partial == 0 || partial > data.size()) break;
    std::string_view tail = data.substr(data.size() - partial);
    std::uint64_t msgid = 0;
    std::size_t size = 0, head_size = 0;
    // A head cut off by the end of the read is not recognized. Such an answer goes through the
    // unpacker, which costs a copy but gives the same result.
    if (!remote::parse_raw_result_head(tail, msgid, size, head_size) || !direct_size(size)) break;
    // The tail was fed already and must not be counted twice. A new unpacker drops it and nothing
    // else, since the loop above has taken out the complete answers.
    unpacker_ = msgpack::get_limited_unpacker("client");
    if (!start_direct(tail, sample)) throw std::logic_error("raw result head recognized twice differently");
    break;
  }
}

bool RemoteRepository::direct_size(std::size_t size) {
  // Small results cost little to copy; larger than any object is refused
  // by the unpacker as before.
  return size >= DIRECT_MIN_SIZE && size <= MAX_OBJECT_SIZE;
}

// May be called only where an answer starts. On true the head and all contents at hand are
// consumed, and `data` begins with the next answer or is empty.
bool RemoteRepository::start_direct(std::string_view& data, const std::string& sample) {
  std::uint64_t msgid = 0;
  std::size_t size = 0, head_size = 0;
  // The size is tested before the resize below, so a head that names an excessive number does not
  // lead to an allocation.
  if (!remote::parse_raw_result_head(data, msgid, size, head_size) || !direct_size(size)) return false;
  DirectResult d{msgid, std::string(), 0};
  d.data.resize(size);
  // If the read ends inside the result, everything after the head is taken and `filled` marks
  // where the next read goes on. If it reaches further, exactly `size` bytes are taken and the
  // next answer remains in `data`.
  const std::size_t have = std::min(size, data.size() - head_size);
  std::memcpy(d.data.data(), data.data() + head_size, have);
  d.filled = have;
  data.remove_prefix(head_size + have);
  direct_ = std::move(d);
  if (direct_->filled == direct_->data.size()) finish_direct(sample);
  return true;
}

void RemoteRepository::finish_direct(const std::string& sample) {
  DirectResult d = std::move(*direct_);
  // The state is cleared before the answer is handled, so the stream stands at an answer's start
  // again even when handle_answer throws.
  direct_.reset();
  Map answer;
  answer.set(Value("i"), Value(d.msgid));
  answer.set(Value("r"), Value(std::move(d.data)));
  handle_answer(Value(std::move(answer)), sample);
}

// Brings both message forms into one map with "i" and either "r" or "exception_class", so that
// next() does not need to know which form the server speaks. `data` is only quoted in format
// errors.
void RemoteRepository::handle_answer(Value message, const std::string& data) {
  Map answer;
  std::uint64_t msgid = 0;
  if (message.is_map()) {
    answer = std::move(message.as_map());
    const Value* i = answer.find("i");
    if (!i || !i->is_int() || i->as_int() < 0) throw UnexpectedRPCDataFormatFromServer(data);
    msgid = i->as_uint();
  } else if (message.is_array() && message.as_array().size() == 4) {
    Array& a = message.as_array();
    if (!a[1].is_int() || a[1].as_int() < 0) throw UnexpectedRPCDataFormatFromServer(data);
    msgid = a[1].as_uint();
    answer.set(Value("i"), Value(msgid));
    // A class name in the third place marks an error. Just the name is kept; the fixed text in the
    // fourth place is dropped.
    if (!a[2].is_nil()) {
      answer.set(Value("exception_class"), std::move(a[2]));
    } else {
      answer.set(Value("r"), std::move(a[3]));
    }
  } else {
    throw UnexpectedRPCDataFormatFromServer(data);
  }
  // Every answer belongs to exactly one request still in flight; anything
  // else is a server out of step with this client.
  if (outstanding_.erase(msgid) == 0) throw UnexpectedRPCDataFormatFromServer(data);
  // Nobody waits for this request any more. A null result, as from a put that went well, is
  // dropped, while errors and other results are kept for async_response().
  if (ignore_responses_.erase(msgid)) {
    const Value* r = answer.find("r");
    if (answer.contains("exception_class") || (r && !r->is_nil())) async_responses_.emplace_back(msgid, std::move(answer));
  } else {
    responses_[msgid] = std::move(answer);
  }
}

void RemoteRepository::read_stderr() {
  char buf[remote::STDERR_READ_SIZE];
  const ssize_t n = ::read(child_->stderr_fd(), buf, sizeof buf);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    throw_errno();
  }
  // The end of the error stream counts as the end of the connection, even if answers could still
  // be read.
  if (n == 0) throw ConnectionClosed();
  std::string data = std::move(stderr_partial_);
  stderr_partial_.clear();
  data.append(buf, static_cast<std::size_t>(n));
  std::size_t start = 0;
  for (std::size_t k = 0; k < data.size(); ++k) {
    // A carriage return ends a line as well, because progress output uses it. The ending stays
    // with the line: "a\r\nb" gives "a\r" and "\n", and "b" waits for the next read.
    if (data[k] == '\n' || data[k] == '\r') {
      handle_remote_line(data.substr(start, k + 1 - start));
      start = k + 1;
    }
  }
  stderr_partial_ = data.substr(start);
  // Without this limit a server that never ends its line would make the buffer grow without end.
  if (stderr_partial_.size() > MAX_STDERR_LINE) {
    handle_remote_line(stderr_partial_ + "\n");
    stderr_partial_.clear();
  }
}

// Sorts a line into one of three forms: a JSON object, the older "$LOG LEVEL NAME MESSAGE", or
// plain text such as the remote shell's own messages. The first two go to the local loggers or
// progress output, the last is shown with a prefix.
void RemoteRepository::handle_remote_line(const std::string& raw_line) {
  const std::string line = safe_decode(raw_line);
  if (!line.empty() && line[0] == '{') {
    nlohmann::json rec;
    try {
      rec = nlohmann::json::parse(line);
    } catch (const std::exception&) {
      rec = nullptr;
    }
    // Text that is no valid JSON was set to null above, so it is dropped here with a warning, just
    // like valid JSON of another type.
    if (!rec.is_object()) {
      logger().warning("Dropped remote log message with unknown type %r: %s", std::string("None"), rstrip(line));
      return;
    }
    const std::string type = rec.contains("type") && rec["type"].is_string() ? rec["type"].get<std::string>() : "";
    if (type == "log_message") {
      const std::string levelname = rec.value("levelname", std::string("CRITICAL"));
      const LogLevel level = level_or_critical(levelname);
      const std::string name = rec.contains("name") && rec["name"].is_string() ? rec["name"].get<std::string>() : "";
      std::string message = rec.contains("message") && rec["message"].is_string() ? rec["message"].get<std::string>() : "";
      message = "Remote: " + message;
      Logger& target = get_logger(name);
      // With JSON logging the record is passed on whole, including fields that a logger call would
      // lose. Since it goes past the logger, its level is tested here.
      if (logging_json() && target.is_enabled_for(level)) {
        rec["message"] = message;
        // By default dump throws on invalid UTF-8; here such bytes are replaced.
        write_stderr_text(rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
      } else {
        LoggerHandle(name).log(level, message);
      }
    } else if (type == "progress_message" || type == "progress_percent") {
      // Progress is shown only at exactly the level INFO; a lower level does not switch it on.
      if (get_logger("vorn.output.progress").level() != LogLevel::INFO) return;
      const bool has_message = rec.contains("message") && rec["message"].is_string();
      if (logging_json()) {
        if (has_message) rec["message"] = "Remote: " + rec["message"].get<std::string>();
        write_stderr_text(rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
      } else if (has_message) {
        // The carriage return puts the cursor back at the line's start, so the next progress
        // message overwrites this one.
        write_stderr_text("Remote: " + rec["message"].get<std::string>() + "\r");
      }
    } else {
      logger().warning("Dropped remote log message with unknown type %r: %s", type, rstrip(line));
    }
    return;
  }
  if (line.rfind("$LOG ", 0) == 0) {
    const std::string body = line.substr(5);
    const std::size_t sp = body.find(' ');
    const std::string levelname = body.substr(0, sp);
    const std::string rest = sp == std::string::npos ? std::string() : body.substr(sp + 1);
    const LogLevel level = level_or_critical(levelname);
    // The logger's name may be absent. "$LOG INFO Remote: done" has none, while in "$LOG INFO
    // vorn.repository Remote: done" the word before the second message is taken as the name.
    if (rest.rfind("Remote:", 0) == 0) {
      LoggerHandle("").log(level, rstrip(rest));
    } else {
      const std::size_t sp2 = rest.find(' ');
      const std::string name = rest.substr(0, sp2);
      const std::string message = sp2 == std::string::npos ? std::string() : rest.substr(sp2 + 1);
      LoggerHandle(name).log(level, rstrip(message));
    }
    return;
  }
  // With JSON logging plain text goes through the logger instead of mixing with the JSON lines.
  // Otherwise it is written as it came, with its own line ending.
  if (logging_json()) {
    LoggerHandle("").log(LogLevel::WARNING, "Remote: " + strip(line));
  } else {
    write_stderr_text("Remote: " + line);
  }
}

Value RemoteRepository::call(const std::string& method, Map args) {
  check_api(method, args);
  std::deque<Map> calls;
  calls.push_back(std::move(args));
  Call c(*this, method, std::move(calls), true);
  std::optional<Value> r = c.next();
  // A single waiting call yields a result or throws; nothing comes back only when the shutdown
  // deadline has passed.
  if (!r) throw ConnectionClosed();
  return std::move(*r);
}

// ---------------------------------------------------------------------------
// Repository operations
// ---------------------------------------------------------------------------

void RemoteRepository::open(std::optional<bool> exclusive, std::optional<double> lock_wait, bool lock) {
  do_open(false, exclusive, lock_wait, lock, false, false);
}

void RemoteRepository::commit(bool save_space, bool compact, double threshold, bool cleanup_commits) {
  Map a;
  a.set(Value("save_space"), Value(save_space));
  a.set(Value("compact"), Value(compact));
  a.set(Value("threshold"), Value(threshold));
  a.set(Value("cleanup_commits"), Value(cleanup_commits));
  call("commit", std::move(a));
}

void RemoteRepository::rollback() { call("rollback", {}); }
void RemoteRepository::destroy() { call("destroy", {}); }

bool RemoteRepository::check(bool repair, bool save_space, int max_duration) {
  Map a;
  a.set(Value("repair"), Value(repair));
  a.set(Value("save_space"), Value(save_space));
  a.set(Value("max_duration"), Value(max_duration));
  const Value r = call("check", std::move(a));
  // A server may answer with a boolean or a number. An answer of any other type counts as a failed
  // check.
  return r.is_bool() ? r.as_bool() : (r.is_int() && r.as_int() != 0);
}

std::string RemoteRepository::get(const std::string& id) {
  auto stream = get_many({id});
  auto r = stream->next();
  if (!r) throw ConnectionClosed();
  return std::move(*r);
}

namespace {
// Hands out the objects in the order of the requested ids. The stream owns its Call, so dropping
// it early also gives up the answers still to come.
class RemoteObjectStream : public ObjectStream {
 public:
  explicit RemoteObjectStream(std::unique_ptr<RemoteRepository::Call> call) : call_(std::move(call)) {}
  std::optional<std::string> next() override;

 private:
  std::unique_ptr<RemoteRepository::Call> call_;
};
}  // namespace

std::optional<std::string> RemoteObjectStream::next() {
  auto v = call_->next();
  if (!v) return std::nullopt;
  if (!v->is_bytes()) throw UnexpectedRPCDataFormatFromServer(v->repr());
  return std::move(v->as_bytes());
}

// No request is packed before the first next() of the stream. From then on requests run ahead of
// the results, up to the limit of MAX_INFLIGHT.
std::unique_ptr<ObjectStream> RemoteRepository::get_many(std::vector<std::string> ids, bool is_preloaded) {
  std::deque<Map> calls;
  for (auto& id : ids) {
    Map a;
    a.set(Value("id"), Value(std::move(id)));
    calls.push_back(std::move(a));
  }
  return std::make_unique<RemoteObjectStream>(
      std::make_unique<Call>(*this, "get", std::move(calls), true, is_preloaded));
}

void RemoteRepository::put(const std::string& id, const std::string& data, bool wait) {
  Map a;
  a.set(Value("id"), Value(id));
  a.set(Value("data"), Value(data));
  // Building a Call directly bypasses the version test in call(), so it is made here.
  check_api("put", a);
  std::deque<Map> calls;
  calls.push_back(std::move(a));
  Call c(*this, "put", std::move(calls), wait);
  // With `wait` an error of the server is thrown here. Without it this returns once the request is
  // packed, and an error turns up later in async_response().
  c.next();
}

void RemoteRepository::delete_(const std::string& id, bool wait) {
  Map a;
  a.set(Value("id"), Value(id));
  check_api("delete", a);
  std::deque<Map> calls;
  calls.push_back(std::move(a));
  Call c(*this, "delete", std::move(calls), wait);
  // Behaves as in put: without `wait` a missing object, like any other failure, is not reported
  // here.
  c.next();
}

namespace {
// One element that is not a byte string makes the whole answer invalid; no partial list is
// returned.
std::vector<std::string> to_ids(const Value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) throw UnexpectedRPCDataFormatFromServer(v.repr());
  for (const auto& e : v.as_array()) {
    if (!e.is_bytes()) throw UnexpectedRPCDataFormatFromServer(v.repr());
    out.push_back(e.as_bytes());
  }
  return out;
}
}  // namespace

std::vector<std::string> RemoteRepository::list(std::optional<std::size_t> limit, std::optional<std::string> marker) {
  Map a;
  a.set(Value("limit"), limit ? Value(static_cast<std::uint64_t>(*limit)) : Value());
  a.set(Value("marker"), marker ? Value(*marker) : Value());
  return to_ids(call("list", std::move(a)));
}

std::vector<std::string> RemoteRepository::scan(std::optional<std::size_t> limit, std::optional<std::string> marker) {
  Map a;
  a.set(Value("limit"), limit ? Value(static_cast<std::uint64_t>(*limit)) : Value());
  a.set(Value("marker"), marker ? Value(*marker) : Value());
  return to_ids(call("scan", std::move(a)));
}

namespace {
class RemotePendingIds : public PendingIds {
 public:
  explicit RemotePendingIds(std::unique_ptr<RemoteRepository::Call> call) : call_(std::move(call)) {}
  std::vector<std::string> take() override;

 private:
  std::unique_ptr<RemoteRepository::Call> call_;
};
}  // namespace

std::vector<std::string> RemotePendingIds::take() {
  std::optional<Value> v = call_->next();
  // The Call is given up with the first result, so take() may be called only once.
  call_.reset();
  if (!v) throw ConnectionClosed();
  return to_ids(*v);
}

std::unique_ptr<PendingIds> RemoteRepository::scan_ahead(std::optional<std::size_t> limit,
                                                         std::optional<std::string> marker) {
  Map a;
  a.set(Value("limit"), limit ? Value(static_cast<std::uint64_t>(*limit)) : Value());
  a.set(Value("marker"), marker ? Value(*marker) : Value());
  check_api("scan", a);
  std::deque<Map> calls;
  calls.push_back(std::move(a));
  auto c = std::make_unique<Call>(*this, "scan", std::move(calls), true);
  // The request leaves early, and its answer may arrive while other Calls run the event loop. It
  // then waits in responses_ until take() asks for it.
  c->pack_first_now();
  return std::make_unique<RemotePendingIds>(std::move(c));
}

std::uint64_t RemoteRepository::size() {
  const Value v = call("__len__", {});
  if (!v.is_int() || v.as_int() < 0) throw UnexpectedRPCDataFormatFromServer(v.repr());
  return v.as_uint();
}

bool RemoteRepository::contains(const std::string&) {
  throw std::logic_error("the membership test is not offered by remote repositories");
}

void RemoteRepository::save_key(const std::string& keydata) {
  Map a;
  a.set(Value("keydata"), Value(keydata));
  call("save_key", std::move(a));
}

std::string RemoteRepository::load_key() {
  const Value v = call("load_key", {});
  // A null answer and an empty key look the same to the caller.
  if (v.is_nil()) return {};
  if (!v.is_bytes()) throw UnexpectedRPCDataFormatFromServer(v.repr());
  return v.as_bytes();
}

std::optional<std::uint64_t> RemoteRepository::get_free_nonce() {
  const Value v = call("get_free_nonce", {});
  // A null answer gives nothing, which the caller can tell apart from a nonce of 0.
  if (v.is_nil()) return std::nullopt;
  if (!v.is_int() || v.as_int() < 0) throw UnexpectedRPCDataFormatFromServer(v.repr());
  return v.as_uint();
}

void RemoteRepository::commit_nonce_reservation(std::uint64_t next_unreserved, std::optional<std::uint64_t> start_nonce) {
  Map a;
  a.set(Value("next_unreserved"), Value(next_unreserved));
  a.set(Value("start_nonce"), start_nonce ? Value(*start_nonce) : Value());
  call("commit_nonce_reservation", std::move(a));
}

void RemoteRepository::break_lock() { call("break_lock", {}); }

std::optional<std::string> RemoteRepository::async_response(bool wait) {
  // The Call is a waiting one in either case; `wait` only decides about answers still in flight.
  // Without it the pipe is not read here, so only answers that other Calls have already received
  // are found. An error answer is thrown.
  Call c(*this, "async_responses", {}, true, false, wait);
  auto v = c.next();
  if (!v) return std::nullopt;
  if (v->is_bytes()) return v->as_bytes();
  return v->repr();
}

void RemoteRepository::preload(const std::vector<std::string>& ids) {
  // Nothing is sent yet: the requests go out when some Call runs the event loop. Announced objects
  // should also be fetched, since an unclaimed one keeps its answer in responses_ and holds back
  // later batches through preloads_unclaimed_.
  for (const auto& id : ids) preload_ids_.push_back(id);
}

std::string RemoteRepository::id_str() const { return bin_to_hex(id_); }

void RemoteRepository::inject_exception(const std::string& kind) {
  Map a;
  a.set(Value("kind"), Value(kind));
  call("inject_exception", std::move(a));
}

}  // namespace vorn
