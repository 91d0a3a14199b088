#pragma once
// The user's own folders that the framed web UI works with: the downloads
// folder (XDG_DOWNLOAD_DIR of user-dirs.dirs, else ~/Downloads; see
// platform::Env::downloads_dir) and the default export folder
// ~/Tallowmere/exports. Each is created, with its missing parents, before it
// is answered or opened; nothing is cached.
#include <filesystem>
#include <string>

#include "framework/app.h"
#include "platform/env.h"
#include "support/result.h"

namespace marrowby::maintenance {

// The downloads folder, created. Errors: "Failed to resolve downloads
// directory: unknown path" without a home folder; "Failed to create downloads
// directory: <system text>".
Result<std::filesystem::path> ensure_downloads_folder(platform::Env& env);

// The downloads folder's path as text (invalid UTF-8 as U+FFFD).
Result<std::string> get_downloads_folder_path(platform::Env& env);

// Creates the downloads folder and hands it to the application's opener;
// the opener's error text is answered unchanged.
Status open_downloads_folder(const framework::AppHandle& app);

// ~/Tallowmere/exports as text, created. Errors: "Failed to resolve home
// directory: unknown path"; "Failed to create exports directory: <system
// text>".
Result<std::string> get_default_export_path(platform::Env& env);

}  // namespace marrowby::maintenance
