#include <cstdio>
#include <thread>

#include "service_manager/service_manager.h"
#include "service_manager/detail.h"
#include "support/io.h"

namespace marrowby::service_manager {

void write_pid_file(const fs::path& home, std::string_view file_name, std::uint32_t pid) {
  const fs::path run = home / "run";
  if (!create_dirs(run)) return;
  (void)write_file(run / file_name, std::to_string(pid));
}

void write_pid_files(const ServiceManager& manager) {
  for (Service s : kServices) {
    const auto& slot = manager.service(s);
    if (slot.process && !slot.process->empty()) {
      write_pid_file(manager.config().reelhall_home, pid_file_name(s), slot.process->id());
    }
  }
}

void remove_pid_file(const fs::path& home, std::string_view file_name) {
  std::error_code ec;
  fs::remove(home / "run" / file_name, ec);
}

namespace {

// The start time the system reports is accurate to about a second.
constexpr auto kStartTimeSlack = std::chrono::seconds(2);
constexpr int kExitChecks = 30;
constexpr auto kExitCheckPause = std::chrono::milliseconds(100);

// The id a pid file holds: decimal digits only, as write_pid_file writes them.
std::optional<std::uint32_t> read_pid(const fs::path& file) {
  auto text = read_file(file);
  if (!text || text->empty() || text->size() > 10 || (*text)[0] == '0') return std::nullopt;
  std::uint64_t pid = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (pid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

std::optional<std::chrono::system_clock::time_point> written_at(const fs::path& file) {
  std::error_code ec;
  auto t = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

// A folder deleted while a process works in it reads as "<path> (deleted)",
// which still lies under the same root.
bool lies_under(const fs::path& dir, const fs::path& root) {
  const std::string d = dir.string();
  const std::string r = root.string() + "/";
  return !root.empty() && d.compare(0, r.size(), r) == 0;
}

}  // namespace

void cleanup_orphans(const fs::path& home) {
  const fs::path run = home / "run";
  if (!detail::path_exists(run)) return;
  std::error_code ec;
  // The system reports working folders with every link resolved.
  const fs::path runtime = fs::weakly_canonical(home / "runtime", ec);
  std::vector<std::uint32_t> stopped;
  for (Service s : kServices) {
    const fs::path file = run / pid_file_name(s);
    if (!detail::path_exists(file)) continue;
    const auto pid = read_pid(file);
    const auto written = written_at(file);
    if (pid && written && !ec) {
      auto killed = platform::kill_process_group_if(*pid, [&](const platform::ProcessInfo& p) {
        return p.process_group == p.pid && lies_under(p.working_dir, runtime) &&
               p.started_at <= *written + kStartTimeSlack;
      });
      if (killed && *killed) {
        std::fprintf(stderr, "[startup] stopped the %s service (pid %u) an earlier run left behind\n",
                     std::string(service_name(s)).c_str(), *pid);
        stopped.push_back(*pid);
      }
    }
    std::error_code removed;
    fs::remove(file, removed);
  }
  for (int i = 0; i < kExitChecks; ++i) {
    bool any = false;
    for (auto pid : stopped) any = any || platform::process_running(pid);
    if (!any) break;
    std::this_thread::sleep_for(kExitCheckPause);
  }
}

void cleanup_orphans(const ServiceManager& manager) { cleanup_orphans(manager.config().reelhall_home); }

}  // namespace marrowby::service_manager
