#include "service_manager/start.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "bootstrap/runtime_prep.h"
#include "config/app_config.h"
#include "config/config_store.h"
#include "config/data_folders.h"
#include "framework/runtime.h"
#include "runtime_layout/runtime_layout.h"
#include "service_manager/crash_monitor.h"
#include "service_manager/detail.h"
#include "service_manager/health.h"
#include "service_manager/ports.h"
#include "service_manager/reporting.h"
#include "service_manager/service_manager.h"
#include "service_manager/shutdown_flag.h"
#include "shell_events/shell_events.h"
#include "shell_events/startup_steps.h"
#include "support/text.h"

namespace marrowby::service_manager {

namespace {

// One start at a time: two starts would extract the same payload into the
// same staging folder and each leave a set of services behind. The database
// reset holds it too (hold_starts).
std::mutex g_start_mutex;
std::atomic<std::size_t> g_starts_waiting{0};

std::uint64_t ms_since(platform::Env& env, Clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(env.monotonic_now() - since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void console_ms(platform::Env& env, const char* what, Clock::time_point since) {
  std::fprintf(stderr, "[startup] %s: %llums\n", what, static_cast<unsigned long long>(ms_since(env, since)));
}

// A failed start as the failure road needs it: where it failed, what kind of
// failure it is, and the text that is answered unchanged.
struct StartFailure {
  StartStage stage;
  shell_events::StartFailureKind kind;
  std::string text;
};

std::string failure_road(const shell_events::ShellEvents& events, const config::ConfigStore& store,
                         const config::AppConfig& cfg, StartFailure failure) {
  shell_events::emit_start_failure_step(events, failure.kind);
  if (failure.stage == StartStage::prepare_runtime) {
    store.record_runtime_prepare_failure();
  } else {
    store.record_start_all_failure();
  }
  const auto now = config::unix_seconds(store.env().wall_now());
  auto event = build_startup_failure_event(now, failure.stage, failure.kind, failure.text, cfg, store);
  record_issue(store.env(), cfg, "startup", event);
  return std::move(failure.text);
}

// Stops the services of an earlier start that the slot still holds and
// answers the data root's services lock: the one that manager holds when it
// is of the same data root, else a newly taken one. Answers the poisoned-lock
// text when the slot cannot be used.
Result<std::shared_ptr<platform::HeldLock>> take_over_slot(platform::Env& env, ServiceManagerSlot& slot,
                                                           const fs::path& home) {
  auto guard = slot.lock();
  if (!guard) return fail(kPoisonedLockText);
  auto& previous = **guard;
  std::shared_ptr<platform::HeldLock> lock;
  if (previous && previous->data_root_lock() && previous->config().reelhall_home == home) {
    lock = previous->data_root_lock();
  } else {
    auto taken = lock_data_root(env, home, "start services");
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

// The runtime folders (their refusal's own text), run and logs: a folder of
// the data root replaced by a symbolic link leads somewhere the shell does
// not own, where the clean-up would stop a process and delete pid files and
// the launch would empty logs that are someone else's.
Status refuse_linked_folders(platform::Env& env, const config::AppConfig& cfg) {
  if (auto st = runtime_layout::refuse_linked_runtime_folders(env, cfg); !st) return st;
  for (const char* folder : {"run", "logs"}) {
    if (auto st = config::refuse_linked_data_folder(env, cfg.reelhall_home / folder); !st) return st;
  }
  return ok();
}

}  // namespace

Result<std::shared_ptr<platform::HeldLock>> lock_data_root(platform::Env& env, const fs::path& home,
                                                           std::string_view action) {
  const fs::path file = home / kServicesLockName;
  auto taken = env.lock_file(file, false);
  if (!taken) return fail(failed_to(action, detail::path_text(file) + ": " + taken.error()));
  if (!*taken) {
    const std::string holder = trim_unicode(env.read_file(file).value_or(""));
    const bool named = !holder.empty() && holder.find_first_not_of("0123456789") == std::string::npos;
    return fail(failed_to(action, "the local services of this data root are already running in " +
                                      (named ? "process " + holder : std::string("another process"))));
  }
  (void)(*taken)->set_note(std::to_string(env.process_id()));
  return std::shared_ptr<platform::HeldLock>(std::move(*taken));
}

StartHold hold_starts() { return StartHold(g_start_mutex); }

std::size_t starts_waiting() { return g_starts_waiting.load(); }

Result<std::vector<ServiceStatusRecord>> start_services(const framework::AppHandle& app) {
  g_starts_waiting.fetch_add(1);
  std::unique_lock start_lock(g_start_mutex);
  g_starts_waiting.fetch_sub(1);
  platform::Env& env = app.env();
  const shell_events::ShellEvents events(app);
  const auto command_start = env.monotonic_now();
  auto slot = app.state<ServiceManagerSlot>();

  const config::ConfigStore store(env);
  auto loaded = store.load();
  if (!loaded) return fail(loaded.error());
  config::AppConfig cfg = std::move(*loaded);
  store.record_startup_attempt();

  auto data_root_lock = take_over_slot(env, *slot, cfg.reelhall_home);
  if (!data_root_lock) return fail(data_root_lock.error());
  // Before the clean-up looks at a pid file or a process: it judges them by
  // these folders. Reported as the runtime preparation's own refusal of a
  // linked runtime folder was.
  if (auto refused = refuse_linked_folders(env, cfg); !refused) {
    return fail(
        failure_road(events, store, cfg,
                     {StartStage::prepare_runtime, shell_events::StartFailureKind::kServiceStart, refused.error()}));
  }
  // Before the runtime is prepared and the ports are checked: services an
  // earlier run left behind still hold their runtime folder and their ports.
  // Safe only now that this shell holds the data root.
  cleanup_orphans(env, cfg.reelhall_home);

  const auto prepare_start = env.monotonic_now();
  if (auto ready = bootstrap::ensure_runtime_ready(cfg, store, events); !ready) {
    return fail(
        failure_road(events, store, cfg, {StartStage::prepare_runtime, ready.error().kind, ready.error().text}));
  }
  console_ms(env, "ensure_runtime_ready", prepare_start);
  console_ms(env, "migration check", command_start);

  if (auto ports = ensure_service_ports(env, cfg); !ports) return fail(ports.error());
  // Only the ports are written back, onto the stored file as it is now, so a
  // setting saved by another command meanwhile is kept.
  auto saved = store.modify([&](config::AppConfig& stored) {
    stored.analysis_port = cfg.analysis_port;
    stored.control_plane_port = cfg.control_plane_port;
    stored.web_port = cfg.web_port;
    return true;
  });
  if (!saved) return fail(saved.error());
  cfg = std::move(*saved);
  console_ms(env, "ports+config", command_start);

  auto workspace = runtime_layout::resolve_runtime_workspace(env, cfg);
  if (!workspace) return fail(workspace.error());
  const fs::path runtime_root = runtime_layout::resolve_runtime_root(env, cfg);

  ServiceManager manager(env, config::clone_app_config(cfg), *workspace, runtime_root);
  manager.hold_data_root_lock(*data_root_lock);
  // The clean-up itself ran before the runtime preparation; the line keeps
  // its place among the running totals.
  console_ms(env, "cleanup_orphans", command_start);

  events.startup_step("services", "active", "Starting services",
                      std::string("Launching analysis, control plane, and web UI..."));
  const auto launch_start = env.monotonic_now();
  if (auto started = start_all(manager); !started) {
    return fail(failure_road(events, store, cfg,
                             {StartStage::start_all, shell_events::StartFailureKind::kServiceStart, started.error()}));
  }
  events.startup_step("services", "done", "Starting services",
                      "Services launched (" + std::to_string(ms_since(env, launch_start)) + "ms)");
  console_ms(env, "start_all (processes spawned)", command_start);
  store.record_startup_total(command_start);

  app.spawn_blocking([store, health_cfg = config::clone_app_config(cfg), events, gate = manager.health_gate()]() {
    warm_up_services(store, health_cfg, events, gate, framework::this_task_stop_token());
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
