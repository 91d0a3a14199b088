/*
 * Implements the service commands and registers them by name. Stop, restart and status take the
 * slot's lock and work on the manager it holds, while start hands off to start_services. The web
 * URL and browser commands load the configuration from disk on each call. Restart keeps the lock
 * across stop, pause, relaunch and status snapshot, then passes the health wait to a blocking task
 * and makes sure a crash monitor is watching.
 */
#include "service_manager/commands.h"

#include <cstdio>

#include "config/app_config.h"
#include "config/config_store.h"
#include "framework/runtime.h"
#include "service_manager/crash_monitor.h"
#include "service_manager/health.h"
#include "service_manager/ports.h"
#include "service_manager/service_manager.h"
#include "service_manager/start.h"
#include "shell_events/shell_events.h"

namespace marrowby::service_manager {

namespace {

// Between the stop and the relaunch of a restart, with the slot's lock held.
constexpr std::chrono::milliseconds kRestartPause{500};

}  // namespace

Result<OrderedJson> start_services_command(const framework::Args&, const framework::AppHandle& app) {
  auto records = start_services(app);
  // A start error passes through unchanged; otherwise the start records are the answer.
  if (!records) return fail(records.error());
  return to_json(*records);
}

Result<OrderedJson> stop_services_command(const framework::Args&, const framework::AppHandle& app) {
  auto slot = app.state<ServiceManagerSlot>();
  auto guard = slot->lock();
  // A poisoned lock answers the fixed text, and nothing is stopped.
  if (!guard) return fail(kPoisonedLockText);
  auto& manager = **guard;
  // An empty slot is not an error: stopping services that were never started answers null.
  if (manager) {
    if (auto stopped = stop_all(*manager); !stopped) return fail(stopped.error());
  }
  return OrderedJson(nullptr);
}

Result<OrderedJson> restart_services_command(const framework::Args&, const framework::AppHandle& app) {
  auto slot = app.state<ServiceManagerSlot>();
  auto guard = slot->lock();
  if (!guard) return fail(kPoisonedLockText);
  auto& manager = **guard;
  if (!manager) return fail("Services not running");
  // A process that could not be stopped still holds its port; relaunching
  // beside it would only fail later, so the stop's error is the answer.
  if (auto stopped = stop_all(*manager); !stopped) return fail(stopped.error());
  (void)manager->env().sleep_for(kRestartPause, framework::this_task_stop_token());
  if (auto started = start_all(*manager); !started) return fail(started.error());
  // A copy of the manager's configuration, so the store and the health task use the settings the
  // services were launched with, not a fresh load from disk.
  const config::AppConfig cfg = config::clone_app_config(manager->config());
  const config::ConfigStore store(app.env(), cfg.reelhall_home);
  // The restart is recorded before the health wait is spawned, whatever that wait later finds.
  store.record_service_restart();
  // Everything is captured by value so the task can outlive this command's lock; the gate ties the
  // wait to this launch, so a later stop or replacement ends it.
  app.spawn_blocking([store, cfg, events = shell_events::ShellEvents(app), gate = manager->health_gate()]() {
    warm_up_restarted_services(store, cfg, events, gate, framework::this_task_stop_token());
  });
  // The relaunched services are watched too: a monitor still running goes on
  // with them, and when none is left (after stop_services) a new one starts.
  if (slot->crash_monitors().watching() == 0) {
    if (auto monitor = spawn_crash_monitor(slot, app); !monitor) {
      // A monitor that cannot be started is only logged; the restart itself still succeeds.
      std::fprintf(stderr, "[crash-monitor] %s\n", monitor.error().c_str());
    }
  }
  // The snapshot is taken under the same lock, just after the relaunch.
  return to_json(service_status_snapshot(*manager));
}

Result<OrderedJson> get_service_status_command(const framework::Args&, const framework::AppHandle& app) {
  auto slot = app.state<ServiceManagerSlot>();
  auto guard = slot->lock();
  if (!guard) return fail(kPoisonedLockText);
  auto& manager = **guard;
  if (manager) return to_json(service_status_snapshot(*manager));
  // With no manager, the configuration is loaded only to report ports; a load failure fails the
  // whole command.
  auto cfg = config::ConfigStore(app.env()).load();
  if (!cfg) return fail(cfg.error());
  std::vector<ServiceStatusRecord> records;
  records.reserve(kServices.size());
  // One stopped record per service, in kServices order.
  for (Service s : kServices) {
    records.push_back(
        {std::string(service_name(s)), ServiceState::stopped, std::nullopt, service_port(*cfg, s), "Not running."});
  }
  return to_json(records);
}

Result<OrderedJson> get_web_url_command(const framework::Args&, const framework::AppHandle& app) {
  auto cfg = config::ConfigStore(app.env()).load();
  if (!cfg) return fail(cfg.error());
  return OrderedJson(web_ui_url(*cfg));
}

Result<OrderedJson> open_in_browser_command(const framework::Args&, const framework::AppHandle& app) {
  auto cfg = config::ConfigStore(app.env()).load();
  if (!cfg) return fail(cfg.error());
  // Building the local URL can fail on its own, so the browser is opened only with a resolved URL.
  auto url = local_web_ui_url(*cfg);
  if (!url) return fail(url.error());
  if (auto opened = app.open_with_default_handler(*url); !opened) return fail(opened.error());
  return OrderedJson(nullptr);
}

void register_service_manager_commands(framework::CommandTable& table) {
  table.add("start_services", start_services_command);
  table.add("stop_services", stop_services_command);
  table.add("restart_services", restart_services_command);
  table.add("get_service_status", get_service_status_command);
  table.add("get_web_url", get_web_url_command);
  table.add("open_in_browser", open_in_browser_command);
}

}  // namespace marrowby::service_manager
