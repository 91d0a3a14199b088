#include "support/time.h"

#include <ctime>

namespace marrowby {

std::uint64_t system_unix_seconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t system_unix_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {
std::string format_tm(const std::tm& tm, const char* pattern, long millis) {
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03ld", millis);
  return std::string(buf, n) + ms;
}
}  // namespace

std::string local_timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  long millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  if (millis < 0) millis += 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  return format_tm(tm, "%Y-%m-%d %H:%M:%S", millis);
}

std::string utc_rfc3339_ms(std::chrono::system_clock::time_point tp) {
  auto ms_total = std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
  std::time_t t = static_cast<std::time_t>(ms_total / 1000);
  long millis = static_cast<long>(ms_total % 1000);
  if (millis < 0) { millis += 1000; t -= 1; }
  std::tm tm{};
  gmtime_r(&t, &tm);
  return format_tm(tm, "%Y-%m-%dT%H:%M:%S", millis) + "Z";
}

}  // namespace marrowby
