#pragma once
// The places of the runtime payload inside the data root, and the start-up
// probes over them. Everything here only reads, never fails (file-system
// errors read as absent, false or the fallback) and may run on any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"

namespace marrowby::config {

inline constexpr std::string_view kRuntimeDirName = "runtime";
inline constexpr std::string_view kPayloadsDirName = "payloads";
inline constexpr std::string_view kActivePayloadVersionFileName = "active-payload-version";
inline constexpr std::string_view kReadyMarkerFileName = "ready";
inline constexpr std::string_view kBundledPayloadArchiveName = "payload.tar.gz";

// reelhall_home/runtime. No disk access.
std::filesystem::path runtime_dir(const AppConfig& config);
// reelhall_home/runtime/payloads. No disk access.
std::filesystem::path payloads_dir(const AppConfig& config);
// reelhall_home/runtime/active-payload-version. No disk access.
std::filesystem::path active_payload_version_path(const AppConfig& config);
// reelhall_home/runtime/ready. No disk access.
std::filesystem::path ready_marker_path(const AppConfig& config);

// The trimmed text of the active payload pointer; nothing when the pointer is
// missing, unreadable, not UTF-8, blank, not a plain folder name (a text with
// a path separator, a NUL, or "." / ".."), or names a payload folder that is
// a symbolic link. A version whose folder is missing is still answered.
std::optional<std::string> read_active_payload_version(const AppConfig& config);

// payloads/<active version> when a version is recorded and that path exists
// (as anything); otherwise the runtime folder.
std::filesystem::path active_payload_dir(const AppConfig& config);

// True when the ready marker does not exist (the runtime was never prepared).
bool check_needs_first_run(const AppConfig& config);

// True when payload.tar.gz exists in the application's resource folder; false
// when the resource folder cannot be resolved.
bool bundled_payload_available();

}  // namespace marrowby::config
