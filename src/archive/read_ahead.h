// Announced objects, read ahead and opened on worker threads.
//
// A reader that knows which objects it will need next (extraction: the data
// chunks of the items the item stream hands out) announces them; ReadAhead
// reads a bounded number of them ahead from the repository and opens their
// envelopes (MAC, decryption, decompression, id check) on worker threads,
// so that this CPU work overlaps with the owner's writing. Large objects of
// a repository that offers detached reads (local ones) are read on the
// workers too; others are read on the owner's thread. take() hands the
// plaintexts back strictly in announcement order.
//
// Contract with the consumer (that of the repository's preload): every
// announced id is afterwards taken, in the order announced. A take() of an
// id that is not the next announced one is served by reading it directly,
// so a consumer that strays still gets the right data, only slower.
//
// Bounds: at most 8 objects per thread and about MAX_INFLIGHT_BYTES of
// stored data are read and not yet taken (at least one object always).
//
// Runs of one object (the zero chunks of a file with a large hole, a
// file of one repeated block) are opened once: each repetition that follows
// directly is a copy of the plaintext, kept for as long as the run lasts.
// The repository is still asked for it as announced.
//
// Errors: whatever reading or opening an object throws (the repository's
// object-not-found, IntegrityError, DecompressionError) is thrown by the
// take() of that object, not earlier.
//
// Threads: one owner thread uses the object (and the repository and key,
// which must outlive it); the workers touch only their own decryptors and
// the data handed to them.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/key.h"
#include "helpers/datastruct.h"
#include "helpers/ordered_executor.h"
#include "item.h"

namespace vorn {

class RepositoryInterface;

class ReadAhead {
 public:
  // Large objects are a few MiB each: the window must hold several per
  // thread, or a worker idles while the owner writes out the one it took.
  static constexpr std::size_t MAX_INFLIGHT_BYTES = 32u << 20;
  // Objects worth having in flight with `threads` workers: enough small
  // ones to keep every thread busy while the owner does its I/O (large ones
  // are bounded by bytes); without workers, reading ahead gains nothing.
  static constexpr std::size_t inflight_limit(std::size_t threads) { return threads == 0 ? 1 : 8 * (threads + 1); }

  // `threads` worker threads (started on the first announcement); with
  // none, objects are opened on the owner's thread one at a time.
  ReadAhead(RepositoryInterface& repository, KeyBase& key, std::size_t threads = default_worker_threads());
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Announces `ids` to the repository (preload) and queues them.
  void announce(const std::vector<std::string>& ids);
  // The same for the ids of a chunk list, without a copy of them all.
  void announce(const ChunkList& chunks);

  // The decrypted, decompressed data of `id`, the next announced object.
  std::string take(const std::string& id);

  // Announced and not yet taken.
  std::size_t outstanding() const { return announced_.size() + inflight_.size(); }

 private:
  void start();
  void top_up();

  RepositoryInterface& repository_;
  KeyBase& key_;
  std::size_t threads_;
  std::size_t max_inflight_;
  // Announced, not yet read.
  IdQueue announced_;
  // Read, not yet taken. Small objects are opened by the owner when taken:
  // handing them to a worker and back would cost more than opening them.
  static constexpr std::size_t HANDOFF_MIN_SIZE = 64u << 10;
  struct Inflight {
    std::string id;
    std::size_t size;
    std::optional<std::string> data;  // kept for the owner to open
    std::exception_ptr error;         // reading failed
    bool submitted = false;           // handed to the executor
    bool repeat = false;              // same id as the entry before it
  };
  std::deque<Inflight> inflight_;
  std::size_t inflight_bytes_ = 0;
  bool out_of_step_logged_ = false;
  // The id of the last entry queued, for spotting runs.
  std::string last_queued_id_;
  // The plaintext of the last object taken, while a repetition of it is
  // the next entry.
  std::optional<std::pair<std::string, std::string>> run_plain_;
  // One decryptor per thread (the owner's last); declared before the
  // executor so that they outlive its jobs.
  std::vector<std::unique_ptr<Decryptor>> decryptors_;
  std::unique_ptr<OrderedExecutor<std::string>> executor_;
};

}  // namespace vorn
