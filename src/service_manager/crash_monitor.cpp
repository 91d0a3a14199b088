#include "service_manager/crash_monitor.h"

#include <system_error>
#include <thread>

#include "config/app_config.h"
#include "issue_reporting/builders.h"
#include "platform/process.h"
#include "service_manager/detail.h"

namespace marrowby::service_manager {

namespace {
// Changed only with the slot's lock held (see live_crash_monitors).
std::atomic<int> g_live_monitors{0};
}  // namespace

int live_crash_monitors() { return g_live_monitors.load(); }

void crash_monitor_loop(std::shared_ptr<ServiceManagerSlot> slot, framework::AppHandle app,
                        std::chrono::milliseconds interval) {
  for (;;) {
    std::this_thread::sleep_for(interval);
    std::vector<ServiceExitedPayload> exits;
    {
      auto guard = slot->lock();
      if (!guard) {
        --g_live_monitors;
        return;
      }
      auto& manager = **guard;
      if (!manager || !manager->is_monitoring() || manager->is_stopping()) {
        --g_live_monitors;
        return;
      }
      exits = collect_exited_services(*manager);
    }
    for (const auto& exited : exits) {
      try {
        app.emit(kServiceExitedEvent, to_json(exited));
      } catch (...) {
      }
      auto cfg = config::load_app_config(config::resolve_data_root());
      if (!cfg) continue;
      auto event = issue_reporting::build_service_failure_event(config::unix_now_seconds(), exited, *cfg);
      detail::record_issue(*cfg, "crash-monitor", event);
    }
  }
}

Status spawn_crash_monitor(std::shared_ptr<ServiceManagerSlot> slot, framework::AppHandle app,
                           std::chrono::milliseconds interval) {
  ++g_live_monitors;
  try {
    std::thread([slot = std::move(slot), app = std::move(app), interval]() mutable {
      platform::set_current_thread_name("crash-monitor");
      crash_monitor_loop(std::move(slot), std::move(app), interval);
    }).detach();
  } catch (const std::system_error& e) {
    --g_live_monitors;
    return fail(e.what());
  }
  return ok();
}

}  // namespace marrowby::service_manager
