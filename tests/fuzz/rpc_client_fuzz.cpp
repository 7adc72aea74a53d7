// libFuzzer target for the RPC client's handling of what a server sends:
// the input is the server's standard output (after the first byte) and
// standard error (the first byte's value is how many of the remaining
// bytes go there), played back by a remote shell that prints them and
// ends. The client must fail with one of the program's errors (or succeed),
// never crash, hang or throw anything else. Build and run with
// scripts/fuzz.sh.
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "helpers/errors.h"
#include "helpers/msgpack.h"
#include "logger.h"
#include "remote/remote_repository.h"

namespace {

const std::string& scratch() {
  static const std::string dir = [] {
    std::string d =
        (std::filesystem::temp_directory_path() / ("vorn-rpc-client-fuzz-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(d);
    vorn::setup_logging(stderr, {}, "VORN_LOGGING_CONF", vorn::LogLevel::CRITICAL);
    std::signal(SIGPIPE, SIG_IGN);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::string dir = scratch();
  const std::size_t err_len = std::min<std::size_t>(bytes[0], size - 1);
  {
    std::ofstream(dir + "/err", std::ios::binary).write(reinterpret_cast<const char*>(bytes + 1), err_len);
    std::ofstream(dir + "/out", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes + 1 + err_len), size - 1 - err_len);
  }
  vorn::RemoteOptions options;
  options.rsh = "sh -c 'cat " + dir + "/err >&2; cat " + dir + "/out' ";
  options.forward_options = false;
  try {
    vorn::RemoteRepository repo(vorn::Location("ssh://fuzz/repo"), false, true);
    (void)repo.list();
    auto stream = repo.get_many({std::string(32, 'a'), std::string(32, 'b')});
    while (stream->next()) {
    }
    repo.put(std::string(32, 'c'), "data", false);
    while (repo.async_response(true)) {
    }
  } catch (const vorn::ErrorBase&) {
  } catch (const vorn::msgpack::Error&) {
  } catch (const vorn::SystemError&) {
  }
  return 0;
}
