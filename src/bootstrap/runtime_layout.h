#pragma once
// Transitional: the runtime folder's layout rules now live in
// runtime_layout/runtime_layout.h, where every probe goes through a door.
// These forms keep their old callers working on the system's door until they
// have moved; they go with the last of them.
#include <filesystem>
#include <optional>

#include "config/app_config.h"
#include "platform/env.h"
#include "runtime_layout/runtime_layout.h"
#include "support/result.h"

namespace marrowby::bootstrap {

using runtime_layout::is_payload_id;
using runtime_layout::kBundledPayloadIdPrefix;
using runtime_layout::kPayloadFingerprintName;
using runtime_layout::kPayloadReadyMarkerName;
using runtime_layout::kStagingPrefix;
using runtime_layout::kVenvDirName;
using runtime_layout::kWorkspaceDirName;
using runtime_layout::kWorkspaceManifestName;
using runtime_layout::kWorkspaceVenvDirName;
using runtime_layout::PayloadDirEntry;
using runtime_layout::sanitize_path_component;
using runtime_layout::venv_python_path;
using runtime_layout::workspace_venv_python_path;

inline bool is_bootable_runtime(const std::filesystem::path& dir) {
  platform::PosixEnv env;
  return runtime_layout::is_bootable_runtime(env, dir);
}

inline std::filesystem::path resolve_runtime_root(const config::AppConfig& config) {
  platform::PosixEnv env;
  return runtime_layout::resolve_runtime_root(env, config);
}

inline Result<std::filesystem::path> resolve_runtime_workspace(const config::AppConfig& config) {
  platform::PosixEnv env;
  return runtime_layout::resolve_runtime_workspace(env, config);
}

// The entry as the door lists it (its own kind, links not followed).
inline std::optional<PayloadDirEntry> payload_dir_entry(const std::filesystem::directory_entry& entry) {
  platform::PosixEnv env;
  auto info = env.file_info(entry.path());
  if (!info) return std::nullopt;
  return runtime_layout::payload_dir_entry(
      env, entry.path().parent_path(), platform::FolderEntry{entry.path().filename().string(), info->type});
}

}  // namespace marrowby::bootstrap
