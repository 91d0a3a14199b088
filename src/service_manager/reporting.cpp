#include "issue_reporting_sentry/record.h"
#include "service_manager/detail.h"

namespace marrowby::service_manager::detail {

void record_issue(const config::AppConfig& config, std::string_view source, const issue_reporting::IssueEvent& event) {
  issue_reporting_sentry::record_issue_event(config, source, event);
}

}  // namespace marrowby::service_manager::detail
