// Reference BLAKE2b digests through OpenSSL, for tests of our own BLAKE2b
// (a reference that shares no code with it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::test {

// Unkeyed 64-byte BLAKE2b (EVP_MD).
std::string openssl_blake2b512(std::string_view data);
// Keyed BLAKE2b with a `size`-byte digest (EVP_MAC "BLAKE2BMAC"; keys of 1
// to 64 bytes).
std::string openssl_blake2b_mac(std::string_view key, std::string_view data, std::size_t size);

}  // namespace vorn::test
