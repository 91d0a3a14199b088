#pragma once
// The self-update plugin: the page's `updater` in the global script interface.
//
//   "updater:check" {timeout?: milliseconds}
//       -> null, or {rid, version, currentVersion, date, notes} for a release
//          newer than the running shell (shell_update/updater.h); the
//          release is kept under `rid` for the download.
//   "updater:download_and_install" {rid, channel}
//       -> null once the release was downloaded, verified and installed as
//          the version `current` names (platform/version_install.h). Progress
//          goes to the page as events on `channel`, which must begin with
//          kUpdaterProgressPrefix:
//            {"event": "Started", "data": {"contentLength": n | null}}
//            {"event": "Progress", "data": {"chunkLength": n}}   one per piece
//            {"event": "Finished"}                               downloaded
//
// The settings are the context's "updater" object and version. A shell that
// does not run from a per-user installation refuses the download with
// "Failed to install the update: {where it runs from}"; one install runs at a
// time ("Failed to install the update: another update is being installed").
// The operations run on the runtime's workers; a download waits on the task's
// stop token.
#include <string_view>

#include "framework/builder.h"

namespace marrowby::framework {

inline constexpr std::string_view kUpdaterProgressPrefix = "framework://updater-progress/";

Plugin updater_plugin();

}  // namespace marrowby::framework
