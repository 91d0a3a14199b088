#pragma once
// The diagnostics bundle: one zip file the user can hand to support, holding
// the snapshot as diagnostics.json and the tails of the five logs the shell
// and its services write.
//
// Each export writes into a folder of its own, made fresh in the temporary
// folder with a random name and mode 0700 ("marrowby-diagnostics-<pid>-" and
// six random characters), never an existing folder and never through a link,
// so exports running at the same time never share a file and no other user
// can read or plant anything there. The shell never removes a bundle.
//
// The archive: entries at its root, each Deflate (level 6), Unix mode 0644 on
// a regular file, the one UTC time of the export (read once when the archive
// starts) in the MS-DOS date and time fields (1980-01-01 00:00:00 when those
// cannot hold it), no Zip64, no comment, no encryption. Entries in order:
// diagnostics.json, then analysis-api.log, control-plane.log, web-ui.log,
// browser-console.log and native-audio.log, each only when that file exists
// in the logs folder. Logs are read without following a link: a log that is
// a symbolic link, and every log of a logs folder that is one, is left out.
//
// A log is never read whole: a file of more than 100,000 bytes (n) is read
// from n - 100,000 on, the tail moved forward to the next character boundary,
// and the entry is "... (truncated, n bytes total)", two line feeds, and that
// tail. Invalid UTF-8 is replaced by U+FFFD; a file that cannot be opened or
// read gives an empty entry.
//
// Everything goes through the door; any thread.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/snapshot.h"
#include "platform/env.h"
#include "support/result.h"

namespace marrowby::diagnostics {

inline constexpr std::string_view kBundleFileName = "marrowby-diagnostics.zip";
inline constexpr std::string_view kBundleFolderPrefix = "marrowby-diagnostics-";
inline constexpr std::string_view kBundleSnapshotEntry = "diagnostics.json";
inline constexpr std::array<std::string_view, 5> kBundleLogNames{"analysis-api.log", "control-plane.log", "web-ui.log",
                                                                 "browser-console.log", "native-audio.log"};
// The most bytes of a log the bundle keeps.
inline constexpr std::size_t kLogTailBytes = 100000;

// The entry content of the log `file`; nothing when its metadata cannot be
// read (it does not exist) or it is a symbolic link, so that no entry is
// written.
std::optional<std::string> bundle_log_entry(platform::Env& env, const std::filesystem::path& file);

// Writes a bundle of `diagnostics_json` (the entry's exact bytes) and the
// logs in `logs_dir`; answers the zip file's path. A temporary folder that
// does not exist is created first, with its missing parents. Failures: the
// system error text for the folder, the file or a write; the zip writer's
// own text otherwise ("i/o error: " and the system text for a write it could
// not make). A failed export leaves what it wrote.
Result<std::filesystem::path> write_bundle(platform::Env& env, std::string_view diagnostics_json,
                                           const std::filesystem::path& logs_dir);

// write_bundle with the snapshot in its pretty JSON form.
Result<std::filesystem::path> write_diagnostics_bundle(platform::Env& env, const DiagnosticsSnapshot& snapshot,
                                                       const std::filesystem::path& logs_dir);

}  // namespace marrowby::diagnostics
