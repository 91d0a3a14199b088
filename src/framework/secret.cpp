/*
 * Makes per-launch secrets by drawing 32 bytes from OpenSSL's random generator and writing each
 * byte as two lower-case hex digits. Secrets are compared with OpenSSL's constant-time memcmp.
 */
#include "framework/secret.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace marrowby::framework {

Result<std::string> new_launch_secret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return fail(failed_to("create the bridge secret", buf));
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    // The high nibble comes first, so byte 0xa7 becomes "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool secrets_equal(std::string_view a, std::string_view b) {
  // The lengths are compared in the open. Two empty texts never count as equal.
  if (a.size() != b.size() || a.empty()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace marrowby::framework
