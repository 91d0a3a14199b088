#pragma once
// The signed payload manifest as a format: its records, the strict reader,
// the canonical text the Ed25519 signature covers, the pretty copy a staged
// payload folder keeps, the validation a manifest passes before anything is
// downloaded, and the verification of a downloaded manifest.
//
// Everything here is a pure function of its arguments: no files, no network,
// no shared state; any thread. Failures are texts; those a manifest's user can
// meet are fixed, and where one ends in ": " the reader's, decoder's or
// verifier's own description follows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace marrowby::payload_updater {

// Fields in key order, which is the order of every written form.
struct PayloadManifestFile {
  std::string path;  // relative to the payload folder; '/' and '\' separate
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string url;  // absent on read: empty
  std::optional<std::uint32_t> mode_unix;

  bool operator==(const PayloadManifestFile&) const = default;
};

struct PayloadPackageChunk {
  std::string path;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string url;
  std::uint64_t index = 0;
  std::uint64_t offset_bytes = 0;

  bool operator==(const PayloadPackageChunk&) const = default;
};

struct PayloadManifestPackage {
  std::string id;
  std::string archive_path;
  std::string archive_sha256;
  std::uint64_t archive_size_bytes = 0;
  std::string compression;
  std::vector<PayloadPackageChunk> chunks;

  bool operator==(const PayloadManifestPackage&) const = default;
};

struct PayloadManifest {
  std::string payload_version;
  std::string created_at;
  std::string min_shell_version;
  std::optional<std::string> channel;
  std::optional<std::string> platform;
  std::vector<PayloadManifestFile> files;
  std::vector<PayloadManifestPackage> packages;  // absent on read: empty

  bool operator==(const PayloadManifest&) const = default;
};

// What the payload server publishes: the manifest's keys and `signature`
// side by side in one object.
struct SignedPayloadManifest {
  PayloadManifest manifest;
  std::string signature;  // standard Base64 of the 64-byte Ed25519 signature

  bool operator==(const SignedPayloadManifest&) const = default;
};

// marrowby-payload-metadata.json of a payload made from the resources.
struct PayloadMetadata {
  std::optional<std::string> payload_version;

  bool operator==(const PayloadMetadata&) const = default;
};

// The strict reader. The top level is one JSON object followed by nothing but
// white space; unknown keys are skipped at every level; a key given twice, a
// missing required key, a null where the field is not optional and a value of
// another JSON kind are refused (no conversions); whole numbers are unsigned,
// without fraction or exponent, and fit their width (mode_unix: 32 bits).
// Nested records (file, package, chunk) may also be written as an array of
// their values in key order: a file of three to five values (url and
// mode_unix taking their defaults), a package or chunk of exactly six.
// The error is the reader's description, naming the record or key.
Result<SignedPayloadManifest> parse_signed_manifest(std::string_view text);

// An object with an optional payload_version (text or null; other keys
// skipped), or an array holding just that value.
Result<PayloadMetadata> parse_payload_metadata(std::string_view text);

// The manifest as a JSON object: every key in order, absent optional values
// as null, an absent url as "", absent packages as [].
OrderedJson manifest_to_json(const PayloadManifest& manifest);

// The signed message: manifest_to_json without any white space, strings with
// the least escaping ('"', '\\', \b \t \n \f \r, other characters below
// U+0020 as \u00xx in lower case; '/', U+007F and non-ASCII as themselves).
// Fails only for a text that is not valid UTF-8 (never one that was read).
Result<std::string> canonical_manifest_json(const PayloadManifest& manifest);

// The copy kept as payload-manifest.json: the same members laid out with two
// spaces per level, ": " after each key, an empty list as [], no final line
// break. Fails as canonical_manifest_json does.
Result<std::string> manifest_to_pretty_json(const PayloadManifest& manifest);

// Accepts a plain major.minor.patch semantic version; `field` names the
// manifest key in the error:
//   "Invalid {field} {value} in runtime payload manifest: {why}"
//   "Invalid {field} {value} in runtime payload manifest: expected plain major.minor.patch"
Status validate_plain_version(std::string_view value, std::string_view field);

// The rules a manifest passes before anything is staged, in order, the
// first failure answered ("blank" is empty after trimming Unicode white
// space; values shown as the manifest wrote them):
//  payload_version blank, then not plain; no files; per file: the path rule
//  (runtime_layout::sanitize_relative_payload_path), a name the shell writes
//  into the payload folder itself ("Manifest entry {path} uses a name
//  reserved for the shell's own files": payload-manifest.json,
//  .payload-ready, or anything in .package-cache), sha256 blank, url blank
//  (only when there are no packages); per package: archive_path rule, id
//  blank, archive_sha256 blank, archive_size_bytes 0, compression other than
//  exactly "tar.gz", no chunks; per chunk: path rule, sha256 blank,
//  size_bytes 0, url blank, index not its position, offset_bytes not the sum
//  of the sizes before it; then the chunks' total against archive_size_bytes.
Status validate_payload_manifest(const PayloadManifest& manifest);

// Refuses a manifest whose min_shell_version orders after the running shell
// (config::kShellVersion):
//   "Runtime payload {v} requires shell {min} or newer (current shell: {cur})."
// after validate_plain_version(min_shell_version, "min_shell_version").
Status check_min_shell_version(const PayloadManifest& manifest);

// Reads a downloaded manifest and answers it only when it is well formed,
// valid and signed by the key, checking in this order (first failure wins):
//  1. the body as a SignedPayloadManifest: "Invalid runtime manifest JSON: {}"
//  2. the key text as strict Base64: "Invalid runtime update public key (base64): {}"
//  3. the key bytes as an Ed25519 SubjectPublicKeyInfo:
//     "Invalid runtime update public key (DER): {}"
//  4. the signature text as strict Base64: "Invalid manifest signature (base64): {}"
//  5. 64 signature bytes: "Invalid manifest signature bytes: {}"
//  6. validate_payload_manifest (its text unchanged)
//  7. canonical_manifest_json (its text unchanged)
//  8. the signature over the canonical text:
//     "Runtime payload manifest signature verification failed"
// Neither the key nor the signature text is trimmed.
Result<PayloadManifest> verify_signed_manifest(std::string_view body, std::string_view public_key);

}  // namespace marrowby::payload_updater
