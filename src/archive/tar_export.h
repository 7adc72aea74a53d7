// Writing the selected items of an archive as a GNU tar stream
// (export-tar). Nothing but the stream is written.
//
// Items map to members by type: regular files (content = the item's
// chunks), directories, symbolic links (link name = `source`), block and
// character devices (major and minor from `rdev`) and FIFOs; the member's
// name is the item path after stripping, its mtime the item's in whole
// seconds, its mode the permission bits with set-id and sticky bits, its
// owner the stored numbers and names. Extended attributes, ACLs, flags and
// other times are not exported. Items of other types are skipped with the
// warning "%s: unsupported file type %o for tar export".
//
// Hard-link slaves: without a hard-link map (the whole archive is
// exported) a slave is a hard-link member naming its master's stripped
// path. With a map (a partial selection, filled by the item filter with
// the masters that were not selected): a master that was selected is named
// the same way; the first slave of an unselected master becomes a regular
// member with the master's content, and later slaves link to that slave.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "archive/download_pipeline.h"

namespace vorn {

class Archive;
class ProgressIndicatorPercent;

struct TarExportOptions {
  int strip_components = 0;
  // The selection is partial: `hardlink_masters` (required then) is the map
  // the filter fills.
  bool partial = false;
  HardlinkMasters* hardlink_masters = nullptr;
  // Receives each exported item's stored path (--list).
  std::function<void(const std::string& path)> on_list;
  // Receives the warning texts for skipped items.
  std::function<void(const std::string& text)> warn;
  // Advanced by every block of content written, with the item's path.
  ProgressIndicatorPercent* pi = nullptr;
  // The file the stream is written to, named in its write errors (see
  // TarWriter); empty for a pipe.
  std::string output_name;
};

// Writes the items `filter` keeps to `fd` as a tar stream and closes the
// stream (end-of-archive blocks, last record filled). Throws what reading
// the archive throws and Error "tar stream: ..." for write failures; the
// stream is then left unfinished.
void export_tar(Archive& archive, const ItemFilter& filter, int fd, const TarExportOptions& options);

// export_tar into the file `tarfile`, created or truncated (mode 0666 less
// the umask) through the file-system seam, or to standard output for "-"
// (left open); through the filter program `filter_cmd` when given (it is
// started with the file as its standard output and fed the stream; see
// FilterProcess). The file is closed through the seam and a failure to
// close it is reported.
//
// Failures pass on as they are: the SystemError of a failed write (ENOSPC,
// EIO, ...) with the file name, Error "filter ...: process creation failed"
// and "filter %s failed, rc=%d", and what export_tar throws. A regular
// file that was opened for the export is then removed, so that no
// truncated stream is left under the name of a complete one (a file that
// is not regular, a FIFO or a device, is left alone).
void export_tar_to_file(Archive& archive, const ItemFilter& filter, const std::string& tarfile,
                        const std::optional<std::string>& filter_cmd, const TarExportOptions& options);

}  // namespace vorn
