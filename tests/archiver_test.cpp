// The frame's argument handling as a library: forced commands, the record's
// defaults, the warning printer.
#include <gtest/gtest.h>

#include "archiver/archiver.h"
#include "logger.h"

namespace vorn {
namespace {

// A stand-in for the repository server's command line, registered in the
// test binary only, to exercise the forced-command merge.
const CommandRegistration fake_serve(CommandDef{
    "serve", "start repository server process", "Start in server mode.", "",
    [](Archiver&, ArgumentParser& p, const CommonOptions&) {
      set_handler(p, "serve", "do_serve", [](Archiver&, Args&) {});
      p.flag({"--append-only"}, "append_only", "only allow appending");
      p.append_option({"--restrict-to-path"}, "restrict_to_paths", "PATH", "restrict");
    },
    false});

TEST(Archiver, ForcedCommandKeepsItsRestrictionsAndTakesClientLogSettings) {
  Archiver archiver;
  // authorized_keys: command="VAR=x vorn serve --append-only --restrict-to-path /r"
  // client asked for: vorn serve --umask 0000 --debug --lock-wait 9
  Args args = archiver.get_args({"serve", "--append-only", "--restrict-to-path", "/r"},
                                std::string("FOO=bar vorn --debug serve --umask 0000 --lock-wait 9 --debug-topic t"));
  EXPECT_EQ(get_func(args).name, "do_serve");
  EXPECT_TRUE(args.flag("append_only"));
  EXPECT_EQ(args.get<std::vector<std::string>>("restrict_to_paths"), (std::vector<std::string>{"/r"}));
  EXPECT_EQ(args.get<long long>("umask"), 077);
  EXPECT_EQ(args.get<std::string>("log_level"), "debug");
  EXPECT_EQ(args.get<long long>("lock_wait"), 9);
  EXPECT_EQ(args.get<std::vector<std::string>>("debug_topics"), (std::vector<std::string>{"t"}));

  // The client's defaults win too: a forced --debug is replaced by the
  // client's default level.
  Args defaults = archiver.get_args({"--debug", "serve"}, std::string("vorn serve"));
  EXPECT_EQ(defaults.get<std::string>("log_level"), "warning");

  // A client command that is not serve leaves the forced parse alone.
  Args other = archiver.get_args({"--debug", "serve", "--append-only"}, std::string("vorn version"));
  EXPECT_EQ(other.get<std::string>("log_level"), "debug");
  EXPECT_TRUE(other.flag("append_only"));
}

TEST(Archiver, RecordDefaultsAndHandlerSlots) {
  Archiver archiver;
  Args args = archiver.parse_args({"version"});
  EXPECT_EQ(get_func(args).name, "do_version");
  EXPECT_TRUE(args.get<std::vector<std::string>>("paths").empty());
  EXPECT_TRUE(args.get<std::vector<std::string>>("patterns").empty());
  Args none = archiver.parse_args({"--info"});
  EXPECT_EQ(get_func(none).name, "print_help");
  EXPECT_THROW(get_func(Args{}), std::logic_error);
}

TEST(Archiver, WarningPrinterCollectsAndLogs) {
  reset_logging_for_tests();
  std::FILE* f = std::tmpfile();
  setup_logging(f, std::nullopt, "VORN_LOGGING_CONF", LogLevel::WARNING);
  init_ec_warnings();
  Archiver archiver;
  archiver.print_warning("%s: odd", {"p"});
  archiver.print_warning("not counted", {}, std::nullopt);
  BackupOSError err("open", OsError(ENOENT, "x"));
  archiver.print_warning_instance(BackupWarning("x", err));
  std::fflush(f);
  std::rewind(f);
  char buf[4096] = {};
  std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf), "p: odd\nnot counted\nx: open: [Errno 2] No such file or directory: 'x'\n");
  ASSERT_EQ(collected_warnings().size(), 2u);
  EXPECT_EQ(collected_warnings()[1].style, "curly");
  init_ec_warnings();
  reset_logging_for_tests();
}

TEST(Archiver, ComponentVersionCheckCoversEveryNativeComponent) {
  const std::vector<ComponentVersion> versions = component_versions();
  std::vector<std::string> names;
  for (const auto& c : versions) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"hashindex", "chunker", "compress", "crypto.low_level", "item",
                                             "platform", "platform.os"}));
  EXPECT_NO_THROW(check_component_versions(versions));
  // One component of another version, whichever, stops the program; so do
  // two platform versions that disagree.
  for (std::size_t i = 0; i < versions.size(); ++i) {
    std::vector<ComponentVersion> changed = versions;
    changed[i].version = "1.2_01";
    EXPECT_THROW(check_component_versions(changed), RTError) << changed[i].name;
  }
  std::vector<ComponentVersion> no_os_part = versions;
  no_os_part.pop_back();
  try {
    check_component_versions(no_os_part);
    ADD_FAILURE() << "a platform layer reporting one version passed";
  } catch (const RTError& e) {
    EXPECT_EQ(e.get_message(), "Runtime Error: The Vorn binary extension modules do not seem to be properly installed.");
  }
}

}  // namespace
}  // namespace vorn
