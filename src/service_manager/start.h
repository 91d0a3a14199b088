#pragma once
// start_services: brings the local services up in one call and answers their
// status at once, without waiting for them to become healthy.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "platform/env.h"
#include "service_manager/records.h"
#include "support/result.h"

namespace marrowby::service_manager {

// Loads the configuration, counts the attempt, prepares the runtime, makes the
// three ports usable and saves them, launches the services on a new manager,
// spawns the 90-second health wait, stores the manager in the shared slot,
// starts a crash monitor and answers the status list.
//
// Starts are serialised within the process, and only one process runs the
// services of a data root: the first start takes an exclusive lock on
// <data root>/services.lock, which the manager stored in the slot holds and
// hands on to the next start; a start in another process meanwhile answers "Failed to
// start services: the local services of this data root are already running
// in process N". The services of an earlier start still held in the slot are
// stopped (the stop protocol), and those an earlier run of the shell left
// behind are stopped by cleanup_orphans, before the runtime is prepared and
// the ports are checked, so a retry or a restart after a crash never leaves a
// second set running. Before that clean-up, the data root's folders it and
// the launch work in are checked: a runtime or runtime/payloads folder that
// is a symbolic link answers the runtime_layout::refuse_linked_folder text, a
// run or logs folder that is one the config::refuse_linked_data_folder text,
// and nothing in them is looked at, stopped, emptied or deleted; such a
// refusal takes the runtime preparation's failure road. A start that finishes after the shutdown on exit began
// stops its services again and answers "Failed to start services: the
// application is shutting down". A failure of the runtime preparation or of
// the launch is reported as a failed start-up step, counted in the metrics
// and recorded as an issue event; every failure answers its text unchanged.
// The failed step and the issue event's code follow the failure's kind (the
// runtime preparation's failure carries its own; a launch failure is always a
// service-start failure), never the wording of its text.
//
// Everything goes through the application's door (app.env()): the
// configuration and metrics (one ConfigStore, loaded once), the lock, pid
// files, ports, processes and clocks; events through shell_events.
Result<std::vector<ServiceStatusRecord>> start_services(const framework::AppHandle& app);

// Takes the data root's services lock (<home>/services.lock, see above)
// without waiting, its note the id of this process. It keeps a second shell
// from running services of the same data root beside these (they would take
// over each other's runtime folders and pid files), and from working on the
// files those services use. Errors, after "Failed to {action}: ": the lock
// file's path, ": " and the system's text (a link or a folder in its place,
// say), or "the local services of this data root are already running in
// process N" ("in another process" when the holder left no id).
Result<std::shared_ptr<platform::HeldLock>> lock_data_root(platform::Env& env, const std::filesystem::path& home,
                                                           std::string_view action);

// Holds back every start_services of this process for as long as it lives:
// a start in progress finishes before hold_starts returns, and later ones
// wait until the hold is released, then go on. The database reset holds it
// while it stops the services and deletes their database, so that no
// service opens the database while its files go.
using StartHold = std::unique_lock<std::mutex>;
StartHold hold_starts();

// How many start_services calls are waiting for a start or a hold before
// them to end.
std::size_t starts_waiting();

}  // namespace marrowby::service_manager
