#include "helpers/ordered_executor.h"

#include <malloc.h>

namespace vorn {

void tune_allocator_for_worker_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Requests up to the largest chunk (plus envelope) come from the heaps;
    // freed memory is returned to the kernel only beyond twice that.
    constexpr int LARGE = 32 << 20;
    mallopt(M_MMAP_THRESHOLD, LARGE);
    mallopt(M_TRIM_THRESHOLD, 2 * LARGE);
  });
}

}  // namespace vorn
