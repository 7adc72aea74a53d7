// Logging: a hierarchy of named loggers under a root logger, in the manner
// of the classic dotted-name logging systems.
//
// Every module creates its logger once with create_logger("vorn.MODULE").
// The handle binds to the real logger on first use; using any logger before
// setup_logging() has run is a programming error (std::logic_error).
//
// Message templates are printf-style ("%s", "%d"); a template logged without
// arguments is written as it stands. A record may carry a msgid (the error
// kind's identifier), which the JSON line format writes out.
//
// Single-threaded: loggers are used from the main thread only.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/strformat.h"

namespace vorn {

enum class LogLevel : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

std::string_view level_name(LogLevel level);
// Parses "debug", "INFO", ... (any case). Throws std::invalid_argument.
LogLevel parse_level(std::string_view name);

struct LogRecord {
  LogLevel level;
  std::string name;     // logger name
  std::string message;  // formatted message
  double created;       // seconds since the epoch
  std::string msgid;    // may be empty
};

class LogFormatter {
 public:
  virtual ~LogFormatter() = default;
  virtual std::string format(const LogRecord& record) const = 0;
};

// "%(levelname)s %(name)s %(message)s"-style format, with %(asctime)s,
// %(created)f and %(msgid)s also understood.
class TextFormatter : public LogFormatter {
 public:
  explicit TextFormatter(std::string fmt = "%(message)s") : fmt_(std::move(fmt)) {}
  std::string format(const LogRecord& record) const override;

 private:
  std::string fmt_;
};

// One JSON object per record: "type" ("log_message"), "time", "message",
// "levelname", "name", "msgid" in this order; empty "name"/"msgid" left out.
class JsonFormatter : public LogFormatter {
 public:
  std::string format(const LogRecord& record) const override;
};

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual void emit(const LogRecord& record) = 0;
  virtual void close() {}
  void set_formatter(std::shared_ptr<LogFormatter> f) { formatter_ = std::move(f); }
  const std::shared_ptr<LogFormatter>& formatter() const { return formatter_; }
  LogLevel level = LogLevel::NOTSET;

 protected:
  std::string render(const LogRecord& record) const;

 private:
  std::shared_ptr<LogFormatter> formatter_;
};

// Writes each formatted record followed by `terminator` to a stdio stream
// (not owned unless `owns` is set) and flushes. The console takes text:
// undecodable bytes of a message (from paths, names, arguments) and their
// escape code points are written as "?" (remove_surrogates), never raw.
class StreamHandler : public LogHandler {
 public:
  explicit StreamHandler(std::FILE* stream, std::string terminator = "\n", bool owns = false)
      : stream_(stream), terminator_(std::move(terminator)), owns_(owns) {}
  ~StreamHandler() override;
  void emit(const LogRecord& record) override;
  void close() override;

 private:
  std::FILE* stream_;
  std::string terminator_;
  bool owns_;
};

class Logger {
 public:
  explicit Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}
  const std::string& name() const { return name_; }
  Logger* parent() const { return parent_; }

  // NOTSET means: inherit from the parent.
  void set_level(LogLevel level) { level_ = level; }
  LogLevel level() const { return level_; }
  LogLevel effective_level() const;
  bool is_enabled_for(LogLevel level) const { return level >= effective_level(); }

  void add_handler(std::shared_ptr<LogHandler> handler);
  void remove_handler(const std::shared_ptr<LogHandler>& handler);
  void clear_handlers();
  bool has_handlers() const { return !handlers_.empty(); }
  const std::vector<std::shared_ptr<LogHandler>>& handlers() const { return handlers_; }
  // Whether records also go to the parent's handlers (default true).
  bool propagate = true;

  void handle(const LogRecord& record);

 private:
  std::string name_;
  Logger* parent_;
  LogLevel level_ = LogLevel::NOTSET;
  std::vector<std::shared_ptr<LogHandler>> handlers_;
};

// The registry. get_logger("") is the root logger. Loggers live for the
// whole process.
Logger& get_logger(std::string_view name);
Logger& root_logger();

// Handle for a module's logger; cheap to copy, binds lazily.
class LoggerHandle {
 public:
  explicit LoggerHandle(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  Logger& logger() const;

  void log(LogLevel level, std::string_view fmt, const FormatArgs& args = {}, std::string_view msgid = {}) const;
  bool is_enabled_for(LogLevel level) const { return logger().is_enabled_for(level); }

  template <typename... A>
  void debug(std::string_view fmt, A&&... a) const { logf(LogLevel::DEBUG, fmt, std::forward<A>(a)...); }
  template <typename... A>
  void info(std::string_view fmt, A&&... a) const { logf(LogLevel::INFO, fmt, std::forward<A>(a)...); }
  template <typename... A>
  void warning(std::string_view fmt, A&&... a) const { logf(LogLevel::WARNING, fmt, std::forward<A>(a)...); }
  template <typename... A>
  void error(std::string_view fmt, A&&... a) const { logf(LogLevel::ERROR, fmt, std::forward<A>(a)...); }
  template <typename... A>
  void critical(std::string_view fmt, A&&... a) const { logf(LogLevel::CRITICAL, fmt, std::forward<A>(a)...); }

  LoggerHandle getChild(std::string_view suffix) const { return LoggerHandle(name_ + "." + std::string(suffix)); }
  void setLevel(LogLevel level) const { logger().set_level(level); }

 private:
  template <typename... A>
  void logf(LogLevel level, std::string_view fmt, A&&... a) const {
    Logger& l = logger();
    if (!l.is_enabled_for(level)) return;
    log(level, fmt, FormatArgs{FormatArg(std::forward<A>(a))...});
  }
  std::string name_;
};

LoggerHandle create_logger(std::string name);

// Configures logging for the run (may be called again; earlier handlers are
// closed and replaced).
//  - If the variable `env_var` (default VORN_LOGGING_CONF) names a file, or
//    `conf_fname` is given, it is read as a logging configuration (see
//    docs/logging.md) and replaces the built-in set-up completely.
//  - Otherwise, or when that fails (a warning is logged), one handler on the
//    root logger writes to `stream` with the message-only format, the
//    server format "$LOG LEVEL NAME Remote: MESSAGE" when `is_serve` and not
//    `json`, or the JSON line format when `json`.
// Returns the handler installed on the root logger (null for a file
// configuration).
std::shared_ptr<LogHandler> setup_logging(std::FILE* stream = stderr, std::optional<std::string> conf_fname = {},
                                          std::string env_var = "VORN_LOGGING_CONF", LogLevel level = LogLevel::INFO,
                                          bool is_serve = false, bool json = false);
bool logging_is_set_up();
// Settings kept on the "vorn" logger for progress indicators and prompts.
bool logging_json();
std::shared_ptr<LogFormatter> logging_formatter();

// Logs every line of every text with a separate call.
void log_multi(const LoggerHandle& logger, const std::vector<std::string>& texts, LogLevel level = LogLevel::INFO);

// Restores the state before any setup_logging call (tests only).
void reset_logging_for_tests();

}  // namespace vorn
