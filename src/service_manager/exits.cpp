#include <cstdio>

#include "service_manager/service_manager.h"

namespace marrowby::service_manager {

std::vector<shell_events::ServiceExitedPayload> collect_exited_services(ServiceManager& manager) {
  std::vector<shell_events::ServiceExitedPayload> found;
  if (!manager.is_monitoring() || manager.is_stopping()) return found;
  std::vector<Service> exited;
  for (Service s : kServices) {
    auto& slot = manager.service(s);
    if (!slot.process || slot.process->empty()) continue;
    auto check = slot.process->try_wait();
    // A failed check is left to the status, which reports it.
    if (!check || !check->exited) continue;
    std::fprintf(stderr, "[crash-monitor] Service '%s' exited unexpectedly (code=%d)\n",
                 std::string(service_name(s)).c_str(), check->exit_code);
    found.push_back(shell_events::ServiceExitedPayload{std::string(service_name(s)), check->exit_code, false});
    exited.push_back(s);
    slot.process.reset();
    slot.started_at.reset();
  }
  for (Service s : exited) remove_pid_file(manager.env(), manager.config().reelhall_home, pid_file_name(s));
  return found;
}

}  // namespace marrowby::service_manager
