#include "bootstrap/commands.h"

#include "config/app_config.h"
#include "config/config_store.h"
#include "config/recovery_info.h"

namespace marrowby::bootstrap {
namespace {

Result<OrderedJson> mark_pending_shell_update(const framework::Args& args, const framework::AppHandle& app) {
  auto version = args.optional_text("version");
  if (!version) return fail(version.error());
  auto updated = config::ConfigStore(app.env()).modify([&](config::AppConfig& c) {
    auto& marker = c.startup_recovery.pending_shell_update_version;
    if (marker == *version) return false;
    marker = *version;
    return true;
  });
  if (!updated) return fail(updated.error());
  return config::startup_recovery_info_response(config::startup_recovery_info(*updated));
}

Result<OrderedJson> mark_auto_attempted_shell_update(const framework::Args& args, const framework::AppHandle& app) {
  auto version = args.text("version");
  if (!version) return fail(version.error());
  auto updated = config::ConfigStore(app.env()).modify([&](config::AppConfig& c) {
    return config::set_version_marker(c.startup_recovery.last_auto_attempted_shell_update_version, *version);
  });
  if (!updated) return fail(updated.error());
  return config::startup_recovery_info_response(config::startup_recovery_info(*updated));
}

// The maker's download page, where the user gets a fresh installer.
Result<OrderedJson> open_download_page(const framework::Args&, const framework::AppHandle& app) {
  if (auto opened = app.open_with_default_handler(std::string(kDownloadPageUrl)); !opened) return fail(opened.error());
  return OrderedJson(nullptr);
}

}  // namespace

void register_bootstrap_commands(framework::CommandTable& table) {
  table.add("mark_pending_shell_update", mark_pending_shell_update);
  table.add("mark_auto_attempted_shell_update", mark_auto_attempted_shell_update);
  table.add("open_download_page", open_download_page);
}

}  // namespace marrowby::bootstrap
