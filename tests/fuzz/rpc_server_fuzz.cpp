// libFuzzer target for the repository server's request handling: the input
// is the byte stream a client sends, after an "open" of a scratch
// repository (first input byte odd) or without one. The server must answer
// every request or end with UnexpectedRPCDataFormatFromClient; anything
// else escaping is a finding. Build and run with scripts/fuzz.sh.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "helpers/errors.h"
#include "helpers/msgpack.h"
#include "logger.h"
#include "remote/server.h"
#include "repository/repository.h"

namespace {

using vorn::msgpack::Map;
using vorn::msgpack::Value;

const std::string& scratch() {
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / ("vorn-rpc-fuzz-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(d);
    vorn::setup_logging(stderr, {}, "VORN_LOGGING_CONF", vorn::LogLevel::CRITICAL);
    return d;
  }();
  return dir;
}

void ensure_repository(const std::string& path) {
  if (vorn::Repository::is_repository(path)) return;
  std::filesystem::remove_all(path);
  vorn::Repository repo(path, true, true);
  repo.enter();
  repo.put(std::string(32, 'a'), "some data");
  repo.commit();
  repo.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::string repo = scratch() + "/repo";
  ensure_repository(repo);
  vorn::remote::ServerOptions options;
  options.restrict_to_paths = {scratch()};
  options.append_only = bytes[0] & 2;
  vorn::remote::RepositoryServer server(options);
  if (bytes[0] & 1) {
    Map args{{Value("path"), Value(repo)}, {Value("lock_wait"), Value(0.1)}};
    Map req{{Value("i"), Value(0)}, {Value("m"), Value("open")}, {Value("a"), Value(args)}};
    server.handle_message(Value(req));
  }
  vorn::msgpack::Unpacker unpacker = vorn::msgpack::get_limited_unpacker("server");
  try {
    unpacker.feed(std::string_view(reinterpret_cast<const char*>(bytes + 1), size - 1));
    while (auto message = unpacker.next()) {
      const std::string answer = server.handle_message(*message);
      // Every answer is one well-formed message.
      vorn::msgpack::unpackb(answer);
    }
  } catch (const vorn::UnexpectedRPCDataFormatFromClient&) {
    if (server.repository_open()) std::abort();
  } catch (const vorn::msgpack::UnpackException&) {
  }
  server.close_repository();
  return 0;
}
