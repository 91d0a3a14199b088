/*
 * Exposes three payload updater routines as page commands registered by name. Each handler builds
 * a ConfigStore over the app's environment, loads the configuration, and hands it with a
 * ShellEvents made from the app handle to its routine. It then converts the routine's state or
 * probe result to ordered JSON.
 */
#include "payload_updater/commands.h"

#include "config/config_store.h"
#include "payload_updater/runtime_update.h"
#include "shell_events/shell_events.h"

namespace marrowby::payload_updater {
namespace {

Result<OrderedJson> check_runtime_payload_updates(const framework::Args&, const framework::AppHandle& app) {
  const config::ConfigStore store(app.env());
  auto config = store.load();
  if (!config) return fail(config.error());
  // The duration includes the count's own save.
  const auto start = app.env().monotonic_now();
  // The check is counted before the routine runs, so a check that ends in an error is still
  // counted once.
  store.record_runtime_update_check();
  auto state = run_runtime_update_check(store, *config, shell_events::ShellEvents(app));
  // Recorded before the result is inspected, with the failure flag set when the routine answered
  // an error, so a failed check still gets its duration.
  store.record_runtime_update_result(start, !state.has_value());
  if (!state) return fail(state.error());
  return runtime_update_state_to_json(*state);
}

Result<OrderedJson> probe_online_payload_repair(const framework::Args&, const framework::AppHandle& app) {
  const config::ConfigStore store(app.env());
  auto config = store.load();
  if (!config) return fail(config.error());
  auto probe = probe_online_repair(store, *config, shell_events::ShellEvents(app));
  if (!probe) return fail(probe.error());
  return online_repair_probe_result_to_json(*probe);
}

Result<OrderedJson> execute_online_payload_repair(const framework::Args&, const framework::AppHandle& app) {
  const config::ConfigStore store(app.env());
  auto config = store.load();
  if (!config) return fail(config.error());
  auto state = run_online_payload_repair(store, *config, shell_events::ShellEvents(app));
  if (!state) return fail(state.error());
  return runtime_update_state_to_json(*state);
}

}  // namespace

void register_payload_updater_commands(framework::CommandTable& table) {
  table.add("check_runtime_payload_updates", check_runtime_payload_updates);
  table.add("probe_online_payload_repair", probe_online_payload_repair);
  table.add("execute_online_payload_repair", execute_online_payload_repair);
}

}  // namespace marrowby::payload_updater
