#pragma once
// The recent-events log: reelhall_home/issue-reporting/recent-events.jsonl,
// one issue event per line in the compact JSON form, oldest first, at most the
// 48 newest lines. Recorded events are written here whether or not remote
// reporting is active.
//
// Both operations are best effort and never report a failure: a log that
// cannot be written stays absent or unchanged, and a log or line that cannot
// be read reads as empty or is skipped. Appends within the process are
// serialised, so concurrent recorders never lose each other's lines; readers
// need no lock because the log is only ever replaced by a rename. The log is
// reached only through the door the caller hands in.
//
// An `issue-reporting` folder that is a symbolic link is not the data root's
// own (config::refuse_linked_data_folder): nothing is appended, cut back or
// read through it; appending does nothing and reading finds no event.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "issue_reporting/issue_event.h"
#include "platform/env.h"

namespace marrowby::issue_reporting {

inline constexpr std::size_t kRecentEventsCapacity = 48;
inline constexpr std::string_view kIssueReportingDirName = "issue-reporting";
inline constexpr std::string_view kRecentEventsFileName = "recent-events.jsonl";

// reelhall_home/issue-reporting (no disk access).
std::filesystem::path issue_reporting_dir(const config::AppConfig& config);
// reelhall_home/issue-reporting/recent-events.jsonl (no disk access).
std::filesystem::path recent_events_path(const config::AppConfig& config);

// Appends the event as one line (creating the folder and the file as needed;
// a last line left without its line feed is ended first). When the log then
// holds more than 48 lines it is cut back to its last 48 through a
// temporary sibling and a rename. A line that does not decode still
// counts as a line.
void append_recent_event(platform::Env& env, const config::AppConfig& config, const IssueEvent& event);

// The last `count` events that decode, oldest first. Empty when `count` is 0
// or the log is missing, unreadable or not valid UTF-8; undecodable lines are
// skipped.
std::vector<IssueEvent> read_recent_events(platform::Env& env, const config::AppConfig& config, std::size_t count);

// The log's text split into lines: at each line feed, one carriage return
// before it dropped, no empty line after a final line feed.
std::vector<std::string_view> split_log_lines(std::string_view text);

}  // namespace marrowby::issue_reporting
