#pragma once
// Where the running shell was installed, and whether it may replace itself.
//
// A per-user installation (`make install-user`, or a release archive unpacked
// the same way) keeps every installed version in a folder of its own under one
// versions root, with a `current` link naming the version that starts:
//
//   ~/.local/lib/marrowby-desktop/            the versions root
//     0.2.9/bin/marrowby-desktop              one version (bin, share, ...)
//     0.3.0/...
//     current -> 0.3.0                        relative link, switched atomically
//   ~/.local/bin/marrowby-desktop -> ../lib/marrowby-desktop/current/bin/marrowby-desktop
//
// Only such a shell can update itself: it owns its versions root. A shell
// started from a build tree, or installed into a system prefix by a package
// manager, must not touch the folder it runs from; for those the location
// carries a text saying so and where the shell runs from.
//
// The running executable's path is the resolved one (Env::executable_path),
// so a shell started through the launcher or the `current` link is seen in its
// version folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace marrowby::platform {

// The versions root's name, below <prefix>/lib.
inline constexpr std::string_view kInstallFolderName = "marrowby-desktop";
// The link in the versions root naming the version that starts.
inline constexpr std::string_view kCurrentLinkName = "current";
// The shell's executable, relative to a version folder.
inline constexpr std::string_view kShellExecutableRelative = "bin/marrowby-desktop";

// A shell running from a per-user installation.
struct ManagedInstall {
  std::filesystem::path versions_root;   // ~/.local/lib/marrowby-desktop
  std::filesystem::path current_link;    // versions_root / "current"
  std::string running_version;           // the name of the version folder the shell runs from
  std::filesystem::path running_folder;  // versions_root / running_version
  // The folder name `current` names now (it may differ from running_version
  // after an install and before the restart); empty when the link is missing
  // or does not name a folder in the versions root.
  std::string current_version;
};

struct InstallLocation {
  std::filesystem::path executable;  // the running executable, resolved
  // Present when the shell runs from a per-user installation it may update.
  std::optional<ManagedInstall> managed;
  // When not managed: why the shell cannot update itself, naming where it runs
  // from, as a clause for "Failed to <what>: <this>", e.g. "this shell runs
  // from the build tree /src/build and cannot update itself".
  std::string cannot_update_reason;
};

// Looks at the running executable through `env` (executable_path, file_info,
// read_symlink). A shell runs from a per-user installation when its executable
// is <root>/<version>/bin/marrowby-desktop, <version> is a semantic version
// and <root>/current is a symbolic link. A build tree is recognised by its
// CMakeCache.txt beside the executable or one folder up. Fails only when the
// executable's path cannot be found.
Result<InstallLocation> find_install_location(Env& env);

// The executable a restart should start: <root>/current/bin/marrowby-desktop
// for a per-user installation (so that a version installed since the start
// runs), else the running executable.
std::filesystem::path restart_executable(const InstallLocation& location);

}  // namespace marrowby::platform
