// Reading the item stream of a loaded Archive.
//
// The archive must have been constructed for reading (create = false) and
// must outlive the returned streams, as must the filter's captures and the
// hard-link map.
#pragma once

#include <memory>

#include "archive/archive.h"
#include "archive/download_pipeline.h"

namespace vorn {

// The archive's items in stored order. Items of part files (`part` set) are
// skipped unless the archive's consider_part_files option is set, before
// `filter` sees them; then `filter` decides. `partial_extract`, `preload`
// and `hardlink_masters` are those of DownloadPipeline::unpack_many
// (preloading with a filter and partial extraction requires a hard-link
// map: std::invalid_argument otherwise). std::logic_error for an archive
// without metadata (one being created and not saved yet).
std::unique_ptr<ItemStream> iter_items(Archive& archive, ItemFilter filter = {}, bool partial_extract = false,
                                       bool preload = false, const HardlinkMasters* hardlink_masters = nullptr);

// The read-ahead pipeline over the archive's repository and key.
DownloadPipeline pipeline_of(const Archive& archive);

// A sequential reader over the content of `item` (see open_item of
// download_pipeline.h); the archive must outlive it.
std::unique_ptr<ChunkIteratorFileWrapper> open_item(Archive& archive, const Item& item,
                                                    ChunkIteratorFileWrapper::OnPiece on_piece = {});

}  // namespace vorn
