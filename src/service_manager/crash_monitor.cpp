/*
 * Runs the crash monitor threads and keeps track of them per slot. Each loop sleeps, takes the
 * slot's lock only to check the manager's flags and collect exits, then emits events and records
 * issues with the lock released. CrashMonitors holds each thread together with an `ended` flag
 * that it shares with that thread. start prunes ended monitors, watching counts live ones, and
 * stop_and_join moves the list out under its mutex before joining.
 */
#include "service_manager/crash_monitor.h"

#include <system_error>
#include <utility>
#include <vector>

#include "config/config_store.h"
#include "platform/process.h"
#include "service_manager/reporting.h"
#include "shell_events/shell_events.h"

namespace marrowby::service_manager {

void crash_monitor_loop(const std::shared_ptr<ServiceManagerSlot>& slot, const framework::AppHandle& app,
                        const std::stop_token& stop, std::atomic<bool>& ended, std::chrono::milliseconds interval) {
  platform::Env& env = app.env();
  const shell_events::ShellEvents events(app);
  for (;;) {
    // A false sleep means a stop was requested; the loop leaves without touching the slot's lock.
    if (!env.sleep_for(interval, stop)) {
      ended = true;
      return;
    }
    std::vector<shell_events::ServiceExitedPayload> exits;
    {
      auto guard = slot->lock();
      // A poisoned lock ends the monitor for good.
      if (!guard) {
        ended = true;
        return;
      }
      auto& manager = **guard;
      // Told to stop while it waited for the lock: the application ends.
      if (stop.stop_requested() || !manager || !manager->is_monitoring() || manager->is_stopping()) {
        ended = true;
        return;
      }
      // Collected under the lock because collecting reaps processes and changes the manager's
      // service entries.
      exits = collect_exited_services(*manager);
    }
    // No exits: straight back to sleep.
    if (exits.empty()) continue;
    const config::ConfigStore store(env);
    for (const auto& exited : exits) {
      events.service_exited(exited);
      // The configuration is loaded again for each exit. If the load fails, the issue record is
      // skipped, though the exit event was already emitted.
      auto cfg = store.load();
      if (!cfg) continue;
      auto event = build_service_failure_event(config::unix_seconds(env.wall_now()), exited, *cfg, store);
      record_issue(env, *cfg, "crash-monitor", event);
    }
  }
}

CrashMonitors::~CrashMonitors() { stop_and_join(); }

Status CrashMonitors::start(std::shared_ptr<ServiceManagerSlot> slot, framework::AppHandle app,
                            std::chrono::milliseconds interval) {
  std::lock_guard lock(mutex_);
  // An ended monitor has left the slot for good: its thread only returns.
  for (auto it = monitors_.begin(); it != monitors_.end();) {
    // Joining here does not wait long: `ended` is set just before the thread body returns.
    if (it->ended->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = monitors_.erase(it);
    } else {
      ++it;
    }
  }
  // Shared because the thread's lambda and the list entry both read it.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread thread([slot = std::move(slot), app = std::move(app), ended, interval](const std::stop_token& stop) {
      platform::set_current_thread_name("crash-monitor");
      crash_monitor_loop(slot, app, stop, *ended, interval);
    });
    monitors_.push_back(Monitor{std::move(ended), std::move(thread)});
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return ok();
}

int CrashMonitors::watching() const {
  std::lock_guard lock(mutex_);
  int count = 0;
  for (const auto& m : monitors_) {
    // A monitor already told to stop is not counted, even before its thread notices and sets
    // `ended`.
    if (!m.ended->load() && !m.thread.get_stop_token().stop_requested()) ++count;
  }
  return count;
}

void CrashMonitors::request_stop() {
  std::lock_guard lock(mutex_);
  for (auto& m : monitors_) m.thread.request_stop();
}

void CrashMonitors::stop_and_join() {
  std::list<Monitor> taken;
  {
    std::lock_guard lock(mutex_);
    for (auto& m : monitors_) m.thread.request_stop();
    // The mutex is released before joining, so start and watching on other threads are not blocked
    // behind a slow join.
    taken.splice(taken.end(), monitors_);
  }
  for (auto& m : taken) {
    if (!m.thread.joinable()) continue;
    // A thread joining itself would throw (resource_deadlock_would_occur), so a monitor that ends
    // up here from its own thread is detached instead.
    if (m.thread.get_id() == std::this_thread::get_id()) {
      m.thread.detach();
    } else {
      m.thread.join();
    }
  }
}

Status spawn_crash_monitor(std::shared_ptr<ServiceManagerSlot> slot, framework::AppHandle app,
                           std::chrono::milliseconds interval) {
  CrashMonitors& monitors = slot->crash_monitors();
  return monitors.start(std::move(slot), std::move(app), interval);
}

void stop_crash_monitors(const framework::AppHandle& app) {
  // With no slot registered, there are no monitors to stop.
  if (auto slot = app.states()->find<ServiceManagerSlot>()) slot->crash_monitors().stop_and_join();
}

}  // namespace marrowby::service_manager
