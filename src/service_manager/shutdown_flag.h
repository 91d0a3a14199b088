#pragma once
// The application's shutdown flag, registered once by the application
// assembly as a shared state.
#include <atomic>

namespace marrowby::service_manager {

// Set (once, by an atomic exchange) when the shutdown of the local services
// begins on exit. A start of the services that finishes after that point
// stops what it launched instead of storing it, since nothing would stop it
// any more.
struct ShutdownFlag {
  std::atomic<bool> value{false};
};

}  // namespace marrowby::service_manager
