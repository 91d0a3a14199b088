#pragma once
// The three operations that bring a newer or a missing runtime payload from
// the payload server: the background update check, the online repair and the
// repair probe, with the single-flight lock that admits one check or repair
// at a time.
//
// Each runs on the calling thread from start to end, blocking on the network
// and the disk; it reaches the system only through the store's door, sends
// events only through the ShellEvents it is given, and records issue events
// through issue reporting. The configuration is the one the calling command
// loaded. Every address that reaches a text, the state file, a console line
// or an issue event is shown without user information and query
// (address_for_display).
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "config/config_store.h"
#include "payload_updater/update_client.h"
#include "payload_updater/update_state.h"
#include "platform/env.h"
#include "shell_events/shell_events.h"
#include "support/result.h"

namespace marrowby::payload_updater {

inline constexpr std::chrono::seconds kUpdateClientTimeout{30};
inline constexpr std::chrono::seconds kProbeClientTimeout{5};
// A manifest is a list of files; anything larger is not one.
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{16} * 1024 * 1024;

inline constexpr std::string_view kUpdateLockFileName = "runtime-update.lock";

inline constexpr std::string_view kBusyText =
    "Another runtime payload update is already running. Wait for it to finish.";
inline constexpr std::string_view kDisabledDetail =
    "Runtime payload updates are disabled because no manifest URL/public key is configured.";
inline constexpr std::string_view kNoRuntimeNoUpdaterText =
    "No runtime payload available and the runtime updater is not configured.";
inline constexpr std::string_view kRecoveryUnavailableText =
    "Online runtime recovery is unavailable because no manifest URL/public key is configured.";

// The single-flight lock: one update check or online repair at a time, in
// this process (a mutex) and among the processes sharing the data root (the
// lock file runtime/runtime-update.lock). Taken without waiting; held until
// the object is destroyed, on every path out. A lock file that cannot be made
// (the runtime folder unwritable) does not refuse the run: the run then
// fails on the disk itself with its own text.
class RuntimeUpdateLock {
 public:
  // Nothing when another check or repair holds the lock.
  static std::optional<RuntimeUpdateLock> try_take(platform::Env& env, const std::filesystem::path& home);

 private:
  RuntimeUpdateLock(std::unique_lock<std::mutex> in_process, std::unique_ptr<platform::HeldLock> across_processes)
      : in_process_(std::move(in_process)), across_processes_(std::move(across_processes)) {}
  std::unique_lock<std::mutex> in_process_;
  std::unique_ptr<platform::HeldLock> across_processes_;
};

// Why a manifest could not be had, for the texts that differ by cause.
enum class ManifestFetchFailureKind {
  kFetch,  // no answer, or a status of 400 or more
  kRead,   // the answer's body could not be read as text
};
struct ManifestFetchFailure {
  ManifestFetchFailureKind kind = ManifestFetchFailureKind::kFetch;
  bool timed_out = false;  // the client's time-out ran out (either kind)
  std::string text;        // the client's description; never holds the address
};

// One GET of `url` with the client; the body as UTF-8 text of at most
// kMaxManifestBytes.
std::expected<std::string, ManifestFetchFailure> fetch_manifest_text(const RuntimeUpdateClient& client,
                                                                     const std::string& url);

// Writes one line to standard error:
//   with a fallback: "[runtime-update] Runtime payload update failed; continuing with the existing payload.
//     Remote issue reporting is {status}. Diagnostics retains the latest failure. Detail: {failure}"
//   without one: "[runtime-update] Runtime payload update failed with no fallback payload available.
//     Remote issue reporting is {status}. Detail: {failure}"
void print_update_failure_notice(std::string_view reporting_status, std::string_view failure, bool fallback);

// The background update. Under the single-flight lock: loads the state,
// refreshes the active version from the pointer and the check time, and with
// an updater configured fetches and verifies the manifest, compares it with
// the installed payload, and stages and activates a newer one (the update
// variant, "runtime-update-stage" progress steps); every outcome is saved in
// runtime-update-state.json and answered as the state, or as an error text
// where a bootable runtime is missing or the failure came before staging. A
// staging failure is recorded as an update_failure issue event, delivered
// when remote reporting is active, else announced by
// print_update_failure_notice (once per distinct failure while a fallback
// runtime exists). With the lock held elsewhere: saves and answers
// "in_progress" with the busy detail and the check time, nothing else. A
// runtime or payloads folder that is a symbolic link is refused first, with
// the refusal's text and nothing written (the repair does the same).
Result<RuntimePayloadUpdateState> run_runtime_update_check(const config::ConfigStore& store,
                                                           const config::AppConfig& config,
                                                           const shell_events::ShellEvents& events);

// Whether an online repair can be had now, without the lock and without
// writing anything: available false with no version while a bootable local
// runtime exists (no network); else fetches (5 s) and verifies the manifest
// and answers available unless its version is not newer than the last
// auto-attempted one of `config`.
Result<OnlineRepairProbeResult> probe_online_repair(const config::ConfigStore& store, const config::AppConfig& config,
                                                    const shell_events::ShellEvents& events);

// The repair: under the single-flight lock (held elsewhere: kBusyText as the
// error) fetches and verifies the manifest, records its version as
// auto-attempted in desktop-config.json (and in `config`) before anything is
// downloaded, then stages and activates it (the repair variant, no progress
// steps). Answers the state with status "updated", or the failure's text.
Result<RuntimePayloadUpdateState> run_online_payload_repair(const config::ConfigStore& store, config::AppConfig& config,
                                                            const shell_events::ShellEvents& events);

}  // namespace marrowby::payload_updater
