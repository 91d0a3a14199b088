#pragma once
// The gate through which the health waits of one launch of the services
// report. The service manager closes it when it stops those services or is
// replaced; a wait then ends at once, and since every report passes the gate
// under its lock, nothing is reported about services after their stop.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace marrowby::service_manager {

class HealthWaitGate {
 public:
  // Closes the gate for good; returns once no report is in progress.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Runs `report` unless the gate is closed, holding the gate's lock so that
  // close() waits for it; answers whether it ran. A report must not wait for
  // anything that may wait for a close.
  bool report(const std::function<void()>& report) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    report();
    return true;
  }

  // Waits for `pause`, or less when the gate closes meanwhile; answers
  // whether the gate is still open.
  bool pause(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, pause, [&] { return closed_; });
    return !closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
};

}  // namespace marrowby::service_manager
