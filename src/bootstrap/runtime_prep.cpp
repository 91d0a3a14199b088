#include "bootstrap/runtime_prep.h"

#include <string>
#include <utility>
#include <vector>

#include "payload_updater/update_config.h"
#include "runtime_layout/runtime_layout.h"
#include "runtime_layout/runtime_locations.h"
#include "support/text.h"

namespace marrowby::bootstrap {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHomePrefix = "home = ";

// Anything at all, a dangling link included.
bool exists_any_kind(platform::Env& env, const fs::path& p) {
  auto info = env.file_info(p);
  return info && info->type != platform::FileType::kNone;
}

// A folder, not a link to one.
bool is_real_folder(platform::Env& env, const fs::path& p) {
  auto info = env.file_info(p);
  return info && info->type == platform::FileType::kFolder;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

Status rewrite_pyvenv_home(platform::Env& env, const fs::path& payload_dir) {
  const fs::path venv = payload_dir / runtime_layout::kVenvDirName;
  fs::path cfg = venv / "pyvenv.cfg";
  fs::path python_home = payload_dir / "python-home";
  if (!exists_any_kind(env, cfg) || !exists_any_kind(env, python_home)) return ok();
  // Through a linked venv the file rewritten would be someone else's.
  if (auto own = runtime_layout::refuse_linked_folder(env, venv); !own) return own;

  auto text = env.read_file(cfg);
  if (text && !is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
  if (!text) return fail("Failed to read " + shown(cfg) + ": " + text.error());

  std::string home_line = std::string(kHomePrefix) + shown(python_home);
  std::vector<std::string> lines = split_lines(*text);
  bool changed = false;
  for (auto& line : lines) {
    if (!line.starts_with(kHomePrefix)) continue;
    if (line != home_line) {
      line = home_line;
      changed = true;
    }
  }
  if (!changed) return ok();
  // The write truncates the file itself, so every other name of it would get
  // the new text too; the file's own check refuses only a symbolic link.
  if (auto info = env.file_info(cfg); info && info->type == platform::FileType::kFile && info->link_count > 1) {
    return fail("Failed to rewrite " + shown(cfg) +
                ": it has another name (a hard link), which would change with it. Remove the other name to "
                "continue.");
  }

  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  if (auto st = env.write_file(cfg, out); !st) return fail("Failed to rewrite " + shown(cfg) + ": " + st.error());
  return ok();
}

PrepareStatus ensure_runtime_ready(config::AppConfig& config, const config::ConfigStore& store,
                                   const shell_events::ShellEvents& events) {
  auto failed = [](std::string text) {
    return std::unexpected(PrepareFailure{shell_events::StartFailureKind::kServiceStart, std::move(text)});
  };
  platform::Env& env = store.env();
  const fs::path& home = config.reelhall_home;
  const std::pair<fs::path, std::string_view> folders[] = {
      {home / "db", "db"},
      {home / "artifacts", "artifacts"},
      {home / "logs", "logs"},
      {runtime_layout::runtime_dir(config), "runtime"},
      {runtime_layout::payloads_dir(config), "runtime-payloads"},
  };
  // Before anything is made in them: through a linked runtime folder the
  // payloads, the pointer and the markers would land outside the data root.
  if (auto st = runtime_layout::refuse_linked_runtime_folders(env, config); !st) return failed(st.error());
  for (const auto& [dir, label] : folders) {
    if (auto st = env.create_folders(dir); !st)
      return failed("Failed to create " + std::string(label) + ": " + st.error());
  }

  // The clean-up stays inside the data root: through an artifacts folder
  // replaced by a link it would delete a _cleared folder the shell never made.
  fs::path legacy = home / "artifacts" / "_cleared";
  if (is_real_folder(env, home / "artifacts") && exists_any_kind(env, legacy)) {
    if (auto st = env.remove_tree(legacy); !st) {
      return failed("Failed to remove legacy cleared artifacts directory " + shown(legacy) + ": " + st.error());
    }
  }

  if (runtime_layout::bundled_payload_available(env)) {
    if (auto st = install_bundled_payload(env, events, config); !st) return st;
  }

  if (auto st = rewrite_pyvenv_home(env, runtime_layout::active_payload_dir(env, config)); !st)
    return failed(st.error());

  if (!payload_updater::has_bootable_local_runtime(env, config)) {
    return failed("No runtime payload is available. Bundle a payload.tar.gz or configure the runtime updater.");
  }
  fs::path ready = runtime_layout::ready_marker_path(config);
  if (!exists_any_kind(env, ready)) {
    if (auto st = env.write_file(ready, "1"); !st) return failed("Failed to write ready marker: " + st.error());
  }
  // Saved through modify, so that a change another command made since
  // `config` was loaded is not written back over.
  auto saved = store.modify([](config::AppConfig& stored) {
    stored.first_run_complete = true;
    return true;
  });
  if (!saved) return failed(saved.error());
  config.first_run_complete = true;
  return {};
}

}  // namespace marrowby::bootstrap
