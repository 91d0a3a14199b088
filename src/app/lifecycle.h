#pragma once
// Exit handling: the local services are shut down exactly once, by whichever
// comes first of the application's exit request and the destruction of a
// window.
#include <string_view>

#include "framework/app.h"
#include "framework/builder.h"

namespace marrowby::app {

// Sets ShutdownFlag and, if it was not set before, stops the local services
// (shutdown_services_in_slot) on the calling thread and then, with the
// slot's lock released again, stops and joins the crash monitors of the slot
// (service_manager::stop_crash_monitors). Answers whether this call did the
// shutdown. Writes "[shutdown] ..." lines on the error stream. Must not be
// called with the slot's lock held.
bool shutdown_services_once(const framework::AppHandle& app);

// Window-event handler: a destroyed window triggers the shutdown; every other
// event is ignored.
void handle_window_event(const framework::AppHandle& app, std::string_view label, const framework::WindowEvent& event);

// The last step before the process ends, whichever way it ends: waits on
// the clock of the application's door for the issue reports still being
// delivered, up to their 3-second time-out (kDeliveryWaitLimit), then joins
// every delivery thread (issue_reporting_sentry::finish_deliveries), so that
// an event recorded just before the exit still arrives and libcurl is not
// torn down beneath its delivery.
void finish_deliveries_before_exit(const framework::AppHandle& app);

// Run callback: the exit request triggers the shutdown (and never prevents
// the exit); the end of the loop waits for deliveries in flight
// (finish_deliveries_before_exit); every other run event is ignored.
void handle_run_event(const framework::AppHandle& app, framework::RunEvent event);

}  // namespace marrowby::app
