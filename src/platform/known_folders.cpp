/*
 * Derives the user's XDG folders from the process environment. absolute_env accepts only non-empty
 * absolute values, and env_or_home falls back to a path under $HOME. downloads_dir also parses the
 * user-dirs file line by line, falling back to $HOME/Downloads. temp_dir always answers a path,
 * falling back to /tmp. Nothing is created or checked for existence.
 */
#include "platform/known_folders.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace marrowby::platform {
namespace {

namespace fs = std::filesystem;

// An environment variable that names an absolute path. The XDG conventions
// say relative values are invalid and must be ignored.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset.
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> env_or_home(const char* name, std::string_view home_relative) {
  if (auto p = absolute_env(name)) return p;
  // Without a usable HOME there is no fallback, so the answer is empty.
  if (auto home = user_profile_dir()) return *home / fs::path(home_relative);
  return std::nullopt;
}

// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs file: a double-quoted
// "$HOME/..." or absolute path, as xdg-user-dirs writes it.
std::optional<fs::path> user_dirs_download(const fs::path& file, const fs::path& home) {
  std::ifstream in(file);
  // A missing or unreadable file answers nothing, and downloads_dir then falls back to
  // $HOME/Downloads.
  if (!in) return std::nullopt;
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#') continue;
    std::string_view rest(line);
    rest.remove_prefix(i);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
    // A longer key such as XDG_DOWNLOAD_DIR_X passes this test but fails the '=' check below.
    if (!rest.starts_with(key)) continue;
    rest.remove_prefix(key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with('"')) continue;
    rest.remove_prefix(1);
    std::size_t close = rest.find('"');
    // The value runs to the next quote; a line without a closing quote is skipped.
    if (close == std::string_view::npos) continue;
    std::string_view value = rest.substr(0, close);
    // With home /home/u, "$HOME/dl" gives /home/u/dl, while "$HOME" or "$HOME/" gives /home/u.
    // "$HOMEX" is skipped, and a relative value such as "dl" matches neither branch, so it is
    // ignored.
    if (value.starts_with("$HOME")) {
      std::string_view tail = value.substr(5);
      if (!tail.empty() && tail.front() != '/') continue;
      while (tail.starts_with('/')) tail.remove_prefix(1);
      found = tail.empty() ? home : home / fs::path(tail);
    } else if (value.starts_with('/')) {
      found = fs::path(value);
    }
    // A later assignment overrides an earlier one, as when the file is sourced.
  }
  return found;
}

}  // namespace

std::optional<fs::path> user_profile_dir() { return absolute_env("HOME"); }

std::optional<fs::path> roaming_app_data_dir() { return env_or_home("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> local_app_data_dir() { return env_or_home("XDG_CACHE_HOME", ".cache"); }

std::optional<fs::path> downloads_dir() {
  auto home = user_profile_dir();
  // The file is read only when HOME is known, even when XDG_CONFIG_HOME is set, since "$HOME"
  // values need it.
  if (auto config = env_or_home("XDG_CONFIG_HOME", ".config"); config && home) {
    if (auto dir = user_dirs_download(*config / "user-dirs.dirs", *home)) return dir;
  }
  if (home) return *home / "Downloads";
  return std::nullopt;
}

std::optional<fs::path> temp_dir() {
  if (auto p = absolute_env("TMPDIR")) return p;
  // /tmp is answered without checking that it exists.
  return fs::path("/tmp");
}

}  // namespace marrowby::platform
