// The value type of the --files-cache option: which status fields decide
// whether a file is unchanged (see cache/files_cache.h for the letters).
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// The default of --files-cache ("ctime,size,inode").
inline constexpr std::string_view FILES_CACHE_MODE_DEFAULT = "ctime,size,inode";

// Reads a comma-separated list of "ctime", "mtime", "size", "inode",
// "rechunk", "disabled" (surrounding blanks of the whole text ignored) and
// returns the cache mode: the distinct letters c, m, s, i, r, d of the
// words, sorted. Throws ArgumentTypeError "cache mode must be a
// comma-separated list of: ctime,disabled,inode,mtime,rechunk,size" for
// another word, and "cache mode short must be one of: cis,ims,cs,ms,cr,mr,d,s"
// for a combination that makes no sense (ctime with mtime, rechunk with
// inode, ...).
std::string FilesCacheMode(std::string_view text);

}  // namespace vorn
