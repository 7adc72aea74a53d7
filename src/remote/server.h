// The server end of the RPC protocol (`vorn serve`): reads requests from
// standard input, executes them on one local Repository and writes the
// answers to standard output, enforcing the administrator's restrictions
// (allowed paths or repositories, append-only mode, storage quota) whatever
// the client asks for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helpers/msgpack.h"
#include "version.h"

namespace vorn {
class Repository;
}

namespace vorn::remote {

struct ServerOptions {
  std::vector<std::string> restrict_to_paths;
  std::vector<std::string> restrict_to_repositories;
  bool append_only = false;
  // Bytes; absent or 0: the repository's own setting.
  std::optional<std::int64_t> storage_quota;
};

class RepositoryServer {
 public:
  explicit RepositoryServer(ServerOptions options);
  ~RepositoryServer();
  RepositoryServer(const RepositoryServer&) = delete;
  RepositoryServer& operator=(const RepositoryServer&) = delete;

  // Serves until the input ends (then closes the repository and returns) or
  // a malformed message arrives (then closes the repository and throws
  // UnexpectedRPCDataFormatFromClient). `in_fd` is made non-blocking,
  // `out_fd` blocking; diagnostics go to `err_fd`.
  void serve(int in_fd = 0, int out_fd = 1, int err_fd = 2);

  // An answer as written: `head` followed by `tail`. The tail, when not
  // empty, is the raw contents of a result (an object's data) that is sent
  // as it came from the repository instead of being copied behind the head.
  struct PackedAnswer {
    std::string head;
    std::string tail;
  };

  // Handles one complete message: returns the packed answer. Throws
  // UnexpectedRPCDataFormatFromClient for a value that is no request (the
  // repository is closed first).
  std::string handle_message(const msgpack::Value& message);
  // The same answer in two parts (see PackedAnswer).
  PackedAnswer answer_message(const msgpack::Value& message);

  // The path a client's requested path stands for, made absolute and
  // canonical (symbolic links and ".." resolved): "/~/REST" and "~/REST"
  // are REST in the base directory, "/~USER..." and "~USER..." the home
  // directory expansion, "/./REST" REST relative to the working directory.
  static std::string resolve_path(const std::string& path);

  // Closes the open repository (if any).
  void close_repository();
  bool repository_open() const { return repository_ != nullptr; }
  const VersionSequence& client_version() const { return client_version_; }

 private:
  msgpack::Value dispatch(const std::string& method, const msgpack::Map& args);
  msgpack::Value negotiate(const msgpack::Value& client_data);
  msgpack::Value open(const msgpack::Map& args);
  msgpack::Value inject_exception(const msgpack::Map& args);
  msgpack::Value call_repository(const std::string& method, const msgpack::Map& args);
  void check_path_allowed(const std::string& resolved) const;

  ServerOptions options_;
  std::unique_ptr<Repository> repository_;
  VersionSequence client_version_;
};

}  // namespace vorn::remote
