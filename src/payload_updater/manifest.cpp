/*
 * Reads the signed runtime payload manifest from strict JSON into its records and checks its
 * rules. Each nested record may be written as a keyed object or as a positional array, both
 * handled by Fields. verify_signed_manifest runs the steps in order: parse, decode the key and
 * signature, validate the manifest, write it back as compact JSON through manifest_to_json, and
 * verify the Ed25519 signature over those bytes. So the signature covers the manifest as
 * manifest_to_json writes it, not the spacing or key order of the body.
 */
#include "payload_updater/manifest.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

#include "config/app_config.h"
#include "payload_updater/staging.h"
#include "runtime_layout/payload_paths.h"
#include "runtime_layout/runtime_layout.h"
#include "signing/signature.h"
#include "support/semver.h"
#include "support/text.h"

namespace marrowby::payload_updater {
namespace {

// elements(1) is "1 element" and elements(3) is "3 elements".
std::string elements(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

// One record's values, whether the JSON wrote them as an object (by key) or
// as an array (by position in key order). `where` names the record in errors.
class Fields {
 public:
  // `min_elements`..`max_elements` bound the array form; 0 refuses it.
  static Result<Fields> of(const Json& value, std::string_view record, std::string where, std::size_t min_elements,
                           std::size_t max_elements) {
    // Top-level records have an empty `where`, so their errors carry no " at ..." suffix.
    const std::string at = where.empty() ? std::string() : " at " + where;
    // The object form is accepted whatever the element bounds.
    if (value.is_object()) return Fields(value, std::move(where), false);
    if (value.is_array() && max_elements > 0) {
      const std::size_t n = value.size();
      // The message names the maximum count: a two-element file array gives "invalid length 2,
      // expected struct PayloadManifestFile with 5 elements at files[0]".
      if (n < min_elements) {
        return fail("invalid length " + std::to_string(n) + ", expected struct " + std::string(record) + " with " +
                    elements(max_elements) + at);
      }
      if (n > max_elements) {
        return fail("invalid length " + std::to_string(n) + ", expected " + elements(max_elements) + " in sequence" +
                    at);
      }
      return Fields(value, std::move(where), true);
    }
    // Any other type, or an array when max_elements is 0, is refused with the JSON type's
    // description.
    return fail("invalid type: " + json_type_description(value) + ", expected struct " + std::string(record) + at);
  }

  // The value at `position` / under `key`, or null when absent.
  const Json* find(std::size_t position, const char* key) const {
    // In array form only the position counts and in object form only the key, so each reader
    // passes both.
    if (is_array_) return position < value_->size() ? &(*value_)[position] : nullptr;
    auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
  }

  // With where_ "files[0]", where("path") is "files[0].path"; at the top level it is just "path".
  std::string where(const char* key) const { return where_.empty() ? key : where_ + "." + key; }

  // "{error} at {record}.{key}"
  std::string located(const std::string& error, const char* key) const { return error + " at " + where(key); }

  std::string missing(const char* key) const {
    // For example: "missing field `url` at files[0]".
    return "missing field `" + std::string(key) + "`" + (where_.empty() ? std::string() : " at " + where_);
  }

  // Absent is an error; a present value that json_string refuses is reported at its field.
  Result<std::string> text(std::size_t position, const char* key) const {
    const Json* v = find(position, key);
    if (!v) return fail(missing(key));
    auto s = json_string(*v);
    if (!s) return fail(located(s.error(), key));
    return s;
  }

  // Absent reads as `fallback`; null is refused.
  Result<std::string> text_or(std::size_t position, const char* key, std::string fallback) const {
    const Json* v = find(position, key);
    if (!v) return fallback;
    auto s = json_string(*v);
    if (!s) return fail(located(s.error(), key));
    return s;
  }

  // Absent or null reads as none.
  Result<std::optional<std::string>> optional_text(std::size_t position, const char* key) const {
    const Json* v = find(position, key);
    if (!v || v->is_null()) return std::optional<std::string>();
    auto s = json_string(*v);
    if (!s) return fail(located(s.error(), key));
    return std::optional<std::string>(std::move(*s));
  }

  // `max` is passed to json_uint, so an out-of-range number fails there with the field's location
  // added.
  Result<std::uint64_t> number(std::size_t position, const char* key,
                               std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const {
    const Json* v = find(position, key);
    if (!v) return fail(missing(key));
    auto n = json_uint(*v, max);
    if (!n) return fail(located(n.error(), key));
    return n;
  }

  // Bounded to the 32-bit maximum, so the cast below never truncates.
  Result<std::optional<std::uint32_t>> optional_mode(std::size_t position, const char* key) const {
    const Json* v = find(position, key);
    if (!v || v->is_null()) return std::optional<std::uint32_t>();
    auto n = json_uint(*v, std::numeric_limits<std::uint32_t>::max());
    if (!n) return fail(located(n.error(), key));
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
  }

  // A list whose elements `read` turns into records; absent is an error
  // unless `absent_is_empty`.
  template <class T>
  Result<std::vector<T>> list(std::size_t position, const char* key, bool absent_is_empty,
                              const std::function<Result<T>(const Json&, std::string)>& read) const {
    const Json* v = find(position, key);
    if (!v) {
      if (absent_is_empty) return std::vector<T>();
      return fail(missing(key));
    }
    if (!v->is_array())
      return fail(located("invalid type: " + json_type_description(*v) + ", expected a sequence", key));
    std::vector<T> out;
    out.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
      auto item = read((*v)[i], where(key) + "[" + std::to_string(i) + "]");
      if (!item) return fail(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }

 private:
  // Only a pointer to the JSON is kept, so a Fields must not outlive the parsed value it reads.
  Fields(const Json& value, std::string where, bool is_array)
      : value_(&value), where_(std::move(where)), is_array_(is_array) {}

  const Json* value_;
  std::string where_;
  bool is_array_;
};

// Assigns the value of a Result to `out`, or returns its error from the
// enclosing function.
#define MARROWBY_READ(out, expr)            \
  do {                                      \
    auto read_ = (expr);                    \
    if (!read_) return fail(read_.error()); \
    (out) = std::move(*read_);              \
  } while (false)

// In array form the path, sha256 and size_bytes are required. url falls back to "" when absent,
// and mode_unix may be absent or null: ["a", "h", 3] is a valid file.
Result<PayloadManifestFile> read_file(const Json& value, std::string where) {
  auto fields = Fields::of(value, "PayloadManifestFile", std::move(where), 3, 5);
  if (!fields) return fail(fields.error());
  PayloadManifestFile f;
  MARROWBY_READ(f.path, fields->text(0, "path"));
  MARROWBY_READ(f.sha256, fields->text(1, "sha256"));
  MARROWBY_READ(f.size_bytes, fields->number(2, "size_bytes"));
  MARROWBY_READ(f.url, fields->text_or(3, "url", ""));
  MARROWBY_READ(f.mode_unix, fields->optional_mode(4, "mode_unix"));
  return f;
}

// All six chunk fields are required in both forms.
Result<PayloadPackageChunk> read_chunk(const Json& value, std::string where) {
  auto fields = Fields::of(value, "PayloadPackageChunk", std::move(where), 6, 6);
  if (!fields) return fail(fields.error());
  PayloadPackageChunk c;
  MARROWBY_READ(c.path, fields->text(0, "path"));
  MARROWBY_READ(c.sha256, fields->text(1, "sha256"));
  MARROWBY_READ(c.size_bytes, fields->number(2, "size_bytes"));
  MARROWBY_READ(c.url, fields->text(3, "url"));
  MARROWBY_READ(c.index, fields->number(4, "index"));
  MARROWBY_READ(c.offset_bytes, fields->number(5, "offset_bytes"));
  return c;
}

// Chunks are required, and each is read with read_chunk at its own location.
Result<PayloadManifestPackage> read_package(const Json& value, std::string where) {
  auto fields = Fields::of(value, "PayloadManifestPackage", std::move(where), 6, 6);
  if (!fields) return fail(fields.error());
  PayloadManifestPackage p;
  MARROWBY_READ(p.id, fields->text(0, "id"));
  MARROWBY_READ(p.archive_path, fields->text(1, "archive_path"));
  MARROWBY_READ(p.archive_sha256, fields->text(2, "archive_sha256"));
  MARROWBY_READ(p.archive_size_bytes, fields->number(3, "archive_size_bytes"));
  MARROWBY_READ(p.compression, fields->text(4, "compression"));
  MARROWBY_READ(p.chunks, fields->list<PayloadPackageChunk>(5, "chunks", false, read_chunk));
  return p;
}

Result<SignedPayloadManifest> read_signed(const Json& value) {
  // The top level is always an object: only nested records have an array form.
  auto fields = Fields::of(value, "SignedPayloadManifest", "", 0, 0);
  if (!fields) return fail(fields.error());
  SignedPayloadManifest s;
  PayloadManifest& m = s.manifest;
  // The top level is an object, so every field here is found by key and the position 0 is never
  // used.
  MARROWBY_READ(m.payload_version, fields->text(0, "payload_version"));
  MARROWBY_READ(m.created_at, fields->text(0, "created_at"));
  MARROWBY_READ(m.min_shell_version, fields->text(0, "min_shell_version"));
  MARROWBY_READ(m.channel, fields->optional_text(0, "channel"));
  MARROWBY_READ(m.platform, fields->optional_text(0, "platform"));
  MARROWBY_READ(m.files, fields->list<PayloadManifestFile>(0, "files", false, read_file));
  // An absent packages list reads as empty, while an absent files list is an error.
  MARROWBY_READ(m.packages, fields->list<PayloadManifestPackage>(0, "packages", true, read_package));
  // The signature is kept beside the manifest, not in it, so it never enters the signed bytes.
  MARROWBY_READ(s.signature, fields->text(0, "signature"));
  return s;
}

#undef MARROWBY_READ

// Text holding only Unicode white space counts as blank, so "  " fails the required-field checks
// just as "" does.
bool blank(std::string_view text) { return trim_unicode(text).empty(); }

// Names the shell writes into a payload folder itself: a manifest file of
// such a name would be overwritten (or, in the package cache, deleted) after
// its check, so that the folder never matches its manifest again and every
// later check downloads the whole payload once more.
bool is_reserved_payload_path(const std::filesystem::path& relative) {
  if (relative == std::filesystem::path(kPayloadManifestCopyName) ||
      relative == std::filesystem::path(runtime_layout::kPayloadReadyMarkerName)) {
    return true;
  }
  // Any path whose first component is the package cache folder is reserved, at any depth.
  return !relative.empty() && *relative.begin() == std::filesystem::path(kPackageCacheName);
}

// Writes a 128-bit total in base 10, which std::to_string cannot take. The do-while makes 0 come
// out as "0", and 123 is built as "3", "23", "123".
std::string decimal(unsigned __int128 n) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  return digits;
}

template <class Dump>
Result<std::string> written(const PayloadManifest& manifest, Dump dump) {
  // Any std::exception thrown while building or dumping the JSON becomes a failed Result instead
  // of leaving the function.
  try {
    return dump(manifest_to_json(manifest));
  } catch (const std::exception& e) {
    return fail(std::string("Failed to write the runtime payload manifest: ") + e.what());
  }
}

}  // namespace

Result<SignedPayloadManifest> parse_signed_manifest(std::string_view text) {
  // Parse errors are passed on unchanged; callers add their own prefix.
  auto json = parse_strict_json(text);
  if (!json) return fail(json.error());
  return read_signed(*json);
}

Result<PayloadMetadata> parse_payload_metadata(std::string_view text) {
  auto json = parse_strict_json(text);
  if (!json) return fail(json.error());
  // In array form the metadata is exactly one element, the payload version, which may be absent or
  // null.
  auto fields = Fields::of(*json, "PayloadMetadata", "", 1, 1);
  if (!fields) return fail(fields.error());
  auto version = fields->optional_text(0, "payload_version");
  if (!version) return fail(version.error());
  return PayloadMetadata{std::move(*version)};
}

// Keys are written in a fixed order, url is written even when empty, mode_unix is written as null
// when absent, and the signature is never included; the canonical bytes depend on all of this.
OrderedJson manifest_to_json(const PayloadManifest& manifest) {
  OrderedJson files = OrderedJson::array();
  for (const auto& f : manifest.files) {
    OrderedJson file = OrderedJson::object();
    file["path"] = f.path;
    file["sha256"] = f.sha256;
    file["size_bytes"] = f.size_bytes;
    file["url"] = f.url;
    file["mode_unix"] = f.mode_unix ? OrderedJson(*f.mode_unix) : OrderedJson(nullptr);
    files.push_back(std::move(file));
  }
  OrderedJson packages = OrderedJson::array();
  for (const auto& p : manifest.packages) {
    OrderedJson chunks = OrderedJson::array();
    for (const auto& c : p.chunks) {
      OrderedJson chunk = OrderedJson::object();
      chunk["path"] = c.path;
      chunk["sha256"] = c.sha256;
      chunk["size_bytes"] = c.size_bytes;
      chunk["url"] = c.url;
      chunk["index"] = c.index;
      chunk["offset_bytes"] = c.offset_bytes;
      chunks.push_back(std::move(chunk));
    }
    OrderedJson package = OrderedJson::object();
    package["id"] = p.id;
    package["archive_path"] = p.archive_path;
    package["archive_sha256"] = p.archive_sha256;
    package["archive_size_bytes"] = p.archive_size_bytes;
    package["compression"] = p.compression;
    package["chunks"] = std::move(chunks);
    packages.push_back(std::move(package));
  }
  OrderedJson out = OrderedJson::object();
  out["payload_version"] = manifest.payload_version;
  out["created_at"] = manifest.created_at;
  out["min_shell_version"] = manifest.min_shell_version;
  out["channel"] = json_or_null(manifest.channel);
  out["platform"] = json_or_null(manifest.platform);
  out["files"] = std::move(files);
  out["packages"] = std::move(packages);
  return out;
}

// The compact dump is the exact byte string the signature is checked against.
Result<std::string> canonical_manifest_json(const PayloadManifest& manifest) {
  return written(manifest, [](const OrderedJson& j) { return dump_compact(j); });
}

Result<std::string> manifest_to_pretty_json(const PayloadManifest& manifest) {
  return written(manifest, [](const OrderedJson& j) { return dump_pretty(j); });
}

Status validate_plain_version(std::string_view value, std::string_view field) {
  const std::string prefix =
      "Invalid " + std::string(field) + " " + std::string(value) + " in runtime payload manifest: ";
  auto version = parse_semver(value);
  if (!version) {
    return fail(prefix + "not a semantic version (three dot-separated numbers without leading zeros, no white space)");
  }
  // A pre-release or build suffix, as in "1.2.3-beta", is refused.
  if (!version->pre.empty() || !version->build.empty()) return fail(prefix + "expected plain major.minor.patch");
  return ok();
}

Status validate_payload_manifest(const PayloadManifest& manifest) {
  // Blankness is checked first so that an empty version gets the missing-field text rather than
  // the semantic-version one.
  if (blank(manifest.payload_version)) return fail("Runtime payload manifest is missing payload_version");
  if (auto st = validate_plain_version(manifest.payload_version, "payload_version"); !st) return st;
  if (manifest.files.empty()) return fail("Runtime payload manifest contains no files");

  const bool has_packages = !manifest.packages.empty();
  for (const auto& file : manifest.files) {
    auto path = runtime_layout::sanitize_relative_payload_path(file.path);
    if (!path) return fail(path.error());
    // The reserved check runs on the cleaned relative path rather than on the raw manifest text.
    if (is_reserved_payload_path(*path)) {
      return fail("Manifest entry " + file.path + " uses a name reserved for the shell's own files");
    }
    if (blank(file.sha256)) return fail("Manifest entry " + file.path + " is missing sha256");
    // With packages, a file may come out of an archive instead.
    if (!has_packages && blank(file.url)) return fail("Manifest entry " + file.path + " is missing url");
  }

  for (const auto& package : manifest.packages) {
    // Only checked against the path rule; the cleaned path is not used here.
    if (auto path = runtime_layout::sanitize_relative_payload_path(package.archive_path); !path) {
      return fail(path.error());
    }
    const std::string& id = package.id;
    if (blank(id)) return fail("Runtime payload package is missing id");
    if (blank(package.archive_sha256)) return fail("Package " + id + " is missing archive_sha256");
    // A zero size is refused outright, even though an empty chunk list would also catch it below.
    if (package.archive_size_bytes == 0) return fail("Package " + id + " has archive_size_bytes=0");
    // Only the exact text "tar.gz" is accepted.
    if (package.compression != "tar.gz") {
      return fail("Package " + id + " uses unsupported compression " + package.compression);
    }
    if (package.chunks.empty()) return fail("Package " + id + " contains no chunks");
    // Summed wider than the sizes: chunk sizes near 2^64 must not wrap into
    // a total that matches a forged offset or archive size.
    unsigned __int128 total = 0;
    for (std::size_t position = 0; position < package.chunks.size(); ++position) {
      const auto& chunk = package.chunks[position];
      if (auto path = runtime_layout::sanitize_relative_payload_path(chunk.path); !path) return fail(path.error());
      if (blank(chunk.sha256)) return fail("Chunk " + chunk.path + " is missing sha256");
      if (chunk.size_bytes == 0) return fail("Chunk " + chunk.path + " has size_bytes=0");
      if (blank(chunk.url)) return fail("Chunk " + chunk.path + " is missing url");
      // Indexes must run 0, 1, 2 in list order.
      if (chunk.index != position) {
        return fail("Chunk " + chunk.path + " has non-sequential index " + std::to_string(chunk.index));
      }
      // Each offset must equal the sum of the sizes before it: sizes 10 and 20 need offsets 0 and
      // 10, and a total of 30 that must match archive_size_bytes.
      if (chunk.offset_bytes != total) {
        return fail("Chunk " + chunk.path + " has unexpected offset " + std::to_string(chunk.offset_bytes) +
                    " (expected " + decimal(total) + ")");
      }
      total += chunk.size_bytes;
    }
    if (total != package.archive_size_bytes) {
      return fail("Package " + id + " chunk sizes total " + decimal(total) + " bytes but archive_size_bytes is " +
                  std::to_string(package.archive_size_bytes));
    }
  }
  return ok();
}

Status check_min_shell_version(const PayloadManifest& manifest) {
  // The shell's own version must itself parse; otherwise no comparison is possible and the check
  // fails.
  auto current = parse_semver(config::kShellVersion);
  if (!current) return fail("Invalid shell version: " + std::string(config::kShellVersion));
  // Validated first so that a malformed minimum gets the same text as a malformed payload_version.
  if (auto st = validate_plain_version(manifest.min_shell_version, "min_shell_version"); !st) return st;
  auto minimum = parse_semver(manifest.min_shell_version);
  if (!minimum) {
    return fail("Invalid min_shell_version " + manifest.min_shell_version + " in runtime payload manifest");
  }
  // An equal version passes. Shell 1.4.0 against a minimum of 1.5.0 gives "Runtime payload 2.0.0
  // requires shell 1.5.0 or newer (current shell: 1.4.0)."
  if (compare_semver(*current, *minimum) == std::strong_ordering::less) {
    auto payload = parse_semver(manifest.payload_version);
    return fail("Runtime payload " + (payload ? semver_text(*payload) : manifest.payload_version) + " requires shell " +
                semver_text(*minimum) + " or newer (current shell: " + semver_text(*current) + ").");
  }
  return ok();
}

Result<PayloadManifest> verify_signed_manifest(std::string_view body, std::string_view public_key) {
  auto signed_manifest = parse_signed_manifest(body);
  if (!signed_manifest) return fail("Invalid runtime manifest JSON: " + signed_manifest.error());

  // The key is decoded only after the body has parsed, so a malformed manifest is reported before
  // any key problem.
  auto key_bytes = signing::decode_base64_strict(public_key);
  if (!key_bytes) return fail("Invalid runtime update public key (base64): " + key_bytes.error());
  auto key = signing::Ed25519PublicKey::from_der(*key_bytes);
  if (!key) return fail("Invalid runtime update public key (DER): " + key.error());

  auto signature = signing::decode_base64_strict(signed_manifest->signature);
  if (!signature) return fail("Invalid manifest signature (base64): " + signature.error());
  // The signature's length is checked before validation and before any verification work.
  if (signature->size() != signing::kEd25519SignatureBytes) {
    return fail("Invalid manifest signature bytes: an Ed25519 signature is " +
                std::to_string(signing::kEd25519SignatureBytes) + " bytes, got " + std::to_string(signature->size()));
  }

  PayloadManifest& manifest = signed_manifest->manifest;
  // Validation comes before the signature check, so a manifest that breaks the rules fails with
  // its rule text whatever its signature.
  if (auto st = validate_payload_manifest(manifest); !st) return fail(st.error());
  auto canonical = canonical_manifest_json(manifest);
  if (!canonical) return fail(canonical.error());
  // The signature is checked over the re-serialised canonical manifest, not over the received
  // body.
  if (!key->verify(*canonical, *signature)) return fail("Runtime payload manifest signature verification failed");
  // Only the manifest is answered; the signature is dropped once it has been checked.
  return std::move(manifest);
}

}  // namespace marrowby::payload_updater
