#include "bootstrap/commands.h"

#include "config/app_config.h"
#include "config/config_store.h"
#include "config/recovery_info.h"
#include "support/semver.h"
#include "support/text.h"

namespace marrowby::bootstrap {
namespace {

// Longer than any version a release names, far shorter than what would cost
// every later command that reads the configuration.
constexpr std::size_t kMaxVersionMarkerLength = 64;

// The shell-update markers are stored in desktop-config.json, which every
// command reads: only what can be a shell version goes there. `stored` is the
// text as the marker would hold it; a blank one passes, as the commands give
// it their own meaning.
Status check_version_marker(std::string_view stored, std::string_view action) {
  const std::string trimmed = trim_unicode(stored);
  if (count_scalars(stored) <= kMaxVersionMarkerLength && (trimmed.empty() || parse_semver(trimmed))) return ok();
  return fail(failed_to(action, "the version must be a semantic version of at most " +
                                    std::to_string(kMaxVersionMarkerLength) + " characters"));
}

Result<OrderedJson> mark_pending_shell_update(const framework::Args& args, const framework::AppHandle& app) {
  auto version = args.optional_text("version");
  if (!version) return fail(version.error());
  // Stored as given, blanks included: the limit holds for that text.
  if (*version) {
    if (auto st = check_version_marker(**version, "record the pending shell update"); !st) return fail(st.error());
  }
  auto updated = config::ConfigStore(app.env()).modify([&](config::AppConfig& c) {
    auto& marker = c.startup_recovery.pending_shell_update_version;
    if (marker == *version) return false;
    marker = *version;
    return true;
  });
  if (!updated) return fail(updated.error());
  return config::startup_recovery_info_response(config::startup_recovery_info(*updated));
}

Result<OrderedJson> mark_auto_attempted_shell_update(const framework::Args& args, const framework::AppHandle& app) {
  auto version = args.text("version");
  if (!version) return fail(version.error());
  // Stored trimmed (set_version_marker); a blank text changes nothing.
  if (auto st = check_version_marker(trim_unicode(*version), "record the auto-attempted shell update"); !st) {
    return fail(st.error());
  }
  auto updated = config::ConfigStore(app.env()).modify([&](config::AppConfig& c) {
    return config::set_version_marker(c.startup_recovery.last_auto_attempted_shell_update_version, *version);
  });
  if (!updated) return fail(updated.error());
  return config::startup_recovery_info_response(config::startup_recovery_info(*updated));
}

// The maker's download page, where the user gets a fresh installer.
Result<OrderedJson> open_download_page(const framework::Args&, const framework::AppHandle& app) {
  if (auto opened = app.open_with_default_handler(std::string(kDownloadPageUrl)); !opened) return fail(opened.error());
  return OrderedJson(nullptr);
}

}  // namespace

void register_bootstrap_commands(framework::CommandTable& table) {
  table.add("mark_pending_shell_update", mark_pending_shell_update);
  table.add("mark_auto_attempted_shell_update", mark_auto_attempted_shell_update);
  table.add("open_download_page", open_download_page);
}

}  // namespace marrowby::bootstrap
