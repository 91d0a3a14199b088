#include "audio_engine/native_audio_log.h"

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "config/app_config.h"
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
}  // namespace

Status append_native_audio_log(const std::filesystem::path& logs_dir, std::string_view line) {
  if (auto st = create_dirs(logs_dir); !st) return st;
  std::string record = "[" + local_timestamp() + "] ";
  record.append(line);
  record += '\n';
  errno = 0;
  std::ofstream out(logs_dir / kNativeAudioLogName, std::ios::binary | std::ios::app);
  if (!out) return fail(errno ? io_error_text(errno) : std::string("failed to open the log file"));
  out.write(record.data(), static_cast<std::streamsize>(record.size()));
  out.close();
  if (!out) return fail(errno ? io_error_text(errno) : std::string("failed to write the log file"));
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
