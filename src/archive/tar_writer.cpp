#include "archive/tar_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "helpers/errors.h"

namespace vorn {

namespace {

constexpr int RECORD_SIZE = 10240;

}  // namespace

TarWriter::TarWriter(int fd) {
  a_ = archive_write_new();
  entry_ = archive_entry_new();
  if (!a_ || !entry_) {
    if (a_) archive_write_free(a_);
    if (entry_) archive_entry_free(entry_);
    throw Error("tar stream: out of memory");
  }
  if (archive_write_set_format_gnutar(a_) != ARCHIVE_OK || archive_write_add_filter_none(a_) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a_, RECORD_SIZE) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a_, RECORD_SIZE) != ARCHIVE_OK ||
      archive_write_open_fd(a_, fd) != ARCHIVE_OK) {
    const char* text = archive_error_string(a_);
    const std::string message = std::string("tar stream: ") + (text ? text : "cannot be written");
    archive_write_free(a_);
    archive_entry_free(entry_);
    a_ = nullptr;
    entry_ = nullptr;
    throw Error(message);
  }
}

TarWriter::~TarWriter() {
  if (a_) {
    // A failed export: drop what is buffered instead of finishing the
    // stream, which would make a truncated stream look complete.
    if (!closed_) archive_write_fail(a_);
    archive_write_free(a_);
  }
  if (entry_) archive_entry_free(entry_);
}

void TarWriter::fail() const {
  const char* text = archive_error_string(a_);
  throw Error(std::string("tar stream: ") + (text && *text ? text : "cannot be written"));
}

void TarWriter::begin(const TarMember& m) {
  archive_entry_clear(entry_);
  archive_entry_copy_pathname(entry_, m.name.c_str());
  switch (m.type) {
    case TarMember::Type::Regular: archive_entry_set_filetype(entry_, AE_IFREG); break;
    case TarMember::Type::HardLink:
      archive_entry_set_filetype(entry_, AE_IFREG);
      archive_entry_copy_hardlink(entry_, m.linkname.c_str());
      break;
    case TarMember::Type::Directory: archive_entry_set_filetype(entry_, AE_IFDIR); break;
    case TarMember::Type::Symlink:
      archive_entry_set_filetype(entry_, AE_IFLNK);
      archive_entry_copy_symlink(entry_, m.linkname.c_str());
      break;
    case TarMember::Type::BlockDevice: archive_entry_set_filetype(entry_, AE_IFBLK); break;
    case TarMember::Type::CharDevice: archive_entry_set_filetype(entry_, AE_IFCHR); break;
    case TarMember::Type::Fifo: archive_entry_set_filetype(entry_, AE_IFIFO); break;
    case TarMember::Type::Other: throw Error("tar stream: member of unsupported type");
  }
  archive_entry_set_perm(entry_, m.mode & 07777);
  archive_entry_set_uid(entry_, m.uid);
  archive_entry_set_gid(entry_, m.gid);
  if (!m.uname.empty()) archive_entry_copy_uname(entry_, m.uname.c_str());
  if (!m.gname.empty()) archive_entry_copy_gname(entry_, m.gname.c_str());
  archive_entry_set_mtime(entry_, m.mtime, 0);
  if (m.type == TarMember::Type::BlockDevice || m.type == TarMember::Type::CharDevice) {
    archive_entry_set_rdevmajor(entry_, m.devmajor);
    archive_entry_set_rdevminor(entry_, m.devminor);
  }
  archive_entry_set_size(entry_, m.type == TarMember::Type::Regular ? m.size : 0);
  const int rc = archive_write_header(a_, entry_);
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) fail();
}

void TarWriter::write_data(std::string_view data) {
  while (!data.empty()) {
    const la_ssize_t n = archive_write_data(a_, data.data(), data.size());
    if (n < 0) fail();
    // The member is full: the rest does not belong to it.
    if (n == 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TarWriter::end() {
  if (archive_write_finish_entry(a_) != ARCHIVE_OK) fail();
}

void TarWriter::close() {
  closed_ = true;
  if (archive_write_close(a_) != ARCHIVE_OK) fail();
}

}  // namespace vorn
