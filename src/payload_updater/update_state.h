#pragma once
// The runtime updater's remembered outcome, runtime-update-state.json in the
// runtime folder, which is also what the update and repair commands answer;
// and the repair probe's answer, which is never stored.
//
// The file is replaced whole through a unique temporary file and a rename,
// so a reader never meets half a file; its writers are serialised by a
// process-wide mutex and the lock file runtime-update-state.json.lock, so
// that a check refused as busy and the run that holds the update lock, in
// this process or another sharing the data root, never interleave. Reading
// takes no lock. Disk access only through the door handed in; any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "platform/env.h"
#include "support/json.h"
#include "support/result.h"

namespace marrowby::payload_updater {

inline constexpr std::string_view kRuntimeUpdateStateFileName = "runtime-update-state.json";
inline constexpr std::string_view kRuntimeUpdateStateLockFileName = "runtime-update-state.json.lock";

// The outcomes a check or repair records.
inline constexpr std::string_view kStatusDisabled = "disabled";
inline constexpr std::string_view kStatusInProgress = "in_progress";
inline constexpr std::string_view kStatusUpToDate = "up_to_date";
inline constexpr std::string_view kStatusUpdated = "updated";
inline constexpr std::string_view kStatusError = "error";

// Fields in key order, the order of every written form.
struct RuntimePayloadUpdateState {
  bool configured = false;
  std::string status{kStatusDisabled};  // any text is kept on read
  std::optional<std::string> detail;
  // Only while its payload folder is a bootable runtime.
  std::optional<std::string> active_payload_version;
  std::optional<std::string> latest_payload_version;
  std::optional<std::uint64_t> last_checked_unix_seconds;
  std::optional<std::string> last_error;

  bool operator==(const RuntimePayloadUpdateState&) const = default;
};

// Every key, absent values as null.
OrderedJson runtime_update_state_to_json(const RuntimePayloadUpdateState& state);

// One JSON object (unknown keys skipped, configured and status required, the
// others optional and nullable), or an array of all seven values in key
// order, followed by nothing but white space. A repeated key, a wrong JSON
// kind or a number that is not a whole unsigned 64-bit one is refused.
Result<RuntimePayloadUpdateState> parse_runtime_update_state(std::string_view text);

// runtime/runtime-update-state.json of the home folder. No disk access.
std::filesystem::path runtime_update_state_path(const std::filesystem::path& home);

// `version` when home/runtime/payloads/<version> is a bootable runtime
// (runtime_layout::is_bootable_runtime), else none. A version that is not one
// plain folder name is never joined to the path and answers none.
std::optional<std::string> bootable_active_version(platform::Env& env, const std::filesystem::path& home,
                                                   const std::optional<std::string>& version);

// The stored state, or the default one (configured false, "disabled", every
// optional field none) when the file is missing, unreadable, not UTF-8 or does
// not parse; nothing is reported or rewritten. In both cases
// active_payload_version is then what the active payload pointer names now,
// kept only when bootable (bootable_active_version): the pointer, not the
// file, knows which payload is active. Never fails.
RuntimePayloadUpdateState load_runtime_update_state(platform::Env& env, const config::AppConfig& config);

// Writes the pretty JSON (two-space indentation, every key, no final line
// break) over home/runtime/runtime-update-state.json, creating the runtime
// folder, under the writers' locks. The error is the system's text alone;
// the file is unchanged on failure.
Status save_runtime_update_state(platform::Env& env, const std::filesystem::path& home,
                                 const RuntimePayloadUpdateState& state);

// The repair probe's answer.
struct OnlineRepairProbeResult {
  bool available = false;
  std::optional<std::string> payload_version;  // none only when no manifest was fetched
  std::optional<std::string> detail;

  bool operator==(const OnlineRepairProbeResult&) const = default;
};

// available, payload_version, detail; absent values as null.
OrderedJson online_repair_probe_result_to_json(const OnlineRepairProbeResult& result);

}  // namespace marrowby::payload_updater
