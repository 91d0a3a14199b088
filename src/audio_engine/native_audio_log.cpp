/*
 * Echoes native-audio lines to stderr and, once a logs folder is known, appends them with a
 * timestamp to a size-bounded file. A NativeAudioLog holds an Env and a logs folder that is either
 * given or resolved on first use from the loaded configuration, then cached under its mutex.
 * Appending and trimming run under one process-wide lock, so one record's append and cut-back
 * never interleave with another's.
 */
#include "audio_engine/native_audio_log.h"

#include <cstdio>
#include <mutex>
#include <optional>

#include "config/config_store.h"
#include "config/data_folders.h"
#include "platform/audio/source_file.h"
#include "support/time.h"

namespace marrowby::audio_engine {

struct NativeAudioLog::Shared {
  std::shared_ptr<platform::Env> env;
  std::mutex mutex;
  std::optional<std::filesystem::path> logs_dir;  // none until a configuration loads
};

namespace {

// Escapes LF and CR as two characters each, so one line always makes exactly one record: "a\nb"
// becomes a\nb with a literal backslash.
std::string one_record(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// Shared by every log in the process, not per NativeAudioLog.
std::mutex& log_turn() {
  static std::mutex m;
  return m;
}

// Replaces the file by its last records once it has passed its bound.
void cut_back(platform::Env& env, const std::filesystem::path& file) {
  // Opened without following links; a file that cannot be opened is left alone.
  auto log = platform::SourceFile::open(env, file, platform::SourceFile::Links::kRefuse);
  if (!log) return;
  auto size = log->size();
  // A failed size, or a file at or under kNativeAudioLogCutAt, is left as it is.
  if (!size || *size <= kNativeAudioLogCutAt) return;
  // One byte more than is kept, to see whether the kept part starts a record.
  std::string tail(static_cast<std::size_t>(kNativeAudioLogKeep + 1), '\0');
  // A failed read of the tail leaves the file untouched.
  if (!log->read_exact_at(*size - tail.size(), tail.data(), tail.size())) return;
  // Everything up to and including the first newline is dropped, so the kept part starts at a
  // record; if the extra byte itself is a newline, all kNativeAudioLogKeep bytes are kept.
  const std::size_t newline = tail.find('\n');
  // A tail with no newline keeps nothing, so the file is emptied.
  const std::string_view kept =
      newline == std::string::npos ? std::string_view{} : std::string_view(tail).substr(newline + 1);
  (void)env.replace_file(file, kept);
}

}  // namespace

NativeAudioLog::NativeAudioLog(std::shared_ptr<platform::Env> env) : shared_(std::make_shared<Shared>()) {
  shared_->env = std::move(env);
}

NativeAudioLog::NativeAudioLog(std::shared_ptr<platform::Env> env, std::filesystem::path logs_dir)
    : NativeAudioLog(std::move(env)) {
  shared_->logs_dir = std::move(logs_dir);
}

Status append_native_audio_log(platform::Env& env, const std::filesystem::path& logs_dir, std::string_view line) {
  // The file is never opened through a link, but a linked folder above it
  // would be followed out of the data root.
  if (auto own = config::refuse_linked_data_folder(env, logs_dir); !own) return own;
  if (auto st = env.create_folders(logs_dir); !st) return st;
  // Each record reads "[timestamp] line" followed by a newline.
  std::string record = "[" + local_timestamp(env.wall_now()) + "] ";
  record.append(line);
  record += '\n';
  const std::filesystem::path file = logs_dir / kNativeAudioLogName;
  std::lock_guard turn(log_turn());
  if (auto st = env.append_file(file, record); !st) return st;
  cut_back(env, file);
  return ok();
}

void log_native_audio(const NativeAudioLog& log, std::string_view line) {
  const std::string text = one_record(line);
  // The escaped line always reaches stderr, even when no file is written.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  NativeAudioLog::Shared* shared = log.shared_.get();
  // Without shared state or an Env, the line goes to stderr only.
  if (shared == nullptr || !shared->env) return;
  std::filesystem::path logs_dir;
  {
    std::lock_guard lock(shared->mutex);
    if (!shared->logs_dir) {
      auto config = config::ConfigStore(*shared->env).load();
      // On a failed load nothing is cached, so the next line tries the configuration again.
      if (!config) return;
      shared->logs_dir = config->reelhall_home / "logs";
    }
    // The path is copied out so the file write runs outside this log's mutex.
    logs_dir = *shared->logs_dir;
  }
  (void)append_native_audio_log(*shared->env, logs_dir, text);
}

}  // namespace marrowby::audio_engine
