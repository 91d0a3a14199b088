#include "audio_engine/native_audio_log.h"

#include <cstdio>
#include <mutex>

#include "config/app_config.h"
#include "platform/audio/source_file.h"
#include "support/io.h"
#include "support/time.h"

namespace marrowby::audio_engine {

namespace {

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

std::mutex& log_turn() {
  static std::mutex m;
  return m;
}

// Replaces the file by its last records once it has passed its bound.
void cut_back(const std::filesystem::path& file) {
  auto log = platform::SourceFile::open(file, platform::SourceFile::Links::kRefuse);
  if (!log) return;
  auto size = log->size();
  if (!size || *size <= kNativeAudioLogCutAt) return;
  // One byte more than is kept, to see whether the kept part starts a record.
  std::string tail(static_cast<std::size_t>(kNativeAudioLogKeep + 1), '\0');
  if (!log->read_exact_at(*size - tail.size(), tail.data(), tail.size())) return;
  const std::size_t newline = tail.find('\n');
  const std::string_view kept =
      newline == std::string::npos ? std::string_view{} : std::string_view(tail).substr(newline + 1);
  (void)write_file_atomic(file, kept);
}

}  // namespace

Status append_native_audio_log(const std::filesystem::path& logs_dir, std::string_view line) {
  if (auto st = create_dirs(logs_dir); !st) return st;
  std::string record = "[" + local_timestamp() + "] ";
  record.append(line);
  record += '\n';
  const std::filesystem::path file = logs_dir / kNativeAudioLogName;
  std::lock_guard turn(log_turn());
  if (auto st = append_file(file, record); !st) return st;
  cut_back(file);
  return ok();
}

void log_native_audio(std::string_view line) {
  const std::string text = one_record(line);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  auto config = config::load_app_config(config::resolve_data_root());
  if (!config) return;
  (void)append_native_audio_log(config->reelhall_home / "logs", text);
}

}  // namespace marrowby::audio_engine
