#include "maintenance/cleanup.h"

#include <algorithm>
#include <limits>

#include "config/data_folders.h"
#include "diagnostics/storage_usage.h"
#include "platform/webview_storage.h"
#include "service_manager/service_manager.h"
#include "support/text.h"

namespace marrowby::maintenance {

namespace fs = std::filesystem;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Makes `folder` a real folder: a link in its place is removed first (what it
// names is left alone), then the folder and its missing parents are created.
Status make_real_folder(platform::Env& env, const fs::path& folder) {
  auto info = env.file_info(folder);
  if (info && info->type == platform::FileType::kLink) {
    if (auto removed = env.remove(folder); !removed) return fail(removed.error());
  }
  if (auto made = env.create_folders(folder); !made) return fail(made.error());
  return ok();
}

Result<CleanupResult> empty_folder(platform::Env& env, const std::vector<fs::path>& chain,
                                   std::span<const std::string_view> keep_as_empty_files) {
  const fs::path& target = chain.back();
  // Through a linked folder of the chain the target is someone else's
  // folder, which is left alone: nothing of it is freed.
  const bool linked = std::any_of(chain.begin(), chain.end(), [&](const fs::path& folder) {
    auto info = env.file_info(folder);
    return info && info->type == platform::FileType::kLink;
  });
  const std::uint64_t before = linked ? 0 : diagnostics::path_size(env, target);
  for (const auto& folder : chain) {
    if (auto made = make_real_folder(env, folder); !made) return fail(made.error());
  }
  if (auto removed = remove_dir_contents(env, target, keep_as_empty_files); !removed) return fail(removed.error());
  const std::uint64_t after = diagnostics::path_size(env, target);
  return CleanupResult{before >= after ? before - after : 0};
}

// The logs that the running services hold open as their standard output.
std::vector<std::string_view> service_log_names() {
  std::vector<std::string_view> names;
  for (auto s : service_manager::kServices) names.push_back(service_manager::log_file_name(s));
  return names;
}

}  // namespace

OrderedJson to_json(const CleanupResult& result) {
  OrderedJson out = OrderedJson::object();
  out["freed_bytes"] = result.freed_bytes;
  return out;
}

Status remove_dir_contents(platform::Env& env, const fs::path& folder,
                           std::span<const std::string_view> keep_as_empty_files) {
  auto info = env.target_info(folder);
  if (!info || info->type == platform::FileType::kNone) return ok();
  if (info->type != platform::FileType::kFolder) return fail("Not a directory: " + to_utf8_lossy(folder.string()));
  auto entries = env.list_folder(folder);
  if (!entries) return fail(entries.error());
  for (const auto& entry : *entries) {
    const fs::path path = folder / entry.name;
    auto own = env.file_info(path);
    if (!own) return fail(own.error());
    // Emptying works on the file, not on this name of it: with another name
    // it would empty that one too, which may lie outside the data root.
    // Deleting this name leaves the other as it was.
    const bool empty_in_place =
        own->link_count <= 1 &&
        std::find(keep_as_empty_files.begin(), keep_as_empty_files.end(), entry.name) != keep_as_empty_files.end();
    Status done;
    switch (own->type) {
      case platform::FileType::kNone: continue;  // gone meanwhile
      case platform::FileType::kLink: done = env.remove(path); break;
      case platform::FileType::kFolder: done = env.remove_tree(path); break;
      case platform::FileType::kFile:
        if (empty_in_place) {
          done = env.resize_file(path, 0);
          break;
        }
        [[fallthrough]];
      default: done = env.remove(path); break;
    }
    if (!done) return fail(done.error());
  }
  return ok();
}

Result<CleanupResult> clear_logs(platform::Env& env, const config::AppConfig& config) {
  const fs::path logs = config.reelhall_home / "logs";
  // Before anything is measured or made: removing the link instead would
  // silently cut off the logs written behind it, which the user should see.
  if (auto own = config::refuse_linked_data_folder(env, logs); !own) return fail(own.error());
  const auto names = service_log_names();
  return empty_folder(env, {logs}, names);
}

Result<CleanupResult> clear_analysis_artifacts(platform::Env& env, const config::AppConfig& config) {
  const fs::path artifacts = config.reelhall_home / "artifacts";
  return empty_folder(env, {artifacts, artifacts / "jams"}, {});
}

CleanupResult clear_webview_caches(platform::Env& env) {
  // The application's cache folder, its web-view folder and the cache folder
  // are the shell's own: one replaced by a link leads to someone else's
  // folders, whose entries only happen to carry the caches' names.
  auto root = platform::webview_root(env, kWebviewIdentifier);
  auto cache = platform::webview_cache_dir(env, kWebviewIdentifier);
  if (!root || !cache) return {};
  for (const fs::path& own : {root->parent_path(), *root, *cache}) {
    auto info = env.file_info(own);
    if (info && info->type == platform::FileType::kLink) return {};
  }
  std::uint64_t total = 0;
  for (const auto& path : platform::webview_disk_caches(env, kWebviewIdentifier)) {
    auto own = env.file_info(path);
    if (!own || own->type == platform::FileType::kNone) continue;
    const std::uint64_t size = diagnostics::path_size(env, path);
    // remove_tree removes a link as a link and a folder with everything in
    // it; a plain file goes as a file.
    auto removed = own->type == platform::FileType::kFolder ? env.remove_tree(path) : env.remove(path);
    if (removed) total = saturating_add(total, size);
  }
  return CleanupResult{total};
}

}  // namespace marrowby::maintenance
