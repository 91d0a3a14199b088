#pragma once
// The stored desktop configuration, desktop-config.json, as a record: its
// fields, defaults, JSON form and strict read rules, and the small rules its
// users share (version markers, the at-most test, loopback hosts).
//
// Reading and writing the file belongs to config::ConfigStore
// (config/config_store.h), which owns the file and its lock.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/build_version.h"
#include "support/json.h"
#include "support/result.h"

namespace marrowby::config {

// The running shell's version (the build setting MARROWBY_VERSION).
inline constexpr const std::string_view& kShellVersion = kBuildVersion;

inline constexpr std::string_view kAppConfigFileName = "desktop-config.json";
inline constexpr std::string_view kAppConfigLockFileName = "desktop-config.json.lock";
inline constexpr std::string_view kDataRootName = "marrowby-desktop";
inline constexpr std::string_view kFallbackDataRoot = ".marrowby-desktop";

inline constexpr std::uint16_t kDefaultAnalysisPort = 8781;
inline constexpr std::uint16_t kDefaultControlPlanePort = 8782;
inline constexpr std::uint16_t kDefaultWebPort = 3001;
inline constexpr std::string_view kDefaultHost = "127.0.0.1";

// Shell-update and payload markers used by the start-up flow.
struct StartupRecoveryState {
  std::optional<std::string> pending_shell_update_version;
  std::optional<std::string> last_auto_attempted_shell_update_version;
  std::optional<std::string> last_auto_attempted_payload_version;

  bool operator==(const StartupRecoveryState&) const = default;
};

// The stored configuration; fields in the file's key order.
struct AppConfig {
  std::filesystem::path reelhall_home;
  std::uint16_t analysis_port = kDefaultAnalysisPort;
  std::uint16_t control_plane_port = kDefaultControlPlanePort;
  std::uint16_t web_port = kDefaultWebPort;
  std::string analysis_host{kDefaultHost};
  std::string control_plane_host{kDefaultHost};
  std::string web_host{kDefaultHost};
  bool first_run_complete = false;
  bool issue_reporting_opt_in = false;
  bool issue_reporting_prompt_shown = false;
  std::optional<std::uint64_t> first_run_unix_seconds;
  StartupRecoveryState startup_recovery;

  bool operator==(const AppConfig&) const = default;
};

// Whole seconds since 1970 at `t`; 0 before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

// The defaults of a configuration kept in `data_root`, first run at
// `first_run_unix_seconds`: ports 8781/8782/3001, hosts "127.0.0.1", flags
// false, no markers.
AppConfig default_app_config(std::filesystem::path data_root, std::uint64_t first_run_unix_seconds);

// desktop-config.json inside `data_root`.
std::filesystem::path app_config_path(const std::filesystem::path& data_root);

// An independent copy, field by field.
AppConfig clone_app_config(const AppConfig& config);

// Stores the trimmed `version` in `marker` unless it is blank or already
// there; answers whether the marker changed.
bool set_version_marker(std::optional<std::string>& marker, std::string_view version);

// Whether `version` orders at or before `limit` as semantic versions. When
// `limit` is not a version, whether the canonical text of `version` equals
// it; when `version` is not a version, whether the two texts are equal.
bool version_at_most(std::string_view version, std::string_view limit);

// The record as a JSON object in the file's key order (absent values null).
// Fails only for a reelhall_home that is not valid UTF-8.
Result<OrderedJson> app_config_to_json(const AppConfig& config);
OrderedJson startup_recovery_state_to_json(const StartupRecoveryState& state);

// Whether `host` names the loopback interface: "localhost", "::1", or a
// dotted-quad literal in 127.0.0.0/8 written in plain decimal.
bool is_loopback_host(std::string_view host);

// Applies the strict read rules to the text of a stored file; nothing when the
// text breaks any of them. reelhall_home is the stored value and an absent
// first-run time stays absent. A host that is not a loopback host reads as
// kDefaultHost.
std::optional<AppConfig> parse_app_config(std::string_view text);

}  // namespace marrowby::config
