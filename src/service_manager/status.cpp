/*
 * Derives each service's status from its process slot and a health probe result, and assembles the
 * three status records of a snapshot. The snapshot probes all services first, then judges every
 * slot against one shared clock reading. A slot whose process has exited is emptied by
 * service_status; the snapshot then removes that service's pid file and, while the services are
 * watched, queues the exit for the crash monitor.
 */
#include "service_manager/health.h"
#include "service_manager/service_manager.h"

namespace marrowby::service_manager {

ServiceStatusLine service_status(ServiceProcess& slot, bool healthy, Clock::time_point now) {
  // An absent or empty handle counts as stopped with no pid, and try_wait is never reached for it.
  if (!slot.process || slot.process->empty()) return {ServiceState::stopped, std::nullopt, "Not running.", false};
  const std::uint32_t pid = slot.process->id();
  auto check = slot.process->try_wait();
  // A failed inspection keeps the process and its pid; only a confirmed exit empties the slot.
  if (!check) return {ServiceState::failed, pid, "Failed to inspect process state: " + check.error() + ".", false};
  if (check->exited) {
    // Emptying the slot hides this process from later snapshots and the crash monitor, so the exit
    // code survives only in the returned line.
    slot.process.reset();
    slot.started_at.reset();
    return {ServiceState::failed, std::nullopt, "Process exited with code " + std::to_string(check->exit_code) + ".",
            true, check->exit_code};
  }
  if (healthy) return {ServiceState::healthy, pid, "Health check responding.", false};
  std::uint64_t secs = 0;
  // A missing start time, or a clock reading not past it, gives 0s, which reads as starting.
  if (slot.started_at && now > *slot.started_at) {
    secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *slot.started_at).count());
  }
  // This is a 30-second grace period: unhealthy after 12s gives starting, and after 45s gives
  // failed while the process still runs.
  if (secs < 30) {
    return {ServiceState::starting, pid, "Process started " + std::to_string(secs) + "s ago; waiting for health check.",
            false};
  }
  return {ServiceState::failed, pid,
          "Process is still running but did not become healthy after " + std::to_string(secs) + "s.", false};
}

std::vector<ServiceStatusRecord> service_status_snapshot(ServiceManager& manager) {
  const shell_events::HealthUpdate health = probe_all_services(manager.config());
  const bool healthy[] = {health.analysis, health.control_plane, health.web};
  std::vector<ServiceStatusRecord> records;
  std::vector<ServiceStatusLine> lines;
  lines.reserve(kServices.size());
  const Clock::time_point now = manager.env().monotonic_now();
  // The healthy array is indexed by the enum value, which matches kServices order and the field
  // order of the array above.
  for (Service s : kServices) lines.push_back(service_status(manager.service(s), healthy[static_cast<int>(s)], now));
  const bool watched = manager.is_monitoring() && !manager.is_stopping();
  for (Service s : kServices) {
    const auto& line = lines[static_cast<int>(s)];
    if (!line.exited) continue;
    remove_pid_file(manager.env(), manager.config().reelhall_home, pid_file_name(s));
    // Outside watching, for example during a stop, the pid file still goes, but no exit is queued.
    if (watched) {
      manager.note_unreported_exit(
          shell_events::ServiceExitedPayload{std::string(service_name(s)), line.exit_code, false});
    }
  }
  for (Service s : kServices) {
    auto& line = lines[static_cast<int>(s)];
    records.push_back(ServiceStatusRecord{std::string(service_name(s)), line.state, line.pid,
                                          service_port(manager.config(), s), std::move(line.detail)});
  }
  return records;
}

}  // namespace marrowby::service_manager
