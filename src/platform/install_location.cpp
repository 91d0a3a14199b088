/*
 * Decides whether the running executable sits in a per-user versions root it may update.
 * find_install_location normalises the executable's path, splits it into bin folder, version
 * folder and root, and counts it as managed only when that shape matches and root/current is a
 * symbolic link. Otherwise it picks a reason text by looking for a CMakeCache.txt.
 * restart_executable then goes through the current link for a managed install. Every disk check
 * goes through Env.
 */
#include "platform/install_location.h"

#include "support/semver.h"

namespace marrowby::platform {

namespace fs = std::filesystem;

namespace {

// A failed lookup counts as not being of that type.
bool is_a(Env& env, const fs::path& path, FileType type) {
  auto info = env.file_info(path);
  return info && info->type == type;
}

// The folder name `current` names, when it is a plain name of a folder beside
// it; a link that leaves the versions root names no version.
std::string current_version_of(Env& env, const fs::path& root) {
  // read_symlink gives the link's own text, unresolved.
  auto target = env.read_symlink(root / kCurrentLinkName);
  if (!target) return {};
  fs::path name = target->lexically_normal();
  // "0.3.0" and "./0.3.0" (which normalises to it) are accepted, while "../0.3.0", "/x/0.3.0" and
  // "sub/0.3.0" have a parent path and are refused.
  if (name.has_parent_path() || name.empty() || name == "." || name == "..") return {};
  // The target only has to be a folder; its name is not checked as a version.
  if (!is_a(env, root / name, FileType::kFolder)) return {};
  return name.string();
}

bool is_build_tree(Env& env, const fs::path& exe_dir) {
  return is_a(env, exe_dir / "CMakeCache.txt", FileType::kFile) ||
         is_a(env, exe_dir.parent_path() / "CMakeCache.txt", FileType::kFile);
}

}  // namespace

Result<InstallLocation> find_install_location(Env& env) {
  auto exe = env.executable_path();
  if (!exe) return fail(exe.error());

  InstallLocation location;
  // lexically_normal removes "." and ".." as text, without touching the disk.
  location.executable = exe->lexically_normal();
  const fs::path exe_dir = location.executable.parent_path();
  const fs::path version_dir = exe_dir.parent_path();
  const fs::path root = version_dir.parent_path();
  const std::string version = version_dir.filename().string();

  // For an executable /a/b/0.3.0/bin/<shell name>, exe_dir is /a/b/0.3.0/bin, version_dir is
  // /a/b/0.3.0, version is "0.3.0" and root is /a/b.
  bool in_version_folder = location.executable.filename() == fs::path(kShellExecutableRelative).filename() &&
                           exe_dir.filename() == fs::path(kShellExecutableRelative).parent_path() &&
                           parse_semver(version).has_value() && !root.empty() && root != version_dir;
  // A version-shaped path without a current link falls through to the unmanaged reasons.
  if (in_version_folder && is_a(env, root / kCurrentLinkName, FileType::kLink)) {
    location.managed = ManagedInstall{
        .versions_root = root,
        .current_link = root / kCurrentLinkName,
        .running_version = version,
        .running_folder = version_dir,
        .current_version = current_version_of(env, root),
    };
    return location;
  }

  // The build-tree check only chooses the reason text; both branches leave `managed` empty.
  if (is_build_tree(env, exe_dir)) {
    location.cannot_update_reason =
        "this shell runs from the build tree " + exe_dir.string() + " and cannot update itself";
  } else {
    location.cannot_update_reason = "this shell runs from " + location.executable.string() +
                                    ", outside a per-user installation, and cannot update itself";
  }
  return location;
}

fs::path restart_executable(const InstallLocation& location) {
  if (location.managed) return location.managed->current_link / kShellExecutableRelative;
  return location.executable;
}

}  // namespace marrowby::platform
