/*
 * Builds the three update sections of the diagnostics snapshot and turns each into ordered JSON.
 * The runtime section copies the payload updater's loaded state, swaps a "bundled-…" active
 * version for a readable one from the active payload's metadata file, and adds the manifest
 * address when one resolves. The shell section comes from the configuration's start-up recovery
 * fields alone. build_app_update_diagnostics merges the two finished sections with two marker
 * flags, so both section builders must run first. Versions are compared through
 * parse_display_version and ComparableVersion, which drop " (bundled)" before comparing.
 */
#include "diagnostics/update_status.h"

#include <utility>

#include "payload_updater/update_config.h"
#include "payload_updater/update_state.h"
#include "runtime_layout/runtime_locations.h"
#include "support/text.h"

namespace marrowby::diagnostics {

namespace {

// Added to a bundled payload's shown version; parse_display_version strips every trailing copy
// again, so "1.4.0 (bundled)" compares like "1.4.0".
constexpr std::string_view kBundledSuffix = " (bundled)";
// Only active versions starting with this are rewritten by display_version; every other version is
// shown exactly as stored.
constexpr std::string_view kBundledPrefix = "bundled-";

// The payload_version of a metadata file's text when it is one JSON object
// whose payload_version is a text (or null, or missing); nothing when the
// text is no such record.
std::optional<std::optional<std::string>> parse_metadata(std::string_view text) {
  // Invalid JSON or any value other than an object yields the outer nullopt, which display_version
  // treats as "no usable metadata".
  auto value = parse_strict_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("payload_version");
  // A missing or null payload_version is still a valid record: outer engaged, inner empty. The
  // caller falls back to the shell version either way.
  if (it == value->end() || it->is_null()) return std::optional<std::string>();
  // A number, array or other non-text value makes the record invalid.
  if (!it->is_string()) return std::nullopt;
  return std::optional<std::string>(it->get<std::string>());
}

// Example: active "bundled-x" with metadata payload_version "1.4.0" gives "1.4.0 (bundled)". An
// unreadable file, invalid UTF-8, bad JSON or a blank version gives kShellVersion followed by "
// (bundled)".
std::string display_version(platform::Env& env, const config::AppConfig& config, const std::string& active) {
  if (!active.starts_with(kBundledPrefix)) return active;
  const auto file = runtime_layout::active_payload_dir(env, config) / std::string(kPayloadMetadataFileName);
  std::string version{config::kShellVersion};
  // The text must be valid UTF-8 before it is parsed; otherwise the shell version stays.
  if (auto text = env.read_file(file); text && is_valid_utf8(*text)) {
    // Blankness is judged on a trimmed copy, but the untrimmed text is what gets kept.
    if (auto metadata = parse_metadata(*text); metadata && *metadata && !trim_unicode(**metadata).empty()) {
      version = **metadata;  // as stored: its blanks stay
    }
  }
  return version + std::string(kBundledSuffix);
}

// A downloaded version worth a restart: present, not blank, above `current`.
std::optional<ComparableVersion> newer_candidate(const std::optional<std::string>& candidate,
                                                 const ComparableVersion& current) {
  // An absent or blank candidate is never a target.
  if (!candidate) return std::nullopt;
  std::string trimmed = trim_unicode(*candidate);
  if (trimmed.empty()) return std::nullopt;
  ComparableVersion parsed = parse_display_version(trimmed);
  // Equal or lower versions are rejected. An unparsed candidate sorts below any parsed current, so
  // it can only win when current is unparsed too and its cleaned text is larger.
  if (!(parsed > current)) return std::nullopt;
  // The target is shown as the trimmed candidate, a " (bundled)" ending
  // included; the parsed text is only for comparing.
  parsed.text.swap(trimmed);
  return parsed;
}

}  // namespace

// Three tiers: the parsed flag (parsed wins), then the semantic version, then the cleaned text
// compared byte by byte. Two values are therefore equivalent only when their cleaned texts are
// equal.
std::strong_ordering operator<=>(const ComparableVersion& a, const ComparableVersion& b) {
  if (a.parsed != b.parsed) return a.parsed ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_semver(a.version, b.version); c != 0) return c;
  return a.text.compare(b.text) <=> 0;
}

// The loop strips repeated endings: "1.0.0 (bundled) (bundled)" becomes "1.0.0".
ComparableVersion parse_display_version(std::string_view text) {
  std::string cleaned = trim_unicode(text);
  while (cleaned.ends_with(kBundledSuffix)) cleaned.resize(cleaned.size() - kBundledSuffix.size());
  // The second trim removes blanks left before a stripped ending: "2.0.0  (bundled)" becomes
  // "2.0.0 ", then "2.0.0".
  cleaned = trim_unicode(cleaned);
  ComparableVersion out;
  // On a failed strict parse, parsed stays false and version stays default, but the cleaned text
  // is still kept for the final tier.
  if (auto version = parse_semver(cleaned)) {
    out.parsed = true;
    out.version = std::move(*version);
  }
  out.text = std::move(cleaned);
  return out;
}

RuntimeUpdatesDiagnostics build_runtime_updates_diagnostics(platform::Env& env, const config::AppConfig& config) {
  const auto state = payload_updater::load_runtime_update_state(env, config);
  RuntimeUpdatesDiagnostics out;
  out.configured = state.configured;
  out.status = state.status;
  // Without an active version, the display version stays null; it is never derived from the latest
  // version.
  if (state.active_payload_version)
    out.active_payload_display_version = display_version(env, config, *state.active_payload_version);
  out.active_payload_version = state.active_payload_version;
  out.latest_payload_version = state.latest_payload_version;
  out.detail = state.detail;
  out.last_checked_unix_seconds = state.last_checked_unix_seconds;
  // Without a resolved address, all three manifest fields stay null.
  if (auto address = payload_updater::resolve_manifest_url(env)) {
    out.manifest_url = address->manifest_url;
    out.manifest_base_url = address->base_url;
    out.manifest_source = address->source;
  }
  return out;
}

ShellUpdatesDiagnostics build_shell_updates_diagnostics(const config::AppConfig& config) {
  ShellUpdatesDiagnostics out;
  out.current_version = std::string(config::kShellVersion);
  const auto& recovery = config.startup_recovery;
  const auto& pending = recovery.pending_shell_update_version;
  // With nothing pending, pending_version and detail stay null.
  if (!pending) {
    out.status = "idle";
    return out;
  }
  out.pending_version = pending;
  // Optional comparison: true only when both are set and byte-equal. A never-attempted pending
  // version therefore counts as ready.
  if (recovery.last_auto_attempted_shell_update_version == pending) {
    out.status = "blocked";
    out.detail = "Downloaded shell update " + *pending +
                 " was already auto-attempted on startup. Retry startup recovery from Diagnostics to try it "
                 "again, or install a fresh shell from the download page.";
  } else {
    out.status = "ready";
    out.detail = "Shell update " + *pending + " is downloaded and ready for the next restart.";
  }
  return out;
}

AppUpdateDiagnostics build_app_update_diagnostics(bool shell_marker_set, bool payload_marker_set,
                                                  const RuntimeUpdatesDiagnostics& runtime,
                                                  const ShellUpdatesDiagnostics& shell) {
  AppUpdateDiagnostics out;
  out.current_version = shell.current_version;

  std::optional<std::string> downloaded_shell;
  // A blocked shell update is not offered as a target; it can only surface later as
  // attention_needed.
  if (shell.status == "ready" && shell.pending_version) downloaded_shell = shell.pending_version;
  std::optional<std::string> downloaded_runtime;
  // The runtime candidate counts only once the updater reports "updated". An in-progress download
  // becomes the "downloading" status instead.
  if (runtime.status == "updated" && runtime.latest_payload_version)
    downloaded_runtime = runtime.latest_payload_version;

  const ComparableVersion current = parse_display_version(out.current_version);
  std::optional<ComparableVersion> best;
  // Shell is tried before runtime. Because the test below is strictly greater, the shell candidate
  // survives a tie.
  for (const auto* candidate : {&downloaded_shell, &downloaded_runtime}) {
    auto kept = newer_candidate(*candidate, current);
    if (!kept) continue;
    // Compared as parsed; a tie keeps the earlier (shell) candidate.
    if (!best || parse_display_version(kept->text) > parse_display_version(best->text)) best = std::move(kept);
  }
  if (best) out.target_version = best->text;

  // Only the first matching branch applies. A ready target hides every runtime error, and a
  // blocked shell outranks a runtime error.
  if (out.target_version) {
    out.status = "ready";
    out.detail = "Version " + *out.target_version + " is ready. Restart to apply.";
  } else if (runtime.status == "in_progress") {
    out.status = "downloading";
    // When the updater has not named a version yet, the detail reads "the latest version".
    out.detail = "Version " + runtime.latest_payload_version.value_or("the latest version") +
                 " is downloading in the background.";
  } else if (shell.status == "blocked") {
    out.status = "attention_needed";
    out.detail = "A repair update was already tried once. Retry startup recovery to try again.";
  } else if (runtime.status == "error") {
    out.status = "attention_needed";
    out.detail = "We could not complete the update. The app will keep using " + out.current_version + ".";
  } else if (runtime.status == "disabled") {
    out.status = "attention_needed";
    out.detail = "Automatic updates are unavailable on this build.";
  } else {
    out.status = "up_to_date";
    out.detail = "Version " + out.current_version + " is up to date.";
  }

  // Set exactly when a target exists, i.e. when the status is "ready".
  out.restart_required = out.target_version.has_value();
  out.last_checked_unix_seconds = runtime.last_checked_unix_seconds;
  // Offered when either start-up marker is set.
  out.retry_startup_recovery_available = shell_marker_set || payload_marker_set;
  out.technical_details.running_shell_version = shell.current_version;
  out.technical_details.downloaded_shell_version = downloaded_shell;
  out.technical_details.running_runtime_version = runtime.active_payload_display_version;
  out.technical_details.downloaded_runtime_version = downloaded_runtime;
  out.technical_details.runtime_manifest_source = runtime.manifest_source;
  return out;
}

// Keys follow the struct's declaration order; each unset optional is written as null, so every key
// is always present.
OrderedJson to_json(const RuntimeUpdatesDiagnostics& s) {
  OrderedJson j = OrderedJson::object();
  j["configured"] = s.configured;
  j["status"] = s.status;
  j["active_payload_display_version"] = json_or_null(s.active_payload_display_version);
  j["active_payload_version"] = json_or_null(s.active_payload_version);
  j["latest_payload_version"] = json_or_null(s.latest_payload_version);
  j["detail"] = json_or_null(s.detail);
  j["last_checked_unix_seconds"] = json_or_null(s.last_checked_unix_seconds);
  j["manifest_url"] = json_or_null(s.manifest_url);
  j["manifest_base_url"] = json_or_null(s.manifest_base_url);
  j["manifest_source"] = json_or_null(s.manifest_source);
  return j;
}

OrderedJson to_json(const ShellUpdatesDiagnostics& s) {
  OrderedJson j = OrderedJson::object();
  j["status"] = s.status;
  j["current_version"] = s.current_version;
  j["pending_version"] = json_or_null(s.pending_version);
  j["detail"] = json_or_null(s.detail);
  return j;
}

OrderedJson to_json(const UpdateTechnicalDetails& s) {
  OrderedJson j = OrderedJson::object();
  j["running_shell_version"] = s.running_shell_version;
  j["downloaded_shell_version"] = json_or_null(s.downloaded_shell_version);
  j["running_runtime_version"] = json_or_null(s.running_runtime_version);
  j["downloaded_runtime_version"] = json_or_null(s.downloaded_runtime_version);
  j["runtime_manifest_source"] = json_or_null(s.runtime_manifest_source);
  return j;
}

// The technical details are nested as their own object, in the same null-filling form.
OrderedJson to_json(const AppUpdateDiagnostics& s) {
  OrderedJson j = OrderedJson::object();
  j["current_version"] = s.current_version;
  j["target_version"] = json_or_null(s.target_version);
  j["status"] = s.status;
  j["detail"] = s.detail;
  j["restart_required"] = s.restart_required;
  j["last_checked_unix_seconds"] = json_or_null(s.last_checked_unix_seconds);
  j["retry_startup_recovery_available"] = s.retry_startup_recovery_available;
  j["technical_details"] = to_json(s.technical_details);
  return j;
}

}  // namespace marrowby::diagnostics
