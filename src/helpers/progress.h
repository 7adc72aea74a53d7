// Progress indicators and console text helpers.
//
// Progress output goes to standard error through the logger
// "vorn.output.progress", so it shows only when that logger runs at INFO
// (the --progress option). In text mode each line ends with a carriage
// return, so the next line overwrites it on a terminal; in JSON mode
// (--log-json) each update is one JSON line, written and flushed at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/json.h"
#include "logger.h"

namespace vorn {

// ---------------------------------------------------------------------------
// Console text helpers
// ---------------------------------------------------------------------------

// The width of the terminal in cells: COLUMNS when it is a positive number,
// else the window size of standard error or standard output when one of
// them is a terminal; nothing when unknown.
std::optional<int> terminal_width();

// The display width of a UTF-8 text in terminal cells.
std::size_t text_width(std::string_view text);

// The text padded with blanks to the terminal width, when the width is
// known (never shortened).
std::string justify_to_terminal_size(std::string_view text);

// The longest prefix (for a negative width: suffix) of the text whose
// display width does not exceed |width|; never splits a character.
std::string swidth_slice(std::string_view text, long width);

// Shortens a text to `space` cells by putting "..." in its middle:
//  - space < 8: "..." followed by space - 3 blanks;
//  - wider than space - 3: the first floor(space/2) - 3 cells, "...", and
//    the last ceil(space/2) cells;
//  - otherwise the text padded with blanks to `space` cells.
std::string ellipsis_truncate(std::string_view text, long space);

// ---------------------------------------------------------------------------
// Progress indicators
// ---------------------------------------------------------------------------

// Common part of the message and percent indicators: the operation number
// (from a process-wide counter starting at 1), the msgid, and the handler on
// "vorn.output.progress". If that logger has no handler when an indicator
// is made, one is attached (standard error, the formatter of "vorn", line
// ending "\r", or "\n" in JSON mode), the logger stops passing records on
// to its parents and, if its level was never set, runs at WARNING. The
// indicator that attached the handler detaches it again when destroyed.
class ProgressIndicatorBase {
 public:
  explicit ProgressIndicatorBase(std::optional<std::string> msgid = std::nullopt);
  virtual ~ProgressIndicatorBase();
  ProgressIndicatorBase(const ProgressIndicatorBase&) = delete;
  ProgressIndicatorBase& operator=(const ProgressIndicatorBase&) = delete;

  int operation_id() const { return id_; }
  const std::optional<std::string>& msgid() const { return msgid_; }

  // Text mode: an empty line (clearing what was shown); JSON mode: a final
  // message with "finished" true.
  void finish();

  // The JSON type of this kind of indicator.
  virtual std::string_view json_type() const = 0;

  // Makes the next indicator start from operation number 1 (tests only).
  static void reset_operation_counter_for_tests();

 protected:
  // Writes one JSON line: `fields`, then "operation", "msgid", "type",
  // "finished", "time". Only when the progress logger's effective level is
  // exactly INFO.
  void output_json(Json fields, bool finished = false);
  // Logs `text` at INFO on the progress logger (text mode).
  void output_text(const std::string& text);
  bool json() const { return json_; }

 private:
  int id_;
  std::optional<std::string> msgid_;
  bool json_;
  std::shared_ptr<LogHandler> handler_;
  bool saved_propagate_ = true;
};

// A changing one-line message.
class ProgressIndicatorMessage : public ProgressIndicatorBase {
 public:
  explicit ProgressIndicatorMessage(std::optional<std::string> msgid = std::nullopt)
      : ProgressIndicatorBase(std::move(msgid)) {}
  // Shows the text, padded with blanks to the terminal width when known.
  void output(const std::string& text);
  std::string_view json_type() const override { return "progress_message"; }
};

// Percentage of a known total, shown every `step` percent.
class ProgressIndicatorPercent : public ProgressIndicatorBase {
 public:
  // `msg` is a printf-style template that receives the percentage as a
  // floating-point number (and, with show(info), the info texts after it).
  explicit ProgressIndicatorPercent(std::int64_t total = 0, double step = 5, std::int64_t start = 0,
                                    std::string msg = "%3.0f%%", std::optional<std::string> msgid = std::nullopt);

  // Sets the counter to `current` if given, computes the percentage
  // counter*100/total, then adds `increase` to the counter. Returns the
  // percentage when it reached the next trigger value (which then moves on
  // by `step`), else nothing.
  std::optional<double> progress(std::optional<std::int64_t> current = std::nullopt, std::int64_t increase = 1);

  // progress(), and when it returns a percentage, outputs the template
  // formatted with it. With `info`, the template receives the percentage
  // followed by the texts, the last text is shortened with
  // ellipsis_truncate to what is left of the terminal width (text mode
  // only), and the line is not padded. Returns whether something was output.
  bool show(std::optional<std::int64_t> current = std::nullopt, std::int64_t increase = 1,
            std::optional<std::vector<std::string>> info = std::nullopt);

  // Outputs a message now (JSON: with "current", "total" and "info").
  void output(const std::string& message, bool justify = true,
              const std::optional<std::vector<std::string>>& info = std::nullopt);

  std::string_view json_type() const override { return "progress_percent"; }
  std::int64_t counter() const { return counter_; }
  std::int64_t total() const { return total_; }

 private:
  std::int64_t counter_;
  std::int64_t total_;
  double step_;
  double trigger_at_;
  std::string msg_;
  // The counter from which the last shown percentage was computed.
  std::int64_t shown_current_ = 0;
};

// Dots for work of unknown length: one "." every `step`-th show(), a
// newline at finish(). Writes straight to `file`; it has no JSON form.
class ProgressIndicatorEndless {
 public:
  explicit ProgressIndicatorEndless(int step = 10, std::FILE* file = stderr);
  // Returns whether a dot was written.
  bool show();
  void finish();

 private:
  int step_;
  std::FILE* file_;
  std::int64_t counter_ = 0;
};

}  // namespace vorn
