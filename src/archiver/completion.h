// The bash completion script of the program, generated from the parser,
// so that every registered command, sub-command and option completes
// without a hand-kept list: command names, sub-command names, the options
// of the command being typed (with the common options), the choices of an
// option that has them, and command and topic names after "help". Other
// words (locations, paths, values without choices) are left to bash's
// default file-name completion.
#pragma once

#include <string>
#include <vector>

#include "archiver/argparse.h"
#include "archiver/help_topics.h"

namespace vorn {

// A script for bash 4.2 or newer that defines the function _PROG and
// registers it with "complete" for the program name `prog`. It can be
// sourced directly or installed in bash-completion's completions
// directory.
std::string bash_completion_script(const ArgumentParser& main_parser, const std::string& prog,
                                   const std::vector<HelpTopic>& topics);

}  // namespace vorn
