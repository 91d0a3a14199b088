/*
 * Installs, switches and rolls back shell versions kept as folders named by semantic versions
 * under a versions root, with a `current` link naming the active one. install_version stages files
 * through the caller's fill, checks for the executable, renames the staging folder into place,
 * then calls switch_current and prune. roll_back reuses switch_current. Temporary names end in
 * "-{pid}-{nanoseconds}" from unique_suffix, and owner_pid reads that pid back so prune removes
 * leftovers only when their process is gone. All disk access goes through the Env.
 */
#include "platform/version_install.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "platform/install_location.h"
#include "support/semver.h"

namespace marrowby::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingPrefix = ".staging-";
constexpr std::string_view kLinkTempInfix = ".tmp-";

// The pid separates processes and the nanoseconds separate calls within one, giving for example
// "4210-987654321".
std::string unique_suffix(Env& env) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(env.wall_now().time_since_epoch()).count();
  return std::to_string(env.process_id()) + "-" + std::to_string(nanos);
}

// The process id in a name ending in "-{pid}-{nanoseconds}", if it has one.
std::optional<std::uint32_t> owner_pid(std::string_view name) {
  // Takes the text between the last two dashes: ".staging-1.2.3-4210-987" gives "4210". A name
  // with only one dash, or whose last dash is its first character, has no pid.
  std::size_t last = name.rfind('-');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  std::size_t before = name.rfind('-', last - 1);
  if (before == std::string_view::npos) return std::nullopt;
  std::string_view digits = name.substr(before + 1, last - before - 1);
  std::uint32_t pid = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // from_chars must consume the whole field, so "42x" or an empty field gives nothing.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

bool left_by_a_dead_process(Env& env, std::string_view name) {
  auto pid = owner_pid(name);
  // A name carrying this process's pid, or one without a readable pid, is never treated as
  // abandoned.
  return pid && *pid != env.process_id() && !env.process_running(*pid);
}

void prune(Env& env, const fs::path& root, const std::set<std::string>& keep) {
  auto entries = env.list_folder(root);
  if (!entries) return;
  // Temporary links begin with "current.tmp-", matching the names switch_current creates.
  const std::string link_temp = std::string(kCurrentLinkName) + std::string(kLinkTempInfix);
  for (const auto& entry : *entries) {
    const std::string& name = entry.name;
    // The kept versions and the `current` link itself are never touched.
    if (keep.contains(name) || name == kCurrentLinkName) continue;
    bool remove = false;
    // Staging folders and temporary links are removed only when their owner process no longer
    // runs, so a concurrent install keeps its work. Other entries are removed only when they are
    // folders named by a semantic version, so unrelated files stay.
    if (name.starts_with(kStagingPrefix) || name.starts_with(link_temp)) remove = left_by_a_dead_process(env, name);
    else remove = entry.type == FileType::kFolder && parse_semver(name).has_value();
    // A failed removal is ignored: pruning never fails the install.
    if (remove) (void)env.remove_tree(root / name);
  }
}

Status has_executable(Env& env, const fs::path& folder) {
  auto info = env.file_info(folder / kShellExecutableRelative);
  // 0100 is the owner's execute bit. An entry whose type is not kFile, or that cannot be read,
  // fails.
  if (info && info->type == FileType::kFile && (info->mode & 0100) != 0) return ok();
  return fail("no executable");
}

}  // namespace

std::optional<std::string> current_version(Env& env, const fs::path& versions_root) {
  // The link's text is checked rather than resolved. Only one plain name such as "1.4.0" is
  // accepted, with trailing slashes stripped and "./1.4.0" normalised. "../x", "a/b", "." and ".."
  // give nothing.
  auto target = env.read_symlink(versions_root / kCurrentLinkName);
  if (!target) return std::nullopt;
  std::string name = target->lexically_normal().string();
  while (name.ends_with('/')) name.pop_back();
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  auto info = env.target_info(versions_root / name);
  if (!info || info->type != FileType::kFolder) return std::nullopt;
  return name;
}

Status switch_current(Env& env, const fs::path& versions_root, std::string_view version) {
  auto failed = [&](std::string_view error) { return fail(failed_to("switch to " + std::string(version), error)); };
  // Checked first so `current` is never pointed at a version without its executable.
  if (!has_executable(env, versions_root / version))
    return failed("it holds no executable " + std::string(kShellExecutableRelative));
  // A fresh temporary name per call keeps this link apart from one another process is creating.
  fs::path temp = versions_root / (std::string(kCurrentLinkName) + std::string(kLinkTempInfix) + unique_suffix(env));
  if (auto made = env.create_symlink(fs::path(version), temp); !made) return failed(made.error());
  // The rename replaces `current` in one step. On failure the temporary link is removed so it does
  // not linger beside `current`.
  if (auto moved = env.rename(temp, versions_root / kCurrentLinkName); !moved) {
    (void)env.remove(temp);
    return failed(moved.error());
  }
  return ok();
}

Result<InstalledVersion> install_version(Env& env, const fs::path& versions_root, std::string_view version,
                                         const std::function<Status(const fs::path& staging)>& fill,
                                         const std::vector<std::string>& also_keep) {
  const std::string v(version);
  // A name that is not a semantic version is refused before any disk access, since prune and
  // roll_back recognise version folders only by such names.
  if (!parse_semver(v)) return fail(failed_to("install " + v, "it is not a semantic version"));
  const std::optional<std::string> previous = current_version(env, versions_root);
  // `current` only ever names a complete version: installing it again
  // (a second download before the restart) has nothing left to do.
  if (previous == v) return InstalledVersion{v, std::nullopt};

  if (auto made = env.create_folders(versions_root); !made)
    return fail(failed_to("create the versions folder " + versions_root.string(), made.error()));
  // For example ".staging-1.5.0-4210-987654321". The pid in the name lets prune tell whether its
  // owner still runs.
  const fs::path staging = versions_root / (std::string(kStagingPrefix) + v + "-" + unique_suffix(env));
  if (auto made = env.create_folder(staging); !made)
    return fail(failed_to("create the staging folder " + staging.string(), made.error()));
  // Every failure up to the rename goes through here, so no partial staging folder is left behind.
  auto abandon = [&](std::string error) {
    (void)env.remove_tree(staging);
    return fail(std::move(error));
  };

  if (auto filled = fill(staging); !filled) return abandon(filled.error());
  if (!has_executable(env, staging))
    return abandon(
        failed_to("install " + v, "the update holds no executable " + std::string(kShellExecutableRelative)));

  const fs::path target = versions_root / v;
  // A leftover folder under the version's name from an earlier attempt is cleared so the rename
  // has a free target.
  if (auto removed = env.remove_tree(target); !removed)
    return abandon(failed_to("remove the incomplete version " + target.string(), removed.error()));
  if (auto moved = env.rename(staging, target); !moved)
    return abandon(failed_to("move " + v + " into place", moved.error()));
  // From here the folder is complete under its name; a failed switch leaves
  // it for the next attempt, which replaces it.
  if (auto switched = switch_current(env, versions_root, v); !switched) return fail(switched.error());

  // The new version, the one `current` named before and the caller's names survive pruning. For
  // example, installing 1.5.0 over 1.4.0 with also_keep {"1.3.0"} keeps those three and removes a
  // 1.2.0 folder.
  std::set<std::string> keep(also_keep.begin(), also_keep.end());
  keep.insert(v);
  if (previous) keep.insert(*previous);
  prune(env, versions_root, keep);
  return InstalledVersion{v, previous};
}

// Every semantic-version folder other than the current one that holds the executable is a
// candidate, and the highest by compare_semver wins. With 1.2.0, 1.3.0 and current 1.4.0 it picks
// 1.3.0. A version newer than the current one is picked just the same.
Result<std::string> roll_back(Env& env, const fs::path& versions_root) {
  const std::optional<std::string> current = current_version(env, versions_root);
  auto entries = env.list_folder(versions_root);
  if (!entries) return fail(failed_to("roll back", entries.error()));
  std::optional<std::pair<SemVer, std::string>> best;
  for (const auto& entry : *entries) {
    if (entry.type != FileType::kFolder || entry.name == current) continue;
    auto parsed = parse_semver(entry.name);
    if (!parsed || !has_executable(env, versions_root / entry.name)) continue;
    if (!best || compare_semver(*parsed, best->first) > 0) best = std::make_pair(*parsed, entry.name);
  }
  if (!best) return fail(failed_to("roll back", "no other version is installed"));
  if (auto switched = switch_current(env, versions_root, best->second); !switched) return fail(switched.error());
  return best->second;
}

}  // namespace marrowby::platform
