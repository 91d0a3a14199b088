#pragma once
// The storage clean-ups of the diagnostics screen: the data root's logs, the
// per-jam analysis artifacts and the web view's disk caches. Each answers the
// bytes it freed, measured with diagnostics::path_size before and after.
//
// A clean-up never follows a link out of the data root. A `logs` that is a
// symbolic link is refused (config::refuse_linked_data_folder, its text
// answered alone) before anything is measured, created, emptied or removed;
// the link stays for the user to remove, so that the logs written behind it
// are not silently cut off. An `artifacts` or `artifacts/jams` that is a
// symbolic link is removed as a link (what it names stays as it is) and a
// real, empty folder takes its place. Links inside the folder are removed as
// links.
//
// The log files the running services write into (their standard output) are
// emptied in place instead of deleted, so the space is freed at once and
// their later output still lands in the file. One of them that has another
// name (a hard link) is never emptied, since that would empty the other name
// too: this name is deleted like any other entry, and the other keeps its
// content.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "platform/env.h"
#include "support/json.h"
#include "support/result.h"

namespace marrowby::maintenance {

struct CleanupResult {
  std::uint64_t freed_bytes = 0;
};
OrderedJson to_json(const CleanupResult& result);

// Deletes every entry of `folder`: a link as a link, a folder with
// everything below it (links below removed, never entered), anything else
// as a file, except the entries named in `keep_as_empty_files`, which are
// emptied when they are regular files with no other name (a file with a hard
// link elsewhere is deleted instead). Nothing to do when the folder cannot
// be looked at; "Not a directory: <path>" when it is not a folder. The first
// failure ends the work with the system's text; what was deleted before it
// stays deleted.
Status remove_dir_contents(platform::Env& env, const std::filesystem::path& folder,
                           std::span<const std::string_view> keep_as_empty_files = {});

// Empties <home>/logs (created when missing); a linked logs is refused.
Result<CleanupResult> clear_logs(platform::Env& env, const config::AppConfig& config);
// Empties <home>/artifacts/jams (created, with artifacts, when missing).
Result<CleanupResult> clear_analysis_artifacts(platform::Env& env, const config::AppConfig& config);
// Deletes the web view's disk caches (platform/webview_storage.h), each
// counted only when wholly deleted; every failure is silent. Never touches
// the web view's website data, and deletes nothing (answering 0) when the
// application's cache folder, its web-view folder or the cache folder is a
// link: the caches are deleted only where the shell keeps them.
CleanupResult clear_webview_caches(platform::Env& env);

// The application identifier the web view's folders are named after.
inline constexpr std::string_view kWebviewIdentifier = "com.marrowby.desktop";

}  // namespace marrowby::maintenance
