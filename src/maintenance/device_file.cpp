/*
 * Finds the bundled device file in the resource folder and checks that it is large enough before
 * either command hands it on. checked_device_file runs the lookup and then the size check. Both
 * commands therefore fail with the same texts in the same order: not found first, then incomplete,
 * then whatever the opener or file manager answers.
 */
#include "maintenance/device_file.h"

#include <cerrno>

#include "support/io.h"
#include "support/text.h"

namespace marrowby::maintenance {

Result<std::filesystem::path> resolve_producer_pal_path(platform::Env& env) {
  auto folder = env.resource_dir();
  if (!folder) return fail(kProducerPalNotFound);
  std::filesystem::path path = *folder / kProducerPalName;
  // target_info follows links, so a link to nothing counts as not found. Any lookup error is
  // folded into the same not-found text.
  auto info = env.target_info(path);
  if (!info || info->type == platform::FileType::kNone) return fail(kProducerPalNotFound);
  return path;
}

Status check_producer_pal_size(platform::Env& env, const std::filesystem::path& path) {
  auto info = env.target_info(path);
  if (!info) return fail(info.error());
  // Nothing at the path, which can happen if it went away after it was found, gets the system's
  // text for a missing file.
  if (info->type == platform::FileType::kNone) return fail(io_error_text(ENOENT));
  if (info->size < kProducerPalMinimumSize) {
    return fail("Producer_Pal.amxd looks incomplete (" + std::to_string(info->size) +
                " bytes). This typically results in Ableton/Max errors like \"can't find file ./mcp-server.mjs\". "
                "Re-fetch the bundled MIT snapshot via `node scripts/fetch-producer-pal-mit.mjs`.");
  }
  return ok();
}

namespace {

Result<std::filesystem::path> checked_device_file(platform::Env& env) {
  auto path = resolve_producer_pal_path(env);
  if (!path) return fail(path.error());
  if (auto sized = check_producer_pal_size(env, *path); !sized) return fail(sized.error());
  return path;
}

}  // namespace

Status open_producer_pal_amxd(const framework::AppHandle& app) {
  auto path = checked_device_file(app.env());
  if (!path) return fail(path.error());
  return app.open_with_default_handler(to_utf8_lossy(path->string()));
}

Status reveal_producer_pal_amxd(const framework::AppHandle& app) {
  auto path = checked_device_file(app.env());
  if (!path) return fail(path.error());
  auto shown = app.env().reveal_in_folder(*path);
  if (shown) return ok();
  if (shown.error().kind == platform::RevealFailure::Kind::kRefused) return fail(kProducerPalRevealFailed);
  return fail(shown.error().text);
}

}  // namespace marrowby::maintenance
