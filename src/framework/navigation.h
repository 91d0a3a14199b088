#pragma once
// The application origin and what a window of the application may show.
//
// The embedded pages are served under app://localhost/. A window's top frame
// shows only the application's own pages, and only those the shell itself
// loads there (at start, on Window::navigate_home, after the web process
// ended): a navigation that its page or a frame inside it starts (by script,
// link or form, WebDriver's included) would otherwise run the start-up again
// or put another site where the shell's interface lives. No page of the
// application is ever shown in a frame: framed (inside the framed web UI,
// say) it would share its origin, and with it every object, with the top page
// that holds the shell's interface. The pages' policy forbids it too, but
// WebKit does not hold documents of a custom scheme to `frame-ancestors`.
#include <optional>
#include <string>
#include <string_view>

#include "framework/context.h"

namespace marrowby::framework {

inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";
inline constexpr std::string_view kAppRootUrl = "app://localhost/";

// The address a window opens: an absolute URL as it stands, else the page
// path under the application origin (leading slashes dropped).
std::string page_url(const WindowConfig& window);

// Whether `uri` is a page of the application origin.
bool is_app_page(std::string_view uri);

// Whether the top frame may show the response for `uri`: only the load the
// shell started last (`own_navigation`), and only an application page.
bool top_frame_may_show(const std::optional<std::string>& own_navigation, std::string_view uri);

// Whether a frame inside a page may show `uri`: anything but the
// application's own scheme.
bool frame_may_show(std::string_view uri);

}  // namespace marrowby::framework
