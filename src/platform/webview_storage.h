#pragma once
// Where the main window's web view keeps what it stores on disk: its website
// data (local storage, IndexedDB, cookies: the page keeps its window state
// there) and, apart from it, its caches. Both sit in
// <cache home>/<application identifier>/webview, in `data` and `cache`.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace marrowby::platform {

// <cache home>/<identifier>/webview; nothing when no cache home is known.
std::optional<fs::path> webview_root(const Env& env, std::string_view identifier);
std::optional<fs::path> webview_data_dir(const Env& env, std::string_view identifier);
std::optional<fs::path> webview_cache_dir(const Env& env, std::string_view identifier);

// The web view's disk caches inside webview_cache_dir, in the order a
// clean-up deletes them: the network cache and the offline application cache.
// None of them holds website data; nothing when no cache home is known.
std::vector<fs::path> webview_disk_caches(const Env& env, std::string_view identifier);

}  // namespace marrowby::platform
