// Constants shared by several modules. Constants used by one module only
// live in that module's header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn {

inline constexpr std::string_view VORN_VERSION_STRING = "1.4.1";

// Largest data of one repository PUT: the whole object envelope.
inline constexpr std::size_t MAX_DATA_SIZE = 20971479;
// Largest segment entry: MAX_DATA_SIZE plus the 41 bytes of the PUT header.
inline constexpr std::size_t MAX_OBJECT_SIZE = 20971520;
// Most bytes any key kind puts around a compressed payload (type byte, MAC
// and IV of the encrypted envelope; the plain envelope needs 1).
inline constexpr std::size_t MAX_ENVELOPE_OVERHEAD = 41;
// Largest compressed payload: its envelope, of whatever key kind, still
// fits into one PUT.
inline constexpr std::size_t MAX_PAYLOAD_SIZE = MAX_DATA_SIZE - MAX_ENVELOPE_OVERHEAD;
// Most bytes the compressor adds to data it cannot shrink: the payload
// header (2), and for obfuscation its own header and length field (6).
inline constexpr std::size_t MAX_COMPRESSION_OVERHEAD = 8;
// Largest chunk: whatever the compression and key kind, its object is
// storable. The chunkers never cut larger ones.
inline constexpr std::size_t MAX_CHUNK_SIZE = MAX_PAYLOAD_SIZE - MAX_COMPRESSION_OVERHEAD;
static_assert(MAX_CHUNK_SIZE == 20971430);
// Read size of pipes and buffers.
inline constexpr std::size_t BUFSIZE = 10485760;
inline constexpr std::size_t MAX_ARCHIVES = 400000;
// Page size of repository list and scan calls.
inline constexpr std::size_t LIST_SCAN_LIMIT = 100000;
inline constexpr int DEFAULT_SEGMENTS_PER_DIR = 1000;
inline constexpr std::uint64_t DEFAULT_MAX_SEGMENT_SIZE = 524288000;
inline constexpr unsigned UMASK_DEFAULT = 077;
inline constexpr int PBKDF2_ITERATIONS = 100000;
inline constexpr std::string_view CACHE_TAG_NAME = "CACHEDIR.TAG";
inline constexpr std::string_view CACHE_TAG_CONTENTS = "Signature: 8a477f597d28d172789f06886806bc55";
inline constexpr std::string_view DASHES =
    "------------------------------------------------------------------------------";
static_assert(DASHES.size() == 78);

// Interface version reported by every native component and compared at start.
inline constexpr std::string_view API_VERSION = "1.4_01";

}  // namespace vorn
