#pragma once
// The framed web UI's console log, logs/browser-console.log in the data
// root, and the command that shows the logs folder.
//
// One call appends one record, "[<local time>] [<level>] <message>\n". The
// text comes from the web UI, so it is kept to one bounded line: line feeds
// and carriage returns inside the level or the message are written as \n and
// \r, and a record longer than kBrowserLogLineLimit bytes (without its line
// feed) is cut there, at a character boundary, ending in "…". Once the file
// has grown past kBrowserLogCutAt bytes it is replaced by its last
// kBrowserLogKeep bytes, starting at the first whole record among them, so
// the page cannot fill the disk.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "framework/app.h"
#include "platform/env.h"
#include "support/result.h"

namespace marrowby::maintenance {

inline constexpr const char* kBrowserLogName = "browser-console.log";
inline constexpr std::size_t kBrowserLogLineLimit = 16 * 1024;
inline constexpr std::uint64_t kBrowserLogCutAt = std::uint64_t{10} * 1024 * 1024;
inline constexpr std::uint64_t kBrowserLogKeep = std::uint64_t{5} * 1024 * 1024;

// The record for one call, with its line feed; `stamp` is the local time text.
std::string browser_log_record(std::string_view stamp, std::string_view level, std::string_view message);

// Creates <home>/logs when missing and appends one record stamped with the
// door's wall clock; then cuts the file back when it has passed its bound.
// A <home>/logs that is a symbolic link gets nothing, created or written,
// and its refusal is answered (config::refuse_linked_data_folder's text), so
// that the page's lines never land in a folder outside the data root. Every
// other failure is dropped (the record is lost) and answers success. Calls
// in one process take turns, so a cut never loses a record appended
// meanwhile.
Status append_browser_log(platform::Env& env, const config::AppConfig& config, std::string_view level,
                          std::string_view message);

// Creates <home>/logs (its failure: the system's text, nothing opened) and
// hands its path to the application's opener (its failure: the opener's
// text).
Status open_logs_folder(const framework::AppHandle& app, const config::AppConfig& config);

}  // namespace marrowby::maintenance
