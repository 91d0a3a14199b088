/*
 * Provides strict Base64 and Ed25519 verification on top of OpenSSL. decode_base64_strict checks
 * grouping, padding and leftover bits itself and then leaves the decoding to EVP_DecodeBlock. The
 * key class owns an EVP_PKEY behind a void pointer, freed by its destructor and handed over by
 * moves. OpenSSL's per-thread error queue is cleared around calls so that an error text describes
 * the call just made.
 */
#include "signing/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <utility>

namespace marrowby::signing {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Answers 0 to 63 for an alphabet symbol and -1 otherwise, '=' included.
int symbol_value(char c) {
  auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

std::string describe_byte(char c) {
  auto b = static_cast<unsigned char>(c);
  // Printable ASCII is quoted beside its byte value; a space or control byte shows only as a
  // number.
  if (b >= 0x21 && b < 0x7F) return std::string("'") + c + "' (byte " + std::to_string(b) + ")";
  return "byte " + std::to_string(b);
}

// The text of the oldest error OpenSSL queued on this thread (the queue is
// emptied), or `fallback` when it queued none.
std::string openssl_error(std::string_view fallback) {
  // Takes the oldest error and drops the rest; the message is cut to what the 256-byte buffer
  // holds.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Result<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) {
    return fail("invalid length " + std::to_string(text.size()) +
                ": standard Base64 comes in whole groups of four characters");
  }
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Padding only completes the last group, and at most two of its four.
      const bool in_last_two = i + 2 >= text.size();
      const bool rest_is_padding = text.substr(i).find_first_not_of('=') == std::string_view::npos;
      // Example: in "TQ==" the '=' at offset 2 passes every test; "TQ=A" fails rest_is_padding,
      // and "T===" fails both offset tests.
      if (!in_last_two || !rest_is_padding || (i % 4) < 2) {
        return fail("invalid padding at offset " + std::to_string(i));
      }
      padding = text.size() - i;
      break;
    }
    if (symbol_value(c) < 0) return fail("invalid symbol " + describe_byte(c) + " at offset " + std::to_string(i));
  }
  if (padding > 0) {
    // The last symbol before the padding carries bits that complete no byte;
    // a canonical encoder leaves them zero.
    const std::size_t last = text.size() - padding - 1;
    const int value = symbol_value(text[last]);
    // With two '=', the last symbol gives 2 of its 6 bits and leaves 4 over; with one '=', it
    // leaves 2 over. 'Q' is 16 and 16 & 0x0F is 0, so "TQ==" passes; 'R' is 17, so "TR==" is
    // refused.
    const int unused_mask = padding == 2 ? 0x0F : 0x03;
    if ((value & unused_mask) != 0) {
      return fail("invalid last symbol " + describe_byte(text[last]) + " at offset " + std::to_string(last) +
                  ": the bits it leaves over are not zero");
    }
  }
  if (text.empty()) return std::string();

  // EVP_DecodeBlock writes three bytes per group and counts padding as zero bytes, so "TQ=="
  // yields 3 bytes and the resize keeps 1.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return fail("the Base64 text could not be decoded");
  out.resize(out.size() - padding);
  return out;
}

std::string encode_base64(std::string_view bytes) {
  // EVP_EncodeBlock writes a terminating NUL after the text, hence the extra byte, which the
  // resize to its count drops; one input byte reserves 5 and keeps 4.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

Result<Ed25519PublicKey> Ed25519PublicKey::from_der(std::string_view der) {
  // Clearing the queue first makes the error text below belong to this parse.
  ERR_clear_error();
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = cursor + der.size();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  if (!key) return fail(openssl_error("not a DER SubjectPublicKeyInfo"));
  // d2i_PUBKEY advances cursor past what it read; any bytes left over are refused.
  if (cursor != end) {
    return fail(std::to_string(end - cursor) + " bytes follow the SubjectPublicKeyInfo");
  }
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    return fail("the key's algorithm is not Ed25519 (1.3.101.112)");
  }
  return Ed25519PublicKey(key.release());
}

Ed25519PublicKey::Ed25519PublicKey(Ed25519PublicKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

Ed25519PublicKey& Ed25519PublicKey::operator=(Ed25519PublicKey&& other) noexcept {
  if (this != &other) {
    // EVP_PKEY_free accepts null, so a moved-from object may still be assigned to or destroyed.
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

Ed25519PublicKey::~Ed25519PublicKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

bool Ed25519PublicKey::verify(std::string_view message, std::string_view signature) const {
  // A null key, as after a move, or a signature of the wrong length is simply false.
  if (key_ == nullptr || signature.size() != kEd25519SignatureBytes) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // Ed25519 is verified in one shot with no digest, as OpenSSL requires for this algorithm.
  bool valid = EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
               EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // A failed verification queues errors that a later openssl_error would otherwise report.
  ERR_clear_error();
  return valid;
}

}  // namespace marrowby::signing
