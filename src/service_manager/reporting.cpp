/*
 * Turns local-service failures into issue events. A watched service's exit becomes a
 * service_failure event, and a failed start becomes a startup_failure event naming its stage and
 * failure class. Every event carries runtime metadata gathered through the store's door. It also
 * carries the store's metrics, but only once they have been recorded. record_issue hands a built
 * event on to the issue-reporting recorder.
 */
#include "service_manager/reporting.h"

#include <optional>
#include <string>

#include "config/kpis.h"
#include "issue_reporting/builders.h"
#include "issue_reporting_sentry/record.h"

namespace marrowby::service_manager {

namespace {

// The metrics are loaded on every call. Unless kpis_recorded accepts them, the event carries none.
std::optional<config::DesktopKpis> recorded_kpis(const config::ConfigStore& store) {
  config::DesktopKpis kpis = store.load_kpis();
  if (!config::kpis_recorded(kpis)) return std::nullopt;
  return kpis;
}

}  // namespace

std::string_view start_stage_name(StartStage stage) {
  // Any stage other than prepare_runtime is named as start_all.
  return stage == StartStage::prepare_runtime ? issue_reporting::kStagePrepareRuntime : issue_reporting::kStageStartAll;
}

issue_reporting::IssueEvent build_service_failure_event(std::uint64_t t_unix_seconds,
                                                        const shell_events::ServiceExitedPayload& exited,
                                                        const config::AppConfig& config,
                                                        const config::ConfigStore& store) {
  issue_reporting::RuntimeMetadata runtime = issue_reporting::collect_runtime_metadata(store.env(), config);
  issue_reporting::TextMap tags;
  tags["service"] = exited.service;
  // With no known exit code, both the tag and the code in the message are left out.
  if (exited.exit_code) tags["exit_code"] = std::to_string(*exited.exit_code);
  tags["was_busy"] = exited.was_busy ? "true" : "false";
  // For example, service "web" with code 1 and not busy gives tags service=web, exit_code=1 and
  // was_busy=false, and the message "Service 'web' exited unexpectedly (code=1)."
  std::string message = exited.exit_code ? "Service '" + exited.service +
                                               "' exited unexpectedly (code=" + std::to_string(*exited.exit_code) + ")."
                                         : "Service '" + exited.service + "' exited unexpectedly.";
  issue_reporting::ServiceFailure kind{exited.service, exited.exit_code, exited.was_busy};
  // There is no detail text and no breadcrumbs. The exit's fields go in both as the event's kind
  // and as tags.
  return issue_reporting::build_issue_event(t_unix_seconds, issue_reporting::IssueSeverity::error, std::move(kind),
                                            message, std::nullopt, tags, std::move(runtime), {}, recorded_kpis(store));
}

issue_reporting::IssueEvent build_startup_failure_event(std::uint64_t t_unix_seconds, StartStage stage,
                                                        shell_events::StartFailureKind kind, std::string_view error,
                                                        const config::AppConfig& config,
                                                        const config::ConfigStore& store) {
  // The failure holds the stage's name and the code of the class that start_failure_class gives
  // for `kind`.
  issue_reporting::StartupFailure failure{std::string(start_stage_name(stage)),
                                          std::string(shell_events::start_failure_class(kind).code)};
  // The message is fixed, the error text goes in as the detail, and the tags and breadcrumbs are
  // empty.
  return issue_reporting::build_issue_event(t_unix_seconds, issue_reporting::IssueSeverity::error, std::move(failure),
                                            std::string(issue_reporting::kStartupFailureMessage), std::string(error),
                                            {}, issue_reporting::collect_runtime_metadata(store.env(), config), {},
                                            recorded_kpis(store));
}

issue_reporting::IssueEvent build_runtime_prepare_failure_event(std::uint64_t t_unix_seconds,
                                                                shell_events::StartFailureKind kind,
                                                                std::string_view error, const config::AppConfig& config,
                                                                const config::ConfigStore& store) {
  return build_startup_failure_event(t_unix_seconds, StartStage::prepare_runtime, kind, error, config, store);
}

issue_reporting::IssueEvent build_start_all_failure_event(std::uint64_t t_unix_seconds, std::string_view error,
                                                          const config::AppConfig& config,
                                                          const config::ConfigStore& store) {
  // A start_all failure is always classed as a service start, whatever the error text says.
  return build_startup_failure_event(t_unix_seconds, StartStage::start_all,
                                     shell_events::StartFailureKind::kServiceStart, error, config, store);
}

void record_issue(platform::Env& env, const config::AppConfig& config, std::string_view source,
                  const issue_reporting::IssueEvent& event) {
  // Forwarded unchanged, with the caller's source label.
  issue_reporting_sentry::record_issue_event(env, config, source, event);
}

}  // namespace marrowby::service_manager
