#pragma once
// Helpers shared by the service manager's own files; not for other modules.
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/env.h"
#include "support/text.h"

namespace marrowby::service_manager::detail {

// A path exists when its metadata can be read (a file or a folder), links
// followed.
inline bool path_exists(platform::Env& env, const std::filesystem::path& p) {
  auto info = env.target_info(p);
  return info && info->type != platform::FileType::kNone;
}

// Paths become text lossily: bytes that are not UTF-8 become U+FFFD.
inline std::string path_text(const std::filesystem::path& p) { return to_utf8_lossy(p.string()); }

}  // namespace marrowby::service_manager::detail
