// Serving the embedded page: path resolution, content types and the policy.
#include <gtest/gtest.h>

#include "framework/context.h"

using namespace marrowby;
using namespace marrowby::framework;

namespace {

constexpr std::string_view kIndex = "<!doctype html><title>page</title>";
constexpr std::string_view kScript = "console.log(1)";
constexpr std::string_view kHelp = "<p>help</p>";

// Three stored files and one global script hash; every resolution case below runs against this
// set, so these paths decide which fallbacks apply.
EmbeddedAssets sample_assets() {
  EmbeddedAssets a;
  a.files = {{"/index.html", kIndex, ""}, {"/assets/app.js", kScript, ""}, {"/help/index.html", kHelp, ""}};
  a.global_hashes = {{CspHashKind::script, "'sha256-abc='"}};
  return a;
}

SecurityConfig sample_security() {
  SecurityConfig s;
  // Inline script and style are both allowed here, so the tests can see page_policy keep the
  // script allowance only when a script hash exists.
  s.csp = "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'";
  return s;
}

TEST(ResolveAsset, PathsFallBackToThePageDocument) {
  struct Case {
    const char* requested;
    const char* served;
  };
  // Rules the table traces: "" and "/" give the page document, a missing leading slash is added,
  // "/index" gains ".html", a trailing slash is dropped, "/help" finds "/help/index.html", and an
  // unknown path falls back to "/index.html" instead of failing.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/index", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/app.js/", "/assets/app.js"},
      {"/help", "/help/index.html"},
      {"/help/", "/help/index.html"},
      {"/no/such/file.png", "/index.html"},
  };
  auto assets = sample_assets();
  for (const auto& c : cases) {
    auto served = resolve_asset(assets, sample_security(), c.requested);
    ASSERT_TRUE(served) << c.requested << ": " << served.error();
    EXPECT_EQ(served->path, c.served) << c.requested;
  }
}

TEST(ResolveAsset, HtmlCarriesThePolicyWithHashesAndOtherFilesDoNot) {
  auto assets = sample_assets();
  auto page = resolve_asset(assets, sample_security(), "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime, "text/html");
  EXPECT_EQ(page->body, kIndex);
  // The global script hash is appended to script-src, and 'unsafe-inline' survives there only
  // because that hash exists.
  EXPECT_EQ(page->csp,
            "default-src 'self'; script-src 'self' 'unsafe-inline' 'sha256-abc='; style-src 'self' 'unsafe-inline'");
  auto script = resolve_asset(assets, sample_security(), "/assets/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->mime, "text/javascript");
  // Files other than HTML get an empty policy string.
  EXPECT_EQ(script->csp, "");
}

TEST(ResolveAsset, MissingIndexAndDecodeFailuresAreErrors) {
  EmbeddedAssets none;
  none.files = {{"/assets/app.js", kScript, ""}};
  // Without "/index.html" the fallback has nothing to serve, so even "/" becomes an error rather
  // than some other file.
  EXPECT_FALSE(resolve_asset(none, sample_security(), "/"));

  auto broken = sample_assets();
  // The decoder's failure text reaches the caller unchanged as the error.
  broken.decode = [](std::string_view) -> Result<std::string> { return fail(std::string("corrupt stream")); };
  auto served = resolve_asset(broken, sample_security(), "/");
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), "corrupt stream");
}

TEST(ResolveAsset, TheDecoderTurnsStoredBytesIntoServedBytes) {
  auto assets = sample_assets();
  // The decoder receives the resolved file's stored bytes ("console.log(1)"), and its result
  // becomes the body.
  assets.decode = [](std::string_view stored) -> Result<std::string> { return "decoded:" + std::string(stored); };
  auto served = resolve_asset(assets, sample_security(), "/assets/app.js");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "decoded:console.log(1)");
}

TEST(PagePolicy, HashesGoToTheirDirective) {
  const std::vector<CspHash> hashes = {{CspHashKind::script, "'sha256-s='"}, {CspHashKind::style, "'sha256-t='"}};
  // Each hash goes to the directive of its kind and is appended after that directive's existing
  // sources.
  EXPECT_EQ(page_policy("default-src 'self'; script-src 'self'; style-src 'self'", hashes),
            "default-src 'self'; script-src 'self' 'sha256-s='; style-src 'self' 'sha256-t='");
  // Directives the policy lacks are added; a directive whose name merely
  // begins like another is not mistaken for it.
  EXPECT_EQ(page_policy("default-src 'self'; script-src-elem 'none'", {{CspHashKind::script, "'sha256-s='"}}),
            "default-src 'self'; script-src-elem 'none'; script-src 'sha256-s='");
  // Empty directives and trailing whitespace are dropped, so the result ends without a separator.
  EXPECT_EQ(page_policy("default-src 'self';;  ", {}), "default-src 'self'");
}

TEST(PagePolicy, InlineScriptIsNeverAllowedWithoutAHash) {
  const std::string csp = "script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'";
  // With no script hash, 'unsafe-inline' is removed from script-src but kept in style-src; a style
  // hash alone changes only style-src.
  EXPECT_EQ(page_policy(csp, {}), "script-src 'self'; style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(page_policy(csp, {{CspHashKind::style, "'sha256-t='"}}),
            "script-src 'self'; style-src 'self' 'unsafe-inline' 'sha256-t='");
  EXPECT_EQ(page_policy(csp, {{CspHashKind::script, "'sha256-s='"}}),
            "script-src 'self' 'unsafe-inline' 'sha256-s='; style-src 'self' 'unsafe-inline'");
}

TEST(MimeForPath, ByExtension) {
  EXPECT_EQ(mime_for_path("/index.html"), "text/html");
  EXPECT_EQ(mime_for_path("/a/b.css"), "text/css");
  EXPECT_EQ(mime_for_path("/a/b.mjs"), "text/javascript");
  EXPECT_EQ(mime_for_path("/a/b.svg"), "image/svg+xml");
  // A path without an extension gets the generic binary type.
  EXPECT_EQ(mime_for_path("/a/b"), "application/octet-stream");
}

}  // namespace
