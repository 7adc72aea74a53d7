/*
 * Asks a question, takes the answer from an environment variable or an input stream, and maps it
 * to true, false or the default through three word sets. yes() runs the loop and sends its
 * messages through one Prompter, which chooses between JSON lines and plain text once, at
 * construction. confirm_dangerous_action() is the same loop with a narrower set of accepting
 * words.
 */
#include "helpers/yes.h"

#include <cstdlib>
#include <iostream>

#include "helpers/json.h"
#include "helpers/strformat.h"
#include "helpers/text.h"
#include "logger.h"

namespace vorn {

namespace {

class Prompter {
 public:
  explicit Prompter(const YesOptions& o) : o_(o), json_(logging_json()) {
    if (o.msgid)
      msgid_ = *o.msgid;
    else if (o.env_var_override)
      msgid_ = *o.env_var_override;
  }

  // `is_prompt`: the question and the retry question end without a newline.
  void output(const std::optional<std::string>& msg, const char* kind, bool is_prompt,
              const std::optional<std::string>& env_var = std::nullopt) {
    // An unset message is skipped in both modes, so callers pass optional texts without testing
    // them.
    if (!msg) return;
    if (json_) {
      Json j;
      if (env_var) j["env_var"] = *env_var;
      j["type"] = std::string("question_") + kind;
      j["msgid"] = msgid_ ? Json(*msgid_) : Json(nullptr);
      j["message"] = *msg;
      std::string line = json_dumps_compact(j) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      return;
    }
    std::FILE* f = o_.ofile ? o_.ofile : stderr;
    std::fputs(msg->c_str(), f);
    if (!is_prompt) std::fputc('\n', f);
    std::fflush(f);
  }

 private:
  // Held by reference, so the options must outlive the Prompter; yes() keeps both within one call.
  const YesOptions& o_;
  bool json_;
  std::optional<std::string> msgid_;
};

}  // namespace

bool yes(const YesOptions& o) {
  Prompter p(o);
  std::istream& in = o.input ? *o.input : std::cin;
  p.output(o.msg, "prompt", true);
  bool consult_env = true;
  for (;;) {
    std::string answer;
    bool eof = false;
    const char* env_value = nullptr;
    if (consult_env && o.env_var_override) env_value = std::getenv(o.env_var_override->c_str());
    if (env_value) {
      answer = env_value;
      if (!o.env_msg.empty())
        p.output(curly_format(o.env_msg, {FormatArg(answer), FormatArg(*o.env_var_override)}), "env_answer", false,
                 *o.env_var_override);
    } else if (!o.prompt) {
      return o.default_answer;
    } else if (!std::getline(in, answer)) {
      // End of input counts as a true answer when the default is true,
      // else as a false one.
      eof = true;
    } else if (!is_valid_utf8(answer)) {
      // This word bypasses the set lookups below, so it stays invalid even if a caller lists it in
      // one of the sets.
      answer = "error";  // undecodable input is an invalid answer
    }
    if (eof) {
      p.output(o.default_answer ? o.true_msg : o.false_msg, o.default_answer ? "accepted_true" : "accepted_false",
               false);
      return o.default_answer;
    }
    if (answer != "error") {
      // The default words are tested first, so a word that is also in another set gives the
      // default.
      if (o.defaultish.count(answer)) {
        p.output(o.default_msg, "accepted_default", false);
        return o.default_answer;
      }
      if (o.truish.count(answer)) {
        p.output(o.true_msg, "accepted_true", false);
        return true;
      }
      if (o.falsish.count(answer)) {
        p.output(o.false_msg, "accepted_false", false);
        return false;
      }
    }
    p.output(o.invalid_msg, "invalid_answer", false);
    if (!o.retry) return o.default_answer;
    p.output(o.retry_msg, "prompt_retry", true);
    // The variable would give the same invalid answer on each round and the loop would not end.
    // With prompt false, the next round returns the default instead of reading input.
    consult_env = false;
  }
}

bool confirm_dangerous_action(const std::string& warning, const std::string& env_var, std::istream* input,
                              std::FILE* ofile) {
  YesOptions o;
  o.msg = warning + DANGEROUS_ACTION_PROMPT;
  o.false_msg = "Aborting.";
  o.default_msg = "Aborting.";
  o.invalid_msg = "Invalid answer, aborting.";
  o.truish = {"YES"};
  // default_answer keeps its initial false, so an invalid answer, a default word and end of input
  // all refuse.
  o.retry = false;
  o.env_var_override = env_var;
  o.input = input;
  o.ofile = ofile;
  return yes(o);
}

}  // namespace vorn
