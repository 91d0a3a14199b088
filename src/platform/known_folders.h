#pragma once
// The user's well-known folders, from the XDG base-directory and user-dirs
// conventions. Each answers nothing when the folder cannot be determined; none
// of them touches the disk except to read the user-dirs file, and none creates
// anything. Safe to call from any thread (they only read the environment).
#include <filesystem>
#include <optional>
#include <string_view>

namespace marrowby::platform {

// The interpreter inside a Python virtual environment, relative to the
// environment's folder.
inline constexpr std::string_view kVenvPythonRelative = "bin/python";

// Per-user application data: $XDG_DATA_HOME when set to an absolute path,
// else $HOME/.local/share.
std::optional<std::filesystem::path> roaming_app_data_dir();

// The user's home folder: $HOME when set to an absolute path.
std::optional<std::filesystem::path> user_profile_dir();

// Per-user cache data that may be thrown away: $XDG_CACHE_HOME when set to an
// absolute path, else $HOME/.cache.
std::optional<std::filesystem::path> local_app_data_dir();

// The download folder: XDG_DOWNLOAD_DIR from user-dirs.dirs in
// $XDG_CONFIG_HOME (else $HOME/.config) when it names one, else $HOME/Downloads.
std::optional<std::filesystem::path> downloads_dir();

// The folder for temporary files: $TMPDIR when set to an absolute path, else /tmp.
std::optional<std::filesystem::path> temp_dir();

}  // namespace marrowby::platform
