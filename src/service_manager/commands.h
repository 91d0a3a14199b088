#pragma once
// The page's commands for the local services: start_services,
// stop_services, restart_services, get_service_status, get_web_url and
// open_in_browser. The first four use the shared ServiceManagerSlot, which
// the application assembly registers as a shared state. Each reaches the
// system through the application's door (AppHandle::env) and loads the
// configuration, where it needs it, once through a ConfigStore.
#include "framework/command.h"
#include "support/json.h"
#include "support/result.h"

namespace marrowby::service_manager {

void register_service_manager_commands(framework::CommandTable& table);

// Stops the services of the manager in the slot (the silent stop protocol,
// under the slot's lock). Answers null; or an error when a process could not
// be terminated, or the poisoned-lock text.
Result<OrderedJson> stop_services_command(const framework::Args& args, const framework::AppHandle& app);

// Stops and relaunches the services of the manager in the slot, with a 500 ms
// pause between (on the door's clock, the slot's lock held throughout), then
// spawns a 60-second health wait and answers the status list. "Services not
// running" when no start ever stored a manager.
Result<OrderedJson> restart_services_command(const framework::Args& args, const framework::AppHandle& app);

// The status list of the manager in the slot, or three "stopped" records with
// the configured ports when there is none.
Result<OrderedJson> get_service_status_command(const framework::Args& args, const framework::AppHandle& app);

Result<OrderedJson> start_services_command(const framework::Args& args, const framework::AppHandle& app);
Result<OrderedJson> get_web_url_command(const framework::Args& args, const framework::AppHandle& app);
Result<OrderedJson> open_in_browser_command(const framework::Args& args, const framework::AppHandle& app);

}  // namespace marrowby::service_manager
