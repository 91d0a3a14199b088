#pragma once
// The shell's self-update: asks the endpoint for the latest release, and
// downloads, verifies and installs a newer one into the per-user versions
// root. Blocking work on the caller's thread; the caller admits one
// download-and-install at a time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/version_install.h"
#include "shell_update/release.h"
#include "shell_update/settings.h"
#include "support/result.h"

namespace marrowby::shell_update {

// The check's time-out when the caller gives none.
inline constexpr std::chrono::milliseconds kDefaultCheckTimeout{30'000};
// A download that receives nothing for this long fails.
inline constexpr std::chrono::milliseconds kDownloadStallTimeout{30'000};

// Fetches the endpoint (settings' template filled for this build, https or
// loopback http, no redirect away from https) within `timeout`, and answers
// the release when its version is strictly newer, by semantic version
// precedence, than the running one; nothing otherwise, and nothing for an
// answer 204. Errors: the endpoint's (endpoint.h); "Failed to check for
// shell updates: {transfer error}"; kInvalidReleaseJson texts for an answer
// that is not a 2xx release document ("...: HTTP status 404", or what
// parse_release says); "Failed to check for shell updates: the running
// version {v} is not a semantic version".
Result<std::optional<Release>> check_for_update(const Settings& settings,
                                                std::optional<std::chrono::milliseconds> timeout);

// What the download reports, in this order: started once the answer's
// headers are in (with Content-Length when the server sent one), progress
// for every piece of the body as it is written, finished once the whole
// archive is on the disk. Unset members are skipped.
struct ProgressSink {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
  std::function<void()> finished;
};

// Streams `url` (https, or http to a loopback host) into a new file at
// `target` (created with mode 0600; it must not exist), reporting to `sink`.
// Answers the byte count. Errors, each "Failed to download the update: {}":
// the transfer's text, "HTTP status {n}", "the archive ended after {n} of {m}
// bytes", "stopped", or the file's error. Whatever arrived stays in
// `target` for the caller to remove.
Result<std::uint64_t> download_archive(platform::Env& env, const std::string& url, const std::filesystem::path& target,
                                       const ProgressSink& sink, std::stop_token stop = {});

// Unpacks a release archive (gzip tar holding one version folder's contents:
// bin/marrowby-desktop, share/...) into `staging` with the confined
// extractor: regular files, folders and links that stay inside; a leading
// "./" is dropped. Errors: "Failed to install the update: the archive entry
// {path} leaves the staging folder", "Failed to install the update: the
// archive entry {path} is a {type}, which an update may not hold", "Failed to
// open the update archive: {}", "Failed to read the update archive: {}",
// "Failed to extract {path}: {}".
Status extract_release_archive(platform::Env& env, const std::filesystem::path& archive,
                               const std::filesystem::path& staging);

struct InstallPlace {
  std::filesystem::path versions_root;
  std::vector<std::string> also_keep;  // the running version
};

// The whole of an update: the settings' public key and the release's
// signature are read and their key ids compared before anything is fetched;
// the archive is streamed into a private temporary file, checked against the
// signature, unpacked into a staging folder beside the versions and switched
// to (platform/version_install.h). The temporary file is removed in every
// case. A signature that does not verify, or an archive that does not unpack
// cleanly, installs nothing and leaves `current` as it was. Errors: those of
// minisign.h, download_archive, extract_release_archive and install_version.
Result<platform::InstalledVersion> download_and_install(platform::Env& env, const Settings& settings,
                                                        const Release& release, const InstallPlace& place,
                                                        const ProgressSink& sink, std::stop_token stop = {});

}  // namespace marrowby::shell_update
