// The signed payload manifest as a format: the exact bytes the signature
// covers, the pretty copy, the strict reader, the validation rules and the
// verification, each failure with its text. Keys are made at test time.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "payload_updater/manifest.h"
#include "signing/signature.h"
#include "testkit/payload_server.h"

using namespace marrowby;
using namespace marrowby::payload_updater;

namespace {

// Sixty characters, the length of a hex SHA-256 digest; the same run is spelled out in
// kSmallCanonical. The reader tests pass digests such as "s" or "ab", and validation refuses only
// a blank sha256.
const std::string kDigest(64, 'a');

// A manifest body as the server might write it; `extra` goes before the
// closing brace.
std::string body_with(const std::string& members) { return "{" + members + "}"; }

// One file with a url, no packages: the smallest valid manifest. Its
// canonical form is written out by hand below.
constexpr const char* kSmallCanonical =
    R"({"payload_version":"1.4.0","created_at":"2025-01-01T00:00:00Z","min_shell_version":"0.2.0",)"
    R"("channel":"stable","platform":null,"files":[{"path":"workspace/package.json","sha256":")"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    R"(","size_bytes":12,"url":"https://p.example/f","mode_unix":420}],"packages":[]})";

// The same members in another order, with extra keys at every level and the
// optional ones partly left out (platform) — the same canonical text.
std::string small_body_reordered(const std::string& signature) {
  // Puts "signature" in the middle of the members and payload_version last, so a verifier can only
  // succeed if it rebuilds the canonical text from the parsed values. It cannot simply cut the
  // signature out of the body. Base64 has no '.', so a signature can never contain "1.4.0".
  return R"({"comment":{"any":[1,2]},"files":[{"mode_unix":420,"url":"https://p.example/f","size_bytes":12,)"
         R"("note":"x","sha256":")" +
         kDigest + R"(","path":"workspace/package.json"}],"signature":")" + signature +
         R"(","channel":"stable","min_shell_version":"0.2.0","created_at":"2025-01-01T00:00:00Z",)"
         R"("payload_version":"1.4.0"})";
}

// The value form of kSmallCanonical. platform stays unset and is written as null, and packages
// stays empty and is written as []. Verification tests compare a verified result to this value
// with ==.
PayloadManifest small_manifest() {
  PayloadManifest m;
  m.payload_version = "1.4.0";
  m.created_at = "2025-01-01T00:00:00Z";
  m.min_shell_version = "0.2.0";
  m.channel = "stable";
  // 0644 is octal, so mode_unix is 6*64 + 4*8 + 4 = 420. That is the decimal number the canonical
  // text carries.
  m.files.push_back({"workspace/package.json", kDigest, 12, "https://p.example/f", 0644});
  return m;
}

PayloadPackageChunk chunk(std::string path, std::uint64_t size, std::uint64_t index, std::uint64_t offset) {
  // The url is built from the index, so every chunk gets its own url. The field order is path,
  // sha256, size, url, index, offset, the same order the canonical writer uses.
  return {std::move(path), kDigest, size, "https://p.example/" + std::to_string(index), index, offset};
}

PayloadManifest package_manifest() {
  PayloadManifest m = small_manifest();
  // A file may lack a url when the manifest has packages, so this manifest stays valid.
  m.files[0].url.clear();
  PayloadManifestPackage p;
  p.id = "core/py";
  p.archive_path = "core.tar.gz";
  p.archive_sha256 = kDigest;
  p.archive_size_bytes = 30;
  p.compression = "tar.gz";
  // This is the valid baseline the package rule cases change. Sizes 10 + 20 total 30, matching
  // archive_size_bytes. The indices 0, 1 follow the positions, and each offset equals the running
  // total before it (0, then 10).
  p.chunks = {chunk("c/0", 10, 0, 0), chunk("c/1", 20, 1, 10)};
  m.packages.push_back(p);
  return m;
}

}  // namespace

// ---- Canonical text and pretty copy ------------------------------------------

TEST(ManifestCanonical, TheSmallManifestIsWrittenExactly) {
  auto text = canonical_manifest_json(small_manifest());
  // The writer returns an expected-like result; error() holds the reason when it fails.
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, kSmallCanonical);
}

TEST(ManifestCanonical, AReadManifestIsWrittenFromItsValuesNotFromTheBody) {
  // Array form of a file, an unknown top-level key, channel and platform
  // left out, no packages: every member still written, in order.
  auto read = parse_signed_manifest(
      R"({"payload_version":"1.0.0","created_at":"t","min_shell_version":"0.1.0","files":[["a","ab",12]],)"
      R"("comment":1,"signature":""})");
  // A three-element file array is accepted. The omitted url is written as "" and mode_unix as
  // null. The empty "signature" and the unknown "comment" member are read but never reach the
  // canonical text.
  ASSERT_TRUE(read) << read.error();
  auto text = canonical_manifest_json(read->manifest);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"payload_version":"1.0.0","created_at":"t","min_shell_version":"0.1.0","channel":null,)"
                   R"("platform":null,"files":[{"path":"a","sha256":"ab","size_bytes":12,"url":"","mode_unix":null}],)"
                   R"("packages":[]})");
}

TEST(ManifestCanonical, StringsCarryTheLeastEscaping) {
  PayloadManifest m = small_manifest();
  // This covers quote and backslash, the five short-escaped controls, two controls with no short
  // form, a slash, DEL and multi-byte UTF-8. Only the first seven kinds are escaped.
  m.created_at = std::string("q\" b\\ \b\t\n\f\r \x01\x1f / \x7f \xc3\xa9 \xf0\x9f\x8e\xb5");
  auto text = canonical_manifest_json(m);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("created_at":"q\" b\\ \b\t\n\f\r \u0001\u001f / )"
                       "\x7f \xc3\xa9 \xf0\x9f\x8e\xb5\""),
            std::string::npos)
      << *text;
}

TEST(ManifestCanonical, PackagesAndChunksKeepTheirMemberOrder) {
  auto text = canonical_manifest_json(package_manifest());
  ASSERT_TRUE(text);
  // Package members are written in the order id, archive_path, archive_sha256, archive_size_bytes,
  // compression, chunks. Chunk members go path, sha256, size_bytes, url, index, offset_bytes.
  EXPECT_NE(text->find(R"("packages":[{"id":"core/py","archive_path":"core.tar.gz","archive_sha256":")" + kDigest +
                       R"(","archive_size_bytes":30,"compression":"tar.gz","chunks":[{"path":"c/0","sha256":")" +
                       kDigest + R"(","size_bytes":10,"url":"https://p.example/0","index":0,"offset_bytes":0},)"),
            std::string::npos)
      << *text;
  // This closes the last chunk, the chunks array, the package, the packages array and the top
  // object, with no whitespace anywhere.
  EXPECT_TRUE(text->ends_with(R"("index":1,"offset_bytes":10}]}]})")) << *text;
}

TEST(ManifestCanonical, ThePrettyCopyHasTheSameMembersIndentedByTwo) {
  PayloadManifest m = small_manifest();
  // With no mode, the member is still written, as null.
  m.files[0].mode_unix.reset();
  auto text = manifest_to_pretty_json(m);
  ASSERT_TRUE(text);
  // The expected pretty text uses a ": " separator, two spaces per level and [] for an empty
  // array. It has no trailing newline.
  EXPECT_EQ(*text,
            "{\n"
            "  \"payload_version\": \"1.4.0\",\n"
            "  \"created_at\": \"2025-01-01T00:00:00Z\",\n"
            "  \"min_shell_version\": \"0.2.0\",\n"
            "  \"channel\": \"stable\",\n"
            "  \"platform\": null,\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"path\": \"workspace/package.json\",\n"
            "      \"sha256\": \"" +
                kDigest +
                "\",\n"
                "      \"size_bytes\": 12,\n"
                "      \"url\": \"https://p.example/f\",\n"
                "      \"mode_unix\": null\n"
                "    }\n"
                "  ],\n"
                "  \"packages\": []\n"
                "}");
}

TEST(ManifestCanonical, TextThatIsNotUtf8CannotBeWritten) {
  PayloadManifest m = small_manifest();
  // A lone 0xff byte is not valid UTF-8, so both writers fail instead of escaping it.
  m.channel = std::string("\xff");
  EXPECT_FALSE(canonical_manifest_json(m));
  EXPECT_FALSE(manifest_to_pretty_json(m));
}

// ---- The reader ------------------------------------------------------------------

TEST(ManifestReader, ReadsEveryFieldAndTheDefaults) {
  // These are the largest 64-bit size and the largest 32-bit mode. The package and its chunk use
  // the six-element array form. "channel" is an explicit null and "platform" is absent.
  auto read = parse_signed_manifest(
      R"({"payload_version":"1.0.0","created_at":"t","min_shell_version":"0.1.0","channel":null,)"
      R"("files":[{"path":"a","sha256":"s","size_bytes":18446744073709551615,"mode_unix":4294967295}],)"
      R"("packages":[["p","a.tgz","s",3,"tar.gz",[["c","s",3,"u",0,0]]]],"signature":"sig"})");
  ASSERT_TRUE(read) << read.error();
  const PayloadManifest& m = read->manifest;
  EXPECT_EQ(read->signature, "sig");
  // An explicit null and a missing member both read as nullopt.
  EXPECT_EQ(m.channel, std::nullopt);
  EXPECT_EQ(m.platform, std::nullopt);
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].size_bytes, 18446744073709551615ull);
  // A file with no "url" member reads as an empty url.
  EXPECT_EQ(m.files[0].url, "");
  EXPECT_EQ(m.files[0].mode_unix, 4294967295u);
  ASSERT_EQ(m.packages.size(), 1u);
  // Array elements map to chunk fields in member order: path, sha256, size, url, index, offset.
  EXPECT_EQ(m.packages[0].chunks, (std::vector<PayloadPackageChunk>{{"c", "s", 3, "u", 0, 0}}));
}

TEST(ManifestReader, RefusesWhatTheRulesRefuse) {
  const std::string head = R"("payload_version":"1.0.0","created_at":"t","min_shell_version":"0.1.0",)";
  const std::string sig = R"(,"signature":"s")";
  struct Case {
    std::string body;
    std::string error_part;
  };
  // Each error text only has to contain error_part. Where a path such as files[0].size_bytes
  // appears, it names the member being read.
  const Case cases[] = {
      {"[1]", "expected struct SignedPayloadManifest"},
      {body_with(head + R"("files":[])"), "missing field `signature`"},
      {body_with(head + R"("files":[])" + sig + sig), "duplicate field `signature`"},
      {body_with(R"("created_at":"t","min_shell_version":"0.1.0","files":[])" + sig),
       "missing field `payload_version`"},
      {body_with(head + R"("files":[{"path":"a","sha256":"s","size_bytes":"12"}])" + sig), "at files[0].size_bytes"},
      {body_with(head + R"("files":[{"path":"a","sha256":"s","size_bytes":12.0}])" + sig), "floating point"},
      {body_with(head + R"("files":[{"path":"a","sha256":"s","size_bytes":-1}])" + sig), "integer `-1`"},
      {body_with(head + R"("files":[{"path":"a","sha256":"s","size_bytes":18446744073709551616}])" + sig),
       "size_bytes"},
      {body_with(head + R"("files":[{"path":"a","sha256":"s","size_bytes":1,"mode_unix":4294967296}])" + sig),
       "mode_unix"},
      {body_with(head + R"("files":[{"path":"a","sha256":"s","size_bytes":1,"url":null}])" + sig), "files[0].url"},
      {body_with(head + R"("files":[["a","s"]])" + sig),
       "invalid length 2, expected struct PayloadManifestFile with 5 elements"},
      {body_with(head + R"("files":[["a","s",1,"u",null,7]])" + sig),
       "invalid length 6, expected 5 elements in sequence"},
      {body_with(head + R"("files":[],"packages":[["p","a","s",1,"tar.gz"]])" + sig),
       "expected struct PayloadManifestPackage with 6 elements"},
      {body_with(head + R"("files":[],"packages":[["p","a","s",1,"tar.gz",[["c","s",1,"u",0]]]])" + sig),
       "expected struct PayloadPackageChunk with 6 elements"},
      {body_with(head + R"("files":{})" + sig), "expected a sequence"},
      {body_with(head + R"("channel":7,"files":[])" + sig), "at channel"},
      {body_with(head + R"("files":[])" + sig) + " x", "parse error"},
  };
  // Every case must fail. The message shows the body and the error that came back.
  for (const auto& c : cases) {
    auto read = parse_signed_manifest(c.body);
    ASSERT_FALSE(read) << c.body;
    EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.body << "\n  -> " << read.error();
  }
}

TEST(ManifestReader, ReadsPayloadMetadataInBothForms) {
  struct Case {
    const char* text;
    std::optional<std::string> version;
  };
  // The metadata reader takes an object or a one-element array. A missing or null payload_version
  // reads as nullopt, and unknown members are ignored.
  const Case good[] = {{"{}", std::nullopt},
                       {R"({"payload_version":null})", std::nullopt},
                       {R"({"payload_version":"1.4.0","extra":1})", "1.4.0"},
                       {R"(["0.2.9"])", "0.2.9"}};
  for (const auto& c : good) {
    auto read = parse_payload_metadata(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    EXPECT_EQ(read->payload_version, c.version) << c.text;
  }
  // An empty array lacks the one required element.
  auto empty = parse_payload_metadata("[]");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().find("struct PayloadMetadata with 1 element"), std::string::npos) << empty.error();
  // A number where a version string belongs is refused.
  EXPECT_FALSE(parse_payload_metadata(R"({"payload_version":1})"));
}

// ---- Validation ----------------------------------------------------------------------

TEST(ManifestValidation, EachRuleRefusesWithItsText) {
  struct Case {
    const char* name;
    // Each case changes a copy of small_manifest, so exactly one rule is broken at a time.
    std::function<void(PayloadManifest&)> change;
    std::string error;
  };
  // A whitespace-only version counts as missing. A leading blank is kept, so the message shows two
  // spaces before 1.0.0. Pre-release and build suffixes are refused. "C:x" counts as rooted, and
  // "./" leaves an empty path. The reserved names are still caught behind "./" or a backslash
  // separator.
  const Case cases[] = {
      {"blank version", [](auto& m) { m.payload_version = " \t"; },
       "Runtime payload manifest is missing payload_version"},
      {"leading blank", [](auto& m) { m.payload_version = " 1.0.0"; },
       "Invalid payload_version  1.0.0 in runtime payload manifest: "},
      {"pre-release", [](auto& m) { m.payload_version = "1.0.0-rc.1"; },
       "Invalid payload_version 1.0.0-rc.1 in runtime payload manifest: expected plain major.minor.patch"},
      {"build", [](auto& m) { m.payload_version = "1.0.0+7"; },
       "Invalid payload_version 1.0.0+7 in runtime payload manifest: expected plain major.minor.patch"},
      {"no files", [](auto& m) { m.files.clear(); }, "Runtime payload manifest contains no files"},
      {"dot-dot", [](auto& m) { m.files[0].path = "../x"; }, "Payload path may not contain '..': ../x"},
      {"rooted", [](auto& m) { m.files[0].path = "/x"; }, "Payload path must be relative: /x"},
      {"drive", [](auto& m) { m.files[0].path = "C:x"; }, "Payload path must be relative: C:x"},
      {"empty", [](auto& m) { m.files[0].path = "./"; }, "Payload path may not be empty"},
      {"blank sha", [](auto& m) { m.files[0].sha256 = "  "; },
       "Manifest entry workspace/package.json is missing sha256"},
      {"blank url", [](auto& m) { m.files[0].url = " "; }, "Manifest entry workspace/package.json is missing url"},
      // The file system would cut the name at the NUL: "a" would be written.
      {"NUL", [](auto& m) { m.files[0].path = std::string("a\0b", 3); },
       "Payload path may not contain a NUL character: a\\u0000b"},
      // Names the shell writes itself: the payload would never match its
      // manifest again.
      {"the manifest copy", [](auto& m) { m.files[0].path = "payload-manifest.json"; },
       "Manifest entry payload-manifest.json uses a name reserved for the shell's own files"},
      {"the ready marker", [](auto& m) { m.files[0].path = "./.payload-ready"; },
       "Manifest entry ./.payload-ready uses a name reserved for the shell's own files"},
      {"the package cache", [](auto& m) { m.files[0].path = ".package-cache\\core/a"; },
       "Manifest entry .package-cache\\core/a uses a name reserved for the shell's own files"},
  };
  for (const auto& c : cases) {
    PayloadManifest m = small_manifest();
    c.change(m);
    auto st = validate_payload_manifest(m);
    ASSERT_FALSE(st) << c.name;
    // A text ending in ": " is only a prefix, since the version parser's own reason follows it.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(st.error().starts_with(c.error)) << c.name << ": " << st.error();
    } else {
      EXPECT_EQ(st.error(), c.error) << c.name;
    }
  }
}

TEST(ManifestValidation, TheReservedNamesAreOnlyThoseAtTheTopOfThePayload) {
  // Reserved names match only whole, at the top level and case-sensitively. A nested copy, a
  // different case or an added suffix is an ordinary path.
  for (const char* path : {"docs/payload-manifest.json", "sub/.payload-ready", "Payload-Manifest.json",
                           "x/.package-cache/a", ".payload-ready.txt"}) {
    PayloadManifest m = small_manifest();
    m.files[0].path = path;
    auto st = validate_payload_manifest(m);
    EXPECT_TRUE(st) << path << ": " << st.error();
  }
}

TEST(ManifestValidation, PackageAndChunkRulesRefuseWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(PayloadManifestPackage&)> change;
    std::string error;
  };
  // An index must equal the chunk's position, and each offset must equal the sum of the sizes
  // before it. The sizes must add up to archive_size_bytes exactly. Compression names match
  // case-sensitively. A UNC path counts as rooted, like one with a leading slash.
  const Case cases[] = {
      {"archive path", [](auto& p) { p.archive_path = "a/../b"; }, "Payload path may not contain '..': a/../b"},
      {"id", [](auto& p) { p.id = " "; }, "Runtime payload package is missing id"},
      {"archive sha", [](auto& p) { p.archive_sha256 = ""; }, "Package core/py is missing archive_sha256"},
      {"size 0", [](auto& p) { p.archive_size_bytes = 0; }, "Package core/py has archive_size_bytes=0"},
      {"capitals", [](auto& p) { p.compression = "TAR.GZ"; }, "Package core/py uses unsupported compression TAR.GZ"},
      {"no chunks", [](auto& p) { p.chunks.clear(); }, "Package core/py contains no chunks"},
      {"chunk path", [](auto& p) { p.chunks[1].path = "\\\\server\\share\\x"; },
       "Payload path must be relative: \\\\server\\share\\x"},
      {"chunk sha", [](auto& p) { p.chunks[0].sha256 = "\n"; }, "Chunk c/0 is missing sha256"},
      {"chunk size", [](auto& p) { p.chunks[0].size_bytes = 0; }, "Chunk c/0 has size_bytes=0"},
      {"chunk url", [](auto& p) { p.chunks[1].url = ""; }, "Chunk c/1 is missing url"},
      {"index 0, 2", [](auto& p) { p.chunks[1].index = 2; }, "Chunk c/1 has non-sequential index 2"},
      {"offset gap", [](auto& p) { p.chunks[1].offset_bytes = 11; },
       "Chunk c/1 has unexpected offset 11 (expected 10)"},
      {"total", [](auto& p) { p.archive_size_bytes = 31; },
       "Package core/py chunk sizes total 30 bytes but archive_size_bytes is 31"},
      // A size near 2^64 must not wrap the running total round to an offset
      // that a third chunk then claims.
      {"total wraps",
       [](auto& p) {
         // UINT64_MAX - 9 is 2^64 - 10, so after c/0's 10 bytes the running total is exactly 2^64.
         // A 64-bit counter would wrap that to 0 and accept c/2 at offset 0. The expected text
         // shows the full 18446744073709551616, and the offset check fails before the archive size
         // of 5 is looked at.
         p.chunks[1].size_bytes = UINT64_MAX - 9;
         p.chunks.push_back(chunk("c/2", 5, 2, 0));
         p.archive_size_bytes = 5;
       },
       "Chunk c/2 has unexpected offset 0 (expected 18446744073709551616)"},
  };
  for (const auto& c : cases) {
    PayloadManifest m = package_manifest();
    // Each case changes the only package of a fresh package_manifest.
    c.change(m.packages[0]);
    auto st = validate_payload_manifest(m);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error(), c.error) << c.name;
  }
}

TEST(ManifestValidation, FilesMayLackAUrlOnlyWhenPackagesBringThem) {
  PayloadManifest with_package = package_manifest();
  // The file's url was cleared, and the package makes that acceptable.
  EXPECT_TRUE(validate_payload_manifest(with_package));
  PayloadManifest without = small_manifest();
  without.files[0].url = "";
  // The same missing url with no packages is refused.
  EXPECT_EQ(validate_payload_manifest(without).error(), "Manifest entry workspace/package.json is missing url");
}

TEST(ManifestValidation, TheMinimumShellVersionIsTheRunningOneOrOlder) {
  struct Case {
    const char* min;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"0.2.9", ""},
      {"0.1.0", ""},
      {"0.2.10", "Runtime payload 1.4.0 requires shell 0.2.10 or newer (current shell: 0.2.9)."},
      {"1.0.0", "Runtime payload 1.4.0 requires shell 1.0.0 or newer (current shell: 0.2.9)."},
      {"0.2.9-rc.1",
       "Invalid min_shell_version 0.2.9-rc.1 in runtime payload manifest: expected plain major.minor.patch"},
  };
  for (const auto& c : cases) {
    PayloadManifest m = small_manifest();
    m.min_shell_version = c.min;
    auto st = check_min_shell_version(m);
    // An empty expected text means the version must be accepted.
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(st) << c.min << ": " << st.error();
    } else {
      ASSERT_FALSE(st) << c.min;
      EXPECT_EQ(st.error(), c.error);
    }
  }
  PayloadManifest bad = small_manifest();
  bad.min_shell_version = "v1";
  // A malformed version is refused before any comparison. Only the prefix is fixed, because the
  // parser's reason follows.
  EXPECT_TRUE(
      check_min_shell_version(bad).error().starts_with("Invalid min_shell_version v1 in runtime payload manifest: "));
}

// ---- Verification --------------------------------------------------------------------

class ManifestVerification : public ::testing::Test {
 protected:
  // Each test gets a freshly generated key pair.
  testkit::SigningKey key = testkit::SigningKey::generate();
  std::string public_key = key.public_key_base64();
  // This signs the canonical bytes exactly. Every body built by small_body_reordered carries this
  // signature.
  std::string good_signature = key.sign_base64(kSmallCanonical);
};

TEST_F(ManifestVerification, AManifestInAnyKeyOrderWithExtraKeysVerifies) {
  // The key order, the extra members and the missing platform all differ from kSmallCanonical, yet
  // verification succeeds. The signed text comes from the parsed values, not the received bytes.
  auto verified = verify_signed_manifest(small_body_reordered(good_signature), public_key);
  ASSERT_TRUE(verified) << verified.error();
  // On success the verifier returns the manifest itself, which must equal the value it was built
  // from.
  EXPECT_EQ(*verified, small_manifest());
}

TEST_F(ManifestVerification, EveryFailureHasItsText) {
  // This is a valid public key from a different pair, so it decodes but cannot verify
  // good_signature.
  const std::string other_key = testkit::SigningKey::generate().public_key_base64();
  const std::string der = key.public_key_der();
  // The same 32 key bytes under the X25519 identifier (1.3.101.110).
  std::string x25519 = der;
  x25519[8] = 0x6e;
  // The SubjectPublicKeyInfo cut by one key byte (lengths adjusted).
  std::string short_key = der.substr(0, der.size() - 1);
  short_key[1] = 0x29;
  short_key[10] = 0x20;

  std::string changed_body = small_body_reordered(good_signature);
  // The first "1.4.0" in the reordered body is payload_version, because the signature text cannot
  // contain a '.'. The changed value no longer matches the signed bytes.
  changed_body.replace(changed_body.find("1.4.0"), 5, "1.4.1");

  PayloadManifest invalid = small_manifest();
  invalid.files[0].sha256 = " ";

  struct Case {
    const char* name;
    std::string body;
    std::string key;
    std::string error;  // a text ending in ": " is a prefix
  };
  // Base64 is decoded strictly, so blanks or a line break around the key are refused before any
  // DER parsing. The key bytes alone, a shortened or extended structure, a different algorithm
  // identifier and an empty key are all refused as DER. The JSON escape \n puts a real newline
  // into the signature text. Signatures one byte either side of 64 decode but are refused as
  // bytes.
  const Case cases[] = {
      {"not JSON", "{", public_key, "Invalid runtime manifest JSON: "},
      {"key with blanks", small_body_reordered(good_signature), " " + public_key + " ",
       "Invalid runtime update public key (base64): "},
      {"key with a line break", small_body_reordered(good_signature),
       public_key.substr(0, 30) + "\n" + public_key.substr(31), "Invalid runtime update public key (base64): "},
      {"raw 32-byte key", small_body_reordered(good_signature), testkit::base64(der.substr(12)),
       "Invalid runtime update public key (DER): "},
      {"short key", small_body_reordered(good_signature), testkit::base64(short_key),
       "Invalid runtime update public key (DER): "},
      {"trailing byte", small_body_reordered(good_signature), testkit::base64(der + "x"),
       "Invalid runtime update public key (DER): "},
      {"other algorithm", small_body_reordered(good_signature), testkit::base64(x25519),
       "Invalid runtime update public key (DER): "},
      {"empty key", small_body_reordered(good_signature), "", "Invalid runtime update public key (DER): "},
      {"signature with a line break",
       small_body_reordered(good_signature.substr(0, 40) + "\\n" + good_signature.substr(41)), public_key,
       "Invalid manifest signature (base64): "},
      {"63 bytes", small_body_reordered(testkit::base64(std::string(63, 'x'))), public_key,
       "Invalid manifest signature bytes: "},
      {"65 bytes", small_body_reordered(testkit::base64(std::string(65, 'x'))), public_key,
       "Invalid manifest signature bytes: "},
      {"other key", small_body_reordered(good_signature), other_key,
       "Runtime payload manifest signature verification failed"},
      {"other bytes signed", small_body_reordered(key.sign_base64(std::string(kSmallCanonical) + " ")), public_key,
       "Runtime payload manifest signature verification failed"},
      {"one byte changed", changed_body, public_key, "Runtime payload manifest signature verification failed"},
      {"invalid and wrongly signed: the validation speaks",
       [&] {
         // The digest becomes a blank, so the body both breaks the sha256 rule and no longer
         // matches good_signature.
         std::string b = small_body_reordered(good_signature);
         b.replace(b.find(kDigest), kDigest.size(), " ");
         // The validation text is the one returned, not the signature failure.
         return b;
       }(),
       public_key, "Manifest entry workspace/package.json is missing sha256"},
  };
  for (const auto& c : cases) {
    auto verified = verify_signed_manifest(c.body, c.key);
    ASSERT_FALSE(verified) << c.name;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(verified.error().starts_with(c.error)) << c.name << ": " << verified.error();
      // Prefix cases must also carry the underlying reason after the fixed text.
      EXPECT_GT(verified.error().size(), c.error.size()) << c.name << ": the library's reason follows";
    } else {
      // Verification failures carry one fixed text, whichever of key, bytes or body caused them.
      EXPECT_EQ(verified.error(), c.error) << c.name;
    }
  }
}

// Correctly signed, and refused all the same: a path the file system would
// cut at its NUL, and names the shell writes into the payload folder itself.
TEST_F(ManifestVerification, ASignedPathWithANulOrAReservedNameIsRefused) {
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {std::string("a\0b", 3), "Payload path may not contain a NUL character: a\\u0000b"},
      {"payload-manifest.json", "Manifest entry payload-manifest.json uses a name reserved for the shell's own files"},
      {".payload-ready", "Manifest entry .payload-ready uses a name reserved for the shell's own files"},
  };
  for (const auto& c : cases) {
    // The testkit manifest builds and signs its own body, so the signature over these paths is
    // valid.
    testkit::TestManifest m;
    m.payload_version = "1.4.0";
    m.files.push_back({c.path, kDigest, 1, "https://p.example/f", std::nullopt});
    auto verified = verify_signed_manifest(m.signed_body(key), public_key);
    ASSERT_FALSE(verified) << c.error;
    // A valid signature does not bypass the path rules; the verifier returns the exact validation
    // text.
    EXPECT_EQ(verified.error(), c.error);
  }
}

TEST_F(ManifestVerification, ASignatureOverTheFormWithoutDefaultedMembersDoesNotVerify) {
  // A signer that left out "packages":[] signed other bytes.
  std::string without_packages(kSmallCanonical);
  // `,"packages":[]` is 14 characters (comma, 10-character quoted name, colon, two brackets).
  // Removing it gives the text a signer would produce if it left defaulted members out.
  without_packages.erase(without_packages.find(R"(,"packages":[])"), 14);
  // The verifier always writes "packages":[], so a signature over the shorter text does not match.
  auto verified = verify_signed_manifest(small_body_reordered(key.sign_base64(without_packages)), public_key);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "Runtime payload manifest signature verification failed");
}

// ---- Strict Base64 -------------------------------------------------------------------

TEST(StrictBase64, DecodesOnlyCanonicalPaddedText) {
  struct Good {
    const char* text;
    std::string bytes;
  };
  // The empty text decodes to no bytes. One or two '=' pad a final group that carries two or one
  // bytes.
  const Good good[] = {{"", ""}, {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"}, {"+/8=", "\xfb\xff"}};
  for (const auto& g : good) {
    auto decoded = signing::decode_base64_strict(g.text);
    ASSERT_TRUE(decoded) << g.text << ": " << decoded.error();
    EXPECT_EQ(*decoded, g.bytes) << g.text;
  }
  // Wrong lengths, misplaced padding, characters outside the alphabet
  // (blanks, line breaks, the URL-safe pair) and non-zero leftover bits.
  const char* bad[] = {"YQ",    "YQ=",  "YQ===", "Y===", "=YQ=", "YQ=a", "YWJjZA==YWJj", " YWJ",
                       "YWJ\n", "YW J", "YWJ-",  "YWJ_", "YR==", "YWJ=", "YWL=",         "YWJjZA==x"};
  for (const char* text : bad) {
    auto decoded = signing::decode_base64_strict(text);
    EXPECT_FALSE(decoded) << '"' << text << "\" decoded";
  }
  // This error names the symbol, its byte value and its offset, and states that the bits it leaves
  // over are not zero.
  EXPECT_EQ(signing::decode_base64_strict("YWK=").error(),
            "invalid last symbol 'K' (byte 75) at offset 2: the bits it leaves over are not zero");
}
