#pragma once
// The crash monitor: a background thread that wakes every 5 seconds, collects
// the services of the manager in the slot that exited, and reports each one as
// a "marrowby://service-exited" event and a service_failure issue event. It
// restarts nothing, and ends at the first wake at which the slot is empty or
// poisoned, or its manager is stopping or not monitoring.
#include <chrono>
#include <memory>

#include "framework/app.h"
#include "service_manager/service_manager.h"
#include "support/result.h"

namespace marrowby::service_manager {

inline constexpr const char* kServiceExitedEvent = "marrowby://service-exited";
inline constexpr std::chrono::milliseconds kCrashMonitorInterval{5000};

// The body of the thread. Holds the slot's lock only while it checks the flags
// and collects the exits; emits and records after releasing it.
void crash_monitor_loop(std::shared_ptr<ServiceManagerSlot> slot, framework::AppHandle app,
                        std::chrono::milliseconds interval = kCrashMonitorInterval);

// Starts the loop on a detached thread named "crash-monitor". Answers the
// thread-creation error's text when no thread could be made.
Status spawn_crash_monitor(std::shared_ptr<ServiceManagerSlot> slot, framework::AppHandle app,
                           std::chrono::milliseconds interval = kCrashMonitorInterval);

// How many monitor loops are running. Read and changed only with the slot's
// lock held, so a caller that holds it sees whether a monitor will still look
// at the slot.
int live_crash_monitors();

}  // namespace marrowby::service_manager
