#pragma once
// The runtime folder's layout rules: which folder holds a bootable runtime,
// which folder the services run from, the payload-id sanitiser and the
// listing record of the payloads folder.
//
// "Exists" is the rule written in runtime_locations.h. Everything here only
// reads, through the door it is given, takes no lock and may run on any
// thread; a payload being replaced at the same moment can make an answer
// reflect either state.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "platform/env.h"
#include "runtime_layout/runtime_locations.h"
#include "support/result.h"

namespace marrowby::runtime_layout {

inline constexpr std::string_view kWorkspaceDirName = "workspace";
inline constexpr std::string_view kWorkspaceManifestName = "package.json";
inline constexpr std::string_view kVenvDirName = "venv";
inline constexpr std::string_view kWorkspaceVenvDirName = ".venv";
inline constexpr std::string_view kPayloadReadyMarkerName = ".payload-ready";
inline constexpr std::string_view kPayloadFingerprintName = "payload.fingerprint";
inline constexpr std::string_view kStagingPrefix = ".staging-";
inline constexpr std::string_view kBundledPayloadIdPrefix = "bundled-";

// dir/venv/bin/python and dir/workspace/.venv/bin/python: the two places the
// payload's interpreter may be, in the order they are preferred. No disk
// access.
std::filesystem::path venv_python_path(const std::filesystem::path& dir);
std::filesystem::path workspace_venv_python_path(const std::filesystem::path& dir);

// True when dir/workspace/package.json exists and one of the two interpreters
// exists (each of any kind). Never fails.
bool is_bootable_runtime(platform::Env& env, const std::filesystem::path& dir);

// The folder the services run from: the active payload folder when it is
// bootable, otherwise <reelhall_home>/runtime (bootable or not). A pointer that
// is not a plain folder name never leads outside the payloads folder (such a
// pointer counts as no pointer). Never fails.
std::filesystem::path resolve_runtime_root(platform::Env& env, const config::AppConfig& config);

// <runtime root>/workspace when its package.json exists (of any kind), else
//   "No usable runtime found. Expected bundled workspace at {workspace} but
//    package.json is missing. The runtime payload may be damaged — try
//    reinstalling the application."
Result<std::filesystem::path> resolve_runtime_workspace(platform::Env& env, const config::AppConfig& config);

// Appends `text` to `out` with every Unicode scalar other than A-Z, a-z, 0-9,
// '.', '-' and '_' replaced by one '_' (a byte that is not part of valid UTF-8
// counts as one scalar). Nothing is trimmed or shortened.
void sanitize_path_component(std::string_view text, std::string& out);
std::string sanitize_path_component(std::string_view text);

// Whether `name` is a name the shell gives a payload folder: a plain
// major.minor.patch version (a downloaded payload) or "bundled-" followed by
// 64 lowercase hexadecimal digits (the payload from the resources).
bool is_payload_id(std::string_view name);

// The runtime payload is written and deleted only in folders of the data root
// itself: a runtime folder, payloads folder or payload folder replaced by a
// symbolic link leads somewhere the shell does not own (a user's documents,
// say), and writing there, or deleting there, would touch someone else's
// files. A path that does not exist passes; one that is a link fails with
//   "{path} is a symbolic link: the runtime payload is written only inside
//    the data root's own folders. Remove the link to continue."
Status refuse_linked_folder(platform::Env& env, const std::filesystem::path& path);
// refuse_linked_folder of <reelhall_home>/runtime, then of its payloads folder.
Status refuse_linked_runtime_folders(platform::Env& env, const config::AppConfig& config);

// One folder of the payloads folder as pruning sees it.
struct PayloadDirEntry {
  std::string name;  // the entry's name, invalid UTF-8 replaced by U+FFFD
  std::filesystem::path path;
  // Last-write time in whole seconds since 1970 (0 before 1970); always 0 for
  // a name that begins with ".staging-".
  std::uint64_t modified = 0;

  bool operator==(const PayloadDirEntry&) const = default;
};

// The record of `entry`, one entry of the listing of `folder`
// (Env::list_folder), or nothing when the entry is not a folder or is a link
// (to a folder or anything else). Never fails: a time that cannot be read
// counts as 0.
std::optional<PayloadDirEntry> payload_dir_entry(platform::Env& env, const std::filesystem::path& folder,
                                                 const platform::FolderEntry& entry);

}  // namespace marrowby::runtime_layout
