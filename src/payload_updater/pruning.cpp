#include "payload_updater/pruning.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "bootstrap/runtime_layout.h"
#include "config/runtime_locations.h"
#include "support/io.h"

namespace marrowby::payload_updater {

namespace fs = std::filesystem;

namespace {

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::symlink;
}

}  // namespace

Status prune_payload_versions(const config::AppConfig& config, std::uint64_t keep) {
  fs::path dir = config::payloads_dir(config);
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (ec) return ok();
  // Removal only ever happens inside the data root's own folders: a runtime
  // or payloads folder replaced by a link leads somewhere the shell does not
  // own (a user's photos, say), and nothing there is the shell's to delete.
  if (is_link(config::runtime_dir(config)) || is_link(dir)) return ok();

  std::optional<std::string> active = config::read_active_payload_version(config);

  fs::directory_iterator it(dir, ec);
  if (ec) return fail(io_error_text(ec));
  std::vector<bootstrap::PayloadDirEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto entry = bootstrap::payload_dir_entry(*it);
    // Only folders the shell names are its own; anything else that ended up
    // here is neither kept nor removed.
    if (!entry) continue;
    if (!entry->name.starts_with(bootstrap::kStagingPrefix) && !bootstrap::is_payload_id(entry->name)) continue;
    entries.push_back(std::move(*entry));
  }

  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.modified > b.modified; });

  std::uint64_t kept = 0;
  for (const auto& entry : entries) {
    if (active && *active == entry.name) continue;
    if (entry.name.starts_with(bootstrap::kStagingPrefix)) {
      fs::remove_all(entry.path, ec);
    } else if (kept < keep) {
      ++kept;
    } else {
      fs::remove_all(entry.path, ec);
    }
  }
  return ok();
}

}  // namespace marrowby::payload_updater
