/*
 * Streams the selected items of an archive as tar members, to a descriptor or to a named file,
 * optionally through a filter program. For each item a header is built from its metadata, hard
 * links are resolved against the optional master map, and content is fetched and written block by
 * block. The writer needs begin, data and end in that order for each member, and close after the
 * last one. The file variant wraps the stream function and, on failure, removes a regular file it
 * had opened.
 */
#include "archive/tar_export.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_reader.h"
#include "archive/extract.h"
#include "archive/tar_writer.h"
#include "helpers/process.h"
#include "helpers/progress.h"
#include "helpers/text.h"
#include "logger.h"
#include "platform/fsio.h"

namespace vorn {

namespace {

// Floor division, so that times before 1970 keep their second.
std::int64_t seconds_of(std::int64_t ns) {
  std::int64_t s = ns / 1000000000LL;
  // Division truncates toward zero, so -1500000000 ns gives -1 with a negative remainder and is
  // lowered to -2, while -2000000000 has remainder 0 and stays -2.
  if (ns % 1000000000LL < 0) --s;
  return s;
}

// Fills everything but the size, which the caller sets once it knows what content the member
// carries. Owner, time, link and device fields the item lacks become 0 or an empty string.
TarMember member_header(const Item& item) {
  TarMember m;
  const auto mode = static_cast<mode_t>(item.get_mode(0));
  m.name = item.path();
  m.mode = mode & 07777;
  m.uid = item.contains("uid") ? item.uid() : 0;
  m.gid = item.contains("gid") ? item.gid() : 0;
  m.uname = item.contains("user") ? item.user().value_or("") : "";
  m.gname = item.contains("group") ? item.group().value_or("") : "";
  m.mtime = item.contains("mtime") ? seconds_of(item.mtime()) : 0;
  if (S_ISREG(mode)) m.type = TarMember::Type::Regular;
  else if (S_ISDIR(mode)) m.type = TarMember::Type::Directory;
  else if (S_ISLNK(mode)) m.type = TarMember::Type::Symlink;
  else if (S_ISBLK(mode)) m.type = TarMember::Type::BlockDevice;
  else if (S_ISCHR(mode)) m.type = TarMember::Type::CharDevice;
  else if (S_ISFIFO(mode)) m.type = TarMember::Type::Fifo;
  else m.type = TarMember::Type::Other;
  if (m.type == TarMember::Type::Symlink) m.linkname = item.contains("source") ? item.source() : "";
  if (m.type == TarMember::Type::BlockDevice || m.type == TarMember::Type::CharDevice) {
    const auto rdev = static_cast<dev_t>(item.contains("rdev") ? item.rdev() : 0);
    m.devmajor = major(rdev);
    m.devminor = minor(rdev);
  }
  return m;
}

std::uint64_t chunks_size(const ChunkList& chunks) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) total += chunks[i].size;
  return total;
}

}  // namespace

void export_tar(Archive& archive, const ItemFilter& filter, int fd, const TarExportOptions& o) {
  // Without a partial selection the map is ignored, even if one is set, and each slave links to
  // its stripped source path.
  HardlinkMasters* masters = o.partial ? o.hardlink_masters : nullptr;
  DownloadPipeline pipeline = pipeline_of(archive);
  TarWriter writer(fd, o.output_name);

  auto stream = iter_items(archive, filter, o.partial, /*preload=*/true, masters);
  while (std::optional<Item> item = stream->next()) {
    check_signals();
    const std::string orig_path = item->path();
    // The stripped path must be set before the header is built, since member_header takes the name
    // from the item; orig_path keeps the unstripped one for lists, warnings and progress.
    if (o.strip_components > 0) item->set_path(strip_path_components(orig_path, o.strip_components));
    TarMember m = member_header(*item);
    if (m.type == TarMember::Type::Other) {
      char bits[32];
      std::snprintf(bits, sizeof bits, "%o", static_cast<unsigned>(item->get_mode(0)) & S_IFMT);
      if (o.warn) o.warn(remove_surrogates(orig_path) + ": unsupported file type " + bits + " for tar export");
      continue;
    }

    // The content to write, if any: the item's own chunks, or for the first
    // slave of an unselected master that master's (announced for it).
    const ChunkList* content = nullptr;
    bool own_content = false;
    if (item->contains("source") && m.type != TarMember::Type::Symlink && m.type != TarMember::Type::Directory) {
      const std::string source = item->source();
      const std::string master_stripped =
          o.strip_components > 0 ? strip_path_components(source, o.strip_components) : source;
      std::optional<std::string> link = master_stripped;
      HardlinkMaster* entry = nullptr;
      if (masters) {
        const auto it = masters->find(source);
        if (it != masters->end()) {
          entry = &it->second;
          // An entry without a path means that no member can be linked to yet. Only this
          // assignment can empty link, so entry is never null in the else branch.
          link = entry->path;
        }
      }
      if (link) {
        m.type = TarMember::Type::HardLink;
        m.linkname = *link;
      } else {
        // The master was not selected: this slave carries the content, and
        // later slaves name it.
        if (entry->chunks && m.type == TarMember::Type::Regular) content = &*entry->chunks;
        // This is the stripped path, the name the member has in the stream. Slaves without
        // content, such as devices, register here too, so later ones link to them.
        entry->path = item->path();
      }
    } else if (m.type == TarMember::Type::Regular && item->contains("chunks")) {
      content = &item->chunks();
      own_content = true;
    }
    if (m.type == TarMember::Type::Regular) {
      std::uint64_t size = 0;
      // The header precedes the data, so the size has to be settled first. The recorded size
      // counts only for the item's own chunks; content taken from a master is summed, so chunks of
      // 4096 and 100 bytes give 4196. A regular member without content gets 0.
      if (own_content && item->contains("size")) size = static_cast<std::uint64_t>(item->size());
      else if (content) size = chunks_size(*content);
      m.size = static_cast<std::int64_t>(size);
    }

    if (o.on_list) o.on_list(remove_surrogates(orig_path));
    writer.begin(m);
    if (content) {
      const std::string shown = remove_surrogates(orig_path);
      auto data = pipeline.fetch_many(*content, /*is_preloaded=*/true);
      while (std::optional<std::string> block = data->next()) {
        if (o.pi) o.pi->show(std::nullopt, static_cast<std::int64_t>(block->size()), std::vector<std::string>{shown});
        writer.write_data(*block);
      }
    }
    writer.end();
  }
  writer.close();
}

void export_tar_to_file(Archive& archive, const ItemFilter& filter, const std::string& tarfile,
                        const std::optional<std::string>& filter_cmd, const TarExportOptions& options) {
  platform::FileSystem& fs = platform::current_fs();
  TarExportOptions o = options;
  // Write errors name the file written to; a filter reports its own.
  const bool filtered = filter_cmd && !filter_cmd->empty();
  if (tarfile == "-") {
    o.output_name = filtered ? "" : "<stdout>";
    FilterProcess filter_process(filter_cmd, STDOUT_FILENO, /*close_stream=*/false, /*inbound=*/false);
    export_tar(archive, filter, filter_process.fd(), o);
    filter_process.close();
    return;
  }
  o.output_name = filtered ? "" : tarfile;
  // Opened outside the try, so a failed open removes nothing.
  platform::UniqueFd out(fs.open(tarfile, O_WRONLY | O_CREAT | O_TRUNC, 0666), fs);
  bool regular = false;
  try {
    // If fstat throws, regular stays false and the file is left in place.
    regular = S_ISREG(fs.fstat(out.get()).st_mode);
    FilterProcess filter_process(filter_cmd, out.get(), /*close_stream=*/false, /*inbound=*/false);
    export_tar(archive, filter, filter_process.fd(), o);
    // The filter writes into the file, so it is finished first; both closes sit inside the try so
    // that their failures also lead to the removal.
    filter_process.close();
    out.close();
  } catch (...) {
    if (regular) {
      if (out) {
        try {
          out.close();
        } catch (...) {
          // The export failed already; that failure is the one to report.
        }
      }
      try {
        fs.unlink(tarfile);
        static const LoggerHandle logger = create_logger("vorn.archive");
        logger.warning("%s: removed, the export did not complete", remove_surrogates(tarfile));
      } catch (const SystemError&) {
        // Left as it is; the failure below says the export did not complete.
      }
    }
    // The nested handlers have ended by now, so this rethrows the export's failure, not one from
    // close or unlink.
    throw;
  }
}

}  // namespace vorn
