// Manual pages in man(7) format, generated from the parser and the help
// texts, so that every registered command has one without anybody writing
// it twice: PROG.1 (the program: common options, the command list, exit
// status, environment), PROG-COMMAND.1 for every command and command group,
// PROG-GROUP-COMMAND.1 for every sub-command (vorn-key-export.1) and
// PROG-TOPIC.1 for every help topic (vorn-patterns.1).
#pragma once

#include <string>
#include <vector>

#include "archiver/argparse.h"
#include "archiver/help_topics.h"

namespace vorn {

struct ManPage {
  std::string name;  // without the section suffix: "vorn-key-export"
  std::string text;
};

// The program's page first, then the commands in the order of the
// command list (each group followed by its sub-commands), then the topics.
std::vector<ManPage> man_pages(const ArgumentParser& main_parser, const std::vector<HelpTopic>& topics);

// Help markup (archiver/nanorst.h) as man(7) body text: paragraphs,
// bulleted lists, definition lists, code blocks kept line by line,
// emphasis and literals in italics, strong text in bold, and every
// character that roff would read as a request or escape made literal
// (characters beyond ASCII become \[uXXXX]).
std::string rst_to_man(const std::string& text);

}  // namespace vorn
