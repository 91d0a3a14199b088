#pragma once
// The start-up information commands of the page: get_startup_info and
// clear_startup_recovery_guards. Both answer a load or save error as its text
// alone.
#include "config/app_config.h"
#include "config/recovery_info.h"
#include "framework/command.h"
#include "support/json.h"
#include "support/result.h"

namespace marrowby::config {

// The answer of get_startup_info.
struct StartupInfo {
  AppConfig config;
  bool needs_first_run = false;
  bool bundled = false;
  StartupRecoveryInfo startup_recovery;
};

// {config, needs_first_run, bundled, startup_recovery} in that order.
Result<OrderedJson> startup_info_to_json(const StartupInfo& info);

// Loads the configuration of `data_root`, forgets shell-update markers the
// running shell has reached (saving only when one was cleared), and answers
// the configuration with the two probes and the recovery information.
Result<StartupInfo> get_startup_info(const std::filesystem::path& data_root);

// Forgets the shell and payload auto-attempt markers (saving only when one was
// set); the pending shell update stays.
Result<StartupRecoveryInfo> clear_startup_recovery_guards(const std::filesystem::path& data_root);

// Registers get_startup_info and clear_startup_recovery_guards (both on
// resolve_data_root()).
void register_config_commands(framework::CommandTable& table);

}  // namespace marrowby::config
