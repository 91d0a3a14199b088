#pragma once
// Where the files that ship with the application (payload.tar.gz, ...) live.
#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace marrowby::platform {

// Overrides the resource folder when set and non-empty (tests, packaging).
inline constexpr std::string_view kResourceDirEnv = "MARROWBY_RESOURCE_DIR";

// The resource folder, first match wins:
//   1. $MARROWBY_RESOURCE_DIR when set and non-empty (not checked for existence);
//   2. a folder `resources` next to the running executable, when it exists;
//   3. <prefix>/share/marrowby-desktop, where <prefix> is the parent of the
//      executable's folder, when it exists.
// Otherwise an error text naming what was looked for. Reads the environment
// and the file system afresh at every call; safe from any thread.
Result<std::filesystem::path> resource_dir();

// The running executable's absolute path (from /proc/self/exe), or an error text.
Result<std::filesystem::path> current_executable_path();

}  // namespace marrowby::platform
