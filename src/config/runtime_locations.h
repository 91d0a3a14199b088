#pragma once
// Transitional: the runtime locations and start-up probes now live in
// runtime_layout/runtime_locations.h, where every probe goes through a door.
// These forms keep their old callers working on the system's door until they
// have moved; they go with the last of them. Their includers link
// runtime_layout themselves.
#include <filesystem>
#include <optional>
#include <string>

#include "config/app_config.h"
#include "platform/env.h"
#include "runtime_layout/runtime_locations.h"

namespace marrowby::config {

using runtime_layout::active_payload_version_path;
using runtime_layout::kActivePayloadVersionFileName;
using runtime_layout::kBundledPayloadArchiveName;
using runtime_layout::kPayloadsDirName;
using runtime_layout::kReadyMarkerFileName;
using runtime_layout::kRuntimeDirName;
using runtime_layout::payloads_dir;
using runtime_layout::ready_marker_path;
using runtime_layout::runtime_dir;

inline std::optional<std::string> read_active_payload_version(const AppConfig& config) {
  platform::PosixEnv env;
  return runtime_layout::read_active_payload_version(env, config);
}

inline std::filesystem::path active_payload_dir(const AppConfig& config) {
  platform::PosixEnv env;
  return runtime_layout::active_payload_dir(env, config);
}

inline bool check_needs_first_run(const AppConfig& config) {
  platform::PosixEnv env;
  return runtime_layout::check_needs_first_run(env, config);
}

inline bool bundled_payload_available() {
  platform::PosixEnv env;
  return runtime_layout::bundled_payload_available(env);
}

}  // namespace marrowby::config
