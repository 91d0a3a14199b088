#pragma once
// Helpers shared by the service manager's own files; not for other modules.
#include <filesystem>
#include <string>
#include <system_error>

#include "config/app_config.h"
#include "issue_reporting/issue_event.h"
#include "support/text.h"

namespace marrowby::service_manager::detail {

// A path exists when its metadata can be read (a file or a folder).
inline bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(p, ec));
}

// Paths become text lossily: bytes that are not UTF-8 become U+FFFD.
inline std::string path_text(const std::filesystem::path& p) { return to_utf8_lossy(p.string()); }

// Appends the event to the recent-events log and, with consent and a
// configured endpoint, delivers it; never fails.
void record_issue(const config::AppConfig& config, std::string_view source, const issue_reporting::IssueEvent& event);

}  // namespace marrowby::service_manager::detail
