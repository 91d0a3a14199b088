#pragma once
// Installing a new shell version into a per-user versions root (see
// install_location.h for the layout) so that `current` always names a
// complete, runnable version, whatever moment the process is killed at.
//
//  1. The version is assembled in a staging folder beside the versions,
//     ".staging-{version}-{pid}-{nanoseconds}", by the caller's `fill`.
//  2. The staged bin/marrowby-desktop must be a regular file with its owner's
//     execute bit set.
//  3. The staging folder is renamed to the version's name. A folder of that
//     name left by an earlier attempt is removed first. When `current`
//     already names the version, nothing is done and `fill` is not called.
//  4. `current` is switched by creating a new relative link "{version}" under
//     a temporary name, "current.tmp-{pid}-{nanoseconds}", and renaming it
//     over `current`: a reader sees the old or the new link, never none.
//  5. The version `current` named before is kept (to roll back to); every
//     other version folder (a folder named by a semantic version) except
//     those in `also_keep` (the running version), and every staging folder
//     and temporary link of a process that no longer runs is removed.
//     A failure here fails nothing: the new version is installed.
// A failure before step 4 removes the staging folder and leaves `current` as
// it was. Everything goes through the Env.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "support/result.h"

namespace marrowby::platform {

struct InstalledVersion {
  std::string version;                  // the version `current` now names
  std::optional<std::string> previous;  // the one it named before, kept
};

// Installs `version` into `versions_root` (created when missing). `fill`
// writes the version's files into the folder it is given; its error ends the
// install as it stands. Other errors: "Failed to create the staging folder
// {path}: {}", "Failed to install {version}: the update holds no executable
// bin/marrowby-desktop", "Failed to remove the incomplete version {path}: {}", "Failed to
// move {version} into place: {}", "Failed to switch to {version}: {}".
Result<InstalledVersion> install_version(Env& env, const std::filesystem::path& versions_root, std::string_view version,
                                         const std::function<Status(const std::filesystem::path& staging)>& fill,
                                         const std::vector<std::string>& also_keep = {});

// The version folder `current` names, or nothing when the link is missing or
// names no folder in the versions root.
std::optional<std::string> current_version(Env& env, const std::filesystem::path& versions_root);

// Points `current` at `version` (which must be a folder holding the
// executable) atomically, as step 4 above. Errors: "Failed to switch to
// {version}: {}".
Status switch_current(Env& env, const std::filesystem::path& versions_root, std::string_view version);

// Points `current` back at the newest other installed version (by semantic
// version). Answers that version. Errors: "Failed to roll back: no other
// version is installed", and switch_current's.
Result<std::string> roll_back(Env& env, const std::filesystem::path& versions_root);

}  // namespace marrowby::platform
