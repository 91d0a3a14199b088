#pragma once
// The only makers of issue events. build_issue_event applies every redaction
// limit and the breadcrumb cap, so no event, wherever it is stored or sent
// later, holds a free text that has not passed redact_issue_text. None of these
// functions fails; producers read the clock themselves and pass the time in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "config/kpis.h"
#include "issue_reporting/issue_event.h"
#include "service_manager/records.h"

namespace marrowby::issue_reporting {

inline constexpr std::size_t kMaxBreadcrumbs = 24;

// The start-up failure stages (IssueEventKind StartupFailure::stage).
inline constexpr std::string_view kStagePrepareRuntime = "prepare_runtime";
inline constexpr std::string_view kStageStartAll = "start_all";
inline constexpr std::string_view kStartupFailureMessage = "Desktop services failed to start";

// The running shell's version, the active payload version of the data root
// (absent when none), this platform and architecture, and the constant
// backend_available map {beat_this: false}. Reads only the active payload
// pointer.
RuntimeMetadata collect_runtime_metadata(const config::AppConfig& config);

// The event with message redacted to 2000 characters, detail to 8000, tag
// values and the kind's texts to 120, and only the last 24 breadcrumbs kept,
// each redacted to 240. Tag keys, the runtime metadata and the metrics are kept
// as passed (tag keys are made valid UTF-8, nothing more). No I/O, no clock.
IssueEvent build_issue_event(std::uint64_t t_unix_seconds, IssueSeverity severity, IssueEventKind kind,
                             std::string message, std::optional<std::string> detail, TextMap tags,
                             RuntimeMetadata runtime, std::vector<IssueBreadcrumb> breadcrumbs,
                             std::optional<config::DesktopKpis> kpis);

// The error event for a service that exited while it was watched: tags
// service, exit_code (when known) and was_busy; message "Service '{}' exited
// unexpectedly (code={})." or "Service '{}' exited unexpectedly."; the
// metrics of the data root when any were recorded. Reads the active payload
// pointer and the metrics file.
IssueEvent build_service_failure_event(std::uint64_t t_unix_seconds,
                                       const service_manager::ServiceExitedPayload& exited,
                                       const config::AppConfig& config);

// The error event for a failed service start: kind startup_failure with
// `stage` ("prepare_runtime" or "start_all") and the start-failure class code
// of `error` ("runtime_prepare_failed" or "service_start_failed"); message
// "Desktop services failed to start"; detail the error text; no tags or
// breadcrumbs; the metrics of the data root when any were recorded.
IssueEvent build_startup_failure_event(std::uint64_t t_unix_seconds, std::string_view stage,
                                       std::string_view error, const config::AppConfig& config);
// The two stages of start_services.
IssueEvent build_runtime_prepare_failure_event(std::uint64_t t_unix_seconds, std::string_view error,
                                               const config::AppConfig& config);
IssueEvent build_start_all_failure_event(std::uint64_t t_unix_seconds, std::string_view error,
                                         const config::AppConfig& config);

}  // namespace marrowby::issue_reporting
