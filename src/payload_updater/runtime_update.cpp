/*
 * Runs the three payload-server operations: the background update check, the online repair and the
 * repair probe. The check and the repair first refuse linked runtime folders and then take
 * RuntimeUpdateLock. Each operation then follows the same path: updater_config, a client,
 * fetch_manifest_text, verify_signed_manifest, then check_min_shell_version. The check and the
 * repair hand a newer manifest to apply_payload_manifest, which stages and activates it. Their
 * outcomes go into the state file through save, save_and_answer or record_failure, and a staging
 * failure in the check is also reported through report_staging_failure.
 */
#include "payload_updater/runtime_update.h"

#include <cstdio>
#include <utility>

#include "http/http_client.h"
#include "issue_reporting/builders.h"
#include "issue_reporting/recent_events.h"
#include "issue_reporting_sentry/sentry_config.h"
#include "payload_updater/address.h"
#include "payload_updater/manifest.h"
#include "payload_updater/settings_notice.h"
#include "payload_updater/staging.h"
#include "payload_updater/update_config.h"
#include "runtime_layout/runtime_layout.h"
#include "runtime_layout/runtime_locations.h"
#include "support/semver.h"
#include "support/text.h"

namespace marrowby::payload_updater {
namespace {

namespace fs = std::filesystem;

// The step ids and labels go to events.startup_step with "active", "done" or "failed". The Stager
// in staging.cpp writes the stage step's id and label as literal texts, so a change to one of
// these must be made there as well.
constexpr std::string_view kCheckStep = "runtime-update-check";
constexpr std::string_view kCheckLabel = "Checking runtime updates";
constexpr std::string_view kStageStep = "runtime-update-stage";
constexpr std::string_view kStageLabel = "Updating runtime payload";
// The probe and the repair share one step id and differ only in their labels.
constexpr std::string_view kRecoveryStep = "startup-online-recovery";
constexpr std::string_view kRepairLabel = "Downloading recovery";
constexpr std::string_view kProbeLabel = "Checking online recovery";

// One function-local static, created on first use, is shared by every RuntimeUpdateLock in the
// process, whichever thread takes it.
std::mutex& update_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::uint64_t now_seconds(const config::ConfigStore& store) { return store.now_unix_seconds(); }

// The state is written under the store's data root through the store's env.
Status save(const config::ConfigStore& store, const RuntimePayloadUpdateState& state) {
  return save_runtime_update_state(store.env(), store.data_root(), state);
}

// "Save and answer": the state, or the save's failure in its place.
Result<RuntimePayloadUpdateState> save_and_answer(const config::ConfigStore& store,
                                                  const RuntimePayloadUpdateState& state) {
  if (auto st = save(store, state); !st) return fail(st.error());
  return state;
}

// "Record failure": status "error" with the text, saved; the text answered
// (or the save's failure in its place).
Result<RuntimePayloadUpdateState> record_failure(const config::ConfigStore& store, RuntimePayloadUpdateState& state,
                                                 std::string text) {
  // Detail and last_error get the same text, and the text is copied into both before it is moved
  // into the answer.
  state.status = kStatusError;
  state.detail = text;
  state.last_error = text;
  if (auto st = save(store, state); !st) return fail(st.error());
  return fail(std::move(text));
}

// For example, 404 gives "HTTP status 404".
std::string status_failure_text(long status) { return "HTTP status " + std::to_string(status); }

// Whether the manifest's version orders at or before the last auto-attempted
// one (both trimmed): by semantic-version order when both parse, else by
// equal texts. None recorded (or blank): not attempted.
bool already_auto_attempted(std::string_view manifest_version, const std::optional<std::string>& recorded) {
  // Example: recorded " 1.2.0 " and offered "1.2.0" trim to equal versions, so the comparison is
  // not greater and the answer is true. An offered "1.3.0" compares greater, so the answer is
  // false. Texts such as "nightly" that do not parse match only when they are equal.
  if (!recorded) return false;
  const std::string last = trim_unicode(*recorded);
  if (last.empty()) return false;
  const std::string offered = trim_unicode(manifest_version);
  auto a = parse_semver(offered);
  auto b = parse_semver(last);
  if (a && b) return compare_semver(*a, *b) != std::strong_ordering::greater;
  return offered == last;
}

// The runtime_update_config of the store's door, with the one-time notice
// of settings taken from the environment.
std::optional<RuntimeUpdateConfig> updater_config(const config::ConfigStore& store) {
  // Runs on every lookup, but the notice reaches standard error at most once per distinct text.
  // The callers treat an empty answer as an updater that is not configured.
  announce_settings_from_environment(store.env());
  return runtime_update_config(store.env());
}

// The event always goes to the recent-events log first. It is then either captured by the active
// reporter or announced on the console, never both. The event is moved into capture, so it must
// not be used after that.
void report_staging_failure(const config::ConfigStore& store, const config::AppConfig& config,
                            const std::string& failure, const std::optional<std::string>& previous_error,
                            bool fallback) {
  platform::Env& env = store.env();
  auto event = issue_reporting::build_issue_event(
      now_seconds(store), issue_reporting::IssueSeverity::error,
      issue_reporting::UpdateFailure{"runtime_payload", std::string("apply_failed")}, "Runtime payload update failed",
      failure, {}, issue_reporting::collect_runtime_metadata(env, config), {}, store.kpis_if_recorded());
  issue_reporting::append_recent_event(env, config, event);
  auto reporting = issue_reporting_sentry::issue_reporting_status(env, config.issue_reporting_opt_in);
  if (reporting.reporter_active) {
    issue_reporting_sentry::make_issue_reporter(env)->capture(std::move(event));
    return;
  }
  // The same failure at every check would print the same line again and
  // again while the existing payload keeps working.
  if (previous_error == failure && fallback) return;
  print_update_failure_notice(reporting.status, failure, fallback);
}

}  // namespace

// The process mutex is tried first, without waiting. On each path that answers nothing, the
// unique_lock goes out of scope and releases the mutex again.
std::optional<RuntimeUpdateLock> RuntimeUpdateLock::try_take(platform::Env& env, const fs::path& home) {
  std::unique_lock<std::mutex> in_process(update_mutex(), std::try_to_lock);
  if (!in_process.owns_lock()) return std::nullopt;
  const fs::path runtime = home / runtime_layout::kRuntimeDirName;
  std::unique_ptr<platform::HeldLock> across;
  // A runtime folder that cannot be created skips the file lock entirely, and the run goes on
  // holding only the mutex.
  if (env.create_folders(runtime)) {
    // An outer failure (the file cannot be opened or locked) also leaves `across` empty without
    // refusing. Only a success that holds no lock means another process holds it.
    auto held = env.lock_file(runtime / kUpdateLockFileName, /*wait=*/false);
    if (held) {
      if (!*held) return std::nullopt;  // another process runs one
      across = std::move(*held);
    }
  }
  // Both locks move into the object, so the mutex stays held until the RuntimeUpdateLock is
  // destroyed.
  return RuntimeUpdateLock(std::move(in_process), std::move(across));
}

// Collects the body through streaming callbacks. Whenever a callback aborts, it first leaves its
// reason in `reason`, which the stream is given through abort_reason.
std::expected<std::string, ManifestFetchFailure> fetch_manifest_text(const RuntimeUpdateClient& client,
                                                                     const std::string& url) {
  std::string body;
  std::string reason;
  std::optional<long> status;
  http::StreamCallbacks callbacks;
  callbacks.abort_reason = &reason;
  callbacks.on_head = [&](const http::ResponseHead& head) {
    // The status is recorded before it is judged. The failure path below reads it to tell a
    // refused request from a body that broke off.
    status = head.status;
    if (head.status >= 400) {
      reason = status_failure_text(head.status);
      return false;
    }
    return true;
  };
  callbacks.on_data = [&](std::string_view piece) {
    // The cap is checked before appending, so an aborted body never exceeds it. Example: 10 bytes
    // below the cap plus a 20-byte piece aborts, while a body of exactly kMaxManifestBytes is
    // accepted.
    if (body.size() + piece.size() > kMaxManifestBytes) {
      reason = "the manifest is larger than " + std::to_string(kMaxManifestBytes) + " bytes";
      return false;
    }
    body.append(piece);
    return true;
  };
  auto response = http::stream_checked(client.get(url), callbacks);
  if (!response) {
    const http::Failure& failure = response.error();
    // Once an answer below 400 came in, what failed was reading its body.
    const bool reading = status && *status < 400;
    // No head at all, or a status of 400 or more, gives kFetch. timed_out is taken from the
    // client's failure kind, whichever kind applies.
    return std::unexpected(
        ManifestFetchFailure{reading ? ManifestFetchFailureKind::kRead : ManifestFetchFailureKind::kFetch,
                             failure.kind == http::FailureKind::kTimeout, failure.text});
  }
  // The finished response's status is checked again, apart from on_head.
  if (response->status >= 400) {
    return std::unexpected(
        ManifestFetchFailure{ManifestFetchFailureKind::kFetch, false, status_failure_text(response->status)});
  }
  // Only a body that passes the UTF-8 check is answered as text.
  if (!is_valid_utf8(body)) {
    return std::unexpected(
        ManifestFetchFailure{ManifestFetchFailureKind::kRead, false, "stream did not contain valid UTF-8"});
  }
  return body;
}

void print_update_failure_notice(std::string_view reporting_status, std::string_view failure, bool fallback) {
  std::string line;
  if (fallback) {
    line =
        "[runtime-update] Runtime payload update failed; continuing with the existing payload. Remote issue "
        "reporting is " +
        std::string(reporting_status) + ". Diagnostics retains the latest failure. Detail: " + std::string(failure);
  } else {
    line =
        "[runtime-update] Runtime payload update failed with no fallback payload available. Remote issue "
        "reporting is " +
        std::string(reporting_status) + ". Detail: " + std::string(failure);
  }
  // The line is passed as a "%s" argument, so any '%' in the failure text is printed as it is.
  std::fprintf(stderr, "%s\n", line.c_str());
}

Result<RuntimePayloadUpdateState> run_runtime_update_check(const config::ConfigStore& store,
                                                           const config::AppConfig& config,
                                                           const shell_events::ShellEvents& events) {
  platform::Env& env = store.env();
  const fs::path& home = config.reelhall_home;

  // Before the lock: its file, and the state saved after, go into the
  // runtime folder.
  if (auto unlinked = runtime_layout::refuse_linked_runtime_folders(env, config); !unlinked) {
    return fail(unlinked.error());
  }
  // A linked folder has already failed before this, so the lock file is never created through a
  // link.
  auto lock = RuntimeUpdateLock::try_take(env, home);
  if (!lock) {
    // When busy, the check does not fail: it saves "in_progress" and answers it as a state. Any
    // failure of that save is ignored.
    RuntimePayloadUpdateState busy = load_runtime_update_state(env, config);
    busy.status = kStatusInProgress;
    busy.detail = std::string(kBusyText);
    busy.last_checked_unix_seconds = now_seconds(store);
    (void)save(store, busy);
    return busy;
  }

  RuntimePayloadUpdateState state = load_runtime_update_state(env, config);
  // Taken before anything changes the state, so report_staging_failure compares with the failure
  // that was saved last time.
  const std::optional<std::string> previous_error = state.last_error;
  state.active_payload_version =
      bootable_active_version(env, home, runtime_layout::read_active_payload_version(env, config));
  state.last_checked_unix_seconds = now_seconds(store);

  auto updater = updater_config(store);
  // Without an updater the check clears last_error and saves. It succeeds only while a bootable
  // local runtime exists.
  if (!updater) {
    state.configured = false;
    state.status = kStatusDisabled;
    state.detail = std::string(kDisabledDetail);
    state.last_error.reset();
    if (auto st = save(store, state); !st) return fail(st.error());
    if (has_bootable_local_runtime(env, config)) return state;
    return fail(std::string(kNoRuntimeNoUpdaterText));
  }

  state.configured = true;
  // The fetch and verification failures below return without sending a closing step for it.
  events.startup_step(kCheckStep, "active", kCheckLabel, "Fetching signed runtime manifest");

  auto client = build_runtime_update_client(kUpdateClientTimeout);
  // A client that cannot be built fails before anything is saved, so the new check time is not
  // written.
  if (!client) return fail(client.error());

  // The display form is the only one that goes into texts. The full address is used only for the
  // request.
  const std::string shown_url = address_for_display(updater->manifest_url);
  auto body = fetch_manifest_text(*client, updater->manifest_url);
  if (!body) {
    if (body.error().kind == ManifestFetchFailureKind::kRead) {
      return record_failure(store, state, "Failed to read runtime update manifest: " + body.error().text);
    }
    return record_failure(store, state,
                          "Failed to fetch runtime update manifest from " + shown_url + ": " + body.error().text);
  }

  // The latest version is set only after verification. It is saved even when the shell-version
  // check then fails.
  auto manifest = verify_signed_manifest(*body, updater->public_key);
  if (!manifest) return record_failure(store, state, manifest.error());
  state.latest_payload_version = manifest->payload_version;
  if (auto st = check_min_shell_version(*manifest); !st) return record_failure(store, state, st.error());

  const std::string& version = manifest->payload_version;
  // Example: installed "2.1.0" and manifest "2.0.5" give kManifestOlder, so the answer is up to
  // date and nothing is downloaded. Installed "2.0.0" and manifest "2.1.0" fall through to the
  // checks below.
  auto installed = compare_installed_payload_version(env, home, state.active_payload_version, version);
  if (installed.kind == InstalledVersionComparisonKind::kAlreadyInstalled) {
    state.status = kStatusUpToDate;
    state.detail = "Runtime payload " + installed.installed_version + " is already installed.";
    state.last_error.reset();
    events.startup_step(kCheckStep, "done", kCheckLabel, "Runtime payload is already current");
    return save_and_answer(store, state);
  }
  if (installed.kind == InstalledVersionComparisonKind::kManifestOlder) {
    state.status = kStatusUpToDate;
    state.detail = "Ignoring older runtime payload " + version + " because " + installed.installed_version +
                   " is already installed.";
    state.last_error.reset();
    events.startup_step(kCheckStep, "done", kCheckLabel, "Ignoring older runtime payload manifest");
    return save_and_answer(store, state);
  }

  // Here the pointer file is read again, apart from the version bootable_active_version produced.
  // When it names the manifest's version, that folder is checked file by file, and only a folder
  // that matches skips staging.
  if (runtime_layout::read_active_payload_version(env, config) == version) {
    auto intact = payload_dir_matches_manifest(env, runtime_layout::payloads_dir(config) / version, manifest->files);
    // A file that cannot be hashed fails the check without saving the state.
    if (!intact) return fail(intact.error());
    if (*intact) {
      state.status = kStatusUpToDate;
      state.detail = "Runtime payload " + version + " is already active.";
      state.last_error.reset();
      events.startup_step(kCheckStep, "done", kCheckLabel, "Runtime payload is already current");
      return save_and_answer(store, state);
    }
  }

  events.startup_step(kStageStep, "active", kStageLabel, "Staging payload " + version);
  // Passes `events` as the progress sink, so each file that has to be downloaded shows its own
  // stage step.
  auto applied = apply_payload_manifest(env, config, *manifest, updater->keep_versions, *client, events);
  if (applied) {
    state.active_payload_version = applied->payload_version;
    state.status = kStatusUpdated;
    state.detail = "Runtime payload " + applied->payload_version +
                   " finished downloading in the background. Restart to update; the app stays usable until then.";
    state.last_error.reset();
    events.startup_step(kStageStep, "done", kStageLabel, "Activated payload " + applied->payload_version);
    return save_and_answer(store, state);
  }

  const std::string failure = applied.error();
  // Computed after the failed apply. It decides both the answer and the wording of the console
  // notice.
  const bool fallback = has_bootable_local_runtime(env, config);
  state.status = kStatusError;
  state.detail = failure;
  state.last_error = failure;
  events.startup_step(kStageStep, "failed", kStageLabel, failure);
  // The report comes before the save, so the event is recorded even if the save then fails.
  report_staging_failure(store, config, failure, previous_error, fallback);
  if (auto st = save(store, state); !st) return fail(st.error());
  // With a fallback runtime, the caller gets the saved error state as a success, so startup goes
  // on with the existing payload.
  if (fallback) return state;
  return fail(failure);
}

// Takes no lock and saves no state. The only outside effects are the network request and the
// progress steps.
Result<OnlineRepairProbeResult> probe_online_repair(const config::ConfigStore& store, const config::AppConfig& config,
                                                    const shell_events::ShellEvents& events) {
  platform::Env& env = store.env();
  // A bootable runtime answers before any configuration or network is touched.
  if (has_bootable_local_runtime(env, config)) {
    return OnlineRepairProbeResult{false, std::nullopt, "A bootable local runtime already exists."};
  }
  auto updater = updater_config(store);
  if (!updater) return fail(std::string(kRecoveryUnavailableText));

  events.startup_step(kRecoveryStep, "active", kProbeLabel, "Looking for a runtime repair");
  auto client = build_runtime_update_client(kProbeClientTimeout);
  if (!client) return fail(client.error());

  auto body = fetch_manifest_text(*client, updater->manifest_url);
  if (!body) {
    // A time-out is reported first, whatever its kind. Example: "Online recovery manifest probe
    // timed out after 5 seconds."
    if (body.error().timed_out) {
      return fail("Online recovery manifest probe timed out after " + std::to_string(kProbeClientTimeout.count()) +
                  " seconds.");
    }
    if (body.error().kind == ManifestFetchFailureKind::kRead) {
      return fail("Failed to read runtime recovery manifest: " + body.error().text);
    }
    return fail("Failed to fetch runtime recovery manifest from " + address_for_display(updater->manifest_url) + ": " +
                body.error().text);
  }
  auto manifest = verify_signed_manifest(*body, updater->public_key);
  if (!manifest) return fail(manifest.error());
  if (auto st = check_min_shell_version(*manifest); !st) return fail(st.error());

  const std::string& version = manifest->payload_version;
  // Uses the marker from the caller's `config`, not a fresh read of the store. Example: recorded
  // "1.4.0" and manifest "1.4.0" answer not available, with the version. Manifest "1.5.0" answers
  // available.
  if (already_auto_attempted(version, config.startup_recovery.last_auto_attempted_payload_version)) {
    std::string detail =
        "Runtime payload " + version + " was already auto-attempted. Use Retry startup recovery from Diagnostics.";
    events.startup_step(kRecoveryStep, "failed", kProbeLabel, detail);
    return OnlineRepairProbeResult{false, version, std::move(detail)};
  }
  events.startup_step(kRecoveryStep, "done", kProbeLabel, "Runtime repair " + version + " is available");
  return OnlineRepairProbeResult{true, version, "A runtime repair is available online. Download it to recover."};
}

Result<RuntimePayloadUpdateState> run_online_payload_repair(const config::ConfigStore& store, config::AppConfig& config,
                                                            const shell_events::ShellEvents& events) {
  platform::Env& env = store.env();
  if (auto unlinked = runtime_layout::refuse_linked_runtime_folders(env, config); !unlinked) {
    return fail(unlinked.error());
  }
  auto lock = RuntimeUpdateLock::try_take(env, config.reelhall_home);
  // Unlike the check, a busy lock here is an error and no state is written.
  if (!lock) return fail(std::string(kBusyText));

  // The loaded state is saved only on the apply paths below. Fetch and verification failures
  // return without writing it.
  RuntimePayloadUpdateState state = load_runtime_update_state(env, config);
  auto updater = updater_config(store);
  if (!updater) return fail(std::string(kRecoveryUnavailableText));

  events.startup_step(kRecoveryStep, "active", kRepairLabel, "Fetching runtime repair manifest");
  auto client = build_runtime_update_client(kUpdateClientTimeout);
  if (!client) return fail(client.error());

  auto body = fetch_manifest_text(*client, updater->manifest_url);
  if (!body) {
    if (body.error().kind == ManifestFetchFailureKind::kRead) {
      return fail("Failed to read runtime recovery manifest: " + body.error().text);
    }
    // This text does not include the manifest address, while the check's fetch text does.
    return fail("Failed to fetch runtime recovery manifest: " + body.error().text);
  }
  auto manifest = verify_signed_manifest(*body, updater->public_key);
  if (!manifest) return fail(manifest.error());
  state.latest_payload_version = manifest->payload_version;
  if (auto st = check_min_shell_version(*manifest); !st) return fail(st.error());

  // Counted as attempted before any download, so that a repair that fails
  // is not offered again and again at every start.
  const std::string& version = manifest->payload_version;
  // The marker is written through the store first, then copied into the caller's `config`. A later
  // probe with that config then sees the version as attempted.
  auto marked = store.modify([&](config::AppConfig& stored) {
    return config::set_version_marker(stored.startup_recovery.last_auto_attempted_payload_version, version);
  });
  if (!marked) return fail(marked.error());
  config.startup_recovery = marked->startup_recovery;

  events.startup_step(kRecoveryStep, "active", kRepairLabel, "Downloading runtime repair " + version);
  // The download uses a client of its own, built separately from the one that fetched the
  // manifest.
  auto download_client = build_runtime_update_client(kUpdateClientTimeout);
  if (!download_client) return fail(download_client.error());

  // An empty ShellEvents is passed, so the download sends no per-file steps. Only the recovery
  // steps here are shown.
  auto applied = apply_payload_manifest(env, config, *manifest, updater->keep_versions, *download_client,
                                        shell_events::ShellEvents());
  if (!applied) {
    const std::string& failure = applied.error();
    state.status = kStatusError;
    state.detail = failure;
    state.last_error = failure;
    events.startup_step(kRecoveryStep, "failed", kRepairLabel, failure);
    // A failed repair saves the error state and still answers the failure's text as an error.
    if (auto st = save(store, state); !st) return fail(st.error());
    return fail(failure);
  }
  state.active_payload_version = applied->payload_version;
  state.status = kStatusUpdated;
  state.detail = "Recovered runtime payload " + applied->payload_version + ".";
  state.last_error.reset();
  events.startup_step(kRecoveryStep, "done", kRepairLabel, "Recovered runtime payload " + applied->payload_version);
  return save_and_answer(store, state);
}

}  // namespace marrowby::payload_updater
