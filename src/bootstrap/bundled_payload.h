#pragma once
// The runtime payload shipped among the application's resources
// (payload.tar.gz): its fingerprint, its installation into the payloads
// folder and its activation.
//
// Everything here reaches the disk, the environment and the resource folder
// through the Env it is handed, and sends events only through ShellEvents.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "archive/archive_engine.h"
#include "config/app_config.h"
#include "platform/env.h"
#include "shell_events/shell_events.h"
#include "shell_events/startup_steps.h"
#include "support/result.h"

namespace marrowby::bootstrap {

inline constexpr std::string_view kExtractingPayloadStep = "extracting-payload";

// Where the resource archive's fingerprint is remembered between starts,
// inside the runtime folder.
inline constexpr std::string_view kPayloadArchiveStampName = ".payload-archive-stamp";

// A failed runtime preparation: its text, exactly as the page shows it, and
// the stage of the failed start it makes (kRuntimePrepare for a resource
// payload that could not be unpacked, kServiceStart for everything else).
struct PrepareFailure {
  shell_events::StartFailureKind kind = shell_events::StartFailureKind::kServiceStart;
  std::string text;
};
using PrepareStatus = std::expected<void, PrepareFailure>;

// 64 lower-case hexadecimal digits of the SHA-256 of the file, read in blocks
// of 8192 bytes. Errors: "Failed to open payload: {}", "Failed to read
// payload: {}" with the system's text.
Result<std::string> bundled_payload_fingerprint(platform::Env& env, const std::filesystem::path& archive);

// The fingerprint of the resource archive, hashed only when the archive may
// have changed since it was last hashed. The archive's identity (its path,
// and the size, modification and change times, inode and device of what the
// path names) is kept with its fingerprint in
// runtime/.payload-archive-stamp (the runtime folder made when missing),
// replaced whole on every hash; a stamp that
// matches in every part answers its fingerprint without reading the archive.
// A stamp whose archive changed no earlier than the stamp was written proves
// nothing (the times are as coarse as the file system's clock) and is not
// trusted. A stamp that cannot be read or written only costs a hash; errors
// are those of bundled_payload_fingerprint.
Result<std::string> resource_payload_fingerprint(platform::Env& env, const config::AppConfig& config,
                                                 const std::filesystem::path& archive);

// "bundled-" followed by the sanitised fingerprint.
std::string bundled_payload_id(std::string_view fingerprint);

// Whether a downloaded payload that is already active should stay active
// instead of the resource payload: false when the updater is not configured,
// when no payload is active or the active id begins with "bundled-"; for an
// active id that is no semantic version, whether its folder is bootable;
// otherwise by the id's order against the running shell version: lower gives
// false, higher gives whether the folder is bootable, and equal gives false
// when `archive` was modified after the active folder, else whether the
// folder is bootable (also when a time cannot be read).
bool keep_current_payload(platform::Env& env, const config::AppConfig& config, const std::filesystem::path& archive);

// Unpacks the resource archive into `staging`. Entry paths are taken relative
// to `staging` (a leading "/" is dropped, "." steps are ignored; an entry for
// the folder itself is passed over). Files and folders keep their permission
// bits (& 0755; never setuid, setgid, group or world write, or owner) and
// times. Symbolic links must stay inside `staging` (a relative target that,
// resolved there, does not leave it), hard links must name an entry inside it.
// An entry that cannot be placed is never passed over, since the payload
// would silently lack it: errors are "Failed to open payload: {}" (kind
// kOpen); the tar reader's own text when the stream cannot be read (kStart,
// kNextEntry); "Failed to extract: {}" when an entry cannot be written
// (kWrite) or refers outside the folder (kRefused, kLinkEscapes), including
// "Failed to extract: {path}: Payload path may not contain '..'" and
// "Failed to extract: Unsupported entry type in payload archive {path}:
// {type}" for devices, fifos and other special entries.
std::expected<void, archive::ArchiveFailure> unpack_bundled_archive(platform::Env& env,
                                                                    const std::filesystem::path& archive,
                                                                    const std::filesystem::path& staging);

// Makes `payload_id` the active payload: replaces active-payload-version with
// "<id>\n" through a unique temporary sibling and a rename, and prunes every
// other payload and staging folder. Does nothing at all when `keep_current`
// is true. Errors: the refusal of a linked runtime or payloads folder
// (runtime_layout::refuse_linked_runtime_folders), "Failed to create runtime
// dir: {}", "Failed to write bundled payload pointer: {}" (the temporary
// file), "Failed to activate bundled payload: {}" (the rename), or the
// pruning's listing error.
Status activate_bundled_payload(platform::Env& env, const config::AppConfig& config, std::string_view payload_id,
                                bool keep_current);

// Installs payload.tar.gz from the resource folder into
// runtime/payloads/bundled-<fingerprint> unless that folder is already
// complete, then activates it (subject to keep_current_payload). An
// extraction sends marrowby://startup-step {"step":"extracting-payload",
// "status":"active"} before and {"step":...,"status":"done"} after success; a
// failed extraction attempt writes "[bootstrap] extract_payload_failed ..." to
// standard error and, when an entry could not be unpacked (its text begins
// "Failed to extract"), one retry follows ("[bootstrap] extract_payload retry
// ..."). A failed extraction removes the staging folder and leaves the
// pointer and every payload folder as they were; when an entry could not be
// unpacked its kind is kRuntimePrepare.
// A runtime, payloads or target payload folder that is a symbolic link is
// refused before anything is written (runtime_layout::refuse_linked_folder).
// A missing archive is success without doing anything. Installations within
// one process run one at a time (they share one staging folder name).
PrepareStatus install_bundled_payload(platform::Env& env, const shell_events::ShellEvents& events,
                                      const config::AppConfig& config);

}  // namespace marrowby::bootstrap
