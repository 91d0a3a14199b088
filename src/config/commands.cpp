/*
 * Implements the two start-up commands on top of modify_app_config, whose callbacks answer whether
 * they changed the record. get_startup_info first drops the shell-update markers the running shell
 * has reached. It then takes the first-run check, the bundled-payload probe and the recovery
 * summary from the resulting configuration. clear_startup_recovery_guards drops only the two
 * auto-attempt markers. The registered handlers ignore their arguments, resolve the data root on
 * every call and pass any error text on unchanged.
 */
#include "config/commands.h"

#include "config/runtime_locations.h"

namespace marrowby::config {
namespace {

// Clears a shell-update marker that the running shell has reached.
bool clear_if_reached(std::optional<std::string>& marker) {
  // Reached means at most the shell's version: under shell 1.5.0, a marker "1.4.0" or "1.5.0" is
  // cleared and "1.6.0" is kept.
  if (!marker || !version_at_most(*marker, kShellVersion)) return false;
  marker.reset();
  return true;
}

}  // namespace

Result<OrderedJson> startup_info_to_json(const StartupInfo& info) {
  auto config = app_config_to_json(info.config);
  if (!config) return fail(config.error());
  OrderedJson out = OrderedJson::object();
  out["config"] = std::move(*config);
  out["needs_first_run"] = info.needs_first_run;
  out["bundled"] = info.bundled;
  out["startup_recovery"] = startup_recovery_info_response(info.startup_recovery);
  return out;
}

Result<StartupInfo> get_startup_info(const std::filesystem::path& data_root) {
  auto config = modify_app_config(data_root, [](AppConfig& c) {
    // Both calls run before the ||, so the second marker is still cleared when the first one was;
    // written inline, the short-circuit would skip it.
    bool pending = clear_if_reached(c.startup_recovery.pending_shell_update_version);
    bool attempted = clear_if_reached(c.startup_recovery.last_auto_attempted_shell_update_version);
    return pending || attempted;
  });
  if (!config) return fail(config.error());
  StartupInfo info;
  // The probes see the configuration after the markers were cleared, so the recovery summary never
  // reports a reached update as pending.
  info.needs_first_run = check_needs_first_run(*config);
  info.bundled = bundled_payload_available();
  info.startup_recovery = startup_recovery_info(*config);
  info.config = std::move(*config);
  return info;
}

Result<StartupRecoveryInfo> clear_startup_recovery_guards(const std::filesystem::path& data_root) {
  auto config = modify_app_config(data_root, [](AppConfig& c) {
    auto& recovery = c.startup_recovery;
    // Nothing is set, so returning false avoids rewriting an unchanged file.
    if (!recovery.last_auto_attempted_shell_update_version && !recovery.last_auto_attempted_payload_version) {
      return false;
    }
    recovery.last_auto_attempted_shell_update_version.reset();
    recovery.last_auto_attempted_payload_version.reset();
    return true;
  });
  if (!config) return fail(config.error());
  return startup_recovery_info(*config);
}

void register_config_commands(framework::CommandTable& table) {
  table.add("get_startup_info", [](const framework::Args&, const framework::AppHandle&) -> Result<OrderedJson> {
    auto info = get_startup_info(resolve_data_root());
    if (!info) return fail(info.error());
    return startup_info_to_json(*info);
  });
  table.add("clear_startup_recovery_guards",
            [](const framework::Args&, const framework::AppHandle&) -> Result<OrderedJson> {
              auto info = clear_startup_recovery_guards(resolve_data_root());
              if (!info) return fail(info.error());
              return startup_recovery_info_response(std::move(*info));
            });
}

}  // namespace marrowby::config
