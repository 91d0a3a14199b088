#include <cstdio>

#include "config/data_folders.h"
#include "service_manager/detail.h"
#include "service_manager/service_manager.h"

namespace marrowby::service_manager {

namespace {

// Through a run folder replaced by a link, the pid files read, written and
// deleted would be files of someone else's folder.
bool run_folder_is_own(platform::Env& env, const fs::path& home) {
  return config::refuse_linked_data_folder(env, home / "run").has_value();
}

}  // namespace

void write_pid_file(platform::Env& env, const fs::path& home, std::string_view file_name, std::uint32_t pid) {
  const fs::path run = home / "run";
  if (!run_folder_is_own(env, home) || !env.create_folders(run)) return;
  (void)env.write_file(run / file_name, std::to_string(pid));
}

void write_pid_files(const ServiceManager& manager) {
  for (Service s : kServices) {
    const auto& slot = manager.service(s);
    if (slot.process && !slot.process->empty()) {
      write_pid_file(manager.env(), manager.config().reelhall_home, pid_file_name(s), slot.process->id());
    }
  }
}

void remove_pid_file(platform::Env& env, const fs::path& home, std::string_view file_name) {
  if (!run_folder_is_own(env, home)) return;
  (void)env.remove(home / "run" / file_name);
}

namespace {

// The start time the system reports is accurate to about a second.
constexpr auto kStartTimeSlack = std::chrono::seconds(2);
constexpr int kExitChecks = 30;
constexpr auto kExitCheckPause = std::chrono::milliseconds(100);

// The id a pid file holds: decimal digits only, as write_pid_file writes them.
std::optional<std::uint32_t> read_pid(platform::Env& env, const fs::path& file) {
  auto text = env.read_file(file);
  if (!text || text->empty() || text->size() > 10 || (*text)[0] == '0') return std::nullopt;
  std::uint64_t pid = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (pid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

std::optional<std::chrono::system_clock::time_point> written_at(platform::Env& env, const fs::path& file) {
  auto info = env.file_info(file);
  if (!info || info->type == platform::FileType::kNone) return std::nullopt;
  return info->modified;
}

// Whether `dir` lies below `root`, compared by identity (device and inode)
// rather than by text, so that links on the way to either do not matter. The
// system reports a working folder with every link resolved, and one deleted
// while a process works in it as "<path> (deleted)", whose parent still
// leads to the same root.
bool lies_under(platform::Env& env, fs::path dir, const platform::FileInfo& root) {
  while (dir.has_relative_path()) {
    dir = dir.parent_path();
    auto info = env.target_info(dir);
    if (info && info->type == platform::FileType::kFolder && info->device == root.device && info->inode == root.inode) {
      return true;
    }
  }
  return false;
}

}  // namespace

void cleanup_orphans(platform::Env& env, const fs::path& home) {
  const fs::path run = home / "run";
  if (!run_folder_is_own(env, home) || !detail::path_exists(env, run)) return;
  // The runtime folder itself, not what a link in its place leads to: a
  // process working in someone else's folder is no service of this shell.
  const auto runtime = env.file_info(home / "runtime");
  const bool have_runtime = runtime && runtime->type == platform::FileType::kFolder;
  std::vector<std::uint32_t> stopped;
  for (Service s : kServices) {
    const fs::path file = run / pid_file_name(s);
    if (!detail::path_exists(env, file)) continue;
    const auto pid = read_pid(env, file);
    const auto written = written_at(env, file);
    if (pid && written && have_runtime) {
      auto killed = env.kill_process_group_if(*pid, [&](const platform::ProcessInfo& p) {
        return p.process_group == p.pid && !p.working_dir.empty() && lies_under(env, p.working_dir, *runtime) &&
               p.started_at <= *written + kStartTimeSlack;
      });
      if (killed && *killed) {
        std::fprintf(stderr, "[startup] stopped the %s service (pid %u) an earlier run left behind\n",
                     std::string(service_name(s)).c_str(), *pid);
        stopped.push_back(*pid);
      }
    }
    (void)env.remove(file);
  }
  for (int i = 0; i < kExitChecks; ++i) {
    bool any = false;
    for (auto pid : stopped) any = any || env.process_running(pid);
    if (!any) break;
    env.sleep_for(kExitCheckPause);
  }
}

void cleanup_orphans(const ServiceManager& manager) { cleanup_orphans(manager.env(), manager.config().reelhall_home); }

}  // namespace marrowby::service_manager
