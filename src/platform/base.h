// Platform identification and the interface version of the platform layer.
#pragma once

#include <string_view>

namespace vorn::platform {

// Interface version of this layer; the start-up check compares it with
// vorn::API_VERSION, the version the rest of the program was written for.
inline constexpr std::string_view API_VERSION = "1.4_01";

// The version reported by the part of this layer built for the running
// operating system; it must agree with API_VERSION.
std::string_view os_api_version();

// The operating system the program was built for (and so runs on).
inline constexpr bool is_win32 =
#if defined(_WIN32)
    true;
#else
    false;
#endif
inline constexpr bool is_linux =
#if defined(__linux__)
    true;
#else
    false;
#endif
inline constexpr bool is_freebsd =
#if defined(__FreeBSD__)
    true;
#else
    false;
#endif
inline constexpr bool is_darwin =
#if defined(__APPLE__)
    true;
#else
    false;
#endif

// The error number of the last failed system call of this thread.
int get_errno();

}  // namespace vorn::platform
