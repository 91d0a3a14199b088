// The signed payload manifest: the strict reader, the written forms, the
// rules a manifest passes, the signature check under a fixed key, and the
// strict Base64 and DER key readers beneath it. A manifest that was read
// must write out to a text that reads back as the same manifest.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "payload_updater/manifest.h"
#include "signing/signature.h"

using namespace marrowby;
using namespace marrowby::payload_updater;
using namespace marrowby::signing;

namespace {

// The DER public key of the fixed Ed25519 key whose private half signed the
// signed inputs of the seed corpus (its seed is the bytes 1..32).
std::string fixed_public_key_base64() {
  std::array<unsigned char, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i + 1);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  fuzz::require(key != nullptr, "the fixed key can be made");
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  fuzz::require(len > 0, "the fixed key has a DER form");
  std::string out = encode_base64(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

void check_written_forms(const SignedPayloadManifest& signed_manifest) {
  const PayloadManifest& manifest = signed_manifest.manifest;
  (void)validate_payload_manifest(manifest);
  (void)check_min_shell_version(manifest);
  auto pretty = manifest_to_pretty_json(manifest);
  auto canonical = canonical_manifest_json(manifest);
  fuzz::require(pretty.has_value() && canonical.has_value(), "a manifest that was read can be written");

  auto object = parse_strict_ordered_json(*canonical);
  fuzz::require(object.has_value() && object->is_object(), "the canonical text is a JSON object");
  (*object)["signature"] = signed_manifest.signature;
  auto again = parse_signed_manifest(dump_compact(*object));
  fuzz::require(again.has_value(), "the written manifest reads back");
  fuzz::require(*again == signed_manifest, "the written manifest reads back unchanged");

  auto pretty_again = parse_strict_ordered_json(*pretty);
  fuzz::require(pretty_again.has_value() && *pretty_again == manifest_to_json(manifest),
                "the pretty copy holds the same members");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string public_key = fixed_public_key_base64();
  const std::string_view text = fuzz::as_text(data, size);

  if (auto signed_manifest = parse_signed_manifest(text)) check_written_forms(*signed_manifest);
  if (auto verified = verify_signed_manifest(text, public_key)) {
    fuzz::require(validate_payload_manifest(*verified).has_value(), "a verified manifest is valid");
  }
  (void)parse_payload_metadata(text);

  if (auto bytes = decode_base64_strict(text)) {
    fuzz::require(encode_base64(*bytes) == text, "strict Base64 has one spelling");
    (void)Ed25519PublicKey::from_der(*bytes);
  }
  if (auto key = Ed25519PublicKey::from_der(text)) {
    (void)key->verify(text, std::string(kEd25519SignatureBytes, '\0'));
  }
  return 0;
}
