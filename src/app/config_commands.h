#pragma once
// The start-up information commands of the page: get_startup_info and
// clear_startup_recovery_guards. Each loads the configuration of the data
// root its door names once, through one store, and answers a load or save
// error as its text alone.
#include "config/app_config.h"
#include "config/config_store.h"
#include "config/recovery_info.h"
#include "framework/command.h"
#include "support/json.h"
#include "support/result.h"

namespace marrowby::app {

// The answer of get_startup_info.
struct StartupInfo {
  config::AppConfig config;
  bool needs_first_run = false;
  bool bundled = false;
  config::StartupRecoveryInfo startup_recovery;
};

// {config, needs_first_run, bundled, startup_recovery} in that order.
Result<OrderedJson> startup_info_to_json(const StartupInfo& info);

// Loads the store's configuration, forgets shell-update markers the running
// shell has reached (saving only when one was cleared), and answers the
// configuration with the two start-up probes (through the store's door) and
// the recovery information.
Result<StartupInfo> get_startup_info(const config::ConfigStore& store);

// Forgets the shell and payload auto-attempt markers (saving only when one was
// set); the pending shell update stays.
Result<config::StartupRecoveryInfo> clear_startup_recovery_guards(const config::ConfigStore& store);

// Registers get_startup_info and clear_startup_recovery_guards, each on a
// store of the application's door.
void register_config_commands(framework::CommandTable& table);

}  // namespace marrowby::app
