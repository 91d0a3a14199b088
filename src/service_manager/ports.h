#pragma once
// The services' ports and the web UI's address.
#include <string>

#include "config/app_config.h"
#include "platform/env.h"
#include "support/result.h"

namespace marrowby::service_manager {

// Makes the three configured ports usable, in the order analysis, control
// plane, web: a port that cannot be bound on 127.0.0.1, or that an earlier
// service already uses, is replaced by one the system picks (never one that
// another of the three holds), both asked of the door. Changes `config` in
// place; the caller saves it. An error ("Failed to find free port: ..." /
// "Failed to get port: ...") ends it at once, leaving the ports handled so far
// changed.
Status ensure_service_ports(platform::Env& env, config::AppConfig& config);

// "http://{web_host}:{web_port}" of the configuration the caller loaded.
std::string web_ui_url(const config::AppConfig& config);

// web_ui_url for opening in the system's browser: the configuration file can
// be edited by hand, and nothing but the local web UI is ever opened from it.
// A host other than the loopback interface fails with
// "Failed to open the web UI: host {web_host} is not the loopback interface".
Result<std::string> local_web_ui_url(const config::AppConfig& config);

}  // namespace marrowby::service_manager
