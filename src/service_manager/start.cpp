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
#include "service_manager/ports.h"
#include "service_manager/service_manager.h"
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

// Stops the services of an earlier start that the slot still holds. Answers
// the poisoned-lock text when the slot cannot be used.
Status stop_previous_services(ServiceManagerSlot& slot) {
  auto guard = slot.lock();
  if (!guard) return fail(kPoisonedLockText);
  auto& previous = **guard;
  if (previous && previous->has_processes()) {
    std::fprintf(stderr, "[startup] stopping the services of the previous start\n");
    if (auto stopped = stop_all(*previous); !stopped) {
      std::fprintf(stderr, "[startup] %s\n", stopped.error().c_str());
    }
  }
  return ok();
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

  if (auto stopped = stop_previous_services(*slot); !stopped) return fail(stopped.error());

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
  cleanup_orphans(manager);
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

  app.spawn_blocking([health_cfg = config::clone_app_config(cfg), app]() { warm_up_services(health_cfg, app); });

  auto guard = slot->lock();
  if (!guard) {
    // Nobody could ever reach these services again: stop them.
    (void)stop_all(manager);
    return fail(kPoisonedLockText);
  }
  auto& stored = **guard;
  if (stored && stored->has_processes()) (void)stop_all(*stored);
  stored.emplace(std::move(manager));
  auto records = service_status_snapshot(*stored);
  if (auto monitor = spawn_crash_monitor(slot, app); !monitor) return fail(monitor.error());
  return records;
}

}  // namespace marrowby::service_manager
