/*
 * Provides page commands that read and tidy the start-up recovery markers in the configuration.
 * get_startup_info loads through store.modify, clearing shell-update markers whose version the
 * running shell has reached. It then adds the first-run and bundled probes and the recovery info
 * from that same updated configuration. clear_startup_recovery_guards drops both auto-attempt
 * markers. Each registered command builds a fresh ConfigStore over the app's env and passes any
 * load or save error on as the result.
 */
#include "app/config_commands.h"

#include <optional>
#include <string>
#include <utility>

#include "runtime_layout/runtime_locations.h"

namespace marrowby::app {
namespace {

// Clears a shell-update marker that the running shell has reached.
bool clear_if_reached(std::optional<std::string>& marker) {
  // A missing marker, or one newer than the running shell, stays. For example, marker "1.0" with
  // the shell at "1.2" is cleared and gives true; "1.3" is kept.
  if (!marker || !config::version_at_most(*marker, config::kShellVersion)) return false;
  marker.reset();
  return true;
}

}  // namespace

// The configuration's own conversion can fail; its error is passed on unchanged.
Result<OrderedJson> startup_info_to_json(const StartupInfo& info) {
  auto config = config::app_config_to_json(info.config);
  if (!config) return fail(config.error());
  OrderedJson out = OrderedJson::object();
  out["config"] = std::move(*config);
  out["needs_first_run"] = info.needs_first_run;
  out["bundled"] = info.bundled;
  out["startup_recovery"] = config::startup_recovery_info_response(info.startup_recovery);
  return out;
}

Result<StartupInfo> get_startup_info(const config::ConfigStore& store) {
  auto config = store.modify([](config::AppConfig& c) {
    // Both calls run before the ||, so both markers are cleared. Writing `pending ||
    // clear_if_reached(...)` would skip the second whenever the first was cleared.
    bool pending = clear_if_reached(c.startup_recovery.pending_shell_update_version);
    bool attempted = clear_if_reached(c.startup_recovery.last_auto_attempted_shell_update_version);
    // The returned flag tells modify whether anything changed, which is what decides the save.
    return pending || attempted;
  });
  if (!config) return fail(config.error());
  StartupInfo info;
  // The probes and recovery info see the configuration after the markers were cleared.
  info.needs_first_run = runtime_layout::check_needs_first_run(store.env(), *config);
  info.bundled = runtime_layout::bundled_payload_available(store.env());
  info.startup_recovery = config::startup_recovery_info(*config);
  info.config = std::move(*config);
  return info;
}

Result<config::StartupRecoveryInfo> clear_startup_recovery_guards(const config::ConfigStore& store) {
  auto config = store.modify([](config::AppConfig& c) {
    auto& recovery = c.startup_recovery;
    if (!recovery.last_auto_attempted_shell_update_version && !recovery.last_auto_attempted_payload_version) {
      // Nothing to clear, so false, and modify does not save.
      return false;
    }
    // pending_shell_update_version is left alone here; only get_startup_info clears it, and only
    // once it has been reached.
    recovery.last_auto_attempted_shell_update_version.reset();
    recovery.last_auto_attempted_payload_version.reset();
    return true;
  });
  if (!config) return fail(config.error());
  return config::startup_recovery_info(*config);
}

void register_config_commands(framework::CommandTable& table) {
  table.add("get_startup_info", [](const framework::Args&, const framework::AppHandle& app) -> Result<OrderedJson> {
    auto info = get_startup_info(config::ConfigStore(app.env()));
    if (!info) return fail(info.error());
    return startup_info_to_json(*info);
  });
  table.add("clear_startup_recovery_guards",
            [](const framework::Args&, const framework::AppHandle& app) -> Result<OrderedJson> {
              auto info = clear_startup_recovery_guards(config::ConfigStore(app.env()));
              if (!info) return fail(info.error());
              return config::startup_recovery_info_response(std::move(*info));
            });
}

}  // namespace marrowby::app
