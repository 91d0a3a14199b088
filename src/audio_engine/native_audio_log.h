#pragma once
// The native player's trace: every line goes to standard error and, with a
// local time stamp, to native-audio.log in the logs folder of the data root.
// Logging never fails its caller and never changes the player's state.
//
// The file is reached only through the door the log was given: opened per
// record, close-on-exec and never through a symbolic link (a link planted in
// its place gets nothing, and so does a logs folder that is a link: the
// record stays on standard error only), and time-stamped by the door's wall
// clock. It is kept bounded: once it grows past kNativeAudioLogCutAt bytes,
// it is replaced by its last kNativeAudioLogKeep bytes, starting at the first
// whole record among them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "support/result.h"

namespace marrowby::audio_engine {

inline constexpr const char* kNativeAudioLogName = "native-audio.log";
inline constexpr std::uint64_t kNativeAudioLogCutAt = std::uint64_t{2} * 1024 * 1024;
inline constexpr std::uint64_t kNativeAudioLogKeep = std::uint64_t{1024} * 1024;

// Where the player's records go. Cheap to copy; copies write to the same
// file. Any thread.
class NativeAudioLog {
 public:
  // Standard error only.
  NativeAudioLog() = default;
  // Standard error and <reelhall_home>/logs of the data root that `env`
  // names. The folder is taken once, from the stored configuration at the
  // first record whose configuration loads (config::ConfigStore), so a record
  // costs no read of the configuration; until one loads, records go to
  // standard error only.
  explicit NativeAudioLog(std::shared_ptr<platform::Env> env);
  // Standard error and `logs_dir`.
  NativeAudioLog(std::shared_ptr<platform::Env> env, std::filesystem::path logs_dir);

 private:
  friend void log_native_audio(const NativeAudioLog& log, std::string_view line);
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Writes `line` and a line feed to standard error, then appends it to the
// log's file (append_native_audio_log). Any failure is dropped. Line breaks
// inside `line` are written as \n and \r so that one call is always one
// record.
void log_native_audio(const NativeAudioLog& log, std::string_view line);

// Creates `logs_dir` when missing and appends "[<local time>] <line>\n" to
// native-audio.log in it (opened, written and closed per call), then cuts
// the file back when it has grown past its bound. Calls in one process take
// turns, so a cut never loses a record appended meanwhile. Answers the
// refusal of a `logs_dir` that is a symbolic link
// (config::refuse_linked_data_folder, before anything is created or
// written), or the error of creating the folder or of the append; a failed
// cut is left for the next call.
Status append_native_audio_log(platform::Env& env, const std::filesystem::path& logs_dir, std::string_view line);

}  // namespace marrowby::audio_engine
