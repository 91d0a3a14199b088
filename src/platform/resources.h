#pragma once
// Where the files that ship with the application (payload.tar.gz, ...) live:
// the override variable and the executable that Env::resource_dir starts
// from (its rules live in env.cpp).
#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace marrowby::platform {

// Overrides the resource folder when set and non-empty (tests, packaging).
inline constexpr std::string_view kResourceDirEnv = "MARROWBY_RESOURCE_DIR";

// The running executable's absolute path (from /proc/self/exe), or an error text.
Result<std::filesystem::path> current_executable_path();

}  // namespace marrowby::platform
