#pragma once
// The places of the runtime payload inside the data root, and the start-up
// probes over them. Everything here only reads, never fails (a file-system
// error reads as absent, false or the fallback), takes no lock and may run on
// any thread; a payload replaced at the same moment can make an answer
// reflect either state. Disk access goes through the door it is given.
//
// What "exists" means, for every probe of the runtime folder layout (here and
// in runtime_layout.h): what the path names can be looked at with links
// followed. A link counts as what it leads to, so a virtual environment's
// bin/python, which is a link to the interpreter, counts; a link that leads
// nowhere does not exist. The one exception is a payload folder itself: an
// entry of the payloads folder that is a link is not a payload. The pointer
// naming one reads as absent (read_active_payload_version) and the listing
// skips it (payload_dir_entry), because a payload folder replaced by a link
// would run, and be kept, whatever it leads to.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "platform/env.h"

namespace marrowby::runtime_layout {

inline constexpr std::string_view kRuntimeDirName = "runtime";
inline constexpr std::string_view kPayloadsDirName = "payloads";
inline constexpr std::string_view kActivePayloadVersionFileName = "active-payload-version";
inline constexpr std::string_view kReadyMarkerFileName = "ready";
inline constexpr std::string_view kBundledPayloadArchiveName = "payload.tar.gz";

// Whether `name` is a single folder name, so that joining it to a folder
// cannot leave that folder: not empty, not "." or "..", no slash, backslash or
// NUL.
bool is_plain_folder_name(std::string_view name);

// reelhall_home/runtime. No disk access.
std::filesystem::path runtime_dir(const config::AppConfig& config);
// reelhall_home/runtime/payloads. No disk access.
std::filesystem::path payloads_dir(const config::AppConfig& config);
// reelhall_home/runtime/active-payload-version. No disk access.
std::filesystem::path active_payload_version_path(const config::AppConfig& config);
// reelhall_home/runtime/ready. No disk access.
std::filesystem::path ready_marker_path(const config::AppConfig& config);

// Whether `path` exists by the rule above (links followed; an error reads as
// not existing).
bool exists(platform::Env& env, const std::filesystem::path& path);

// The trimmed text of the active payload pointer; nothing when the pointer is
// missing, unreadable, not UTF-8, blank, not a plain folder name (a text with
// a path separator, a NUL, or "." / ".."), or names a payload folder that is
// a link. A version whose folder is missing is still answered.
std::optional<std::string> read_active_payload_version(platform::Env& env, const config::AppConfig& config);

// payloads/<active version> when a version is recorded and that path exists
// (as anything); otherwise the runtime folder.
std::filesystem::path active_payload_dir(platform::Env& env, const config::AppConfig& config);

// True when the ready marker does not exist (the runtime was never prepared).
bool check_needs_first_run(platform::Env& env, const config::AppConfig& config);

// True when payload.tar.gz exists in the application's resource folder
// (Env::resource_dir); false when that folder cannot be resolved.
bool bundled_payload_available(platform::Env& env);

}  // namespace marrowby::runtime_layout
