#pragma once
// The maintenance commands of the diagnostics screen and of the framed web
// UI: log_browser_event, open_logs_folder, cleanup_logs,
// cleanup_analysis_artifacts, cleanup_webview_cache, reset_database,
// check_migration, run_migration, get_downloads_folder_path,
// open_downloads_folder, get_default_export_path, open_producer_pal_amxd and
// reveal_producer_pal_amxd. Each reaches the system through the
// application's door and loads the configuration, where it needs it, once.
#include "framework/command.h"

namespace marrowby::maintenance {

void register_maintenance_commands(framework::CommandTable& table);

}  // namespace marrowby::maintenance
