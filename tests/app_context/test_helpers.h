/*
 * Computes a SHA-256 digest with OpenSSL and formats it as a quoted 'sha256-<base64>' token, so
 * tests can check what the build computed against an independent calculation.
 */
#pragma once
// Independent SHA-256 / base64 for checking what the build computed.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>
#include <string_view>

namespace app_context_test {

inline std::string base64(std::string_view bytes) {
  // Base64 takes 4 characters per 3 bytes, rounded up, and the extra byte holds the NUL that
  // EVP_EncodeBlock writes. A 32-byte digest gets 4*11+1 = 45 bytes, and the resize trims it to
  // the returned 44.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::string sha256_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return "'sha256-" + base64(std::string_view(reinterpret_cast<const char*>(digest), len)) + "'";
}

}  // namespace app_context_test
