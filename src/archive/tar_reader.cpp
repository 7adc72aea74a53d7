#include "archive/tar_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/stat.h>

#include <string>

#include "helpers/errors.h"
#include "helpers/process.h"

namespace vorn {

namespace {

// libarchive converts header texts through the calling thread's locale.
// Under UTF-8 the conversions of PAX texts (UTF-8 by definition) are the
// identity and raw header bytes pass unchanged, whatever locale the user
// runs with; so the reader's calls run under C.UTF-8 when the system has
// it.
class Utf8Locale {
 public:
  Utf8Locale() {
    static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (loc != static_cast<locale_t>(nullptr)) previous_ = ::uselocale(loc);
  }
  ~Utf8Locale() {
    if (previous_ != static_cast<locale_t>(nullptr)) ::uselocale(previous_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

std::string text_or_empty(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

class TarReader::Data final : public InputStream {
 public:
  explicit Data(TarReader& reader) : reader_(reader) {}
  std::size_t read(char* buf, std::size_t n) override {
    // A second Ctrl-C must stop a long member at once.
    check_signals();
    Utf8Locale locale;
    const la_ssize_t got = archive_read_data(reader_.a_, buf, n);
    if (got < 0) reader_.fail();
    return static_cast<std::size_t>(got);
  }

 private:
  TarReader& reader_;
};

TarReader::TarReader(int fd, bool ignore_zeros) : data_(std::make_unique<Data>(*this)) {
  Utf8Locale locale;
  a_ = archive_read_new();
  if (!a_) throw Error("tar stream: out of memory");
  // Only tar, and no decompression: compressed streams go through a filter
  // program chosen by the user.
  // An empty input is an empty stream (no members), as tar takes it.
  if (archive_read_support_format_tar(a_) != ARCHIVE_OK || archive_read_support_format_empty(a_) != ARCHIVE_OK || archive_read_support_filter_none(a_) != ARCHIVE_OK ||
      (ignore_zeros && archive_read_set_format_option(a_, "tar", "read_concatenated_archives", "1") != ARCHIVE_OK)) {
    const std::string text = text_or_empty(archive_error_string(a_));
    archive_read_free(a_);
    throw Error("tar stream: " + text);
  }
  if (archive_read_open_fd(a_, fd, 65536) != ARCHIVE_OK) {
    const std::string text = text_or_empty(archive_error_string(a_));
    archive_read_free(a_);
    throw Error("tar stream: " + (text.empty() ? std::string("cannot be read") : text));
  }
}

TarReader::~TarReader() {
  if (a_) archive_read_free(a_);
}

void TarReader::fail() const {
  const char* text = archive_error_string(a_);
  throw Error(std::string("tar stream: ") + (text && *text ? text : "cannot be read"));
}

bool TarReader::next(TarMember& m) {
  check_signals();
  Utf8Locale locale;
  struct archive_entry* e = nullptr;
  const int rc = archive_read_next_header(a_, &e);
  if (rc == ARCHIVE_EOF) return false;
  // Warnings (a text that did not convert, say) still give a usable header;
  // anything worse ends the stream.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) fail();
  m = TarMember{};
  if (rc == ARCHIVE_WARN) {
    const std::string text = text_or_empty(archive_error_string(a_));
    // A PAX text that is not UTF-8 (names written by GNU tar in a non-UTF-8
    // locale) is kept as its raw bytes, which is what a path is here:
    // nothing was lost, so nothing to warn about.
    if (text.find("can't be converted") == std::string::npos) m.warning = text.empty() ? "damaged header" : text;
  }
  m.name = text_or_empty(archive_entry_pathname(e));
  const char* hardlink = archive_entry_hardlink(e);
  const char* symlink = archive_entry_symlink(e);
  m.type_bits = static_cast<mode_t>(archive_entry_filetype(e));
  if (hardlink) {
    m.type = TarMember::Type::HardLink;
    m.linkname = hardlink;
  } else {
    switch (m.type_bits) {
      case AE_IFREG: m.type = TarMember::Type::Regular; break;
      case AE_IFDIR: m.type = TarMember::Type::Directory; break;
      case AE_IFLNK:
        m.type = TarMember::Type::Symlink;
        m.linkname = text_or_empty(symlink);
        break;
      case AE_IFBLK: m.type = TarMember::Type::BlockDevice; break;
      case AE_IFCHR: m.type = TarMember::Type::CharDevice; break;
      case AE_IFIFO: m.type = TarMember::Type::Fifo; break;
      default: m.type = TarMember::Type::Other; break;
    }
  }
  m.mode = static_cast<mode_t>(archive_entry_perm(e) & 07777);
  m.uid = archive_entry_uid(e);
  m.gid = archive_entry_gid(e);
  m.uname = text_or_empty(archive_entry_uname(e));
  m.gname = text_or_empty(archive_entry_gname(e));
  m.mtime = archive_entry_mtime(e);
  m.mtime_nsec = archive_entry_mtime_is_set(e) ? archive_entry_mtime_nsec(e) : 0;
  m.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
  m.devmajor = static_cast<unsigned>(archive_entry_rdevmajor(e));
  m.devminor = static_cast<unsigned>(archive_entry_rdevminor(e));
  return true;
}

InputStream& TarReader::data() { return *data_; }

}  // namespace vorn
