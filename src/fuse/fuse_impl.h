// Choosing the FUSE interface the program binds to.
//
// VORN_FUSE_IMPL is a comma-separated list of interface names tried in
// order; the first one available in this build is used. Names: "libfuse3"
// (the libfuse 3 low-level interface), "libfuse2" (the libfuse 2 one) and
// "none" (no interface). Default: "libfuse3,libfuse2". This build binds to
// libfuse 3 only.
#pragma once

#include <optional>
#include <string>

namespace vorn {

// The value of VORN_FUSE_IMPL, or the default when unset or empty.
std::string fuse_impl_setting();

// The interface to use, or nothing when none of the listed ones is
// available. RTError "unknown fuse implementation in VORN_FUSE_IMPL: '%s'"
// (the whole setting) when the list holds a name not listed above.
std::optional<std::string> fuse_impl();

// The FUSE part of the system information text: "libfuse3 VERSION
// [libfuse3]", "None" without an interface, or the error text for an
// unknown name (the diagnostic report itself must never fail).
std::string fuse_sysinfo();

}  // namespace vorn
