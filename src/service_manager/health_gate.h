#pragma once
// The gate through which the health waits of one launch of the services
// report. The service manager closes it when it stops those services or is
// replaced; since every report passes the gate under its lock, nothing is
// reported about services after their stop. Closing also requests the gate's
// stop token, on which the waits sleep, so a wait ends at once instead of at
// its next pass.
#include <functional>
#include <mutex>
#include <stop_token>

namespace marrowby::service_manager {

class HealthWaitGate {
 public:
  // Closes the gate for good and requests its stop token; returns once no
  // report is in progress.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    closing_.request_stop();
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

  // Requested once the gate closes: waits that sleep on it wake at once.
  std::stop_token closed_token() const { return closing_.get_token(); }

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::stop_source closing_;
};

}  // namespace marrowby::service_manager
