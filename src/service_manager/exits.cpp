/*
 * Gathers the services that exited, for the crash monitor. It starts from the exits the status
 * snapshot already reaped, then checks each remaining process without blocking. An exited
 * process's entry and pid file are cleared, and the list is ordered by service and logged entry by
 * entry.
 */
#include <algorithm>
#include <cstdio>
#include <utility>

#include "service_manager/service_manager.h"

namespace marrowby::service_manager {

std::vector<shell_events::ServiceExitedPayload> collect_exited_services(ServiceManager& manager) {
  std::vector<shell_events::ServiceExitedPayload> found;
  if (!manager.is_monitoring() || manager.is_stopping()) return found;
  // Those the status snapshot reaped first, each with the exit it saw.
  std::vector<std::pair<Service, shell_events::ServiceExitedPayload>> exits;
  // An earlier exit is matched back to its Service by name; a name that matches no service is
  // dropped.
  for (auto& earlier : manager.take_unreported_exits()) {
    for (Service s : kServices) {
      if (earlier.service == service_name(s)) exits.emplace_back(s, std::move(earlier));
    }
  }
  std::vector<Service> reaped;
  for (Service s : kServices) {
    auto& slot = manager.service(s);
    if (!slot.process || slot.process->empty()) continue;
    auto check = slot.process->try_wait();
    // A failed check is left to the status, which reports it.
    if (!check || !check->exited) continue;
    exits.emplace_back(s, shell_events::ServiceExitedPayload{std::string(service_name(s)), check->exit_code, false});
    reaped.push_back(s);
    // Clearing the process and its start time means the next check or snapshot sees the service as
    // not running, so the same exit is not reported twice.
    slot.process.reset();
    slot.started_at.reset();
  }
  for (Service s : reaped) remove_pid_file(manager.env(), manager.config().reelhall_home, pid_file_name(s));
  // A stable sort, so for one service an exit reaped earlier stays ahead of one found now.
  std::stable_sort(exits.begin(), exits.end(),
                   [](const auto& a, const auto& b) { return static_cast<int>(a.first) < static_cast<int>(b.first); });
  for (auto& [s, exit] : exits) {
    std::fprintf(stderr, "[crash-monitor] Service '%s' exited unexpectedly (code=%d)\n", exit.service.c_str(),
                 static_cast<int>(exit.exit_code.value_or(0)));
    found.push_back(std::move(exit));
  }
  return found;
}

}  // namespace marrowby::service_manager
