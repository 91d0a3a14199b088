/*
 * Builds the address a window opens and decides which addresses its top frame and its inner frames
 * may show.
 */
#include "framework/navigation.h"

namespace marrowby::framework {

std::string page_url(const WindowConfig& window) {
  if (window.url.find("://") != std::string::npos) return window.url;
  std::string_view path = window.url;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(kAppRootUrl) + std::string(path);
}

bool is_app_page(std::string_view uri) { return uri.starts_with(kAppRootUrl); }

bool top_frame_may_show(const std::optional<std::string>& own_navigation, std::string_view uri) {
  return own_navigation && *own_navigation == uri && is_app_page(uri);
}

bool frame_may_show(std::string_view uri) {
  // The ':' check blocks "app:…" but lets a scheme such as "application:" through.
  return !(uri.starts_with(kAppScheme) && uri.substr(kAppScheme.size()).starts_with(':'));
}

}  // namespace marrowby::framework
