// Shell command lines run from tests, mostly to look at files with tools
// that know nothing of vorn (stat, getfattr, getfacl, diff) or to make
// objects that need them (hard links, device nodes, ACLs). Paths go into
// command lines through shell_quote() (helpers/shellwords.h).
#pragma once

#include <string>
#include <utility>

namespace vorn::test {

// Runs `command` with sh and waits for it. Returns its exit status (-1 when
// it did not exit normally or could not be started) and what it wrote to
// standard output and standard error, interleaved.
std::pair<int, std::string> sh(const std::string& command);

// Runs `command` with sh and returns only its standard output (standard
// error is discarded); `status`, when given, receives the exit status as
// sh() reports it.
std::string sh_output(const std::string& command, int* status = nullptr);

}  // namespace vorn::test
