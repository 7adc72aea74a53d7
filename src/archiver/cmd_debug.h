// Shared pieces of the debug command group (cmd_debug.cpp,
// cmd_debug_repo.cpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "archiver/archiver.h"
#include "helpers/json.h"

namespace vorn {

namespace platform {
class SaveFile;
}

// JSON with an indentation of 4, non-ASCII characters escaped, keys in
// their order.
std::string dump_json(const Json& value);

// Where a dump goes: standard output for "-", else the file at `path`,
// which is replaced only by a complete dump (written to a temporary file,
// renamed by close()). A dump that is not closed leaves no file.
class DumpOutput {
 public:
  explicit DumpOutput(const std::string& path);
  ~DumpOutput();
  DumpOutput(const DumpOutput&) = delete;
  DumpOutput& operator=(const DumpOutput&) = delete;
  void write(std::string_view data);
  void close();

 private:
  bool to_stdout_;
  bool closed_ = false;
  std::unique_ptr<platform::SaveFile> file_;
};

// The whole dump `data` written to `path` ("-": standard output).
void write_dump_file(const std::string& path, std::string_view data);
// The whole content of `path` ("-": standard input). SystemError when it
// cannot be read.
std::string read_dump_input(const std::string& path);

// Adds the object-level sub-commands (dump-repo-objs, search-repo-objs,
// get-obj, put-obj, delete-obj, refcount-obj, dump-hints) to the debug
// group.
void add_debug_repository_commands(ArgumentParser& group, const CommonOptions& common);

}  // namespace vorn
