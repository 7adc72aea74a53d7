// Key export and import: the forms of the export, the checks of the
// imports, and that a refused, aborted or interrupted import leaves the key
// where it was. The interactive paper-key import is driven through a
// pseudo-terminal around the real program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "crypto/keymanager.h"
#include "crypto/low_level.h"
#include "helpers/base64.h"
#include "helpers/shellwords.h"
#include "helpers/text.h"
#include "helpers/errors.h"
#include "platform/fsio.h"
#include "repository/repository.h"
#include "support/cli_fixture.h"
#include "support/env.h"
#include "support/fault_fs.h"
#include "support/files.h"
#include "support/pty.h"
#include "support/shell.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

std::string seeded_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Base64 in lines of 70 characters, as key texts are written.
std::string key_text_of(std::string_view blob) {
  const std::string b64 = base64_encode(blob);
  std::string out;
  for (std::size_t i = 0; i < b64.size(); i += 70) {
    if (i) out += '\n';
    out += b64.substr(i, 70);
  }
  return out;
}

std::vector<std::string> split(const std::string& text) { return lines_of(text); }

// ---------------------------------------------------------------------------
// The forms, without a repository
// ---------------------------------------------------------------------------

TEST(PaperKeyText, LayoutAndChecksums) {
  const std::string id = seeded_bytes(32, 1);
  const std::string blob = seeded_bytes(37, 2);
  const std::vector<std::string> lines = split(paperkey_text(blob, id));
  ASSERT_EQ(lines.size(), 4u + 3u);
  EXPECT_EQ(lines[0], "To restore key use vorn key import --paper /path/to/repo");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "VORN PAPER KEY v1");
  const std::string repoid = bin_to_hex(id).substr(0, 18);
  const std::string sum = bin_to_hex(sha256(blob)).substr(0, 12);
  const std::string id_sum = bin_to_hex(sha256("3/" + repoid + "/" + sum)).substr(0, 2);
  EXPECT_EQ(lines[3], "id: 3 / " + repoid.substr(0, 6) + " " + repoid.substr(6, 6) + " " + repoid.substr(12) +
                          " / " + sum.substr(0, 6) + " " + sum.substr(6) + " - " + id_sum);
  // 18 bytes per line; the last line holds the one byte left.
  for (unsigned n = 1; n <= 3; ++n) {
    const std::string part = blob.substr((n - 1) * 18, 18);
    std::string hex = bin_to_hex(part), grouped;
    for (std::size_t i = 0; i < hex.size(); i += 6) grouped += (i ? " " : "") + hex.substr(i, 6);
    std::string number_and_part = std::string(1, static_cast<char>(n >> 8)) + static_cast<char>(n) + part;
    EXPECT_EQ(lines[3 + n], " " + std::to_string(n) + ": " + grouped + " - " +
                                bin_to_hex(sha256(number_and_part)).substr(0, 2));
  }
  EXPECT_EQ(lines[6].substr(0, 6), " 3: " + bin_to_hex(blob.substr(36)));
  EXPECT_EQ(lines[6].size(), std::string(" 3: xx - yy").size());
}

TEST(KeyPage, TextBeforeEveryTextareaEndAndQrCodeInPlaceOfTheMarker) {
  const std::string page = "<p><!-- vorn:qrcode --></p><textarea></textarea><textarea>x</textarea>";
  const std::string text = "VORN_KEY 00\nabc<def>&\n";
  const std::string out = render_key_page(page, text);
  EXPECT_EQ(out.find(QR_MARKER), std::string::npos);
  EXPECT_NE(out.find("<p><svg "), std::string::npos);
  // The key text cannot end the textarea or open markup of its own.
  const std::string escaped = "VORN_KEY 00\nabc&lt;def&gt;&amp;\n";
  EXPECT_NE(out.find("<textarea>" + escaped + "</textarea><textarea>x" + escaped + "</textarea>"), std::string::npos)
      << out;
  // A template without the marker still gets the text.
  EXPECT_EQ(render_key_page("<textarea></textarea>", "k\n"), "<textarea>k\n</textarea>");
}

TEST(KeyPage, QrCodeIsSelfContainedSvg) {
  const std::string svg = qr_svg(std::string(900, 'A'));
  EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
  EXPECT_EQ(svg.find("<script"), std::string::npos);
  EXPECT_EQ(svg.find("href"), std::string::npos);
  // Beyond level M, level L still holds it; beyond L nothing does.
  EXPECT_NO_THROW(qr_svg(std::string(2900, 'A')));
  EXPECT_THROW(qr_svg(std::string(5000, 'A')), std::length_error);
}

// ---------------------------------------------------------------------------
// Against the real program
// ---------------------------------------------------------------------------

class KeyExportImport : public CliFixture {
 public:
  // Initializes a repository with `mode` (passphrase "pw").
  void init(const std::string& mode, const std::string& name = "repo") {
    ok({"init", "-e", mode, repo(name)}, {{"VORN_PASSPHRASE", "pw"}});
  }

  std::string config(const std::string& name = "repo") const { return read_file(fs::path(repo(name)) / "config"); }

  // The key text in the repository configuration.
  std::string repokey(const std::string& name = "repo") const {
    std::string key;
    bool in_key = false;
    for (const std::string& line : split(config(name))) {
      if (line.rfind("key = ", 0) == 0) {
        key = line.substr(6);
        in_key = true;
      } else if (in_key && !line.empty() && line[0] == '\t') {
        key += "\n" + line.substr(1);
      } else {
        in_key = false;
      }
    }
    return key;
  }

  // Replaces the key text of the repository configuration.
  void set_repokey(const std::string& text, const std::string& name = "repo") {
    std::string out;
    bool in_key = false;
    for (const std::string& line : split(config(name))) {
      if (line.rfind("key = ", 0) == 0) {
        std::string value = text;
        for (std::size_t at = value.find('\n'); at != std::string::npos; at = value.find('\n', at + 2))
          value.replace(at, 1, "\n\t");
        out += "key = " + value + "\n";
        in_key = true;
        continue;
      }
      if (in_key && !line.empty() && line[0] == '\t') continue;
      in_key = false;
      out += line + "\n";
    }
    write_file(fs::path(repo(name)) / "config", out);
  }

  std::string keys_dir() const { return home() + "/.config/vorn/keys"; }

  // The only key file in the keys directory.
  std::string key_file() const {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(keys_dir())) files.push_back(e.path());
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::string() : files[0];
  }

  // The repository opens with passphrase "pw".
  void expect_opens(const std::string& name = "repo") { ok({"list", repo(name)}, {{"VORN_PASSPHRASE", "pw"}}); }

  EnvVars pty_env() const {
    EnvVars env = base_env();
    env["TERM"] = "dumb";
    return env;
  }

  std::unique_ptr<PtyVorn> paper_import(const std::string& name = "repo") {
    return std::make_unique<PtyVorn>(std::vector<std::string>{"key", "import", "--paper", repo(name)}, pty_env(),
                                     dir_.path());
  }
};

// The id line and the data lines of a paper key, as they follow "id: " and
// "NN: ".
struct PaperKey {
  std::string id;
  std::vector<std::string> lines;
};

PaperKey parse_paper_key(const std::string& text) {
  PaperKey key;
  for (const std::string& line : lines_of(text)) {
    if (line.rfind("id: ", 0) == 0) {
      key.id = line.substr(4);
    } else if (line.size() > 4 && line[2] == ':' && line[3] == ' ') {
      key.lines.push_back(line.substr(4));
    }
  }
  return key;
}

// Types the paper key in answer to the questions; false when a question
// did not come.
bool type_paper_key(PtyVorn& p, const PaperKey& key) {
  if (!p.expect("id: ")) return false;
  p.send_line(key.id);
  for (std::size_t n = 1; n <= key.lines.size(); ++n) {
    char prompt[16];
    std::snprintf(prompt, sizeof prompt, "%2zu: ", n);
    if (!p.expect(prompt)) return false;
    p.send_line(key.lines[n - 1]);
  }
  return true;
}

TEST_F(KeyExportImport, KeyFileTextRoundTripsByteForByte) {
  for (const std::string mode : {"keyfile", "keyfile-blake2"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(keys_dir());
    fs::remove_all(repo());
    init(mode);
    const std::string original = read_file(key_file());
    ok({"key", "export", repo(), dir_ / "exported"});
    EXPECT_EQ(read_file(dir_ / "exported"), original);
    // To standard output as well.
    EXPECT_EQ(ok({"key", "export", repo()}).out, original);

    // The key file lost: the import writes it back under a new name.
    fs::remove(key_file());
    ok({"key", "import", repo(), dir_ / "exported"});
    EXPECT_EQ(read_file(key_file()), original);
    expect_opens();
    // A damaged key file is replaced in place, from standard input.
    const std::string file = key_file();
    std::string damaged = original;
    const std::size_t at = damaged.find('\n') + 5;
    damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
    write_file(file, damaged);
    ok({"key", "import", repo(), "-"}, {}, original);
    EXPECT_EQ(key_file(), file);
    EXPECT_EQ(read_file(file), original);
    expect_opens();
  }
}

TEST_F(KeyExportImport, KeyFileImportGoesToVornKeyFile) {
  init("keyfile");
  const std::string original = read_file(key_file());
  ok({"key", "export", repo(), dir_ / "exported"});
  const std::string target = dir_ / "elsewhere.key";
  ok({"key", "import", repo(), dir_ / "exported"}, {{"VORN_KEY_FILE", target}});
  EXPECT_EQ(read_file(target), original);
}

TEST_F(KeyExportImport, RepokeyAndAuthenticatedKindsRoundTrip) {
  for (const std::string mode : {"repokey", "repokey-blake2", "authenticated", "authenticated-blake2"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(repo());
    init(mode);
    const std::string original = repokey();
    ok({"key", "export", repo(), dir_ / "exported"});
    const std::string exported = read_file(dir_ / "exported");
    EXPECT_EQ(exported, "VORN_KEY " + split(config())[7].substr(5) + "\n" + original + "\n");
    set_repokey("AAAA");
    ok({"key", "import", repo(), dir_ / "exported"});
    EXPECT_EQ(repokey(), original);
    expect_opens();
    ok({"key", "export", repo(), dir_ / "again"});
    EXPECT_EQ(read_file(dir_ / "again"), exported);
  }
}

TEST_F(KeyExportImport, RefusedImportsChangeNothing) {
  init("keyfile");
  init("repokey", "other");
  const std::string key = read_file(key_file());
  const std::string other_config = config("other");
  ok({"key", "export", repo("other"), dir_ / "other.key"});
  ok({"key", "export", repo(), dir_ / "mine.key"});
  const std::string mine = read_file(dir_ / "mine.key");
  write_file(dir_ / "garbage", "this is no key\n" + mine.substr(mine.find('\n') + 1));
  write_file(dir_ / "short", "VORN_K");
  write_file(dir_ / "header-only", mine.substr(0, mine.find('\n') + 1) + "not base64 at all!\n");
  write_file(dir_ / "empty-body", mine.substr(0, mine.find('\n') + 1));
  struct Case {
    std::string repository, file;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"repo", "other.key", 45, "This key backup seems to be for a different backup repository, aborting."},
      {"other", "mine.key", 45, "This key backup seems to be for a different backup repository, aborting."},
      {"repo", "garbage", 43, "This file is not a vorn key backup, aborting."},
      {"other", "garbage", 43, "This file is not a vorn key backup, aborting."},
      {"repo", "short", 43, "This file is not a vorn key backup, aborting."},
      {"repo", "header-only", 43, "This file is not a vorn key backup, aborting."},
      {"repo", "empty-body", 43, "This file is not a vorn key backup, aborting."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repository + " " + c.file);
    RunResult r = vorn({"key", "import", repo(c.repository), dir_ / c.file});
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(read_file(key_file()), key);
    EXPECT_EQ(config("other"), other_config);
  }
}

TEST_F(KeyExportImport, CommandErrorsAndUnencryptedRepositories) {
  init("repokey");
  init("none", "plain");
  fs::create_directory(dir_ / "adir");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"key", "export", repo(), dir_ / "adir"}, 4, "'" + (dir_ / "adir") + "' must be a file, not a directory"},
      {{"key", "export", "--paper", repo(), dir_ / "adir"}, 4, "must be a file, not a directory"},
      {{"key", "export", "--qr-html", repo(), dir_ / "adir"}, 4, "must be a file, not a directory"},
      {{"key", "import", "--paper", repo(), "-"}, 4, "with --paper import from file is not supported"},
      {{"key", "import", repo()}, 4, "expected input file to import key from"},
      {{"key", "import", repo(), dir_ / "missing"}, 4, "input file does not exist: " + (dir_ / "missing")},
      {{"key", "export", repo("plain")}, 46, "Key management not available for unencrypted repositories."},
      {{"key", "export", "--paper", repo("plain")}, 46, "Key management not available for unencrypted repositories."},
      {{"key", "import", repo("plain"), "-"}, 46, "Key management not available for unencrypted repositories."},
      {{"key", "import", "--paper", repo("plain")}, 46, "Key management not available for unencrypted repositories."},
  };
  const std::string before = config();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    RunResult r = vorn(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(config(), before);
  EXPECT_TRUE(fs::is_empty(dir_ / "adir"));
}

TEST_F(KeyExportImport, ExportWriteFailureIsAnError) {
  init("repokey");
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const std::string form : {"", "--paper", "--qr-html"}) {
    std::vector<std::string> args = {"key", "export"};
    if (!form.empty()) args.push_back(form);
    args.push_back(repo());
    args.push_back("/dev/full");
    RunResult r = vorn(args);
    EXPECT_NE(r.exit_code, 0) << form;
  }
}

// An import that fails or crashes while writing the key file leaves the key
// file that was there: it is replaced only once the new one is complete.
TEST_F(KeyExportImport, InterruptedKeyFileImportKeepsTheOldKeyFile) {
  init("keyfile");
  const std::string file = key_file();
  const std::string original = read_file(file);
  // A backup of the same key that differs from the key file (another salt).
  ok({"key", "change-passphrase", repo()}, {{"VORN_PASSPHRASE", "pw"}, {"VORN_NEW_PASSPHRASE", "pw"}});
  ok({"key", "export", repo(), dir_ / "newer"});
  write_file(file, original);
  ASSERT_NE(read_file(dir_ / "newer"), original);

  enum class Fault { DiskFull, CrashAfterWrite, RenameFails };
  for (Fault fault : {Fault::DiskFull, Fault::CrashAfterWrite, Fault::RenameFails}) {
    for (int n = 1; n <= (fault == Fault::CrashAfterWrite ? 3 : 1); ++n) {
      SCOPED_TRACE(static_cast<int>(fault) * 10 + n);
      {
        ScopedEnv env({{"VORN_BASE_DIR", home()}, {"VORN_KEY_FILE", std::nullopt}});
        Repository repository(repo(), false, false, std::nullopt, false);
        repository.enter();
        KeyManager manager(repository, Location::from_path(repo()));
        testing::FaultFs faults;
        faults.set_max_write(200);
        if (fault == Fault::DiskFull) faults.fail_nth(testing::FsOp::Write, 1, ENOSPC);
        if (fault == Fault::CrashAfterWrite) faults.crash_after(testing::FsOp::Write, n);
        if (fault == Fault::RenameFails) faults.fail_nth(testing::FsOp::Rename, 1, EIO);
        bool failed = false;
        {
          platform::ScopedFileSystem scoped(faults);
          try {
            manager.import_keyfile(dir_ / "newer");
          } catch (const SystemError&) {
            failed = true;
          } catch (const testing::SimulatedCrash&) {
            failed = true;
          }
        }
        EXPECT_TRUE(failed);
        repository.leave(nullptr);
      }
      EXPECT_EQ(read_file(file), original);
      // Whatever a crash left behind, the key still opens.
      expect_opens();
      for (const auto& e : fs::directory_iterator(keys_dir()))
        if (e.path() != file) fs::remove(e.path());
    }
  }
}

// The HTML page shows the key as a QR code that a scanner reads back as the
// exact key-file text.
TEST_F(KeyExportImport, HtmlPageQrCodeScansAsTheKeyText) {
  if (sh("command -v chromium && command -v zbarimg").first != 0) GTEST_SKIP() << "chromium or zbarimg missing";
  for (const std::string mode : {"repokey-blake2", "keyfile"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(repo());
    fs::remove_all(keys_dir());
    init(mode);
    ok({"key", "export", repo(), dir_ / "key.txt"});
    ok({"key", "export", "--qr-html", repo(), dir_ / "key.html"});
    const std::string text = read_file(dir_ / "key.txt");
    const std::string page = read_file(dir_ / "key.html");
    EXPECT_NE(page.find(text + "</textarea>"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);

    const std::string shot = dir_ / "shot.png";
    fs::remove(shot);
    const auto [rc, out] =
        sh("cd " + shell_quote(dir_.path()) + " && HOME=" + shell_quote(dir_.path()) +
           " timeout 120 chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --no-first-run "
           "--user-data-dir=" + shell_quote(dir_ / "chromium") + " --window-size=1000,1400 --screenshot=" +
           shell_quote(shot) + " " + shell_quote("file://" + (dir_ / "key.html")) + " 2>&1");
    ASSERT_TRUE(fs::exists(shot)) << rc << out;
    int status = 0;
    std::string decoded = sh_output("zbarimg --raw -q " + shell_quote(shot), &status);
    ASSERT_EQ(status, 0) << "no QR code found in the screenshot";
    // zbarimg ends every symbol it prints with a newline of its own.
    ASSERT_FALSE(decoded.empty());
    ASSERT_EQ(decoded.back(), '\n');
    decoded.pop_back();
    EXPECT_EQ(decoded, text);
  }
}

// ---------------------------------------------------------------------------
// The paper key, typed in on a terminal
// ---------------------------------------------------------------------------

// Blobs of these lengths round-trip through the paper export and an
// interactive import: the paper form has no minimum and cuts lines at 18
// bytes.
TEST_F(KeyExportImport, PaperKeyRoundTripsBlobsOfAnyLength) {
  init("repokey");
  for (std::size_t length : {1u, 17u, 18u, 19u, 37u}) {
    SCOPED_TRACE(length);
    const std::string text = key_text_of(seeded_bytes(length, static_cast<unsigned>(length)));
    set_repokey(text);
    RunResult exported = ok({"key", "export", "--paper", repo()});
    const PaperKey key = parse_paper_key(exported.out);
    ASSERT_EQ(key.lines.size(), (length + 17) / 18);
    set_repokey("AAAA");
    auto p = paper_import();
    ASSERT_TRUE(p->expect("Note: No line editing available due to missing readline support")) << p->output();
    ASSERT_TRUE(type_paper_key(*p, key)) << p->output();
    EXPECT_EQ(p->wait(), 0) << p->output();
    EXPECT_EQ(repokey(), text);
  }
}

TEST_F(KeyExportImport, PaperKeyRoundTripsTheKeysOfEveryKind) {
  for (const std::string mode :
       {"keyfile", "repokey", "authenticated", "keyfile-blake2", "repokey-blake2", "authenticated-blake2"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(repo());
    fs::remove_all(keys_dir());
    init(mode);
    const bool keyfile = mode.rfind("keyfile", 0) == 0;
    const std::string file = keyfile ? key_file() : std::string();
    const std::string original = keyfile ? read_file(file) : repokey();
    const PaperKey key = parse_paper_key(ok({"key", "export", "--paper", repo()}).out);
    ASSERT_FALSE(key.lines.empty());
    if (keyfile) {
      fs::remove(file);
    } else {
      set_repokey("AAAA");
    }
    auto p = paper_import();
    ASSERT_TRUE(type_paper_key(*p, key)) << p->output();
    EXPECT_EQ(p->wait(), 0) << p->output();
    if (keyfile) {
      EXPECT_EQ(read_file(key_file()), original);
    } else {
      EXPECT_EQ(repokey(), original);
    }
    expect_opens();
  }
}

// One hex digit changed, in the id line or in any data line, is caught by
// that line's checksum and the same line is asked again; blanks anywhere
// and upper-case data are accepted; malformed lines get their message.
TEST_F(KeyExportImport, PaperKeyLineChecksAndRetries) {
  init("repokey");
  const std::string text = key_text_of(seeded_bytes(60, 7));
  set_repokey(text);
  const PaperKey key = parse_paper_key(ok({"key", "export", "--paper", repo()}).out);
  ASSERT_EQ(key.lines.size(), 4u);
  set_repokey("AAAA");

  // A digit of `line` (not of its checksum) changed so that the checksum no
  // longer matches.
  auto corrupt = [](const std::string& line, unsigned number) {
    const std::size_t dash = line.find('-');
    for (std::size_t i = 0; i < dash; ++i) {
      if (line[i] == ' ') continue;
      std::string bad = line;
      bad[i] = line[i] == '0' ? '1' : '0';
      std::string left;
      for (char c : bad.substr(0, dash))
        if (c != ' ') left += c;
      if (number == 0) {
        if (bin_to_hex(sha256(left)).substr(0, 2) != line.substr(dash + 2)) return bad;
      } else if (paperkey_line_checksum(number, hex_to_bin(left)) != line.substr(dash + 2)) {
        return bad;
      }
    }
    return std::string();
  };

  auto p = paper_import();
  ASSERT_TRUE(p->expect("id: "));
  p->send_line("no dash here");
  ASSERT_TRUE(p->expect("each line must contain exactly one '-', try again")) << p->output();
  ASSERT_TRUE(p->expect("id: "));
  p->send_line("1 / 2 - 3 - 4");
  ASSERT_TRUE(p->expect("each line must contain exactly one '-', try again")) << p->output();
  ASSERT_TRUE(p->expect("id: "));
  p->send_line("1 / 2 - 3");
  ASSERT_TRUE(p->expect("the id line must contain exactly two '/', try again")) << p->output();
  ASSERT_TRUE(p->expect("id: "));
  const std::string bad_id = corrupt(key.id, 0);
  ASSERT_FALSE(bad_id.empty());
  p->send_line(bad_id);
  ASSERT_TRUE(p->expect("line checksum did not match, try same line again")) << p->output();
  ASSERT_TRUE(p->expect("id: "));
  // A length that is no number, with a right checksum.
  const std::string rest = key.id.substr(key.id.find('/'), key.id.find('-') - key.id.find('/'));
  std::string left = "x" + rest;
  std::string compact;
  for (char c : left)
    if (c != ' ') compact += c;
  p->send_line(left + "- " + bin_to_hex(sha256(compact)).substr(0, 2));
  ASSERT_TRUE(p->expect("internal error while parsing length")) << p->output();
  ASSERT_TRUE(p->expect("id: "));
  // An empty answer asks whether to abort; "n" goes on.
  p->send_line("");
  ASSERT_TRUE(p->expect("Abort import? [yN]:")) << p->output();
  p->send_line("n");
  ASSERT_TRUE(p->expect("id: "));
  // The id line's hex digits in upper case (its checksum as printed).
  std::string upper_id = key.id;
  for (std::size_t i = 0; i < upper_id.find('-'); ++i)
    upper_id[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_id[i])));
  p->send_line(upper_id);

  for (unsigned n = 1; n <= key.lines.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string& line = key.lines[n - 1];
    const std::string prompt = " " + std::to_string(n) + ": ";
    ASSERT_TRUE(p->expect(prompt)) << p->output();
    const std::string bad = corrupt(line, n);
    ASSERT_FALSE(bad.empty());
    p->send_line(bad);
    ASSERT_TRUE(p->expect("line checksum did not match, try line " + std::to_string(n) + " again")) << p->output();
    ASSERT_TRUE(p->expect(prompt));
    if (n == 1) {
      p->send_line("zz" + line.substr(2));
      ASSERT_TRUE(p->expect("only characters 0-9 and a-f and '-' are valid, try again [")) << p->output();
      ASSERT_TRUE(p->expect(prompt));
      p->send_line(line.substr(0, line.find('-')));
      ASSERT_TRUE(p->expect("each line must contain exactly one '-', try again")) << p->output();
      ASSERT_TRUE(p->expect(prompt));
      p->send_line("");
      ASSERT_TRUE(p->expect("Abort import? [yN]:")) << p->output();
      p->send_line("");
      ASSERT_TRUE(p->expect(prompt));
    }
    // Blanks moved around, the data in upper case.
    std::string retyped;
    const std::size_t dash = line.find('-');
    for (std::size_t i = 0; i < dash; ++i) {
      if (line[i] == ' ') continue;
      retyped += static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
      if (i % 4 == 3) retyped += "  ";
    }
    p->send_line(" " + retyped + "-" + line.substr(dash + 1) + " ");
  }
  EXPECT_EQ(p->wait(), 0) << p->output();
  EXPECT_EQ(repokey(), text);
}

// An id line whose overall checksum is not that of the lines typed: the
// whole key is asked again from the id line.
TEST_F(KeyExportImport, PaperKeyOverallChecksumStartsAgain) {
  init("repokey");
  const std::string text = key_text_of(seeded_bytes(30, 9));
  set_repokey(text);
  const PaperKey key = parse_paper_key(ok({"key", "export", "--paper", repo()}).out);
  ASSERT_EQ(key.lines.size(), 2u);
  set_repokey("AAAA");
  // The same id line with another overall checksum (and its own checksum
  // made right).
  std::string compact;
  for (char c : key.id.substr(0, key.id.find('-')))
    if (c != ' ') compact += c;
  compact.replace(compact.size() - 12, 12, "000000000000");
  PaperKey wrong = key;
  wrong.id = compact + "-" + bin_to_hex(sha256(compact)).substr(0, 2);

  auto p = paper_import();
  ASSERT_TRUE(type_paper_key(*p, wrong)) << p->output();
  ASSERT_TRUE(p->expect("The overall checksum did not match, retry or enter a blank line to abort.")) << p->output();
  ASSERT_TRUE(type_paper_key(*p, key)) << p->output();
  EXPECT_EQ(p->wait(), 0) << p->output();
  EXPECT_EQ(repokey(), text);
}

// Aborting (by answer or by end of input) and a paper key of another
// repository leave the key as it was.
TEST_F(KeyExportImport, PaperKeyAbortAndWrongRepositoryChangeNothing) {
  init("repokey");
  init("repokey", "other");
  const PaperKey other = parse_paper_key(ok({"key", "export", "--paper", repo("other")}).out);
  const PaperKey mine = parse_paper_key(ok({"key", "export", "--paper", repo()}).out);
  const std::string before = config();

  {
    auto p = paper_import();
    ASSERT_TRUE(p->expect("id: "));
    p->send_line(other.id);
    EXPECT_EQ(p->wait(), 45) << p->output();
    EXPECT_NE(p->output().find("This key backup seems to be for a different backup repository, aborting."),
              std::string::npos)
        << p->output();
  }
  {
    // End of input in the middle of the data lines.
    auto p = paper_import();
    ASSERT_TRUE(p->expect("id: "));
    p->send_line(mine.id);
    ASSERT_TRUE(p->expect(" 1: "));
    p->send_line(mine.lines[0]);
    ASSERT_TRUE(p->expect(" 2: "));
    p->send_eof();
    ASSERT_TRUE(p->expect(" - aborted")) << p->output();
    EXPECT_EQ(p->wait(), 0) << p->output();
  }
  {
    // End of input at the first question.
    auto p = paper_import();
    ASSERT_TRUE(p->expect("id: "));
    p->send_eof();
    ASSERT_TRUE(p->expect(" - aborted")) << p->output();
    EXPECT_EQ(p->wait(), 0) << p->output();
  }
  {
    // An empty line, then yes.
    auto p = paper_import();
    ASSERT_TRUE(p->expect("id: "));
    p->send_line(mine.id);
    ASSERT_TRUE(p->expect(" 1: "));
    p->send_line("");
    ASSERT_TRUE(p->expect("Abort import? [yN]:"));
    p->send_line("y");
    ASSERT_TRUE(p->expect(" - aborted")) << p->output();
    EXPECT_EQ(p->wait(), 0) << p->output();
  }
  EXPECT_EQ(config(), before);
}

}  // namespace
}  // namespace vorn::test
