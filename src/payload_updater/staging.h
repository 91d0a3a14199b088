#pragma once
// Installing a verified payload manifest as a payload folder and making it
// the active payload.
//
// A payload folder exists under its version name only when complete: it is
// built in a staging folder beside the installed versions
// (".staging-{version}-{pid}-{nanoseconds}-{counter}"), filled from the
// manifest's package archives or file by file (unchanged files copied from
// the current runtime folder, the rest downloaded), every file checked
// against the manifest, marked complete with ".payload-ready" written last,
// and moved into place by one rename. Only then is the active payload
// pointer switched, which replaces it whole through a unique temporary file
// and a rename: a process killed at any moment leaves the previous payload
// active and intact, and the next application of the same manifest finds
// the finished folder and completes the switch.
//
// Everything is blocking disk and network work on the caller's thread through
// the door and the update client it is handed. No lock is taken: the updater
// admits one update or repair at a time per process, and the staging names
// keep processes apart.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "payload_updater/manifest.h"
#include "payload_updater/update_client.h"
#include "platform/env.h"
#include "shell_events/shell_events.h"
#include "support/result.h"

namespace marrowby::payload_updater {

inline constexpr std::string_view kPayloadManifestCopyName = "payload-manifest.json";
inline constexpr std::string_view kPackageCacheName = ".package-cache";

struct PayloadApplyOutcome {
  // Manifest paths fetched during the attempt that succeeded (files and
  // chunks, in the order fetched) and those copied unchanged from the
  // current runtime folder (in manifest order); both empty when the payload
  // folder was complete already.
  std::vector<std::string> downloaded;
  std::vector<std::string> reused;
  std::string payload_version;

  bool operator==(const PayloadApplyOutcome&) const = default;
};

// Installs `manifest` into runtime/payloads/<payload_version>, makes it the
// active payload and prunes (prune_payload_versions with `keep`).
//
// A runtime folder, payloads folder or payload folder of that version that is
// a symbolic link is refused before anything is written or removed
// (runtime_layout::refuse_linked_folder, its text unchanged).
// When that folder is complete for the manifest already (payload_dir_matches_
// manifest), only the pointer is switched and pruning runs. Otherwise an
// incomplete folder of that name is removed and the payload is staged:
//  - with packages: each package's chunks are fetched (ascending index) into
//    .package-cache/<sanitised id>, checked together as the archive (its
//    size and digest) and unpacked from them into the staging folder;
//    every manifest file must then be there, right;
//  - without: each file is copied from the current runtime folder when a file
//    with its digest lies at the same relative path there, else downloaded;
//  - every file is checked against its size and digest, and a file the
//    manifest gives a mode_unix gets mode_unix & 0755;
//  - payload-manifest.json (the pretty copy) and .payload-ready are written,
//    the folder renamed into place, the pointer switched, pruning run.
// `progress` is sent the step "runtime-update-stage" "active" "Updating
// runtime payload" "Downloading {path}" before every download (a silent
// ShellEvents for the repair). A failed attempt writes
// "[payload_updater] apply_payload_manifest_failed payload_version={}
// attempt={} retryable={} error={}" to standard error and removes the staging
// folder; a failure that is_retryable_extract_error names (an archive entry
// whose contents could not be written) earns one more attempt in an emptied
// staging folder. The error texts are those of the steps
// (download.h, archive_extract.h, manifest.h, pruning.h) and:
//   "Failed to create payload directory: {}", "Failed to remove incomplete
//   payload {}: {}", "Failed to create staging dir: {}", "Failed to create
//   payload subdirectory {}: {}", "Failed to reuse unchanged payload file {}:
//   {}", "Failed to create package cache directory: {}", "Failed to create
//   package work directory: {}", "Failed to persist payload manifest cache:
//   {}", "Failed to write payload ready marker: {}", "Failed to activate
//   staged payload directory: {}" (the staging folder stays; pruning removes
//   it once its process has ended), "Failed to recreate staging dir for
//   retry: {}", "Failed to set payload file permissions {}: {}".
Result<PayloadApplyOutcome> apply_payload_manifest(platform::Env& env, const config::AppConfig& config,
                                                   const PayloadManifest& manifest, std::uint64_t keep,
                                                   const RuntimeUpdateClient& client,
                                                   const shell_events::ShellEvents& progress);

// Whether a failed attempt's text earns the second attempt: it holds, in any
// letter case, "failed to extract archive entry", "failed to unpack" or
// "failed to extract:". "Failed to create archive parent" and "Failed to
// create archive directory" do not: a file of the archive standing where a
// folder goes blocks it again.
bool is_retryable_extract_error(std::string_view text);

// Whether `folder` exists, holds .payload-ready and every listed file with
// its digest (sizes are not compared; other files are ignored). Errors: the
// path rule's text, and file_sha256's for a listed file that cannot be read.
Result<bool> payload_dir_matches_manifest(platform::Env& env, const std::filesystem::path& folder,
                                          const std::vector<PayloadManifestFile>& files);

// Makes `version` the active payload: runtime/active-payload-version becomes
// "{version}\n", replaced whole (never torn, also with another process
// switching at the same time). Errors: the refusal of a runtime folder that
// is a symbolic link, the system's text alone when the runtime folder or the
// temporary file cannot be made, "Failed to switch active runtime payload
// pointer: {}" when the rename over the pointer fails.
Status switch_active_payload_pointer(platform::Env& env, const std::filesystem::path& home, std::string_view version);

// payloads_folder/.staging-{sanitised version}-{pid}-{wall-clock nanoseconds
// since 1970}-{process-wide counter}. Two calls never answer the same name.
std::filesystem::path staging_dir_path(platform::Env& env, const std::filesystem::path& payloads_folder,
                                       std::string_view version);

// Gives `copy` the permission bits of `source` & 0755. Errors: "Failed to read
// permissions for {source}: {}", "Failed to set permissions for {copy}: {}".
Status copy_file_permissions(platform::Env& env, const std::filesystem::path& source,
                             const std::filesystem::path& copy);

// Checks a payload file against its entry:
//   "Failed to stat payload file {path}: {}"
//   "Payload file {path} size mismatch: expected {n}, got {m}"
//   "Payload file {path} hash mismatch: expected {sha256 as given}, got {digest}"
// A non-empty `known_sha256` (what the download reported) is the file's
// digest: the file is then not read again.
Status verify_payload_file(platform::Env& env, const std::filesystem::path& path, const PayloadManifestFile& file,
                           std::string_view known_sha256 = {});

enum class InstalledVersionComparisonKind {
  kAlreadyInstalled,  // the installed version's text equals the manifest's
  kManifestOlder,     // both are semantic versions and the manifest's is lower
  kProceed,           // anything else
};

struct InstalledVersionComparison {
  InstalledVersionComparisonKind kind = InstalledVersionComparisonKind::kProceed;
  std::string installed_version;  // for the first two

  bool operator==(const InstalledVersionComparison&) const = default;
};

// Compares the installed payload id (trimmed; none or blank: kProceed) with
// the manifest version. An id beginning with "bundled-" stands for the
// payload_version in its folder's marrowby-payload-metadata.json (kProceed
// when that cannot be read, parsed or is blank). Never fails.
InstalledVersionComparison compare_installed_payload_version(platform::Env& env, const std::filesystem::path& home,
                                                             const std::optional<std::string>& installed,
                                                             std::string_view manifest_version);

}  // namespace marrowby::payload_updater
