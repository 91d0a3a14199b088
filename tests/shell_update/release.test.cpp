/*
 * Tests parse_release, which reads a release document's JSON and picks the entry for one platform
 * key. It yields a Release of version, notes, pub_date, url and signature, or a text that starts
 * with kInvalidReleaseJson and ": " and names the problem. The first test covers accepted shapes,
 * including absent or null optional fields and unknown keys. The second lists each refused shape
 * with the text it must contain.
 */
#include "shell_update/release.h"

#include <gtest/gtest.h>

namespace marrowby::shell_update {
namespace {

struct DocumentCase {
  std::string name;
  std::string body;
  std::string problem;  // empty: valid
};

// A well-formed platform entry. Its url and signature texts must reach the Release unchanged.
const std::string kEntry = R"({"url": "https://dl.example/0.3.0.tar.gz", "signature": "c2ln"})";

// Wraps a platforms value in a document with version, notes and pub_date set, so the cases around
// it differ only in platforms.
std::string with_platforms(const std::string& platforms) {
  return R"({"version": "0.3.0", "notes": "n", "pub_date": "2026-12-01T10:00:00Z", "platforms": )" + platforms + "}";
}

TEST(ReleaseDocument, ValidDocumentsAreReadForThisPlatform) {
  // Two platforms are present; only the linux-x86_64 entry may end up in the result.
  auto full = parse_release(
      with_platforms(R"({"linux-aarch64": {"url": "https://x/a", "signature": "b"}, "linux-x86_64": )" + kEntry + "}"),
      "linux-x86_64");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(*full, (Release{"0.3.0", "n", "2026-12-01T10:00:00Z", "https://dl.example/0.3.0.tar.gz", "c2ln"}));

  struct ValidCase {
    std::string name;
    std::string body;
    Release expected;
  };
  // Absent and null notes both read as an empty text, and an absent or null date as nullopt.
  // expect only overrides version, url and signature on this base.
  const Release entry{"1.0.0", "", std::nullopt, "https://dl.example/0.3.0.tar.gz", "c2ln"};
  auto expect = [&](std::string version, std::string url = "https://dl.example/0.3.0.tar.gz",
                    std::string sig = "c2ln") {
    Release r = entry;
    r.version = std::move(version);
    r.url = std::move(url);
    r.signature = std::move(sig);
    return r;
  };
  const ValidCase cases[] = {
      {"notes and date absent", R"({"version": "1.0.0", "platforms": {"linux-x86_64": )" + kEntry + "}}",
       expect("1.0.0")},
      {"notes and date null",
       R"({"version": "1.0.0", "notes": null, "pub_date": null, "platforms": {"linux-x86_64": )" + kEntry + "}}",
       expect("1.0.0")},
      {"pre-release and build", R"({"version": "1.0.0-rc.1+b7", "platforms": {"linux-x86_64": )" + kEntry + "}}",
       expect("1.0.0-rc.1+b7")},
      {"unknown keys",
       R"({"version": "1.0.0", "extra": [1], "platforms": {"linux-x86_64": {"url": "https://x", "signature": "s", "size": 3}}})",
       expect("1.0.0", "https://x", "s")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_release(c.body, "linux-x86_64");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(ReleaseDocument, InvalidDocumentsAreRefusedAsNoValidReleaseJson) {
  const DocumentCase cases[] = {
      {"empty body", "", "not JSON"},
      {"HTML error page", "<html>502</html>", "not JSON"},
      {"trailing bytes", with_platforms("{}") + "x", "not JSON"},
      {"repeated key", R"({"version": "0.3.0", "version": "0.4.0", "platforms": {}})", "not JSON"},
      {"an array", "[1]", "the document is sequence, not an object"},
      {"no version", R"({"platforms": {"linux-x86_64": )" + kEntry + "}}", "\"version\" is missing"},
      {"numeric version", R"({"version": 3, "platforms": {}})", "\"version\" is integer `3`, not a text"},
      {"not semantic", R"({"version": "0.3", "platforms": {}})", "\"version\" 0.3 is not a semantic version"},
      {"leading v", R"({"version": "v0.3.0", "platforms": {}})", "is not a semantic version"},
      {"notes not text", R"({"version": "0.3.0", "notes": 1, "platforms": {}})", "\"notes\" is integer `1`"},
      {"no platforms", R"({"version": "0.3.0"})", "\"platforms\" is missing"},
      {"platforms a list", R"({"version": "0.3.0", "platforms": []})", "\"platforms\" is sequence, not a map"},
      {"other platforms only", with_platforms(R"({"windows-x86_64": )" + kEntry + "}"),
       "no entry for linux-x86_64 in \"platforms\""},
      {"entry not a map", with_platforms(R"({"linux-x86_64": "https://x"})"), "the entry for linux-x86_64 is string"},
      {"no url", with_platforms(R"({"linux-x86_64": {"signature": "s"}})"), "\"url\" of linux-x86_64 is missing"},
      {"no signature", with_platforms(R"({"linux-x86_64": {"url": "https://x"}})"),
       "\"signature\" of linux-x86_64 is missing"},
      {"blank signature", with_platforms(R"({"linux-x86_64": {"url": "https://x", "signature": "  "}})"),
       "\"signature\" of linux-x86_64 is empty"},
      {"null url", with_platforms(R"({"linux-x86_64": {"url": null, "signature": "s"}})"),
       "\"url\" of linux-x86_64 is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_release(c.body, "linux-x86_64");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(std::string(kInvalidReleaseJson) + ": ")) << r.error();
    EXPECT_NE(r.error().find(c.problem), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace marrowby::shell_update
