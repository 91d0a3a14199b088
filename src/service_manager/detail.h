#pragma once
// Helpers shared by the service manager's own files; not for other modules.
#include <filesystem>
#include <string>
#include <system_error>

#include "support/text.h"

namespace marrowby::service_manager::detail {

// A path exists when its metadata can be read (a file or a folder).
inline bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(p, ec));
}

// Paths become text lossily: bytes that are not UTF-8 become U+FFFD.
inline std::string path_text(const std::filesystem::path& p) { return to_utf8_lossy(p.string()); }

}  // namespace marrowby::service_manager::detail
