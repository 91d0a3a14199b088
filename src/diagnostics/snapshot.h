#pragma once
// The diagnostics snapshot: one record of the whole installation at one
// moment (the shell version, the three local services, issue reporting, the
// analysis engines, the update state, disk usage, the machine, the back end's
// library, the local metrics and the configuration), built afresh for every
// request and never cached.
//
// The record owns all its sections. The two builders call the section
// builders in a fixed order and differ only in the three service entries:
// without a service manager they are the offline entries, with one they come
// from the live-state map. Neither builder fails: each section reports its
// own trouble inside itself. They read the disk through the door, take no
// lock of their own and may run on any thread, several at once; they are
// slow (an interpreter probe, a storage walk, database queries), so commands
// run them on the blocking pool.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "config/kpis.h"
#include "diagnostics/library_stats.h"
#include "diagnostics/machine_section.h"
#include "diagnostics/mir_engines.h"
#include "diagnostics/storage_usage.h"
#include "diagnostics/update_status.h"
#include "issue_reporting_sentry/sentry_config.h"
#include "platform/env.h"
#include "service_manager/records.h"
#include "support/json.h"
#include "support/result.h"

namespace marrowby::diagnostics {

// One local service as the snapshot shows it; every key is written, absent
// values as null.
struct ServiceDiagnostics {
  std::string name;    // "analysis", "control-plane" or "web"
  std::string status;  // "Starting", "Healthy", "Failed", "Stopped" or "unknown"
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> detail;

  bool operator==(const ServiceDiagnostics&) const = default;
};

struct ConfigDiagnostics {
  std::string reelhall_home;  // invalid UTF-8 replaced by U+FFFD
  std::uint16_t analysis_port = 0;
  std::uint16_t control_plane_port = 0;
  std::uint16_t web_port = 0;

  bool operator==(const ConfigDiagnostics&) const = default;
};

// Fields in declaration order, which is the key order of its JSON object;
// every key is always written and there are no others.
struct DiagnosticsSnapshot {
  std::string app_version;
  ServiceDiagnostics analysis;
  ServiceDiagnostics control_plane;
  ServiceDiagnostics web;
  issue_reporting_sentry::IssueReportingStatus issue_reporting;
  MirDiagnostics mir;
  AppUpdateDiagnostics app_update;
  RuntimeUpdatesDiagnostics runtime_updates;
  ShellUpdatesDiagnostics shell_updates;
  StorageUsage storage;
  MachineInfo machine;
  LibraryStats library;
  std::optional<config::DesktopKpis> kpis;  // null while it equals the default record
  ConfigDiagnostics config;
};

// Service name -> its entry, as collected from the manager's status list.
using LiveServiceMap = std::map<std::string, ServiceDiagnostics, std::less<>>;

// "Starting", "Healthy", "Failed", "Stopped": the display names of the states.
std::string_view service_state_display_name(service_manager::ServiceState state);

// Status "Stopped", detail "Not running.", no pid.
ServiceDiagnostics offline_service_diagnostics(std::string_view name, std::uint16_t port);
// Status "unknown", detail "No live diagnostics available.", no pid.
ServiceDiagnostics unknown_service_diagnostics(std::string_view name, std::uint16_t port);

// The live-state map of a status list: each record under its name, with its
// state's display name; a later record of the same name replaces an earlier.
LiveServiceMap live_service_map(const std::vector<service_manager::ServiceStatusRecord>& records);

// The snapshot when no service manager exists: the three offline entries
// with the configured ports.
DiagnosticsSnapshot build_diagnostics_snapshot(platform::Env& env, const config::AppConfig& config);
// The snapshot from live service states: the entries under "analysis",
// "control-plane" and "web" as given; a missing one is the unknown entry with
// the configured port; every other key is ignored.
DiagnosticsSnapshot build_diagnostics_snapshot_with_services(platform::Env& env, const config::AppConfig& config,
                                                             LiveServiceMap live);

// The snapshot of a blocking task's hand-over: without a status list the
// offline one, with a list the one from its live-state map.
DiagnosticsSnapshot collect_diagnostics(platform::Env& env, const config::AppConfig& config,
                                        const std::optional<std::vector<service_manager::ServiceStatusRecord>>& list);

OrderedJson to_json(const ServiceDiagnostics& entry);
OrderedJson to_json(const ConfigDiagnostics& section);
// The snapshot's object; its compact form (dump_compact) is the answer of
// get_diagnostics, its pretty form (dump_pretty) the bundle's
// diagnostics.json.
OrderedJson to_json(const DiagnosticsSnapshot& snapshot);

}  // namespace marrowby::diagnostics
