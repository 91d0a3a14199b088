/*
 * Builds the runtime folder's paths from the configured home and probes them through the given
 * Env. The pointer file's text must be valid UTF-8, and is then trimmed and checked before it is
 * used as a payload version. active_payload_dir joins that version under the payloads folder and
 * falls back to the runtime folder. The ready marker and the bundled archive are plain existence
 * checks.
 */
#include "runtime_layout/runtime_locations.h"

#include "support/text.h"

namespace marrowby::runtime_layout {
namespace {

namespace fs = std::filesystem;

// Uses file_info rather than target_info, so the entry itself is examined and a link is seen as a
// link instead of as its target; a failed lookup reads as not a link.
bool is_link(platform::Env& env, const fs::path& path) {
  auto info = env.file_info(path);
  return info && info->type == platform::FileType::kLink;
}

}  // namespace

bool is_plain_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // stop at the NUL.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

fs::path runtime_dir(const config::AppConfig& config) { return config.reelhall_home / kRuntimeDirName; }

fs::path payloads_dir(const config::AppConfig& config) { return runtime_dir(config) / kPayloadsDirName; }

fs::path active_payload_version_path(const config::AppConfig& config) {
  return runtime_dir(config) / kActivePayloadVersionFileName;
}

fs::path ready_marker_path(const config::AppConfig& config) { return runtime_dir(config) / kReadyMarkerFileName; }

bool exists(platform::Env& env, const fs::path& path) {
  auto info = env.target_info(path);
  return info && info->type != platform::FileType::kNone;
}

std::optional<std::string> read_active_payload_version(platform::Env& env, const config::AppConfig& config) {
  auto text = env.read_file(active_payload_version_path(config));
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  // Trimming comes after the UTF-8 check, so a pointer holding "v2\n" answers "v2".
  std::string version = trim_unicode(*text);
  if (version.empty() || !is_plain_folder_name(version)) return std::nullopt;
  // The link check runs only on a name already known to be a single plain folder name, so the
  // joined path cannot leave the payloads folder.
  if (is_link(env, payloads_dir(config) / version)) return std::nullopt;
  return version;
}

fs::path active_payload_dir(platform::Env& env, const config::AppConfig& config) {
  if (auto version = read_active_payload_version(env, config)) {
    fs::path dir = payloads_dir(config) / *version;
    if (exists(env, dir)) return dir;
  }
  // Reached both when no valid version is recorded and when the recorded payload folder is
  // missing.
  return runtime_dir(config);
}

bool check_needs_first_run(platform::Env& env, const config::AppConfig& config) {
  return !exists(env, ready_marker_path(config));
}

bool bundled_payload_available(platform::Env& env) {
  auto dir = env.resource_dir();
  if (!dir) return false;
  return exists(env, *dir / kBundledPayloadArchiveName);
}

}  // namespace marrowby::runtime_layout
