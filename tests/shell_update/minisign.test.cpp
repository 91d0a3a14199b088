// The verifier against keys and signatures made by the real `minisign`
// program, in both of its forms, and against each way a signature or the
// signed file can be tampered with.
#include "shell_update/minisign.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "signing/signature.h"
#include "testkit/fake_env.h"
#include "testkit/minisign_tool.h"

namespace marrowby::shell_update {
namespace {

namespace fs = std::filesystem;
using testkit::MinisignForm;
using testkit::MinisignKey;

// The bytes every signature in this file is made over: a short text prefix followed by 100,000 'x'
// bytes. They are used both in memory and written to disk for verify_file.
const std::string kFile = "the release archive's bytes\n" + std::string(100'000, 'x') + "\0end";
// The trusted comment each signature carries. The first test expects parse_signature to return it
// unchanged. The tampering cases edit it through the third line of the signature file.
const std::string kComment = "timestamp:1765700000\tfile:marrowby-desktop-0.3.0.tar.gz";

// The signature file with line `index` (0-based) replaced by `edit` of it.
std::string edit_line(const std::string& file, std::size_t index, const std::function<std::string(std::string)>& edit) {
  // Splits on '\n' without producing an empty last element. For "a\nb\n" the loop stops once start
  // reaches the size, giving ["a", "b"]. For "a\nb" the second find returns npos, so substr takes
  // the rest ("b") and the loop breaks.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < file.size()) {
    std::size_t end = file.find('\n', start);
    lines.push_back(file.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // at() throws std::out_of_range for an index past the last line, so a case that miscounts lines
  // fails with an exception rather than editing the wrong line.
  lines.at(index) = edit(lines.at(index));
  std::string out;
  // Every line, the last one included, gets its '\n' back. An input without a final newline
  // therefore comes back with one.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Decodes a base64 line, changes its bytes and encodes it again.
std::function<std::string(std::string)> bytes_edit(const std::function<void(std::string&)>& change) {
  return [change](std::string line) {
    // value() throws when the line is not strict base64. This helper only suits the two base64
    // lines of a signature file: index 1 (the signature) and index 3 (the global signature).
    std::string bytes = signing::decode_base64_strict(line).value();
    change(bytes);
    return signing::encode_base64(bytes);
  };
}

// key_ and other_ are static, so each key is generated once and shared by every test in the suite.
// other_ only ever serves as the signer the updater does not trust.
class Minisign : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The keys live on the heap because they must
  // outlive every test object.
  static void SetUpTestSuite() {
    key_ = new MinisignKey(MinisignKey::generate());
    other_ = new MinisignKey(MinisignKey::generate());
  }
  // Runs once after the last test, matching the two allocations in SetUpTestSuite.
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  static MinisignKey* key_;
  static MinisignKey* other_;

  // The trusted key as the updater's public-key setting reads it. value() throws if that setting
  // fails to parse; the first test checks that it parses.
  MinisignPublicKey trusted() const { return parse_public_key_setting(key_->public_key_base64()).value(); }
};
// Null until SetUpTestSuite runs, so the keys must not be used from static initialisers.
MinisignKey* Minisign::key_ = nullptr;
MinisignKey* Minisign::other_ = nullptr;

TEST_F(Minisign, PublicKeyAndSignatureFilesOfTheToolAreRead) {
  auto pub = parse_public_key_setting(key_->public_key_base64());
  ASSERT_TRUE(pub.has_value()) << pub.error();
  // The id read out of the setting, printed by key_id_text, must equal the id the tool itself
  // reports for the key.
  EXPECT_EQ(key_id_text(pub->key_id), key_->key_id());
  EXPECT_EQ(pub->key.size(), 32u);
  EXPECT_EQ(key_->public_key_base64().size(), 152u);
  // minisign drops leading zeros of the id.
  EXPECT_EQ(key_id_text(KeyId{0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F}), "FEDCBA987654321");
  EXPECT_EQ(key_id_text(KeyId{}), "0");

  // Drops everything up to and including the first newline, the public key file's comment line.
  // parse_public_key must accept the base64 key line alone and read the same 32 key bytes.
  auto lone_line = parse_public_key(key_->public_key_file().substr(key_->public_key_file().find('\n') + 1));
  ASSERT_TRUE(lone_line.has_value()) << lone_line.error();
  EXPECT_EQ(lone_line->key, pub->key);

  for (auto form : {MinisignForm::kPrehashed, MinisignForm::kLegacy}) {
    auto sig = parse_signature(key_->sign(kFile, kComment, form));
    ASSERT_TRUE(sig.has_value()) << sig.error();
    // The algorithm read from the signature line must be the one that matches the form the tool
    // was asked to sign in.
    EXPECT_EQ(sig->algorithm,
              form == MinisignForm::kLegacy ? MinisignAlgorithm::kLegacy : MinisignAlgorithm::kPrehashed);
    EXPECT_EQ(sig->key_id, pub->key_id);
    EXPECT_EQ(sig->trusted_comment, kComment);
  }
}

TEST_F(Minisign, BothFormsVerifyInMemoryAndFromTheFile) {
  testkit::FakeEnv env;
  const fs::path file = fs::path(::testing::TempDir()) / "minisign-verify.bin";
  // The temporary ofstream is flushed and closed at the end of this statement, so the whole file
  // is on disk before verify_file reads it.
  std::ofstream(file, std::ios::binary) << kFile;
  for (auto form : {MinisignForm::kPrehashed, MinisignForm::kLegacy}) {
    SCOPED_TRACE(form == MinisignForm::kLegacy ? "Ed" : "ED");
    // The signature setting is the tool's whole signature file encoded once more as base64.
    // parse_signature_setting undoes that encoding before reading the four lines.
    auto sig = parse_signature_setting(signing::encode_base64(key_->sign(kFile, kComment, form))).value();
    auto in_memory = verify_message(kFile, sig, trusted());
    EXPECT_TRUE(in_memory.has_value()) << in_memory.error();
    // Reading the bytes from the path must reach the same verdict as verify_message over the same
    // bytes in memory.
    auto from_file = verify_file(env, file, sig, trusted());
    EXPECT_TRUE(from_file.has_value()) << from_file.error();
    // The tool's own signature over a file on disk is the same check.
    auto of_file = parse_signature(key_->sign_file(file, kComment, form)).value();
    EXPECT_TRUE(verify_file(env, file, of_file, trusted()).has_value());
  }
  fs::remove(file);
}

TEST_F(Minisign, EveryTamperingIsRefused) {
  // One refusal to check. signature turns the trusted key's fresh signature file into the one
  // under test. file is the content checked against it. error is a prefix the refusal text must
  // start with.
  struct Tamper {
    std::string name;
    MinisignForm form;
    std::function<std::string(const std::string& sig_file)> signature;  // the signature file to check
    std::string file = kFile;                                           // the bytes to check
    std::string error;
  };
  const std::string no_match = "Failed to verify the update signature: the signature does not match the file";
  const std::string bad_global = "Failed to verify the update signature: the trusted comment's signature is invalid";
  // A signature from another key is named by both ids, the signer's first and the trusted one
  // second.
  const std::string other_key = "Failed to verify the update signature: it was made with key " + other_->key_id() +
                                ", the updater trusts key " + key_->key_id();
  auto same = [](const std::string& s) { return s; };
  std::string changed_file = kFile;
  // Flips the lowest bit of the byte at index 5, keeping the length, so only the content differs.
  changed_file[5] ^= 0x01;

  std::vector<Tamper> cases;
  for (auto form : {MinisignForm::kPrehashed, MinisignForm::kLegacy}) {
    cases.push_back({"one byte of the file changed", form, same, changed_file, no_match});
    cases.push_back({"the file cut short", form, same, kFile.substr(0, kFile.size() - 1), no_match});
    // The signature file's lines, 0-based, are: untrusted comment, signature, trusted comment,
    // global signature. Appending "x" to the trusted comment leaves the file signature intact, but
    // the global signature covers the comment, so the error is bad_global.
    cases.push_back({"the trusted comment changed", form,
                     [](const std::string& s) { return edit_line(s, 2, [](std::string l) { return l + "x"; }); }, kFile,
                     bad_global});
    // The decoded signature line holds 74 bytes: 2 algorithm bytes, 8 key id bytes at index 2,
    // then the signature. Index 20 lies inside the signature proper, so the id still matches and
    // only the cryptographic check can refuse it.
    cases.push_back(
        {"a signature byte changed", form,
         [](const std::string& s) { return edit_line(s, 1, bytes_edit([](std::string& b) { b[20] ^= 1; })); }, kFile,
         no_match});
    cases.push_back(
        {"a global signature byte changed", form,
         [](const std::string& s) { return edit_line(s, 3, bytes_edit([](std::string& b) { b[0] ^= 1; })); }, kFile,
         bad_global});
    // Byte 2 is the first byte of the key id, so the id no longer matches the trusted key. Only
    // the message's fixed prefix is compared, because the changed id appears in the text.
    cases.push_back(
        {"the key id changed", form,
         [](const std::string& s) { return edit_line(s, 1, bytes_edit([](std::string& b) { b[2] ^= 1; })); }, kFile,
         "Failed to verify the update signature: it was made with key "});
    // The trusted key's signature file passed in is ignored. The whole file comes from other_,
    // whose id differs, so the id check refuses it.
    cases.push_back({"signed by another key", form,
                     [form](const std::string&) { return other_->sign(kFile, kComment, form); }, kFile, other_key});
  }
  // Another key's signature carrying the trusted key's id.
  cases.push_back({"another key under the trusted key's id", MinisignForm::kPrehashed,
                   [&](const std::string&) {
                     const KeyId id = parse_signature(key_->sign(kFile, kComment)).value().key_id;
                     return edit_line(other_->sign(kFile, kComment), 1, bytes_edit([&](std::string& b) {
                                        std::copy(id.begin(), id.end(), b.begin() + 2);
                                      }));
                   },
                   kFile, no_match});
  // The prehashed signature read as the legacy form, and the other way round.
  cases.push_back({"ED relabelled Ed", MinisignForm::kPrehashed,
                   [](const std::string& s) { return edit_line(s, 1, bytes_edit([](std::string& b) { b[1] = 'd'; })); },
                   kFile, no_match});
  cases.push_back({"Ed relabelled ED", MinisignForm::kLegacy,
                   [](const std::string& s) { return edit_line(s, 1, bytes_edit([](std::string& b) { b[1] = 'D'; })); },
                   kFile, no_match});

  testkit::FakeEnv env;
  const fs::path file = fs::path(::testing::TempDir()) / "minisign-tamper.bin";
  // For each case the trusted key signs afresh and the case's edit is applied. The result must
  // still parse, then fail in memory with the expected prefix, then fail the same way when read
  // from disk.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.form == MinisignForm::kLegacy ? " (Ed)" : " (ED)"));
    auto sig = parse_signature(c.signature(key_->sign(kFile, kComment, c.form)));
    // Every tampered file still parses, so each refusal comes from verification and never from
    // reading.
    ASSERT_TRUE(sig.has_value()) << sig.error();
    auto in_memory = verify_message(c.file, *sig, trusted());
    ASSERT_FALSE(in_memory.has_value());
    EXPECT_TRUE(in_memory.error().starts_with(c.error)) << in_memory.error();
    // trunc matters: a case whose content is one byte shorter must not leave the previous case's
    // last byte on disk.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.file;
    auto from_file = verify_file(env, file, *sig, trusted());
    ASSERT_FALSE(from_file.has_value());
    // Both paths must produce the identical text, not merely the same prefix.
    EXPECT_EQ(from_file.error(), in_memory.error());
  }
  fs::remove(file);
}

TEST_F(Minisign, MalformedKeysAndSignaturesAreRefusedWhenRead) {
  const std::string sig = key_->sign(kFile, kComment);
  struct Bad {
    std::string name;
    std::string text;
    std::string error;
  };
  // The signature cases all start from one valid prehashed file, each broken in a single place.
  const Bad signatures[] = {
      {"unknown algorithm", edit_line(sig, 1, bytes_edit([](std::string& b) { b[1] = 'X'; })),
       "unknown signature algorithm"},
      {"three lines", sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1), "a signature file has 4 lines, this one 3"},
      {"no trusted comment", edit_line(sig, 2, [](std::string l) { return l.substr(8); }),
       "the third line is not a trusted comment"},
      {"short signature", edit_line(sig, 1, bytes_edit([](std::string& b) { b.pop_back(); })),
       "holds 73 bytes, not 74"},
      {"not base64", edit_line(sig, 3, [](std::string l) { return "*" + l.substr(1); }),
       "the global signature is not base64"},
  };
  // The reading prefix must come first, and the case's own text may appear anywhere after it.
  for (const auto& b : signatures) {
    SCOPED_TRACE(b.name);
    auto parsed = parse_signature(b.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().starts_with("Failed to read the update signature: ")) << parsed.error();
    EXPECT_NE(parsed.error().find(b.error), std::string::npos) << parsed.error();
  }
  // A CRLF signature file is the same file.
  std::string crlf;
  // Turns every '\n' into "\r\n". The parser must accept CRLF line endings.
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(parse_signature(crlf).has_value());

  // A key setting is a whole key file in base64. That file's base64 key line must decode to 42
  // bytes: 2 algorithm, 8 id, 32 key. "Ed12345678" gives only 10.
  const Bad keys[] = {
      {"not base64 at all", "%%%%", "the setting is not base64"},
      {"base64 of nonsense", signing::encode_base64("hello"), "the key line is not base64"},
      {"a key of the wrong length",
       signing::encode_base64("untrusted comment: x\n" + signing::encode_base64("Ed12345678") + "\n"),
       "the key holds 10 bytes, not 42"},
  };
  for (const auto& b : keys) {
    SCOPED_TRACE(b.name);
    auto parsed = parse_public_key_setting(b.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().starts_with("Failed to read the update public key: ")) << parsed.error();
    EXPECT_NE(parsed.error().find(b.error), std::string::npos) << parsed.error();
  }
}

}  // namespace
}  // namespace marrowby::shell_update
