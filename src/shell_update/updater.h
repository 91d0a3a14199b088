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
#include <string_view>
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
// The release document names no size, so a download is bounded by the
// answer's Content-Length when there is one and by this in any case: a
// release archive is tens of MiB, and an answer without end must not fill
// the disk.
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{512} << 20;
// The whole download must be over within this: the page waits ten minutes
// for a repair or background download before it gives up on it.
inline constexpr std::chrono::milliseconds kDownloadTimeLimit{600'000};

// The bounds of one download (the defaults above; tests narrow them).
struct DownloadLimits {
  std::uint64_t max_bytes = kMaxArchiveBytes;
  std::chrono::milliseconds time_limit = kDownloadTimeLimit;
  std::chrono::milliseconds stall_timeout = kDownloadStallTimeout;
};

// The name of every download file in the temporary folder:
// "marrowby-shell-update-<pid>-<nanoseconds>.tar.gz".
inline constexpr std::string_view kDownloadFilePrefix = "marrowby-shell-update-";
inline constexpr std::string_view kDownloadFileSuffix = ".tar.gz";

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
// Answers the byte count. The download ends, failed, once it has run for
// `limits.time_limit`, once nothing arrived for `limits.stall_timeout`, and
// before the file would pass the answer's Content-Length or
// `limits.max_bytes` (an answer announcing more than that is refused before
// a byte is written). Errors, each "Failed to download the update: {}": the
// transfer's text (a time-out's included), "HTTP status {n}", "the archive
// is larger than {n} bytes", "the archive is longer than the {n} bytes its
// answer announced", "the archive ended after {n} of {m} bytes", "stopped",
// or the file's error. Whatever arrived stays in `target` for the caller to
// remove.
Result<std::uint64_t> download_archive(platform::Env& env, const std::string& url, const std::filesystem::path& target,
                                       const ProgressSink& sink, std::stop_token stop = {},
                                       const DownloadLimits& limits = {});

// Removes the download files that earlier updates left in the temporary
// folder when their process was killed: those whose process id no longer
// runs. Files of running processes, and anything not named like a download
// file, stay. Every failure is ignored.
void remove_stale_downloads(platform::Env& env);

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
// case, and those a killed update left behind are removed first
// (remove_stale_downloads). A signature that does not verify, or an archive that does not unpack
// cleanly, installs nothing and leaves `current` as it was. Errors: those of
// minisign.h, download_archive, extract_release_archive and install_version.
Result<platform::InstalledVersion> download_and_install(platform::Env& env, const Settings& settings,
                                                        const Release& release, const InstallPlace& place,
                                                        const ProgressSink& sink, std::stop_token stop = {},
                                                        const DownloadLimits& limits = {});

}  // namespace marrowby::shell_update
