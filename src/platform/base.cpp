/*
 * Hands out the thread's errno and the layer's compiled-in interface version.
 */
#include "platform/base.h"

#include <cerrno>

namespace vorn::platform {

int get_errno() { return errno; }

std::string_view os_api_version() { return API_VERSION; }

}  // namespace vorn::platform
