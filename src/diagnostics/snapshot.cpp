/*
 * Builds the diagnostics snapshot and writes it as JSON. Both public builders go through
 * build_with, which fills every section in one fixed order and hands the three service entries to
 * a callback. collect_diagnostics picks the offline callback when no status list is given and the
 * live-map one otherwise. live_service_map keys the manager's records by name, and live_or_unknown
 * takes each of the three names out of that map. The to_json overloads write keys in the
 * snapshot's field order.
 */
#include "diagnostics/snapshot.h"

#include <functional>
#include <utility>

#include "config/config_store.h"
#include "support/text.h"

namespace marrowby::diagnostics {

namespace {

constexpr std::string_view kAnalysis = "analysis";
constexpr std::string_view kControlPlane = "control-plane";
constexpr std::string_view kWeb = "web";

ServiceDiagnostics live_or_unknown(LiveServiceMap& live, std::string_view name, std::uint16_t configured_port) {
  // find takes a string_view directly because the map's std::less<> comparator is transparent, so
  // no std::string is built for the lookup.
  auto it = live.find(name);
  if (it == live.end()) return unknown_service_diagnostics(name, configured_port);
  // The entry is moved out, which spends the map. The map is the builder's own by-value copy, and
  // each of the three names is taken once.
  return std::move(it->second);
}

// Everything but the service entries, in the builders' order.
DiagnosticsSnapshot build_with(platform::Env& env, const config::AppConfig& config,
                               const std::function<void(DiagnosticsSnapshot&)>& place_services) {
  DiagnosticsSnapshot s;
  s.runtime_updates = build_runtime_updates_diagnostics(env, config);
  s.shell_updates = build_shell_updates_diagnostics(config);
  s.app_version = std::string(config::kShellVersion);
  // The callback runs here, once and synchronously, so the lambdas' by-reference captures stay
  // valid.
  place_services(s);
  s.issue_reporting = issue_reporting_sentry::issue_reporting_status(env, config.issue_reporting_opt_in);
  s.mir = check_mir_engines(env, config);
  const auto& recovery = config.startup_recovery;
  // app_update reads the runtime and shell update sections built above, so those must be filled
  // first. From the recovery record, only whether each last-attempted version is set is passed on.
  s.app_update = build_app_update_diagnostics(recovery.last_auto_attempted_shell_update_version.has_value(),
                                              recovery.last_auto_attempted_payload_version.has_value(),
                                              s.runtime_updates, s.shell_updates);
  s.storage = collect_storage_usage(env, config);
  s.machine = collect_machine_info(env, config.reelhall_home);
  s.library = collect_library_stats(env, config.reelhall_home);
  // A ConfigStore opened on the data root supplies the metrics; its empty result becomes null in
  // the JSON.
  s.kpis = config::ConfigStore(env, config.reelhall_home).kpis_if_recorded();
  // Converted from the native form, so a path that is not valid UTF-8 still gives text.
  s.config.reelhall_home = to_utf8_lossy(config.reelhall_home.native());
  s.config.analysis_port = config.analysis_port;
  s.config.control_plane_port = config.control_plane_port;
  s.config.web_port = config.web_port;
  return s;
}

}  // namespace

std::string_view service_state_display_name(service_manager::ServiceState state) {
  using service_manager::ServiceState;
  switch (state) {
    case ServiceState::starting: return "Starting";
    case ServiceState::healthy: return "Healthy";
    case ServiceState::failed: return "Failed";
    case ServiceState::stopped: return "Stopped";
  }
  // Reached only for a value outside the four named states, which then reads as Stopped.
  return "Stopped";
}

ServiceDiagnostics offline_service_diagnostics(std::string_view name, std::uint16_t port) {
  return {std::string(name), "Stopped", port, std::nullopt, "Not running."};
}

ServiceDiagnostics unknown_service_diagnostics(std::string_view name, std::uint16_t port) {
  return {std::string(name), "unknown", port, std::nullopt, "No live diagnostics available."};
}

LiveServiceMap live_service_map(const std::vector<service_manager::ServiceStatusRecord>& records) {
  LiveServiceMap map;
  for (const auto& r : records) {
    // insert_or_assign lets a later record of the same name replace an earlier one; the port, pid
    // and detail are copied as given.
    map.insert_or_assign(
        r.name, ServiceDiagnostics{r.name, std::string(service_state_display_name(r.status)), r.port, r.pid, r.detail});
  }
  return map;
}

DiagnosticsSnapshot build_diagnostics_snapshot(platform::Env& env, const config::AppConfig& config) {
  return build_with(env, config, [&](DiagnosticsSnapshot& s) {
    s.analysis = offline_service_diagnostics(kAnalysis, config.analysis_port);
    s.control_plane = offline_service_diagnostics(kControlPlane, config.control_plane_port);
    s.web = offline_service_diagnostics(kWeb, config.web_port);
  });
}

DiagnosticsSnapshot build_diagnostics_snapshot_with_services(platform::Env& env, const config::AppConfig& config,
                                                             LiveServiceMap live) {
  return build_with(env, config, [&](DiagnosticsSnapshot& s) {
    s.analysis = live_or_unknown(live, kAnalysis, config.analysis_port);
    s.control_plane = live_or_unknown(live, kControlPlane, config.control_plane_port);
    s.web = live_or_unknown(live, kWeb, config.web_port);
  });
}

DiagnosticsSnapshot collect_diagnostics(platform::Env& env, const config::AppConfig& config,
                                        const std::optional<std::vector<service_manager::ServiceStatusRecord>>& list) {
  // No list means no service manager and gives the offline entries. An empty list still takes the
  // live path, where all three entries come out unknown.
  if (!list) return build_diagnostics_snapshot(env, config);
  return build_diagnostics_snapshot_with_services(env, config, live_service_map(*list));
}

OrderedJson to_json(const ServiceDiagnostics& e) {
  OrderedJson j = OrderedJson::object();
  j["name"] = e.name;
  j["status"] = e.status;
  j["port"] = json_or_null(e.port);
  j["pid"] = json_or_null(e.pid);
  j["detail"] = json_or_null(e.detail);
  return j;
}

OrderedJson to_json(const ConfigDiagnostics& c) {
  OrderedJson j = OrderedJson::object();
  j["reelhall_home"] = c.reelhall_home;
  j["analysis_port"] = c.analysis_port;
  j["control_plane_port"] = c.control_plane_port;
  j["web_port"] = c.web_port;
  return j;
}

OrderedJson to_json(const DiagnosticsSnapshot& s) {
  OrderedJson j = OrderedJson::object();
  j["app_version"] = s.app_version;
  j["analysis"] = to_json(s.analysis);
  j["control_plane"] = to_json(s.control_plane);
  j["web"] = to_json(s.web);
  j["issue_reporting"] = issue_reporting_sentry::issue_reporting_status_to_json(s.issue_reporting);
  j["mir"] = mir_diagnostics_to_ordered_json(s.mir);
  j["app_update"] = to_json(s.app_update);
  j["runtime_updates"] = to_json(s.runtime_updates);
  j["shell_updates"] = to_json(s.shell_updates);
  j["storage"] = storage_usage_to_ordered_json(s.storage);
  j["machine"] = machine_info_to_ordered_json(s.machine);
  j["library"] = library_stats_to_ordered_json(s.library);
  // A missing kpis section is written as an explicit null, so the key is always present.
  j["kpis"] = s.kpis ? config::kpis_to_ordered_json(*s.kpis) : OrderedJson(nullptr);
  j["config"] = to_json(s.config);
  return j;
}

}  // namespace marrowby::diagnostics
