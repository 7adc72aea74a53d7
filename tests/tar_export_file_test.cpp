// export-tar's output file: written through the file-system seam, so that
// a failing disk can be simulated; a failed export reports the system's
// error and leaves no file that looks like a complete stream. And the items
// a tar stream cannot hold (sockets) are skipped with a warning.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/tar_export.h"
#include "archive/tar_reader.h"
#include "helpers/errors.h"
#include "platform/fsio.h"
#include "support/fault_fs.h"
#include "support/files.h"
#include "support/repo_fixture.h"
#include "support/shell.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

class TarExportFileTest : public test::RepoFixture {
 protected:
  void write_archive_with_content() {
    ChunkList chunks;
    for (int i = 0; i < 6; ++i) chunks.push_back(store(test::random_bytes(100000, 70 + i)));
    write_archive("a", {test::typed_item("d", S_IFDIR | 0755), test::file_item("d/big", chunks)});
  }

  // The archive "a" for reading. Its read-ahead reads on worker threads
  // through the installed file system: an archive used under a FaultFs must
  // be gone (its workers stopped) before the FaultFs is.
  std::unique_ptr<Archive> load(const std::string& name = "a") {
    return std::make_unique<Archive>(*repo_, *key_, *manifest_, name, cache_.get(), false);
  }

  std::string out_path() const { return (base_ / "out.tar").string(); }

  static ItemFilter all() {
    return [](const Item&) { return true; };
  }
};

TEST_F(TarExportFileTest, AFailingDiskEndsTheExportWithItsErrorAndRemovesTheFile) {
  struct Case {
    const char* what;
    testing::FsOp op;
    int nth;
    int err;
  };
  const Case cases[] = {
      {"disk full on the first write", testing::FsOp::Write, 1, ENOSPC},
      {"I/O error in the middle", testing::FsOp::Write, 20, EIO},
      {"I/O error when closing", testing::FsOp::Close, 1, EIO},
  };
  write_archive_with_content();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An older complete export under the name: truncated by the new one,
    // which must not leave its own beginning in its place.
    test::write_file(out_path(), "an older export");
    testing::FaultFs faults;
    faults.fail_nth(c.op, c.nth, c.err, "out.tar");
    {
      platform::ScopedFileSystem scope(faults);
      std::unique_ptr<Archive> archive = load();
      try {
        export_tar_to_file(*archive, all(), out_path(), std::nullopt, TarExportOptions());
        ADD_FAILURE() << "the export succeeded";
      } catch (const SystemError& e) {
        EXPECT_EQ(e.errnum(), c.err);
        EXPECT_EQ(e.filename(), out_path());
      }
    }
    EXPECT_FALSE(fs::exists(out_path()));
  }
  // Without faults the same export is complete.
  export_tar_to_file(*load(), all(), out_path(), std::nullopt, TarExportOptions());
  const auto [status, listing] = test::sh("tar -tvf " + out_path() + " 2>&1");
  EXPECT_EQ(status, 0) << listing;
  EXPECT_NE(listing.find(" 600000 "), std::string::npos) << listing;
}

TEST_F(TarExportFileTest, SocketsAreSkippedWithAWarning) {
  std::unique_ptr<Archive> archive =
      write_archive("a", {test::typed_item("s", S_IFSOCK | 0755), test::file_item("f", {store("content")})});
  std::vector<std::string> warnings;
  TarExportOptions o;
  o.warn = [&warnings](const std::string& text) { warnings.push_back(text); };
  export_tar_to_file(*archive, all(), out_path(), std::nullopt, o);
  EXPECT_EQ(warnings, std::vector<std::string>{"s: unsupported file type 140000 for tar export"});
  const auto [status, listing] = test::sh("tar -tf " + out_path() + " 2>&1");
  EXPECT_EQ(status, 0) << listing;
  EXPECT_EQ(listing, "f\n");
}

}  // namespace
}  // namespace vorn
