#include "issue_reporting/recent_events.h"
#include "service_manager/detail.h"

namespace marrowby::service_manager::detail {

void record_issue(const config::AppConfig& config, std::string_view source, const issue_reporting::IssueEvent& event) {
  issue_reporting::append_recent_event(config, event);
}

}  // namespace marrowby::service_manager::detail
