/*
 * Connects the maintenance operations to the command table. Each handler that needs the data root
 * loads the configuration through ConfigStore, calls one operation, and turns its Status, text or
 * CleanupResult into JSON, with null for a bare success. A failed configuration load ends the
 * command before the operation runs. register_maintenance_commands adds every handler under its
 * command name. Handlers registered with CommandAccess::kFramedWebUi differ from the rest only in
 * that access argument, whose effect the command table decides.
 */
#include "maintenance/commands.h"

#include "config/config_store.h"
#include "maintenance/browser_log.h"
#include "maintenance/cleanup.h"
#include "maintenance/database_reset.h"
#include "maintenance/device_file.h"
#include "maintenance/folders.h"

namespace marrowby::maintenance {

namespace {

using framework::AppHandle;
using framework::Args;
using framework::CommandAccess;

// Maps a Status onto the command reply: an error text passes on unchanged, and success becomes
// JSON null because these operations have nothing to answer.
Result<OrderedJson> null_or(const Status& status) {
  if (!status) return fail(status.error());
  return OrderedJson(nullptr);
}

// A text result becomes a JSON string; a failure passes its error on unchanged.
Result<OrderedJson> text_or(const Result<std::string>& text) {
  if (!text) return fail(text.error());
  return OrderedJson(*text);
}

// A clean-up result goes through to_json; a failure passes its error on and no JSON is built.
Result<OrderedJson> cleanup_or(const Result<CleanupResult>& result) {
  if (!result) return fail(result.error());
  return to_json(*result);
}

// Both arguments are read before the configuration is loaded, so a failed read of level or message
// ends the command without touching the store. When several inputs are wrong, the order of these
// checks decides which error comes back.
Result<OrderedJson> log_browser_event_command(const Args& args, const AppHandle& app) {
  auto level = args.text("level");
  if (!level) return fail(level.error());
  auto message = args.text("message");
  if (!message) return fail(message.error());
  auto config = config::ConfigStore(app.env()).load();
  if (!config) return fail(config.error());
  return null_or(append_browser_log(app.env(), *config, *level, *message));
}

// Needs the data root, so a configuration load failure is answered before anything is opened.
Result<OrderedJson> open_logs_folder_command(const Args&, const AppHandle& app) {
  auto config = config::ConfigStore(app.env()).load();
  if (!config) return fail(config.error());
  return null_or(open_logs_folder(app, *config));
}

Result<OrderedJson> cleanup_logs_command(const Args&, const AppHandle& app) {
  auto config = config::ConfigStore(app.env()).load();
  if (!config) return fail(config.error());
  return cleanup_or(clear_logs(app.env(), *config));
}

Result<OrderedJson> cleanup_analysis_artifacts_command(const Args&, const AppHandle& app) {
  auto config = config::ConfigStore(app.env()).load();
  if (!config) return fail(config.error());
  return cleanup_or(clear_analysis_artifacts(app.env(), *config));
}

// The only clean-up that takes no configuration. clear_webview_caches works from the environment
// alone and returns a plain CleanupResult, so this command has no failure path.
Result<OrderedJson> cleanup_webview_cache_command(const Args&, const AppHandle& app) {
  return to_json(clear_webview_caches(app.env()));
}

// reset_database answers a CleanupResult like the clean-ups do, so the bytes of the deleted
// database files come back in the same JSON shape.
Result<OrderedJson> reset_database_command(const Args&, const AppHandle& app) {
  auto config = config::ConfigStore(app.env()).load();
  if (!config) return fail(config.error());
  return cleanup_or(reset_database(app, *config));
}

// Always answers null, whatever the arguments. Its partner run_migration always fails with one
// fixed text. Neither reads the configuration or the disk.
Result<OrderedJson> check_migration_command(const Args&, const AppHandle&) { return OrderedJson(nullptr); }

Result<OrderedJson> run_migration_command(const Args&, const AppHandle&) { return fail("No legacy data found"); }

Result<OrderedJson> get_downloads_folder_path_command(const Args&, const AppHandle& app) {
  return text_or(get_downloads_folder_path(app.env()));
}

Result<OrderedJson> open_downloads_folder_command(const Args&, const AppHandle& app) {
  return null_or(open_downloads_folder(app));
}

Result<OrderedJson> get_default_export_path_command(const Args&, const AppHandle& app) {
  return text_or(get_default_export_path(app.env()));
}

Result<OrderedJson> open_producer_pal_amxd_command(const Args&, const AppHandle& app) {
  return null_or(open_producer_pal_amxd(app));
}

Result<OrderedJson> reveal_producer_pal_amxd_command(const Args&, const AppHandle& app) {
  return null_or(reveal_producer_pal_amxd(app));
}

}  // namespace

// Seven commands take the table's default access and six pass kFramedWebUi; which callers each
// access admits is settled by the command table. Renaming an entry here changes the command name
// that callers must send.
void register_maintenance_commands(framework::CommandTable& table) {
  table.add("log_browser_event", log_browser_event_command, CommandAccess::kFramedWebUi);
  table.add("open_logs_folder", open_logs_folder_command);
  table.add("cleanup_logs", cleanup_logs_command);
  table.add("cleanup_analysis_artifacts", cleanup_analysis_artifacts_command);
  table.add("cleanup_webview_cache", cleanup_webview_cache_command);
  table.add("reset_database", reset_database_command);
  table.add("check_migration", check_migration_command);
  table.add("run_migration", run_migration_command);
  table.add("get_downloads_folder_path", get_downloads_folder_path_command, CommandAccess::kFramedWebUi);
  table.add("open_downloads_folder", open_downloads_folder_command, CommandAccess::kFramedWebUi);
  table.add("get_default_export_path", get_default_export_path_command, CommandAccess::kFramedWebUi);
  table.add("open_producer_pal_amxd", open_producer_pal_amxd_command, CommandAccess::kFramedWebUi);
  table.add("reveal_producer_pal_amxd", reveal_producer_pal_amxd_command, CommandAccess::kFramedWebUi);
}

}  // namespace marrowby::maintenance
