#pragma once
// start_services: brings the local services up in one call and answers their
// status at once, without waiting for them to become healthy.
#include <vector>

#include "framework/app.h"
#include "service_manager/records.h"
#include "support/result.h"

namespace marrowby::service_manager {

// Loads the configuration, counts the attempt, prepares the runtime, makes the
// three ports usable and saves them, launches the services on a new manager,
// spawns the 90-second health wait, stores the manager in the shared slot,
// starts a crash monitor and answers the status list.
//
// Starts are serialised within the process. The services of an earlier start
// still held in the slot are stopped (the stop protocol) before the runtime is
// prepared, so a retry never leaves a whole set running untracked. A failure
// of the runtime preparation or of the launch is reported as a failed start-up
// step, counted in the metrics and recorded as an issue event; every failure
// answers its text unchanged.
Result<std::vector<ServiceStatusRecord>> start_services(const framework::AppHandle& app);

}  // namespace marrowby::service_manager
