#pragma once
// The crash monitor: a background thread that wakes every 5 seconds, collects
// the services of the manager in the slot that exited, and reports each one as
// a "marrowby://service-exited" event and a service_failure issue event. It
// restarts nothing, and ends at the first wake at which the slot is empty or
// poisoned, or its manager is stopping or not monitoring; it also ends, at
// once, when it is told to stop.
//
// The monitors of a slot belong to the slot (ServiceManagerSlot): their
// threads are std::jthreads that the slot's CrashMonitors joins.
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "framework/app.h"
#include "service_manager/service_manager.h"
#include "support/result.h"

namespace marrowby::service_manager {

inline constexpr std::chrono::milliseconds kCrashMonitorInterval{5000};

// The body of a monitor thread. Sleeps on the clock of the application's
// door; holds the slot's lock only while it checks the flags and collects the
// exits; emits and records after releasing it. Ends when `stop` is requested
// (without taking the slot's lock again) or by the rule above. `ended` is set,
// with the slot's lock held when the slot is usable, once it has decided to
// end.
void crash_monitor_loop(const std::shared_ptr<ServiceManagerSlot>& slot, const framework::AppHandle& app,
                        const std::stop_token& stop, std::atomic<bool>& ended,
                        std::chrono::milliseconds interval = kCrashMonitorInterval);

// The monitor threads of one slot. Every method may be called from any
// thread.
class CrashMonitors {
 public:
  CrashMonitors() = default;
  CrashMonitors(const CrashMonitors&) = delete;
  CrashMonitors& operator=(const CrashMonitors&) = delete;
  // Tells every monitor to stop and joins it. A monitor thread that destroys
  // its own slot (it held the last reference) is let go instead: it has
  // nothing left to do but return.
  ~CrashMonitors();

  // Starts a monitor of `slot` on a new thread named "crash-monitor", and
  // joins the threads of monitors that have ended. Answers the
  // thread-creation error's text when no thread could be made.
  Status start(std::shared_ptr<ServiceManagerSlot> slot, framework::AppHandle app,
               std::chrono::milliseconds interval = kCrashMonitorInterval);

  // How many monitors still watch: started, not told to stop and not ended.
  // A caller that holds the slot's lock sees whether a monitor will look at
  // the slot again.
  int watching() const;

  // Tells every monitor to stop; returns at once. A monitor waiting for the
  // slot's lock leaves once it gets it.
  void request_stop();

  // request_stop, then joins every monitor thread. Must not be called with
  // the slot's lock held (a monitor may be waiting for it).
  void stop_and_join();

 private:
  struct Monitor {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };
  mutable std::mutex mutex_;
  std::list<Monitor> monitors_;
};

// Starts a monitor of `slot` (see CrashMonitors::start).
Status spawn_crash_monitor(std::shared_ptr<ServiceManagerSlot> slot, framework::AppHandle app,
                           std::chrono::milliseconds interval = kCrashMonitorInterval);

// Tells the monitors of the application's slot to stop and joins them; for
// the end of the application, after its services were stopped. Must not be
// called with the slot's lock held.
void stop_crash_monitors(const framework::AppHandle& app);

}  // namespace marrowby::service_manager
