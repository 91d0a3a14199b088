#include "payload_updater/pruning.h"

#include <algorithm>
#include <vector>

#include "runtime_layout/runtime_layout.h"
#include "runtime_layout/runtime_locations.h"

namespace marrowby::payload_updater {

namespace fs = std::filesystem;

namespace {

bool is_link(platform::Env& env, const fs::path& p) {
  auto info = env.file_info(p);
  return info && info->type == platform::FileType::kLink;
}

}  // namespace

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

  std::uint64_t kept = 0;
  for (const auto& entry : entries) {
    if (active && *active == entry.name) continue;
    if (entry.name.starts_with(runtime_layout::kStagingPrefix)) {
      (void)env.remove_tree(entry.path);
    } else if (kept < keep) {
      ++kept;
    } else {
      (void)env.remove_tree(entry.path);
    }
  }
  return ok();
}

}  // namespace marrowby::payload_updater
