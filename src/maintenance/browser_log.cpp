#include "maintenance/browser_log.h"

#include <mutex>

#include "config/data_folders.h"
#include "support/text.h"
#include "support/time.h"

namespace marrowby::maintenance {

namespace {

std::mutex& log_turn() {
  static std::mutex m;
  return m;
}

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
}

// The length of the longest prefix of `text` no longer than `limit` that
// ends neither inside a UTF-8 sequence nor inside an escape written above.
std::size_t cut_point(std::string_view text, std::size_t limit) {
  std::size_t at = limit;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  // Backslashes are written as they are, so a backslash before the cut is
  // the first half of an escape whenever an "n" or "r" follows it; it goes
  // too (a literal backslash and letter lose one byte more than they must).
  if (at > 0 && text[at - 1] == '\\' && (text[at] == 'n' || text[at] == 'r')) --at;
  return at;
}

// Replaces the file by its last records once it has passed its bound.
void cut_back(platform::Env& env, const std::filesystem::path& file) {
  auto log = env.open_for_reading(file, false);
  if (!log) return;
  auto size = (*log)->size();
  if (!size || *size <= kBrowserLogCutAt) return;
  // One byte more than is kept, to see whether the kept part starts a record.
  std::string tail(static_cast<std::size_t>(kBrowserLogKeep + 1), '\0');
  if (!(*log)->seek(*size - tail.size())) return;
  std::size_t filled = 0;
  while (filled < tail.size()) {
    auto n = (*log)->read(tail.data() + filled, tail.size() - filled);
    if (!n || *n == 0) return;
    filled += *n;
  }
  const std::size_t newline = tail.find('\n');
  const std::string_view kept =
      newline == std::string::npos ? std::string_view{} : std::string_view(tail).substr(newline + 1);
  (void)env.replace_file(file, kept);
}

}  // namespace

std::string browser_log_record(std::string_view stamp, std::string_view level, std::string_view message) {
  std::string line = "[";
  line.append(stamp);
  line += "] [";
  append_escaped(line, level);
  line += "] ";
  append_escaped(line, message);
  if (line.size() > kBrowserLogLineLimit) {
    static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
    line.resize(cut_point(line, kBrowserLogLineLimit - kEllipsis.size()));
    line.append(kEllipsis);
  }
  line += '\n';
  return line;
}

Status append_browser_log(platform::Env& env, const config::AppConfig& config, std::string_view level,
                          std::string_view message) {
  const std::filesystem::path logs = config.reelhall_home / "logs";
  // The file is never opened through a link, but the folder above it would
  // be followed.
  if (auto own = config::refuse_linked_data_folder(env, logs); !own) return own;
  (void)env.create_folders(logs);
  const std::string record = browser_log_record(local_timestamp(env.wall_now()), level, message);
  const std::filesystem::path file = logs / kBrowserLogName;
  std::lock_guard turn(log_turn());
  if (!env.append_file(file, record)) return ok();
  cut_back(env, file);
  return ok();
}

Status open_logs_folder(const framework::AppHandle& app, const config::AppConfig& config) {
  const std::filesystem::path logs = config.reelhall_home / "logs";
  if (auto made = app.env().create_folders(logs); !made) return fail(made.error());
  return app.open_with_default_handler(to_utf8_lossy(logs.string()));
}

}  // namespace marrowby::maintenance
