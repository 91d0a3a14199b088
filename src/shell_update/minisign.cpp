/*
 * Parses minisign public-key and signature files and verifies a message or a file against them.
 * Both parsers split the text with lines_of, drop trailing blank lines, base64-decode the key or
 * signature line, and slice the decoded bytes into algorithm, key id and key or signature.
 * Verification checks the key id first, then the Ed25519 signature over the file or its
 * BLAKE2b-512 digest, then the global signature through verify_global. ed25519_verify wraps the
 * raw key in a DER structure so that signing::Ed25519PublicKey::from_der can load it.
 */
#include "shell_update/minisign.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "signing/signature.h"

namespace marrowby::shell_update {
namespace {

constexpr std::size_t kKeyBytes = 42;        // "Ed" + id + key
constexpr std::size_t kSignatureBytes = 74;  // algorithm + id + signature
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// DER SubjectPublicKeyInfo prefix of a raw Ed25519 key (RFC 8410).
constexpr char kEd25519SpkiPrefixBytes[] = "\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00";
// Built with an explicit length, sizeof less the literal's terminator, because the array holds a
// zero byte where a null-terminated length would stop.
constexpr std::string_view kEd25519SpkiPrefix(kEd25519SpkiPrefixBytes, sizeof kEd25519SpkiPrefixBytes - 1);

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A final newline adds no empty line, but a blank line before it does: "a", newline, newline gives
// ["a", ""]. That is why callers pop trailing empty lines. One trailing carriage return per line
// is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Result<std::string> decode(std::string_view text) { return signing::decode_base64_strict(text); }

std::unexpected<std::string> bad_key(std::string_view why) {
  return fail(failed_to("read the update public key", why));
}
std::unexpected<std::string> bad_signature(std::string_view why) {
  return fail(failed_to("read the update signature", why));
}
std::unexpected<std::string> refused(std::string_view why) {
  return fail(failed_to("verify the update signature", why));
}

bool ed25519_verify(const std::string& raw_key, std::string_view message, std::string_view signature) {
  // The raw 32-byte key is appended to the fixed prefix. A key that from_der rejects counts as a
  // failed verification, not as a separate error.
  std::string der(kEd25519SpkiPrefix);
  der += raw_key;
  auto key = signing::Ed25519PublicKey::from_der(der);
  return key && key->verify(message, signature);
}

Status verify_global(const MinisignSignature& signature, const MinisignPublicKey& key) {
  // The global signature covers the 64 signature bytes followed by the trusted comment text,
  // without its "trusted comment: " prefix.
  std::string signed_text = signature.signature + signature.trusted_comment;
  if (!ed25519_verify(key.key, signed_text, signature.global_signature))
    return refused("the trusted comment's signature is invalid");
  return ok();
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reads from the last byte to the first, so id[7] gives the leading digits. An id whose only
  // nonzero byte is id[0] = 0x01 prints as "1".
  for (std::size_t i = id.size(); i-- > 0;) {
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 0x0F];
  }
  // As minisign writes it: no leading zeros.
  std::size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

Result<MinisignPublicKey> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return bad_key("the key is empty");
  // Once trailing blanks are dropped, the file must be one key line, or a comment line followed by
  // the key line. Three or more lines are refused.
  if (lines.size() > 2 || (lines.size() == 2 && !lines[0].starts_with(kUntrusted)))
    return bad_key("not a minisign public key file");
  auto bytes = decode(lines.back());
  if (!bytes) return bad_key("the key line is not base64: " + bytes.error());
  if (bytes->size() != kKeyBytes) return bad_key("the key holds " + std::to_string(bytes->size()) + " bytes, not 42");
  // The length of 42 has already been checked, so the slices below always hold bytes 2 to 9 as the
  // id and bytes 10 to 41 as the 32-byte key.
  if (bytes->compare(0, 2, "Ed") != 0) return bad_key("the key is not an Ed25519 key");
  MinisignPublicKey key;
  std::copy(bytes->begin() + 2, bytes->begin() + 10, key.key_id.begin());
  key.key = bytes->substr(10);
  return key;
}

Result<MinisignPublicKey> parse_public_key_setting(std::string_view base64_of_file) {
  auto text = decode(base64_of_file);
  if (!text) return bad_key("the setting is not base64: " + text.error());
  return parse_public_key(*text);
}

Result<MinisignSignature> parse_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Exactly four lines must remain after trailing blanks: the untrusted comment, the signature,
  // the trusted comment and the global signature.
  if (lines.size() != 4) return bad_signature("a signature file has 4 lines, this one " + std::to_string(lines.size()));
  if (!lines[0].starts_with(kUntrusted)) return bad_signature("the first line is not an untrusted comment");
  if (!lines[2].starts_with(kTrusted)) return bad_signature("the third line is not a trusted comment");
  auto bytes = decode(lines[1]);
  if (!bytes) return bad_signature("the signature line is not base64: " + bytes.error());
  if (bytes->size() != kSignatureBytes)
    return bad_signature("the signature holds " + std::to_string(bytes->size()) + " bytes, not 74");
  MinisignSignature sig;
  std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
  // Only the first two bytes pick the algorithm, and case matters: "Ed" and "ED" are different
  // algorithms.
  if (algorithm == "Ed") sig.algorithm = MinisignAlgorithm::kLegacy;
  else if (algorithm == "ED") sig.algorithm = MinisignAlgorithm::kPrehashed;
  else return bad_signature("unknown signature algorithm");
  std::copy(bytes->begin() + 2, bytes->begin() + 10, sig.key_id.begin());
  sig.signature = bytes->substr(10);
  // Everything after the "trusted comment: " prefix is kept byte for byte, because verify_global
  // checks a signature over exactly this text.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode(lines[3]);
  if (!global) return bad_signature("the global signature is not base64: " + global.error());
  if (global->size() != 64)
    return bad_signature("the global signature holds " + std::to_string(global->size()) + " bytes, not 64");
  sig.global_signature = std::move(*global);
  return sig;
}

Result<MinisignSignature> parse_signature_setting(std::string_view base64_of_file) {
  auto text = decode(base64_of_file);
  if (!text) return bad_signature("the release's signature is not base64: " + text.error());
  return parse_signature(*text);
}

Status check_key_id(const MinisignSignature& signature, const MinisignPublicKey& key) {
  // Compared before any Ed25519 work, so a release signed with another key is refused with both
  // ids in the message.
  if (signature.key_id != key.key_id)
    return refused("it was made with key " + key_id_text(signature.key_id) + ", the updater trusts key " +
                   key_id_text(key.key_id));
  return ok();
}

Status verify_message(std::string_view message, const MinisignSignature& signature, const MinisignPublicKey& key) {
  if (auto same = check_key_id(signature, key); !same) return same;
  // Declared outside the branch because message is re-pointed at it, and it must stay valid until
  // ed25519_verify runs.
  std::string signed_bytes;
  if (signature.algorithm == MinisignAlgorithm::kPrehashed) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // BLAKE2b-512 gives a 64-byte digest, which is the message an "ED" signature signs.
    if (EVP_Digest(message.data(), message.size(), digest, &length, EVP_blake2b512(), nullptr) != 1)
      return refused("BLAKE2b-512 is not available");
    signed_bytes.assign(reinterpret_cast<const char*>(digest), length);
    message = signed_bytes;
  }
  if (!ed25519_verify(key.key, message, signature.signature)) return refused("the signature does not match the file");
  return verify_global(signature, key);
}

Status verify_file(platform::Env& env, const std::filesystem::path& path, const MinisignSignature& signature,
                   const MinisignPublicKey& key) {
  auto read_failed = [&](std::string_view error) {
    return fail(failed_to("read the downloaded update " + path.string(), error));
  };
  // Legacy signatures sign the whole file, so it is read into memory in one piece.
  if (signature.algorithm == MinisignAlgorithm::kLegacy) {
    auto whole = env.read_file(path);
    if (!whole) return read_failed(whole.error());
    return verify_message(*whole, signature, key);
  }
  // The key id is checked before the file is opened, so a wrong key fails without reading the
  // download.
  if (auto same = check_key_id(signature, key); !same) return same;
  auto file = env.open_for_reading(path, false);
  if (!file) return read_failed(file.error());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
    return refused("BLAKE2b-512 is not available");
  // Reads in 64 KiB blocks. A read of 0 bytes marks the end of the file; a failed read ends the
  // check with the path in the error.
  std::vector<char> block(1 << 16);
  while (true) {
    auto n = (*file)->read(block.data(), block.size());
    if (!n) return read_failed(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), *n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  // The digest is checked exactly as verify_message checks an "ED" signature, then the trusted
  // comment is checked through verify_global.
  if (!ed25519_verify(key.key, std::string_view(reinterpret_cast<const char*>(digest), length), signature.signature))
    return refused("the signature does not match the file");
  return verify_global(signature, key);
}

}  // namespace marrowby::shell_update
