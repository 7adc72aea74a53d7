// The execution profiler behind --debug-profile.
//
// It measures the command as a whole: wall-clock time, user and system CPU
// time, peak resident memory, page faults, block I/O operations and context
// switches (from the kernel's resource accounting), and writes them as a
// MessagePack map to a file that `debug convert-profile` can turn into text.
#pragma once

#include <chrono>
#include <string>
#include <sys/resource.h>

namespace vorn {

class ExecutionProfiler {
 public:
  // Starts measuring.
  ExecutionProfiler();
  // Writes the statistics collected since construction to `path`
  // (replacing it). Throws SystemError when the file cannot be written.
  void write(const std::string& path) const;

 private:
  std::chrono::steady_clock::time_point start_;
  struct rusage usage_start_;
};

}  // namespace vorn
