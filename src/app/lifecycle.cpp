#include "app/lifecycle.h"

#include <cstdio>

#include "app/service_hooks.h"
#include "app/states.h"
#include "issue_reporting_sentry/envelope.h"
#include "service_manager/crash_monitor.h"

namespace marrowby::app {

bool shutdown_services_once(const framework::AppHandle& app) {
  auto flag = app.state<ShutdownFlag>();
  // Set before the slot is looked at: a trigger that finds the slot empty or
  // poisoned still uses up the one shutdown.
  if (flag->value.exchange(true, std::memory_order_seq_cst)) return false;
  std::fprintf(stderr, "[shutdown] stopping the local services once before exit\n");
  switch (shutdown_services_in_slot(app)) {
    case SlotShutdown::stopped: std::fprintf(stderr, "[shutdown] local services stopped\n"); break;
    case SlotShutdown::empty: std::fprintf(stderr, "[shutdown] no local services were running\n"); break;
    case SlotShutdown::poisoned:
      std::fprintf(stderr, "[shutdown] service-manager lock poisoned; services left as they are\n");
      break;
  }
  // Only now: a monitor may be waiting for the slot's lock that the shutdown
  // held, and it must get it to see that it is told to stop.
  service_manager::stop_crash_monitors(app);
  std::fflush(stderr);
  return true;
}

void handle_window_event(const framework::AppHandle& app, std::string_view, const framework::WindowEvent& event) {
  if (event.kind == framework::WindowEventKind::destroyed) shutdown_services_once(app);
}

void finish_deliveries_before_exit(const framework::AppHandle& app) {
  if (!issue_reporting_sentry::finish_deliveries(app.env())) {
    std::fprintf(stderr, "[shutdown] an issue report was still being delivered at exit\n");
    std::fflush(stderr);
  }
}

void handle_run_event(const framework::AppHandle& app, framework::RunEvent event) {
  if (event == framework::RunEvent::exit_requested) shutdown_services_once(app);
  // Also before a restart, which replaces the process.
  if (event == framework::RunEvent::exit) finish_deliveries_before_exit(app);
}

}  // namespace marrowby::app
