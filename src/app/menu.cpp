/*
 * Builds the main window's menu bar and acts on its item ids. The zoom items change the shared
 * ZoomLevel under its mutex and pass the factor to window `main`. Help and diagnostics go through
 * ShellEvents, and the browser and restart items run as spawned tasks. setup_app applies the first
 * zoom factor and then installs the bar from build_app_menu, whose plain item ids are the strings
 * handle_menu_event compares. Restarting stops the services in the slot without setting
 * ShutdownFlag, then reloads the start-up page, which starts them again.
 */
#include "app/menu.h"

#include <cstdio>
#include <mutex>

#include "app/service_hooks.h"
#include "app/states.h"
#include "app/zoom.h"
#include "config/config_store.h"
#include "framework/window.h"
#include "service_manager/ports.h"
#include "shell_events/shell_events.h"

namespace marrowby::app {

namespace {

using framework::MenuItem;
using framework::PredefinedItem;

// The label that the zoom, setup and restart paths use to look up the window; when no window has
// it, the window step is skipped.
constexpr std::string_view kMainWindow = "main";

// Stores the new factor first, so it changes even when no window shows it,
// and applies it while the zoom lock is held.
template <class F>
void change_zoom(const framework::AppHandle& app, F&& next) {
  auto zoom = app.state<ZoomLevel>();
  std::lock_guard lock(zoom->mutex);
  // `next` gets the stored factor, not the web view's: from the first factor 0.7561...,
  // zoom_in_step gives 0.8696, and a second press gives about 1.0.
  zoom->factor = next(zoom->factor);
  // A failed set_zoom is ignored; the stored factor has already changed, so the next step starts
  // from it.
  if (auto window = app.window(kMainWindow)) (void)window->set_zoom(zoom->factor);
}

}  // namespace

framework::MenuBar build_app_menu() {
  framework::MenuBar bar;
  bar.menus.push_back({"File", {MenuItem::standard(PredefinedItem::quit)}});
  bar.menus.push_back(
      {"Edit",
       {MenuItem::standard(PredefinedItem::undo), MenuItem::standard(PredefinedItem::redo), MenuItem::separator(),
        MenuItem::standard(PredefinedItem::cut), MenuItem::standard(PredefinedItem::copy),
        MenuItem::standard(PredefinedItem::paste), MenuItem::standard(PredefinedItem::select_all)}});
  // These ids are the strings handle_menu_event matches, so renaming one here needs the same
  // change there.
  bar.menus.push_back(
      {"View",
       {MenuItem::plain("zoom_in", "Zoom In", "CmdOrCtrl+="), MenuItem::plain("zoom_out", "Zoom Out", "CmdOrCtrl+-"),
        MenuItem::separator(), MenuItem::plain("zoom_reset", "Actual Size", "CmdOrCtrl+0"), MenuItem::separator(),
        MenuItem::standard(PredefinedItem::fullscreen)}});
  bar.menus.push_back({"Services", {MenuItem::plain("restart_services", "Restart Services")}});
  bar.menus.push_back({"Diagnostics", {MenuItem::plain("open_diagnostics", "Diagnostics")}});
  bar.menus.push_back(
      {"Help", {MenuItem::plain("open_help", "Help"), MenuItem::plain("open_in_browser", "Open in Browser (Debug)")}});
  return bar;
}

Status setup_app(const framework::AppHandle& app) {
  // The constant, not ZoomLevel: both start equal.
  if (auto window = app.window(kMainWindow)) (void)window->set_zoom(kFirstZoomFactor);
  return app.set_menu(build_app_menu());
}

// An id that matches no branch falls through and does nothing.
void handle_menu_event(const framework::AppHandle& app, std::string_view id) {
  if (id == "zoom_in") {
    change_zoom(app, zoom_in_step);
  } else if (id == "zoom_out") {
    change_zoom(app, zoom_out_step);
  } else if (id == "zoom_reset") {
    change_zoom(app, [](double) { return kActualSizeZoom; });
  } else if (id == "open_help") {
    shell_events::ShellEvents(app).open_help();
  } else if (id == "open_diagnostics") {
    shell_events::ShellEvents(app).open_diagnostics();
  } else if (id == "open_in_browser") {
    // Both of these actions run on a spawned task that copies the handle, so the menu callback
    // returns at once while the restart holds the slot's lock through the graceful shutdown.
    app.spawn([app] { open_web_ui_in_browser(app); });
  } else if (id == "restart_services") {
    app.spawn([app] { shutdown_services_and_return_home(app); });
  }
}

void shutdown_services_and_return_home(const framework::AppHandle& app) {
  // Both `empty` and `stopped` go on to the reload; only a poisoned lock ends here, and the page
  // is left as it is.
  if (shutdown_services_in_slot(app) == SlotShutdown::poisoned) return;
  if (auto window = app.window(kMainWindow)) (void)window->navigate_home();
}

void open_web_ui_in_browser(const framework::AppHandle& app) {
  // The configuration is loaded anew on each activation, so the address follows what is saved at
  // that moment.
  auto config = config::ConfigStore(app.env()).load();
  if (!config) {
    std::fprintf(stderr, "[menu] %s\n", config.error().c_str());
    return;
  }
  auto url = service_manager::local_web_ui_url(*config);
  if (!url) {
    std::fprintf(stderr, "[menu] %s\n", url.error().c_str());
    return;
  }
  (void)app.open_with_default_handler(*url);
}

}  // namespace marrowby::app
