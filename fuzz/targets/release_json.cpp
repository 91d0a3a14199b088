// The self-update's outside input: the release document, the endpoint
// template, and the minisign public-key and signature readers, with the
// signature check under a fixed key. A release that was read names its own
// signature file; the signed message of the seed corpus is the release's
// archive address, so a seed's signature verifies whole.
//
// The input is read as each of these at once. When it holds a NUL byte, the
// text before it is also the endpoint template and the text after it the
// running version filled into that template.
#include <openssl/evp.h>

#include <array>
#include <string>

#include "fuzz_support.h"
#include "shell_update/endpoint.h"
#include "shell_update/minisign.h"
#include "shell_update/release.h"
#include "signing/signature.h"

using namespace marrowby;
using namespace marrowby::shell_update;

namespace {

// The id of the fixed key, and its Ed25519 seed (the bytes 1..32): the seed
// corpus's signatures were made with it (make_seeds.py).
constexpr KeyId kFixedKeyId{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};

// The fixed key's public-key file, as minisign writes it.
std::string fixed_public_key_file() {
  std::array<unsigned char, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i + 1);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  fuzz::require(key != nullptr, "the fixed key can be made");
  std::array<unsigned char, 32> raw{};
  std::size_t raw_size = raw.size();
  fuzz::require(EVP_PKEY_get_raw_public_key(key, raw.data(), &raw_size) == 1 && raw_size == raw.size(),
                "the fixed key has a public half");
  EVP_PKEY_free(key);
  std::string bytes = "Ed";
  bytes.append(kFixedKeyId.begin(), kFixedKeyId.end());
  bytes.append(reinterpret_cast<const char*>(raw.data()), raw.size());
  return "untrusted comment: minisign public key " + key_id_text(kFixedKeyId) + "\n" + signing::encode_base64(bytes) +
         "\n";
}

void check_public_key(const Result<MinisignPublicKey>& key) {
  if (!key) {
    fuzz::require(key.error().starts_with("Failed to read the update public key: "), "a key refusal says so");
    return;
  }
  fuzz::require(key->key.size() == 32, "a public key holds 32 bytes");
}

void check_signature(const Result<MinisignSignature>& signature, std::string_view message,
                     const MinisignPublicKey& fixed_key) {
  if (!signature) {
    fuzz::require(signature.error().starts_with("Failed to read the update signature: "),
                  "a signature refusal says so");
    return;
  }
  fuzz::require(signature->signature.size() == 64 && signature->global_signature.size() == 64,
                "a signature holds 64 bytes and a global signature 64 bytes");
  fuzz::require(signature->trusted_comment.find('\n') == std::string::npos, "a trusted comment is one line");
  const Status verified = verify_message(message, *signature, fixed_key);
  if (!verified) {
    fuzz::require(verified.error().starts_with("Failed to verify the update signature: "),
                  "a verification refusal says so");
  }
  fuzz::require(check_key_id(*signature, fixed_key).has_value() == (signature->key_id == fixed_key.key_id),
                "the key id check compares the ids");
}

void check_release(std::string_view text, const MinisignPublicKey& fixed_key) {
  const Result<Release> release = parse_release(text, platform_key());
  if (!release) {
    fuzz::require(release.error().starts_with(kInvalidReleaseJson), "a release refusal says so");
    return;
  }
  fuzz::require(!release->version.empty() && !release->url.empty() && !release->signature.empty(),
                "a release has a version, an address and a signature");
  check_signature(parse_signature_setting(release->signature), release->url, fixed_key);
}

void check_endpoint(std::string_view url_template, std::string_view current_version) {
  EndpointValues values;
  values.current_version = std::string(current_version);
  const Result<std::string> url = endpoint_url(url_template, values);
  if (!url) {
    fuzz::require(url.error().starts_with("Failed to build the update endpoint: "), "an endpoint refusal says so");
    return;
  }
  fuzz::require(url->starts_with("https://") || url->starts_with("http://"), "the endpoint is http or https");
  // A placeholder the template kept would reach the server as it stands.
  if (current_version.find('{') == std::string_view::npos) {
    fuzz::require(url->find("{{") == std::string::npos, "no placeholder is left in the endpoint");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const MinisignPublicKey fixed_key = [] {
    auto key = parse_public_key(fixed_public_key_file());
    fuzz::require(key.has_value() && key->key_id == kFixedKeyId, "the fixed key's file reads back");
    return *key;
  }();
  const std::string_view text = fuzz::as_text(data, size);

  check_release(text, fixed_key);
  check_public_key(parse_public_key(text));
  check_public_key(parse_public_key_setting(text));
  check_signature(parse_signature(text), text, fixed_key);
  check_signature(parse_signature_setting(text), text, fixed_key);

  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) {
    check_endpoint(text, "0.3.0");
  } else {
    check_endpoint(text.substr(0, nul), text.substr(nul + 1));
  }
  return 0;
}
