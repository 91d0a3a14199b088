#pragma once
// The two primitives that signed payload manifests and shell updates need:
// strict standard Base64 and Ed25519 verification under a DER
// SubjectPublicKeyInfo key (RFC 8410).
// Pure functions over OpenSSL; no I/O, no shared state, any thread.
//
// Error texts are the decoder's or verifier's own description; callers put
// their fixed prefix ("Invalid manifest signature (base64): " and the like)
// before it.
#include <cstddef>
#include <string>
#include <string_view>

#include "support/result.h"

namespace marrowby::signing {

inline constexpr std::size_t kEd25519SignatureBytes = 64;

// Decodes RFC 4648 standard Base64 (alphabet with '+' and '/') strictly:
// the text is a whole number of four-character groups, '=' appears only as
// the one or two padding characters that complete the last group (padding
// is required), every other character is in the alphabet (white space and
// line breaks included are refused), and the bits a padded last group leaves
// over are zero. The empty text decodes to no bytes. Nothing is trimmed.
Result<std::string> decode_base64_strict(std::string_view text);

// Standard Base64 with padding.
std::string encode_base64(std::string_view bytes);

// An Ed25519 public key read from the whole of `der`: a SubjectPublicKeyInfo
// whose algorithm is 1.3.101.112 and whose key is 32 bytes, with nothing
// after it. Opaque; cheap to move, not copyable.
class Ed25519PublicKey {
 public:
  static Result<Ed25519PublicKey> from_der(std::string_view der);

  Ed25519PublicKey(Ed25519PublicKey&& other) noexcept;
  Ed25519PublicKey& operator=(Ed25519PublicKey&& other) noexcept;
  Ed25519PublicKey(const Ed25519PublicKey&) = delete;
  Ed25519PublicKey& operator=(const Ed25519PublicKey&) = delete;
  ~Ed25519PublicKey();

  // Whether `signature` (exactly 64 bytes) is a valid Ed25519 signature
  // (RFC 8032) of `message` under this key.
  bool verify(std::string_view message, std::string_view signature) const;

 private:
  explicit Ed25519PublicKey(void* key) : key_(key) {}
  void* key_ = nullptr;  // EVP_PKEY*
};

}  // namespace marrowby::signing
