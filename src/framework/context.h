#pragma once
// The compiled application context: everything the framework needs to build
// the application, fixed at build time and filled by `generate_app_context`
// (src/app_context). Plain data only; the framework reads it once when the
// application is built and never changes it.
//
// Command keys used by the capability: an application command is keyed by its
// bare name ("get_startup_info"); a framework operation by "<area>:<operation>"
// ("window:inner_size", "opener:open_url"). Application command names never
// contain ':'. The operations the framework's script interface issues are
// listed in `framework::ops` below.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace marrowby::framework {

// ---------------------------------------------------------------- window

// One window that the framework creates when the application is built. Sizes
// are logical pixels. Unset optionals mean "framework default".
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  // An application page path served from the embedded assets ("index.html"),
  // or an absolute http(s) URL (development builds only).
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool center = false;
  bool resizable = true;
  bool closable = true;
  bool focus = true;  // take the keyboard focus when created
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  // Dropped files go to the framework (never navigate the page to them).
  bool drag_drop_enabled = true;
  std::optional<std::string> user_agent;
  std::optional<bool> devtools;
};

// ---------------------------------------------------------------- security

struct SecurityConfig {
  // The content security policy sent with every HTML page served from the
  // embedded assets (hash sources are added per page, see `page_policy`).
  std::string csp;
  // Extra response headers for served pages (name, value), in order.
  std::vector<std::pair<std::string, std::string>> headers;
};

// ---------------------------------------------------------------- configuration

// A raw RGBA image (width * height * 4 bytes).
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct AppConfiguration {
  std::string product_name;
  std::string version;     // semantic version text, "0.2.9"
  std::string identifier;  // reverse-domain name ending in "desktop"
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  // Settings of every plugin by plugin name, as the configuration holds them
  // (e.g. {"updater": {"endpoints": [...], "pubkey": "..."}}); the plugin
  // reads its own when it is installed.
  OrderedJson plugins = OrderedJson::object();
};

// ---------------------------------------------------------------- assets

enum class CspHashKind { script, style };

// A complete CSP source expression, quotes included: "'sha256-...='".
struct CspHash {
  CspHashKind kind = CspHashKind::script;
  std::string source;
};

// One embedded file. `stored` is the bytes as compiled in (possibly
// compressed); `EmbeddedAssets::decode` turns them into the served bytes.
struct EmbeddedAsset {
  std::string path;  // exact key beginning with "/": "/index.html"
  std::string_view stored;
  std::string mime;  // e.g. "text/html"; empty means "by extension"
};

struct EmbeddedAssets {
  std::vector<EmbeddedAsset> files;  // table order
  // Hash sources that apply to every HTML page served.
  std::vector<CspHash> global_hashes;
  // Hash sources of individual pages, keyed by asset path.
  std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes;
  // Stored bytes -> served bytes (e.g. a Brotli decoder). Unset: identity.
  std::function<Result<std::string>(std::string_view stored)> decode;

  // The served bytes of `path` (exact key), none when it is not in the table,
  // or the decode error.
  Result<std::optional<std::string>> get(std::string_view path) const;
  // The page's own hash sources followed by the global ones.
  std::vector<CspHash> hash_sources(std::string_view path) const;
  const EmbeddedAsset* find(std::string_view path) const;
};

// What the framework answers for one request of its application origin.
struct ServedAsset {
  std::string path;  // the table key that was served
  std::string mime;
  std::string body;
  // The Content-Security-Policy header value for HTML pages, else empty.
  std::string csp;
};

// Resolves a requested path as the application origin does: one trailing "/"
// dropped, "" means index.html, leading "/" optional; a miss tries
// path + ".html", path + "/index.html", then "/index.html". Fails with a
// "not found" text when even the index is missing, or with the decode error.
Result<ServedAsset> resolve_asset(const EmbeddedAssets& assets, const SecurityConfig& security,
                                  std::string_view requested_path);

// `csp` with script hashes added to script-src and style hashes to style-src
// (a directive is created when the policy lacks it). A script-src left without
// any hash or nonce source loses 'unsafe-inline', so inline script is never
// allowed.
std::string page_policy(std::string_view csp, const std::vector<CspHash>& hashes);

// MIME type by file extension ("text/html", "text/css", "text/javascript", ...).
std::string mime_for_path(std::string_view path);

// ---------------------------------------------------------------- capability

// One grant: who may use a command key.
struct GrantEntry {
  bool local = true;                 // pages the application serves itself
  std::vector<std::string> windows;  // window label globs ("main")
};

// URL scope of a plugin (e.g. the opener): patterns with a trailing "*".
struct UrlScope {
  std::vector<std::string> allow;  // e.g. "mailto:*", "https://*"
  std::vector<std::string> deny;
};

// The resolved access-control tables the command gate checks.
struct ResolvedCapability {
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;
  // Global scopes by plugin name ("opener").
  std::map<std::string, UrlScope, std::less<>> global_scopes;
};

// ---------------------------------------------------------------- context

struct AppContext {
  AppConfiguration config;
  EmbeddedAssets assets;
  ResolvedCapability capability;
  std::optional<RgbaImage> default_window_icon;
};

// Framework operation keys issued by the global script interface. The
// capability grants the ones the page may use; everything else is refused.
namespace ops {
inline constexpr std::string_view kEventListen = "event:listen";
inline constexpr std::string_view kEventUnlisten = "event:unlisten";
inline constexpr std::string_view kEventEmit = "event:emit";
inline constexpr std::string_view kEventEmitTo = "event:emit_to";
inline constexpr std::string_view kAppName = "app:name";
inline constexpr std::string_view kAppVersion = "app:version";
inline constexpr std::string_view kAppIdentifier = "app:identifier";
inline constexpr std::string_view kWindowInnerSize = "window:inner_size";
inline constexpr std::string_view kWindowOuterSize = "window:outer_size";
inline constexpr std::string_view kWindowScaleFactor = "window:scale_factor";
inline constexpr std::string_view kWindowIsMaximized = "window:is_maximized";
inline constexpr std::string_view kWindowIsFullscreen = "window:is_fullscreen";
inline constexpr std::string_view kWindowTitle = "window:title";
inline constexpr std::string_view kWindowSetResizable = "window:set_resizable";
inline constexpr std::string_view kWindowSetMinSize = "window:set_min_size";
inline constexpr std::string_view kWindowSetSize = "window:set_size";
inline constexpr std::string_view kWindowCenter = "window:center";
inline constexpr std::string_view kWindowMaximize = "window:maximize";
inline constexpr std::string_view kOpenerOpenUrl = "opener:open_url";
inline constexpr std::string_view kOpenerRevealItem = "opener:reveal_item_in_dir";
inline constexpr std::string_view kDialogMessage = "dialog:message";
inline constexpr std::string_view kDialogOpen = "dialog:open";
inline constexpr std::string_view kDialogSave = "dialog:save";
inline constexpr std::string_view kUpdaterCheck = "updater:check";
inline constexpr std::string_view kUpdaterDownload = "updater:download";
inline constexpr std::string_view kUpdaterInstall = "updater:install";
inline constexpr std::string_view kUpdaterDownloadAndInstall = "updater:download_and_install";
}  // namespace ops

}  // namespace marrowby::framework
