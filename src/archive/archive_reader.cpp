#include "archive/archive_reader.h"

#include <utility>

namespace vorn {

DownloadPipeline pipeline_of(const Archive& archive) {
  return DownloadPipeline(archive.repository(), archive.key(), archive.read_ahead());
}

std::unique_ptr<ItemStream> iter_items(Archive& archive, ItemFilter filter, bool partial_extract, bool preload,
                                       const HardlinkMasters* hardlink_masters) {
  const bool consider_part_files = archive.options().consider_part_files;
  // The read-ahead rules of a partial extraction depend on the caller's
  // filter, not on the part-file check added here.
  const bool partial = partial_extract && static_cast<bool>(filter);
  ItemFilter combined;
  if (consider_part_files) {
    combined = std::move(filter);
  } else if (filter) {
    combined = [f = std::move(filter)](const Item& item) { return !item.contains("part") && f(item); };
  } else {
    combined = [](const Item& item) { return !item.contains("part"); };
  }
  // The pipeline holds only references to the archive's repository and key;
  // the stream keeps its own reference to them.
  DownloadPipeline pipeline = pipeline_of(archive);
  return pipeline.unpack_many(archive.metadata().items(), std::move(combined), partial, preload,
                              hardlink_masters);
}

std::unique_ptr<ChunkIteratorFileWrapper> open_item(Archive& archive, const Item& item,
                                                    ChunkIteratorFileWrapper::OnPiece on_piece) {
  DownloadPipeline pipeline = pipeline_of(archive);
  return open_item(pipeline, item, std::move(on_piece));
}

}  // namespace vorn
