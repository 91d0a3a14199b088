#pragma once
// The single entry point through which the shell records an issue event.
#include <string_view>

#include "config/app_config.h"
#include "issue_reporting/issue_event.h"
#include "platform/env.h"

namespace marrowby::issue_reporting_sentry {

// Appends the event to the recent-events log through `env`, then:
// - when remote reporting is active (the configuration's consent and a valid
//   address among `env`'s variables), captures it through a SentryReporter,
//   which posts the envelope from a delivery thread and returns at once;
// - otherwise writes "[issue-reporting:{source}] dropped {kind name} because
//   {status message}" to the standard error stream and drops it.
// Never fails and never blocks on the network. `source` names the recorder
// ("startup", "crash-monitor"). Any thread.
void record_issue_event(platform::Env& env, const config::AppConfig& config, std::string_view source,
                        issue_reporting::IssueEvent event);

}  // namespace marrowby::issue_reporting_sentry
