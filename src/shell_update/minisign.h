#pragma once
// Minisign public keys and signatures, verified with OpenSSL's Ed25519 and
// BLAKE2b-512.
//
// Public key file: "untrusted comment: ..." and a line with the base64 of
// 42 bytes: "Ed", the key id (8 bytes), the Ed25519 public key (32 bytes).
// Signature file: "untrusted comment: ...", the base64 of 74 bytes (the
// algorithm "Ed" or "ED", the key id, the 64-byte signature), "trusted
// comment: TEXT" and the base64 of the 64-byte global signature.
//
// "Ed" signs the file itself; "ED" signs the BLAKE2b-512 digest of the file.
// The global signature signs the 64 signature bytes followed by TEXT, so the
// trusted comment cannot be changed without the secret key.
//
// Pure functions, except verify_file, which reads the file through the Env.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "support/result.h"

namespace marrowby::shell_update {

using KeyId = std::array<std::uint8_t, 8>;

// The key id as minisign prints it: the little-endian number in upper-case
// hex digits, without leading zeros.
std::string key_id_text(const KeyId& id);

struct MinisignPublicKey {
  KeyId key_id{};
  std::string key;  // 32 bytes
};

enum class MinisignAlgorithm { kLegacy /* "Ed" */, kPrehashed /* "ED" */ };

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::kPrehashed;
  KeyId key_id{};
  std::string signature;  // 64 bytes
  std::string trusted_comment;
  std::string global_signature;  // 64 bytes
};

// From the text of a public-key file (the comment line may be missing: a
// lone key line is read too). Errors: "Failed to read the update public key:
// {why}".
Result<MinisignPublicKey> parse_public_key(std::string_view file_text);
// From the base64 of a whole public-key file, as the updater settings hold it.
Result<MinisignPublicKey> parse_public_key_setting(std::string_view base64_of_file);

// From the text of a signature file. Line ends may be "\n" or "\r\n".
// Errors: "Failed to read the update signature: {why}" (an algorithm other
// than "Ed" and "ED" is refused here).
Result<MinisignSignature> parse_signature(std::string_view file_text);
// From the base64 of a whole signature file, as a release document holds it.
Result<MinisignSignature> parse_signature_setting(std::string_view base64_of_file);

// The key id check alone, which needs no file: "Failed to verify the update
// signature: it was made with key {id}, the updater trusts key {id}".
Status check_key_id(const MinisignSignature& signature, const MinisignPublicKey& key);

// The whole check of `message`: key id, the signature over the message (or
// its BLAKE2b-512 digest), the global signature over signature and trusted
// comment. Errors: the key id text above, "Failed to verify the update
// signature: the signature does not match the file", "...: the trusted
// comment's signature is invalid".
Status verify_message(std::string_view message, const MinisignSignature& signature, const MinisignPublicKey& key);

// The same for the file at `path`, read in blocks for "ED" (never held in
// memory whole) and whole for "Ed". A read failure: "Failed to read the
// downloaded update {path}: {error}".
Status verify_file(platform::Env& env, const std::filesystem::path& path, const MinisignSignature& signature,
                   const MinisignPublicKey& key);

}  // namespace marrowby::shell_update
