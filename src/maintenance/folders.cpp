/*
 * Resolves the user's folders through the environment and creates each one, parents included,
 * every time it is asked for, so the path answered exists at that moment. open_downloads_folder
 * goes through get_downloads_folder_path, so the opener receives the same UTF-8 text that the path
 * command reports.
 */
#include "maintenance/folders.h"

#include "support/text.h"

namespace marrowby::maintenance {

namespace {

constexpr const char* kUnknownPath = "unknown path";

}  // namespace

Result<std::filesystem::path> ensure_downloads_folder(platform::Env& env) {
  auto folder = env.downloads_dir();
  // With no downloads location there is no path to show, so the error carries kUnknownPath.
  if (!folder) return fail(failed_to("resolve downloads directory", kUnknownPath));
  if (auto made = env.create_folders(*folder); !made) {
    return fail(failed_to("create downloads directory", made.error()));
  }
  return *folder;
}

Result<std::string> get_downloads_folder_path(platform::Env& env) {
  auto folder = ensure_downloads_folder(env);
  if (!folder) return fail(folder.error());
  return to_utf8_lossy(folder->string());
}

Status open_downloads_folder(const framework::AppHandle& app) {
  auto text = get_downloads_folder_path(app.env());
  if (!text) return fail(text.error());
  return app.open_with_default_handler(*text);
}

Result<std::string> get_default_export_path(platform::Env& env) {
  auto home = env.home();
  if (!home) return fail(failed_to("resolve home directory", kUnknownPath));
  const std::filesystem::path exports = *home / "Tallowmere" / "exports";
  if (auto made = env.create_folders(exports); !made) return fail(failed_to("create exports directory", made.error()));
  return to_utf8_lossy(exports.string());
}

}  // namespace marrowby::maintenance
