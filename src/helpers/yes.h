// The yes/no question, answerable in advance through an environment
// variable.
#pragma once

#include <cstdio>
#include <istream>
#include <optional>
#include <set>
#include <string>

namespace vorn {

struct YesOptions {
  // The question; written without a newline (text mode) and flushed.
  std::optional<std::string> msg;
  // Written when the answer was false / true / the default answer.
  std::optional<std::string> false_msg;
  std::optional<std::string> true_msg;
  std::optional<std::string> default_msg;
  // The question asked again after an invalid answer (with `retry`).
  std::optional<std::string> retry_msg;
  // Written after an invalid answer.
  std::optional<std::string> invalid_msg;
  // Written when the answer came from `env_var_override`; "{}" placeholders
  // receive the answer and the variable's name. Empty: nothing written.
  std::string env_msg = "{} (from {})";
  std::set<std::string> falsish = {"No", "NO", "no", "N", "n", "0"};
  std::set<std::string> truish = {"Yes", "YES", "yes", "Y", "y", "1"};
  std::set<std::string> defaultish = {"Default", "DEFAULT", "default", "D", "d", ""};
  bool default_answer = false;
  // Ask again after an invalid answer (else the default is returned).
  bool retry = true;
  // Name of an environment variable whose value, when set, is the answer.
  std::optional<std::string> env_var_override;
  // Where messages go in text mode.
  std::FILE* ofile = stderr;
  // When false (and no override answers), the default is returned without
  // asking.
  bool prompt = true;
  // Message identifier of the JSON messages; the override variable's name
  // when absent.
  std::optional<std::string> msgid;
  // Where answers are read from (standard input when null).
  std::istream* input = nullptr;
};

// Asks a yes/no question and returns the answer:
//  - the override variable's value, if set, is taken as the answer (and
//    announced with env_msg);
//  - an answer in `defaultish` gives the default, in `truish` true, in
//    `falsish` false; end of input counts as a true answer when the default
//    is true, else as a false one;
//  - anything else (including text that is not valid UTF-8 and the literal
//    answer "error") is invalid: invalid_msg is written; without `retry` the
//    default is returned, with it retry_msg is asked and the answer read
//    again from the input (the override variable is no longer consulted).
// In JSON mode (logging_json()) every message is one JSON line on standard
// error: {"type": "question_KIND", "msgid": ..., "message": ...}, KIND being
// prompt, env_answer (with "env_var" as its first key), accepted_default,
// accepted_true, accepted_false, invalid_answer or prompt_retry.
bool yes(const YesOptions& options = {});

// The last line of every question asked by confirm_dangerous_action().
inline constexpr const char* DANGEROUS_ACTION_PROMPT = "Type 'YES' if you understand this and want to continue: ";

// Asks before an action that may destroy data: `warning` (which should end
// with a newline) followed by DANGEROUS_ACTION_PROMPT. Only the exact answer
// "YES", typed or given in the environment variable `env_var`, continues.
// A "no" or default word of YesOptions (the empty answer among them) and
// end of input write "Aborting."; any other answer, "yes" included, writes
// "Invalid answer, aborting."; both stop. The question is never repeated.
// Returns whether to continue; the caller reports the refusal (usually by
// throwing CancelledByUser). `input` and `ofile` are as in YesOptions
// (standard input and standard error by default).
bool confirm_dangerous_action(const std::string& warning, const std::string& env_var,
                              std::istream* input = nullptr, std::FILE* ofile = stderr);

}  // namespace vorn
