#include "helpers/ordered_executor.h"

#include <malloc.h>

#include "logger.h"
#include "platform/cpus.h"

namespace vorn {

std::size_t default_worker_threads(std::size_t cap) {
  static const std::size_t cpus = [] {
    const std::size_t n = platform::usable_cpus();
    if (logging_is_set_up())
      create_logger("vorn.helpers.ordered_executor").debug("%d usable CPUs: up to %d worker threads", n, n - 1);
    return n;
  }();
  return cpus <= 1 ? 0 : std::min(cpus - 1, cap);
}

void tune_allocator_for_worker_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Requests up to twice the largest chunk come from the heap; freed
    // memory is returned to the kernel only beyond eight times that. The
    // memory in use swings by a read-ahead window and more (tens of MiB)
    // from one object to the next; giving it back at each low would cost
    // page faults for every byte taken again at the next high (four times
    // the peak, measured on an extraction), and the peak is not raised by
    // keeping it. One heap for all threads: buffers change threads anyway,
    // and every further heap would keep that much memory of its own.
    constexpr int LARGE = 16 << 20;
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, LARGE);
    mallopt(M_TRIM_THRESHOLD, 8 * LARGE);
  });
}

}  // namespace vorn
