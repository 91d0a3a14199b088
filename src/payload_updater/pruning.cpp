#include "payload_updater/pruning.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <vector>

#include "runtime_layout/runtime_layout.h"
#include "runtime_layout/runtime_locations.h"

namespace marrowby::payload_updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRunDirName = "run";
constexpr std::string_view kPidFileSuffix = ".pid";
// The start time the system reports is accurate to about a second.
constexpr auto kStartTimeSlack = std::chrono::seconds(2);

bool is_link(platform::Env& env, const fs::path& p) {
  auto info = env.file_info(p);
  return info && info->type == platform::FileType::kLink;
}

// The id a pid file holds: decimal digits only, no leading zero.
std::optional<std::uint32_t> read_pid(platform::Env& env, const fs::path& file) {
  auto text = env.read_file(file);
  if (!text || text->empty() || (*text)[0] == '0') return std::nullopt;
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return pid;
}

// The working folders of the services that run now: the processes named by
// the pid files in <home>/run, as the system reports them.
std::vector<fs::path> service_working_dirs(platform::Env& env, const fs::path& home) {
  std::vector<fs::path> out;
  const fs::path run = home / kRunDirName;
  auto listed = env.list_folder(run);
  if (!listed) return out;
  for (const auto& entry : *listed) {
    if (entry.type != platform::FileType::kFile || !entry.name.ends_with(kPidFileSuffix)) continue;
    auto pid = read_pid(env, run / entry.name);
    if (!pid) continue;
    auto process = env.inspect_process(*pid);
    if (process && !process->working_dir.empty()) out.push_back(process->working_dir);
  }
  return out;
}

// Whether `dir` lies in `folder` (or is it), compared by identity (device
// and inode) so that links on the way to either do not matter. The system
// names a working folder with every link resolved, and one deleted while a
// process works in it "<path> (deleted)", whose parents still lead the way.
bool lies_in(platform::Env& env, fs::path dir, const platform::FileInfo& folder) {
  for (;;) {
    auto info = env.target_info(dir);
    if (info && info->type == platform::FileType::kFolder && info->device == folder.device &&
        info->inode == folder.inode) {
      return true;
    }
    if (!dir.has_relative_path()) return false;
    dir = dir.parent_path();
  }
}

// Whether the process that named a staging folder still runs and fills it.
// Its id alone does not tell: ids are handed out again, and after a reboot
// the id of a crashed update is soon some other program's (1 is always
// init's). That process started after the folder was last written; the
// folder's own process started before it made the folder.
bool staging_owner_runs(platform::Env& env, const runtime_layout::PayloadDirEntry& entry) {
  auto owner = staging_folder_owner(entry.name);
  if (!owner || !env.process_running(*owner)) return false;
  auto process = env.inspect_process(*owner);
  if (!process) return true;  // running, but its start cannot be read: left for next time
  auto folder = env.file_info(entry.path);
  if (!folder || folder->type != platform::FileType::kFolder) return false;
  return process->started_at <= folder->modified + kStartTimeSlack;
}

}  // namespace

std::optional<std::uint32_t> staging_folder_owner(std::string_view name) {
  if (!name.starts_with(runtime_layout::kStagingPrefix)) return std::nullopt;
  name.remove_prefix(runtime_layout::kStagingPrefix.size());
  // The fields after the version or fingerprint are all digits; a version
  // may hold '-' and digits itself, so they are counted from the end.
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    auto dash = name.find('-', start);
    fields.push_back(name.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  auto digits_only = [](std::string_view f) {
    return !f.empty() && std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::size_t trailing = 0;
  while (trailing < fields.size() && digits_only(fields[fields.size() - 1 - trailing])) ++trailing;
  if (trailing == 0 || trailing == fields.size()) return std::nullopt;
  std::string_view digits = trailing >= 3 ? fields[fields.size() - 3] : fields.back();
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits[0] == '0' || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

Status prune_payload_versions(platform::Env& env, const config::AppConfig& config, std::uint64_t keep) {
  fs::path dir = runtime_layout::payloads_dir(config);
  auto there = env.target_info(dir);
  if (!there || there->type == platform::FileType::kNone) return ok();
  // Removal only ever happens inside the data root's own folders: a runtime
  // or payloads folder replaced by a link leads somewhere the shell does not
  // own (a user's photos, say), and nothing there is the shell's to delete.
  if (is_link(env, runtime_layout::runtime_dir(config)) || is_link(env, dir)) return ok();

  std::optional<std::string> active = runtime_layout::read_active_payload_version(env, config);

  auto listed = env.list_folder(dir);
  if (!listed) return fail(listed.error());
  std::vector<runtime_layout::PayloadDirEntry> entries;
  for (const auto& listed_entry : *listed) {
    auto entry = runtime_layout::payload_dir_entry(env, dir, listed_entry);
    // Only folders the shell names are its own; anything else that ended up
    // here is neither kept nor removed.
    if (!entry) continue;
    if (!entry->name.starts_with(runtime_layout::kStagingPrefix) && !runtime_layout::is_payload_id(entry->name)) {
      continue;
    }
    entries.push_back(std::move(*entry));
  }

  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.modified > b.modified; });

  // A folder that running services were started from stays, whatever its
  // age: removing it would pull their files away under them. Looked up only
  // when something is to go.
  std::optional<std::vector<fs::path>> in_use;
  auto used_by_services = [&](const fs::path& folder) {
    if (!in_use) in_use = service_working_dirs(env, config.reelhall_home);
    if (in_use->empty()) return false;
    auto info = env.file_info(folder);
    if (!info || info->type != platform::FileType::kFolder) return false;
    return std::any_of(in_use->begin(), in_use->end(), [&](const fs::path& wd) { return lies_in(env, wd, *info); });
  };

  std::uint64_t kept = 0;
  for (const auto& entry : entries) {
    if (active && *active == entry.name) continue;
    if (entry.name.starts_with(runtime_layout::kStagingPrefix)) {
      // A staging folder whose process still runs is being filled.
      if (staging_owner_runs(env, entry)) continue;
      (void)env.remove_tree(entry.path);
    } else if (kept < keep) {
      ++kept;
    } else if (!used_by_services(entry.path)) {
      (void)env.remove_tree(entry.path);
    }
  }
  return ok();
}

}  // namespace marrowby::payload_updater
