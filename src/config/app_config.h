#pragma once
// The data root and the stored desktop configuration, desktop-config.json.
//
// The file is the only copy of the configuration: every operation re-reads it.
// Writers go through modify_app_config, which serialises load-change-save
// across threads and across the processes that share the data root (a second
// shell, marrowby-ctl) through the lock file desktop-config.json.lock, so that
// no one loses another's change. Every save replaces the file whole through a
// uniquely named temporary file and a rename, so a reader never sees half a
// file and needs no lock. A file that does not parse is kept beside as
// desktop-config.json.corrupt-<time> before the first save replaces it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace marrowby::config {

// The running shell's version.
inline constexpr std::string_view kShellVersion = "0.2.9";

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

// The data root: the per-user application-data folder joined with
// "marrowby-desktop", else the home folder joined with it, else the relative
// ".marrowby-desktop". Recomputed at every call; creates nothing.
std::filesystem::path resolve_data_root();

// Whole seconds since 1970 by the system clock; 0 before 1970.
std::uint64_t unix_now_seconds();

// Defaults: reelhall_home = resolve_data_root(), ports 8781/8782/3001, hosts
// "127.0.0.1", flags false, first-run time now, no markers.
AppConfig default_app_config();

// desktop-config.json inside `data_root`.
std::filesystem::path app_config_path(const std::filesystem::path& data_root);

// Loads the configuration stored in `data_root`.
//  - No file (its metadata cannot be read): the defaults with reelhall_home =
//    data_root are written (creating the folder) and answered; a failure to
//    create or write is the save's error (below).
//  - A file that cannot be read, or is not UTF-8, is the error ("stream did
//    not contain valid UTF-8"); nothing is written.
//  - A file that breaks the strict read rules reads as the defaults, for this
//    use only; nothing is written.
// reelhall_home is always data_root; an absent first-run time is filled with
// the current time (not saved).
Result<AppConfig> load_app_config(std::filesystem::path data_root);

// Writes the whole record as pretty JSON to reelhall_home/desktop-config.json
// (creating the folder) through a unique temporary file and a rename, under
// the lock file. Every failure, the lock file's included, is
// "Failed to save desktop configuration: {error}"; a reelhall_home that is
// not valid UTF-8 fails as invalid data. The file is unchanged on failure.
Status save_app_config(const AppConfig& config);

// Loads the configuration, lets `change` edit it and saves it when `change`
// answers true, all under the process-wide lock and the lock file of
// `data_root`. `change` may itself load or save (the locks are taken once per
// thread). When the lock file cannot be taken the load still answers, and
// only a save is refused. Answers the record as it stands afterwards (saved or
// not), or the load or save error (on a save error the file is unchanged).
Result<AppConfig> modify_app_config(const std::filesystem::path& data_root,
                                    const std::function<bool(AppConfig&)>& change);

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
