/*
 * Runs the logging system end to end: tests set it up to write to a temporary stream or a file,
 * log through a created logger and compare the text that comes out. The logging state is shared by
 * the whole process, so the fixture resets it around each test, and a logger is usable only after
 * setup_logging. The tests cover the plain, server and JSON formats, levels along dotted logger
 * names, and set-up from a configuration file whose path is in an environment variable.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

#include "logger.h"
#include "support/files.h"
#include "support/run.h"

namespace vorn {
namespace {

// Captures what the logging system writes, through a temporary FILE.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_logging_for_tests();
    stream_ = std::tmpfile();
  }
  // Logging is reset before fclose so that it no longer refers to the stream being closed.
  // Unsetting the variable keeps a configuration path set by one test out of the next one.
  void TearDown() override {
    reset_logging_for_tests();
    std::fclose(stream_);
    unsetenv("VORN_LOGGING_CONF");
  }
  std::string output() { return test::read_stream(stream_); }
  std::FILE* stream_ = nullptr;
};

TEST_F(LoggerTest, UsingALoggerBeforeSetupIsAProgrammingError) {
  auto l = create_logger("vorn.test");
  EXPECT_THROW(l.warning("x"), std::logic_error);
}

TEST_F(LoggerTest, PlainFormatAndLevels) {
  setup_logging(stream_, std::nullopt, "VORN_LOGGING_CONF", LogLevel::WARNING);
  auto l = create_logger("vorn.repository");
  l.info("hidden");
  l.warning("shown %s %d", "a", 1);
  // With no arguments the text is written as it stands, so the literal %s must come out unchanged.
  l.error("template %s without args");
  EXPECT_EQ(output(), "shown a 1\ntemplate %s without args\n");
}

TEST_F(LoggerTest, ServerFormatCarriesLevelAndName) {
  setup_logging(stream_, std::nullopt, "VORN_LOGGING_CONF", LogLevel::INFO, /*is_serve=*/true);
  create_logger("vorn.repository").warning("disk %s", "full");
  EXPECT_EQ(output(), "$LOG WARNING vorn.repository Remote: disk full\n");
}

TEST_F(LoggerTest, JsonLinesHaveKeysInOrder) {
  setup_logging(stream_, std::nullopt, "VORN_LOGGING_CONF", LogLevel::INFO, false, /*json=*/true);
  auto l = create_logger("vorn.archiver");
  l.log(LogLevel::ERROR, "Repository %s does not exist.", {"/r"}, "Repository.DoesNotExist");
  l.info("plain \xc3\xa4");
  auto lines = test::lines_of(output());
  ASSERT_EQ(lines.size(), 2u);
  auto first = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  // ordered_json keeps the keys in the order of the text; plain json would sort them and hide a
  // wrong order.
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "time", "message", "levelname", "name", "msgid"}));
  EXPECT_EQ(first["type"], "log_message");
  EXPECT_EQ(first["msgid"], "Repository.DoesNotExist");
  EXPECT_TRUE(first["time"].is_number_float());
  auto second = nlohmann::ordered_json::parse(lines[1]);
  EXPECT_FALSE(second.contains("msgid"));
  // Non-ASCII is escaped; compact lines use ", " and ": ".
  EXPECT_NE(lines[1].find("\"message\": \"plain \\u00e4\""), std::string::npos);
  EXPECT_NE(lines[1].find("\", \"levelname\": \"INFO\""), std::string::npos);
}

TEST_F(LoggerTest, HierarchyAndPropagation) {
  setup_logging(stream_, std::nullopt, "VORN_LOGGING_CONF", LogLevel::WARNING);
  get_logger("vorn.debug").set_level(LogLevel::WARNING);
  get_logger("vorn.debug.files_cache").set_level(LogLevel::DEBUG);
  // The nearest configured ancestor decides the level: files_cache has its own DEBUG, other takes
  // WARNING from vorn.debug, and vorn.cache falls back to the level given at set-up. One of the
  // three debug lines therefore comes out.
  create_logger("vorn.debug.files_cache").debug("fc");
  create_logger("vorn.debug.other").debug("other");
  create_logger("vorn.cache").debug("cache");
  EXPECT_EQ(output(), "fc\n");
}

TEST_F(LoggerTest, ConfigurationFileReplacesBuiltinSetup) {
  test::TempDir dir;
  const std::string log_file = dir / "out.log";
  {
    std::ofstream conf(dir / "log.conf");
    conf << "[root]\nlevel = DEBUG\nhandler = file:" << log_file << "\nformat = %(levelname)s:%(name)s:%(message)s\n";
  }
  setenv("VORN_LOGGING_CONF", (dir / "log.conf").c_str(), 1);
  setup_logging(stream_, std::nullopt, "VORN_LOGGING_CONF", LogLevel::WARNING);
  create_logger("vorn.x").info("hello");
  reset_logging_for_tests();
  std::ifstream in(log_file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(content.find("INFO:vorn.x:hello\n"), std::string::npos);
  EXPECT_EQ(output(), "");
}

TEST_F(LoggerTest, BrokenConfigurationFallsBackWithWarning) {
  test::TempDir dir;
  {
    std::ofstream conf(dir / "bad.conf");
    conf << "[root]\nlevel = LOUD\n";
  }
  setenv("VORN_LOGGING_CONF", (dir / "bad.conf").c_str(), 1);
  setup_logging(stream_, std::nullopt, "VORN_LOGGING_CONF", LogLevel::WARNING);
  // LOUD is no known level, so set-up reports the failure and goes on with the built-in handler,
  // which must still deliver this line to stream_.
  create_logger("vorn.x").warning("after");
  const std::string out = output();
  EXPECT_NE(out.find("setup_logging for \"" + (dir / "bad.conf") + "\" failed with \"unknown log level: LOUD\"."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("after\n"), std::string::npos);
}

}  // namespace
}  // namespace vorn
