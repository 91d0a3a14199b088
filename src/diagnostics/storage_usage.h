#pragma once
// The storage section of the diagnostics snapshot: where the disk space under
// the data root goes, in eight fixed categories that never overlap, and the
// size rule for a path that the storage clean-ups measure with as well.
//
// Everything here only reads, never fails and caches nothing. Links are never
// followed (a link counts 0 wherever it is, so a link cycle cannot loop), a
// folder on another file system than its parent (a mount point) counts 0, and
// sums saturate at the largest 64-bit value instead of wrapping. A path that
// cannot be read counts 0; an entry that vanishes during a listing is skipped.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "platform/env.h"
#include "support/json.h"

namespace marrowby::diagnostics {

struct StorageItem {
  std::string key;
  std::string label;
  std::string path;  // the folder as text, invalid UTF-8 replaced by U+FFFD
  std::uint64_t size_bytes = 0;
  std::string detail;
  std::string cleanup;

  bool operator==(const StorageItem&) const = default;
};

struct StorageUsage {
  std::uint64_t total_bytes = 0;
  std::vector<StorageItem> items;  // always the eight categories, in their fixed order

  bool operator==(const StorageUsage&) const = default;
};

OrderedJson storage_usage_to_ordered_json(const StorageUsage& usage);

// a + b, or the largest 64-bit value when that would wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// The bytes under `path`: a file's length, a folder's entries summed
// (recursively), 0 for a link, a missing or unreadable path, or a folder on
// another file system than the folder holding it.
std::uint64_t path_size(platform::Env& env, const std::filesystem::path& path);

// The bytes under the direct entries of `folder` other than `excluded` (full
// paths, compared component by component); 0 when the folder is missing.
std::uint64_t dir_size_excluding(platform::Env& env, const std::filesystem::path& folder,
                                 const std::vector<std::filesystem::path>& excluded);

StorageUsage collect_storage_usage(platform::Env& env, const config::AppConfig& config);

}  // namespace marrowby::diagnostics
