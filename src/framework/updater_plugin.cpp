/*
 * Registers two updater operations that share one UpdaterState per install. Check asks
 * shell_update for a newer release and stores it under a fresh rid. Download_and_install looks
 * that rid up, requires a managed installation and streams progress events to the page while
 * shell_update downloads and installs. Settings are read once at install time. A missing or
 * unreadable configuration is stored as the failure that every later call returns. The mutex
 * guards next_rid and releases, and the atomic installing flag lets only one install run at a
 * time.
 */
#include "framework/updater_plugin.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include "framework/runtime.h"
#include "platform/env.h"
#include "platform/install_location.h"
#include "shell_update/settings_override.h"
#include "shell_update/updater.h"

namespace marrowby::framework {
namespace {

// What the plugin keeps between a check and its download.
struct UpdaterState {
  // Install replaces this value. The failed default is what a state that was never given settings
  // reports.
  Result<shell_update::Settings> settings = fail("not installed");
  std::mutex mutex;
  // Ids start at 1 and only grow, and nothing here erases a stored release, so a rid stays valid
  // for the life of the plugin.
  std::uint64_t next_rid = 1;
  std::map<std::uint64_t, shell_update::Release> releases;
  std::atomic<bool> installing{false};
};

// The compiled settings with what the environment overrides (for tests and
// staging servers), announced on standard error.
Result<shell_update::Settings> effective_settings(const UpdaterState& state, const AppHandle& app) {
  // The environment override applies only on top of settings that were read successfully.
  if (!state.settings) return fail(state.settings.error());
  shell_update::announce_override(app.env());
  return shell_update::apply_environment_override(*state.settings, app.env());
}

Result<OrderedJson> check(UpdaterState& state, const Args& args, const AppHandle& app) {
  auto settings = effective_settings(state, app);
  if (!settings) return fail(settings.error());
  std::optional<std::chrono::milliseconds> timeout;
  // A missing or null timeout passes no timeout to the checker.
  if (args.raw().contains("timeout") && !args.raw()["timeout"].is_null()) {
    auto ms = args.number("timeout");
    if (!ms) return fail(ms.error());
    if (!std::isfinite(*ms) || *ms <= 0)
      return fail(args.invalid("timeout", "expected a positive number of milliseconds"));
    // Values above one day are capped at 86,400,000 ms, and fractions are dropped, so 1500.7
    // becomes 1500 ms.
    timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*ms, 86'400'000.0)));
  }
  auto found = shell_update::check_for_update(*settings, timeout);
  if (!found) return fail(found.error());
  // Null means no newer release was found.
  if (!*found) return OrderedJson(nullptr);
  const shell_update::Release& release = **found;
  std::uint64_t rid = 0;
  {
    std::lock_guard lock(state.mutex);
    rid = state.next_rid++;
    // The release is copied into the map, so the answer below stays valid whatever happens to the
    // map later.
    state.releases[rid] = release;
  }
  OrderedJson answer = OrderedJson::object();
  answer["rid"] = rid;
  answer["version"] = release.version;
  answer["currentVersion"] = settings->current_version;
  answer["date"] = release.pub_date ? OrderedJson(*release.pub_date) : OrderedJson(nullptr);
  answer["notes"] = release.notes;
  return answer;
}

Result<OrderedJson> download_and_install(UpdaterState& state, const Args& args, const AppHandle& app) {
  auto settings = effective_settings(state, app);
  if (!settings) return fail(settings.error());
  auto rid = args.number("rid");
  if (!rid) return fail(rid.error());
  auto channel = args.text("channel");
  if (!channel) return fail(channel.error());
  if (!channel->starts_with(kUpdaterProgressPrefix))
    return fail(args.invalid("channel", "expected a name beginning with " + std::string(kUpdaterProgressPrefix)));
  std::optional<shell_update::Release> release;
  {
    std::lock_guard lock(state.mutex);
    // A negative rid finds nothing. A fractional one is truncated, so 2.9 looks up release 2.
    auto it = *rid >= 0 ? state.releases.find(static_cast<std::uint64_t>(*rid)) : state.releases.end();
    // Copying the release lets the lock go before the long download starts.
    if (it != state.releases.end()) release = it->second;
  }
  if (!release) return fail(failed_to("install the update", "no update was found by a check with this id"));

  auto location = platform::find_install_location(app.env());
  if (!location) return fail(failed_to("install the update", location.error()));
  if (!location->managed) return fail(failed_to("install the update", location->cannot_update_reason));

  // The exchange returns the previous value, so true means another install holds the flag.
  // FlagReset clears the flag on every return from here on, failures included.
  if (state.installing.exchange(true))
    return fail(failed_to("install the update", "another update is being installed"));
  struct FlagReset {
    std::atomic<bool>& flag;
    ~FlagReset() { flag = false; }
  } reset_flag{state.installing};

  // The sinks capture by reference. That holds only because download_and_install returns before
  // this function does.
  const std::string event = *channel;
  shell_update::ProgressSink sink;
  sink.started = [&](std::optional<std::uint64_t> length) {
    OrderedJson data = OrderedJson::object();
    data["contentLength"] = length ? OrderedJson(*length) : OrderedJson(nullptr);
    app.emit(event, OrderedJson{{"event", "Started"}, {"data", data}});
  };
  sink.progress = [&](std::uint64_t chunk) {
    app.emit(event, OrderedJson{{"event", "Progress"}, {"data", OrderedJson{{"chunkLength", chunk}}}});
  };
  sink.finished = [&] { app.emit(event, OrderedJson{{"event", "Finished"}}); };

  shell_update::InstallPlace place{location->managed->versions_root, {location->managed->running_version}};
  auto installed =
      shell_update::download_and_install(app.env(), *settings, *release, place, sink, this_task_stop_token());
  if (!installed) return fail(installed.error());
  std::fprintf(stderr, "[updater] installed %s (previous %s)\n", installed->version.c_str(),
               installed->previous.value_or("none").c_str());
  return OrderedJson(nullptr);
}

}  // namespace

Plugin updater_plugin() {
  Plugin p;
  p.name = "updater";
  p.install = [](CommandTable& ops, const AppContext& context) {
    // Both handlers hold the same shared state, so a rid that check hands out is visible to the
    // download.
    auto state = std::make_shared<UpdaterState>();
    auto settings = context.config.plugins.find("updater");
    // Settings are built from the "updater" entry together with the configured app version, which
    // becomes the current version that releases are compared against.
    state->settings =
        settings == context.config.plugins.end()
            ? Result<shell_update::Settings>(fail(failed_to("read the updater settings", "none are configured")))
            : shell_update::settings_from_plugin(*settings, context.config.version);
    ops.add(std::string(ops::kUpdaterCheck), [state](const Args& args, const AppHandle& app) -> Result<OrderedJson> {
      return check(*state, args, app);
    });
    ops.add(std::string(ops::kUpdaterDownloadAndInstall),
            [state](const Args& args, const AppHandle& app) -> Result<OrderedJson> {
              return download_and_install(*state, args, app);
            });
  };
  return p;
}

}  // namespace marrowby::framework
