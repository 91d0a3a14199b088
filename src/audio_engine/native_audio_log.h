#pragma once
// The native player's trace: every line goes to standard error and, with a
// local time stamp, to native-audio.log in the logs folder of the data root.
// Logging never fails its caller and never changes the player's state.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace marrowby::audio_engine {

inline constexpr const char* kNativeAudioLogName = "native-audio.log";

// Writes `line` and a line feed to standard error, then appends it to
// <reelhall_home>/logs/native-audio.log, loading the configuration from the
// data root anew for every line. Any failure is dropped. Line breaks inside
// `line` are written as \n and \r so that one call is always one record.
void log_native_audio(std::string_view line);

// Creates `logs_dir` when missing and appends "[<local time>] <line>\n" to
// native-audio.log in it (opened, written and closed per call).
Status append_native_audio_log(const std::filesystem::path& logs_dir, std::string_view line);

}  // namespace marrowby::audio_engine
