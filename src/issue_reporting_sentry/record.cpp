#include "issue_reporting_sentry/record.h"

#include <cstdio>
#include <mutex>

#include "issue_reporting/recent_events.h"
#include "issue_reporting_sentry/envelope.h"
#include "issue_reporting_sentry/sentry_config.h"

namespace marrowby::issue_reporting_sentry {

void record_issue_event(platform::Env& env, const config::AppConfig& config, std::string_view source,
                        issue_reporting::IssueEvent event) {
  {
    // The log's order and the identifiers' numbering must agree, so that the
    // identifier read back from the log is the one the tracker received.
    static std::mutex order;
    std::lock_guard lock(order);
    issue_reporting::append_recent_event(env, config, event);
    (void)issue_event_id(event);
  }
  IssueReportingStatus status = issue_reporting_status(env, config.issue_reporting_opt_in);
  if (status.reporter_active) {
    make_issue_reporter(env)->capture(std::move(event));
    return;
  }
  std::string line = "[issue-reporting:" + std::string(source) + "] dropped " +
                     std::string(issue_reporting::issue_event_kind_name(event.kind)) + " because " + status.message +
                     "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace marrowby::issue_reporting_sentry
