#pragma once
// Shared states of the shell that live in the application's state map.
#include <atomic>
#include <mutex>

#include "service_manager/shutdown_flag.h"

namespace marrowby::app {

// 1.0 / 1.15 / 1.15 in double arithmetic: two zoom-out steps from 100 %.
inline constexpr double kFirstZoomFactor = 0.7561436672967865;
inline constexpr double kZoomStep = 1.15;
inline constexpr double kLargestZoom = 3.0;
inline constexpr double kSmallestZoom = 0.5;
inline constexpr double kActualSizeZoom = 1.0;

// The zoom factor of the main window's web view. Not saved: every start
// begins at kFirstZoomFactor.
struct ZoomLevel {
  std::mutex mutex;
  double factor = kFirstZoomFactor;
};

// Set once the shutdown of the local services has started; makes the
// shutdown run once per process, and keeps a start that finishes after it
// from leaving its services behind (start_services reads it).
using ShutdownFlag = service_manager::ShutdownFlag;

}  // namespace marrowby::app
