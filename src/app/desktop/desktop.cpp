#include "app/desktop/desktop.h"

#include <cstdio>
#include <filesystem>

#include "app/assembly.h"
#include "app/lifecycle.h"
#include "framework/gtk/gtk_app.h"
#include "platform/env.h"

namespace marrowby::app {

namespace {

constexpr const char* kAutomationName = "marrowby-desktop";

std::filesystem::path webview_root(const platform::Env& env, const std::string& identifier) {
  auto local = env.cache_home();
  std::filesystem::path base = local ? *local : std::filesystem::path(".marrowby-desktop");
  return base / identifier / "webview";
}

}  // namespace

int run_desktop(const std::shared_ptr<platform::Env>& env, const std::vector<std::string>& arguments) {
  framework::gtk::RunOptions options;
  options.arguments = arguments;
  options.automation_name = kAutomationName;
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
  framework::AppContext context = create_app_context_on_thread();
  auto root = webview_root(*env, context.config.identifier);
  options.website_data_dir = root / "data";
  options.website_cache_dir = root / "cache";
  return framework::gtk::run_application(builder, std::move(context), handle_run_event, options);
}

}  // namespace marrowby::app
