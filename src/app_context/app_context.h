#pragma once
// The compiled application context: the configuration the framework builds the
// application from (identity, the window `main`, the content security policy,
// the self-update settings), the embedded start-up page and the resolved
// capability of window `main`. Nothing here reads a file, the environment or
// the network; everything is fixed when the shell is built.
#include <string>
#include <string_view>

#include "framework/context.h"
#include "support/build_version.h"
#include "support/result.h"

namespace marrowby::app_context {

inline constexpr std::string_view kProductName = "Quillmark";
// The build setting MARROWBY_VERSION.
inline constexpr const std::string_view& kVersion = kBuildVersion;
// Also the name of the web view's data folders; the diagnostics clean-up of
// the web view's caches looks for that folder.
inline constexpr std::string_view kIdentifier = "com.marrowby.desktop";
inline constexpr std::string_view kMainWindowLabel = "main";

// The policy sent with every page of the application origin, before the
// page's hash sources are added to it. No page of the application may be
// framed: inside a frame of the framed web UI it would share its origin, and
// with it every object, with the top page that holds the shell's interface.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*; frame-src http://127.0.0.1:*; "
    "img-src 'self' data: http://127.0.0.1:*; frame-ancestors 'none'";

// The start-up page compiled into the executable (see page_assets.h), as the
// framework serves it: Brotli-decoded on every read, with the script hash
// sources as the global hash list and an empty list of its own for every HTML
// page.
framework::EmbeddedAssets embedded_page_assets();

// Decodes one stored Brotli stream with 4,096-byte working buffers. Fails with
// "Failed to decompress embedded asset: <reason>" on a damaged or truncated
// stream.
Result<std::string> decode_brotli(std::string_view stored);

// The complete application context over the given assets, owned by the
// caller. The policy keeps 'unsafe-inline' in script-src only while the assets
// carry a script hash source (which makes browsers ignore it); without one it
// is dropped, so inline script is never allowed.
//
// Throws std::logic_error when a compiled-in value does not parse (the version,
// the development address, or the self-update endpoint or public key chosen at
// build time): the context-creation thread then ends abnormally and the
// shell's start-up stops.
framework::AppContext generate_app_context(framework::EmbeddedAssets assets);

// The same over the compiled start-up page.
framework::AppContext generate_app_context();

// Build-setting checks behind generate_app_context, one error text each.
// The endpoint must be an https URL with a host and a path; the public key the
// base64 text of a two-line minisign public-key file whose comment names the
// key id that the key line carries.
Status check_updater_endpoint(std::string_view endpoint);
Status check_updater_pubkey(std::string_view pubkey_base64);
// MAJOR.MINOR.PATCH with an optional pre-release and build suffix.
Status check_semantic_version(std::string_view version);

// The window icon carried by the context: 16 x 16 RGBA pixels.
framework::RgbaImage default_window_icon();

}  // namespace marrowby::app_context
