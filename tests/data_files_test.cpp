// Finding the program's data files beside its executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "helpers/data_files.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

TEST(DataFiles, InstalledLayoutThenBuildTreeThenCompiledInDirectory) {
  test::TempDir t;
  const fs::path root = t.path();
  const std::string installed = (root / "usr/bin/vorn").string();
  const std::string built = (root / "build/vorn").string();
  const auto candidates = data_dir_candidates(installed);
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], (root / "usr/share/vorn").string());
  EXPECT_EQ(candidates[1], (root / "usr/bin/data").string());
  EXPECT_EQ(data_dir_candidates(std::nullopt), std::vector<std::string>{candidates[2]});

  // Nothing there yet: only the compiled-in directory could have it.
  EXPECT_NE(find_data_dir("no-such-data-file", installed), (root / "usr/share/vorn").string());
  test::write_file(root / "usr/share/vorn/paperkey.html", "<textarea></textarea>");
  test::write_file(root / "build/data/paperkey.html", "<textarea></textarea>");
  EXPECT_EQ(find_data_dir(PAPERKEY_HTML, installed), (root / "usr/share/vorn").string());
  EXPECT_EQ(find_data_dir(PAPERKEY_HTML, built), (root / "build/data").string());
  // A directory of the name is not the file.
  fs::create_directories(root / "usr/share/vorn/sub.html");
  EXPECT_NE(find_data_dir("sub.html", installed), (root / "usr/share/vorn").string());
}

TEST(DataFiles, TheBuiltProgramFindsItsTemplate) {
  const auto exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(fs::exists(*exe));
  // The tests run beside the built program, whose data directory is copied
  // into the build tree.
  const auto file = find_data_file(PAPERKEY_HTML);
  ASSERT_TRUE(file) << "looked in " << data_dir_candidates(exe)[0] << " and " << data_dir_candidates(exe)[1];
  EXPECT_NE(test::read_file(*file).find("</textarea>"), std::string::npos);
}

}  // namespace
}  // namespace vorn
