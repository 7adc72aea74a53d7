/*
 * Computes BLAKE2b digests and MACs through OpenSSL's EVP interface and returns them as raw bytes,
 * not hex. A failing digest call is reported through EXPECT_EQ, which marks the test failed but
 * lets the function go on.
 */
#include "support/openssl_reference.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace vorn::test {

std::string openssl_blake2b512(std::string_view data) {
  std::string out(64, '\0');
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       EVP_blake2b512(), nullptr),
            1);
  return out;
}

std::string openssl_blake2b_mac(std::string_view key, std::string_view data, std::size_t size) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2BMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The digest length is an input of BLAKE2b itself, so a 32-byte result is not the first half of
  // the 64-byte one. The parameter holds a pointer to size.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  std::string out(size, '\0');
  std::size_t outl = 0;
  EXPECT_EQ(EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()), 1);
  EXPECT_EQ(EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out.data()), &outl, size), 1);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

}  // namespace vorn::test
