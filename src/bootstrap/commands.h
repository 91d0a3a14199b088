#pragma once
// The page commands of the runtime payload's start-up share: the shell-update
// bookkeeping markers and the download page.
//
//  mark_pending_shell_update {version: text | null | absent}
//      Stores `version` exactly as given (an empty text stays empty; null or
//      absent clears the marker) when it differs from the stored one; answers
//      the StartupRecoveryInfo as it then stands. A text that is not blank
//      or a semantic version once trimmed, or is longer than 64 characters
//      as given, is refused, nothing read or written: "Failed to record the
//      pending shell update: the version must be a semantic version of at
//      most 64 characters".
//  mark_auto_attempted_shell_update {version: text}
//      Stores the trimmed `version` unless it is blank or already stored;
//      answers the StartupRecoveryInfo as it then stands. A text that is not
//      a semantic version of at most 64 characters is refused, nothing read
//      or written: "Failed to record the auto-attempted shell update: the
//      version must be a semantic version of at most 64 characters".
//  open_download_page {}
//      Opens kDownloadPageUrl with the desktop's default handler; answers null
//      or the opener's error text.
// desktop-config.json is written only when a marker changed; a load or save
// failure is answered as its text, an argument of the wrong type as the
// framework's argument error (nothing is read or written then).
#include <string_view>

#include "framework/command.h"

namespace marrowby::bootstrap {

// The build setting MARROWBY_DOWNLOAD_PAGE_URL (src/bootstrap/CMakeLists.txt).
inline constexpr std::string_view kDownloadPageUrl = MARROWBY_DOWNLOAD_PAGE_URL;

void register_bootstrap_commands(framework::CommandTable& table);

}  // namespace marrowby::bootstrap
