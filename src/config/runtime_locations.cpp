/*
 * Works out the runtime folder, the payloads folder and the marker files under reelhall_home, and
 * reads which payload is active. The active version is accepted only when it is a single folder
 * name that is not a link, and the runtime folder stands in when there is none.
 */
#include "config/runtime_locations.h"

#include <system_error>

#include "platform/resources.h"
#include "support/io.h"
#include "support/text.h"

namespace marrowby::config {
namespace {

namespace fs = std::filesystem;

// Follows links, so a dangling link reads as absent, and any error reading the status also reads
// as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  auto status = fs::status(p, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// A single folder name: joining it to the payloads folder cannot leave it.
bool is_plain_folder_name(std::string_view name) {
  // "1.4.2" passes, while ".", "..", and any name holding a slash, a backslash or a NUL fail.
  if (name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

fs::path runtime_dir(const AppConfig& config) { return config.reelhall_home / kRuntimeDirName; }

fs::path payloads_dir(const AppConfig& config) { return runtime_dir(config) / kPayloadsDirName; }

fs::path active_payload_version_path(const AppConfig& config) {
  return runtime_dir(config) / kActivePayloadVersionFileName;
}

fs::path ready_marker_path(const AppConfig& config) { return runtime_dir(config) / kReadyMarkerFileName; }

std::optional<std::string> read_active_payload_version(const AppConfig& config) {
  auto text = read_utf8_file(active_payload_version_path(config));
  if (!text) return std::nullopt;
  // An empty or whitespace-only file gives no version.
  std::string version = trim_unicode(*text);
  if (version.empty() || !is_plain_folder_name(version)) return std::nullopt;
  // A payload folder replaced by a link would run, and keep, whatever the
  // link leads to.
  std::error_code ec;
  if (fs::symlink_status(payloads_dir(config) / version, ec).type() == fs::file_type::symlink) return std::nullopt;
  return version;
}

// The runtime folder is the answer when there is no usable version or when its folder is not
// there.
fs::path active_payload_dir(const AppConfig& config) {
  if (auto version = read_active_payload_version(config)) {
    fs::path dir = payloads_dir(config) / *version;
    if (path_exists(dir)) return dir;
  }
  return runtime_dir(config);
}

// First run means the ready marker is absent, or its status cannot be read.
bool check_needs_first_run(const AppConfig& config) { return !path_exists(ready_marker_path(config)); }

bool bundled_payload_available() {
  auto dir = platform::resource_dir();
  // No resource folder means no bundled payload.
  if (!dir) return false;
  return path_exists(*dir / kBundledPayloadArchiveName);
}

}  // namespace marrowby::config
