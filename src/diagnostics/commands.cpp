/*
 * Serves three diagnostics commands, each in the same two phases. `gather` runs on the command's
 * own task: it loads the configuration and copies the service status list under the slot lock.
 * `on_blocking_pool` then runs the snapshot and the slow work on the blocking pool. The command
 * waits for that task, turning thrown exceptions and dropped tasks into error texts. The two
 * public task functions both build a full snapshot; one writes it into a bundle, the other turns
 * it into a support report.
 */
#include "diagnostics/commands.h"

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "config/config_store.h"
#include "diagnostics/bundle.h"
#include "diagnostics/snapshot.h"
#include "service_manager/service_manager.h"
#include "support/poison_mutex.h"
#include "support/text.h"

namespace marrowby::diagnostics {

namespace {

namespace fs = std::filesystem;

// What the command's task hands to the blocking task.
struct Handover {
  // A clone made from the loaded value, so the blocking task owns its own configuration.
  config::AppConfig config;
  // Stays nullopt when the slot holds no manager, and the snapshot receives it that way.
  StatusList list;
};

// The gathering steps. `count_export` records the export in the metrics
// right after the configuration is loaded, before anything can fail it.
Result<Handover> gather(const framework::AppHandle& app, bool count_export) {
  const config::ConfigStore store(app.env());
  auto loaded = store.load();
  if (!loaded) return fail(loaded.error());
  if (count_export) store.record_diagnostics_export();

  StatusList list;
  {
    // The inner braces end the guard before `Handover` is built, so the lock covers only the copy
    // of the list.
    auto slot = app.state<service_manager::ServiceManagerSlot>();
    auto guard = slot->lock();
    if (!guard) return fail(kPoisonedLockText);
    if (auto& manager = **guard) list = service_manager::service_status_snapshot(*manager);
  }
  return Handover{config::clone_app_config(*loaded), std::move(list)};
}

// Runs `body` on the blocking pool and waits for its answer. A task that
// throws, or that the runtime drops because it is shutting down, answers an
// error text instead.
template <class T>
Result<T> on_blocking_pool(const framework::AppHandle& app, std::function<Result<T>()> body) {
  // The promise lives only in the task: a task dropped unrun destroys it,
  // which wakes the waiter below with a broken promise.
  auto promise = std::make_shared<std::promise<Result<T>>>();
  // Taken before the promise moves into the task, because afterwards only the task holds the
  // promise.
  std::future<Result<T>> answer = promise->get_future();
  app.spawn_blocking([promise = std::move(promise), body = std::move(body)]() {
    // Every path below overwrites this preset failure before `set_value`.
    Result<T> result = fail(std::string());
    try {
      result = body();
    } catch (const std::exception& e) {
      result = fail(failed_to("run the diagnostics task", e.what()));
    } catch (...) {
      result = fail(failed_to("run the diagnostics task", "it ended abnormally"));
    }
    // Runs after the try block, so every task that actually runs answers the waiter exactly once.
    promise->set_value(std::move(result));
  });
  try {
    // Blocks the command's task until the pool task sets the value or the promise is destroyed
    // unset.
    return answer.get();
  } catch (const std::future_error&) {
    return fail(failed_to("run the diagnostics task", "it was cancelled"));
  }
}

Result<OrderedJson> get_diagnostics_command(const framework::Args&, const framework::AppHandle& app) {
  auto handover = gather(app, false);
  if (!handover) return fail(handover.error());
  // A raw pointer is captured, which is sound only because `on_blocking_pool` waits for the task
  // before the command returns.
  platform::Env* env = &app.env();
  return on_blocking_pool<OrderedJson>(app, [env, h = std::move(*handover)]() -> Result<OrderedJson> {
    return to_json(collect_diagnostics(*env, h.config, h.list));
  });
}

Result<OrderedJson> export_diagnostics_bundle_command(const framework::Args&, const framework::AppHandle& app) {
  auto handover = gather(app, true);
  if (!handover) return fail(handover.error());
  platform::Env* env = &app.env();
  auto path = on_blocking_pool<fs::path>(
      app, [env, h = std::move(*handover)]() { return export_diagnostics_task(*env, h.config, h.list); });
  if (!path) return fail(path.error());
  // A path that is not valid UTF-8 still answers a JSON string, with its invalid bytes replaced.
  return OrderedJson(to_utf8_lossy(path->native()));
}

Result<OrderedJson> send_diagnostics_now_command(const framework::Args&, const framework::AppHandle& app) {
  auto handover = gather(app, false);
  if (!handover) return fail(handover.error());
  platform::Env* env = &app.env();
  auto sent = on_blocking_pool<issue_reporting_sentry::SupportReportResult>(
      app, [env, h = std::move(*handover)]() { return send_diagnostics_task(*env, h.config, h.list); });
  if (!sent) return fail(sent.error());
  return issue_reporting_sentry::support_report_result_to_json(*sent);
}

}  // namespace

issue_reporting_sentry::SupportDiagnosticsSummary support_summary(const DiagnosticsSnapshot& snapshot) {
  issue_reporting_sentry::SupportDiagnosticsSummary summary;
  summary.app_version = snapshot.app_version;
  // Fixed keys for the three services the snapshot carries; their status texts are copied
  // unchanged.
  summary.services = {{"analysis", snapshot.analysis.status},
                      {"control-plane", snapshot.control_plane.status},
                      {"web", snapshot.web.status}};
  summary.runtime_updates_status = snapshot.runtime_updates.status;
  summary.mir_beat_this_status = snapshot.mir.beat_this.status;
  return summary;
}

Result<issue_reporting_sentry::SupportReportResult> send_diagnostics_task(platform::Env& env,
                                                                          const config::AppConfig& config,
                                                                          const StatusList& list) {
  const DiagnosticsSnapshot snapshot = collect_diagnostics(env, config, list);
  return issue_reporting_sentry::send_support_report(env, config, support_summary(snapshot));
}

Result<fs::path> export_diagnostics_task(platform::Env& env, const config::AppConfig& config, const StatusList& list) {
  const DiagnosticsSnapshot snapshot = collect_diagnostics(env, config, list);
  // For example, a home of "/h/reel" gives the logs folder "/h/reel/logs".
  return write_diagnostics_bundle(env, snapshot, config.reelhall_home / "logs");
}

// These names are the command names callers use; each maps to one of the handlers above.
void register_diagnostics_commands(framework::CommandTable& table) {
  table.add("get_diagnostics", get_diagnostics_command);
  table.add("export_diagnostics_bundle", export_diagnostics_bundle_command);
  table.add("send_diagnostics_now", send_diagnostics_now_command);
}

}  // namespace marrowby::diagnostics
