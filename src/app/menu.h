#pragma once
// The main window's menu and zoom: the setup hook that applies the first zoom
// factor and installs the menu, the menu-event handler, and the two tasks the
// menu starts.
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/menu.h"
#include "support/result.h"

namespace marrowby::app {

// File, Edit, View, Services, Diagnostics, Help, with their items.
framework::MenuBar build_app_menu();

// Sets the web view of window `main` (when there is one) to the first zoom
// factor, ignoring a failure, then installs the menu; a failure to install it
// fails the hook.
Status setup_app(const framework::AppHandle& app);

// Acts on the id of an activated menu item; unknown ids do nothing.
void handle_menu_event(const framework::AppHandle& app, std::string_view item_id);

// Stops the local services under the service-manager lock (not touching
// ShutdownFlag) and reloads the start-up page of window `main`, whose start-up
// flow starts them again. Ends early, reloading nothing, when the lock is
// poisoned.
void shutdown_services_and_return_home(const framework::AppHandle& app);

// Opens the local web UI of the configuration in the data root that the
// application's door names (service_manager::local_web_ui_url) in the
// system's browser; when the load or the address fails, writes
// "[menu] {error}" on the error stream and opens nothing.
void open_web_ui_in_browser(const framework::AppHandle& app);

}  // namespace marrowby::app
