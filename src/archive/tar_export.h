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
};

// Writes the items `filter` keeps to `fd` as a tar stream and closes the
// stream (end-of-archive blocks, last record filled). Throws what reading
// the archive throws and Error "tar stream: ..." for write failures; the
// stream is then left unfinished.
void export_tar(Archive& archive, const ItemFilter& filter, int fd, const TarExportOptions& options);

}  // namespace vorn
