// Reading and cutting a large file on a second thread.
//
// A backup of new data reads each file, cuts it into chunks, hashes,
// compresses, encrypts and stores every chunk, all in order. The first two
// steps depend only on the file, so for a large regular file they run on a
// helper thread a few chunks ahead, while the backup's own thread does the
// rest; the chunks come back in file order, one by one, exactly as the
// chunker made them.
//
// Contract: the sequence (and the chunker and file behind it) is used only
// by the helper thread until the source returned here is destroyed, which
// stops the helper and waits for it. Failures of the chunker (read errors)
// are caught on the helper and thrown by the call that would have returned
// the chunk at that point, inside backup_io("read") on the caller's thread,
// so that they map to the same backup errors as without read-ahead. Only
// for inputs whose reads end (regular files): a read that blocks for ever
// (a FIFO) would make the destruction wait for ever too.
//
// Memory: at most CHUNKS_AHEAD chunks (copies) are held ahead. The chunks
// handed out own their data (Chunk::keep), so the caller may hold on to
// them beyond the next chunk.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "archive/backup_io.h"
#include "chunker.h"

namespace vorn {

inline constexpr std::size_t CHUNKS_AHEAD = 4;
// Smaller files are read on the caller's thread: one or two chunks gain
// nothing from a second thread.
inline constexpr off_t READ_AHEAD_MIN_SIZE = 1 << 20;

// A function computing chunk ids that may run on any thread (the key's
// id_hash: const, no shared mutable state).
using ThreadSafeIdHash = std::function<std::string(std::string_view data)>;

// The chunks of `seq`, read and cut on a helper thread (see above). With
// `id_hash`, the helper also names the data chunks (Chunk::id), which takes
// the hashing off the caller's thread, except for chunks the caller is
// already waiting for (those it hashes itself, while the helper reads on);
// it must be the id function of the key that stores the chunks.
ChunkSource backup_io_iter_ahead(ChunkSequence seq, ThreadSafeIdHash id_hash = {});

}  // namespace vorn
