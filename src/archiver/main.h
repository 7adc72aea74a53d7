#pragma once

namespace vorn {

// The process entry: sets up the standard streams and signal handlers,
// parses the command line, runs the chosen command and returns the exit
// code. Invoked under the name "vornfs", the program is the mount command.
int archiver_main(int argc, char** argv);

}  // namespace vorn
