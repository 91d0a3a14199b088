/*
 * Builds the web view's storage paths from the Env's cache home. The root is <cache
 * home>/<identifier>/webview, with `data` and `cache` below it and the disk cache folders inside
 * `cache`. Each function answers nothing, or an empty list, when no cache home is known.
 */
#include "platform/webview_storage.h"

namespace marrowby::platform {

namespace {

// The folders WebKitGTK makes below the base cache folder it is given.
constexpr std::string_view kDiskCacheFolders[] = {"WebKitCache", "applications"};

}  // namespace

std::optional<fs::path> webview_root(const Env& env, std::string_view identifier) {
  auto cache = env.cache_home();
  if (!cache) return std::nullopt;
  return *cache / identifier / "webview";
}

std::optional<fs::path> webview_data_dir(const Env& env, std::string_view identifier) {
  auto root = webview_root(env, identifier);
  if (!root) return std::nullopt;
  return *root / "data";
}

std::optional<fs::path> webview_cache_dir(const Env& env, std::string_view identifier) {
  auto root = webview_root(env, identifier);
  if (!root) return std::nullopt;
  return *root / "cache";
}

std::vector<fs::path> webview_disk_caches(const Env& env, std::string_view identifier) {
  std::vector<fs::path> out;
  auto cache = webview_cache_dir(env, identifier);
  if (!cache) return out;
  // The paths follow the order of kDiskCacheFolders.
  for (auto name : kDiskCacheFolders) out.push_back(*cache / name);
  return out;
}

}  // namespace marrowby::platform
