#pragma once
// Local usage metrics, kept in reelhall_home/kpi-stats.json.
//
// The record changes only through the record_* updaters below. Each is one
// load-change-save, serialised across threads by a process-wide lock and
// across the processes that share the data root by the lock file
// kpi-stats.json.lock, so that concurrent updates never lose each other's
// change. Every save replaces the file whole through a unique temporary file
// and a rename, so readers need no lock. An updater never fails its caller:
// every read or write failure is swallowed. A missing or damaged file reads as
// the default record; one that does not parse is kept beside as
// kpi-stats.json.corrupt-<time> before an updater replaces it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "support/json.h"
#include "support/result.h"

namespace marrowby::config {

inline constexpr std::string_view kKpisFileName = "kpi-stats.json";
inline constexpr std::string_view kKpisLockFileName = "kpi-stats.json.lock";
inline constexpr std::uint32_t kKpisSchemaVersion = 1;

// Fields in declaration order, which is also the key order of the file.
struct DesktopKpis {
  std::uint32_t schema_version = kKpisSchemaVersion;
  std::uint64_t last_updated_unix_seconds = 0;
  std::uint64_t startup_attempts = 0;
  std::uint64_t startup_failures = 0;
  std::uint64_t service_restarts = 0;
  std::optional<std::uint64_t> last_startup_total_ms;
  std::optional<std::string> last_startup_failed_stage;  // "prepare_runtime" or "start_all"
  std::uint64_t health_wait_runs = 0;
  std::uint64_t health_wait_successes = 0;
  std::uint64_t health_wait_timeouts = 0;
  std::optional<std::uint64_t> last_health_wait_ms;
  std::optional<std::uint64_t> last_health_wait_success_ms;
  std::optional<std::uint64_t> last_health_wait_timeout_ms;
  std::uint64_t runtime_update_checks = 0;
  std::uint64_t runtime_update_errors = 0;
  std::optional<std::uint64_t> last_runtime_update_check_ms;
  std::uint64_t diagnostics_exports = 0;

  bool operator==(const DesktopKpis&) const = default;
};

// reelhall_home/kpi-stats.json.
std::filesystem::path kpis_path(const AppConfig& config);

// The stored record, or the default record when the file is missing,
// unreadable, not UTF-8, unparsable or of another schema version. Never
// writes, never fails.
DesktopKpis load_kpis(const AppConfig& config);

// Writes the record as pretty JSON through a unique temporary file and a
// rename, creating the folder; takes no lock. A failure is
// "Failed to save usage metrics: {error}".
Status save_kpis(const AppConfig& config, const DesktopKpis& kpis);

// Whether the record differs from the default record.
bool kpis_recorded(const DesktopKpis& kpis);

// load_kpis(config) when it differs from the default record, else nothing.
std::optional<DesktopKpis> kpis_if_recorded(const AppConfig& config);

// The record as a JSON value whose object keys are in ascending order, absent
// values null.
Result<Json> kpis_to_json_value(const DesktopKpis& kpis);

// The record as an object in declaration order (the file's form).
OrderedJson kpis_to_ordered_json(const DesktopKpis& kpis);

// Applies the strict read rules to a parsed value: an object with the eleven
// required keys (unknown keys skipped), or an array of exactly the 17 values
// in declaration order. Does not check the schema version.
Result<DesktopKpis> kpis_from_json(const Json& value);

// The updaters. Each loads the record, applies its change (counters saturate
// at 2^64 - 1), sets schema_version 1 and the current time, and saves;
// failures are dropped.
void record_startup_attempt(const AppConfig& config);
void record_runtime_prepare_failure(const AppConfig& config);
void record_start_all_failure(const AppConfig& config);
void record_startup_total(const AppConfig& config, std::chrono::steady_clock::time_point start);
void record_service_restart(const AppConfig& config);
void record_health_wait_success(const AppConfig& config, std::uint64_t elapsed_ms);
void record_health_wait_timeout(const AppConfig& config, std::uint64_t elapsed_ms);
void record_runtime_update_check(const AppConfig& config);
// `check_failed`: the check answered an error text instead of an update state.
void record_runtime_update_result(const AppConfig& config, std::chrono::steady_clock::time_point start,
                                  bool check_failed);
void record_diagnostics_export(const AppConfig& config);

}  // namespace marrowby::config
