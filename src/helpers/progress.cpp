/*
 * Reports progress on stderr, either as terminal text that keeps overwriting one line or as one
 * JSON object per line, and offers the width helpers that fit text to the terminal. Constructing
 * an indicator sets up the progress logger if it has no handler yet, and the destructor undoes
 * that. For percentages, show() asks progress() whether the next threshold was reached, formats
 * the message and hands it to output(), which picks the JSON or the text path. The endless
 * indicator bypasses all this and writes dots straight to its FILE.
 */
#include "helpers/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "helpers/strformat.h"

namespace vorn {

namespace {

constexpr const char* kProgressLogger = "vorn.output.progress";

// Shared by all indicators and incremented before use, so the first one gets id 1.
int g_operation_counter = 0;

// Byte length of the UTF-8 sequence starting at text[i]; 1 for a byte that
// does not start a valid sequence (it then counts as one character).
std::size_t char_len(std::string_view text, std::size_t i) {
  unsigned char c = text[i];
  // The high bits of the lead byte give the length: 0xE2 >> 4 is 14, so 3 bytes. A stray
  // continuation byte matches no pattern and yields 1.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text counts as single bytes, so callers never step past
  // the end.
  if (i + n > text.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// Display width of one character. Until the platform layer's width
// function is available every character counts as one cell.
std::size_t char_width(std::string_view) { return 1; }

// The views point into `text`, which must outlive the result.
std::vector<std::string_view> split_chars(std::string_view text) {
  std::vector<std::string_view> chars;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = char_len(text, i);
    chars.push_back(text.substr(i, n));
    i += n;
  }
  return chars;
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

// ---------------------------------------------------------------------------
// Console text helpers
// ---------------------------------------------------------------------------

std::optional<int> terminal_width() {
  if (const char* cols = std::getenv("COLUMNS"); cols && *cols) {
    char* end = nullptr;
    long v = std::strtol(cols, &end, 10);
    // The whole value must be a number from 1 to 99999; otherwise, as with "80x", the terminal is
    // asked instead.
    if (end && *end == '\0' && v > 0 && v < 100000) return static_cast<int>(v);
  }
  for (int fd : {STDERR_FILENO, STDOUT_FILENO}) {
    struct winsize ws;
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  }
  return std::nullopt;
}

std::size_t text_width(std::string_view text) {
  std::size_t w = 0;
  for (auto ch : split_chars(text)) w += char_width(ch);
  return w;
}

// Text lines end in "\r", so the padding is what erases the rest of a longer previous line. Text
// that is already too wide, or has no known width to fit, is returned unchanged.
std::string justify_to_terminal_size(std::string_view text) {
  std::string out(text);
  if (auto width = terminal_width()) {
    std::size_t w = text_width(text);
    if (w < static_cast<std::size_t>(*width)) out.append(*width - w, ' ');
  }
  return out;
}

// The sign picks the end to keep: for "abcdef", 3 gives "abc" and -3 gives "def". Characters are
// never split.
std::string swidth_slice(std::string_view text, long width) {
  auto chars = split_chars(text);
  const std::size_t limit = static_cast<std::size_t>(width < 0 ? -width : width);
  std::size_t used = 0;
  if (width >= 0) {
    std::size_t end = 0;  // bytes
    for (auto ch : chars) {
      std::size_t w = char_width(ch);
      if (used + w > limit) break;
      used += w;
      end += ch.size();
    }
    return std::string(text.substr(0, end));
  }
  std::size_t begin = text.size();
  for (auto it = chars.rbegin(); it != chars.rend(); ++it) {
    std::size_t w = char_width(*it);
    if (used + w > limit) break;
    used += w;
    begin -= it->size();
  }
  return std::string(text.substr(begin));
}

std::string ellipsis_truncate(std::string_view text, long space) {
  if (space < 8) return "..." + std::string(space > 3 ? space - 3 : 0, ' ');
  const long width = static_cast<long>(text_width(text));
  // A text kept whole is therefore followed by at least three spaces.
  if (width > space - 3) {
    // Head, dots and tail add up to exactly `space`: 20 gives 7 + 3 + 10, and 21 gives 7 + 3 + 11.
    const long head = space / 2 - 3;
    const long tail = space - space / 2;  // ceil(space / 2)
    return swidth_slice(text, head) + "..." + swidth_slice(text, -tail);
  }
  return std::string(text) + std::string(space - width, ' ');
}

// ---------------------------------------------------------------------------
// Indicators
// ---------------------------------------------------------------------------

ProgressIndicatorBase::ProgressIndicatorBase(std::optional<std::string> msgid)
    : id_(++g_operation_counter), msgid_(std::move(msgid)), json_(logging_json()) {
  Logger& l = get_logger(kProgressLogger);
  // With a handler already present, handler_ stays empty and the destructor leaves the logger
  // alone.
  if (!l.has_handlers()) {
    handler_ = std::make_shared<StreamHandler>(stderr, json_ ? "\n" : "\r");
    handler_->set_formatter(logging_formatter());
    l.add_handler(handler_);
    saved_propagate_ = l.propagate;
    l.propagate = false;
    if (l.level() == LogLevel::NOTSET) l.set_level(LogLevel::WARNING);
  }
}

ProgressIndicatorBase::~ProgressIndicatorBase() {
  if (handler_) {
    Logger& l = get_logger(kProgressLogger);
    l.remove_handler(handler_);
    handler_->close();
    l.propagate = saved_propagate_;
  }
}

void ProgressIndicatorBase::reset_operation_counter_for_tests() { g_operation_counter = 0; }

void ProgressIndicatorBase::output_json(Json fields, bool finished) {
  // This tests for equality, so a more verbose level also writes no JSON.
  if (get_logger(kProgressLogger).effective_level() != LogLevel::INFO) return;
  Json j = fields.is_object() ? std::move(fields) : Json::object();
  // The common keys are set last and replace fields of the same name.
  j["operation"] = id_;
  j["msgid"] = optional_text(msgid_);
  j["type"] = std::string(json_type());
  j["finished"] = finished;
  j["time"] = now_seconds();
  std::string line = json_dumps_compact(j);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void ProgressIndicatorBase::output_text(const std::string& text) {
  create_logger(kProgressLogger).log(LogLevel::INFO, text);
}

void ProgressIndicatorBase::finish() {
  // In text mode a line of blanks wipes the last progress message.
  if (json_)
    output_json(Json::object(), true);
  else
    output_text(justify_to_terminal_size(""));
}

void ProgressIndicatorMessage::output(const std::string& text) {
  if (json()) {
    Json j;
    j["message"] = text;
    output_json(std::move(j));
  } else {
    output_text(justify_to_terminal_size(text));
  }
}

ProgressIndicatorPercent::ProgressIndicatorPercent(std::int64_t total, double step, std::int64_t start,
                                                   std::string msg, std::optional<std::string> msgid)
    : ProgressIndicatorBase(std::move(msgid)),
      counter_(start),
      total_(total),
      step_(step),
      // The first trigger is the percentage the counter starts at.
      trigger_at_(total > 0 ? static_cast<double>(start) * 100.0 / static_cast<double>(total) : 0.0),
      msg_(std::move(msg)) {}

// The percentage is taken before `increase` is added. With total 10, step 10 and start 0, the
// first call returns 0 and the second 10.
std::optional<double> ProgressIndicatorPercent::progress(std::optional<std::int64_t> current,
                                                         std::int64_t increase) {
  if (current) counter_ = *current;
  const std::int64_t at = counter_;
  // An empty total is complete from the start (and must not divide by 0).
  const double pct = total_ > 0 ? static_cast<double>(at) * 100.0 / static_cast<double>(total_) : 100.0;
  counter_ += increase;
  if (pct >= trigger_at_) {
    // The threshold moves by one step, not past `pct`: with step 10, a jump from 0 to 50 sets it
    // to 20, so 51 is reported too.
    trigger_at_ += step_;
    // Kept for the JSON output, because counter_ has already moved on.
    shown_current_ = at;
    return pct;
  }
  return std::nullopt;
}

bool ProgressIndicatorPercent::show(std::optional<std::int64_t> current, std::int64_t increase,
                                    std::optional<std::vector<std::string>> info) {
  auto pct = progress(current, increase);
  if (!pct) return false;
  if (info && !info->empty()) {
    // Shortening to the terminal is for the eye; JSON consumers get the
    // texts as they are.
    std::optional<int> width = json() ? std::nullopt : terminal_width();
    if (width) {
      // Formats the message with the last info text empty to measure everything else; that last
      // text gets the remaining columns. At width 80 with 30 used, it gets 50. `msg_` needs a
      // conversion for the percentage, then one per info text.
      FormatArgs rest{FormatArg(*pct)};
      for (std::size_t i = 0; i + 1 < info->size(); ++i) rest.emplace_back((*info)[i]);
      rest.emplace_back(std::string());
      const long space = static_cast<long>(*width) - static_cast<long>(text_width(percent_format(msg_, rest)));
      info->back() = ellipsis_truncate(info->back(), space);
    }
    FormatArgs args{FormatArg(*pct)};
    for (const auto& s : *info) args.emplace_back(s);
    // No justifying here, since ellipsis_truncate() has already padded the last text.
    output(percent_format(msg_, args), false, info);
  } else {
    output(percent_format(msg_, FormatArgs{FormatArg(*pct)}), true, info);
  }
  return true;
}

void ProgressIndicatorPercent::output(const std::string& message, bool justify,
                                      const std::optional<std::vector<std::string>>& info) {
  if (json()) {
    Json j;
    j["message"] = message;
    j["current"] = shown_current_;
    j["total"] = total_;
    j["info"] = info ? Json(*info) : Json(nullptr);
    output_json(std::move(j));
  } else {
    output_text(justify ? justify_to_terminal_size(message) : message);
  }
}

ProgressIndicatorEndless::ProgressIndicatorEndless(int step, std::FILE* file)
    : step_(step > 0 ? step : 1), file_(file) {}

bool ProgressIndicatorEndless::show() {
  ++counter_;
  if (counter_ % step_ != 0) return false;
  std::fputc('.', file_);
  std::fflush(file_);
  return true;
}

void ProgressIndicatorEndless::finish() {
  std::fputc('\n', file_);
  std::fflush(file_);
}

}  // namespace vorn
