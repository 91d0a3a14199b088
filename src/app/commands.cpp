#include "app/commands.h"

#include "bootstrap/commands.h"
#include "config/commands.h"
#include "issue_reporting_sentry/commands.h"

namespace marrowby::app {

void register_app_commands(framework::CommandTable& table) {
  table.add("restart_app", [](const framework::Args&, const framework::AppHandle& app) -> Result<OrderedJson> {
    app.request_restart();
    return OrderedJson(nullptr);
  });
}

framework::CommandTable build_command_table() {
  framework::CommandTable table;
  config::register_config_commands(table);
  issue_reporting_sentry::register_issue_reporting_commands(table);
  bootstrap::register_bootstrap_commands(table);
  register_app_commands(table);
  return table;
}

}  // namespace marrowby::app
