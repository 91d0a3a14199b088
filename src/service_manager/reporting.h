#pragma once
// The issue events of the local services' failures: a watched service that
// exited, and a start that failed. Built here, where the failures are
// understood; made by issue_reporting's build_issue_event, so every redaction
// limit applies. None of these functions fails; callers read the clock
// themselves and pass the time in.
#include <cstdint>
#include <string_view>

#include "config/app_config.h"
#include "config/config_store.h"
#include "issue_reporting/issue_event.h"
#include "platform/env.h"
#include "shell_events/shell_events.h"
#include "shell_events/startup_steps.h"

namespace marrowby::service_manager {

// The step of start_services that a failed start ended in.
enum class StartStage { prepare_runtime, start_all };

// "prepare_runtime" or "start_all", as the metrics and issue events name the
// stage.
std::string_view start_stage_name(StartStage stage);

// The error event for a service that exited while it was watched: tags
// service, exit_code (when known) and was_busy; message "Service '{}' exited
// unexpectedly (code={})." or "Service '{}' exited unexpectedly."; the
// metrics of the store when any were recorded. Reads the active payload
// pointer and the metrics file through the store's door.
issue_reporting::IssueEvent build_service_failure_event(std::uint64_t t_unix_seconds,
                                                        const shell_events::ServiceExitedPayload& exited,
                                                        const config::AppConfig& config,
                                                        const config::ConfigStore& store);

// The error event for a failed service start: kind startup_failure with the
// stage's name and the code of the failure's class (`kind`); message
// "Desktop services failed to start"; detail the error text; no tags or
// breadcrumbs; the metrics of the store when any were recorded.
issue_reporting::IssueEvent build_startup_failure_event(std::uint64_t t_unix_seconds, StartStage stage,
                                                        shell_events::StartFailureKind kind, std::string_view error,
                                                        const config::AppConfig& config,
                                                        const config::ConfigStore& store);
// The two stages of start_services. A launch failure is always of the
// service-start class.
issue_reporting::IssueEvent build_runtime_prepare_failure_event(std::uint64_t t_unix_seconds,
                                                                shell_events::StartFailureKind kind,
                                                                std::string_view error, const config::AppConfig& config,
                                                                const config::ConfigStore& store);
issue_reporting::IssueEvent build_start_all_failure_event(std::uint64_t t_unix_seconds, std::string_view error,
                                                          const config::AppConfig& config,
                                                          const config::ConfigStore& store);

// Appends the event to the recent-events log and, with consent and a
// configured endpoint among the door's variables, delivers it; never fails.
void record_issue(platform::Env& env, const config::AppConfig& config, std::string_view source,
                  const issue_reporting::IssueEvent& event);

}  // namespace marrowby::service_manager
