#include "issue_reporting/recent_events.h"

#include <fstream>
#include <mutex>

#include "support/io.h"

namespace marrowby::issue_reporting {
namespace {

std::mutex& append_mutex() {
  static std::mutex m;
  return m;
}

bool ends_without_line_feed(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  auto size = in.tellg();
  if (size <= 0) return false;
  in.seekg(-1, std::ios::end);
  char last = '\n';
  in.get(last);
  return in && last != '\n';
}

}  // namespace

std::filesystem::path issue_reporting_dir(const config::AppConfig& config) {
  return config.reelhall_home / kIssueReportingDirName;
}

std::filesystem::path recent_events_path(const config::AppConfig& config) {
  return issue_reporting_dir(config) / kRecentEventsFileName;
}

std::vector<std::string_view> split_log_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = lf + 1;
  }
  return lines;
}

void append_recent_event(const config::AppConfig& config, const IssueEvent& event) {
  const auto path = recent_events_path(config);
  std::lock_guard lock(append_mutex());
  (void)create_dirs(path.parent_path());
  auto line = encode_issue_event_compact(event);
  if (!line) return;
  {
    std::string bytes;
    // A line left unfinished (an interrupted write, a hand edit) would glue
    // this event onto it and lose both.
    if (ends_without_line_feed(path)) bytes.push_back('\n');
    bytes += *line;
    bytes.push_back('\n');
    (void)append_file(path, bytes);
  }
  auto text = read_utf8_file(path);
  if (!text) return;
  auto lines = split_log_lines(*text);
  if (lines.size() <= kRecentEventsCapacity) return;
  std::string kept;
  for (std::size_t i = lines.size() - kRecentEventsCapacity; i < lines.size(); ++i) {
    kept.append(lines[i]);
    kept.push_back('\n');
  }
  (void)write_file_atomic(path, kept);
}

std::vector<IssueEvent> read_recent_events(const config::AppConfig& config, std::size_t count) {
  std::vector<IssueEvent> events;
  if (count == 0) return events;
  auto text = read_utf8_file(recent_events_path(config));
  if (!text) return events;
  for (std::string_view line : split_log_lines(*text)) {
    if (auto e = decode_issue_event(line)) events.push_back(std::move(*e));
  }
  if (events.size() > count) events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(count));
  return events;
}

}  // namespace marrowby::issue_reporting
