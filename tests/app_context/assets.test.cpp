/*
 * Checks the page bundle embedded in the generated application context against the built files on
 * disk and against the page's content security policy. The fixture builds one AppContext in
 * SetUpTestSuite, and every test reaches it through assets() and security(). The helpers fetch
 * decompressed bodies, pull regex captures out of the document and pick single directives out of a
 * policy. The tests cover byte-for-byte equality with the build, the one module script and style
 * sheet the document loads, how resolve_asset falls back to the page, which script hashes join the
 * policy, failure on damaged compressed streams, and the ids and classes the markup has at load.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "app_context/app_context.h"
#include "app_context/test_helpers.h"
#include "framework/context.h"

namespace ac = marrowby::app_context;
namespace fw = marrowby::framework;
namespace fs = std::filesystem;
using app_context_test::sha256_source;

namespace {

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// get yields a result wrapping an optional body. Each of the three outcomes maps to distinct text,
// so a failed EXPECT_EQ shows whether decoding failed, the path was absent or the bytes differ.
std::string served(const fw::EmbeddedAssets& assets, std::string_view path) {
  auto r = assets.get(path);
  if (!r) return "<error: " + r.error() + ">";
  if (!*r) return "<missing>";
  return **r;
}

// Collects capture group 1 of every non-overlapping match, in document order. The regex must
// therefore have at least one group.
std::vector<std::string> matches(const std::string& text, const std::regex& re) {
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// The directive of `policy` that begins with `name`, or "".
std::string directive(const std::string& policy, const std::string& name) {
  // Walks the semicolon-separated parts, trimming leading spaces only. A part matches when it
  // starts with name plus a space, so "script-src" does not match "script-src-elem ...", and a
  // directive with no sources is never returned. Example: for "default-src 'self'; frame-ancestors
  // 'none'" and "frame-ancestors", the second part is returned once its leading space is dropped.
  std::size_t start = 0;
  while (start < policy.size()) {
    auto semi = policy.find(';', start);
    std::string part = policy.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    if (part.rfind(name + " ", 0) == 0) return part;
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return "";
}

// context_ is owned by the suite: it is created before the first test and deleted and nulled after
// the last, so assets() and security() are valid only inside the suite's tests.
class PageAssets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { context_ = new fw::AppContext(ac::generate_app_context()); }
  static void TearDownTestSuite() {
    delete context_;
    context_ = nullptr;
  }
  const fw::EmbeddedAssets& assets() const { return context_->assets; }
  const fw::SecurityConfig& security() const { return context_->config.security; }
  std::string document() const { return served(assets(), "/index.html"); }
  // Returns the src only when exactly one tag has this exact attribute order (async,
  // type="module", crossorigin, src). Any other spelling, or a second such tag, yields "", which
  // the tests guard with ASSERT_FALSE(empty()).
  std::string script_path() const {
    auto s = matches(document(), std::regex(R"re(<script async type="module" crossorigin src="([^"]+)"></script>)re"));
    return s.size() == 1 ? s[0] : "";
  }

  static fw::AppContext* context_;
};

fw::AppContext* PageAssets::context_ = nullptr;

TEST_F(PageAssets, EveryBuiltFileIsEmbeddedByteForByte) {
  // The build defines MARROWBY_PAGE_DIST as the directory of built page files, and the test stops
  // if it is not a directory.
  const fs::path dist = MARROWBY_PAGE_DIST;
  ASSERT_TRUE(fs::is_directory(dist)) << dist;
  std::set<std::string> built;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    // Keys are "/" plus the path relative to dist with forward slashes, for example
    // dist/assets/app.js becomes "/assets/app.js", the same form the embedded files use.
    const std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
    built.insert(key);
    EXPECT_EQ(served(assets(), key), read_bytes(entry.path())) << key;
  }
  std::set<std::string> embedded;
  for (const auto& f : assets().files) {
    embedded.insert(f.path);
    // Each stored mime type must agree with the mapping resolve_asset uses, so a file is never
    // stored under a different type.
    EXPECT_EQ(f.mime, fw::mime_for_path(f.path)) << f.path;
    // Stored compressed: the stored stream is never the file itself.
    EXPECT_NE(std::string(f.stored), served(assets(), f.path)) << f.path;
  }
  // Comparing the two sets catches both a built file that was not embedded and an embedded file
  // with no built counterpart.
  EXPECT_EQ(embedded, built);
  EXPECT_TRUE(built.contains("/index.html"));
}

TEST_F(PageAssets, DocumentLoadsOneModuleScriptAndOneStyleSheetOfTheTable) {
  const std::string doc = document();
  // This looser pattern counts every script tag with a src in any attribute order. Requiring
  // script_path() to equal its single hit proves that the one script has the exact async module
  // form.
  auto scripts = matches(doc, std::regex(R"re(<script\b[^>]*\bsrc="([^"]+)")re"));
  auto sheets = matches(doc, std::regex(R"re(<link rel="stylesheet" crossorigin href="([^"]+)">)re"));
  ASSERT_EQ(scripts.size(), 1u) << doc;
  ASSERT_EQ(sheets.size(), 1u) << doc;
  EXPECT_EQ(script_path(), scripts[0]) << "the script must be an async module script with an empty crossorigin";
  // Both paths must be under /assets/ and be found directly by find, not merely served through the
  // index fallback.
  for (const auto& path : {scripts[0], sheets[0]}) {
    EXPECT_TRUE(path.starts_with("/assets/")) << path;
    EXPECT_NE(assets().find(path), nullptr) << path;
  }
  EXPECT_EQ(fw::mime_for_path(scripts[0]), "text/javascript");
  EXPECT_EQ(fw::mime_for_path(sheets[0]), "text/css");
}

// The policy's script hash turns 'unsafe-inline' off for scripts, so anything
// inline in the document would silently not run.
TEST_F(PageAssets, DocumentHasNoInlineScriptOrEventHandler) {
  const std::string doc = document();
  // Group 1 holds the tag's attributes and group 2 its body. The lazy body stops at the first
  // closing tag, and icase also catches upper-case tags.
  std::regex script_tag(R"re(<script\b([^>]*)>([\s\S]*?)</script>)re", std::regex::icase);
  int tags = 0;
  for (std::sregex_iterator it(doc.begin(), doc.end(), script_tag), end; it != end; ++it) {
    ++tags;
    EXPECT_NE((*it)[1].str().find("src="), std::string::npos) << (*it)[0];
    // The body may hold only whitespace, so every script is external.
    EXPECT_EQ((*it)[2].str().find_first_not_of(" \t\r\n"), std::string::npos) << (*it)[0];
  }
  EXPECT_EQ(tags, 1);
  // Matches any attribute starting with "on" that follows whitespace inside a tag, such as "
  // onclick=". This catches inline event handlers, which the policy would also block.
  EXPECT_FALSE(std::regex_search(doc, std::regex(R"re(<[^>]*\son[a-z]+\s*=)re", std::regex::icase)));
  EXPECT_EQ(doc.find("javascript:"), std::string::npos);
}

TEST_F(PageAssets, RequestsResolveWithTheFallbacksOfTheApplicationOrigin) {
  const std::string script = script_path();
  ASSERT_FALSE(script.empty());
  // Unknown paths, directories and missing files under /assets/ all fall back to /index.html. The
  // script resolves with or without its leading slash and with a trailing slash.
  struct Case {
    std::string requested;
    std::string served_path;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/index", "/index.html"},
      {"/nope", "/index.html"},
      {"/assets/", "/index.html"},
      {"/deep/nested/route/", "/index.html"},
      {"/assets/missing.js", "/index.html"},
      {script, script},
      {script.substr(1), script},
      {script + "/", script},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("requested \"" + c.requested + "\"");
    auto r = fw::resolve_asset(assets(), security(), c.requested);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->path, c.served_path);
    EXPECT_EQ(r->mime, fw::mime_for_path(c.served_path));
    EXPECT_EQ(r->body, served(assets(), c.served_path));
    // Only HTML responses carry a policy; every other mime type comes back with an empty csp.
    EXPECT_EQ(r->csp.empty(), r->mime != "text/html");
    // Whatever address reaches the page, the page refuses to be framed.
    if (r->mime == "text/html") {
      EXPECT_EQ(directive(r->csp, "frame-ancestors"), "frame-ancestors 'none'");
    }
  }
}

TEST_F(PageAssets, PagePolicyAddsTheHashOfTheDecompressedScriptToScriptSrcOnly) {
  const std::string script = script_path();
  ASSERT_FALSE(script.empty());
  // The hash is taken over the decompressed body the browser runs, not over the stored compressed
  // stream.
  const std::string expected_hash = sha256_source(served(assets(), script));

  ASSERT_EQ(assets().global_hashes.size(), 1u);
  EXPECT_EQ(assets().global_hashes[0].kind, fw::CspHashKind::script);
  EXPECT_EQ(assets().global_hashes[0].source, expected_hash);
  // 53 characters: the 8-character "'sha256-" prefix, 44 base64 characters for the 32-byte digest,
  // and the closing quote.
  EXPECT_EQ(expected_hash.size(), 53u);
  ASSERT_TRUE(assets().page_hashes.contains("/index.html"));
  // The page has an entry with no per-page hashes, so the only hash in its policy is the global
  // script hash.
  EXPECT_TRUE(assets().page_hashes.at("/index.html").empty());

  auto page = fw::resolve_asset(assets(), security(), "/");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(directive(page->csp, "script-src"), "script-src 'self' 'unsafe-inline' " + expected_hash);
  // A style hash would strip 'unsafe-inline' from the inline styles the page
  // script writes.
  EXPECT_EQ(directive(page->csp, "style-src"), "style-src 'self' 'unsafe-inline'");
  // The first and last "sha256-" occurrences coincide, so the policy holds exactly one hash.
  EXPECT_EQ(page->csp.find("sha256-"), page->csp.rfind("sha256-"));
  // Everything else is the configured policy unchanged.
  std::string without_hash = page->csp;
  // Removes the hash together with the space before it. What remains must equal the configured
  // policy, so the hash is the only addition.
  without_hash.erase(without_hash.find(" " + expected_hash), expected_hash.size() + 1);
  EXPECT_EQ(without_hash, std::string(ac::kContentSecurityPolicy));
}

TEST_F(PageAssets, EveryScriptFileHasItsHashAndNoOtherFileHasOne) {
  std::set<std::string> expected;
  // Collapses equal hashes in a set, so two script files with identical bodies count once.
  for (const auto& f : assets().files)
    if (f.mime == "text/javascript") expected.insert(sha256_source(served(assets(), f.path)));
  std::set<std::string> actual;
  for (const auto& h : assets().global_hashes) actual.insert(h.source);
  EXPECT_EQ(actual, expected);
}

TEST_F(PageAssets, DamagedStreamsFailInsteadOfServingPartialBytes) {
  // The stored stream of the page's own script is the base for every damaged case.
  const fw::EmbeddedAsset* script = assets().find(script_path());
  ASSERT_NE(script, nullptr);
  const std::string stored(script->stored);
  const std::string garbage = "this is not a brotli stream at all";
  struct Case {
    std::string name;
    std::string stored;
  } cases[] = {
      {"truncated", stored.substr(0, stored.size() / 2)},
      {"empty", ""},
      {"garbage", garbage},
      {"trailing bytes", stored + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The decoder itself must reject the stream, with an error carrying this fixed prefix.
    auto decoded = ac::decode_brotli(c.stored);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().starts_with("Failed to decompress embedded asset: ")) << decoded.error();

    // Each case works on a fresh copy with only the script's stream replaced. get and
    // resolve_asset must then both fail; a known path with a bad stream is not answered with the
    // index fallback.
    fw::EmbeddedAssets damaged = ac::embedded_page_assets();
    for (auto& f : damaged.files)
      if (f.path == script->path) f.stored = c.stored;
    EXPECT_FALSE(damaged.get(script->path));
    EXPECT_FALSE(fw::resolve_asset(damaged, security(), script->path));
  }
  // Intact streams of every size decode (the script is several working buffers long).
  EXPECT_GT(served(assets(), script->path).size(), 4096u);
}

// What the page script and the styles rely on in the document: the screens,
// the ids it looks up and what starts hidden.
TEST_F(PageAssets, DocumentStartsOnTheStartUpScreenWithItsPanelsHidden) {
  const std::string doc = document();
  std::map<std::string, std::set<std::string>> classes_by_id;
  std::vector<std::string> screens;
  std::vector<std::string> active;
  // Only tags with lower-case names match. From each tag's attribute text, the first id and the
  // first class attribute are used.
  std::regex tag(R"re(<[a-z0-9]+\b([^>]*)>)re");
  std::regex id_attr(R"re(\bid="([^"]*)")re");
  std::regex class_attr(R"re(\bclass="([^"]*)")re");
  for (std::sregex_iterator it(doc.begin(), doc.end(), tag), end; it != end; ++it) {
    const std::string attrs = (*it)[1];
    std::smatch m;
    std::string id = std::regex_search(attrs, m, id_attr) ? m[1].str() : "";
    std::set<std::string> classes;
    if (std::regex_search(attrs, m, class_attr)) {
      std::istringstream words(m[1].str());
      // The class attribute is split on whitespace, so class="screen active" gives two classes.
      for (std::string w; words >> w;) classes.insert(w);
    }
    // Screens are recorded in document order, including any with an empty id.
    if (classes.contains("screen")) screens.push_back(id);
    if (classes.contains("screen") && classes.contains("active")) active.push_back(id);
    if (!id.empty()) {
      // A repeated id fails here, and the first occurrence's classes are then overwritten.
      EXPECT_FALSE(classes_by_id.contains(id)) << "id used twice: " << id;
      classes_by_id[id] = classes;
    }
  }
  EXPECT_EQ(screens, (std::vector<std::string>{"startup-screen", "app-screen", "diagnostics-screen"}));
  EXPECT_EQ(active, (std::vector<std::string>{"startup-screen"}));

  // Exactly these ids start with the "hidden" class; the loops below check both directions.
  const std::set<std::string> hidden_at_load = {
      "startup-error",     "recovery-actions",    "btn-download-shell-fix", "btn-download-payload-fix",
      "recovery-progress", "error-report-status", "error-raw-message",      "diagnostics-hint",
      "export-status"};
  const char* ids[] = {"startup-screen",
                       "startup-steps",
                       "startup-status",
                       "startup-error",
                       "error-title",
                       "error-message",
                       "error-recommendations",
                       "btn-retry",
                       "btn-send-error-report",
                       "btn-diagnostics-from-error",
                       "btn-download-installer",
                       "recovery-actions",
                       "recovery-status",
                       "btn-download-shell-fix",
                       "btn-download-payload-fix",
                       "recovery-progress",
                       "recovery-progress-fill",
                       "recovery-progress-label",
                       "error-report-status",
                       "error-details",
                       "error-details-summary",
                       "error-raw-message",
                       "error-log",
                       "app-screen",
                       "web-frame",
                       "diagnostics-screen",
                       "version-info",
                       "btn-back-to-app",
                       "service-cards",
                       "mir-cards",
                       "integrations-card",
                       "version-card",
                       "kpi-stats-card",
                       "issue-reporting-card",
                       "send-diagnostics-card",
                       "user-feedback-card",
                       "storage-card",
                       "diagnostics-hint",
                       "btn-restart-all",
                       "export-status"};
  for (const char* id : ids) {
    ASSERT_TRUE(classes_by_id.contains(id)) << id;
    // Each listed id must exist, and it carries "hidden" exactly when it is in hidden_at_load.
    EXPECT_EQ(classes_by_id[id].contains("hidden"), hidden_at_load.contains(id)) << id;
  }
  // This reverse check also covers ids missing from the list above, so any new element that starts
  // hidden must be added to hidden_at_load.
  for (const auto& [id, classes] : classes_by_id)
    EXPECT_TRUE(!classes.contains("hidden") || hidden_at_load.contains(id)) << id << " starts hidden";

  EXPECT_NE(doc.find(R"(<iframe id="web-frame" class="web-frame")"), std::string::npos);
  // Searches for a src attribute placed directly after the class attribute that the previous line
  // finds.
  EXPECT_EQ(doc.find("web-frame\" src"), std::string::npos) << "the frame starts without a source";
  // The host must start with a letter or digit, continue with letters, digits, dots or dashes, and
  // be followed by the sentence's period.
  EXPECT_TRUE(std::regex_search(doc, std::regex(R"re(try a fresh installer from [A-Za-z0-9][A-Za-z0-9.-]*\.</p>)re")))
      << "the site's host name must be filled in at build time";
}

}  // namespace
