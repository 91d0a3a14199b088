// The browser console log writer: a level and a message from the web UI in,
// one record out. The record is one line, at most the line limit long, valid
// UTF-8 where the level and message were, and the start of the whole escaped
// record, cut neither inside a character nor inside an escape. On request
// the record is also appended to a log just under its bound, which must be
// cut back to its last whole records.
//
// Input: a flags byte (1: append to a full log too), the level, a NUL byte,
// the message.
#include <string>
#include <vector>

#include "config/app_config.h"
#include "fuzz_support.h"
#include "maintenance/browser_log.h"
#include "platform/env.h"
#include "support/text.h"

using namespace marrowby;
using namespace marrowby::maintenance;

namespace {

constexpr std::string_view kStamp = "2026-12-14 07:30:00";

// The whole record without its line feed, and where each escape starts.
struct Escaped {
  std::string text;
  std::vector<bool> escape_start;
};

void escape_into(Escaped& out, std::string_view part) {
  for (char c : part) {
    if (c == '\n' || c == '\r') {
      out.text += '\\';
      out.text += c == '\n' ? 'n' : 'r';
      out.escape_start.push_back(true);
      out.escape_start.push_back(false);
    } else {
      out.text += c;
      out.escape_start.push_back(false);
    }
  }
}

Escaped whole_record(std::string_view level, std::string_view message) {
  Escaped out;
  escape_into(out, "[" + std::string(kStamp) + "] [");
  escape_into(out, level);
  escape_into(out, "] ");
  escape_into(out, message);
  out.escape_start.push_back(false);
  return out;
}

void check_record(std::string_view level, std::string_view message) {
  const std::string record = browser_log_record(kStamp, level, message);
  fuzz::require(!record.empty() && record.back() == '\n', "a record ends its line");
  const std::string_view line = std::string_view(record).substr(0, record.size() - 1);
  fuzz::require(line.find_first_of("\r\n") == std::string_view::npos, "a record is one line");
  fuzz::require(line.size() <= kBrowserLogLineLimit, "a record keeps to the line limit");
  const bool valid_input = is_valid_utf8(level) && is_valid_utf8(message);
  if (valid_input) fuzz::require(is_valid_utf8(record), "a record of valid UTF-8 is valid UTF-8");

  const Escaped whole = whole_record(level, message);
  if (whole.text.size() <= kBrowserLogLineLimit) {
    fuzz::require(line == whole.text, "a record within the limit is whole");
    return;
  }
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  fuzz::require(line.ends_with(kEllipsis), "a cut record ends in an ellipsis");
  const std::string_view kept = line.substr(0, line.size() - kEllipsis.size());
  fuzz::require(whole.text.starts_with(kept), "a cut record is the start of the whole record");
  fuzz::require(kept.empty() || !whole.escape_start[kept.size() - 1], "a record is not cut inside an escape");
  if (valid_input) {
    // At most one character (4 bytes) and one escape (2 bytes) give way.
    fuzz::require(kept.size() + kEllipsis.size() + 4 + 2 >= kBrowserLogLineLimit, "a cut record keeps all it can");
  }
}

// A log of copies of this record just under its bound, one more record
// appended through the door, and the cut-back the append must make.
void check_cut_back(platform::Env& env, std::string_view level, std::string_view message) {
  static const std::filesystem::path home = fuzz::scratch_folder(env) / "home";
  const std::filesystem::path file = home / "logs" / kBrowserLogName;
  const std::string record = browser_log_record(kStamp, level, message);
  std::string log;
  log.reserve(static_cast<std::size_t>(kBrowserLogCutAt) + 2 * record.size());
  while (log.size() + record.size() <= kBrowserLogCutAt) log += record;
  fuzz::require(env.create_folders(file.parent_path()).has_value(), "the logs folder can be made");
  fuzz::require(env.write_file(file, log).has_value(), "the log can be written");

  config::AppConfig config;
  config.reelhall_home = home;
  fuzz::require(append_browser_log(env, config, level, message).has_value(), "a real logs folder is never refused");
  auto after = env.read_file(file);
  fuzz::require(after.has_value(), "the log can be read back");
  // The appended record carries the door's time: find it as the log's last line.
  fuzz::require(after->ends_with('\n'), "the log ends with a whole record");
  const std::size_t last_start = after->rfind('\n', after->size() - 2);
  const std::string appended = after->substr(last_start == std::string::npos ? 0 : last_start + 1);
  const std::string whole = log + appended;
  if (whole.size() <= kBrowserLogCutAt) {
    fuzz::require(*after == whole, "a log within its bound is kept whole");
    return;
  }
  const std::size_t window = whole.size() - static_cast<std::size_t>(kBrowserLogKeep);
  std::size_t start = window;
  if (whole[window - 1] != '\n') {
    const std::size_t newline = whole.find('\n', window);
    start = newline == std::string::npos ? whole.size() : newline + 1;
  }
  fuzz::require(after->size() <= kBrowserLogKeep, "a cut log keeps to its kept size");
  fuzz::require(*after == whole.substr(start), "a cut log keeps the whole records of its last part");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::PosixEnv env;
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  const std::size_t nul = text.find('\0');
  const std::string_view level = nul == std::string_view::npos ? std::string_view{} : text.substr(0, nul);
  const std::string_view message = nul == std::string_view::npos ? text : text.substr(nul + 1);

  check_record(level, message);
  // Writing a log up to its bound takes long: only inputs that ask for it.
  if (flags == 0x01) check_cut_back(env, level, message);
  return 0;
}
