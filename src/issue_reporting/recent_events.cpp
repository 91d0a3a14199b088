#include "issue_reporting/recent_events.h"

#include <mutex>

#include "config/data_folders.h"
#include "support/text.h"

namespace marrowby::issue_reporting {
namespace {

std::mutex& append_mutex() {
  static std::mutex m;
  return m;
}

bool ends_without_line_feed(platform::Env& env, const std::filesystem::path& path) {
  auto file = env.open_for_reading(path);
  if (!file) return false;
  auto size = (*file)->size();
  if (!size || *size == 0) return false;
  if (!(*file)->seek(*size - 1)) return false;
  char last = '\n';
  auto n = (*file)->read(&last, 1);
  return n && *n == 1 && last != '\n';
}

// A linked issue-reporting folder leads somewhere the shell does not own:
// nothing is appended, cut back or read there.
bool own_folder(platform::Env& env, const config::AppConfig& config) {
  return config::refuse_linked_data_folder(env, issue_reporting_dir(config)).has_value();
}

// The whole log, when it can be read and is valid UTF-8.
std::optional<std::string> read_log(platform::Env& env, const std::filesystem::path& path) {
  auto text = env.read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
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

void append_recent_event(platform::Env& env, const config::AppConfig& config, const IssueEvent& event) {
  const auto path = recent_events_path(config);
  std::lock_guard lock(append_mutex());
  if (!own_folder(env, config)) return;
  (void)env.create_folders(path.parent_path());
  auto line = encode_issue_event_compact(event);
  if (!line) return;
  {
    std::string bytes;
    // A line left unfinished (an interrupted write, a hand edit) would glue
    // this event onto it and lose both.
    if (ends_without_line_feed(env, path)) bytes.push_back('\n');
    bytes += *line;
    bytes.push_back('\n');
    (void)env.append_file(path, bytes);
  }
  auto text = read_log(env, path);
  if (!text) return;
  auto lines = split_log_lines(*text);
  if (lines.size() <= kRecentEventsCapacity) return;
  std::string kept;
  for (std::size_t i = lines.size() - kRecentEventsCapacity; i < lines.size(); ++i) {
    kept.append(lines[i]);
    kept.push_back('\n');
  }
  (void)env.replace_file(path, kept);
}

std::vector<IssueEvent> read_recent_events(platform::Env& env, const config::AppConfig& config, std::size_t count) {
  std::vector<IssueEvent> events;
  if (count == 0 || !own_folder(env, config)) return events;
  auto text = read_log(env, recent_events_path(config));
  if (!text) return events;
  for (std::string_view line : split_log_lines(*text)) {
    if (auto e = decode_issue_event(line)) events.push_back(std::move(*e));
  }
  if (events.size() > count) events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(count));
  return events;
}

}  // namespace marrowby::issue_reporting
