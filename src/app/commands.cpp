/*
 * Puts together the full command table by calling each module's registration in turn, ending with
 * the shell's own restart_app command.
 */
#include "app/commands.h"

#include "app/config_commands.h"
#include "app/menu.h"
#include "audio_engine/commands.h"
#include "bootstrap/commands.h"
#include "diagnostics/commands.h"
#include "issue_reporting_sentry/commands.h"
#include "maintenance/commands.h"
#include "payload_updater/commands.h"
#include "service_manager/commands.h"

namespace marrowby::app {

void register_app_commands(framework::CommandTable& table) {
  // Ignores its arguments; the JSON null returned after the restart request is the command's only
  // result value.
  table.add("restart_app", [](const framework::Args&, const framework::AppHandle& app) -> Result<OrderedJson> {
    app.request_restart();
    return OrderedJson(nullptr);
  });
}

framework::CommandTable build_command_table() {
  // Each registration adds to this one table, which is returned by value to both the desktop
  // builder and the command-line host.
  framework::CommandTable table;
  register_config_commands(table);
  issue_reporting_sentry::register_issue_reporting_commands(table);
  bootstrap::register_bootstrap_commands(table);
  payload_updater::register_payload_updater_commands(table);
  service_manager::register_service_manager_commands(table);
  maintenance::register_maintenance_commands(table);
  diagnostics::register_diagnostics_commands(table);
  audio_engine::register_audio_commands(table);
  register_app_commands(table);
  return table;
}

}  // namespace marrowby::app
