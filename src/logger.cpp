/*
 * Routes log messages from named handles through a tree of dotted logger names to output streams,
 * and builds that tree's configuration from a file or a built-in default. LoggerHandle::log checks
 * the level, formats the text and makes a LogRecord; Logger::handle then offers it to the handlers
 * of the logger and its ancestors, and a handler renders it through its formatter before writing.
 * The loggers, the root and the set-up flag live in one process-wide Registry. setup_logging has
 * to come before the first message, because a handle throws std::logic_error until the flag is
 * set.
 */
#include "logger.h"

#include <sys/time.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unordered_map>

#include "helpers/json.h"
#include "helpers/text.h"

namespace vorn {

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARNING: return "WARNING";
    case LogLevel::ERROR: return "ERROR";
    case LogLevel::CRITICAL: return "CRITICAL";
    case LogLevel::NOTSET: return "NOTSET";
  }
  // Reached for a value outside the enumerators, which a cast can produce.
  return "NOTSET";
}

// Case does not matter and "warn" is an alias of "warning". Any other text, the empty string
// included, throws with the caller's own spelling in the message.
LogLevel parse_level(std::string_view name) {
  std::string n(name);
  for (auto& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (n == "DEBUG") return LogLevel::DEBUG;
  if (n == "INFO") return LogLevel::INFO;
  if (n == "WARNING" || n == "WARN") return LogLevel::WARNING;
  if (n == "ERROR") return LogLevel::ERROR;
  if (n == "CRITICAL") return LogLevel::CRITICAL;
  if (n == "NOTSET") return LogLevel::NOTSET;
  throw std::invalid_argument("unknown log level: " + std::string(name));
}

// ---------------------------------------------------------------------------
// Formatters and handlers
// ---------------------------------------------------------------------------

std::string TextFormatter::format(const LogRecord& r) const {
  // Scans once from left to right. A placeholder is "%(key)" plus optional flags, width and
  // precision up to the first letter; one without a closing parenthesis or a conversion letter is
  // copied as ordinary text.
  std::string out;
  for (std::size_t i = 0; i < fmt_.size(); ++i) {
    if (fmt_[i] == '%' && i + 1 < fmt_.size() && fmt_[i + 1] == '(') {
      std::size_t close = fmt_.find(')', i);
      if (close != std::string::npos && close + 1 < fmt_.size()) {
        std::string key = fmt_.substr(i + 2, close - i - 2);
        // Find the conversion letter after the optional width/precision.
        std::size_t j = close + 1;
        while (j < fmt_.size() && !std::isalpha(static_cast<unsigned char>(fmt_[j]))) ++j;
        if (j < fmt_.size()) {
          // Drops the "(key)" part, leaving a plain conversion: "%(levelname)-8s" gives key
          // "levelname" and specifier "%-8s".
          std::string specifier = "%" + fmt_.substr(close + 1, j - close);
          FormatArg value;
          if (key == "message") {
            value = r.message;
          } else if (key == "levelname") {
            value = std::string(level_name(r.level));
          } else if (key == "name") {
            value = r.name;
          } else if (key == "msgid") {
            value = r.msgid;
          } else if (key == "created") {
            value = r.created;
          } else if (key == "asctime") {
            std::time_t t = static_cast<std::time_t>(r.created);
            std::tm tm{};
            localtime_r(&t, &tm);
            char buf[64];
            std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
            // The cast to time_t cut off the fraction, so the difference is the part of a second:
            // 100.25 gives 250 and the text ends in ",250".
            int ms = static_cast<int>((r.created - static_cast<double>(t)) * 1000);
            char full[80];
            std::snprintf(full, sizeof full, "%s,%03d", buf, ms);
            value = std::string(full);
          } else if (key == "levelno") {
            value = static_cast<int>(r.level);
          } else {
            // An unknown key is not an error; it formats as an empty string.
            value = std::string();
          }
          out += percent_format(specifier, {value});
          // Leaves i on the conversion letter, so the loop's increment continues just after the
          // placeholder.
          i = j;
          continue;
        }
      }
    }
    if (fmt_[i] == '%' && i + 1 < fmt_.size() && fmt_[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    out += fmt_[i];
  }
  return out;
}

std::string JsonFormatter::format(const LogRecord& r) const {
  Json j;
  j["type"] = "log_message";
  j["time"] = r.created;
  j["message"] = r.message;
  j["levelname"] = std::string(level_name(r.level));
  // Empty name and msgid are left out of the object, so readers of the JSON lines must treat both
  // keys as optional.
  if (!r.name.empty()) j["name"] = r.name;
  if (!r.msgid.empty()) j["msgid"] = r.msgid;
  return json_dumps_compact(j);
}

std::string LogHandler::render(const LogRecord& record) const {
  // Without a formatter the bare message is used, with no level or name.
  if (formatter_) return formatter_->format(record);
  return record.message;
}

StreamHandler::~StreamHandler() { close(); }

void StreamHandler::emit(const LogRecord& record) {
  // close() nulls an owned stream, so a record arriving after that is dropped here instead of
  // being written to a closed FILE.
  if (!stream_) return;
  std::string line = remove_surrogates(render(record));
  line += terminator_;
  std::fwrite(line.data(), 1, line.size(), stream_);
  // Flushed per record, so a line does not linger in the stdio buffer if the process ends
  // abruptly.
  std::fflush(stream_);
}

// Can be called repeatedly, which matters because clear_handlers() closes a handler and its
// destructor closes again. A stream that is not owned stays open and the handler stays usable.
void StreamHandler::close() {
  if (owns_ && stream_) std::fclose(stream_);
  if (owns_) stream_ = nullptr;
}

// ---------------------------------------------------------------------------
// Loggers
// ---------------------------------------------------------------------------

LogLevel Logger::effective_level() const {
  // The nearest set level on the way to the root wins: with "a.b" at NOTSET and "a" at INFO, "a.b"
  // works at INFO.
  for (const Logger* l = this; l; l = l->parent_)
    if (l->level_ != LogLevel::NOTSET) return l->level_;
  return LogLevel::NOTSET;
}

void Logger::add_handler(std::shared_ptr<LogHandler> handler) {
  // Compares pointers, so adding the same handler twice does not make this logger emit a record
  // twice. Two distinct handlers on the same stream both stay.
  for (const auto& h : handlers_)
    if (h == handler) return;
  handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<LogHandler>& handler) {
  std::erase(handlers_, handler);
}

void Logger::clear_handlers() {
  // Closes before dropping the references, so an owned file is closed even if someone else still
  // shares the handler.
  for (auto& h : handlers_) h->close();
  handlers_.clear();
}

void Logger::handle(const LogRecord& record) {
  // Climbs towards the root until a logger has propagate off; that logger's own handlers still get
  // the record. Ancestors' levels are not consulted on the way, only the level of each handler.
  for (Logger* l = this; l; l = l->propagate ? l->parent_ : nullptr) {
    for (const auto& h : l->handlers_)
      if (record.level >= h->level) h->emit(record);
    if (!l->propagate) break;
  }
}

namespace {

struct Registry {
  std::unordered_map<std::string, std::unique_ptr<Logger>> loggers;
  // Kept outside the map and without a parent, so parent walks end here. get_logger() returns it
  // for both "" and "root".
  Logger root{"root", nullptr};
  bool set_up = false;
  bool json = false;
  std::shared_ptr<LogFormatter> formatter;
  // The handler installed by the built-in set-up, remembered so that the next setup_logging() can
  // replace it. Null while a configuration file is in effect.
  std::shared_ptr<LogHandler> root_handler;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static destructors
  return *r;
}

}  // namespace

Logger& root_logger() { return registry().root; }

Logger& get_logger(std::string_view name) {
  Registry& reg = registry();
  if (name.empty() || name == "root") return reg.root;
  auto it = reg.loggers.find(std::string(name));
  if (it != reg.loggers.end()) return *it->second;
  std::string n(name);
  Logger* parent = &reg.root;
  auto dot = n.rfind('.');
  // Creates missing ancestors first: "a.b.c" asks for "a.b", which asks for "a", which hangs below
  // the root. A parent therefore exists before its child, and parent pointers need no later
  // repair.
  if (dot != std::string::npos) parent = &get_logger(n.substr(0, dot));
  auto logger = std::make_unique<Logger>(n, parent);
  Logger& ref = *logger;
  // The map owns loggers through unique_ptr, so growing it does not move them and the returned
  // references and parent pointers stay valid.
  reg.loggers.emplace(n, std::move(logger));
  return ref;
}

Logger& LoggerHandle::logger() const {
  // Checked on use and not when the handle is made, so handles can be created before logging is
  // configured.
  if (!registry().set_up) throw std::logic_error("tried to call a logger before setup_logging() was called");
  return get_logger(name_);
}

static double now_seconds() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

void LoggerHandle::log(LogLevel level, std::string_view fmt, const FormatArgs& args, std::string_view msgid) const {
  Logger& l = logger();
  // Comes before percent_format, so a disabled message costs no formatting.
  if (!l.is_enabled_for(level)) return;
  // The record carries the handle's name, which stays the same when an ancestor's handler prints
  // it.
  LogRecord r{level, name_, percent_format(fmt, args), now_seconds(), std::string(msgid)};
  l.handle(r);
}

LoggerHandle create_logger(std::string name) { return LoggerHandle(std::move(name)); }

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------

namespace {

std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  // For an all-blank string find_first_not_of gives npos and everything is erased; the next line
  // then computes npos + 1 = 0, which is harmless on the empty string.
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

bool parse_bool(const std::string& v) {
  std::string l = v;
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "1" || l == "yes" || l == "true" || l == "on") return true;
  if (l == "0" || l == "no" || l == "false" || l == "off") return false;
  throw std::invalid_argument("not a boolean: " + v);
}

// Applies a logging configuration file. Format (INI style):
//   [root]                     the root logger
//   [logger NAME]              a named logger
// with the keys
//   level = DEBUG|INFO|WARNING|ERROR|CRITICAL
//   handler = stderr|stdout|file:PATH   (adds a handler to this logger)
//   format = %(levelname)s %(name)s %(message)s
//   json = yes|no              (JSON line format for this handler)
//   propagate = yes|no
// Everything is validated before anything is applied, so a faulty file
// leaves the previous configuration untouched.
void apply_config_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open file");
  struct Section {
    std::string logger;
    std::map<std::string, std::string> kv;
  };
  std::vector<Section> sections;
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    std::string t = trim(line);
    // Comment signs count only at the start of a line; a "#" after a value becomes part of the
    // value.
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[') {
      // A lone "[" fails this test too, so the size is at least 2 when the brackets are stripped
      // below.
      if (t.back() != ']') throw std::runtime_error("line " + std::to_string(lineno) + ": bad section header");
      std::string name = trim(t.substr(1, t.size() - 2));
      if (name == "root") {
        // The empty name stands for the root, as get_logger() resolves it that way.
        sections.push_back({"", {}});
      } else if (name.rfind("logger ", 0) == 0) {
        sections.push_back({trim(name.substr(7)), {}});
      } else {
        throw std::runtime_error("line " + std::to_string(lineno) + ": unknown section " + name);
      }
      continue;
    }
    // Splits at the first "=", so a value may itself contain "=".
    auto eq = t.find('=');
    if (eq == std::string::npos || sections.empty())
      throw std::runtime_error("line " + std::to_string(lineno) + ": expected key = value in a section");
    std::string key = trim(t.substr(0, eq));
    if (key != "level" && key != "handler" && key != "format" && key != "json" && key != "propagate")
      throw std::runtime_error("line " + std::to_string(lineno) + ": unknown key " + key);
    // A key repeated within a section overwrites the earlier value, so one section yields at most
    // one handler.
    sections.back().kv[key] = trim(t.substr(eq + 1));
  }
  if (sections.empty()) throw std::runtime_error("no logger configured");

  // The parsed form of one section. An absent level or propagate means that the logger keeps its
  // current setting.
  struct Planned {
    Logger* logger;
    std::optional<LogLevel> level;
    std::optional<bool> propagate;
    std::shared_ptr<LogHandler> handler;
  };
  std::vector<Planned> plan;
  for (auto& s : sections) {
    Planned p{&get_logger(s.logger), {}, {}, nullptr};
    if (auto it = s.kv.find("level"); it != s.kv.end()) p.level = parse_level(it->second);
    if (auto it = s.kv.find("propagate"); it != s.kv.end()) p.propagate = parse_bool(it->second);
    if (auto it = s.kv.find("handler"); it != s.kv.end()) {
      const std::string& h = it->second;
      std::shared_ptr<StreamHandler> handler;
      if (h == "stderr") {
        handler = std::make_shared<StreamHandler>(stderr);
      } else if (h == "stdout") {
        handler = std::make_shared<StreamHandler>(stdout);
      } else if (h.rfind("file:", 0) == 0) {
        // Append mode keeps earlier log content. The file is opened while planning, so a path that
        // cannot be opened throws before the loop below changes a logger.
        std::FILE* f = std::fopen(h.substr(5).c_str(), "a");
        if (!f) throw std::runtime_error("cannot open log file " + h.substr(5));
        handler = std::make_shared<StreamHandler>(f, "\n", true);
      } else {
        throw std::runtime_error("unknown handler " + h);
      }
      // "json" and "format" are read only in a section that has a handler, and "json = yes" makes
      // "format" irrelevant.
      bool json = false;
      if (auto j = s.kv.find("json"); j != s.kv.end()) json = parse_bool(j->second);
      if (json) {
        handler->set_formatter(std::make_shared<JsonFormatter>());
      } else {
        auto f = s.kv.find("format");
        handler->set_formatter(std::make_shared<TextFormatter>(f == s.kv.end() ? "%(message)s" : f->second));
      }
      p.handler = handler;
    }
    plan.push_back(p);
  }
  for (auto& p : plan) {
    // Runs for each section, even one without a handler key, which leaves that logger with no
    // handlers of its own. Loggers the file does not name are not visited.
    p.logger->clear_handlers();
    if (p.level) p.logger->set_level(*p.level);
    if (p.propagate) p.logger->propagate = *p.propagate;
    if (p.handler) p.logger->add_handler(p.handler);
  }
}

}  // namespace

std::shared_ptr<LogHandler> setup_logging(std::FILE* stream, std::optional<std::string> conf_fname,
                                          std::string env_var, LogLevel level, bool is_serve, bool json) {
  Registry& reg = registry();
  std::string err;
  std::string conf_path;
  if (!conf_fname) {
    // The environment variable is consulted only when the caller gave no file name, and an empty
    // value counts as unset.
    if (const char* v = std::getenv(env_var.c_str()); v && *v) conf_fname = v;
  }
  if (conf_fname) {
    conf_path = *conf_fname;
    try {
      std::error_code ec;
      auto abs = std::filesystem::absolute(conf_path, ec);
      if (!ec) conf_path = abs.string();
      if (!std::filesystem::exists(conf_path)) throw std::runtime_error("file does not exist");
      reg.root.clear_handlers();
      reg.root_handler.reset();
      apply_config_file(conf_path);
      // Has to precede the debug call below, which would otherwise throw from
      // LoggerHandle::logger().
      reg.set_up = true;
      // Taken from the argument, not from the file's "json" keys, so logging_json() reports what
      // the caller asked for.
      reg.json = json;
      reg.formatter = std::make_shared<TextFormatter>("%(message)s");
      create_logger("vorn.logger").debug("using logging configuration read from \"%s\"", conf_path);
      // Null tells the caller that a configuration file is in use and there is no built-in handler
      // to hand back.
      return nullptr;
    } catch (const std::exception& e) {
      // Kept for later: no handler is ready to report it yet, so it is logged once the fallback
      // below is in place.
      err = e.what();
    }
  }
  // Replaces the handler of an earlier call; leaving it would print each message twice.
  if (reg.root_handler) {
    reg.root_handler->close();
    reg.root.remove_handler(reg.root_handler);
  }
  auto handler = std::make_shared<StreamHandler>(stream);
  std::shared_ptr<LogFormatter> fmt;
  // JSON takes precedence over the serve format. In serve mode a line looks like "$LOG INFO
  // vorn.logger Remote: hello".
  if (json) {
    fmt = std::make_shared<JsonFormatter>();
  } else if (is_serve) {
    fmt = std::make_shared<TextFormatter>("$LOG %(levelname)s %(name)s Remote: %(message)s");
  } else {
    fmt = std::make_shared<TextFormatter>("%(message)s");
  }
  handler->set_formatter(fmt);
  reg.root.add_handler(handler);
  // Setting the root is enough for loggers at NOTSET, which inherit it through effective_level();
  // a logger with its own level keeps that.
  reg.root.set_level(level);
  reg.root_handler = handler;
  reg.formatter = fmt;
  reg.json = json;
  reg.set_up = true;
  if (!err.empty()) {
    auto logger = create_logger("vorn.logger");
    logger.warning("setup_logging for \"%s\" failed with \"%s\".", conf_path, err);
    logger.debug("using builtin fallback logging configuration");
  }
  return handler;
}

bool logging_is_set_up() { return registry().set_up; }
bool logging_json() { return registry().json; }
std::shared_ptr<LogFormatter> logging_formatter() { return registry().formatter; }

// Logs one record per line of each text, keeping blank lines in the middle: "a\n\nb" gives "a", ""
// and "b".
void log_multi(const LoggerHandle& logger, const std::vector<std::string>& texts, LogLevel level) {
  for (const auto& text : texts) {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      // A final newline ends the last line and does not start another, so "a\nb\n" gives two
      // records. The start > 0 test lets an empty text still produce one empty record.
      if (nl == std::string::npos && line.empty() && start > 0) break;
      logger.log(level, line);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
}

void reset_logging_for_tests() {
  Registry& reg = registry();
  reg.root.clear_handlers();
  reg.root.set_level(LogLevel::WARNING);
  // Loggers are reset in place and not erased, so references obtained from get_logger() survive.
  for (auto& [name, l] : reg.loggers) {
    l->clear_handlers();
    l->set_level(LogLevel::NOTSET);
    l->propagate = true;
  }
  reg.root_handler.reset();
  // From here on handles throw again until the next setup_logging().
  reg.set_up = false;
  reg.json = false;
}

}  // namespace vorn
