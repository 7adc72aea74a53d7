/*
 * Reads the calling thread's errno, so call it before another call overwrites it.
 */
#include "platform/base.h"

#include <cerrno>

namespace vorn::platform {

int get_errno() { return errno; }

}  // namespace vorn::platform
