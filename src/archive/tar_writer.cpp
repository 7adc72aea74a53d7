#include "archive/tar_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <string>
#include <utility>

#include "helpers/errors.h"
#include "platform/fsio.h"

namespace vorn {

namespace {

constexpr int RECORD_SIZE = 10240;

}  // namespace

TarWriter::TarWriter(int fd, std::string path) : sink_(std::make_unique<Sink>(Sink{fd, std::move(path), nullptr})) {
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
      archive_write_open(a_, sink_.get(), nullptr, &TarWriter::write_block, nullptr) != ARCHIVE_OK) {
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
    // A failed export: what is buffered and the end of the stream go
    // nowhere, so that a truncated stream does not look complete.
    if (!closed_) {
      sink_->discard = true;
      archive_write_close(a_);
    }
    archive_write_free(a_);
  }
  if (entry_) archive_entry_free(entry_);
}

ssize_t TarWriter::write_block(struct archive*, void* client, const void* buf, size_t n) {
  auto* sink = static_cast<Sink*>(client);
  // The library never sees a failure: one that has gone fatal cannot be
  // freed without leaking. What follows a failure is dropped instead, and
  // the failure is thrown by the writer's call that caused it.
  if (sink->discard || sink->error) return static_cast<ssize_t>(n);
  try {
    platform::write_all(platform::current_fs(), sink->fd, std::string_view(static_cast<const char*>(buf), n),
                        sink->path);
  } catch (const SystemError& e) {
    // Into a named file: its own error. Into a pipe (a filter that went
    // away): a failure of the stream.
    sink->error = sink->path.empty() ? std::make_exception_ptr(Error("tar stream: " + e.os_message()))
                                     : std::current_exception();
  } catch (...) {
    sink->error = std::current_exception();
  }
  return static_cast<ssize_t>(n);
}

void TarWriter::check_sink() {
  if (sink_->error) std::rethrow_exception(std::exchange(sink_->error, nullptr));
}

void TarWriter::fail() {
  check_sink();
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
  check_sink();
}

void TarWriter::write_data(std::string_view data) {
  while (!data.empty()) {
    const la_ssize_t n = archive_write_data(a_, data.data(), data.size());
    if (n < 0) fail();
    check_sink();
    // The member is full: the rest does not belong to it.
    if (n == 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TarWriter::end() {
  if (archive_write_finish_entry(a_) != ARCHIVE_OK) fail();
  check_sink();
}

void TarWriter::close() {
  if (archive_write_close(a_) != ARCHIVE_OK) fail();
  closed_ = true;
  check_sink();
}

}  // namespace vorn
