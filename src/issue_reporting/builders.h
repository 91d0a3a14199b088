#pragma once
// The one maker of issue events, build_issue_event: it applies every
// redaction limit and the breadcrumb cap, so no event, wherever it is stored
// or sent later, holds a free text that has not passed redact_issue_text. The
// builders of particular events (those of the local services live in
// service_manager/reporting.h) go through it. None of these functions fails;
// producers read the clock themselves and pass the time in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "config/kpis.h"
#include "issue_reporting/issue_event.h"
#include "platform/env.h"

namespace marrowby::issue_reporting {

inline constexpr std::size_t kMaxBreadcrumbs = 24;

// The start-up failure stages (IssueEventKind StartupFailure::stage).
inline constexpr std::string_view kStagePrepareRuntime = "prepare_runtime";
inline constexpr std::string_view kStageStartAll = "start_all";
inline constexpr std::string_view kStartupFailureMessage = "Desktop services failed to start";

// The running shell's version, the active payload version of the data root
// (absent when none), this platform and architecture, and the constant
// backend_available map {beat_this: false}. Reads only the active payload
// pointer, through `env`.
RuntimeMetadata collect_runtime_metadata(platform::Env& env, const config::AppConfig& config);
// The event with message redacted to 2000 characters, detail to 8000, tag
// values and the kind's texts to 120, and only the last 24 breadcrumbs kept,
// each redacted to 240. Tag keys, the runtime metadata and the metrics are kept
// as passed (tag keys are made valid UTF-8, nothing more). No I/O, no clock.
IssueEvent build_issue_event(std::uint64_t t_unix_seconds, IssueSeverity severity, IssueEventKind kind,
                             const std::string& message, const std::optional<std::string>& detail, const TextMap& tags,
                             RuntimeMetadata runtime, std::vector<IssueBreadcrumb> breadcrumbs,
                             std::optional<config::DesktopKpis> kpis);

}  // namespace marrowby::issue_reporting
