/*
 * Measures disk use under the data root in eight fixed items for the diagnostics snapshot.
 * collect_storage_usage sizes each item through path_size, dir_size_excluding or the two runtime
 * helpers, pairs it by index with a path and the texts of kItems, and sums all eight with
 * saturation. Every walk goes through walk_size and folder_size. These skip links, stay on the
 * file system of the folder they start from, and count files and other entries by their reported
 * size. Anything that cannot be read counts as 0.
 */
#include "diagnostics/storage_usage.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "runtime_layout/runtime_layout.h"
#include "runtime_layout/runtime_locations.h"
#include "support/text.h"

namespace marrowby::diagnostics {

namespace fs = std::filesystem;

namespace {

// The bytes of the folder `folder` on `device`: every entry is looked at
// once, from its folder's listing. Walks with a stack of its own, so a deep
// tree cannot exhaust the thread's stack.
std::uint64_t folder_size(platform::Env& env, const fs::path& folder, std::uint64_t device) {
  struct Pending {
    fs::path path;
    std::uint64_t device;
  };
  std::vector<Pending> pending;
  // Each pending folder carries the device its subfolders must match, starting with the start
  // folder's device as walk_size read it.
  pending.push_back({folder, device});
  std::uint64_t total = 0;
  while (!pending.empty()) {
    Pending next = std::move(pending.back());
    pending.pop_back();
    auto entries = env.list_folder_info(next.path);
    // An unreadable folder adds nothing and the walk goes on with the others.
    if (!entries) continue;
    for (auto& entry : *entries) {
      switch (entry.info.type) {
        case platform::FileType::kNone:
        // Links are never followed, so a link to a large tree adds nothing and link cycles cannot
        // loop the walk.
        case platform::FileType::kLink: break;
        case platform::FileType::kFolder:
          // A folder on another file system is a mount point: its contents
          // are another disk's, not the data root's.
          if (entry.info.device == next.device) pending.push_back({next.path / entry.name, next.device});
          break;
        case platform::FileType::kFile:
        // Saturating, so a sum past 2^64-1 stays at 2^64-1 rather than wrapping to a small number.
        case platform::FileType::kOther: total = saturating_add(total, entry.info.size); break;
      }
    }
  }
  return total;
}

// Where the folder holding a path lies, when known.
struct Parent {
  bool known = false;
  std::uint64_t device = 0;
};

// The bytes under `path`, which lives in a folder on `parent.device`.
std::uint64_t walk_size(platform::Env& env, const fs::path& path, Parent parent) {
  auto info = env.file_info(path);
  if (!info) return 0;
  switch (info->type) {
    case platform::FileType::kNone:
    case platform::FileType::kLink: return 0;
    case platform::FileType::kFolder:
      // A folder on another device than its known parent is a mount point and counts 0. With the
      // parent unknown, it is walked whatever its device.
      if (parent.known && parent.device != info->device) return 0;
      return folder_size(env, path, info->device);
    case platform::FileType::kFile:
    case platform::FileType::kOther: return info->size;
  }
  return 0;
}

// The folder holding `path`, when it can be read.
Parent parent_of(platform::Env& env, const fs::path& path) {
  const fs::path parent = path.parent_path();
  // An empty parent, as for a bare relative name such as "db", or a path that is its own parent,
  // as for a root such as "/", leaves the parent unknown.
  if (parent.empty() || parent == path) return {};
  auto info = env.target_info(parent);
  if (!info || info->type != platform::FileType::kFolder) return {};
  return Parent{true, info->device};
}

// A folder, looked at following links, as the parent of its entries.
Parent as_parent(platform::Env& env, const fs::path& folder) {
  auto info = env.target_info(folder);
  if (!info || info->type != platform::FileType::kFolder) return {};
  return Parent{true, info->device};
}

// Whether `path` is `folder` or lies below it, component by component.
bool lies_within(const fs::path& path, const fs::path& folder) {
  // Compares whole components: /a/b/c lies within /a/b, but /a/bc does not. An empty folder path
  // matches every path.
  auto p = path.begin();
  for (const auto& component : folder) {
    if (p == path.end() || *p != component) return false;
    ++p;
  }
  return true;
}

bool folder_exists(platform::Env& env, const fs::path& folder) {
  auto info = env.target_info(folder);
  return info && info->type != platform::FileType::kNone;
}

std::uint64_t runtime_in_use_size(platform::Env& env, const config::AppConfig& config, const fs::path& root) {
  const fs::path runtime = runtime_layout::runtime_dir(config);
  if (!folder_exists(env, runtime)) return 0;
  const fs::path payloads = runtime_layout::payloads_dir(config);
  std::optional<fs::path> active_payload;
  // The resolved runtime root counts as the active payload only when it lies within the payloads
  // folder; otherwise the payloads entry adds nothing here.
  if (lies_within(root, payloads)) active_payload = root;

  auto entries = env.list_folder(runtime);
  if (!entries) return 0;
  const Parent parent = as_parent(env, runtime);
  std::uint64_t total = 0;
  for (const auto& entry : *entries) {
    const fs::path full = runtime / entry.name;
    // The payloads folder is found by exact path equality with payloads_dir. Its whole size is
    // replaced by the active payload's alone, leaving the inactive ones to
    // inactive_payload_cache_size.
    if (full == payloads) {
      // path_size looks up the active payload's own parent, so a payload mounted from another
      // device counts 0.
      if (active_payload) total = saturating_add(total, path_size(env, *active_payload));
    } else {
      total = saturating_add(total, walk_size(env, full, parent));
    }
  }
  return total;
}

std::uint64_t inactive_payload_cache_size(platform::Env& env, const config::AppConfig& config) {
  const fs::path payloads = runtime_layout::payloads_dir(config);
  if (!folder_exists(env, payloads)) return 0;
  const std::optional<std::string> active = runtime_layout::read_active_payload_version(env, config);
  auto entries = env.list_folder(payloads);
  if (!entries) return 0;
  const Parent parent = as_parent(env, payloads);
  std::uint64_t total = 0;
  for (const auto& entry : *entries) {
    // Only folders count, as the listing reports them; loose files here belong to no item of this
    // function.
    if (entry.type != platform::FileType::kFolder) continue;
    const std::string name = to_utf8_lossy(entry.name);
    if (name.starts_with(runtime_layout::kStagingPrefix)) continue;
    // With no readable active version, every non-staging folder counts as inactive. Names compare
    // after lossy UTF-8 conversion.
    if (active && name == *active) continue;
    total = saturating_add(total, walk_size(env, payloads / entry.name, parent));
  }
  return total;
}

struct ItemText {
  const char* key;
  const char* label;
  const char* detail;
  const char* cleanup;
};

// Matched by index with sizes and paths in collect_storage_usage, so an item added here must be
// added at the same place in both arrays there.
constexpr std::array<ItemText, 8> kItems = {{
    {"analysis_artifacts", "Total opened jams size",
     "Waveforms, proxies, and per-jam analysis outputs saved under the app artifacts folder.",
     "This grows as you analyze more jams. Clear analysis data for specific jams to reclaim it."},
    {"exports", "Exports", "Rendered previews and exported packs created from QUILLMARK.",
     "These are kept until you delete them manually outside the app."},
    {"other_artifacts", "Other artifacts",
     "Anything else left in the artifacts tree that is not a jam analysis output or export.",
     "This should normally stay small. If it grows, something is accumulating unexpectedly."},
    {"runtime_in_use", "Runtime in use", "The active Node/Python/models runtime the desktop shell is using right now.",
     "This is expected baseline disk usage and is required for the app to run."},
    {"inactive_payload_cache", "Inactive payload cache",
     "Downloaded or extracted runtime payload versions that are no longer active.",
     "Startup prunes bundled leftovers automatically, and the updater keeps only one previous downloaded version by "
     "default."},
    {"database", "Database", "SQLite metadata for your library, tracks, segments, and analysis records.",
     "This persists across restarts and usually grows slowly with your archive."},
    {"logs", "Logs", "Desktop, analysis, control-plane, and web log files used for debugging and support.",
     "These can accumulate over time; open the Logs folder if they start getting large."},
    {"other_app_files", "Other app files",
     "Small config, key, temp state, and other files stored in the app data root.",
     "This should normally stay small. Growth here usually means a new file category was introduced."},
}};

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Tests a against max - b, which cannot overflow itself: max - 1 plus 5 gives max, and 3 plus 4
  // gives 7.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The parent's device comes from the path's real folder, so a path that is itself a mount point
// counts 0.
std::uint64_t path_size(platform::Env& env, const fs::path& path) { return walk_size(env, path, parent_of(env, path)); }

std::uint64_t dir_size_excluding(platform::Env& env, const fs::path& folder, const std::vector<fs::path>& excluded) {
  auto info = env.target_info(folder);
  // target_info follows links, so a folder reached through a link is measured.
  if (!info || info->type == platform::FileType::kNone) return 0;
  auto entries = env.list_folder(folder);
  if (!entries) return 0;
  std::uint64_t total = 0;
  for (const auto& entry : *entries) {
    const fs::path full = folder / entry.name;
    // Exclusions match by exact path equality with folder / name, so each must be a direct child
    // spelled the same way.
    if (std::find(excluded.begin(), excluded.end(), full) != excluded.end()) continue;
    // Every entry is judged against the folder's own device, so mounted subfolders count 0.
    total = saturating_add(total, walk_size(env, full, Parent{true, info->device}));
  }
  return total;
}

StorageUsage collect_storage_usage(platform::Env& env, const config::AppConfig& config) {
  const fs::path& home = config.reelhall_home;
  const fs::path artifacts = home / "artifacts";
  const fs::path jams = artifacts / "jams";
  const fs::path exports = artifacts / "exports";
  const fs::path runtime = runtime_layout::runtime_dir(config);
  const fs::path payloads = runtime_layout::payloads_dir(config);
  const fs::path db = home / "db";
  const fs::path logs = home / "logs";

  std::array<std::uint64_t, 8> sizes{};
  sizes[0] = path_size(env, jams);
  sizes[1] = path_size(env, exports);
  // Other artifacts is the artifacts folder without jams and exports, which the two items before
  // already count.
  sizes[2] = dir_size_excluding(env, artifacts, {jams, exports});
  const fs::path runtime_root = runtime_layout::resolve_runtime_root(env, config);
  sizes[3] = runtime_in_use_size(env, config, runtime_root);
  sizes[4] = inactive_payload_cache_size(env, config);
  sizes[5] = path_size(env, db);
  sizes[6] = path_size(env, logs);
  // Other app files is the data root without the runtime, artifacts, db and logs folders, each
  // skipped whole with everything inside.
  sizes[7] = dir_size_excluding(env, home, {runtime, artifacts, db, logs});

  // Shown paths follow kItems: runtime_in_use shows the resolved runtime root, although the
  // runtime folder is what was measured.
  const std::array<fs::path, 8> paths = {jams, exports, artifacts, runtime_root, payloads, db, logs, home};

  StorageUsage usage;
  usage.items.reserve(kItems.size());
  for (std::size_t i = 0; i < kItems.size(); ++i) {
    usage.items.push_back(StorageItem{kItems[i].key, kItems[i].label, to_utf8_lossy(paths[i].string()), sizes[i],
                                      kItems[i].detail, kItems[i].cleanup});
    usage.total_bytes = saturating_add(usage.total_bytes, sizes[i]);
  }
  return usage;
}

OrderedJson storage_usage_to_ordered_json(const StorageUsage& usage) {
  OrderedJson items = OrderedJson::array();
  for (const auto& item : usage.items) {
    OrderedJson entry = OrderedJson::object();
    entry["key"] = item.key;
    entry["label"] = item.label;
    entry["path"] = item.path;
    entry["size_bytes"] = item.size_bytes;
    entry["detail"] = item.detail;
    entry["cleanup"] = item.cleanup;
    items.push_back(std::move(entry));
  }
  OrderedJson out = OrderedJson::object();
  out["total_bytes"] = usage.total_bytes;
  out["items"] = std::move(items);
  return out;
}

}  // namespace marrowby::diagnostics
