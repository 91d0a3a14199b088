#pragma once
// The three update sections of the diagnostics snapshot: the runtime payload
// updater's state (runtime_updates), the downloaded shell update waiting for
// a restart (shell_updates), and the one merged, user-facing status built
// from both (app_update).
//
// The builders only read: the configuration they are given, the runtime
// update state file, the active payload's metadata file and the manifest
// address variables, all through the door. They never write, never fail
// (every problem becomes a value) and keep no state; any thread.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "platform/env.h"
#include "support/json.h"
#include "support/semver.h"

namespace marrowby::diagnostics {

// The file every payload installed from the bundled archive carries at its
// top, naming the version it was built as.
inline constexpr std::string_view kPayloadMetadataFileName = "marrowby-payload-metadata.json";

// Keys in declaration order, which is the key order of its JSON object.
struct RuntimeUpdatesDiagnostics {
  bool configured = false;
  std::string status;
  std::optional<std::string> active_payload_display_version;
  std::optional<std::string> active_payload_version;
  std::optional<std::string> latest_payload_version;
  std::optional<std::string> detail;
  std::optional<std::uint64_t> last_checked_unix_seconds;
  std::optional<std::string> manifest_url;
  std::optional<std::string> manifest_base_url;
  std::optional<std::string> manifest_source;

  bool operator==(const RuntimeUpdatesDiagnostics&) const = default;
};

struct ShellUpdatesDiagnostics {
  std::string status;  // "idle", "ready" or "blocked"
  std::string current_version;
  std::optional<std::string> pending_version;
  std::optional<std::string> detail;  // null exactly for "idle"

  bool operator==(const ShellUpdatesDiagnostics&) const = default;
};

struct UpdateTechnicalDetails {
  std::string running_shell_version;
  std::optional<std::string> downloaded_shell_version;
  std::optional<std::string> running_runtime_version;
  std::optional<std::string> downloaded_runtime_version;
  std::optional<std::string> runtime_manifest_source;

  bool operator==(const UpdateTechnicalDetails&) const = default;
};

struct AppUpdateDiagnostics {
  std::string current_version;
  std::optional<std::string> target_version;
  std::string status;  // "ready", "downloading", "attention_needed" or "up_to_date"
  std::string detail;
  bool restart_required = false;
  std::optional<std::uint64_t> last_checked_unix_seconds;
  bool retry_startup_recovery_available = false;
  UpdateTechnicalDetails technical_details;

  bool operator==(const AppUpdateDiagnostics&) const = default;
};

// A version text made comparable: texts that are not semantic versions
// order below every one that is, then semantic versions in full order (build
// metadata included, none first), then the cleaned text byte by byte.
struct ComparableVersion {
  bool parsed = false;
  SemVer version;  // 0.0.0 unless parsed
  std::string text;

  bool operator==(const ComparableVersion&) const = default;
};
std::strong_ordering operator<=>(const ComparableVersion& a, const ComparableVersion& b);

// Trims white space, removes every trailing " (bundled)", trims again and
// parses the rest as a strict semantic version.
ComparableVersion parse_display_version(std::string_view text);

// The updater's state (load_runtime_update_state), the version in use as the
// user reads it (a "bundled-…" payload shows the version its metadata names,
// else the shell's, followed by " (bundled)") and the manifest address now in
// force (three nulls without one).
RuntimeUpdatesDiagnostics build_runtime_updates_diagnostics(platform::Env& env, const config::AppConfig& config);

// "idle" without a pending shell update; "blocked" when the pending version
// is byte for byte the last one auto-attempted at start-up; else "ready".
ShellUpdatesDiagnostics build_shell_updates_diagnostics(const config::AppConfig& config);

// The merged status: the newest downloaded version above the running shell
// (shell candidate first, kept on a tie) is the target; otherwise the first
// of downloading, blocked repair, update error, updates unavailable, up to
// date.
AppUpdateDiagnostics build_app_update_diagnostics(bool shell_marker_set, bool payload_marker_set,
                                                  const RuntimeUpdatesDiagnostics& runtime,
                                                  const ShellUpdatesDiagnostics& shell);

// Every key, absent values as null.
OrderedJson to_json(const RuntimeUpdatesDiagnostics& section);
OrderedJson to_json(const ShellUpdatesDiagnostics& section);
OrderedJson to_json(const UpdateTechnicalDetails& section);
OrderedJson to_json(const AppUpdateDiagnostics& section);

}  // namespace marrowby::diagnostics
