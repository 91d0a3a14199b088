#include "bootstrap/runtime_prep.h"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bootstrap/bundled_payload.h"
#include "bootstrap/runtime_layout.h"
#include "config/runtime_locations.h"
#include "payload_updater/update_config.h"
#include "support/io.h"
#include "support/text.h"

namespace marrowby::bootstrap {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHomePrefix = "home = ";

std::string shown(const fs::path& p) { return to_utf8_lossy(p.string()); }

bool exists_any_kind(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// A folder, not a link to one.
bool is_real_folder(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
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

Status rewrite_pyvenv_home(const fs::path& payload_dir) {
  fs::path cfg = payload_dir / kVenvDirName / "pyvenv.cfg";
  fs::path python_home = payload_dir / "python-home";
  if (!exists_any_kind(cfg) || !exists_any_kind(python_home)) return ok();

  auto text = read_utf8_file(cfg);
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

  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  if (auto st = write_file(cfg, out); !st) return fail("Failed to rewrite " + shown(cfg) + ": " + st.error());
  return ok();
}

Status ensure_runtime_ready(config::AppConfig& config, const framework::AppHandle& app) {
  const fs::path& home = config.reelhall_home;
  const std::pair<fs::path, std::string_view> folders[] = {
      {home / "db", "db"},
      {home / "artifacts", "artifacts"},
      {home / "logs", "logs"},
      {config::runtime_dir(config), "runtime"},
      {config::payloads_dir(config), "runtime-payloads"},
  };
  for (const auto& [dir, label] : folders) {
    if (auto st = create_dirs(dir); !st) return fail("Failed to create " + std::string(label) + ": " + st.error());
  }

  // The clean-up stays inside the data root: through an artifacts folder
  // replaced by a link it would delete a _cleared folder the shell never made.
  fs::path legacy = home / "artifacts" / "_cleared";
  if (is_real_folder(home / "artifacts") && exists_any_kind(legacy)) {
    std::error_code ec;
    fs::remove_all(legacy, ec);
    if (ec) {
      return fail("Failed to remove legacy cleared artifacts directory " + shown(legacy) + ": " + io_error_text(ec));
    }
  }

  if (config::bundled_payload_available()) {
    if (auto st = install_bundled_payload(app, config); !st) return st;
  }

  if (auto st = rewrite_pyvenv_home(config::active_payload_dir(config)); !st) return st;

  if (!payload_updater::has_bootable_local_runtime(config)) {
    return fail("No runtime payload is available. Bundle a payload.tar.gz or configure the runtime updater.");
  }
  fs::path ready = config::ready_marker_path(config);
  if (!exists_any_kind(ready)) {
    if (auto st = write_file(ready, "1"); !st) return fail("Failed to write ready marker: " + st.error());
  }
  // Saved through modify_app_config, so that a change another command made
  // since `config` was loaded is not written back over.
  auto saved = config::modify_app_config(home, [](config::AppConfig& stored) {
    stored.first_run_complete = true;
    return true;
  });
  if (!saved) return fail(saved.error());
  config.first_run_complete = true;
  return ok();
}

}  // namespace marrowby::bootstrap
