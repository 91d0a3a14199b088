/*
 * Checks the static configuration in the generated context: product identity, the single main
 * window, the content security policy, the updater settings with their validators, the semantic
 * version check and the default icon. split_policy and sources_of turn the policy text into
 * directives and source lists, so tests compare lists rather than raw text. Most checks are table
 * cases, with the case's name in SCOPED_TRACE or in the failure message. One case builds a context
 * from hand-made assets to show that the presence of a script hash decides whether 'unsafe-inline'
 * stays in script-src.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "app_context/app_context.h"
#include "app_context/test_helpers.h"
#include "framework/context.h"

namespace ac = marrowby::app_context;
namespace fw = marrowby::framework;
using app_context_test::base64;

namespace {

// getline on ';' drops a trailing empty part, so "a; b;" gives {"a", "b"}, while ";;" in the
// middle gives an empty entry. Only leading spaces are trimmed.
std::vector<std::string> split_policy(std::string_view policy) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in{std::string(policy)};
  while (std::getline(in, part, ';')) {
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    out.push_back(part);
  }
  return out;
}

// The first word is the directive name and the rest are its sources. Only the first matching
// directive is used, and a missing directive returns an empty list, just like a directive with no
// sources.
std::vector<std::string> sources_of(std::string_view policy, std::string_view name) {
  for (const auto& d : split_policy(policy)) {
    std::istringstream words(d);
    std::string first;
    words >> first;
    if (first != name) continue;
    std::vector<std::string> sources;
    for (std::string w; words >> w;) sources.push_back(w);
    return sources;
  }
  return {};
}

using Sources = std::vector<std::string>;

TEST(AppConfiguration, IdentityAndPackage) {
  const fw::AppContext ctx = ac::generate_app_context();
  const auto& c = ctx.config;
  EXPECT_EQ(c.product_name, "Quillmark");
  EXPECT_EQ(c.version, "0.2.9");
  EXPECT_EQ(c.identifier, "com.marrowby.desktop");
}

TEST(AppConfiguration, OneMainWindowCentredAt1440By900WithoutTakingFocus) {
  const fw::AppContext ctx = ac::generate_app_context();
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const fw::WindowConfig& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "QUILLMARK");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 900);
  EXPECT_EQ(w.min_width, 800);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.focus);
  EXPECT_TRUE(w.focusable && w.resizable && w.closable);
  EXPECT_TRUE(w.visible && w.decorations);
  EXPECT_FALSE(w.fullscreen || w.maximized);
  EXPECT_FALSE(w.always_on_top || w.always_on_bottom || w.skip_taskbar);
  EXPECT_TRUE(w.drag_drop_enabled);
  EXPECT_FALSE(w.user_agent || w.devtools);
}

TEST(AppConfiguration, SecuritySettings) {
  const fw::AppContext ctx = ac::generate_app_context();
  const auto& s = ctx.config.security;
  EXPECT_EQ(s.csp, ac::kContentSecurityPolicy);
  // The policy length is pinned at 238 characters, so any edit to the policy text must update this
  // number.
  EXPECT_EQ(s.csp.size(), 238u);
  EXPECT_TRUE(s.headers.empty());
}

// The page may frame, fetch from and open sockets to the local services on
// 127.0.0.1 only; no remote origin (and not "localhost") gets in, and nothing
// may frame the page.
TEST(AppConfiguration, PolicyAdmitsOnlyTheLoopbackAddressBesidesThePage) {
  const std::string_view csp = ac::kContentSecurityPolicy;
  EXPECT_EQ(sources_of(csp, "default-src"), (Sources{"'self'"}));
  EXPECT_EQ(sources_of(csp, "script-src"), (Sources{"'self'", "'unsafe-inline'"}));
  EXPECT_EQ(sources_of(csp, "style-src"), (Sources{"'self'", "'unsafe-inline'"}));
  EXPECT_EQ(sources_of(csp, "connect-src"), (Sources{"'self'", "http://127.0.0.1:*", "ws://127.0.0.1:*"}));
  EXPECT_EQ(sources_of(csp, "frame-src"), (Sources{"http://127.0.0.1:*"}));
  EXPECT_EQ(sources_of(csp, "img-src"), (Sources{"'self'", "data:", "http://127.0.0.1:*"}));
  EXPECT_EQ(sources_of(csp, "frame-ancestors"), (Sources{"'none'"}));
  // Exactly seven directives, so the policy has nothing beyond the ones checked above.
  EXPECT_EQ(split_policy(csp).size(), 7u);
}

TEST(AppConfiguration, InlineScriptIsNeverAllowedWhenTheAssetsCarryNoScriptHash) {
  struct Case {
    const char* name;
    std::vector<fw::CspHash> hashes;
    Sources script_src;
  } cases[] = {
      {"no hash at all", {}, {"'self'"}},
      {"only a style hash", {{fw::CspHashKind::style, "'sha256-c3R5bGU='"}}, {"'self'"}},
      {"a script hash", {{fw::CspHashKind::script, "'sha256-c2NyaXB0'"}}, {"'self'", "'unsafe-inline'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw::EmbeddedAssets assets;
    // The page is stored as plain markup here, since only the policy built from these assets is
    // under test.
    assets.files.push_back({"/index.html", "<!doctype html><title>x</title>", "text/html"});
    assets.global_hashes = c.hashes;
    const fw::AppContext ctx = ac::generate_app_context(std::move(assets));
    EXPECT_EQ(sources_of(ctx.config.security.csp, "script-src"), c.script_src);
    EXPECT_EQ(sources_of(ctx.config.security.csp, "style-src"), (Sources{"'self'", "'unsafe-inline'"}));
    EXPECT_EQ(sources_of(ctx.config.security.csp, "frame-src"), (Sources{"http://127.0.0.1:*"}));

    auto page = fw::resolve_asset(ctx.assets, ctx.config.security, "/");
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(sources_of(page->csp, "frame-ancestors"), (Sources{"'none'"}));
    auto served_script_src = sources_of(page->csp, "script-src");
    bool inline_allowed =
        std::find(served_script_src.begin(), served_script_src.end(), "'unsafe-inline'") != served_script_src.end();
    bool hashed = std::any_of(served_script_src.begin(), served_script_src.end(),
                              [](const std::string& s) { return s.starts_with("'sha256-"); });
    // Whatever the case, 'unsafe-inline' in the served script-src is allowed only alongside a
    // sha256 source, which makes browsers ignore it.
    EXPECT_TRUE(!inline_allowed || hashed) << page->csp;
  }
}

TEST(AppConfiguration, UpdaterSettingsAreAnHttpsTemplateAndAMinisignKey) {
  const fw::AppContext ctx = ac::generate_app_context();
  const auto& plugins = ctx.config.plugins;
  ASSERT_TRUE(plugins.is_object());
  ASSERT_EQ(plugins.size(), 1u);
  ASSERT_TRUE(plugins.contains("updater"));
  const auto& updater = plugins["updater"];
  std::vector<std::string> keys;
  // The plugin JSON keeps insertion order, so the keys must be exactly "endpoints" then "pubkey".
  for (auto it = updater.begin(); it != updater.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey"}));

  ASSERT_TRUE(updater["endpoints"].is_array());
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  ASSERT_TRUE(updater["endpoints"][0].is_string());
  const std::string endpoint = updater["endpoints"][0].get<std::string>();
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/shell-updates/stable/{{target}}-{{arch}}.json")) << endpoint;
  EXPECT_TRUE(ac::check_updater_endpoint(endpoint));

  ASSERT_TRUE(updater["pubkey"].is_string());
  const std::string pubkey = updater["pubkey"].get<std::string>();
  EXPECT_EQ(pubkey.size(), 152u);
  auto st = ac::check_updater_pubkey(pubkey);
  EXPECT_TRUE(st) << st.error();
}

// Encodes prefix, the 8-byte id and key_bytes bytes of 0x07. With the defaults, that is 2 + 8 + 32
// = 42 bytes, or 56 base64 characters.
std::string key_line(std::string_view prefix, const std::string& id_le, std::size_t key_bytes = 32) {
  return base64(std::string(prefix) + id_le + std::string(key_bytes, '\x07'));
}

TEST(AppConfiguration, UpdaterPublicKeyChecks) {
  const std::string id_le("\xc2\x77\xf6\xe1\x86\xff\x5e\xae", 8);  // key id AE5EFF86E1F677C2
  const std::string good_comment = "untrusted comment: minisign public key AE5EFF86E1F677C2";
  const std::string good_key = key_line("Ed", id_le);
  // A valid key needs the untrusted comment naming the same key id (in either case), then an "Ed"
  // key line with a 32-byte key. A final line break is optional, and a third line is refused.
  struct Case {
    const char* name;
    std::string pubkey;
    bool valid;
  } cases[] = {
      {"two lines", base64(good_comment + "\n" + good_key + "\n"), true},
      {"no final line break", base64(good_comment + "\n" + good_key), true},
      {"lower-case key id in the comment",
       base64("untrusted comment: minisign public key ae5eff86e1f677c2\n" + good_key + "\n"), true},
      {"key line only", base64(good_key + "\n"), false},
      {"three lines", base64(good_comment + "\n" + good_key + "\n" + good_key + "\n"), false},
      {"comment without the untrusted prefix", base64("minisign public key AE5EFF86E1F677C2\n" + good_key + "\n"),
       false},
      {"comment naming another key id",
       base64("untrusted comment: minisign public key 0000000000000001\n" + good_key + "\n"), false},
      {"not an Ed25519 key", base64(good_comment + "\n" + key_line("RS", id_le) + "\n"), false},
      {"short key", base64(good_comment + "\n" + key_line("Ed", id_le, 31) + "\n"), false},
      {"key line not base64", base64(good_comment + "\nnot*base64\n"), false},
      {"not base64", "not base64 at all!", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto st = ac::check_updater_pubkey(c.pubkey);
    EXPECT_EQ(static_cast<bool>(st), c.valid) << c.name << (st ? "" : ": " + st.error());
  }
}

TEST(AppConfiguration, UpdaterEndpointChecks) {
  // An endpoint must be https, have a host and a path, contain no space, use a port no larger than
  // 65535, and carry no user part.
  struct Case {
    const char* endpoint;
    bool valid;
  } cases[] = {
      {"https://updates.marrowby.example/shell-updates/stable/{{target}}-{{arch}}.json", true},
      {"https://updates.marrowby.example:8443/x.json", true},
      {"http://updates.marrowby.example/shell-updates/stable/{{target}}-{{arch}}.json", false},
      {"https:///shell-updates/stable/x.json", false},
      {"https://updates.marrowby.example", false},
      {"https://updates.marrowby.example/a b.json", false},
      {"https://updates.marrowby.example:99999/x.json", false},
      {"https://user@updates.marrowby.example/x.json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto st = ac::check_updater_endpoint(c.endpoint);
    EXPECT_EQ(static_cast<bool>(st), c.valid) << c.endpoint << (st ? "" : ": " + st.error());
  }
}

TEST(AppConfiguration, SemanticVersionChecks) {
  // Exactly three numeric parts with no leading zeros are required. Pre-release and build parts
  // must be non-empty, with no empty identifiers and no leading zero in a numeric pre-release
  // identifier.
  struct Case {
    const char* version;
    bool valid;
  } cases[] = {
      {"0.2.9", true},       {"10.20.30", true}, {"1.0.0-rc.1+build.5", true},
      {"1.0.0-0.3.7", true}, {"0.2", false},     {"0.2.9.1", false},
      {"01.2.3", false},     {"1.2.3-", false},  {"1.2.3-01", false},
      {"1.2.3+", false},     {"a.b.c", false},   {"", false},
      {"1.2.3-a..b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(ac::check_semantic_version(c.version)), c.valid) << c.version;
}

TEST(AppConfiguration, DefaultWindowIconIs16By16Rgba) {
  const fw::AppContext ctx = ac::generate_app_context();
  ASSERT_TRUE(ctx.default_window_icon);
  const auto& icon = *ctx.default_window_icon;
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  // 1024 bytes is 16 × 16 pixels × 4 channels.
  ASSERT_EQ(icon.rgba.size(), 1024u);
  int opaque = 0, clear = 0;
  // Starting at index 3 and stepping by 4 reads the alpha byte of each pixel.
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) {
    if (icon.rgba[i] == 255) ++opaque;
    if (icon.rgba[i] == 0) ++clear;
  }
  EXPECT_GT(opaque, 20) << "the mark must be visible";
  EXPECT_GT(clear, 20) << "the ground must stay transparent";
}

TEST(AppConfiguration, GeneratedContextServesTheCompiledPage) {
  const fw::AppContext ctx = ac::generate_app_context();
  // The window URL "index.html" has no leading slash and still resolves to /index.html.
  auto page = fw::resolve_asset(ctx.assets, ctx.config.security, ctx.config.windows.at(0).url);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->path, "/index.html");
  EXPECT_NE(page->body.find("<title>QUILLMARK</title>"), std::string::npos);
  EXPECT_FALSE(ctx.capability.allowed.empty());
}

}  // namespace
