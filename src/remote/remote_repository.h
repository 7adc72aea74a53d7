// The client end of the RPC protocol: a repository on another machine,
// reached by starting `vorn serve` there through a remote shell (ssh by
// default) and talking to it over the shell's standard input and output.
//
// RemoteRepository offers the repository interface. Requests are pipelined:
// get_many keeps up to MAX_INFLIGHT requests in flight, objects announced
// with preload() are requested ahead of being asked for, and put/delete
// with wait=false return at once (their errors come later from
// async_response). The server's log lines and progress arrive on the remote
// shell's standard error and are re-logged here with "Remote: " in front.
//
// Everything runs on the calling thread: all pipes are non-blocking and
// multiplexed with a readiness wait of at most one second. Buffers are
// bounded (the unpacker buffers at most 60 MiB, an unfinished standard-error
// line at most 1 MiB) and every answer must carry the id of a request that
// is still outstanding, so a broken or hostile server ends the connection
// with UnexpectedRPCDataFormatFromServer (or ConnectionClosed when it goes
// away) rather than crashing or exhausting the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "helpers/msgpack.h"
#include "helpers/parseformat/location.h"
#include "helpers/process.h"
#include "logger.h"
#include "remote/ratelimit.h"
#include "repository/interface.h"
#include "version.h"

namespace vorn {

class Args;

// How the remote program is started and what the client forwards to it.
struct RemoteOptions {
  // The remote shell command (split by shell rules); absent: VORN_RSH,
  // else "ssh".
  std::optional<std::string> rsh;
  // The program to run remotely; absent: VORN_REMOTE_PATH, else "vorn".
  // Placeholders are replaced.
  std::optional<std::string> remote_path;
  // Whether the client's options below are forwarded to the server (they
  // are when the repository is opened for a command).
  bool forward_options = true;
  LogLevel log_level = LogLevel::WARNING;
  std::vector<std::string> debug_topics;
  // Only set for `init`: forwarded as --storage-quota.
  std::optional<std::int64_t> storage_quota;
  // Bytes per second (0: unlimited) and the upload buffer in bytes.
  std::uint64_t upload_ratelimit = 0;
  std::uint64_t upload_buffer = 0;
};

// The options of a command's parsed arguments (--rsh, --remote-path, the
// log level, --debug-topic, --storage-quota, --upload-ratelimit KiB/s and
// --upload-buffer MiB).
RemoteOptions remote_options_from_args(const Args& args);

class RemoteRepository : public RepositoryInterface {
 public:
  // Starts the remote shell, negotiates the protocol and opens (creating it
  // when asked) the repository at the location's path. Errors close the
  // connection before they propagate; when the remote program does not
  // answer at all: ConnectionClosedWithHint("Is vorn working on the
  // server?").
  RemoteRepository(Location location, bool create = false, std::optional<bool> exclusive = false,
                   std::optional<double> lock_wait = std::nullopt, bool lock = true, bool append_only = false,
                   bool make_parent_dirs = false, RemoteOptions options = {});
  ~RemoteRepository() override;
  RemoteRepository(const RemoteRepository&) = delete;
  RemoteRepository& operator=(const RemoteRepository&) = delete;

  // The remote shell words followed by the remote command
  // ([rsh words..., "-p", PORT, "USER@HOST", REMOTE_PATH, "serve", options...]).
  static std::vector<std::string> remote_command(const Location& location, const RemoteOptions& options);

  // ---- RepositoryInterface ----
  // Sends "open" again with the given lock settings.
  void open(std::optional<bool> exclusive, std::optional<double> lock_wait, bool lock) override;
  // Closes the pipe to the server (which then closes its repository and
  // ends), the pipes from it, and waits for the remote shell to end.
  void close() override;
  // The connection is made by the constructor: nothing to do.
  void enter() override {}
  // After an error: sends "rollback", giving up waiting 30 seconds from now.
  // Then logs the traffic counters and closes.
  void leave(std::exception_ptr error) override;
  void commit(bool save_space = false, bool compact = true, double threshold = 0.1,
              bool cleanup_commits = false) override;
  void rollback() override;
  void destroy() override;
  bool check(bool repair = false, bool save_space = false, int max_duration = 0) override;
  std::string get(const std::string& id) override;
  std::unique_ptr<ObjectStream> get_many(std::vector<std::string> ids, bool is_preloaded = false) override;
  void put(const std::string& id, const std::string& data, bool wait = true) override;
  void delete_(const std::string& id, bool wait = true) override;
  std::vector<std::string> list(std::optional<std::size_t> limit = std::nullopt,
                                std::optional<std::string> marker = std::nullopt) override;
  std::vector<std::string> scan(std::optional<std::size_t> limit = std::nullopt,
                                std::optional<std::string> marker = std::nullopt) override;
  // Sends the "scan" request at once; take() waits for its answer.
  std::unique_ptr<PendingIds> scan_ahead(std::optional<std::size_t> limit,
                                         std::optional<std::string> marker) override;
  std::uint64_t size() override;
  // Not offered by the protocol: throws std::logic_error.
  bool contains(const std::string& id) override;
  void save_key(const std::string& keydata) override;
  std::string load_key() override;
  std::optional<std::uint64_t> get_free_nonce() override;
  void commit_nonce_reservation(std::uint64_t next_unreserved, std::optional<std::uint64_t> start_nonce) override;
  void break_lock() override;
  std::optional<std::string> async_response(bool wait = true) override;
  void preload(const std::vector<std::string>& ids) override;
  const std::string& id() const override { return id_; }
  std::string id_str() const override;
  std::string canonical_location() const override { return location_.canonical_path(); }
  bool is_remote() const override { return true; }

  // ---- remote extras ----
  // Asks the server to raise a test error of the given kind.
  void inject_exception(const std::string& kind);
  const VersionSequence& server_version() const { return server_version_; }
  bool dict_format() const { return dict_format_; }
  const Location& location() const { return location_; }
  std::uint64_t bytes_sent() const { return tx_bytes_; }
  std::uint64_t bytes_received() const { return rx_bytes_; }
  std::uint64_t messages_sent() const { return msgid_; }

  class Call;

 private:
  friend class Call;
  using Clock = std::chrono::steady_clock;

  // One request and its single result (an error answer throws).
  msgpack::Value call(const std::string& method, msgpack::Map args);
  // Raises RPCServerOutdated when the negotiated server is too old for the
  // method or one of its argument values.
  void check_api(const std::string& method, const msgpack::Map& args) const;
  void connect();
  void do_open(bool create, std::optional<bool> exclusive, std::optional<double> lock_wait, bool lock,
               bool append_only, bool make_parent_dirs);
  void close_connection();

  // Event-loop pieces used by Call.
  void queue_request(std::uint64_t msgid, const std::string& method, const msgpack::Map& args);
  void send_queued();
  void read_stdout();
  void read_stderr();
  void handle_answer(msgpack::Value message, const std::string& data);
  // The large raw result answers (see DirectResult).
  static bool direct_size(std::size_t size);
  bool start_direct(std::string_view& data, const std::string& sample);
  void finish_direct(const std::string& sample);
  void handle_remote_line(const std::string& line);
  std::uint64_t pop_preload_msgid(const std::string& id);

  Location location_;
  RemoteOptions options_;
  std::optional<ChildProcess> child_;
  std::string id_;
  VersionSequence server_version_;
  bool dict_format_ = false;
  // Talks to a server older than 1.0.7 whose "open" takes four arguments.
  bool open_with_four_args_ = false;

  std::uint64_t msgid_ = 0;
  std::deque<std::string> to_send_;
  std::size_t to_send_offset_ = 0;  // bytes of the front piece already written
  std::size_t to_send_bytes_ = 0;   // bytes still queued
  std::unordered_map<std::uint64_t, msgpack::Map> responses_;
  std::unordered_set<std::uint64_t> ignore_responses_;
  std::vector<std::pair<std::uint64_t, msgpack::Map>> async_responses_;
  std::unordered_set<std::uint64_t> outstanding_;
  std::deque<std::string> preload_ids_;
  std::unordered_map<std::string, std::deque<std::uint64_t>> chunkid_to_msgids_;
  // Preloaded requests sent whose answers no call has claimed yet.
  std::size_t preloads_unclaimed_ = 0;
  msgpack::Unpacker unpacker_;
  // An answer {"i": id, "r": raw string} with a result of at least
  // DIRECT_MIN_SIZE bytes (an object) is not passed through the unpacker:
  // its head is recognized at an answer's start, and its contents are read
  // straight into the result's string, sized once. That saves two copies
  // of every object and keeps the unpacker's buffer small. The answer is
  // the same value the unpacker would have made.
  struct DirectResult {
    std::uint64_t msgid;
    std::string data;
    std::size_t filled;
  };
  static constexpr std::size_t DIRECT_MIN_SIZE = 4096;
  std::optional<DirectResult> direct_;
  // BUFSIZE bytes, not zero-filled: pipe reads touch only its first pages.
  std::unique_ptr<char[]> read_buffer_;
  std::string stderr_partial_;
  std::uint64_t tx_bytes_ = 0;
  std::uint64_t rx_bytes_ = 0;
  std::optional<Clock::time_point> shutdown_time_;
  remote::SleepingBandwidthLimiter limiter_;
};

}  // namespace vorn
