/*
 * Decides where the runtime lives and checks payload names and folders. resolve_runtime_root
 * prefers the active payload folder when is_bootable_runtime finds its workspace manifest and one
 * interpreter, otherwise it falls back to the runtime folder. resolve_runtime_workspace then
 * requires the manifest there. sanitize_path_component keeps only ASCII letters, digits, '.', '-'
 * and '_', walking the text by UTF-8 sequences. refuse_linked_folder stops work on folders
 * replaced by symbolic links. All disk queries go through the Env.
 */
#include "runtime_layout/runtime_layout.h"

#include <algorithm>
#include <chrono>

#include "platform/platform.h"
#include "support/semver.h"
#include "support/text.h"

namespace marrowby::runtime_layout {
namespace {

namespace fs = std::filesystem;

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the bytes
// there do not form one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  auto b = static_cast<unsigned char>(text[i]);
  // The lead byte gives the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4. A continuation byte or other lead gives 0, and 0xC3, for example, announces
  // 2.
  std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  // A sequence cut off by the end of the text gives 0, and the bytes must also pass is_valid_utf8.
  if (len == 0 || i + len > text.size()) return 0;
  return is_valid_utf8(text.substr(i, len)) ? len : 0;
}

bool is_component_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

}  // namespace

fs::path venv_python_path(const fs::path& dir) { return dir / kVenvDirName / fs::path(platform::kVenvPythonRelative); }

fs::path workspace_venv_python_path(const fs::path& dir) {
  return dir / kWorkspaceDirName / kWorkspaceVenvDirName / fs::path(platform::kVenvPythonRelative);
}

bool is_bootable_runtime(platform::Env& env, const fs::path& dir) {
  if (!exists(env, dir / kWorkspaceDirName / kWorkspaceManifestName)) return false;
  // Either interpreter location is enough, but the manifest alone is not.
  return exists(env, venv_python_path(dir)) || exists(env, workspace_venv_python_path(dir));
}

fs::path resolve_runtime_root(platform::Env& env, const config::AppConfig& config) {
  // active_payload_dir only ever answers payloads/<plain name> or the runtime
  // folder itself: the pointer's text is refused unless it is one plain name.
  fs::path active = active_payload_dir(env, config);
  // An active payload that is not bootable falls back to the runtime folder, whatever state that
  // folder is in.
  if (is_bootable_runtime(env, active)) return active;
  return runtime_dir(config);
}

Result<fs::path> resolve_runtime_workspace(platform::Env& env, const config::AppConfig& config) {
  fs::path workspace = resolve_runtime_root(env, config) / kWorkspaceDirName;
  if (exists(env, workspace / kWorkspaceManifestName)) return workspace;
  return fail("No usable runtime found. Expected bundled workspace at " + to_utf8_lossy(workspace.string()) +
              " but package.json is missing. The runtime payload may be damaged \u2014 try reinstalling the "
              "application.");
}

void sanitize_path_component(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = utf8_sequence_length(text, i);
    // Only single-byte sequences can be kept, so each multi-byte character becomes one '_': "é-1"
    // gives "_-1".
    if (len == 1 && is_component_char(text[i])) {
      out.push_back(text[i]);
    } else {
      out.push_back('_');
    }
    // Stepping one byte past an invalid byte keeps the loop moving and gives one '_' per bad byte:
    // "\xFF\xFE" gives "__".
    i += len == 0 ? 1 : len;
  }
}

std::string sanitize_path_component(std::string_view text) {
  std::string out;
  sanitize_path_component(text, out);
  return out;
}

Status refuse_linked_folder(platform::Env& env, const fs::path& path) {
  auto info = env.file_info(path);
  // Only an entry reported as a link fails. A missing path or a plain folder passes.
  if (!info || info->type != platform::FileType::kLink) return ok();
  return fail(to_utf8_lossy(path.string()) +
              " is a symbolic link: the runtime payload is written only inside the data root's own folders. Remove "
              "the link to continue.");
}

Status refuse_linked_runtime_folders(platform::Env& env, const config::AppConfig& config) {
  // The runtime folder is checked before the payloads folder, and the first failure is returned.
  if (auto st = refuse_linked_folder(env, runtime_dir(config)); !st) return st;
  return refuse_linked_folder(env, payloads_dir(config));
}

bool is_payload_id(std::string_view name) {
  if (name.starts_with(kBundledPayloadIdPrefix)) {
    std::string_view digits = name.substr(kBundledPayloadIdPrefix.size());
    // Exactly 64 digits from 0-9 and a-f must follow the prefix, so uppercase hex fails.
    return digits.size() == 64 && std::all_of(digits.begin(), digits.end(),
                                              [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  }
  auto version = parse_semver(name);
  // Pre-release and build parts are refused: "1.2.3-beta" is not a payload id, while "1.2.3" is.
  return version && version->pre.empty() && version->build.empty();
}

std::optional<PayloadDirEntry> payload_dir_entry(platform::Env& env, const fs::path& folder,
                                                 const platform::FolderEntry& entry) {
  if (entry.type != platform::FileType::kFolder) return std::nullopt;

  PayloadDirEntry out;
  out.name = to_utf8_lossy(entry.name);
  out.path = folder / entry.name;
  // Staging folders are answered without reading their time, so modified stays 0.
  if (out.name.starts_with(kStagingPrefix)) return out;

  auto info = env.file_info(out.path);
  // When the entry's information cannot be read, the record is still answered with modified 0.
  if (!info) return out;
  out.modified = config::unix_seconds(info->modified);
  return out;
}

}  // namespace marrowby::runtime_layout
