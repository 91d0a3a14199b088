/*
 * Starts the windowed shell. It reads the command-line switches, assembles the builder with the
 * GTK dialog plugin, and creates the application context on its own thread. It then points the web
 * view's data and cache folders under a root taken from the context's identifier and hands
 * everything to the GTK run loop, whose status it returns.
 */
#include "app/desktop/desktop.h"

#include <cstdio>
#include <filesystem>

#include "app/assembly.h"
#include "app/lifecycle.h"
#include "framework/gtk/gtk_app.h"
#include "platform/env.h"
#include "platform/webview_storage.h"

namespace marrowby::app {

namespace {

constexpr const char* kAutomationName = "marrowby-desktop";

// The clean-up of the web view's caches looks for them where
// platform/webview_storage.h says; without a cache home they go to a
// relative folder that no clean-up touches.
std::filesystem::path webview_root(const platform::Env& env, const std::string& identifier) {
  if (auto root = platform::webview_root(env, identifier)) return *root;
  return std::filesystem::path(".marrowby-desktop") / identifier / "webview";
}

}  // namespace

int run_desktop(const std::shared_ptr<platform::Env>& env, const std::vector<std::string>& arguments) {
  framework::gtk::RunOptions options;
  options.arguments = arguments;
  options.automation_name = kAutomationName;
  // Starts at 1 to skip the program name. Unknown arguments only draw a warning, while --help
  // returns 0 before anything is assembled.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--automation") {
      options.automation = true;
    } else if (arguments[i] == "--help" || arguments[i] == "-h") {
      std::printf("usage: marrowby-desktop [--automation]\n");
      return 0;
    } else {
      std::fprintf(stderr, "[startup] ignoring unknown argument %s\n", arguments[i].c_str());
    }
  }

  framework::Builder builder = assemble_builder(env, framework::gtk::dialog_plugin());
  // This can end the process with status 101, after the builder has already been assembled.
  framework::AppContext context = create_app_context_on_thread();
  auto root = webview_root(*env, context.config.identifier);
  // Data and cache are kept as sibling folders under one root, so the clean-up finds both in one
  // place.
  options.website_data_dir = root / "data";
  options.website_cache_dir = root / "cache";
  return framework::gtk::run_application(builder, std::move(context), handle_run_event, options);
}

}  // namespace marrowby::app
