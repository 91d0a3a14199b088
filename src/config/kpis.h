#pragma once
// Local usage metrics, kept in reelhall_home/kpi-stats.json: the record, its
// file form and its strict read rules.
//
// Reading and updating the file belongs to config::ConfigStore
// (config/config_store.h), which serialises every update under the metrics'
// locks.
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

// Whether the record differs from the default record.
bool kpis_recorded(const DesktopKpis& kpis);

// The record as a JSON value whose object keys are in ascending order, absent
// values null.
Result<Json> kpis_to_json_value(const DesktopKpis& kpis);

// The record as an object in declaration order (the file's form).
OrderedJson kpis_to_ordered_json(const DesktopKpis& kpis);

// Applies the strict read rules to a parsed value: an object with the eleven
// required keys (unknown keys skipped), or an array of exactly the 17 values
// in declaration order. Does not check the schema version.
Result<DesktopKpis> kpis_from_json(const Json& value);

// The record a stored text holds, or nothing when the text is not UTF-8, not
// one strict JSON value or not a record by the rules above. A key of the
// record repeated in the record's own object makes the text unreadable; a
// repeat anywhere else (an unknown key, or inside an unknown key's value) is
// skipped with the rest of that value. The schema version is not checked.
std::optional<DesktopKpis> parse_kpis(std::string_view text);

}  // namespace marrowby::config
