#include "service_manager/start.h"

#include <cstdio>
#include <mutex>

#include "bootstrap/runtime_layout.h"
#include "bootstrap/runtime_prep.h"
#include "config/app_config.h"
#include "config/kpis.h"
#include "config/startup_steps.h"
#include "issue_reporting/builders.h"
#include "service_manager/crash_monitor.h"
#include "service_manager/detail.h"
#include "service_manager/health.h"
#include "platform/platform.h"
#include "service_manager/ports.h"
#include "service_manager/service_manager.h"
#include "service_manager/shutdown_flag.h"
#include "support/io.h"
#include "support/text.h"
#include "support/time.h"

namespace marrowby::service_manager {

namespace {

// One start at a time: two starts would extract the same payload into the
// same staging folder and each leave a set of services behind.
std::mutex g_start_mutex;

void console_ms(const char* what, Clock::time_point since) {
  std::fprintf(stderr, "[startup] %s: %llums\n", what, static_cast<unsigned long long>(elapsed_ms(since)));
}

enum class FailureStage { prepare_runtime, start_all };

std::string failure_road(const framework::AppHandle& app, const config::AppConfig& cfg, FailureStage stage,
                         std::string error) {
  config::emit_start_failure_step(app, error);
  if (stage == FailureStage::prepare_runtime) {
    config::record_runtime_prepare_failure(cfg);
  } else {
    config::record_start_all_failure(cfg);
  }
  const auto now = config::unix_now_seconds();
  auto event = stage == FailureStage::prepare_runtime
                   ? issue_reporting::build_runtime_prepare_failure_event(now, error, cfg)
                   : issue_reporting::build_start_all_failure_event(now, error, cfg);
  detail::record_issue(cfg, "startup", event);
  return error;
}

// Takes the data root's services lock, which keeps a second shell from
// running services of the same data root beside these (they would take over
// each other's runtime folders and pid files). Its note is the holder's
// process id.
Result<std::shared_ptr<FileLock>> lock_data_root(const fs::path& home) {
  const fs::path file = home / kServicesLockName;
  auto taken = FileLock::try_acquire(file);
  if (!taken) return fail(failed_to("start services", taken.error()));
  if (!*taken) {
    const std::string holder = trim_unicode(read_file(file).value_or(""));
    const bool named = !holder.empty() && holder.find_first_not_of("0123456789") == std::string::npos;
    return fail(failed_to("start services", "the local services of this data root are already running in " +
                                                (named ? "process " + holder : std::string("another process"))));
  }
  (void)(*taken)->set_note(std::to_string(platform::current_process_id()));
  return std::make_shared<FileLock>(std::move(**taken));
}

// Stops the services of an earlier start that the slot still holds and
// answers the data root's services lock: the one that manager holds when it
// is of the same data root, else a newly taken one. Answers the poisoned-lock
// text when the slot cannot be used.
Result<std::shared_ptr<FileLock>> take_over_slot(ServiceManagerSlot& slot, const fs::path& home) {
  auto guard = slot.lock();
  if (!guard) return fail(kPoisonedLockText);
  auto& previous = **guard;
  std::shared_ptr<FileLock> lock;
  if (previous && previous->data_root_lock() && previous->config().reelhall_home == home) {
    lock = previous->data_root_lock();
  } else {
    auto taken = lock_data_root(home);
    if (!taken) return fail(taken.error());
    lock = std::move(*taken);
  }
  if (previous && previous->has_processes()) {
    std::fprintf(stderr, "[startup] stopping the services of the previous start\n");
    if (auto stopped = stop_all(*previous); !stopped) {
      std::fprintf(stderr, "[startup] %s\n", stopped.error().c_str());
    }
  }
  return lock;
}

}  // namespace

Result<std::vector<ServiceStatusRecord>> start_services(const framework::AppHandle& app) {
  std::lock_guard start_lock(g_start_mutex);
  const auto command_start = Clock::now();
  auto slot = app.state<ServiceManagerSlot>();

  auto loaded = config::load_app_config(config::resolve_data_root());
  if (!loaded) return fail(loaded.error());
  config::AppConfig cfg = std::move(*loaded);
  config::record_startup_attempt(cfg);

  auto data_root_lock = take_over_slot(*slot, cfg.reelhall_home);
  if (!data_root_lock) return fail(data_root_lock.error());
  // Before the runtime is prepared and the ports are checked: services an
  // earlier run left behind still hold their runtime folder and their ports.
  // Safe only now that this shell holds the data root.
  cleanup_orphans(cfg.reelhall_home);

  const auto prepare_start = Clock::now();
  if (auto ready = bootstrap::ensure_runtime_ready(cfg, app); !ready) {
    return fail(failure_road(app, cfg, FailureStage::prepare_runtime, ready.error()));
  }
  console_ms("ensure_runtime_ready", prepare_start);
  console_ms("migration check", command_start);

  if (auto ports = ensure_service_ports(cfg); !ports) return fail(ports.error());
  // Only the ports are written back, onto the stored file as it is now, so a
  // setting saved by another command meanwhile is kept.
  auto saved = config::modify_app_config(cfg.reelhall_home, [&](config::AppConfig& stored) {
    stored.analysis_port = cfg.analysis_port;
    stored.control_plane_port = cfg.control_plane_port;
    stored.web_port = cfg.web_port;
    return true;
  });
  if (!saved) return fail(saved.error());
  cfg = std::move(*saved);
  console_ms("ports+config", command_start);

  auto workspace = bootstrap::resolve_runtime_workspace(cfg);
  if (!workspace) return fail(workspace.error());
  const fs::path runtime_root = bootstrap::resolve_runtime_root(cfg);

  ServiceManager manager(config::clone_app_config(cfg), *workspace, runtime_root);
  manager.hold_data_root_lock(*data_root_lock);
  // The clean-up itself ran before the runtime preparation; the line keeps
  // its place among the running totals.
  console_ms("cleanup_orphans", command_start);

  config::emit_startup_step(&app, "services", "active", "Starting services",
                            std::string("Launching analysis, control plane, and web UI..."));
  const auto launch_start = Clock::now();
  if (auto started = start_all(manager); !started) {
    return fail(failure_road(app, cfg, FailureStage::start_all, started.error()));
  }
  config::emit_startup_step(&app, "services", "done", "Starting services",
                            "Services launched (" + std::to_string(elapsed_ms(launch_start)) + "ms)");
  console_ms("start_all (processes spawned)", command_start);
  config::record_startup_total(cfg, command_start);

  app.spawn_blocking([health_cfg = config::clone_app_config(cfg), app, gate = manager.health_gate()]() {
    warm_up_services(health_cfg, app, gate);
  });

  auto guard = slot->lock();
  if (!guard) {
    // Nobody could ever reach these services again: stop them.
    (void)stop_all(manager);
    return fail(kPoisonedLockText);
  }
  // The shutdown on exit sets the flag before it takes the slot's lock. Once
  // the flag is set, that shutdown may have looked at the slot already, and
  // it never comes back for a set stored later.
  if (app.state<ShutdownFlag>()->value.load()) {
    (void)stop_all(manager);
    return fail(failed_to("start services", "the application is shutting down"));
  }
  auto& stored = **guard;
  if (stored && stored->has_processes()) (void)stop_all(*stored);
  stored.emplace(std::move(manager));
  auto records = service_status_snapshot(*stored);
  if (auto monitor = spawn_crash_monitor(slot, app); !monitor) return fail(monitor.error());
  return records;
}

}  // namespace marrowby::service_manager
